// Embree's raw single-ray rates on a scene written by benchmarks/canopy.py: the same meshes,
// the same two-level instancing and the same rays that the module is timed on, traced with
// bare rtcIntersect1 (closest hit) and rtcOccluded1 (any hit) calls on every hardware
// thread. These are the references that the benchmark ratios divide by.
//
// With "camera", also the rates of rays drawn like those of the camera benchmark's render, in
// random order: its camera rays, straight down from the view's height at uniformly random
// points of the view; and its bounces and shadow rays, which start on the leaves and the ground
// rather than above the canopy: one from each surface point that the rays from above hit,
// lifted off the surface as the renderer lifts its origins, the closest-hit rays in uniformly
// random directions (into the upper half at the ground, which only reflects), the occlusion
// rays toward the benchmark's sun.
//
// Usage: embree_raw_rate SCENE_FILE [REPEATS [camera]].
// Prints "<best closest-hit rays per second> <threads> <hits> <best occlusion rays per second>",
// with "camera" followed by "<camera rays per second> <bounce rays per second> <shadow rays
// per second>", all bests.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "benchmarks/canopy_scene.h"
#include "common/optics.h"
#include "cpu/embree_adapter.h"
#include "cpu/embree_handles.h"
#include "cpu/embree_rays.h"
#include "cpu/parallel_chunks.h"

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

// A batch of rays, 3 floats per origin and per direction.
struct RayBatch {
    std::vector<float> origins, directions;
    float t_min = 0, t_max = 0;
    std::size_t size() const { return origins.size() / 3; }
    float3 origin(std::size_t i) const { return {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]}; }
    float3 direction(std::size_t i) const { return {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]}; }
};

template <typename Trace>
double rays_per_second(std::size_t rays, const Trace& trace) {
    const auto start = std::chrono::steady_clock::now();
    parallel_chunks(rays, 1024, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) trace(i);
    });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(rays) / elapsed.count();
}

// Closest hit of ray i: its distance, or -1 for a miss.
double closest_rate(RTCScene top, const RayBatch& batch, std::vector<float>& t) {
    t.resize(batch.size());
    return rays_per_second(batch.size(), [&](std::size_t i) {
        RTCRayHit rayhit = make_embree_rayhit(batch.origin(i), batch.direction(i), batch.t_min, batch.t_max);
        adapter::intersect1(top, rayhit);
        t[i] = rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1.0f : rayhit.ray.tfar;
    });
}

double occlusion_rate(RTCScene top, const RayBatch& batch, std::vector<char>& blocked) {
    blocked.resize(batch.size());
    return rays_per_second(batch.size(), [&](std::size_t i) {
        RTCRay ray = make_embree_ray(batch.origin(i), batch.direction(i), batch.t_min, batch.t_max);
        adapter::occluded1(top, ray);
        blocked[i] = ray.tfar < 0.0f;
    });
}

void append3(std::vector<float>& values, float3 v) { values.insert(values.end(), {v.x, v.y, v.z}); }

// Unit world-space geometric normal of a hit, from Embree's mesh-space one through the
// inverse transpose of the instance's linear part (as cofactors: the scale does not matter).
float3 world_normal(const float* m, float3 n) {
    const float3 r0{m[0], m[1], m[2]}, r1{m[4], m[5], m[6]}, r2{m[8], m[9], m[10]};
    const float3 w{dorv::dot(dorv::cross(r1, r2), n), dorv::dot(dorv::cross(r2, r0), n),
                   dorv::dot(dorv::cross(r0, r1), n)};
    return dorv::normalize(w);
}

float3 uniform_direction(dorv::optics::Pcg32& rng) {
    const float z = 1.0f - 2.0f * dorv::optics::pcg32_next_float(rng);
    const float phi = dorv::kTwoPi * dorv::optics::pcg32_next_float(rng);
    const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
    return {r * std::cos(phi), r * std::sin(phi), z};
}

// As many camera rays as rays from above.
RayBatch make_camera_rays(const SceneFile& file) {
    RayBatch cameras;
    cameras.t_min = file.t_min;
    cameras.t_max = file.t_max;
    const float side = dorv::benchmarks::kCanopyViewSide;
    dorv::optics::Pcg32 rng = dorv::optics::pcg32_seed(7, 3);
    for (std::size_t i = 0; i < file.origins.size() / 3; ++i) {
        const float x = (dorv::optics::pcg32_next_float(rng) - 0.5f) * side;
        const float y = (dorv::optics::pcg32_next_float(rng) - 0.5f) * side;
        append3(cameras.origins, {x, y, dorv::benchmarks::kCanopyViewHeight});
        append3(cameras.directions, {0.0f, 0.0f, -1.0f});
    }
    return cameras;
}

