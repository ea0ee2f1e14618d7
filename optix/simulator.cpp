/*
 * Builds the OptiX pipeline that the simulator's runs share, packs shader binding tables from a
 * scene, and runs the camera-image simulation, along with launch-sizing helpers for photon batches
 * and large grids. init reads five PTX modules, creates nine program groups from them and links
 * them into one pipeline. The binding tables are packed from those groups, so a pipeline rebuild
 * marks them stale (sbt_current) and they are rebuilt from the scene. Device buffers are reused
 * across calls and reallocated only when the counts they were sized for change. Teardown releases
 * the pipeline before the groups and the groups before their modules.
 */
#include "optix/simulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <cuda_runtime_api.h>
#include <optix_stack_size.h>

#include "common/entry_check.h"
#include "common/console.h"
#include "common/interruption.h"
#include "common/number_text.h"
#include "common/photon_arguments.h"
#include "common/rpv_albedo_table.h"
#include "common/thermal_values.h"
#include "optix/checks.h"
#include "optix/entry_check.h"
#include "optix/int32_count.h"
#include "optix/simulator_internal.h"

namespace dorv {

namespace run_detail {

// Converts steady_clock nanoseconds to float milliseconds; for example, 1,500,000 ns gives 1.5.
float elapsed_ms(std::chrono::steady_clock::time_point start) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return static_cast<float>(ns) / 1000000.0f;
}

// The negated test also refuses NaN sizes, since any comparison with NaN is false.
photons::GridExtent grid_extent(const SceneData& scene, const char* run) {
    const photons::GridExtent extent = photons::grid_extent(
        {scene.num_repetitions, scene.scene_x_size, scene.scene_y_size}, scene.sensor.ortho_width,
        scene.sensor.ortho_height);
    if (!(extent.width > 0.0f && extent.height > 0.0f))
        throw std::runtime_error(std::string(run) + ": scene extent unknown");
    return extent;
}

// Only the exact stderr pointer maps to the error stream; every other FILE* goes to standard
// output.
void write_line(std::FILE* stream, const std::string& line) {
    console::write_line(stream == stderr ? console::Stream::Err : console::Stream::Out, line);
}

// The device tallies hold doubles: `count` of them are copied and each is narrowed to float. With
// count 0 there is no copy, and the result is empty.
std::vector<float> download_doubles(const DeviceBuffer& buffer, std::size_t count, const char* label) {
    std::vector<double> tallies(count);
    if (count != 0)
        check_cuda(cudaMemcpy(tallies.data(), buffer.get(), count * sizeof(double), cudaMemcpyDeviceToHost), label);
    return std::vector<float>(tallies.begin(), tallies.end());
}

// Allocates first and then clears all `bytes`, so the two labels name which of the two steps
// failed.
void allocate_zeroed(DeviceBuffer& buffer, std::size_t bytes, const char* alloc_label, const char* zero_label) {
    buffer.allocate(bytes, alloc_label);
    check_cuda(cudaMemset(buffer.get(), 0, bytes), zero_label);
}

// Leaves the scene's RPV pointers as they were when the table is empty or has a row count other
// than the number of materials. Otherwise they point into `rows` and `values`, which the caller
// must keep alive for as long as the scene data is used on the device.
void upload_rpv_albedo(const SceneManager& manager, SceneData& scene, DeviceBuffer& rows, DeviceBuffer& values) {
    const photons::RpvAlbedoTable table = photons::RpvAlbedoTable::of_run(manager, scene.num_bands);
    if (table.values().empty() || table.first_rows().size() != static_cast<std::size_t>(scene.num_materials))
        return;
    rows.assign(table.first_rows(), "rpv albedo alloc", "rpv albedo upload");
    values.assign(table.values(), "rpv albedo alloc", "rpv albedo upload");
    scene.rpv_albedo_first_rows = rows.as<const std::int32_t>();
    scene.rpv_albedo_values = values.as<const float>();
}

// Makes two records per mesh, all with the header of `group`, and mesh i's data in records 2i and
// 2i+1. There are always at least two records: for example, 3 meshes give 6 records, while 0
// meshes give 2 records with default data.
std::vector<HitGroupRecord> mesh_hit_records(const SceneManager& scene, OptixProgramGroup group, const char* label) {
    const std::vector<HitGroupData> meshes = scene.get_hitgroup_data();
    std::vector<HitGroupRecord> hit(2 * std::max<std::size_t>(1, meshes.size()));
    for (std::size_t i = 0; i < hit.size(); ++i) {
        check_optix(optixSbtRecordPackHeader(group, hit[i].header), label);
        if (i / 2 < meshes.size())
            hit[i].data = meshes[i / 2];
    }
    return hit;
}

// Both strides are the host record sizes, so the device buffers must hold records laid out back to
// back; the hit count is narrowed to unsigned int.
OptixShaderBindingTable shader_table(const DeviceBuffer& raygen, const DeviceBuffer& miss, unsigned int miss_count,
                                     const DeviceBuffer& hit, std::size_t hit_count) {
    OptixShaderBindingTable table{};
    table.raygenRecord = raygen.address();
    table.missRecordBase = miss.address();
    table.missRecordStrideInBytes = sizeof(MissRecord);
    table.missRecordCount = miss_count;
    table.hitgroupRecordBase = hit.address();
    table.hitgroupRecordStrideInBytes = sizeof(HitGroupRecord);
    table.hitgroupRecordCount = static_cast<unsigned int>(hit_count);
    return table;
}

} // namespace run_detail

