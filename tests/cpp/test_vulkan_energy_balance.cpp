// The Vulkan energy balance's dispatch grid (one workgroup per primitive) and, on a real device
// under the validation layer, the growth of its kept buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

#include "vulkan/energy_balance.h"
#include "vulkan/scene_manager.h"
#include "vulkan_validation.h"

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

// A submission is whole primitives only where the budget holds a block of them (64, or all that
// are left, one included); else the block's samples go in rounds of 32 (one per lane), never none,
// and a run's last samples end it exactly, even at the int limit.
TEST(VulkanEnergyBalance, SlicesAreWholePrimitivesOnlyWhereTheBudgetHoldsThem) {
    using dorv::vulkan::SubmissionPacer;
    struct Case {
        std::int64_t budget;
        std::uint32_t left, samples, done, primitives, sample_end;
    };
    const std::uint32_t most = 2147483647; // n_samples at the int limit
    for (const Case c : {
             Case{32768, 1000, 100, 0, 327, 100},       // 327 whole primitives; 673 left is no tail
             Case{6400, 70, 100, 0, 70, 100},           // 64 whole, and the 6 left under half a slice join
             Case{32768, 1, 1 << 18, 0, 1, 32768},     // one primitive of 2^18 samples: 1024 rounds of 32
             Case{32768, 1, 100010, 99904, 1, 100010},  // its last 106 samples: 4 rounds, cut at the run's end
             Case{32768, 70, 1 << 18, 0, 64, 512},      // a block of 64: 32768 / (64 * 32) = 16 rounds
             Case{1, 3, 100, 0, 3, 32},                 // a budget under one round still makes one
             Case{std::int64_t{1} << 40, 5, most, 0, 5, most},
             Case{std::int64_t{1} << 20, 1, most, most - 31, 1, most}}) {
        const SubmissionPacer pacer(c.budget);
        const auto slice = dorv::vulkan::next_energy_balance_slice(pacer, c.left, c.samples, c.done);
        EXPECT_EQ(slice.primitives, c.primitives) << c.budget << " " << c.left << " " << c.samples << " " << c.done;
        EXPECT_EQ(slice.sample_end, c.sample_end) << c.budget << " " << c.left << " " << c.samples << " " << c.done;
    }
}

} // namespace

