// Mirrors common/bsdf.h: scattering functions of the material types and their importance
// sampling, in the hit's local frame (z along the shading normal, on the side the ray arrived
// from); wo points back toward the viewer, wi toward the light or the next vertex. Material
// rows are read through spectral_param(index), which the including shader defines first.
#ifndef DORV_BSDF_GLSL
#define DORV_BSDF_GLSL

#include "shader_records.h"
#include "spectral.glsl"
#include "vec_math.glsl"

const int kMaterialDiffuse = 0;
const int kMaterialRPV = 1;
const int kMaterialDiffuseTransmitting = 13;


// Spectral rows each material type reads; other types read none and scatter nothing.
int material_row_count(int type) {
    if (type == kMaterialDiffuse) return 1;
    if (type == kMaterialRPV) return 4;
    if (type == kMaterialDiffuseTransmitting) return 3;
    return 0;
}

// The largest weight a camera path's throughput or a photon's band weight keeps after a
// scattering, relative to the weight the path started with: a camera path's throughput starts
// at 1, and so does a photon's brightest band (emit_photon, photon_transport.glsl), so the hold
// bites alike in whatever units the light is given. Otherwise as bsdf.h says: rows that
// reflect without bound multiply it bounce after bounce, and held here they stay finite.
const float kLargestPathWeight = 1e10;

// The largest reflectance factor an RPV lobe returns: far above any a surface has (a lobe
// with Theta -0.99999994 peaks near 6e14), far enough below the float range that a pixel's
// product of it with its light, and with a path's weight (kLargestPathWeight), stays finite.
const float kRpvLargestFactor = 1e20;

// The RPV hot-spot factor 1 + (1 - rho_c) / (1 + G) of two directions above the surface, G the
// distance between the points where they cross a plane at unit height: 2 - rho_c in the hot
// spot, toward 1 away from it. The albedo table integrates it alone.
float rpv_hot_spot(float rho_c, vec3 wo, vec3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    const float sin_o = sqrt(at_least(1.0 - mu_o * mu_o, 0.0));
    const float sin_i = sqrt(at_least(1.0 - mu_i * mu_i, 0.0));
    const float tan_o = abs(mu_o) >= 1e-6 ? sin_o / mu_o : 0.0;
    const float tan_i = abs(mu_i) >= 1e-6 ? sin_i / mu_i : 0.0;
    const float cos_phi = (sin_o > 1e-6 && sin_i > 1e-6)
                              ? clamp_to((wo.x * wi.x + wo.y * wi.y) / (sin_o * sin_i), -1.0, 1.0)
                              : 0.0;
    const float g = sqrt(at_least(tan_o * tan_o + tan_i * tan_i - 2.0 * tan_o * tan_i * cos_phi, 0.0));
    return 1.0 + (1.0 - rho_c) / (1.0 + g);
}

// Minnaert, Henyey-Greenstein and hot-spot factors. Their product is a reflectance factor,
// so like every other lobe it is divided by pi to give a BRDF: a rho0 with k 1, Theta 0 and
// rho_c 1 is the Lambertian of reflectance rho0.
float eval_rpv(float rho0, float k, float asymmetry, float rho_c, vec3 wo, vec3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    if (mu_o <= 0.0 || mu_i <= 0.0) return 0.0;

    const float minnaert = pow(mu_o, k - 1.0) * pow(mu_i, k - 1.0);

    // 1 + T^2 + 2 T cos as a sum of two terms that are never negative, so that a sharp lobe
    // (|T| near 1) keeps its peak finite in float: d >= (1 - |T|)^2 > 0 for every |T| < 1.
    const float t = abs(asymmetry);
    const float toward = at_least(1.0 + (asymmetry < 0.0 ? -1.0 : 1.0) * dot(wo, wi), 0.0);
    const float d = (1.0 - t) * (1.0 - t) + 2.0 * t * toward;
    const float hg = (1.0 - t) * (1.0 + t) / (d * sqrt(d));

    const float hot_spot = rpv_hot_spot(rho_c, wo, wi);

    // The Minnaert factor passes the float range toward the horizon where k < 1: such a value
    // is held at kRpvLargestFactor, and a 0 factor beside it (the NaN of inf * 0) gives 0.
    const float factor = rho0 * minnaert * hg * hot_spot;
    return factor > 0.0 ? at_most(factor, kRpvLargestFactor) * kInvPi : 0.0;
}

// Cosine-weighted direction about +z; pdf per solid angle = z / pi.
vec3 cosine_direction(float u_radius, float u_angle) {
    const float r = sqrt(u_radius);
    const float phi = kTwoPi * u_angle;
    const float x = r * cos(phi);
    const float y = r * sin(phi);
    return vec3(x, y, sqrt(at_least(1.0 - x * x - y * y, 0.0)));
}

