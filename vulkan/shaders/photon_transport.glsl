// Mirrors common/photon_transport.h: one photon's life in the forward tracers, emitted from the
// sun or the sky and carried through the scene until roulette, an escape or the depth limit ends
// it, all its bands on one path. The band weights live in photon_weights, this invocation's own
// array of kPhotonBandCapacity floats, which the including shader sizes first; a photon carries
// `bands` of them, standing for the bands first_band, first_band + 1, ... of the run. Weights and
// scales are float here (double on the CPU). The including shader also defines spectral_param
// (bsdf.glsl) and occluded (periodic_tile.glsl) first, and the hooks declared below anywhere.
#ifndef DORV_PHOTON_TRANSPORT_GLSL
#define DORV_PHOTON_TRANSPORT_GLSL

#include "bsdf.glsl"
#include "pcg32.glsl"
#include "periodic_tile.glsl"
#include "photon_source.glsl"
#include "sky.glsl"
#include "spectral.glsl"
#include "surface_frame.glsl"
#include "vec_math.glsl"

float photon_weights[kPhotonBandCapacity];

// One photon in flight; the power in its band b is photon_weights[b] * power_scale. The weights
// are relative to what the photon started with (its brightest band starts at 1, see
// emit_photon), so every guard on them is relative too; power_scale carries the light's units.
struct PhotonState {
    vec3 origin;
    vec3 direction;
    int first_band; // the run's band that photon_weights[0] stands for
    int bands;      // weights carried, at most kPhotonBandCapacity
    float power_scale;
    Pcg32 rng;
    int scatter_count; // surface interactions so far
    int reentries;     // periodic tile wall crossings over the photon's whole life
    float height_carry; // of its ray's walk through the tile walls (continue_missed_ray)
    int source;        // kPhotonSourceSun or kPhotonSourceSky
};

float photon_power(PhotonState photon, int band) { return photon_weights[band] * photon.power_scale; }

// Emits photon `index` into photon, whose first_band and bands are set. False when the photon
// brings no light; it still counts among the photons traced. The weights start as ratios to the
// brightest band the photon carries, whose value moves into power_scale, as on the CPU.
bool emit_photon(PhotonDomain domain, SkyLookup sky, int sun_offset, uint index, float prob_sun,
                 inout PhotonState photon) {
    PhotonLaunch launch;
    if (!emit_photon(domain, sky_any(sky), index, prob_sun, photon.rng, launch)) return false;
    photon.origin = launch.origin;
    photon.direction = launch.direction;
    photon.power_scale = launch.power_scale;
    photon.source = launch.source;
    if (launch.source == kPhotonSourceSun) {
        for (int b = 0; b < photon.bands; ++b)
            photon_weights[b] = spectral_param(band_index(sun_offset, photon.first_band + b)) * launch.weight_scale;
    } else {
        const vec3 toward_sky = -launch.direction;
        for (int b = 0; b < photon.bands; ++b)
            photon_weights[b] = sky_radiance(sky, toward_sky, photon.first_band + b) * launch.weight_scale;
    }
    float brightest = 0.0;
    for (int b = 0; b < photon.bands; ++b) brightest = brightest < photon_weights[b] ? photon_weights[b] : brightest;
    if (brightest > 0.0 && !isinf(brightest)) {
        for (int b = 0; b < photon.bands; ++b) photon_weights[b] /= brightest;
        photon.power_scale *= brightest;
    }
    return true;
}

// A photon whose every band has fallen below this share of its brightest band's start ends.
const float kCarriesLight = 1e-8;
const float kSurvivalCeiling = 0.95;

