/*
 * Builds the exception messages for failed CUDA and OptiX calls.
 */
#include "optix/checks.h"

#include <stdexcept>
#include <string>

namespace dorv {

[[gnu::cold]] void throw_cuda_error(cudaError_t err, const char* label) {
    // The CUDA runtime's own text names the error.
    const std::string text = cudaGetErrorString(err);
    throw std::runtime_error("CUDA: " + std::string(label) + " - " + text);
}

[[gnu::cold]] void throw_optix_error(OptixResult res, const char* label) {
    // OptiX results are given only as their number.
    throw std::runtime_error("OptiX: " + std::string(label) + " (" + std::to_string(static_cast<int>(res)) + ")");
}

} // namespace dorv
