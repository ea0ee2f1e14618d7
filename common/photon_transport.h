#pragma once
// One photon's life in the forward tracers: emitted from the sun or the sky, carried through
// the scene until roulette, an escape or the depth limit ends it. The CPU workers and the CUDA
// programs run this same code; each backend passes its own way of tracing a ray, its own
// storage for the band weights, and its tallies as hooks. The transport tallies nothing itself.
#include <cstddef>
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/photon_source.h"
#include "common/scene_types.h"
#include "common/sky.h"
#include "common/spectral.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::photons {

// What the transport reads of the scene during one simulation.
struct TransportScene {
    const float* params = nullptr;
    const MaterialData* materials = nullptr;
    std::size_t material_count = 0;
    int scene_bands = 1;        // material rows are addressed with the scene's band count
    std::int32_t sun_offset = 0; // the sun spectrum's offset in params
    optics::SkyLookup sky;
    optics::PeriodicTile tile;
    float scene_top = 0.0f;         // the largest z that a trace can hit
    float scene_bottom = -INFINITY; // and the smallest

    // A hit whose material id lies outside the table absorbs and scatters nothing.
    DORV_HD MaterialData material(std::int32_t id) const {
        if (id < 0 || static_cast<std::size_t>(id) >= material_count) {
            MaterialData absorber;
            absorber.type = static_cast<MaterialType>(-1); // no type: scatters nothing
            return absorber;
        }
        return materials[id];
    }
};

// One photon in flight. Its band weights live in storage of the backend's choosing (Weight is
// double on the CPU); the power in band b is weights[b] * power_scale. The weights are relative
// to what the photon started with (its brightest band starts at 1, see emit_photon), so every
// guard on them is relative too; power_scale carries the light's units.
template <class Weight>
struct PhotonState {
    float3 origin = {0.0f, 0.0f, 0.0f};
    float3 direction = {0.0f, 0.0f, -1.0f};
    Weight* weights = nullptr;
    int bands = 0;
    double power_scale = 0.0;
    optics::Pcg32 rng;
    int scatter_count = 0; // surface interactions so far
    int reentries = 0;     // periodic tile wall crossings over the photon's whole life
    float height_carry = 0.0f; // of its ray's walk through the tile walls (continue_missed_ray)
    PhotonSource source = PhotonSource::Sun;

    DORV_HD double power(int band) const { return double(weights[band]) * power_scale; }
};

// Emits photon `index` into state (weights must point at `bands` values). False when the
// photon brings no light; it still counts among the photons traced.
//
// The weights start as ratios to the photon's brightest band, whose value moves into power_scale:
// the brightest band starts at 1, as a camera path's throughput does. The hold at
// kLargestPathWeight, the floor kCarriesLight and roulette's survival then bound a weight
// relative to the one its photon started with, and a light given in W m-2 or in photons m-2 s-1
// (about 1e21) takes every decision alike. One ratio for all bands rather than one per band:
// roulette already follows the largest band, a band that starts dark has nothing to be
// relative to, and one power scale is all a photon carries on every backend (a shader
// invocation keeps no second array). A band far dimmer than the brightest is held at the same
// weight, far above its own start, which keeps it finite all the same. A photon that brings
// nothing (or a value that is not a finite number) keeps its weights as they are.
template <class Weight>
DORV_HD bool emit_photon(const TransportScene& scene, const PhotonDomain& domain, std::int64_t index,
                         float prob_sun, PhotonState<Weight>& state) {
    PhotonLaunch launch;
    if (!emit_photon(domain, scene.sky.any(), static_cast<std::uint64_t>(index), prob_sun, state.rng, launch))
        return false;
    state.origin = launch.origin;
    state.direction = launch.direction;
    state.power_scale = launch.power_scale;
    state.source = launch.source;
    if (launch.source == PhotonSource::Sun) {
        for (int b = 0; b < state.bands; ++b)
            state.weights[b] = Weight(double(scene.params[spectral::band_index(scene.sun_offset, b)]) *
                                      launch.weight_scale);
    } else {
        const float3 toward_sky = -launch.direction;
        for (int b = 0; b < state.bands; ++b)
            state.weights[b] = Weight(double(optics::sky_radiance(scene.sky, toward_sky, b)) * launch.weight_scale);
    }
    double brightest = 0.0;
    for (int b = 0; b < state.bands; ++b)
        brightest = brightest < double(state.weights[b]) ? double(state.weights[b]) : brightest;
    if (brightest > 0.0 && brightest < double(INFINITY)) {
        for (int b = 0; b < state.bands; ++b) state.weights[b] = Weight(double(state.weights[b]) / brightest);
        state.power_scale *= brightest;
    }
    return true;
}

