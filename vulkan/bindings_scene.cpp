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

const float* transform_of(const CFloatArray& transform) {
    if (transform.ndim() < 1 || transform.size() != 12)
        throw py::value_error("transform must contain 12 floats");
    return transform.data();
}

std::vector<float> floats_of(const py::list& items, std::size_t limit) { return floats_of_list(items, limit); }

int add_mesh(VulkanSceneManager& scene, const FloatArgument& vertices, const FloatArgument& normals,
             const CInt32Array<"indices">& indices, int material_id) {
    if (!has_rows_of(vertices.raw, 3) || !has_rows_of(normals.raw, 3) || !has_rows_of(indices, 3))
        throw py::value_error("vertices, normals, and indices must have shape (N, 3)");
    return scene.add_mesh(rows_of_three<float3>(vertices.converted("vertices")),
                          rows_of_three<float3>(normals.converted("normals")), rows_of_three<int3>(indices),
                          material_id);
}

int add_instance_xform(VulkanSceneManager& scene, int mesh_id, const CFloatArray& transform) {
    return scene.add_instance(mesh_id, transform_of(transform));
}

int add_instances_xform(VulkanSceneManager& scene, int mesh_id, const FloatArgument& transforms) {
    if (!has_rows_of(transforms.raw, 12))
        throw py::value_error("transforms must have shape (N, 12)");
    const CFloatArray rows = transforms.converted("transforms");
    return scene.add_instances_xform(mesh_id, rows.data(), static_cast<std::size_t>(rows.shape(0)));
}

void update_instance_transform(VulkanSceneManager& scene, int instance_id, const CFloatArray& transform) {
    scene.update_instance_transform(instance_id, transform_of(transform));
}

// Every list item is converted before the material is added, so a bad item adds nothing.
void upload_spectral_params(VulkanSceneManager& scene, const CFloatArray& parameters) {
    scene.upload_spectral_params(all_elements(parameters));
}

void update_spectral_params(VulkanSceneManager& scene, int offset, const CFloatArray& parameters) {
    scene.update_spectral_params(offset, all_elements(parameters));
}

