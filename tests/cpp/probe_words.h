#pragma once
// One probe case's 16 words, written and read as ints, uints or floats (floats travel as their
// bit patterns).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/vector_types.h"

namespace dorv::vulkan::testing {

struct Words {
    std::uint32_t w[16] = {};
    void u(std::size_t k, std::uint32_t v) { w[k] = v; }
    void i(std::size_t k, std::int32_t v) { std::memcpy(&w[k], &v, 4); }
    void f(std::size_t k, float v) { std::memcpy(&w[k], &v, 4); }
    void v(std::size_t k, float3 a) { f(k, a.x), f(k + 1, a.y), f(k + 2, a.z); }
    float f(std::size_t k) const {
        float value;
        std::memcpy(&value, &w[k], 4);
        return value;
    }
    float3 v(std::size_t k) const { return {f(k), f(k + 1), f(k + 2)}; }
};

} // namespace dorv::vulkan::testing
