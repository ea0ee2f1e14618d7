#include "vulkan/flux_pipeline.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "common/spectral.h"
#include "vulkan/buffer.h"
#include "vulkan/check_vk.h"
#include "vulkan/context.h"
#include "vulkan/fixed_point.h"
#include "vulkan/scene_manager.h"
#include "vulkan/scene_records.h"

namespace dorv::vulkan {

std::vector<FluxBatch> plan_flux_batches(std::int64_t num_photons) {
    if (num_photons < 1 || num_photons > kMaxFluxPhotons)
        throw std::invalid_argument("Vulkan flux photon count must lie in [1, 4294967295], got " +
                                    std::to_string(num_photons));
    std::vector<FluxBatch> batches;
    batches.reserve(static_cast<std::size_t>((num_photons + kFluxBatchPhotons - 1) / kFluxBatchPhotons));
    for (std::int64_t done = 0; done < num_photons; done += kFluxBatchPhotons) {
        const std::int64_t batch = std::min(num_photons - done, kFluxBatchPhotons);
        batches.push_back({static_cast<std::uint32_t>(batch), static_cast<std::uint32_t>(done)});
    }
    return batches;
}

} // namespace dorv::vulkan

namespace dorv::vulkan {
namespace {

constexpr VkMemoryPropertyFlags kHostCoherent = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr std::uint32_t kFluxBindings = 17;

struct NormalRecord {
    float x, y, z, w;
};
struct TriangleRecord {
    std::int32_t a, b, c, pad;
};
struct MeshRecord {
    std::int32_t first_vertex, first_normal, first_triangle, material_id;
};
static_assert(sizeof(NormalRecord) == 16 && sizeof(TriangleRecord) == 16 && sizeof(MeshRecord) == 16);

template <typename T>
std::uint64_t byte_size(const std::vector<T>& values) {
    return std::uint64_t(values.size()) * sizeof(T);
}

bool supported_flux_material(MaterialType type) {
    return type == MaterialType::Diffuse || type == MaterialType::RPV || type == MaterialType::DiffuseTransmitting;
}

// A storage buffer bound whole must lie within the device's range, or the shader's view of it
// would be undefined.
void require_storage_range(const std::string& table, std::uint64_t bytes, std::uint64_t limit) {
    if (bytes > limit)
        throw std::runtime_error("Vulkan flux: the " + table + " needs " + std::to_string(bytes) +
                                 " bytes, more than the device's storage-buffer range of " + std::to_string(limit) +
                                 " bytes");
}

Buffer storage_buffer(const VulkanContext& context, std::uint64_t bytes, const void* data) {
    Buffer buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostCoherent);
    buffer.upload(data, bytes);
    return buffer;
}

} // namespace

void VulkanSceneManager::create_flux_pipeline() {
    const VkDevice device = context.device;
    VkDescriptorSetLayoutBinding bindings[kFluxBindings]{};
    for (std::uint32_t b = 0; b < kFluxBindings; ++b) {
        bindings[b].binding = b;
        bindings[b].descriptorType = b == 0 ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[b].descriptorCount = 1;
        bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = kFluxBindings;
    set_info.pBindings = bindings;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout), "vkCreateDescriptorSetLayout(flux)");
    flux_set_layout = DescriptorSetLayoutHandle(device, set_layout);

    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = flux_set_layout.address();
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    check_vk(vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline_layout), "vkCreatePipelineLayout(flux)");
    flux_pipeline_layout = PipelineLayoutHandle(device, pipeline_layout);

    const std::vector<std::uint32_t> code = read_spirv(sibling_shader_path(trace_shader_path, "forward_flux.spv"));
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = 4 * code.size();
    module_info.pCode = code.data();
    VkShaderModule shader = VK_NULL_HANDLE;
    check_vk(vkCreateShaderModule(device, &module_info, nullptr, &shader), "vkCreateShaderModule(flux)");
    const ShaderModuleHandle shader_module(device, shader); // destroyed whether or not the pipeline is made

    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = shader;
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = flux_pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    check_vk(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
             "vkCreateComputePipelines(flux)");
    flux_pipeline = PipelineHandle(device, pipeline);
}

