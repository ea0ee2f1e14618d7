// SPIR-V loading, the closest-hit pipeline and the batch closest-hit query.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/hit_normals.h"
#include "common/vec_math.h"
#include "vulkan/buffer.h"
#include "vulkan/check_vk.h"
#include "vulkan/compute_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"
#include "vulkan/scene_records.h"
#include "vulkan/shader_check.h"

namespace dorv::vulkan {

// Loads SPIR-V, builds the closest-hit compute pipeline and answers batches of closest-hit queries
// on the device. begin_trace refuses an unbuilt scene, records each instance's first global
// primitive id, grows the manager's host-visible ray and hit buffers and binds them with the
// acceleration structure and the triangle-order table. trace_staged moves one chunk from
// trace_rays_ to the device, dispatches it, and brings the raw hits back into trace_hits_.
// to_hit_record then turns each raw hit into a backend::HitRecord with world position, normals and
// global ids. The buffers and staging vectors stay on the manager between calls and only grow.
// read_spirv takes the whole file as 32-bit words and refuses a missing, empty or partial-word
// file.
std::vector<std::uint32_t> read_spirv(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        throw std::runtime_error("Vulkan shader not found: " + path);
    const std::streamoff size = file.tellg();
    if (size <= 0 || size % 4 != 0)
        throw std::runtime_error("Invalid SPIR-V shader: " + path);
    std::vector<std::uint32_t> words(static_cast<std::size_t>(size / 4), 0u);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(words.data()), size))
        throw std::runtime_error("Failed to read SPIR-V shader: " + path);
    return words;
}

// The named file in the trace shader's directory: "dir/trace.spv" with "other.spv" gives
// "dir/other.spv".
std::string sibling_shader_path(const std::string& trace_shader_path, const std::string& file_name) {
    return (std::filesystem::path(trace_shader_path).parent_path() / file_name).string();
}

// The most rays one dispatch can take, under three limits: the x workgroup count times
// kTraceWorkgroupSize, the hit records that fit one storage-buffer range, and uint32. For example,
// a 128 MiB range allows 4194304 records of 32 bytes. The result is at least 1, so a device
// reporting a zero limit still traces one ray per chunk.
std::uint64_t trace_chunk_limit(std::uint32_t max_workgroup_count_x, std::uint64_t max_storage_buffer_range) {
    const std::uint64_t by_workgroups = std::uint64_t{max_workgroup_count_x} * kTraceWorkgroupSize;
    const std::uint64_t by_storage = max_storage_buffer_range / sizeof(TraceHitRecord);
    // The pushed ray count is a uint32 as well.
    return std::max<std::uint64_t>(
        1, std::min({by_workgroups, by_storage, std::uint64_t{std::numeric_limits<std::uint32_t>::max()}}));
}

// The buffer size doubles from max(current, 64) until it holds the batch, then is capped at the
// chunk limit. For example, current 0, n 1000 and a large limit run 64, 128, ..., 1024. A batch
// above chunk_limit never grows past it and is traced chunk by chunk instead.
std::uint64_t grown_trace_capacity(std::uint64_t current, std::uint64_t n, std::uint64_t chunk_limit) {
    const std::uint64_t needed = std::min(n, chunk_limit);
    if (current >= needed)
        return current;
    std::uint64_t capacity = std::max<std::uint64_t>(current, 64);
    while (capacity < needed)
        capacity *= 2;
    return std::min(capacity, chunk_limit);
}

void VulkanSceneManager::create_trace_pipeline() {
    // Everything is made into a local owner and kept only once all of it exists, so a
    // failure leaves nothing behind.
    auto made = std::make_unique<TracePipeline>();
    const VkDevice device = context.device;
    made->set_layout = create_ray_query_set_layout(device, kTraceBindings, "");
    made->pipeline_layout = create_pipeline_layout(device, made->set_layout, sizeof(TracePushConstants), "");
    // The module is checked against the workgroup size, the binding count of the set layout and
    // the push-constant size, so a mismatched file fails here rather than at dispatch.
    made->pipeline = create_compute_pipeline(device, made->pipeline_layout, read_checked_spirv(trace_shader_path, {{kTraceWorkgroupSize, 1, 1}, kTraceBindings, sizeof(TracePushConstants)}), "");
    // kTraceBindings - 1 counts the storage buffers at bindings 1 on, since the acceleration
    // structure holds binding 0.
    OwnedDescriptorSet descriptors = allocate_descriptor_set(device, made->set_layout, kTraceBindings - 1, "");
    made->descriptor_pool = std::move(descriptors.pool);
    made->descriptor_set = descriptors.set;
    trace = std::move(made);
}

