#pragma once
// Result checks of the OptiX backend: every tested CUDA runtime and OptiX call passes its result
// and a step label. The success path is one comparison; the message is built out of line.
#include <cuda_runtime_api.h>

#include "optix/optix_api.h"

namespace dorv {

// "CUDA: <label> - <CUDA error text>"
[[noreturn]] void throw_cuda_error(cudaError_t err, const char* label);
// "OptiX: <label> (<result in decimal>)"
[[noreturn]] void throw_optix_error(OptixResult res, const char* label);

inline void check_cuda(cudaError_t err, const char* label) {
    if (err != cudaSuccess) [[unlikely]]
        throw_cuda_error(err, label);
}

inline void check_optix(OptixResult res, const char* label) {
    if (res != OPTIX_SUCCESS) [[unlikely]]
        throw_optix_error(res, label);
}

} // namespace dorv
