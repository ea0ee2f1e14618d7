#pragma once
// One registration function per bindings unit. pybind11_init_dorv_gpu calls them in the
// module's fixed order; each class is registered before any callable that names it.
#include <pybind11/pybind11.h>

namespace dorv::module {

void pybind11_init_dorv_gpu(pybind11::module_& m);

// The runs' console lines go through sys.stdout and sys.stderr from then on.
void route_console_to_python();
void register_microwave_evaluators(pybind11::module_& m);
void register_vulkan_context(pybind11::module_& m);
void register_vulkan_scene_manager(pybind11::module_& m);
void register_vulkan_energy_balance(pybind11::module_& m);
void register_vulkan_microwave_wavefront(pybind11::module_& m);
void register_list_vulkan_devices(pybind11::module_& m);
void register_optix_context(pybind11::module_& m);
void register_optix_scene_manager(pybind11::module_& m);
void register_simulator(pybind11::module_& m);
void register_device_info(pybind11::module_& m);
void register_mesh_generators(pybind11::module_& m);
void register_embree_scene_manager(pybind11::module_& m);
void register_simulate_cpu(pybind11::module_& m);
void register_simulate_forward_cpu(pybind11::module_& m);
void register_simulate_flux_cpu(pybind11::module_& m);
void register_simulate_lidar_cpu(pybind11::module_& m);

} // namespace dorv::module
