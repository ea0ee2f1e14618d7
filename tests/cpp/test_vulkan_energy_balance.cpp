// The arithmetic of the Vulkan energy balance: growth of its persistent buffers and the
// dispatch grid of one workgroup per primitive.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "vulkan/energy_balance.h"

namespace {

using dorv::vulkan::energy_balance_grid;
using dorv::vulkan::grown_persistent_size;

TEST(VulkanEnergyBalance, PersistentBuffersStartAt256BytesAndOnlyGrowByDoubling) {
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [current, needed, size] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
             {0, 4, 256}, {0, 256, 256}, {0, 257, 512}, {0, 64 * 70000, 4194304 * 2}, {512, 4, 512},
             {512, 512, 512}, {512, 513, 1024}, {300, 1000, 1200}, {1024, 0, 1024}, {0, huge, 0}}) {
        EXPECT_EQ(grown_persistent_size(current, needed), size) << current << " -> " << needed;
    }
}

TEST(VulkanEnergyBalance, OneWorkgroupPerPrimitiveAtMost65535Wide) {
    for (const auto& [n, width, rows] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>{
             {3, 3, 1}, {65535, 65535, 1}, {65536, 65535, 2}, {70000, 65535, 2}, {4000000000u, 65535, 61037}}) {
        const auto grid = energy_balance_grid(n);
        EXPECT_EQ(grid.width, width) << n;
        EXPECT_EQ(grid.rows, rows) << n;
        EXPECT_GE(std::uint64_t(grid.width) * grid.rows, n);
    }
}

} // namespace
