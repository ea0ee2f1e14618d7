// Unsigned 32.32 fixed-point accumulation without 64-bit atomics: an entry is two consecutive
// uint words, the fraction (units of 2^-32) first, then the integer part. A contribution adds its
// fraction with one atomic and its integer part plus the carry out of that add with a second.
// Every add that wraps the fraction word carries exactly one unit into the integer word, so the
// entry is exact once all adds have finished, whatever their order.
//
// Rounding: a float below 2^-9 has bits below 2^-32. Rounding them to nearest (or truncating)
// would shift every equal contribution the same way, a bias of up to 2^-33 / value each: 1% for
// a photon carrying 1e-8. Instead the bits below 2^-32 round up with a probability equal to their
// value, decided by a dither word, so the expected sum is exact. With the Weyl sequence of the
// photon index as the dither, a run of consecutive photons rounds up within a few units of the
// exact count, so a total over all photons is off by a few 2^-32 at most.
//
// Range: an entry holds less than 2^32. A sum that would reach it, or a single contribution that
// does, must not wrap silently: FIXED_POINT_ADD reports it through
// report_fixed_point_overflow(quantity, entry), which the including shader defines, and the host
// refuses the run's result. The integer word's atomic add returns the word before the add, so
// the one add that carries out of it sees the carry, whatever order the adds run in.
#ifndef DORV_FIXED_POINT_GLSL
#define DORV_FIXED_POINT_GLSL

const float kFixedPointOne = 4294967296.0; // 2^32: one unit of the integer word
// The split of a value of 2^32 or more (infinity too): no value below 2^32 splits into it, since
// a float from 2^24 up has no fraction bits.
const uvec2 kFixedPointTooLarge = uvec2(0xffffffffu);

void report_fixed_point_overflow(uint quantity, int entry);

// Weyl sequence: key times 2^32 divided by the golden ratio, modulo 2^32. Consecutive keys give
// dither words spread evenly over [0, 2^32).
uint fixed_point_dither(uint key) { return key * 2654435769u; }

// value as (fraction word, integer word). Not a number, zero and negative values give nothing;
// values of 2^32 and more give kFixedPointTooLarge, which FIXED_POINT_ADD reports.
uvec2 fixed_point_split(float value, uint dither) {
    if (!(value > 0.0)) return uvec2(0u);
    if (!(value < kFixedPointOne)) return kFixedPointTooLarge;
    // Each step is exact in float: value - floor(value) and a residual below 1 keep the bits
    // they have, and scaling by 2^32 moves the exponent only.
    precise float whole = floor(value);
    precise float scaled = (value - whole) * kFixedPointOne; // in [0, 2^32 - 256]
    precise float units = floor(scaled);
    precise float residual = scaled - units; // nonzero only below 2^23 units, so no overflow
    const uint threshold = uint(residual * kFixedPointOne);
    const uint round_up = dither < threshold ? 1u : 0u;
    return uvec2(uint(units) + round_up, uint(whole));
}

// Adds split (from fixed_point_split) to entry `entry` of the uint array `words`, a member of a
// storage buffer: atomics need the buffer itself, which a function parameter would copy. A split
// too large for an entry, or an add that carries out of the integer word, is reported as an
// overflow of `quantity` at `entry` instead.
#define FIXED_POINT_ADD(words, quantity, entry, split)                                            \
    {                                                                                             \
        const uvec2 split_ = (split);                                                             \
        const int entry_ = (entry);                                                               \
        uint carry_ = 0u;                                                                         \
        if (split_ == kFixedPointTooLarge) {                                                      \
            report_fixed_point_overflow(quantity, entry_);                                        \
        } else {                                                                                  \
            if (split_.x != 0u) uaddCarry(atomicAdd(words[2 * entry_], split_.x), split_.x, carry_); \
            const uint whole_ = split_.y + carry_; /* below 2^24 whenever there is a fraction */  \
            if (whole_ != 0u) {                                                                   \
                uaddCarry(atomicAdd(words[2 * entry_ + 1], whole_), whole_, carry_);              \
                if (carry_ != 0u) report_fixed_point_overflow(quantity, entry_);                  \
            }                                                                                     \
        }                                                                                         \
    }

#endif
