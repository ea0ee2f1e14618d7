#version 460
// Irradiance arriving on the top and bottom face of every primitive, per band: the sun, the
// sky (isotropic or the directional table) and, up to max_depth path vertices, the light that
// other faces scatter (and, for longwave, emit) toward it. One workgroup per primitive; its
// invocations share the samples, each a point on the triangle with one sun test and one
// cosine-weighted path.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 32) in;

#include "shader_records.h"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Primitives { EnergyBalancePrimitive primitives[]; };
layout(std430, set = 0, binding = 2) readonly buffer InstanceOffsets { int instance_offsets[]; };
// Per primitive its temperature (the sunlit one where it has two), then its shaded one or 0.
layout(std430, set = 0, binding = 3) readonly buffer Temperatures { float temperatures[]; };
layout(std430, set = 0, binding = 4) readonly buffer Emissivities { float emissivities[]; };
// The albedos reach the paths as the reflectances' default, which the host fills in.
layout(std430, set = 0, binding = 5) readonly buffer Albedos { float albedos[]; };
layout(std430, set = 0, binding = 6) readonly buffer SunIrradiance { float sun_irradiance[]; };
layout(std430, set = 0, binding = 7) readonly buffer SkyRadiance { float sky_band_radiance[]; };
layout(std430, set = 0, binding = 8) writeonly buffer TopResult { float top_result[]; };
layout(std430, set = 0, binding = 9) writeonly buffer BottomResult { float bottom_result[]; };
layout(std430, set = 0, binding = 10) readonly buffer DirectionalSky { float directional_sky[]; };
layout(std430, set = 0, binding = 11) readonly buffer Reflectance { float reflectance[]; };
layout(std430, set = 0, binding = 12) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = 13) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = 14) readonly buffer TriangleOrder { uint triangle_order[]; };
// Each lane's running sums for a primitive whose samples span submissions: per primitive of the
// slice, face and group of four bands, kGroupSize lanes, the sum then its compensation.
layout(std430, set = 0, binding = 15) buffer LaneSums { vec4 lane_sums[]; };

#include "primitive_order.glsl"

layout(push_constant) uniform EnergyBalancePush { EnergyBalancePushConstants pc; };

#include "ray_validity.glsl"

// The optics library reads its tables through spectral_param: here the directional sky, the
// only table this shader looks up by sky cell.
float spectral_param(int index) { return directional_sky[index]; }

const int kMaxBands = 32;
const uint kGroupSize = 32;
const float kStefanBoltzmann = 5.670374419e-8;
const int kRouletteDepth = 3;
const int kNoPrimitive = -1;

// Bands go four at a time, in a vec4: private arrays indexed by a run-time band are
// scalarised by some compilers into code that takes minutes to build.
shared vec4 partial_sums[kGroupSize];

int band_count() { return clamp(pc.n_bands, 0, kMaxBands); }

// Global id of a triangle of an instance, or kNoPrimitive for one outside the scene's
// primitive count.
int global_primitive(int instance, int triangle) {
    const int last = int(instance_offsets.length()) - 1;
    const int id = instance_offsets[clamp(instance, 0, max(last, 0))] + triangle;
    return id >= 0 && id < pc.n_primitives ? id : kNoPrimitive;
}

// Opaque geometry would commit every triangle unseen; as candidates, the primitive the ray
// leaves is never taken, whatever its distance: a ray can never hit the face it starts on.
// The one ray query of the shader: a software ray query is compiled inline at each call site.
bool first_hit(vec3 origin, vec3 dir, float t_min, float t_max, int excluded, bool any_hit, out int primitive,
               out float t) {
    primitive = kNoPrimitive;
    t = t_max;
    if (!ray_traceable(origin, dir, t_min, t_max))
        return false; // what a ray query is not defined for is a miss, as in the trace shader
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsNoOpaqueEXT, 0xFF, origin, t_min, dir, t_max);
    while (rayQueryProceedEXT(query)) {
        if (rayQueryGetIntersectionTypeEXT(query, false) != gl_RayQueryCandidateIntersectionTriangleEXT)
            continue;
        if (excluded != kNoPrimitive &&
            global_primitive(rayQueryGetIntersectionInstanceCustomIndexEXT(query, false),
                             caller_triangle(query, false)) == excluded)
            continue;
        rayQueryConfirmIntersectionEXT(query);
        if (any_hit)
            rayQueryTerminateEXT(query);
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT)
        return false;
    primitive = global_primitive(rayQueryGetIntersectionInstanceCustomIndexEXT(query, true),
                                 caller_triangle(query, true));
    t = rayQueryGetIntersectionTEXT(query, true);
    return true;
}

bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) {
    int primitive;
    float t;
    return first_hit(origin, dir, t_min, t_max, kNoPrimitive, true, primitive, t);
}

