#pragma once
// Argument checks shared by the forward and flux tracers of every backend, made before any photon runs.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/number_text.h"

namespace dorv {

inline void require_grid_columns(int nx, int ny) {
    if (nx < 1)
        throw std::invalid_argument("nx must be at least 1, got " + std::to_string(nx));
    if (ny < 1)
        throw std::invalid_argument("ny must be at least 1, got " + std::to_string(ny));
}

inline void require_not_negative(std::int64_t count, const char* name) {
    if (count < 0)
        throw std::invalid_argument(std::string(name) + " must not be negative, got " + std::to_string(count));
}

// A probability outside [0, 1] (or NaN) would give photons a negative or infinite power.
inline void require_probability(float prob_sun) {
    if (!(prob_sun >= 0.0f && prob_sun <= 1.0f))
        throw std::invalid_argument("prob_sun must lie in [0, 1], got " + number_text(prob_sun));
}

} // namespace dorv
