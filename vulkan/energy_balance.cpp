// The energy-balance run: per-primitive face irradiances from energy_balance.spv, one dispatch
// of up to 32 bands, the single-band entry and the multiband entry in chunks of 32 bands.
#include "vulkan/energy_balance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/camera_paths.h"
#include "common/thermal_values.h"
#include "common/validation.h"
#include "vulkan/camera_pipeline.h"
#include "vulkan/check_vk.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"
#include "vulkan/shader_check.h"
#include "vulkan/submission_pacer.h"

namespace dorv::vulkan {

// Caps the row width at 65535, the smallest per-dimension workgroup count Vulkan requires every
// device to allow, and adds rows for the rest. For example, 100000 primitives give width 65535 and
// 2 rows, and 500 primitives give width 500 and 1 row.
EnergyBalanceGrid energy_balance_grid(std::uint32_t n_primitives) {
    EnergyBalanceGrid grid;
    grid.width = std::min<std::uint32_t>(n_primitives, 65535u);
    // Ceiling division, guarded so that an empty slice gives a 0 by 0 grid and no division by
    // zero.
    grid.rows = grid.width == 0 ? 0 : (n_primitives + grid.width - 1) / grid.width;
    return grid;
}

// Called once per submission by run_energy_balance_gpu_impl, which keeps `left` and `done` between
// calls. A block stays at the front until its samples reach `samples`, and only then does the
// caller move past it.
EnergyBalanceSlice next_energy_balance_slice(const SubmissionPacer& pacer, std::uint32_t left, std::uint32_t samples,
                                             std::uint32_t done) {
    // At most kEnergyBalanceSplitBlock (64) primitives, fewer at the end of the scene.
    const std::uint32_t block = std::min(kEnergyBalanceSplitBlock, left);
    // Decided on the budget itself: units() never gives less than one, so a block of one primitive
    // would otherwise go whole whatever its samples cost.
    if (done == 0 && pacer.budget() / std::max<std::int64_t>(samples, 1) >= block)
        return {static_cast<std::uint32_t>(pacer.units(samples, left)), samples};
    // In rounds of one sample per lane, which keep each lane's samples its own.
    const std::uint64_t rounds =
        pacer.units(std::int64_t(block) * kEnergyBalanceWorkgroupSize,
                    (std::uint64_t(samples) - done + kEnergyBalanceWorkgroupSize - 1) / kEnergyBalanceWorkgroupSize);
    // Clamped to `samples`, because the last round may run past them. For example, with 1000
    // samples and done = 992, one round remains (ceil(8 / 32)); 992 + 32 = 1024 becomes 1000, so
    // the caller advances to the next block.
    return {block, static_cast<std::uint32_t>(std::min<std::uint64_t>(samples, done + rounds * kEnergyBalanceWorkgroupSize))};
}

namespace {

// The temperatures the shader reads, 2 n values: a primitive's temperature (its sunlit one
// where its material has a sunlit and a shaded one), then its shaded temperature or 0. They are
// the per-primitive temperatures when given, else the materials', as thermal images take them;
// a longwave run with none at all would read 0 K everywhere and is refused.
std::vector<float> shader_temperatures(int band_type, const std::vector<float>& per_primitive,
                                       const std::vector<backend::PrimitiveGeometry>& geometry,
                                       const std::vector<MaterialData>& materials) {
    const std::size_t n = geometry.size();
    // Both halves start at 0, so a shaded value stays 0 unless a material gives a pair.
    std::vector<float> kelvin(2 * n, 0.0f);
    if (!per_primitive.empty()) {
        if (per_primitive.size() != n)
            throw std::runtime_error("Vulkan primitive temperatures have an invalid length");
        // Only the first n values are filled, so the shaded half stays 0 whenever per-primitive
        // temperatures are given.
        std::copy(per_primitive.begin(), per_primitive.end(), kelvin.begin());
        return kelvin;
    }
    // A shortwave run without per-primitive temperatures gets all zeros, and materials are not
    // consulted.
    if (band_type != 1)
        return kelvin;
    // Refused only when no material at all has a temperature; one such material is enough to go
    // on.
    if (std::none_of(materials.begin(), materials.end(), optics::material_has_temperature))
        throw std::runtime_error("Vulkan energy balance: a longwave run (band_type 1) needs temperatures: set "
                                 "per-primitive temperatures, or give a material a temperature");
    for (std::size_t p = 0; p < n; ++p) {
        const int m = geometry[p].material_id;
        // A primitive whose material id is negative or past the table keeps 0 K in both halves.
        if (m < 0 || static_cast<std::size_t>(m) >= materials.size())
            continue;
        const float* scalars = materials[static_cast<std::size_t>(m)].scalar_params;
        // A pair needs both scalars[3] and scalars[4] positive. With scalars 2 to 4 being 290, 300
        // and 285, the primitive gets 300 and 285; with scalars[4] at 0 it gets 290 and 0.
        const bool pair = scalars[3] > 0.0f && scalars[4] > 0.0f;
        kelvin[p] = pair ? scalars[3] : scalars[2];
        kelvin[n + p] = pair ? scalars[4] : 0.0f;
    }
    return kelvin;
}

// The flags every slot buffer needs at creation, since each is written by upload() and the results
// are read back by download().
constexpr VkMemoryPropertyFlags kHostMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// n_bands * n in 64 bits: a large scene times 32 bands passes the int range.
std::uint64_t band_values(int n_bands, int n) { return std::uint64_t(n_bands) * std::uint64_t(n); }

// The three split tables go together, each with bands * n_primitives values: names each one
// that is missing or of another size.
void check_split_optics(const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
                        const std::vector<float>& transmittance, std::uint64_t values) {
    // All three empty means none was given, and the run's own defaults apply.
    if (reflectance.empty() && back_reflectance.empty() && transmittance.empty())
        return;
    std::string faults;
    // Every table is checked before throwing, so one message names all of the faults.
    for (const auto& [name, table] : {std::pair{"sw_reflectance", &reflectance},
                                      std::pair{"sw_back_reflectance", &back_reflectance},
                                      std::pair{"sw_transmittance", &transmittance}}) {
        // With values = 64, a 64-value sw_reflectance, a missing sw_back_reflectance and a
        // 32-value sw_transmittance give "sw_back_reflectance is missing, sw_transmittance has
        // 32".
        if (table->size() == values)
            continue;
        faults += (faults.empty() ? "" : ", ") + std::string(name) +
                  (table->empty() ? " is missing" : " has " + std::to_string(table->size()));
    }
    if (!faults.empty())
        throw std::invalid_argument("Vulkan split optics need sw_reflectance, sw_back_reflectance and sw_transmittance "
                                    "together, each of bands * n_primitives = " + std::to_string(values) +
                                    " values: " + faults);
}

// A NaN irradiance turns the sun on, so that it reaches the faces it lights as NaN rather
// than as a plausible 0.
bool sun_on(const std::vector<float>& values) {
    // `!(v <= 0)` is true for a positive value and for NaN. For example, {0, 0} keeps the sun off,
    // while {0, NaN} or {0, 5} turns it on.
    return std::any_of(values.begin(), values.end(), [](float v) { return !(v <= 0.0f); });
}

// Copies values [first, first + count). The caller has checked sizes, so the range fits any
// non-empty input.
std::vector<float> slice(const std::vector<float>& values, std::uint64_t first, std::uint64_t count) {
    // An absent optional input stays absent in every chunk, so the chunk's own defaults apply.
    if (values.empty())
        return {};
    return std::vector<float>(values.begin() + static_cast<std::ptrdiff_t>(first),
                              values.begin() + static_cast<std::ptrdiff_t>(first + count));
}

} // namespace

namespace {

// The slots' bindings 1 to 13, then the scene's triangle order and the lanes' sums.
constexpr std::uint32_t kEnergyBalanceBindings = 16;

} // namespace

// Builds the set layout, the pipeline layout and the pipeline in that order. The SPIR-V is checked
// against the workgroup size, the binding count and the push-constant size before use.
void VulkanSceneManager::create_energy_balance_pipeline() {
    const VkDevice device = context.device;
    DescriptorSetLayoutHandle set_layout =
        create_ray_query_set_layout(device, kEnergyBalanceBindings, "energy balance");
    PipelineLayoutHandle pipeline_layout =
        create_pipeline_layout(device, set_layout, sizeof(EnergyBalancePushConstants), "energy balance");
    PipelineHandle pipeline = create_compute_pipeline(
        device, pipeline_layout, read_checked_spirv(sibling_shader_path(trace_shader_path, "energy_balance.spv"),
                                               {{kEnergyBalanceWorkgroupSize, 1, 1}, kEnergyBalanceBindings,
                                                sizeof(EnergyBalancePushConstants)}),
        "energy balance");
    // Kept only once all three exist: a failed creation leaves the pipeline null for a retry.
    energy_balance_set_layout = std::move(set_layout);
    energy_balance_pipeline_layout = std::move(pipeline_layout);
    // The members are assigned only after every creation above has succeeded; the handle types own
    // the objects, so an exception leaves the old members as they were.
    energy_balance_pipeline = std::move(pipeline);
}

// Reports one size per slot, all zeros before the first run has created the buffers.
std::vector<std::uint64_t> VulkanSceneManager::energy_balance_buffer_sizes() const {
    // Indexed by EnergyBalanceSlot.
    std::vector<std::uint64_t> sizes(kEbSlotCount, 0);
    if (energy_balance_buffers)
        for (std::size_t s = 0; s < kEbSlotCount; ++s)
            sizes[s] = energy_balance_buffers->slots[s].size();
    return sizes;
}

EnergyBalanceResult VulkanSceneManager::run_energy_balance_gpu_impl(
    int band_type, int n_samples, int n_bands, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    // The query and the device-work lock are held until return, across the uploads, every slice
    // and the downloads.
    const auto query = begin_query("run_energy_balance_gpu");
    const auto device_work = context.lock_device_work();
    require_built("energy-balance transport");
    if (band_type != 0 && band_type != 1)
        throw std::invalid_argument("Vulkan energy balance band_type must be 0 or 1");
    if (n_samples < 1)
        throw std::invalid_argument("Vulkan energy balance n_samples must be positive");
    if (max_depth < 1)
        throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    if (n_bands < 1 || n_bands > kEnergyBalanceMaxBands)
        throw std::invalid_argument("Vulkan fused energy balance supports 1 to 32 bands");
    const auto bands = static_cast<std::size_t>(n_bands);
    if (sun_irradiance.size() != bands || sky_diffuse_radiance.size() != bands)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    // 512 values per band, the 16 * 32 the message names.
    if (!sky_directional_table.empty() && sky_directional_table.size() != bands * 512)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");

    const int n = n_primitives();
    // An empty scene returns empty results before any buffer or pipeline is touched.
    if (n <= 0)
        return {};
    const std::uint64_t values = band_values(n_bands, n);
    if (!sw_albedos.empty() && sw_albedos.size() != values)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    // `!(sun_length > 0)` refuses both a zero direction and a NaN component, because every
    // comparison with NaN is false.
    const float sun_length = std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    if (!(sun_length > 0.0f))
        throw std::invalid_argument("Vulkan energy balance sun direction must be non-zero");
    // An infinite component has no direction, and a ray query along it is undefined.
    if (!std::isfinite(sun_dir_x) || !std::isfinite(sun_dir_y) || !std::isfinite(sun_dir_z))
        throw std::invalid_argument("Vulkan energy balance sun direction must be finite");
    // Longwave runs must also pass the thermal-values check on the scene.
    if (band_type == 1)
        if (const std::string refusal = thermal_values::longwave_refusal(*this); !refusal.empty())
            throw std::invalid_argument("Vulkan energy balance: " + refusal);

    const std::vector<backend::PrimitiveGeometry> geometry = primitive_geometry();
    std::vector<EnergyBalancePrimitive> records(geometry.size());
    for (std::size_t p = 0; p < geometry.size(); ++p) {
        EnergyBalancePrimitive& record = records[p];
        // Zeroed first, so every byte the four copies below leave unset, padding included, uploads
        // as 0.
        std::memset(&record, 0, sizeof record);
        std::memcpy(record.v0, &geometry[p].vertices[0], sizeof(float3));
        std::memcpy(record.v1, &geometry[p].vertices[1], sizeof(float3));
        std::memcpy(record.v2, &geometry[p].vertices[2], sizeof(float3));
        std::memcpy(record.normal, &geometry[p].normal, sizeof(float3));
    }
    std::vector<int> offsets = instance_primitive_offsets();
    offsets.pop_back();

    const std::vector<float> temperatures = shader_temperatures(band_type, primitive_temperatures(), geometry, materials());
    // When the scene has no emissivities, every primitive gets 0.97.
    std::vector<float> emissivities =
        primitive_emissivities().empty() ? std::vector<float>(static_cast<std::size_t>(n), 0.97f) : primitive_emissivities();
    if (emissivities.size() != static_cast<std::size_t>(n))
        throw std::runtime_error("Vulkan primitive emissivities have an invalid length");

    // The defaults chain: albedos default to zeros, reflectance to the albedos, back reflectance
    // to the front reflectance, and transmittance to zeros. With no optics given, all four are
    // zero.
    const std::vector<float> albedos = sw_albedos.empty() ? std::vector<float>(values, 0.0f) : sw_albedos;
    const std::vector<float>& reflectance = sw_reflectance.empty() ? albedos : sw_reflectance;
    const std::vector<float>& back_reflectance = sw_back_reflectance.empty() ? reflectance : sw_back_reflectance;
    const std::vector<float> zeros(values, 0.0f);
    const std::vector<float>& transmittance = sw_transmittance.empty() ? zeros : sw_transmittance;
    // The single-band entry never calls check_split_optics, so an explicit table of the wrong size
    // is caught here.
    if (reflectance.size() != values || back_reflectance.size() != values || transmittance.size() != values)
        throw std::invalid_argument("Vulkan split optics have invalid dimensions");

    // The shader indexes each binding with 32-bit offsets; a binding must also fit the device's
    // storage range. Refused rather than cut short.
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const std::uint64_t max_range = properties.limits.maxStorageBufferRange;
    const std::uint64_t largest = std::max<std::uint64_t>(sizeof(EnergyBalancePrimitive) * std::uint64_t(n),
                                                          sizeof(float) * values);
    // Only the largest binding is tested against the limit. For example, with a 134217728-byte
    // range, 32 bands of 1100000 primitives need 4 * 35200000 = 140800000 bytes and are refused.
    if (largest > max_range)
        throw std::invalid_argument("Vulkan energy balance needs " + std::to_string(largest) +
                                    "-byte buffers, beyond the device's storage range of " +
                                    std::to_string(max_range) + " bytes; run fewer bands or primitives at once");

    const float no_table = 0.0f;
    // In EnergyBalanceSlot order. The two result slots get zeros, which clears any results a
    // previous run left in them.
    const void* data[kEbSlotCount] = {records.data(),
                                      offsets.data(),
                                      temperatures.data(),
                                      emissivities.data(),
                                      albedos.data(),
                                      sun_irradiance.data(),
                                      sky_diffuse_radiance.data(),
                                      sky_directional_table.empty() ? &no_table : sky_directional_table.data(),
                                      reflectance.data(),
                                      back_reflectance.data(),
                                      transmittance.data(),
                                      zeros.data(),
                                      zeros.data()};
    // Same order as `data`. Slots 5 and 6 hold one float per band, and the directional slot holds
    // a single float when there is no table.
    const std::uint64_t bytes[kEbSlotCount] = {
        sizeof(EnergyBalancePrimitive) * std::uint64_t(n),
        sizeof(int) * offsets.size(),
        sizeof(float) * temperatures.size(),
        sizeof(float) * std::uint64_t(n),
        sizeof(float) * values,
        sizeof(float) * bands,
        sizeof(float) * bands,
        sky_directional_table.empty() ? sizeof(float) : sizeof(float) * sky_directional_table.size(),
        sizeof(float) * values,
        sizeof(float) * values,
        sizeof(float) * values,
        sizeof(float) * values,
        sizeof(float) * values};

    // Created on the first run and reused after that, so the buffers grow across runs and do not
    // shrink.
    if (!energy_balance_buffers)
        energy_balance_buffers = std::make_unique<EnergyBalanceBuffers>();
    for (std::size_t s = 0; s < kEbSlotCount; ++s) {
        Buffer& slot = energy_balance_buffers->slots[s];
        const std::uint64_t size = grown_buffer_size(slot.size(), bytes[s]);
        // A slot is rebuilt only when grown_buffer_size gives another size; otherwise the existing
        // buffer is reused.
        if (size != slot.size()) // the old buffer goes only once its replacement exists
            slot = Buffer(context, size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory,
                          kHostMemory | VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    }
    // Every slot is uploaded on every run, whether or not its buffer was rebuilt.
    for (std::size_t s = 0; s < kEbSlotCount; ++s)
        energy_balance_buffers->slots[s].upload(data[s], bytes[s], 0);

    // Created lazily, and tried again on a later run if an earlier creation threw.
    if (energy_balance_pipeline == VK_NULL_HANDLE)
        create_energy_balance_pipeline();

    const VkDevice device = context.device;
    // One fewer than the binding count: the buffers of bindings 1 to 15, listed below.
    const OwnedDescriptorSet descriptors =
        allocate_descriptor_set(device, energy_balance_set_layout, kEnergyBalanceBindings - 1, "energy balance");

    std::vector<const Buffer*> by_binding;
    // Bindings 1 to 13 follow kEnergyBalanceBindingSlot, which puts the two result slots at
    // bindings 8 and 9.
    for (std::size_t b = 1; b < kEnergyBalanceBindingSlot.size(); ++b)
        by_binding.push_back(&energy_balance_buffers->slots[kEnergyBalanceBindingSlot[b]]);
    // Binding 14 is the scene's triangle order, and binding 15 the lane sums that follow.
    by_binding.push_back(triangle_order_buffer.get());
    Buffer& lane_sums = energy_balance_buffers->lane_sums;
    // Device-local only, because the host never reads it. Its size is fixed at 64 * 2 * 8 * 32 * 2
    // * 16 = 1048576 bytes, so it is created once and never regrown.
    if (lane_sums.size() < kEnergyBalanceLaneSumBytes)
        lane_sums = Buffer(context, kEnergyBalanceLaneSumBytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    by_binding.push_back(&lane_sums);
    write_ray_query_set(device, descriptors.set, tlas->handle, by_binding, max_range);

    // The pacer starts from a first slice of about kFirstEnergyBalanceSlicePaths paths;
    // next_energy_balance_slice reads its budget for every slice after that.
    SubmissionPacer pacer(kFirstEnergyBalanceSlicePaths, test_slice_work);
    EnergyBalancePushConstants push{};
    push.n_primitives = n;
    push.n_samples = n_samples;
    push.n_bands = n_bands;
    push.band_type = band_type;
    push.two_sided = two_sided ? 1u : 0u;
    // A negative repetition count goes to the shader as 0.
    push.repetitive_count = std::max(repetition_count(), 0);
    push.seed = kEnergyBalanceSeed;
    // Divided by a length taken in double: a large finite direction whose float length
    // overflows still has its unit vector.
    const double length = std::sqrt(double(sun_dir_x) * sun_dir_x + double(sun_dir_y) * sun_dir_y +
                                     double(sun_dir_z) * sun_dir_z);
    // For example, with components of 3e38 the float squares overflow, but the double length of
    // about 5.2e38 still gives finite unit components near 0.577.
    push.sun_direction[0] = static_cast<float>(sun_dir_x / length);
    push.sun_direction[1] = static_cast<float>(sun_dir_y / length);
    push.sun_direction[2] = static_cast<float>(sun_dir_z / length);
    push.scene_x_size = scene_x_size();
    push.scene_y_size = scene_y_size();
    // Positive or NaN irradiance in any band turns the sun on.
    push.sun_enabled = sun_on(sun_irradiance) ? 1.0f : 0.0f;
    push.directional_sky_enabled = sky_directional_table.empty() ? 0.0f : 1.0f;
    push.max_depth = static_cast<float>(max_depth);
    push.scene_bottom = min_height();
    push.scene_top = max_height();

    const VkPipeline pipeline = energy_balance_pipeline;
    const VkPipelineLayout layout = energy_balance_pipeline_layout;
    const VkDescriptorSet set = descriptors.set;
    // The lambda captures `push` by reference and rewrites its slice fields before each
    // submission; vkCmdPushConstants copies the values when the command is recorded.
    const auto submit = [&](std::uint32_t first, std::uint32_t count, std::uint32_t sample_begin,
                            std::uint32_t sample_end) {
        const EnergyBalanceGrid grid = energy_balance_grid(count);
        push.dispatch_width = grid.width;
        push.first_primitive = first;
        push.slice_primitives = count;
        push.sample_begin = sample_begin;
        push.sample_end = sample_end;
        // Cost in paths, for example 64 primitives over samples 0 to 160 costing 10240.
        pacer.submit(std::int64_t(count) * (sample_end - sample_begin), [&] {
            context.immediate_submit([&](VkCommandBuffer commands) {
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
                vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
                // One workgroup per primitive of the slice, laid out over grid.rows rows of
                // grid.width.
                vkCmdDispatch(commands, grid.width, grid.rows, 1);
                // The lanes' sums of one slice are read by the next; the results by the host.
                VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
                barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
                vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier,
                                     0, nullptr, 0, nullptr);
            });
        });
    };
    const auto samples = static_cast<std::uint32_t>(n_samples);
    // `first` advances only when its slice reaches all the samples. For example, with 100
    // primitives of 1000 samples and a budget of 40 primitives, the first slice covers primitives
    // 0 to 39 whole, and the next call starts from primitive 40 with done = 0.
    for (std::uint32_t first = 0, done = 0; first < std::uint32_t(n);) {
        const EnergyBalanceSlice next = next_energy_balance_slice(pacer, std::uint32_t(n) - first, samples, done);
        submit(first, next.primitives, done, next.sample_end);
        done = next.sample_end;
        // A split block stays at the front until its samples are done; a whole-primitive slice
        // always ends here, since its sample_end is `samples`.
        if (done == samples) {
            first += next.primitives;
            done = 0;
        }
    }

    EnergyBalanceResult result;
    result.top.resize(values);
    // Band-major, bands * n values, read after the last slice's barrier has made the shader writes
    // visible to the host.
    energy_balance_buffers->slots[kEbTop].download(result.top.data(), sizeof(float) * values, 0);
    if (two_sided) {
        result.bot.resize(values);
        // The bottom faces are downloaded only for two-sided runs; otherwise `bot` stays empty.
        energy_balance_buffers->slots[kEbBottom].download(result.bot.data(), sizeof(float) * values, 0);
    }
    return result;
}

// One band, depth 1, with no directional table and no split optics. All three light amounts are
// checked, even the one the band type does not use.
EnergyBalanceResult VulkanSceneManager::run_energy_balance_gpu(int band_type, int n_samples, float sun_irradiance,
                                                               float sky_diffuse_radiance, float sky_lw_radiance,
                                                               float sun_dir_x, float sun_dir_y, float sun_dir_z,
                                                               bool two_sided, const std::vector<float>& sw_albedos) {
    backend::require_light_amount(sun_irradiance, "Vulkan energy balance sun_irradiance");
    backend::require_light_amount(sky_diffuse_radiance, "Vulkan energy balance sky_diffuse_radiance");
    backend::require_light_amount(sky_lw_radiance, "Vulkan energy balance sky_lw_radiance");
    // A longwave run (band_type 1) uses the longwave sky radiance; every other band type uses the
    // diffuse sky radiance.
    const float sky = band_type == 1 ? sky_lw_radiance : sky_diffuse_radiance;
    return run_energy_balance_gpu_impl(band_type, n_samples, 1, 1, {sun_irradiance}, {sky}, {}, sun_dir_x, sun_dir_y,
                                       sun_dir_z, two_sided, sw_albedos, {}, {}, {});
}

// Always a shortwave run (band_type 0) over up to any number of bands.
EnergyBalanceResult VulkanSceneManager::run_energy_balance_multiband_gpu(
    int n_bands, int n_samples, int max_depth, const std::vector<float>& sun_irradiance,
    const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
    float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
    const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
    const std::vector<float>& sw_transmittance) {
    // Held across the band chunks, each of which takes the scene again: a scene changed between
    // them would give chunks of another primitive count than the one the results are sized for.
    const auto query = begin_query("run_energy_balance_multiband_gpu");
    if (n_bands < 1)
        throw std::invalid_argument("Vulkan energy balance n_bands must be positive");
    if (max_depth < 1)
        throw std::invalid_argument("Vulkan energy balance max_depth must be positive");
    const auto bands = static_cast<std::uint64_t>(n_bands);
    if (sun_irradiance.size() != bands || sky_diffuse_radiance.size() != bands)
        throw std::invalid_argument("Vulkan energy balance sun and sky arrays must match n_bands");
    if (!sky_directional_table.empty() && sky_directional_table.size() != bands * 512)
        throw std::invalid_argument("Vulkan directional sky must have n_bands * 16 * 32 values");
    backend::require_light_amounts(sun_irradiance.data(), sun_irradiance.size(),
                                   "Vulkan energy balance sun_irradiance");
    backend::require_light_amounts(sky_diffuse_radiance.data(), sky_diffuse_radiance.size(),
                                   "Vulkan energy balance sky_diffuse_radiance");
    backend::require_light_amounts(sky_directional_table.data(), sky_directional_table.size(),
                                   "Vulkan energy balance sky_directional_table");
    // A negative primitive count is taken as 0, so `values` is 0 and non-empty tables fail the
    // size checks.
    const int n = std::max(n_primitives(), 0);
    const std::uint64_t values = band_values(n_bands, n);
    if (!sw_albedos.empty() && sw_albedos.size() != values)
        throw std::invalid_argument("Vulkan energy balance albedos must have bands * n_primitives values");
    // The split tables are checked here at their full size, before any chunk is cut from them.
    check_split_optics(sw_reflectance, sw_back_reflectance, sw_transmittance, values);

    // Up to 32 bands need no chunking and go to a single run.
    if (n_bands <= kEnergyBalanceMaxBands)
        return run_energy_balance_gpu_impl(0, n_samples, n_bands, max_depth, sun_irradiance, sky_diffuse_radiance,
                                           sky_directional_table, sun_dir_x, sun_dir_y, sun_dir_z, two_sided,
                                           sw_albedos, sw_reflectance, sw_back_reflectance, sw_transmittance);

    EnergyBalanceResult joined;
    joined.top.assign(values, 0.0f);
    if (two_sided)
        joined.bot.assign(values, 0.0f);
    const auto per_band = static_cast<std::uint64_t>(n);
    // For example, 70 bands run as chunks of 32, 32 and 6 bands, starting at bands 0, 32 and 64.
    for (int b = 0; b < n_bands; b += kEnergyBalanceMaxBands) {
        const int c = std::min(kEnergyBalanceMaxBands, n_bands - b);
        const auto first = static_cast<std::uint64_t>(b);
        const auto count = static_cast<std::uint64_t>(c);
        // Each chunk is a separate locked run on the shared buffers. Per-band inputs are cut at
        // band offsets, the directional table at 512 values per band, and the per-primitive tables
        // at first * n.
        const EnergyBalanceResult chunk = run_energy_balance_gpu_impl(
            0, n_samples, c, max_depth, slice(sun_irradiance, first, count), slice(sky_diffuse_radiance, first, count),
            slice(sky_directional_table, 512 * first, 512 * count), sun_dir_x, sun_dir_y, sun_dir_z, two_sided,
            slice(sw_albedos, first * per_band, count * per_band), slice(sw_reflectance, first * per_band, count * per_band),
            slice(sw_back_reflectance, first * per_band, count * per_band),
            slice(sw_transmittance, first * per_band, count * per_band));
        // An empty scene gives empty chunks, and nothing to copy.
        std::copy(chunk.top.begin(), chunk.top.end(), joined.top.begin() + static_cast<std::ptrdiff_t>(first * per_band));
        // Two-sided runs also copy the bottom faces into the same band-major positions as the top
        // faces.
        if (two_sided)
            std::copy(chunk.bot.begin(), chunk.bot.end(),
                      joined.bot.begin() + static_cast<std::ptrdiff_t>(first * per_band));
    }
    return joined;
}

} // namespace dorv::vulkan
