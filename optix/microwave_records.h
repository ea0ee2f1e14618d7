#pragma once
// Records of the OptiX microwave runs that the separately compiled device programs read: the
// per-material record, the per-pixel generator and hit record, and the 280-byte launch block.
// Every offset is pinned below; g++ and nvcc both compile this file.
#include <cstddef>
#include <cstdint>

#include "common/pcg32.h"
#include "common/scene_types.h"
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

} // namespace mw

// One generator per pixel: a PCG32 state and increment.
using RNG = optics::Pcg32;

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

// The launch block of both microwave pipelines, zero-filled before every launch.
struct MwLaunchParams {
    float* film; // [row][column][channel]
    std::int32_t width;
    std::int32_t height;
    std::int32_t n_channels;
    std::uint32_t reserved0;
    std::uint64_t ias_handle;
    const mw::MwMaterialData* materials;
    std::int32_t num_materials;
    // Entries of material_map: the device reads no map entry at or beyond it.
    std::int32_t material_map_size;
    const std::int32_t* material_map;
    float frequency;
    float wavelength;
    float air_temperature;
    float atm_tau;
    SensorData sensor;
    std::int32_t max_depth;
    std::int32_t spp;
    std::uint64_t reserved1;
    MwHitRecord* hits;
    RNG* rngs;
    std::int32_t num_pixels;
    std::uint32_t reserved2[4];
    float scene_x_size;
    float scene_y_size;
    float scene_top;
    std::int32_t num_repetitions;
    std::uint32_t reserved3;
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

static_assert(sizeof(RNG) == 16);
DORV_MW_AT(RNG, state, 0);
DORV_MW_AT(RNG, inc, 8);

static_assert(sizeof(MwHitRecord) == 52);

static_assert(sizeof(MwLaunchParams) == 280);
DORV_MW_AT(MwLaunchParams, film, 0);
DORV_MW_AT(MwLaunchParams, width, 8);
DORV_MW_AT(MwLaunchParams, height, 12);
DORV_MW_AT(MwLaunchParams, n_channels, 16);
DORV_MW_AT(MwLaunchParams, reserved0, 20);
DORV_MW_AT(MwLaunchParams, ias_handle, 24);
DORV_MW_AT(MwLaunchParams, materials, 32);
DORV_MW_AT(MwLaunchParams, num_materials, 40);
DORV_MW_AT(MwLaunchParams, material_map_size, 44);
DORV_MW_AT(MwLaunchParams, material_map, 48);
DORV_MW_AT(MwLaunchParams, frequency, 56);
DORV_MW_AT(MwLaunchParams, wavelength, 60);
DORV_MW_AT(MwLaunchParams, air_temperature, 64);
DORV_MW_AT(MwLaunchParams, atm_tau, 68);
DORV_MW_AT(MwLaunchParams, sensor, 72);
DORV_MW_AT(MwLaunchParams, max_depth, 208);
DORV_MW_AT(MwLaunchParams, spp, 212);
DORV_MW_AT(MwLaunchParams, reserved1, 216);
DORV_MW_AT(MwLaunchParams, hits, 224);
DORV_MW_AT(MwLaunchParams, rngs, 232);
DORV_MW_AT(MwLaunchParams, num_pixels, 240);
DORV_MW_AT(MwLaunchParams, reserved2, 244);
DORV_MW_AT(MwLaunchParams, scene_x_size, 260);
DORV_MW_AT(MwLaunchParams, scene_y_size, 264);
DORV_MW_AT(MwLaunchParams, scene_top, 268);
DORV_MW_AT(MwLaunchParams, num_repetitions, 272);
DORV_MW_AT(MwLaunchParams, reserved3, 276);

#undef DORV_MW_AT

} // namespace dorv
