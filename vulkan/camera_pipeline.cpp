// The camera image of a Vulkan scene: checks, scene tables, the kept buffers, the pipeline per
// band-count class and the clear, dispatch and copy submissions.
#include "vulkan/camera_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "common/bsdf.h"
#include "common/checked_size.h"
#include "common/photon_arguments.h"
#include "common/rpv_albedo_table.h"
#include "common/spectral.h"
#include "common/spectral_reads.h"
#include "common/thermal_values.h"
#include "vulkan/check_vk.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"
#include "vulkan/scene_records.h"
#include "vulkan/shader_check.h"
#include "vulkan/submission_pacer.h"

namespace dorv::vulkan {

// Class i covers up to kOpticalBandCapacity[i] bands, and the first class large enough wins. The
// loop stops before the last class, so any count above 64 (even above 128) gets class 5; the band
// chunks in for_each_optical_dispatch cover what one class cannot hold. For example, 10 bands is
// not within 4 or 8 but is within 16, so it gets class 2. Zero or negative counts get class 0.
std::size_t optical_band_class(int num_bands) {
    for (std::size_t index = 0; index + 1 < kOpticalShaderClasses; ++index)
        if (num_bands <= kOpticalBandCapacity[index])
            return index;
    return kOpticalShaderClasses - 1;
}

// The name is built from the class's capacity, so class 3 gives "backward_optical_32.spv".
// band_class must be below kOpticalShaderClasses, because it indexes the capacity table unchecked.
std::string optical_shader_name(std::size_t band_class) {
    return "backward_optical_" + std::to_string(kOpticalBandCapacity[band_class]) + ".spv";
}

std::int64_t optical_rows_per_dispatch(std::int64_t width, std::int64_t height, std::int64_t bands,
                                       std::int64_t pass_samples) {
    // Bands count in groups of four, rounded up: 10 bands make 3 groups.
    const std::int64_t band_groups = (bands + 3) / 4;
    // The cost of one image row is at least 1, so a zero width cannot cause a division by zero
    // below.
    const std::int64_t per_row = std::max<std::int64_t>(1, width * band_groups * pass_samples);
    // The rows are the budget divided by the per-row cost, kept within [1, height]. For example,
    // width 1024, 10 bands and 16 samples cost 1024 * 3 * 16 = 49152 per row, and 4194304 / 49152
    // gives 85 rows. A height of 0 gives 0, and the caller's row loop then does nothing.
    return std::min(height, std::max<std::int64_t>(1, kDispatchBudget / per_row));
}

void for_each_optical_dispatch(int width, int height, int bands, int spp, std::size_t band_class,
                               std::uint32_t max_groups_x, std::uint32_t max_groups_y,
                               const std::function<void(const OpticalDispatch&)>& visit) {
    const WorkgroupTile tile = kOpticalTiles[band_class];
    const int capacity = kOpticalBandCapacity[band_class];
    // Within the device's workgroup counts; splitting rows or columns cannot change a pixel.
    const std::int64_t most_columns = std::int64_t(std::max(1u, max_groups_x)) * tile.x;
    // Workgroup rows are clamped to [1, kMaxDispatchGroupRows], times the tile height. With class
    // 5 (4x4 tiles) and a limit of 65535 or more, one dispatch can take up to 262140 image rows.
    const std::int64_t most_rows = std::int64_t(std::clamp(max_groups_y, 1u, kMaxDispatchGroupRows)) * tile.y;
    // For band counts within the class's capacity this runs once. For example, 200 bands in class
    // 5 give chunks starting at band 0 and band 128.
    for (int first_band = 0; first_band < bands; first_band += capacity) {
        for (int first_sample = 0; first_sample < spp; first_sample += kMaxSamplesPerPass) {
            // Sample passes take at most 16 samples each: spp 40 gives passes of 16, 16 and 8
            // starting at samples 0, 16 and 32.
            const int samples = std::min(kMaxSamplesPerPass, spp - first_sample);
            // Rows are worked out per pass because the last pass can have fewer samples and so may
            // fit more rows. The bands used are the call's total, not the chunk's.
            const std::int64_t rows =
                std::min(optical_rows_per_dispatch(width, height, bands, samples), most_rows);
            for (std::int64_t row = 0; row < height; row += rows) {
                // The last band of rows takes what is left: a height of 200 with 85 rows per
                // dispatch gives 85, 85 and 30.
                const std::int64_t row_count = std::min(rows, height - row);
                for (std::int64_t column = 0; column < width; column += most_columns) {
                    const std::int64_t columns = std::min(most_columns, width - column);
                    OpticalDispatch d;
                    d.first_band = first_band;
                    d.pass_first_sample = first_sample;
                    d.pass_samples = samples;
                    // These narrowing casts hold because row < height and column < width, both of
                    // which are int.
                    d.first_row = int(row);
                    d.row_count = int(row_count);
                    d.first_column = int(column);
                    // Workgroup counts round up, so the last group can extend past the columns or
                    // rows of the chunk. For example, 30 rows with a tile height of 8 give 4
                    // groups covering 32 rows; row_count travels with the dispatch to bound them.
                    d.groups_x = std::uint32_t((columns + tile.x - 1) / tile.x);
                    d.groups_y = std::uint32_t((row_count + tile.y - 1) / tile.y);
                    visit(d);
                }
            }
        }
    }
}

// Holds the whole plan at once; simulate_backward visits the dispatches one by one instead.
std::vector<OpticalDispatch> plan_optical_dispatches(int width, int height, int bands, int spp,
                                                     std::size_t band_class, std::uint32_t max_groups_x,
                                                     std::uint32_t max_groups_y) {
    std::vector<OpticalDispatch> plan;
    for_each_optical_dispatch(width, height, bands, spp, band_class, max_groups_x, max_groups_y,
                              [&](const OpticalDispatch& d) { plan.push_back(d); });
    return plan;
}

std::uint32_t spread_group_step(std::uint32_t groups) {
    // The golden-ratio fraction of the group count, rounded. For example, 10 groups give
    // round(6.18) = 6.
    const auto near = std::uint32_t(std::lround(double(groups) * 0.6180339887498949));
    // The coprime number nearest `near`: coprimes are dense, so the search ends within a few steps.
    for (std::uint32_t distance = 0; distance < groups; ++distance)
        for (const std::uint32_t step : {near - distance, near + distance})
            if (step >= 1 && step < groups && std::gcd(step, groups) == 1)
                return step;
    // Reached only for 0 or 1 groups, where no step lies in [1, groups). For 2 groups the loop
    // already returns 1.
    return 1; // one or two groups
}

namespace {

// The memory properties of the host-written tables and the readback buffer.
constexpr VkMemoryPropertyFlags kHostCoherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Host copies of the fifteen tables, in slot order (slots 7 and 8 hold the image).
struct OpticalTables : SceneTables {
    // The scene's spectral parameters, followed in thermal mode by the thermal wavelengths.
    std::vector<float> spectral;
    // Built once for the whole run, then overwritten field by field for each dispatch and slice.
    OpticalParams params;
    // The first primitive of each instance; there is one entry per instance.
    std::vector<int> instance_offsets;
    // A single 0 when the scene has no temperatures, so the buffer is never empty;
    // params.has_temperatures tells the shader which case applies.
    std::vector<float> temperatures;
    // A single 0 when there are no SIF spectra, in the same way as temperatures.
    std::vector<float> sif_spectra;
    std::vector<std::int32_t> albedo_first_rows; // of the RPV albedo table: a single -1 row without one
    std::vector<float> albedo_values;
};

// Comparisons with NaN are false, so a NaN extent or field of view is refused.
bool positive(float value) { return value > 0.0f; } // NaN is not

void require_spectral_range(std::int64_t offset, std::int64_t count, std::int64_t size, const char* message) {
    if (!spectral::range_inside(offset, count, size))
        throw std::out_of_range(message);
}

// An empty array passes, since the per-primitive data is optional. Otherwise the length must match
// exactly: 999 temperatures for 1000 primitives throws.
void require_per_primitive(const char* item, std::size_t length, std::int64_t expected) {
    if (length != 0 && std::int64_t(length) != expected)
        throw std::invalid_argument(std::string("Vulkan: ") + item + " has " + std::to_string(length) +
                                    " values but the scene needs " + std::to_string(expected) +
                                    "; set it again after adding instances");
}

// The limit passed in is the device's maxStorageBufferRange, in bytes.
void require_storage_range(const char* table, std::uint64_t bytes, std::uint64_t limit) {
    if (bytes > limit)
        throw std::runtime_error(std::string("Vulkan: the ") + table + " needs " + std::to_string(bytes) +
                                 " bytes, more than the device's storage-buffer range of " + std::to_string(limit) +
                                 " bytes");
}

// A global memory barrier, covering all memory rather than one buffer.
VkMemoryBarrier memory_barrier(VkAccessFlags from, VkAccessFlags to) {
    VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    barrier.srcAccessMask = from;
    barrier.dstAccessMask = to;
    return barrier;
}

// Records that barrier alone, with no dependency flags and no buffer or image barriers.
void record_barrier(VkCommandBuffer commands, VkPipelineStageFlags from_stage, VkAccessFlags from,
                    VkPipelineStageFlags to_stage, VkAccessFlags to) {
    const VkMemoryBarrier barrier = memory_barrier(from, to);
    vkCmdPipelineBarrier(commands, from_stage, to_stage, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

} // namespace

// Only the per-class pipeline is built for each index. The set layout and pipeline layout are made
// on the first call and shared by all classes.
void VulkanSceneManager::create_optical_pipeline(std::size_t index) {
    if (index >= kOpticalShaderClasses)
        throw std::out_of_range("Vulkan optical pipeline index is invalid");
    if (!optical)
        optical = std::make_unique<OpticalState>();
    const VkDevice device = context.device;
    // The set layout is stored only after the pipeline layout has been made from it, so this null
    // check still sees null if that step throws.
    if (optical->optical_set_layout == VK_NULL_HANDLE) {
        DescriptorSetLayoutHandle set_layout =
            create_ray_query_set_layout(device, OpticalState::kBindings, "optical");
        optical->optical_pipeline_layout = create_pipeline_layout(device, set_layout, 0, "optical");
        optical->optical_set_layout = std::move(set_layout);
    }
    // The SPIR-V is read next to the trace shader and checked against the class's tile size (z =
    // 1) and the binding count before the pipeline is built.
    optical->optical_pipelines[index] =
        create_compute_pipeline(device, optical->optical_pipeline_layout,
                                read_checked_spirv(sibling_shader_path(trace_shader_path, optical_shader_name(index)),
                                                   {{kOpticalTiles[index].x, kOpticalTiles[index].y, 1},
                                                    OpticalState::kBindings, 0}),
                                "optical");
}

namespace {

// Everything but the scene's build state, in the order callers meet the checks.
void check_optical_settings(const VulkanSceneManager& s, int spp, int max_depth) {
    // Called before any table is packed, so a bad setting throws before any buffer is touched.
    const SensorData& sensor = s.sensor();
    const int type = sensor.type;
    // Only sensor types 0, 1, 3 and 4 pass; type 2 and any other value are refused.
    if (type != 0 && type != 1 && type != 3 && type != 4)
        throw std::runtime_error(
            "Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors");
    if (sensor.width <= 0 || sensor.height <= 0)
        throw std::invalid_argument("Vulkan: sensor image dimensions must be positive");
    // An orthographic sensor needs a positive extent; every other type needs a positive field of
    // view.
    if (type == 0 && !(positive(sensor.ortho_width) && positive(sensor.ortho_height)))
        throw std::invalid_argument("Vulkan: orthographic sensor extent must be positive");
    if (type != 0 && !positive(sensor.fov))
        throw std::invalid_argument("Vulkan: sensor field of view must be positive");
    const int bands = s.num_bands();
    if (bands < 1)
        throw std::invalid_argument("Vulkan: number of bands must be positive");
    require_at_least_one(spp, "spp");
    require_at_least_one(max_depth, "max_depth");
    if (s.materials().empty())
        throw std::runtime_error("Vulkan: scene has no optical materials");
    if (s.spectral_params().empty())
        throw std::runtime_error("Vulkan: spectral parameter buffer is empty");
    // An empty refusal string means the thermal settings are accepted.
    if (const std::string refusal =
            spectral::thermal_image_wavelength_refusal(s.thermal_mode(), s.thermal_wavelengths().size(), bands);
        !refusal.empty())
        throw std::invalid_argument(refusal); // worded as on every backend
    thermal_values::check_camera_emission(s, "Vulkan: ");
    const std::int64_t length = std::int64_t(s.spectral_params().size());
    // The sun spectrum needs `bands` floats starting at its offset.
    require_spectral_range(s.emitter().spectral_offset, bands, length,
                           "Vulkan: sun spectrum is outside the spectral parameter buffer");
    // A negative offset means the scene has no such sky, so the range is checked only when the
    // offset is at least 0.
    if (s.sky_offset() >= 0)
        require_spectral_range(s.sky_offset(), bands, length, "Vulkan: sky spectrum is outside the spectral parameter buffer");
    // The Hosek-Wilkie model takes kHosekWilkieCoefficients floats per band, starting at its
    // offset.
    if (s.hw_sky_offset() >= 0)
        require_spectral_range(s.hw_sky_offset(), std::int64_t(spectral::kHosekWilkieCoefficients) * bands, length,
                               "Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer");
    if (s.directional_sky_offset() >= 0)
        require_spectral_range(s.directional_sky_offset(), std::int64_t(spectral::kSkyTablePerBand) * bands, length,
                               "Vulkan: directional sky table is outside the spectral parameter buffer");
    check_spectral_values(s.entry_scene(), bands, SceneInputs::Image);
}

// A mesh's checks, before its records go in. Materials no mesh refers to are not checked.
void check_optical_mesh(const VulkanSceneManager& s, const backend::MeshGeometry& mesh) {
    // Normals are required; an empty normal array is refused here.
    if (mesh.normals.empty())
        throw std::runtime_error("Vulkan optical prototype requires one normal per vertex");
    const std::vector<MaterialData>& materials = s.materials();
    if (mesh.material_id < 0 || std::size_t(mesh.material_id) >= materials.size())
        throw std::out_of_range("Vulkan: mesh material id is outside the material table");
    const MaterialData& material = materials[std::size_t(mesh.material_id)];
    // A row count of 0 marks a material type this shader cannot trace. Otherwise the material
    // reads rows * bands floats from its spectral offset.
    const int rows = optics::material_row_count(material.type);
    if (rows == 0)
        throw std::runtime_error("Vulkan optical prototype supports diffuse, RPV, and diffuse-transmitting materials");
    require_spectral_range(material.spectral_offset, std::int64_t(rows) * s.num_bands(),
                           std::int64_t(s.spectral_params().size()),
                           "Vulkan: material spectrum is outside the spectral parameter buffer");
}

// Each mesh is checked just before its records are appended, so a bad mesh throws partway through
// and the local tables are discarded by the caller's unwinding.
void pack_meshes(const VulkanSceneManager& s, OpticalTables& tables) {
    for (const backend::MeshGeometry& mesh : s.meshes()) {
        check_optical_mesh(s, mesh);
        append_mesh_records(tables, mesh.vertices, mesh.normals, mesh.triangles, mesh.material_id);
    }
}

// The per-primitive arrays are read by global primitive id: one that no longer matches the
// scene (instances added since it was set) is refused rather than read past its end.
void check_per_primitive_arrays(const VulkanSceneManager& s) {
    const std::int64_t primitives = s.n_primitives();
    require_per_primitive("primitive temperatures", s.primitive_temperatures().size(), primitives);
    require_per_primitive("primitive emissivities", s.primitive_emissivities().size(), primitives);
    // SIF spectra hold sif_band_count values per primitive: for example, 1000 primitives with 8
    // SIF bands need exactly 8000 values.
    require_per_primitive("primitive SIF spectra", s.primitive_sif_spectra().size(), primitives * s.sif_band_count());
}

// The pass and dispatch fields start with whole-run values here (pass_samples = spp);
// simulate_backward overwrites them for each dispatch.
OpticalParams optical_params(const VulkanSceneManager& s, int spp, int max_depth) {
    const SensorData& sensor = s.sensor();
    const EmitterData& emitter = s.emitter();
    OpticalParams p;
    p.width = sensor.width;
    p.height = sensor.height;
    p.image_bands = s.num_bands();
    p.pass_samples = spp;
    p.ortho_width = sensor.ortho_width;
    p.ortho_height = sensor.ortho_height;
    p.fov = sensor.fov;
    p.sensor_reserved = sensor.reserved0[1];
    p.sensor_type = sensor.type;
    p.projection_type = sensor.projection_type;
    p.terrain_following = s.terrain_following() ? 1 : 0;
    p.directional_sky_offset = s.directional_sky_offset();
    std::memcpy(p.camera_to_world, sensor.camera_to_world, sizeof p.camera_to_world);
    p.sun_direction[0] = emitter.direction.x;
    p.sun_direction[1] = emitter.direction.y;
    p.sun_direction[2] = emitter.direction.z;
    const float3 hw_sun = s.hw_sun_direction();
    p.hw_sky_sun_direction[0] = hw_sun.x;
    p.hw_sky_sun_direction[1] = hw_sun.y;
    p.hw_sky_sun_direction[2] = hw_sun.z;
    p.scene_x_size = s.scene_x_size();
    p.scene_y_size = s.scene_y_size();
    p.scene_top = s.bounds_max().z;
    p.scene_bottom = s.bounds_min().z;
    p.repetitive_count = float(s.repetition_count());
    p.thermal_mode = s.thermal_mode() ? 1 : 0;
    // The index in tables.spectral where the thermal wavelengths begin, which is the length of the
    // scene's spectral parameters; -1 outside thermal mode.
    p.thermal_wavelength_offset = s.thermal_mode() ? std::int32_t(s.spectral_params().size()) : -1;
    // These flags are 0 exactly when the matching table holds only its single-zero placeholder.
    p.has_temperatures = s.primitive_temperatures().empty() ? 0 : 1;
    p.sif_only_mode = s.sif_only_mode() ? 1 : 0;
    p.has_sif_spectra = s.primitive_sif_spectra().empty() ? 0 : 1;
    p.num_primitives = s.n_primitives();
    p.num_bands = s.num_bands();
    p.sun_spectral_offset = emitter.spectral_offset;
    p.sky_offset = s.sky_offset();
    p.max_depth = max_depth;
    p.hw_sky_offset = s.hw_sky_offset();
    p.spp = spp;
    // The real count, which is 0 when absent even though the buffer holds one placeholder value.
    p.temperature_count = std::int32_t(s.primitive_temperatures().size());
    p.sif_value_count = std::int32_t(s.primitive_sif_spectra().size());
    return p;
}

// Checks every mesh and per-primitive array, then packs the tables the shaders read. Throws
// for a singular instance transform.
OpticalTables pack_optical_tables(const VulkanSceneManager& s, int spp, int max_depth) {
    OpticalTables tables;
    // Meshes are packed first, and the per-primitive arrays are checked only after all meshes have
    // passed their own checks.
    pack_meshes(s, tables);
    check_per_primitive_arrays(s);
    tables.instances = pack_instance_records(s.instances());
    tables.materials = pack_material_records(s.materials());
    // This is a copy, so appending the thermal wavelengths leaves the scene's own buffer
    // unchanged.
    tables.spectral = s.spectral_params();
    if (s.thermal_mode()) {
        const std::vector<float>& wavelengths = s.thermal_wavelengths();
        tables.spectral.insert(tables.spectral.end(), wavelengths.begin(), wavelengths.end());
    }
    tables.instance_offsets = s.instance_primitive_offsets();
    // The offsets carry a trailing total; cutting it off leaves one entry per instance.
    tables.instance_offsets.resize(s.instances().size()); // without the total at the end
    tables.temperatures = s.primitive_temperatures().empty() ? std::vector<float>{0.0f} : s.primitive_temperatures();
    tables.sif_spectra = s.primitive_sif_spectra().empty() ? std::vector<float>{0.0f} : s.primitive_sif_spectra();
    tables.params = optical_params(s, spp, max_depth);
    // What the RPV materials reflect by cosine, for their thermal emission.
    tables.albedo_first_rows = {-1};
    tables.albedo_values = {0.0f};
    if (s.thermal_mode()) {
        const photons::RpvAlbedoTable albedo = photons::RpvAlbedoTable::of_run(s, s.num_bands());
        if (!albedo.values().empty()) {
            tables.albedo_first_rows = albedo.first_rows();
            tables.albedo_values = albedo.values();
        }
    }
    return tables;
}

using OpticalBuffers = std::array<Buffer, OpticalState::kBufferSlots>;

// Each slot sized for its bytes by the growth rule, with its slot's usage and memory.
void size_optical_buffers(const VulkanContext& context, OpticalBuffers& buffers,
                          const std::uint64_t (&bytes)[OpticalState::kBufferSlots]) {
    // Each slot grows by the rule in grown_buffer_size. For example, a 256-byte slot needing 1000
    // bytes goes to 512, then 1024. A slot whose size does not change keeps its existing buffer.
    for (std::size_t slot = 0; slot < OpticalState::kBufferSlots; ++slot) {
        const std::uint64_t size = grown_buffer_size(buffers[slot].size(), bytes[slot]);
        if (size == buffers[slot].size())
            continue;
        // The accumulator lives in device-local memory. It is filled with zeros and copied out by
        // transfer commands, so it needs both transfer usages as well as storage.
        if (slot == OpticalState::kAccumulatorSlot)
            buffers[slot] = Buffer(context, size,
                                   VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT |
                                       VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        else if (slot == OpticalState::kReadbackSlot)
            buffers[slot] = Buffer(context, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kHostCoherent);
        else
            buffers[slot] = Buffer(context, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherent,
                                   kHostCoherent | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
}

void upload_optical_tables(OpticalBuffers& buffers, const OpticalTables& tables) {
    // Every table is written at offset 0. The slot can be larger than the table, because sizes
    // only ever grow.
    buffers[0].upload(tables.vertices.data(), byte_size(tables.vertices));
    buffers[1].upload(tables.normals.data(), byte_size(tables.normals));
    buffers[2].upload(tables.triangles.data(), byte_size(tables.triangles));
    buffers[3].upload(tables.meshes.data(), byte_size(tables.meshes));
    buffers[4].upload(tables.instances.data(), byte_size(tables.instances));
    buffers[5].upload(tables.materials.data(), byte_size(tables.materials));
    buffers[6].upload(tables.spectral.data(), byte_size(tables.spectral));
    // Slots 7 and 8 are not uploaded: the accumulator is cleared on the GPU and the readback is
    // filled by a copy.
    buffers[OpticalState::kParamsSlot].upload(&tables.params, sizeof(OpticalParams));
    buffers[10].upload(tables.instance_offsets.data(), byte_size(tables.instance_offsets));
    buffers[11].upload(tables.temperatures.data(), byte_size(tables.temperatures));
    buffers[12].upload(tables.sif_spectra.data(), byte_size(tables.sif_spectra));
    buffers[OpticalState::kAlbedoRowsSlot].upload(tables.albedo_first_rows.data(), byte_size(tables.albedo_first_rows));
    buffers[OpticalState::kAlbedoRowsSlot + 1].upload(tables.albedo_values.data(), byte_size(tables.albedo_values));
}

OwnedDescriptorSet write_optical_descriptors(VkDevice device, VkDescriptorSetLayout set_layout,
                                          VkAccelerationStructureKHR tlas, const OpticalBuffers& buffers,
                                          const Buffer& triangle_order, std::uint64_t range) {
    // The set is allocated fresh on each call, because a slot may have been replaced by growth
    // since the last one.
    OwnedDescriptorSet descriptors =
        allocate_descriptor_set(device, set_layout, OpticalState::kBindings - 1, "optical");
    // Bindings 1-7 are slots 0-6 and 8 is the accumulator (slot 7); binding b in [9, 12] is
    // slot b, then come the triangle order and the albedo table's two slots.
    std::vector<const Buffer*> by_binding;
    // For bindings 1 to 8, binding b maps to slot b - 1; for bindings 9 to 12, binding b maps to
    // slot b. The readback (slot 8) is never bound. The TLAS is passed on its own.
    for (std::size_t binding = 1; binding < OpticalState::kAlbedoRowsSlot; ++binding)
        by_binding.push_back(&buffers[binding <= 8 ? binding - 1 : binding]);
    by_binding.push_back(&triangle_order);
    by_binding.push_back(&buffers[OpticalState::kAlbedoRowsSlot]);
    by_binding.push_back(&buffers[OpticalState::kAlbedoRowsSlot + 1]);
    // The bound range of every buffer is the device's storage range, which the size checks in
    // simulate_backward have already compared against each table.
    write_ray_query_set(device, descriptors.set, tlas, by_binding, range);
    return descriptors;
}

} // namespace

// Every check and all packing happen before any GPU work. The accumulator is cleared once, then
// every dispatch adds into it in slices, and a single copy and download at the end give the image.
backend::ImageResult VulkanSceneManager::simulate_backward(int spp, int max_depth, int slice_groups) {
    const auto query = begin_query("simulate_backward");
    // The device lock is held for the whole call, so the shared buffers in `optical` are used by
    // only this call at a time.
    const auto device_work = context.lock_device_work();
    require_built("simulating an image");
    check_optical_settings(*this, spp, max_depth);
    OpticalTables tables = pack_optical_tables(*this, spp, max_depth);
    const int bands = num_bands();
    // The image holds width * height * bands floats. For example, 1024 x 768 x 10 is 7864320
    // floats, or 31457280 bytes.
    const std::uint64_t image_bytes =
        checked_buffer_size<float>({sensor().width, sensor().height, bands}, "the image") * sizeof(float);

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const VkPhysicalDeviceLimits& limits = properties.limits;
    const std::uint64_t range = limits.maxStorageBufferRange;
    const std::uint64_t table_bytes[OpticalState::kBufferSlots] = {
        byte_size(tables.vertices),  byte_size(tables.normals), byte_size(tables.triangles),
        byte_size(tables.meshes),    byte_size(tables.instances), byte_size(tables.materials),
        byte_size(tables.spectral),  image_bytes,                 image_bytes,
        sizeof(OpticalParams),       byte_size(tables.instance_offsets), byte_size(tables.temperatures),
        byte_size(tables.sif_spectra), byte_size(tables.albedo_first_rows), byte_size(tables.albedo_values)};
    const char* table_names[OpticalState::kBufferSlots] = {
        "vertex table", "normal table", "triangle table", "mesh table", "instance table", "material table",
        "spectral buffer", "image", "image", "parameter block", "instance offset table", "temperature table",
        "SIF table", "RPV albedo row table", "RPV albedo table"};
    // Every slot except the readback is bound as a storage buffer, so each must fit the device's
    // storage range.
    for (std::size_t slot = 0; slot < OpticalState::kBufferSlots; ++slot)
        if (slot != OpticalState::kReadbackSlot)
            require_storage_range(table_names[slot], table_bytes[slot], range);

    backend::ImageResult result;
    // Zero-filled at full size; the readback download overwrites it.
    result.image.assign(image_bytes / sizeof(float), 0.0f);
    result.width = sensor().width;
    result.height = sensor().height;
    result.bands = bands;

    if (!optical)
        optical = std::make_unique<OpticalState>();
    if (!optical->optical_buffers)
        optical->optical_buffers = std::make_unique<OpticalBuffers>();
    OpticalBuffers& buffers = *optical->optical_buffers;
    // Sizing must come before the upload, because a grown slot is a new buffer.
    size_optical_buffers(context, buffers, table_bytes);
    upload_optical_tables(buffers, tables);

    const VkBuffer accumulator = buffers[OpticalState::kAccumulatorSlot].buffer();
    context.immediate_submit([&](VkCommandBuffer commands) {
        // The dispatches add into the accumulator, so it starts at zero. The barrier after the
        // fill makes the zeros visible to the first dispatch.
        vkCmdFillBuffer(commands, accumulator, 0, image_bytes, 0);
        record_barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    });

    const std::size_t band_class = optical_band_class(bands);
    // Each class's pipeline is built on first use and kept for later calls.
    if (!optical->optical_pipelines[band_class])
        create_optical_pipeline(band_class);
    const OwnedDescriptorSet descriptors =
        write_optical_descriptors(context.device, optical->optical_set_layout, tlas->handle, buffers,
                                  *triangle_order_buffer, range);

    const VkPipeline pipeline = optical->optical_pipelines[band_class];
    const VkPipelineLayout pipeline_layout = optical->optical_pipeline_layout;
    // A reference, so the edits below go to the same block that is uploaded for every slice.
    OpticalParams& p = tables.params;
    const WorkgroupTile tile = kOpticalTiles[band_class];
    SubmissionPacer pacer(kFirstCameraSlicePaths);
    // Visited one at a time: a plan of many passes would otherwise be held whole before the first
    // dispatch (gigabytes at spp near 2^31).
    const auto dispatch = [&](const OpticalDispatch& d) {
        p.first_band = d.first_band;
        p.pass_first_sample = d.pass_first_sample;
        p.pass_samples = d.pass_samples;
        p.first_row = d.first_row;
        p.row_count = d.row_count;
        p.first_column = d.first_column;
        // The step comes from the whole dispatch's workgroup rows, so every slice of that dispatch
        // follows one spread order.
        p.group_step = std::int32_t(spread_group_step(d.groups_y));
        // The paths traced per workgroup row. For example, 128 groups across, 8x8 tiles and 16
        // samples give 131072 paths.
        const std::int64_t group_paths = std::int64_t(d.groups_x) * tile.x * tile.y * d.pass_samples;
        for (std::uint32_t first = 0, groups = 0; first < d.groups_y; first += groups) {
            const std::uint32_t left = d.groups_y - first;
            // A positive slice_groups fixes the slice size, capped by the rows left: 11 rows with
            // slice_groups 4 give slices of 4, 4 and 3 at firsts 0, 4 and 8. Otherwise the pacer
            // sizes the slice from the cost per row.
            groups = slice_groups > 0 ? std::min(std::uint32_t(slice_groups), left)
                                      : std::uint32_t(pacer.units(group_paths, left));
            p.slice_first_group = std::int32_t(first);
            // The shader reads the slice's place in the spread order from the parameter block, so
            // the block is rewritten before each slice is submitted.
            buffers[OpticalState::kParamsSlot].upload(&p, sizeof(OpticalParams));
            // Checks for Ctrl-C first: each slice is a point where the run can stop.
            const auto record = [&](VkCommandBuffer commands) {
                // The previous slice's (or the clear's) writes to the accumulator come first.
                record_barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                               VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                               VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1,
                                        &descriptors.set, 0, nullptr);
                // Only this slice's share of the workgroup rows is dispatched; groups_x stays the
                // whole dispatch's width.
                vkCmdDispatch(commands, d.groups_x, groups, 1);
            };
            // The pacer receives the slice's path count along with the submission that traces it.
            pacer.submit(std::int64_t(groups) * group_paths, [&] { context.immediate_submit(record); });
        }
    };
    // The device's workgroup-count limits bound the columns and rows of each dispatch.
    for_each_optical_dispatch(sensor().width, sensor().height, bands, spp, band_class, limits.maxComputeWorkGroupCount[0],
                              limits.maxComputeWorkGroupCount[1], dispatch);

    const VkBuffer readback = buffers[OpticalState::kReadbackSlot].buffer();
    // The first barrier waits for the last dispatch's writes before the copy. The second makes the
    // copied bytes visible to the host read that follows.
    context.immediate_submit([&](VkCommandBuffer commands) {
        record_barrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        // Only image_bytes are copied, even if the readback slot has grown larger than that.
        const VkBufferCopy region{0, 0, image_bytes};
        vkCmdCopyBuffer(commands, accumulator, readback, 1, &region);
        record_barrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
    });
    // Copies the image out of the host-coherent readback buffer into the result's zero-filled
    // array.
    buffers[OpticalState::kReadbackSlot].download(result.image.data(), image_bytes);
    return result;
}

} // namespace dorv::vulkan
