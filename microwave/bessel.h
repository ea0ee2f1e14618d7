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

// The downward recurrence of J_n(x) for real x, normalised by J_0 + 2 (J_2 + J_4 + ...) = 1.
struct RealJRecurrence {
    using Value = double;
    using Sum = double;
    double x;
    DORV_HD Value next(int n, Value current, Value upper) const { return (2.0 * n / x) * current - upper; }
    DORV_HD static bool overflows(Value v) { return fabs(v) > 1e250; }
    DORV_HD static Value shrink(Value v) { return v * 1e-250; }
    DORV_HD static Sum sum_start(int start, Value seed) { return start % 2 == 0 ? 2.0 * seed : 0.0; }
    DORV_HD static Sum add(Sum sum, int order, Value v) {
        return order % 2 == 0 ? sum + (order == 0 ? v : 2.0 * v) : sum;
    }
    DORV_HD Value normaliser(Sum sum) const { return sum; }
    DORV_HD static Value finish(Value v, Value normaliser) { return v / normaliser; }
    DORV_HD static Value seed() { return 1e-30; }
    DORV_HD static Value one() { return 1.0; }
    DORV_HD static Value zero() { return 0.0; }
    DORV_HD static Value not_a_number() { return NAN; }
};

// The downward recurrence of exp(-|Im z|) J_n(z) for complex z, normalised by the generating
// function at t = -i (+i below the real axis), whose terms are all of the size of the result.
struct ComplexJRecurrence {
    using Value = cdouble;
    using Sum = cdouble;
    cdouble z;
    cdouble inverse;  // 1 / z
    double side;      // -1 below the real axis, else 1
    DORV_HD Value next(int n, Value current, Value upper) const { return (2.0 * n) * inverse * current - upper; }
    DORV_HD static bool overflows(Value v) { return norm(v) > 1e200; }
    DORV_HD static Value shrink(Value v) { return v * 1e-100; }
    // Weights w^k of the generating-function sum: w = -i on or above the real axis, +i below.
    DORV_HD cdouble power(int k) const {
        const cdouble powers[4] = {{1.0, 0.0}, {0.0, -side}, {-1.0, 0.0}, {0.0, side}};
        return powers[k % 4];
    }
    DORV_HD Sum sum_start(int start, Value seed) const { return 2.0 * (power(start) * seed); }
    DORV_HD Sum add(Sum sum, int order, Value v) const { return sum + (order == 0 ? v : 2.0 * (power(order) * v)); }
    // The exact sum is exp(-i side z); times exp(-|Im z|) it is exp(-i side Re z).
    DORV_HD Value normaliser(Sum sum) const {
        const cdouble target{cos(side * z.re), -sin(side * z.re)};
        return target / sum;
    }
    DORV_HD static Value finish(Value v, Value normaliser) { return v * normaliser; }
    DORV_HD static Value seed() { return {1e-30, 0.0}; }
    DORV_HD static Value one() { return {1.0, 0.0}; }
    DORV_HD static Value zero() { return {0.0, 0.0}; }
    DORV_HD static Value not_a_number() { return {NAN, NAN}; }
};

// Orders regenerated at a time by MillerOrders, and the most blocks a table of
// kMaxBesselOrders orders has.
constexpr int kBesselBlock = 64;
constexpr int kMaxBesselBlocks = (kMaxBesselOrders - 1) / kBesselBlock + 1;

// Orders 0 .. count - 1 (count in [2, kMaxBesselOrders]) of Miller's downward recurrence, read
// in any order from a few kB instead of a table of count values, so that a device program can
// hold them on its stack. A first run finds the normalisation and keeps the recurrence's state
// at the top of every block of kBesselBlock orders; a block is run again from there when one of
// its orders is read. The values are those of one run into a full table, rounding included:
// each entry is scaled down by every rescale that run applies to it, one by one.
template <typename Recurrence>
class MillerOrders {
public:
    using Value = typename Recurrence::Value;

    DORV_HD void start(const Recurrence& recurrence, double magnitude, int table_count) {
        r = recurrence;
        count = table_count;
        block_lo = block_top = -1;
        mode = !(magnitude <= kMaxBesselArgument) ? Mode::NoAnswer : magnitude < 1e-12 ? Mode::Tiny : Mode::Miller;
        if (mode != Mode::Miller)
            return;
        top_order = miller_start_order(magnitude, count - 1);
        Value upper = Recurrence::zero();
        Value current = Recurrence::seed();
        typename Recurrence::Sum sum = r.sum_start(top_order, current);
        int events = 0;
        for (int n = top_order; n >= 1; --n) {
            keep_state(n - 1, State{upper, current, events});
            const Value lower = r.next(n, current, upper);
            upper = current;
            current = lower;
            sum = r.add(sum, n - 1, lower);
            if (Recurrence::overflows(lower)) {
                upper = Recurrence::shrink(upper);
                current = Recurrence::shrink(current);
                sum = Recurrence::shrink(sum);
                ++events;
            }
        }
        total_events = events;
        normaliser = r.normaliser(sum);
    }

