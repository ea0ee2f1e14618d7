#pragma once
// What the Vulkan backend needs to know of one physical device, and the decisions taken on
// it: whether it can run the ray-query compute shaders, and which of two devices to prefer.
// The decisions are plain functions of the record, so they hold for devices this machine lacks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <vulkan/vulkan.h>

namespace dorv::vulkan {

struct DeviceInfo {
    std::uint32_t physical_index = 0;
    std::string name;
    std::uint32_t vendor_id = 0;
    std::uint32_t device_id = 0;
    std::uint32_t device_type = 0;
    std::uint32_t api_version = 0;
    std::uint64_t device_local_memory = 0;
    bool has_compute_queue = false;
    bool has_acceleration_structure = false;
    bool has_ray_query = false;
    bool has_buffer_device_address = false;
    bool compatible = false;
    std::string unavailable_reason;
};

using ExtensionSet = std::unordered_set<std::string>;

// Discrete 0, integrated 1, virtual 2, CPU 3; OTHER and unknown values 4.
int device_type_rank(std::uint32_t device_type);

// Sum of the sizes of the heaps (at most VK_MAX_MEMORY_HEAPS) that are device local.
std::uint64_t device_local_bytes(const VkPhysicalDeviceMemoryProperties& memory);

bool any_compute_family(std::span<const VkQueueFamilyProperties> families);

// The queue family a context opens: the first compute family without graphics, else the first
// compute family; none when no family has a compute queue.
std::optional<std::uint32_t> choose_compute_family(std::span<const VkQueueFamilyProperties> families);

// Acceleration structures need both extensions and the feature; ray query its own pair.
bool acceleration_structures_supported(const ExtensionSet& extensions, VkBool32 feature);
bool ray_query_supported(const ExtensionSet& extensions, VkBool32 feature);

// The first unmet requirement ("" when every one is met), tested in a fixed order.
std::string first_unmet_requirement(const DeviceInfo& info);

// Fills `compatible` and `unavailable_reason` from the capability flags.
void decide_compatibility(DeviceInfo& info);

// True when a ranks before b: compatible first, then device type, device-local memory
// (more first), vendor id, device id, name and enumeration position.
bool better_device(const DeviceInfo& a, const DeviceInfo& b);

// Stable sort with better_device.
void rank_devices(std::vector<DeviceInfo>& devices);

// The position in `devices` (enumeration order) of the device that a context opens for
// device_index: the device_index-th compatible device in ranked order. Throws
// std::out_of_range for a negative index or one past the compatible devices, and
// std::runtime_error when no device is compatible.
std::size_t select_device(std::span<const DeviceInfo> devices, int device_index);

} // namespace dorv::vulkan
