// Passive and active microwave runs: one launch over the sensor's pixels with the microwave
// pipelines, per-material device records with their look-up tables, and a generator per pixel
// that persists while the film keeps its size.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/number_text.h"
#include "microwave/vegetation_checks.h"
#include "optix/checks.h"
#include "optix/int32_count.h"
#include "optix/simulator.h"
#include "optix/simulator_internal.h"

namespace dorv {

namespace mw {

// Counts the cells of the Mueller table's three axes, multiplied in 64 bits; a dimension at or
// below 0 counts as 0. For example, dims (10, 20, 36) give 7200 cells, and each cell later takes
// 16 floats (64 bytes).
std::uint64_t mueller_entries(const MwMaterialParams& m) {
    std::uint64_t entries = 1;
    for (const std::int32_t d : m.lut_dims)
        entries *= static_cast<std::uint64_t>(d > 0 ? d : 0);
    return entries;
}

// Only vegetation and trunks can carry a Mueller table. A soil's `mueller_lut` is ignored even
// when filled. pack_material and run_microwave both decide with this, so the record's dimensions
// and the uploaded buffers agree.
bool has_mueller_table(const MwMaterialParams& m) {
    return (m.kind == kMwVegetation || m.kind == kMwTrunk) && !m.mueller_lut.empty();
}

// Only trunks can carry a specular table. Once check_material has passed, a trunk with a non-empty
// `specular_mueller` always has `n_specular` of at least 1.
bool has_specular_table(const MwMaterialParams& m) {
    return m.kind == kMwTrunk && !m.specular_mueller.empty() && m.n_specular > 0;
}

namespace {

// Prefix for every material refusal; `index` is the position in `params.materials`, so the message
// points at the caller's entry.
std::string material_name(std::size_t index) { return "microwave material " + std::to_string(index); }

// `expected` is 64-bit so that a large product of dimensions is compared without narrowing. `dims`
// only shapes the message.
void check_table_size(const std::vector<float>& values, std::uint64_t expected, std::size_t index,
                      const char* table, const std::string& dims) {
    if (values.size() != expected)
        throw std::invalid_argument(material_name(index) + ": " + table + " holds " + std::to_string(values.size()) +
                                    " values; its dimensions " + dims + " need " + std::to_string(expected));
}

// An empty refusal from `mueller_table_refusal` means the values are accepted; any other text
// becomes the exception message.
void check_mueller_values(const std::vector<float>& values, std::size_t index, const char* table) {
    if (const std::string refusal = microwave::mueller_table_refusal(values, table); !refusal.empty())
        throw std::invalid_argument(material_name(index) + ": " + refusal);
}

} // namespace

// Throws `std::invalid_argument` naming the material's index when the material cannot be used at
// `frequency` in the given mode. Soils return after their parameter check. Trunks go through their
// parameter check and then the table checks. Kinds other than soil, vegetation and trunk pass
// unchecked.
void check_material(const MwMaterialParams& m, std::size_t index, float frequency, bool active) {
    if (m.kind == kMwSoil) {
        // The passive walk reads the semi-empirical model for id 2; the radar walk's soils (their
        // backscatter, coherent reflection and the trunk-ground bounce) read the Hallikainen fit.
        const std::string refusal = microwave::soil_parameters_refusal(m.params.data(), frequency, active);
        if (!refusal.empty())
            throw std::invalid_argument(material_name(index) + ": " + refusal);
        return;
    }
    if (m.kind == kMwTrunk) {
        // The radar walk sums the cylinder series of every trunk it meets (the trunk-ground
        // bounce); the passive walk reads a trunk's wood only where no specular table replaces it,
        // and any thickness has an emission.
        using microwave::TrunkUse;
        // Active runs check trunks for the bounce. Passive runs check for the specular table when
        // one will replace the wood, and for the wood surface otherwise.
        const TrunkUse use = active ? TrunkUse::Bounce
                                    : has_specular_table(m) ? TrunkUse::SpecularTable : TrunkUse::WoodSurface;
        const std::string refusal = microwave::trunk_parameters_refusal(m.params.data(), frequency, use);
        if (!refusal.empty())
            throw std::invalid_argument(material_name(index) + ": " + refusal);
    }
    // Soils have already returned, so this only lets kinds without tables out.
    if (m.kind != kMwVegetation && m.kind != kMwTrunk)
        return;
    // An empty Mueller table is allowed. The material then has no table on the device, and its
    // dimensions stay 0 in pack_material.
    if (!m.mueller_lut.empty()) {
        const auto [n_cti, n_cts, n_dphi] = m.lut_dims;
        const std::string dims = "(" + std::to_string(n_cti) + ", " + std::to_string(n_cts) + ", " +
                                 std::to_string(n_dphi) + ")";
        // Checked before the sizes, so that a zero or negative dimension gets its own message
        // rather than a size mismatch.
        if (n_cti < 1 || n_cts < 1 || n_dphi < 1)
            throw std::invalid_argument(material_name(index) + ": a Mueller table needs dimensions of at least 1, got " +
                                        dims);
        // With dims (10, 20, 36): `mueller_lut` needs 16 x 7200 = 115200 values, `cdf_cts` needs
        // 10 x 20 = 200, and `cdf_dphi` needs 7200.
        const std::uint64_t entries = mueller_entries(m);
        check_table_size(m.mueller_lut, 16 * entries, index, "mueller_lut", dims + " x 16");
        check_mueller_values(m.mueller_lut, index, "mueller_lut");
        check_table_size(m.cdf_cts, static_cast<std::uint64_t>(n_cti) * static_cast<std::uint64_t>(n_cts), index,
                         "cdf_cts", "(" + std::to_string(n_cti) + ", " + std::to_string(n_cts) + ")");
        check_table_size(m.cdf_dphi, entries, index, "cdf_dphi", dims);
        // The device addresses entries with 32-bit indices.
        int32_count(16 * entries, "Mueller table values");
    }
    // A specular table on any kind other than a trunk is never checked and never uploaded.
    if (m.kind == kMwTrunk && !m.specular_mueller.empty()) {
        if (m.n_specular < 1)
            throw std::invalid_argument(material_name(index) + ": specular_mueller holds " +
                                        std::to_string(m.specular_mueller.size()) + " values but n_specular is " +
                                        std::to_string(m.n_specular));
        // One 16-value matrix per specular entry; `n_specular` = 3 needs 48 values.
        check_table_size(m.specular_mueller, 16 * static_cast<std::uint64_t>(m.n_specular), index,
                         "specular_mueller", "(" + std::to_string(m.n_specular) + ") x 16");
        check_mueller_values(m.specular_mueller, index, "specular_mueller");
    }
}

// Builds the device record from the host parameters. The table pointers are left null here;
// run_microwave fills them after it uploads the tables.
MwMaterialData pack_material(const MwMaterialParams& m) {
    MwMaterialData d;
    // Zeroed first, so parameters a kind does not use, and the dimensions of absent tables, read 0
    // on the device.
    std::memset(&d, 0, sizeof d);
    d.kind = m.kind;
    if (m.kind == kMwSoil) {
        // Soil layout: `params[0..7]` go straight across, 8 becomes `param8`, 9 the model id, and
        // 10 and 11 take defaults.
        for (int i = 0; i < 8; ++i)
            d.params[i] = m.params[static_cast<std::size_t>(i)];
        d.soil.param8 = m.params[8];
        // Truncation toward zero: 2.7 becomes 2 and -0.5 becomes 0.
        d.soil.model_id = static_cast<std::int32_t>(std::trunc(m.params[9])); // checked to fit
        // Only a value at or below 0 takes the default: a NaN stays NaN, so the soil has no answer
        // rather than the answer for a default roughness.
        d.soil.rms_height = m.params[10] <= 0.0f ? kDefaultRmsHeight : m.params[10];
        // Same rule as the roughness: only a value at or below 0 takes the default, and NaN passes
        // through unchanged.
        d.soil.param11 = m.params[11] <= 0.0f ? kDefaultSoilParam11 : m.params[11];
    } else if (m.kind == kMwVegetation || m.kind == kMwTrunk) {
        // Trunks copy 7 parameters, vegetation 8; the rest stay at 0 from the memset.
        const int used = m.kind == kMwTrunk ? 7 : 8;
        for (int i = 0; i < used; ++i)
            d.params[i] = m.params[static_cast<std::size_t>(i)];
        // The dimensions are copied only when the table will actually be uploaded, so a record
        // never claims a table that has no pointer.
        if (has_mueller_table(m)) {
            d.table.n_cti = m.lut_dims[0];
            d.table.n_cts = m.lut_dims[1];
            d.table.n_dphi = m.lut_dims[2];
        }
        if (has_specular_table(m))
            d.table.n_specular = m.n_specular;
    }
    return d;
}

// Both seed values are linear in the pixel index, so seeding is deterministic and differs per
// pixel. Pixel 0 gets (31, 7); pixel 1 gets (48, 20).
RNG seed_pixel_rng(std::uint64_t pixel) { return optics::pcg32_seed(17 * pixel + 31, 7 + 13 * pixel); }

} // namespace mw

namespace {

// One hit record per pixel; the hits buffer is sized `pixels * kHitRecordBytes`.
constexpr std::size_t kHitRecordBytes = sizeof(MwHitRecord);

// Text for every refusal, allocation, upload and CUDA call of one run mode, so a failure names
// both the run and the step. `run` prefixes every refusal.
struct Labels {
    const char* run;
    const char* film;
    const char* hits;
    const char* rngs;
    const char* rngs_up;
    const char* film_zero;
    const char* mueller;
    const char* cdf_cts;
    const char* cdf_dphi;
    const char* mueller_up;
    const char* cdf_cts_up;
    const char* cdf_dphi_up;
    const char* specular;
    const char* specular_up;
    const char* mats;
    const char* mats_up;
    const char* map;
    const char* map_up;
    const char* params;
    const char* params_up;
    const char* launch;
    const char* sync;
    const char* download;
};

// Aggregate initialization is positional, so these strings must follow the field order of Labels
// exactly.
constexpr Labels kPassive = {"simulate_microwave", "mw film", "mw hits", "mw rngs", "mw rngs up", "mw film zero",
                             "mw mueller lut", "mw cdf cts", "mw cdf dphi", "mw lut up", "mw cct up", "mw cph up",
                             "mw specular lut", "mw specular up", "mw mats", "mw mats up", "mw map", "mw map up",
                             "mw params", "mw params up", "launch mw", "sync mw", "download mw"};

constexpr Labels kActive = {"simulate_active_microwave", "mw active film", "mw active hits", "mw active rngs",
                            "mw active rngs up", "mw active film zero", "mw active lut M", "mw active lut Cct",
                            "mw active lut Cph", "mw active lut M up", "mw active lut Cct up", "mw active lut Cph up",
                            "mw active specular lut", "mw active specular up", "mw active mats", "mw active mats up",
                            "mw active map", "mw active map up", "mw active params", "mw active params up",
                            "launch mw active", "sync mw active", "download mw active"};

// Every parameter refusal is a `std::invalid_argument` prefixed with the run's name, such as
// "simulate_microwave: ".
void refuse(const Labels& labels, const std::string& text) {
    throw std::invalid_argument(std::string(labels.run) + ": " + text);
}

// Everything the run checks before it touches the device, in this order.
void check_microwave_params(const Simulator::MicrowaveParams& p, bool active, const Labels& labels) {
    if (const std::string refusal = microwave::frequency_refusal(p.frequency); !refusal.empty())
        refuse(labels, refusal);
    // The active run accepts 1 or 4 channels; the passive run also accepts 2.
    const bool channels_ok = active ? (p.n_channels == 1 || p.n_channels == 4)
                                    : (p.n_channels == 1 || p.n_channels == 2 || p.n_channels == 4);
    if (!channels_ok)
        refuse(labels, std::string("n_channels must be ") +
                           (active ? "1 (total power) or 4 (HH, HV, VH, VV)"
                                   : "1 (total), 2 (H and V) or 4 (full Stokes)") +
                           ", got " + std::to_string(p.n_channels));
    if (p.spp < 1)
        refuse(labels, "spp must be at least 1, got " + std::to_string(p.spp));
    if (p.max_depth < 1)
        refuse(labels, "max_depth must be at least 1, got " + std::to_string(p.max_depth));
    if (const std::string refusal = microwave::atmosphere_tau_refusal(p.atm_tau, "atm_tau"); !refusal.empty())
        refuse(labels, refusal);
    if (const std::string refusal = microwave::air_temperature_refusal(p.air_temperature); !refusal.empty())
        refuse(labels, refusal);
    // A run without materials or without a map would leave the device reading whatever the
    // previous run uploaded.
    if (p.materials.empty())
        refuse(labels, "no microwave materials given: every surface would be transparent");
    if (p.material_map.empty())
        refuse(labels, "material_map is empty: no optical material has a microwave material");
    // Both counts must fit 32 bits: `num_materials` and `material_map_size` are stored as `int32`
    // in the launch parameters.
    int32_count(static_cast<std::uint64_t>(p.materials.size()), "microwave material count");
    int32_count(static_cast<std::uint64_t>(p.material_map.size()), "material_map entries");
    for (std::size_t i = 0; i < p.materials.size(); ++i)
        mw::check_material(p.materials[i], i, p.frequency, active);
    // Widened to 64 bits so the range test compares without narrowing the count.
    const auto count = static_cast<std::int64_t>(p.materials.size());
    // -1 marks an optical material with no microwave material. With 3 materials, the accepted
    // entries are -1, 0, 1 and 2.
    for (std::size_t k = 0; k < p.material_map.size(); ++k) {
        const int m = p.material_map[k];
        if (m < -1 || m >= count)
            refuse(labels, "material_map[" + std::to_string(k) + "] = " + std::to_string(m) +
                               " is neither -1 nor a microwave material index in [0, " + std::to_string(count) + ")");
    }
}

} // namespace

// Builds the passive pipeline at most once. Its miss and hit groups are shared with the active
// pipeline. `built` is set only after linking succeeds, so a throw leaves it false and the next
// call starts over.
void Simulator::init_mw_pipeline() {
    MicrowavePrograms& mw = mw_programs;
    if (mw.built)
        return;
    if (!initialized)
        init();
    // A second attempt after a failure starts from nothing.
    mw.release();
    // One module each for the passive ray generation, the closest-hit program and the miss
    // program.
    mw.module_passive = create_module(read_ptx("raygen_passive"), "raygen_passive");
    mw.module_hit = create_module(read_ptx("closesthit_mw"), "closesthit_mw");
    mw.module_miss = create_module(read_ptx("miss_mw"), "miss_mw");

    OptixProgramGroupDesc raygen{};
    raygen.kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    raygen.raygen.module = mw.module_passive.get();
    raygen.raygen.entryFunctionName = "__raygen__passive_mw";
    mw.group_passive = create_group(raygen, "pg_raygen_mw");
    OptixProgramGroupDesc miss{};
    miss.kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    miss.miss.module = mw.module_miss.get();
    miss.miss.entryFunctionName = "__miss__mw_radiance";
    mw.group_miss = create_group(miss, "pg_miss_mw");
    OptixProgramGroupDesc hit{};
    hit.kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
    hit.hitgroup.moduleCH = mw.module_hit.get();
    hit.hitgroup.entryFunctionNameCH = "__closesthit__mw_radiance";
    mw.group_hit = create_group(hit, "pg_hit_mw");

    // Links the passive ray-generation group with the shared miss and hit groups.
    mw.pipeline = link_mw_pipeline(mw.group_passive.get(), "pipeline_mw", "stack_mw");
    mw.built = true;
}

// Adds only the active ray-generation program. The miss and hit groups come from init_mw_pipeline,
// which is called first for that reason.
void Simulator::init_mw_active_pipeline() {
    MicrowavePrograms& mw = mw_programs;
    if (mw.active_built)
        return;
    if (!initialized)
        init();
    init_mw_pipeline();
    // Drops whatever an earlier failed attempt built, in the order pipeline, group, module, before
    // building again.
    mw.pipeline_active.reset();
    mw.group_active.reset();
    mw.module_active.reset();
    mw.module_active = create_module(read_ptx("raygen_active"), "raygen_active");
    OptixProgramGroupDesc raygen{};
    raygen.kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
    raygen.raygen.module = mw.module_active.get();
    raygen.raygen.entryFunctionName = "__raygen__active_mw";
    mw.group_active = create_group(raygen, "pg_raygen_mw_active");
    mw.pipeline_active = link_mw_pipeline(mw.group_active.get(), "pipeline_mw_active", "stack_mw_active");
    mw.active_built = true;
}

// Both microwave pipelines link one ray-generation group with the same miss group and hit group.
PipelineHandle Simulator::link_mw_pipeline(OptixProgramGroup raygen, const char* label, const char* stack_label) {
    const std::array<OptixProgramGroup, 3> linked = {raygen, mw_programs.group_miss.get(),
                                                      mw_programs.group_hit.get()};
    return link_pipeline(linked.data(), linked.size(), 2, label, stack_label);
}

// Rebuilt on every run, because the hit records come from the scene's meshes.
void Simulator::build_sbt_mw(const SceneManager& scene) {
    MicrowavePrograms& mw = mw_programs;
    mw.sbt = OptixShaderBindingTable{};
    // `sbt_active` is a copy of `sbt`, pointing at the miss and hit-group buffers freed just
    // below, so it is cleared as well. Only build_sbt_mw_active fills it again.
    mw.sbt_active = OptixShaderBindingTable{};
    mw.sbt_raygen.reset();
    mw.sbt_miss.reset();
    mw.sbt_hitgroup.reset();

    RayGenRecord raygen{};
    check_optix(optixSbtRecordPackHeader(mw.group_passive.get(), raygen.header), "sbt rg mw");
    mw.sbt_raygen.allocate(sizeof raygen, "sbt rg mw");
    mw.sbt_raygen.upload(&raygen, sizeof raygen, "sbt rg mw up");

    MissRecord miss{};
    check_optix(optixSbtRecordPackHeader(mw.group_miss.get(), miss.header), "sbt miss mw");
    // Rays that leave the scene read `kCosmicBackground` in all three background channels.
    miss.data.background[0] = miss.data.background[1] = miss.data.background[2] = kCosmicBackground;
    mw.sbt_miss.allocate(sizeof miss, "sbt miss mw");
    mw.sbt_miss.upload(&miss, sizeof miss, "sbt miss mw up");

    // One hit record per mesh, one miss record and one ray-generation record make up the table.
    const std::vector<HitGroupRecord> hit = run_detail::mesh_hit_records(scene, mw.group_hit.get(), "sbt hg mw");
    mw.sbt_hitgroup.allocate(hit.size() * sizeof(HitGroupRecord), "sbt hg mw");
    mw.sbt_hitgroup.upload(hit.data(), hit.size() * sizeof(HitGroupRecord), "sbt hg mw up");
    mw.sbt = run_detail::shader_table(mw.sbt_raygen, mw.sbt_miss, 1, mw.sbt_hitgroup, hit.size());
}

// Must run after build_sbt_mw in the same run: it copies `mw.sbt` and swaps in only the active
// ray-generation record.
void Simulator::build_sbt_mw_active(const SceneManager& scene) {
    static_cast<void>(scene); // the miss and hit-group records are those build_sbt_mw made
    MicrowavePrograms& mw = mw_programs;
    mw.sbt_active = OptixShaderBindingTable{};
    mw.sbt_raygen_active.reset();
    RayGenRecord raygen{};
    check_optix(optixSbtRecordPackHeader(mw.group_active.get(), raygen.header), "sbt rg mw active");
    mw.sbt_raygen_active.allocate(sizeof raygen, "sbt rg mw active");
    mw.sbt_raygen_active.upload(&raygen, sizeof raygen, "sbt rg mw active up");
    mw.sbt_active = mw.sbt;
    mw.sbt_active.raygenRecord = mw.sbt_raygen_active.address();
}

// Passive entry point: runs under a RunHold named for this run, then shares run_microwave with the
// active run.
std::vector<float> Simulator::simulate_microwave(SceneManager& scene, const MicrowaveParams& params) {
    const RunHold hold(*this, scene, "simulate_microwave");
    return run_microwave(scene, params, false);
}

std::vector<float> Simulator::simulate_active_microwave(SceneManager& scene, const MicrowaveParams& params) {
    const RunHold hold(*this, scene, "simulate_active_microwave");
    return run_microwave(scene, params, true);
}

// Returns `width * height * n_channels` floats copied from the device film. Parameters, scene and
// sensor are all checked before any pipeline, table or buffer is touched.
std::vector<float> Simulator::run_microwave(SceneManager& scene, const MicrowaveParams& params, bool active) {
    const Labels& labels = active ? kActive : kPassive;
    if (!scene.built)
        throw std::runtime_error("Scene not built. Call scene.build() first.");
    scene.check_device_current();
    check_microwave_params(params, active, labels);
    const SceneData checked = scene.get_scene_data();
    const int width = checked.sensor.width;
    const int height = checked.sensor.height;
    if (width <= 0 || height <= 0)
        refuse(labels, "the sensor's width and height must be > 0, got " + std::to_string(width) + "x" +
                           std::to_string(height));
    // The product is formed in 64 bits; a 1000 x 800 sensor gives 800000 pixels.
    const int pixels = int32_count(std::int64_t{width} * height, "microwave pixel count");
    // One launch covers the whole image.
    if (static_cast<std::uint64_t>(pixels) > max_launch_indices)
        refuse(labels, "a " + std::to_string(width) + "x" + std::to_string(height) + " sensor makes " +
                           std::to_string(pixels) + " launch indices, more than the " +
                           std::to_string(max_launch_indices) + " one launch may have");
    const int channels = params.n_channels;
    // The device addresses the film with 32-bit indices.
    const int film_values = int32_count(std::int64_t{pixels} * channels, "microwave film values");

    if (!initialized)
        init();
    init_mw_pipeline();
    build_sbt_mw(scene);
    if (active) {
        init_mw_active_pipeline();
        build_sbt_mw_active(scene);
    }

    const SceneData sd = scene.get_scene_data();
    MicrowaveBuffers& b = mw_buffers;
    const auto p64 = static_cast<std::size_t>(pixels);
    // The film, hits and generators are replaced only when the pixel count or channel count
    // changes, or when there is no film yet. A change of channels therefore also reseeds every
    // generator.
    if (pixels != b.pixels || channels != b.channels || !b.film) {
        b.film.reset();
        b.hits.reset();
        b.rngs.reset();
        // The counts are zeroed before allocating, so a failed allocation leaves them mismatched
        // and the next run allocates again.
        b.pixels = b.channels = 0;
        b.film.allocate(static_cast<std::size_t>(film_values) * sizeof(float), labels.film);
        b.hits.allocate(p64 * kHitRecordBytes, labels.hits);
        b.rngs.allocate(p64 * sizeof(RNG), labels.rngs);
        std::vector<RNG> seeds(p64);
        for (std::size_t i = 0; i < p64; ++i)
            seeds[i] = mw::seed_pixel_rng(i);
        b.rngs.upload(seeds.data(), p64 * sizeof(RNG), labels.rngs_up);
        b.pixels = pixels;
        b.channels = channels;
    }
    const std::size_t film_bytes = static_cast<std::size_t>(film_values) * sizeof(float);
    // Zeroed on every run, even when the buffers are reused, so one run's film never carries into
    // the next.
    check_cuda(cudaMemset(b.film.get(), 0, film_bytes), labels.film_zero);

    const std::size_t k = params.materials.size();
    std::vector<mw::MwMaterialData> records(k);
    for (std::size_t i = 0; i < k; ++i)
        records[i] = mw::pack_material(params.materials[i]);
    // The per-material table buffers are emptied and resized to `k` on every run, freeing the
    // previous run's tables. Slot i belongs to material i, and materials without tables keep empty
    // slots.
    for (std::vector<DeviceBuffer>* list : {&b.mueller, &b.cdf_cts, &b.cdf_dphi, &b.specular}) {
        list->clear();
        list->resize(k);
    }
    for (std::size_t i = 0; i < k; ++i) {
        const mw::MwMaterialParams& m = params.materials[i];
        if (mw::has_mueller_table(m)) {
            const std::uint64_t entries = mw::mueller_entries(m);
            // 64 bytes per cell is 16 floats. `cts_bytes` uses the vector's size, which
            // check_material has already tied to `n_cti * n_cts`.
            const std::size_t lut_bytes = entries * 64;
            const std::size_t cts_bytes = m.cdf_cts.size() * sizeof(float);
            const std::size_t dphi_bytes = entries * sizeof(float);
            b.mueller[i].allocate(lut_bytes, labels.mueller);
            b.cdf_cts[i].allocate(cts_bytes, labels.cdf_cts);
            b.cdf_dphi[i].allocate(dphi_bytes, labels.cdf_dphi);
            b.mueller[i].upload(m.mueller_lut.data(), lut_bytes, labels.mueller_up);
            b.cdf_cts[i].upload(m.cdf_cts.data(), cts_bytes, labels.cdf_cts_up);
            b.cdf_dphi[i].upload(m.cdf_dphi.data(), dphi_bytes, labels.cdf_dphi_up);
            // The device addresses go into the host records before the records are uploaded below.
            records[i].table.mueller_lut = b.mueller[i].as<float>();
            records[i].table.cdf_cts = b.cdf_cts[i].as<float>();
            records[i].table.cdf_dphi = b.cdf_dphi[i].as<float>();
        }
        if (mw::has_specular_table(m)) {
            const std::size_t bytes = static_cast<std::size_t>(m.n_specular) * 64;
            b.specular[i].allocate(bytes, labels.specular);
            b.specular[i].upload(m.specular_mueller.data(), bytes, labels.specular_up);
            records[i].table.specular_lut = b.specular[i].as<float>();
        }
    }
    // The material array is reallocated only when the material count changes, but it is uploaded
    // on every run.
    if (static_cast<int>(k) != b.material_count || !b.materials) {
        b.materials.reset();
        b.material_count = 0;
        b.materials.allocate(k * sizeof(mw::MwMaterialData), labels.mats);
        b.material_count = static_cast<int>(k);
    }
    b.materials.upload(records.data(), k * sizeof(mw::MwMaterialData), labels.mats_up);

    // The map is freed and uploaded again on every run; its length can differ between runs.
    b.map.reset();
    b.map.assign(params.material_map, labels.map, labels.map_up);

    // The launch-parameter buffer is allocated once and then reused by every later run.
    if (!b.params)
        b.params.allocate(sizeof(MwLaunchParams), labels.params);
    MwLaunchParams lp;
    // Zeroed so that any launch-parameter field not set below reads 0 on the device.
    std::memset(&lp, 0, sizeof lp);
    lp.film = b.film.as<float>();
    lp.width = width;
    lp.height = height;
    lp.n_channels = channels;
    lp.ias_handle = sd.ias_handle;
    lp.materials = b.materials.as<mw::MwMaterialData>();
    lp.num_materials = static_cast<std::int32_t>(k);
    lp.material_map_size = static_cast<std::int32_t>(params.material_map.size());
    lp.material_map = b.map.as<std::int32_t>();
    lp.frequency = params.frequency;
    // 299800000 is the speed of light in metres per second; a frequency of 1.4e9 gives about
    // 0.214.
    lp.wavelength = 299800000.0f / params.frequency;
    lp.air_temperature = params.air_temperature;
    // Without the atmosphere the device sees none: no attenuation, emission or sky brightness.
    lp.atm_tau = params.include_atmosphere ? params.atm_tau : 0.0f;
    lp.sensor = sd.sensor;
    lp.max_depth = params.max_depth;
    lp.spp = params.spp;
    lp.hits = b.hits.as<MwHitRecord>();
    lp.rngs = b.rngs.as<RNG>();
    lp.num_pixels = pixels;
    lp.scene_x_size = sd.scene_x_size;
    lp.scene_y_size = sd.scene_y_size;
    // The vertical range the device sees is the z extent of the scene's bounding box.
    lp.scene_top = sd.bbox_max.z;
    lp.scene_bottom = sd.bbox_min.z;
    lp.scene_extent = mw::scene_box_extent(sd.bbox_min, sd.bbox_max);
    lp.num_repetitions = sd.num_repetitions;
    b.params.upload(&lp, sizeof lp, labels.params_up);

    const MicrowavePrograms& mw = mw_programs;
    // One thread per pixel (`width` x `height` x 1). The pipeline and table are chosen by mode,
    // and the active table exists only because build_sbt_mw_active ran above.
    check_optix(optixLaunch(active ? mw.pipeline_active.get() : mw.pipeline.get(), context.stream, b.params.address(),
                            sizeof lp, active ? &mw.sbt_active : &mw.sbt, static_cast<unsigned int>(width),
                            static_cast<unsigned int>(height), 1),
                labels.launch);
    // Waits for the launch to finish before the film is copied back.
    check_cuda(cudaDeviceSynchronize(), labels.sync);

    std::vector<float> film(static_cast<std::size_t>(film_values));
    check_cuda(cudaMemcpy(film.data(), b.film.get(), film_bytes, cudaMemcpyDeviceToHost), labels.download);
    return film;
}

} // namespace dorv
