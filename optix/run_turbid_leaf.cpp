// Turbid-leaf run: irradiance on virtual leaves inside the scene's optical turbid media, per
// sample and band, with its direct-sun part and each sample's sunlit probability. It shares the
// energy-balance module's miss and closest-hit programs; launch thread (x, y, z) is sample x,
// band y, ray z. Its buffers only grow.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/validation.h"
#include "optix/checks.h"
#include "optix/simulator.h"

namespace dorv {
namespace {

// Values per band in the directional sky table: 512, so 3 bands need 1536.
constexpr std::size_t kDirectionalCells = 16 * 32;

// One buffer of a group, with the byte size it needs at the new capacity and its allocation label.
struct Slot {
    DeviceBuffer* buffer;
    std::size_t bytes;
    const char* label;
};

// Replaces the whole group when `needed` exceeds its capacity; a failed allocation leaves the
// group empty with capacity 0, so the next call allocates it again.
void grow(std::size_t& capacity, std::size_t needed, std::initializer_list<Slot> slots) {
    // Buffers never shrink: with capacity 1000 and need 500, the group is kept as it is.
    if (needed <= capacity)
        return;
    // Capacity drops to 0 before anything is freed, so an exception anywhere below leaves the
    // group marked empty.
    capacity = 0;
    for (const Slot& s : slots)
        s.buffer->reset();
    try {
        for (const Slot& s : slots)
            s.buffer->allocate(s.bytes, s.label);
    } catch (...) {
        for (const Slot& s : slots)
            s.buffer->reset();
        throw;
    }
    capacity = needed;
}

// Copies `bytes` into the start of the buffer, which can be larger than `bytes` because buffers
// only grow.
void upload(const DeviceBuffer& b, const void* values, std::size_t bytes, const char* label) {
    check_cuda(cudaMemcpy(b.get(), values, bytes, cudaMemcpyHostToDevice), label);
}

void zero(const DeviceBuffer& b, std::size_t bytes, const char* label) {
    check_cuda(cudaMemset(b.get(), 0, bytes), label);
}

// A count of 0 returns an empty vector without touching the device.
std::vector<float> download(const DeviceBuffer& b, std::size_t count, const char* label) {
    std::vector<float> values(count);
    if (count != 0)
        check_cuda(cudaMemcpy(values.data(), b.get(), count * sizeof(float), cudaMemcpyDeviceToHost), label);
    return values;
}

// The device indexes media and instances with these ids: every one must name an existing one.
void check_ids(const int* ids, std::size_t count, int lowest, int end, const char* name, const char* what) {
    // The accepted range is half-open: with 3 media, `medium_ids` must lie in 0..2, while instance
    // ids also accept -1.
    for (std::size_t i = 0; i < count; ++i)
        if (ids[i] < lowest || ids[i] >= end)
            throw std::runtime_error("run_turbid_leaf_rrt: " + std::string(name) + "[" + std::to_string(i) +
                                     "] = " + std::to_string(ids[i]) + " is outside [" + std::to_string(lowest) +
                                     ", " + std::to_string(end) + "), " + what);
}

// Each sample's active entries are the range [offsets[s], offsets[s + 1]) of the active arrays.
void check_offsets(const int* offsets, std::size_t samples, int num_active) {
    // Reads `samples + 1` offsets. Each must be at least the one before it and at most
    // `num_active`; the first need not be 0. With 2 samples and 5 active entries, {0, 2, 5} passes
    // and {0, 3, 2} fails at index 2.
    for (std::size_t s = 0; s <= samples; ++s) {
        const int lower = s == 0 ? 0 : offsets[s - 1];
        if (offsets[s] < lower || offsets[s] > num_active)
            throw std::runtime_error("run_turbid_leaf_rrt: active_medium_offsets[" + std::to_string(s) +
                                     "] = " + std::to_string(offsets[s]) + " must lie in [" +
                                     std::to_string(lower) + ", " + std::to_string(num_active) +
                                     "] (non-decreasing, within the active arrays)");
    }
}

// Runs on the snapshot's copies. `media` and `instances` bound the ids the device will index with.
void check_inputs(const TurbidLeafRRTParams& p, int media, int instances) {
    const auto n = static_cast<std::size_t>(p.n_samples);
    if (p.num_active < 0)
        throw std::runtime_error("run_turbid_leaf_rrt: num_active must be >= 0, got " + std::to_string(p.num_active));
    // The active arrays are optional only when there are no active entries.
    if (p.num_active > 0 && (p.active_medium_ids == nullptr || p.active_instance_ids == nullptr ||
                             p.active_medium_offsets == nullptr))
        throw std::runtime_error("run_turbid_leaf_rrt: num_active > 0 requires active_medium_offsets, "
                                 "active_medium_ids and active_instance_ids");
    check_ids(p.medium_ids, n, 0, media, "medium_ids", "the scene's optical turbid media");
    // Instance ids are optional; when absent, every sample is uploaded as -1.
    if (p.instance_ids != nullptr)
        check_ids(p.instance_ids, n, -1, instances, "instance_ids", "the scene's instances or -1");
    // With `num_active` 0, offsets may still be given, but then every one must be 0.
    if (p.active_medium_offsets != nullptr)
        check_offsets(p.active_medium_offsets, n, p.num_active);
    const auto active = static_cast<std::size_t>(p.num_active);
    if (active > 0) {
        check_ids(p.active_medium_ids, active, 0, media, "active_medium_ids", "the scene's optical turbid media");
        check_ids(p.active_instance_ids, active, -1, instances, "active_instance_ids",
                  "the scene's instances or -1");
    }
}

// The ids and offsets the device indexes with, copied once and then checked and uploaded from
// the copy: a thread writing into the caller's arrays meanwhile cannot slip an unchecked id in
// between the check and the upload.
class IdSnapshot {
public:
    // The counts are clamped at 0, so a negative `num_active` copies nothing here and is refused
    // afterwards by check_inputs.
    explicit IdSnapshot(const TurbidLeafRRTParams& p) {
        const auto n = static_cast<std::size_t>(std::max(p.n_samples, 0));
        const auto active = static_cast<std::size_t>(std::max(p.num_active, 0));
        medium_ids_ = copy(p.medium_ids, n);
        instance_ids_ = copy(p.instance_ids, n);
        // The offsets hold one more entry than there are samples, for the end of the last sample's
        // range.
        offsets_ = copy(p.active_medium_offsets, n + 1);
        active_medium_ids_ = copy(p.active_medium_ids, active);
        active_instance_ids_ = copy(p.active_instance_ids, active);
    }

