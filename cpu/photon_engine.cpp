#include "cpu/photon_engine.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/checked_size.h"
#include "cpu/parallel_chunks.h"
#include "cpu/run_progress.h"
#include "cpu/workers.h"

namespace dorv::embree {

namespace {

// Photons a worker takes at a time: many enough that the workers seldom meet on the shared
// counter, few enough that they finish together and that Ctrl-C and progress are seen soon.
constexpr std::size_t kPhotonBatch = 64;

// PerWorkerTally's slices start on blocks of two cache lines, a block apart.
constexpr std::size_t kBlockBytes = kWorkerStateSpacing;
constexpr std::size_t kBlockDoubles = kBlockBytes / sizeof(double);

// Elements from `values` to the first that starts a block.
std::size_t to_block_start(const double* values) {
    const auto misalignment = reinterpret_cast<std::uintptr_t>(values) % kBlockBytes;
    return misalignment == 0 ? 0 : (kBlockBytes - misalignment) / sizeof(double);
}

} // namespace

PhotonScene::PhotonScene(const EmbreeSceneManager& manager) : scene(&manager) {
    params = manager.spectral_params().data();
    materials = manager.materials().data();
    material_count = manager.materials().size();
    scene_bands = manager.num_bands();
    sun_offset = manager.emitter().spectral_offset;
    sky = manager.sky();
    tile = {manager.repetition_count(), manager.scene_x_size(), manager.scene_y_size()};
    const optics::SceneHeights heights = manager.traced_heights();
    scene_top = heights.top;
    scene_bottom = heights.bottom;
}

bool PhotonScene::occluded(float3 origin, float3 direction) const {
    std::uint64_t traces = 0; // paces the looks at the stop flag through a long walk
    auto shadow = [this, &traces](float3 o, float3 d, float t_min, float t_max) {
        end_chunk_if_run_stopping(++traces);
        return scene->trace_shadow(o, d, t_min, t_max);
    };
    return optics::sun_occluded_periodic(shadow, tile, origin, direction, scene_top);
}

photons::PhotonDomain make_photon_domain(const EmbreeSceneManager& scene, int nx, int ny,
                                         std::int64_t num_photons) {
    const SceneBox& box = scene.bounds();
    const optics::PeriodicTile tile{scene.repetition_count(), scene.scene_x_size(),
                                    scene.scene_y_size()};
    return photons::make_photon_domain(tile, scene.sensor().ortho_width, scene.sensor().ortho_height,
                                       nx, ny, box, num_photons, scene.emitter().direction,
                                       scene.measurement_plane_height());
}

PerWorkerTally::PerWorkerTally(int workers, std::size_t length)
    : length_(length),
      stride_((length + kBlockDoubles - 1) / kBlockDoubles * kBlockDoubles + kBlockDoubles),
      workers_(workers),
      values_(tally_size({workers, static_cast<std::int64_t>(stride_)}, "the per-worker tallies") + kBlockDoubles - 1,
              0.0),
      first_(to_block_start(values_.data())) {}

std::vector<float> PerWorkerTally::merged() const {
    std::vector<double> sums(length_, 0.0);
    for (int w = 0; w < workers_; ++w) {
        const double* slice = values_.data() + first_ + static_cast<std::size_t>(w) * stride_;
        for (std::size_t i = 0; i < length_; ++i)
            sums[i] += slice[i];
    }
    return {sums.begin(), sums.end()};
}

void run_photon_chunks(std::int64_t num_photons, int workers, const ProgressCallback& progress,
                       const std::function<void(int, std::int64_t)>& work) {
    RunProgress reports(progress, static_cast<long>(num_photons));
    const auto photons = static_cast<std::size_t>(std::max<std::int64_t>(num_photons, 0));
    WorkerPool pool(parallel_chunk_workers(photons, kPhotonBatch, workers));
    // Photons are seeded by their index, so how they are shared out changes no result.
    interruptible_chunks(
        pool, photons, kPhotonBatch,
        [&](int worker, std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i)
                work(worker, static_cast<std::int64_t>(i));
            reports.advance(static_cast<std::int64_t>(last - first));
        },
        &reports);
    reports.report_end();
}

std::size_t tally_size(std::initializer_list<std::int64_t> factors, const char* what) {
    return checked_buffer_size<double>(factors, what);
}

} // namespace dorv::embree
