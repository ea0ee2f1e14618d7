/*
 * Sets up one CUDA device for OptiX: OptiXContext selects the device, records its name, memory and
 * compute capability, then creates a CUDA stream and an OptiX device context whose log messages go
 * to stderr. The code tables turn OptiX result numbers into text, and use the loaded function
 * table's own names once it is present. describe_device builds a temporary context to report on a
 * device and makes the previously current device current again afterwards.
 */
#include "optix/context.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace dorv {

// Gives the message appended to an optixInit failure; any code not listed gets a generic line, so
// the number printed beside it is the only detail.
const char* optix_init_failure_text(int code) {
    switch (code) {
    case 7804:
        return "OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 nvoptix.dll not found. Reinstall the NVIDIA display driver "
               "(not just CUDA).";
    case 7805:
        return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for the OptiX SDK this build was "
               "compiled against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
    case 7801:
        return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not support the OptiX 9.1 ABI. Update to "
               "the latest NVIDIA driver (R580+).";
    case 7802:
        return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI mismatch. Update to the latest "
               "NVIDIA driver (R580+).";
    case 7052:
        return "OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready.";
    case 7400:
        return "OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support OptiX. Install/update the NVIDIA display "
               "driver.";
    default:
        return "(unrecognized OptiX init error code)";
    }
}

const char* optix_result_name(OptixResult result) {
    // Once optixInit has filled the function table, the library's own names are used; before that,
    // the short fallback table below covers the codes that can come from loading.
    if (g_optixFunctionTable_118.optixGetErrorName != nullptr)
        return g_optixFunctionTable_118.optixGetErrorName(result);
    switch (static_cast<int>(result)) {
    case 7001: return "OPTIX_ERROR_INVALID_VALUE";
    case 7801: return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION";
    case 7802: return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH";
    case 7803: return "OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS";
    case 7804: return "OPTIX_ERROR_LIBRARY_NOT_FOUND";
    case 7805: return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND";
    case 7806: return "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE";
    default: return "Unknown OptixResult code";
    }
}

const char* optix_result_description(OptixResult result) {
    // Same pattern as optix_result_name, with descriptions instead of names.
    if (g_optixFunctionTable_118.optixGetErrorString != nullptr)
        return g_optixFunctionTable_118.optixGetErrorString(result);
    switch (static_cast<int>(result)) {
    case 7001: return "Invalid value";
    case 7801: return "Unsupported ABI version";
    case 7802: return "Function table size mismatch";
    case 7803: return "Invalid options to entry function";
    case 7804: return "Library not found";
    case 7805: return "Entry symbol not found";
    case 7806: return "Library could not be unloaded";
    default: return "Unknown OptixResult code";
    }
}

// Steps run in a fixed order: the device is selected first, because the stream and the OptiX
// context (created with CUDA context 0) both attach to whichever device is current.
OptiXContext::OptiXContext(int device) : device_id(device) {
    if (const cudaError_t err = cudaSetDevice(device); err != cudaSuccess)
        throw std::runtime_error(std::string("Failed to set CUDA device: ") + cudaGetErrorString(err));

    cudaDeviceProp prop{};
    cudaGetDeviceProperties(&prop, device); // status ignored: the fields stay zero
    // Forces a terminator so that copying into name stops inside the array even if the query
    // failed or filled it completely.
    prop.name[sizeof(prop.name) - 1] = '\0';
    name = prop.name;
    total_global_mem = prop.totalGlobalMem;
    cc_major = prop.major;
    cc_minor = prop.minor;

    cudaStream_t created_stream = nullptr;
    if (cudaStreamCreate(&created_stream) != cudaSuccess)
        throw std::runtime_error("Failed to create CUDA stream");
    // Handing the raw stream to CudaStream at once means any later throw in this constructor
    // releases it.
    stream = CudaStream(created_stream);

    // A failure from here on destroys the stream with the partly constructed object.
    if (const int code = optixInit(); code != 0)
        throw std::runtime_error("Failed to initialize OptiX (code " + std::to_string(code) +
                                 "): " + optix_init_failure_text(code));

    OptixDeviceContextOptions options{};
    options.logCallbackFunction = &OptiXContext::optix_log_callback;
    options.logCallbackData = nullptr;
    // Level-3 messages are delivered to the callback, but the callback prints only levels 1 and 2,
    // so level-3 messages are dropped there.
    options.logCallbackLevel = 3;
    options.validationMode = OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF;
    OptixDeviceContext created = nullptr;
    // CUDA context 0: the current context of the device selected above.
    const OptixResult result = optixDeviceContextCreate(nullptr, &options, &created);
    if (result != OPTIX_SUCCESS)
        throw std::runtime_error(std::string("Failed to create OptiX device context: ") + optix_result_name(result) +
                                 " \u2014 " + optix_result_description(result));
    // The context handle takes ownership only after creation has succeeded.
    optix_context = OptixContextHandle(created);
}

std::size_t OptiXContext::free_vram_mb() const {
    std::size_t free_bytes = 0, total_bytes = 0;
    cudaMemGetInfo(&free_bytes, &total_bytes); // a failed query reports 0
    // Shifting by 20 gives whole MiB, rounded down: for example 8,589,934,592 free bytes give
    // 8192.
    return free_bytes >> 20;
}

void OptiXContext::optix_log_callback(unsigned int level, const char* tag, const char* message, void*) {
    // Works as the real filter on top of the level set at creation.
    if (level > 2)
        return;
    // A null tag or message is printed as empty; the flush makes each line appear at once.
    std::fprintf(stderr, "[OptiX][%s] %s\n", tag != nullptr ? tag : "", message != nullptr ? message : "");
    std::fflush(stderr);
}

DeviceDescription describe_device(int device_id) {
    int previous = -1;
    // -1 marks "no device known", and the restorer then leaves the current device alone.
    if (cudaGetDevice(&previous) != cudaSuccess)
        previous = -1;
    struct RestoreDevice {
        [[nodiscard]] explicit RestoreDevice(int previous_device) : device(previous_device) {}
        RestoreDevice(const RestoreDevice&) = delete;
        RestoreDevice& operator=(const RestoreDevice&) = delete;
        // The destructor also runs when the OptiXContext constructor throws, so a failed
        // description still puts the caller's device back.
        ~RestoreDevice() {
            if (device >= 0)
                cudaSetDevice(device);
        }
        int device;
    } restore{previous};

    // Building the context makes device_id current and creates a stream and an OptiX context, all
    // released when this function returns.
    const OptiXContext context(device_id);
    DeviceDescription description;
    description.name = context.device_name();
    description.total_vram_mb = context.total_vram_mb();
    // The free-memory query reads the current device, which the context's constructor has just set
    // to device_id.
    description.free_vram_mb = context.free_vram_mb();
    description.cc_major = context.compute_capability_major();
    description.cc_minor = context.compute_capability_minor();
    return description;
}

} // namespace dorv
