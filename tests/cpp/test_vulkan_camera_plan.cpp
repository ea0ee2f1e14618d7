// The camera image's dispatch plan and kept-buffer growth, without a device: band-count
// classes, sample passes, bands of rows within the budget, and the chunks of columns, rows and
// bands that keep every dispatch within the device's limits and the shader's capacity, and the
// slices each dispatch is submitted in.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <vector>

#include "vulkan/camera_pipeline.h"

namespace {

using namespace dorv::vulkan;

constexpr std::uint32_t kAmple = 65535;

TEST(VulkanCameraPlan, BandCountsSelectTheirShaderClass) {
    const int bands[] = {1, 4, 5, 8, 9, 32, 33, 64, 65, 128, 200};
    const std::size_t classes[] = {0, 0, 1, 1, 2, 3, 4, 4, 5, 5, 5};
    for (std::size_t k = 0; k < std::size(bands); ++k) EXPECT_EQ(optical_band_class(bands[k]), classes[k]) << bands[k];
    EXPECT_EQ(optical_shader_name(0), "backward_optical_4.spv");
    EXPECT_EQ(optical_shader_name(5), "backward_optical_128.spv");
}

TEST(VulkanCameraPlan, KeptBuffersStartAt256BytesAndDoubleFromTheirOwnSize) {
    const std::uint64_t cases[][3] = {// current, needed, grown
                                      {0, 1, 256},      {0, 256, 256},       {0, 257, 512},
                                      {256, 100, 256},  {300, 301, 600},     {1024, 5000, 8192},
                                      {0, 1ull << 33, 1ull << 33}};
    for (const auto& c : cases) EXPECT_EQ(grown_buffer_size(c[0], c[1]), c[2]) << c[0] << " " << c[1];
}

TEST(VulkanCameraPlan, PassesAndRowsStayWithinTheBudget) {
    // 2048 x 2048, 8 bands, 16 samples: 4194304 / (2048 x 2 x 16) = 64 rows, 32 dispatches.
    std::vector<OpticalDispatch> plan = plan_optical_dispatches(2048, 2048, 8, 16, 1, kAmple, kAmple);
    ASSERT_EQ(plan.size(), 32u);
    for (std::size_t k = 0; k < plan.size(); ++k) {
        EXPECT_EQ(plan[k].first_row, int(64 * k));
        EXPECT_EQ(plan[k].row_count, 64);
        EXPECT_EQ(plan[k].groups_x, 256u);
        EXPECT_EQ(plan[k].groups_y, 8u);
        EXPECT_EQ(plan[k].pass_samples, 16);
    }
    // 17 samples: passes of 16 and 1, the second starting at sample 16.
    plan = plan_optical_dispatches(10, 6, 3, 17, 0, kAmple, kAmple);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].pass_first_sample, 0);
    EXPECT_EQ(plan[0].pass_samples, 16);
    EXPECT_EQ(plan[1].pass_first_sample, 16);
    EXPECT_EQ(plan[1].pass_samples, 1);
    EXPECT_EQ(plan[1].row_count, 6);
    // 100000 pixels wide with 128 bands still dispatches one row at a time, 4 x 4 tiles.
    plan = plan_optical_dispatches(100000, 3, 128, 16, 5, kAmple, kAmple);
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[2].first_row, 2);
    EXPECT_EQ(plan[2].row_count, 1);
    EXPECT_EQ(plan[2].groups_x, 25000u);
    EXPECT_EQ(plan[2].groups_y, 1u);
    EXPECT_EQ(optical_rows_per_dispatch(100000, 3, 128, 16), 1);
    EXPECT_EQ(optical_rows_per_dispatch(1, 5000000, 1, 1), 4194304); // the budget in 64 bits
}

TEST(VulkanCameraPlan, ChunksKeepEveryDispatchWithinTheDeviceAndTheShader) {
    // 200 bands: the 128-band shader twice, from band 0 and band 128.
    std::vector<OpticalDispatch> plan = plan_optical_dispatches(4, 4, 200, 1, 5, kAmple, kAmple);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].first_band, 0);
    EXPECT_EQ(plan[1].first_band, 128);
    // At most 4 workgroups of 8 columns in x: columns 0, 32, 64, 96 of a 100-pixel row.
    plan = plan_optical_dispatches(100, 2, 4, 1, 0, 4, kAmple);
    ASSERT_EQ(plan.size(), 4u);
    EXPECT_EQ(plan[3].first_column, 96);
    EXPECT_EQ(plan[3].groups_x, 1u);
    EXPECT_EQ(plan[0].groups_x, 4u);
    // At most 2 workgroups of 8 rows in y: bands of 16 rows.
    plan = plan_optical_dispatches(1, 100, 4, 1, 0, kAmple, 2);
    ASSERT_EQ(plan.size(), 7u);
    for (const OpticalDispatch& d : plan) EXPECT_LE(d.groups_y, 2u);
    EXPECT_EQ(plan[6].first_row, 96);
    EXPECT_EQ(plan[6].row_count, 4);
}

// A camera slice's rows follow a step coprime with the dispatch's rows, near 0.618 of them.
TEST(VulkanCameraPlan, SliceRowsAreSpreadOverTheDispatch) {
    const std::uint32_t steps[][2] = {{1, 1}, {2, 1}, {3, 2}, {8, 5}, {10, 7}, {100, 61}, {65535, 40502}};
    for (const auto& [groups, step] : steps) EXPECT_EQ(spread_group_step(groups), step) << groups;
    // Every row of a dispatch once, and the first eighth of the order in every eighth of the rows.
    const std::uint32_t groups = 1000;
    std::vector<int> visits(groups), first_eighth(8);
    for (std::uint32_t k = 0; k < groups; ++k) {
        const std::uint32_t row = k * spread_group_step(groups) % groups;
        ++visits[row];
        if (k < groups / 8)
            ++first_eighth[row * 8 / groups];
    }
    EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), int(groups));
    for (const int count : first_eighth) EXPECT_NEAR(count, groups / 64, 3);
}

// For every row count a dispatch can have, the step visits each row once (coprime with it), and
// the shader's k * step, k below the row count, fits in 32 bits.
TEST(VulkanCameraPlan, EveryRowCountGetsACoprimeStepWithin32Bits) {
    for (std::uint32_t groups = 1; groups <= kMaxDispatchGroupRows; ++groups) {
        const std::uint32_t step = spread_group_step(groups);
        ASSERT_TRUE(step >= 1 && (step < groups || groups == 1)) << groups;
        ASSERT_EQ(std::gcd(step, groups), 1u) << groups;
        ASSERT_LE(std::uint64_t(groups - 1) * step, std::uint64_t(UINT32_MAX)) << groups;
    }
    // A device that allows more workgroup rows still gets at most that many per dispatch: one
    // column of 5000000 rows, 1 sample.
    const std::vector<OpticalDispatch> plan = plan_optical_dispatches(1, 5000000, 1, 1, 0, kAmple, UINT32_MAX);
    std::int64_t rows = 0;
    for (const OpticalDispatch& d : plan) {
        EXPECT_LE(d.groups_y, kMaxDispatchGroupRows);
        rows += d.row_count;
    }
    EXPECT_EQ(rows, 5000000);
}

} // namespace
