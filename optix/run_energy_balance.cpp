// Energy-balance runs: irradiance on the top and bottom face of every scene primitive by
// reverse ray tracing from the primitive, for one band or for many (launched at most 64 bands
// at a time). One module serves both and the turbid-leaf run; launch thread (x, y, z) is
// triangle slot x of instance y, sample z.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/camera_paths.h"
#include "common/thermal_values.h"
#include "common/validation.h"
#include "optix/checks.h"
#include "optix/simulator.h"
#include "optix/simulator_internal.h"

namespace dorv {
namespace {

// Runs with more bands than this are split into batches of at most this many, each batch a
// recursive call; for example 150 bands become batches of 64, 64 and 22.
constexpr int kMaxLaunchBands = 64;
// Each band of the directional sky table has 16 × 32 = 512 cells, so the table holds n_bands × 512
// floats and batch band b0 starts at cell b0 × 512.
constexpr std::size_t kDirectionalCells = 16 * 32;

// Clears count × element_bytes bytes, so the same helper serves the double tallies and the float
// inputs.
void zero(const CountedBuffer& b, const char* label) {
    check_cuda(cudaMemset(b.buffer.get(), 0, b.count * b.element_bytes), label);
}

// Copies count floats whatever element_bytes says; every call here passes a buffer sized with
// sizeof(float), and the host array must hold at least count values.
void upload(const CountedBuffer& b, const float* values, const char* label) {
    check_cuda(cudaMemcpy(b.buffer.get(), values, b.count * sizeof(float), cudaMemcpyHostToDevice), label);
}

// Values from the host pointer, or zeros when there is none.
void fill(const CountedBuffer& b, const float* values, const char* upload_label, const char* zero_label) {
    // Used for the per-band sun and sky buffers, which are reused between runs: a null input
    // zeroes them instead of leaving an earlier run's values on the device.
    if (values != nullptr)
        upload(b, values, upload_label);
    else
        zero(b, zero_label);
}

// The programs' sums, held in double, rounded to the float results.
std::vector<float> download_sums(const CountedBuffer& b, std::size_t count, const char* label) {
    // Reads count doubles and narrows each to float through the vector range constructor; count
    // must not exceed the buffer's elements, and a count of 0 skips the copy and returns an empty
    // vector.
    std::vector<double> sums(count);
    if (count != 0)
        check_cuda(cudaMemcpy(sums.data(), b.buffer.get(), count * sizeof(double), cudaMemcpyDeviceToHost), label);
    return std::vector<float>(sums.begin(), sums.end());
}

// Allocates exactly count × sizeof(Record) bytes and uploads the records into them; the buffer
// ends up holding only these records.
template <typename Record>
void upload_record(DeviceBuffer& buffer, const Record* records, std::size_t count, const char* alloc_label,
                   const char* upload_label) {
    buffer.allocate(count * sizeof(Record), alloc_label);
    buffer.upload(records, count * sizeof(Record), upload_label);
}

// Packs the group's header into a zeroed record and drops the old buffer before allocating, so the
// table never keeps a record from an earlier group; a packing failure is reported under
// alloc_label.
void upload_raygen(DeviceBuffer& buffer, OptixProgramGroup group, const char* alloc_label, const char* upload_label) {
    RayGenRecord record{};
    check_optix(optixSbtRecordPackHeader(group, record.header), alloc_label);
    buffer.reset();
    upload_record(buffer, &record, 1, alloc_label, upload_label);
}

// Sets only the closest-hit entry for a hit group; miss groups are written through the raygen
// member, which works because raygen and miss share one single-module layout in the descriptor's
// union.
OptixProgramGroupDesc program(OptixProgramGroupKind kind, OptixModule module, const char* entry) {
    OptixProgramGroupDesc desc{};
    desc.kind = kind;
    if (kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
        desc.hitgroup.moduleCH = module;
        desc.hitgroup.entryFunctionNameCH = entry;
    } else {
        desc.raygen.module = module;
        desc.raygen.entryFunctionName = entry;
    }
    return desc;
}

// A longwave run needs the temperature of every face a ray may meet: the primitives' own, else
// the materials' as thermal images take them. Without any, every face would read 0 K.
void require_longwave_temperatures(const SceneManager& scene) {
    // Per-primitive temperatures satisfy the check on their own; otherwise one material with a
    // temperature is enough, and the loop returns at the first.
    if (!scene.primitive_temperatures().empty())
        return;
    for (const MaterialData& material : scene.materials())
        if (optics::material_has_temperature(material))
            return;
    // Reached only when there are no per-primitive temperatures and no material has one.
    throw std::runtime_error("run_energy_balance: a longwave run (band_type 1) needs temperatures: set per-primitive "
                             "temperatures, or give a material a temperature");
}

} // namespace

// Links the given ray-generation group with the shared miss and hit groups, so it can run only
// after init_eb_pipeline has created eb.miss and eb.hit; the single and multiband pipelines differ
// only in their raygen group.
PipelineHandle Simulator::link_eb_pipeline(OptixProgramGroup raygen, const char* label, const char* stack_label) {
    const std::array<OptixProgramGroup, 3> linked = {raygen, eb.miss.get(), eb.hit.get()};
    return link_pipeline(linked.data(), linked.size(), 1, label, stack_label);
}

// Does nothing once built; built is set only after every step succeeds, so an exception anywhere
// leaves it false and the next call starts again from release().
void Simulator::init_eb_pipeline() {
    if (eb.built)
        return;
    if (!initialized)
        init();
    // A second attempt after a failure starts from nothing: the pipelines linking the old
    // groups go before them.
    eb.release();
    // One module supplies all three entry points: raygen, miss and closest hit.
    eb.module = create_module(read_ptx("raygen_eb_rrt"), "raygen_eb_rrt");
    eb.raygen = create_group(program(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, eb.module, "__raygen__eb_rrt"),
                             "pg_raygen_eb");
    eb.miss = create_group(program(OPTIX_PROGRAM_GROUP_KIND_MISS, eb.module, "__miss__eb_rrt"), "pg_miss_eb");
    eb.hit = create_group(program(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, eb.module, "__closesthit__eb_rrt"),
                          "pg_hit_eb");
    eb.pipeline = link_eb_pipeline(eb.raygen, "pipeline_eb", "stack_eb");
    eb.built = true;
}

// Builds on the single-band module, miss and hit groups, so it calls init_eb_pipeline first; only
// the multiband raygen group and its pipeline are added.
void Simulator::init_eb_mb_pipeline() {
    if (eb.built_mb)
        return;
    init_eb_pipeline();
    // The old multiband pipeline goes before its raygen group is replaced, because that pipeline
    // links the group.
    eb.pipeline_mb.reset();
    eb.raygen_mb = create_group(program(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, eb.module, "__raygen__eb_rrt_multiband"),
                                "pg_raygen_eb_mb");
    eb.pipeline_mb = link_eb_pipeline(eb.raygen_mb, "pipeline_eb_mb", "stack_eb_mb");
    eb.built_mb = true;
}

// Rebuilt on every run from the scene's current meshes; the table and its three buffers are
// cleared first, so a failure midway leaves no table pointing at freed records.
void Simulator::build_sbt_eb(const SceneManager& scene) {
    eb.sbt = OptixShaderBindingTable{};
    eb.sbt_raygen.reset();
    eb.sbt_miss.reset();
    eb.sbt_hitgroup.reset();
    upload_raygen(eb.sbt_raygen, eb.raygen, "sbt rg eb", "sbt rg eb up");

    MissRecord miss{};
    check_optix(optixSbtRecordPackHeader(eb.miss, miss.header), "sbt miss eb");
    upload_record(eb.sbt_miss, &miss, 1, "sbt miss eb", "sbt miss eb up");

    // One hit record per entry that mesh_hit_records returns; that count, and one miss record, are
    // the counts shader_table is given.
    const std::vector<HitGroupRecord> hit = run_detail::mesh_hit_records(scene, eb.hit, "sbt hg eb");
    upload_record(eb.sbt_hitgroup, hit.data(), hit.size(), "sbt hg eb", "sbt hg eb up");
    eb.sbt = run_detail::shader_table(eb.sbt_raygen, eb.sbt_miss, 1, eb.sbt_hitgroup, hit.size());
}

// The multiband table is a copy of the single-band one with only raygenRecord swapped, so both
// share the miss and hit buffers; any call to build_sbt_eb frees those buffers, which is why this
// rebuilds both together.
void Simulator::build_sbt_eb_mb(const SceneManager& scene) {
    build_sbt_eb(scene);
    // Cleared first because upload_raygen frees the old multiband raygen buffer that the previous
    // table still points at.
    eb.sbt_mb = OptixShaderBindingTable{};
    upload_raygen(eb.sbt_raygen_mb, eb.raygen_mb, "sbt rg eb_mb", "sbt rg eb_mb up");
    // Copying the whole table takes the new miss and hitgroup addresses and counts from
    // build_sbt_eb.
    eb.sbt_mb = eb.sbt;
    eb.sbt_mb.raygenRecord = eb.sbt_raygen_mb.address();
}

// Allocates the shared work buffers only when no parameter buffer exists yet, sized for one ray
// and at least one band; max keeps a zero-band scene at 1.
void Simulator::ensure_params_buffer(const SceneManager& scene) {
    if (!d_params)
        allocate_buffers(1, std::max(1, scene.get_scene_data().num_bands));
}

// The RunHold lasts the whole call; the order is pipeline and table, checks, buffers, launch,
// device sync, then download.
void Simulator::run_energy_balance(SceneManager& scene, const EnergyBalanceParams& params, std::vector<float>& top,
                                   std::vector<float>& bot) {
    const RunHold hold(*this, scene, "run_energy_balance");
    check_run_start(scene, "Scene not built. Call scene.build() first.");
    if (!initialized)
        init();
    init_eb_pipeline();
    build_sbt_eb(scene);

    // Both an empty instance table and a primitive count below 1 are refused before anything is
    // allocated for results.
    const int n = scene.n_primitives();
    if (scene.instance_prim_offsets.empty() || n < 1)
        throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    if (params.n_samples < 1)
        throw std::runtime_error("run_energy_balance: n_samples must be > 0");
    // The device reads anything but 1 as shortwave: another value would give a plausible answer.
    if (params.band_type != 0 && params.band_type != 1)
        throw std::runtime_error("run_energy_balance: band_type must be 0 (shortwave) or 1 (longwave), got " +
                                 std::to_string(params.band_type));
    // Albedos count as given only with a non-null pointer and a positive count; a null pointer or
    // a count of 0 or less passes nullptr to the device.
    const bool albedos = params.sw_albedos != nullptr && params.num_sw_albedos > 0;
    // The device reads one albedo per primitive: any other length would be read past or short.
    if (albedos && params.num_sw_albedos != n)
        throw std::runtime_error("run_energy_balance: sw_albedos must have n_primitives = " + std::to_string(n) +
                                 " values, got " + std::to_string(params.num_sw_albedos));
    // Each light amount is checked separately, so the error names the one that failed.
    backend::require_light_amount(params.sun_irradiance, "run_energy_balance: sun_irradiance");
    backend::require_light_amount(params.sky_diffuse_radiance, "run_energy_balance: sky_diffuse_radiance");
    backend::require_light_amount(params.sky_lw_radiance, "run_energy_balance: sky_lw_radiance");
    // Only longwave runs need temperatures: the scene's own refusal message comes first, then the
    // check that some face has a temperature at all.
    if (params.band_type == 1) {
        // A temperature that is no temperature first: a NaN or negative one also reads as none.
        if (const std::string refusal = thermal_values::longwave_refusal(scene); !refusal.empty())
            throw std::invalid_argument("run_energy_balance: " + refusal);
        require_longwave_temperatures(scene);
    }
    // A zero or non-finite sun has no direction to trace shadow rays along.
    const float3 sun = backend::unit_direction({params.sun_dir_x, params.sun_dir_y, params.sun_dir_z},
                                               "run_energy_balance: sun direction");

    const auto count = static_cast<std::size_t>(n);
    EnergyBalanceBuffers& b = eb_buffers;
    // The top and bottom buffers are reset and reallocated together when either is missing or the
    // primitive count has changed, so they always hold the same count of doubles.
    if (!b.top.buffer || !b.bot.buffer || b.top.count != count || b.bot.count != count) {
        b.top.reset();
        b.bot.reset();
        b.top.realloc(count, sizeof(double), "eb top alloc");
        b.bot.realloc(count, sizeof(double), "eb bot alloc");
    }
    // Zeroed on every run, including reused buffers, because the device adds its sums into them.
    zero(b.top, "eb top zero");
    zero(b.bot, "eb bot zero");
    ensure_params_buffer(scene);
    // Uploaded only with albedos; num_sw_albedos already equals n here, so the buffer holds one
    // float per primitive.
    if (albedos) {
        b.sw_albedos.realloc(static_cast<std::size_t>(params.num_sw_albedos), sizeof(float), "eb sw_albedos alloc");
        upload(b.sw_albedos, params.sw_albedos, "eb sw_albedos upload");
    }

    LaunchParams lp;
    // Zero-filling leaves every field not set below null or zero for the device, including all of
    // the multiband fields.
    std::memset(&lp, 0, sizeof lp);
    lp.scene = scene.get_scene_data();
    lp.frame_index = 0;
    lp.eb_band_type = params.band_type;
    lp.eb_samples = params.n_samples;
    lp.eb_sun_irradiance = params.sun_irradiance;
    lp.eb_sky_diffuse_radiance = params.sky_diffuse_radiance;
    lp.eb_sky_lw_radiance = params.sky_lw_radiance;
    lp.sun_direction = sun;
    lp.eb_top = b.top.doubles();
    // The bottom buffer is still allocated and zeroed, but without two_sided the device gets
    // nullptr and bot comes back empty.
    lp.eb_bot = params.two_sided ? b.bot.doubles() : nullptr;
    lp.eb_sw_albedos = albedos ? b.sw_albedos.floats() : nullptr;

    // The grid is the largest mesh's triangle count by the instance count by samples; for meshes
    // of 100 and 40 triangles, 3 instances and 8 samples, the launch is 100 × 3 × 8 = 2400
    // threads.
    const int width = scene.max_mesh_triangles;
    const int height = scene.lookup_num_instances;
    if (width == 0 || height == 0)
        throw std::runtime_error("EB RRT: scene has no geometry. Call scene.build() first.");
    launch_grid(eb.pipeline, context.stream, eb.sbt, lp, static_cast<std::uint32_t>(width),
                static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(params.n_samples),
                "run_energy_balance: the largest mesh's triangle count", "params eb", "launch eb");
    // The whole device is synchronized before the sums are read back.
    check_cuda(cudaDeviceSynchronize(), "sync eb");

    top = download_sums(b.top, count, "download eb top");
    if (params.two_sided)
        bot = download_sums(b.bot, count, "download eb bot");
    else
        bot.clear();
}

// The public entry takes the RunHold once, so the inner function can call itself for each band
// batch without taking it again.
void Simulator::run_energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                             std::vector<float>& top, std::vector<float>& bot,
                                             std::vector<float>& sunlit_fraction) {
    const RunHold hold(*this, scene, "run_energy_balance_multiband");
    energy_balance_multiband(scene, params, top, bot, sunlit_fraction);
}

