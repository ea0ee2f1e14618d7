// The camera image does not depend on how the work is spread: thread counts and progress
// reports change neither a pixel's paths nor the order in which they are summed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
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

void set_image_size(EmbreeSceneManager& scene, int width, int height) {
    dorv::SensorData sensor = scene.sensor();
    sensor.width = width;
    sensor.height = height;
    scene.set_sensor(sensor);
}

struct Render {
    std::vector<float> image;
    std::uint64_t closest_rays = 0;
    std::uint64_t shadow_rays = 0;
    std::vector<dorv::embree::LoggedRay> queries;
};

// The logged queries in an order of their own, to compare renders whose workers ask them in
// different orders.
std::vector<std::tuple<bool, float, float, float, float, float, float, float, float>>
sorted_queries(const std::vector<dorv::embree::LoggedRay>& log) {
    std::vector<std::tuple<bool, float, float, float, float, float, float, float, float>> keys;
    for (const auto& q : log)
        keys.emplace_back(q.shadow, q.origin.x, q.origin.y, q.origin.z, q.direction.x, q.direction.y, q.direction.z,
                          q.t_min, q.t_max);
    std::sort(keys.begin(), keys.end());
    return keys;
}

Render render(const EmbreeSceneManager& scene, int spp, int threads, bool with_progress) {
    Render result;
    dorv::embree::BackwardStats stats;
    stats.rays = &result.queries;
    std::vector<long> reports;
    float last_ms = 0.0f;
    dorv::ProgressCallback progress;
    if (with_progress)
        progress = [&](long done, long total, float ms) {
            EXPECT_EQ(total, spp);
            EXPECT_GE(ms, last_ms);
            last_ms = ms;
            reports.push_back(done);
        };
    result.image = dorv::embree::render_backward(scene, spp, 8, 3, threads, progress, &stats).image;
    result.closest_rays = stats.closest_rays;
    result.shadow_rays = stats.shadow_rays;
    EXPECT_EQ(stats.rays_traced, stats.closest_rays + stats.shadow_rays);
    EXPECT_EQ(result.queries.size(), stats.rays_traced);
    // Passes' worth of samples while the run goes on, then all of them, once, at the end.
    if (with_progress) {
        EXPECT_TRUE(!reports.empty() && reports.back() == spp);
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()) &&
                    std::adjacent_find(reports.begin(), reports.end()) == reports.end());
    }
    EXPECT_TRUE(with_progress || reports.empty());
    return result;
}

// The large image is handed out by pixels; the two small ones, having fewer pixels than the
// workers want, also by blocks of passes.
// Their tiles' paths advance together, a pixel's passes alone: both ask the same queries.
TEST(CpuCamera, ImageIsTheSameForAnyThreadCountAndWithProgress) {
    EmbreeSceneManager scene;
    build_scene(scene);
    struct Size {
        int width, height, spp;
    };
    for (const Size size : {Size{23, 17, 6}, Size{1, 1, 41}, Size{2, 3, 29}}) {
        set_image_size(scene, size.width, size.height);
        const Render reference = render(scene, size.spp, 1, false);
        const auto pixels = std::size_t(size.width * size.height);
        ASSERT_EQ(reference.image.size(), pixels * 3u);
        EXPECT_GT(reference.closest_rays, pixels * std::size_t(size.spp));
        EXPECT_GT(reference.shadow_rays, 0u);
        for (const auto& [threads, with_progress] :
             {std::pair{1, true}, {2, false}, {2, true}, {5, true}, {16, false}, {0, false}, {0, true}}) {
            const Render other = render(scene, size.spp, threads, with_progress);
            const std::size_t bytes = reference.image.size() * sizeof(float);
            EXPECT_EQ(0, std::memcmp(other.image.data(), reference.image.data(), bytes))
                << size.width << " x " << size.height << ", " << threads << " threads, progress " << with_progress;
            EXPECT_EQ(other.closest_rays, reference.closest_rays);
            EXPECT_EQ(other.shadow_rays, reference.shadow_rays);
            EXPECT_TRUE(sorted_queries(other.queries) == sorted_queries(reference.queries))
                << size.width << " x " << size.height << ", " << threads << " threads, progress " << with_progress;
        }
    }
}

} // namespace