// The bounce and shadow rays described at the top, from the hits of the rays from above (one
// pass, not timed). The last mesh of the file is the ground.
void make_surface_rays(RTCScene top, const SceneFile& file, const RayBatch& from_above, RayBatch& bounces,
                       RayBatch& shadows) {
    const std::int32_t ground = static_cast<std::int32_t>(file.meshes.size()) - 1;
    const float3 sun = dorv::benchmarks::kCanopySun;
    for (std::size_t i = 0; i < from_above.size(); ++i) {
        const float3 origin = from_above.origin(i), direction = from_above.direction(i);
        RTCRayHit rayhit = make_embree_rayhit(origin, direction, file.t_min, file.t_max);
        adapter::intersect1(top, rayhit);
        if (rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID) continue;
        const auto& instance = file.instances.at(rayhit.hit.instID[0]);
        const float3 normal = world_normal(instance.transform, {rayhit.hit.Ng_x, rayhit.hit.Ng_y, rayhit.hit.Ng_z});
        const float3 position = origin + rayhit.ray.tfar * direction;
        auto lifted = [&](float3 leaving) {
            return dorv::optics::offset_ray_origin(position, dorv::dot(normal, leaving) < 0.0f ? -normal : normal);
        };

        dorv::optics::Pcg32 rng = dorv::optics::pcg32_seed(i, 1);
        float3 bounce = uniform_direction(rng);
        if (instance.mesh_id == ground && bounce.z < 0.0f) bounce.z = -bounce.z;
        append3(bounces.origins, lifted(bounce));
        append3(bounces.directions, bounce);
        append3(shadows.origins, lifted(sun));
        append3(shadows.directions, sun);
    }
    bounces.t_min = file.t_min;
    bounces.t_max = file.t_max;
    shadows.t_min = dorv::optics::kRayTMin;
    shadows.t_max = dorv::optics::kShadowRayTMax;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCENE_FILE [REPEATS [camera]]\n", argv[0]);
        return 2;
    }
    try {
        const int repeats = argc > 2 ? std::stoi(argv[2]) : 5;
        const bool camera = argc > 3 && std::strcmp(argv[3], "camera") == 0;
        const SceneFile file = read_scene(argv[1]);
        DeviceHandle device(rtcNewDevice(nullptr));
        std::vector<SceneHandle> mesh_scenes;
        const SceneHandle top = build_scene(device.get(), file, mesh_scenes);

        RayBatch from_above{file.origins, file.directions, file.t_min, file.t_max};
        RayBatch cameras, bounces, shadows;
        if (camera) {
            cameras = make_camera_rays(file);
            make_surface_rays(top.get(), file, from_above, bounces, shadows);
        }

        std::vector<float> t;
        std::vector<char> blocked;
        double best = 0, best_occluded = 0, best_camera = 0, best_bounce = 0, best_shadow = 0;
        std::ptrdiff_t hits = 0; // lets the caller check that both sides traced the same scene
        for (int r = 0; r < repeats; ++r) {
            best = std::max(best, closest_rate(top.get(), from_above, t));
            best_occluded = std::max(best_occluded, occlusion_rate(top.get(), from_above, blocked));
            hits = std::count_if(t.begin(), t.end(), [](float value) { return value >= 0.0f; });
            if (std::count(blocked.begin(), blocked.end(), 1) != hits)
                throw std::runtime_error("rtcOccluded1 and rtcIntersect1 disagree on which rays hit");
            if (!camera) continue;
            std::vector<float> unused_t;
            std::vector<char> unused_blocked;
            best_camera = std::max(best_camera, closest_rate(top.get(), cameras, unused_t));
            best_bounce = std::max(best_bounce, closest_rate(top.get(), bounces, unused_t));
            best_shadow = std::max(best_shadow, occlusion_rate(top.get(), shadows, unused_blocked));
        }
        std::printf("%.6e %d %td %.6e", best, resolve_thread_count(0), hits, best_occluded);
        if (camera) std::printf(" %.6e %.6e %.6e", best_camera, best_bounce, best_shadow);
        std::printf("\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embree_raw_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
