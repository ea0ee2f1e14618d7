#pragma once
// A minimal complex number that CUDA device code can compile (std::complex cannot be used
// there). Only what the microwave models need: arithmetic, modulus and principal root.
#include <cmath>

#include "common/dorv_hd.h"

namespace dorv::microwave {

// Overloads that pick the single- or double-precision C function, so that a float stays a
// float all the way through (sqrtf, not sqrt on a widened value).
DORV_HD inline float real_sqrt(float x) { return sqrtf(x); }
DORV_HD inline double real_sqrt(double x) { return sqrt(x); }

template <typename T>
struct Complex {
    T re;
    T im;
};

using cfloat = Complex<float>;
using cdouble = Complex<double>;

template <typename T>
DORV_HD inline Complex<T> operator+(Complex<T> a, Complex<T> b) { return {a.re + b.re, a.im + b.im}; }
template <typename T>
DORV_HD inline Complex<T> operator-(Complex<T> a, Complex<T> b) { return {a.re - b.re, a.im - b.im}; }
template <typename T>
DORV_HD inline Complex<T> operator-(Complex<T> a) { return {-a.re, -a.im}; }
template <typename T>
DORV_HD inline Complex<T> operator*(Complex<T> a, Complex<T> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <typename T>
DORV_HD inline Complex<T> operator*(T s, Complex<T> a) { return {s * a.re, s * a.im}; }
template <typename T>
DORV_HD inline Complex<T> operator*(Complex<T> a, T s) { return {a.re * s, a.im * s}; }
template <typename T>
DORV_HD inline Complex<T> operator/(Complex<T> a, T s) { return {a.re / s, a.im / s}; }
template <typename T>
DORV_HD inline Complex<T> operator+(Complex<T> a, T s) { return {a.re + s, a.im}; }
template <typename T>
DORV_HD inline Complex<T> operator+(T s, Complex<T> a) { return {s + a.re, a.im}; }
template <typename T>
DORV_HD inline Complex<T> operator-(T s, Complex<T> a) { return {s - a.re, -a.im}; }
template <typename T>
DORV_HD inline Complex<T> operator-(Complex<T> a, T s) { return {a.re - s, a.im}; }

// |a|^2
template <typename T>
DORV_HD inline T norm(Complex<T> a) { return a.re * a.re + a.im * a.im; }

template <typename T>
DORV_HD inline T abs(Complex<T> a) { return real_sqrt(norm(a)); }

template <typename T>
DORV_HD inline Complex<T> conj(Complex<T> a) { return {a.re, -a.im}; }

template <typename T>
DORV_HD inline Complex<T> operator/(Complex<T> a, Complex<T> b) {
    const T d = norm(b);
    return {(a.re * b.re + a.im * b.im) / d, (a.im * b.re - a.re * b.im) / d};
}

template <typename T>
DORV_HD inline Complex<T> operator/(T s, Complex<T> b) { return Complex<T>{s, T(0)} / b; }

// Principal square root (non-negative real part), formed from the modulus so that the
// imaginary part carries the sign of a.im.
template <typename T>
DORV_HD inline Complex<T> principal_sqrt(Complex<T> a) {
    const T modulus = abs(a);
    const T p = real_sqrt((modulus + a.re) / T(2));
    const T q = real_sqrt((modulus - a.re) / T(2));
    return {p, a.im < T(0) ? -q : q};
}

} // namespace dorv::microwave
