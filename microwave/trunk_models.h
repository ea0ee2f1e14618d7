#pragma once
// Tree-trunk side of the microwave models: permittivity of moist wood, the smooth-surface
// emission of a trunk, and the trunk-ground double-bounce backscatter, which treats the
// trunk as a finite piece of a dielectric cylinder above a rough ground. Single precision
// except inside the cylinder series.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/vec_math.h"
#include "common/vector_types.h"
#include "microwave/complex.h"
#include "microwave/constants.h"
#include "microwave/cylinder_scattering.h"
#include "microwave/soil_models.h"

namespace dorv::microwave {

constexpr int kTrunkParameterCount = 7;

// The trunk parameter vector as the callers lay it out (values after the seventh ignored).
struct TrunkParameters {
    float radius;       // m
    float length;       // m
    float moisture;     // the wood takes half of it as the volume fraction of water
    float temperature;  // K
    float axis_x;       // axis direction, not normalised: only its z component and azimuth count
    float axis_y;
    float axis_z;

    DORV_HD static TrunkParameters from_array(const float* p) { return {p[0], p[1], p[2], p[3], p[4], p[5], p[6]}; }
};

// Dry wood (1.5) plus bound water (up to a volume fraction of 0.12) and free water beyond it.
DORV_HD inline cfloat wood_permittivity(float frequency, float moisture, float temperature) {
    const float T = temperature - kKelvinToCelsius;
    const float water = 0.5f * moisture;
    const float bound_fraction = at_most(water, 0.12f);
    const float free_fraction = at_least(water - 0.12f, 0.0f);

    const cfloat bound = debye_water(52.8f, kTwoPi * frequency * 4e-11f);

    const float delta_w =
        88.045f - 0.4147f * T + 6.295e-4f * T * T + 1.075e-5f * T * T * T - kWaterHighFrequencyPermittivity;
    const cfloat free = debye_water(delta_w, free_water_relaxation(T) * frequency);

    return {1.5f + bound_fraction * (bound.re - 1.5f) + free_fraction * (free.re - 1.0f),
            bound_fraction * bound.im + free_fraction * free.im};
}

struct TrunkEmissionRow {
    float tb_h;  // K
    float tb_v;  // K
    float gamma_h;
    float gamma_v;
};

// Smooth-surface emission of the trunk wood seen at the given cosine.
DORV_HD inline TrunkEmissionRow trunk_emission_row(cfloat wood, float temperature, float cosine) {
    const Reflectivity gamma = fresnel_reflectivity(floored_cosine(cosine), wood);
    return {(1.0f - gamma.h) * temperature, (1.0f - gamma.v) * temperature, gamma.h, gamma.v};
}

// ---------------------------------------------------------------- trunk-ground double bounce

// Where the wave goes after the trunk on the double-bounce path: its component along the axis
// kept, the rest reversed (the specular cone of the cylinder, backward).
DORV_HD inline float3 trunk_to_ground_direction(float3 d, float3 axis) {
    const float3 a = normalize(axis);
    return 2.0f * dot(d, a) * a - d;
}

// Azimuth of a direction row in the horizontal plane.
DORV_HD inline float azimuth(float3 d) { return atan2f(d.y, d.x); }

// Unit propagation vector from a direction row: only its polar angle and azimuth are used.
DORV_HD inline float3 propagation_vector(float3 d) {
    const float theta = acosf(clamp_to(d.z, -1.0f, 1.0f));
    const float phi = azimuth(d);
    return {sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), cosf(theta)};
}

// Horizontal and vertical polarisation vectors of the global frame for propagation k.
DORV_HD inline void global_polarisation(float3 d, float3 k, float3& h, float3& v) {
    const float phi = azimuth(d);
    h = {-sinf(phi), cosf(phi), 0.0f};
    v = normalize(cross(h, k));
}

// Everything the double bounce needs besides the ground reflectivities; exposed so that the
// polarisation projection can be checked on its own.
struct TrunkBounce {
    cfloat s_hh;
    cfloat s_vv;
    float finite_length_factor;  // F
    bool scatters;               // false when a propagation direction runs along the axis
};

// Finite length: the array factor of a trunk of length L on the infinite cylinder,
// F = -(cos alpha_s L) / (pi cos alpha_i) sinc(chi), chi = k L (sin alpha_i + sin alpha_s) / 2.
// chi is formed in double: a tall trunk at X band takes it to hundreds of radians, where a
// float phase is off by 1e-4 rad.
DORV_HD inline float finite_length_factor(float frequency, float length, float alpha_i, float alpha_s) {
    const double k = kTwoPiDouble * frequency / kSpeedOfLightDouble;
    const double chi = 0.5 * k * length * (sin(double(alpha_i)) + sin(double(alpha_s)));
    // Below |chi| = 1e-8, sin(chi) / chi rounds to 1 in double anyway; chi = 0 is a trunk of
    // zero length or a wave on the specular cone. A NaN chi stays NaN.
    const double sinc = fabs(chi) < 1e-8 ? 1.0 : sin(chi) / chi;
    return float(-(cos(double(alpha_s)) * length) / (kPiDouble * cos(double(alpha_i))) * sinc);
}

