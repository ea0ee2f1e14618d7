#version 460
// Calls one function of the GLSL optics library (and the vector, spectral and ray-validity
// helpers it builds on) per invocation on a table of inputs, so that a
// test can compare it with the common/ header it mirrors. Each case reads 16 input words and
// writes 16 output words; floats travel as their bit patterns.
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

// The test's occluder: a sphere, hit anywhere along [t_min, t_max] of the ray.
const vec3 kOccluderCentre = vec3(5.0, 5.0, 3.0);
const float kOccluderRadius = 1.5;
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) {
    const vec3 oc = origin - kOccluderCentre;
    const float a = dot(dir, dir);
    const float b = dot(oc, dir);
    const float c = dot(oc, oc) - kOccluderRadius * kOccluderRadius;
    const float discriminant = b * b - a * c;
    if (discriminant < 0.0) return false;
    const float root = sqrt(discriminant);
    const float near = (-b - root) / a;
    const float far = (-b + root) / a;
    return (near >= t_min && near <= t_max) || (far >= t_min && far <= t_max);
}

#include "optics.glsl"
#include "ray_validity.glsl"

uint base_in;
uint base_out;
uint in_u(uint k) { return inputs[base_in + k]; }
int in_i(uint k) { return int(inputs[base_in + k]); }
float in_f(uint k) { return uintBitsToFloat(inputs[base_in + k]); }
vec3 in_v(uint k) { return vec3(in_f(k), in_f(k + 1u), in_f(k + 2u)); }
void out_u(uint k, uint value) { outputs[base_out + k] = value; }
void out_f(uint k, float value) { outputs[base_out + k] = floatBitsToUint(value); }
void out_v(uint k, vec3 value) {
    out_f(k, value.x);
    out_f(k + 1u, value.y);
    out_f(k + 2u, value.z);
}

PeriodicTile in_tile(uint k) { return PeriodicTile(in_i(k), in_f(k + 1u), in_f(k + 2u)); }

