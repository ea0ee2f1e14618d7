// Python function simulate_lidar_cpu: pulse arrays in, the LiDAR result as a dict out.
#include <string>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cpu/lidar.h"
#include "cpu/scene_manager.h"
#include "module/conversions.h"
#include "module/interruptible.h"
#include "module/lidar_range_warning.h"
#include "module/registration.h"
#include "module/tile_warning.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// C-contiguous float32: numpy copies only what is not one already, so the tracer reads the
// caller's buffer in place whenever it can.
using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The waveform can be large: numpy adopts its buffer instead of copying it.
py::dict lidar_result_dict(backend::LiDARResult&& result, int num_pulses, int num_wavelengths, bool direct_mode) {
    // The result is taken by rvalue so the waveform vector can be moved into numpy; after that
    // move result.waveform must not be read again, and no later line here reads it.
    py::dict out;
    // Direct mode bins nothing: the waveform keeps its pulse and wavelength axes with no bins.
    const py::ssize_t bins = direct_mode ? 0 : result.num_bins;
    // With 2 pulses, 200 bins and 3 wavelengths the buffer must hold 2*200*3 = 1200 floats; in
    // direct mode the shape is (num_pulses, 0, num_wavelengths) whatever num_bins says.
    out["waveform"] = adopt_as_numpy(std::move(result.waveform), {num_pulses, bins, num_wavelengths});
    // A negative num_returns becomes zero rows so the shape stays valid; the raw count is still
    // stored under "num_returns" below.
    const py::ssize_t returns = result.num_returns > 0 ? result.num_returns : 0;
    // Each return is one row of lidar::kReturnStride floats, the eight fields the docstring lists.
    out["points"] = to_numpy(result.points, {returns, lidar::kReturnStride});
    // num_bins is stored even in direct mode, where the waveform's bin axis is zero.
    out["num_bins"] = result.num_bins;
    out["num_returns"] = result.num_returns;
    return out;
}

// Checks the two pulse arrays, warns about the scene only when it is built, then traces with no
// progress reporting and packs the result.
py::dict simulate_lidar_cpu(const embree::EmbreeSceneManager& scene, const CFloatArray& pulse_origins,
                            const CFloatArray& pulse_directions, int num_pulses, float beam_half_angle_rad,
                            int beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                            float min_range, float max_range, int num_wavelengths, float pulse_fwhm_ns,
                            float peak_threshold, int max_returns_per_pulse, bool direct_mode) {
    // Both arrays go through pulse_floats with num_pulses and their argument name before the scene
    // is touched, so a malformed array is dealt with ahead of the warnings and the trace.
    const float* origins = pulse_floats(pulse_origins, "pulse_origins", num_pulses);
    const float* directions = pulse_floats(pulse_directions, "pulse_directions", num_pulses);
    // The tile and range warnings read scene.bounds(); on an unbuilt scene they are skipped, but
    // the trace below still runs.
    if (scene.is_built()) {
        warn_if_lidar_over_tile(scene, "simulate_lidar_cpu");
        // Only the origins are checked against min_range and max_range here, not the directions.
        warn_if_pulses_out_of_range(scene, scene.bounds(), origins, num_pulses, min_range, max_range,
                                    "simulate_lidar_cpu");
    }
    // The pulse arrays are read in place: the caller's own objects, which the binding's
    // arguments keep alive while the lock is released.
    backend::LiDARResult result;
    // Threads 0 and an empty ProgressCallback: unlike the image and photon bindings, this call
    // reports no progress.
    run_interruptible([&] {
        result = embree::simulate_lidar(scene, origins, directions, num_pulses, beam_half_angle_rad,
                                        beam_samples_per_dim, pulse_energy, sensor_area, range_resolution, min_range,
                                        max_range, num_wavelengths, pulse_fwhm_ns, peak_threshold,
                                        max_returns_per_pulse, direct_mode, /*threads=*/0, ProgressCallback{});
    });
    // Moved, not copied, so the waveform's buffer reaches numpy without a second allocation.
    return lidar_result_dict(std::move(result), num_pulses, num_wavelengths, direct_mode);
}

} // namespace

void register_simulate_lidar_cpu(py::module_& m) {
    // With the default of 10 samples per dimension each pulse is 81 rays, by the grid rule the
    // docstring gives.
    m.def("simulate_lidar_cpu", &simulate_lidar_cpu, py::arg("scene"), py::arg("pulse_origins"),
          py::arg("pulse_directions"), py::arg("num_pulses"), py::arg("beam_half_angle_rad") = 5e-4f,
          py::arg("beam_samples_per_dim") = 10, py::arg("pulse_energy") = 1.0f, py::arg("sensor_area") = 0.1f,
          py::arg("range_resolution") = 0.15f, py::arg("min_range") = 0.0f, py::arg("max_range") = 100.0f,
          py::arg("num_wavelengths") = 1, py::arg("pulse_fwhm_ns") = 4.0f, py::arg("peak_threshold") = 1e-8f,
          py::arg("max_returns_per_pulse") = 5, py::arg("direct_mode") = false,
          "Simulate num_pulses LiDAR pulses from pulse_origins toward pulse_directions (3 floats per pulse, "
          "flattened). Each pulse is a beam of half angle beam_half_angle_rad, traced along the points of an "
          "(n+1) x (n+1) grid over [-1, 1]^2 (n = beam_samples_per_dim) that lie in the unit disc (none: the "
          "central ray alone): 81 rays for 10, 5 for 2, 4 for 3, not n^2 (docs/lidar.md gives the rule). Echoes "
          "are binned every "
          "range_resolution m over [min_range, max_range] (a run that no pulse can echo within warns) and "
          "returns are the peaks above peak_threshold of the waveform smoothed by a pulse of pulse_fwhm_ns. "
          "Returns a dict: \"waveform\" (num_pulses, num_bins, num_wavelengths), \"points\" (num_returns, 8: x, "
          "y, z, intensity, return number from 1, returns of its pulse, range, pulse index), \"num_bins\", "
          "\"num_returns\". A return's intensity is the smoothed waveform at its peak bin summed over the "
          "wavelengths. direct_mode records the first hit of each pulse's central ray instead, with intensity "
          "rho E A cos / (pi r^2) and no waveform (docs/lidar.md). Pulses are traced through the scene as built: a "
          "periodic tile (set_repetitive) is not repeated for them, and a run on a scene with one warns.");
}

} // namespace dorv::module