backend::FluxResult VulkanSceneManager::simulate_flux(int nx, int ny, std::int64_t num_photons, int num_bands,
                                                      float prob_sun, int max_bounces, int max_depth, int rr_depth,
                                                      bool decompose, const ProgressCallback& progress) {
    if (!built)
        throw std::runtime_error("Vulkan: build the scene before simulating flux");
    if (nx < 1 || ny < 1)
        throw std::invalid_argument("Vulkan flux grid dimensions must be positive");
    if (num_photons < 1)
        throw std::invalid_argument("Vulkan flux photon count must be positive");
    if (num_photons > kMaxFluxPhotons)
        throw std::invalid_argument("Vulkan flux currently supports at most 2^32-1 photons per run");
    if (num_bands < 1 || num_bands != this->num_bands)
        throw std::invalid_argument("Vulkan flux band count must match the built scene");
    if (max_depth < 1 || rr_depth < 0)
        throw std::invalid_argument("Vulkan flux path depths are invalid");
    if (materials.empty() || spectral_params.empty())
        throw std::runtime_error("Vulkan flux requires optical scene data");
    if (!spectral::range_inside(emitter.spectral_offset, num_bands, std::int64_t(spectral_params.size())))
        throw std::out_of_range("Vulkan flux sun spectrum is invalid");
    const float extent_x = scene_x_size > 0.0f ? scene_x_size : sensor.ortho_width;
    const float extent_y = scene_y_size > 0.0f ? scene_y_size : sensor.ortho_height;
    if (!(extent_x > 0.0f && extent_y > 0.0f))
        throw std::runtime_error("Vulkan flux scene extent is unknown");

    std::vector<NormalRecord> normals;
    std::vector<TriangleRecord> triangles;
    std::vector<MeshRecord> mesh_records;
    for (const auto& mesh : meshes) {
        if (mesh->normals.empty())
            throw std::runtime_error("Vulkan flux requires one normal per vertex");
        mesh_records.push_back({0, std::int32_t(normals.size()), std::int32_t(triangles.size()), mesh->material_id});
        for (const float3& n : mesh->normals) normals.push_back({n.x, n.y, n.z, 0.0f});
        for (const int3& t : mesh->triangles) triangles.push_back({t.x, t.y, t.z, 0});
    }
    const std::vector<InstanceRecord> instance_records = pack_instance_records(instances);
    for (const MaterialData& material : materials)
        if (!supported_flux_material(material.type))
            throw std::runtime_error("Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials");
    const std::vector<MaterialRecord> material_records = pack_material_records(materials);

    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const std::uint64_t range = properties.limits.maxStorageBufferRange;

    // One 8-byte entry per cell and band in each map; a product too large for the range (or for
    // 64 bits) is refused before anything is allocated.
    const std::int64_t cells = std::int64_t(nx) * ny;
    const bool map_fits = cells <= std::int64_t(range / 8) / num_bands;
    const std::int64_t entries = map_fits ? cells * num_bands : 0;
    const std::uint64_t map_bytes = map_fits ? std::uint64_t(entries) * 8 : ~std::uint64_t{0};
    require_storage_range("normal table", byte_size(normals), range);
    require_storage_range("triangle table", byte_size(triangles), range);
    require_storage_range("mesh table", byte_size(mesh_records), range);
    require_storage_range("instance table", byte_size(instance_records), range);
    require_storage_range("material table", byte_size(material_records), range);
    require_storage_range("spectral parameter array", byte_size(spectral_params), range);
    if (!map_fits)
        throw std::runtime_error("Vulkan flux: a flux map of " + std::to_string(nx) + " x " + std::to_string(ny) +
                                 " cells and " + std::to_string(num_bands) +
                                 " bands needs more than the device's storage-buffer range of " +
                                 std::to_string(range) + " bytes");
    if (std::uint32_t(num_bands) > properties.limits.maxComputeWorkGroupCount[1])
        throw std::runtime_error("Vulkan flux: " + std::to_string(num_bands) + " bands exceed the device's " +
                                 std::to_string(properties.limits.maxComputeWorkGroupCount[1]) +
                                 " workgroups in y, one per band");

    ForwardFluxParams params;
    params.num_bands = num_bands;
    params.nx = nx;
    params.ny = ny;
    params.max_depth = max_depth;
    params.rr_depth = rr_depth;
    params.max_bounces = max_bounces < 0 ? 0 : max_bounces;
    params.grid_extent_x = extent_x;
    params.grid_extent_y = extent_y;
    params.measurement_plane = measurement_plane;
    params.area_per_photon = extent_x * extent_y / float(num_photons);
    params.sun_direction[0] = emitter.direction.x;
    params.sun_direction[1] = emitter.direction.y;
    params.sun_direction[2] = emitter.direction.z;
    params.hw_sky_sun_direction[0] = hw_sky_sun_direction.x;
    params.hw_sky_sun_direction[1] = hw_sky_sun_direction.y;
    params.hw_sky_sun_direction[2] = hw_sky_sun_direction.z;
    params.repeat_extent_x = extent_x;
    params.repeat_extent_y = extent_y;
    params.scene_top = aabb_max.z;
    params.repetitive_count = float(repetitive_count);
    params.sun_spectral_offset = emitter.spectral_offset;
    params.sky_offset = sky_offset;
    params.hw_sky_offset = hw_sky_offset;
    params.decompose = decompose ? 1u : 0u;
    params.prob_sun = prob_sun;
    params.box_x_min = aabb_min.x;
    params.box_x_max = aabb_max.x;
    params.box_y_min = aabb_min.y;
    params.box_y_max = aabb_max.y;
    params.box_z_min = aabb_min.z;
    params.mode = kFluxMode;
    params.directional_sky_offset_plus_one = directional_sky_offset + 1;

    const std::vector<std::uint32_t> zeros(std::size_t(2 * entries), 0u);
    const std::uint32_t placeholder_word = 0;
    Buffer normal_buffer = storage_buffer(context, byte_size(normals), normals.data());
    Buffer triangle_buffer = storage_buffer(context, byte_size(triangles), triangles.data());
    Buffer mesh_buffer = storage_buffer(context, byte_size(mesh_records), mesh_records.data());
    Buffer instance_table = storage_buffer(context, byte_size(instance_records), instance_records.data());
    Buffer material_buffer = storage_buffer(context, byte_size(material_records), material_records.data());
    Buffer spectral_buffer = storage_buffer(context, byte_size(spectral_params), spectral_params.data());
    Buffer down = storage_buffer(context, map_bytes, zeros.data());
    Buffer up = storage_buffer(context, map_bytes, zeros.data());
    Buffer direct = storage_buffer(context, map_bytes, zeros.data());
    Buffer diffuse = storage_buffer(context, map_bytes, zeros.data());
    Buffer params_buffer = storage_buffer(context, sizeof(params), &params);
    Buffer placeholder = storage_buffer(context, sizeof(placeholder_word), &placeholder_word);

    if (flux_pipeline == VK_NULL_HANDLE)
        create_flux_pipeline();

    const VkDevice device = context.device;
    const VkDescriptorPoolSize pool_sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kFluxBindings - 1}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool(flux)");
    const DescriptorPoolHandle descriptor_pool(device, pool); // frees the set, on success or failure
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = flux_set_layout.address();
    VkDescriptorSet set = VK_NULL_HANDLE;
    check_vk(vkAllocateDescriptorSets(device, &allocate, &set), "vkAllocateDescriptorSets(flux)");

    const Buffer* bound[kFluxBindings] = {nullptr,      &normal_buffer, &triangle_buffer, &mesh_buffer,
                                          &instance_table, &material_buffer, &spectral_buffer, &down,
                                          &up,           &direct,        &diffuse,         &params_buffer,
                                          &placeholder,  &placeholder,   &placeholder,     &placeholder,
                                          &placeholder};
    VkWriteDescriptorSetAccelerationStructureKHR structure_write{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    structure_write.accelerationStructureCount = 1;
    structure_write.pAccelerationStructures = &tlas->handle;
    VkDescriptorBufferInfo buffer_infos[kFluxBindings]{};
    VkWriteDescriptorSet writes[kFluxBindings]{};
    for (std::uint32_t binding = 0; binding < kFluxBindings; ++binding) {
        VkWriteDescriptorSet& write = writes[binding];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = binding;
        write.descriptorCount = 1;
        if (binding == 0) {
            write.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            write.pNext = &structure_write;
            continue;
        }
        buffer_infos[binding] = {bound[binding]->buffer(), 0, VK_WHOLE_SIZE};
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_infos[binding];
    }
    vkUpdateDescriptorSets(device, kFluxBindings, writes, 0, nullptr);

    const auto start = std::chrono::steady_clock::now();
    const VkPipeline pipeline = flux_pipeline;
    const VkPipelineLayout pipeline_layout = flux_pipeline_layout;
    for (const FluxBatch& batch : plan_flux_batches(num_photons)) {
        params.batch_photons = batch.photons;
        params.photon_offset = batch.offset;
        params_buffer.upload(&params, sizeof(params));
        const std::uint32_t groups_x = (batch.photons + kFluxWorkgroupPhotons - 1) / kFluxWorkgroupPhotons;
        context.immediate_submit([&](VkCommandBuffer commands) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0, nullptr);
            vkCmdDispatch(commands, groups_x, std::uint32_t(num_bands), 1);
            // The next batch adds to the same accumulators: its writes wait for these.
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
            barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_HOST_READ_BIT;
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                                 nullptr, 0, nullptr);
        });
        if (progress) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            progress(long(batch.offset) + long(batch.photons), long(num_photons),
                     float(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6f);
        }
    }

    backend::FluxResult result;
    result.nx = nx;
    result.ny = ny;
    result.bands = num_bands;
    result.downwelling = download_fixed_point(down, std::size_t(entries));
    result.upwelling = download_fixed_point(up, std::size_t(entries));
    if (decompose) {
        result.downwelling_direct = download_fixed_point(direct, std::size_t(entries));
        result.downwelling_diffuse = download_fixed_point(diffuse, std::size_t(entries));
    }
    return result;
}

} // namespace dorv::vulkan
