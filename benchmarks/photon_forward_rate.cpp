// Photons per second of the CPU forward tracer on a scene written by benchmarks/canopy.py:
// leaves (every mesh but the last) are two-sided and translucent, the last mesh is soil; the
// plot is shifted onto a periodic tile and lit by sun and sky in four bands. The products are
// a 30 x 30 grid of 10 layers, the nadir reflectance and the albedo, with the per-leaf tally
// off and on, on 1, 2, 4, ... threads up to every hardware thread.
//
// Usage: photon_forward_rate SCENE_FILE PHOTONS [REPEATS]
// Prints, besides the tracer's own console lines, one line per run:
// "rate <threads> <per-leaf 0|1> <best seconds> <triangles>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "cpu/render_forward.h"
#include "cpu/workers.h"

namespace {

using dorv::benchmarks::SceneFile;
using dorv::embree::EmbreeSceneManager;

constexpr int kBands = 4;
constexpr float kPlot = 60.0f;

void load_canopy(EmbreeSceneManager& scene, const SceneFile& file) {
    scene.set_num_bands(kBands);
    scene.upload_spectral_params({
        0.05f, 0.08f, 0.45f, 0.30f,    // leaf front reflectance
        0.04f, 0.07f, 0.40f, 0.28f,    // leaf back reflectance
        0.02f, 0.06f, 0.45f, 0.35f,    // leaf transmittance
        0.10f, 0.15f, 0.25f, 0.30f,    // soil reflectance
        1500.f, 1800.f, 1000.f, 250.f, // sun irradiance
        60.f, 40.f, 20.f, 5.f,         // sky radiance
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
    // The plot is centred on the origin; the periodic tile spans [0, plot] in x and y.
    for (const auto& instance : file.instances) {
        float transform[12];
        std::memcpy(transform, instance.transform, sizeof transform);
        transform[3] += kPlot / 2;
        transform[7] += kPlot / 2;
        scene.add_instance(instance.mesh_id, transform);
    }
    scene.set_repetitive(5, kPlot, kPlot);
    scene.build();
    scene.set_measurement_plane(scene.max_height());
}

double best_seconds(const EmbreeSceneManager& scene, std::int64_t photons, bool per_leaf, int threads,
                    int repeats) {
    const std::vector<float> layers = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const float nadir[3] = {0.0f, 0.0f, 1.0f};
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        dorv::embree::render_forward(scene, 30, 30, layers, photons, kBands, per_leaf, 0.8f, nadir, 1, 16, 3,
                                     threads, {}, -1);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SCENE_FILE PHOTONS [REPEATS]\n", argv[0]);
        return 2;
    }
    try {
        const SceneFile file = dorv::benchmarks::read_scene(argv[1]);
        const std::int64_t photons = std::stoll(argv[2]);
        const int repeats = argc > 3 ? std::stoi(argv[3]) : 3;
        EmbreeSceneManager scene;
        load_canopy(scene, file);
        const int all = dorv::embree::resolve_thread_count(0);
        std::vector<int> counts;
        for (int t = 1; t < all; t *= 2)
            counts.push_back(t);
        counts.push_back(all);
        for (const int threads : counts) {
            for (const bool per_leaf : {false, true}) {
                const double seconds = best_seconds(scene, photons, per_leaf, threads, repeats);
                std::printf("rate %d %d %.6e %d\n", threads, per_leaf ? 1 : 0, seconds, scene.n_primitives());
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "photon_forward_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
