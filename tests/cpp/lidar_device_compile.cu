// Compiled by nvcc only, never run: proves that the shared LiDAR maths builds as device code,
// so the CUDA post-processing kernels can call the same functions as the CPU simulator.
#include "common/lidar_beam.h"
#include "common/lidar_math.h"

__global__ void lidar_device_compile(const float* raw, float* smoothed, const float* kernel, float* slots,
                                     int* counts, int num_bins, int num_wavelengths, int half_width) {
    using namespace dorv::lidar;
    const int p = threadIdx.x;
    const float* pulse_raw = raw + std::int64_t(p) * num_bins * num_wavelengths;
    float* pulse_smoothed = smoothed + std::int64_t(p) * num_bins * num_wavelengths;
    int first, last, lo, hi;
    active_bin_range(pulse_raw, num_bins, num_wavelengths, first, last);
    for (int b = smoothed_first_bin(first, half_width); b <= smoothed_last_bin(last, half_width, num_bins); ++b)
        pulse_smoothed[b * num_wavelengths] =
            smoothed_bin_value(pulse_raw, num_bins, num_wavelengths, b, 0, kernel, half_width);
    counts[p] = 0;
    if (peak_search_bounds(first, last, half_width, num_bins, lo, hi))
        counts[p] = extract_pulse_returns(pulse_smoothed, num_wavelengths, lo, hi, 1e-8f, 5, float3{0, 0, 0},
                                          float3{0, 0, -1}, 0.0f, 0.15f, p, slots + p * 5 * kReturnStride);
    float v, u, w;
    const dorv::optics::ShadingFrame frame = dorv::optics::local_frame(float3{0, 0, -1});
    if (beam_grid_point(10, p, 3, v, u, w))
        slots[0] += beam_sample_direction(float3{0, 0, -1}, frame, 5e-4f, v, u).x +
                    beam_sample_return(1.0f, w, 1.0f, 0.1f, 10.0f) +
                    direct_return_intensity(1.0f, 0.5f, 1.0f, 0.1f, 10.0f) +
                    pulse_tap_weight(p, 0.15f, pulse_sigma_m(4.0f)) + pulse_reach_bins(0.25f, 0.15f) +
                    float(range_bin(10.0f, 0.0f, 100.0f, 0.15f, num_bins));
    // The path of one beam sample and a direct return, with a tracer and reflectance of the
    // device's own.
    const auto trace = [](float3 o, float3 d) {
        SurfaceHit hit;
        hit.hit = true;
        hit.position = o + 10.0f * d;
        return hit;
    };
    const auto rows = [kernel](int, bool) { return kernel; };
    const auto add = [](float* cell, float v) { atomicAdd(cell, v); };
    const Binning binning{1.0f, 0.1f, 0.0f, 100.0f, 0.15f, num_bins, num_wavelengths};
    trace_beam_sample(trace, rows, float3{0, 0, 0}, float3{0, 0, -1}, frame, beam_tan_half_angle(5e-4f), 0.5f,
                      0.5f, 0.25f, binning, smoothed, add);
    DirectReturn ret;
    if (trace_direct_return(trace, rows, float3{0, 0, 0}, float3{0, 0, -1}, 1.0f, 0.1f, 0.0f, 100.0f, ret))
        slots[1] = ret.intensity;
}
