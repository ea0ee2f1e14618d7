// The LiDAR post-processing kernels. nvcc embeds their compute_75 PTX and sm_75 code in the
// module and registers that fat binary with the statically linked CUDA runtime from a static
// initialiser (unregistering it at exit); registration only records names, so loading the
// module opens no driver. The kernels are thin wrappers around the per-thread bodies that the
// host twins run too.
#include "optix/lidar_postprocess.h"

#include <cstdint>

#include "optix/lidar_postprocess_bodies.h"

namespace dorv {
namespace {

constexpr int kThreadsPerBlock = 256;
// Largest x dimension of a grid on compute capability 3.0 and later.
constexpr std::int64_t kMaxBlocks = 2147483647;

__device__ std::int64_t thread_index() {
    return std::int64_t(blockIdx.x) * kThreadsPerBlock + threadIdx.x;
}

__global__ void find_active_ranges(const float* waveform, int* ranges, int num_pulses, int num_bins,
                                   int num_wavelengths) {
    lidar::find_active_ranges_thread(thread_index(), waveform, ranges, num_pulses, num_bins, num_wavelengths);
}

__global__ void convolve_active_waveform(const float* raw, float* convolved, const float* kernel, const int* ranges,
                                         std::uint64_t total, int num_bins, int num_wavelengths, int half_width) {
    lidar::convolve_active_waveform_thread(std::uint64_t(thread_index()), raw, convolved, kernel, ranges, total,
                                           num_bins, num_wavelengths, half_width);
}

__global__ void extract_peak_slots(const float* convolved, const int* ranges, const float* origins,
                                   const float* directions, float* slots, int* counts, int num_pulses, int num_bins,
                                   int num_wavelengths, int half_width, float range0, float bin_width, float threshold,
                                   int max_returns) {
    lidar::extract_peak_slots_thread(thread_index(), convolved, ranges, origins, directions, slots, counts,
                                     num_pulses, num_bins, num_wavelengths, half_width, range0, bin_width, threshold,
                                     max_returns);
}

std::int64_t blocks_for(std::int64_t threads) {
    return (threads + kThreadsPerBlock - 1) / kThreadsPerBlock;
}

} // namespace

cudaError_t launch_lidar_postprocess(const float* waveform, float* convolved, const float* kernel, int* ranges,
                                     const float* origins, const float* directions, float* slots, int* counts,
                                     int num_pulses, int num_bins, int num_wavelengths, int half_width, float range0,
                                     float bin_width, float threshold, int max_returns, cudaStream_t stream) {
    // A grid of zero or a negative number of blocks would be refused or, converted to
    // unsigned, launched at absurd size; a grid the device cannot hold must not be cut short.
    if (num_pulses < 1 || num_bins < 1)
        return cudaErrorInvalidValue;
    const std::int64_t total = std::int64_t(num_bins) * num_pulses;
    const std::int64_t pulse_blocks = blocks_for(num_pulses);
    const std::int64_t bin_blocks = blocks_for(total);
    if (bin_blocks > kMaxBlocks)
        return cudaErrorInvalidConfiguration;

    find_active_ranges<<<unsigned(pulse_blocks), kThreadsPerBlock, 0, stream>>>(waveform, ranges, num_pulses,
                                                                                 num_bins, num_wavelengths);
    if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess)
        return e;
    convolve_active_waveform<<<unsigned(bin_blocks), kThreadsPerBlock, 0, stream>>>(
        waveform, convolved, kernel, ranges, std::uint64_t(total), num_bins, num_wavelengths, half_width);
    if (const cudaError_t e = cudaGetLastError(); e != cudaSuccess)
        return e;
    extract_peak_slots<<<unsigned(pulse_blocks), kThreadsPerBlock, 0, stream>>>(
        convolved, ranges, origins, directions, slots, counts, num_pulses, num_bins, num_wavelengths, half_width,
        range0, bin_width, threshold, max_returns);
    return cudaGetLastError();
}

} // namespace dorv
