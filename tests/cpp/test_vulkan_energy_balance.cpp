// The dispatch grid of the Vulkan energy balance: one workgroup per primitive.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "vulkan/energy_balance.h"

namespace {

using dorv::vulkan::energy_balance_grid;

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
