// A CPU LiDAR run on a scene written by benchmarks/canopy.py, against bare Embree on the same
// beam rays: the first PULSES of its rays become pulses over a Lambertian canopy (reflectance
// 0.4), run with the defaults of simulate_lidar_cpu on every CPU; the reference traces each
// pulse's beam samples (the same directions, from the same origin) with one rtcIntersect1
// each, pulse after pulse in chunks of 32 pulses over the same workers. The two alternate
// round by round.
//
// Usage: lidar_phases SCENE_FILE PULSES ROUNDS waveform|direct.
// Prints "<median pulses per second> <median post-processing share> <returns> <median bare
// Embree rays per second> <median of the rounds' ratios run / bare> <beam samples per pulse>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "benchmarks/canopy_scene.h"
#include "common/lidar_math.h"
#include "common/lidar_tables.h"
#include "cpu/embree_rays.h"
#include "cpu/lidar.h"
#include "cpu/parallel_chunks.h"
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

constexpr float kBeamHalfAngle = 5e-4f;
constexpr int kBeamSamplesPerDim = 10;

// Seconds of bare Embree tracing the beams of the first `pulses` pulses.
double bare_beam_seconds(RTCScene top, const dorv::benchmarks::SceneFile& file, int pulses,
                         const dorv::lidar::BeamTable& beam, std::vector<int>& hits) {
    const float tan_half_angle = std::tan(kBeamHalfAngle);
    hits.assign(std::size_t(pulses), 0);
    const auto start = std::chrono::steady_clock::now();
    parallel_chunks(std::size_t(pulses), 32, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            const float3 o{file.origins[3 * p], file.origins[3 * p + 1], file.origins[3 * p + 2]};
            const float3 d{file.directions[3 * p], file.directions[3 * p + 1], file.directions[3 * p + 2]};
            const dorv::optics::ShadingFrame frame = dorv::optics::local_frame(d);
            int count = 0;
            for (int s = 0; s < beam.count(); ++s) {
                const float3 direction = dorv::lidar::beam_sample_direction(d, frame, tan_half_angle, beam.vu[2 * s],
                                                                            beam.vu[2 * s + 1]);
                RTCRayHit rayhit;
                set_embree_rayhit(rayhit, o, direction, dorv::optics::kRayTMin, dorv::optics::kRayTMax);
                adapter::intersect1(top, rayhit);
                count += rayhit.hit.geomID != RTC_INVALID_GEOMETRY_ID;
            }
            hits[p] = count;
        }
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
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
        const dorv::lidar::BeamTable beam = dorv::lidar::build_beam_table(kBeamSamplesPerDim);
        const int samples = direct ? 1 : beam.count();
        const dorv::lidar::BeamTable central = dorv::lidar::build_beam_table(1);
        std::vector<double> rates, shares, bare_rates, ratios;
        std::vector<int> hits;
        int returns = 0;
        for (int r = 0; r < repeats; ++r) {
            LidarPhaseTimes times;
            const auto start = std::chrono::steady_clock::now();
            const auto result = simulate_lidar(scene, file.origins.data(), file.directions.data(), pulses,
                                               kBeamHalfAngle, kBeamSamplesPerDim, 1.0f, 0.1f, 0.15f, 0.0f, 100.0f, 1,
                                               4.0f, 1e-8f, 5, direct, 0, {}, &times);
            const std::chrono::duration<double, std::milli> total = std::chrono::steady_clock::now() - start;
            rates.push_back(pulses / (total.count() * 1e-3));
            shares.push_back(times.postprocess_ms / total.count());
            returns = result.num_returns;
            const double bare = bare_beam_seconds(scene.traced_scene(), file, pulses, direct ? central : beam, hits);
            bare_rates.push_back(double(pulses) * samples / bare);
            ratios.push_back(rates.back() * samples / bare_rates.back());
        }
        std::fprintf(figures, "%.6e %.6f %d %.6e %.6f %d\n", median(rates), median(shares), returns,
                     median(bare_rates), median(ratios), samples);
        std::fclose(figures);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lidar_phases: %s\n", e.what());
        return 1;
    }
    return 0;
}
