#include "module/registration.h"

#include "module/construction_guard.h"
#include "module/defaults.h"
#include "module/interpreter_lock.h"

namespace py = pybind11;

namespace dorv::module {

void pybind11_init_dorv_gpu(py::module_& m) {
    m.attr("__doc__") = "DORV - multi-backend 3D Radiative Transfer Model";
    m.attr("__version__") = "0.5.0";
    route_console_to_python();
    // Hooks run by hand (atexit._run_exitfuncs) end no thread, and parked ones would never come
    // back: the gate closes only at the exit, which has stopped threading's main thread by then.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        const py::object threading = py::module_::import("sys").attr("modules").attr("get")("threading");
        if (threading.is_none() || !threading.attr("main_thread")().attr("is_alive")().cast<bool>())
            close_exit_gate();
    }));
    register_microwave_evaluators(m);
    // The shared array defaults load numpy, so a missing numpy fails the import here.
    BoundaryDefaults::create();

    m.attr("HAS_VULKAN") = true;
    register_vulkan_context(m);
    register_vulkan_scene_manager(m);
    register_vulkan_energy_balance(m);
    register_vulkan_microwave_wavefront(m);
    // After the last method of the class: the guard wraps the methods that exist by then.
    refuse_incomplete_objects(m.attr("VulkanSceneManager"));
    register_list_vulkan_devices(m);

    m.attr("HAS_OPTIX") = true;
    register_optix_context(m);
    register_optix_scene_manager(m);
    register_simulator(m);
    register_device_info(m);
    register_mesh_generators(m);

    m.attr("HAS_EMBREE") = true;
    register_embree_scene_manager(m);
    register_simulate_cpu(m);
    register_simulate_forward_cpu(m);
    register_simulate_flux_cpu(m);
    register_simulate_lidar_cpu(m);

    // Last: wraps every function registered above.
    refuse_incomplete_arguments(m);
}

} // namespace dorv::module
