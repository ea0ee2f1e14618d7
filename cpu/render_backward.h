#pragma once
// The sensor's multispectral image of a built CPU scene by backward Monte Carlo path tracing:
// one path per pixel and sample pass, gathering sunlight by next-event estimation, sky light,
// the sun disc, thermal emission and fluorescence, averaged over the passes.
#include <cstdint>
#include <vector>

#include "common/backend_types.h"
#include "cpu/scene_manager.h"

namespace dorv::embree {

// One query of a render, as the scene was asked it.
struct LoggedRay {
    float3 origin;
    float3 direction;
    float t_min;
    float t_max;
    bool shadow; // an occlusion query toward the sun; else a closest hit
};

// Work counters of one render, for the benchmarks.
struct BackwardStats {
    std::uint64_t closest_rays = 0; // closest-hit queries (camera rays and bounces)
    std::uint64_t shadow_rays = 0;  // occlusion queries toward the sun
    std::uint64_t rays_traced = 0;  // both together
    // When set, receives every query of the render in the image's own order: work item by work
    // item (runs of pixel tiles), within an item as its worker asked them. A tile's paths of a
    // group of passes, numbered pixel by pixel (a pixel's passes in order), advance together:
    // after their camera samples' own queries (terrain following), depth by depth the closest
    // hits of the paths still live, then, at the camera rays' hits only, the first queries of
    // their sun tests, then the queries each path's step asks alone (the sun tests of later
    // hits, further sun tests through the tile walls, rays continued through a wall), path by
    // path. For a benchmark's reference; a render without progress reports runs as one phase,
    // logged whole.
    std::vector<LoggedRay>* rays = nullptr;
};

// spp sample passes (0 gives a zero image), paths of at most max_depth surface interactions,
// Russian roulette from depth rr_depth on, threads workers (below 1: one per CPU of the
// affinity mask), one pool of them for the whole render. progress, when set, is called on the
// calling thread once per pass with (passes done, spp, elapsed milliseconds), after the
// workers that traced the pass have finished (a small image runs several passes at once to
// keep every core busy, more as the phases prove short, and reports them together). The
// image does not depend on the thread count.
backend::ImageResult render_backward(const EmbreeSceneManager& scene, int spp, int max_depth, int rr_depth,
                                     int threads, const ProgressCallback& progress,
                                     BackwardStats* stats = nullptr);

} // namespace dorv::embree