namespace {

using dorv::vulkan::testing::VulkanTest;

class VulkanEnergyBalanceTest : public VulkanTest {};

// Slots: 0 primitive records, 1 instance offsets, 2 temperatures, 3 emissivities, 4 albedos,
// 5 sun, 6 sky, 7 directional table, 8-10 split optics, 11 top, 12 bottom.
TEST_F(VulkanEnergyBalanceTest, BuffersGrowOnlyWhereARunNeedsMoreAndAreKeptForSmallerRuns) {
    dorv::vulkan::VulkanSceneManager scene(*context, DORV_TEST_TRACE_SHADER);
    const std::vector<float3> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    scene.add_mesh(vertices, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.build();
    EXPECT_EQ(scene.energy_balance_buffer_sizes(), std::vector<std::uint64_t>(13, 0));

    const auto top = scene.run_energy_balance_gpu(0, 8, 500.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, false, {}).top;
    EXPECT_EQ(top, std::vector<float>(2, 500.0f));
    EXPECT_EQ(scene.energy_balance_buffer_sizes(), std::vector<std::uint64_t>(13, 256));

    // Ten primitives: only the 64-byte primitive records outgrow their buffer.
    for (int k = 1; k < 5; ++k)
        scene.add_instance(0, 2.0f * float(k), 0.0f, 0.0f, 1.0f);
    scene.build();
    scene.run_energy_balance_gpu(0, 8, 500.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, true, {});
    std::vector<std::uint64_t> expected(13, 256);
    expected[0] = 1024;
    EXPECT_EQ(scene.energy_balance_buffer_sizes(), expected);

    // Eight bands with a directional table: the per-band-and-primitive slots (320 bytes) and the
    // table (16 KiB) grow.
    const int bands = 8;
    const std::vector<float> per_band(bands, 100.0f), table(bands * 512, 10.0f);
    const std::vector<float> optics(bands * 10, 0.1f);
    scene.run_energy_balance_multiband_gpu(bands, 8, 2, per_band, per_band, table, 0.0f, 0.0f, 1.0f, true, {},
                                           optics, optics, optics);
    for (std::size_t slot : {4u, 8u, 9u, 10u, 11u, 12u})
        expected[slot] = 512;
    expected[7] = 16384;
    EXPECT_EQ(scene.energy_balance_buffer_sizes(), expected);

    // A smaller run keeps every buffer.
    scene.set_primitive_temperatures(std::vector<float>(10, 300.0f));
    scene.run_energy_balance_gpu(1, 8, 0.0f, 0.0f, 300.0f, 0.0f, 0.0f, 1.0f, true, {});
    EXPECT_EQ(scene.energy_balance_buffer_sizes(), expected);
}

// 70 tilted leaves over a ground in 6 bands, two-sided, paths of up to 3 vertices, 100 samples
// (not a whole number of lane rounds): slices of whole primitives (64, then 6), slices of a block's
// samples (the lanes carry their sums), slices sized by time and one slice give the same
// irradiances, bit for bit.
TEST_F(VulkanEnergyBalanceTest, SlicesChangeNoIrradiance) {
    dorv::vulkan::VulkanSceneManager scene(*context, DORV_TEST_TRACE_SHADER);
    const std::vector<int3> quad = {{0, 1, 2}, {0, 2, 3}};
    scene.add_instance(scene.add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, quad, 0), 0.0f, 0.0f,
                       0.0f, 1.0f);
    const int leaf = scene.add_mesh({{0, 0, 0}, {1, 0, 0.4f}, {0, 1, 0.2f}}, {}, {{0, 1, 2}}, 0);
    for (int k = 0; k < 68; ++k)
        scene.add_instance(leaf, float(k * 37 % 90) / 10.0f, float(k * 53 % 90) / 10.0f, 0.5f + float(k % 7) * 0.4f,
                           1.0f);
    scene.build();
    ASSERT_EQ(scene.n_primitives(), 70);
    const int bands = 6;
    std::vector<float> reflectance(bands * 70), transmittance(bands * 70);
    for (std::size_t i = 0; i < reflectance.size(); ++i) {
        reflectance[i] = 0.1f + 0.05f * float(i % 7);
        transmittance[i] = 0.05f * float(i % 5);
    }
    const std::vector<float> sun = {500, 600, 700, 800, 900, 1000}, sky = {10, 20, 30, 40, 50, 60};
    const auto run = [&](std::int64_t slice_work) {
        scene.test_slice_work = slice_work;
        return scene.run_energy_balance_multiband_gpu(bands, 100, 3, sun, sky, {}, 0.3f, 0.2f, 0.9f, true, {},
                                                      reflectance, reflectance, transmittance);
    };
    const auto whole = run(std::int64_t{1} << 40);
    ASSERT_EQ(whole.top.size(), 420u);
    // Shadows and light scattered between leaves: many values, not a constant any slicing gives.
    EXPECT_GT(std::set<float>(whole.top.begin(), whole.top.end()).size(), 300u);
    EXPECT_GT(std::set<float>(whole.bot.begin(), whole.bot.end()).size(), 300u);
    for (const std::int64_t slice_work : {std::int64_t{64} * 100, std::int64_t{1}, std::int64_t{2000}, std::int64_t{0}}) {
        SCOPED_TRACE(slice_work);
        const auto sliced = run(slice_work);
        EXPECT_EQ(sliced.top, whole.top);
        EXPECT_EQ(sliced.bot, whole.bot);
    }
}

} // namespace
