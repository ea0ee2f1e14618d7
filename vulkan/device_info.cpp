/*
 * Pure functions that turn queried device properties into a compatibility verdict and an order.
 * decide_compatibility records the first unmet requirement. better_device defines the one ranking
 * that rank_devices and select_device share. select_device maps an index among compatible devices
 * back to a position in the list it was given.
 */
#include "vulkan/device_info.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <tuple>

namespace dorv::vulkan {

// Lower is preferred; any type not listed, such as VK_PHYSICAL_DEVICE_TYPE_OTHER, ranks last at 4.
int device_type_rank(std::uint32_t device_type) {
    switch (device_type) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
    default: return 4;
    }
}

// Adds up only heaps flagged device-local, with the heap count clamped to the array size. Example:
// an 8 GiB device-local heap and a 16 GiB host heap give 8 GiB.
std::uint64_t device_local_bytes(const VkPhysicalDeviceMemoryProperties& memory) {
    const std::uint32_t heaps = std::min<std::uint32_t>(memory.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < heaps; ++i)
        if (memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
            total += memory.memoryHeaps[i].size;
    return total;
}

bool any_compute_family(std::span<const VkQueueFamilyProperties> families) {
    return std::any_of(families.begin(), families.end(), [](const VkQueueFamilyProperties& family) {
        return family.queueCount > 0 && (family.queueFlags & VK_QUEUE_COMPUTE_BIT);
    });
}

// Returns the first compute family without graphics, else the first compute family with graphics,
// else none. Example: families [graphics+compute, compute only] give 1.
std::optional<std::uint32_t> choose_compute_family(std::span<const VkQueueFamilyProperties> families) {
    std::optional<std::uint32_t> with_graphics;
    for (std::uint32_t i = 0; i < families.size(); ++i) {
        const VkQueueFamilyProperties& family = families[i];
        if (family.queueCount == 0 || !(family.queueFlags & VK_QUEUE_COMPUTE_BIT)) continue;
        if (!(family.queueFlags & VK_QUEUE_GRAPHICS_BIT)) return i;
        if (!with_graphics) with_graphics = i;
    }
    return with_graphics;
}

// Acceleration structures count only when the deferred host operations extension is also present,
// and open_device enables both.
bool acceleration_structures_supported(const ExtensionSet& extensions, VkBool32 feature) {
    return extensions.contains(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
           extensions.contains(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME) && feature == VK_TRUE;
}

bool ray_query_supported(const ExtensionSet& extensions, VkBool32 feature) {
    return extensions.contains(VK_KHR_RAY_QUERY_EXTENSION_NAME) && feature == VK_TRUE;
}

// Checks run in a fixed order and only the first failure is reported; an empty string means every
// requirement is met.
std::string first_unmet_requirement(const DeviceInfo& info) {
    if (info.api_version < VK_API_VERSION_1_2) return "requires Vulkan 1.2";
    if (!info.has_compute_queue) return "no compute queue";
    if (!info.has_acceleration_structure) return "acceleration structures unavailable";
    if (!info.has_ray_query) return "ray query unavailable";
    if (!info.has_buffer_device_address) return "buffer device address unavailable";
    return {};
}

void decide_compatibility(DeviceInfo& info) {
    info.unavailable_reason = first_unmet_requirement(info);
    info.compatible = info.unavailable_reason.empty();
}

// Keys in order: compatible first, then device type, then more device-local memory, then ids, name
// and enumeration index as tie-breaks. Example: with a at 16 GiB and b at 8 GiB, the memory key
// compares 8 < 16, so a ranks first.
bool better_device(const DeviceInfo& a, const DeviceInfo& b) {
    // Each tuple orders "better" as "smaller"; the memory key is negated by swapping sides.
    return std::forward_as_tuple(!a.compatible, device_type_rank(a.device_type), b.device_local_memory,
                                 a.vendor_id, a.device_id, a.name, a.physical_index) <
           std::forward_as_tuple(!b.compatible, device_type_rank(b.device_type), a.device_local_memory,
                                 b.vendor_id, b.device_id, b.name, b.physical_index);
}

void rank_devices(std::vector<DeviceInfo>& devices) {
    std::stable_sort(devices.begin(), devices.end(), better_device);
}

// Returns a position in devices, not a position in ranked order. Example: for [incompatible A,
// integrated B, discrete C], index 0 ranks C before B and returns 2; index 2 throws out_of_range
// because only two devices are compatible.
std::size_t select_device(std::span<const DeviceInfo> devices, int device_index) {
    if (device_index < 0) throw std::out_of_range("Vulkan device index must be non-negative");
    std::vector<std::size_t> compatible;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].compatible) compatible.push_back(i);
    if (compatible.empty())
        throw std::runtime_error("Vulkan: no device supports acceleration structures and ray query");
    std::stable_sort(compatible.begin(), compatible.end(),
                     [&](std::size_t a, std::size_t b) { return better_device(devices[a], devices[b]); });
    if (static_cast<std::size_t>(device_index) >= compatible.size())
        throw std::out_of_range("Vulkan compatible device index " + std::to_string(device_index) + " is outside [0, " +
                                std::to_string(compatible.size()) + ")");
    return compatible[static_cast<std::size_t>(device_index)];
}

} // namespace dorv::vulkan
