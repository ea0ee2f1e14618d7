// Python class OptiXContext and the module function device_info. The class is registered right
// after HAS_OPTIX; device_info after the Simulator class.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "module/construction_guard.h"
#include "module/registration.h"
#include "optix/context.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// Builds the dict returned by the module function device_info from describe_device's description
// of device_id, with the keys the docstring below promises.
py::dict device_info(int device_id) {
    const DeviceDescription device = describe_device(device_id);
    py::dict info;
    info["name"] = py::str(device.name);
    info["total_vram_mb"] = device.total_vram_mb;
    info["free_vram_mb"] = device.free_vram_mb;
    // The capability is text rather than a number, so major 8 and minor 6 give "8.6" and major 12
    // with minor 0 gives "12.0".
    info["compute_capability"] = std::to_string(device.cc_major) + "." + std::to_string(device.cc_minor);
    return info;
}

} // namespace

// Registers OptiXContext held by unique_ptr; the constructor takes one device id, defaulting to 0,
// and each method forwards to the same-named OptiXContext member.
void register_optix_context(py::module_& m) {
    auto cls = py::class_<OptiXContext, std::unique_ptr<OptiXContext>>(
                   m, "OptiXContext", "One CUDA device with OptiX, for SceneManager and Simulator.")
        .def(py::init<int>(), py::arg("device_id") = 0, "Open CUDA device device_id (needs an NVIDIA driver).")
        .def("device_name", &OptiXContext::device_name, "The device's name.")
        .def("total_vram_mb", &OptiXContext::total_vram_mb, "The device's memory, MiB.")
        .def("free_vram_mb", &OptiXContext::free_vram_mb, "The device's free memory now, MiB.");
    refuse_incomplete_objects(cls);
}

// Registered by its own function, apart from the class, so the caller chooses where in the
// module's registration order device_info appears.
void register_device_info(py::module_& m) {
    m.def("device_info", &device_info, py::arg("device_id") = 0,
          "Describe CUDA device device_id: a dict of \"name\", \"total_vram_mb\", \"free_vram_mb\" and "
          "\"compute_capability\" (\"major.minor\").");
}

} // namespace dorv::module