namespace {

// Capacity of the log buffers passed to module, program group and pipeline creation.
constexpr std::size_t kLogBytes = 4096;
// An instance structure over triangle structures.
constexpr unsigned int kTraversableGraphDepth = 2;

// Every module this simulator creates uses these options, with debug information turned off.
OptixModuleCompileOptions module_compile_options() {
    OptixModuleCompileOptions options{};
    options.maxRegisterCount = 0;
    options.optLevel = static_cast<OptixCompileOptimizationLevel>(0);
    options.debugLevel = OPTIX_COMPILE_DEBUG_LEVEL_NONE;
    return options;
}

// Raygen and miss descriptions share the single-module type in the description's union, so filling
// `raygen` serves both kinds, and build_pipeline uses it for both.
OptixProgramGroupDesc single_module_group(OptixProgramGroupKind kind, OptixModule module, const char* entry) {
    OptixProgramGroupDesc desc{};
    desc.kind = kind;
    desc.raygen.module = module;
    desc.raygen.entryFunctionName = entry;
    return desc;
}

// Sets a closest-hit program only; no any-hit or intersection program is given.
OptixProgramGroupDesc closest_hit_group(OptixModule module, const char* entry) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    desc.hitgroup.moduleCH = module;
    desc.hitgroup.entryFunctionNameCH = entry;
    return desc;
}

// Works for any record type that has a `header` member: raygen, miss or hit group.
template <typename Record>
void pack_header(OptixProgramGroup group, Record& record, const char* label) {
    check_optix(optixSbtRecordPackHeader(group, record.header), label);
}

} // namespace

// Scales the last slice so that the next one takes about kSliceMs, growing by at most 4 times, and
// assumes 4 when no time was measured. The result is clamped to [1, kMaxBatchPhotons / 1024] = [1,
// 2048]. For example, 16 rows in 50 ms gives a scale of 5, capped to 4, so 64 rows; 16 rows in 500
// ms gives 8 rows.
int next_slice_rows(int rows, float slice_ms) {
    const double scale = slice_ms > 0.0f ? kSliceMs / slice_ms : 4.0;
    const double next = static_cast<double>(rows) * std::min(scale, 4.0); // grow by at most 4 a time
    return static_cast<int>(std::clamp(next, 1.0, static_cast<double>(kMaxBatchPhotons / 1024)));
}

// For example, width 4000 and height 3000 give 4194304 / 4000 = 1048 rows. A row wider than
// kMaxTileRays still gets 1 row, and a width that is not positive returns the whole height.
int camera_tile_rows(int width, int height) {
    if (width <= 0)
        return height;
    return std::max(1, std::min(height, kMaxTileRays / width));
}

// The first batch is min(num_photons, 2097152) rounded up to whole rows of 1024. For example, 5000
// photons give 5 rows and 5120 rays, and 0 photons give 0 rows.
PhotonBatching photon_batching(std::int64_t num_photons) {
    const std::int64_t first = std::min(num_photons, kMaxBatchPhotons);
    const auto rows = static_cast<int>((first + 1023) / 1024);
    return {rows * 1024, rows};
}