#include "optics.glsl"
#include "energy_balance.glsl"

PeriodicTile scene_tile() { return PeriodicTile(pc.repetitive_count, pc.scene_x_size, pc.scene_y_size); }

float sky_radiance_toward(vec3 dir, int band) {
    if (!(dir.z > 0.0))
        return 0.0; // below the horizon: no sky
    if (pc.directional_sky_enabled > 0.0)
        return eval_directional_sky(0, dir, band);
    return sky_band_radiance[band];
}

// What the next ray of a sample is for.
const int kFaceSun = 0;   // is the sun seen from the sampled point?
const int kPath = 1;      // the next surface along the path, or the sky
const int kVertexSun = 2; // is the sun seen from the path's last vertex?
const int kDone = 3;
const int kEmitterSun = 4; // is the sun seen where the path struck a face of sunlit and shaded temperatures?

// A ray of a sample, with what its continuation through the tile walls needs.
struct Ray {
    vec3 origin;
    vec3 dir;
    float t_min;
    float t_max;
    int excluded;
    int reentries;
    float height_carry; // of its walk through the tile walls (continue_missed_ray)
};

Ray ray_leaving(vec3 position, vec3 side, vec3 dir, int primitive, float t_max) {
    return Ray(offset_ray_origin(position, side), dir, kRayTMin, t_max, primitive, 0, 0.0);
}

// Moves a missed ray on through the tile walls; false when it has left the scene.
bool continue_ray(inout Ray ray, bool shadow) {
    float travelled;
    const SceneHeights heights = SceneHeights(pc.scene_bottom, pc.scene_top);
    if (!continue_missed_ray(scene_tile(), heights, ray.origin, ray.dir, ray.height_carry, ray.reentries,
                             travelled))
        return false;
    ray.t_min = kReentryTMin;
    ray.excluded = kNoPrimitive; // the copies of the primitive left behind can be met
    if (shadow) {
        ray.t_max -= travelled;
        return ray.t_max > 0.0;
    }
    return true;
}

// A lane adds up to 2^31 / 32 samples of one face: in plain float32 the sum drifts by 1e-3 of
// itself past 2^20 samples. The compensation keeps what each addition lost (Kahan), so the sum
// stays within a few float steps whatever the count. `precise` keeps the compiler from
// simplifying (t - sum) - y to 0. An overflowed sum stays infinite rather than turning NaN.
struct CompensatedSum {
    vec4 sum;
    vec4 carry; // what the sum lost, negated: the total is sum - carry
};

void add_to(inout CompensatedSum total, vec4 value) {
    precise const vec4 y = value - total.carry;
    precise const vec4 t = total.sum + y;
    precise const vec4 lost = (t - total.sum) - y;
    total.carry = mix(lost, vec4(0.0), isinf(t));
    total.sum = t;
}

vec4 total_of(CompensatedSum total) {
    precise const vec4 value = total.sum - total.carry;
    return value;
}

// Sum over the invocations, in the first invocation's slot.
void reduce_partial_sums() {
    const uint lane = gl_LocalInvocationID.x;
    barrier();
    for (uint stride = kGroupSize / 2; stride > 0; stride /= 2) {
        if (lane < stride)
            partial_sums[lane] += partial_sums[lane + stride];
        barrier();
    }
}

// Per-band values of primitive p for the bands b0 .. b0 + 3 (0 beyond the last band).
vec4 band_values_reflectance(uint p, int b0, bool top) {
    vec4 v = vec4(0.0);
    for (int k = 0; k < 4; ++k) {
        const int b = b0 + k;
        if (b < band_count()) {
            const uint i = uint(b) * uint(pc.n_primitives) + p;
            v[k] = top ? reflectance[i] : back_reflectance[i];
        }
    }
    return v;
}

vec4 band_values_transmittance(uint p, int b0) {
    vec4 v = vec4(0.0);
    for (int k = 0; k < 4; ++k) {
        const int b = b0 + k;
        if (b < band_count())
            v[k] = transmittance[uint(b) * uint(pc.n_primitives) + p];
    }
    return v;
}

vec4 band_values_sun(int b0) {
    vec4 v = vec4(0.0);
    for (int k = 0; k < 4; ++k)
        if (b0 + k < band_count())
            v[k] = sun_irradiance[b0 + k];
    return v;
}

vec4 band_values_sky(vec3 dir, int b0) {
    vec4 v = vec4(0.0);
    for (int k = 0; k < 4; ++k)
        if (b0 + k < band_count())
            v[k] = sky_radiance_toward(dir, b0 + k);
    return v;
}

// Radiance a face of primitive p emits at the given temperature: eps sigma T^4 / pi.
float emission(int p, float kelvin) {
    return emissivities[p] * kStefanBoltzmann * kelvin * kelvin * kelvin * kelvin * kInvPi;
}

