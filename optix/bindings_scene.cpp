// Python class SceneManager: converts arguments, calls one operation of the OptiX scene manager,
// converts the result back. Registered right after OptiXContext.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/validation.h"
#include "module/conversions.h"
#include "module/int_arrays.h"
#include "module/interruptible.h"
#include "module/construction_guard.h"
#include "module/registration.h"
#include "module/scene_methods.h"
#include "optix/scene_manager.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using FloatArray = py::array_t<float, py::array::forcecast>;
using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using StridedFloatArgument = UnconvertedArray<float, py::array::forcecast>;
using Bounds = std::tuple<std::tuple<float, float, float>, std::tuple<float, float, float>>;

// A C-contiguous array viewed as one-dimensional: another rank raises the fixed ValueError.
template <typename T>
std::vector<T> one_dimensional(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    // unchecked<1>() gives a view without bounds checks, so the rank must already be one; the
    // c_style flag makes the storage contiguous, which is what lets the elements be read as a
    // plain pointer range.
    const auto view = array.template unchecked<1>();
    // Copies exactly shape(0) elements starting at the first one, so a zero-length array gives an
    // empty vector.
    return std::vector<T>(view.data(0), view.data(0) + view.shape(0));
}

// All three shapes are tested on the raw, unconverted arrays before any conversion runs, so any
// wrong shape among vertices, normals or indices raises the one shared ValueError before float
// conversion starts.
int add_mesh(SceneManager& scene, const StridedFloatArgument& vertices, const StridedFloatArgument& normals,
             const Int32Array<"indices">& indices, int material_id) {
    if (!has_rows_of(indices, 3) || !has_rows_of(normals.raw, 3) || !has_rows_of(vertices.raw, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    // Only after the shape test are the float arguments converted, each passed its own argument
    // name, then split into rows of three; the scene's mesh id is returned unchanged to Python.
    return scene.add_mesh(rows_of_three<float3>(vertices.converted("vertices")),
                          rows_of_three<float3>(normals.converted("normals")), rows_of_three<int3>(indices),
                          material_id);
}

// forcecast lets float64 or integer input arrive as float32; values_of gives the elements to the
// scene manager, which replaces the whole parameter array with them.
void upload_spectral_params(SceneManager& scene, const FloatArray& values) {
    scene.upload_spectral_params(values_of(values));
}

// The offset and the length are passed on unchecked; whether offset plus the number of values
// stays inside the uploaded array is left to the scene manager.
void update_spectral_params(SceneManager& scene, int offset, const FloatArray& values) {
    scene.update_spectral_params(offset, values_of(values));
}

// The first four arrays run in parallel, one entry per medium, while material_medium_ids has one
// entry per material; each goes through one_dimensional, so a two-dimensional array is refused
// before the scene sees any of them.
void set_optical_turbid_media(SceneManager& scene, const CFloatArray& leaf_area_density,
                              const CInt32Array<"leaf_angle_types">& leaf_angle_types,
                              const CInt32Array<"orientations">& orientations,
                              const CFloatArray& leaf_characteristic_lengths,
                              const CInt32Array<"material_medium_ids">& material_medium_ids) {
    scene.set_optical_turbid_media(one_dimensional(leaf_area_density), one_dimensional(leaf_angle_types),
                                   one_dimensional(orientations), one_dimensional(leaf_characteristic_lengths),
                                   one_dimensional(material_medium_ids));
}

// Builds a Python list rather than a numpy array, one int per material in the scene's order.
py::list material_medium_ids(const SceneManager& scene) {
    py::list ids;
    // Entries of -1, which mark a material enclosing no medium, are copied unchanged.
    for (const int id : scene.material_medium_ids)
        ids.append(id);
    return ids;
}

// Reads the box the scene manager holds and nests it as (min corner, max corner), each corner an
// (x, y, z) tuple.
Bounds aabb(const SceneManager& scene) {
    const SceneBox& b = scene.scene_bounds();
    return {{b.x_min, b.y_min, b.z_min}, {b.x_max, b.y_max, b.z_max}};
}

// Wraps a host vector as a one-dimensional numpy array of the same length.
template <typename T>
py::array_t<T> vector_array(const std::vector<T>& values) {
    // The size is cast to the signed py::ssize_t that numpy shapes use.
    return to_numpy(values, {static_cast<py::ssize_t>(values.size())});
}

// One offset per instance: the running sum of primitive counts, which tells where each instance's
// primitives begin in the per-primitive arrays.
py::array_t<int> get_instance_primitive_offsets(const SceneManager& scene) {
    return vector_array(scene.instance_prim_offsets);
}

// Per-primitive areas in the scene's primitive order, the same order the temperature and
// emissivity setters expect.
py::array_t<float> get_primitive_areas(const SceneManager& scene) { return vector_array(scene.primitive_areas); }

// Unlike its neighbours this passes no shape, so to_numpy's overload for the normals container
// decides the layout.
py::array_t<float> get_primitive_normals(const SceneManager& scene) { return to_numpy(scene.primitive_normals); }

// The material IDs are put together by the scene when this is called, from instance and mesh data,
// and are then wrapped as a one-dimensional array.
py::array_t<int> get_primitive_mat_ids(const SceneManager& scene) {
    return vector_array(scene.materialize_primitive_mat_ids());
}

// Returns the host-side copy that set_primitive_temperatures stored.
py::array_t<float> get_primitive_temperatures(const SceneManager& scene) {
    return vector_array(scene.primitive_temperatures());
}

// Unlike one_dimensional, which fixes a ValueError, this raises a RuntimeError carrying the
// caller's message for any rank other than one. For example an (N, 1) array is refused even though
// it holds N values.
std::vector<float> one_dimensional_floats(const FloatArray& values, const char* message) {
    if (values.ndim() != 1)
        throw std::runtime_error(message);
    return values_of(values);
}

// Whether the length matches n_primitives() and the values are valid is left to the scene manager;
// this step only enforces the rank.
void set_primitive_temperatures(SceneManager& scene, const FloatArray& temperatures) {
    scene.set_primitive_temperatures(one_dimensional_floats(temperatures, "temperatures must be 1D"));
}

// Same rank test as for temperatures; an empty one-dimensional array passes here and, as the
// docstring states, clears the emissivities.
void set_primitive_emissivities(SceneManager& scene, const FloatArray& emissivities) {
    scene.set_primitive_emissivities(one_dimensional_floats(emissivities, "emissivities must be 1D"));
}

// all_elements is used instead of one_dimensional, so no rank test happens here; each array is
// taken whole in C order.
void set_instance_turbid_thermal_state(SceneManager& scene, const CFloatArray& temperature_sunlit,
                                       const CFloatArray& temperature_shaded, const CFloatArray& sunlit_fraction,
                                       const CFloatArray& emissivity) {
    scene.set_instance_turbid_thermal_state(all_elements(temperature_sunlit), all_elements(temperature_shaded),
                                            all_elements(sunlit_fraction), all_elements(emissivity));
}

// Band-major layout: band b of primitive p sits at b * n_primitives + p. For example, with 2 bands
// and 3 primitives there are 6 floats, and band 1 of primitive 1 is at index 4.
void set_primitive_sif_spectra(SceneManager& scene, const CFloatArray& spectra, int n_sif_bands) {
    scene.set_primitive_sif_spectra(all_elements(spectra), n_sif_bands);
}

// Same band-major layout, with num_instances taking the place of n_primitives.
void set_instance_sif_spectra(SceneManager& scene, const CFloatArray& spectra, int n_sif_bands) {
    scene.set_instance_sif_spectra(all_elements(spectra), n_sif_bands);
}

// Every array is flattened and passed in the order declared, followed by the five integer sizes;
// their lengths are not compared here.
void set_instance_sif_source_fields(SceneManager& scene, const CFloatArray& spatial_spectra,
                                    const CFloatArray& orientation_spectra, const CFloatArray& joint_spectra,
                                    const CFloatArray& direct_joint_spectra, const CFloatArray& bounds_min,
                                    const CFloatArray& bounds_max, const CInt32Array<"grid_dims">& grid_dims, int n_sif_bands,
                                    int spatial_cell_stride, int orientation_theta_bins, int orientation_phi_bins) {
    scene.set_instance_sif_source_fields(all_elements(spatial_spectra), all_elements(orientation_spectra),
                                         all_elements(joint_spectra), all_elements(direct_joint_spectra),
                                         all_elements(bounds_min), all_elements(bounds_max), all_elements(grid_dims),
                                         n_sif_bands, spatial_cell_stride, orientation_theta_bins,
                                         orientation_phi_bins);
}

// A None context passes the conversion and is refused here with the bare RuntimeError of a
// missing bound object (a reference-cast error would only make pybind11 try other overloads).
std::unique_ptr<SceneManager> make_scene_manager(OptiXContext* context) {
    // The conversion of an OptiXContext argument lets None through as a null pointer, so this test
    // is what refuses it.
    if (context == nullptr)
        throw std::runtime_error("");
    // The scene manager is built on the dereferenced context; keep_alive<1, 2> in the registration
    // keeps the Python context object alive as long as this scene.
    return std::make_unique<SceneManager>(*context);
}

} // namespace

// Device work is bound through device_call and most read-only queries through
// scene_calls::guarded, which is given the Python method name; the clear_* methods,
// clear_for_reuse and the SoA and SIF-only switches are bound to the member directly, without
// either wrapper.
void register_optix_scene_manager(py::module_& m) {
    using S = SceneManager;
    // The unique_ptr holder gives Python sole ownership of each SceneManager built by
    // make_scene_manager.
    auto cls = py::class_<S, std::unique_ptr<S>>(m, "SceneManager",
                                                 "A scene on an OptiX (CUDA) device, for the runs of Simulator. "
                                                 "Built like EmbreeSceneManager; see docs/optix.md.")
        .def(py::init(&make_scene_manager), py::arg("context"), py::keep_alive<1, 2>(),
             "A scene on context's device.")
        .def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
             py::arg("material_id") = 0,
             "Add a triangle mesh: vertices (N, 3) float32 (m), normals (N, 3) one per vertex or (0, 3) for "
             "none, indices (M, 3) int32, material_id the material of every triangle. Returns the mesh id.");
    // def_scene_methods defines the listed methods by name through scene_calls; the instance
    // methods come right after add_mesh, in this group.
    scene_calls::def_scene_methods<S>(cls, {"add_instance", "add_instance_xform", "add_instances_xform",
                                            "update_instance_transform"});
    // refit_ias and refit_instances bind the same member, so they are one operation under two
    // names.
    cls.def("refit_ias", &device_call<&S::refit_ias, S>,
            "Apply moved instance transforms to the built scene without rebuilding it; instances or meshes added "
            "since build() need build().")
        .def("refit_instances", &device_call<&S::refit_ias, S>, "Same as refit_ias.");
    // The band count is set through the shared definitions, between the refit methods and the
    // reuse methods.
    scene_calls::def_scene_methods<S>(cls, {"set_num_bands"});
    // clear_for_reuse must come before build_reuse_gas: the former drops materials, parameters and
    // lights, and the latter uploads the new ones. build_reuse_geometry and has_meshes are
    // aliases, and has_meshes reports device meshes, so it is false until a build has run.
    cls.def("clear_for_reuse", &S::clear_for_reuse,
            "Drop materials, spectral parameters, sun and skies, keeping meshes, instances and device meshes; "
            "build_reuse_gas() makes the scene usable again.")
        .def("build_reuse_gas", &device_call<&S::build_reuse_gas, S>,
             "After clear_for_reuse, upload the new materials and sun and mark the scene built, reusing the "
             "device meshes and structures of the last build(); a geometry change since then still needs build() "
             "(or refit_ias() for moved instances).")
        .def("build_reuse_geometry", &device_call<&S::build_reuse_gas, S>, "Same as build_reuse_gas.")
        .def("has_gpu_meshes", scene_calls::guarded<S>("has_gpu_meshes", &S::has_gpu_meshes), "Whether a build has created device meshes.")
        .def("has_meshes", scene_calls::guarded<S>("has_meshes", &S::has_gpu_meshes), "Same as has_gpu_meshes.");
    // Materials are added through the shared definitions; their spectral rows come from the
    // parameter array uploaded just below.
    scene_calls::def_scene_methods<S>(cls, {"add_material"});
    // update_spectral_params writes into the array set by upload_spectral_params, so an upload has
    // to come first.
    cls.def("upload_spectral_params", &upload_spectral_params, py::arg("parameters"),
            "Replace the spectral parameter array (float32, flattened; held in device memory): the rows that "
            "materials, the sun and the skies address by offset.")
        .def("update_spectral_params", &update_spectral_params, py::arg("offset"), py::arg("parameters"),
             "Overwrite the spectral parameters from offset on with parameters (the range must lie inside the "
             "uploaded array).")
        .def("set_optical_turbid_media", &set_optical_turbid_media, py::arg("leaf_area_density"),
             py::arg("leaf_angle_types"), py::arg("orientations"), py::arg("leaf_characteristic_lengths"),
             py::arg("material_medium_ids"),
             "Define turbid media (one entry per medium: leaf area density, leaf angle distribution type, "
             "orientation, leaf size) and which medium each material's closed meshes enclose "
             "(material_medium_ids, -1 for none).")
        .def("num_optical_turbid_media", scene_calls::guarded<S>("num_optical_turbid_media", &S::num_optical_turbid_media), "The number of turbid media set.")
        .def("material_medium_ids", scene_calls::guarded<S>("material_medium_ids", &material_medium_ids), "The medium of each material as set (-1: none).");
    // Emitter, sensor and sky setters are all defined through the shared table in one call.
    scene_calls::def_scene_methods<S>(cls, {"set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
                                            "set_directional_sky", "set_hw_sky", "set_repetitive"});
    // build runs through device_call, like the refit and reuse paths; it is the step that makes
    // is_built and the build-time queries below meaningful.
    cls.def("build", &device_call<&S::build, S>,
            "Build the device meshes and acceleration structures; every run needs a built scene. A scene without "
            "instances places every mesh once, untransformed.");
    // is_built comes from the shared definitions.
    scene_calls::def_scene_methods<S>(cls, {"is_built"});
    // total_triangles counts placed instances, so a mesh used by two instances counts twice.
    cls.def("total_triangles", scene_calls::guarded<S>("total_triangles", &S::total_triangles), "The triangles of all placed instances.");
    // Instance count and height extremes come from the shared definitions.
    scene_calls::def_scene_methods<S>(cls, {"num_instances", "max_height", "min_height"});
    // The aabb wrapper goes through guarded like the other queries, with its own Python name.
    cls.def("aabb", scene_calls::guarded<S>("aabb", &aabb), "The box of the placed meshes at the last build: ((x, y, z) min, (x, y, z) max), m.");
    // The measurement plane and thermal mode setters come from the shared definitions, just before
    // the per-primitive data methods that thermal mode relies on.
    scene_calls::def_scene_methods<S>(cls, {"set_measurement_plane", "set_thermal_mode"});
    // The per-primitive setters below take arrays whose length is n_primitives(), which is only
    // known after a build with the SoA filled, so this switch has to be set before build().
    cls.def("set_populate_primitive_soa", &S::set_populate_primitive_soa, py::arg("enabled"),
             "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
             "RRT-based paths.")
        .def("is_populate_primitive_soa", scene_calls::guarded<S>("is_populate_primitive_soa", &S::is_populate_primitive_soa),
             "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
             "enabled or implied by thermal/SIF mode).")
        .def("n_primitives", scene_calls::guarded<S>("n_primitives", &S::n_primitives), "Total triangle count across all instances (after build).")
        .def("get_instance_primitive_offsets", scene_calls::guarded<S>("get_instance_primitive_offsets", &get_instance_primitive_offsets),
             "Return the primitive prefix sum for each backend instance.")
        .def("get_primitive_areas", scene_calls::guarded<S>("get_primitive_areas", &get_primitive_areas), "Return per-primitive areas (m\u00b2) as a numpy array.")
        .def("get_primitive_normals", scene_calls::guarded<S>("get_primitive_normals", &get_primitive_normals), "Return world-space per-primitive unit normals.")
        .def("get_primitive_mat_ids", scene_calls::guarded<S>("get_primitive_mat_ids", &get_primitive_mat_ids),
             "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh "
             "metadata).")
        .def("set_primitive_temperatures", &set_primitive_temperatures, py::arg("temperatures"),
             "Upload per-primitive temperatures (K, each finite and at least 0). Length must equal n_primitives(). "
             "Closesthit thermal mode reads these in preference to mat.params[2..4] when set.")
        .def("clear_primitive_temperatures", &S::clear_primitive_temperatures,
             "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4]).")
        .def("get_primitive_temperatures", scene_calls::guarded<S>("get_primitive_temperatures", &get_primitive_temperatures),
             "Return host-side per-primitive temperatures (mostly for testing).")
        .def("set_primitive_emissivities", &set_primitive_emissivities, py::arg("emissivities"),
             "Upload per-primitive longwave emissivities, each in [0, 1]. Length must equal n_primitives(); an "
             "empty array clears them. Used by the EB reverse-RT kernel for \u03b5 in the Lambertian emission "
             "term \u03b5 \u03c3 T\u2074 / \u03c0.")
        .def("clear_primitive_emissivities", &S::clear_primitive_emissivities,
             "Clear the per-primitive emissivity override.")
        .def("set_instance_turbid_thermal_state", &set_instance_turbid_thermal_state, py::arg("temperature_sunlit"),
             py::arg("temperature_shaded"), py::arg("sunlit_fraction"), py::arg("emissivity"),
             "Upload conditional TurbidBoundary thermal state by instance.")
        .def("clear_instance_turbid_thermal_state", &S::clear_instance_turbid_thermal_state,
             "Drop the per-instance turbid thermal state.")
        .def("set_primitive_sif_spectra", &set_primitive_sif_spectra, py::arg("spectra"), py::arg("n_sif_bands"),
             "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA "
             "(band-major), finite. In SIF-only mode the backward kernel emits SIF from each hit primitive; "
             "n_sif_bands must then equal the scene's band count.")
        .def("clear_primitive_sif_spectra", &S::clear_primitive_sif_spectra,
             "Clear the per-primitive SIF emission spectra.")
        .def("set_instance_sif_spectra", &set_instance_sif_spectra, py::arg("spectra"), py::arg("n_sif_bands"),
             "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances].")
        .def("clear_instance_sif_spectra", &S::clear_instance_sif_spectra,
             "Drop the per-instance turbid fluorescence spectra.")
        .def("set_instance_sif_source_fields", &set_instance_sif_source_fields, py::arg("spatial_spectra"),
             py::arg("orientation_spectra"), py::arg("joint_spectra"), py::arg("direct_joint_spectra"),
             py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"), py::arg("n_sif_bands"),
             py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"), py::arg("orientation_phi_bins"),
             "Upload per-instance turbid fluorescence source fields: spectra over a grid of grid_dims cells "
             "between bounds_min and bounds_max and over orientation_theta_bins x orientation_phi_bins "
             "directions, n_sif_bands each.")
        .def("clear_instance_sif_source_fields", &S::clear_instance_sif_source_fields,
             "Drop the per-instance fluorescence source fields.");
    // Per-instance triangle counts come from the shared definitions.
    scene_calls::def_scene_methods<S>(cls, {"instance_triangle_counts"});
    // A plain boolean switch, bound directly; the docstring for set_primitive_sif_spectra ties the
    // band count to the scene when this mode is on.
    cls.def("set_sif_only_mode", &S::set_sif_only_mode, py::arg("enabled"),
             "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses "
             "optical reflectance (BSDF/NEE/sky).");
    // Runs once every method of the class has been defined.
    refuse_incomplete_objects(cls);
}

} // namespace dorv::module
