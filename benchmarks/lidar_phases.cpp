// Where the time of a CPU LiDAR run goes, on a scene written by benchmarks/canopy.py: the
// first PULSES of its rays become pulses over a Lambertian canopy (reflectance 0.4), run with
// the defaults of simulate_lidar_cpu on every hardware thread.
//
// Usage: lidar_phases SCENE_FILE PULSES REPEATS waveform|direct.
// Prints "<best pulses per second> <post-processing share of that run> <returns>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "benchmarks/canopy_scene.h"
#include "cpu/lidar.h"
#include "cpu/scene_manager.h"

namespace {

using namespace dorv::embree;

void load(EmbreeSceneManager& scene, const dorv::benchmarks::SceneFile& file) {
    scene.upload_spectral_params({0.4f});
    scene.add_material(dorv::MaterialType::Diffuse, 0);
    dorv::benchmarks::add_canopy_meshes(scene, file, {0, 0});
    for (const auto& instance : file.instances)
        scene.add_instance(instance.mesh_id, instance.transform);
    scene.build();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s SCENE_FILE PULSES REPEATS waveform|direct\n", argv[0]);
        return 2;
    }
    try {
        const auto file = dorv::benchmarks::read_scene(argv[1]);
        const int pulses = std::min<int>(std::stoi(argv[2]), static_cast<int>(file.origins.size() / 3));
        const int repeats = std::stoi(argv[3]);
        const bool direct = std::string(argv[4]) == "direct";
        EmbreeSceneManager scene;
        load(scene, file);
        // The run's own console line goes to stderr, away from the figures.
        std::fflush(stdout);
        FILE* figures = fdopen(dup(fileno(stdout)), "w");
        if (figures == nullptr || dup2(fileno(stderr), fileno(stdout)) < 0)
            throw std::runtime_error("cannot redirect standard output");
        double best_rate = 0.0, share = 0.0;
        int returns = 0;
        for (int r = 0; r < repeats; ++r) {
            LidarPhaseTimes times;
            const auto start = std::chrono::steady_clock::now();
            const auto result = simulate_lidar(scene, file.origins.data(), file.directions.data(), pulses, 5e-4f, 10,
                                               1.0f, 0.1f, 0.15f, 0.0f, 100.0f, 1, 4.0f, 1e-8f, 5, direct, 0, {},
                                               &times);
            const std::chrono::duration<double, std::milli> total = std::chrono::steady_clock::now() - start;
            const double rate = pulses / (total.count() * 1e-3);
            if (rate > best_rate) {
                best_rate = rate;
                share = times.postprocess_ms / total.count();
            }
            returns = result.num_returns;
        }
        std::fprintf(figures, "%.6e %.6f %d\n", best_rate, share, returns);
        std::fclose(figures);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lidar_phases: %s\n", e.what());
        return 1;
    }
    return 0;
}
