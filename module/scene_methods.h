#pragma once
// The scene-description methods that the three scene classes register alike, argument names
// and all. A class lists the ones it has in its own registration order, so its dir() and
// help() order stay its own; a method it words differently it registers itself.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/scene_description.h"
#include "common/validation.h"
#include "module/conversions.h"

namespace dorv::module::scene_calls {

// Every list item is converted before the material is added, so a bad item adds nothing.
template <typename Scene>
int add_material(Scene& scene, int type, int offset, const pybind11::list& scalar_params) {
    const std::vector<float> scalars = floats_of_list(scalar_params, 8);
    backend::check_material(type, scalars);
    return scene.add_material(MaterialType(type), offset, scalars);
}

template <typename Scene>
void set_thermal_mode(Scene& scene, bool enabled, const pybind11::list& wavelengths) {
    scene.set_thermal_mode(enabled, floats_of_list(wavelengths));
}

template <typename Scene>
void set_sensor(Scene& scene, int type, int width, int height, float ortho_w, float ortho_h,
                const FloatArray& cam_xform, float fov, int projection_type, bool terrain_following) {
    const SensorData sensor =
        sensor_record(type, width, height, ortho_w, ortho_h, cam_xform, fov * 3.1415927f / 180.0f, projection_type);
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

// The description's own tables, also where a backend's manager hides a name with a table of its own.
inline const SceneDescription& described(const SceneDescription& scene) { return scene; }

template <typename T>
pybind11::array_t<T> vector_to_numpy(const std::vector<T>& values) {
    return to_numpy(values, {static_cast<pybind11::ssize_t>(values.size())});
}

template <typename Scene>
void set_primitive_emissivities(Scene& scene, const CFloatArray& emissivities) {
    scene.set_primitive_emissivities(one_dimensional(emissivities, "emissivities must be 1D"));
}

template <typename Scene>
void set_primitive_temperatures(Scene& scene, const CFloatArray& temperatures) {
    scene.set_primitive_temperatures(one_dimensional(temperatures, "temperatures must be 1D"));
}

template <typename Scene>
void set_primitive_sif_spectra(Scene& scene, const CFloatArray& spectra, int n_sif_bands) {
    scene.set_primitive_sif_spectra(all_elements(spectra), n_sif_bands);
}

// pybind11 binds self by the registered class: a shared getter takes the scene class, never the description.
template <typename Scene>
std::tuple<int, float, float> repetitive_config(const Scene& scene) {
    return {scene.repetition_count(), scene.scene_x_size(), scene.scene_y_size()};
}

template <typename Scene, typename Class>
void def_scene_method(Class& cls, std::string_view name) {
    namespace py = pybind11;
    using S = Scene;
    if (name == "add_instance")
        cls.def("add_instance", &add_instance<S>, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
                py::arg("z") = 0, py::arg("scale") = 1.0f);
    else if (name == "add_instance_xform")
        cls.def("add_instance_xform", &add_instance_xform<S>, py::arg("mesh_id"), py::arg("xform"));
    else if (name == "add_instances_xform")
        cls.def("add_instances_xform", &add_instances_xform<S>, py::arg("mesh_id"), py::arg("xforms"),
                "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
                "FIRST added instance.");
    else if (name == "update_instance_transform")
        cls.def("update_instance_transform", &update_instance_transform<S>, py::arg("id"), py::arg("xform"));
    else if (name == "set_num_bands")
        cls.def("set_num_bands", &S::set_num_bands);
    else if (name == "add_material")
        cls.def("add_material", &add_material<S>, py::arg("type"), py::arg("offset"),
                py::arg("scalar_params") = py::list());
    else if (name == "set_emitter")
        cls.def("set_emitter", &set_emitter<S>);
    else if (name == "update_emitter_direction")
        cls.def("update_emitter_direction", &update_emitter_direction<S>);
    else if (name == "set_sensor")
        cls.def("set_sensor", &set_sensor<S>, py::arg("type"), py::arg("width"), py::arg("height"),
                py::arg("ortho_w"), py::arg("ortho_h"), py::arg("cam_xform"), py::arg("fov") = 60.0f,
                py::arg("projection_type") = 0, py::arg("terrain_following") = false);
    else if (name == "set_sky")
        cls.def("set_sky", &S::set_sky, py::arg("spectral_offset"));
    else if (name == "set_directional_sky")
        cls.def("set_directional_sky", &S::set_directional_sky, py::arg("spectral_offset"));
    else if (name == "set_hw_sky")
        cls.def("set_hw_sky", &set_hw_sky<S>, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
                py::arg("sun_z"));
    else if (name == "set_repetitive")
        cls.def("set_repetitive", &S::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
                py::arg("scene_y_size"));
    else if (name == "set_thermal_mode")
        cls.def("set_thermal_mode", &set_thermal_mode<S>, py::arg("enabled"), py::arg("wavelengths"));
    else if (name == "get_primitive_mat_ids")
        cls.def("get_primitive_mat_ids",
                [](const S& scene) { return vector_to_numpy(described(scene).primitive_material_ids()); });
    else if (name == "get_primitive_areas")
        cls.def("get_primitive_areas",
                [](const S& scene) { return vector_to_numpy(described(scene).primitive_areas()); });
    else if (name == "get_primitive_normals")
        cls.def("get_primitive_normals",
                [](const S& scene) { return normals_of(described(scene).primitive_geometry()); });
    else if (name == "primitive_geometry")
        cls.def("primitive_geometry",
                [](const S& scene) { return geometry_dict(described(scene).primitive_geometry()); });
    else if (name == "set_primitive_emissivities")
        cls.def("set_primitive_emissivities", &set_primitive_emissivities<S>, py::arg("emissivities"));
    else if (name == "get_primitive_emissivities")
        cls.def("get_primitive_emissivities",
                [](const S& scene) { return vector_to_numpy(described(scene).primitive_emissivities()); });
    else if (name == "set_primitive_temperatures")
        cls.def("set_primitive_temperatures", &set_primitive_temperatures<S>, py::arg("temperatures"));
    else if (name == "clear_primitive_temperatures")
        cls.def("clear_primitive_temperatures", &S::clear_primitive_temperatures);
    else if (name == "get_primitive_temperatures")
        cls.def("get_primitive_temperatures",
                [](const S& scene) { return vector_to_numpy(described(scene).primitive_temperatures()); });
    else if (name == "set_primitive_sif_spectra")
        cls.def("set_primitive_sif_spectra", &set_primitive_sif_spectra<S>, py::arg("spectra"),
                py::arg("n_sif_bands"));
    else if (name == "clear_primitive_sif_spectra")
        cls.def("clear_primitive_sif_spectra", &S::clear_primitive_sif_spectra);
    else if (name == "set_sif_only_mode")
        cls.def("set_sif_only_mode", &S::set_sif_only_mode, py::arg("enabled"));
    else if (name == "repetitive_config")
        cls.def("repetitive_config", &repetitive_config<S>);
    else if (name == "sensor_config")
        cls.def("sensor_config", [](const S& scene) { return sensor_dict(described(scene).sensor()); });
    else
        throw std::logic_error("def_scene_methods: no shared registration for " + std::string(name));
}

// Registers the named methods on cls, in the order given.
template <typename Scene, typename Class>
void def_scene_methods(Class& cls, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        def_scene_method<Scene>(cls, name);
}

} // namespace dorv::module::scene_calls