void set_sensor(VulkanSceneManager& scene, int type, int width, int height, float ortho_w, float ortho_h,
                const FloatArray& camera_transform, float fov, int projection_type, bool terrain_following) {
    const SensorData sensor =
        sensor_record(type, width, height, ortho_w, ortho_h, camera_transform, fov * 0.017453292f, projection_type);
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

Bounds aabb(const VulkanSceneManager& scene) {
    const float3 lo = scene.bounds_min(), hi = scene.bounds_max();
    return {{lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}};
}

// Bytes per ray of the nine result columns besides the reflectance.
constexpr std::uint64_t kHitColumnBytes = sizeof(float) + 4 * sizeof(int) + 2 * sizeof(bool) + 2 * sizeof(float3);

py::dict trace_closest(VulkanSceneManager& scene, const FloatArgument& origin_argument,
                       const FloatArgument& direction_argument, float t_min, float t_max) {
    if (!has_rows_of(origin_argument.raw, 3) || !has_rows_of(direction_argument.raw, 3) ||
        origin_argument.raw.shape(0) != direction_argument.raw.shape(0))
        throw py::value_error("origins and directions must have matching shape (N, 3)");
    const CFloatArray origins = origin_argument.converted("origins");
    const CFloatArray directions = direction_argument.converted("directions");
    const auto n = static_cast<std::size_t>(origins.shape(0));
    const auto* origin_in = reinterpret_cast<const float3*>(origins.data());
    const auto* direction_in = reinterpret_cast<const float3*>(directions.data());
    backend::check_query_interval(t_min, t_max);
    backend::check_query_rows(origin_in, n, "origins");
    backend::check_query_rows(direction_in, n, "directions");
    const auto rows = static_cast<py::ssize_t>(n);
    const int bands = std::max(scene.num_bands(), 0);
    require_memory_for(bytes_of(n, kHitColumnBytes + sizeof(float) * std::uint64_t(bands)),
                       "the hit columns of " + std::to_string(n) + " rays and " + std::to_string(bands) + " bands");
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
    auto ray_at = [&](std::size_t i) {
        backend::Ray ray;
        ray.origin = origin_in[i];
        ray.direction = direction_in[i];
        ray.t_min = t_min;
        ray.t_max = t_max;
        return ray;
    };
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
        const float* rho = h.hit && bands > 0 ? scene.lidar_reflectance(h.material_id, h.is_back_face, bands) : nullptr;
        float* row = reflectance_out + i * static_cast<std::size_t>(bands);
        for (int b = 0; b < bands; ++b)
            row[b] = rho != nullptr ? rho[b] : 0.0f;
    };
    run_interruptible([&] { scene.trace_batch(n, ray_at, store); });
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

py::array_t<float> simulate_backward(VulkanSceneManager& scene, int spp, int max_depth) {
    backend::ImageResult result;
    run_interruptible([&] { result = scene.simulate_backward(spp, max_depth); });
    return to_numpy(result.image, {result.height, result.width, result.bands});
}

template <typename T, typename Array>
std::vector<T> all_values(const Array& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

py::array_t<float> run_microwave_wavefront(
    VulkanSceneManager& scene, bool active_mode, int max_depth, float air_temperature, float atmosphere_tau,
    int soil_count, int vegetation_count, int trunk_count, int response_table_size, const FloatArgument& origin_argument,
    const FloatArgument& direction_argument, const CInt32Array<"material_map">& material_map, const CFloatArray& passive_soil_table,
    const CFloatArray& active_soil_table, const CFloatArray& smooth_soil_table,
    const CFloatArray& vegetation_parameters, const CFloatArray& trunk_parameters,
    const CFloatArray& trunk_response_table, const CFloatArray& trunk_dihedral_scattering,
    const CFloatArray& dihedral_ground_table, const CUInt32Array<"lut_info">& lut_info, const CFloatArray& mueller_lut,
    const CFloatArray& cosine_cdf, const CFloatArray& azimuth_cdf) {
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
    run_interruptible([&] { values = scene.run_microwave_wavefront(request); });
    const auto rows = static_cast<py::ssize_t>(origins.shape(0));
    py::array_t<float> result({rows, py::ssize_t{4}});
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

// The run calls progress about once a second, taking the interpreter lock for the call.
py::dict simulate_flux(VulkanSceneManager& scene, int nx, int ny, std::int64_t num_photons, int num_bands,
                       float prob_sun, int max_bounces, int max_depth, int rr_depth, bool decompose,
                       const py::object& progress) {
    backend::FluxResult result;
    const ProgressCallback callback = wrap_progress(progress);
    run_interruptible([&] {
        result = scene.simulate_flux(nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth, rr_depth,
                                     decompose, callback);
    });
    const auto map = [&](const std::vector<float>& values) {
        return to_numpy(values, {result.ny, result.nx, result.bands});
    };
    py::dict maps;
    maps["downwelling"] = map(result.downwelling);
    maps["upwelling"] = map(result.upwelling);
    if (decompose) {
        maps["downwelling_direct"] = map(result.downwelling_direct);
        maps["downwelling_diffuse"] = map(result.downwelling_diffuse);
    }
    return maps;
}

py::dict simulate_forward_radiation(VulkanSceneManager& scene, int nx, int ny,
                                    const FloatArgument& layer_argument,
                                    std::int64_t num_photons, int num_bands, bool per_leaf, float prob_sun,
                                    int max_depth, int rr_depth, int terrain_instance_id, const py::object& progress) {
    if (layer_argument.raw.ndim() != 1)
        throw py::value_error("layer_heights must be 1D");
    const CFloatArray layer_heights = layer_argument.converted("layer_heights");
    const std::vector<float> heights(layer_heights.data(), layer_heights.data() + layer_heights.size());
    backend::ForwardResult result;
    const ProgressCallback callback = wrap_progress(progress);
    run_interruptible([&] {
        result = scene.simulate_forward_radiation(nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun,
                                                  max_depth, rr_depth, terrain_instance_id, callback);
    });
    py::dict field;
    field["grid"] = to_numpy(result.grid, {result.nz, result.ny, result.nx, result.bands});
    if (!result.leaf.empty())
        field["leaf"] = to_numpy(result.leaf, {py::ssize_t(result.leaf.size()) / result.bands, result.bands});
    if (!result.terrain.empty())
        field["terrain"] = to_numpy(result.terrain, {result.bands});
    return field;
}

// A build waits for the device while another thread's run holds it, and that run's progress
// callback needs the interpreter lock: released meanwhile.
template <void (VulkanSceneManager::*Operation)()>
void device_call(VulkanSceneManager& scene) {
    run_interruptible([&] { (scene.*Operation)(); });
}

} // namespace

void register_vulkan_scene_manager(py::module_& m) {
    using S = VulkanSceneManager;
    auto cls = py::class_<S>(m, "VulkanSceneManager")
        .def(py::init([](VulkanContext& context, const std::string& trace_shader) {
                 return std::make_unique<S>(context, trace_shader);
             }),
             py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>())
        .def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
             py::arg("material_id") = 0)
        .def("add_instance", &scene_calls::add_instance<S>, py::arg("mesh_id"), py::arg("x"), py::arg("y"),
             py::arg("z"), py::arg("scale") = 1.0f)
        .def("add_instance_xform", &add_instance_xform, py::arg("mesh_id"), py::arg("transform"))
        .def("add_instances_xform", &add_instances_xform, py::arg("mesh_id"), py::arg("transforms"))
        .def("update_instance_transform", &update_instance_transform, py::arg("instance_id"), py::arg("transform"))
        .def("refit_ias", &device_call<&S::refit_ias>)
        .def("refit_instances", &device_call<&S::refit_ias>);
    scene_calls::def_scene_methods<S>(cls, {"set_num_bands", "add_material"});
    cls.def("upload_spectral_params", &upload_spectral_params, py::arg("parameters"))
        .def("update_spectral_params", &update_spectral_params, py::arg("offset"), py::arg("parameters"))
        .def("set_emitter", &scene_calls::set_emitter<S>, py::arg("type"), py::arg("direction"),
             py::arg("spectral_offset"))
        .def("update_emitter_direction", &scene_calls::update_emitter_direction<S>, py::arg("direction"))
        .def("set_sensor", &set_sensor, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"),
             py::arg("ortho_h"), py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
             py::arg("terrain_following") = false);
    scene_calls::def_scene_methods<S>(cls, {"set_sky", "set_directional_sky", "set_hw_sky"});
    cls.def("set_repetitive", &S::set_repetitive, py::arg("count"), py::arg("scene_x_size"), py::arg("scene_y_size"));
    scene_calls::def_scene_methods<S>(cls, {"set_thermal_mode"});
    cls.def("n_primitives", &S::n_primitives)
        .def("instance_triangle_counts", &S::instance_triangle_counts)
        .def("get_instance_primitive_offsets", &S::instance_primitive_offsets)
        .def("is_populate_primitive_soa", &S::is_populate_primitive_soa)
        .def("set_populate_primitive_soa", &S::set_populate_primitive_soa);
    scene_calls::def_scene_methods<S>(cls, {"get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
                                            "primitive_geometry", "set_primitive_emissivities",
                                            "get_primitive_emissivities", "repetitive_config",
                                            "set_primitive_temperatures", "clear_primitive_temperatures",
                                            "get_primitive_temperatures", "set_primitive_sif_spectra",
                                            "clear_primitive_sif_spectra", "set_sif_only_mode"});
    cls.def("set_measurement_plane", &S::set_measurement_plane)
        .def("clear_for_reuse", &S::clear_for_reuse)
        .def("build_reuse_geometry", &S::build_reuse_geometry)
        .def("build_reuse_gas", &S::build_reuse_geometry)
        .def("build", &device_call<&S::build>)
        .def("is_built", &S::is_built)
        .def("has_meshes", &S::has_meshes)
        .def("has_gpu_meshes", &S::has_meshes)
        .def("num_instances", &S::num_instances)
        .def("total_triangles", &S::total_triangles)
        .def("max_height", &S::max_height)
        .def("min_height", &S::min_height)
        .def("aabb", &aabb);
    scene_calls::def_scene_methods<S>(cls, {"sensor_config"});
    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f)
        .def("simulate_backward", &simulate_backward, py::arg("spp") = 16, py::arg("max_depth") = 16)
        .def("simulate_flux", &simulate_flux, py::arg("nx"), py::arg("ny"), py::arg("num_photons"),
             py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0, py::arg("max_depth") = 16,
             py::arg("rr_depth") = 3, py::arg("decompose") = false, py::arg("progress") = py::none())
        .def("simulate_forward_radiation", &simulate_forward_radiation, py::arg("nx"), py::arg("ny"),
             py::arg("layer_heights"), py::arg("num_photons"), py::arg("num_bands"), py::arg("per_leaf") = false,
             py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("rr_depth") = 3,
             py::arg("terrain_instance_id") = -1, py::arg("progress") = py::none());
}

// After the energy-balance methods, so the class's methods keep their order.
void register_vulkan_microwave_wavefront(py::module_& m) {
    auto cls = py::reinterpret_borrow<py::class_<VulkanSceneManager>>(m.attr("VulkanSceneManager"));
    cls.def("run_microwave_wavefront", &run_microwave_wavefront, py::arg("active_mode"), py::arg("max_depth"),
            py::arg("air_temperature"), py::arg("atmosphere_tau"), py::arg("soil_count"), py::arg("vegetation_count"),
            py::arg("trunk_count"), py::arg("response_table_size"), py::arg("origins"), py::arg("directions"),
            py::arg("material_map"), py::arg("passive_soil_table"), py::arg("active_soil_table"),
            py::arg("smooth_soil_table"), py::arg("vegetation_parameters"), py::arg("trunk_parameters"),
            py::arg("trunk_response_table"), py::arg("trunk_dihedral_scattering"), py::arg("dihedral_ground_table"),
            py::arg("lut_info"), py::arg("mueller_lut"), py::arg("cosine_cdf"), py::arg("azimuth_cdf"));
}

} // namespace dorv::module
