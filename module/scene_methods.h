#pragma once
// The scene-description methods that the three scene classes register alike, argument names
// and all. A class lists the ones it has in its own registration order, so its dir() and
// help() order stay its own; a method it words differently it registers itself.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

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
