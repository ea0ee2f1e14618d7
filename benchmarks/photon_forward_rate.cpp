// Photons per second of the CPU forward tracer on a scene written by benchmarks/canopy.py:
// leaves (every mesh but the last) are two-sided and translucent, the last mesh is soil; the
// plot is shifted onto a periodic tile and lit by sun and sky in four bands. The products are
// a 30 x 30 grid of 10 layers, the nadir reflectance and the albedo, with the per-leaf tally
// off and on, on 1, 2, 4, ... threads up to every CPU. The configurations are interleaved:
// each round runs every one once, so that a busy spell of the machine hits all alike.
//
// Usage: photon_forward_rate SCENE_FILE PHOTONS [ROUNDS]
// Prints, besides the tracer's own console lines, one line per configuration:
// "rate <threads> <per-leaf 0|1> <median seconds> <triangles>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "benchmarks/canopy_scene.h"
#include "cpu/render_forward.h"
#include "cpu/workers.h"

namespace {

using dorv::benchmarks::SceneFile;
using dorv::embree::EmbreeSceneManager;

constexpr int kBands = dorv::benchmarks::kCanopyBands;
constexpr float kPlot = 60.0f;

void load_canopy(EmbreeSceneManager& scene, const SceneFile& file) {
    dorv::benchmarks::add_canopy_meshes(scene, file, dorv::benchmarks::add_canopy_optics(scene));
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

double forward_seconds(const EmbreeSceneManager& scene, std::int64_t photons, bool per_leaf, int threads) {
    const std::vector<float> layers = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const float nadir[3] = {0.0f, 0.0f, 1.0f};
    return dorv::benchmarks::best_seconds(1, [&] {
        dorv::embree::render_forward(scene, 30, 30, layers, photons, kBands, per_leaf, 0.8f, nadir, 1, 16, 3,
                                     threads, {}, -1);
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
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
        std::vector<std::vector<double>> seconds(counts.size() * 2);
        for (int r = 0; r < repeats; ++r)
            for (std::size_t c = 0; c < counts.size(); ++c)
                for (const bool per_leaf : {false, true})
                    seconds[2 * c + per_leaf].push_back(forward_seconds(scene, photons, per_leaf, counts[c]));
        for (std::size_t c = 0; c < counts.size(); ++c)
            for (const bool per_leaf : {false, true})
                std::printf("rate %d %d %.6e %d\n", counts[c], per_leaf ? 1 : 0, median(seconds[2 * c + per_leaf]),
                            scene.n_primitives());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "photon_forward_rate: %s\n", e.what());
        return 1;
    }
    return 0;
}
