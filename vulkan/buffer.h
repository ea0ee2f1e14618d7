#pragma once
// The one owner of GPU memory in the Vulkan backend: a VkBuffer with its own dedicated
// allocation bound at offset 0. Host access maps and unmaps the memory for each copy.
#include <cstdint>

#include <vulkan/vulkan.h>

namespace dorv::vulkan {

class VulkanContext;

class Buffer {
public:
    // `preferred` (0 for none) is tried first and must contain `required`; when no memory
    // type offers it, the required set is used.
    Buffer(const VulkanContext& context, std::uint64_t size, VkBufferUsageFlags usage,
           VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred = 0);
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    // Frees the handles; safe to call more than once.
    void release() noexcept;

    VkDeviceAddress device_address() const;
    void upload(const void* data, std::uint64_t bytes, std::uint64_t offset = 0);
    void download(void* data, std::uint64_t bytes, std::uint64_t offset = 0) const;

    const VulkanContext* context() const { return context_; }
    VkBuffer buffer() const { return buffer_; }
    VkDeviceMemory memory() const { return memory_; }
    std::uint64_t size() const { return size_; }
    // The requested property set that chose the memory type, not that type's own flags.
    VkMemoryPropertyFlags memory_flags() const { return memory_flags_; }

private:
    const VulkanContext* context_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    std::uint64_t size_ = 0;
    VkMemoryPropertyFlags memory_flags_ = 0;

    void create(VkBufferUsageFlags usage, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred);
    void check_host_access(const void* data, std::uint64_t bytes, std::uint64_t offset, const char* range_error) const;
};

// The growth rule of the buffers that runs keep between calls: an empty slot starts at 256
// bytes, a slot large enough is kept, a smaller one doubles from its own size; none shrinks.
inline std::uint64_t grown_buffer_size(std::uint64_t current, std::uint64_t needed) {
    if (current >= needed && current > 0)
        return current;
    std::uint64_t size = current > 0 ? current : 256;
    while (size < needed)
        size *= 2;
    return size;
}

} // namespace dorv::vulkan
