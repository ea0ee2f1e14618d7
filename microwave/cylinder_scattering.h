#pragma once
// Scattering amplitudes of an infinitely long homogeneous dielectric cylinder at oblique
// incidence: the series in cylindrical modes, summed until it has converged. In the
// cylinder's own polarisation frame (vertical in the plane of axis and propagation
// direction) the amplitudes form the matrix [[T1, i T3], [-i T3, T2]].
#include <cmath>

#include "common/dorv_hd.h"
#include "microwave/bessel.h"
#include "microwave/complex.h"
#include "microwave/constants.h"

namespace dorv::microwave {

// The modes above order xi = ka cos(alpha) die off within a few xi^(1/3) orders, so the series
// is cut at a Wiscombe-type bound, and never below order 30.
constexpr int kMinSeriesOrder = 30;
// The largest xi summed: a 2.4 m trunk at 40 GHz. Its bound, order 2053, still leaves the
// next order inside the Bessel tables.
constexpr double kMaxSeriesArgument = 2000.0;

// Highest order of the series for the argument xi (|xi| <= kMaxSeriesArgument).
DORV_HD inline int cylinder_series_order(double xi) {
    const double x = fabs(xi);
    const double bound = x + 4.0 * cbrt(x) + 2.0;
    return bound > kMinSeriesOrder ? static_cast<int>(ceil(bound)) : kMinSeriesOrder;
}

struct CylinderAmplitudes {
    cfloat t1;
    cfloat t2;
    cfloat t3;
};

enum class CylinderSeries {
    Scatters,
    NoScattering,  // propagation along the axis, or ka = 0
    NoAnswer,      // an argument beyond the Bessel tables' range
};

// Everything the modal terms need: the derived quantities, and J, Y and J(eta) of orders
// 0 .. highest_order + 1 read order by order. Whole tables would take 66 kB at the largest
// argument, more than a device program's stack holds; these take a few kB.
struct CylinderModes {
    double xi = 0.0;
    double cos_alpha = 1.0;
    cdouble mu{};
    cdouble nu{};
    cdouble kappa{};
    cdouble inverse_eta{};
    int highest_order = -1;  // orders 0 .. highest_order enter the sums
    MillerOrders<RealJRecurrence> j;
    YOrders y;
    MillerOrders<ComplexJRecurrence> j_eta;  // scaled by a common factor, which every ratio cancels
};

struct ModalTerm {
    cdouble t1;
    cdouble t2;
    cdouble t3;  // 0 for order 0
};

// Fills `modes` for the cylinder. alpha is the angle between the propagation direction and
// the plane normal to the axis; only |eps.im| enters.
DORV_HD inline CylinderSeries cylinder_modes(float frequency, float radius, cfloat permittivity, float alpha,
                                             CylinderModes& modes) {
    const double cos_alpha = cos(double(alpha));
    const double sin_alpha = sin(double(alpha));
    const double ka = kTwoPiDouble * frequency / kSpeedOfLightDouble * radius;
    if (fabs(cos_alpha) < 1e-6 || ka == 0.0)
        return CylinderSeries::NoScattering;

    const double xi = ka * cos_alpha;
    const cdouble eps{double(permittivity.re), fabs(double(permittivity.im))};
    const cdouble z = eps - sin_alpha * sin_alpha;
    const cdouble root_z = principal_sqrt(z);  // non-negative imaginary part, as Im z >= 0
    const cdouble eta = ka * root_z;
    if (!(fabs(xi) <= kMaxSeriesArgument && abs(eta) <= kMaxBesselArgument))
        return CylinderSeries::NoAnswer;

    modes.xi = xi;
    modes.cos_alpha = cos_alpha;
    modes.mu = eps / root_z;
    modes.nu = 1.0 / root_z;
    modes.kappa = (sin_alpha / ka) * (1.0 / z - 1.0 / (cos_alpha * cos_alpha));
    modes.inverse_eta = 1.0 / eta;
    modes.highest_order = cylinder_series_order(xi);
    const int count = modes.highest_order + 2;
    modes.j.start(RealJRecurrence{xi}, fabs(xi), count);
    modes.y.start(xi);
    modes.j_eta.start(complex_j_recurrence(eta), abs(eta), count);
    return CylinderSeries::Scatters;
}

// The modal coefficients t1_n, t2_n, t3_n of order n in [0, modes.highest_order]; n must not
// go down from one call to the next (Y is read upwards).
DORV_HD inline ModalTerm cylinder_modal_term(CylinderModes& modes, int n) {
    ModalTerm term{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
    // Where Y_n(xi) is astronomically large (high orders of a thin cylinder) the order's
    // terms are of size J_n/Y_n < 1e-100 and are left at 0; their products would overflow.
    const double y_n = modes.y(n);
    const double y_next = modes.y(n + 1);
    if (fabs(y_n) > 1e100 || fabs(y_next) > 1e100)
        return term;
    const double xi = modes.xi;
    const double jn = modes.j(n);
    const double djn = (n / xi) * jn - modes.j(n + 1);
    const double dyn = (n / xi) * y_n - y_next;
    const cdouble hn{jn, y_n};
    const cdouble dhn{djn, dyn};
    const cdouble je = modes.j_eta(n);
    const cdouble dje = double(n) * modes.inverse_eta * je - modes.j_eta(n + 1);
    const cdouble je_over_cos = je / modes.cos_alpha;

    const cdouble w = modes.nu * hn * dje - dhn * je_over_cos;
    const cdouble v = modes.mu * hn * dje - dhn * je_over_cos;
    const cdouble d = double(n) * modes.kappa * hn * je;
    const cdouble c = double(n) * modes.kappa * jn * je;
    const cdouble a = modes.mu * jn * dje - djn * je_over_cos;
    const cdouble b = modes.nu * jn * dje - djn * je_over_cos;
    const cdouble delta = w * v - d * d;
    // Tiny determinants give no term; NaN ones are kept so that NaN reaches the result.
    if (norm(delta) <= 1e-60)
        return term;
    term.t1 = (d * c - w * a) / delta;
    term.t2 = (d * c - v * b) / delta;
    if (n >= 1) {
        const cdouble i_factor{0.0, 2.0 / (kPiDouble * xi) * n};
        term.t3 = i_factor * modes.kappa * je * je / (delta * modes.cos_alpha);
    }
    return term;
}

// (T1, T2, T3) for the scattering azimuth phi around the axis. NaN in any input gives NaN,
// and so does a cylinder beyond the series' range (xi above 2000 or |eta| above 1e5).
DORV_HD inline CylinderAmplitudes cylinder_scattering_amplitudes(float frequency, float radius, cfloat permittivity,
                                                                 float alpha, float phi) {
    const CylinderAmplitudes no_answer{{NAN, NAN}, {NAN, NAN}, {NAN, NAN}};
    if (std::isnan(frequency) || std::isnan(radius) || std::isnan(permittivity.re) || std::isnan(permittivity.im) ||
        std::isnan(alpha) || std::isnan(phi))
        return no_answer;
    CylinderModes modes;
    switch (cylinder_modes(frequency, radius, permittivity, alpha, modes)) {
    case CylinderSeries::NoScattering:
        return {{0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}};
    case CylinderSeries::NoAnswer:
        return no_answer;
    case CylinderSeries::Scatters:
        break;
    }
    const ModalTerm first = cylinder_modal_term(modes, 0);
    cdouble t1 = first.t1;
    cdouble t2 = first.t2;
    cdouble t3{0.0, 0.0};
    for (int n = 1; n <= modes.highest_order; ++n) {
        const ModalTerm term = cylinder_modal_term(modes, n);
        const double sign = n % 2 == 0 ? 2.0 : -2.0;  // (-1)^n 2
        const double cos_n = sign * cos(n * double(phi));
        const double sin_n = sign * sin(n * double(phi));
        t1 = t1 + cos_n * term.t1;
        t2 = t2 + cos_n * term.t2;
        t3 = t3 + cdouble{0.0, sin_n} * term.t3;
    }
    return {{float(t1.re), float(t1.im)}, {float(t2.re), float(t2.im)}, {float(t3.re), float(t3.im)}};
}

} // namespace dorv::microwave
