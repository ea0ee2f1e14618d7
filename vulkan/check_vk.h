#pragma once
// The one result check of the Vulkan backend. Every VkResult other than VK_SUCCESS fails,
// positive status codes such as VK_INCOMPLETE included: a partial answer is never used.
#include <stdexcept>
#include <string>

#include <vulkan/vulkan.h>

namespace dorv::vulkan {

inline void check_vk(VkResult result, const char* label) {
    if (result != VK_SUCCESS)
        throw std::runtime_error(std::string("Vulkan: ") + label + " failed (" +
                                 std::to_string(static_cast<int>(result)) + ")");
}

} // namespace dorv::vulkan
