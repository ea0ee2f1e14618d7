// Python class Simulator: converts the arguments of each run, calls the simulator and returns
// new numpy arrays. Registered after SceneManager and before device_info.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/construction_guard.h"
#include "module/conversions.h"
#include "module/interruptible.h"
#include "module/light_warnings.h"
#include "module/progress.h"
#include "module/registration.h"
#include "module/thermal_warning.h"
#include "module/tile_warning.h"
#include "module/view_directions.h"
#include "optix/bindings_energy_balance.h"
#include "optix/bindings_lidar.h"
#include "optix/bindings_microwave.h"
#include "optix/simulator.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using FloatArray = py::array_t<float, py::array::forcecast>;

// None passes the conversion of a bound object and is refused here with the bare RuntimeError of
// a missing object, as the scene manager's constructor refuses a None context.
template <typename T>
T& bound(T* object) {
    // Without this test a None scene or context would be dereferenced as a null pointer.
    if (object == nullptr)
        throw std::runtime_error("");
    return *object;
}

// Per material, whether it is a turbid medium's whose leaves emit at their instance's thermal
// state (set for every instance or none) rather than at the material's temperature.
std::vector<bool> turbid_leaves_with_thermal_state(const SceneManager& scene) {
    // One flag per material, all false to start; the size follows material_medium_ids, which holds
    // one entry per material.
    std::vector<bool> warm(scene.material_medium_ids.size(), false);
    // A count above zero means every instance has thermal state, so each material that encloses a
    // medium (id >= 0) is flagged. For example, ids {-1, 0, 2} with 3 thermal instances give
    // {false, true, true}; with 0 instances they give all false.
    if (scene.turbid_thermal_instances > 0)
        for (std::size_t id = 0; id < warm.size(); ++id)
            warm[id] = scene.material_medium_ids[id] >= 0;
    return warm;
}

// All warnings are raised before the run, and the scene data is read before it as well, so the
// output shape comes from the sensor and band count in force when the run starts.
py::array_t<float> simulate(Simulator& sim, SceneManager* scene_arg, int spp, int max_depth, const py::object& progress) {
    SceneManager& scene = bound(scene_arg);
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "simulate");
    const SceneData sd = scene.get_scene_data();
    const ProgressCallback report = wrap_progress(progress);
    // The scene's own band count and thermal mode are passed on, whereas the flux and forward runs
    // pass the caller's num_bands.
    warn_if_materials_create_energy(scene, scene.num_bands(), "simulate", scene.thermal_mode());
    warn_if_thermal_image_unclosed(scene, "simulate", turbid_leaves_with_thermal_state(scene));
    warn_if_nothing_lights(scene, "simulate");
    std::vector<float> film;
    // film is assigned inside the interruptible call and wrapped only after it returns.
    run_interruptible([&] { film = sim.simulate(scene, spp, max_depth, report); });
    // Row-major (height, width, bands), for example a 4x3 sensor with 2 bands gives 24 floats.
    return to_numpy(film, {sd.sensor.height, sd.sensor.width, sd.num_bands});
}

// num_bands is the caller's value and fixes every output shape, independent of the scene's own
// band count.
py::dict simulate_flux(Simulator& sim, SceneManager* scene_arg, int nx, int ny, std::int64_t num_photons, int num_bands,
                       float prob_sun, int max_bounces, int max_depth, int rr_depth, bool decompose,
                       const py::object& progress) {
    SceneManager& scene = bound(scene_arg);
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "simulate_flux");
    Simulator::FluxParams params;
    params.nx = nx;
    params.ny = ny;
    params.num_photons = num_photons;
    params.prob_sun = prob_sun;
    params.max_bounces = max_bounces;
    params.max_depth = max_depth;
    params.rr_depth = rr_depth;
    params.decompose = decompose;
    params.num_bands = num_bands;
    params.progress = wrap_progress(progress);
    warn_if_thermal_mode_unread(scene, "simulate_flux");
    warn_if_materials_create_energy(scene, num_bands, "simulate_flux");
    warn_if_no_photon_lights(scene, num_bands, prob_sun, "simulate_flux");
    warn_if_sun_too_low_for_photons(scene, prob_sun, "simulate_flux");
    std::vector<float> down, up, direct, diffuse;
    run_interruptible([&] {
        // Passing null for direct and diffuse when decompose is off tells the run to skip those
        // maps; down and up are always filled.
        sim.simulate_flux(scene, params, down, up, decompose ? &direct : nullptr, decompose ? &diffuse : nullptr);
    });

    py::dict result;
    // Each map is (ny, nx, num_bands): for example nx 2, ny 3 and 4 bands need 24 floats.
    result["downwelling"] = to_numpy(down, {ny, nx, num_bands});
    result["upwelling"] = to_numpy(up, {ny, nx, num_bands});
    if (decompose) {
        result["downwelling_direct"] = to_numpy(direct, {ny, nx, num_bands});
        result["downwelling_diffuse"] = to_numpy(diffuse, {ny, nx, num_bands});
    }
    return result;
}

