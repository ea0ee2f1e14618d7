// The camera image does not depend on how the work is spread: thread counts and progress
// reports (which split the passes into phases) change neither a pixel's paths nor the order
// in which they are summed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/render_backward.h"

namespace {

using dorv::embree::EmbreeSceneManager;

// A 10 x 10 periodic tile with ground, a leaning two-sided leaf and a block, sun and sky: paths
// of several bounces with Russian roulette, wall crossings and shadows.
void build_scene(EmbreeSceneManager& scene) {
    scene.set_num_bands(3);
    scene.upload_spectral_params({0.3f, 0.35f, 0.4f,                           // ground
                                  0.1f, 0.5f, 0.45f, 0.05f, 0.4f, 0.4f, 0.1f, 0.45f, 0.5f, // leaf
                                  800.0f, 900.0f, 1000.0f,                     // sun
                                  30.0f, 40.0f, 50.0f});                       // sky
    const int ground = scene.add_material(dorv::MaterialType::Diffuse, 0);
    const int leaf = scene.add_material(dorv::MaterialType::DiffuseTransmitting, 3, {0.5f, 0.5f});
    scene.set_emitter(dorv::EmitterType::Directional, {0.6f, 0.3f, 0.74f}, 12);
    scene.set_sky(15);
    const int plane = scene.add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, ground);
    const int blade = scene.add_mesh({{3, 3, 1}, {7, 4, 2}, {4, 7, 3}}, {}, {{0, 1, 2}}, leaf);
    scene.add_instance(plane, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_instance(blade, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_instance(blade, 2.0f, -1.0f, 0.5f, 0.7f);
    dorv::SensorData sensor{};
    sensor.type = 1;
    sensor.width = 23;
    sensor.height = 17;
    sensor.fov = 1.0f;
    const float look_down_from_12[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 12, 0, 0, 0, 1};
    std::memcpy(sensor.camera_to_world, look_down_from_12, sizeof look_down_from_12);
    scene.set_sensor(sensor);
    scene.set_repetitive(3, 10.0f, 10.0f);
    scene.build();
}

struct Render {
    std::vector<float> image;
    std::uint64_t rays = 0;
};

Render render(const EmbreeSceneManager& scene, int threads, bool with_progress) {
    dorv::embree::BackwardStats stats;
    long reports = 0;
    dorv::ProgressCallback progress;
    if (with_progress)
        progress = [&](long, long, float) { ++reports; };
    Render result;
    result.image = dorv::embree::render_backward(scene, 6, 8, 3, threads, progress, &stats).image;
    result.rays = stats.rays_traced;
    EXPECT_EQ(reports, with_progress ? 6 : 0);
    return result;
}

TEST(CpuCamera, ImageIsTheSameForAnyThreadCountAndWithProgress) {
    EmbreeSceneManager scene;
    build_scene(scene);
    const Render reference = render(scene, 1, false);
    ASSERT_EQ(reference.image.size(), 23u * 17u * 3u);
    EXPECT_GT(reference.rays, 23u * 17u * 6u);
    for (const auto& [threads, with_progress] : {std::pair{1, true}, {2, false}, {5, true}, {0, false}, {0, true}}) {
        const Render other = render(scene, threads, with_progress);
        EXPECT_EQ(0, std::memcmp(other.image.data(), reference.image.data(), reference.image.size() * sizeof(float)))
            << threads << " threads, progress " << with_progress;
        EXPECT_EQ(other.rays, reference.rays);
    }
}

} // namespace
