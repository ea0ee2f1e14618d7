// Embree's raw single-ray rates on a scene written by benchmarks/canopy.py: the same meshes,
// the same two-level instancing and the same rays that the module is timed on, traced with
// bare rtcIntersect1 (closest hit) and rtcOccluded1 (any hit) calls on every hardware
// thread. These are the references that the benchmark ratios divide by.
//
// Usage: embree_raw_rate SCENE_FILE [REPEATS].
// Prints "<median closest-hit rays per second> <threads> <hits> <median occlusion rays per
// second>", medians over the repeats.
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

// Builds one committed Embree scene per file mesh, pushed into mesh_scenes in file order so that
// an instance's mesh_id indexes it, then a top scene with one instance geometry per placement. The
// device's error state is checked once, after the last commit, and any error throws.
SceneHandle build_scene(RTCDevice device, const SceneFile& file, std::vector<SceneHandle>& mesh_scenes) {
    for (const auto& mesh : file.meshes) {
        SceneHandle scene(rtcNewScene(device));
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE));
        // A stride of 12 bytes is three floats per vertex and three uint32 indices per triangle;
        // the item counts are the flat array lengths over 3.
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
        // at() throws for a mesh_id past the last mesh; a negative id converts to a huge size_t
        // and throws too.
        rtcSetGeometryInstancedScene(geometry.get(), mesh_scenes.at(static_cast<std::size_t>(instance.mesh_id)).get());
        const float* m = instance.transform;
        // The file's row-major 3x4 becomes a column-major 4x4: column j is m[j], m[4+j], m[8+j],
        // 0, so the translation m[3], m[7], m[11] fills the fourth column, ending in 1.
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
    // The ray count comes from origins alone; directions must be the same length.
    std::size_t size() const { return origins.size() / 3; }
    float3 origin(std::size_t i) const { return {origins[3 * i], origins[3 * i + 1], origins[3 * i + 2]}; }
    float3 direction(std::size_t i) const { return {directions[3 * i], directions[3 * i + 1], directions[3 * i + 2]}; }
};

// Times one parallel pass over every ray, in chunks of 1024, and returns rays over elapsed
// seconds: 2,000,000 rays in 0.5 s gives 4e6. Each trace call writes only its own slot i, so
// workers never share an output element.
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
        RTCRayHit rayhit;
        set_embree_rayhit(rayhit, batch.origin(i), batch.direction(i), batch.t_min, batch.t_max);
        adapter::intersect1(top, rayhit);
        // On a hit Embree shortens tfar to the hit distance, which is kept; a miss becomes -1.
        t[i] = rayhit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? -1.0f : rayhit.ray.tfar;
    });
}

// rtcOccluded1 sets tfar to negative infinity when something blocks the ray, hence the sign test.
double occlusion_rate(RTCScene top, const RayBatch& batch, std::vector<char>& blocked) {
    blocked.resize(batch.size());
    return rays_per_second(batch.size(), [&](std::size_t i) {
        RTCRay ray;
        set_embree_ray(ray, batch.origin(i), batch.direction(i), batch.t_min, batch.t_max);
        adapter::occluded1(top, ray);
        blocked[i] = ray.tfar < 0.0f;
    });
}

} // namespace

// Takes a copy so sorting leaves the caller's vector as it was; an even count averages the two
// middle values, so {3, 1, 4, 2} gives 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SCENE_FILE [REPEATS]\n", argv[0]);
        return 2;
    }
    try {
        // Repeats below one are raised to one, so each median has at least one value.
        const int repeats = std::max(1, argc > 2 ? std::stoi(argv[2]) : 5);
        const SceneFile file = read_scene(argv[1]);
        DeviceHandle device(rtcNewDevice(nullptr));
        // Declared before top, so top is destroyed first while the mesh scenes it instances still
        // exist.
        std::vector<SceneHandle> mesh_scenes;
        const SceneHandle top = build_scene(device.get(), file, mesh_scenes);

        RayBatch from_above{file.origins, file.directions, file.t_min, file.t_max};
        std::vector<float> t;
        std::vector<char> blocked;
        std::vector<double> closest, occluded;
        std::ptrdiff_t hits = 0; // lets the caller check that both sides traced the same scene
        for (int r = 0; r < repeats; ++r) {
            closest.push_back(closest_rate(top.get(), from_above, t));
            occluded.push_back(occlusion_rate(top.get(), from_above, blocked));
            // Counted anew each repeat from the distances, where only misses are negative; the
            // printed hits are those of the last repeat.
            hits = std::count_if(t.begin(), t.end(), [](float value) { return value >= 0.0f; });
            // Only totals are compared: both calls should find a hit for the same rays, so the
            // counts must match.
            if (std::count(blocked.begin(), blocked.end(), 1) != hits)
                throw std::runtime_error("rtcOccluded1 and rtcIntersect1 disagree on which rays hit");
        }
        std::printf("%.6e %d %td %.6e\n", median(closest), resolve_thread_count(0), hits, median(occluded));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embree_raw_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
