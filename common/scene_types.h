#pragma once
// Scene records shared by every backend. All fields are 32-bit words without gaps, so the
// GPU backends upload the vectors of these records unchanged.
#include <cstddef>
#include <cstdint>

#include "common/vector_types.h"

namespace dorv {

enum class MaterialType : std::int32_t {
    Diffuse = 0,              // row 0: reflectance (emissivity in thermal mode)
    RPV = 1,                  // rows: rho0, k, Theta, rho_c
    DiffuseTransmitting = 13, // rows: front reflectance, back reflectance, transmittance
};

enum class EmitterType : std::int32_t {
    Directional = 0,
};

struct MaterialData {
    MaterialType type = MaterialType::Diffuse;
    std::int32_t spectral_offset = 0;
    std::int32_t reserved0 = 0;
    float scalar_params[8] = {};
    std::uint32_t reserved1[11] = {};
};

struct EmitterData {
    EmitterType type = EmitterType::Directional;
    float3 direction = {0.0f, 0.0f, 0.0f}; // toward the sun, unit length once set
    std::uint32_t reserved0[3] = {};
    std::int32_t spectral_offset = 0;
    std::uint32_t reserved1[12] = {};
};

struct SensorData {
    std::int32_t type = 0; // 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye
    std::int32_t width = 0;
    std::int32_t height = 0;
    float camera_to_world[16] = {}; // row-major 4x4
    float fov = 0.0f;               // radians
    float reserved0[3] = {};
    float ortho_width = 0.0f;
    float ortho_height = 0.0f;
    std::uint32_t reserved1[7] = {};
    std::int32_t projection_type = 0; // fisheye: 0 equisolid, 1 equidistant, 2 orthographic, 3 stereographic
    std::uint32_t reserved2 = 0;
};

// Axis-aligned box of the placed scene geometry.
struct SceneBox {
    float x_min = 0.0f, x_max = 0.0f;
    float y_min = 0.0f, y_max = 0.0f;
    float z_min = 0.0f, z_max = 0.0f;
};

static_assert(sizeof(MaterialData) == 88);
static_assert(offsetof(MaterialData, spectral_offset) == 4);
static_assert(offsetof(MaterialData, scalar_params) == 12);
static_assert(offsetof(MaterialData, reserved1) == 44);

static_assert(sizeof(EmitterData) == 80);
static_assert(offsetof(EmitterData, direction) == 4);
static_assert(offsetof(EmitterData, spectral_offset) == 28);

static_assert(sizeof(SensorData) == 136);
static_assert(offsetof(SensorData, camera_to_world) == 12);
static_assert(offsetof(SensorData, fov) == 76);
static_assert(offsetof(SensorData, ortho_width) == 92);
static_assert(offsetof(SensorData, ortho_height) == 96);
static_assert(offsetof(SensorData, projection_type) == 128);

} // namespace dorv