    // The value of order k in [0, count).
    DORV_HD Value operator()(int k) {
        if (mode == Mode::NoAnswer)
            return Recurrence::not_a_number();
        if (mode == Mode::Tiny)
            return k == 0 ? Recurrence::one() : Recurrence::zero();
        if (k < block_lo || k > block_top)
            load(k / kBesselBlock);
        return block[k - block_lo];
    }

private:
    enum class Mode { Miller, Tiny, NoAnswer };
    struct State {
        Value upper;
        Value current;
        int events;  // rescales before this state, all at orders above its block
    };

    // Block b holds orders [b kBesselBlock, top], its top one order into the next block so that
    // orders n and n + 1 of a term come from one block.
    DORV_HD int top_of(int b) const {
        const int top = b * kBesselBlock + kBesselBlock;
        return top < count - 1 ? top : count - 1;
    }
    // The state just before `order` is computed, for every block whose top it is.
    DORV_HD void keep_state(int order, const State& s) {
        if (order >= count)
            return;
        for (int b = order / kBesselBlock; b >= 0 && top_of(b) >= order; --b)
            if (top_of(b) == order)
                states[b] = s;
    }
    DORV_HD void load(int b) {
        block_lo = b * kBesselBlock;
        block_top = top_of(b);
        const State s = states[b];
        Value upper = s.upper;
        Value current = s.current;
        bool rescaled[kBesselBlock + 1];
        for (int n = block_top + 1; n > block_lo; --n) {
            const Value lower = r.next(n, current, upper);
            upper = current;
            current = lower;
            block[n - 1 - block_lo] = lower;
            rescaled[n - 1 - block_lo] = Recurrence::overflows(lower);
            if (rescaled[n - 1 - block_lo]) {
                upper = Recurrence::shrink(upper);
                current = Recurrence::shrink(current);
            }
        }
        // A full table scales entry k down at every rescale at order k or below.
        int above = s.events;
        for (int k = block_top; k >= block_lo; --k) {
            Value v = block[k - block_lo];
            for (int e = above; e < total_events; ++e)
                v = Recurrence::shrink(v);
            block[k - block_lo] = Recurrence::finish(v, normaliser);
            above += rescaled[k - block_lo] ? 1 : 0;
        }
    }

    Recurrence r{};
    int count = 0;
    int top_order = 0;
    Mode mode = Mode::NoAnswer;
    int total_events = 0;
    Value normaliser{};
    State states[kMaxBesselBlocks];
    Value block[kBesselBlock + 1];
    int block_lo = -1;
    int block_top = -1;
};

// J_n(x), n = 0 .. count - 1 (count in [2, kMaxBesselOrders]), for real x.
DORV_HD inline void bessel_j_table(double x, double* j, int count) {
    MillerOrders<RealJRecurrence> orders;
    orders.start(RealJRecurrence{x}, fabs(x), count);
    for (int n = 0; n < count; ++n)
        j[n] = orders(n);
}

DORV_HD inline ComplexJRecurrence complex_j_recurrence(cdouble z) {
    return {z, 1.0 / z, z.im < 0.0 ? -1.0 : 1.0};
}

// exp(-|Im z|) J_n(z), n = 0 .. count - 1 (count in [2, kMaxBesselOrders]), for complex z.
DORV_HD inline void bessel_j_table_scaled(cdouble z, cdouble* j, int count) {
    MillerOrders<ComplexJRecurrence> orders;
    orders.start(complex_j_recurrence(z), abs(z), count);
    for (int n = 0; n < count; ++n)
        j[n] = orders(n);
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

// Y_(n+1)(x) from Y_n and Y_(n-1). Once the values overflow they stay infinite (inf - inf
// would turn them into NaN).
DORV_HD inline double bessel_y_next(double x, int n, double y_n, double y_previous) {
    return std::isfinite(y_n) ? (2.0 * n / x) * y_n - y_previous : y_n;
}

// Y_n(x), n = 0 .. count - 1 (count in [2, kMaxBesselOrders]), by upward recurrence
// (stable: Y_n is the dominant solution).
DORV_HD inline void bessel_y_table(double x, double* y, int count) {
    if (!(fabs(x) <= kMaxBesselArgument)) {
        fill_table(y, count, double(NAN));
        return;
    }
    bessel_y01(x, y[0], y[1]);
    for (int n = 1; n + 1 < count; ++n)
        y[n + 1] = bessel_y_next(x, n, y[n], y[n - 1]);
}

// Y_n(x) read in increasing order, two orders at a time, by the same upward recurrence.
class YOrders {
public:
    DORV_HD void start(double argument) {
        x = argument;
        order = 0;
        if (!(fabs(x) <= kMaxBesselArgument)) {
            low = high = NAN;
            stuck = true;
            return;
        }
        stuck = false;
        bessel_y01(x, low, high);
    }
    // Y_k(x) for k at least the order read last but one.
    DORV_HD double operator()(int k) {
        while (!stuck && order + 1 < k) {
            const double next = bessel_y_next(x, order + 1, high, low);
            low = high;
            high = next;
            ++order;
        }
        return k == order ? low : high;
    }

private:
    double x = 0.0;
    int order = 0;      // low is Y_order, high Y_(order + 1)
    double low = 0.0;
    double high = 0.0;
    bool stuck = false; // no answer: every order NaN
};

} // namespace dorv::microwave
