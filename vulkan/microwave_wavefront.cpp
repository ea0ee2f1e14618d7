// The microwave wavefront run: checks, packing, the persistent buffer set, the pipeline and the
// three phases in one submission.
#include "vulkan/microwave_wavefront.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "microwave/path_records.h"
#include "microwave/vegetation_checks.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"
#include "vulkan/shader_check.h"

namespace dorv::vulkan {

namespace {

// Memory the host can map, coherent, so host writes and reads need no explicit flush or
// invalidate.
constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// True when `length` equals the product, computed wide enough that no count can wrap.
bool holds(std::size_t length, std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
    // The counts come from int32 values, below 2^31, and the constant factors are small (at most
    // 257 * 512), so the 128-bit product cannot wrap.
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b * c;
    return product == length;
}

// An empty string means "no refusal", so checkers that return "" on success can be passed straight
// in.
void refuse(const std::string& refusal) {
    if (!refusal.empty())
        throw std::invalid_argument("Vulkan microwave " + refusal);
}

// For example, max_depth 0 against least 1 gives "max_depth must be at least 1, got 0".
void require_at_least(int value, int least, const char* name) {
    if (value < least)
        refuse(std::string(name) + " must be at least " + std::to_string(least) + ", got " + std::to_string(value));
}

// Scalars first, then shape: 12 origin values and 12 direction values make 3 rays, while 10 origin
// values, or directions of a different length, are refused.
void check_request(const MicrowaveWavefrontRequest& r) {
    require_at_least(r.max_depth, 1, "max_depth");
    require_at_least(r.response_table_size, 2, "response_table_size");
    require_at_least(r.soil_count, 0, "soil_count");
    require_at_least(r.vegetation_count, 0, "vegetation_count");
    require_at_least(r.trunk_count, 0, "trunk_count");
    refuse(microwave::air_temperature_refusal(r.air_temperature));
    refuse(microwave::atmosphere_tau_refusal(r.atmosphere_tau, "atmosphere_tau"));
    if (r.origins.size() % 4 != 0 || r.directions.size() != r.origins.size())
        throw std::invalid_argument("Vulkan microwave origins and directions must have shape (N, 4)");
}

// A table's length against the product of its dimensions, named as the caller names them. The
// counts are int32 and checked not negative, so no product here passes 2^64.
void require_length(std::size_t length, const char* table, const char* dims, std::uint64_t a, std::uint64_t b,
                    std::uint64_t c = 1) {
    // The message prints a * b * c in uint64, which matches the 128-bit check for these counts.
    if (!holds(length, a, b, c))
        refuse(std::string(table) + " has " + std::to_string(length) + " values but needs " + dims + " = " +
               std::to_string(a * b * c));
}

// Every table a LUT-info record names lies inside the values uploaded, so that the shader may
// index them as the record says. Records with no table (zero dimensions) are not read.
void check_lut_info(const MicrowaveWavefrontRequest& r) {
    using u128 = unsigned __int128;
    // Shadows the namespace refuse for this function; it always throws.
    const auto refuse = [](std::size_t record, const char* table, std::size_t length) {
        throw std::invalid_argument("Vulkan microwave lut_info record " + std::to_string(record) +
                                    " reaches beyond " + table + " (" + std::to_string(length) + " values)");
    };
    // Records are eight uint32 words each; check_tables has already required a length of
    // (vegetation_count + trunk_count) * 8, so no partial record is left over.
    for (std::size_t i = 0; i + 8 <= r.lut_info.size(); i += 8) {
        const std::uint32_t* rec = &r.lut_info[i];
        const std::size_t record = i / 8;
        // Going by the checks, words 3 to 5 are a table's dimensions, word 0 its first 16-value
        // matrix in mueller_lut, word 1 its start in cosine_cdf and word 2 its start in
        // azimuth_cdf. Example: dimensions 2, 3, 4 give 24 entries, so word 0 = 10 needs (10 + 24)
        // * 16 = 544 mueller values, cosine_cdf needs word 1 + 6 and azimuth_cdf needs word 2 +
        // 24.
        if (rec[3] != 0 || rec[4] != 0 || rec[5] != 0) {
            // The dimensions must be all zero (no table) or all non-zero; a mix is refused.
            if (rec[3] == 0 || rec[4] == 0 || rec[5] == 0)
                throw std::invalid_argument("Vulkan microwave lut_info record " + std::to_string(record) +
                                            " has a zero table dimension");
            const u128 entries = u128(rec[3]) * rec[4] * rec[5];
            if ((u128(rec[0]) + entries) * 16 > r.mueller_lut.size())
                refuse(record, "mueller_lut", r.mueller_lut.size());
            if (u128(rec[1]) + u128(rec[3]) * rec[4] > r.cosine_cdf.size())
                refuse(record, "cosine_cdf", r.cosine_cdf.size());
            if (u128(rec[2]) + entries > r.azimuth_cdf.size())
                refuse(record, "azimuth_cdf", r.azimuth_cdf.size());
        }
        // Words 6 and 7 give a second range of word 7 matrices starting at matrix word 6. It is
        // checked whenever word 7 is non-zero, whether or not the record has a table.
        if (rec[7] != 0 && (u128(rec[6]) + rec[7]) * 16 > r.mueller_lut.size())
            refuse(record, "mueller_lut", r.mueller_lut.size());
    }
    // The shader indexes the tables with 32-bit words.
    for (const std::size_t length : {r.mueller_lut.size(), r.cosine_cdf.size(), r.azimuth_cdf.size()})
        if (length > 0xFFFFFFFFu)
            throw std::invalid_argument("Vulkan microwave look-up tables hold more than 2^32 - 1 values");
}

// Must follow check_request, which has proved the counts non-negative before they are cast to
// uint64 here.
void check_tables(const MicrowaveWavefrontRequest& r) {
    const auto S = static_cast<std::uint64_t>(r.soil_count);
    const auto V = static_cast<std::uint64_t>(r.vegetation_count);
    const auto K = static_cast<std::uint64_t>(r.trunk_count);
    const auto R = static_cast<std::uint64_t>(r.response_table_size);
    require_length(r.passive_soil_table.size(), "passive_soil_table", "soil_count * response_table_size * 4", S, R, 4);
    require_length(r.active_soil_table.size(), "active_soil_table", "soil_count * response_table_size * 4", S, R, 4);
    require_length(r.smooth_soil_table.size(), "smooth_soil_table", "soil_count * response_table_size * 2", S, R, 2);
    require_length(r.vegetation_parameters.size(), "vegetation_parameters", "vegetation_count * 8", V, 8);
    require_length(r.trunk_parameters.size(), "trunk_parameters", "trunk_count * 8", K, 8);
    require_length(r.trunk_response_table.size(), "trunk_response_table", "response_table_size * trunk_count * 4", R,
                   K, 4);
    require_length(r.trunk_dihedral_scattering.size(), "trunk_dihedral_scattering", "trunk_count * 257 * 512", K,
                   kTrunkDihedralValues);
    require_length(r.dihedral_ground_table.size(), "dihedral_ground_table", "soil_count * response_table_size * 2", S,
                   R, 2);
    require_length(r.lut_info.size(), "lut_info", "(vegetation_count + trunk_count) * 8", V + K, 8);
    for (std::uint64_t v = 0; v < V; ++v)
        microwave::check_vegetation_row(&r.vegetation_parameters[v * 8], static_cast<std::int64_t>(v),
                                        "vegetation_parameters");
    // The shader reads a trunk record's temperature and axis (a zero axis gave a NaN ground
    // direction); its wood and its bounce arrive in the caller's tables, which the evaluators
    // filled and checked, so no frequency enters here.
    for (std::uint64_t k = 0; k < K; ++k)
        if (const std::string refusal = microwave::trunk_parameters_refusal(&r.trunk_parameters[k * 8], 0.0f,
                                                                            microwave::TrunkUse::SpecularTable);
            !refusal.empty())
            refuse("trunk_parameters row " + std::to_string(k) + ": " + refusal);
    // Runs after the lut_info length check above, so every record it reads is whole.
    check_lut_info(r);
    refuse(microwave::mueller_table_refusal(r.mueller_lut, "mueller_lut"));
}

// A table as uploaded: its values, or one placeholder element when it is empty.
struct SlotData {
    // Not owned: it points into the caller's vectors or a static placeholder, and must stay valid
    // until the upload.
    const void* data;
    std::uint64_t bytes;
};

template <typename T>
SlotData table(const std::vector<T>& values, const void* placeholder, std::uint64_t placeholder_bytes) {
    // A buffer cannot have zero bytes, so an empty table is uploaded as one placeholder element,
    // and its binding still gets a buffer.
    if (values.empty())
        return {placeholder, placeholder_bytes};
    return {values.data(), values.size() * sizeof(T)};
}

} // namespace

MicrowaveGrid microwave_dispatch_grid(std::uint32_t rays) {
    // A ceiling division that avoids rays + 63, which could wrap near 2^32. For example, 100 rays
    // give 2 groups; 4,480,000 rays give 70000 groups.
    const std::uint32_t groups = rays / kMicrowaveWorkgroupSize + (rays % kMicrowaveWorkgroupSize != 0 ? 1u : 0u);
    const std::uint32_t width = std::min<std::uint32_t>(groups, 65535);
    // 70000 groups give width 65535 and 2 rows, so the last row is only partly needed. 0 rays give
    // a 0-by-0 grid.
    const std::uint32_t rows = width == 0 ? 0 : (groups + width - 1) / width;
    return {width, rows};
}

// Creates the buffer set on first use. A slot keeps its buffer while grown_buffer_size returns the
// current size; otherwise a new buffer replaces it. The new buffer starts without the old
// contents, so callers upload after growing.
Buffer& VulkanSceneManager::ensure_buffer_capacity(std::size_t slot, std::uint64_t bytes) {
    if (!microwave_buffers)
        microwave_buffers = std::make_unique<MicrowaveBuffers>();
    // at() throws std::out_of_range for a slot of 19 or more.
    std::unique_ptr<Buffer>& buffer = microwave_buffers->slots.at(slot);
    const std::uint64_t current = buffer ? buffer->size() : 0;
    const std::uint64_t size = grown_buffer_size(current, bytes);
    if (!buffer || size != current) {
        auto grown = std::make_unique<Buffer>(context, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
        buffer = std::move(grown); // the old buffer goes only once its successor exists
    }
    return *buffer;
}

// Null before the first run, or for a slot out of range.
const Buffer* VulkanSceneManager::microwave_buffer(std::size_t slot) const {
    if (!microwave_buffers || slot >= kMicrowaveSlots)
        return nullptr;
    return microwave_buffers->slots[slot].get();
}

// Each piece needs the one before it: the set layout, then the pipeline layout, then the pipeline.
// Only a complete set is installed, so a throw leaves microwave_pipeline empty, and the next run
// tries again.
void VulkanSceneManager::create_microwave_pipeline() {
    auto made = std::make_unique<MicrowavePipeline>();
    const VkDevice device = context.device;
    made->set_layout = create_ray_query_set_layout(device, kMicrowaveBindings, "microwave");
    made->pipeline_layout =
        create_pipeline_layout(device, made->set_layout, sizeof(MicrowavePushConstants), "microwave");
    made->pipeline = create_compute_pipeline(
        device, made->pipeline_layout,
        read_checked_spirv(sibling_shader_path(trace_shader_path, "microwave_wavefront.spv"),
                           {{kMicrowaveWorkgroupSize, 1, 1}, kMicrowaveBindings, sizeof(MicrowavePushConstants)}),
        "microwave");
    microwave_pipeline = std::move(made);
}

std::vector<float> VulkanSceneManager::run_microwave_wavefront(const MicrowaveWavefrontRequest& r) {
    const auto query = begin_query("run_microwave_wavefront");
    // Held until the function returns, across uploads, dispatches and the download.
    const auto device_work = context.lock_device_work();
    // An instance added or moved since the build: the top level and the primitive table
    // would disagree, and the shader would look up primitives that are not the ones it hits.
    require_built("microwave transport");
    check_request(r);
    const std::uint64_t n = r.origins.size() / 4;
    // An empty batch returns an empty result before the tables are checked or anything is
    // allocated.
    if (n == 0)
        return {};
    check_tables(r);

    // One record per scene primitive: its normal, and a material id that must index material_map;
    // the remaining fields are zero.
    const std::vector<backend::PrimitiveGeometry> geometry = primitive_geometry();
    std::vector<MicrowavePrimitive> primitives(geometry.size());
    for (std::size_t i = 0; i < geometry.size(); ++i) {
        const int id = geometry[i].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= r.material_map.size())
            throw std::invalid_argument("Vulkan microwave material map does not cover scene materials");
        primitives[i] = MicrowavePrimitive{{geometry[i].normal.x, geometry[i].normal.y, geometry[i].normal.z},
                                           0.0f, id, {0, 0, 0}};
    }

    // The ray count is pushed as a uint32, and one storage descriptor must reach every ray's
    // state: a larger batch is refused here, before anything is allocated.
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::overflow_error("Vulkan microwave wavefront: " + std::to_string(n) +
                                  " rays exceed the 32-bit ray count");
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const std::uint64_t range = properties.limits.maxStorageBufferRange;
    // n is below 2^32 here, so n * kMicrowaveStateBytes fits in 64 bits.
    if (n * kMicrowaveStateBytes > range)
        throw std::runtime_error("Vulkan microwave wavefront: " + std::to_string(n) + " rays need " +
                                 std::to_string(n * kMicrowaveStateBytes) + " bytes of per-ray state (" +
                                 std::to_string(kMicrowaveStateBytes) + " per ray), above the device's " +
                                 std::to_string(range) + "-byte storage-buffer range");

    // The last entry is a total; dropping it leaves one offset per instance, and their count is
    // pushed as instance_count.
    const std::vector<int> offsets_with_total = instance_primitive_offsets();
    const std::vector<std::int32_t> offsets(offsets_with_total.begin(), offsets_with_total.end() - 1);
    std::vector<float> rays_in(r.origins), dirs_in(r.directions);

    // Static, so the placeholder pointers stay valid whatever the caller does. A scalar
    // placeholder is 4 bytes; a record placeholder is eight 4-byte words, 32 bytes.
    static const std::int32_t no_material = -1;
    static const float zero = 0.0f;
    static const std::uint32_t zero_record[8] = {};
    // Host data for slots 0 to 16, in slot order. The state and output slots have no host data;
    // they are only sized.
    const SlotData data[kMicrowaveSlots - 2] = {
        {rays_in.data(), rays_in.size() * sizeof(float)},
        {dirs_in.data(), dirs_in.size() * sizeof(float)},
        {primitives.data(), primitives.size() * sizeof(MicrowavePrimitive)},
        {offsets.data(), offsets.size() * sizeof(std::int32_t)},
        table(r.material_map, &no_material, 4),
        table(r.passive_soil_table, &zero, 4),
        table(r.active_soil_table, &zero, 4),
        table(r.smooth_soil_table, &zero, 4),
        table(r.vegetation_parameters, zero_record, 32),
        table(r.trunk_parameters, zero_record, 32),
        table(r.trunk_response_table, &zero, 4),
        table(r.trunk_dihedral_scattering, &zero, 4),
        table(r.dihedral_ground_table, &zero, 4),
        table(r.lut_info, zero_record, 32),
        table(r.mueller_lut, &zero, 4),
        table(r.cosine_cdf, &zero, 4),
        table(r.azimuth_cdf, &zero, 4),
    };
    // Every size is checked before any buffer is grown, so an oversized table leaves the existing
    // buffers as they were.
    for (std::size_t slot = 0; slot < kMicrowaveSlots - 2; ++slot)
        if (data[slot].bytes > range)
            throw std::runtime_error("Vulkan microwave wavefront: buffer of binding " +
                                     std::to_string(kMicrowaveSlotBinding[slot]) + " needs " +
                                     std::to_string(data[slot].bytes) + " bytes, above the device's " +
                                     std::to_string(range) + "-byte storage-buffer range");

    // All capacities are ensured before any upload, because growing a slot replaces its buffer and
    // drops its contents.
    for (std::size_t slot = 0; slot < kMicrowaveSlots - 2; ++slot)
        ensure_buffer_capacity(slot, data[slot].bytes);
    ensure_buffer_capacity(kMicrowaveStateSlot, n * kMicrowaveStateBytes);
    ensure_buffer_capacity(kMicrowaveOutputSlot, n * kMicrowaveOutputBytes);
    for (std::size_t slot = 0; slot < kMicrowaveSlots - 2; ++slot)
        if (data[slot].bytes > 0)
            microwave_buffers->slots[slot]->upload(data[slot].data, data[slot].bytes, 0);

    if (!microwave_pipeline)
        create_microwave_pipeline();

    const VkDevice device = context.device;
    // This run's only set: gone with its pool on any exit.
    const OwnedDescriptorSet descriptors =
        allocate_descriptor_set(device, microwave_pipeline->set_layout, kMicrowaveBindings - 1, "microwave");
    const VkDescriptorSet set = descriptors.set;
    std::vector<const Buffer*> by_binding(kMicrowaveBindings - 1);
    // Maps each slot to its shader binding, with index binding - 1. For example, slot 9 goes to
    // binding 15, at index 14. The last index holds the triangle order, and the top level is
    // passed separately.
    for (std::size_t slot = 0; slot < kMicrowaveSlots; ++slot)
        by_binding[kMicrowaveSlotBinding[slot] - 1] = microwave_buffers->slots[slot].get();
    by_binding.back() = triangle_order_buffer.get();
    // A buffer grown past the device's range by doubling is bound up to that range, which still
    // covers all of its data (checked above).
    write_ray_query_set(device, set, tlas->handle, by_binding, range);

    // The cast is exact, since n was bounded by the uint32 maximum above.
    const MicrowaveGrid grid = microwave_dispatch_grid(static_cast<std::uint32_t>(n));
    MicrowavePushConstants push{};
    push.ray_count = static_cast<std::uint32_t>(n);
    push.phase = 0;
    push.active_mode = r.active_mode ? 1u : 0u;
    push.max_depth = r.max_depth;
    push.soil_count = r.soil_count;
    push.vegetation_count = r.vegetation_count;
    push.response_table_size = r.response_table_size;
    // A negative repetition count is pushed as 0.
    push.repetitive_count = std::max(repetition_count(), 0);
    push.dispatch_width = grid.width;
    push.trunk_count = r.trunk_count;
    push.instance_count = static_cast<std::uint32_t>(offsets.size());
    push.air_temperature = r.air_temperature;
    push.atmosphere_tau = r.atmosphere_tau;
    push.scene_x_size = scene_x_size();
    push.scene_y_size = scene_y_size();
    push.scene_bottom = min_height();
    push.scene_top = max_height();
    push.scene_extent = mw::scene_box_extent(bounds_min(), bounds_max());

    const VkPipeline pipeline = microwave_pipeline->pipeline;
    const VkPipelineLayout layout = microwave_pipeline->pipeline_layout;
    // Each phase over every ray before the next, in slices sized by time: a ray's cost differs
    // from phase to phase, so each has a pacer of its own.
    for (std::uint32_t phase = 0; phase < 3; ++phase) {
        push.phase = phase;
        push.reserved0 = 0;
        SubmissionPacer pacer(kFirstMicrowaveSliceRays, test_slice_work);
        dispatch_in_slices(context, grid.width, grid.rows, pacer, kMicrowaveWorkgroupSize,
                           [&](VkCommandBuffer commands, const DispatchSlice& slice) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
            vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
            vkCmdDispatchBase(commands, slice.base_x, slice.base_y, 0, slice.count_x, slice.count_y, 1);
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            const bool last = phase == 2;
            // Within and between phases, later slices may read and write what earlier ones wrote.
            // After phase 2, the writes are made visible to host reads, for the download.
            barrier.dstAccessMask = last ? VK_ACCESS_HOST_READ_BIT : VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 last ? VK_PIPELINE_STAGE_HOST_BIT : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1,
                                 &barrier, 0, nullptr, 0, nullptr);
        });
    }

    // Four floats per ray, 16 bytes each, which matches kMicrowaveOutputBytes.
    std::vector<float> result(4 * n);
    microwave_buffers->slots[kMicrowaveOutputSlot]->download(result.data(), n * kMicrowaveOutputBytes, 0);
    return result;
}

} // namespace dorv::vulkan
