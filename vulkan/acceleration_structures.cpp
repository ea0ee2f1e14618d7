// The acceleration structures of the Vulkan scene: one bottom level per mesh and one top level
// over the instances, each built in its own blocking submission.
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/vec_math.h"
#include "vulkan/buffer.h"
#include "vulkan/check_vk.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"
#include "vulkan/spatial_order.h"

namespace dorv::vulkan {
namespace {

using AccelerationStructure = VulkanSceneManager::AccelerationStructure;

// Usage for the data a build reads: the vertex, index and instance-record buffers. The
// device-address bit lets the build geometry point at them by address, and the storage bit lets
// them also be bound as storage buffers.
constexpr VkBufferUsageFlags kBuildInputUsage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                                                VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT |
                                                VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
// Host-visible, coherent memory, so data written from the host needs no explicit flush before the
// build reads it.
constexpr VkMemoryPropertyFlags kHostMemory =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// The top-level record holds the instance id and the mesh id in 24-bit fields.
constexpr std::uint64_t kCustomIndexLimit = std::uint64_t{1} << 24;

// Vulkan build counts and maxVertex are 32-bit. A count above 4294967295 (for example 5000000000
// triangles) throws overflow_error naming the count, instead of being silently truncated by the
// cast.
std::uint32_t to_uint32(std::uint64_t value, const char* what) {
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw std::overflow_error(std::string("Vulkan: ") + what + " " + std::to_string(value) +
                                  " exceeds the 32-bit range of an acceleration-structure build");
    return static_cast<std::uint32_t>(value);
}

// Makes a build-input buffer of exactly `bytes`, fills it from `data` at offset 0, and hands
// ownership to the caller. It is used for the vertex buffer and the top-level instance records.
std::unique_ptr<Buffer> host_input_buffer(const VulkanContext& context, const void* data, std::uint64_t bytes) {
    auto buffer = std::make_unique<Buffer>(context, bytes, kBuildInputUsage, kHostMemory);
    buffer->upload(data, bytes, 0);
    return buffer;
}

// Reads the acceleration-structure properties through the pNext chain of
// VkPhysicalDeviceProperties2. The result is clamped to at least 1, so the round-up on the scratch
// address never divides by zero.
VkDeviceSize scratch_alignment(const VulkanContext& context) {
    VkPhysicalDeviceAccelerationStructurePropertiesKHR properties{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 all{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    all.pNext = &properties;
    vkGetPhysicalDeviceProperties2(context.physical_device, &all);
    return std::max<VkDeviceSize>(properties.minAccelerationStructureScratchOffsetAlignment, 1);
}

// Creates the structure for the queried size, builds it from `geometry` in one submission
// and returns it with its device address. A barrier after the build makes its writes
// visible to later builds and to the shaders that trace it.
std::unique_ptr<AccelerationStructure> build_structure(VulkanContext& context, VkAccelerationStructureTypeKHR type,
                                                       VkBuildAccelerationStructureFlagsKHR flags,
                                                       const VkAccelerationStructureGeometryKHR& geometry,
                                                       std::uint32_t primitive_count, const char* create_label) {
    // One geometry in full-build mode, with no source structure. The destination and scratch
    // address are filled in only after the size query, which does not read them. `geometry` is
    // referenced by pointer, so it must stay alive until the submission below has run.
    VkAccelerationStructureBuildGeometryInfoKHR build{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
    build.type = type;
    build.flags = flags;
    build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
    build.geometryCount = 1;
    build.pGeometries = &geometry;

    VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
    // The size query needs one primitive count per geometry. Here that is the single
    // `primitive_count`, which is triangles for a bottom level and instances for a top level.
    context.vkGetAccelerationStructureBuildSizesKHR(context.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR,
                                                    &build, &primitive_count, &sizes);

    // The structure's storage is a device-local buffer of exactly the queried size. The handle is
    // created inside it at offset 0, so the buffer must outlive the handle, which the destructor
    // arranges.
    auto structure = std::make_unique<AccelerationStructure>(context);
    structure->buffer = std::make_unique<Buffer>(
        context, sizes.accelerationStructureSize,
        VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkAccelerationStructureCreateInfoKHR create{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
    create.buffer = structure->buffer->buffer();
    create.offset = 0;
    create.size = sizes.accelerationStructureSize;
    create.type = type;
    check_vk(context.vkCreateAccelerationStructureKHR(context.device, &create, nullptr, &structure->handle),
             create_label);

    // The scratch address must meet the device's alignment; the buffer is padded to allow it.
    const VkDeviceSize alignment = scratch_alignment(context);
    // Worked example: with a scratch size of 1000 and an alignment of 128, the buffer is 1127
    // bytes. If its address is 4112, it rounds up to 4224, an offset of 112, which leaves 1015
    // bytes, enough for 1000. The max with 1 keeps the buffer from being zero-sized.
    const Buffer scratch(context, std::max<VkDeviceSize>(sizes.buildScratchSize, 1) + alignment - 1,
                         VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                         VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    build.dstAccelerationStructure = structure->handle;
    // Rounds the scratch address up to the next multiple of the alignment. An already aligned
    // address stays unchanged.
    build.scratchData.deviceAddress = (scratch.device_address() + alignment - 1) / alignment * alignment;

    // Value-initialised, so the primitive offset, first vertex and transform offset are all 0. The
    // build covers the whole index or instance buffer from its start.
    VkAccelerationStructureBuildRangeInfoKHR range{};
    range.primitiveCount = primitive_count;
    const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
    // `scratch` is a local that is destroyed when this function returns. Using it is therefore
    // valid only because immediate_submit waits until these commands have finished.
    context.immediate_submit([&](VkCommandBuffer commands) {
        context.vkCmdBuildAccelerationStructuresKHR(commands, 1, &build, &ranges);
        VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        barrier.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
        barrier.dstAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                             VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR |
                                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             0, 1, &barrier, 0, nullptr, 0, nullptr);
    });

    // The device address is queried after the build. For a bottom level, this is the value the
    // top-level records store as their acceleration-structure reference.
    VkAccelerationStructureDeviceAddressInfoKHR address{
        VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
    address.accelerationStructure = structure->handle;
    structure->device_address = context.vkGetAccelerationStructureDeviceAddressKHR(context.device, &address);
    return structure;
}

} // namespace

// Keeps a pointer to the owning context, which is needed for the destroy call. The context must
// outlive every structure made with it.
VulkanSceneManager::AccelerationStructure::AccelerationStructure(VulkanContext& owner) : context(&owner) {}

// Destroys the handle before the buffer that holds its storage. The explicit reset keeps that
// order whatever order the members are declared in.
VulkanSceneManager::AccelerationStructure::~AccelerationStructure() {
    if (handle != VK_NULL_HANDLE)
        context->vkDestroyAccelerationStructureKHR(context->device, handle, nullptr);
    buffer.reset();
}

// Builds one mesh's bottom level. Vertices are uploaded as they are, 12 bytes each (three floats,
// matching the format and stride below). Triangles are uploaded in the order given by `order`.
// `order` is expected to list each triangle index of the mesh once.
VulkanSceneManager::MeshStructures VulkanSceneManager::build_mesh(const backend::MeshGeometry& mesh,
                                                                  const std::vector<std::uint32_t>& order) {
    // Both counts are checked before anything is allocated, so an oversized mesh throws before any
    // buffer exists.
    const std::uint32_t vertex_count = to_uint32(mesh.vertices.size(), "vertex count");
    const std::uint32_t triangle_count = to_uint32(mesh.triangles.size(), "triangle count");
    MeshStructures built_mesh;
    built_mesh.vertex_buffer =
        host_input_buffer(context, mesh.vertices.data(), std::uint64_t{12} * mesh.vertices.size());
    const std::uint64_t index_bytes = std::uint64_t{12} * mesh.triangles.size();
    built_mesh.index_buffer = std::make_unique<Buffer>(context, index_bytes, kBuildInputUsage, kHostMemory);
    {
        // Slot k receives triangle order[k]. For example, order {2, 0, 1} uploads triangle 2
        // first, so primitive k of the structure is triangle order[k] of the mesh.
        std::vector<int3> ordered(order.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            ordered[k] = mesh.triangles[order[k]];
        built_mesh.index_buffer->upload(ordered.data(), index_bytes, 0);
    }

    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
    // Opaque geometry: ray queries treat its triangle hits as final, without a candidate step.
    geometry.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
    VkAccelerationStructureGeometryTrianglesDataKHR& triangles = geometry.geometry.triangles;
    triangles.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
    triangles.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
    triangles.vertexData.deviceAddress = built_mesh.vertex_buffer->device_address();
    triangles.vertexStride = 12;
    // The highest vertex index the triangles may reference, with indices counted from 0.
    triangles.maxVertex = vertex_count - 1;
    // Each int3 triangle is three 32-bit indices, which is why the index buffer holds 12 bytes per
    // triangle.
    triangles.indexType = VK_INDEX_TYPE_UINT32;
    triangles.indexData.deviceAddress = built_mesh.index_buffer->device_address();

    // Built for fast tracing, without the update flag. A bottom level is only ever built whole
    // here, and refit_ias reuses it unchanged.
    built_mesh.blas = build_structure(context, VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR,
                                      VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR, geometry,
                                      triangle_count, "vkCreateAccelerationStructureKHR(BLAS)");
    return built_mesh;
}

// Builds the top level over `placed`. Each record takes its transform from the instance and its
// structure from blas_addresses[mesh_id]. The 24-bit limit is 16777216 instances, because
// instanceCustomIndex stores the instance's position in `placed`.
VulkanSceneManager::TopLevel
VulkanSceneManager::build_top_level(const std::vector<backend::SceneInstance>& placed,
                                    const std::vector<VkDeviceAddress>& blas_addresses) {
    if (placed.size() > kCustomIndexLimit)
        throw std::overflow_error("Vulkan: " + std::to_string(placed.size()) +
                                  " instances exceed the 24-bit instance index of the top-level structure (at most " +
                                  std::to_string(kCustomIndexLimit) + ")");
    // The records go in the spatial order of the instances' boxes; each keeps the caller's
    // instance id, and its mesh id for primitive_order.glsl (no shader binding table reads it).
    const std::vector<std::uint32_t> order = instance_spatial_order(placed, mesh_boxes());
    // Records are filled in spatial order. Record k describes instance order[k], while its custom
    // index keeps that original position, so a hit can be mapped back to the caller's instance.
    std::vector<VkAccelerationStructureInstanceKHR> records(placed.size());
    for (std::size_t k = 0; k < placed.size(); ++k) {
        const std::size_t i = order[k];
        VkAccelerationStructureInstanceKHR& record = records[k];
        // Copies the transform bytes as they are, sized by VkTransformMatrixKHR (a 3x4 float
        // matrix).
        std::memcpy(&record.transform, placed[i].transform, sizeof(record.transform));
        record.instanceCustomIndex = static_cast<std::uint32_t>(i);
        // A mask of 0xFF makes the instance visible to any ray cull mask.
        record.mask = 0xFF;
        record.instanceShaderBindingTableRecordOffset = static_cast<std::uint32_t>(placed[i].mesh_id);
        // Face culling is disabled, so rays hit triangles from either side.
        record.flags = VK_GEOMETRY_INSTANCE_TRIANGLE_FACING_CULL_DISABLE_BIT_KHR;
        // Looks up the mesh's bottom level by mesh_id. refit_ias passes 0 for meshes without a
        // structure and refuses to get here if an instance uses one.
        record.accelerationStructureReference = blas_addresses[static_cast<std::size_t>(placed[i].mesh_id)];
    }
    // Checks the record size assumed by the 64-bytes-per-record buffer size below.
    static_assert(sizeof(VkAccelerationStructureInstanceKHR) == 64);

    TopLevel top;
    // A scene always has an instance here; the buffer is never empty.
    top.instance_buffer = host_input_buffer(context, records.data(), std::uint64_t{64} * records.size());

    // The records sit contiguously in one buffer, not as an array of pointers.
    VkAccelerationStructureGeometryKHR geometry{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
    geometry.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
    VkAccelerationStructureGeometryInstancesDataKHR& instance_data = geometry.geometry.instances;
    instance_data.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
    instance_data.arrayOfPointers = VK_FALSE;
    instance_data.data.deviceAddress = top.instance_buffer->device_address();

    // The primitive count of a top level is its number of instances. The structure is built with
    // the allow-update flag.
    top.tlas = build_structure(context, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR,
                               VK_BUILD_ACCELERATION_STRUCTURE_ALLOW_UPDATE_BIT_KHR |
                                   VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR,
                               geometry, static_cast<std::uint32_t>(placed.size()),
                               "vkCreateAccelerationStructureKHR(TLAS)");
    return top;
}

// Everything new is built first: the triangle orders, one bottom level per mesh, the top level,
// and the trace pipeline if none exists. If any step throws, the old structures stay in place and
// `built` stays false. The old structures are destroyed and replaced only after all of that
// succeeds. The device-work lock is held throughout.
void VulkanSceneManager::build() {
    const auto change = begin_change("build");
    const auto device_work = context.lock_device_work();
    if (meshes().empty())
        throw std::runtime_error("Vulkan: cannot build an empty scene");
    // Until this build succeeds the scene is unusable; everything new is made beside the old
    // structures and replaces them only once all of it exists.
    built = false;
    // A copy, so that the default placement below does not change the scene's instance list.
    std::vector<backend::SceneInstance> placed = instances();
    // With no instances, each mesh is placed once: a default-constructed instance with mesh_id i.
    if (placed.empty()) {
        placed.resize(meshes().size());
        for (std::size_t i = 0; i < meshes().size(); ++i)
            placed[i].mesh_id = static_cast<std::int32_t>(i);
    }
    // Ordered before the meshes are built, because each build_mesh uploads its triangles in the
    // order held in orders.by_mesh[m].
    MeshOrders orders = order_meshes();
    std::vector<MeshStructures> built_meshes;
    std::vector<VkDeviceAddress> blas_addresses;
    built_meshes.reserve(meshes().size());
    for (std::size_t m = 0; m < meshes().size(); ++m) {
        built_meshes.push_back(build_mesh(meshes()[m], orders.by_mesh[m]));
        blas_addresses.push_back(built_meshes.back().blas->device_address);
    }
    TopLevel top = build_top_level(placed, blas_addresses);
    // The trace pipeline is made once and kept across later builds.
    if (!trace)
        create_trace_pipeline();

    // The old structures are freed before the new ones are moved in.
    destroy_acceleration_structures();
    mesh_structures = std::move(built_meshes);
    instance_buffer = std::move(top.instance_buffer);
    tlas = std::move(top.tlas);
    triangle_order_buffer = std::move(orders.table);
    place_bare_meshes();
    compute_bounds();
    geometry_placed();
    // Set only once every step has succeeded.
    built = true;
    cleared_for_reuse = false;
}

// Checks the mesh count against 16777216, because each record stores its mesh_id in a 24-bit
// field. Then it computes each mesh's spatial triangle order and flattens the orders into one
// table, uploaded as a host-visible storage buffer.
VulkanSceneManager::MeshOrders VulkanSceneManager::order_meshes() const {
    if (meshes().size() > kCustomIndexLimit)
        throw std::overflow_error("Vulkan: " + std::to_string(meshes().size()) +
                                  " meshes exceed the 24-bit mesh index of the top-level structure (at most " +
                                  std::to_string(kCustomIndexLimit) + ")");
    MeshOrders orders;
    orders.by_mesh = triangle_spatial_orders(meshes(), mesh_boxes());
    const std::vector<std::uint32_t> table = triangle_order_table(orders.by_mesh);
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    const std::uint64_t bytes = std::uint64_t{4} * table.size();
    // At 4 bytes per entry, a device range of 134217728 bytes allows at most 33554432 entries. A
    // larger table throws, with the sizes given in the message.
    if (bytes > properties.limits.maxStorageBufferRange)
        throw std::runtime_error("Vulkan: the triangle-order table of " + std::to_string(table.size()) +
                                 " entries needs " + std::to_string(bytes) +
                                 " bytes, more than the device's storage-buffer range of " +
                                 std::to_string(properties.limits.maxStorageBufferRange) + " bytes");
    orders.table = std::make_unique<Buffer>(context, bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory);
    orders.table->upload(table.data(), bytes, 0);
    return orders;
}

// The top level is made anew from the instances as they are, over the meshes' structures: an
// instance added since the build is placed as well as a moved one; a mesh added has no structure.
void VulkanSceneManager::refit_ias() {
    // Rebuilds only the top level from the current instances, keeping the mesh structures and the
    // triangle-order table. Mesh addresses start at 0, and a 0 means the mesh has no bottom level.
    // `built` is cleared before the checks, so any failure leaves the scene unusable until a later
    // build succeeds.
    const auto change = begin_change("refit_ias");
    const auto device_work = context.lock_device_work();
    if (tlas && geometry_change() == GeometryChange::MeshesAdded)
        throw std::runtime_error(kRefitAfterMeshAdd);
    built = false;
    std::vector<VkDeviceAddress> blas_addresses(meshes().size(), 0);
    for (std::size_t i = 0; i < mesh_structures.size(); ++i)
        if (mesh_structures[i].blas)
            blas_addresses[i] = mesh_structures[i].blas->device_address;
    // The emptiness test short-circuits before front() is called. Mesh 0 and every instance's mesh
    // must already have a bottom level.
    bool ready = !meshes().empty() && blas_addresses.front() != 0;
    for (const backend::SceneInstance& instance : instances())
        ready = ready && blas_addresses[static_cast<std::size_t>(instance.mesh_id)] != 0;
    if (!ready)
        throw std::runtime_error("Vulkan: build the scene before updating instance transforms");
    TopLevel top = build_top_level(instances(), blas_addresses);
    // The old top level is destroyed as it is replaced, before the instance buffer it was built
    // from.
    tlas = std::move(top.tlas);
    instance_buffer = std::move(top.instance_buffer);
    compute_bounds();
    geometry_placed();
    built = true;
    cleared_for_reuse = false;
}

// Does no device work and builds nothing. It needs an existing top level, recomputes the bounds
// from the current instances, and marks the scene built again.
void VulkanSceneManager::build_reuse_geometry() {
    const auto change = begin_change("build_reuse_gas");
    if (!tlas)
        throw std::runtime_error("Vulkan: no acceleration structures to reuse; call build first");
    compute_bounds();
    built = true;
    cleared_for_reuse = false;
}

// The top level goes first, before the instance buffer and the bottom levels it references.
void VulkanSceneManager::destroy_acceleration_structures() {
    tlas.reset();
    instance_buffer.reset();
    triangle_order_buffer.reset();
    mesh_structures.clear();
}

// Grows the box by every vertex of every instance's mesh, after transform_point, so the cost is
// instances times vertices. With no instances the box is all zeros. An instance whose mesh has no
// vertices adds nothing.
void VulkanSceneManager::compute_bounds() {
    if (instances().empty()) {
        aabb_min = aabb_max = {0.0f, 0.0f, 0.0f};
        return;
    }
    // Starts inverted, so the first transformed vertex sets both corners.
    aabb_min = {1e30f, 1e30f, 1e30f};
    aabb_max = {-1e30f, -1e30f, -1e30f};
    for (const backend::SceneInstance& instance : instances())
        for (const float3& vertex : meshes()[static_cast<std::size_t>(instance.mesh_id)].vertices) {
            const float3 p = transform_point(instance.transform, vertex);
            aabb_min = {std::min(aabb_min.x, p.x), std::min(aabb_min.y, p.y), std::min(aabb_min.z, p.z)};
            aabb_max = {std::max(aabb_max.x, p.x), std::max(aabb_max.y, p.y), std::max(aabb_max.z, p.z)};
        }
}

} // namespace dorv::vulkan
