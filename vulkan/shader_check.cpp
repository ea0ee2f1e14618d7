/*
 * Decides whether a compute shader's SPIR-V fits the pipeline that will run it, before any Vulkan
 * object is made from it. shader_interface_refusal checks, in order, the header words, SPIRV-Tools
 * validation for Vulkan 1.2, and then, through SPIRV-Cross reflection, a compute "main" entry
 * point, its local size, and the sets, bindings and push-constant size of its resources. The first
 * check that fails stops the rest and becomes a one-sentence reason; an empty string means the
 * shader fits. read_checked_spirv adds the file read and throws that reason with the path.
 */
#include "vulkan/shader_check.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <tuple>

#include <spirv-tools/libspirv.hpp>
#include <spirv_cross/spirv_cross_c.h>

#include "vulkan/scene_manager.h"

namespace dorv::vulkan {
namespace {

constexpr std::uint32_t kSpirvMagic = 0x07230203;
// Vulkan 1.2 consumes SPIR-V up to 1.5.
constexpr std::uint32_t kMaxSpirvVersion = 0x00010500;

// For example, 0x00010500 gives "1.5".
std::string version_text(std::uint32_t version) {
    return std::to_string((version >> 16) & 0xff) + "." + std::to_string((version >> 8) & 0xff);
}

// A SPIR-V header is five words: magic, version, generator, id bound and schema.
std::string header_refusal(const std::vector<std::uint32_t>& words) {
    if (words.size() < 5)
        return "it holds " + std::to_string(words.size()) + " words, fewer than a SPIR-V header";
    if (words[0] != kSpirvMagic)
        return "it does not start with the SPIR-V magic number";
    // The whole word is compared; a well-formed header has zero in its other bytes, so this
    // compares major and then minor.
    if (words[1] > kMaxSpirvVersion)
        return "its SPIR-V version " + version_text(words[1]) + " is newer than Vulkan 1.2 accepts (1.5)";
    return {};
}

std::string validation_refusal(const std::vector<std::uint32_t>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
    std::string first_message;
    // Lower levels are more severe, so this keeps the first message at error level or worse and
    // ignores warnings and notes.
    tools.SetMessageConsumer([&](spv_message_level_t level, const char*, const spv_position_t&, const char* message) {
        if (first_message.empty() && level <= SPV_MSG_ERROR)
            first_message = message;
    });
    if (tools.Validate(words))
        return {};
    // The fallback text covers a validation failure that produced no message.
    return "it is not a valid Vulkan 1.2 module (" + (first_message.empty() ? "validation failed" : first_message) +
           ")";
}

struct ContextDeleter {
    void operator()(spvc_context_s* context) const { spvc_context_destroy(context); }
};

// Reflection of a validated module with SPIRV-Cross.
class Reflection {
public:
    // The unique_ptr takes the context as soon as it exists, so a throw further on still destroys
    // it. The compiler and resources are owned by the context and are not freed separately.
    explicit Reflection(const std::vector<std::uint32_t>& words) {
        spvc_context raw = nullptr;
        if (spvc_context_create(&raw) != SPVC_SUCCESS)
            throw std::runtime_error("SPIRV-Cross could not create a context");
        context_.reset(raw);
        spvc_parsed_ir ir = nullptr;
        // With ownership taken, the parsed IR moves into the compiler and is freed with the
        // context.
        if (spvc_context_parse_spirv(raw, words.data(), words.size(), &ir) != SPVC_SUCCESS ||
            spvc_context_create_compiler(raw, SPVC_BACKEND_NONE, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &compiler_) !=
                SPVC_SUCCESS ||
            spvc_compiler_create_shader_resources(compiler_, &resources_) != SPVC_SUCCESS)
            throw std::runtime_error(std::string("SPIRV-Cross cannot reflect it: ") +
                                     spvc_context_get_last_error_string(raw));
    }

    // Only an entry point named "main" with the GLCompute model counts; a "main" of another stage
    // does not.
    bool has_compute_main() const {
        const spvc_entry_point* entries = nullptr;
        std::size_t count = 0;
        spvc_compiler_get_entry_points(compiler_, &entries, &count);
        for (std::size_t i = 0; i < count; ++i)
            if (std::string(entries[i].name) == "main" && entries[i].execution_model == SpvExecutionModelGLCompute)
                return true;
        return false;
    }

    // Selects "main" as the active entry point before reading its LocalSize argument; 0 is
    // returned when there is none, which then fails the local-size comparison.
    std::uint32_t local_size(std::uint32_t axis) const {
        if (spvc_compiler_set_entry_point(compiler_, "main", SpvExecutionModelGLCompute) != SPVC_SUCCESS)
            return 0;
        return spvc_compiler_get_execution_mode_argument_by_index(compiler_, SpvExecutionModeLocalSize, axis);
    }

    struct Resource {
        std::string name;
        std::uint32_t set, binding;
        std::uint64_t size; // push-constant blocks only
    };

