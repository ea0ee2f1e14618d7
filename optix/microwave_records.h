#pragma once
// Records of the OptiX microwave runs that the separately compiled device programs read: the
// per-pixel generator and the 280-byte launch block (the material and hit records they carry
// are the paths', in microwave/path_records.h). Every offset is pinned below; g++ and nvcc both
// compile this file.
#include <cstddef>
#include <cstdint>

#include "common/pcg32.h"
#include "common/scene_types.h"
#include "common/vector_types.h"
#include "microwave/path_records.h"

namespace dorv {

// One generator per pixel: a PCG32 state and increment.
using RNG = optics::Pcg32;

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
    float scene_extent; // the scene box's largest coordinate magnitude
    std::uint32_t reserved2[3];
    float scene_x_size;
    float scene_y_size;
    float scene_top;
    std::int32_t num_repetitions;
    float scene_bottom;
};

#define DORV_MW_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "::" #field)

static_assert(sizeof(RNG) == 16);
DORV_MW_AT(RNG, state, 0);
DORV_MW_AT(RNG, inc, 8);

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
DORV_MW_AT(MwLaunchParams, scene_extent, 244);
DORV_MW_AT(MwLaunchParams, reserved2, 248);
DORV_MW_AT(MwLaunchParams, scene_x_size, 260);
DORV_MW_AT(MwLaunchParams, scene_y_size, 264);
DORV_MW_AT(MwLaunchParams, scene_top, 268);
DORV_MW_AT(MwLaunchParams, num_repetitions, 272);
DORV_MW_AT(MwLaunchParams, scene_bottom, 276);

#undef DORV_MW_AT

} // namespace dorv
