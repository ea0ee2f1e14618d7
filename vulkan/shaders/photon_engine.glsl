// Mirrors cpu/photon_engine.cpp for one band: what a photon carries and how it scatters at a
// hit. A flux invocation follows one photon in one band (the dispatch gives each band its own
// row of workgroups), so it keeps that band's weight only. Up to the first Russian roulette the
// path and the weight are the CPU's exactly; from then on the survival chance follows this
// band's weight rather than the largest over all bands, which changes which paths survive but
// not the expected power, as for any roulette whose boost is one over its survival chance.
// The including shader defines spectral_param (bsdf.glsl) first.
#ifndef DORV_PHOTON_ENGINE_GLSL
#define DORV_PHOTON_ENGINE_GLSL

#include "bsdf.glsl"
#include "pcg32.glsl"
#include "surface_frame.glsl"
#include "vec_math.glsl"

// One photon in flight in one band.
struct PhotonState {
    vec3 origin;
    vec3 direction;
    float weight;      // the band's spectral weight
    float power_scale; // power = weight * power_scale
    Pcg32 rng;
    int scatter_count; // surface interactions so far
    int reentries;     // periodic tile wall crossings over the photon's whole life
    int source;        // kPhotonSourceSun or kPhotonSourceSky
};

float photon_power(PhotonState photon) { return photon.weight * photon.power_scale; }

const float kCarriesLight = 1e-8;
const float kSurvivalCeiling = 0.95;

// Samples the next direction at a hit (position, unit geometric normal facing the arriving ray,
// back-face flag, shading frame, wo toward the arriving ray in that frame) and updates the
// weight of `band`; false ends the photon. A material id outside the table is the caller's to
// map to a record of no type, which scatters nothing.
bool scatter_photon(MaterialRecord material, vec3 position, vec3 geometric_normal, bool is_back_face,
                    ShadingFrame frame, vec3 wo, int rr_depth, int band, int scene_bands, inout PhotonState photon) {
    const float o1 = pcg32_next_float(photon.rng);
    const float o2 = pcg32_next_float(photon.rng);
    const float o3 = pcg32_next_float(photon.rng);
    vec3 wi;
    float pdf = 0.0;
    sample_bsdf(material, vec3(o3, o2, o1), wi, pdf);
    if (!(pdf >= 1e-8)) return false;

    const float cos_over_pdf = abs(wi.z) / pdf;
    const float f = eval_bsdf(material.type, material.spectral_offset, band, wo, wi, scene_bands, is_back_face, false);
    photon.weight *= f * cos_over_pdf;
    if (!(photon.weight > kCarriesLight)) return false;

    if (photon.scatter_count >= rr_depth) {
        const float survival = at_most(photon.weight, kSurvivalCeiling);
        if (pcg32_next_float(photon.rng) >= survival) return false;
        photon.weight *= 1.0 / survival;
    }

    photon.direction = normalize_vec(to_world(frame, wi));
    photon.origin = offset_ray_origin_toward(position, geometric_normal, photon.direction);
    ++photon.scatter_count;
    return true;
}

#endif