    std::vector<Resource> resources(spvc_resource_type type) const {
        const spvc_reflected_resource* list = nullptr;
        std::size_t count = 0;
        spvc_resources_get_resource_list_for_type(resources_, type, &list, &count);
        std::vector<Resource> found;
        for (std::size_t i = 0; i < count; ++i) {
            // A resource with no name gets an empty name, and binding_text then leaves out the
            // parentheses.
            Resource r{list[i].name ? list[i].name : "", 0, 0, 0};
            r.set = spvc_compiler_get_decoration(compiler_, list[i].id, SpvDecorationDescriptorSet);
            r.binding = spvc_compiler_get_decoration(compiler_, list[i].id, SpvDecorationBinding);
            if (type == SPVC_RESOURCE_TYPE_PUSH_CONSTANT) {
                std::size_t bytes = 0;
                // The push-constant size is the declared size of the block's struct type, as
                // SPIRV-Cross computes it.
                spvc_compiler_get_declared_struct_size(compiler_, spvc_compiler_get_type_handle(compiler_, list[i].base_type_id),
                                                       &bytes);
                r.size = bytes;
            }
            found.push_back(r);
        }
        // In binding order, so that a refusal names the first binding at fault.
        std::sort(found.begin(), found.end(),
                  [](const Resource& a, const Resource& b) { return std::tie(a.set, a.binding) < std::tie(b.set, b.binding); });
        return found;
    }

private:
    std::unique_ptr<spvc_context_s, ContextDeleter> context_;
    spvc_compiler compiler_ = nullptr;
    spvc_resources resources_ = nullptr;
};

// For example, "set 0 binding 3 (hits)".
std::string binding_text(const Reflection::Resource& r) {
    return "set " + std::to_string(r.set) + " binding " + std::to_string(r.binding) +
           (r.name.empty() ? "" : " (" + r.name + ")");
}

std::string resource_refusal(const Reflection& reflection, const ShaderInterface& expected) {
    // The pipeline binds one acceleration structure, at set 0 binding 0, so any other place is
    // refused.
    for (const auto& r : reflection.resources(SPVC_RESOURCE_TYPE_ACCELERATION_STRUCTURE))
        if (r.set != 0 || r.binding != 0)
            return "it reads an acceleration structure at " + binding_text(r) +
                   ", where the pipeline binds it at set 0 binding 0";
    // Binding 0 belongs to the acceleration structure. With 4 bindings, as in the trace pipeline,
    // storage buffers must sit at set 0 bindings 1 to 3.
    for (const auto& r : reflection.resources(SPVC_RESOURCE_TYPE_STORAGE_BUFFER))
        if (r.set != 0 || r.binding == 0 || r.binding >= expected.bindings)
            return "it reads a storage buffer at " + binding_text(r) +
                   ", where the pipeline binds storage buffers at set 0 bindings 1 to " +
                   std::to_string(expected.bindings - 1);
    // The pipeline binds none of these types, so the first such resource found is refused wherever
    // it sits.
    for (const spvc_resource_type type :
         {SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_IMAGE, SPVC_RESOURCE_TYPE_SAMPLED_IMAGE,
          SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS})
        for (const auto& r : reflection.resources(type))
            return "it reads a resource at " + binding_text(r) + " of a type the pipeline does not bind";
    // A block smaller than the pipeline pushes is accepted; only a larger one is refused.
    for (const auto& r : reflection.resources(SPVC_RESOURCE_TYPE_PUSH_CONSTANT))
        if (r.size > expected.push_constant_bytes)
            return "its push constants take " + std::to_string(r.size) + " bytes, where the pipeline pushes " +
                   std::to_string(expected.push_constant_bytes);
    return {};
}

} // namespace

// The header is checked first, so a short or foreign file gets a plain reason rather than a
// validator message. Reflection runs only on a module that passed validation.
std::string shader_interface_refusal(const std::vector<std::uint32_t>& words, const ShaderInterface& expected) {
    if (std::string refusal = header_refusal(words); !refusal.empty())
        return refusal;
    if (std::string refusal = validation_refusal(words); !refusal.empty())
        return refusal;
    const Reflection reflection(words);
    if (!reflection.has_compute_main())
        return "it has no compute entry point \"main\"";
    // A mismatch on any axis reports all three sizes on both sides.
    for (std::uint32_t axis = 0; axis < 3; ++axis)
        if (reflection.local_size(axis) != expected.local_size[axis])
            return "its local size is " + std::to_string(reflection.local_size(0)) + " x " +
                   std::to_string(reflection.local_size(1)) + " x " + std::to_string(reflection.local_size(2)) +
                   ", where the pipeline dispatches " + std::to_string(expected.local_size[0]) + " x " +
                   std::to_string(expected.local_size[1]) + " x " + std::to_string(expected.local_size[2]);
    return resource_refusal(reflection, expected);
}

// read_spirv already throws for a missing, empty or badly sized file; a refusal here is thrown
// with the path in front.
std::vector<std::uint32_t> read_checked_spirv(const std::string& path, const ShaderInterface& expected) {
    std::vector<std::uint32_t> words = read_spirv(path);
    if (const std::string refusal = shader_interface_refusal(words, expected); !refusal.empty())
        throw std::runtime_error("Vulkan shader " + path + " does not fit its pipeline: " + refusal);
    return words;
}

} // namespace dorv::vulkan
