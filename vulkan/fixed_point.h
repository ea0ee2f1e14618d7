#pragma once
// Host side of the shaders' unsigned 32.32 fixed-point accumulators (shaders/fixed_point.glsl):
// each entry is two uint32 words, the fraction in units of 2^-32 first, then the integer part.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dorv::vulkan {

class Buffer;

// (fraction * 2^-32 + integer) * 2^exponent, in double (exact) and rounded once to float: an
// entry counts units of 2^exponent.
float decode_fixed_point(std::uint32_t fraction, std::uint32_t integer, int exponent = 0);

// The first n entries of words, which holds at least 2n words.
std::vector<float> decode_fixed_point(const std::vector<std::uint32_t>& words, std::size_t n, int exponent = 0);

// Reads the first n entries of an accumulator buffer; std::out_of_range when the buffer holds
// fewer.
std::vector<float> download_fixed_point(const Buffer& buffer, std::size_t n, int exponent = 0);

} // namespace dorv::vulkan
