#pragma once
// The physics of the energy-balance and turbid-leaf estimates, shared by the host and the device
// programs: points and directions drawn on a face, the generator of one sample, thermal emission.
// The leaves of turbid media are in common/turbid_media.h.
#include <cmath>
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::energy {

inline constexpr float kStefanBoltzmann = 5.670374419e-8f;
// The emissivity of a primitive the caller gave none, as on the Vulkan backend.
inline constexpr float kDefaultEmissivity = 0.97f;
// Path vertices after which Russian roulette may end a path.
inline constexpr int kRouletteDepth = 3;

// Murmur3's finaliser: every input bit reaches every output bit.
DORV_HD inline std::uint32_t mix_bits(std::uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// The generator of sample `sample` of stream `stream` of item `item` (a primitive and face, a
// leaf sample and band). Generators whose states differ in a few low bits give correlated
// sequences, so state and sequence are both hashed from all three indices.
DORV_HD inline optics::Pcg32 sample_generator(std::uint32_t item, std::uint32_t sample, std::uint32_t stream) {
    const std::uint32_t a = mix_bits(item ^ mix_bits(sample + 0x9e3779b9u * (stream + 1u)));
    const std::uint32_t b = mix_bits(sample ^ mix_bits(item + 0x68bc21ebu + stream));
    return optics::pcg32_seed((std::uint64_t(a) << 32) | mix_bits(a + stream),
                              (std::uint64_t(b) << 32) | mix_bits(b ^ 0x2545f491u));
}

// A point uniformly distributed over the triangle (a, b, c).
DORV_HD inline float3 triangle_point(float3 a, float3 b, float3 c, float u1, float u2) {
    const float root = sqrtf(u1);
    const float w1 = u2 * root;
    const float w0 = 1.0f - root;
    return w0 * a + w1 * b + (1.0f - w0 - w1) * c;
}

// A cosine-weighted direction about the unit normal n: the mean of the radiance along such
// directions, times pi, is the irradiance on the face.
DORV_HD inline float3 cosine_about(float3 n, optics::Pcg32& rng) {
    const float u1 = optics::pcg32_next_float(rng);
    const float u2 = optics::pcg32_next_float(rng);
    return normalize(optics::to_world(optics::local_frame(n), optics::detail::cosine_direction(u1, u2)));
}

// Radiant exitance of a grey body, W m^-2.
DORV_HD inline float thermal_exitance(float emissivity, float kelvin) {
    const float t2 = kelvin * kelvin;
    return emissivity * kStefanBoltzmann * t2 * t2;
}

} // namespace dorv::energy
