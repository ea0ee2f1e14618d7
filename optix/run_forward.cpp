// Forward run: photons from the sun and sky tallied by the device into a layered grid and, on
// request, per leaf, per terrain instance, per BRF direction, as albedo, escaped and incident
// energy. Its step trace on standard error shows how far a failing run got.
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <cuda_runtime_api.h>

#include "common/checked_size.h"
#include "common/memory_limit.h"
#include "common/photon_arguments.h"
#include "common/validation.h"
#include "optix/checks.h"
#include "optix/int32_count.h"
#include "optix/simulator.h"
#include "optix/simulator_internal.h"

namespace dorv {
namespace {

// Step markers go to standard error, while the single timing summary of a finished run goes to
// standard output, so the two streams stay apart.
void trace(const std::string& line) { run_detail::write_line(stderr, line); }

// The caller runs these checks after init and before this run allocates any grid. An nx, ny or
// num_photons below 1 throws, while num_brf_dirs of 0 is allowed and then needs no directions at
// all.
void check_forward_arguments(const Simulator::ForwardParams& params) {
    if (params.nx < 1 || params.ny < 1)
        throw std::runtime_error("simulate_forward: nx and ny must be > 0");
    if (params.num_photons < 1)
        throw std::invalid_argument("simulate_forward: num_photons must be > 0");
    require_probability(params.prob_sun);
    require_at_least_one(params.max_depth, "max_depth");
    require_increasing_heights(params.layer_heights);
    if (params.num_brf_dirs < 0)
        throw std::runtime_error("simulate_forward: num_brf_dirs must be >= 0, got " +
                                 std::to_string(params.num_brf_dirs));
    // Three floats (x, y, z) per direction, so 4 directions need 12 values. Values past that count
    // are never uploaded, since the upload below copies exactly 3 x num_brf_dirs floats.
    const std::size_t needed = 3 * static_cast<std::size_t>(params.num_brf_dirs);
    if (params.brf_directions.size() < needed)
        throw std::runtime_error("simulate_forward: brf_directions holds " +
                                 std::to_string(params.brf_directions.size()) + " values but num_brf_dirs=" +
                                 std::to_string(params.num_brf_dirs) + " needs " + std::to_string(needed));
}

} // namespace

std::vector<float> Simulator::simulate_forward(SceneManager& scene, const ForwardParams& params,
                                               std::vector<float>* leaf, std::vector<float>* brf,
                                               std::vector<float>* albedo, std::vector<float>* terrain,
                                               std::vector<float>* escaped, std::vector<float>* incident,
                                               std::vector<float>* grid_direct, std::vector<float>* grid_diffuse) {
    // The band request is optional. When it is set, it is checked against the scene first, and at
    // the end it picks how many leading bands each output keeps.
    const RunHold hold(*this, scene, "simulate_forward");
    if (params.num_bands)
        check_run_bands(scene, *params.num_bands);
    trace("[fwd] enter simulate_forward");
    check_run_start(scene, "Scene not built.");
    init();
    trace("[fwd] initialized");

    const SceneData sd = scene.get_scene_data();
    // Layers are the gaps between consecutive heights, so 5 heights give nz = 4 layers. This runs
    // before check_forward_arguments so that the size() - 1 below can't wrap on an empty vector.
    if (params.layer_heights.size() < 2)
        throw std::runtime_error("layer_heights needs at least 2 values");
    const int nz = int32_count(static_cast<std::uint64_t>(params.layer_heights.size() - 1), "forward layer count");
    check_forward_arguments(params);
    // Later code tallies terrain only for ids >= 0. The id is checked here against the scene's
    // instance count.
    backend::check_terrain_instance(params.terrain_instance_id, static_cast<std::int64_t>(scene.num_instances()));
    const photons::GridExtent extent = run_detail::grid_extent(sd, "simulate_forward");
    const int bands = sd.num_bands;
    // Four extents of up to 2^31 each can pass 64 bits: multiplied with a check, never wrapped.
    const std::int64_t values = checked_product({params.nx, params.ny, nz, bands});
    // Worked case: 1024 x 1024 x 64 layers x 32 bands is 2^31, one past the int32 maximum, so it
    // throws; 1024 x 1024 x 64 x 31 fits and becomes grid_values.
    if (values < 0 || values > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("forward grid size " + extents_text({params.nx, params.ny, nz, bands}) +
                                  " (nx x ny x layers x the scene's bands) exceeds the 32-bit limit of 2147483647");
    const int grid_values = static_cast<int>(values);
    // Each grid's device tallies and the two copies it becomes, and one grid's download at a time.
    const int grids = params.decompose ? 3 : 1;
    // Bytes per grid value are 1 x (8 + 8) + 8 = 24 without decomposition and 3 x 16 + 8 = 56 with
    // it. A 100 x 100 x 10 x 3 grid (300000 values) therefore needs 7.2 MB or 16.8 MB.
    require_memory_for(bytes_for({params.nx, params.ny, nz, bands}, grids * (sizeof(double) + 2 * sizeof(float)) +
                                                                        sizeof(double)),
                       "a " + extents_text({params.nx, params.ny, nz, bands}) +
                           " absorption grid (nx x ny x layers x the scene's bands)");
    // The device tallies are doubles, and the downloads at the end return them as float vectors.
    const std::size_t grid_bytes = static_cast<std::size_t>(grid_values) * sizeof(double);

    trace("[fwd] building sbt...");
    build_sbt(scene);
    trace("[fwd] sbt built");

    trace("[fwd] creating forward sbt...");
    RayGenRecord record{};
    // A scene with any turbid medium takes the turbid raygen program. The record holds only the
    // packed header; everything else stays zeroed.
    const Group raygen = sd.num_turbid_media >= 1 ? RaygenForwardTurbid : RaygenForward;
    check_optix(optixSbtRecordPackHeader(group(raygen), record.header), "sbt rg fwd alloc");
    trace("[fwd] header packed");
    // Dropping the previous run's record first leaves forward_raygen holding only this run's
    // header.
    forward_raygen.reset();
    forward_raygen.allocate(sizeof record, "sbt rg fwd alloc");
    trace("[fwd] malloc ok");
    forward_raygen.upload(&record, sizeof record, "sbt rg fwd upload");
    trace("[fwd] upload ok");
    // This is a copy of the shared table with only its raygen entry swapped, so sbt itself is left
    // unchanged for other runs.
    OptixShaderBindingTable table = sbt;
    table.raygenRecord = forward_raygen.address();

    trace("[fwd] allocating grid: " + std::to_string(grid_values) + " doubles");
    // All three grids are reset each run. Without decomposition the direct and diffuse buffers
    // stay empty, and the downloads below test them before reading, so a previous decomposing
    // run's values can't reach this run's outputs.
    fpar_grid.reset();
    run_detail::allocate_zeroed(fpar_grid, grid_bytes, "fpar grid", "fpar zero");
    fpar_direct.reset();
    fpar_diffuse.reset();
    if (params.decompose) {
        run_detail::allocate_zeroed(fpar_direct, grid_bytes, "fpar direct grid", "fpar direct zero");
        run_detail::allocate_zeroed(fpar_diffuse, grid_bytes, "fpar diffuse grid", "fpar diffuse zero");
    }
    trace("[fwd] grid allocated ok");

    // All nz + 1 boundaries go to the device, not one value per layer.
    const std::size_t layer_bytes = params.layer_heights.size() * sizeof(float);
    trace("[fwd] layer_heights.size()=" + std::to_string(params.layer_heights.size()));
    trace("[fwd] allocating " + std::to_string(layer_bytes) + " bytes for layers");
    fpar_layers.reset();
    fpar_layers.allocate(layer_bytes, "layers alloc");
    trace("[fwd] layers malloc ok");
    fpar_layers.upload(params.layer_heights.data(), layer_bytes, "layers upload");
    trace("[fwd] layers upload ok");

    int primitives = 0;
    // Per-leaf tallies use a prefix sum of the triangle counts per instance. Counts {3, 0, 5} give
    // offsets {0, 3, 3, 8} and primitives = 8, with the last entry closing the final instance.
    if (params.per_leaf) {
        const std::vector<int> counts = scene.instance_triangle_counts();
        std::vector<std::int32_t> offsets(counts.size() + 1, 0);
        // The sum is kept in 64 bits so that int32_count can refuse a total past the int32 limit.
        // Any offset cast from such a total is discarded when that call throws.
        std::int64_t total = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            offsets[i] = static_cast<std::int32_t>(total);
            total += counts[i];
        }
        primitives = int32_count(total, "scene primitive count");
        offsets.back() = primitives;
        // A scene with no triangles allocates nothing here, and leaf_tally below stays false, so
        // no leaf output is produced.
        if (primitives > 0) {
            const std::size_t leaf_values = static_cast<std::size_t>(primitives) * static_cast<std::size_t>(bands);
            leaf_absorption.reset();
            run_detail::allocate_zeroed(leaf_absorption, leaf_values * sizeof(double), "leaf buf", "leaf zero");
            leaf_offsets.reset();
            leaf_offsets.assign(offsets, "leaf off", "leaf off");
        }
    }

    // Reset even when there is no terrain, so an earlier run's tally is not handed to this launch.
    terrain_absorption.reset();
    if (params.terrain_instance_id >= 0)
        run_detail::allocate_zeroed(terrain_absorption, static_cast<std::size_t>(bands) * sizeof(double),
                                    "terrain buf", "terrain zero");

    trace("[fwd] allocating per-ray buffers...");
    // The launch is 1024 wide and batching.rows tall. allocate_buffers sizes the per-ray state for
    // batching.rays rays of bands values each.
    const PhotonBatching batching = photon_batching(params.num_photons);
    allocate_buffers(batching.rays, bands);
    trace("[fwd] buffers allocated (batch=" + std::to_string(batching.rays) + ")");

    const float extent_x = extent.width;
    const float extent_y = extent.height;
    const float dx = extent_x / static_cast<float>(params.nx);
    const float dy = extent_y / static_cast<float>(params.ny);
    // Each photon's energy is the scene area shared over all photons: a 100 x 50 scene with
    // 1000000 photons gives 0.005 each. The division is done in double.
    const double photon_energy = static_cast<double>(extent_x) * static_cast<double>(extent_y) /
                                 static_cast<double>(params.num_photons);

    LaunchParams lp;
    // Zeroing first leaves every optional pointer and count (brf, albedo, escaped, incident, BRF
    // directions) null or zero unless a buffer is attached below.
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
    lp.max_depth = params.max_depth;
    lp.rr_depth = 3;
    lp.spp = 1;
    lp.fpar_grid = fpar_grid.as<float>();
    lp.fpar_direct = fpar_direct.as<float>();
    lp.fpar_diffuse = fpar_diffuse.as<float>();
    lp.grid_nx = params.nx;
    lp.grid_ny = params.ny;
    lp.grid_nz = nz;
    lp.grid_dx = dx;
    lp.grid_dy = dy;
    lp.layer_heights = fpar_layers.as<const float>();
    lp.photon_energy = photon_energy;
    lp.prob_sun = params.prob_sun;
    // The leaf pointers are set only when a tally was allocated. leaf_total_primitives and
    // per_leaf still follow the request even when the scene has no triangles.
    const bool leaf_tally = params.per_leaf && primitives > 0;
    lp.leaf_absorption = leaf_tally ? leaf_absorption.as<float>() : nullptr;
    lp.leaf_offsets = leaf_tally ? leaf_offsets.as<const std::int32_t>() : nullptr;
    lp.leaf_total_primitives = params.per_leaf ? primitives : 0;
    lp.per_leaf = params.per_leaf ? 1 : 0;
    lp.terrain_absorption = terrain_absorption.as<float>();
    lp.terrain_instance_id = params.terrain_instance_id;
    // batch_photons is the smaller of the request and kMaxBatchPhotons.
    lp.batch_photons = static_cast<std::int32_t>(std::min(params.num_photons, kMaxBatchPhotons));
    lp.num_brf_dirs = params.num_brf_dirs;
    // This is the highest boundary, since check_forward_arguments requires the heights to
    // increase.
    lp.top_height = params.layer_heights.back();

    // What the RPV materials reflect by incidence, for their absorption; released when the run ends.
    DeviceBuffer rpv_rows, rpv_values;
    // It is given lp.scene, the copy the launch reads, rather than sd.
    run_detail::upload_rpv_albedo(scene, lp.scene, rpv_rows, rpv_values);

    // Released when the run ends, whichever way it ends.
    DeviceBuffer brf_dirs, brf_tally, albedo_tally, escaped_tally, incident_tally;
    // This is zero when no BRF directions are asked for; the BRF tally is then neither allocated
    // nor downloaded.
    const std::size_t brf_values = static_cast<std::size_t>(params.num_brf_dirs) * static_cast<std::size_t>(bands);
    if (params.num_brf_dirs > 0) {
        const std::size_t dir_bytes = 3 * static_cast<std::size_t>(params.num_brf_dirs) * sizeof(float);
        brf_dirs.allocate(dir_bytes, "brf dirs");
        brf_dirs.upload(params.brf_directions.data(), dir_bytes, "brf dirs up");
        run_detail::allocate_zeroed(brf_tally, brf_values * sizeof(double), "brf buf", "brf zero");
        lp.brf_directions = brf_dirs.as<const float>();
        lp.brf = brf_tally.as<float>();
    }
    const std::size_t band_bytes = static_cast<std::size_t>(bands) * sizeof(double);
    // The albedo tally is also allocated when BRF directions exist, even if the caller passed no
    // albedo vector. In that case it is not downloaded and is released when the run ends.
    if (albedo != nullptr || params.num_brf_dirs > 0) {
        run_detail::allocate_zeroed(albedo_tally, band_bytes, "albedo buf", "albedo zero");
        lp.albedo = albedo_tally.as<float>();
    }
    if (escaped != nullptr) {
        run_detail::allocate_zeroed(escaped_tally, band_bytes, "forward escape buf", "forward escape zero");
        lp.escaped = escaped_tally.as<float>();
    }
    if (incident != nullptr) {
        run_detail::allocate_zeroed(incident_tally, band_bytes, "forward incident buf", "forward incident zero");
        lp.incident = incident_tally.as<float>();
    }

    {
        std::ostringstream line;
        line << "[fwd] scene=" << static_cast<double>(extent_x) << "x" << static_cast<double>(extent_y)
             << " dx=" << static_cast<double>(dx) << " dy=" << static_cast<double>(dy) << " batch=" << batching.rays
             << " total=" << params.num_photons << " photon_e=" << photon_energy;
        trace(line.str());
    }

    // The same start time goes to run_photon_batches with the progress option, and it also feeds
    // the elapsed time printed afterwards.
    const auto start = std::chrono::steady_clock::now();
    const int batches = run_photon_batches(lp, table, params.num_photons, start, params.progress, "params fwd",
                                           "launch fwd", "sync fwd");
    {
        std::ostringstream line;
        line << "Forward: " << params.num_photons << " photons (" << batches << " batches), " << params.nx << "x"
             << params.ny << "x" << nz << " grid, " << bands << " bands = " << run_detail::elapsed_ms(start) << " ms";
        run_detail::write_line(stdout, line.str());
    }

    // Every download first, so a failure leaves the caller's vectors untouched.
    const auto band_count = static_cast<std::size_t>(bands);
    // The main grid is always downloaded. Each optional result is downloaded only when its tally
    // exists and the caller passed a vector for it.
    std::vector<float> grid = run_detail::download_doubles(fpar_grid, static_cast<std::size_t>(grid_values),
                                                           "download fpar");
    std::vector<float> direct_values, diffuse_values, leaf_values, terrain_values, brf_out, albedo_values,
        escaped_values, incident_values;
    if (fpar_direct && grid_direct != nullptr)
        direct_values = run_detail::download_doubles(fpar_direct, static_cast<std::size_t>(grid_values),
                                                     "download fpar direct");
    if (fpar_diffuse && grid_diffuse != nullptr)
        diffuse_values = run_detail::download_doubles(fpar_diffuse, static_cast<std::size_t>(grid_values),
                                                      "download fpar diffuse");
    if (leaf_tally && leaf != nullptr)
        leaf_values = run_detail::download_doubles(
            leaf_absorption, static_cast<std::size_t>(primitives) * band_count, "download leaf");
    if (params.terrain_instance_id >= 0 && terrain != nullptr)
        terrain_values = run_detail::download_doubles(terrain_absorption, band_count, "download terrain");
    if (brf_tally && brf != nullptr)
        brf_out = run_detail::download_doubles(brf_tally, brf_values, "download brf");
    if (albedo_tally && albedo != nullptr)
        albedo_values = run_detail::download_doubles(albedo_tally, band_count, "download albedo");
    if (escaped_tally && escaped != nullptr)
        escaped_values = run_detail::download_doubles(escaped_tally, band_count, "download forward escape");
    if (incident_tally && incident != nullptr)
        incident_values = run_detail::download_doubles(incident_tally, band_count, "download forward incident");

    // Without a band request every output keeps all the scene's bands. With one, first_bands keeps
    // the leading out_bands, for example 3 of the scene's 6.
    const int out_bands = params.num_bands.value_or(bands);
    // It writes only where the caller passed a vector and the tally was produced. Any other vector
    // is left exactly as the caller gave it.
    const auto store = [&](std::vector<float>* out, std::vector<float>& values, bool produced) {
        if (out != nullptr && produced)
            *out = backend::first_bands(std::move(values), bands, out_bands);
    };
    store(grid_direct, direct_values, static_cast<bool>(fpar_direct));
    store(grid_diffuse, diffuse_values, static_cast<bool>(fpar_diffuse));
    store(leaf, leaf_values, leaf_tally);
    // The terrain tally exists exactly when the id is non-negative.
    store(terrain, terrain_values, params.terrain_instance_id >= 0);
    store(brf, brf_out, static_cast<bool>(brf_tally));
    store(albedo, albedo_values, static_cast<bool>(albedo_tally));
    store(escaped, escaped_values, static_cast<bool>(escaped_tally));
    store(incident, incident_values, static_cast<bool>(incident_tally));
    return backend::first_bands(std::move(grid), bands, out_bands);
}

} // namespace dorv