DORV_HD inline TrunkBounce trunk_bounce(float frequency, const TrunkParameters& trunk, cfloat wood, float3 to_trunk,
                                        float3 to_ground) {
    // Axis frame: axis, its polar unit vector and the azimuthal unit vector.
    const float tau = acosf(clamp_to(trunk.axis_z, -1.0f, 1.0f));
    const float psi = sqrtf(at_least(1.0f - trunk.axis_z * trunk.axis_z, 0.0f)) >= 1e-6f
                          ? atan2f(trunk.axis_y, trunk.axis_x)
                          : 0.0f;
    const float3 axis{sinf(tau) * cosf(psi), sinf(tau) * sinf(psi), cosf(tau)};
    const float3 theta_a{cosf(psi) * cosf(tau), sinf(psi) * cosf(tau), -sinf(tau)};
    const float3 e_a = normalize(cross(axis, theta_a));

    const float3 k_t = propagation_vector(to_trunk);
    const float3 k_g = propagation_vector(to_ground);
    float3 h_t, v_t, h_g, v_g;
    global_polarisation(to_trunk, k_t, h_t, v_t);
    global_polarisation(to_ground, k_g, h_g, v_g);

    // A wave along the axis has no cylinder polarisation frame and no scattering cone: the
    // infinite cylinder does not scatter it, and a wave scattered along the axis carries a
    // finite-length factor of cos(alpha_s) = 0.
    const float3 axis_t = cross(axis, k_t);
    const float3 axis_g = cross(axis, k_g);
    const float u_t1 = -dot(k_t, theta_a);
    const float u_t2 = -dot(k_t, e_a);
    const float u_g1 = dot(k_g, theta_a);
    const float u_g2 = dot(k_g, e_a);
    const float u_t_length = sqrtf(u_t1 * u_t1 + u_t2 * u_t2);
    const float u_g_length = sqrtf(u_g1 * u_g1 + u_g2 * u_g2);
    if (length(axis_t) == 0.0f || length(axis_g) == 0.0f || u_t_length == 0.0f || u_g_length == 0.0f)
        return {{0.0f, 0.0f}, {0.0f, 0.0f}, 0.0f, false};

    const float3 h_tc = normalize(axis_t);
    const float3 v_tc = normalize(cross(h_tc, k_t));
    const float3 h_gc = normalize(axis_g);
    const float3 v_gc = normalize(cross(h_gc, k_g));

    // Local angles to the plane normal to the axis, and the scattering azimuth around it.
    const float alpha_i = kHalfPi - acosf(-clamp_to(dot(k_t, axis), -1.0f, 1.0f));
    const float alpha_s = kHalfPi - acosf(clamp_to(dot(k_g, axis), -1.0f, 1.0f));
    const float ut1 = u_t1 / u_t_length;
    const float ut2 = u_t2 / u_t_length;
    const float ug1 = u_g1 / u_g_length;
    const float ug2 = u_g2 / u_g_length;
    float phi = acosf(clamp_to(ut1 * ug1 + ut2 * ug2, -1.0f, 1.0f));
    if (ut1 * ug2 - ut2 * ug1 < 0.0f)
        phi = -phi;

    const CylinderAmplitudes t = cylinder_scattering_amplitudes(frequency, trunk.radius, wood, fabsf(alpha_i), phi);

    const float f = finite_length_factor(frequency, trunk.length, alpha_i, alpha_s);

    // The cylinder matrix [[T1, iT3], [-iT3, T2]] acting on (v_c, h_c) components.
    const cfloat i_t3{-t.t3.im, t.t3.re};
    const float vt_vtc = dot(v_t, v_tc);
    const float vt_htc = dot(v_t, h_tc);
    const float ht_vtc = dot(h_t, v_tc);
    const float ht_htc = dot(h_t, h_tc);
    const cfloat m_v = t.t1 * vt_vtc + i_t3 * vt_htc;
    const cfloat n_v = -(i_t3 * vt_vtc) + t.t2 * vt_htc;
    const cfloat m_h = t.t1 * ht_vtc + i_t3 * ht_htc;
    const cfloat n_h = -(i_t3 * ht_vtc) + t.t2 * ht_htc;
    const cfloat s_vv = dot(v_g, v_gc) * m_v + dot(v_g, h_gc) * n_v;
    const cfloat s_hh = dot(h_g, v_gc) * m_h + dot(h_g, h_gc) * n_h;
    return {s_hh, s_vv, f, true};
}

struct TrunkGroundRow {
    float hh;
    float vv;
};

// One row of the trunk-ground evaluator: (sigma_HH, sigma_VV), linear.
DORV_HD inline TrunkGroundRow trunk_ground_row(float frequency, cfloat soil_eps, float rms_height,
                                               const TrunkParameters& trunk, cfloat wood, float3 to_trunk,
                                               float3 to_ground, float3 ground_normal) {
    const float cos_g = floored_cosine(dot(to_ground, ground_normal));
    const float sin_g = sqrtf(at_least(1.0f - cos_g * cos_g, 0.0f));
    const float k = wavenumber(frequency);
    const Reflectivity gamma = fresnel_reflectivity(cos_g, soil_eps);
    const float phase = 2.0f * k * rms_height * cos_g;
    const float coherent = expf(-(phase * phase));

    const TrunkBounce bounce = trunk_bounce(frequency, trunk, wood, to_trunk, to_ground);
    if (!bounce.scatters) {
        // No double bounce; still NaN when any input that would have entered it is NaN.
        const float zero = 0.0f * (trunk.radius + trunk.length + wood.re + wood.im);
        return {zero * gamma.h * coherent, zero * gamma.v * coherent};
    }
    const float area =
        at_least(4.0f * trunk.radius * trunk.radius * cos_g + 2.0f * trunk.radius * trunk.length * sin_g, 1e-6f);
    const float f2 = bounce.finite_length_factor * bounce.finite_length_factor;
    return {kEightPi * f2 * norm(bounce.s_hh) * (gamma.h * coherent) / area,
            kEightPi * f2 * norm(bounce.s_vv) * (gamma.v * coherent) / area};
}

} // namespace dorv::microwave
