#pragma once
// Bessel function tables for the dielectric cylinder series: J_n and Y_n of a real argument,
// and J_n of a complex argument scaled by exp(-|Im z|), for orders 0 .. count - 1.
//
// J_n comes from Miller's downward recurrence. The start order grows with the argument and
// with the highest order wanted: the seed must lie far enough above both the turning point
// n = |z| and the top of the table that the wanted (minimal) solution dominates the unwanted
// one by 16 digits once the recurrence reaches the table, and the width of that transition
// region grows like |z|^(1/3). The complex table is normalised by the generating function
// at t = -i (or +i below the real axis),
//     J_0(z) + 2 sum_k (-i)^k J_k(z) = exp(-iz),
// whose terms are all of the size of the result, so no digits cancel however large Im z
// is; the power series of J_0 loses them all once |z| - Im z exceeds about 35. The common
// scale exp(-|Im z|) keeps the table finite for lossy media; the modal ratios of the
// cylinder series do not depend on it.
//
// Tables are computed and kept in double precision: Y_n of a small argument exceeds the
// single-precision range (Y_30(1) is about 3e39).
#include <cmath>

#include "common/dorv_hd.h"
#include "microwave/complex.h"
#include "microwave/constants.h"

namespace dorv::microwave {

// The shortest table the cylinder series uses, orders 0..31, and the longest one any caller
// may ask for (orders 0..2055, enough for the series up to a real argument of 2000).
constexpr int kBesselOrders = 32;
constexpr int kMaxBesselOrders = 2056;
// Beyond this argument the recurrence would run for an unreasonable number of steps; no
// trunk comes near it (|eta| stays below about 2e4 up to 40 GHz and 2 m radius).
constexpr double kMaxBesselArgument = 1e5;

template <typename T>
DORV_HD inline void fill_table(T* table, int count, T value) {
    for (int n = 0; n < count; ++n)
        table[n] = value;
}

// The seed order of the downward recurrence for a table of orders 0..top_order. For tables
// of 32 orders it is max(|z|, 31) + 20 + ceil(10 |z|^(1/3)).
DORV_HD inline int miller_start_order(double magnitude, int top_order) {
    const double turning = magnitude > top_order ? magnitude : double(top_order);
    return static_cast<int>(turning) + 20 + static_cast<int>(ceil(10.0 * cbrt(magnitude)));
}

// J_n(x), n = 0 .. count - 1 (count in [2, kMaxBesselOrders]), for real x.
DORV_HD inline void bessel_j_table(double x, double* j, int count) {
    const double magnitude = fabs(x);
    if (!(magnitude <= kMaxBesselArgument)) {
        fill_table(j, count, double(NAN));
        return;
    }
    fill_table(j, count, 0.0);
    if (magnitude < 1e-12) {
        j[0] = 1.0;
        return;
    }
    const int start = miller_start_order(magnitude, count - 1);
    double upper = 0.0;      // J_(n+1)
    double current = 1e-30;  // J_n, the seed at n = start
    // J_0 + 2 (J_2 + J_4 + ...) = 1 for real arguments.
    double even_sum = start % 2 == 0 ? 2.0 * current : 0.0;
    for (int n = start; n >= 1; --n) {
        const double lower = (2.0 * n / x) * current - upper;
        upper = current;
        current = lower;
        const int order = n - 1;
        if (order < count)
            j[order] = lower;
        if (order % 2 == 0)
            even_sum += order == 0 ? lower : 2.0 * lower;
        if (fabs(lower) > 1e250) {
            upper *= 1e-250;
            current *= 1e-250;
            even_sum *= 1e-250;
            for (int k = order; k < count; ++k)
                j[k] *= 1e-250;
        }
    }
    for (int n = 0; n < count; ++n)
        j[n] /= even_sum;
}

// exp(-|Im z|) J_n(z), n = 0 .. count - 1 (count in [2, kMaxBesselOrders]), for complex z.
DORV_HD inline void bessel_j_table_scaled(cdouble z, cdouble* j, int count) {
    const double magnitude = abs(z);
    if (!(magnitude <= kMaxBesselArgument)) {
        fill_table(j, count, cdouble{NAN, NAN});
        return;
    }
    fill_table(j, count, cdouble{0.0, 0.0});
    if (magnitude < 1e-12) {
        j[0] = {1.0, 0.0};
        return;
    }
    // Weights w^k of the generating-function sum: w = -i on or above the real axis, +i below.
    const double side = z.im < 0.0 ? -1.0 : 1.0;
    const cdouble powers[4] = {{1.0, 0.0}, {0.0, -side}, {-1.0, 0.0}, {0.0, side}};
    const cdouble inverse = 1.0 / z;
    const int start = miller_start_order(magnitude, count - 1);
    cdouble upper{0.0, 0.0};
    cdouble current{1e-30, 0.0};
    cdouble weighted_sum = 2.0 * (powers[start % 4] * current);
    for (int n = start; n >= 1; --n) {
        const cdouble lower = (2.0 * n) * inverse * current - upper;
        upper = current;
        current = lower;
        const int order = n - 1;
        if (order < count)
            j[order] = lower;
        weighted_sum = weighted_sum + (order == 0 ? lower : 2.0 * (powers[order % 4] * lower));
        if (norm(lower) > 1e200) {
            upper = upper * 1e-100;
            current = current * 1e-100;
            weighted_sum = weighted_sum * 1e-100;
            for (int k = order; k < count; ++k)
                j[k] = j[k] * 1e-100;
        }
    }
    // The exact sum is exp(-i side z); times exp(-|Im z|) it is exp(-i side Re z).
    const cdouble target{cos(side * z.re), -sin(side * z.re)};
    const cdouble scale = target / weighted_sum;
    for (int n = 0; n < count; ++n)
        j[n] = j[n] * scale;
}

// 2/pi, pi/4 and 3pi/4 to the eight digits the fitted coefficients of Y_0 and Y_1 carry.
constexpr double kTwoOverPiY = 0.63661975;
constexpr double kQuarterPiY = 0.7853982;
constexpr double kThreeQuarterPiY = 2.3561945;

// Y_0(x) and Y_1(x) for x > 0: power series below 8, asymptotic form above.
DORV_HD inline void bessel_y01(double x, double& y0, double& y1) {
    if (x < 8.0) {
        constexpr double euler_gamma = 0.5772157;
        const double e = x / 2.0;
        const double e2 = e * e;
        double u = 1.0;  // u_k = (-e^2)^k / (k!)^2
        double v = 1.0;  // v_k = (-e^2)^k / (k! (k+1)!)
        double harmonic = 0.0;
        double j0s = 1.0;
        double s0 = 0.0;
        double v_sum = 1.0;
        double s1 = 1.0;
        for (int k = 1; k <= 40; ++k) {
            u *= -e2 / (double(k) * k);
            v *= -e2 / (double(k) * (k + 1));
            harmonic += 1.0 / k;
            j0s += u;
            s0 -= harmonic * u;
            v_sum += v;
            s1 += (2.0 * harmonic + 1.0 / (k + 1)) * v;
            if (k > 4 && 1e-12 * fabs(j0s) > fabs(u))
                break;
        }
        const double j1s = e * v_sum;
        const double log_term = euler_gamma + log(e);
        y0 = kTwoOverPiY * (j0s * log_term + s0);
        y1 = kTwoOverPiY * (j1s * log_term - 1.0 / x) - (e / kPiDouble) * s1;
        return;
    }
    const double w = 8.0 / x;
    const double y = w * w;
    const double p0 = 1.0 + y * (-0.0010986286 + y * (2.7345104e-5 + y * (-2.0733708e-6 + y * 2.0938872e-7)));
    const double q0 = -0.015625 + y * (1.4304888e-4 + y * (-6.9111475e-6 + y * (7.621095e-7 - y * 9.349352e-8)));
    const double p1 = 1.0 + y * (0.00183105 + y * (-3.5163965e-5 + y * (2.4575202e-6 - y * 2.4033702e-7)));
    const double q1 = 0.046875 + y * (-2.0026909e-4 + y * (8.449199e-6 + y * (-8.822899e-7 + y * 1.05787414e-7)));
    const double amplitude = sqrt(kTwoOverPiY / x);
    y0 = amplitude * (p0 * sin(x - kQuarterPiY) + w * q0 * cos(x - kQuarterPiY));
    y1 = amplitude * (p1 * sin(x - kThreeQuarterPiY) + w * q1 * cos(x - kThreeQuarterPiY));
}

// Y_n(x), n = 0 .. count - 1 (count in [2, kMaxBesselOrders]), by upward recurrence
// (stable: Y_n is the dominant solution).
DORV_HD inline void bessel_y_table(double x, double* y, int count) {
    if (!(fabs(x) <= kMaxBesselArgument)) {
        fill_table(y, count, double(NAN));
        return;
    }
    bessel_y01(x, y[0], y[1]);
    // Once the values overflow they stay infinite (inf - inf would turn them into NaN).
    for (int n = 1; n + 1 < count; ++n)
        y[n + 1] = std::isfinite(y[n]) ? (2.0 * n / x) * y[n] - y[n - 1] : y[n];
}

} // namespace dorv::microwave
