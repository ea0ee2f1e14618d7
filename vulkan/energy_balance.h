#pragma once
// The energy-balance run of the Vulkan scene: the records the shader reads, its thirteen
// persistent buffers and the arithmetic of their growth and of the dispatch grid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/shaders/shader_records.h"

namespace dorv::vulkan {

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
