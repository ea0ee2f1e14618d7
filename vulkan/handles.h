/*
 * Move-only RAII owners of Vulkan handles: each holds one handle, a move hands it over and leaves
 * VK_NULL_HANDLE behind, and reset() destroys a non-null handle once and nulls it, which the
 * destructor also calls. A DeviceChild also keeps the device it was made from, because its destroy
 * call needs it, so that device must outlive every child. Owners are destroyed in reverse order of
 * declaration, which is how a struct of children can be cleared before its device.
 */
#pragma once
// Move-only owners of Vulkan handles. Each converts to its raw handle, so a call reads
// vkCmdDispatch(context.command_buffer, ...) whether the field is an owner or a plain handle.
#include <utility>

#include <vulkan/vulkan.h>

namespace dorv::vulkan {

class InstanceHandle {
public:
    InstanceHandle() = default;
    explicit InstanceHandle(VkInstance instance) : instance_(instance) {}
    // The source is left null, so its destructor later does nothing.
    InstanceHandle(InstanceHandle&& other) noexcept : instance_(std::exchange(other.instance_, VK_NULL_HANDLE)) {}
    InstanceHandle& operator=(InstanceHandle&& other) noexcept {
        if (this != &other) {
            // The handle held so far is destroyed before the new one is taken, so an assignment
            // never leaks it.
            reset();
            instance_ = std::exchange(other.instance_, VK_NULL_HANDLE);
        }
        return *this;
    }
    ~InstanceHandle() { reset(); }

    void reset() {
        if (instance_ != VK_NULL_HANDLE)
            vkDestroyInstance(std::exchange(instance_, VK_NULL_HANDLE), nullptr);
    }
    // Implicit, so an owner can be passed wherever the raw handle is expected; the owner keeps
    // ownership.
    operator VkInstance() const { return instance_; }

private:
    VkInstance instance_ = VK_NULL_HANDLE;
};

// The logical device waits for its queues before it goes, so nothing it owns is still in use.
class DeviceHandle {
public:
    DeviceHandle() = default;
    explicit DeviceHandle(VkDevice device) : device_(device) {}
    DeviceHandle(DeviceHandle&& other) noexcept : device_(std::exchange(other.device_, VK_NULL_HANDLE)) {}
    DeviceHandle& operator=(DeviceHandle&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = std::exchange(other.device_, VK_NULL_HANDLE);
        }
        return *this;
    }
    ~DeviceHandle() { reset(); }

    void reset() {
        if (device_ != VK_NULL_HANDLE) {
            // Waits for all queues first, because destroying a device while its work still runs is
            // not allowed.
            vkDeviceWaitIdle(device_);
            vkDestroyDevice(std::exchange(device_, VK_NULL_HANDLE), nullptr);
        }
    }
    operator VkDevice() const { return device_; }

private:
    VkDevice device_ = VK_NULL_HANDLE;
};

// An object created from a logical device and destroyed through it.
template <typename Handle, void (*Destroy)(VkDevice, Handle, const VkAllocationCallbacks*)>
class DeviceChild {
public:
    DeviceChild() = default;
    DeviceChild(VkDevice device, Handle handle) : device_(device), handle_(handle) {}
    // The device is copied, not cleared: the source keeps a device but has a null handle, so its
    // reset() destroys nothing.
    DeviceChild(DeviceChild&& other) noexcept
        : device_(other.device_), handle_(std::exchange(other.handle_, VK_NULL_HANDLE)) {}
    DeviceChild& operator=(DeviceChild&& other) noexcept {
        if (this != &other) {
            reset();
            device_ = other.device_;
            handle_ = std::exchange(other.handle_, VK_NULL_HANDLE);
        }
        return *this;
    }
    ~DeviceChild() { reset(); }

    void reset() {
        if (handle_ != VK_NULL_HANDLE)
            Destroy(device_, std::exchange(handle_, VK_NULL_HANDLE), nullptr);
    }
    operator Handle() const { return handle_; }
    // Points at the stored handle, for calls that take a pointer and a count; it stays valid only
    // while this owner lives and is not moved.
    const Handle* address() const { return &handle_; }

private:
    VkDevice device_ = VK_NULL_HANDLE;
    Handle handle_ = VK_NULL_HANDLE;
};

using FenceHandle = DeviceChild<VkFence, vkDestroyFence>;
using CommandPoolHandle = DeviceChild<VkCommandPool, vkDestroyCommandPool>;
using ShaderModuleHandle = DeviceChild<VkShaderModule, vkDestroyShaderModule>;
using PipelineHandle = DeviceChild<VkPipeline, vkDestroyPipeline>;
using PipelineLayoutHandle = DeviceChild<VkPipelineLayout, vkDestroyPipelineLayout>;
using DescriptorSetLayoutHandle = DeviceChild<VkDescriptorSetLayout, vkDestroyDescriptorSetLayout>;
using DescriptorPoolHandle = DeviceChild<VkDescriptorPool, vkDestroyDescriptorPool>;

} // namespace dorv::vulkan
