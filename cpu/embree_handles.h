/*
 * Wraps raw Embree device, scene and geometry handles in a move-only owner parameterized by the
 * release function; moving transfers the handle and nulls the source, and destruction or reset
 * releases a non-null handle once.
 */
#pragma once
// Move-only owners of Embree handles: each handle has exactly one owner, which releases
// it once.
#include <utility>

#include "cpu/embree_adapter.h"

namespace dorv::embree {

// Release is a template argument, so each alias is a distinct type and a scene owner cannot be
// assigned to a device owner.
template <typename Handle, void (*Release)(Handle)>
class EmbreeHandle {
public:
    EmbreeHandle() = default;
    explicit EmbreeHandle(Handle handle) : handle_(handle) {}
    EmbreeHandle(const EmbreeHandle&) = delete;
    EmbreeHandle& operator=(const EmbreeHandle&) = delete;
    EmbreeHandle(EmbreeHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    EmbreeHandle& operator=(EmbreeHandle&& other) noexcept {
        // Self-move is skipped: otherwise reset would release the handle and then read back
        // nullptr.
        if (this != &other) {
            // The old handle is released before the new one is taken, so the owner never holds
            // two.
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~EmbreeHandle() { reset(); }

    void reset() {
        if (handle_ != nullptr)
            Release(std::exchange(handle_, nullptr));
    }
    // get does not transfer ownership: the caller must not release the returned handle.
    Handle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    Handle handle_ = nullptr;
};

using DeviceHandle = EmbreeHandle<RTCDevice, rtcReleaseDevice>;
using SceneHandle = EmbreeHandle<RTCScene, rtcReleaseScene>;
using GeometryHandle = EmbreeHandle<RTCGeometry, rtcReleaseGeometry>;

} // namespace dorv::embree
