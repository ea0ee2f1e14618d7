#version 460
// Calls the functions of volume_scattering.glsl and trunk_models.glsl once per case on a table of inputs: 16 words in,
// 16 out, floats as their bit patterns. Case word 0 names the function.
layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std430) readonly buffer Inputs { uint inputs[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Outputs { uint outputs[]; };
layout(set = 0, binding = 2, std430) readonly buffer MuellerLut { float mueller_lut[]; };
layout(set = 0, binding = 3, std430) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(set = 0, binding = 4, std430) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(push_constant) uniform Push { uint count; } push;

#include "trunk_models.glsl"
#include "volume_scattering.glsl"

uint base;
uint in_u(uint k) { return inputs[base + k]; }
float in_f(uint k) { return uintBitsToFloat(inputs[base + k]); }
vec3 in_v(uint k) { return vec3(in_f(k), in_f(k + 1u), in_f(k + 2u)); }
void out_u(uint k, uint value) { outputs[base + k] = value; }
void out_f(uint k, float value) { outputs[base + k] = floatBitsToUint(value); }

// Words 1-6: the table (offsets and dimensions).
PhaseTable in_table() { return PhaseTable(in_u(1u), in_u(2u), in_u(3u), int(in_u(4u)), int(in_u(5u)), int(in_u(6u))); }

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    base = 16u * i;
    for (uint k = 0u; k < 16u; ++k) out_u(k, 0u);
    const uint function = in_u(0u);
    if (function == 0u) { // draw_scatter(table, incidence, u1..u4)
        const ScatterDraw d = draw_scatter(in_table(), in_f(7u), in_f(8u), in_f(9u), in_f(10u), in_f(11u));
        out_f(0u, d.cosine);
        out_f(1u, d.azimuth);
        out_f(2u, d.pdf);
        out_u(3u, d.entry);
    } else if (function == 1u) { // table_entry(table, incidence, cosine, azimuth)
        out_u(0u, table_entry(in_table(), in_f(7u), in_f(8u), in_f(9u)));
    } else if (function == 2u) { // scatter_frame(d, n), scattered_direction, frame_cosine/azimuth
        const ScatterFrame f = scatter_frame(in_v(1u), in_v(4u));
        const vec3 s = scattered_direction(f, in_f(7u), in_f(8u));
        out_f(0u, s.x);
        out_f(1u, s.y);
        out_f(2u, s.z);
        out_f(3u, frame_cosine(f, in_v(9u)));
        out_f(4u, frame_azimuth(f, in_v(9u)));
        out_f(5u, f.axis.z);
    } else if (function == 3u) { // modified_mueller(entry, adjoint)
        const Mueller m = modified_mueller(in_u(1u), in_u(2u) != 0u);
        for (int k = 0; k < 16; ++k) out_f(uint(k), m.m[k]);
    } else if (function == 4u) { // product and scaling of entries 1 and 2, throughput, survival
        Mueller a = mueller_scaled(modified_mueller(in_u(1u), false), in_f(3u));
        const Mueller b = modified_mueller(in_u(2u), true);
        const Mueller p = mueller_product(a, b);
        for (int k = 0; k < 14; ++k) out_f(uint(k), p.m[k]);
        out_f(14u, mueller_throughput(p));
        out_f(15u, roulette_survival(mueller_throughput(a)));
    } else if (function == 6u) { // the rest of function 4's product, surface_cosine, the identity's product
        const Mueller a = mueller_scaled(modified_mueller(in_u(1u), false), in_f(3u));
        const Mueller b = modified_mueller(in_u(2u), true);
        const Mueller p = mueller_product(a, b);
        out_f(0u, p.m[14]);
        out_f(1u, p.m[15]);
        out_f(2u, surface_cosine(in_f(4u)));
        const Mueller q = mueller_product(mueller_identity(), b);
        for (int k = 0; k < 13; ++k) out_f(uint(3 + k), q.m[k]);
    } else if (function == 5u) { // flight_escape(tau, x, c), collision_depth(..., u), bin_of
        const float escape = flight_escape(in_f(1u), in_f(2u), in_f(3u));
        out_f(0u, escape);
        out_f(1u, collision_depth(in_f(1u), in_f(2u), in_f(3u), escape, in_f(4u)));
        out_u(2u, uint(bin_of(in_f(5u), int(in_u(6u)))));
    } else if (function == 7u) { // table_usable(table), draw_bin(azimuth, first, n, u)
        out_u(0u, table_usable(in_table()) ? 1u : 0u);
        const BinDraw d = draw_bin(in_u(7u) != 0u, in_u(8u), int(in_u(9u)), in_f(10u));
        out_u(1u, uint(d.bin));
        out_f(2u, d.probability);
    } else if (function == 8u) { // trunk_to_ground_direction(d, axis)
        const vec3 s = trunk_to_ground_direction(in_v(1u), in_v(4u));
        out_f(0u, s.x);
        out_f(1u, s.y);
        out_f(2u, s.z);
    }
}
