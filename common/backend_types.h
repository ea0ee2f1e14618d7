#pragma once
// Records exchanged between the scene managers, their simulations and the bindings.
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/uninitialized_vector.h"
#include "common/vector_types.h"

namespace dorv {

// (units done, units in total, elapsed milliseconds); called on the simulating thread.
using ProgressCallback = std::function<void(long, long, float)>;

namespace backend {

// The first `bands` of every band-last record of `values`, which a run traced with all
// `traced` bands of its scene (material rows are addressed with the scene's band count).
inline std::vector<float> first_bands(std::vector<float> values, int traced, int bands) {
    if (bands == traced || values.empty())
        return values;
    const auto from = static_cast<std::size_t>(traced);
    const auto to = static_cast<std::size_t>(bands);
    const std::size_t records = values.size() / from;
    for (std::size_t record = 0; record < records; ++record)
        for (std::size_t b = 0; b < to; ++b)
            values[record * to + b] = values[record * from + b];
    values.resize(records * to);
    return values;
}

struct Ray {
    float3 origin = {0.0f, 0.0f, 0.0f};
    float t_min = 1e-4f;
    float3 direction = {0.0f, 0.0f, 1.0f};
    float t_max = FLT_MAX;
    std::uint32_t mask = 255;
};

struct HitRecord {
    float t = FLT_MAX;
    float3 position = {0.0f, 0.0f, 0.0f};
    float3 normal = {0.0f, 0.0f, 1.0f};
    float3 geometric_normal = {0.0f, 0.0f, 1.0f};
    std::int32_t material_id = -1;
    std::int32_t primitive_id = -1;
    std::int32_t global_primitive_id = -1;
    std::int32_t instance_id = -1;
    bool hit = false;
    bool is_back_face = false;
};

struct MeshGeometry {
    std::vector<float3> vertices;
    std::vector<float3> normals; // empty, or one per vertex
    std::vector<int3> triangles;
    std::int32_t material_id = 0;
};

struct SceneInstance {
    std::int32_t mesh_id = 0;
    float transform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}; // row-major 3x4
};

struct PrimitiveGeometry {
    float3 vertices[3] = {};
    float3 normal = {0.0f, 0.0f, 1.0f};
    float area = 0.0f;
    std::int32_t material_id = 0;
    std::int32_t instance_id = 0;
    std::int32_t primitive_id = 0;
};

struct ImageResult {
    std::vector<float> image; // [height][width][bands]
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 0;
};

struct FluxResult {
    std::vector<float> downwelling; // each [ny][nx][bands]
    std::vector<float> upwelling;
    std::vector<float> downwelling_direct;
    std::vector<float> downwelling_diffuse;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t bands = 0;
};

struct ForwardResult {
    std::vector<float> grid;   // [nz][ny][nx][bands]
    std::vector<float> leaf;   // [primitive][bands]
    std::vector<float> brf;    // [direction][bands]
    std::vector<float> albedo; // [bands]
    std::vector<float> terrain;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t nz = 0;
    std::int32_t bands = 0;
};

struct LiDARResult {
    // [pulse][bin][wavelength]; resized without zeroing, so a backend fills it in parallel.
    UninitializedVector<float> waveform;
    // Eight floats per return: x, y, z, intensity, return number (from 1),
    // returns of its pulse, range, pulse index.
    std::vector<float> points;
    std::int32_t num_bins = 0;
    std::int32_t num_returns = 0;
};


// The Vulkan query copies the first 32 bytes of each ray unchanged into its shader buffer.
static_assert(offsetof(Ray, origin) == 0 && offsetof(Ray, t_min) == 12);
static_assert(offsetof(Ray, direction) == 16 && offsetof(Ray, t_max) == 28);
static_assert(offsetof(Ray, mask) == 32 && sizeof(Ray) == 36);
static_assert(offsetof(HitRecord, position) == 4 && offsetof(HitRecord, normal) == 16);
static_assert(offsetof(HitRecord, geometric_normal) == 28);
static_assert(offsetof(HitRecord, material_id) == 40 && offsetof(HitRecord, instance_id) == 52);
static_assert(offsetof(HitRecord, hit) == 56 && offsetof(HitRecord, is_back_face) == 57);
static_assert(sizeof(HitRecord) == 60);
static_assert(sizeof(SceneInstance) == 52);
static_assert(offsetof(PrimitiveGeometry, normal) == 36 && offsetof(PrimitiveGeometry, area) == 48);
static_assert(offsetof(PrimitiveGeometry, primitive_id) == 60 && sizeof(PrimitiveGeometry) == 64);

} // namespace backend
} // namespace dorv
