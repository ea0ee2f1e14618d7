// Flux run: photons from the sun and sky in batches of at most 2,097,152, tallied by the device
// into 64-bit downwelling and upwelling maps over the scene's horizontal extent.
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <cuda_runtime_api.h>

#include "common/depth_override.h"
#include "common/memory_limit.h"
#include "common/photon_arguments.h"
#include "optix/checks.h"
#include "optix/simulator.h"
#include "optix/simulator_internal.h"

namespace dorv {

// Checks the inputs, builds a table with the flux raygen record, zeroes the tallies, runs the
// photon batches and then downloads the maps.
void Simulator::simulate_flux(SceneManager& scene, const FluxParams& params, std::vector<float>& down,
                              std::vector<float>& up, std::vector<float>* direct, std::vector<float>* diffuse) {
    const RunHold hold(*this, scene, "simulate_flux");
    // The requested output band count, when given, is checked against the scene before anything
    // else.
    if (params.num_bands)
        check_run_bands(scene, *params.num_bands);
    check_run_start(scene, "Scene not built.");
    init();
    const int depth = apply_max_depth_override(params.max_depth, "[GPU flux]");
    const SceneData sd = scene.get_scene_data();
    if (params.nx < 1 || params.ny < 1)
        throw std::runtime_error("simulate_flux: nx and ny must be > 0");
    if (params.num_photons < 1)
        throw std::invalid_argument("simulate_flux: num_photons must be > 0");
    require_probability(params.prob_sun);
    require_at_least_one(depth, "max_depth");
    require_flux_limits(params.max_bounces, params.rr_depth);
    const photons::GridExtent extent = run_detail::grid_extent(sd, "simulate_flux");
    // Each map's device tallies and the two copies it becomes, and one map's download at a time.
    const int maps = params.decompose ? 4 : 2;
    // Per grid cell and map: one double device tally plus two floats of results, and one extra
    // double for one download at a time; with 100 × 100 cells, 3 bands and no decompose, that is
    // 30000 × (2 × 16 + 8) = 1,200,000 bytes.
    require_memory_for(bytes_for({params.nx, params.ny, sd.num_bands}, maps * (sizeof(double) + 2 * sizeof(float)) +
                                                                           sizeof(double)),
                       "a " + extents_text({params.nx, params.ny, sd.num_bands}) +
                           " flux grid (nx x ny x the scene's bands)");

    build_sbt(scene);
    RayGenRecord record{};
    check_optix(optixSbtRecordPackHeader(group(RaygenFlux), record.header), "sbt rg flux alloc");
    flux_raygen.reset();
    flux_raygen.allocate(sizeof record, "sbt rg flux alloc");
    flux_raygen.upload(&record, sizeof record, "sbt rg flux upload");
    // Works on a copy of the shared table with only the raygen record swapped, so sbt itself keeps
    // its own raygen entry.
    OptixShaderBindingTable table = sbt;
    table.raygenRecord = flux_raygen.address();

    const float extent_x = extent.width;
    const float extent_y = extent.height;

    const int bands = sd.num_bands;
    const std::size_t n = static_cast<std::size_t>(params.nx) * static_cast<std::size_t>(params.ny) *
                          static_cast<std::size_t>(bands);
    const std::size_t bytes = n * sizeof(double);
    // All four maps are freed on every run, so direct and diffuse hold no memory unless decompose
    // asks for them.
    for (DeviceBuffer* b : {&flux_down, &flux_up, &flux_direct, &flux_diffuse})
        b->reset();
    run_detail::allocate_zeroed(flux_down, bytes, "flux down alloc", "flux down zero");
    run_detail::allocate_zeroed(flux_up, bytes, "flux up alloc", "flux up zero");
    if (params.decompose) {
        run_detail::allocate_zeroed(flux_direct, bytes, "flux direct alloc", "flux direct zero");
        run_detail::allocate_zeroed(flux_diffuse, bytes, "flux diffuse alloc", "flux diffuse zero");
    }

    const PhotonBatching batching = photon_batching(params.num_photons);
    // The work buffers are sized for one batch of rays, not for every photon.
    allocate_buffers(batching.rays, bands);

    LaunchParams lp;
    std::memset(&lp, 0, sizeof lp);
    lp.width = 1024;
    lp.height = batching.rows;
    lp.scene = sd;
    lp.hits = hits.get();
    lp.rngs = rngs.get();
    lp.throughput = throughput.as<float>();
    lp.radiance = radiance.as<float>();
    lp.num_rays = batching.rays;
    lp.ray_bands = bands;
    lp.max_depth = depth;
    lp.rr_depth = params.rr_depth;
    lp.spp = 1;
    // Each photon carries the extent's area over the photon count; a 10 × 20 extent with 1,000,000
    // photons gives 0.0002 per photon, computed in double.
    lp.photon_energy = static_cast<double>(extent_x) * static_cast<double>(extent_y) /
                       static_cast<double>(params.num_photons);
    lp.prob_sun = params.prob_sun;
    lp.flux_down = flux_down.as<float>();
    lp.flux_up = flux_up.as<float>();
    lp.flux_direct = flux_direct.as<float>();
    lp.flux_diffuse = flux_diffuse.as<float>();
    lp.flux_nx = params.nx;
    lp.flux_ny = params.ny;
    // Cell size is the extent over the cell count, for example 10 / 50 = 0.2.
    lp.flux_dx = extent_x / static_cast<float>(params.nx);
    lp.flux_dy = extent_y / static_cast<float>(params.ny);
    lp.max_bounces = params.max_bounces;

    {
        std::ostringstream line;
        line << "Forward flux (GPU): " << params.num_photons << " photons, grid " << params.nx << "x" << params.ny
             << ", " << bands << " bands, max_bounces_record=" << (params.max_bounces == 0 ? -1 : params.max_bounces);
        run_detail::write_line(stdout, line.str());
    }

    const auto start = std::chrono::steady_clock::now();
    const int batches = run_photon_batches(lp, table, params.num_photons, start, params.progress, "params flux",
                                           "launch flux", "sync flux");
    {
        std::ostringstream line;
        line << "Forward flux (GPU): " << params.num_photons << " photons (" << batches
             << " batches) = " << run_detail::elapsed_ms(start) << " ms";
        run_detail::write_line(stdout, line.str());
    }

    // Without num_bands the scene's own band count is kept; first_bands turns each map from the
    // scene's bands into out_bands.
    const int out_bands = params.num_bands.value_or(bands);
    const auto download = [&](const DeviceBuffer& tallies, const char* label) {
        return backend::first_bands(run_detail::download_doubles(tallies, n, label), bands, out_bands);
    };
    std::vector<float> d = download(flux_down, "download flux down");
    std::vector<float> u = download(flux_up, "download flux up");
    // Direct and diffuse are filled only with decompose and both pointers given; otherwise they
    // are left untouched.
    if (params.decompose && direct != nullptr && diffuse != nullptr) {
        std::vector<float> dd = download(flux_direct, "download flux direct");
        std::vector<float> df = download(flux_diffuse, "download flux diffuse");
        *direct = std::move(dd);
        *diffuse = std::move(df);
    }
    // The outputs are replaced only after every download has succeeded, so a failed download
    // leaves down and up as they were.
    down = std::move(d);
    up = std::move(u);
}

} // namespace dorv