// per_launch is how many rows × layers fit under the limit at this width. For example, width 1000,
// height 500, depth 4 and limit 1,000,000 give 4 layers of 250 rows, so two launches. Width 2000
// with limit 1000 gives one row and one layer per launch. Any zero dimension gives no launch.
std::vector<GridLaunch> grid_launches(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                      std::uint64_t limit) {
    std::vector<GridLaunch> launches;
    if (width == 0 || height == 0 || depth == 0)
        return launches;
    const std::uint64_t per_launch = std::max<std::uint64_t>(limit / width, 1); // rows x layers
    const auto layers = static_cast<std::uint32_t>(std::min<std::uint64_t>(depth, per_launch));
    const auto rows = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(per_launch / layers, 1, height));
    // The last row and layer pieces are cut short so the grid is covered exactly once.
    for (std::uint32_t z = 0; z < depth; z += std::min(layers, depth - z))
        for (std::uint32_t y = 0; y < height; y += std::min(rows, height - y))
            launches.push_back({y, std::min(rows, height - y), z, std::min(layers, depth - z)});
    return launches;
}

// Accepts 1 through the scene's band count inclusive.
void check_run_bands(const SceneManager& scene, int num_bands) {
    if (num_bands < 1 || num_bands > scene.num_bands())
        throw std::runtime_error(band_count_refusal("num_bands", num_bands, scene.num_bands()));
}

// The checks run in a fixed order: not built, then no bands, then the OptiX entry check, which is
// given the scene's full band count.
void check_run_start(const SceneManager& scene, const char* not_built_message, RunInputs inputs) {
    // A scene built once but changed since is refused by the entry check, saying so.
    if (!scene.built)
        throw std::runtime_error(not_built_message);
    if (scene.num_bands() < 1)
        throw std::runtime_error("the scene has " + std::to_string(scene.num_bands()) +
                                 " bands; set_num_bands must give it at least 1");
    check_run_entry(scene, scene.num_bands(), inputs);
}

// Claims the simulator by swapping null for the run's name. On failure, `idle` receives the name
// of the run in progress, which goes into the message. The destructor of a Claim whose constructor
// threw never runs, so the holder's name stays in place.
Simulator::RunHold::Claim::Claim(std::atomic<const char*>& running_, const char* run) : running(running_) {
    const char* idle = nullptr;
    if (!running.compare_exchange_strong(idle, run, std::memory_order_acq_rel))
        throw std::runtime_error(std::string(run) + ": this Simulator is already running " + idle +
                                 "; it runs one call at a time (use another Simulator for concurrent runs)");
}

// claim_ is built before query_, so if begin_query throws, the claim is destroyed and the
// simulator is released again.
Simulator::RunHold::RunHold(Simulator& simulator, const SceneManager& scene, const char* run)
    : claim_(simulator.running, run), query_(scene.begin_query(run)) {}

Simulator::RunHold::~RunHold() = default;

// Does no OptiX work; modules, groups and the pipeline are made by init.
Simulator::Simulator(OptiXContext& ctx, std::string dir) : context(ctx), ptx_dir(std::move(dir)) {}

// Called during destruction, so it releases every device buffer and OptiX object this class holds.
Simulator::~Simulator() { cleanup(); }

// initialized is set only after build_pipeline succeeds, so a throw leaves it false and the next
// call rebuilds from scratch.
void Simulator::init() {
    if (initialized)
        return;
    build_pipeline();
    initialized = true;
}

// The claim lasts until the end of this call, so a run started on another thread meanwhile is
// refused.
void Simulator::init_when_idle() {
    const RunHold::Claim claim(running, "init");
    init();
}

