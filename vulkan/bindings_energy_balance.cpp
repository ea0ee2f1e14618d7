// The energy-balance methods of the Python class VulkanSceneManager: convert the arguments,
// run one energy balance, return (top, bottom) as new float32 arrays. Added to the class that
// bindings_scene.cpp registers, after its methods.
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "module/conversions.h"
#include "module/defaults.h"
#include "module/interruptible.h"
#include "module/registration.h"
#include "module/tile_warning.h"
#include "vulkan/energy_balance.h"
#include "vulkan/scene_manager.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using vulkan::EnergyBalanceResult;
using vulkan::VulkanSceneManager;
using CFloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using FacePair = std::tuple<py::array_t<float>, py::array_t<float>>;

// Copies every element in C order. The forcecast, C-style array type guarantees contiguous float32
// data.
std::vector<float> all_elements(const CFloatArray& array) {
    return std::vector<float>(array.data(), array.data() + array.size());
}

// None is no array; anything else numpy can make float32 (its conversion error unchanged).
std::vector<float> optional_elements(const py::object& value) {
    // None becomes an empty vector; anything else goes through the same float32 conversion as the
    // required arrays.
    if (value.is_none())
        return {};
    return all_elements(CFloatArray(value));
}

// The shape is checked before the table is converted (and perhaps copied).
std::vector<float> directional_table(const py::object& value, int n_bands) {
    if (value.is_none())
        return {};
    // Checking the shape first means a wrong-shaped table fails before any conversion copy. With
    // n_bands 3, the table must be 3 by 16 by 32, that is 1536 floats.
    const py::array table = unconverted_float_array(value);
    if (table.ndim() != 3 || table.shape(0) != n_bands || table.shape(1) != 16 || table.shape(2) != 32)
        throw py::value_error("sky_directional_table must have shape [n_bands, 16, 32]");
    return all_elements(UnconvertedArray<float>{table}.converted("sky_directional_table"));
}

// Warns about a sun below the horizon and about bounds outside the tile, then copies the albedos.
// The GPU run goes through run_interruptible. Each result is returned as a one-dimensional float32
// array whose length is its element count.
FacePair run_energy_balance_gpu(VulkanSceneManager& scene, int band_type, int n_samples, float sun_irradiance,
                                float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x, float sun_dir_y,
                                float sun_dir_z, bool two_sided, const CFloatArray& sw_albedos) {
    warn_if_sun_below_horizon({sun_dir_x, sun_dir_y, sun_dir_z}, "run_energy_balance_gpu");
    warn_if_scene_outside_tile(scene, box_between(scene.bounds_min(), scene.bounds_max()), "run_energy_balance_gpu");
    const std::vector<float> albedos = all_elements(sw_albedos);
    EnergyBalanceResult faces;
    run_interruptible([&] {
        faces = scene.run_energy_balance_gpu(band_type, n_samples, sun_irradiance, sky_diffuse_radiance,
                                             sky_lw_radiance, sun_dir_x, sun_dir_y, sun_dir_z, two_sided, albedos);
    });
    return {to_numpy(faces.top, {static_cast<py::ssize_t>(faces.top.size())}),
            to_numpy(faces.bot, {static_cast<py::ssize_t>(faces.bot.size())})};
}

