// Python functions simulate_forward_cpu and simulate_flux_cpu: convert the arguments, run one
// photon tracer on the scene, copy its result into a dict of new float32 arrays.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "cpu/render_flux.h"
#include "cpu/render_forward.h"
#include "module/conversions.h"
#include "module/defaults.h"
#include "module/interruptible.h"
#include "module/light_warnings.h"
#include "module/progress.h"
#include "module/registration.h"
#include "module/tile_warning.h"
#include "module/view_directions.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using embree::EmbreeSceneManager;
using FloatArray = py::array_t<float, py::array::forcecast>;

// Converts the arguments, runs the warnings, runs render_forward, then adds each non-empty output
// to the dict; only "grid" is always present.
py::dict simulate_forward_cpu(EmbreeSceneManager& scene, int nx, int ny, const FloatArray& layer_heights,
                              std::int64_t num_photons, int num_bands, bool per_leaf,
                              const FloatArray& brf_directions, int num_brf_dirs, float prob_sun,
                              int max_depth, int terrain_instance_id, const py::object& progress) {
    warn_if_scene_outside_tile(scene, scene.bounds(), "simulate_forward_cpu");
    // Copied into a std::vector for the tracer; the heights are the nz + 1 layer boundaries, so 4
    // heights give 3 layers.
    const std::vector<float> heights = values_of(layer_heights, "layer_heights");
    // views.values and views.count are what the tracer receives and what shapes "brf" below.
    const ViewDirections views = view_directions_of(brf_directions, num_brf_dirs);
    const ProgressCallback report = wrap_progress(progress);
    warn_if_thermal_mode_unread(scene, "simulate_forward_cpu");
    warn_if_materials_create_energy(scene, num_bands, "simulate_forward_cpu");
    // prob_sun is passed because, per the docstring, the sun takes every photon when there is no
    // sky, prob_sun 0 included.
    warn_if_no_photon_lights(scene, num_bands, prob_sun, "simulate_forward_cpu");
    warn_if_sun_too_low_for_photons(scene, prob_sun, "simulate_forward_cpu");
    backend::ForwardResult r;
    run_interruptible([&] {
        // rr_depth is fixed at 3 for this tracer, while simulate_flux_cpu takes it from Python.
        r = embree::render_forward(scene, nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun, views.values,
                                   views.count, max_depth, /*rr_depth=*/3, /*threads=*/0, report,
                                   terrain_instance_id);
    });

    py::dict result;
    // The shape comes from the result's own nz, ny, nx and bands, not from the arguments, so it
    // follows the grid the tracer built.
    result["grid"] = to_numpy(r.grid, {r.nz, r.ny, r.nx, r.bands});
    // per_leaf alone is not enough: an empty leaf vector is left out of the dict.
    if (per_leaf && !r.leaf.empty())
        result["leaf"] = to_numpy(r.leaf, {static_cast<py::ssize_t>(r.leaf.size()) / num_bands, num_bands});
    // Shaped by views.count, the number of directions handed to the tracer.
    if (!r.brf.empty())
        result["brf"] = to_numpy(r.brf, {views.count, num_bands});
    // albedo and terrain are one value per band, each added only when the tracer filled it (albedo
    // with brf_directions, terrain with a terrain instance, per the docstring).
    if (!r.albedo.empty())
        result["albedo"] = to_numpy(r.albedo, {num_bands});
    if (!r.terrain.empty())
        result["terrain"] = to_numpy(r.terrain, {num_bands});
    return result;
}

