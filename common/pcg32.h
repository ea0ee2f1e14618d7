#pragma once
// PCG32: 64-bit linear congruential state with the 32-bit XSH-RR output. Each traced camera
// sample or photon owns one generator, seeded from its own indices, so results do not depend
// on which thread traces it.
#include <cstdint>

#include "common/dorv_hd.h"

namespace dorv::optics {

struct Pcg32 {
    std::uint64_t state = 0;
    std::uint64_t inc = 1; // always odd
};

inline constexpr std::uint64_t kPcg32Multiplier = 6364136223846793005ULL;

// Same state as the published seeding (state 0, one step, add initstate, one step).
DORV_HD inline Pcg32 pcg32_seed(std::uint64_t initstate, std::uint64_t initseq) {
    Pcg32 rng;
    rng.inc = (initseq << 1) | 1u;
    rng.state = (initstate + rng.inc) * kPcg32Multiplier + rng.inc;
    return rng;
}

DORV_HD inline std::uint32_t pcg32_next_uint(Pcg32& rng) {
    const std::uint64_t old = rng.state;
    rng.state = old * kPcg32Multiplier + rng.inc;
    const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<std::uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((0u - rot) & 31u));
}

// Rounded to nearest float first, so the largest outputs give exactly 1.0: draws lie in [0, 1].
DORV_HD inline float pcg32_output_to_float(std::uint32_t bits) {
    return static_cast<float>(bits) * 0x1p-32f;
}

DORV_HD inline float pcg32_next_float(Pcg32& rng) { return pcg32_output_to_float(pcg32_next_uint(rng)); }

} // namespace dorv::optics
