#pragma once
// Argument checks shared by the forward and flux tracers of every backend, made before any photon runs.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/number_text.h"

namespace dorv {

inline void require_grid_columns(int nx, int ny) {
    if (nx < 1)
        throw std::invalid_argument("nx must be at least 1, got " + std::to_string(nx));
    if (ny < 1)
        throw std::invalid_argument("ny must be at least 1, got " + std::to_string(ny));
}

// A depth or sample count below 1 would trace nothing and return zeros as if they were a result.
inline void require_at_least_one(std::int64_t count, const char* name) {
    if (count < 1)
        throw std::invalid_argument(std::string(name) + " must be at least 1, got " + std::to_string(count));
}

inline void require_not_negative(std::int64_t count, const char* name) {
    if (count < 0)
        throw std::invalid_argument(std::string(name) + " must not be negative, got " + std::to_string(count));
}

// The flux runs' record limit (0: every hit) and roulette depth: a negative limit would record
// no arrival at all, and a negative depth would act as 0.
inline void require_flux_limits(std::int64_t max_bounces, std::int64_t rr_depth) {
    require_not_negative(max_bounces, "max_bounces");
    require_not_negative(rr_depth, "rr_depth");
}

// Layer boundaries from the bottom up; a NaN one fails the comparison too.
inline void require_increasing_heights(const std::vector<float>& heights) {
    for (std::size_t k = 1; k < heights.size(); ++k)
        if (!(heights[k] > heights[k - 1]))
            throw std::invalid_argument("layer_heights must increase strictly, got layer_heights[" + std::to_string(k) +
                                        "]=" + number_text(heights[k]) + " after layer_heights[" +
                                        std::to_string(k - 1) + "]=" + number_text(heights[k - 1]));
}

// A probability outside [0, 1] (or NaN) would give photons a negative or infinite power.
inline void require_probability(float prob_sun) {
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f))
        throw std::invalid_argument("prob_sun must lie in [0, 1], got " + number_text(prob_sun));
}

} // namespace dorv
