// Flux maps: each launch index carries one photon of the batch from the sun or the sky through
// the scene and adds what it brings to each column to the 64-bit downwelling, upwelling and
// (on request) direct and diffuse maps, as the CPU backend files them.
#include "optix/device/photon_programs.h"
#include "optix/device/surface_hit.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

DORV_PROGRAM(__raygen__flux) {
    using namespace dorv;
    const LaunchParams& lp = launch_params();
    const uint3 index = optixGetLaunchIndex();
    std::int64_t photon_index = 0;
    std::int64_t slot = 0;
    if (!device::flux_run_ready(lp) ||
        !device::photon_of_launch_index(lp, index.x, index.y, optixGetLaunchDimensions().x, photon_index, slot))
        return;
    float* weights = device::weight_row(lp, slot);
    if (weights == nullptr) return;

    const photons::TransportScene scene = device::transport_scene(lp.scene);
    const photons::PhotonDomain domain = device::photon_domain(
        lp.scene, lp.flux_nx, lp.flux_ny, device::footprint_area(lp.scene), lp.photon_energy);
    photons::PhotonState<float> photon;
    photon.weights = weights;
    photon.bands = lp.scene.num_bands;
    if (!photons::emit_photon(scene, domain, photon_index, lp.prob_sun, photon)) return;

    const auto add = [](double* target, double amount) { atomicAdd(target, amount); };
    device::FluxSink<decltype(add)> sink{lp, add};
    const photons::FluxGrid grid = device::flux_grid(lp);
    photons::FluxRecorder<device::FluxSink<decltype(add)>> recorder(grid, sink);
    const OptixTraversableHandle handle = lp.scene.ias_handle;
    const auto trace = [handle](float3 origin, float3 direction, float t_min, float t_max) {
        device::SurfaceHit hit;
        device::trace_radiance(handle, origin, direction, t_min, t_max, hit);
        return device::hit_record(hit);
    };
    photons::transport_photon(
        scene, trace, photon, lp.max_depth, lp.rr_depth,
        [&](const backend::HitRecord& hit, const optics::ShadingFrame&, float3, const photons::PhotonState<float>& p) {
            return recorder.on_hit(hit.position, p);
        },
        [&](const photons::PhotonState<float>& p) { recorder.on_escape(p); });
}
