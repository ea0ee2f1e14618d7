/*
 * Gives the scene classes one place to bind their shared Python methods: def_scene_method maps a
 * method name to a single pybind11 def with its argument names, defaults and docstring, and
 * def_scene_methods applies a list of names in order. Setters go through small templates that turn
 * Python lists and arrays into vectors and run the backend checks before the scene is changed.
 * Readers are wrapped by guarded, so they run and convert their result inside a query on the
 * scene. Members that need no conversion are bound directly as &Scene::member.
 */
#pragma once
// The scene-description methods that the three scene classes register alike, argument names
// and all. A class lists the ones it has in its own registration order, so its dir() and
// help() order stay its own; a method it words differently it registers itself.
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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
    // Converts first and checks next, so check_material sees exactly the float list that
    // add_material will store.
    const std::vector<float> scalars = floats_of_list(scalar_params, 8);
    backend::check_material(type, scalars);
    // The int type becomes MaterialType only after check_material has seen it; the returned id is
    // whatever the scene's add_material gives.
    return scene.add_material(MaterialType(type), offset, scalars);
}

// The whole wavelength list becomes a std::vector<float> before the scene is called, so a bad item
// fails before set_thermal_mode runs.
template <typename Scene>
void set_thermal_mode(Scene& scene, bool enabled, const pybind11::list& wavelengths) {
    scene.set_thermal_mode(enabled, floats_of_list(wavelengths));
}

