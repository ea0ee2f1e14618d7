#pragma once
// The energy-balance run of the Vulkan scene: the records the shader reads, its thirteen
// persistent buffers and the arithmetic of their growth and of the dispatch grid.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/shaders/shader_records.h"
#include "vulkan/submission_pacer.h"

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
    // The lanes' running sums of the primitives whose samples span submissions (binding 15).
    Buffer lane_sums;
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
// A run's submissions are paced by time (SubmissionPacer), the first tracing about
// kFirstEnergyBalanceSlicePaths paths. A slice is whole primitives where the pace allows
// kEnergyBalanceSplitBlock of them or all that are left, enough workgroups to keep a device's
// cores busy; else the next kEnergyBalanceSplitBlock primitives (or all that are left) go in
// slices of their samples, each a whole number of lanes' worth, each lane carrying its sums to
// the next slice: one primitive of 2^18 samples is seconds on a CPU device.
inline constexpr std::int64_t kFirstEnergyBalanceSlicePaths = 32768;
inline constexpr std::uint32_t kEnergyBalanceSplitBlock = 64;
// The lane sums of one split block: per primitive, 2 faces, 8 groups of four bands, 32 lanes, two
// vec4s each (the compensated sum: the sum and what it lost).
inline constexpr std::uint64_t kEnergyBalanceLaneSumBytes =
    std::uint64_t{kEnergyBalanceSplitBlock} * 2 * (kEnergyBalanceMaxBands / 4) * kEnergyBalanceWorkgroupSize * 2 * 16;
// The next energy-balance submission, for `left` primitives to go of `samples` samples each,
// `done` of them already traced for the primitives of an unfinished block: its primitives (from
// the next one) and the end of its samples. Whole primitives where the pace allows a block of them
// (a block of one included), else the block's next samples in rounds of one per lane.
struct EnergyBalanceSlice {
    std::uint32_t primitives = 0;
    std::uint32_t sample_end = 0;
};
EnergyBalanceSlice next_energy_balance_slice(const SubmissionPacer& pacer, std::uint32_t left, std::uint32_t samples,
                                             std::uint32_t done);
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
