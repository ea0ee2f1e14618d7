#pragma once
// One thread of each LiDAR waveform post-processing kernel, as plain functions that nvcc
// compiles for the device (optix/lidar_postprocess.cu wraps them in __global__ kernels) and
// the host compiler for the host twins below, which run every thread of a launch in turn on
// host memory. Twin and kernel share the maths of common/lidar_math.h and its flushed, fused
// single-precision arithmetic, so the twin gives the device's results bit for bit.
//
// Waveforms are [pulse][bin][wavelength]; ranges hold (first, last) active bin per pulse;
// slots hold max_returns return records of eight floats per pulse (common/lidar_math.h).
// Every index is formed in 64 bits.
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/lidar_math.h"
#include "common/vector_types.h"

namespace dorv::lidar {

using KernelArithmetic = FlushedFusedArithmetic;

// Thread p: the first and last bin of pulse p holding a value above 0, or (num_bins, -1).
DORV_HD inline void find_active_ranges_thread(std::int64_t p, const float* waveform, int* ranges, int num_pulses,
                                              int num_bins, int num_wavelengths) {
    if (p < 0 || p >= num_pulses)
        return;
    int first = num_bins, last = -1;
    if (num_bins >= 1 && num_wavelengths >= 1)
        active_bin_range<KernelArithmetic>(waveform + p * num_bins * num_wavelengths, num_bins, num_wavelengths,
                                           first, last);
    ranges[2 * p] = first;
    ranges[2 * p + 1] = last;
}

// Thread q: bin q mod num_bins of pulse q / num_bins, smoothed with the 2H + 1 kernel taps,
// written only within the pulse's active range widened by H. Other bins keep what the caller
// left there (zeros).
DORV_HD inline void convolve_active_waveform_thread(std::uint64_t q, const float* raw, float* convolved,
                                                    const float* kernel, const int* ranges, std::uint64_t total,
                                                    int num_bins, int num_wavelengths, int half_width) {
    if (q >= total || num_bins < 1 || num_wavelengths < 1)
        return;
    const auto p = static_cast<std::int64_t>(q / std::uint64_t(num_bins));
    const int b = static_cast<int>(q % std::uint64_t(num_bins));
    const int first = ranges[2 * p], last = ranges[2 * p + 1];
    if (last < first || b < smoothed_first_bin(first, half_width) ||
        b > smoothed_last_bin(last, half_width, num_bins))
        return;
    const std::int64_t stride = std::int64_t(num_bins) * num_wavelengths;
    const float* pulse_raw = raw + p * stride;
    float* out = convolved + p * stride + std::int64_t(b) * num_wavelengths;
    for (int w = 0; w < num_wavelengths; ++w)
        out[w] = half_width < 0 ? 0.0f
                                : smoothed_bin_value<KernelArithmetic>(pulse_raw, num_bins, num_wavelengths, b, w,
                                                                       kernel, half_width);
}

// Thread p: counts the peaks of pulse p's smoothed waveform (at most max_returns, nearest
// first) into counts[p] and writes their records to the pulse's first count slots.
DORV_HD inline void extract_peak_slots_thread(std::int64_t p, const float* convolved, const int* ranges,
                                              const float* origins, const float* directions, float* slots,
                                              int* counts, int num_pulses, int num_bins, int num_wavelengths,
                                              int half_width, float range0, float bin_width, float threshold,
                                              int max_returns) {
    if (p < 0 || p >= num_pulses)
        return;
    counts[p] = 0;
    int lo, hi;
    if (max_returns < 1 || !peak_search_bounds(ranges[2 * p], ranges[2 * p + 1], half_width, num_bins, lo, hi))
        return;
    const float* pulse = convolved + p * num_bins * num_wavelengths;
    const float3 origin{origins[3 * p], origins[3 * p + 1], origins[3 * p + 2]};
    const float3 direction{directions[3 * p], directions[3 * p + 1], directions[3 * p + 2]};
    auto extract = [&](float* out) {
        return extract_pulse_returns<KernelArithmetic>(pulse, num_wavelengths, lo, hi, threshold, max_returns,
                                                       origin, direction, range0, bin_width, int(p), out);
    };
    const int count = extract(nullptr);
    counts[p] = count;
    if (count > 0)
        extract(slots + p * max_returns * kReturnStride);
}

// Host twins: the launches of dorv::launch_lidar_postprocess, thread after thread.

inline void find_active_ranges_host(const float* waveform, int* ranges, int num_pulses, int num_bins,
                                    int num_wavelengths) {
    for (std::int64_t p = 0; p < num_pulses; ++p)
        find_active_ranges_thread(p, waveform, ranges, num_pulses, num_bins, num_wavelengths);
}

inline void convolve_active_waveform_host(const float* raw, float* convolved, const float* kernel, const int* ranges,
                                          std::uint64_t total, int num_bins, int num_wavelengths, int half_width) {
    for (std::uint64_t q = 0; q < total; ++q)
        convolve_active_waveform_thread(q, raw, convolved, kernel, ranges, total, num_bins, num_wavelengths,
                                        half_width);
}

inline void extract_peak_slots_host(const float* convolved, const int* ranges, const float* origins,
                                    const float* directions, float* slots, int* counts, int num_pulses, int num_bins,
                                    int num_wavelengths, int half_width, float range0, float bin_width, float threshold,
                                    int max_returns) {
    for (std::int64_t p = 0; p < num_pulses; ++p)
        extract_peak_slots_thread(p, convolved, ranges, origins, directions, slots, counts, num_pulses, num_bins,
                                  num_wavelengths, half_width, range0, bin_width, threshold, max_returns);
}

// All three, in launch order; convolved must hold zeros (the device run zero-fills it).
inline void lidar_postprocess_host(const float* waveform, float* convolved, const float* kernel, int* ranges,
                                   const float* origins, const float* directions, float* slots, int* counts,
                                   int num_pulses, int num_bins, int num_wavelengths, int half_width, float range0,
                                   float bin_width, float threshold, int max_returns) {
    if (num_pulses < 1 || num_bins < 1)
        return;
    find_active_ranges_host(waveform, ranges, num_pulses, num_bins, num_wavelengths);
    convolve_active_waveform_host(waveform, convolved, kernel, ranges, std::uint64_t(num_bins) * std::uint64_t(num_pulses),
                                  num_bins, num_wavelengths, half_width);
    extract_peak_slots_host(convolved, ranges, origins, directions, slots, counts, num_pulses, num_bins,
                            num_wavelengths, half_width, range0, bin_width, threshold, max_returns);
}

} // namespace dorv::lidar
