/*
 * Turns the shaders' 32.32 fixed-point sums back into floats. The scalar decoder scales one
 * (fraction, integer) pair by 2^exponent. The vector decoder applies it to consecutive word pairs,
 * and the download reads a buffer's first n pairs and passes them to the vector decoder.
 */
#include "vulkan/fixed_point.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "vulkan/buffer.h"

namespace dorv::vulkan {

float decode_fixed_point(std::uint32_t fraction, std::uint32_t integer, int exponent) {
    // Example: fraction 0x80000000, integer 3 and exponent -2 give (0.5 + 3) * 2^-2 = 0.875.
    return static_cast<float>(
        std::ldexp(static_cast<double>(fraction) * 0x1p-32 + static_cast<double>(integer), exponent));
}

std::vector<float> decode_fixed_point(const std::vector<std::uint32_t>& words, std::size_t n, int exponent) {
    // Comparing n with half the word count avoids computing 2n, which could wrap for a huge n.
    if (n > words.size() / 2)
        throw std::out_of_range("Vulkan fixed-point decoding of " + std::to_string(n) + " entries needs " +
                                "more than the " + std::to_string(words.size()) + " words given");
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = decode_fixed_point(words[2 * i], words[2 * i + 1], exponent);
    return values;
}

std::vector<float> download_fixed_point(const Buffer& buffer, std::size_t n, int exponent) {
    // Compared before multiplying, so a huge n cannot wrap the byte count.
    if (n > buffer.size() / 8)
        throw std::out_of_range("Vulkan fixed-point readback of " + std::to_string(n) +
                                " entries exceeds the buffer's " + std::to_string(buffer.size() / 8));
    std::vector<std::uint32_t> words(2 * n);
    buffer.download(words.data(), 8 * static_cast<std::uint64_t>(n));
    return decode_fixed_point(words, n, exponent);
}

} // namespace dorv::vulkan
