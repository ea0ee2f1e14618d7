// The stand-in's dorv::launch_lidar_postprocess: kernels do not run here, so the host twins do
// the same work on the heap blocks that serve as device memory, after checking that every
// buffer the kernels would touch lies inside a live block. Linked into test binaries only,
// in place of the module's CUDA object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "optix/lidar_postprocess.h"
#include "optix/lidar_postprocess_bodies.h"
#include "standin_internal.h"

namespace dorv {

namespace {

bool covered(const void* p, std::size_t bytes, const char* what) {
    if (bytes == 0 || standin::detail::live_block(reinterpret_cast<std::uintptr_t>(p), bytes) != nullptr)
        return true;
    standin::detail::fault(std::string("launch_lidar_postprocess: ") + what + " does not hold " +
                           std::to_string(bytes) + " bytes of live device memory");
    return false;
}

} // namespace

cudaError_t launch_lidar_postprocess(const float* waveform, float* convolved, const float* kernel, int* ranges,
                                     const float* origins, const float* directions, float* slots, int* counts,
                                     int num_pulses, int num_bins, int num_wavelengths, int half_width, float range0,
                                     float bin_width, float threshold, int max_returns, cudaStream_t stream) {
    std::lock_guard guard(standin::detail::state().lock);
    int code = 0;
    if (standin::detail::injected("launch_lidar_postprocess", code))
        return static_cast<cudaError_t>(code);
    const auto stream_key = reinterpret_cast<std::uintptr_t>(stream);
    if (stream_key != 0 && standin::detail::state().streams.count(stream_key) == 0)
        return cudaErrorInvalidResourceHandle;
    if (num_pulses < 1 || num_bins < 1)
        return cudaErrorInvalidValue;
    const auto pulses = static_cast<std::size_t>(num_pulses);
    const std::size_t values =
        pulses * static_cast<std::size_t>(num_bins) * static_cast<std::size_t>(num_wavelengths > 0 ? num_wavelengths : 0);
    const std::size_t taps = half_width >= 0 ? 2 * static_cast<std::size_t>(half_width) + 1 : 0;
    const std::size_t slot_floats = max_returns > 0 ? pulses * static_cast<std::size_t>(max_returns) * 8 : 0;
    const bool ok = covered(waveform, values * 4, "waveform") & covered(convolved, values * 4, "convolved") &
                    covered(kernel, taps * 4, "kernel") & covered(ranges, pulses * 8, "ranges") &
                    covered(origins, pulses * 12, "origins") & covered(directions, pulses * 12, "directions") &
                    covered(slots, slot_floats * 4, "slots") & covered(counts, pulses * 4, "counts");
    if (!ok)
        return cudaErrorInvalidValue;
    lidar::lidar_postprocess_host(waveform, convolved, kernel, ranges, origins, directions, slots, counts, num_pulses,
                                  num_bins, num_wavelengths, half_width, range0, bin_width, threshold, max_returns);
    return cudaSuccess;
}

} // namespace dorv
