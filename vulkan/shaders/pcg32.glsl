// Mirrors common/pcg32.h. The 64-bit state lives in a uvec2 (x low word, y high word), since
// 64-bit integers are an optional device feature.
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
    uint high, low;
    umulExtended(a.x, b.x, high, low);
    return uvec2(low, high + a.x * b.y + a.y * b.x);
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
    // ((old >> 18) ^ old) >> 27, low 32 bits; rot = old >> 59.
    const uvec2 mixed = uvec2((old.x >> 18) | (old.y << 14), old.y >> 18) ^ old;
    const uint xorshifted = (mixed.x >> 27) | (mixed.y << 5);
    const uint rot = old.y >> 27;
    return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
}

float pcg32_output_to_float(uint bits) { return float(bits) * (1.0 / 4294967296.0); }

float pcg32_next_float(inout Pcg32 rng) { return pcg32_output_to_float(pcg32_next_uint(rng)); }

#endif
