#pragma once
// Counts are computed in 64 bits; where one must fit a 32-bit device field or int32 result and
// does not, the operation raises OverflowError instead of wrapping.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace dorv {

inline int int32_count(std::uint64_t count, const char* what) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::overflow_error(std::string(what) + " " + std::to_string(count) +
                                  " exceeds the 32-bit limit of 2147483647");
    return static_cast<int>(count);
}

inline int int32_count(std::int64_t count, const char* what) {
    if (count < 0)
        throw std::overflow_error(std::string(what) + " " + std::to_string(count) + " is negative");
    return int32_count(static_cast<std::uint64_t>(count), what);
}

// existing + added, refused when the sum leaves the int32 range.
inline int int32_sum(std::uint64_t existing, std::uint64_t added, const char* what) {
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (added > limit)
        return int32_count(added, what);
    return int32_count(existing + added, what);
}

} // namespace dorv
