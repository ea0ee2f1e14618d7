#pragma once
// The energy-balance run of the Vulkan scene: the records the shader reads, its thirteen
// persistent buffers and the arithmetic of their growth and of the dispatch grid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vulkan/buffer.h"

namespace dorv::vulkan {

// One primitive as the shader reads it, in global-primitive-id order.
struct EnergyBalancePrimitive {
    float v0[3];
    float pad0;
    float v1[3];
    float pad1;
    float v2[3];
    float pad2;
    float normal[3];
    float pad3;
};
static_assert(sizeof(EnergyBalancePrimitive) == 64);

struct EnergyBalancePushConstants {
    std::int32_t n_primitives;
    std::int32_t n_samples;
    std::int32_t n_bands;
    std::int32_t band_type;
    std::uint32_t two_sided;
    std::int32_t repetitive_count;
    std::uint32_t seed;
    std::uint32_t dispatch_width;
    float sun_direction[3];
    float scene_x_size;
    float scene_y_size;
    float sun_enabled;
    float directional_sky_enabled;
    float max_depth;
};
static_assert(sizeof(EnergyBalancePushConstants) == 64);
static_assert(offsetof(EnergyBalancePushConstants, sun_direction) == 32);
static_assert(offsetof(EnergyBalancePushConstants, max_depth) == 60);

// Slots of the persistent buffer set, in their fixed order.
enum EnergyBalanceSlot : std::size_t {
    kEbPrimitives,
    kEbInstanceOffsets,
    kEbTemperatures,
    kEbEmissivities,
    kEbAlbedos,
    kEbSunIrradiance,
    kEbSkyRadiance,
    kEbDirectionalSky,
    kEbReflectance,
    kEbBackReflectance,
    kEbTransmittance,
    kEbTop,
    kEbBottom,
    kEbSlotCount
};

struct EnergyBalanceBuffers {
    std::array<Buffer, kEbSlotCount> slots;
};

// Descriptor binding b (1 to 13) shows this slot: the results sit at bindings 8 and 9, the
// directional table and the split optics after them.
inline constexpr std::array<std::size_t, 14> kEnergyBalanceBindingSlot = {
    0, kEbPrimitives, kEbInstanceOffsets, kEbTemperatures, kEbEmissivities, kEbAlbedos, kEbSunIrradiance,
    kEbSkyRadiance, kEbTop, kEbBottom, kEbDirectionalSky, kEbReflectance, kEbBackReflectance, kEbTransmittance};

inline constexpr int kEnergyBalanceMaxBands = 32;
// Lanes of one workgroup: the shader's local size.
inline constexpr std::uint32_t kEnergyBalanceWorkgroupSize = 32;
inline constexpr std::uint32_t kEnergyBalanceSeed = 7765;
// Workgroups per row and rows of a grid with one workgroup per primitive.
struct EnergyBalanceGrid {
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
};
EnergyBalanceGrid energy_balance_grid(std::uint32_t n_primitives);

// Faces of every primitive, band-major: element b * n + p.
struct EnergyBalanceResult {
    std::vector<float> top;
    std::vector<float> bot;
};

} // namespace dorv::vulkan