// Same flow as simulate_forward_cpu without layer heights or view directions; max_bounces,
// rr_depth and decompose go straight to render_flux.
py::dict simulate_flux_cpu(EmbreeSceneManager& scene, int nx, int ny, std::int64_t num_photons, int num_bands,
                           float prob_sun, int max_bounces, int max_depth, int rr_depth, bool decompose,
                           const py::object& progress) {
    warn_if_scene_outside_tile(scene, scene.bounds(), "simulate_flux_cpu");
    const ProgressCallback report = wrap_progress(progress);
    warn_if_thermal_mode_unread(scene, "simulate_flux_cpu");
    warn_if_materials_create_energy(scene, num_bands, "simulate_flux_cpu");
    warn_if_no_photon_lights(scene, num_bands, prob_sun, "simulate_flux_cpu");
    warn_if_sun_too_low_for_photons(scene, prob_sun, "simulate_flux_cpu");
    backend::FluxResult r;
    run_interruptible([&] {
        // report comes before decompose here, not last as in the Python signature.
        r = embree::render_flux(scene, nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                                /*threads=*/0, report, decompose);
    });

    py::dict result;
    // Both maps are (ny, nx, bands) from the result's own sizes; unlike the forward grid there is
    // no height axis.
    result["downwelling"] = to_numpy(r.downwelling, {r.ny, r.nx, r.bands});
    result["upwelling"] = to_numpy(r.upwelling, {r.ny, r.nx, r.bands});
    // The decomposed maps are read only when decompose is set; otherwise they are left out
    // whatever the tracer holds in them.
    if (decompose) {
        result["downwelling_direct"] = to_numpy(r.downwelling_direct, {r.ny, r.nx, r.bands});
        result["downwelling_diffuse"] = to_numpy(r.downwelling_diffuse, {r.ny, r.nx, r.bands});
    }
    return result;
}

} // namespace

void register_simulate_forward_cpu(py::module_& m) {
    // Defaults: one cell, 10 million photons, one band and no brf_directions, so "brf" and
    // "albedo" are not expected unless directions are given.
    m.def("simulate_forward_cpu", &simulate_forward_cpu, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
          py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
          py::arg("per_leaf") = false, py::arg("brf_directions") = BoundaryDefaults::empty_float_array(),
          py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16,
          py::arg("terrain_instance_id") = -1, py::arg("progress") = py::none(),
          "Trace num_photons photons from the sun (and, with a sky, from the sky with probability 1 - prob_sun; "
          "without one the sun takes every photon, prob_sun 0 included) through the scene. Returns a dict of sums of photon powers (W if the sun row is W m^-2): \"grid\" (nz, ny, nx, "
          "bands), power absorbed in each cell of an nx x ny grid over the tile between the layer_heights "
          "(nz + 1 boundaries, m); \"leaf\" (per triangle, with per_leaf); \"brf\" (directions, bands), radiant "
          "intensity (W/sr) toward each of brf_directions ((N, 3), toward the sensor; num_brf_dirs 0 takes them "
          "all); \"albedo\" (bands), the power leaving upward (only with brf_directions); \"terrain\", the power "
          "absorbed by instance terrain_instance_id (kept out of the grid). max_depth caps scatterings. "
          "Photons are seeded by their index: a run is repeatable. docs/conventions.md turns these into "
          "BRF, albedo and fAPAR.");
}

void register_simulate_flux_cpu(py::module_& m) {
    // Unlike simulate_forward_cpu, nx, ny, num_photons and num_bands have no defaults; max_bounces
    // 0 records every hit, per the docstring.
    m.def("simulate_flux_cpu", &simulate_flux_cpu, py::arg("scene"), py::arg("nx"), py::arg("ny"),
          py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0,
          py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
          py::arg("progress") = py::none(),
          "Trace num_photons photons (from the sky with probability 1 - prob_sun when there is one, else all "
          "from the sun) and map them on an nx x ny grid over the tile. Returns a dict of (ny, nx, "
          "num_bands) sums of photon powers (W if the sun row is W m^-2): \"downwelling\", the power arriving at "
          "surfaces in each cell, every hit of every photon counted; \"upwelling\", the power leaving each cell "
          "after a scattering, toward another cell or out of the scene. Summed, downwelling is not the "
          "incident light and upwelling is not the reflected light, except that with nx = ny = 1 upwelling is "
          "the power leaving the scene (docs/conventions.md). max_bounces: hits recorded per photon (0: all). "
          "decompose adds \"downwelling_direct\" (unscattered sunlight) and \"downwelling_diffuse\". Russian "
          "roulette from scattering rr_depth on; max_depth caps scatterings. Repeatable: photons are seeded "
          "by their index.");
}

} // namespace dorv::module
