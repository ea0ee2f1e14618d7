#pragma once
// Move-only owners of the context's two handles. Each converts to its raw handle, so the scene
// and the simulator pass context.stream and context.optix_context straight to the API calls.
#include <utility>

#include <cuda_runtime_api.h>

#include "optix/optix_api.h"

namespace dorv {

template <typename Handle, void (*Release)(Handle)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~UniqueHandle() { reset(); }

    void reset() noexcept {
        if (handle_ != nullptr)
            Release(handle_);
        handle_ = nullptr;
    }
    Handle get() const noexcept { return handle_; }
    operator Handle() const noexcept { return handle_; }

private:
    Handle handle_ = nullptr;
};

// Results ignored: nothing useful can be done about a failed release.
inline void destroy_stream(cudaStream_t stream) { cudaStreamDestroy(stream); }
inline void destroy_optix_context(OptixDeviceContext context) { optixDeviceContextDestroy(context); }

using CudaStream = UniqueHandle<cudaStream_t, destroy_stream>;
using OptixContextHandle = UniqueHandle<OptixDeviceContext, destroy_optix_context>;

} // namespace dorv