    // `p` with its id pointers on the copies (null stays null).
    TurbidLeafRRTParams pointed(TurbidLeafRRTParams p) const {
        p.medium_ids = data(p.medium_ids, medium_ids_);
        p.instance_ids = data(p.instance_ids, instance_ids_);
        p.active_medium_offsets = data(p.active_medium_offsets, offsets_);
        p.active_medium_ids = data(p.active_medium_ids, active_medium_ids_);
        p.active_instance_ids = data(p.active_instance_ids, active_instance_ids_);
        return p;
    }

private:
    // A null array becomes an empty vector; data() then maps it back to null.
    static std::vector<int> copy(const int* values, std::size_t count) {
        return values == nullptr ? std::vector<int>{} : std::vector<int>(values, values + count);
    }
    static const int* data(const int* original, const std::vector<int>& copied) {
        return original == nullptr ? nullptr : copied.data();
    }

    // One copy per id array of TurbidLeafRRTParams that the device indexes with. Positions,
    // normals and optics are not copied.
    std::vector<int> medium_ids_, instance_ids_, offsets_, active_medium_ids_, active_instance_ids_;
};

} // namespace

// Adds a ray-generation group from the energy-balance module to the energy-balance miss and hit
// programs. `built_tvl` is set only after linking succeeds.
void Simulator::init_tvl_pipeline() {
    if (eb.built_tvl)
        return;
    init_eb_pipeline();
    // Drops any pipeline left by an earlier failed attempt before building again.
    eb.pipeline_tvl.reset();
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    desc.raygen.module = eb.module;
    desc.raygen.entryFunctionName = "__raygen__turbid_leaf_rrt";
    eb.raygen_tvl = create_group(desc, "pg_raygen_tvl");
    eb.pipeline_tvl = link_eb_pipeline(eb.raygen_tvl, "pipeline_tvl", "stack_tvl");
    eb.built_tvl = true;
}

// Rebuilds the energy-balance table first, because the turbid-leaf table is a copy of it with only
// the ray-generation record replaced.
void Simulator::build_sbt_tvl(const SceneManager& scene) {
    build_sbt_eb(scene);
    eb.sbt_tvl = OptixShaderBindingTable{};
    RayGenRecord record{};
    check_optix(optixSbtRecordPackHeader(eb.raygen_tvl, record.header), "sbt rg tvl");
    eb.sbt_raygen_tvl.allocate(sizeof record, "sbt rg tvl");
    eb.sbt_raygen_tvl.upload(&record, sizeof record, "sbt rg tvl up");
    eb.sbt_tvl = eb.sbt;
    eb.sbt_tvl.raygenRecord = eb.sbt_raygen_tvl.address();
}

// Each output vector is replaced by a download: `top`, `bot`, `direct_top` and `direct_bot` hold
// `n_samples * n_bands` floats, and `sunlit_probability` holds `n_samples`.
void Simulator::run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRRTParams& params, std::vector<float>& top,
                                    std::vector<float>& bot, std::vector<float>& direct_top,
                                    std::vector<float>& direct_bot, std::vector<float>& sunlit_probability) {
    const RunHold hold(*this, scene, "run_turbid_leaf_rrt");
    check_run_start(scene, "Scene not built. Call scene.build() first.");
    // These counts become launch dimensions and buffer sizes, so none may be 0 or negative.
    if (params.n_samples < 1 || params.n_bands < 1 || params.rays_per_sample < 1 || params.max_depth < 1)
        throw std::runtime_error("run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive");
    if (params.positions == nullptr || params.normals == nullptr || params.medium_ids == nullptr)
        throw std::runtime_error("run_turbid_leaf_rrt: positions, normals, and medium_ids are required");
    const SceneData record = scene.get_scene_data();
    const int media = record.num_turbid_media;
    const int instances = scene.num_instances();
    if (media < 1)
        throw std::runtime_error("run_turbid_leaf_rrt: scene has no optical turbid media");
    if (!initialized)
        init();
    init_tvl_pipeline();
    build_sbt_tvl(scene);

    const auto n = static_cast<std::size_t>(params.n_samples);
    const auto bands = static_cast<std::size_t>(params.n_bands);
    const bool directional = params.sky_directional_table != nullptr;
    // The directional table must hold exactly 512 values per band; for 2 bands, that is 1024.
    if (directional && static_cast<std::size_t>(std::max(params.num_sky_directional, 0)) != bands * kDirectionalCells)
        throw std::runtime_error("run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values");
    backend::require_light_amounts(params.sun_irradiance, bands, "run_turbid_leaf_rrt: sun_irradiance");
    backend::require_light_amounts(params.sky_diffuse_radiance, bands, "run_turbid_leaf_rrt: sky_diffuse_radiance");
    backend::require_light_amounts(params.sky_directional_table, bands * kDirectionalCells,
                                   "run_turbid_leaf_rrt: sky_directional_table");
    // The direction the device receives is the result of `backend::unit_direction`, not the raw
    // components.
    const float3 sun = backend::unit_direction({params.sun_dir_x, params.sun_dir_y, params.sun_dir_z},
                                               "run_turbid_leaf_rrt: sun direction");
    // Every id check and id upload below reads `checked`, never the caller's id arrays.
    const IdSnapshot ids(params);
    const TurbidLeafRRTParams checked = ids.pointed(params);
    check_inputs(checked, media, instances);

    TurbidLeafBuffers& b = tvl_buffers;
    const auto active = static_cast<std::size_t>(params.num_active);
    // Each optics table holds one value per medium and band: 4 media with 3 bands give 12 floats.
    const std::size_t optics = static_cast<std::size_t>(media) * bands;
    // 12 bytes per sample hold the three floats of a position or a normal; ids, offsets and
    // probabilities take 4 bytes each. For 1000 samples, the offsets take 4004 bytes.
    grow(b.sample_capacity, n,
         {{&b.positions, 12 * n, "tvl positions alloc"},
          {&b.normals, 12 * n, "tvl normals alloc"},
          {&b.medium_ids, 4 * n, "tvl medium ids alloc"},
          {&b.instance_ids, 4 * n, "tvl instance ids alloc"},
          {&b.active_offsets, 4 * (n + 1), "tvl active offsets alloc"},
          {&b.sunlit_probability, 4 * n, "tvl sunlit probability alloc"}});
    // With no active entries, this group is never allocated, and nothing is uploaded into it
    // below.
    grow(b.active_capacity, active,
         {{&b.active_medium_ids, 4 * active, "tvl active medium ids alloc"},
          {&b.active_instance_ids, 4 * active, "tvl active instance ids alloc"}});
    grow(b.band_capacity, bands, {{&b.sun, 4 * bands, "tvl sun alloc"}, {&b.sky, 4 * bands, "tvl sky alloc"}});
    grow(b.result_capacity, n * bands,
         {{&b.top, 4 * n * bands, "tvl top alloc"},
          {&b.bot, 4 * n * bands, "tvl bot alloc"},
          {&b.direct_top, 4 * n * bands, "tvl direct top alloc"},
          {&b.direct_bot, 4 * n * bands, "tvl direct bot alloc"}});
    grow(b.optics_capacity, optics,
         {{&b.reflectance, 4 * optics, "tvl medium reflectance alloc"},
          {&b.back_reflectance, 4 * optics, "tvl medium back reflectance alloc"},
          {&b.transmittance, 4 * optics, "tvl medium transmittance alloc"}});
    if (directional)
        eb_buffers.directional_sky.realloc(bands * kDirectionalCells, sizeof(float), "tvl directional sky alloc");

    upload(b.positions, params.positions, 12 * n, "tvl positions upload");
    upload(b.normals, params.normals, 12 * n, "tvl normals upload");
    upload(b.medium_ids, checked.medium_ids, 4 * n, "tvl medium ids upload");
    // No offsets: no sample has active media.
    if (checked.active_medium_offsets != nullptr)
        upload(b.active_offsets, checked.active_medium_offsets, 4 * (n + 1), "tvl active offsets upload");
    else
        zero(b.active_offsets, 4 * (n + 1), "tvl active offsets upload");
    if (active > 0) {
        upload(b.active_medium_ids, checked.active_medium_ids, 4 * active, "tvl active medium ids upload");
        upload(b.active_instance_ids, checked.active_instance_ids, 4 * active, "tvl active instance ids upload");
    }
    // The instance-id buffer is refreshed on every run, so ids from an earlier run never linger.
    if (checked.instance_ids != nullptr)
        upload(b.instance_ids, checked.instance_ids, 4 * n, "tvl instance ids upload");
    else
        check_cuda(cudaMemset(b.instance_ids.get(), 0xFF, 4 * n), "tvl instance ids reset"); // every id reads -1
    // A missing sun or sky input is uploaded as zeros for every band.
    if (params.sun_irradiance != nullptr)
        upload(b.sun, params.sun_irradiance, 4 * bands, "tvl sun upload");
    else
        zero(b.sun, 4 * bands, "tvl sun zero");
    if (params.sky_diffuse_radiance != nullptr)
        upload(b.sky, params.sky_diffuse_radiance, 4 * bands, "tvl sky upload");
    else
        zero(b.sky, 4 * bands, "tvl sky zero");
    if (directional)
        upload(eb_buffers.directional_sky.buffer, params.sky_directional_table, 4 * bands * kDirectionalCells,
               "tvl directional sky upload");

    // All three per-medium tables are required; each holds `media * n_bands` floats.
    if (params.medium_reflectance == nullptr || params.medium_back_reflectance == nullptr ||
        params.medium_transmittance == nullptr)
        throw std::runtime_error("run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and "
                                 "transmittance are required");
    upload(b.reflectance, params.medium_reflectance, 4 * optics, "tvl medium reflectance upload");
    upload(b.back_reflectance, params.medium_back_reflectance, 4 * optics, "tvl medium back reflectance upload");
    upload(b.transmittance, params.medium_transmittance, 4 * optics, "tvl medium transmittance upload");

    // Byte count of each of the four result buffers; they are zeroed because the buffers are
    // reused across runs.
    const std::size_t results = 4 * n * bands;
    zero(b.top, results, "tvl top zero");
    zero(b.bot, results, "tvl bot zero");
    zero(b.direct_top, results, "tvl direct top zero");
    zero(b.direct_bot, results, "tvl direct bot zero");
    zero(b.sunlit_probability, 4 * n, "tvl sunlit probability zero");

    // The per-instance longwave inputs are freed on every run and allocated again only when given,
    // so earlier values never carry over.
    b.instance_lw_radiance.reset();
    b.instance_emissivity.reset();
    const auto per_instance = static_cast<std::size_t>(instances);
    // One value per scene instance; a scene without instances uploads nothing.
    if (params.instance_lw_radiance != nullptr && per_instance > 0) {
        b.instance_lw_radiance.allocate(4 * per_instance, "tvl instance longwave radiance upload");
        upload(b.instance_lw_radiance, params.instance_lw_radiance, 4 * per_instance,
               "tvl instance longwave radiance upload");
    }
    if (params.instance_emissivity != nullptr && per_instance > 0) {
        b.instance_emissivity.allocate(4 * per_instance, "tvl instance emissivity upload");
        upload(b.instance_emissivity, params.instance_emissivity, 4 * per_instance, "tvl instance emissivity upload");
    }
    ensure_params_buffer(scene);

    // Zeroed so that fields belonging to the other energy-balance runs read 0 in this launch.
    LaunchParams lp;
    std::memset(&lp, 0, sizeof lp);
    lp.scene = scene.get_scene_data();
    lp.ray_bands = params.n_bands;
    lp.sun_direction = sun;
    lp.tvl_positions = b.positions.as<float>();
    lp.tvl_normals = b.normals.as<float>();
    lp.tvl_medium_ids = b.medium_ids.as<std::int32_t>();
    lp.tvl_instance_ids = b.instance_ids.as<std::int32_t>();
    lp.tvl_active_medium_offsets = b.active_offsets.as<std::int32_t>();
    lp.tvl_active_medium_ids = b.active_medium_ids.as<std::int32_t>();
    lp.tvl_active_instance_ids = b.active_instance_ids.as<std::int32_t>();
    lp.tvl_n_samples = params.n_samples;
    lp.tvl_n_bands = params.n_bands;
    lp.tvl_rays_per_sample = params.rays_per_sample;
    lp.tvl_max_depth = params.max_depth;
    lp.tvl_sun_irradiance = b.sun.as<float>();
    lp.tvl_sky_diffuse_radiance = b.sky.as<float>();
    lp.tvl_sky_directional_table = directional ? eb_buffers.directional_sky.floats() : nullptr;
    lp.tvl_medium_reflectance = b.reflectance.as<float>();
    lp.tvl_medium_back_reflectance = b.back_reflectance.as<float>();
    lp.tvl_medium_transmittance = b.transmittance.as<float>();
    lp.tvl_top = b.top.as<float>();
    lp.tvl_bot = b.bot.as<float>();
    lp.tvl_direct_top = b.direct_top.as<float>();
    lp.tvl_direct_bot = b.direct_bot.as<float>();
    lp.tvl_sunlit_probability = b.sunlit_probability.as<float>();
    // The device receives the thermal flag as an integer, 1 or 0.
    lp.tvl_thermal_mode = params.thermal_mode ? 1 : 0;
    lp.tvl_instance_lw_radiance = b.instance_lw_radiance.as<float>();
    lp.tvl_instance_emissivity = b.instance_emissivity.as<float>();
    launch_grid(eb.pipeline_tvl, context.stream, eb.sbt_tvl, lp, static_cast<std::uint32_t>(params.n_samples),
                static_cast<std::uint32_t>(params.n_bands), static_cast<std::uint32_t>(params.rays_per_sample),
                "run_turbid_leaf_rrt: n_samples", "params tvl", "launch tvl");
    // Waits for the launch to finish before the results are copied back.
    check_cuda(cudaDeviceSynchronize(), "sync tvl");

    // Results hold one value per sample and band; the sunlit probability holds one value per
    // sample.
    const std::size_t values = n * bands;
    top = download(b.top, values, "download tvl top");
    bot = download(b.bot, values, "download tvl bot");
    direct_top = download(b.direct_top, values, "download tvl direct top");
    direct_bot = download(b.direct_bot, values, "download tvl direct bot");
    sunlit_probability = download(b.sunlit_probability, n, "download tvl sunlit probability");
}

} // namespace dorv