void main() {
    // The whole workgroup shares one primitive, so it leaves or stays as one.
    const uint slot = gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x;
    const uint primitive = pc.first_primitive + slot;
    if (slot >= pc.slice_primitives || primitive >= uint(pc.n_primitives) || pc.n_samples < 1)
        return;
    const EnergyBalancePrimitive record = primitives[primitive];
    const int bands = band_count();
    const int faces = pc.two_sided != 0u ? 2 : 1;
    const uint n = uint(pc.n_primitives);
    // A triangle with a non-finite vertex has no surface to light: NaN, never a made-up value.
    const vec3 corners = record.v0.xyz + record.v1.xyz + record.v2.xyz;
    if (any(isnan(corners)) || any(isinf(corners))) {
        if (gl_LocalInvocationID.x == 0)
            for (int b = 0; b < bands; ++b)
                for (int face_index = 0; face_index < faces; ++face_index)
                    if (face_index == 0)
                        top_result[uint(b) * n + primitive] = uintBitsToFloat(0x7fc00000u);
                    else
                        bottom_result[uint(b) * n + primitive] = uintBitsToFloat(0x7fc00000u);
        return;
    }
    const vec3 sun = pc.sun_direction;
    const bool sun_on = pc.sun_enabled > 0.0;
    const int depth_limit = int(clamp(pc.max_depth, 1.0, 1024.0));

    for (int face_index = 0; face_index < faces; ++face_index) {
        const vec3 face = face_index == 0 ? record.normal.xyz : -record.normal.xyz;
        for (int b0 = 0; b0 < bands; b0 += 4) {
            const vec4 sun_bands = band_values_sun(b0);
            // The lane's sum goes on from where the submission before left it, so that it adds
            // its samples in the same order whatever the slices.
            const uint carried =
                2u * (((slot * 2u + uint(face_index)) * uint(kMaxBands / 4) + uint(b0 / 4)) * kGroupSize +
                      gl_LocalInvocationID.x);
            // Within the bound buffer whatever slice the host passes (it carries at most 64
            // primitives' sums): the buffer never grows, so its length is its real size.
            const bool carries = carried + 1u < uint(lane_sums.length());
            CompensatedSum sum = pc.sample_begin == 0u || !carries
                                     ? CompensatedSum(vec4(0.0), vec4(0.0))
                                     : CompensatedSum(lane_sums[carried], lane_sums[carried + 1u]);
            vec4 weight = vec4(0.0); // turns radiance along the path's current ray into irradiance on the face
            // Each invocation runs its samples one ray at a time through one trace call.
            uint sample_index = pc.sample_begin + gl_LocalInvocationID.x;
            int mode = kDone;
            Pcg32 rng;
            Ray ray;
            vec3 point;
            int depth = 0;
            int vertex = kNoPrimitive;     // the path's last vertex: its primitive,
            vec3 vertex_position;          // where it was struck,
            bool vertex_top = true;        // which face was struck,
            vec3 vertex_side;              // that face's outward normal,
            float vertex_sun_cosine = 0.0; // and the sun's cosine on it (negative: sun on the far side)
            for (;;) {
                if (mode == kDone) {
                    if (sample_index >= min(pc.sample_end, uint(pc.n_samples)))
                        break;
                    rng = face_sample_generator(primitive, 2u * sample_index + uint(face_index), pc.seed);
                    sample_index += kGroupSize;
                    const float u1 = pcg32_next_float(rng);
                    const float u2 = pcg32_next_float(rng);
                    point = triangle_point(record.v0.xyz, record.v1.xyz, record.v2.xyz, u1, u2);
                    depth = 0;
                    weight = vec4(kPi); // cosine-weighted directions: irradiance = pi * mean radiance
                    if (sun_on && dot(face, sun) > 0.0) {
                        mode = kFaceSun;
                        ray = ray_leaving(point, face, sun, int(primitive), kShadowRayTMax);
                    } else {
                        mode = kPath;
                        ray = ray_leaving(point, face, cosine_about(face, rng), int(primitive), kRayTMax);
                    }
                }

                int hit;
                float t;
                const bool struck =
                    first_hit(ray.origin, ray.dir, ray.t_min, ray.t_max, ray.excluded, mode != kPath, hit, t);

                if (mode == kEmitterSun) {
                    if (!struck && continue_ray(ray, true))
                        continue;
                    add_to(sum, weight * emission(vertex, temperatures[(struck ? n : 0u) + uint(vertex)]));
                    if (depth >= depth_limit) {
                        mode = kDone;
                        continue;
                    }
                    if (sun_on && vertex_sun_cosine != 0.0) {
                        mode = kVertexSun;
                        ray = ray_leaving(vertex_position, vertex_sun_cosine > 0.0 ? vertex_side : -vertex_side, sun,
                                          vertex, kShadowRayTMax);
                        continue;
                    }
                } else if (mode == kFaceSun || mode == kVertexSun) {
                    if (!struck && continue_ray(ray, true))
                        continue;
                    if (mode == kFaceSun) {
                        if (!struck)
                            add_to(sum, sun_bands * dot(face, sun));
                        mode = kPath;
                        ray = ray_leaving(point, face, cosine_about(face, rng), int(primitive), kRayTMax);
                        continue;
                    }
                    // Sunlight on the vertex leaves toward the path: reflected on the struck
                    // face, or transmitted from the far one.
                    if (!struck) {
                        const vec4 optics = vertex_sun_cosine > 0.0
                                                ? band_values_reflectance(uint(vertex), b0, vertex_top)
                                                : band_values_transmittance(uint(vertex), b0);
                        add_to(sum, weight * optics * (kInvPi * abs(vertex_sun_cosine)) * sun_bands);
                    }
                } else {
                    if (!struck) {
                        if (continue_ray(ray, false))
                            continue;
                        add_to(sum, weight * band_values_sky(ray.dir, b0));
                        mode = kDone;
                        continue;
                    }
                    ++depth;
                    if (hit == kNoPrimitive) {
                        mode = kDone;
                        continue;
                    }
                    vertex = hit;
                    vertex_position = ray.origin + t * ray.dir;
                    const vec3 normal = primitives[hit].normal.xyz;
                    vertex_top = dot(normal, ray.dir) < 0.0;
                    vertex_side = vertex_top ? normal : -normal;
                    vertex_sun_cosine = dot(vertex_side, sun);
                    if (pc.band_type == 1) {
                        // A face of sunlit and shaded temperatures emits at the one that the sun
                        // test at the struck point chooses, as thermal images do.
                        if (temperatures[n + uint(hit)] > 0.0 && dot(sun, sun) > 0.0) {
                            mode = kEmitterSun;
                            ray = ray_leaving(vertex_position, vertex_sun_cosine > 0.0 ? vertex_side : -vertex_side,
                                              sun, hit, kShadowRayTMax);
                            continue;
                        }
                        add_to(sum, weight * emission(hit, temperatures[hit]));
                    }
                    if (depth >= depth_limit) {
                        mode = kDone;
                        continue;
                    }
                    if (sun_on && vertex_sun_cosine != 0.0) {
                        mode = kVertexSun;
                        ray = ray_leaving(vertex_position, vertex_sun_cosine > 0.0 ? vertex_side : -vertex_side, sun,
                                          hit, kShadowRayTMax);
                        continue;
                    }
                }

                // Scatter at the vertex: reflect or transmit (Lambertian lobes) in proportion to
                // the lobes' band sums, then Russian roulette past a few vertices.
                const vec4 rho = band_values_reflectance(uint(vertex), b0, vertex_top);
                const vec4 tau = band_values_transmittance(uint(vertex), b0);
                const float reflect_sum = dot(rho, vec4(1.0));
                const float transmit_sum = dot(tau, vec4(1.0));
                if (!(reflect_sum + transmit_sum > 1e-8)) {
                    mode = kDone;
                    continue;
                }
                const float p_reflect = reflect_sum / (reflect_sum + transmit_sum);
                const bool reflect = pcg32_next_float(rng) < p_reflect;
                weight *= reflect ? rho / p_reflect : tau / (1.0 - p_reflect);
                if (depth >= kRouletteDepth) {
                    const vec4 relative = weight * kInvPi;
                    const float survival = min(max(max(relative.x, relative.y), max(relative.z, relative.w)), 0.95);
                    if (!(pcg32_next_float(rng) < survival)) {
                        mode = kDone;
                        continue;
                    }
                    weight /= survival;
                }
                const vec3 out_side = reflect ? vertex_side : -vertex_side;
                mode = kPath;
                ray = ray_leaving(vertex_position, out_side, cosine_about(out_side, rng), vertex, kRayTMax);
            }

            if (pc.sample_end < uint(pc.n_samples)) {
                if (carries) {
                    lane_sums[carried] = sum.sum;
                    lane_sums[carried + 1u] = sum.carry;
                }
                continue; // uniform across the workgroup: its barriers stay in step
            }
            partial_sums[gl_LocalInvocationID.x] = total_of(sum);
            reduce_partial_sums();
            if (gl_LocalInvocationID.x == 0) {
                const vec4 mean = partial_sums[0] / float(pc.n_samples);
                for (int k = 0; k < 4 && b0 + k < bands; ++k) {
                    const uint index = uint(b0 + k) * n + primitive;
                    if (face_index == 0)
                        top_result[index] = mean[k];
                    else
                        bottom_result[index] = mean[k];
                }
            }
            barrier(); // the slots are filled anew for the next bands
        }
    }
}
