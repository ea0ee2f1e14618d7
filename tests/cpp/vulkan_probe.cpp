/*
 * Runs a probe compute shader on the device. probe_buffer fills a host-visible, host-coherent
 * storage buffer with the given bytes or with zeros, and run_probe turns an invocation count into
 * workgroups of 64 before handing off to run_probe_groups. That function builds a one-set
 * descriptor layout with one storage-buffer binding per buffer, a pipeline layout whose
 * push-constant range is the size of the four-word push array, the compute pipeline and a single
 * descriptor set. It then records one dispatch and a barrier through the context's
 * immediate_submit. The objects it creates are held in handles for the length of the call.
 */
#include "vulkan_probe.h"

#include "vulkan/check_vk.h"
#include "vulkan/handles.h"
#include "vulkan/scene_manager.h"

namespace dorv::vulkan::testing {

Buffer probe_buffer(const VulkanContext& context, std::uint64_t bytes, const void* data) {
    Buffer buffer(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (data != nullptr) {
        buffer.upload(data, bytes);
    } else {
        // Zeros are uploaded so that a buffer made without data holds no leftover memory contents
        // for the shader to read.
        const std::vector<std::uint8_t> zeros(bytes, 0);
        buffer.upload(zeros.data(), bytes);
    }
    return buffer;
}

void run_probe(const VulkanContext& context, const std::string& spirv_path, const std::vector<const Buffer*>& buffers,
               std::uint32_t invocations, const std::array<std::uint32_t, 4>& push) {
    // Rounds up: 100 invocations give (100 + 63) / 64 = 2 workgroups, so the second workgroup's
    // last 28 invocations run past the count.
    run_probe_groups(context, spirv_path, buffers, {(invocations + 63) / 64, 1, 1}, push);
}

void run_probe_groups(const VulkanContext& context, const std::string& spirv_path,
                      const std::vector<const Buffer*>& buffers, const std::array<std::uint32_t, 3>& groups,
                      const std::array<std::uint32_t, 4>& push) {
    const VkDevice device = context.device;
    const auto count = static_cast<std::uint32_t>(buffers.size());

    // Binding i is buffers[i], so the order of the list is the order of the shader's bindings 0,
    // 1, ... in set 0.
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (std::uint32_t i = 0; i < count; ++i)
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = count;
    set_info.pBindings = bindings.data();
    VkDescriptorSetLayout raw_set_layout = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &raw_set_layout), "probe set layout");
    // Locals are destroyed in reverse order, so the pipeline handle goes before the layouts it was
    // built with.
    const DescriptorSetLayoutHandle set_layout(device, raw_set_layout);

    // The range covers the whole push array, four 32-bit words or 16 bytes, from offset 0.
    const VkPushConstantRange push_range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push)};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = set_layout.address();
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    VkPipelineLayout raw_layout = VK_NULL_HANDLE;
    check_vk(vkCreatePipelineLayout(device, &layout_info, nullptr, &raw_layout), "probe pipeline layout");
    const PipelineLayoutHandle layout(device, raw_layout);

    const std::vector<std::uint32_t> code = read_spirv(spirv_path);
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes while read_spirv returns 32-bit words, hence the multiplication by
    // four.
    module_info.codeSize = code.size() * sizeof(std::uint32_t);
    module_info.pCode = code.data();
    VkShaderModule raw_module = VK_NULL_HANDLE;
    check_vk(vkCreateShaderModule(device, &module_info, nullptr, &raw_module), "probe shader module");
    const ShaderModuleHandle shader(device, raw_module);

    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = shader;
    // The shader's entry point must be named main, or pipeline creation fails and check_vk reports
    // it.
    pipeline_info.stage.pName = "main";
    pipeline_info.layout = layout;
    VkPipeline raw_pipeline = VK_NULL_HANDLE;
    check_vk(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &raw_pipeline),
             "probe pipeline");
    const PipelineHandle pipeline(device, raw_pipeline);

    // The pool holds exactly one set with count storage-buffer descriptors, which is all this call
    // allocates.
    const VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    VkDescriptorPool raw_pool = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorPool(device, &pool_info, nullptr, &raw_pool), "probe descriptor pool");
    const DescriptorPoolHandle pool(device, raw_pool);

    VkDescriptorSetAllocateInfo alloc_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc_info.descriptorPool = pool;
    alloc_info.descriptorSetCount = 1;
    alloc_info.pSetLayouts = set_layout.address();
    VkDescriptorSet set = VK_NULL_HANDLE;
    // The set has no handle of its own; destroying a descriptor pool frees the sets allocated from
    // it.
    check_vk(vkAllocateDescriptorSets(device, &alloc_info, &set), "probe descriptor set");

    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // VK_WHOLE_SIZE binds each buffer from offset 0 to its end, whatever size probe_buffer
        // gave it.
        infos[i] = {buffers[i]->buffer(), 0, VK_WHOLE_SIZE};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    // The set is written before the command buffer binds it, since a set may not be updated once
    // it is bound in recorded commands.
    vkUpdateDescriptorSets(device, count, writes.data(), 0, nullptr);

    context.immediate_submit([&](VkCommandBuffer cmd) {
        vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), push.data());
        vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
        // Makes the shader's writes available to host reads, so that probe_read after this call
        // sees the dispatch's results.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    });
}

} // namespace dorv::vulkan::testing
