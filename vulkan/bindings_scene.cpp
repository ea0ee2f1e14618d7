// Python class VulkanSceneManager: converts arguments, calls one operation of the Vulkan scene
// manager, converts the result back. Registered between VulkanContext and list_vulkan_devices.
#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/ray_validity.h"
#include "common/validation.h"
#include "module/conversions.h"
#include "module/int_arrays.h"
#include "module/interruptible.h"
#include "module/progress.h"
#include "module/construction_guard.h"
#include "module/registration.h"
#include "module/light_warnings.h"
#include "module/thermal_warning.h"
#include "module/tile_warning.h"
#include "module/scene_methods.h"
#include "vulkan/context.h"
#include "vulkan/microwave_wavefront.h"
#include "vulkan/scene_manager.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using vulkan::VulkanContext;
using vulkan::VulkanSceneManager;
using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::forcecast>;
using FloatArgument = UnconvertedArray<float>;
using Bounds = std::tuple<std::tuple<float, float, float>, std::tuple<float, float, float>>;

// Accepts any array of at least one dimension holding exactly 12 floats, so both (12,) and (3, 4)
// pass; forcecast and c_style make the data row-major floats. The returned pointer aims into the
// caller's array and is only valid while that array lives, so it must be used within the same
// call.
const float* transform_of(const CFloatArray& transform) {
    if (transform.ndim() < 1 || transform.size() != 12)
        throw py::value_error("transform must contain 12 floats");
    return transform.data();
}

std::vector<float> floats_of(const py::list& items, std::size_t limit) { return floats_of_list(items, limit); }