// Reads `<ptx_dir>/<name>.ptx` whole and in binary; a file that cannot be opened throws with the
// path.
std::string Simulator::read_ptx(const std::string& name) const {
    const std::string path = ptx_dir + "/" + name + ".ptx";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("Cannot open PTX: " + path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// log_size goes in as the capacity and comes back as the length OptiX wrote. On failure, the
// printed text stops at the first NUL or at that length, whichever comes first, and never goes
// past the buffer.
ModuleHandle Simulator::create_module(const std::string& ptx, const char* name) {
    const OptixModuleCompileOptions options = module_compile_options();
    char log[kLogBytes] = {};
    std::size_t log_size = sizeof log;
    OptixModule module = nullptr;
    const OptixResult result = optixModuleCreate(context.optix_context, &options, &pipeline_compile_options,
                                                 ptx.data(), ptx.size(), log, &log_size, &module);
    if (result != OPTIX_SUCCESS) {
        const std::size_t length = strnlen(log, std::min(log_size, sizeof log));
        run_detail::write_line(stderr, std::string("[Module ") + name + "] " + std::string(log, length));
        throw std::runtime_error(std::string("Module create failed: ") + name);
    }
    return ModuleHandle(module);
}

// The log filled here is never printed, unlike create_module's; a failure is reported only through
// check_optix with `label`.
ProgramGroupHandle Simulator::create_group(const OptixProgramGroupDesc& desc, const char* label) {
    OptixProgramGroupOptions options{};
    char log[kLogBytes] = {};
    std::size_t log_size = sizeof log;
    OptixProgramGroup group = nullptr;
    check_optix(optixProgramGroupCreate(context.optix_context, &desc, 1, &options, log, &log_size, &group), label);
    return ProgramGroupHandle(group);
}

// The new pipeline is wrapped in its handle before the stack-size steps, so it has an owner if
// they fail. Stack sizes are summed over every linked group, computed for max_trace_depth with no
// nested callables (both zeros), and set with a traversable graph depth of kTraversableGraphDepth.
PipelineHandle Simulator::link_pipeline(const OptixProgramGroup* linked, std::size_t count,
                                        unsigned int max_trace_depth, const char* label, const char* stack_label) {
    OptixPipelineLinkOptions link{};
    link.maxTraceDepth = max_trace_depth;
    char log[kLogBytes] = {};
    std::size_t log_size = sizeof log;
    OptixPipeline created = nullptr;
    check_optix(optixPipelineCreate(context.optix_context, &pipeline_compile_options, &link, linked,
                                    static_cast<unsigned int>(count), log, &log_size, &created),
                label);
    PipelineHandle handle(created);
    OptixStackSizes sizes{};
    for (std::size_t i = 0; i < count; ++i)
        check_optix(optixUtilAccumulateStackSizes(linked[i], &sizes, handle.get()), stack_label);
    unsigned int dc_from_traversal = 0, dc_from_state = 0, continuation = 0;
    check_optix(optixUtilComputeStackSizes(&sizes, max_trace_depth, 0, 0, &dc_from_traversal, &dc_from_state,
                                           &continuation),
                stack_label);
    check_optix(optixPipelineSetStackSize(handle.get(), dc_from_traversal, dc_from_state, continuation,
                                          kTraversableGraphDepth),
                stack_label);
    return handle;
}

// The compile options must be set before the modules are created, because create_module compiles
// each module against them and link_pipeline links against them too.
void Simulator::build_pipeline() {
    // A second attempt after a failure starts from nothing; the pipeline goes before the groups
    // it links and the groups before their modules. The tables packed from the old groups go too.
    sbt_current = false;
    pipeline.reset();
    release_lidar_programs();
    for (ProgramGroupHandle& g : groups)
        g.reset();
    module_backward.reset();
    module_closesthit.reset();
    module_miss.reset();
    module_forward.reset();
    module_flux.reset();

    // The options are reset to zero first, so no field from an earlier build carries over.
    pipeline_compile_options = OptixPipelineCompileOptions{};
    pipeline_compile_options.usesMotionBlur = 0;
    pipeline_compile_options.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY;
    // Two payload values and two attribute values per ray; the device programs must use no more
    // than this.
    pipeline_compile_options.numPayloadValues = 2;
    pipeline_compile_options.numAttributeValues = 2;
    pipeline_compile_options.exceptionFlags = 0;
    // This name must match the launch-parameter variable declared in the device code.
    pipeline_compile_options.pipelineLaunchParamsVariableName = "params";
    pipeline_compile_options.usesPrimitiveTypeFlags = 0;

    module_backward = create_module(read_ptx("raygen_backward"), "raygen_backward");
    module_closesthit = create_module(read_ptx("closesthit"), "closesthit");
    module_miss = create_module(read_ptx("miss"), "miss");
    module_forward = create_module(read_ptx("raygen_forward"), "raygen_forward");
    module_flux = create_module(read_ptx("raygen_flux"), "raygen_flux");

    struct GroupSpec {
        Group slot;
        OptixProgramGroupKind kind;
        OptixModule module;
        const char* entry;
    };
    // The backward and forward modules each supply a plain and a turbid raygen entry. The miss and
    // hit groups come in radiance and shadow pairs, whose order matches the record layout of the
    // binding tables.
    const GroupSpec specs[] = {
        {RaygenBackward, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_backward.get(), "__raygen__backward"},
        {RaygenBackwardTurbid, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_backward.get(), "__raygen__backward_turbid"},
        {RaygenForward, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_forward.get(), "__raygen__forward"},
        {RaygenForwardTurbid, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_forward.get(), "__raygen__forward_turbid"},
        {RaygenFlux, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module_flux.get(), "__raygen__flux"},
        {MissRadiance, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss.get(), "__miss__radiance"},
        {MissShadow, OPTIX_PROGRAM_GROUP_KIND_MISS, module_miss.get(), "__miss__shadow"},
        {HitRadiance, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit.get(), "__closesthit__radiance"},
        {HitShadow, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module_closesthit.get(), "__closesthit__shadow"},
    };
    for (const GroupSpec& spec : specs) {
        const OptixProgramGroupDesc desc = spec.kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP
                                               ? closest_hit_group(spec.module, spec.entry)
                                               : single_module_group(spec.kind, spec.module, spec.entry);
        // The slot is the Group value, so each group's position does not depend on the order of
        // the entries in specs.
        groups[static_cast<std::size_t>(spec.slot)] = create_group(desc, spec.entry);
    }

    // All nine groups are linked into the one pipeline, in the order of the Group enum.
    std::array<OptixProgramGroup, GroupCount> linked{};
    for (std::size_t i = 0; i < linked.size(); ++i)
        linked[i] = groups[i].get();
    // Trace depth 2 is used both to link the pipeline and to compute its stack sizes.
    pipeline = link_pipeline(linked.data(), linked.size(), 2, "pipeline", "stack");
}

// The header is packed before the old buffer is released, so a packing failure keeps the old
// record; a failed allocation or upload leaves `record` empty.
void Simulator::upload_raygen_record(DeviceBuffer& record, Group g, const char* alloc_label,
                                     const char* upload_label) {
    RayGenRecord host{};
    pack_header(group(g), host, alloc_label);
    record.reset();
    record.allocate(sizeof host, alloc_label);
    record.upload(&host, sizeof host, upload_label);
}

// Records are interleaved, with 2i for the radiance group and 2i+1 for the shadow group, both
// holding mesh i's data. For example, mesh 1's shadow record is index 3. A scene with no meshes
// gives no records.
std::vector<HitGroupRecord> Simulator::hit_records(const SceneManager& scene) const {
    const std::vector<HitGroupData> meshes = scene.get_hitgroup_data();
    std::vector<HitGroupRecord> hit(2 * meshes.size());
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        pack_header(group(HitRadiance), hit[2 * i], "sbt hg");
        pack_header(group(HitShadow), hit[2 * i + 1], "sbt hg");
        hit[2 * i].data = meshes[i];
        hit[2 * i + 1].data = meshes[i];
    }
    return hit;
}

void Simulator::build_sbt(const SceneManager& scene) { build_sbt_from(hit_records(scene)); }

// Compares the new records byte for byte with the last ones, headers included. The headers change
// when build_pipeline recreates the groups, and that also clears sbt_current, so new groups always
// force new tables.
void Simulator::ensure_sbt(const SceneManager& scene) {
    std::vector<HitGroupRecord> hit = hit_records(scene);
    const bool same = sbt_current && hit.size() == sbt_hit_records.size() &&
                      (hit.empty() || std::memcmp(hit.data(), sbt_hit_records.data(),
                                                  hit.size() * sizeof(HitGroupRecord)) == 0);
    if (!same)
        build_sbt_from(std::move(hit));
}

// The flag and saved records are cleared first, so a throw at any later step leaves no table
// marked current, and the next ensure_sbt rebuilds.
void Simulator::build_sbt_from(std::vector<HitGroupRecord> hit) {
    sbt_current = false;
    sbt_hit_records.clear();
    sbt_raygen.reset();
    sbt_raygen_turbid.reset();
    sbt_miss.reset();
    sbt_hitgroup.reset();
    sbt = OptixShaderBindingTable{};
    sbt_turbid = OptixShaderBindingTable{};

    upload_raygen_record(sbt_raygen, RaygenBackward, "sbt rg", "sbt rg");
    upload_raygen_record(sbt_raygen_turbid, RaygenBackwardTurbid, "sbt rg turbid", "sbt rg turbid");

    // Miss record 0 is for radiance and 1 for shadow, matching the miss-index order of the hit
    // groups.
    MissRecord miss[2] = {};
    pack_header(group(MissRadiance), miss[0], "sbt miss");
    pack_header(group(MissShadow), miss[1], "sbt miss");
    sbt_miss.allocate(sizeof miss, "sbt miss");
    sbt_miss.upload(miss, sizeof miss, "sbt miss");

    if (!hit.empty())
        sbt_hitgroup.assign(hit, "sbt hg", "sbt hg");

    // With no hit records, sbt_hitgroup stays released and the hit group count is 0. sbt_turbid
    // differs from sbt only in its raygen record.
    sbt = run_detail::shader_table(sbt_raygen, sbt_miss, 2, sbt_hitgroup, hit.size());
    sbt_turbid = sbt;
    sbt_turbid.raygenRecord = sbt_raygen_turbid.address();
    sbt_hit_records = std::move(hit);
    sbt_current = true;
}

// The params buffer is allocated once and kept. The per-ray buffers are reused when rays and bands
// are unchanged and `hits` exists.
void Simulator::allocate_buffers(int rays, int bands) {
    if (!d_params)
        d_params.allocate(sizeof(LaunchParams), "params");
    if (rays == ray_count && bands == ray_bands && hits)
        return;
    // The counts describe the buffers held: cleared with them, set once all four exist, so a
    // failed allocation is retried by the next call instead of leaving absent buffers in use.
    hits.reset();
    rngs.reset();
    throughput.reset();
    radiance.reset();
    ray_count = 0;
    ray_bands = 0;
    // Negative counts are treated as 0. For example, 1000 rays and 3 bands give 64,000 bytes of
    // hits, 16,000 of rngs, and 12,000 each of throughput and radiance.
    const auto n = static_cast<std::size_t>(std::max(rays, 0));
    const std::size_t per_band = n * static_cast<std::size_t>(std::max(bands, 0)) * sizeof(float);
    hits.allocate(n * 64, "hits");
    rngs.allocate(n * 16, "rngs");
    throughput.allocate(per_band, "tp");
    radiance.allocate(per_band, "rad");
    ray_count = rays;
    ray_bands = bands;
}

// Follows the same reuse and reset order as allocate_buffers. The film is not cleared here;
// simulate zeroes it before each run.
void Simulator::allocate_film(int pixels, int bands) {
    if (pixels == film_pixels && bands == film_bands && film)
        return;
    film.reset();
    film_pixels = 0;
    film_bands = 0;
    film.allocate(static_cast<std::size_t>(std::max(pixels, 0)) * static_cast<std::size_t>(std::max(bands, 0)) *
                      sizeof(float),
                  "film");
    film_pixels = pixels;
    film_bands = bands;
}

// d_params is also freed, so the next allocate_buffers allocates it again.
void Simulator::free_buffers() noexcept {
    film.reset();
    hits.reset();
    rngs.reset();
    throughput.reset();
    radiance.reset();
    d_params.reset();
    ray_count = ray_bands = film_pixels = film_bands = 0;
}

// Run buffers and binding tables go first, then the pipeline, the groups and the modules, in the
// order their dependencies require. initialized is cleared so that init builds again.
void Simulator::cleanup() noexcept {
    free_buffers();
    mw_buffers.release();
    for (DeviceBuffer* b : {&flux_raygen, &flux_down, &flux_up, &flux_direct, &flux_diffuse, &forward_raygen,
                            &fpar_grid, &fpar_direct, &fpar_diffuse, &fpar_layers, &leaf_absorption, &leaf_offsets,
                            &terrain_absorption, &sbt_raygen, &sbt_raygen_turbid, &sbt_miss, &sbt_hitgroup,
                            &lidar_origins, &lidar_directions, &lidar_beam_xy, &lidar_beam_weights, &lidar_raw,
                            &lidar_convolved, &lidar_kernel, &lidar_ranges, &lidar_slots, &lidar_counts,
                            &lidar_direct_points, &lidar_direct_count})
        b->reset();
    sbt_current = false;
    sbt_hit_records.clear();
    eb_buffers.release();
    tvl_buffers.release();
    eb.release();
    pipeline.reset();
    release_lidar_programs();
    for (ProgramGroupHandle& g : groups)
        g.reset();
    module_backward.reset();
    module_closesthit.reset();
    module_miss.reset();
    module_forward.reset();
    module_flux.reset();
    mw_programs.release();
    initialized = false;
}

// Each batch covers w photons as h rows of 1024; only the last row can be partial, and
// batch_photons tells the device how many slots are real. For example, 3,000,000 photons with
// 2,097,152 slots give batch 0 with 2048 rows and batch 1 with 902,848 photons in 882 rows.
// Returns the number of batches.
int Simulator::run_photon_batches(LaunchParams& lp, const OptixShaderBindingTable& table, std::int64_t num_photons,
                                  std::chrono::steady_clock::time_point start, const ProgressCallback& progress,
                                  const char* params_label, const char* launch_label, const char* sync_label) {
    // Saved before the loop, because lp.num_rays is overwritten for each batch.
    const std::int64_t batch_rays = lp.num_rays;
    // Photons are numbered by batch and slot, so the slicing changes no photon.
    const bool paced = progress || interruption_installed();
    // Unpaced batches launch all h rows at once, and slice_rows is unused.
    int slice_rows = paced ? kFirstSliceRows : 0;
    int batch = 0;
    for (std::int64_t done = 0; done < num_photons; ++batch) {
        const std::int64_t w = std::min(batch_rays, num_photons - done);
        const auto h = static_cast<int>((w + 1023) / 1024);
        lp.width = 1024;
        lp.height = h;
        lp.num_rays = h * 1024;
        lp.batch_photons = static_cast<std::int32_t>(w);
        lp.pass_index = batch;
        lp.frame_index = batch;
        for (int row = 0; row < h;) {
            const int rows = paced ? std::min(slice_rows, h - row) : h;
            const auto slice_start = std::chrono::steady_clock::now();
            lp.first_row = static_cast<std::uint32_t>(row);
            // Copied again for each slice, because first_row changes.
            check_cuda(cudaMemcpy(d_params.get(), &lp, sizeof lp, cudaMemcpyHostToDevice), params_label);
            check_optix(optixLaunch(pipeline.get(), context.stream, d_params.address(), sizeof lp, &table, 1024,
                                    static_cast<unsigned int>(rows), 1),
                        launch_label);
            // Waits for the slice so that its measured time and the progress count describe
            // finished work.
            check_cuda(cudaDeviceSynchronize(), sync_label);
            row += rows;
            // Capped at done + w so that the partial last row does not overcount.
            const std::int64_t reached = std::min(done + std::int64_t{row} * 1024, done + w);
            if (progress)
                progress(static_cast<long>(reached), static_cast<long>(num_photons), run_detail::elapsed_ms(start));
            if (paced)
                slice_rows = next_slice_rows(rows, run_detail::elapsed_ms(slice_start));
            check_interruption();
        }
        done += w;
    }
    // Reset so that a later launch with this lp starts at row 0.
    lp.first_row = 0;
    return batch;
}

void Simulator::launch_grid(OptixPipeline pipeline, CUstream stream, const OptixShaderBindingTable& sbt,
                            LaunchParams& lp, std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                            const char* width_name, const char* params_label, const char* launch_label) {
    // A piece holds whole rows, so a single row over the limit can never be launched.
    if (width > max_launch_indices)
        throw std::runtime_error(std::string(width_name) + " = " + std::to_string(width) + " is more than the " +
                                 std::to_string(max_launch_indices) + " indices one launch may have");
    for (const GridLaunch& piece : grid_launches(width, height, depth, max_launch_indices)) {
        lp.first_row = piece.first_row;
        lp.frame_index = static_cast<std::int32_t>(piece.first_layer);
        // The params are copied for each piece, because first_row and frame_index differ between
        // pieces.
        check_cuda(cudaMemcpy(d_params.get(), &lp, sizeof lp, cudaMemcpyHostToDevice), params_label);
        check_optix(optixLaunch(pipeline, stream, d_params.address(), sizeof lp, &sbt, width, piece.rows,
                                piece.layers),
                    launch_label);
        // Ctrl-C between pieces: only once the piece is done, so that nothing freed is in flight.
        if (interruption_installed()) {
            check_cuda(cudaStreamSynchronize(stream), launch_label);
            check_interruption();
        }
    }
}

// The hold is taken before any check so that the scene cannot change between the checks and the
// launches. init runs only after all inputs have passed.
std::vector<float> Simulator::simulate(SceneManager& scene, int spp, int max_depth, const ProgressCallback& progress) {
    const RunHold hold(*this, scene, "simulate");
    check_run_start(scene, "Scene not built. Call scene.build() first.", RunInputs::Image);
    check_turbid_leaf_emission(scene);
    thermal_values::check_camera_emission(scene);
    require_at_least_one(spp, "spp");
    require_at_least_one(max_depth, "max_depth");
    init();
    const SceneData sd = scene.get_scene_data();
    const bool turbid = sd.num_turbid_media > 0;
    const int width = sd.sensor.width;
    const int height = sd.sensor.height;
    const int bands = sd.num_bands;
    if (width <= 0 || height <= 0)
        throw std::runtime_error("simulate: the sensor's width and height must be > 0, got " + std::to_string(width) +
                                 "x" + std::to_string(height));
    // The product is formed in 64 bits, so width × height cannot overflow before int32_count sees
    // it.
    const int pixels = int32_count(std::int64_t{width} * height, "image pixel count");
    // Tiles are whole rows: a row wider than one launch may be cannot go in.
    if (static_cast<std::uint64_t>(width) > max_launch_indices)
        throw std::runtime_error("simulate: the sensor's width = " + std::to_string(width) + " is more than the " +
                                 std::to_string(max_launch_indices) + " indices one launch may have");
    build_sbt(scene);
    const OptixShaderBindingTable& table = turbid ? sbt_turbid : sbt;

    // Rows are limited both by the tile ray cap and by the launch index limit. For example, width
    // 4000 and height 3000 give 1048 rows and (3000 + 1047) / 1048 = 3 tiles.
    const int rows = static_cast<int>(
        std::min<std::uint64_t>(camera_tile_rows(width, height), max_launch_indices / static_cast<std::uint64_t>(width)));
    const int tiles = (height + rows - 1) / rows;
    // The per-ray buffers hold one tile, rows × width, rather than the whole image.
    allocate_buffers(rows * width, bands);
    allocate_film(pixels, bands);
    const std::size_t film_values = static_cast<std::size_t>(pixels) * static_cast<std::size_t>(bands);
    // The film is zeroed on every call, because it is reused from earlier runs.
    check_cuda(cudaMemset(film.get(), 0, film_values * sizeof(float)), "film zero");

    LaunchParams lp;
    std::memset(&lp, 0, sizeof lp);
    lp.film = film.as<float>();
    lp.width = width;
    lp.height = height;
    lp.scene = sd;
    // What the RPV materials reflect by cosine, for their thermal emission; released when the run ends.
    DeviceBuffer rpv_rows, rpv_values;
    // rpv_rows and rpv_values live until this function returns, after the final synchronize, so
    // the device never reads them after they are freed.
    if (sd.thermal_mode)
        run_detail::upload_rpv_albedo(scene, lp.scene, rpv_rows, rpv_values);
    lp.hits = hits.get();
    lp.rngs = rngs.get();
    lp.throughput = throughput.as<float>();
    lp.radiance = radiance.as<float>();
    lp.num_rays = rows * width;
    lp.ray_bands = bands;
    lp.max_depth = max_depth;
    lp.rr_depth = 3;
    lp.spp = spp;

    const auto start = std::chrono::steady_clock::now();
    // Each pass launches every tile; pass_index and frame_index are 0-based.
    for (int pass = 1; pass <= spp; ++pass) {
        lp.pass_index = pass - 1;
        lp.frame_index = pass - 1;
        for (int t = 0; t < tiles; ++t) {
            lp.tile_y0 = t * rows;
            lp.tile_rows = std::min(rows, height - t * rows);
            check_cuda(cudaMemcpy(d_params.get(), &lp, sizeof lp, cudaMemcpyHostToDevice), "params");
            check_optix(optixLaunch(pipeline.get(), context.stream, d_params.address(), sizeof lp, &table,
                                    static_cast<unsigned int>(width), static_cast<unsigned int>(lp.tile_rows), 1),
                        "launch");
            // No synchronize follows the last tile, because the end of the pass synchronizes
            // anyway.
            if (interruption_installed() && t + 1 < tiles) {
                check_cuda(cudaDeviceSynchronize(), "sync");
                check_interruption();
            }
        }
        // Progress is reported once per pass, with the pass number and spp as the count and total.
        check_cuda(cudaDeviceSynchronize(), "sync");
        if (progress)
            progress(pass, spp, run_detail::elapsed_ms(start));
        check_interruption();
    }

    // Reports, for example, "Simulate: 640x480 x 3 bands x 4 spp = T ms (T/4 ms/spp)", adding the
    // tile count only when there is more than one tile.
    const float total_ms = run_detail::elapsed_ms(start);
    std::ostringstream line;
    line << "Simulate: " << width << "x" << height << " x " << bands << " bands x " << spp
         << " spp = " << static_cast<double>(total_ms) << " ms ("
         << static_cast<double>(total_ms / static_cast<float>(spp)) << " ms/spp";
    if (tiles > 1)
        line << ", " << tiles << " tiles";
    line << ")";
    run_detail::write_line(stderr, line.str());

    // The result is pixels × bands floats copied from the film.
    std::vector<float> result(film_values);
    check_cuda(cudaMemcpy(result.data(), film.get(), film_values * sizeof(float), cudaMemcpyDeviceToHost),
               "download");
    return result;
}

} // namespace dorv
