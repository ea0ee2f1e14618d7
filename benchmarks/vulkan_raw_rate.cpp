// The raw ray-query rate of the Vulkan device on a scene written by benchmarks/canopy.py: the
// same meshes, instances and rays that VulkanSceneManager.trace_closest is timed on, traced by
// a bare dispatch of the same trace shader. The scene manager only builds the acceleration
// structures and the table that turns the driver's triangle numbers into the caller's; the timed
// work is what any caller must do to trace a batch: copy the ray records in, one dispatch, copy
// the raw hit records out. No conversion, no Python.
//
// With "build" after REPEATS it times build() instead, and the part of it spent putting the
// meshes' triangles and the instances in spatial order (vulkan/spatial_order.h): the whole
// build and the ordering alone, alternating, REPEATS rounds.
//
// Usage: vulkan_raw_rate SCENE_FILE TRACE_SHADER [REPEATS [build]].
// Prints "<best rays per second> <hits>", or with "build" "<median build seconds> <median
// ordering seconds> <unique triangles> <instances>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "benchmarks/timing.h"
#include "vulkan/buffer.h"
#include "vulkan/check_vk.h"
#include "vulkan/context.h"
#include "vulkan/handles.h"
#include "vulkan/scene_manager.h"
#include "vulkan/spatial_order.h"

namespace {

using namespace dorv;
using namespace dorv::vulkan;

// Holds the objects one bare trace dispatch needs. The handles own the layouts, pipeline and pool;
// the descriptor set has no owner of its own, because Vulkan frees it along with the pool it came
// from.
struct TracePipeline {
    DescriptorSetLayoutHandle set_layout;
    PipelineLayoutHandle layout;
    PipelineHandle pipeline;
    DescriptorPoolHandle pool;
    VkDescriptorSet set = VK_NULL_HANDLE;
};

// Builds a compute pipeline for the trace shader. Binding 0 is the top-level acceleration
// structure and every later binding up to kTraceBindings is a storage buffer. It then allocates
// the one descriptor set that run fills in.
TracePipeline make_pipeline(const VulkanContext& context, const char* shader_path) {
    const VkDevice device = context.device;
    TracePipeline p;
    VkDescriptorSetLayoutBinding bindings[kTraceBindings]{};
    for (std::uint32_t b = 0; b < kTraceBindings; ++b)
        bindings[b] = {b, b == 0 ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                       VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                             kTraceBindings, bindings};
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set_layout), "vkCreateDescriptorSetLayout");
    p.set_layout = DescriptorSetLayoutHandle(device, set_layout);
    // Four bytes at offset 0 carry the 32-bit ray count that run pushes before each dispatch.
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1, &set_layout, 1,
                                           &push};
    VkPipelineLayout layout = VK_NULL_HANDLE;
    check_vk(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout), "vkCreatePipelineLayout");
    p.layout = PipelineLayoutHandle(device, layout);

    const std::vector<std::uint32_t> code = read_spirv(shader_path);
    // codeSize is given in bytes, so it is four times the number of SPIR-V words.
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, 4 * code.size(),
                                         code.data()};
    VkShaderModule shader = VK_NULL_HANDLE;
    check_vk(vkCreateShaderModule(device, &module_info, nullptr, &shader), "vkCreateShaderModule");
    // The module is only needed while the pipeline is being created, so its owner can release it
    // when this function returns.
    const ShaderModuleHandle shader_owner(device, shader);
    VkComputePipelineCreateInfo pipeline_info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    pipeline_info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                           shader, "main", nullptr};
    pipeline_info.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    check_vk(vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pipeline),
             "vkCreateComputePipelines");
    p.pipeline = PipelineHandle(device, pipeline);

    // The pool holds exactly the layout's descriptors (one acceleration structure, kTraceBindings
    // - 1 buffers) and at most one set, so a second allocation from it would fail.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kTraceBindings - 1}};
    VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, 1, 2, sizes};
    VkDescriptorPool pool = VK_NULL_HANDLE;
    check_vk(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool), "vkCreateDescriptorPool");
    p.pool = DescriptorPoolHandle(device, pool);
    VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr, pool, 1, &set_layout};
    check_vk(vkAllocateDescriptorSets(device, &allocate, &p.set), "vkAllocateDescriptorSets");
    return p;
}

// Adds the meshes and instances in file order, so an instance's mesh_id indexes these meshes.
// Every three floats become one vertex and every three ints one triangle; the meshes get no
// normals and material 0.
void add_scene(VulkanSceneManager& scene, const benchmarks::SceneFile& file) {
    for (const auto& mesh : file.meshes) {
        std::vector<float3> vertices(mesh.vertices.size() / 3);
        std::vector<int3> triangles(mesh.triangles.size() / 3);
        std::copy(mesh.vertices.begin(), mesh.vertices.end(), &vertices[0].x);
        std::copy(mesh.triangles.begin(), mesh.triangles.end(), &triangles[0].x);
        scene.add_mesh(vertices, {}, triangles, 0);
    }
    for (const auto& instance : file.instances)
        scene.add_instance(instance.mesh_id, instance.transform);
}

