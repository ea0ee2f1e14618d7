#pragma once
// One instanced triangle in world space, as the CPU and Vulkan managers report it in their
// per-primitive tables.
#include <cstddef>
#include <vector>

#include "common/backend_types.h"
#include "common/vec_math.h"

namespace dorv::backend {

// Triangle `triangle` (vertex indices `tri`) of a mesh placed by a row-major 3x4 transform.
// A degenerate triangle has no direction: normal (0, 0, 1), area 0.
inline PrimitiveGeometry world_triangle(const std::vector<float3>& vertices, int3 tri, const float* transform,
                                        int material_id, int instance_id, int triangle) {
    PrimitiveGeometry primitive;
    primitive.vertices[0] = transform_point(transform, vertices[static_cast<std::size_t>(tri.x)]);
    primitive.vertices[1] = transform_point(transform, vertices[static_cast<std::size_t>(tri.y)]);
    primitive.vertices[2] = transform_point(transform, vertices[static_cast<std::size_t>(tri.z)]);
    const float3 n =
        cross(primitive.vertices[1] - primitive.vertices[0], primitive.vertices[2] - primitive.vertices[0]);
    const float len = length(n);
    primitive.normal = len > 1e-20f ? float3{n.x / len, n.y / len, n.z / len} : float3{0.0f, 0.0f, 1.0f};
    primitive.area = 0.5f * len;
    primitive.material_id = material_id;
    primitive.instance_id = instance_id;
    primitive.primitive_id = triangle;
    return primitive;
}

} // namespace dorv::backend