void Simulator::energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                         std::vector<float>& top, std::vector<float>& bot,
                                         std::vector<float>& sunlit_fraction) {
    check_run_start(scene, "Scene not built. Call scene.build() first.");
    if (!initialized)
        init();
    init_eb_mb_pipeline();
    build_sbt_eb_mb(scene);

    // Unlike run_energy_balance, this path checks the pipeline, table and inputs in a form shared
    // by the batch calls, which repeat all of it.
    const int n = scene.n_primitives();
    const int bands = params.n_bands;
    if (scene.instance_prim_offsets.empty() || n < 1)
        throw std::runtime_error("run_energy_balance_multiband: scene has 0 primitives");
    if (bands < 1)
        throw std::runtime_error("run_energy_balance_multiband: n_bands must be > 0");
    if (params.n_samples < 1)
        throw std::runtime_error("run_energy_balance_multiband: n_samples must be > 0");
    if (params.max_depth < 1)
        throw std::runtime_error("run_energy_balance_multiband: max_depth must be > 0");
    const auto per_band = static_cast<std::size_t>(n);
    // Results are band-major: each band's n primitive values are contiguous, so 3 bands over 1000
    // primitives give 3000 values, with band 2 starting at 2000.
    const std::size_t values = static_cast<std::size_t>(bands) * per_band;
    // The clamp with max(..., 0) stops a negative count from wrapping to a huge size_t; the length
    // is checked only when a table is given.
    if (params.sky_directional_table != nullptr &&
        static_cast<std::size_t>(std::max(params.num_sky_directional, 0)) !=
            static_cast<std::size_t>(bands) * kDirectionalCells)
        throw std::runtime_error("run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values");
    const auto band_count = static_cast<std::size_t>(bands);
    backend::require_light_amounts(params.sun_irradiance, band_count, "run_energy_balance_multiband: sun_irradiance");
    backend::require_light_amounts(params.sky_diffuse_radiance, band_count,
                                   "run_energy_balance_multiband: sky_diffuse_radiance");
    backend::require_light_amounts(params.sky_directional_table, band_count * kDirectionalCells,
                                   "run_energy_balance_multiband: sky_directional_table");
    if (params.sw_albedos != nullptr && static_cast<std::size_t>(std::max(params.num_sw_albedos, 0)) != values)
        throw std::runtime_error("run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values");
    // Counts how many of the three optics arrays are given, which must be all or none: two given,
    // or three with the wrong length, throws.
    const int split = (params.sw_reflectance != nullptr) + (params.sw_back_reflectance != nullptr) +
                      (params.sw_transmittance != nullptr);
    if (split != 0 && (split != 3 || static_cast<std::size_t>(std::max(params.num_sw_optics, 0)) != values))
        throw std::runtime_error("run_energy_balance_multiband: split optics require front reflectance, back "
                                 "reflectance, and transmittance arrays with n_bands * n_primitives values");
    const float3 sun = backend::unit_direction({params.sun_dir_x, params.sun_dir_y, params.sun_dir_z},
                                               "run_energy_balance_multiband: sun direction");

    // Full-size outputs are zero-filled first and each batch's block is copied in; every batch has
    // at most 64 bands, so the recursive call takes the direct path below.
    if (bands > kMaxLaunchBands) {
        top.assign(values, 0.0f);
        if (params.two_sided)
            bot.assign(values, 0.0f);
        else
            bot.clear();
        for (int b0 = 0; b0 < bands; b0 += kMaxLaunchBands) {
            const int c = std::min(kMaxLaunchBands, bands - b0);
            const auto first = static_cast<std::size_t>(b0);
            const std::size_t skip = first * per_band;
            // A null input stays null in the batch instead of being offset.
            const auto slice = [&](const float* p, std::size_t offset) { return p != nullptr ? p + offset : nullptr; };
            EnergyBalanceMultibandParams batch = params;
            batch.n_bands = c;
            batch.sun_irradiance = slice(params.sun_irradiance, first);
            batch.sky_diffuse_radiance = slice(params.sky_diffuse_radiance, first);
            batch.sky_directional_table = slice(params.sky_directional_table, first * kDirectionalCells);
            // Counts are recomputed for the batch so that the recursive call's length checks hold;
            // with no table the count becomes 0.
            batch.num_sky_directional = params.sky_directional_table != nullptr ? c * static_cast<int>(kDirectionalCells) : 0;
            batch.sw_albedos = slice(params.sw_albedos, skip);
            batch.num_sw_albedos = params.sw_albedos != nullptr ? static_cast<int>(c * per_band) : 0;
            batch.sw_reflectance = slice(params.sw_reflectance, skip);
            batch.sw_back_reflectance = slice(params.sw_back_reflectance, skip);
            batch.sw_transmittance = slice(params.sw_transmittance, skip);
            batch.num_sw_optics = split != 0 ? static_cast<int>(c * per_band) : 0;
            std::vector<float> batch_top, batch_bot, batch_sunlit;
            energy_balance_multiband(scene, batch, batch_top, batch_bot, batch_sunlit);
            // For 150 bands the batch at b0 = 128 has c = 22 and copies 22 × n values, starting at
            // 128 × n.
            std::copy(batch_top.begin(), batch_top.end(), top.begin() + static_cast<std::ptrdiff_t>(skip));
            if (params.two_sided)
                std::copy(batch_bot.begin(), batch_bot.end(), bot.begin() + static_cast<std::ptrdiff_t>(skip));
            // Sunlight reaches a face the same way in every band: the first batch's answer stands.
            if (b0 == 0)
                sunlit_fraction = std::move(batch_sunlit);
        }
        return;
    }

    // Direct path: the tallies are resized to bands × n doubles and zeroed on every run, while the
    // sunlit fraction holds one double per primitive rather than per band.
    EnergyBalanceBuffers& b = eb_buffers;
    b.mb_top.realloc(values, sizeof(double), "eb_mb top alloc");
    b.mb_bot.realloc(values, sizeof(double), "eb_mb bot alloc");
    zero(b.mb_top, "eb_mb top zero");
    zero(b.mb_bot, "eb_mb bot zero");
    b.mb_sunlit_fraction.realloc(per_band, sizeof(double), "eb_mb sunlit fraction alloc");
    zero(b.mb_sunlit_fraction, "eb_mb sunlit fraction zero");
    // The sun and sky buffers are reallocated together, only when either is missing or the band
    // count has changed.
    if (!b.mb_sun.buffer || !b.mb_sky.buffer || b.mb_sun.count != band_count || b.mb_sky.count != band_count) {
        b.mb_sun.reset();
        b.mb_sky.reset();
        b.mb_sun.realloc(band_count, sizeof(float), "eb_mb sun_irr alloc");
        b.mb_sky.realloc(band_count, sizeof(float), "eb_mb sky_diff alloc");
    }
    fill(b.mb_sun, params.sun_irradiance, "eb_mb sun_irr upload", "eb_mb sun_irr zero");
    fill(b.mb_sky, params.sky_diffuse_radiance, "eb_mb sky_diff upload", "eb_mb sky_diff zero");

    const bool directional = params.sky_directional_table != nullptr;
    if (directional) {
        b.directional_sky.realloc(static_cast<std::size_t>(params.num_sky_directional), sizeof(float),
                                  "eb_mb directional sky alloc");
        upload(b.directional_sky, params.sky_directional_table, "eb_mb directional sky upload");
    }
    const bool albedos = params.sw_albedos != nullptr && params.num_sw_albedos > 0;
    if (albedos) {
        b.mb_sw_albedos.realloc(values, sizeof(float), "eb_mb sw_albedos alloc");
        upload(b.mb_sw_albedos, params.sw_albedos, "eb_mb sw_albedos upload");
    }
    // True only when all three arrays were given, since the earlier check refuses one or two.
    const bool optics = split == 3;
    if (optics) {
        if (!b.mb_reflectance.buffer || !b.mb_back_reflectance.buffer || !b.mb_transmittance.buffer ||
            b.mb_reflectance.count != values) {
            b.mb_reflectance.reset();
            b.mb_back_reflectance.reset();
            b.mb_transmittance.reset();
            b.mb_reflectance.realloc(values, sizeof(float), "eb_mb sw_reflectance alloc");
            b.mb_back_reflectance.realloc(values, sizeof(float), "eb_mb sw_back_reflectance alloc");
            b.mb_transmittance.realloc(values, sizeof(float), "eb_mb sw_transmittance alloc");
        }
        upload(b.mb_reflectance, params.sw_reflectance, "eb_mb sw_reflectance upload");
        upload(b.mb_back_reflectance, params.sw_back_reflectance, "eb_mb sw_back_reflectance upload");
        upload(b.mb_transmittance, params.sw_transmittance, "eb_mb sw_transmittance upload");
    }
    ensure_params_buffer(scene);

    LaunchParams lp;
    std::memset(&lp, 0, sizeof lp);
    lp.scene = scene.get_scene_data();
    lp.frame_index = 0;
    // Multiband launches always use band type 0.
    lp.eb_band_type = 0;
    lp.eb_samples = params.n_samples;
    lp.sun_direction = sun;
    lp.mb_n_bands = bands;
    lp.mb_sun_irradiance = b.mb_sun.floats();
    lp.mb_sky_diffuse_radiance = b.mb_sky.floats();
    lp.mb_sky_directional_table = directional ? b.directional_sky.floats() : nullptr;
    lp.mb_top = b.mb_top.doubles();
    lp.mb_bot = params.two_sided ? b.mb_bot.doubles() : nullptr;
    lp.mb_sunlit_fraction = b.mb_sunlit_fraction.doubles();
    lp.mb_sw_albedos = albedos ? b.mb_sw_albedos.floats() : nullptr;
    lp.mb_sw_reflectance = optics ? b.mb_reflectance.floats() : nullptr;
    lp.mb_sw_back_reflectance = optics ? b.mb_back_reflectance.floats() : nullptr;
    lp.mb_sw_transmittance = optics ? b.mb_transmittance.floats() : nullptr;
    lp.mb_max_depth = params.max_depth;

    const int width = scene.max_mesh_triangles;
    const int height = scene.lookup_num_instances;
    if (width == 0 || height == 0)
        throw std::runtime_error("EB multiband RRT: scene has no geometry. Call scene.build() first.");
    launch_grid(eb.pipeline_mb, context.stream, eb.sbt_mb, lp, static_cast<std::uint32_t>(width),
                static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(params.n_samples),
                "run_energy_balance_multiband: the largest mesh's triangle count", "params eb_mb", "launch eb_mb");
    check_cuda(cudaDeviceSynchronize(), "sync eb_mb");

    // Tallies are read back as bands × n floats, in the same band-major layout.
    top = download_sums(b.mb_top, values, "download eb_mb top");
    if (params.two_sided)
        bot = download_sums(b.mb_bot, values, "download eb_mb bot");
    else
        bot.clear();
    // The sunlit fraction comes back as one value per primitive.
    sunlit_fraction = download_sums(b.mb_sunlit_fraction, per_band, "download eb_mb sunlit fraction");
}

} // namespace dorv