std::uint64_t VulkanSceneManager::trace_chunk_rays() const {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    // Queried on each call rather than cached; begin_trace calls it once per batch.
    return trace_chunk_limit(properties.limits.maxComputeWorkGroupCount[0], properties.limits.maxStorageBufferRange);
}

void VulkanSceneManager::ensure_trace_capacity(std::uint64_t n, std::uint64_t chunk_limit) {
    const std::uint64_t capacity = grown_trace_capacity(trace_capacity, n, chunk_limit);
    if (capacity == trace_capacity)
        return;
    // Both buffers are sized with TraceRayRecord. This fits the hit buffer only because both
    // records are 32 bytes, as the static_asserts pin.
    const std::uint64_t bytes = capacity * sizeof(TraceRayRecord);
    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The capacity changes only once both buffers exist, so a failure here makes the next
    // call grow again.
    trace_ray_buffer = std::make_unique<Buffer>(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    trace_hit_buffer = std::make_unique<Buffer>(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, host);
    trace_rays_.resize(capacity);
    trace_hits_.resize(capacity);
    trace_capacity = capacity;
}

// One chunk of count rays, waited for inside immediate_submit.
void VulkanSceneManager::dispatch_trace(std::uint32_t count) {
    const VkPipeline pipeline = trace->pipeline;
    const VkPipelineLayout layout = trace->pipeline_layout;
    const VkDescriptorSet set = trace->descriptor_set;
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
        const TracePushConstants push{count};
        vkCmdPushConstants(commands, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
        // Rounds up. With a workgroup size of 64, for example, 300 rays take 5 groups and the last
        // group is only partly used.
        vkCmdDispatch(commands, (count + kTraceWorkgroupSize - 1) / kTraceWorkgroupSize, 1, 1);
        // Makes the shader's hit writes visible to host reads; without it the download could see
        // stale records.
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                             &barrier, 0, nullptr, 0, nullptr);
    });
}

// Only the first count records cross each way, so count must not exceed trace_capacity, which
// begin_trace ensured.
void VulkanSceneManager::trace_staged(std::uint32_t count) {
    trace_ray_buffer->upload(trace_rays_.data(), std::uint64_t{count} * sizeof(TraceRayRecord), 0);
    dispatch_trace(count);
    trace_hit_buffer->download(trace_hits_.data(), std::uint64_t{count} * sizeof(TraceHitRecord), 0);
}

std::uint64_t VulkanSceneManager::begin_trace(std::size_t count, std::uint64_t max_chunk_rays) {
    require_built("tracing rays");
    // An empty batch returns without checking the pipeline or touching the device.
    if (count == 0)
        return 1;
    if (!trace)
        throw std::runtime_error("Vulkan: the closest-hit pipeline does not exist; build the scene first");
    // Global primitive ids are int32: refused here, before any GPU work, when they cannot be.
    const std::vector<int> offsets = instance_primitive_offsets();
    trace_offsets_.assign(offsets.begin(), offsets.end());

    // The caller's limit and the device's limit, taken together and never below 1, so a
    // max_chunk_rays of 0 still yields chunks of one ray.
    const std::uint64_t chunk_limit = std::max<std::uint64_t>(1, std::min(max_chunk_rays, trace_chunk_rays()));
    ensure_trace_capacity(count, chunk_limit);

    // Rewritten on every call because ensure_trace_capacity may have replaced both buffers since
    // the last one.
    write_ray_query_set(context.device, trace->descriptor_set, tlas->handle,
                        {trace_ray_buffer.get(), trace_hit_buffer.get(), triangle_order_buffer.get()},
                        std::numeric_limits<std::uint64_t>::max());
    // Batches beyond one dispatch's limits go through the same buffers chunk by chunk.
    return std::min(trace_capacity, chunk_limit);
}

