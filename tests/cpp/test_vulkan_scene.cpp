// The Vulkan scene's closest-hit query on a real device, under the validation layer: batches
// split into dispatch-sized chunks give the same hits as one dispatch, and the persistent trace
// buffers grow by doubling from 64 rays.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vulkan/scene_manager.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv;
using dorv::vulkan::VulkanSceneManager;
using dorv::vulkan::testing::VulkanTest;

class VulkanSceneTest : public VulkanTest {
protected:
    // Unit quads, one with vertex normals, stacked at z = 0, 1, 2 and shifted in x.
    std::unique_ptr<VulkanSceneManager> quad_stack() {
        auto scene = std::make_unique<VulkanSceneManager>(*context, DORV_TEST_TRACE_SHADER);
        const std::vector<float3> vertices = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        const std::vector<int3> triangles = {{0, 1, 2}, {0, 2, 3}};
        scene->add_mesh(vertices, {}, triangles, 0);
        scene->add_mesh(vertices, {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}, triangles, 1);
        for (int k = 0; k < 3; ++k)
            scene->add_instance(k % 2, 0.3f * k, 0.0f, float(k), 1.0f);
        scene->build();
        return scene;
    }

    static std::vector<backend::Ray> fan(std::size_t n) {
        std::vector<backend::Ray> rays(n);
        for (std::size_t i = 0; i < n; ++i) {
            rays[i].origin = {0.026f * float(i % 97), 0.011f * float(i % 89), 5.0f};
            rays[i].direction = {0.0f, 0.0f, i % 3 == 0 ? -1.0f : -0.5f};
        }
        return rays;
    }
};

TEST_F(VulkanSceneTest, ChunkedBatchesGiveTheSameHitsAsOneDispatch) {
    const auto rays = fan(300);
    auto whole_scene = quad_stack();
    const auto whole = whole_scene->trace_closest(rays);
    ASSERT_EQ(whole.size(), rays.size());
    auto chunked_scene = quad_stack();
    const auto chunked = chunked_scene->trace_closest(rays, 64);
    EXPECT_EQ(chunked_scene->trace_ray_capacity(), 64u); // the buffers hold one chunk
    int hits = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        hits += whole[i].hit;
        EXPECT_EQ(std::memcmp(&whole[i], &chunked[i], sizeof(backend::HitRecord)), 0) << "ray " << i;
    }
    EXPECT_GT(hits, 100);
    EXPECT_LT(hits, 300);
}

// The hit reflectance columns take the band count the binding saw before the trace held the
// scene; another thread may change it in between. Only the columns' bands are read, and all of
// them must lie in the scene's: 3 from offset 3 would run past the 4 values.
TEST_F(VulkanSceneTest, HitReflectanceReadsOnlyTheColumnsBandsAndRefusesOnesTheSceneLost) {
    for (const auto& [bands, changed_to] : {std::pair{3, 1}, std::pair{1, 3}}) {
        VulkanSceneManager scene(*context, DORV_TEST_TRACE_SHADER);
        scene.set_num_bands(bands);
        scene.upload_spectral_params({0.0f, 1.0f, 2.0f, 3.0f});
        scene.add_material(MaterialType::Diffuse, 3, {0.5f});
        scene.set_num_bands(changed_to);
        if (bands > changed_to) {
            try {
                scene.lidar_reflectance(0, false, bands);
                ADD_FAILURE() << "no refusal";
            } catch (const std::out_of_range& error) {
                EXPECT_STREQ(error.what(), "Vulkan LiDAR band is invalid");
            }
        } else {
            const float* row = scene.lidar_reflectance(0, false, bands);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row[0], 3.0f);
        }
    }
}

TEST_F(VulkanSceneTest, TraceBuffersDoubleFrom64RaysAndNeverShrink) {
    auto scene = quad_stack();
    EXPECT_EQ(scene->trace_ray_capacity(), 0u);
    for (const auto& [rays, capacity] : std::vector<std::pair<std::size_t, std::uint64_t>>{
             {1, 64}, {65, 128}, {1000, 1024}, {3, 1024}}) {
        EXPECT_EQ(scene->trace_closest(fan(rays)).size(), rays);
        EXPECT_EQ(scene->trace_ray_capacity(), capacity) << rays << " rays";
    }
}

TEST_F(VulkanSceneTest, DirectionsAreStoredAsUnitVectorsAndResetForReuse) {
    VulkanSceneManager scene(*context, DORV_TEST_TRACE_SHADER);
    scene.set_emitter(EmitterType::Directional, {0.0f, 0.0f, 2.0f}, 7);
    EXPECT_EQ(scene.emitter().direction.z, 1.0f);
    scene.update_emitter_direction({3.0f, 0.0f, -4.0f});
    const EmitterData& emitter = scene.emitter();
    EXPECT_FLOAT_EQ(emitter.direction.x, 0.6f);
    EXPECT_FLOAT_EQ(emitter.direction.z, -0.8f);
    EXPECT_EQ(emitter.spectral_offset, 7); // only the direction changes
    EXPECT_THROW(scene.update_emitter_direction({0.0f, 0.0f, 0.0f}), std::invalid_argument);
    EXPECT_FLOAT_EQ(scene.emitter().direction.x, 0.6f); // a refused direction changes nothing

    scene.set_sky(3);
    scene.set_hw_sky(5, {0.0f, 0.0f, 2.0f});
    EXPECT_EQ(scene.sky_offset(), -1);
    EXPECT_EQ(scene.hw_sky_offset(), 5);
    EXPECT_EQ(scene.hw_sun_direction().z, 1.0f);
    scene.set_directional_sky(9);
    EXPECT_EQ(scene.hw_sky_offset(), -1);
    EXPECT_EQ(scene.sky_offset(), -1);

    scene.clear_for_reuse();
    EXPECT_EQ(scene.directional_sky_offset(), -1);
    EXPECT_EQ(scene.hw_sun_direction().z, 1.0f);
    EXPECT_EQ(scene.emitter().direction.x, 0.0f);
    EXPECT_EQ(scene.emitter().spectral_offset, 0);
}

} // namespace
