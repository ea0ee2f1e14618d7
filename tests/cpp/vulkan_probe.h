#pragma once
// Runs a probe compute shader: a small shader that calls shared GLSL functions on a table of
// inputs, so that the GLSL mirrors of common/ can be compared with the C++ headers on the device.
// A probe has local size 64, storage buffers at bindings 0, 1, ... of set 0 and a 16-byte
// push-constant block.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/context.h"

namespace dorv::vulkan::testing {

// A host-visible storage buffer holding bytes copied from data (zeros when data is null).
Buffer probe_buffer(const VulkanContext& context, std::uint64_t bytes, const void* data = nullptr);

template <typename T>
Buffer probe_buffer(const VulkanContext& context, const std::vector<T>& values) {
    return probe_buffer(context, values.size() * sizeof(T), values.data());
}

template <typename T>
std::vector<T> probe_read(const Buffer& buffer) {
    std::vector<T> values(buffer.size() / sizeof(T));
    buffer.download(values.data(), values.size() * sizeof(T));
    return values;
}

// Dispatches groups workgroups of the shader at spirv_path, blocking until done.
void run_probe_groups(const VulkanContext& context, const std::string& spirv_path,
                      const std::vector<const Buffer*>& buffers, const std::array<std::uint32_t, 3>& groups,
                      const std::array<std::uint32_t, 4>& push = {});

// Dispatches ceil(invocations / 64) workgroups in x.
void run_probe(const VulkanContext& context, const std::string& spirv_path, const std::vector<const Buffer*>& buffers,
               std::uint32_t invocations, const std::array<std::uint32_t, 4>& push = {});

} // namespace dorv::vulkan::testing
