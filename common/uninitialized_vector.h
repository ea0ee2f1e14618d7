#pragma once
// A std::vector whose resize(n) leaves new elements of trivial types unset, for large results
// that the workers fill in parallel: a value-initialising resize would first zero the whole
// buffer on the calling thread. Every other operation is that of std::vector.
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace dorv {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };

    DefaultInitAllocator() noexcept = default;
    template <typename U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // Default-initialises: for float, leaves the value unset.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Whoever resizes one must write every element before anything reads it.
template <typename T>
using UninitializedVector = std::vector<T, DefaultInitAllocator<T>>;

} // namespace dorv
