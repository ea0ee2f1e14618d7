#pragma once
// The order in which build() hands triangles and instances to the driver. Some drivers
// (lavapipe) build their hierarchy over the primitives in the order given, splitting that order
// without sorting it: a mesh whose triangles lie in random spatial order then gets boxes that
// each span the whole mesh. Handed over along a Morton curve, neighbours in the order are
// neighbours in space. Shaders turn the driver's primitive numbers back into the caller's
// through the triangle-order table (vulkan/shaders/primitive_order.glsl).
#include <cstdint>
#include <vector>

#include "common/backend_types.h"
#include "common/scene_types.h"

namespace dorv::vulkan {

// Positions of `points` in the order of their Morton codes over `box` (ties by position in
// `points`): entry k is the index of the k-th point along the curve. Points outside the box
// (or not finite) count as on its nearest face. Parallel over the process's CPUs.
std::vector<std::uint32_t> morton_order(const std::vector<float3>& points, const SceneBox& box);

// The mesh's triangles along the Morton curve of their centroids over the mesh's box: entry k is
// the caller's number of the k-th triangle handed to the driver.
std::vector<std::uint32_t> triangle_spatial_order(const backend::MeshGeometry& mesh, const SceneBox& mesh_box);

// The instances along the Morton curve of their world boxes' centres (each mesh's box carried by
// the instance's transform): entry k is the caller's number of the k-th instance record.
std::vector<std::uint32_t> instance_spatial_order(const std::vector<backend::SceneInstance>& instances,
                                                  const std::vector<SceneBox>& mesh_boxes);

// The table primitive_order.glsl reads, for meshes whose orders are `orders` (one per mesh id):
// word m is the position of mesh m's order in the table, and from there on its entries follow.
// std::overflow_error when the table would not fit 32-bit positions.
std::vector<std::uint32_t> triangle_order_table(const std::vector<std::vector<std::uint32_t>>& orders);

} // namespace dorv::vulkan
