#include "cpu/photon_engine.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "common/checked_size.h"
#include "common/interruption.h"
#include "cpu/parallel_chunks.h"
#include "cpu/run_clock.h"

namespace dorv::embree {

namespace {

// Photons a worker takes from the chunk at a time: few enough that the workers finish a chunk
// together, many enough that they seldom meet on the shared counter.
constexpr std::size_t kPhotonBatch = 64;

// With a progress callback, each chunk is sized to take about this long at the rate of the one
// before, so that reports come several times a second whatever a photon costs. The first chunk
// gives each worker the same small share, so that it takes the same short time on one thread as
// on many (a tenth of a second where a canopy photon costs 100 us).
constexpr float kProgressChunkMs = 250.0f;
constexpr std::int64_t kFirstProgressPhotonsPerWorker = 1'024;
constexpr std::int64_t kLargestProgressChunk = 64 * kPhotonChunk;

std::int64_t next_progress_chunk(std::int64_t chunk, float chunk_ms, int workers) {
    const std::int64_t smallest = static_cast<std::int64_t>(kPhotonBatch) * workers;
    const double scale = chunk_ms > 0.0f ? kProgressChunkMs / chunk_ms : 4.0;
    const double next = static_cast<double>(chunk) * std::min(scale, 4.0); // grow by at most 4 a time
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(next), smallest, kLargestProgressChunk);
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
    auto shadow = [this](float3 o, float3 d, float t_min, float t_max) {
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
      stride_((length + 7) / 8 * 8 + 8),
      workers_(workers),
      values_(tally_size({workers, static_cast<std::int64_t>(stride_)}, "the per-worker tallies"), 0.0) {}

std::vector<float> PerWorkerTally::merged() const {
    std::vector<double> sums(length_, 0.0);
    for (int w = 0; w < workers_; ++w) {
        const double* slice = values_.data() + static_cast<std::size_t>(w) * stride_;
        for (std::size_t i = 0; i < length_; ++i)
            sums[i] += slice[i];
    }
    return {sums.begin(), sums.end()};
}

void run_photon_chunks(std::int64_t num_photons, int workers, const ProgressCallback& progress,
                       const std::function<void(int, std::int64_t)>& work) {
    const RunClock clock;
    // One set of threads for every chunk of the run.
    WorkerPool pool(parallel_chunk_workers(static_cast<std::size_t>(std::clamp<std::int64_t>(num_photons, 0, kPhotonChunk)),
                                           kPhotonBatch, workers));
    // Photons are seeded by their index, so the chunking changes no result. Chunks are sized
    // by time whenever something happens between them: a report, or a check for interruption.
    const bool paced = progress || interruption_installed();
    std::int64_t chunk = paced ? kFirstProgressPhotonsPerWorker * pool.size() : kPhotonChunk;
    for (std::int64_t start = 0; start < num_photons;) {
        const std::int64_t end = std::min(num_photons, start + chunk);
        const RunClock chunk_clock;
        parallel_chunks(
            pool, static_cast<std::size_t>(end - start), kPhotonBatch,
            [&](int worker, std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i)
                    work(worker, start + static_cast<std::int64_t>(i));
            });
        if (paced) {
            const float chunk_ms = chunk_clock.elapsed_ms();
            if (progress)
                progress(static_cast<long>(end), static_cast<long>(num_photons), clock.elapsed_ms());
            chunk = next_progress_chunk(end - start, chunk_ms, pool.size());
        }
        check_interruption();
        start = end;
    }
}

std::size_t tally_size(std::initializer_list<std::int64_t> factors, const char* what) {
    return checked_buffer_size<double>(factors, what);
}

} // namespace dorv::embree