void main() {
    const uint index = gl_GlobalInvocationID.x;
    if (index >= case_count) return;
    base_in = 16u * index;
    base_out = 16u * index;
    for (uint k = 0u; k < 16u; ++k) out_u(k, 0u);

    if (function_id == 0u) { // pcg32_seed, then 8 next_uint and 4 next_float
        Pcg32 rng = pcg32_seed(uvec2(in_u(0), in_u(1)), uvec2(in_u(2), in_u(3)));
        for (uint k = 0u; k < 8u; ++k) out_u(k, pcg32_next_uint(rng));
        for (uint k = 8u; k < 12u; ++k) out_f(k, pcg32_next_float(rng));
    } else if (function_id == 1u) { // pcg32_output_to_float
        out_f(0, pcg32_output_to_float(in_u(0)));
    } else if (function_id == 2u) { // local_frame, to_local, to_world
        const ShadingFrame frame = local_frame(in_v(0));
        out_v(0, frame.b);
        out_v(3, frame.t);
        out_v(6, to_local(frame, in_v(3)));
        out_v(9, to_world(frame, in_v(3)));
    } else if (function_id == 3u) { // offset_ray_origin, offset_ray_origin_toward
        out_v(0, offset_ray_origin(in_v(0), in_v(3)));
        out_v(3, offset_ray_origin_toward(in_v(0), in_v(3), in_v(6)));
    } else if (function_id == 4u) { // eval_hw_sky(offset, dir, band, sun)
        out_f(0, eval_hw_sky(in_i(0), in_v(1), in_i(4), in_v(5)));
    } else if (function_id == 5u) { // eval_directional_sky(offset, dir, band)
        out_f(0, eval_directional_sky(in_i(0), in_v(1), in_i(4)));
    } else if (function_id == 6u) { // eval_bsdf(type, offset, band, wo, wi, n_bands, back_face, thermal)
        out_f(0, eval_bsdf(in_i(0), in_i(1), in_i(2), in_v(3), in_v(6), in_i(9), in_u(10) != 0u, in_u(11) != 0u));
    } else if (function_id == 7u) { // sample_bsdf(material of type and weights, u)
        MaterialRecord material;
        material.type = in_i(0);
        material.spectral_offset = 0;
        material.reserved = 0;
        material.padding = 0;
        for (int k = 0; k < 8; ++k) material.scalar_params[k] = 0.0;
        material.scalar_params[0] = in_f(1);
        material.scalar_params[1] = in_f(2);
        vec3 wi;
        float pdf;
        const float returned = sample_bsdf(material, in_v(3), wi, pdf);
        out_v(0, wi);
        out_f(3, pdf);
        out_f(4, returned);
    } else if (function_id == 8u) { // cross_tile_wall(tile, origin, dir)
        vec3 origin = in_v(3);
        float t;
        out_u(0, cross_tile_wall(in_tile(0), origin, in_v(6), t) ? 1u : 0u);
        out_v(1, origin);
        out_f(4, t);
    } else if (function_id == 9u) { // continue_missed_ray(tile, top, origin, dir, reentries, bottom)
        vec3 origin = in_v(4);
        int reentries = in_i(10);
        float height_carry = in_f(12);
        float travelled;
        const SceneHeights heights = SceneHeights(in_f(11), in_f(3));
        out_u(0, continue_missed_ray(in_tile(0), heights, origin, in_v(7), height_carry, reentries, travelled) ? 1u
                                                                                                                : 0u);
        out_v(1, origin);
        out_u(4, uint(reentries));
        out_f(5, travelled);
        out_f(6, height_carry);
    } else if (function_id == 10u) { // sun_occluded_periodic(tile, origin, sun, scene_top)
        out_u(0, sun_occluded_periodic(in_tile(0), in_v(3), in_v(6), in_f(9)) ? 1u : 0u);
    } else if (function_id == 11u) { // wrap_into_tile(v, size), climbed_height(height, rise, carry)
        out_f(0, wrap_into_tile(in_f(0), in_f(1)));
        float carry = in_f(4);
        out_f(1, climbed_height(in_f(2), in_f(3), carry));
        out_f(2, carry);
    } else if (function_id == 12u) { // sky_radiance(directional, Hosek-Wilkie, isotropic, hw sun, dir, band)
        const SkyLookup sky = SkyLookup(in_i(0), in_i(1), in_i(2), in_v(3));
        out_f(0, sky_radiance(sky, in_v(6), in_i(9)));
        out_u(1, sky_any(sky) ? 1u : 0u);
    } else if (function_id == 13u) { // material_row_count, transmits, reflected_row (front, back), transmitted_row
        const int type = in_i(0);
        out_u(0, uint(material_row_count(type)));
        out_u(1, transmits(type) ? 1u : 0u);
        out_u(2, uint(reflected_row(type, false)));
        out_u(3, uint(reflected_row(type, true)));
        out_u(4, uint(transmitted_row(type)));
    } else if (function_id == 14u) { // terrain_following_origin(surface, d, scene_top)
        out_v(0, terrain_following_origin(in_v(0), in_v(3), in_f(6)));
    } else if (function_id == 15u) { // normalized_or(v, fallback)
        out_v(0, normalized_or(in_v(0), in_v(3)));
    } else if (function_id == 16u) { // eval_rpv(rho0, k, asymmetry, rho_c, wo, wi), cosine_direction(u, v),
                                    // rpv_hot_spot(rho_c, wo, wi)
        out_f(0, eval_rpv(in_f(0), in_f(1), in_f(2), in_f(3), in_v(4), in_v(7)));
        out_v(1, cosine_direction(in_f(10), in_f(11)));
        out_f(4, rpv_hot_spot(in_f(3), in_v(4), in_v(7)));
    } else if (function_id == 17u) { // tile_is_periodic, wall_ahead, beside, after_crossing, beyond_scene_heights,
                                    // level_track_retraced
        float t = 0.0;
        out_u(0, tile_is_periodic(in_tile(0)) ? 1u : 0u);
        out_u(1, wall_ahead(in_f(3), in_f(4), in_f(5), t) ? 1u : 0u);
        out_f(2, t);
        out_u(3, beside(in_f(3), in_f(5)) ? 1u : 0u);
        out_f(4, after_crossing(in_f(3), in_f(4), in_f(5), in_u(6) != 0u));
        out_u(5, beyond_scene_heights(in_v(7), in_v(10), SceneHeights(in_f(14), in_f(13))) ? 1u : 0u);
        out_u(6, level_track_retraced(in_tile(0), in_v(7), in_v(10), in_i(15)) ? 1u : 0u);
        out_f(7, tile_crossing_bound(in_tile(0)));
    } else if (function_id == 18u) { // offset_component(p, n) and the spectral indices
        out_f(0, offset_component(in_f(0), in_f(1)));
        out_u(1, uint(material_index(in_i(2), in_i(3), in_i(4), in_i(5))));
        out_u(2, uint(band_index(in_i(2), in_i(5))));
        out_u(3, uint(directional_sky_index(in_i(2), in_i(5), in_i(6), in_i(7))));
        out_u(4, uint(hosek_wilkie_index(in_i(2), in_i(5), in_i(8))));
    } else if (function_id == 19u) { // ray_coordinate(s)_traceable, ray_interval_traceable, ray_traceable
        out_u(0, ray_coordinate_traceable(in_f(0)) ? 1u : 0u);
        out_u(1, ray_coordinates_traceable(in_v(0)) ? 1u : 0u);
        out_u(2, ray_interval_traceable(in_f(6), in_f(7)) ? 1u : 0u);
        out_u(3, ray_traceable(in_v(0), in_v(3), in_f(6), in_f(7)) ? 1u : 0u);
    } else if (function_id == 20u) { // at_least, at_most, clamp_to (value, lo, hi), normalize_vec(v)
        out_f(0, at_least(in_f(0), in_f(1)));
        out_f(1, at_most(in_f(0), in_f(2)));
        out_f(2, clamp_to(in_f(0), in_f(1), in_f(2)));
        out_v(3, normalize_vec(in_v(3)));
    } else if (function_id == 21u) { // transform_point, transform_direction (three rows, then p)
        const vec4 row0 = vec4(in_f(0), in_f(1), in_f(2), in_f(3));
        const vec4 row1 = vec4(in_f(4), in_f(5), in_f(6), in_f(7));
        const vec4 row2 = vec4(in_f(8), in_f(9), in_f(10), in_f(11));
        out_v(0, transform_point(row0, row1, row2, in_v(12)));
        out_v(3, transform_direction(row0, row1, row2, in_v(12)));
    } else if (function_id == 22u) { // is_lambertian, lambertian_row(wo_z, wi_z, back),
                                     // lambertian_value(r, band, n_bands, thermal), thermal_reflectance(e, t)
        out_u(0, is_lambertian(in_i(0)) ? 1u : 0u);
        const int r = lambertian_row(in_i(0), in_f(1), in_f(2), in_u(3) != 0u);
        out_u(1, uint(r));
        if (r >= 0) out_f(2, lambertian_value(in_i(0), r, 0, in_i(4), in_i(6), in_u(5) != 0u));
        out_f(3, thermal_reflectance(in_f(7), in_f(8)));
    } else if (function_id == 23u) { // repetitions_from_float(count)
        out_u(0, uint(repetitions_from_float(in_f(0))));
    }
}
