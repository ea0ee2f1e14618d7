#pragma once
// Scattering amplitudes of an infinitely long homogeneous dielectric cylinder at oblique
// incidence: the series in cylindrical modes, truncated at order 30. In the cylinder's own
// polarisation frame (vertical in the plane of axis and propagation direction) the
// amplitudes form the matrix [[T1, i T3], [-i T3, T2]].
#include <cmath>

#include "common/dorv_hd.h"
#include "microwave/bessel.h"
#include "microwave/complex.h"
#include "microwave/constants.h"

namespace dorv::microwave {

constexpr int kModalOrders = 31;  // orders 0..30 enter the sums

struct CylinderAmplitudes {
    cfloat t1;
    cfloat t2;
    cfloat t3;
};

struct CylinderModalTerms {
    cdouble t1[kModalOrders];
    cdouble t2[kModalOrders];
    cdouble t3[kModalOrders];  // t3[0] is always 0
};

// Modal coefficients t1_n, t2_n, t3_n. alpha is the angle between the propagation
// direction and the plane normal to the axis; only |eps.im| enters. Returns false when the
// cylinder does not scatter (propagation along the axis, or ka = 0), leaving every term 0.
DORV_HD inline bool cylinder_modal_terms(float frequency, float radius, cfloat permittivity, float alpha,
                                         CylinderModalTerms& terms) {
    for (int n = 0; n < kModalOrders; ++n)
        terms.t1[n] = terms.t2[n] = terms.t3[n] = {0.0, 0.0};
    const double cos_alpha = cos(double(alpha));
    const double sin_alpha = sin(double(alpha));
    const double ka = kTwoPiDouble * frequency / kSpeedOfLightDouble * radius;
    if (fabs(cos_alpha) < 1e-6 || ka == 0.0)
        return false;

    const double xi = ka * cos_alpha;
    const cdouble eps{double(permittivity.re), fabs(double(permittivity.im))};
    const cdouble z = eps - sin_alpha * sin_alpha;
    const cdouble root_z = principal_sqrt(z);  // non-negative imaginary part, as Im z >= 0
    const cdouble eta = ka * root_z;
    const cdouble mu = eps / root_z;
    const cdouble nu = 1.0 / root_z;
    const cdouble kappa = (sin_alpha / ka) * (1.0 / z - 1.0 / (cos_alpha * cos_alpha));

    double j[kBesselOrders];
    double y[kBesselOrders];
    cdouble j_eta[kBesselOrders];  // scaled by a common factor, which every ratio below cancels
    bessel_j_table(xi, j);
    bessel_y_table(xi, y);
    bessel_j_table_scaled(eta, j_eta);
    const cdouble inverse_eta = 1.0 / eta;

    for (int n = 0; n < kModalOrders; ++n) {
        // Where Y_n(xi) is astronomically large (high orders of a thin cylinder) the order's
        // terms are of size J_n/Y_n < 1e-100 and are left at 0; their products would overflow.
        if (fabs(y[n]) > 1e100 || fabs(y[n + 1]) > 1e100)
            continue;
        const double jn = j[n];
        const double djn = (n / xi) * j[n] - j[n + 1];
        const double dyn = (n / xi) * y[n] - y[n + 1];
        const cdouble hn{jn, y[n]};
        const cdouble dhn{djn, dyn};
        const cdouble je = j_eta[n];
        const cdouble dje = double(n) * inverse_eta * j_eta[n] - j_eta[n + 1];
        const cdouble je_over_cos = je / cos_alpha;

        const cdouble w = nu * hn * dje - dhn * je_over_cos;
        const cdouble v = mu * hn * dje - dhn * je_over_cos;
        const cdouble d = double(n) * kappa * hn * je;
        const cdouble c = double(n) * kappa * jn * je;
        const cdouble a = mu * jn * dje - djn * je_over_cos;
        const cdouble b = nu * jn * dje - djn * je_over_cos;
        const cdouble delta = w * v - d * d;
        // Tiny determinants give no term; NaN ones are kept so that NaN reaches the result.
        if (norm(delta) <= 1e-60)
            continue;
        terms.t1[n] = (d * c - w * a) / delta;
        terms.t2[n] = (d * c - v * b) / delta;
        if (n >= 1) {
            const cdouble i_factor{0.0, 2.0 / (kPiDouble * xi) * n};
            terms.t3[n] = i_factor * kappa * je * je / (delta * cos_alpha);
        }
    }
    return true;
}

// (T1, T2, T3) for the scattering azimuth phi around the axis. NaN in any input gives NaN.
DORV_HD inline CylinderAmplitudes cylinder_scattering_amplitudes(float frequency, float radius, cfloat permittivity,
                                                                 float alpha, float phi) {
    if (std::isnan(frequency) || std::isnan(radius) || std::isnan(permittivity.re) || std::isnan(permittivity.im) ||
        std::isnan(alpha) || std::isnan(phi))
        return {{NAN, NAN}, {NAN, NAN}, {NAN, NAN}};
    CylinderModalTerms terms;
    if (!cylinder_modal_terms(frequency, radius, permittivity, alpha, terms))
        return {{0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f}};
    cdouble t1 = terms.t1[0];
    cdouble t2 = terms.t2[0];
    cdouble t3{0.0, 0.0};
    for (int n = 1; n < kModalOrders; ++n) {
        const double sign = n % 2 == 0 ? 2.0 : -2.0;  // (-1)^n 2
        const double cos_n = sign * cos(n * double(phi));
        const double sin_n = sign * sin(n * double(phi));
        t1 = t1 + cos_n * terms.t1[n];
        t2 = t2 + cos_n * terms.t2[n];
        t3 = t3 + cdouble{0.0, sin_n} * terms.t3[n];
    }
    return {{float(t1.re), float(t1.im)}, {float(t2.re), float(t2.im)}, {float(t3.re), float(t3.im)}};
}

} // namespace dorv::microwave
