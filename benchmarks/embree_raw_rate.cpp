// Embree's raw single-ray rates on a scene written by benchmarks/canopy.py: the same meshes,
// the same two-level instancing and the same rays that the module is timed on, traced with
// bare rtcIntersect1 (closest hit) and rtcOccluded1 (any hit) calls on every hardware
// thread. These are the references that the benchmark ratios divide by.
//
// Usage: embree_raw_rate SCENE_FILE [REPEATS].
// Prints "<best closest-hit rays per second> <threads> <hits> <best occlusion rays per second>".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cpu/embree_adapter.h"
#include "cpu/embree_handles.h"
#include "cpu/parallel_chunks.h"
#include "benchmarks/canopy_file.h"

namespace {

using namespace dorv::embree;
using dorv::benchmarks::SceneFile;
using dorv::benchmarks::read_scene;

SceneHandle build_scene(RTCDevice device, const SceneFile& file, std::vector<SceneHandle>& mesh_scenes) {
    for (const auto& mesh : file.meshes) {
        SceneHandle scene(rtcNewScene(device));
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE));
        void* vertices = rtcSetNewGeometryBuffer(geometry.get(), RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                 12, mesh.vertices.size() / 3);
        void* indices = rtcSetNewGeometryBuffer(geometry.get(), RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12,
                                                mesh.triangles.size() / 3);
        std::copy(mesh.vertices.begin(), mesh.vertices.end(), static_cast<float*>(vertices));
        std::copy(mesh.triangles.begin(), mesh.triangles.end(), static_cast<std::uint32_t*>(indices));
        rtcCommitGeometry(geometry.get());
        rtcAttachGeometry(scene.get(), geometry.get());
        rtcCommitScene(scene.get());
        mesh_scenes.push_back(std::move(scene));
    }
    SceneHandle top(rtcNewScene(device));
    for (const auto& instance : file.instances) {
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE));
        rtcSetGeometryInstancedScene(geometry.get(), mesh_scenes.at(static_cast<std::size_t>(instance.mesh_id)).get());
        const float* m = instance.transform;
        const float columns[16] = {m[0], m[4], m[8],  0, m[1], m[5], m[9],  0,
                                   m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
        rtcSetGeometryTransform(geometry.get(), 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
        rtcCommitGeometry(geometry.get());
        rtcAttachGeometry(top.get(), geometry.get());
    }
    rtcCommitScene(top.get());
    if (rtcGetDeviceError(device) != RTC_ERROR_NONE)
        throw std::runtime_error("Embree reported an error while building the scene");
    return top;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCENE_FILE [REPEATS]\n", argv[0]);
        return 2;
    }
    try {
        const int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
        const SceneFile file = read_scene(argv[1]);
        DeviceHandle device(rtcNewDevice(nullptr));
        std::vector<SceneHandle> mesh_scenes;
        const SceneHandle top = build_scene(device.get(), file, mesh_scenes);

        const std::size_t rays = file.origins.size() / 3;
        std::vector<float> t(rays);
        std::vector<char> blocked(rays);
        double best = 0;
        double best_occluded = 0;
        for (int r = 0; r < repeats; ++r) {
            auto start = std::chrono::steady_clock::now();
            parallel_chunks(rays, 1024, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    RTCRayHit rayhit{};
                    rayhit.ray.org_x = file.origins[3 * i];
                    rayhit.ray.org_y = file.origins[3 * i + 1];
                    rayhit.ray.org_z = file.origins[3 * i + 2];
                    rayhit.ray.dir_x = file.directions[3 * i];
                    rayhit.ray.dir_y = file.directions[3 * i + 1];
                    rayhit.ray.dir_z = file.directions[3 * i + 2];
                    rayhit.ray.tnear = file.t_min;
                    rayhit.ray.tfar = file.t_max;
                    rayhit.ray.mask = 0xFFFFFFFFu;
                    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
                    adapter::intersect1(top.get(), rayhit);
                    t[i] = rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1.0f : rayhit.ray.tfar;
                }
            });
            std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            best = std::max(best, static_cast<double>(rays) / elapsed.count());

            start = std::chrono::steady_clock::now();
            parallel_chunks(rays, 1024, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) {
                    RTCRay ray{};
                    ray.org_x = file.origins[3 * i];
                    ray.org_y = file.origins[3 * i + 1];
                    ray.org_z = file.origins[3 * i + 2];
                    ray.dir_x = file.directions[3 * i];
                    ray.dir_y = file.directions[3 * i + 1];
                    ray.dir_z = file.directions[3 * i + 2];
                    ray.tnear = file.t_min;
                    ray.tfar = file.t_max;
                    ray.mask = 0xFFFFFFFFu;
                    adapter::occluded1(top.get(), ray);
                    blocked[i] = ray.tfar < 0.0f;
                }
            });
            elapsed = std::chrono::steady_clock::now() - start;
            best_occluded = std::max(best_occluded, static_cast<double>(rays) / elapsed.count());
        }
        // The hit count lets the caller check that both sides traced the same scene.
        const auto hits = std::count_if(t.begin(), t.end(), [](float value) { return value >= 0.0f; });
        if (std::count(blocked.begin(), blocked.end(), 1) != hits)
            throw std::runtime_error("rtcOccluded1 and rtcIntersect1 disagree on which rays hit");
        std::printf("%.6e %d %td %.6e\n", best, resolve_thread_count(0), hits, best_occluded);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embree_raw_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
