// Simulator.simulate_lidar: pulse arrays in, the LiDAR result as a dict out, shaped as the
// CPU backend's simulate_lidar_cpu shapes it.
#include "optix/bindings_lidar.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include "common/lidar_math.h"
#include "module/interruptible.h"
#include "module/conversions.h"
#include "module/lidar_range_warning.h"
#include "module/tile_warning.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The pulses' x, y, z copied for the device upload, after the shared length check.
std::vector<float> pulse_copy(const CFloatArray& array, const char* name, int num_pulses) {
    // pulse_floats runs the shared length check against num_pulses, and the copy takes exactly
    // pulse_float_count(num_pulses) floats from the first one it returns.
    const float* first = pulse_floats(array, name, num_pulses);
    return std::vector<float>(first, first + pulse_float_count(num_pulses));
}

// The pulse arrays are checked against num_pulses and copied before any warning or run. The scalar
// arguments pass unchanged into the launch parameters.
py::dict simulate_lidar(Simulator& sim, SceneManager* scene, const CFloatArray& pulse_origins,
                        const CFloatArray& pulse_directions, int num_pulses, float beam_half_angle_rad,
                        int beam_samples_per_dim, float pulse_energy, float sensor_area, float range_resolution,
                        float min_range, float max_range, int num_wavelengths, float pulse_fwhm_ns,
                        float peak_threshold, int max_returns_per_pulse, bool direct_mode) {
    // None passes the conversion of a bound object; refused as the other runs refuse it.
    if (scene == nullptr)
        throw std::runtime_error("");
    // Starts from a default-constructed LiDARLaunchParams, the same object def_simulate_lidar
    // reads its Python defaults from. Each field is then overwritten with the caller's value.
    Simulator::LiDARLaunchParams params;
    // An array that fails the shared length check stops the call here, before the scene is looked
    // at or the device run starts.
    params.pulse_origins = pulse_copy(pulse_origins, "pulse_origins", num_pulses);
    params.pulse_directions = pulse_copy(pulse_directions, "pulse_directions", num_pulses);
    params.num_pulses = num_pulses;
    params.beam_half_angle_rad = beam_half_angle_rad;
    params.beam_samples_per_dim = beam_samples_per_dim;
    params.pulse_energy = pulse_energy;
    params.sensor_area = sensor_area;
    params.range_resolution = range_resolution;
    params.min_range = min_range;
    params.max_range = max_range;
    params.num_wavelengths = num_wavelengths;
    params.pulse_fwhm_ns = pulse_fwhm_ns;
    params.peak_threshold = peak_threshold;
    params.max_returns_per_pulse = max_returns_per_pulse;
    params.direct_mode = direct_mode;
    // Both warnings read the scene's tile and bounds, so they are issued only for a built scene.
    // An unbuilt scene goes to the run without them.
    if (scene->is_built()) {
        warn_if_lidar_over_tile(*scene, "simulate_lidar");
        // The check reads the copied origins rather than the Python array, so it sees exactly the
        // values that go to the device.
        warn_if_pulses_out_of_range(*scene, scene->scene_bounds(), params.pulse_origins.data(), num_pulses,
                                    min_range, max_range, "simulate_lidar");
    }
    backend::LiDARResult result;
    // The lambda captures by reference, so result holds the simulator's output only once that call
    // has returned inside run_interruptible.
    run_interruptible([&] { result = sim.simulate_lidar(*scene, params); });

    py::dict out;
    // Direct mode bins nothing: the waveform keeps its pulse and wavelength axes with no bins.
    const py::ssize_t bins = direct_mode ? 0 : result.num_bins;
    // The waveform becomes a (num_pulses, bins, num_wavelengths) array. For example, 100 pulses,
    // 512 bins and 2 wavelengths give (100, 512, 2), and in direct mode (100, 0, 2).
    out["waveform"] = adopt_as_numpy(std::move(result.waveform), {num_pulses, bins, num_wavelengths});
    // points has one row per return and lidar::kReturnStride columns, so its row count follows
    // num_returns, not num_pulses.
    out["points"] = to_numpy(result.points, {py::ssize_t(result.num_returns), lidar::kReturnStride});
    // num_bins is reported as the run returned it, even in direct mode, where the waveform's bin
    // axis is 0.
    out["num_bins"] = result.num_bins;
    out["num_returns"] = result.num_returns;
    return out;
}

} // namespace

// Each keyword default is taken from a fresh LiDARLaunchParams, so the Python defaults follow the
// struct's initialisers. Only scene, the two pulse arrays and num_pulses must be given.
void def_simulate_lidar(py::class_<Simulator, std::unique_ptr<Simulator>>& cls) {
    const Simulator::LiDARLaunchParams fresh;
    cls.def("simulate_lidar", &simulate_lidar, py::arg("scene"), py::arg("pulse_origins"),
            py::arg("pulse_directions"), py::arg("num_pulses"),
            py::arg("beam_half_angle_rad") = fresh.beam_half_angle_rad,
            py::arg("beam_samples_per_dim") = fresh.beam_samples_per_dim, py::arg("pulse_energy") = fresh.pulse_energy,
            py::arg("sensor_area") = fresh.sensor_area, py::arg("range_resolution") = fresh.range_resolution,
            py::arg("min_range") = fresh.min_range, py::arg("max_range") = fresh.max_range,
            py::arg("num_wavelengths") = fresh.num_wavelengths, py::arg("pulse_fwhm_ns") = fresh.pulse_fwhm_ns,
            py::arg("peak_threshold") = fresh.peak_threshold,
            py::arg("max_returns_per_pulse") = fresh.max_returns_per_pulse, py::arg("direct_mode") = fresh.direct_mode,
            "The LiDAR run of simulate_lidar_cpu on scene: same arguments, same dict (\"waveform\", \"points\", "
            "\"num_bins\", \"num_returns\"). See help(simulate_lidar_cpu) and docs/lidar.md.");
}

} // namespace dorv::module
