#pragma once
// Host-side tables of a LiDAR run, built once per call and shared by all pulses: the beam
// samples, the range bins and the pulse kernel. Used by the CPU simulator and by the host code
// that feeds the CUDA post-processing; the per-pulse maths is in common/lidar_math.h.
//
// Sizes are computed in 64 bits; a size that has to fit int32 (a record field, a device
// parameter) and does not raises std::overflow_error, an invalid setting std::invalid_argument.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/lidar_math.h"

namespace dorv::lidar {

// Beam samples in generation order: (v, u) pairs and their weights, normalised to sum 1.
struct BeamTable {
    std::vector<float> vu;
    std::vector<float> weights;
    int count() const { return static_cast<int>(weights.size()); }
};

// Pulse kernel: taps for offsets -half_width .. half_width, normalised over the full kernel
// of 2 * full_half_width + 1 taps. Offsets of num_bins or more never meet a bin, so only
// half_width = min(full_half_width, num_bins - 1) of them are stored; smoothing and peak search
// give the same results with either width.
struct PulseKernel {
    std::vector<float> taps;
    int half_width = 0;
    int full_half_width = 0;
};

namespace detail {

inline std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

inline constexpr float kInt32Bound = 2147483648.0f; // 2^31: a float below it truncates into int32

} // namespace detail

// n < 1, or a grid that keeps no point, gives the single central sample with weight 1.
inline BeamTable build_beam_table(int samples_per_dim) {
    BeamTable table;
    const std::int64_t n = samples_per_dim;
    if (n >= 1) {
        const std::int64_t candidates = (n + 1) * (n + 1);
        if (candidates > std::numeric_limits<std::int32_t>::max())
            throw std::overflow_error("beam_samples_per_dim = " + std::to_string(n) + " gives a beam grid of " +
                                      std::to_string(candidates) + " points, more than int32 can count");
        for (int i = 0; i <= samples_per_dim; ++i) {
            for (int j = 0; j <= samples_per_dim; ++j) {
                float v, u, weight;
                if (!beam_grid_point(samples_per_dim, i, j, v, u, weight))
                    continue;
                table.vu.push_back(v);
                table.vu.push_back(u);
                table.weights.push_back(weight);
            }
        }
    }
    if (table.weights.empty()) {
        table.vu = {0.0f, 0.0f};
        table.weights = {1.0f};
        return table;
    }
    float sum = 0.0f;
    for (float w : table.weights)
        sum += w;
    for (float& w : table.weights)
        w /= sum;
    return table;
}

// Requires a positive, finite bin width (check_bin_width).
inline int bin_count(float min_range, float max_range, float bin_width) {
    if (!std::isfinite(min_range) || !std::isfinite(max_range) || max_range < min_range)
        throw std::invalid_argument("min_range and max_range must be finite with min_range <= max_range, got [" +
                                    detail::number_text(min_range) + ", " + detail::number_text(max_range) + "]");
    const float span_bins = (max_range - min_range) / bin_width;
    if (!(span_bins < detail::kInt32Bound) || std::int64_t(span_bins) + 1 > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("(max_range - min_range) / range_resolution = " + detail::number_text(span_bins) +
                                  " range bins, more than int32 can count");
    return static_cast<int>(std::int64_t(span_bins) + 1);
}

inline void check_bin_width(float bin_width) {
    if (!(bin_width > 0.0f) || !std::isfinite(bin_width))
        throw std::invalid_argument("range_resolution must be positive and finite, got " +
                                    detail::number_text(bin_width));
}

inline void check_pulse_width(float fwhm_ns) {
    if (!(fwhm_ns > 0.0f) || !std::isfinite(fwhm_ns))
        throw std::invalid_argument("pulse_fwhm_ns must be positive and finite, got " + detail::number_text(fwhm_ns));
}

// Requires a valid pulse width and bin width and num_bins >= 1.
inline PulseKernel build_pulse_kernel(float fwhm_ns, float bin_width, int num_bins) {
    const float sigma = pulse_sigma_m(fwhm_ns);
    const float reach = pulse_reach_bins(sigma, bin_width);
    // 2 * (reach + 1) + 1 taps must fit int32.
    constexpr std::int64_t kMaxReach = (std::numeric_limits<std::int32_t>::max() - 3) / 2;
    if (!(reach < detail::kInt32Bound) || std::int64_t(reach) > kMaxReach)
        throw std::overflow_error("pulse_fwhm_ns / range_resolution gives a pulse kernel of 3 sigma = " +
                                  detail::number_text(reach) + " bins, more taps than int32 can count");
    PulseKernel kernel;
    kernel.full_half_width = static_cast<int>(std::int64_t(reach)) + 1;
    kernel.half_width = std::min(kernel.full_half_width, num_bins - 1);
    kernel.taps.reserve(static_cast<std::size_t>(2 * kernel.half_width + 1));
    // Summed over every tap in offset order, as a kernel of the full width would be.
    float sum = 0.0f;
    for (int m = -kernel.full_half_width; m <= kernel.full_half_width; ++m) {
        const float tap = pulse_tap_weight(m, bin_width, sigma);
        sum += tap;
        if (m >= -kernel.half_width && m <= kernel.half_width)
            kernel.taps.push_back(tap);
    }
    for (float& tap : kernel.taps)
        tap /= sum;
    return kernel;
}

} // namespace dorv::lidar
