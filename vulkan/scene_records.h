#pragma once
// The per-instance and per-material tables that the Vulkan pipelines upload for their
// shaders, packed into the records of vulkan/shaders/shader_records.h.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/backend_types.h"
#include "common/hit_normals.h"
#include "common/scene_types.h"
#include "vulkan/shaders/shader_records.h"

namespace dorv::vulkan {

// Linear parts whose determinant is this small or smaller have no usable inverse in float.
inline constexpr float kSingularDeterminant = 1.1920929e-7f; // 2^-23

// The normal matrix of a row-major 3x4 transform: the transpose of the inverse of its 3x3
// linear part, as a 3x4 matrix with a zero fourth column, so that row r times an object-space
// normal is component r of the world-space normal. Throws std::invalid_argument for a
// singular linear part.
inline void instance_inverse_linear(const float* transform, float out[12]) {
    auto m = [transform](int r, int c) { return transform[4 * r + c]; };
    const float det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                      m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                      m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
    // NaN fails the comparison below and is refused too: a NaN matrix has no inverse.
    if (!(std::fabs(det) > kSingularDeterminant))
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    const float inv = 1.0f / det;
    for (int r = 0; r < 3; ++r) {
        const int r1 = (r + 1) % 3, r2 = (r + 2) % 3;
        for (int c = 0; c < 3; ++c) {
            const int c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            // Cyclic indices give the signed cofactor directly.
            const float cofactor = m(r1, c1) * m(r2, c2) - m(r1, c2) * m(r2, c1);
            out[4 * r + c] = cofactor * inv;
        }
        out[4 * r + 3] = 0.0f;
    }
}

// The normal matrix the shaders apply: instance_inverse_linear, turned over for a mirroring
// transform so that a face's front is the side of its world triangle's winding, as on every
// backend (optics::face_normal_matrix).
inline void instance_normal_matrix(const float* transform, float out[12]) {
    instance_inverse_linear(transform, out);
    if (optics::mirrors(transform))
        for (int k = 0; k < 12; ++k) out[k] = -out[k];
}

inline std::vector<InstanceRecord> pack_instance_records(const std::vector<backend::SceneInstance>& instances) {
    std::vector<InstanceRecord> records(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) {
        float matrix[12];
        instance_normal_matrix(instances[i].transform, matrix);
        InstanceRecord& record = records[i];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                record.normal_matrix[r][c] = matrix[4 * r + c];
        record.mesh_id = instances[i].mesh_id;
        record.reserved[0] = record.reserved[1] = record.reserved[2] = 0;
    }
    return records;
}

inline std::vector<MaterialRecord> pack_material_records(const std::vector<MaterialData>& materials) {
    std::vector<MaterialRecord> records(materials.size());
    for (std::size_t i = 0; i < materials.size(); ++i) {
        const MaterialData& material = materials[i];
        MaterialRecord& record = records[i];
        record.type = static_cast<std::int32_t>(material.type);
        record.spectral_offset = material.spectral_offset;
        record.reserved = material.reserved0;
        record.padding = 0;
        for (int k = 0; k < 8; ++k)
            record.scalar_params[k] = material.scalar_params[k];
    }
    return records;
}

// Rows of the mesh tables, which the shaders read as vec4 (a vertex x, y, z, 1; a normal x, y,
// z, 0) and ivec4 (a triangle's vertices and 0; a mesh's first vertex, normal and triangle and
// its material).
struct VertexRecord {
    float x, y, z, w;
};
struct TriangleRecord {
    std::int32_t a, b, c, pad;
};
struct MeshRecord {
    std::int32_t first_vertex, first_normal, first_triangle, material_id;
};
static_assert(sizeof(VertexRecord) == 16 && sizeof(TriangleRecord) == 16 && sizeof(MeshRecord) == 16);

// The scene tables that the camera and flux shaders read, in their binding order.
struct SceneTables {
    std::vector<VertexRecord> vertices;
    std::vector<VertexRecord> normals;
    std::vector<TriangleRecord> triangles;
    std::vector<MeshRecord> meshes;
    std::vector<InstanceRecord> instances;
    std::vector<MaterialRecord> materials;
};

// Adds one mesh, in mesh-id order.
inline void append_mesh_records(SceneTables& tables, const std::vector<float3>& vertices,
                                const std::vector<float3>& normals, const std::vector<int3>& triangles,
                                int material_id) {
    tables.meshes.push_back({std::int32_t(tables.vertices.size()), std::int32_t(tables.normals.size()),
                             std::int32_t(tables.triangles.size()), material_id});
    for (const float3& v : vertices) tables.vertices.push_back({v.x, v.y, v.z, 1.0f});
    for (const float3& n : normals) tables.normals.push_back({n.x, n.y, n.z, 0.0f});
    for (const int3& t : triangles) tables.triangles.push_back({t.x, t.y, t.z, 0});
}

template <typename T>
std::uint64_t byte_size(const std::vector<T>& values) {
    return std::uint64_t(values.size()) * sizeof(T);
}

} // namespace dorv::vulkan
