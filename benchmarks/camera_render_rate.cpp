// Rays per second of the CPU camera renderer on a scene written by benchmarks/canopy.py:
// leaves (every mesh but the last) are two-sided and translucent, the last mesh is soil; an
// orthographic nadir view of the whole plot in four bands under sun and sky. Its reference is
// bare single-ray Embree (rtcIntersect1 for closest hits, rtcOccluded1 for the sun tests) on
// the render's own rays, logged from an untimed run of the same render, traced in the render's
// own order (work item by work item) over the same workers; the two alternate round by round.
// Also the render on one thread, for the speed-up.
//
// Usage: camera_render_rate SCENE_FILE WIDTH SPP MAX_DEPTH [ROUNDS] [VIEW_SIDE]
// (VIEW_SIDE: the side of the square view, in metres; the whole 60 m plot by default).
// Prints "<closest-hit rays> <shadow rays> <median render seconds> <median bare Embree seconds>
// <median of the rounds' ratios bare / render> <median speed-up from 1 thread to all> <threads>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/canopy_scene.h"
#include "cpu/embree_rays.h"
#include "cpu/render_backward.h"
#include "cpu/workers.h"

namespace {

using dorv::benchmarks::SceneFile;
using dorv::embree::EmbreeSceneManager;

void load_canopy(EmbreeSceneManager& scene, const SceneFile& file, int width, float view_side) {
    dorv::benchmarks::add_canopy_meshes(scene, file, dorv::benchmarks::add_canopy_optics(scene));
    for (const auto& instance : file.instances)
        scene.add_instance(instance.mesh_id, instance.transform);

    dorv::SensorData sensor{};
    sensor.type = 0;
    sensor.width = width;
    sensor.height = width;
    sensor.ortho_width = view_side;
    sensor.ortho_height = view_side;
    const float nadir[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, dorv::benchmarks::kCanopyViewHeight, 0, 0, 0, 1};
    std::memcpy(sensor.camera_to_world, nadir, sizeof nadir);
    scene.set_sensor(sensor);
    scene.build();
}

double render_seconds(const EmbreeSceneManager& scene, int spp, int max_depth, int threads,
                      dorv::embree::BackwardStats& rays) {
    return dorv::benchmarks::best_seconds(1, [&] {
        rays = {};
        dorv::embree::render_backward(scene, spp, max_depth, 3, threads, {}, &rays);
    });
}

// The logged queries traced the plain way: one bare Embree call per ray, in log order, in
// chunks over every worker. Returns the seconds taken; blocked counts the occluded sun tests.
double bare_seconds(RTCScene top, const std::vector<dorv::embree::LoggedRay>& rays, std::vector<unsigned char>& out) {
    out.resize(rays.size());
    return dorv::benchmarks::best_seconds(1, [&] {
        dorv::embree::parallel_chunks(rays.size(), 1024, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const dorv::embree::LoggedRay& r = rays[i];
                if (r.shadow) {
                    RTCRay ray;
                    dorv::embree::set_embree_ray(ray, r.origin, r.direction, r.t_min, r.t_max);
                    dorv::embree::adapter::occluded1(top, ray);
                    out[i] = ray.tfar < 0.0f;
                } else {
                    RTCRayHit rayhit;
                    dorv::embree::set_embree_rayhit(rayhit, r.origin, r.direction, r.t_min, r.t_max);
                    dorv::embree::adapter::intersect1(top, rayhit);
                    out[i] = rayhit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                }
            }
        });
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SCENE_FILE WIDTH SPP MAX_DEPTH [ROUNDS] [VIEW_SIDE]\n", argv[0]);
        return 2;
    }
    try {
        const SceneFile file = dorv::benchmarks::read_scene(argv[1]);
        const int width = std::stoi(argv[2]);
        const int spp = std::stoi(argv[3]);
        const int max_depth = std::stoi(argv[4]);
        const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;
        const float view_side = argc > 6 ? std::stof(argv[6]) : dorv::benchmarks::kCanopyViewSide;
        EmbreeSceneManager scene;
        load_canopy(scene, file, width, view_side);

        std::vector<dorv::embree::LoggedRay> logged;
        dorv::embree::BackwardStats rays;
        rays.rays = &logged;
        dorv::embree::render_backward(scene, spp, max_depth, 3, 0, {}, &rays);
        if (logged.size() != rays.rays_traced) throw std::runtime_error("the log missed some of the render's rays");

        std::vector<unsigned char> out;
        std::vector<double> render, bare, ratio, speedup;
        for (int r = 0; r < rounds; ++r) {
            dorv::embree::BackwardStats counts;
            render.push_back(render_seconds(scene, spp, max_depth, 0, counts));
            if (counts.rays_traced != logged.size()) throw std::runtime_error("a round traced other rays");
            bare.push_back(bare_seconds(scene.traced_scene(), logged, out));
            ratio.push_back(bare.back() / render.back());
            if (r < 3) speedup.push_back(render_seconds(scene, spp, max_depth, 1, counts) / render.back());
        }
        std::printf("%llu %llu %.6e %.6e %.6f %.6f %d\n", static_cast<unsigned long long>(rays.closest_rays),
                    static_cast<unsigned long long>(rays.shadow_rays), median(render), median(bare), median(ratio),
                    median(speedup), dorv::embree::resolve_thread_count(0));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "camera_render_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
