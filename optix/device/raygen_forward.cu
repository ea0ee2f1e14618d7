// Forward products: each launch index carries one photon of the batch from the sun or the sky
// through the scene and adds to the 64-bit tallies what each surface keeps (the layered grid,
// its direct and diffuse parts, the terrain instance, the struck leaf's row), the radiant
// intensity scattered toward the view directions, and the energy that enters, escapes, and
// escapes upward (albedo). The turbid variant carries the photon through turbid media too.
#include "optix/device/photon_programs.h"
#include "optix/device/surface_hit.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

namespace {

using dorv::backend::HitRecord;
using Photon = dorv::photons::PhotonState<float>;

template <bool Turbid>
DORV_DEVICE void forward_photon() {
    using namespace dorv;
    const LaunchParams& lp = launch_params();
    const uint3 index = optixGetLaunchIndex();
    std::int64_t photon_index = 0;
    std::int64_t slot = 0;
    if (!device::forward_run_ready(lp) ||
        !device::photon_of_launch_index(lp, index.x, index.y, optixGetLaunchDimensions().x, photon_index, slot))
        return;
    float* weights = device::weight_row(lp, slot);
    if (weights == nullptr) return;

    const photons::TransportScene scene = device::transport_scene(lp.scene);
    const photons::PhotonDomain domain = device::photon_domain(lp.scene, lp.grid_nx, lp.grid_ny,
                                                               device::footprint_area(lp.scene),
                                                               lp.photon_energy);
    Photon photon;
    photon.weights = weights;
    photon.bands = lp.scene.num_bands;
    if (!photons::emit_photon(scene, domain, photon_index, lp.prob_sun, photon)) return;

    const auto add = [](double* target, double amount) { atomicAdd(target, amount); };
    device::add_power(lp.incident, photon, add);
    device::ForwardSink<decltype(add)> sink{lp, add};
    const photons::ForwardGrid grid = device::forward_grid(lp);
    const OptixTraversableHandle handle = lp.scene.ias_handle;
    const bool views = lp.brf != nullptr && lp.brf_directions != nullptr && lp.num_brf_dirs > 0;

    const auto surface_trace = [handle](float3 origin, float3 direction, float t_min, float t_max) {
        device::SurfaceHit hit;
        device::trace_radiance(handle, origin, direction, t_min, t_max, hit);
        return device::hit_record(hit);
    };
    const auto shadow = [handle](float3 origin, float3 direction, float t_min, float t_max) {
        return device::trace_shadow(handle, origin, direction, t_min, t_max);
    };
    // The medium the photon is in, for view rays leaving from a turbid leaf; -1 elsewhere.
    int photon_medium = -1;
    const auto visible = [&](const photons::ForwardHit& hit, float3 d) {
        const float3 origin = optics::offset_ray_origin_toward(hit.position, hit.geometric_normal, d);
        if constexpr (Turbid) {
            const device::TurbidOcclusion<decltype(surface_trace), float> occluded{lp.scene, surface_trace, photon,
                                                                                  photon_medium};
            return !optics::sun_occluded_periodic(occluded, scene.tile, origin, d, scene.scene_top);
        } else {
            return !optics::sun_occluded_periodic(shadow, scene.tile, origin, d, scene.scene_top);
        }
    };
    const auto on_hit = [&](const HitRecord& hit, const optics::ShadingFrame& frame, float3 wo, const Photon& p) {
        const photons::ForwardHit forward_hit{hit.position,    hit.normal,      hit.geometric_normal,
                                              hit.material_id, hit.instance_id, hit.is_back_face};
        if (views)
            photons::scatter_toward_views(scene, lp.brf_directions, lp.num_brf_dirs, grid.bands, forward_hit, frame,
                                          wo, p, visible, sink);
        photons::absorb_at_hit(scene, grid, forward_hit, wo, device::leaf_row(lp, hit.instance_id, hit.primitive_id),
                               p, sink);
        return true;
    };
    const auto on_escape = [&](const Photon& p) {
        device::add_power(lp.escaped, p, add);
        if (p.direction.z > 0.0f) device::add_power(lp.albedo, p, add);
    };
    if constexpr (Turbid) {
        const device::TurbidTrace<HitRecord, decltype(surface_trace), float> trace{lp.scene, surface_trace, photon};
        const auto on_turbid_hit = [&](const HitRecord& hit, const optics::ShadingFrame& frame, float3 wo,
                                       const Photon& p) {
            photon_medium = trace.inside;
            return on_hit(hit, frame, wo, p);
        };
        photons::transport_photon(scene, trace, photon, lp.max_depth, lp.rr_depth, on_turbid_hit, on_escape);
    } else {
        photons::transport_photon(scene, surface_trace, photon, lp.max_depth, lp.rr_depth, on_hit, on_escape);
    }
}

} // namespace

DORV_PROGRAM(__raygen__forward) { forward_photon<false>(); }

DORV_PROGRAM(__raygen__forward_turbid) { forward_photon<true>(); }
