#pragma once
// The order in which build() hands triangles and instances to the driver. Some drivers
// (lavapipe) build their hierarchy over the primitives in the order given, splitting that order
// without sorting it: a mesh whose triangles lie in random spatial order then gets boxes that
// each span the whole mesh. Handed over along a Hilbert curve, neighbours in the order are
// neighbours in space, and every run of the order is one compact region (a Morton curve's runs
// jump, and trace about 1.6 times slower on lavapipe). Shaders turn the driver's primitive numbers back into the caller's
// through the triangle-order table (vulkan/shaders/primitive_order.glsl).
#include <cstdint>
#include <vector>

#include "common/backend_types.h"
#include "common/scene_types.h"

namespace dorv::vulkan {

// Positions of `points` along the Hilbert curve through `box`, at 2^16 cells per axis (ties by
// position in `points`): entry k is the index of the k-th point along the curve. Points outside
// the box (or not finite) count as on its nearest face. Parallel over the process's CPUs.
std::vector<std::uint32_t> hilbert_order(const std::vector<float3>& points, const SceneBox& box);

// Each mesh's triangles along the Hilbert curve of their centroids over the mesh's box: entry k
// of order m is the caller's number of the k-th triangle of mesh m handed to the driver. All
// meshes in one parallel pass.
std::vector<std::vector<std::uint32_t>> triangle_spatial_orders(const std::vector<backend::MeshGeometry>& meshes,
                                                               const std::vector<SceneBox>& mesh_boxes);

// The instances along the Hilbert curve of their world boxes' centres (each mesh's box carried by
// the instance's transform): entry k is the caller's number of the k-th instance record.
std::vector<std::uint32_t> instance_spatial_order(const std::vector<backend::SceneInstance>& instances,
                                                  const std::vector<SceneBox>& mesh_boxes);

// The table primitive_order.glsl reads, for meshes whose orders are `orders` (one per mesh id):
// word m is the position of mesh m's order in the table, and from there on its entries follow.
// std::overflow_error when the table would not fit 32-bit positions.
std::vector<std::uint32_t> triangle_order_table(const std::vector<std::vector<std::uint32_t>>& orders);

} // namespace dorv::vulkan