// All arguments are converted before run_interruptible, so a shape or type error is raised before
// any GPU work starts. The top result is returned with shape [n_bands, n_primitives].
FacePair run_energy_balance_multiband_gpu(VulkanSceneManager& scene, int n_bands, int n_samples,
                                          const CFloatArray& sun_irradiance, const CFloatArray& sky_diffuse_radiance,
                                          float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided,
                                          const CFloatArray& sw_albedos, const py::object& sky_directional_table,
                                          int max_depth, const py::object& sw_reflectance,
                                          const py::object& sw_back_reflectance, const py::object& sw_transmittance) {
    warn_if_sun_below_horizon({sun_dir_x, sun_dir_y, sun_dir_z}, "run_energy_balance_multiband_gpu");
    warn_if_scene_outside_tile(scene, box_between(scene.bounds_min(), scene.bounds_max()),
                               "run_energy_balance_multiband_gpu");
    const std::vector<float> table = directional_table(sky_directional_table, n_bands);
    const std::vector<float> transmittance = optional_elements(sw_transmittance);
    const std::vector<float> back_reflectance = optional_elements(sw_back_reflectance);
    const std::vector<float> reflectance = optional_elements(sw_reflectance);
    const std::vector<float> albedos = all_elements(sw_albedos);
    const std::vector<float> sky = all_elements(sky_diffuse_radiance);
    const std::vector<float> sun = all_elements(sun_irradiance);
    EnergyBalanceResult faces;
    run_interruptible([&] {
        faces = scene.run_energy_balance_multiband_gpu(n_bands, n_samples, max_depth, sun, sky, table, sun_dir_x,
                                                       sun_dir_y, sun_dir_z, two_sided, albedos, reflectance,
                                                       back_reflectance, transmittance);
    });
    // The primitive count is read from the scene after the run, to shape the results.
    const py::ssize_t n = scene.n_primitives();
    const py::ssize_t rows = n_bands;
    // Without two_sided, the bottom array has shape [0, 0]. For example, 4 bands and 1000
    // primitives give a top of shape (4, 1000) and a bottom of shape (0, 0).
    const py::ssize_t bottom_rows = two_sided ? rows : 0;
    const py::ssize_t bottom_columns = two_sided ? n : 0;
    return {to_numpy(faces.top, {rows, n}), to_numpy(faces.bot, {bottom_rows, bottom_columns})};
}

} // namespace

void register_vulkan_energy_balance(py::module_& m) {
    // Borrows the class already registered as a module attribute, so the lookup fails unless
    // VulkanSceneManager has been registered first.
    auto cls = py::reinterpret_borrow<py::class_<VulkanSceneManager>>(m.attr("VulkanSceneManager"));
    // sw_albedos defaults to an empty float array, and the first nine arguments have no defaults.
    cls.def("run_energy_balance_gpu", &run_energy_balance_gpu, py::arg("band_type"), py::arg("n_samples"),
            py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sky_lw_radiance"),
            py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
            py::arg("sw_albedos") = BoundaryDefaults::empty_float_array(),
            "One-band energy balance, first order (path depth 1): the irradiance (W/m^2) arriving on the top and "
            "bottom face of every primitive from the sun (sun_irradiance, direction (sun_dir_x, sun_dir_y, "
            "sun_dir_z) toward it), the sky (sky_diffuse_radiance; in longwave sky_lw_radiance) and, in longwave, "
            "the emission eps sigma T^4 of the faces it sees (eps the per-primitive emissivity, else 0.97); no "
            "face reflects light toward another, so sw_albedos (checked for its size) changes nothing. band_type: "
            "0 shortwave, 1 longwave (needs temperatures). n_samples paths per primitive. Returns (top, bottom), "
            "float32 per primitive. For reflected light use run_energy_balance_multiband_gpu (max_depth). See "
            "docs/energy_balance.md.");
    // The optional optics and the directional table default to None, and max_depth defaults to 8.
    cls.def("run_energy_balance_multiband_gpu", &run_energy_balance_multiband_gpu, py::arg("n_bands"),
            py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"),
            py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
            py::arg("sw_albedos") = BoundaryDefaults::empty_float_array(), py::arg("sky_directional_table") = py::none(),
            py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(), py::arg("sw_back_reflectance") = py::none(),
            py::arg("sw_transmittance") = py::none(),
            "Energy balance over n_bands bands (32 at a time): sun_irradiance and sky_diffuse_radiance per band, "
            "or sky_directional_table [n_bands, 16, 32]; light reflected and transmitted by other faces followed "
            "up to max_depth path vertices with the per-band, per-primitive optics given (sw_reflectance, "
            "sw_back_reflectance, sw_transmittance, else sw_albedos). Returns (top, bottom) irradiance (W/m^2), "
            "float32 [n_bands, n_primitives] (bottom empty unless two_sided). See docs/energy_balance.md.");
}

} // namespace dorv::module
