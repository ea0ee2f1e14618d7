#pragma once
// Simulator.run_energy_balance, run_energy_balance_multiband and run_turbid_leaf_rrt, defined on
// the bound Simulator class by register_simulator.
#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "optix/simulator.h"

namespace dorv::module {

using CFloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using CIntArray = pybind11::array_t<int, pybind11::array::c_style | pybind11::array::forcecast>;

// The body of Simulator.run_turbid_leaf_rrt: checks the shapes, fills the run's record, runs it
// and returns (top, bot, direct_top, direct_bot) of shape (n_bands, n) and the sunlit
// probability of shape (n,).
pybind11::tuple run_turbid_leaf_rrt_body(Simulator& simulator, SceneManager& scene, const CFloatArray& positions,
                                         const CFloatArray& normals, const CIntArray& medium_ids,
                                         const CIntArray& instance_ids, const CIntArray& active_medium_offsets,
                                         const CIntArray& active_medium_ids, const CIntArray& active_instance_ids,
                                         int n_bands, int rays_per_sample, int max_depth,
                                         const CFloatArray& sun_irradiance, const CFloatArray& sky_diffuse_radiance,
                                         const pybind11::object& sky_directional_table,
                                         const CFloatArray& medium_reflectance,
                                         const CFloatArray& medium_back_reflectance,
                                         const CFloatArray& medium_transmittance, bool thermal_mode,
                                         const CFloatArray& instance_lw_radiance,
                                         const CFloatArray& instance_emissivity, float sun_dir_x, float sun_dir_y,
                                         float sun_dir_z);

void def_energy_balance_runs(pybind11::class_<Simulator, std::unique_ptr<Simulator>>& cls);

} // namespace dorv::module
