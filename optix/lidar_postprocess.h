#pragma once
// GPU post-processing of LiDAR waveforms: active bin ranges, smoothing with the pulse kernel,
// and peak extraction into return slots, as three kernels of the module's own fat binary.
#include <cuda_runtime_api.h>

namespace dorv {

// Enqueues find_active_ranges, convolve_active_waveform and extract_peak_slots on `stream` and
// returns the first launch error, or cudaSuccess; errors of the kernels' execution surface at
// the caller's next synchronising call. All pointers are device memory: waveform and convolved
// hold num_pulses x num_bins x num_wavelengths floats (convolved zero-filled by the caller),
// kernel 2 * half_width + 1 taps, ranges 2 ints and counts 1 int per pulse, origins and
// directions 3 floats per pulse, slots max_returns x 8 floats per pulse. Fewer than one pulse
// or bin returns cudaErrorInvalidValue and a convolution grid beyond the device's limit
// cudaErrorInvalidConfiguration, launching nothing.
cudaError_t launch_lidar_postprocess(const float* waveform, float* convolved, const float* kernel, int* ranges,
                                     const float* origins, const float* directions, float* slots, int* counts,
                                     int num_pulses, int num_bins, int num_wavelengths, int half_width, float range0,
                                     float bin_width, float threshold, int max_returns, cudaStream_t stream);

} // namespace dorv
