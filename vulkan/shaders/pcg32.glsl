// Mirrors common/pcg32.h: PCG32 (64-bit LCG state, 32-bit XSH-RR output), bit for bit. The
// 64-bit words are uvec2 (x low, y high) so that the shaders need no 64-bit integer support.
#ifndef DORV_PCG32_GLSL
#define DORV_PCG32_GLSL

struct Pcg32 {
    uvec2 state;
    uvec2 inc; // always odd
};

const uvec2 kPcg32Multiplier = uvec2(0x4c957f2du, 0x5851f42du); // 6364136223846793005

uvec2 u64_add(uvec2 a, uvec2 b) {
    uint carry;
    const uint low = uaddCarry(a.x, b.x, carry);
    return uvec2(low, a.y + b.y + carry);
}

// Product modulo 2^64.
uvec2 u64_mul(uvec2 a, uvec2 b) {
    uint high;
    uint low;
    umulExtended(a.x, b.x, high, low);
    return uvec2(low, high + a.x * b.y + a.y * b.x);
}

// a >> s for 0 < s < 32.
uvec2 u64_shift_right(uvec2 a, uint s) { return uvec2((a.x >> s) | (a.y << (32u - s)), a.y >> s); }

// 32 x 32 -> 64-bit product.
uvec2 u64_from_product(uint a, uint b) {
    uint high;
    uint low;
    umulExtended(a, b, high, low);
    return uvec2(low, high);
}

// Same state as the published seeding (state 0, one step, add initstate, one step).
Pcg32 pcg32_seed(uvec2 initstate, uvec2 initseq) {
    Pcg32 rng;
    rng.inc = uvec2((initseq.x << 1) | 1u, (initseq.y << 1) | (initseq.x >> 31));
    rng.state = u64_add(u64_mul(u64_add(initstate, rng.inc), kPcg32Multiplier), rng.inc);
    return rng;
}

uint pcg32_next_uint(inout Pcg32 rng) {
    const uvec2 old = rng.state;
    rng.state = u64_add(u64_mul(old, kPcg32Multiplier), rng.inc);
    const uvec2 mixed = u64_shift_right(old, 18u);
    const uint xorshifted = u64_shift_right(uvec2(mixed.x ^ old.x, mixed.y ^ old.y), 27u).x;
    const uint rot = old.y >> 27;
    return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
}

// Rounded to nearest float first, so the largest outputs give exactly 1.0: draws lie in [0, 1].
float pcg32_output_to_float(uint bits) { return float(bits) * 2.3283064365386963e-10; }

float pcg32_next_float(inout Pcg32 rng) { return pcg32_output_to_float(pcg32_next_uint(rng)); }

#endif
