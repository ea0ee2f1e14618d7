// Compiled by nvcc only, never run: proves that the shared photon headers build as device
// code, so the CUDA programs can emit and file photons with the same functions as the CPU.
#include "common/periodic_tile.h"
#include "common/photon_source.h"
#include "common/photon_tally.h"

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
                       absorptance(*material, 0, 1, params, false) + double(cell + column) +
                       (emitted ? 1.0 : 0.0) + (continued ? double(wall_distance) : 0.0) + box_reference_area(domain->box);
}
