// The microwave wavefront's host side: dispatch grid, buffer growth, and on a real device under
// the validation layer the per-ray state stride and the reuse of the persistent buffer set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/microwave_wavefront.h"
#include "vulkan/scene_manager.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv;
using namespace dorv::vulkan;
using dorv::vulkan::testing::VulkanTest;

TEST(MicrowaveGrid, SixtyFourRaysPerWorkgroupAtMost65535PerRow) {
    struct Case { std::uint32_t rays, width, rows; };
    for (const Case c : {Case{0, 0, 0}, Case{1, 1, 1}, Case{64, 1, 1}, Case{65, 2, 1},
                         Case{65535u * 64, 65535, 1}, Case{4194305, 65535, 2},
                         Case{0xFFFFFFFFu, 65535, 1025}}) {
        const MicrowaveGrid grid = microwave_dispatch_grid(c.rays);
        EXPECT_EQ(grid.width, c.width) << c.rays;
        EXPECT_EQ(grid.rows, c.rows) << c.rays;
        EXPECT_GE(std::uint64_t{grid.width} * grid.rows * 64, c.rays);
    }
}

TEST(MicrowaveBuffers, GrowByDoublingFrom256AndNeverShrink) {
    struct Case { std::uint64_t current, needed, size; };
    for (const Case c : {Case{0, 0, 256}, Case{0, 4, 256}, Case{0, 257, 512}, Case{0, 5000, 8192},
                         Case{512, 100, 512}, Case{512, 512, 512}, Case{512, 513, 1024},
                         Case{1000, 5000, 8000}}) {
        EXPECT_EQ(grown_buffer_size(c.current, c.needed), c.size) << c.current << " " << c.needed;
    }
}

class VulkanMicrowaveTest : public VulkanTest {
protected:
    std::unique_ptr<VulkanSceneManager> ground() {
        auto scene = std::make_unique<VulkanSceneManager>(*context, DORV_TEST_TRACE_SHADER);
        const std::vector<float3> vertices = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
        scene->add_mesh(vertices, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        scene->add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
        scene->build();
        return scene;
    }

    // n rays straight down onto one soil whose every row is (250, 260, 0.1, 0.2).
    static MicrowaveWavefrontRequest request(std::size_t n) {
        MicrowaveWavefrontRequest r;
        r.max_depth = 2;
        r.soil_count = 1;
        r.response_table_size = 2;
        for (std::size_t i = 0; i < n; ++i) {
            r.origins.insert(r.origins.end(), {0.1f * float(i), 0.0f, 3.0f, 0.0f});
            r.directions.insert(r.directions.end(), {0.0f, 0.0f, -1.0f, 0.0f});
        }
        r.material_map = {0};
        r.passive_soil_table = {250, 260, 0.1f, 0.2f, 250, 260, 0.1f, 0.2f};
        r.active_soil_table.assign(8, 0.0f);
        r.smooth_soil_table.assign(4, 0.0f);
        r.dihedral_ground_table.assign(4, 0.0f);
        return r;
    }
};

TEST_F(VulkanMicrowaveTest, StateIs160BytesPerRayAndTheBuffersAreKept) {
    auto scene = ground();
    const std::vector<float> three = scene->run_microwave_wavefront(request(3));
    ASSERT_EQ(three.size(), 12u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<float>(three.begin() + 4 * i, three.begin() + 4 * i + 4),
                  (std::vector<float>{250, 260, 0.1f, 0.2f}));
    std::vector<VkBuffer> handles;
    for (std::size_t slot = 0; slot < kMicrowaveSlots; ++slot)
        handles.push_back(scene->microwave_buffer(slot)->buffer());

    Buffer& state = scene->ensure_buffer_capacity(kMicrowaveStateSlot, 0);
    ASSERT_EQ(state.size(), 512u); // 480 bytes for three rays
    const std::vector<unsigned char> sentinel(state.size(), 0xAB);
    state.upload(sentinel.data(), sentinel.size());

    const std::vector<float> two = scene->run_microwave_wavefront(request(2));
    EXPECT_EQ(two, std::vector<float>(three.begin(), three.begin() + 8));
    for (std::size_t slot = 0; slot < kMicrowaveSlots; ++slot)
        EXPECT_EQ(scene->microwave_buffer(slot)->buffer(), handles[slot]) << "slot " << slot;

    std::vector<unsigned char> after(state.size());
    state.download(after.data(), after.size());
    for (std::size_t i = 0; i < 2; ++i) // every ray's record written, flags included
        EXPECT_NE(std::memcmp(after.data() + i * kMicrowaveStateBytes + 112, sentinel.data(), 16), 0) << i;
    EXPECT_EQ(std::memcmp(after.data() + 2 * kMicrowaveStateBytes, sentinel.data(),
                          after.size() - 2 * kMicrowaveStateBytes), 0); // nothing past the second ray

    // The output buffer keeps the earlier run's third ray; the returned values never show it.
    float third[4];
    scene->microwave_buffer(kMicrowaveOutputSlot)->download(third, sizeof(third), 32);
    EXPECT_EQ(std::vector<float>(third, third + 4), std::vector<float>(three.begin() + 8, three.end()));
}

// 300 rays at as many angles under an absorbing atmosphere, some onto the soil, some past it
// into the sky: slices of one workgroup, of three, and sized by time give every ray the values
// one slice does, bit for bit. The state and output buffers are spoiled before each run, so a ray
// that no slice (or phase) ran shows.
TEST_F(VulkanMicrowaveTest, SlicesChangeNoRay) {
    auto scene = ground();
    MicrowaveWavefrontRequest r = request(300);
    r.air_temperature = 280.0f;
    r.atmosphere_tau = 0.3f;
    for (std::size_t i = 0; i < 300; ++i) {
        const float a = 1.4f * float(i) / 300.0f, b = 0.05f * float(i);
        r.origins[4 * i] = 0.04f * float(i) - 6.0f;
        r.directions[4 * i] = std::sin(a) * std::cos(b);
        r.directions[4 * i + 1] = std::sin(a) * std::sin(b);
        r.directions[4 * i + 2] = -std::cos(a);
    }
    const auto run = [&](std::int64_t slice_work) {
        scene->test_slice_work = slice_work;
        return scene->run_microwave_wavefront(r);
    };
    const std::vector<float> whole = run(std::int64_t{1} << 40);
    ASSERT_EQ(whole.size(), 1200u);
    EXPECT_GT(std::set<float>(whole.begin(), whole.end()).size(), 300u);
    for (const std::int64_t slice_work : {std::int64_t{64}, std::int64_t{192}, std::int64_t{0}}) {
        SCOPED_TRACE(slice_work);
        for (const std::size_t slot : {kMicrowaveStateSlot, kMicrowaveOutputSlot}) {
            Buffer& buffer = scene->ensure_buffer_capacity(slot, 0);
            const std::vector<unsigned char> spoiled(buffer.size(), 0xAB);
            buffer.upload(spoiled.data(), spoiled.size());
        }
        EXPECT_EQ(run(slice_work), whole);
    }
}

} // namespace