template <typename Scene>
void set_sensor(Scene& scene, int type, int width, int height, float ortho_w, float ortho_h,
                const FloatArray& cam_xform, float fov, int projection_type, bool terrain_following) {
    // The record is built first so that the check looks at the same values set_sensor would store.
    // fov goes to check_sensor as well, together with the argument name it can report.
    const SensorData sensor =
        sensor_record(type, width, height, ortho_w, ortho_h, cam_xform, fov, projection_type);
    backend::check_sensor(sensor, fov, "cam_xform");
    // If check_sensor throws, neither set_sensor nor set_terrain_following runs; terrain_following
    // is applied only after the sensor itself was accepted.
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

// build(), build_reuse_gas() and refit_ias() change the scene with the interpreter lock released.
// A bound reader of the scene runs under a query, so that on another thread it raises the guard's
// error instead of reading tables a build is resizing; its result is copied, or converted to numpy,
// inside the query.
template <typename Scene, typename Read>
auto guarded(const char* name, Read read) {
    // Returns a callable taking the scene by const reference. Its return type is the decayed
    // result of read, so a reader that returns a reference still gives the binding a value, built
    // before the query ends. std::invoke lets read be a lambda or a member pointer such as
    // &S::is_built. name is captured as a pointer, and every call below passes a string literal.
    return [name, read](const Scene& scene) -> std::decay_t<std::invoke_result_t<const Read&, const Scene&>> {
        // The query is a local, so it is destroyed after the return value is constructed: the copy
        // or numpy conversion happens while the query is still open.
        const auto query = scene.begin_query(name);
        return std::invoke(read, scene);
    };
}

// The description's own tables, also where a backend's manager hides a name with a table of its own.
inline const SceneDescription& described(const SceneDescription& scene) { return scene; }

// Wraps to_numpy with a one-dimensional shape equal to the vector's length, so an empty vector
// gives an array of shape (0,).
template <typename T>
pybind11::array_t<T> vector_to_numpy(const std::vector<T>& values) {
    return to_numpy(values, {static_cast<pybind11::ssize_t>(values.size())});
}

template <typename Scene>
void set_primitive_emissivities(Scene& scene, const CFloatArray& emissivities) {
    // Both per-primitive setters go through one_dimensional, each with its own message. Only the
    // resulting data reaches the scene, which judges the length.
    scene.set_primitive_emissivities(one_dimensional(emissivities, "emissivities must be 1D"));
}

template <typename Scene>
void set_primitive_temperatures(Scene& scene, const CFloatArray& temperatures) {
    scene.set_primitive_temperatures(one_dimensional(temperatures, "temperatures must be 1D"));
}

// Unlike the two setters above, the array goes through all_elements rather than one_dimensional.
// n_sif_bands is handed on so the scene can split the values into bands.
template <typename Scene>
void set_primitive_sif_spectra(Scene& scene, const CFloatArray& spectra, int n_sif_bands) {
    scene.set_primitive_sif_spectra(all_elements(spectra), n_sif_bands);
}

// pybind11 binds self by the registered class: a shared getter takes the scene class, never the description.
template <typename Scene>
std::tuple<int, float, float> repetitive_config(const Scene& scene) {
    // The std::tuple becomes a Python tuple of three values, in the order the docstring of
    // repetitive_config lists them.
    return {scene.repetition_count(), scene.scene_x_size(), scene.scene_y_size()};
}

// Matches name exactly against each supported method and makes one cls.def for it. Names not in
// the chain end in the final else, which throws std::logic_error while the class is being
// registered. Setters that need conversion or checks bind the adapter templates above,
// instantiated for S, while plain members bind as &S::member.
template <typename Scene, typename Class>
void def_scene_method(Class& cls, std::string_view name) {
    namespace py = pybind11;
    using S = Scene;
    // Each reader passes guarded the same string it is registered under, so the query carries the
    // method's own name. Readers that go through described(scene) call SceneDescription's own
    // accessors, even where the scene class hides one of them with a table of its own. Default
    // values given with py::arg are built once at registration and appear in help().
    if (name == "add_instance")
        cls.def("add_instance", &add_instance<S>, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
                py::arg("z") = 0, py::arg("scale") = 1.0f,
                "Place mesh mesh_id scaled by scale and translated by (x, y, z) (m). Returns the instance id.");
    else if (name == "add_instance_xform")
        cls.def("add_instance_xform", &add_instance_xform<S>, py::arg("mesh_id"), py::arg("xform"),
                "Place mesh mesh_id with xform, 12 floats of a row-major 3 x 4 matrix [R | t] (the translation "
                "in elements 3, 7, 11). Returns the instance id.");
    else if (name == "add_instances_xform")
        cls.def("add_instances_xform", &add_instances_xform<S>, py::arg("mesh_id"), py::arg("xforms"),
                "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
                "FIRST added instance.");
    else if (name == "update_instance_transform")
        cls.def("update_instance_transform", &update_instance_transform<S>, py::arg("id"), py::arg("xform"),
                "Replace the 3 x 4 row-major transform (12 floats) of instance id; runs see it after build() or "
                "refit_ias().");
    else if (name == "set_num_bands")
        cls.def("set_num_bands", &S::set_num_bands, py::arg("num_bands"),
                "Set the scene's band count (at least 1): every spectral row (materials, sun, skies) holds "
                "num_bands values, and a run's num_bands must lie in [1, num_bands].");
    else if (name == "add_material")
        cls.def("add_material", &add_material<S>, py::arg("type"), py::arg("offset"),
                py::arg("scalar_params") = py::list(),
                "Add a material whose spectral rows start at offset in the spectral parameters (row r of band b "
                "at offset + r * num_bands + b). type: 0 Lambertian (row: reflectance), 1 RPV (rows: rho0, k, "
                "Theta, rho_c), 13 two-sided Lambertian (rows: front reflectance, back reflectance, "
                "transmittance; scalar_params [w_R, w_T] are lobe-choice weights, not fractions). In thermal mode "
                "row 0 of types 0 and 13 is the emissivity (of both sides for 13, whose row 1 is then not read), an "
                "RPV surface emits 1 - its directional albedo, each face reflects what it does not emit or transmit, "
                "and scalar_params[2] is the temperature in K (a thermal run refuses one that is not finite or is "
                "below 0). At most 8 "
                "scalar_params are kept. Returns the material id (docs/conventions.md).");
    else if (name == "set_emitter")
        cls.def("set_emitter", &set_emitter<S>, py::arg("type"), py::arg("direction"), py::arg("spectral_offset"),
                "Set the sun. type: 0, a directional sun (the only type). direction: 3 floats from the scene "
                "toward the sun, z up (a zenith sun is (0, 0, 1)), stored as a unit vector. spectral_offset: "
                "where the sun's num_bands values (irradiance on a plane facing the sun) start in the spectral "
                "parameters.");
    else if (name == "update_emitter_direction")
        cls.def("update_emitter_direction", &update_emitter_direction<S>, py::arg("direction"),
                "Replace the sun direction only (3 floats toward the sun, z up, stored as a unit vector).");
    else if (name == "set_sensor")
        cls.def("set_sensor", &set_sensor<S>, py::arg("type"), py::arg("width"), py::arg("height"),
                py::arg("ortho_w"), py::arg("ortho_h"), py::arg("cam_xform"), py::arg("fov") = 60.0f,
                py::arg("projection_type") = 0, py::arg("terrain_following") = false,
                "Set the camera of the camera runs. type: 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye. "
                "width, height: pixels. ortho_w, ortho_h: an orthographic image's footprint (m, above 0). "
                "cam_xform: camera-to-world 4 x 4 matrix, row-major (16 finite floats; missing ones are 0). fov: "
                "field of view in degrees, in (0, 180), or (0, 360] for a fisheye ((0, 180] for an orthographic "
                "one, (0, 359] for a stereographic one). projection_type (fisheye): 0 equisolid, 1 equidistant, "
                "2 orthographic, 3 stereographic. "
                "terrain_following (orthographic): each ray starts just above the scene over the point it looks "
                "at, whatever the camera's height.");
    else if (name == "set_sky")
        cls.def("set_sky", &S::set_sky, py::arg("spectral_offset"),
                "Light the scene with an isotropic sky whose num_bands radiances start at spectral_offset (-1: "
                "no sky), the same in every direction. Turns the directional and Hosek-Wilkie skies off. See "
                "'Skies' in docs/conventions.md.");
    else if (name == "set_directional_sky")
        cls.def("set_directional_sky", &S::set_directional_sky, py::arg("spectral_offset"),
                "Use the sky radiance table at spectral_offset (-1: off): 512 values per band, band b, row r, "
                "column c at spectral_offset + 512*b + 32*r + c. Row r lies at the zenith angle 6*r degrees (row 0 "
                "the zenith, row 15 the horizon), column c at the azimuth 11.25*c degrees, the azimuth of a "
                "direction (x, y, z) toward the sky being atan2(x, -y) in [0, 360): column 0 toward -y, 8 toward "
                "+x. Read bilinearly between cells, column 31 toward column 0; no light from on or below the "
                "horizon. Wins over an isotropic sky, which stays set; turns the Hosek-Wilkie sky off. See 'Skies' "
                "in docs/conventions.md.");
    else if (name == "set_hw_sky")
        cls.def("set_hw_sky", &set_hw_sky<S>, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
                py::arg("sun_z"),
                "Use a Hosek-Wilkie sky: ten coefficients p0..p9 per band, band after band, from spectral_offset "
                "(p_k of band b at spectral_offset + 10*b + k), for the sun direction (sun_x, sun_y, sun_z) "
                "toward the sun, separate from set_emitter's. L = p9 * F(theta, gamma) / F(0, theta_sun), F = (1 + "
                "p0 exp(p1 / cos theta)) (1 + p2 exp(p3 gamma) + p4 cos^2 gamma + p5 exp(p6 gamma^2) + p7 "
                "sqrt(cos theta) + p8), theta the zenith angle of the direction toward the sky, gamma its angle "
                "to the sun, in radians; p0..p8 shape the sky, p9 is the band's zenith radiance (p9 <= 0: no "
                "sky). Turns the other two skies off. See 'Skies' in docs/conventions.md.");
    else if (name == "set_repetitive")
        cls.def("set_repetitive", &S::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
                py::arg("scene_y_size"),
                "Make the scene one tile of a periodic landscape: the tile spans [0, scene_x_size] x [0, "
                "scene_y_size] (m) from the origin, and a ray leaving a side re-enters opposite, at most "
                "num_repetitions times. (0, 0, 0) turns it off. See docs/conventions.md.");
    else if (name == "set_thermal_mode")
        cls.def("set_thermal_mode", &set_thermal_mode<S>, py::arg("enabled"), py::arg("wavelengths"),
                "Switch the camera runs to thermal emission: wavelengths holds one wavelength per band, in "
                "nanometres (e.g. [10000.0] for 10 micrometres; each finite and above 0); surfaces emit at the "
                "temperatures of set_primitive_temperatures or their material's scalar_params 2-4 (K), and the "
                "image is radiance per nanometre (W m^-2 sr^-1 nm^-1).");
    else if (name == "get_primitive_mat_ids")
        cls.def("get_primitive_mat_ids",
                guarded<S>("get_primitive_mat_ids",
                           [](const S& scene) { return vector_to_numpy(described(scene).primitive_material_ids()); }),
                "The material id of each primitive (int32, one per triangle of every placed instance, in "
                "instance order).");
    else if (name == "get_primitive_areas")
        cls.def("get_primitive_areas",
                guarded<S>("get_primitive_areas",
                           [](const S& scene) { return vector_to_numpy(described(scene).primitive_areas()); }),
                "The world area of each primitive (float32, m^2).");
    else if (name == "get_primitive_normals")
        cls.def("get_primitive_normals",
                guarded<S>("get_primitive_normals",
                           [](const S& scene) { return normals_of(described(scene).primitive_geometry()); }),
                "The world unit normal of each primitive, float32 (n_primitives, 3), the side its winding "
                "faces.");
    else if (name == "primitive_geometry")
        cls.def("primitive_geometry",
                guarded<S>("primitive_geometry",
                           [](const S& scene) { return geometry_dict(described(scene).primitive_geometry()); }),
                "Every primitive's world triangle: a dict of \"vertices\" (n, 3, 3), \"normals\" (n, 3), "
                "\"areas\" (m^2), \"material_ids\", \"instance_ids\" and \"primitive_ids\" (within the mesh).");
    else if (name == "set_primitive_emissivities")
        cls.def("set_primitive_emissivities", &set_primitive_emissivities<S>, py::arg("emissivities"),
                "Set one longwave emissivity per primitive (length n_primitives(), each in [0, 1]); an empty "
                "array drops them. Only the energy balance reads them: a thermal image reads its materials' "
                "emissivities, and warns while the scene has these (docs/conventions.md).");
    else if (name == "get_primitive_emissivities")
        cls.def("get_primitive_emissivities",
                guarded<S>("get_primitive_emissivities",
                           [](const S& scene) { return vector_to_numpy(described(scene).primitive_emissivities()); }),
                "The per-primitive emissivities set, float32 (empty if none).");
    else if (name == "set_primitive_temperatures")
        cls.def("set_primitive_temperatures", &set_primitive_temperatures<S>, py::arg("temperatures"),
                "Set one temperature per primitive (K, length n_primitives(), each finite and at least 0; 0 emits "
                "nothing); thermal runs use them instead of the materials' scalar_params 2-4.");
    else if (name == "clear_primitive_temperatures")
        cls.def("clear_primitive_temperatures", &S::clear_primitive_temperatures,
                "Drop the per-primitive temperatures; the materials' own apply again.");
    else if (name == "get_primitive_temperatures")
        cls.def("get_primitive_temperatures",
                guarded<S>("get_primitive_temperatures",
                           [](const S& scene) { return vector_to_numpy(described(scene).primitive_temperatures()); }),
                "The per-primitive temperatures set (K, float32; empty if none).");
    else if (name == "set_primitive_sif_spectra")
        cls.def("set_primitive_sif_spectra", &set_primitive_sif_spectra<S>, py::arg("spectra"),
                py::arg("n_sif_bands"),
                "Set the fluorescence each primitive emits from both faces, in the image's radiance unit: "
                "spectra holds n_sif_bands * n_primitives() finite radiances, band-major (all primitives of band "
                "0 first). Only SIF-only mode (set_sif_only_mode) reads them, and a camera run there refuses an "
                "n_sif_bands other than the scene's band count (docs/conventions.md).");
    else if (name == "clear_primitive_sif_spectra")
        cls.def("clear_primitive_sif_spectra", &S::clear_primitive_sif_spectra,
                "Drop the per-primitive fluorescence spectra.");
    else if (name == "set_sif_only_mode")
        cls.def("set_sif_only_mode", &S::set_sif_only_mode, py::arg("enabled"),
                "With enabled, the camera runs return the fluorescence alone: each surface a path meets adds its "
                "primitive's spectrum (set_primitive_sif_spectra), paths still scatter it between surfaces, and "
                "the sun, its disc and the skies add nothing (docs/conventions.md).");
    else if (name == "repetitive_config")
        cls.def("repetitive_config", guarded<S>("repetitive_config", &repetitive_config<S>),
                "The periodic tile as set: (num_repetitions, scene_x_size, scene_y_size).");
    else if (name == "is_built")
        cls.def("is_built", guarded<S>("is_built", &S::is_built), "Whether runs can trace the scene: False before build(), after a failed one, and after a "
                "geometry change until build() (or refit_ias()) places it; see docs/conventions.md.");
    else if (name == "num_instances")
        cls.def("num_instances", guarded<S>("num_instances", &S::num_instances), "The number of placed instances.");
    else if (name == "max_height")
        cls.def("max_height", guarded<S>("max_height", &S::max_height), "The top (largest z, m) of the placed meshes at the last build.");
    else if (name == "min_height")
        cls.def("min_height", guarded<S>("min_height", &S::min_height), "The bottom (smallest z, m) of the placed meshes at the last build.");
    else if (name == "set_measurement_plane")
        cls.def("set_measurement_plane", &S::set_measurement_plane, py::arg("height"),
                "Over a periodic tile, the height (m, default 0) at which the photon runs spread their photons "
                "uniformly over the tile; photons still start just above the scene, on their line through the "
                "plane, so a plane high above it spends no repetitions. A height that is not finite raises "
                "ValueError.");
    else if (name == "instance_triangle_counts")
        cls.def("instance_triangle_counts", guarded<S>("instance_triangle_counts", &S::instance_triangle_counts), "The triangle count of each instance.");
    else if (name == "sensor_config")
        cls.def("sensor_config",
                guarded<S>("sensor_config", [](const S& scene) { return sensor_dict(described(scene).sensor()); }),
                "The camera as set, a dict: type, width, height, ortho_width, ortho_height, fov (radians), "
                "projection_type, camera_to_world (16 floats).");
    else
        throw std::logic_error("def_scene_methods: no shared registration for " + std::string(name));
}

// Registers the named methods on cls, in the order given.
template <typename Scene, typename Class>
void def_scene_methods(Class& cls, std::initializer_list<std::string_view> names) {
    // Registers in the given order, which is the order dir() and help() show. A name with no
    // branch throws partway through, and the methods registered before it stay on cls.
    for (std::string_view name : names)
        def_scene_method<Scene>(cls, name);
}

} // namespace dorv::module::scene_calls