// Repeats the same work as vulkan_build_rate. It counts unique triangles once per mesh, however
// many instances use it, and prints medians, not best values.
void time_build(VulkanSceneManager& scene, int rounds) {
    std::vector<double> build, ordering;
    std::vector<std::vector<std::uint32_t>> orders;
    std::vector<std::uint32_t> instance_order;
    std::size_t unique = 0;
    for (const auto& mesh : scene.meshes())
        unique += mesh.triangles.size();
    // Each round times the whole build() first, then the spatial ordering of every mesh's
    // triangles and of the instances on their own.
    for (int r = 0; r < rounds; ++r) {
        build.push_back(benchmarks::seconds([&] { scene.build(); }));
        ordering.push_back(benchmarks::seconds([&] {
            orders = triangle_spatial_orders(scene.meshes(), scene.mesh_boxes());
            instance_order = instance_spatial_order(scene.instances(), scene.mesh_boxes());
        }));
    }
    std::printf("%.6e %.6e %zu %zu\n", benchmarks::median(build), benchmarks::median(ordering), unique,
                scene.instances().size());
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENE_FILE TRACE_SHADER [REPEATS [build]]\n", argv[0]);
        return 2;
    }
    const benchmarks::SceneFile file = benchmarks::read_scene(argv[1]);
    // A missing count gives 5 rounds. atoi returns 0 for text that is not a number, and anything
    // below 1 is raised to 1.
    const int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    VulkanContext context(0);
    VulkanSceneManager scene(context, argv[2]);
    add_scene(scene, file);
    // In build mode the function returns before any rays are set up, so no buffers or pipeline are
    // created.
    if (argc > 4 && std::strcmp(argv[4], "build") == 0) {
        time_build(scene, repeats);
        return 0;
    }
    scene.build();

    // Each record packs origin, t_min, direction and t_max into 32 bytes, which matches the 32 * n
    // sizes below. Every ray uses the file's single t_min and t_max.
    const std::size_t n = file.origins.size() / 3;
    std::vector<TraceRayRecord> rays(n);
    for (std::size_t i = 0; i < n; ++i)
        rays[i] = {{file.origins[3 * i], file.origins[3 * i + 1], file.origins[3 * i + 2]},
                   file.t_min,
                   {file.directions[3 * i], file.directions[3 * i + 1], file.directions[3 * i + 2]},
                   file.t_max};
    std::vector<TraceHitRecord> hits(n);
    // Host-visible, coherent memory lets upload and download reach the buffers without explicit
    // flushes.
    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    Buffer ray_buffer(context, 32 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    Buffer hit_buffer(context, 32 * n, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);

    // The pipeline is built from the same shader file the scene manager was given.
    const TracePipeline pipeline = make_pipeline(context, argv[2]);
    const VkAccelerationStructureKHR tlas = scene.top_level();
    VkWriteDescriptorSetAccelerationStructureKHR structure{
        VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR, nullptr, 1, &tlas};
    const VkDescriptorBufferInfo ray_info{ray_buffer.buffer(), 0, VK_WHOLE_SIZE};
    const VkDescriptorBufferInfo hit_info{hit_buffer.buffer(), 0, VK_WHOLE_SIZE};
    // Binding 3 gives the shader the scene's triangle order table, which maps the driver's
    // triangle numbers back to the caller's.
    const VkDescriptorBufferInfo order_info{scene.triangle_order()->buffer(), 0, VK_WHOLE_SIZE};
    // Binding 0 has no buffer info, because an acceleration structure descriptor is written
    // through the pNext chain instead.
    const VkDescriptorBufferInfo* infos[kTraceBindings] = {nullptr, &ray_info, &hit_info, &order_info};
    VkWriteDescriptorSet writes[kTraceBindings]{};
    for (std::uint32_t b = 0; b < kTraceBindings; ++b)
        writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, pipeline.set, b, 0, 1,
                     b == 0 ? VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                     nullptr, infos[b], nullptr};
    writes[0].pNext = &structure;
    vkUpdateDescriptorSets(context.device, kTraceBindings, writes, 0, nullptr);

    // One invocation per ray in groups of 64, with the last group rounded up. For example, 1000
    // rays give (1000 + 63) / 64 = 16 groups.
    const auto count = static_cast<std::uint32_t>(n);
    double best = 0.0;
    // Each round times the whole trip a caller makes: copying rays in, one submitted dispatch, and
    // copying hits out. The fastest round is kept, not the median.
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        ray_buffer.upload(rays.data(), 32 * n, 0);
        context.immediate_submit([&](VkCommandBuffer commands) {
            vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
            vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &pipeline.set, 0,
                                    nullptr);
            vkCmdPushConstants(commands, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
            vkCmdDispatch(commands, (count + 63) / 64, 1, 1);
            // This barrier makes the shader's hit writes visible to host reads before download
            // copies them out.
            VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT,
                                    VK_ACCESS_HOST_READ_BIT};
            vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                                 &barrier, 0, nullptr, 0, nullptr);
        });
        hit_buffer.download(hits.data(), 32 * n, 0);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, double(n) / seconds);
    }
    // Counts the hits in the records of the last round; each round traces the same rays.
    std::size_t hit_count = 0;
    for (const TraceHitRecord& hit : hits)
        hit_count += hit.hit != 0;
    std::printf("%.6g %zu\n", best, hit_count);
    return 0;
}

} // namespace

// Any exception is reported on stderr with exit code 1, while a usage error returns 2 from run.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vulkan_raw_rate: %s\n", error.what());
        return 1;
    }
}
