#pragma once
// The physics of the energy-balance and turbid-leaf estimates, shared by the host and the device
// programs: points and directions drawn on a face, the generator of one sample, thermal emission,
// and the leaf projection and extinction of an optical turbid medium.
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

// A direction uniformly distributed over the sphere.
DORV_HD inline float3 sphere_direction(optics::Pcg32& rng) {
    const float z = 1.0f - 2.0f * optics::pcg32_next_float(rng);
    const float r = sqrtf(at_least(1.0f - z * z, 0.0f));
    const float phi = kTwoPi * optics::pcg32_next_float(rng);
    return {r * cosf(phi), r * sinf(phi), z};
}

// Radiant exitance of a grey body, W m^-2.
DORV_HD inline float thermal_exitance(float emissivity, float kelvin) {
    const float t2 = kelvin * kelvin;
    return emissivity * kStefanBoltzmann * t2 * t2;
}

// G(theta) of a medium's leaf angle distribution for a direction of the given vertical
// component, from its table at whole degrees of zenith angle (linear between them; the table
// covers 0 to 90 degrees and a downward direction sees the leaves as its mirror image does).
// Every program that meets turbid leaves (camera, photons, energy balance) reads G here; a NaN
// direction gives NaN, so that a broken ray shows in the result instead of passing leafless.
DORV_HD inline float leaf_projection(const float g_function[91], float dir_z) {
    const float c = clamp_to(fabsf(dir_z), 0.0f, 1.0f);
    const float degrees = acosf(c) * (180.0f / kPi);
    if (!(degrees >= 0.0f))
        return NAN;
    const int i = static_cast<int>(at_most(degrees, 89.0f));
    const float f = degrees - static_cast<float>(i);
    return g_function[i] + (g_function[i + 1] - g_function[i]) * f;
}

// Leaf inclination densities (de Wit) of a medium's leaf angle type, each integrating to 1
// over theta_l in [0, pi/2]: 0 spherical, 1 planophile, 2 erectophile, 3 plagiophile,
// 4 extremophile, anything else uniform.
// (double on the host, which tabulates G from them; float in the device programs.)
DORV_HD inline float sine_of(float x) { return sinf(x); }
DORV_HD inline double sine_of(double x) { return sin(x); }
DORV_HD inline float cosine_of(float x) { return cosf(x); }
DORV_HD inline double cosine_of(double x) { return cos(x); }
template <typename Real>
DORV_HD inline Real leaf_inclination_density(int type, Real theta_l) {
    const Real two_over_pi = Real(2) / Real(3.14159265358979323846);
    switch (type) {
    case 0: return sine_of(theta_l);
    case 1: return two_over_pi * (Real(1) + cosine_of(Real(2) * theta_l));
    case 2: return two_over_pi * (Real(1) - cosine_of(Real(2) * theta_l));
    case 3: return two_over_pi * (Real(1) - cosine_of(Real(4) * theta_l));
    case 4: return two_over_pi * (Real(1) + cosine_of(Real(4) * theta_l));
    default: return two_over_pi;
    }
}

// Draws before a leaf normal gives up (the acceptance is at least about 1 in 10).
inline constexpr int kLeafNormalAttempts = 256;

// The normal of the leaf that a ray along `direction` meets in a medium of the given leaf
// angle type, facing back along the ray. Leaves are met in proportion to the area they show
// the ray, so the normal's density is the inclination density times |n . d|, azimuths
// uniform: for spherical leaves a cosine-weighted hemisphere, not a uniform one. Drawn by
// rejection from uniform inclinations and azimuths; `next` gives uniform numbers in [0, 1).
template <class Next>
DORV_HD inline float3 sample_leaf_normal(int type, float3 direction, Next&& next) {
    const float bound = type == 0 ? 1.0f : (type >= 1 && type <= 4 ? 4.0f / kPi : 2.0f / kPi);
    float3 n{0.0f, 0.0f, 1.0f};
    for (int attempt = 0; attempt < kLeafNormalAttempts; ++attempt) {
        const float theta = 0.5f * kPi * next();
        const float phi = kTwoPi * next();
        const float s = sinf(theta);
        n = {s * cosf(phi), s * sinf(phi), cosf(theta)};
        const float accept = leaf_inclination_density(type, theta) / bound * fabsf(dot(n, direction));
        if (next() < accept)
            break;
    }
    return dot(n, direction) > 0.0f ? -n : n;
}

// Extinction coefficient (per metre) of leaves of area density lad along a direction.
DORV_HD inline float leaf_extinction(float lad, const float g_function[91], float dir_z) {
    return lad > 0.0f ? lad * leaf_projection(g_function, dir_z) : 0.0f;
}

} // namespace dorv::energy
