// The Vulkan camera image on a real device, under the validation layer: the slices a run is
// submitted in (the points where Ctrl-C can stop it) change no pixel.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <vector>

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

} // namespace
