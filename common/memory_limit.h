#pragma once
// Large allocations made on a caller's behalf (result grids, waveforms, copies of arrays) are
// compared with the machine's physical memory before they are made. Under overcommit, a
// request above what is free can succeed on paper and get the process killed when its pages
// are touched; refusing anything larger than the whole machine's memory up front turns the
// plainly impossible requests into a MemoryError that names what was asked for, in numpy's
// manner: "cannot allocate 32.0 GiB for a 2147483647 x 1 x 1 flux grid (nx x ny x num_bands)".
// Host code only; every backend uses it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace dorv {

// A std::bad_alloc that carries its own text, so C++ code that handles memory exhaustion
// handles it too; pybind11 turns it into MemoryError with that text.
class AllocationTooLarge : public std::bad_alloc {
public:
    explicit AllocationTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Installed memory in bytes; 0 when the system does not say (then nothing is refused).
inline std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGESIZE);
        return pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : std::uint64_t(0);
    }();
    return bytes;
}

// A byte count as numpy writes it: "512 bytes", "1.00 KiB", "32.0 GiB", "128 TiB", three
// significant figures.
inline std::string byte_size_text(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + " bytes";
    double value = double(bytes);
    int unit = 0;
    while (value >= 1023.995 && unit < 6) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    const int decimals = value >= 99.95 ? 0 : value >= 9.995 ? 1 : 2;
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, kUnits[unit]);
    return text;
}

// "2147483647 x 1 x 1"
inline std::string extents_text(std::initializer_list<std::int64_t> extents) {
    std::string text;
    for (const std::int64_t extent : extents)
        text += (text.empty() ? "" : " x ") + std::to_string(extent);
    return text;
}

// AllocationTooLarge "cannot allocate <size> for <what>, more than the machine's <memory>
// of memory" when `bytes` exceed the physical memory. `what` names the buffer and the
// arguments that size it.
inline void require_memory_for(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t installed = physical_memory_bytes();
    if (installed == 0 || bytes <= installed)
        return;
    throw AllocationTooLarge("cannot allocate " + byte_size_text(bytes) + " for " + what + ", more than the machine's " +
                             byte_size_text(installed) + " of memory");
}

// The bytes of `count` elements of `element_bytes` each, saturating instead of wrapping, so a
// product too large for 64 bits is still refused as too large.
inline std::uint64_t bytes_of(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(count, element_bytes, &bytes) ? UINT64_MAX : bytes;
}

// The bytes of `per_element` bytes for every element of a block with these extents
// (non-negative), saturating like bytes_of.
inline std::uint64_t bytes_for(std::initializer_list<std::int64_t> extents, std::uint64_t per_element) {
    std::uint64_t bytes = per_element;
    for (const std::int64_t extent : extents)
        bytes = bytes_of(bytes, extent > 0 ? std::uint64_t(extent) : 0);
    return bytes;
}

} // namespace dorv
