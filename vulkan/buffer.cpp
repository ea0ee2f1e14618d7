/*
 * Wraps one VkBuffer and the VkDeviceMemory bound to it, both owned by the object and destroyed
 * through the device of the context it points at. The constructor creates and binds the pair,
 * falling back from the preferred to the required memory flags, and records the flags it got in
 * memory_flags_. Those recorded flags then decide whether upload and download are allowed at all
 * and whether each one must flush or invalidate its mapped range. Moving hands both handles over
 * and leaves the source with a null context, which release() treats as nothing to free.
 */
#include "vulkan/buffer.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "vulkan/check_vk.h"
#include "vulkan/context.h"

namespace dorv::vulkan {

// A zero size is refused before any Vulkan call. If create throws partway, release frees whichever
// handles it already made and the exception is rethrown, so a failed constructor leaves nothing
// allocated.
Buffer::Buffer(const VulkanContext& context, std::uint64_t size, VkBufferUsageFlags usage,
               VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred)
    : context_(&context), size_(size), memory_flags_(required) {
    if (size == 0) throw std::invalid_argument("Vulkan buffer size must be non-zero");
    try {
        create(usage, required, preferred);
    } catch (...) {
        release();
        throw;
    }
}

// Creates the buffer, asks for its memory requirements, allocates memory of a matching type and
// binds it at offset 0, in that order.
void Buffer::create(VkBufferUsageFlags usage, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) {
    const VkDevice device = context_->device;
    VkBufferCreateInfo create_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    create_info.size = size_;
    create_info.usage = usage;
    create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    check_vk(vkCreateBuffer(device, &create_info, nullptr, &buffer_), "vkCreateBuffer");

    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(device, buffer_, &requirements);
    VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo allocate_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocate_info.allocationSize = requirements.size;
    // The device-address allocation flag is chained only when the usage asks for device addresses.
    if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) allocate_info.pNext = &flags_info;

    // The required lookup runs first, so a device without a type offering the required flags fails
    // construction here.
    allocate_info.memoryTypeIndex = context_->find_memory_type(requirements.memoryTypeBits, required);
    if (preferred != 0) {
        try {
            // The preferred lookup matches the preferred flags alone; only when it succeeds do the
            // type index and memory_flags_ switch to it.
            allocate_info.memoryTypeIndex = context_->find_memory_type(requirements.memoryTypeBits, preferred);
            memory_flags_ = preferred;
        } catch (const std::runtime_error&) {
            // No type offers the preferred set: the required type stands.
        }
    }
    check_vk(vkAllocateMemory(device, &allocate_info, nullptr, &memory_), "vkAllocateMemory");
    check_vk(vkBindBufferMemory(device, buffer_, memory_, 0), "vkBindBufferMemory");
}

// Builds by delegating to move assignment, which releases this object's handles before taking the
// other's.
Buffer::Buffer(Buffer&& other) noexcept { *this = std::move(other); }

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    release();
    // Each member is taken with std::exchange, so other ends up with a null context and null
    // handles that release() ignores.
    context_ = std::exchange(other.context_, nullptr);
    buffer_ = std::exchange(other.buffer_, VK_NULL_HANDLE);
    memory_ = std::exchange(other.memory_, VK_NULL_HANDLE);
    size_ = std::exchange(other.size_, 0);
    memory_flags_ = std::exchange(other.memory_flags_, 0);
    return *this;
}

// Does nothing without a context; memory_flags_ is left as it was.
void Buffer::release() noexcept {
    if (context_ == nullptr) return;
    const VkDevice device = context_->device;
    if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer_, nullptr);
    if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
    context_ = nullptr;
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    size_ = 0;
}

VkDeviceAddress Buffer::device_address() const {
    // Refuses a released buffer before asking the device for its address.
    if (buffer_ == VK_NULL_HANDLE) throw std::runtime_error("Vulkan: buffer has been released");
    VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
    address_info.buffer = buffer_;
    return vkGetBufferDeviceAddress(context_->device, &address_info);
}

// A released buffer refuses every access; otherwise the checks run as documented: host
// visibility first, then the pointer and the range (written so offset + bytes cannot wrap).
void Buffer::check_host_access(const void* data, std::uint64_t bytes, std::uint64_t offset,
                               const char* range_error) const {
    if (buffer_ == VK_NULL_HANDLE) throw std::runtime_error("Vulkan: buffer has been released");
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT))
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    // With size 256 and 64 bytes, offset 192 passes (192 <= 192) and offset 193 fails.
    const bool in_range = bytes <= size_ && offset <= size_ - bytes;
    if (!in_range || (data == nullptr && bytes != 0)) throw std::out_of_range(range_error);
}

// Maps only the requested range, copies, flushes if the memory is not host coherent, and unmaps
// before checking the flush so the memory is never left mapped on failure.
void Buffer::upload(const void* data, std::uint64_t bytes, std::uint64_t offset) {
    check_host_access(data, bytes, offset, "Vulkan: buffer upload is outside allocation");
    if (bytes == 0) return; // Vulkan maps no empty range
    const VkDevice device = context_->device;
    void* mapped = nullptr;
    check_vk(vkMapMemory(device, memory_, offset, bytes, 0, &mapped), "vkMapMemory(upload)");
    std::memcpy(mapped, data, bytes);
    VkResult flushed = VK_SUCCESS;
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory_, offset, bytes};
        flushed = vkFlushMappedMemoryRanges(device, 1, &range);
    }
    vkUnmapMemory(device, memory_);
    check_vk(flushed, "vkFlushMappedMemoryRanges");
}

// Invalidates a non-coherent range before reading so the host sees the device's writes; it copies
// only when the invalidation succeeded and unmaps before raising its error.
void Buffer::download(void* data, std::uint64_t bytes, std::uint64_t offset) const {
    check_host_access(data, bytes, offset, "Vulkan: buffer download is outside allocation");
    if (bytes == 0) return;
    const VkDevice device = context_->device;
    void* mapped = nullptr;
    check_vk(vkMapMemory(device, memory_, offset, bytes, 0, &mapped), "vkMapMemory(download)");
    VkResult invalidated = VK_SUCCESS;
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, memory_, offset, bytes};
        invalidated = vkInvalidateMappedMemoryRanges(device, 1, &range);
    }
    if (invalidated == VK_SUCCESS) std::memcpy(data, mapped, bytes);
    vkUnmapMemory(device, memory_);
    check_vk(invalidated, "vkInvalidateMappedMemoryRanges");
}

} // namespace dorv::vulkan