// What the transport needs of a surface hit; the backends' hit records carry more.
struct SurfaceHit {
    float3 position;
    float3 geometric_normal; // faces the arriving ray
    std::int32_t material_id;
    bool is_back_face;
};

// A photon whose every band has fallen below this share of its brightest band's start ends.
inline constexpr double kCarriesLight = 1e-8;
inline constexpr float kSurvivalCeiling = 0.95f;

// Samples the next direction at a hit and updates the weights; false ends the photon.
// Russian roulette from scatter count rr_depth on follows the largest band weight.
template <class Weight>
DORV_HD bool scatter_photon(const TransportScene& scene, const SurfaceHit& hit, const optics::ShadingFrame& frame,
                            float3 wo, int rr_depth, PhotonState<Weight>& photon) {
    const MaterialData material = scene.material(hit.material_id);
    const float o1 = optics::pcg32_next_float(photon.rng);
    const float o2 = optics::pcg32_next_float(photon.rng);
    const float o3 = optics::pcg32_next_float(photon.rng);
    const float u[3] = {o3, o2, o1};
    float3 wi;
    float pdf = 0.0f;
    optics::sample_bsdf(material, u, wi, pdf);
    if (!(pdf >= 1e-8f) || photon.bands == 0)
        return false;

    const double cos_over_pdf = double(fabsf(wi.z)) / double(pdf);
    bool carries_light = false;
    double largest = 0.0;
    for (int b = 0; b < photon.bands; ++b) {
        const float f = optics::eval_bsdf(material.type, material.spectral_offset, b, wo, wi, scene.params,
                                          scene.scene_bands, hit.is_back_face, false);
        // Held at kLargestPathWeight times the brightest band's start (1), so that rows reflecting
        // without bound keep every tally finite, in any units of light.
        const double scattered = double(photon.weights[b]) * (double(f) * cos_over_pdf);
        photon.weights[b] = Weight(double(optics::kLargestPathWeight) < scattered ? double(optics::kLargestPathWeight)
                                                                                 : scattered);
        const double w = double(photon.weights[b]);
        carries_light = carries_light || w > kCarriesLight;
        largest = largest < w ? w : largest;
    }
    if (!carries_light)
        return false;

    if (photon.scatter_count >= rr_depth) {
        const float survival = at_most(static_cast<float>(largest), kSurvivalCeiling);
        if (optics::pcg32_next_float(photon.rng) >= survival)
            return false;
        const double boost = 1.0 / double(survival);
        for (int b = 0; b < photon.bands; ++b)
            photon.weights[b] = Weight(double(photon.weights[b]) * boost);
    }

    photon.direction = normalize(optics::to_world(frame, wi));
    photon.origin = optics::offset_ray_origin_toward(hit.position, hit.geometric_normal, photon.direction);
    ++photon.scatter_count;
    return true;
}

// Carries the photon until it ends. trace(origin, direction, t_min, t_max) returns the
// backend's hit record, which has hit, position, normal, geometric_normal, material_id and
// is_back_face. on_hit(hit, frame, wo, photon) -> bool runs at every surface hit before the
// photon scatters there and may end it by returning false; on_escape(photon) runs when its
// ray leaves the scene for good. After its max_depth-th scattering the photon still flies on:
// it escapes (and counts as escaped) or is dropped at the next surface, unrecorded, so that
// every product counts the same last scattering.
template <class Trace, class Weight, class HitHook, class EscapeHook>
DORV_HD void transport_photon(const TransportScene& scene, const Trace& trace, PhotonState<Weight>& photon,
                              int max_depth, int rr_depth, HitHook&& on_hit, EscapeHook&& on_escape) {
    photon.scatter_count = 0;
    photon.reentries = 0;
    photon.height_carry = 0.0f;
    float t_min = optics::kRayTMin;
    for (;;) {
        const auto hit = trace(photon.origin, photon.direction, t_min, optics::kRayTMax);
        t_min = optics::kRayTMin;
        if (!hit.hit) {
            if (optics::continue_missed_ray(scene.tile, {scene.scene_bottom, scene.scene_top}, photon.origin,
                                            photon.direction, photon.height_carry, photon.reentries)) {
                t_min = optics::kReentryTMin;
                continue;
            }
            on_escape(photon);
            return;
        }
        photon.height_carry = 0.0f; // the ray ends here: the next starts on the hit
        if (photon.scatter_count >= max_depth)
            return;
        const optics::ShadingFrame frame = optics::local_frame(hit.normal);
        const float3 wo = optics::to_local(frame, -photon.direction);
        if (!on_hit(hit, frame, wo, photon))
            return;
        const SurfaceHit surface{hit.position, hit.geometric_normal, hit.material_id, hit.is_back_face};
        if (!scatter_photon(scene, surface, frame, wo, rr_depth, photon))
            return;
    }
}

} // namespace dorv::photons