// The Lambertian types scatter with one value per band throughout each lobe.
bool is_lambertian(int type) { return type == kMaterialDiffuse || type == kMaterialDiffuseTransmitting; }

// Whether light passes through the material to its other side.
bool transmits(int type) { return type == kMaterialDiffuseTransmitting; }

// The row that holds the reflectance of the side struck (the amplitude rho0 for RPV): a
// material that transmits keeps its back side's in row 1, the others reflect row 0 on both.
int reflected_row(int type, bool back_face) { return back_face && transmits(type) ? 1 : 0; }

// The row that holds a transmitting material's transmittance; -1 where it transmits nothing.
int transmitted_row(int type) { return transmits(type) ? 2 : -1; }

// The row a Lambertian material scatters with between two directions (local z components, not
// NaN), or -1 for none.
int lambertian_row(int type, float wo_z, float wi_z, bool back_face) {
    if (wo_z <= 0.0) return -1;
    return wi_z > 0.0 ? reflected_row(type, back_face) : transmitted_row(type);
}

// What a Lambertian side reflects in thermal mode: all that it neither emits nor transmits
// (Kirchhoff), and never less than nothing.
float thermal_reflectance(float emissivity, float transmittance) {
    return at_least(1.0 - emissivity - transmittance, 0.0);
}

// A Lambertian lobe's value in one band, from its row r (lambertian_row) of the material whose
// rows start at spectral_offset. In thermal mode row 0 is the emissivity of both sides, and a
// side reflects thermal_reflectance of it and of the transmittance, which keeps its row.
float lambertian_value(int type, int r, int spectral_offset, int band, int n_bands, bool thermal) {
    if (thermal && r != transmitted_row(type)) {
        const float emissivity = spectral_param(material_index(spectral_offset, 0, n_bands, band));
        const float transmittance =
            transmits(type) ? spectral_param(material_index(spectral_offset, transmitted_row(type), n_bands, band))
                            : 0.0;
        return thermal_reflectance(emissivity, transmittance) * kInvPi;
    }
    return spectral_param(material_index(spectral_offset, r, n_bands, band)) * kInvPi;
}

// Value of the scattering function for one band. back_face selects the back reflectance of a
// two-sided material; thermal mode reflects what a Lambertian side neither emits nor transmits.
float eval_bsdf(int type, int spectral_offset, int band, vec3 wo, vec3 wi, int n_bands, bool back_face,
                bool thermal) {
    // A NaN direction (from a NaN normal) must not pass for "below the surface" and give 0.
    if (isnan(wo.z) || isnan(wi.z)) return wo.z + wi.z;
    if (is_lambertian(type)) {
        const int row = lambertian_row(type, wo.z, wi.z, back_face);
        if (row < 0) return 0.0;
        return lambertian_value(type, row, spectral_offset, band, n_bands, thermal);
    }
    if (type == kMaterialRPV) {
        return eval_rpv(spectral_param(material_index(spectral_offset, 0, n_bands, band)),
                        spectral_param(material_index(spectral_offset, 1, n_bands, band)),
                        spectral_param(material_index(spectral_offset, 2, n_bands, band)),
                        spectral_param(material_index(spectral_offset, 3, n_bands, band)), wo, wi);
    }
    return 0.0;
}

// Samples wi for the material with three uniform numbers u[0..2]; writes wi and its density
// per solid angle, and returns the density. A two-sided material picks reflection or
// transmission by its scalar weights (scalar_params 0 and 1), which need not equal its rows:
// the estimate divides by the chosen lobe's probability, so any positive pair is unbiased and
// only the noise differs. Without usable weights (none given, or both 0) it picks either with
// equal probability; a zero weight beside a positive one never samples that lobe.
float sample_bsdf(MaterialRecord material, vec3 u, out vec3 wi_out, out float pdf_out) {
    if (material.type == kMaterialDiffuse || material.type == kMaterialRPV) {
        wi_out = cosine_direction(u[0], u[1]);
        pdf_out = at_least(wi_out.z, 0.0) * kInvPi;
        return pdf_out;
    }
    if (material.type == kMaterialDiffuseTransmitting) {
        const float weight_r = material.scalar_params[0];
        const float weight_t = material.scalar_params[1];
        const float p_reflect = weight_r + weight_t < 1e-8 ? 0.5 : weight_r / (weight_r + weight_t);
        wi_out = cosine_direction(u[1], u[2]);
        pdf_out = wi_out.z * kInvPi;
        if (u[0] < p_reflect) {
            pdf_out *= p_reflect;
        } else {
            wi_out.z = -wi_out.z;
            pdf_out *= 1.0 - p_reflect;
        }
        return pdf_out;
    }
    // Another type has no lobe: continue along the normal.
    wi_out = vec3(0.0, 0.0, 1.0);
    pdf_out = 1.0;
    return pdf_out;
}

#endif