// Samples the next direction at a hit (position, unit geometric normal facing the arriving ray,
// back-face flag, shading frame, wo toward the arriving ray in that frame) and updates the
// weights; false ends the photon. Russian roulette from scatter count rr_depth on follows the
// largest band weight. A material id outside the table is the caller's to map to a record of no
// type, which scatters nothing.
bool scatter_photon(MaterialRecord material, vec3 position, vec3 geometric_normal, bool is_back_face,
                    ShadingFrame frame, vec3 wo, int rr_depth, int scene_bands, inout PhotonState photon) {
    const float o1 = pcg32_next_float(photon.rng);
    const float o2 = pcg32_next_float(photon.rng);
    const float o3 = pcg32_next_float(photon.rng);
    vec3 wi;
    float pdf = 0.0;
    sample_bsdf(material, vec3(o3, o2, o1), wi, pdf);
    if (!(pdf >= 1e-8) || photon.bands == 0) return false;

    const float cos_over_pdf = abs(wi.z) / pdf;
    bool carries_light = false;
    float largest = 0.0;
    for (int b = 0; b < photon.bands; ++b) {
        const float f = eval_bsdf(material.type, material.spectral_offset, photon.first_band + b, wo, wi,
                                  scene_bands, is_back_face, false);
        // Held at kLargestPathWeight times the brightest band's start (1), so that rows reflecting
        // without bound keep every tally finite, in any units of light.
        const float w = at_most(photon_weights[b] * (f * cos_over_pdf), kLargestPathWeight);
        photon_weights[b] = w;
        carries_light = carries_light || w > kCarriesLight;
        largest = largest < w ? w : largest;
    }
    if (!carries_light) return false;

    if (photon.scatter_count >= rr_depth) {
        const float survival = at_most(largest, kSurvivalCeiling);
        if (pcg32_next_float(photon.rng) >= survival) return false;
        const float boost = 1.0 / survival;
        for (int b = 0; b < photon.bands; ++b) photon_weights[b] *= boost;
    }

    photon.direction = normalize_vec(to_world(frame, wi));
    photon.origin = offset_ray_origin_toward(position, geometric_normal, photon.direction);
    ++photon.scatter_count;
    return true;
}

// A photon's surface hit as trace_photon reports it: the face's own normal and the interpolated
// vertex normal, both facing the arriving photon, and the ids the forward products file by.
struct PhotonHit {
    bool hit;
    vec3 position;
    vec3 normal;
    vec3 geometric_normal;
    int material_id;
    bool is_back_face;
    int instance_id;
    int global_primitive_id; // instance's first primitive plus the triangle's index; -1 unknown
};

// The hooks of transport_photon, defined by the including shader: the trace of one ray, the
// material of a hit, what a hit records before the photon scatters there (false ends the photon)
// and what its escape records.
PhotonHit trace_photon(vec3 origin, vec3 direction, float t_min, float t_max);
MaterialRecord material_of(int id);
bool on_photon_hit(PhotonHit hit, ShadingFrame frame, vec3 wo, PhotonState photon);
void on_photon_escape(PhotonState photon);

// Carries the photon until it ends. After its max_depth-th scattering it escapes or is dropped
// at the next surface, unrecorded.
void transport_photon(PeriodicTile tile, SceneHeights heights, int max_depth, int rr_depth, int scene_bands,
                      inout PhotonState photon) {
    photon.scatter_count = 0;
    photon.reentries = 0;
    photon.height_carry = 0.0;
    float t_min = kRayTMin;
    for (;;) {
        const PhotonHit hit = trace_photon(photon.origin, photon.direction, t_min, kRayTMax);
        t_min = kRayTMin;
        if (!hit.hit) {
            float travelled;
            if (continue_missed_ray(tile, heights, photon.origin, photon.direction, photon.height_carry,
                                    photon.reentries, travelled)) {
                t_min = kReentryTMin;
                continue;
            }
            on_photon_escape(photon);
            return;
        }
        photon.height_carry = 0.0; // the ray ends here: the next starts on the hit
        if (photon.scatter_count >= max_depth) return;
        const ShadingFrame frame = local_frame(hit.normal);
        const vec3 wo = to_local(frame, -photon.direction);
        if (!on_photon_hit(hit, frame, wo, photon)) return;
        if (!scatter_photon(material_of(hit.material_id), hit.position, hit.geometric_normal, hit.is_back_face,
                            frame, wo, rr_depth, scene_bands, photon))
            return;
    }
}

#endif
