#pragma once
// Records that the microwave paths read, whichever backend traces them: the per-material
// record, the hit record a trace fills, and the scene the paths walk through. The OptiX device
// programs read the first two from device memory, so every offset is pinned below; g++ and nvcc
// both compile this file.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/vector_types.h"

namespace dorv {

namespace mw {

enum MwKind : std::int32_t { kMwNone = 0, kMwSoil = 1, kMwVegetation = 2, kMwTrunk = 3 };

// One microwave material on the device, zero-filled before it is packed.
struct MwMaterialData {
    std::int32_t kind;
    std::uint32_t reserved0;
    float params[8]; // soil and vegetation: parameters 0-7; trunk: 0-6, then 0
    union {
        struct {
            float param8;          // deep temperature
            std::int32_t model_id; // parameter 9 truncated toward zero
            float rms_height;      // parameter 10, 0.008 when at or below 0 (NaN kept)
            float param11;         // parameter 11, 0.04 when at or below 0 (NaN kept)
            std::uint32_t reserved[10];
        } soil;
        struct {
            const float* mueller_lut; // 16 floats per entry
            const float* cdf_cts;
            const float* cdf_dphi;
            std::int32_t n_cti, n_cts, n_dphi;
            std::uint32_t reserved1;
            const float* specular_lut; // 16 floats per entry, trunks only
            std::int32_t n_specular;
            std::uint32_t reserved2;
        } table;
    };
};

// What the paths read of a run: the materials, the map from optical to microwave materials,
// the wave, the atmosphere, the event cap and the periodic tile.
struct PathScene {
    const MwMaterialData* materials;
    std::int32_t num_materials;
    // Entries of material_map: no map entry at or beyond it is read.
    std::int32_t material_map_size;
    const std::int32_t* material_map;
    float frequency;
    float air_temperature;
    float atm_tau;
    std::int32_t max_depth;
    float scene_x_size;
    float scene_y_size;
    float scene_top; // the heights between which anything can be hit
    float scene_bottom;
    std::int32_t num_repetitions;
    float scene_extent; // scene_box_extent of the scene's box
};

// The largest coordinate magnitude of a box: what the vertices a trace works with can reach.
inline float scene_box_extent(float3 lo, float3 hi) {
    float extent = 0.0f;
    for (const float v : {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z})
        extent = std::fabs(v) > extent ? std::fabs(v) : extent;
    return extent;
}

} // namespace mw

// Brightness temperature of the cosmic background (K), the microwave miss record's data.
inline constexpr float kCosmicBackground = 2.725f;

// What the microwave closest-hit and miss programs leave for their ray-generation program, in
// the traced pixel's slot.
struct MwHitRecord {
    std::int32_t hit; // 0: the ray left the scene
    float t;
    float3 position;
    float3 normal;            // unit geometric normal in world space, facing the incoming ray
    std::int32_t material_id; // optical material id of the mesh; -1 on a miss
    std::uint32_t primitive;
    std::int32_t instance;
    std::int32_t back_face;
    float background; // on a miss: the brightness beyond the atmosphere (K)
};

#define DORV_MW_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

static_assert(sizeof(mw::MwMaterialData) == 96);
DORV_MW_AT(mw::MwMaterialData, kind, 0);
DORV_MW_AT(mw::MwMaterialData, params, 8);
DORV_MW_AT(mw::MwMaterialData, soil.param8, 40);
DORV_MW_AT(mw::MwMaterialData, soil.model_id, 44);
DORV_MW_AT(mw::MwMaterialData, soil.rms_height, 48);
DORV_MW_AT(mw::MwMaterialData, soil.param11, 52);
DORV_MW_AT(mw::MwMaterialData, table.mueller_lut, 40);
DORV_MW_AT(mw::MwMaterialData, table.cdf_cts, 48);
DORV_MW_AT(mw::MwMaterialData, table.cdf_dphi, 56);
DORV_MW_AT(mw::MwMaterialData, table.n_cti, 64);
DORV_MW_AT(mw::MwMaterialData, table.n_cts, 68);
DORV_MW_AT(mw::MwMaterialData, table.n_dphi, 72);
DORV_MW_AT(mw::MwMaterialData, table.specular_lut, 80);
DORV_MW_AT(mw::MwMaterialData, table.n_specular, 88);

static_assert(sizeof(MwHitRecord) == 52);

#undef DORV_MW_AT

} // namespace dorv