// Shapes are checked on the raw arguments before any conversion, so a wrong shape gets this
// message rather than a conversion error. Row counts of vertices and normals are not compared
// here; that is left to scene.add_mesh, whose return value is the mesh id.
int add_mesh(VulkanSceneManager& scene, const FloatArgument& vertices, const FloatArgument& normals,
             const CInt32Array<"indices">& indices, int material_id) {
    if (!has_rows_of(vertices.raw, 3) || !has_rows_of(normals.raw, 3) || !has_rows_of(indices, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    return scene.add_mesh(rows_of_three<float3>(vertices.converted("vertices")),
                          rows_of_three<float3>(normals.converted("normals")), rows_of_three<int3>(indices),
                          material_id);
}

// The 12 floats are read by the scene during this call; transform_of raises before the scene is
// touched if the count is wrong.
int add_instance_xform(VulkanSceneManager& scene, int mesh_id, const CFloatArray& transform) {
    return scene.add_instance(mesh_id, transform_of(transform));
}

// The (N, 12) check runs on the raw argument; the converted array is then C-contiguous, so
// rows.data() holds N consecutive groups of 12 floats and shape(0) gives N.
int add_instances_xform(VulkanSceneManager& scene, int mesh_id, const FloatArgument& transforms) {
    if (!has_rows_of(transforms.raw, 12))
        throw py::value_error("transforms must have shape (N, 12)");
    const CFloatArray rows = transforms.converted("transforms");
    return scene.add_instances_xform(mesh_id, rows.data(), static_cast<std::size_t>(rows.shape(0)));
}

// Same 12-float rule as add_instance_xform; the new transform takes effect in runs only after
// build() or refit_ias().
void update_instance_transform(VulkanSceneManager& scene, int instance_id, const CFloatArray& transform) {
    scene.update_instance_transform(instance_id, transform_of(transform));
}

// Every list item is converted before the material is added, so a bad item adds nothing.
void upload_spectral_params(VulkanSceneManager& scene, const CFloatArray& parameters) {
    // all_elements passes the array flattened, whatever its shape.
    scene.upload_spectral_params(all_elements(parameters));
}

void update_spectral_params(VulkanSceneManager& scene, int offset, const CFloatArray& parameters) {
    // Whether offset plus the element count fits inside the current array is left to the scene.
    scene.update_spectral_params(offset, all_elements(parameters));
}

void set_sensor(VulkanSceneManager& scene, int type, int width, int height, float ortho_w, float ortho_h,
                const FloatArray& camera_transform, float fov, int projection_type, bool terrain_following) {
    // The record is built and checked before anything is set, so an invalid camera raises and
    // leaves both the previous sensor and the terrain-following flag unchanged.
    const SensorData sensor =
        sensor_record(type, width, height, ortho_w, ortho_h, camera_transform, fov, projection_type);
    // The last argument names the parameter in any error message check_sensor raises.
    backend::check_sensor(sensor, fov, "camera_transform");
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

// Reports the bounds as the scene holds them, in metres, as ((min x, y, z), (max x, y, z)).
Bounds aabb(const VulkanSceneManager& scene) {
    const float3 lo = scene.bounds_min(), hi = scene.bounds_max();
    return {{lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}};
}

// Bytes per ray of the nine result columns besides the reflectance.
constexpr std::uint64_t kHitColumnBytes = sizeof(float) + 4 * sizeof(int) + 2 * sizeof(bool) + 2 * sizeof(float3);

// Checks and converts the inputs, checks the memory estimate, allocates every output column, then
// lets scene.trace_batch pull each ray through ray_at and hand each hit back through store. All
// work on the inputs happens before the first allocation, so bad input fails without allocating
// the result.
py::dict trace_closest(VulkanSceneManager& scene, const FloatArgument& origin_argument,
                       const FloatArgument& direction_argument, float t_min, float t_max) {
    // The raw shapes are compared before conversion, so mismatched row counts are caught here;
    // after this check n below is the row count of both arrays.
    if (!has_rows_of(origin_argument.raw, 3) || !has_rows_of(direction_argument.raw, 3) ||
        origin_argument.raw.shape(0) != direction_argument.raw.shape(0))
        throw py::value_error("origins and directions must have matching shape (N, 3)");
    const CFloatArray origins = origin_argument.converted("origins");
    const CFloatArray directions = direction_argument.converted("directions");
    const auto n = static_cast<std::size_t>(origins.shape(0));
    // The converted arrays are contiguous (N, 3) floats, which the code reads as N consecutive
    // float3 values.
    const auto* origin_in = reinterpret_cast<const float3*>(origins.data());
    const auto* direction_in = reinterpret_cast<const float3*>(directions.data());
    // The interval and every origin and direction row are checked before tracing; the names are
    // the ones used in the error messages.
    backend::check_query_interval(t_min, t_max);
    backend::check_query_rows(origin_in, n, "origins");
    backend::check_query_rows(direction_in, n, "directions");
    const auto rows = static_cast<py::ssize_t>(n);
    // Clamped so a negative band count from the scene gives zero reflectance columns; with zero
    // bands the reflectance array is (N, 0) and store writes no reflectance.
    const int bands = std::max(scene.num_bands(), 0);
    // The estimate covers every column plus the reflectance row of each ray and raises with the
    // message naming rays and bands before numpy is asked for the arrays.
    require_memory_for(bytes_of(n, kHitColumnBytes + sizeof(float) * std::uint64_t(bands)),
                       "the hit columns of " + std::to_string(n) + " rays and " + std::to_string(bands) + " bands");
    // numpy leaves these arrays uninitialized; their contents come only from store writing each
    // row.
    py::array_t<float> t(rows), normal({rows, py::ssize_t{3}}), geometric_normal({rows, py::ssize_t{3}});
    py::array_t<int> instance_id(rows), primitive_id(rows), global_primitive_id(rows), material_id(rows);
    py::array_t<bool> hit(rows), is_back_face(rows);
    py::array_t<float> reflectance({rows, py::ssize_t{bands}});
    // One pointer per column, taken once: each mutable_data() call asks numpy again.
    float* t_out = t.mutable_data();
    int* instance_out = instance_id.mutable_data();
    int* primitive_out = primitive_id.mutable_data();
    int* global_out = global_primitive_id.mutable_data();
    int* material_out = material_id.mutable_data();
    bool* hit_out = hit.mutable_data();
    bool* back_out = is_back_face.mutable_data();
    auto* normal_out = reinterpret_cast<float3*>(normal.mutable_data());
    auto* geometric_out = reinterpret_cast<float3*>(geometric_normal.mutable_data());
    float* reflectance_out = reflectance.mutable_data();
    // Builds ray i on demand from the two input rows, with the same [t_min, t_max] interval for
    // every ray.
    auto ray_at = [&](std::size_t i) {
        backend::Ray ray;
        ray.origin = origin_in[i];
        ray.direction = direction_in[i];
        ray.t_min = t_min;
        ray.t_max = t_max;
        return ray;
    };
    // Writes row i of every column; reflectance is one flat (N, bands) array, so row i starts at i
    // * bands, e.g. ray 5 with 3 bands starts at index 15.
    auto store = [&](std::size_t i, const backend::HitRecord& h) {
        t_out[i] = h.t;
        instance_out[i] = h.instance_id;
        primitive_out[i] = h.primitive_id;
        global_out[i] = h.global_primitive_id;
        hit_out[i] = h.hit;
        back_out[i] = h.is_back_face;
        normal_out[i] = h.normal;
        geometric_out[i] = h.geometric_normal;
        material_out[i] = h.material_id;
        // Reflectance is looked up only for a hit and only when there are bands, by material and
        // by which face was hit; a miss keeps a null pointer.
        const float* rho = h.hit && bands > 0 ? scene.lidar_reflectance(h.material_id, h.is_back_face, bands) : nullptr;
        float* row = reflectance_out + i * static_cast<std::size_t>(bands);
        // A null rho fills the row with zeros, which is how a miss gets reflectance 0.
        for (int b = 0; b < bands; ++b)
            row[b] = rho != nullptr ? rho[b] : 0.0f;
    };
    // The lambdas capture the locals by reference, which stay alive because the run finishes
    // before this function returns.
    run_interruptible([&] { scene.trace_batch(n, ray_at, store); });
    // The dict keys are the column names the docstring promises, one entry per array allocated
    // above.
    py::dict result;
    result["t"] = t;
    result["instance_id"] = instance_id;
    result["primitive_id"] = primitive_id;
    result["global_primitive_id"] = global_primitive_id;
    result["hit"] = hit;
    result["is_back_face"] = is_back_face;
    result["normal"] = normal;
    result["geometric_normal"] = geometric_normal;
    result["material_id"] = material_id;
    result["reflectance"] = reflectance;
    return result;
}

// The box as the last build left it, for the tile warning of the runs.
SceneBox box_of(const VulkanSceneManager& scene) { return box_between(scene.bounds_min(), scene.bounds_max()); }

// The four warnings only warn; the render runs regardless, and the flat image is returned shaped
// (height, width, bands) from the dimensions in the result.
py::array_t<float> simulate_backward(VulkanSceneManager& scene, int spp, int max_depth) {
    warn_if_scene_outside_tile(scene, box_of(scene), "simulate_backward");
    warn_if_materials_create_energy(scene, scene.num_bands(), "simulate_backward", scene.thermal_mode());
    warn_if_thermal_image_unclosed(scene, "simulate_backward");
    warn_if_nothing_lights(scene, "simulate_backward");
    backend::ImageResult result;
    run_interruptible([&] { result = scene.simulate_backward(spp, max_depth); });
    return to_numpy(result.image, {result.height, result.width, result.bands});
}

// Copies array.size() elements from the start of the data, which matches the array only because
// every caller passes a contiguous C-style array.
template <typename T, typename Array>
std::vector<T> all_values(const Array& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

// Copies every table into one request and runs it; only origins and directions have their shapes
// checked here, the other tables are passed on flat and as given.
py::array_t<float> run_microwave_wavefront(
    VulkanSceneManager& scene, bool active_mode, int max_depth, float air_temperature, float atmosphere_tau,
    int soil_count, int vegetation_count, int trunk_count, int response_table_size, const FloatArgument& origin_argument,
    const FloatArgument& direction_argument, const CInt32Array<"material_map">& material_map, const CFloatArray& passive_soil_table,
    const CFloatArray& active_soil_table, const CFloatArray& smooth_soil_table,
    const CFloatArray& vegetation_parameters, const CFloatArray& trunk_parameters,
    const CFloatArray& trunk_response_table, const CFloatArray& trunk_dihedral_scattering,
    const CFloatArray& dihedral_ground_table, const CUInt32Array<"lut_info">& lut_info, const CFloatArray& mueller_lut,
    const CFloatArray& cosine_cdf, const CFloatArray& azimuth_cdf) {
    // The tile warning runs before the shape check, so it is issued even for a call that then
    // raises.
    warn_if_scene_outside_tile(scene, box_of(scene), "run_microwave_wavefront");
    // Each ray carries four values, the fourth of the origin seeding the ray according to the
    // docstring.
    if (!has_rows_of(origin_argument.raw, 4) || !has_rows_of(direction_argument.raw, 4) ||
        origin_argument.raw.shape(0) != direction_argument.raw.shape(0))
        throw py::value_error("origins and directions must have shape (N, 4)");
    const CFloatArray origins = origin_argument.converted("origins");
    const CFloatArray directions = direction_argument.converted("directions");
    vulkan::MicrowaveWavefrontRequest request;
    request.active_mode = active_mode;
    request.max_depth = max_depth;
    request.air_temperature = air_temperature;
    request.atmosphere_tau = atmosphere_tau;
    request.soil_count = soil_count;
    request.vegetation_count = vegetation_count;
    request.trunk_count = trunk_count;
    request.response_table_size = response_table_size;
    // Each all_values call copies a whole array, so the request owns its data and does not depend
    // on the Python arrays during the run.
    request.origins = all_values<float>(origins);
    request.directions = all_values<float>(directions);
    request.material_map = all_values<int>(material_map);
    request.passive_soil_table = all_values<float>(passive_soil_table);
    request.active_soil_table = all_values<float>(active_soil_table);
    request.smooth_soil_table = all_values<float>(smooth_soil_table);
    request.vegetation_parameters = all_values<float>(vegetation_parameters);
    request.trunk_parameters = all_values<float>(trunk_parameters);
    request.trunk_response_table = all_values<float>(trunk_response_table);
    request.trunk_dihedral_scattering = all_values<float>(trunk_dihedral_scattering);
    request.dihedral_ground_table = all_values<float>(dihedral_ground_table);
    request.lut_info = all_values<std::uint32_t>(lut_info);
    request.mueller_lut = all_values<float>(mueller_lut);
    request.cosine_cdf = all_values<float>(cosine_cdf);
    request.azimuth_cdf = all_values<float>(azimuth_cdf);
    std::vector<float> values;
    // The request is complete before the interruptible run starts, so interruption never meets a
    // half-built request.
    run_interruptible([&] { values = scene.run_microwave_wavefront(request); });
    // The output has one row of four floats per input ray and is filled from values in order.
    const auto rows = static_cast<py::ssize_t>(origins.shape(0));
    py::array_t<float> result({rows, py::ssize_t{4}});
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

// The run calls progress about once a second, taking the interpreter lock for the call.
py::dict simulate_flux(VulkanSceneManager& scene, int nx, int ny, std::int64_t num_photons, int num_bands,
                       float prob_sun, int max_bounces, int max_depth, int rr_depth, bool decompose,
                       const py::object& progress) {
    // The tile warning comes first; the remaining warnings follow once the progress callback is
    // wrapped, and none of them stops the run.
    warn_if_scene_outside_tile(scene, box_of(scene), "simulate_flux");
    backend::FluxResult result;
    // wrap_progress turns the Python object, None by default, into the callback handed to the run.
    const ProgressCallback callback = wrap_progress(progress);
    warn_if_thermal_mode_unread(scene, "simulate_flux");
    warn_if_materials_create_energy(scene, num_bands, "simulate_flux");
    warn_if_no_photon_lights(scene, num_bands, prob_sun, "simulate_flux");
    warn_if_sun_too_low_for_photons(scene, prob_sun, "simulate_flux");
    run_interruptible([&] {
        result = scene.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                                     decompose, callback);
    });
    // Every map is shaped from the dimensions the result reports, (ny, nx, bands), not from the
    // arguments.
    const auto map = [&](const std::vector<float>& values) {
        return to_numpy(values, {result.ny, result.nx, result.bands});
    };
    py::dict maps;
    maps["downwelling"] = map(result.downwelling);
    maps["upwelling"] = map(result.upwelling);
    // The direct and diffuse maps are only read, and only returned, when decompose is set.
    if (decompose) {
        maps["downwelling_direct"] = map(result.downwelling_direct);
        maps["downwelling_diffuse"] = map(result.downwelling_diffuse);
    }
    return maps;
}

// Checks that layer_heights is one-dimensional, copies it into a vector, runs the forward photon
// pass and returns the grid plus the optional leaf and terrain arrays.
py::dict simulate_forward_radiation(VulkanSceneManager& scene, int nx, int ny,
                                    const FloatArgument& layer_argument,
                                    std::int64_t num_photons, int num_bands, bool per_leaf, float prob_sun,
                                    int max_depth, int rr_depth, int terrain_instance_id, const py::object& progress) {
    warn_if_scene_outside_tile(scene, box_of(scene), "simulate_forward_radiation");
    // The dimension check is on the raw argument, so a 2D array is refused instead of being
    // flattened by the conversion.
    if (layer_argument.raw.ndim() != 1)
        throw py::value_error("layer_heights must be 1D");
    const CFloatArray layer_heights = layer_argument.converted("layer_heights");
    const std::vector<float> heights(layer_heights.data(), layer_heights.data() + layer_heights.size());
    backend::ForwardResult result;
    const ProgressCallback callback = wrap_progress(progress);
    warn_if_thermal_mode_unread(scene, "simulate_forward_radiation");
    warn_if_materials_create_energy(scene, num_bands, "simulate_forward_radiation");
    warn_if_no_photon_lights(scene, num_bands, prob_sun, "simulate_forward_radiation");
    warn_if_sun_too_low_for_photons(scene, prob_sun, "simulate_forward_radiation");
    run_interruptible([&] {
        result = scene.simulate_forward_radiation(nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun,
                                                  max_depth, rr_depth, terrain_instance_id, callback);
    });
    py::dict field;
    // The grid shape comes from the result; nz is whatever the run derived from the layer heights.
    field["grid"] = to_numpy(result.grid, {result.nz, result.ny, result.nx, result.bands});
    if (!result.leaf.empty())
        field["leaf"] = to_numpy(result.leaf, {py::ssize_t(result.leaf.size()) / result.bands, result.bands});
    // Terrain is a single band vector and appears only when the run filled it.
    if (!result.terrain.empty())
        field["terrain"] = to_numpy(result.terrain, {result.bands});
    return field;
}

} // namespace

// Methods are added in a fixed sequence, with the shared ones from def_scene_methods inserted at
// their places, so the class's methods keep that order. Several names are aliases bound to the
// same call: refit_instances, build_reuse_gas and has_gpu_meshes.
void register_vulkan_scene_manager(py::module_& m) {
    using S = VulkanSceneManager;
    // keep_alive<1, 2> on the constructor keeps the Python context object alive as long as the
    // scene that was built from it.
    auto cls = py::class_<S>(m, "VulkanSceneManager",
                             "A scene on a Vulkan ray-query device, with its runs as methods (simulate_backward, "
                             "simulate_flux, simulate_forward_radiation, the energy balance and the microwave "
                             "wavefront). Built like EmbreeSceneManager, with the differences docs/vulkan.md "
                             "lists: add_instance needs x, y and z, and the camera and photon runs need one "
                             "normal per vertex.")
        .def(py::init([](VulkanContext& context, const std::string& trace_shader) {
                 // The scene is constructed from the context by reference; the keep_alive on this
                 // constructor is what keeps that context in existence.
                 return std::make_unique<S>(context, trace_shader);
             }),
             py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>(),
             "A scene on context's device; trace_shader is the path of trace.spv, installed beside the module "
             "(the other shaders are read from its directory).")
        .def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
             py::arg("material_id") = 0,
             "Add a triangle mesh: vertices (N, 3) float32 (m), normals (N, 3) one per vertex or (0, 3) for "
             "none, indices (M, 3) int32, material_id the material of every triangle. A mesh without normals "
             "serves trace_closest, the energy balance and the microwave wavefront; the camera and photon runs "
             "refuse it. Returns the mesh id.")
        .def("add_instance", &scene_calls::add_instance<S>, py::arg("mesh_id"), py::arg("x"), py::arg("y"),
             py::arg("z"), py::arg("scale") = 1.0f,
             "Place mesh mesh_id scaled by scale and translated by (x, y, z) (m; required here, unlike on the "
             "CPU). Returns the instance id.")
        .def("add_instance_xform", &add_instance_xform, py::arg("mesh_id"), py::arg("transform"),
             "Place mesh mesh_id with transform, 12 floats of a row-major 3 x 4 matrix [R | t]. Returns the "
             "instance id.")
        .def("add_instances_xform", &add_instances_xform, py::arg("mesh_id"), py::arg("transforms"),
             "Place N instances of mesh mesh_id from an (N, 12) array of row-major 3 x 4 transforms. Returns the "
             "id of the first.")
        .def("update_instance_transform", &update_instance_transform, py::arg("instance_id"), py::arg("transform"),
             "Replace the 3 x 4 row-major transform (12 floats) of instance instance_id; runs see it after "
             "build() or refit_ias().")
        .def("refit_ias", &device_call<&S::refit_ias, S>,
             "Make the top level anew from the instances as they are, moved or added since build(), without "
             "rebuilding the meshes' structures; a mesh added since build() needs build().")
        .def("refit_instances", &device_call<&S::refit_ias, S>, "Same as refit_ias.");
    // Adds the named shared methods at this point in the sequence.
    scene_calls::def_scene_methods<S>(cls, {"set_num_bands", "add_material"});
    cls.def("upload_spectral_params", &upload_spectral_params, py::arg("parameters"),
            "Replace the spectral parameter array (float32, flattened): the rows that materials, the sun and "
            "the skies address by offset.")
        .def("update_spectral_params", &update_spectral_params, py::arg("offset"), py::arg("parameters"),
             "Overwrite the spectral parameters from offset on with parameters (the range must lie inside the "
             "array).");
    scene_calls::def_scene_methods<S>(cls, {"set_emitter", "update_emitter_direction"});
    cls.def("set_sensor", &set_sensor, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"),
            py::arg("ortho_h"), py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false,
            "Set the camera of simulate_backward, as EmbreeSceneManager.set_sensor does (camera_transform is its "
            "cam_xform). type: 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye; fov in degrees.");
    scene_calls::def_scene_methods<S>(cls, {"set_sky", "set_directional_sky", "set_hw_sky"});
    cls.def("set_repetitive", &S::set_repetitive, py::arg("count"), py::arg("scene_x_size"), py::arg("scene_y_size"),
            "Make the scene one tile of a periodic landscape: the tile spans [0, scene_x_size] x [0, "
            "scene_y_size] (m) from the origin, and a ray leaving a side re-enters opposite, at most count times. "
            "(0, 0, 0) turns it off. See docs/conventions.md.");
    scene_calls::def_scene_methods<S>(cls, {"set_thermal_mode"});
    // n_primitives counts the triangles of placed instances, while total_triangles further down
    // counts each mesh once, so instancing makes them differ.
    cls.def("n_primitives", scene_calls::guarded<S>("n_primitives", &S::n_primitives), "The triangles of all placed instances.");
    scene_calls::def_scene_methods<S>(cls, {"instance_triangle_counts"});
    cls.def("get_instance_primitive_offsets",
            scene_calls::guarded<S>("get_instance_primitive_offsets", &S::instance_primitive_offsets),
             "The first primitive id of each instance, then n_primitives() (a list of num_instances() + 1).")
        .def("is_populate_primitive_soa", &S::is_populate_primitive_soa,
             "Always True: the per-primitive tables are always computed.")
        .def("set_populate_primitive_soa", &S::set_populate_primitive_soa, py::arg("enabled"),
             "Accepted for compatibility with SceneManager; changes nothing here.");
    scene_calls::def_scene_methods<S>(cls, {"get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
                                            "primitive_geometry", "set_primitive_emissivities",
                                            "get_primitive_emissivities", "repetitive_config",
                                            "set_primitive_temperatures", "clear_primitive_temperatures",
                                            "get_primitive_temperatures", "set_primitive_sif_spectra",
                                            "clear_primitive_sif_spectra", "set_sif_only_mode"});
    scene_calls::def_scene_methods<S>(cls, {"set_measurement_plane"});
    // clear_for_reuse and build_reuse_geometry are meant as a pair, the second marking the scene
    // built again without rebuilding its structures.
    cls.def("clear_for_reuse", &S::clear_for_reuse,
             "Drop materials, spectral parameters, sun and skies, keeping meshes, instances and structures; "
             "build_reuse_geometry() makes the scene usable again.")
        .def("build_reuse_geometry", &S::build_reuse_geometry,
             "Mark the scene built again after clear_for_reuse, keeping its acceleration structures; a geometry "
             "change since build() still needs build() (or refit_ias()).")
        .def("build_reuse_gas", &S::build_reuse_geometry, "Same as build_reuse_geometry.")
        .def("build", &device_call<&S::build, S>,
             "Build the acceleration structures on the device; every run and trace_closest needs a built scene. "
             "A scene without instances places every mesh once, untransformed.");
    scene_calls::def_scene_methods<S>(cls, {"is_built"});
    cls.def("has_meshes", scene_calls::guarded<S>("has_meshes", &S::has_meshes), "Whether any mesh was added.")
        .def("has_gpu_meshes", scene_calls::guarded<S>("has_gpu_meshes", &S::has_meshes), "Same as has_meshes.");
    scene_calls::def_scene_methods<S>(cls, {"num_instances"});
    cls.def("total_triangles", scene_calls::guarded<S>("total_triangles", &S::total_triangles), "The triangles of all meshes, each mesh counted once.");
    scene_calls::def_scene_methods<S>(cls, {"max_height", "min_height"});
    // The aabb helper goes through guarded like the other queries here.
    cls.def("aabb", scene_calls::guarded<S>("aabb", &aabb), "The box of the placed meshes at the last build or refit: ((x, y, z) min, (x, y, z) max), m.");
    scene_calls::def_scene_methods<S>(cls, {"sensor_config"});
    // Defaults give t_min 1e-4 and t_max 1e30.
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f,
            "Trace one ray per row of origins and directions ((N, 3) each); returns the closest hits within "
            "[t_min, t_max] as EmbreeSceneManager.trace_closest does, plus \"reflectance\" (N, bands), the "
            "reflectance of each hit's material on the side hit (0 for a miss).")
        .def("simulate_backward", &simulate_backward, py::arg("spp") = 16, py::arg("max_depth") = 16,
             "Render the scene's camera as simulate_cpu does: spp samples per pixel, paths through at most "
             "max_depth surfaces. Returns float32 (height, width, bands) radiance, the sun row's unit per "
             "steradian. It takes no progress callback and reports nothing until the image is done; Ctrl-C "
             "stops it within about a second.")
        .def("simulate_flux", &simulate_flux, py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
             py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
             py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none(),
             "The flux maps of simulate_flux_cpu, photon for photon: a dict of (ny, nx, num_bands) power sums, "
             "\"downwelling\" (arriving at surfaces, every hit counted) and \"upwelling\" (leaving each cell "
             "after a scattering, toward another cell or out of the scene), with decompose also "
             "\"downwelling_direct\" and \"downwelling_diffuse\". max_bounces: hits recorded per photon (0: all). "
             "See help(simulate_flux_cpu) and docs/conventions.md.")
        .def("simulate_forward_radiation", &simulate_forward_radiation, py::arg("nx"), py::arg("ny"),
             py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"), py::arg("per_leaf") = false,
             py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
             py::arg("terrain_instance_id") = -1, py::arg("progress") = py::none(),
             "The absorbed power of simulate_forward_cpu: a dict of \"grid\" (nz, ny, nx, bands) between the "
             "layer_heights, \"leaf\" (per triangle, with per_leaf) and \"terrain\" (with terrain_instance_id), "
             "without the view-direction products (\"brf\", \"albedo\").");
}

// After the energy-balance methods, so the class's methods keep their order.
void register_vulkan_microwave_wavefront(py::module_& m) {
    // Borrows the class object already registered on the module, so register_vulkan_scene_manager
    // must have run first; otherwise the attribute lookup raises.
    auto cls = py::reinterpret_borrow<py::class_<VulkanSceneManager>>(m.attr("VulkanSceneManager"));
    cls.def("run_microwave_wavefront", &run_microwave_wavefront, py::arg("active_mode"), py::arg("max_depth"),
            py::arg("air_temperature"), py::arg("atmosphere_tau"), py::arg("soil_count"), py::arg("vegetation_count"),
            py::arg("trunk_count"), py::arg("response_table_size"), py::arg("origins"), py::arg("directions"),
            py::arg("material_map"), py::arg("passive_soil_table"), py::arg("active_soil_table"),
            py::arg("smooth_soil_table"), py::arg("vegetation_parameters"), py::arg("trunk_parameters"),
            py::arg("trunk_response_table"), py::arg("trunk_dihedral_scattering"), py::arg("dihedral_ground_table"),
            py::arg("lut_info"), py::arg("mueller_lut"), py::arg("cosine_cdf"), py::arg("azimuth_cdf"),
            "Follow microwave rays (origins and directions (N, 4); the origin's fourth value seeds each ray) "
            "through the built scene with the response tables the caller fills, normally from the CPU "
            "evaluators. Returns (N, 4) float32. See docs/microwave.md.");
}

} // namespace dorv::module
