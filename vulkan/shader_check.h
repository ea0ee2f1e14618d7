#pragma once
// Every SPIR-V module is checked before a pipeline is made from it: a file that is not a valid
// Vulkan 1.2 module, or a valid module of another kind (another entry point, local size or
// set of bindings), would otherwise crash the driver or run as the wrong shader.
#include <cstdint>
#include <string>
#include <vector>

namespace dorv::vulkan {

// What a pipeline binds and dispatches: set 0 holds the acceleration structure at binding 0
// and storage buffers at bindings 1 to bindings - 1; push constants start at offset 0.
struct ShaderInterface {
    std::uint32_t local_size[3] = {1, 1, 1};
    std::uint32_t bindings = 1;
    std::uint32_t push_constant_bytes = 0;
};

// Empty when the module is a valid Vulkan 1.2 compute module whose entry point "main" has the
// expected local size and whose resources all lie in the pipeline's bindings with the types
// bound there; otherwise what is wrong.
std::string shader_interface_refusal(const std::vector<std::uint32_t>& words, const ShaderInterface& expected);

// The file's SPIR-V words, checked against `expected`; std::runtime_error naming the file and
// what is wrong.
std::vector<std::uint32_t> read_checked_spirv(const std::string& path, const ShaderInterface& expected);

} // namespace dorv::vulkan
