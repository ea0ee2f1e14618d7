// Rays per second of the CPU camera renderer on a scene written by benchmarks/canopy.py:
// leaves (every mesh but the last) are two-sided and translucent, the last mesh is soil; an
// orthographic nadir view of the whole plot in four bands under sun and sky. The image is
// rendered on one thread and on every hardware thread; both traverse the same paths.
//
// Usage: camera_render_rate SCENE_FILE WIDTH SPP MAX_DEPTH [REPEATS]
// Prints "<closest-hit rays> <shadow rays> <best seconds on 1 thread> <best seconds on all
// threads> <threads>".
#include <cstdio>
#include <cstring>
#include <string>

#include "benchmarks/canopy_scene.h"
#include "cpu/render_backward.h"
#include "cpu/workers.h"

namespace {

using dorv::benchmarks::SceneFile;
using dorv::embree::EmbreeSceneManager;

void load_canopy(EmbreeSceneManager& scene, const SceneFile& file, int width) {
    dorv::benchmarks::add_canopy_meshes(scene, file, dorv::benchmarks::add_canopy_optics(scene));
    for (const auto& instance : file.instances)
        scene.add_instance(instance.mesh_id, instance.transform);

    dorv::SensorData sensor{};
    sensor.type = 0;
    sensor.width = width;
    sensor.height = width;
    sensor.ortho_width = dorv::benchmarks::kCanopyViewSide;
    sensor.ortho_height = dorv::benchmarks::kCanopyViewSide;
    const float nadir[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, dorv::benchmarks::kCanopyViewHeight, 0, 0, 0, 1};
    std::memcpy(sensor.camera_to_world, nadir, sizeof nadir);
    scene.set_sensor(sensor);
    scene.build();
}

double render_seconds(const EmbreeSceneManager& scene, int spp, int max_depth, int threads, int repeats,
                    dorv::embree::BackwardStats& rays) {
    return dorv::benchmarks::best_seconds(repeats, [&] {
        rays = {};
        dorv::embree::render_backward(scene, spp, max_depth, 3, threads, {}, &rays);
    });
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
        const double one = render_seconds(scene, spp, max_depth, 1, repeats, rays);
        const double all = render_seconds(scene, spp, max_depth, 0, repeats, rays);
        std::printf("%llu %llu %.6e %.6e %d\n", static_cast<unsigned long long>(rays.closest_rays),
                    static_cast<unsigned long long>(rays.shadow_rays), one, all,
                    dorv::embree::resolve_thread_count(0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera_render_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
