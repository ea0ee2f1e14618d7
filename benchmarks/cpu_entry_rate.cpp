// The CPU runs through their C++ entries, as the reference of benchmarks/run.py's
// python_calls case: the same work that the case then asks of the Python bindings, on a scene
// written by benchmarks/canopy.py, set up as the case sets it up. A library that the case loads
// into its own process (ctypes), so that the C++ entry and the Python call alternate call by
// call, in one process with one allocator, on a shared machine.
//
// cpu_entry_load(SCENE_FILE, RUN) sets up the scene of RUN, 0 on success; cpu_entry_run(RUN,
// &sum) runs it once and returns its seconds (negative on failure) and the sum of its result's
// values, so that the case can tell that it did the same work. RUN: camera (256 x 256, 16
// passes, depth 8), flux (20 x 20 cells, split), forward (30 x 30 x 10 cells, nadir
// reflectance), photons of both a million in a periodic 60 m tile; lidar (20,000 waveform
// pulses, the binding's defaults); trace (every ray of the file).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "benchmarks/canopy_scene.h"
#include "cpu/lidar.h"
#include "cpu/render_backward.h"
#include "cpu/render_flux.h"
#include "cpu/render_forward.h"
#include "cpu/scene_manager.h"

namespace {

using dorv::benchmarks::SceneFile;
using dorv::embree::EmbreeSceneManager;

constexpr int kBands = dorv::benchmarks::kCanopyBands;
constexpr float kPlot = 60.0f;
constexpr std::int64_t kPhotons = 1'000'000;
constexpr int kPulses = 20'000;
constexpr int kImageSide = 256;

void add_instances(EmbreeSceneManager& scene, const SceneFile& file, float shift) {
    for (const auto& instance : file.instances) {
        float transform[12];
        std::memcpy(transform, instance.transform, sizeof transform);
        transform[3] += shift;
        transform[7] += shift;
        scene.add_instance(instance.mesh_id, transform);
    }
}

void load(EmbreeSceneManager& scene, const SceneFile& file, const std::string& run) {
    if (run == "lidar" || run == "trace") {
        scene.upload_spectral_params({0.4f});
        scene.add_material(dorv::MaterialType::Diffuse, 0);
        dorv::benchmarks::add_canopy_meshes(scene, file, {0, 0});
        add_instances(scene, file, 0.0f);
        scene.build();
        return;
    }
    dorv::benchmarks::add_canopy_meshes(scene, file, dorv::benchmarks::add_canopy_optics(scene));
    if (run == "camera") {
        add_instances(scene, file, 0.0f);
        dorv::SensorData sensor{};
        sensor.width = sensor.height = kImageSide;
        sensor.ortho_width = sensor.ortho_height = dorv::benchmarks::kCanopyViewSide;
        const float nadir[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, dorv::benchmarks::kCanopyViewHeight, 0, 0, 0, 1};
        std::memcpy(sensor.camera_to_world, nadir, sizeof nadir);
        scene.set_sensor(sensor);
        scene.build();
        return;
    }
    // The plot is centred on the origin; the periodic tile spans [0, plot] in x and y.
    add_instances(scene, file, kPlot / 2);
    scene.set_repetitive(5, kPlot, kPlot);
    scene.build();
    scene.set_measurement_plane(scene.max_height());
}

template <class Values>
double sum(const Values& values) {
    double total = 0.0;
    for (const float v : values) total += v;
    return total;
}

// Calls entry() and adds the seconds it takes to `seconds`; returns its result.
template <class Entry>
auto timed(double& seconds, const Entry& entry) {
    const auto start = std::chrono::steady_clock::now();
    auto result = entry();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

// One run of the work, timed into `seconds`; returns the checksum of its result, taken after.
double run_once(const EmbreeSceneManager& scene, const SceneFile& file, const std::string& run, double& seconds) {
    if (run == "camera")
        return sum(timed(seconds, [&] { return dorv::embree::render_backward(scene, 16, 8, 3, 0, {}); }).image);
    if (run == "flux") {
        const auto r = timed(seconds, [&] {
            return dorv::embree::render_flux(scene, 20, 20, kPhotons, kBands, 0.8f, 0, 16, 3, 0, {}, true);
        });
        return sum(r.downwelling) + sum(r.upwelling) + sum(r.downwelling_direct) + sum(r.downwelling_diffuse);
    }
    if (run == "forward") {
        const std::vector<float> layers = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        const float nadir[3] = {0.0f, 0.0f, 1.0f};
        const auto r = timed(seconds, [&] {
            return dorv::embree::render_forward(scene, 30, 30, layers, kPhotons, kBands, false, 0.8f, nadir, 1, 16,
                                                3, 0, {}, -1);
        });
        return sum(r.grid) + sum(r.brf) + sum(r.albedo);
    }
    if (run == "lidar") {
        const auto r = timed(seconds, [&] {
            return dorv::embree::simulate_lidar(scene, file.origins.data(), file.directions.data(), kPulses, 5e-4f,
                                                10, 1.0f, 0.1f, 0.15f, 0.0f, 100.0f, 1, 4.0f, 1e-8f, 5, false, 0, {});
        });
        return sum(r.points) + sum(r.waveform);
    }
    if (run == "trace") {
        // Columns as the binding makes them: allocated per call, first written by the workers.
        const std::size_t n = file.origins.size() / 3;
        const auto start = std::chrono::steady_clock::now();
        auto t = std::make_unique_for_overwrite<float[]>(n);
        auto instance = std::make_unique_for_overwrite<std::int32_t[]>(n);
        auto primitive = std::make_unique_for_overwrite<std::int32_t[]>(n);
        auto global = std::make_unique_for_overwrite<std::int32_t[]>(n);
        auto material = std::make_unique_for_overwrite<std::int32_t[]>(n);
        auto hit = std::make_unique_for_overwrite<bool[]>(n);
        auto back = std::make_unique_for_overwrite<bool[]>(n);
        auto normal = std::make_unique_for_overwrite<float3[]>(n);
        auto geometric = std::make_unique_for_overwrite<float3[]>(n);
        const auto query = scene.begin_query("cpu_entry_rate");
        scene.trace_rows(query, n, reinterpret_cast<const float3*>(file.origins.data()),
                         reinterpret_cast<const float3*>(file.directions.data()), 1e-4f, 1e30f,
                         [&](std::size_t first, const dorv::backend::HitRecord* hits, std::size_t count) {
                             auto column = [&](auto* out, auto field) {
                                 for (std::size_t k = 0; k < count; ++k) out[first + k] = hits[k].*field;
                             };
                             column(t.get(), &dorv::backend::HitRecord::t);
                             column(instance.get(), &dorv::backend::HitRecord::instance_id);
                             column(primitive.get(), &dorv::backend::HitRecord::primitive_id);
                             column(global.get(), &dorv::backend::HitRecord::global_primitive_id);
                             column(hit.get(), &dorv::backend::HitRecord::hit);
                             column(back.get(), &dorv::backend::HitRecord::is_back_face);
                             column(normal.get(), &dorv::backend::HitRecord::normal);
                             column(geometric.get(), &dorv::backend::HitRecord::geometric_normal);
                             column(material.get(), &dorv::backend::HitRecord::material_id);
                         });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double hits = 0.0;
        for (std::size_t i = 0; i < n; ++i) hits += hit[i] ? 1.0 : 0.0;
        return hits;
    }
    throw std::invalid_argument("unknown run " + run);
}

// A scene set up for one run, with the file its rays come from.
struct Loaded {
    SceneFile file;
    EmbreeSceneManager scene;
};

std::map<std::string, std::unique_ptr<Loaded>>& loaded() {
    static std::map<std::string, std::unique_ptr<Loaded>> scenes;
    return scenes;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int cpu_entry_load(const char* scene_file, const char* run) {
    try {
        auto entry = std::make_unique<Loaded>();
        entry->file = dorv::benchmarks::read_scene(scene_file);
        load(entry->scene, entry->file, run);
        loaded()[run] = std::move(entry);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cpu_entry_load: %s\n", e.what());
        return 1;
    }
}

extern "C" __attribute__((visibility("default"))) double cpu_entry_run(const char* run, double* checksum) {
    try {
        const Loaded& entry = *loaded().at(run);
        double seconds = 0.0;
        *checksum = run_once(entry.scene, entry.file, run, seconds);
        return seconds;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cpu_entry_run: %s\n", e.what());
        return -1.0;
    }
}
