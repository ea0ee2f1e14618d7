#pragma once
// Element counts of host buffers sized by a product of user-given extents (tallies, waveforms),
// multiplied in 64 bits with an overflow check, so that a huge product is refused instead of
// wrapping into a small buffer that the workers would then overrun, and compared with the
// machine's memory. Host code only.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/memory_limit.h"

namespace dorv {

// The product of the factors, or -1 when a factor is negative or the product exceeds int64.
inline std::int64_t checked_product(std::initializer_list<std::int64_t> factors) noexcept {
    std::int64_t product = 1;
    for (const std::int64_t factor : factors)
        if (factor < 0 || __builtin_mul_overflow(product, factor, &product))
            return -1;
    return product;
}

// Elements of a buffer of T holding the product of the factors; std::length_error "<what> is
// too large to allocate" when the product is not a valid size for such a buffer, and
// AllocationTooLarge (see require_memory_for) when the buffer would exceed the machine's memory.
template <typename T>
std::size_t checked_buffer_size(std::initializer_list<std::int64_t> factors, const std::string& what) {
    const std::int64_t size = checked_product(factors);
    if (size < 0 || static_cast<std::uint64_t>(size) > std::allocator_traits<std::allocator<T>>::max_size({}))
        throw std::length_error(what + " is too large to allocate");
    require_memory_for(bytes_of(static_cast<std::uint64_t>(size), sizeof(T)), what);
    return static_cast<std::size_t>(size);
}

} // namespace dorv
