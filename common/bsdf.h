#pragma once
// Scattering functions of the material types and their importance sampling. Directions are in
// the hit's local frame (z along the shading normal, on the side the ray arrived from); wo
// points back toward the viewer, wi toward the light or the next vertex. Material rows are
// read from the spectral parameter array with the scene's band count; the caller has checked
// once, before tracing, that every material's rows lie inside it.
#include <cmath>
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/scene_types.h"
#include "common/spectral.h"
#include "common/vec_math.h"

namespace dorv::optics {

// Spectral rows each material type reads; other types read none and scatter nothing.
DORV_HD constexpr int material_row_count(MaterialType type) {
    switch (type) {
    case MaterialType::Diffuse: return 1;
    case MaterialType::RPV: return 4;
    case MaterialType::DiffuseTransmitting: return 3;
    }
    return 0;
}

// The largest weight a camera path's throughput or a photon's band weight keeps after a
// scattering, relative to the weight the path started with: a camera path's throughput starts
// at 1, and so does a photon's brightest band (photons::emit_photon moves the light's value
// into its power scale), so the hold bites alike in whatever units the light is given. A
// surface that reflects at most what arrives never comes near it (roulette's boost of 1/0.95
// per bounce would need over 400 bounces), but rows that reflect without bound (an RPV k <= 0
// toward the horizon, a reflectance above 1) multiply it bounce after bounce. Held here, one
// more bounce grows it at most kRpvLargestFactor / 0.95 times (about 1e30, far below the float
// range), and a term of a pixel, this weight times a lobe times its light, stays finite for
// light up to about 1e6 per band, summed over hundreds of bounces.
inline constexpr float kLargestPathWeight = 1e10f;

namespace detail {

// The largest reflectance factor an RPV lobe returns: far above any a surface has (a lobe
// with Theta -0.99999994 peaks near 6e14), far enough below the float range that a pixel's
// product of it with its light, and with a path's weight (kLargestPathWeight), stays finite.
inline constexpr float kRpvLargestFactor = 1e20f;

// The RPV hot-spot factor 1 + (1 - rho_c) / (1 + G) of two directions above the surface, G the
// distance between the points where they cross a plane at unit height: 2 - rho_c in the hot
// spot, toward 1 away from it. The albedo table integrates it alone.
DORV_HD inline float rpv_hot_spot(float rho_c, float3 wo, float3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    const float sin_o = sqrtf(at_least(1.0f - mu_o * mu_o, 0.0f));
    const float sin_i = sqrtf(at_least(1.0f - mu_i * mu_i, 0.0f));
    const float tan_o = fabsf(mu_o) >= 1e-6f ? sin_o / mu_o : 0.0f;
    const float tan_i = fabsf(mu_i) >= 1e-6f ? sin_i / mu_i : 0.0f;
    const float cos_phi = (sin_o > 1e-6f && sin_i > 1e-6f)
                              ? clamp_to((wo.x * wi.x + wo.y * wi.y) / (sin_o * sin_i), -1.0f, 1.0f)
                              : 0.0f;
    const float g = sqrtf(
        at_least(tan_o * tan_o + tan_i * tan_i - 2.0f * tan_o * tan_i * cos_phi, 0.0f));
    return 1.0f + (1.0f - rho_c) / (1.0f + g);
}

// Minnaert, Henyey-Greenstein and hot-spot factors. Their product is a reflectance factor,
// so like every other lobe it is divided by pi to give a BRDF: a rho0 with k 1, Theta 0 and
// rho_c 1 is the Lambertian of reflectance rho0.
DORV_HD inline float eval_rpv(float rho0, float k, float asymmetry, float rho_c, float3 wo,
                              float3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    if (mu_o <= 0.0f || mu_i <= 0.0f) return 0.0f;

    const float minnaert = powf(mu_o, k - 1.0f) * powf(mu_i, k - 1.0f);

    // 1 + T^2 + 2 T cos as a sum of two terms that are never negative, so that a sharp lobe
    // (|T| near 1) keeps its peak finite in float: d >= (1 - |T|)^2 > 0 for every |T| < 1.
    const float t = fabsf(asymmetry);
    const float toward = at_least(1.0f + (asymmetry < 0.0f ? -1.0f : 1.0f) * dot(wo, wi), 0.0f);
    const float d = (1.0f - t) * (1.0f - t) + 2.0f * t * toward;
    const float hg = (1.0f - t) * (1.0f + t) / (d * sqrtf(d));

    const float hot_spot = rpv_hot_spot(rho_c, wo, wi);

    // The Minnaert factor passes the float range toward the horizon where k < 1: such a value
    // is held at kRpvLargestFactor, and a 0 factor beside it (the NaN of inf * 0) gives 0.
    const float factor = rho0 * minnaert * hg * hot_spot;
    return factor > 0.0f ? at_most(factor, kRpvLargestFactor) * kInvPi : 0.0f;
}

// Cosine-weighted direction about +z; pdf per solid angle = z / pi.
DORV_HD inline float3 cosine_direction(float u_radius, float u_angle) {
    const float r = sqrtf(u_radius);
    const float phi = kTwoPi * u_angle;
    const float x = r * cosf(phi);
    const float y = r * sinf(phi);
    return {x, y, sqrtf(at_least(1.0f - x * x - y * y, 0.0f))};
}

} // namespace detail

// The Lambertian types scatter with one value per band throughout each lobe.
DORV_HD constexpr bool is_lambertian(MaterialType type) {
    return type == MaterialType::Diffuse || type == MaterialType::DiffuseTransmitting;
}

constexpr int kLambertianRows = 3; // the most rows a Lambertian type reads

// Whether light passes through the material to its other side.
DORV_HD constexpr bool transmits(MaterialType type) { return type == MaterialType::DiffuseTransmitting; }

// The row that holds the reflectance of the side struck (the amplitude rho0 for RPV): a
// material that transmits keeps its back side's in row 1, the others reflect row 0 on both.
DORV_HD constexpr int reflected_row(MaterialType type, bool back_face) { return back_face && transmits(type) ? 1 : 0; }

// The row that holds a transmitting material's transmittance; -1 where it transmits nothing.
DORV_HD constexpr int transmitted_row(MaterialType type) { return transmits(type) ? 2 : -1; }

// The row a Lambertian material scatters with between two directions (local z components, not
// NaN), or -1 for none.
DORV_HD inline int lambertian_row(MaterialType type, float wo_z, float wi_z, bool back_face) {
    if (wo_z <= 0.0f) return -1;
    return wi_z > 0.0f ? reflected_row(type, back_face) : transmitted_row(type);
}

// What a Lambertian side reflects in thermal mode: all that it neither emits nor transmits
// (Kirchhoff), and never less than nothing.
DORV_HD inline float thermal_reflectance(float emissivity, float transmittance) {
    return at_least(1.0f - emissivity - transmittance, 0.0f);
}

// A Lambertian lobe's value in one band, from its row r (lambertian_row); row(i) reads the
// material's row i in that band. In thermal mode row 0 is the emissivity of both sides, and a
// side reflects thermal_reflectance of it and of the transmittance, which keeps its row.
template <class Row>
DORV_HD inline float lambertian_value(MaterialType type, int r, Row&& row, bool thermal) {
    if (thermal && r != transmitted_row(type))
        return thermal_reflectance(row(0), transmits(type) ? row(transmitted_row(type)) : 0.0f) * kInvPi;
    return row(r) * kInvPi;
}

// Value of the scattering function for one band. back_face selects the back reflectance of a
// two-sided material; thermal mode reflects what a Lambertian side neither emits nor transmits.
DORV_HD inline float eval_bsdf(MaterialType type, std::int32_t spectral_offset, int band, float3 wo,
                               float3 wi, const float* params, int n_bands, bool back_face,
                               bool thermal) {
    auto row = [&](int r) { return params[spectral::material_index(spectral_offset, r, n_bands, band)]; };
    // A NaN direction (from a NaN normal) must not pass for "below the surface" and give 0.
    if (wo.z != wo.z || wi.z != wi.z) return wo.z + wi.z;
    if (is_lambertian(type)) {
        const int r = lambertian_row(type, wo.z, wi.z, back_face);
        return r < 0 ? 0.0f : lambertian_value(type, r, row, thermal);
    }
    if (type == MaterialType::RPV) return detail::eval_rpv(row(0), row(1), row(2), row(3), wo, wi);
    return 0.0f;
}

// Samples wi for the material with three uniform numbers u[0..2]; writes wi and its density
// per solid angle, and returns the density. A two-sided material picks reflection or
// transmission by its scalar weights (scalar_params 0 and 1), which need not equal its rows:
// the estimate divides by the chosen lobe's probability, so any positive pair is unbiased and
// only the noise differs. Without usable weights (none given, or both 0) it picks either with
// equal probability; a zero weight beside a positive one never samples that lobe.
DORV_HD inline float sample_bsdf(const MaterialData& material, const float u[3], float3& wi_out,
                                 float& pdf_out) {
    switch (material.type) {
    case MaterialType::Diffuse:
    case MaterialType::RPV:
        wi_out = detail::cosine_direction(u[0], u[1]);
        pdf_out = at_least(wi_out.z, 0.0f) * kInvPi;
        return pdf_out;
    case MaterialType::DiffuseTransmitting: {
        const float weight_r = material.scalar_params[0];
        const float weight_t = material.scalar_params[1];
        const float p_reflect = weight_r + weight_t < 1e-8f ? 0.5f : weight_r / (weight_r + weight_t);
        wi_out = detail::cosine_direction(u[1], u[2]);
        pdf_out = wi_out.z * kInvPi;
        if (u[0] < p_reflect) {
            pdf_out *= p_reflect;
        } else {
            wi_out.z = -wi_out.z;
            pdf_out *= 1.0f - p_reflect;
        }
        return pdf_out;
    }
    }
    wi_out = float3{0.0f, 0.0f, 1.0f};
    pdf_out = 1.0f;
    return pdf_out;
}

} // namespace dorv::optics
