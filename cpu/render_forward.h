#pragma once
// Forward photon products of a built CPU scene: power absorbed per cell of a layered grid
// (and, on request, per scene triangle), by one terrain instance, the radiant intensity that
// scattering sends toward view directions, and the power escaping upward. Tallies are sums
// of photon powers, not normalised.
#include <cstdint>
#include <span>
#include <vector>

#include "common/backend_types.h"
#include "cpu/scene_manager.h"

namespace dorv::embree {

// brf_directions holds (x, y, z) per view direction, unit length, pointing up; at least
// 3 * num_brf_dirs floats when num_brf_dirs > 0 (the rest ignored), ignored otherwise.
// num_brf_dirs > 0 also switches the albedo on. terrain_instance_id -1 means no terrain
// tally; threads below 1 means one worker per CPU of the affinity mask.
backend::ForwardResult render_forward(const EmbreeSceneManager& scene, int nx, int ny,
                                      const std::vector<float>& layer_heights,
                                      std::int64_t num_photons, int bands, bool per_leaf,
                                      float prob_sun, std::span<const float> brf_directions,
                                      int num_brf_dirs, int max_depth, int rr_depth, int threads,
                                      ProgressCallback progress, int terrain_instance_id);

} // namespace dorv::embree
