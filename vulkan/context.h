#pragma once
// What the Vulkan backend takes from the driver: one instance, the chosen physical device, one
// logical device with one compute queue, and one command buffer with one fence for blocking
// one-shot submissions. The context must outlive every scene manager and buffer made from it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "vulkan/device_info.h"
#include "vulkan/handles.h"

namespace dorv::vulkan {

using DeviceWorkLock = std::unique_lock<std::recursive_mutex>;

class VulkanContext {
public:
    // Opens the device_index-th compatible device in ranked order.
    explicit VulkanContext(int device_index);
    ~VulkanContext();
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;

    // Every physical device, ranked, compatible ones first; opens no logical device.
    static std::vector<DeviceInfo> enumerate_devices();

    // Lowest memory type allowed by type_bits whose flags contain every required bit.
    std::uint32_t find_memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags required) const;

    // Records with `record`, submits, and returns once the device has finished the work.
    // Checks for interruption first (common/interruption.h), before anything is recorded.
    void immediate_submit(const std::function<void(VkCommandBuffer)>& record) const;

    // The device work of one build or run, held for its whole length except while a progress
    // callback runs (which may start a run, on its thread or on another it waits for): runs on
    // other threads share the command buffer and fence, and a scene's staging buffers. Checks
    // for interruption while it waits.
    [[nodiscard]] DeviceWorkLock lock_device_work() const;

    const std::string& device_name() const { return info_.name; }
    int device_index() const { return device_index_; }
    std::uint32_t physical_device_index() const { return info_.physical_index; }
    std::size_t total_vram_mb() const { return static_cast<std::size_t>(info_.device_local_memory >> 20); }
    std::uint32_t api_version() const { return info_.api_version; }
    std::uint32_t queue_family_index() const { return queue_family_index_; }
    const DeviceInfo& info() const { return info_; }

    // Declared in creation order, so members go in reverse: fence, pool, device, instance.
    InstanceHandle instance;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    DeviceHandle device;
    VkQueue queue = VK_NULL_HANDLE;
    CommandPoolHandle command_pool;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE; // freed with its pool
    mutable FenceHandle fence; // replaced after a failed submission, see immediate_submit

    PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR = nullptr;
    PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR = nullptr;
    PFN_vkGetAccelerationStructureBuildSizesKHR vkGetAccelerationStructureBuildSizesKHR = nullptr;
    PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR = nullptr;
    PFN_vkGetAccelerationStructureDeviceAddressKHR vkGetAccelerationStructureDeviceAddressKHR = nullptr;

private:
    mutable std::recursive_mutex device_work_;
    std::uint32_t queue_family_index_ = 0;
    int device_index_ = 0;
    DeviceInfo info_;

    void open_device();
    void load_acceleration_structure_functions();
    void create_submission_objects();
    void replace_fence_signalled() const;
};

} // namespace dorv::vulkan
