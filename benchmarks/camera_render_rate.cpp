// Rays per second of the CPU camera renderer on a scene written by benchmarks/canopy.py:
// leaves (every mesh but the last) are two-sided and translucent, the last mesh is soil; an
// orthographic nadir view of the whole plot in four bands under sun and sky. The image is
// rendered on one thread and on every hardware thread; both traverse the same paths.
//
// Usage: camera_render_rate SCENE_FILE WIDTH SPP MAX_DEPTH [REPEATS]
// Prints "<closest-hit rays> <shadow rays> <best seconds on 1 thread> <best seconds on all
// threads> <threads>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "cpu/render_backward.h"
#include "cpu/workers.h"

namespace {

using dorv::benchmarks::SceneFile;
using dorv::embree::EmbreeSceneManager;

constexpr int kBands = 4;

void load_canopy(EmbreeSceneManager& scene, const SceneFile& file, int width) {
    scene.set_num_bands(kBands);
    scene.upload_spectral_params({
        0.05f, 0.08f, 0.45f, 0.30f, // leaf front reflectance
        0.04f, 0.07f, 0.40f, 0.28f, // leaf back reflectance
        0.02f, 0.06f, 0.45f, 0.35f, // leaf transmittance
        0.10f, 0.15f, 0.25f, 0.30f, // soil reflectance
        1500.f, 1800.f, 1000.f, 250.f, // sun irradiance
        60.f, 40.f, 20.f, 5.f,      // sky radiance
    });
    const int leaf = scene.add_material(dorv::MaterialType::DiffuseTransmitting, 0, {0.5f, 0.5f});
    const int soil = scene.add_material(dorv::MaterialType::Diffuse, 12);
    scene.set_emitter(dorv::EmitterType::Directional, {0.35f, 0.2f, 0.915f}, 16);
    scene.set_sky(20);
    for (std::size_t m = 0; m < file.meshes.size(); ++m) {
        const auto& mesh = file.meshes[m];
        std::vector<float3> vertices(mesh.vertices.size() / 3);
        std::memcpy(vertices.data(), mesh.vertices.data(), mesh.vertices.size() * sizeof(float));
        std::vector<int3> triangles(mesh.triangles.size() / 3);
        std::memcpy(triangles.data(), mesh.triangles.data(), mesh.triangles.size() * sizeof(std::uint32_t));
        scene.add_mesh(vertices, {}, triangles, m + 1 == file.meshes.size() ? soil : leaf);
    }
    for (const auto& instance : file.instances)
        scene.add_instance(instance.mesh_id, instance.transform);

    dorv::SensorData sensor{};
    sensor.type = 0;
    sensor.width = width;
    sensor.height = width;
    sensor.ortho_width = 60.0f;
    sensor.ortho_height = 60.0f;
    const float nadir_from_30[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 30, 0, 0, 0, 1};
    std::memcpy(sensor.camera_to_world, nadir_from_30, sizeof nadir_from_30);
    scene.set_sensor(sensor);
    scene.build();
}

double best_seconds(const EmbreeSceneManager& scene, int spp, int max_depth, int threads, int repeats,
                    dorv::embree::BackwardStats& rays) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        dorv::embree::BackwardStats stats;
        const auto start = std::chrono::steady_clock::now();
        dorv::embree::render_backward(scene, spp, max_depth, 3, threads, {}, &stats);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
        rays = stats;
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SCENE_FILE WIDTH SPP MAX_DEPTH [REPEATS]\n", argv[0]);
        return 2;
    }
    try {
        const SceneFile file = dorv::benchmarks::read_scene(argv[1]);
        const int width = std::stoi(argv[2]);
        const int spp = std::stoi(argv[3]);
        const int max_depth = std::stoi(argv[4]);
        const int repeats = argc > 5 ? std::stoi(argv[5]) : 3;
        EmbreeSceneManager scene;
        load_canopy(scene, file, width);
        dorv::embree::BackwardStats rays;
        const double one = best_seconds(scene, spp, max_depth, 1, repeats, rays);
        const double all = best_seconds(scene, spp, max_depth, 0, repeats, rays);
        std::printf("%llu %llu %.6e %.6e %d\n", static_cast<unsigned long long>(rays.closest_rays),
                    static_cast<unsigned long long>(rays.shadow_rays), one, all,
                    dorv::embree::resolve_thread_count(0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera_render_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