py::dict simulate_forward(Simulator& sim, SceneManager* scene_arg, int nx, int ny, const FloatArray& layer_heights,
                          std::int64_t num_photons, int num_bands, bool per_leaf, const FloatArray& brf_directions,
                          int num_brf_dirs, float prob_sun, int max_depth, int terrain_instance_id,
                          bool track_incident, bool decompose, const py::object& progress) {
    SceneManager& scene = bound(scene_arg);
    warn_if_scene_outside_tile(scene, scene.scene_bounds(), "simulate_forward");
    Simulator::ForwardParams params;
    params.nx = nx;
    params.ny = ny;
    params.layer_heights = values_of(layer_heights);
    params.num_photons = num_photons;
    params.per_leaf = per_leaf;
    // view_directions_of may change the count, so num_brf_dirs is overwritten before it chooses
    // the brf output and gives its shape.
    ViewDirections views = view_directions_of(brf_directions, num_brf_dirs);
    num_brf_dirs = views.count;
    params.brf_directions = std::move(views.values);
    params.num_brf_dirs = num_brf_dirs;
    params.prob_sun = prob_sun;
    params.decompose = decompose;
    params.max_depth = max_depth;
    params.terrain_instance_id = terrain_instance_id;
    params.num_bands = num_bands;
    params.progress = wrap_progress(progress);
    warn_if_thermal_mode_unread(scene, "simulate_forward");
    warn_if_materials_create_energy(scene, num_bands, "simulate_forward");
    warn_if_no_photon_lights(scene, num_bands, prob_sun, "simulate_forward");
    warn_if_sun_too_low_for_photons(scene, prob_sun, "simulate_forward");

    // Each optional output is requested by passing a pointer only when its feature is on; escaped
    // is always requested.
    std::vector<float> leaf, brf, albedo, terrain, escaped, incident, grid_direct, grid_diffuse;
    std::vector<float> grid;
    run_interruptible([&] {
        grid = sim.simulate_forward(scene, params, per_leaf ? &leaf : nullptr, num_brf_dirs > 0 ? &brf : nullptr,
                                    num_brf_dirs > 0 ? &albedo : nullptr,
                                    terrain_instance_id >= 0 ? &terrain : nullptr, &escaped,
                                    track_incident ? &incident : nullptr, decompose ? &grid_direct : nullptr,
                                    decompose ? &grid_diffuse : nullptr);
    });

    // layer_heights are layer boundaries, so the layer count is one less: for example 4 heights
    // give 3 layers.
    const auto nz = static_cast<py::ssize_t>(params.layer_heights.size()) - 1;
    py::dict result;
    result["grid"] = to_numpy(grid, {nz, ny, nx, num_bands});
    if (decompose) {
        result["grid_direct"] = to_numpy(grid_direct, {nz, ny, nx, num_bands});
        result["grid_diffuse"] = to_numpy(grid_diffuse, {nz, ny, nx, num_bands});
    }
    if (per_leaf && !leaf.empty())
        result["leaf"] = to_numpy(leaf, {static_cast<py::ssize_t>(leaf.size()) / num_bands, num_bands});
    if (!brf.empty())
        result["brf"] = to_numpy(brf, {num_brf_dirs, num_bands});
    // A key is added only when the run filled the vector, so a requested output that came back
    // empty is left out of the dict.
    for (auto [key, values] : {std::pair{"albedo", &albedo}, std::pair{"terrain", &terrain},
                               std::pair{"escaped", &escaped}, std::pair{"incident", &incident}})
        if (!values->empty())
            result[key] = to_numpy(*values, {num_bands});
    return result;
}

} // namespace

// The shared no_directions array is captured as the default at definition time and reused by every
// call.
void register_simulator(py::module_& m) {
    // One empty array serves every call that omits brf_directions; no binding writes into it.
    const py::array_t<float> no_directions(0);
    auto cls = py::class_<Simulator, std::unique_ptr<Simulator>>(
                   m, "Simulator",
                   "The OptiX runs: each method takes the SceneManager to run on. Results as the CPU runs "
                   "return them; see docs/optix.md.")
        .def(py::init([](OptiXContext* ctx, std::string ptx_dir) {
                 // The context is dereferenced through bound, so None is refused; keep_alive<1, 2>
                 // keeps the context alive as long as the simulator.
                 return std::make_unique<Simulator>(bound(ctx), std::move(ptx_dir));
             }),
             py::arg("context"), py::arg("ptx_dir"), py::keep_alive<1, 2>(),
             "A simulator on context's device, reading its PTX programs from the directory ptx_dir.")
        .def("init", &Simulator::init_when_idle, "Load the PTX programs and make the main pipeline (the first run does it too).")
        .def("simulate", &simulate, py::arg("scene"), py::arg("spp") = 16, py::arg("max_depth") = 16,
             py::arg("progress") = py::none(),
             "Render scene's camera as simulate_cpu does: spp samples per pixel, paths through at most max_depth "
             "surfaces. Returns float32 (height, width, bands) radiance, the sun row's unit per steradian.")
        .def("simulate_forward", &simulate_forward, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
             py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
             py::arg("per_leaf") = false, py::arg("brf_directions") = no_directions, py::arg("num_brf_dirs") = 0,
             py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
             py::arg("track_incident") = false, py::arg("decompose") = false, py::arg("progress") = py::none(),
             "The forward run of simulate_forward_cpu on scene, same arguments and dict, plus \"escaped\" "
             "(bands), with track_incident \"incident\" (bands), and with decompose \"grid_direct\" and "
             "\"grid_diffuse\" (the grid's direct and diffuse parts).")
        .def("simulate_flux", &simulate_flux, py::arg("scene"), py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
             py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
             py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none(),
             "The flux maps of simulate_flux_cpu on scene: \"downwelling\" (arriving at surfaces, every hit "
             "counted) and \"upwelling\" (leaving each cell after a scattering, toward another cell or out of the "
             "scene), (ny, nx, num_bands) power sums; decompose adds the direct and diffuse downwelling. See "
             "help(simulate_flux_cpu).");
    // The energy balance, lidar and microwave runs are added to this same class before
    // refuse_incomplete_objects is called on it.
    def_energy_balance_runs(cls);
    def_simulate_lidar(cls);
    def_simulate_microwave(cls);
    refuse_incomplete_objects(cls);
}

} // namespace dorv::module
