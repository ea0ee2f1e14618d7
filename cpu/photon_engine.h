#pragma once
// The photon engine of the CPU forward tracers: photons go in batches over the run's worker
// threads, each one emitted from the sun or the sky and carried through the scene until
// roulette, an escape or the depth limit ends it. The engine tallies nothing itself: the
// tracer records at every surface hit (before the photon scatters there) and at the escape.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "common/backend_types.h"
#include "common/optics.h"
#include "common/periodic_tile.h"
#include "common/photon_source.h"
#include "common/photon_transport.h"
#include "cpu/parallel_chunks.h"
#include "cpu/scene_manager.h"

namespace dorv::embree {

// What the workers read of the scene during one simulation. The scene must not change
// meanwhile: the simulation holds a query scope on it.
struct PhotonScene : photons::TransportScene {
    const EmbreeSceneManager* scene = nullptr;

    explicit PhotonScene(const EmbreeSceneManager& manager);

    bool occluded(float3 origin, float3 direction) const;
};

// The photon domain of a simulation with nx x ny grid columns and N photons.
photons::PhotonDomain make_photon_domain(const EmbreeSceneManager& scene, int nx, int ny,
                                         std::int64_t num_photons);

// One photon in flight. Its band weights live in the worker's own buffer.
using PhotonState = photons::PhotonState<double>;

// Emits photon `index` into state (weights must point at `bands` doubles). False when the
// photon brings no light; it still counts among the photons traced.
inline bool emit_photon(const PhotonScene& scene, const photons::PhotonDomain& domain,
                        std::int64_t index, float prob_sun, PhotonState& state) {
    return photons::emit_photon(static_cast<const photons::TransportScene&>(scene), domain, index, prob_sun, state);
}

namespace detail {

// Samples the next direction at a hit and updates the weights; false ends the photon.
inline bool scatter_photon(const PhotonScene& scene, const backend::HitRecord& hit,
                           const optics::ShadingFrame& frame, float3 wo, int rr_depth,
                           PhotonState& photon) {
    const photons::SurfaceHit surface{hit.position, hit.geometric_normal, hit.material_id, hit.is_back_face};
    return photons::scatter_photon(scene, surface, frame, wo, rr_depth, photon);
}

} // namespace detail

// Carries the photon through the Embree scene until it ends. on_hit(hit, frame, wo, photon)
// -> bool runs at every surface hit before the photon scatters there and may end it by
// returning false; on_escape(photon) runs when its ray leaves the scene for good.
template <class HitHook, class EscapeHook>
void transport_photon(const PhotonScene& scene, PhotonState& photon, int max_depth, int rr_depth,
                      HitHook&& on_hit, EscapeHook&& on_escape) {
    const EmbreeSceneManager* manager = scene.scene;
    std::uint64_t traces = 0; // paces the looks at the stop flag through a long walk
    const auto trace = [manager, &traces](float3 origin, float3 direction, float t_min, float t_max) {
        end_chunk_if_run_stopping(++traces);
        return manager->trace_ray(origin, direction, t_min, t_max);
    };
    photons::transport_photon(scene, trace, photon, max_depth, rr_depth, on_hit, on_escape);
}

// Tallies of one kind (or any doubles each worker rewrites often), one slice per worker, merged
// after the last chunk. Each slice starts a 128-byte block beyond the previous one's end, on a
// block boundary: the pair of cache lines a core's adjacent-line prefetcher fetches together
// never holds two workers' slices.
class PerWorkerTally {
public:
    PerWorkerTally(int workers, std::size_t length);
    PerWorkerTally(const PerWorkerTally&) = delete;
    PerWorkerTally& operator=(const PerWorkerTally&) = delete;
    PerWorkerTally(PerWorkerTally&&) = default;

    double* slice(int worker) { return values_.data() + first_ + static_cast<std::size_t>(worker) * stride_; }
    std::size_t length() const { return length_; }
    // Sums over the workers in worker order, each sum converted to float.
    std::vector<float> merged() const;

private:
    std::size_t length_;
    std::size_t stride_;
    int workers_;
    std::vector<double> values_;
    std::size_t first_; // values_[first_] starts a block
};

// One array shared by all workers, for tallies too large to copy per worker (one row per
// scene triangle). Additions are atomic, so workers never wait for each other, and two
// workers only meet on a cache line when they strike the same triangle at once.
class SharedTally {
public:
    explicit SharedTally(std::size_t length) : values_(length, 0.0) {}

    // Adds amounts[b] > 0 to the elements first + b, b < count.
    void add_positive(std::size_t first, const double* amounts, int count) {
        for (int b = 0; b < count; ++b) {
            if (amounts[b] > 0.0)
                std::atomic_ref<double>(values_[first + static_cast<std::size_t>(b)])
                    .fetch_add(amounts[b], std::memory_order_relaxed);
        }
    }
    void prefetch(std::size_t first) const { __builtin_prefetch(values_.data() + first, 1); }
    std::size_t length() const { return values_.size(); }
    std::vector<float> to_float() const { return {values_.begin(), values_.end()}; }

private:
    std::vector<double> values_;
};

// Runs work(worker, photon_index) for every photon in [0, N) over one pool of at most `workers`
// workers (interruptible_chunks: a run too small to share runs on the calling thread as worker
// 0), worker < workers. The calling thread reports (photons done, N, elapsed milliseconds)
// about once a second while the workers go on, and (N, N, ...) at the end. A worker's
// exception stops the run and is rethrown here.
void run_photon_chunks(std::int64_t num_photons, int workers, const ProgressCallback& progress,
                       const std::function<void(int, std::int64_t)>& work);

// Checked product of sizes; std::length_error when it does not fit.
std::size_t tally_size(std::initializer_list<std::int64_t> factors, const char* what);

} // namespace dorv::embree
