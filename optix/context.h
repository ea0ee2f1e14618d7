#pragma once
// The root object of the OptiX backend: one CUDA device made current for the calling thread,
// one stream for every build, copy and launch, and the OptiX device context. The OptiX runtime
// is loaded from the display driver at construction; the module does not link against it.
#include <cstddef>
#include <cstdint>
#include <string>

#include <cuda_runtime_api.h>

#include "optix/device_handles.h"
#include "optix/optix_api.h"

namespace dorv {

class OptiXContext {
public:
    explicit OptiXContext(int device);
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;
    ~OptiXContext() = default;

    std::string device_name() const { return name; }
    std::size_t total_vram_mb() const { return static_cast<std::size_t>(total_global_mem >> 20); }
    std::size_t free_vram_mb() const;
    int compute_capability_major() const { return cc_major; }
    int compute_capability_minor() const { return cc_minor; }

    // Fatal and error messages (levels 0 to 2) go to standard error; warnings and prints are dropped.
    static void optix_log_callback(unsigned int level, const char* tag, const char* message, void* data);

    // Declared stream first, so that the OptiX context is destroyed before the stream.
    CudaStream stream;
    OptixContextHandle optix_context;
    int device_id = 0;
    std::string name;
    std::uint64_t total_global_mem = 0;
    int cc_major = 0;
    int cc_minor = 0;
};

// "<name> — <description>" pieces of an OptiX result, from the loaded table when it has them.
const char* optix_result_name(OptixResult result);
const char* optix_result_description(OptixResult result);
// The explanation that follows "Failed to initialize OptiX (code N): ".
const char* optix_init_failure_text(int code);

// What device_info reports. Describing a device leaves the calling thread's current device as
// it was, so that asking about a second GPU does not move the work of the first.
struct DeviceDescription {
    std::string name;
    std::size_t total_vram_mb = 0;
    std::size_t free_vram_mb = 0;
    int cc_major = 0;
    int cc_minor = 0;
};
DeviceDescription describe_device(int device_id);

} // namespace dorv
