// Compiled by nvcc only, never run: proves that the shared photon headers build as device
// code, so the CUDA programs can emit, carry and file photons with the same functions as the CPU.
#include "common/backend_types.h"
#include "common/periodic_tile.h"
#include "common/photon_recorders.h"
#include "common/photon_source.h"
#include "common/photon_tally.h"
#include "common/photon_transport.h"

namespace {

struct Sink {
    double* out;
    __device__ void down(long long e, double a) const { out[e] += a; }
    __device__ void up(long long e, double a) const { out[e] += a; }
    __device__ void direct(long long e, double a) const { out[e] += a; }
    __device__ void diffuse(long long e, double a) const { out[e] += a; }
    __device__ void grid(long long e, double a, bool) const { out[e] += a; }
    __device__ void terrain(int b, double a) const { out[b] += a; }
    __device__ void leaf(long long e, double a) const { out[e] += a; }
    __device__ void view(long long e, double a) const { out[e] += a; }
};

} // namespace

__global__ void photon_device_compile(const dorv::photons::PhotonDomain* domain, const float* params,
                                      const float* heights, const dorv::MaterialData* material,
                                      double* out) {
    using namespace dorv::photons;
    using dorv::optics::SkyLookup;
    using dorv::optics::sky_radiance;
    dorv::optics::Pcg32 rng;
    PhotonLaunch launch;
    SkyLookup sky;
    sky.params = params;
    sky.isotropic_offset = 0;
    const bool emitted = emit_photon(*domain, sky.any(), threadIdx.x, 0.5f, rng, launch);
    float3 origin = launch.origin;
    float wall_distance = 0.0f;
    const bool continued = dorv::optics::cross_tile_wall(domain->tile, origin, launch.direction, wall_distance);
    const long long cell = grid_cell_element(origin.x, origin.y, origin.z, domain->dx, domain->dy,
                                             domain->nx, domain->ny, heights, 2, 1);
    const long long column = flux_column(origin.x, origin.y, domain->dx, domain->dy, domain->nx, domain->ny);
    out[threadIdx.x] = launch.power_scale * launch.weight_scale * sky_radiance(sky, -launch.direction, 0) +
                       absorptance(*material, 0, 1, params, false, 0.0f) + double(cell + column) +
                       (emitted ? 1.0 : 0.0) + (continued ? double(wall_distance) : 0.0) + box_reference_area(domain->box);

    // The whole transport with the recorders, over a scene that is one horizontal plane.
    TransportScene scene;
    scene.params = params;
    scene.materials = material;
    scene.material_count = 1;
    float weights[2];
    PhotonState<float> photon;
    photon.weights = weights;
    photon.bands = 1;
    if (!emit_photon(scene, *domain, threadIdx.x, 1.0f, photon)) return;
    const auto trace = [](float3 o, float3 d, float, float) {
        dorv::backend::HitRecord hit;
        hit.hit = d.z < 0.0f && o.z > 0.0f;
        hit.position = o + (-o.z / d.z) * d;
        return hit;
    };
    Sink sink{out};
    FluxGrid flux;
    FluxRecorder<Sink> recorder(flux, sink);
    ForwardGrid forward;
    forward.heights = heights;
    const auto visible = [](const ForwardHit&, float3) { return true; };
    const float view[3] = {0.0f, 0.0f, 1.0f};
    transport_photon(
        scene, trace, photon, 4, 2,
        [&](const dorv::backend::HitRecord& hit, const dorv::optics::ShadingFrame& frame, float3 wo,
            const PhotonState<float>& p) {
            const ForwardHit h{hit.position, hit.normal, hit.geometric_normal, hit.material_id, hit.instance_id,
                               hit.is_back_face};
            scatter_toward_views(scene, view, 1, 1, h, frame, wo, p, visible, sink);
            absorb_at_hit(scene, forward, h, wo, -1, p, sink);
            return recorder.on_hit(hit.position, p);
        },
        [&](const PhotonState<float>& p) { recorder.on_escape(p); });
}
