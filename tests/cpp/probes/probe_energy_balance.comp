#version 460
// Calls one function of energy_balance.glsl per invocation on a table of inputs, 16 words in and
// 16 out per case, floats as their bit patterns: mix_bits (function 0), triangle_point (1) and
// cosine_about with the generator's next output after it (2).
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 64) in;

layout(std430, set = 0, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, set = 0, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(std430, set = 0, binding = 2) readonly buffer Spectral { float spectral[]; };
layout(push_constant) uniform Probe {
    uint function_id;
    uint case_count;
};

float spectral_param(int index) { return spectral[index]; }

#include "energy_balance.glsl"

uint base;
uint in_u(uint k) { return inputs[base + k]; }
float in_f(uint k) { return uintBitsToFloat(inputs[base + k]); }
vec3 in_v(uint k) { return vec3(in_f(k), in_f(k + 1u), in_f(k + 2u)); }
void out_v(uint k, vec3 value) {
    for (uint j = 0u; j < 3u; ++j) outputs[base + k + j] = floatBitsToUint(value[j]);
}

void main() {
    const uint index = gl_GlobalInvocationID.x;
    if (index >= case_count) return;
    base = 16u * index;
    for (uint k = 0u; k < 16u; ++k) outputs[base + k] = 0u;

    if (function_id == 0u) {
        outputs[base] = mix_bits(in_u(0));
    } else if (function_id == 1u) {
        out_v(0, triangle_point(in_v(0), in_v(3), in_v(6), in_f(9), in_f(10)));
    } else if (function_id == 2u) {
        Pcg32 rng = pcg32_seed(uvec2(in_u(3), in_u(4)), uvec2(in_u(5), in_u(6)));
        out_v(0, cosine_about(in_v(0), rng));
        outputs[base + 3u] = pcg32_next_uint(rng);
    }
}
