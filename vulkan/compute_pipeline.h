#pragma once
// The parts the ray-query compute pipelines make alike: a set of the scene's acceleration
// structure at binding 0 and storage buffers after it, a compute pipeline from SPIR-V words,
// and a descriptor set in a pool of its own. Labels name the pipeline in failures, as in
// "vkCreateShaderModule(optical)".
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "vulkan/buffer.h"
#include "vulkan/check_vk.h"
#include "vulkan/context.h"
#include "vulkan/handles.h"
#include "vulkan/submission_pacer.h"

namespace dorv::vulkan {

// The trace pipeline, the first, goes by the bare call name.
inline std::string vk_label(const char* call, const std::string& pipeline) {
    return pipeline.empty() ? std::string(call) : std::string(call) + "(" + pipeline + ")";
}

// Binding 0 the acceleration structure, bindings 1 .. binding_count-1 storage buffers.
inline DescriptorSetLayoutHandle create_ray_query_set_layout(VkDevice device, std::uint32_t binding_count,
                                                             const std::string& pipeline) {
    std::vector<VkDescriptorSetLayoutBinding> bindings(binding_count);
    for (std::uint32_t b = 0; b < binding_count; ++b) {
        bindings[b].binding = b;
        bindings[b].descriptorType =
            b == 0 ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        bindings[b].descriptorCount = 1;
        bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = binding_count;
    set_info.pBindings = bindings.data();
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout),
             vk_label("vkCreateDescriptorSetLayout", pipeline).c_str());
    return DescriptorSetLayoutHandle(device, set_layout);
}

// One set layout and, when push_bytes is above 0, one compute push-constant range at offset 0.
inline PipelineLayoutHandle create_pipeline_layout(VkDevice device, VkDescriptorSetLayout set_layout,
                                                   std::uint32_t push_bytes, const std::string& pipeline) {
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
    layout_info.pPushConstantRanges = push_bytes > 0 ? &push : nullptr;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    check_vk(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout),
             vk_label("vkCreatePipelineLayout", pipeline).c_str());
    return PipelineLayoutHandle(device, layout);
}

// Entry point "main", no pipeline cache; the shader module goes whether or not the pipeline is made.
inline PipelineHandle create_compute_pipeline(VkDevice device, VkPipelineLayout layout,
                                              const std::vector<std::uint32_t>& code, const std::string& pipeline,
                                              const VkSpecializationInfo* specialization = nullptr) {
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = 4 * code.size();
    module_info.pCode = code.data();
    VkShaderModule shader = VK_NULL_HANDLE;
    check_vk(vkCreateShaderModule(device, &module_info, nullptr, &shader),
             vk_label("vkCreateShaderModule", pipeline).c_str());
    const ShaderModuleHandle shader_module(device, shader);

    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = shader;
    pipeline_info.stage.pName = "main";
    pipeline_info.stage.pSpecializationInfo = specialization;
    pipeline_info.layout = layout;
    pipeline_info.flags = VK_PIPELINE_CREATE_DISPATCH_BASE_BIT; // see dispatch_in_slices
    VkPipeline made = VK_NULL_HANDLE;
    check_vk(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &made),
             vk_label("vkCreateComputePipelines", pipeline).c_str());
    return PipelineHandle(device, made);
}

// One region of a grid of workgroups, for vkCmdDispatchBase.
struct DispatchSlice {
    std::uint32_t base_x, base_y, count_x, count_y;
};

// A grid of width x rows workgroups of `group_work` items each, in slices the pacer sizes (whole
// rows where a slice holds a row, else part of one row), each recorded by `record` into a
// submission of its own: a submission is where a run can stop (Ctrl-C). The shader sees the
// workgroup ids of the whole grid.
inline void dispatch_in_slices(const VulkanContext& context, std::uint32_t width, std::uint32_t rows,
                               SubmissionPacer& pacer, std::int64_t group_work,
                               const std::function<void(VkCommandBuffer, const DispatchSlice&)>& record) {
    for (std::uint32_t y = 0, x = 0; y < rows;) {
        const std::uint64_t left = std::uint64_t(rows - y) * width - x;
        const std::uint64_t groups = pacer.units(group_work, left);
        DispatchSlice slice{x, y, 0, 1};
        if (x == 0 && groups >= width) {
            slice.count_x = width;
            slice.count_y = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups / width, rows - y));
        } else {
            slice.count_x = static_cast<std::uint32_t>(std::min<std::uint64_t>(groups, width - x));
        }
        pacer.submit(std::int64_t(slice.count_x) * slice.count_y * group_work,
                     [&] { context.immediate_submit([&](VkCommandBuffer commands) { record(commands, slice); }); });
        x += slice.count_x;
        if (x == width) {
            x = 0;
            y += slice.count_y;
        }
    }
}

// Every buffer is bound whole; where a doubled buffer outgrew the device's storage range (its
// data never does: the runs refuse such data) the binding stops at that range.
inline VkDeviceSize storage_binding_range(const Buffer& buffer, std::uint64_t max_range) {
    return buffer.size() <= max_range ? VK_WHOLE_SIZE : VkDeviceSize{max_range};
}

// One descriptor set in a pool of its own: whoever holds the pool holds the set, and a
// failure after the pool exists destroys it.
struct OwnedDescriptorSet {
    DescriptorPoolHandle pool;
    VkDescriptorSet set = VK_NULL_HANDLE; // freed with its pool
};

// One set of set_layout: one acceleration structure and storage_buffers storage buffers.
inline OwnedDescriptorSet allocate_descriptor_set(VkDevice device, VkDescriptorSetLayout set_layout,
                                                 std::uint32_t storage_buffers, const std::string& pipeline) {
    const VkDescriptorPoolSize pool_sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                                {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage_buffers}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = pool_sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool),
             vk_label("vkCreateDescriptorPool", pipeline).c_str());
    OwnedDescriptorSet descriptors{DescriptorPoolHandle(device, pool)};
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &set_layout;
    check_vk(vkAllocateDescriptorSets(device, &allocate, &descriptors.set),
             vk_label("vkAllocateDescriptorSets", pipeline).c_str());
    return descriptors;
}

// Binding 0 the acceleration structure, binding b >= 1 the buffer by_binding[b - 1], in one update.
inline void write_ray_query_set(VkDevice device, VkDescriptorSet set, VkAccelerationStructureKHR tlas,
                                const std::vector<const Buffer*>& by_binding, std::uint64_t max_range) {
    VkWriteDescriptorSetAccelerationStructureKHR structure_write{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
    structure_write.accelerationStructureCount = 1;
    structure_write.pAccelerationStructures = &tlas;
    const std::size_t count = by_binding.size() + 1;
    std::vector<VkDescriptorBufferInfo> buffer_infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    for (std::size_t b = 0; b < count; ++b) {
        VkWriteDescriptorSet& write = writes[b];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = static_cast<std::uint32_t>(b);
        write.descriptorCount = 1;
        if (b == 0) {
            write.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
            write.pNext = &structure_write;
            continue;
        }
        const Buffer& buffer = *by_binding[b - 1];
        buffer_infos[b] = {buffer.buffer(), 0, storage_binding_range(buffer, max_range)};
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &buffer_infos[b];
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(count), writes.data(), 0, nullptr);
}

} // namespace dorv::vulkan
