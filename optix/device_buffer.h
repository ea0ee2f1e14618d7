#pragma once
// Owner of one device allocation: freed when replaced, reset or destroyed. The scene frees a
// buffer just before it allocates its replacement, so the two never coexist on the device.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "optix/checks.h"

namespace dorv {

class DeviceBuffer {
public:
    DeviceBuffer() = default;
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    DeviceBuffer(DeviceBuffer&& other) noexcept
        : ptr_(std::exchange(other.ptr_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
        if (this != &other) {
            reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~DeviceBuffer() { reset(); }

    // cudaFree waits for outstanding device work; its result is of no use at this point.
    void reset() noexcept {
        if (ptr_ != nullptr)
            cudaFree(ptr_);
        ptr_ = nullptr;
        bytes_ = 0;
    }

    // Frees the old allocation first, so a failed allocation leaves the buffer absent.
    void allocate(std::size_t bytes, const char* label) {
        reset();
        void* ptr = nullptr;
        check_cuda(cudaMalloc(&ptr, bytes), label);
        ptr_ = ptr;
        bytes_ = bytes;
    }

    void upload(const void* source, std::size_t bytes, const char* label, std::size_t byte_offset = 0) {
        check_cuda(cudaMemcpy(static_cast<char*>(ptr_) + byte_offset, source, bytes, cudaMemcpyHostToDevice), label);
    }

    template <typename T>
    void assign(const std::vector<T>& values, const char* alloc_label, const char* upload_label) {
        allocate(values.size() * sizeof(T), alloc_label);
        upload(values.data(), values.size() * sizeof(T), upload_label);
    }

    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    void* get() const noexcept { return ptr_; }
    template <typename T>
    T* as() const noexcept {
        return static_cast<T*>(ptr_);
    }
    std::uint64_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(ptr_); }
    std::size_t bytes() const noexcept { return bytes_; }

private:
    void* ptr_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace dorv
