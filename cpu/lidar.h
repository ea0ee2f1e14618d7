#pragma once
// Pulsed LiDAR over a built CPU scene: full waveforms (a cone of beam samples per pulse, binned
// by range and wavelength, smoothed with the pulse shape, returns picked as peaks) or direct
// discrete returns (one ray per pulse, its first hit).
#include <cstdint>
#include <span>
#include <vector>

#include "common/backend_types.h"
#include "common/lidar_tables.h"

namespace dorv::embree {

class EmbreeSceneManager;

// Wall-clock milliseconds of the two phases of a run, for benchmarks.
struct LidarPhaseTimes {
    double trace_ms = 0.0;       // tracing and binning (the whole run in direct mode)
    double postprocess_ms = 0.0; // smoothing and return picking (waveform mode)
};

// pulse_origins and pulse_directions hold num_pulses x 3 floats each; the directions are
// normalised (a zero or non-finite one raises std::invalid_argument naming its row).
// threads < 1: one worker per CPU of the affinity mask. progress, when set, is called once at the end
// with (num_pulses, num_pulses, elapsed ms). phase_times, when given, receives the time of
// each phase.
backend::LiDARResult simulate_lidar(const EmbreeSceneManager& scene, const float* pulse_origins,
                                    const float* pulse_directions, int num_pulses, float beam_half_angle_rad,
                                    int beam_samples_per_dim, float pulse_energy, float sensor_area,
                                    float range_resolution, float min_range, float max_range, int num_wavelengths,
                                    float pulse_fwhm_ns, float peak_threshold, int max_returns_per_pulse,
                                    bool direct_mode, int threads, const ProgressCallback& progress,
                                    LidarPhaseTimes* phase_times = nullptr);

// The post-processing of waveform mode, on its own for tests and benchmarks: smooths every
// pulse's block of `waveform` ([pulse][bin][wavelength], raw bins that are never negative) in
// place with the pulse kernel and returns the return records of all pulses, pulse by pulse and
// nearest first. The result does not depend on the thread count.
struct ReturnPicking {
    float min_range = 0.0f;
    float bin_width = 0.15f;
    float peak_threshold = 1e-8f;
    int max_returns_per_pulse = 5;
};
std::vector<float> smooth_and_pick_returns(std::span<float> waveform, const float* pulse_origins,
                                           const float* pulse_directions, int num_pulses, int num_bins,
                                           int num_wavelengths, const lidar::PulseKernel& kernel,
                                           const ReturnPicking& picking, int threads);

} // namespace dorv::embree