std::vector<backend::HitRecord> VulkanSceneManager::trace_closest(const std::vector<backend::Ray>& rays) {
    // No caller limit: only the device's limits size the chunks.
    return trace_closest(rays, ~std::uint64_t{0});
}

std::vector<backend::HitRecord> VulkanSceneManager::trace_closest(const std::vector<backend::Ray>& rays,
                                                                  std::uint64_t max_chunk_rays) {
    std::vector<backend::HitRecord> hits(rays.size());
    trace_batch(
        rays.size(), [&](std::size_t i) -> const backend::Ray& { return rays[i]; },
        [&](std::size_t i, const backend::HitRecord& hit) { hits[i] = hit; }, max_chunk_rays);
    return hits;
}

backend::HitRecord VulkanSceneManager::to_hit_record(const backend::Ray& ray, const TraceHitRecord& raw) const {
    backend::HitRecord hit;
    hit.t = raw.t;
    hit.instance_id = raw.instance_index;
    hit.primitive_id = raw.primitive_index;
    hit.hit = raw.hit != 0;
    hit.is_back_face = raw.front_face == 0;
    // A miss keeps only t, the raw ids and the flags; position, normals and global ids stay
    // default.
    if (!hit.hit)
        return hit;
    hit.position = ray.origin + raw.t * ray.direction;
    // An instance index outside the scene leaves the global id, material and normals unset.
    if (raw.instance_index < 0 || static_cast<std::size_t>(raw.instance_index) >= instances().size())
        return hit;
    const backend::SceneInstance& instance = instances()[static_cast<std::size_t>(raw.instance_index)];
    const backend::MeshGeometry& mesh = meshes()[static_cast<std::size_t>(instance.mesh_id)];
    // The device's front face is the mesh's own winding; every tracer takes the side from the
    // world triangle's winding (optics::face_normal_matrix), which a mirroring instance turns over.
    if (optics::mirrors(instance.transform))
        hit.is_back_face = !hit.is_back_face;
    // The instance's first global id plus the local index: an offset of 120 and primitive 5 give
    // 125.
    hit.global_primitive_id = static_cast<std::int32_t>(trace_offsets_[static_cast<std::size_t>(raw.instance_index)] +
                                                        raw.primitive_index);
    hit.material_id = mesh.material_id;
    // A primitive index outside the mesh keeps the global id and material but gets no normals.
    if (raw.primitive_index < 0 || static_cast<std::size_t>(raw.primitive_index) >= mesh.triangles.size())
        return hit;

    const int3 tri = mesh.triangles[static_cast<std::size_t>(raw.primitive_index)];
    const float3 p0 = transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.x)]);
    const float3 p1 = transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.y)]);
    const float3 p2 = transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri.z)]);
    // A degenerate triangle falls back to +z, and the normal is then turned to face against the
    // ray.
    float3 geometric = normalized_or(cross(p1 - p0, p2 - p0), {0.0f, 0.0f, 1.0f});
    if (dot(geometric, ray.direction) > 0.0f)
        geometric = -geometric;
    float3 shading = geometric;
    if (!mesh.normals.empty()) {
        float normal_matrix[12];
        // Vertex normals are blended with barycentrics w, u and v, where u and v weight the second
        // and third vertex. They are carried by the inverse of the instance's linear part so they
        // stay perpendicular under non-uniform scaling.
        instance_inverse_linear(instance.transform, normal_matrix);
        const float u = raw.u, v = raw.v, w = 1.0f - u - v;
        const float3& n0 = mesh.normals[static_cast<std::size_t>(tri.x)];
        const float3& n1 = mesh.normals[static_cast<std::size_t>(tri.y)];
        const float3& n2 = mesh.normals[static_cast<std::size_t>(tri.z)];
        // Normals that cancel have no direction: the surface's own stands in.
        shading = normalized_or(transform_direction(normal_matrix, w * n0 + u * n1 + v * n2), geometric);
        if (dot(shading, ray.direction) > 0.0f)
            shading = -shading;
    }
    hit.geometric_normal = geometric;
    hit.normal = shading;
    return hit;
}

} // namespace dorv::vulkan
