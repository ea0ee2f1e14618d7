// Build time of a Vulkan scene written by benchmarks/canopy.py, and the part of it spent putting
// the meshes' triangles and the instances in spatial order (vulkan/spatial_order.h): the whole
// build() and the ordering alone, alternating round by round.
//
// Usage: vulkan_build_rate SCENE_FILE TRACE_SHADER [ROUNDS]
// Prints "<median build seconds> <median ordering seconds> <unique triangles> <instances>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "vulkan/context.h"
#include "vulkan/scene_manager.h"
#include "vulkan/spatial_order.h"

namespace {

using namespace dorv;
using namespace dorv::vulkan;

template <typename Run>
double seconds(const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

int run(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENE_FILE TRACE_SHADER [ROUNDS]\n", argv[0]);
        return 2;
    }
    const benchmarks::SceneFile file = benchmarks::read_scene(argv[1]);
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    VulkanContext context(0);
    VulkanSceneManager scene(context, argv[2]);
    std::size_t unique = 0;
    for (const auto& mesh : file.meshes) {
        std::vector<float3> vertices(mesh.vertices.size() / 3);
        std::vector<int3> triangles(mesh.triangles.size() / 3);
        std::copy(mesh.vertices.begin(), mesh.vertices.end(), &vertices[0].x);
        std::copy(mesh.triangles.begin(), mesh.triangles.end(), &triangles[0].x);
        unique += triangles.size();
        scene.add_mesh(vertices, {}, triangles, 0);
    }
    for (const auto& instance : file.instances)
        scene.add_instance(instance.mesh_id, instance.transform);

    std::vector<double> build, ordering;
    std::vector<std::vector<std::uint32_t>> orders(scene.meshes().size() + 1);
    for (int r = 0; r < rounds; ++r) {
        build.push_back(seconds([&] { scene.build(); }));
        ordering.push_back(seconds([&] {
            for (std::size_t m = 0; m < scene.meshes().size(); ++m)
                orders[m] = triangle_spatial_order(scene.meshes()[m], scene.mesh_boxes()[m]);
            orders.back() = instance_spatial_order(scene.instances(), scene.mesh_boxes());
        }));
    }
    std::printf("%.6e %.6e %zu %zu\n", median(build), median(ordering), unique, file.instances.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "vulkan_build_rate: %s\n", error.what());
        return 1;
    }
}
