// Build time and memory of an instanced forest written by benchmarks/canopy.py (make_forest):
// the CPU scene manager's build() against Embree's own build of the same instance scene (the
// mesh's triangles shared with Embree, one instance geometry per placement, the same
// transforms, on the same machine), the two alternating round by round. Also the resident
// memory that the manager's copy of the scene adds: per unique triangle with the mesh placed
// once, and per further instance.
//
// Usage: instance_build_rate SCENE_FILE ROUNDS
// Prints "<median build seconds> <median Embree build seconds> <bytes per unique triangle>
// <bytes per further instance> <unique triangles> <instances>".
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "benchmarks/timing.h"
#include "cpu/embree_handles.h"
#include "cpu/scene_manager.h"

namespace {

using dorv::benchmarks::median;
using dorv::benchmarks::SceneFile;
using dorv::benchmarks::seconds;
using namespace dorv::embree;

long resident_bytes() {
    malloc_trim(0); // freed build scratch is not the scene's
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Embree's own build: shared buffers (padded by one element for its 16-byte loads), one
// instance geometry per placement, committed as the manager commits them.
void embree_build(RTCDevice device, const SceneFile& file, const std::vector<std::vector<float>>& vertices,
                  const std::vector<std::vector<std::uint32_t>>& triangles) {
    std::vector<SceneHandle> meshes;
    for (std::size_t m = 0; m < file.meshes.size(); ++m) {
        SceneHandle scene(rtcNewScene(device));
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE));
        rtcSetSharedGeometryBuffer(geometry.get(), RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, vertices[m].data(),
                                   0, 12, file.meshes[m].vertices.size() / 3);
        rtcSetSharedGeometryBuffer(geometry.get(), RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, triangles[m].data(), 0,
                                   12, file.meshes[m].triangles.size() / 3);
        rtcCommitGeometry(geometry.get());
        rtcAttachGeometry(scene.get(), geometry.get());
        rtcCommitScene(scene.get());
        meshes.push_back(std::move(scene));
    }
    SceneHandle top(rtcNewScene(device));
    for (const auto& instance : file.instances) {
        GeometryHandle geometry(rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE));
        rtcSetGeometryInstancedScene(geometry.get(), meshes.at(std::size_t(instance.mesh_id)).get());
        const float* m = instance.transform;
        const float columns[16] = {m[0], m[4], m[8],  0, m[1], m[5], m[9],  0,
                                   m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
        rtcSetGeometryTransform(geometry.get(), 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
        rtcCommitGeometry(geometry.get());
        rtcAttachGeometry(top.get(), geometry.get());
    }
    rtcCommitScene(top.get());
    if (rtcGetDeviceError(device) != RTC_ERROR_NONE) throw std::runtime_error("Embree failed to build the forest");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENE_FILE ROUNDS\n", argv[0]);
        return 2;
    }
    try {
        const SceneFile file = dorv::benchmarks::read_scene(argv[1]);
        const int rounds = std::stoi(argv[2]);
        std::size_t unique = 0;
        for (const auto& mesh : file.meshes) unique += mesh.triangles.size() / 3;

        // A first build on a one-triangle scene starts Embree's threads, whose memory is no
        // part of the forest.
        EmbreeSceneManager scene;
        scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0);
        scene.add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
        scene.build();
        const long before = resident_bytes();
        for (const auto& mesh : file.meshes) {
            std::vector<float3> vertices(mesh.vertices.size() / 3);
            std::memcpy(vertices.data(), mesh.vertices.data(), mesh.vertices.size() * sizeof(float));
            std::vector<int3> triangles(mesh.triangles.size() / 3);
            std::memcpy(triangles.data(), mesh.triangles.data(), mesh.triangles.size() * sizeof(std::uint32_t));
            scene.add_mesh(vertices, {}, triangles, 0);
        }
        std::vector<float> transforms;
        for (const auto& instance : file.instances) {
            if (instance.mesh_id != 0) throw std::runtime_error("the forest has one mesh");
            transforms.insert(transforms.end(), instance.transform, instance.transform + 12);
        }
        // The mesh placed once gives the cost of its triangles; the other placements, that of an
        // instance.
        scene.add_instances_xform(1, transforms.data(), 1);
        scene.build();
        const long one_placed = resident_bytes();
        const double bytes_per_triangle = double(one_placed - before) / double(unique);
        scene.add_instances_xform(1, transforms.data() + 12, file.instances.size() - 1);
        scene.build();
        const double bytes_per_instance =
            double(resident_bytes() - one_placed) / double(file.instances.size() - 1);

        DeviceHandle device(rtcNewDevice(nullptr));
        std::vector<std::vector<float>> vertices;
        std::vector<std::vector<std::uint32_t>> triangles;
        for (const auto& mesh : file.meshes) {
            vertices.emplace_back(mesh.vertices.size() + 3);
            std::copy(mesh.vertices.begin(), mesh.vertices.end(), vertices.back().begin());
            triangles.emplace_back(mesh.triangles.size() + 3);
            std::copy(mesh.triangles.begin(), mesh.triangles.end(), triangles.back().begin());
        }
        // The one-triangle mesh added first is the only difference between the two scenes.
        SceneFile reference = file;
        for (auto& instance : reference.instances) instance.mesh_id = 0;
        embree_build(device.get(), reference, vertices, triangles); // warm-up of both
        scene.build();
        std::vector<double> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            ours.push_back(seconds([&] { scene.build(); }));
            theirs.push_back(seconds([&] { embree_build(device.get(), reference, vertices, triangles); }));
        }
        std::printf("%.6e %.6e %.1f %.1f %zu %zu\n", median(ours), median(theirs), bytes_per_triangle,
                    bytes_per_instance, unique, file.instances.size());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "instance_build_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
