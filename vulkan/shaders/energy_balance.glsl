// Mirrors common/energy_balance.h: the points, directions and generators of the energy-balance
// samples. The Vulkan run seeds its samples from its own generator, face_sample_generator, and
// multiplies its emission out in its own order, so its results keep the bits they have always had.
// The including shader defines float spectral_param(int index) first (bsdf.glsl).
#ifndef DORV_ENERGY_BALANCE_GLSL
#define DORV_ENERGY_BALANCE_GLSL

#include "bsdf.glsl"
#include "pcg32.glsl"
#include "surface_frame.glsl"

// Murmur3's finaliser: every input bit reaches every output bit.
uint mix_bits(uint h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// The generator of one sample of one face under the run's seed. Generators whose states and
// increments differ in a few low bits give correlated sequences, so both are hashed from the indices.
Pcg32 face_sample_generator(uint primitive, uint face_sample, uint seed) {
    const uint a = mix_bits(primitive ^ mix_bits(face_sample + seed));
    const uint b = mix_bits(face_sample ^ mix_bits(primitive + 0x9e3779b9u));
    return pcg32_seed(uvec2(a, mix_bits(a + seed)), uvec2(b, mix_bits(b ^ 0x68bc21ebu)));
}

// A point uniformly distributed over the triangle (a, b, c).
vec3 triangle_point(vec3 a, vec3 b, vec3 c, float u1, float u2) {
    const float root = sqrt(u1);
    const float w1 = u2 * root;
    const float w0 = 1.0 - root;
    return w0 * a + w1 * b + (1.0 - w0 - w1) * c;
}

// A cosine-weighted direction about the unit normal n: the mean of the radiance along such
// directions, times pi, is the irradiance on the face.
vec3 cosine_about(vec3 n, inout Pcg32 rng) {
    const float u1 = pcg32_next_float(rng);
    const float u2 = pcg32_next_float(rng);
    return normalize(to_world(local_frame(n), cosine_direction(u1, u2)));
}

#endif
