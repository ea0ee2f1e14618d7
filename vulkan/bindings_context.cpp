// Python class VulkanContext and the module function list_vulkan_devices. The class is
// registered right after HAS_VULKAN; the listing after the VulkanSceneManager class.
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include "module/construction_guard.h"
#include "module/registration.h"
#include "vulkan/context.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

using vulkan::DeviceInfo;
using vulkan::VulkanContext;

// Copies the device facts into a dict. Memory is converted from bytes to MiB, rounding down:
// 8589934592 bytes gives 8192.
py::dict device_entry(const DeviceInfo& info, int device_index) {
    py::dict entry;
    entry["device_index"] = device_index;
    entry["physical_index"] = info.physical_index;
    entry["name"] = info.name;
    entry["vendor_id"] = info.vendor_id;
    entry["device_id"] = info.device_id;
    entry["device_type"] = info.device_type;
    // Derived from device_type rather than stored separately.
    entry["is_discrete"] = info.device_type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    entry["api_version"] = info.api_version;
    entry["device_local_memory_mb"] = info.device_local_memory >> 20;
    entry["has_compute_queue"] = info.has_compute_queue;
    entry["has_acceleration_structure"] = info.has_acceleration_structure;
    entry["has_ray_query"] = info.has_ray_query;
    entry["has_buffer_device_address"] = info.has_buffer_device_address;
    entry["compatible"] = info.compatible;
    entry["unavailable_reason"] = info.unavailable_reason;
    return entry;
}

// Compatible devices are numbered in ranked order, as VulkanContext(device) counts them;
// an incompatible one gets -1.
py::list list_vulkan_devices() {
    // Lists devices in the order enumerate_devices returns them.
    py::list devices;
    int next_index = 0;
    for (const DeviceInfo& info : VulkanContext::enumerate_devices())
        devices.append(device_entry(info, info.compatible ? next_index++ : -1));
    return devices;
}

} // namespace

void register_vulkan_context(py::module_& m) {
    // The class is held by unique_ptr and constructed from one int, which defaults to 0, the first
    // compatible device.
    auto cls = py::class_<VulkanContext, std::unique_ptr<VulkanContext>>(
                   m, "VulkanContext",
                   "One Vulkan device with ray query, shared by the VulkanSceneManager scenes made on it; their "
                   "runs take turns on its queue.")
        .def(py::init<int>(), py::arg("device") = 0,
             "Open compatible device number device, counted as list_vulkan_devices() numbers them (best first).")
        .def("device_name", &VulkanContext::device_name, "The device's name.")
        .def("device_index", &VulkanContext::device_index, "The index this context was opened with.")
        .def("physical_device_index", &VulkanContext::physical_device_index,
             "The device's index among all Vulkan devices, compatible or not.")
        .def("total_vram_mb", &VulkanContext::total_vram_mb, "The device-local memory, MiB.")
        .def("api_version", &VulkanContext::api_version, "The device's Vulkan API version, as Vulkan encodes it.")
        .def("queue_family_index", &VulkanContext::queue_family_index, "The compute queue family used.");
    refuse_incomplete_objects(cls);
}

void register_list_vulkan_devices(py::module_& m) {
    // The function takes no arguments and builds a fresh list on each call.
    m.def("list_vulkan_devices", &list_vulkan_devices,
          "Every Vulkan device, best first, as dicts: \"device_index\" (what VulkanContext takes; -1 for an "
          "unusable device), \"name\", \"compatible\", \"unavailable_reason\", memory and feature flags.");
}

} // namespace dorv::module
