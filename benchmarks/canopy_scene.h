#pragma once
// The benchmark canopy in a CPU scene manager: the meshes of a scene file (every mesh but the
// last is a leaf, the last is soil) and, for the optical cases, four-band leaf, soil, sun and
// sky spectra. Also the best-of-N timer every benchmark tool uses.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "benchmarks/canopy_file.h"
#include "cpu/scene_manager.h"

namespace dorv::benchmarks {

inline constexpr int kCanopyBands = 4;
// Toward the sun, as the emitter stores it.
inline constexpr float3 kCanopySun = {0.35f, 0.2f, 0.915f};
// The camera benchmark's orthographic nadir view: a square of this side, centred on the plot,
// seen from this height.
inline constexpr float kCanopyViewSide = 60.0f;
inline constexpr float kCanopyViewHeight = 30.0f;

struct CanopyMaterials {
    int leaf = 0;
    int soil = 0;
};

// Two-sided translucent leaves and soil, a sun and an isotropic sky, in four bands.
inline CanopyMaterials add_canopy_optics(embree::EmbreeSceneManager& scene) {
    scene.set_num_bands(kCanopyBands);
    scene.upload_spectral_params({
        0.05f, 0.08f, 0.45f, 0.30f,    // leaf front reflectance
        0.04f, 0.07f, 0.40f, 0.28f,    // leaf back reflectance
        0.02f, 0.06f, 0.45f, 0.35f,    // leaf transmittance
        0.10f, 0.15f, 0.25f, 0.30f,    // soil reflectance
        1500.f, 1800.f, 1000.f, 250.f, // sun irradiance
        60.f, 40.f, 20.f, 5.f,         // sky radiance
    });
    CanopyMaterials materials;
    materials.leaf = scene.add_material(MaterialType::DiffuseTransmitting, 0, {0.5f, 0.5f});
    materials.soil = scene.add_material(MaterialType::Diffuse, 12);
    scene.set_emitter(EmitterType::Directional, kCanopySun, 16);
    scene.set_sky(20);
    return materials;
}

inline void add_canopy_meshes(embree::EmbreeSceneManager& scene, const SceneFile& file, CanopyMaterials materials) {
    for (std::size_t m = 0; m < file.meshes.size(); ++m) {
        const auto& mesh = file.meshes[m];
        std::vector<float3> vertices(mesh.vertices.size() / 3);
        std::memcpy(vertices.data(), mesh.vertices.data(), mesh.vertices.size() * sizeof(float));
        std::vector<int3> triangles(mesh.triangles.size() / 3);
        std::memcpy(triangles.data(), mesh.triangles.data(), mesh.triangles.size() * sizeof(std::uint32_t));
        scene.add_mesh(vertices, {}, triangles, m + 1 == file.meshes.size() ? materials.soil : materials.leaf);
    }
}

// The shortest wall-clock time of `repeats` runs, in seconds.
template <typename Run>
double best_seconds(int repeats, const Run& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

} // namespace dorv::benchmarks
