// The Vulkan camera image and flux maps on a real device, under the validation layer: the slices
// a run is submitted in (the points where Ctrl-C can stop it) change no pixel.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <set>
#include <vector>

#include "vulkan/camera_pipeline.h"
#include "vulkan/scene_manager.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv;
using dorv::vulkan::VulkanSceneManager;
using dorv::vulkan::testing::VulkanTest;

class VulkanCameraTest : public VulkanTest {
protected:
    // Tilted leaves over a ground, an oblique sun and a sky, in 2 bands, seen from above by a
    // 37 x 61 image: 8 workgroup rows, and neither side a whole number of 8 x 8 workgroups.
    std::unique_ptr<VulkanSceneManager> canopy() {
        auto scene = std::make_unique<VulkanSceneManager>(*context, DORV_TEST_TRACE_SHADER);
        scene->set_num_bands(2);
        // ground, leaf, sun, sky: two bands each
        scene->upload_spectral_params({0.3f, 0.2f, 0.5f, 0.45f, 1.0f, 2.0f, 0.1f, 0.3f});
        scene->add_material(MaterialType::Diffuse, 0);
        scene->add_material(MaterialType::Diffuse, 2);
        const std::vector<int3> quad = {{0, 1, 2}, {0, 2, 3}};
        const std::vector<float3> up(4, float3{0.0f, 0.0f, 1.0f});
        scene->add_instance(scene->add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, up, quad, 0),
                            0.0f, 0.0f, 0.0f, 1.0f);
        const int leaf = scene->add_mesh({{0, 0, 0}, {1, 0, 0.4f}, {1, 1, 0.6f}, {0, 1, 0.2f}},
                                         std::vector<float3>(4, float3{-0.3f, -0.2f, 0.93f}), quad, 1);
        for (int k = 0; k < 40; ++k)
            scene->add_instance(leaf, float(k * 37 % 90) / 10.0f, float(k * 53 % 90) / 10.0f,
                                0.5f + float(k % 7) * 0.4f, 1.0f);
        scene->set_emitter(EmitterType::Directional, {0.4f, 0.2f, 0.9f}, 4);
        scene->set_sky(6);
        SensorData sensor;
        sensor.width = 37;
        sensor.height = 61;
        sensor.ortho_width = 10.0f;
        sensor.ortho_height = 10.0f;
        const float nadir[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 10, 0, 0, 0, 1};
        std::copy(std::begin(nadir), std::end(nadir), sensor.camera_to_world);
        scene->set_sensor(sensor);
        scene->build();
        return scene;
    }
};

// 19 samples (passes of 16 and 3) of paths of up to 5 interactions, in slices of one and of
// three workgroup rows, sized by time, and whole: the same image, bit for bit.
TEST_F(VulkanCameraTest, SlicesChangeNoPixel) {
    auto scene = canopy();
    const std::vector<float> whole = scene->simulate_backward(19, 5, INT_MAX).image;
    ASSERT_EQ(whole.size(), 37u * 61u * 2u);
    // Shadows, leaves and sky: an image of many values, not a constant that any layout gives.
    EXPECT_GT(std::set<float>(whole.begin(), whole.end()).size(), 2000u);
    for (const int rows : {1, 3, 0}) {
        SCOPED_TRACE(rows);
        const backend::ImageResult sliced = scene->simulate_backward(19, 5, rows);
        EXPECT_EQ(sliced.image, whole);
    }
}

// The flux maps of the same canopy from 3000 photons (not a whole number of 64-photon workgroups),
// in slices of one workgroup, of five, sized by time, and whole: the same maps, bit for bit.
TEST_F(VulkanCameraTest, FluxSlicesChangeNoMap) {
    auto scene = canopy();
    const auto run = [&](std::int64_t slice_work) {
        scene->test_slice_work = slice_work;
        return scene->simulate_flux(4, 4, 3000, 2, 0.7f, 5, 5, 2, true, {});
    };
    const backend::FluxResult whole = run(std::int64_t{1} << 40);
    ASSERT_EQ(whole.downwelling.size(), 32u);
    EXPECT_GT(std::set<float>(whole.upwelling.begin(), whole.upwelling.end()).size(), 20u);
    for (const std::int64_t slice_work : {std::int64_t{64}, std::int64_t{320}, std::int64_t{0}}) {
        SCOPED_TRACE(slice_work);
        const backend::FluxResult sliced = run(slice_work);
        EXPECT_EQ(sliced.downwelling, whole.downwelling);
        EXPECT_EQ(sliced.upwelling, whole.upwelling);
        EXPECT_EQ(sliced.downwelling_direct, whole.downwelling_direct);
        EXPECT_EQ(sliced.downwelling_diffuse, whole.downwelling_diffuse);
    }
}

// A wide Lambertian ground of reflectance 0.3 under a sun of irradiance 2 at cosine 0.8 and no
// sky, seen straight down by an orthographic camera that sees only ground: one bounce makes every
// pixel 0.3 * 2 * 0.8 / pi. Each shape's workgroup columns have a spread step that shares a
// factor with its workgroup rows (72 x 80: 9 columns of step 5, 10 rows), so an order taken from
// the columns would trace some rows several times and others never; whole, in slices of one row,
// of three and paced.
TEST_F(VulkanCameraTest, EveryPixelIsTracedOnceWhateverTheShapeAndSlices) {
    const float expected = 0.3f * 2.0f * 0.8f / 3.14159265358979f;
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{72, 80}, {40, 24}, {56, 64}, {17, 45}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const std::uint32_t columns = std::uint32_t(width + 7) / 8, rows = std::uint32_t(height + 7) / 8;
        ASSERT_GT(std::gcd(dorv::vulkan::spread_group_step(columns), rows), 1u); // the shape tells the orders apart
        VulkanSceneManager scene(*context, DORV_TEST_TRACE_SHADER);
        scene.upload_spectral_params({0.3f, 2.0f});
        scene.add_material(MaterialType::Diffuse, 0);
        const std::vector<float3> up(4, float3{0.0f, 0.0f, 1.0f});
        scene.add_instance(scene.add_mesh({{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}}, up,
                                          {{0, 1, 2}, {0, 2, 3}}, 0),
                           0.0f, 0.0f, 0.0f, 1.0f);
        scene.set_emitter(EmitterType::Directional, {0.6f, 0.0f, 0.8f}, 1);
        SensorData sensor;
        sensor.width = width;
        sensor.height = height;
        sensor.ortho_width = 10.0f;
        sensor.ortho_height = 10.0f;
        const float nadir[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1};
        std::copy(std::begin(nadir), std::end(nadir), sensor.camera_to_world);
        scene.set_sensor(sensor);
        scene.build();
        for (const int slice_rows : {INT_MAX, 1, 3, 0}) {
            SCOPED_TRACE(slice_rows);
            const std::vector<float> image = scene.simulate_backward(2, 1, slice_rows).image;
            ASSERT_EQ(image.size(), std::size_t(width) * std::size_t(height));
            int wrong = 0;
            for (const float pixel : image)
                wrong += std::abs(pixel - expected) > 1e-5f * expected;
            EXPECT_EQ(wrong, 0) << "first pixel " << image[0] << ", expected " << expected;
        }
    }
}

} // namespace
