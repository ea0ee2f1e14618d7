#pragma once
// The per-instance and per-material tables that the Vulkan pipelines upload for their
// shaders, byte for byte as the shaders read them (std430, little-endian).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "common/backend_types.h"
#include "common/hit_normals.h"
#include "common/scene_types.h"

namespace dorv::vulkan {

struct InstanceRecord {
    float normal_matrix[3][4]; // rows of instance_normal_matrix; the fourth float of each row is 0
    std::int32_t mesh_id;
    std::int32_t reserved[3];
};
static_assert(sizeof(InstanceRecord) == 64 && offsetof(InstanceRecord, mesh_id) == 48);

struct MaterialRecord {
    std::int32_t type;
    std::int32_t spectral_offset;
    std::int32_t reserved;
    std::int32_t padding;
    float scalar_params[8];
};
static_assert(sizeof(MaterialRecord) == 48 && offsetof(MaterialRecord, scalar_params) == 16);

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

} // namespace dorv::vulkan
