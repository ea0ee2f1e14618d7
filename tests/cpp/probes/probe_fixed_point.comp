#version 460
// Adds one contribution per invocation into a 32.32 accumulator with fixed_point.glsl and
// writes the split it added. Mode 0 takes the key as the dither word, mode 1 its Weyl dither.
// Overflow reports count per entry, with the quantity 7 that every add names.
layout(local_size_x = 64) in;

struct Contribution {
    int entry;
    float value;
    uint key;
};

layout(set = 0, binding = 0, std430) readonly buffer Contributions { Contribution contributions[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Splits { uvec2 splits[]; };
layout(set = 0, binding = 2, std430) buffer Accumulator { uint words[]; };
layout(set = 0, binding = 3, std430) buffer Overflows { uint overflows[]; };
layout(push_constant) uniform Push { uint count; uint mode; } push;

#include "fixed_point.glsl"

void report_fixed_point_overflow(uint quantity, int entry) { atomicAdd(overflows[entry], quantity); }

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    const Contribution c = contributions[i];
    const uint dither = push.mode == 0u ? c.key : fixed_point_dither(c.key);
    const uvec2 split = fixed_point_split(c.value, dither);
    splits[i] = split;
    FIXED_POINT_ADD(words, 7u, c.entry, split);
}
