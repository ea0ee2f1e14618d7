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
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/lidar_math.h"
#include "common/number_text.h"

namespace dorv::lidar {

// Beam samples in generation order: (v, u) pairs and their weights, normalised to sum 1.
struct BeamTable {
    std::vector<float> vu;
    std::vector<float> weights;
    int count() const { return static_cast<int>(weights.size()); }
};

// Pulse kernel: the taps for offsets -half_width .. half_width of the full kernel of
// 2 * full_half_width + 1 taps, normalised over all of the full kernel's taps whatever is
// stored. Offsets of num_bins or more never meet a bin, so the CPU stores only
// min(full_half_width, num_bins - 1) of them each way; smoothing and peak search give the same
// results with either width.
struct PulseKernel {
    std::vector<float> taps;
    int half_width = 0;
    int full_half_width = 0;
};

namespace detail {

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
                                    number_text(min_range) + ", " + number_text(max_range) + "]");
    const float span_bins = (max_range - min_range) / bin_width;
    if (!(span_bins < detail::kInt32Bound) || std::int64_t(span_bins) + 1 > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("(max_range - min_range) / range_resolution = " + number_text(span_bins) +
                                  " range bins, more than int32 can count");
    return static_cast<int>(std::int64_t(span_bins) + 1);
}

inline void check_bin_width(float bin_width) {
    if (!(bin_width > 0.0f) || !std::isfinite(bin_width))
        throw std::invalid_argument("range_resolution must be positive and finite, got " +
                                    number_text(bin_width));
}

// The beam's cone: a NaN angle would make every beam sample a NaN direction, and one of pi/2
// or more no cone at all.
inline void check_beam_half_angle(float half_angle_rad) {
    if (!(half_angle_rad >= 0.0f && half_angle_rad < 1.5707964f))
        throw std::invalid_argument("beam_half_angle_rad must lie in [0, pi/2), got " + number_text(half_angle_rad));
}

// Pulse energy and receiver area scale every echo: at 0 or below no return could ever pass a
// positive threshold, and a NaN fills the waveform with NaN.
inline void check_echo_scale(float pulse_energy, float sensor_area) {
    if (!(pulse_energy > 0.0f) || !std::isfinite(pulse_energy))
        throw std::invalid_argument("pulse_energy must be positive and finite, got " + number_text(pulse_energy));
    if (!(sensor_area > 0.0f) || !std::isfinite(sensor_area))
        throw std::invalid_argument("sensor_area must be positive and finite, got " + number_text(sensor_area));
}

// A NaN or +inf threshold passes no peak and so hides every return; a negative one is a real
// choice (every peak passes), so only finiteness is asked.
inline void check_peak_threshold(float threshold) {
    if (!std::isfinite(threshold))
        throw std::invalid_argument("peak_threshold must be finite, got " + number_text(threshold));
}

// A pulse with room for no return returns nothing, in silence; in both modes, so that a call
// does not change meaning with direct_mode.
inline void check_max_returns(int max_returns_per_pulse) {
    if (max_returns_per_pulse < 1)
        throw std::invalid_argument("max_returns_per_pulse must be at least 1, got " +
                                    std::to_string(max_returns_per_pulse));
}

inline void check_pulse_width(float fwhm_ns) {
    if (!(fwhm_ns > 0.0f) || !std::isfinite(fwhm_ns))
        throw std::invalid_argument("pulse_fwhm_ns must be positive and finite, got " + number_text(fwhm_ns));
}

// A pulse kernel may reach this many bins each way, or this many times the bin count when that
// is more. Its normalisation sums every tap of the full kernel, so a kernel far longer than
// the range window would cost seconds while smoothing to an almost flat waveform.
inline constexpr std::int64_t kKernelReachFloor = std::int64_t(1) << 16;
inline constexpr std::int64_t kKernelReachPerBin = 64;

namespace detail {

// trunc(3 sigma / bin_width) + 1, refused when 2 * it + 1 taps would not fit int32.
inline int full_kernel_half_width(float fwhm_ns, float bin_width) {
    const float reach = pulse_reach_bins(pulse_sigma_m(fwhm_ns), bin_width);
    constexpr std::int64_t kMaxReach = (std::numeric_limits<std::int32_t>::max() - 3) / 2;
    if (!(reach < kInt32Bound) || std::int64_t(reach) > kMaxReach)
        throw std::overflow_error("pulse_fwhm_ns / range_resolution gives a pulse kernel of 3 sigma = " +
                                  number_text(reach) + " bins, more taps than int32 can count");
    return static_cast<int>(std::int64_t(reach)) + 1;
}

} // namespace detail

// Half width H of the full pulse kernel of 2H + 1 taps for a waveform of num_bins bins.
// Requires a valid pulse width and bin width (check_pulse_width, check_bin_width).
inline int pulse_kernel_half_width(float fwhm_ns, float bin_width, int num_bins) {
    const int half_width = detail::full_kernel_half_width(fwhm_ns, bin_width);
    const std::int64_t limit = std::max(kKernelReachFloor, kKernelReachPerBin * std::max(num_bins, 1));
    if (half_width > limit)
        throw std::invalid_argument("pulse_fwhm_ns = " + number_text(fwhm_ns) + " and range_resolution = " +
                                    number_text(bin_width) + " give a pulse kernel reaching " +
                                    std::to_string(half_width) + " bins each way; at most " + std::to_string(limit) +
                                    " are allowed (" + std::to_string(kKernelReachPerBin) + " x the " +
                                    std::to_string(num_bins) + " range bins, at least " +
                                    std::to_string(kKernelReachFloor) + ")");
    return half_width;
}

// The taps for offsets -stored_half_width .. stored_half_width (clamped to [0, H]) of the full
// kernel, normalised over all its 2H + 1 taps. The CPU stores the taps that can meet a bin,
// min(H, num_bins - 1); the GPU host stores all of them. Requires a valid pulse width and bin
// width, and H within the limit that pulse_kernel_half_width checks.
inline PulseKernel build_pulse_kernel(float fwhm_ns, float bin_width, int stored_half_width) {
    const float sigma = pulse_sigma_m(fwhm_ns);
    PulseKernel kernel;
    kernel.full_half_width = detail::full_kernel_half_width(fwhm_ns, bin_width);
    kernel.half_width = std::clamp(stored_half_width, 0, kernel.full_half_width);
    kernel.taps.reserve(static_cast<std::size_t>(2 * kernel.half_width + 1));
    // In double: a float sum stops growing near 2^24 and would overstate the energy of a
    // wide kernel.
    double sum = 0.0;
    for (int m = -kernel.full_half_width; m <= kernel.full_half_width; ++m) {
        const float tap = pulse_tap_weight(m, bin_width, sigma);
        sum += tap;
        if (m >= -kernel.half_width && m <= kernel.half_width)
            kernel.taps.push_back(tap);
    }
    for (float& tap : kernel.taps)
        tap = static_cast<float>(tap / sum);
    return kernel;
}

} // namespace dorv::lidar
