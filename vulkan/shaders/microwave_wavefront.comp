#version 460
// Microwave wavefront: every ray through the built scene in three phases, one dispatch each.
// Phase 0 sets up every ray's state, phase 1 follows its path and phase 2 adds the trunk-ground
// double bounce and the atmosphere and writes four floats for every ray.
//   passive: (T_B,H, T_B,V, w_H, w_V): brightness temperatures in K at the sensor, and the
//            weights with which the downwelling sky brightness reaches the top of the scene
//            along the path (1 for a ray that meets nothing, the rough-soil reflectivities for
//            bare soil);
//   active:  (sigma_HH, sigma_HV, sigma_VH, sigma_VV), linear backscatter coefficients.
// A ray whose origin or direction is not finite, or whose direction is zero, gives NaN.
#extension GL_EXT_ray_query : require
layout(local_size_x = 64) in;

layout(push_constant) uniform MicrowavePushConstants {
    uint ray_count;
    uint phase;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int response_table_size;
    uint reserved0;
    int repetitive_count;
    uint dispatch_width;
    int trunk_count;
    uint instance_count; // entries of the instance-offset table
    float air_temperature;
    float atmosphere_tau;
    float scene_x_size;
    float scene_y_size;
} pc;

struct Primitive { vec3 normal; float reserved0; int material_id; uint reserved1; uint reserved2; uint reserved3; };

// Per-ray state kept between the phases: ten vec4, 160 bytes, the host's stride.
struct RayState {
    vec4 origin;       // start of the next segment
    vec4 direction;    // unit direction of the next segment
    vec4 weight;       // xy: H and V weight of what the path meets next (one way)
    vec4 result;       // the four outputs so far
    vec4 trunk_point;  // where the path met a trunk, for the double bounce (active mode)
    vec4 trunk_dir;    // xyz: direction there; w: trunk index
    vec4 trunk_normal; // normal there, facing the incoming wave
    uvec4 flags;       // x: still travelling; y: surfaces met; z: double bounce pending; w: invalid ray
    vec4 first_dir;    // the ray's own direction, for the atmosphere
    vec4 reserved;
};

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Primitives { Primitive primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer InstanceOffsets { int instance_offsets[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { float vegetation[]; };
layout(std430, set = 0, binding = 10) readonly buffer LutInfo { uint lut_info[]; };
layout(std430, set = 0, binding = 11) readonly buffer MuellerLut { float mueller_lut[]; };
layout(std430, set = 0, binding = 12) readonly buffer CosineCdf { float cosine_cdf[]; };
layout(std430, set = 0, binding = 13) readonly buffer AzimuthCdf { float azimuth_cdf[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkTable { float trunk_table[]; };
layout(std430, set = 0, binding = 15) readonly buffer TrunkRecords { float trunk_records[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
layout(std430, set = 0, binding = 18) buffer States { RayState states[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Output { vec4 outputs[]; };

#include "soil_models.glsl"
#include "trunk_models.glsl"

// The tile crossing below asks for an occlusion query; the microwave paths use only its crossings.
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin,
                          t_min, dir, t_max);
    while (rayQueryProceedEXT(query)) {}
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

#include "periodic_tile.glsl"

PeriodicTile scene_tile() {
    PeriodicTile tile;
    tile.repetitions = pc.repetitive_count;
    tile.size_x = pc.scene_x_size;
    tile.size_y = pc.scene_y_size;
    return tile;
}

// The host sends no height of the scene: a missed ray is followed through the walls until its
// re-entries run out, never cut short as one that has climbed above everything.
const float kNoSceneTop = 3.0e38;

const int kNone = 0;
const int kSoil = 1;
const int kVegetation = 2;
const int kTrunk = 3;

struct SurfaceHit {
    bool hit;
    vec3 point;
    vec3 normal; // unit, facing the incoming ray
    float cosine;
    int kind;
    int index;   // within its kind
};

// Margin that keeps a continued ray off the surface it leaves.
float surface_margin(vec3 p) {
    return 1e-4 * (1.0 + max(max(abs(p.x), abs(p.y)), abs(p.z)));
}

// The microwave material of a primitive: its kind and its index among that kind. Every index
// is bounded by the counts the host passes, never by the length of a buffer that only grows.
void classify(int global_primitive, out int kind, out int index) {
    kind = kNone;
    index = 0;
    if (global_primitive < 0 || global_primitive >= int(primitives.length()))
        return;
    const int material = primitives[global_primitive].material_id;
    if (material < 0 || material >= int(material_map.length()))
        return;
    const int m = material_map[material];
    if (m < 0)
        return;
    if (m < pc.soil_count) {
        kind = kSoil;
        index = m;
    } else if (m - pc.soil_count < pc.vegetation_count) {
        kind = kVegetation;
        index = m - pc.soil_count;
    } else if (m - pc.soil_count - pc.vegetation_count < pc.trunk_count) {
        kind = kTrunk;
        index = m - pc.soil_count - pc.vegetation_count;
    }
}

// The nearest surface along the ray; in a periodic scene a ray that leaves the tile goes on
// through the opposite wall, as often as the scene's repetitions allow on this segment.
SurfaceHit trace_surface(vec3 origin, vec3 direction) {
    SurfaceHit h;
    h.hit = false;
    h.kind = kNone;
    h.index = 0;
    rayQueryEXT query;
    int reentries = 0;
    for (;;) {
        rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, 0.0, direction, 1e30);
        while (rayQueryProceedEXT(query)) {}
        if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT)
            break;
        float travelled;
        if (!continue_missed_ray(scene_tile(), kNoSceneTop, origin, direction, reentries, travelled))
            return h;
    }
    h.hit = true;
    const float t = rayQueryGetIntersectionTEXT(query, true);
    h.point = origin + t * direction;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const int primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    int global_primitive = -1;
    if (instance >= 0 && uint(instance) < pc.instance_count && instance < int(instance_offsets.length()))
        global_primitive = instance_offsets[instance] + primitive;
    vec3 n = vec3(0.0, 0.0, 1.0);
    if (global_primitive >= 0 && global_primitive < int(primitives.length()))
        n = primitives[global_primitive].normal;
    if (dot(n, direction) > 0.0)
        n = -n;
    h.normal = n;
    h.cosine = abs(dot(n, direction));
    classify(global_primitive, h.kind, h.index);
    return h;
}

// Downwelling brightness of the atmosphere along d (K); 0 without an atmosphere.
float sky_brightness(vec3 d) {
    const float mu = max(abs(d.z), 0.01);
    return pc.air_temperature * (1.0 - exp(-pc.atmosphere_tau / mu));
}

// Vegetation record: 0 nadir optical depth, 1 single-scattering albedo, 2 temperature (K),
// 3 co-polarised backscatter coefficient, 4 cross- to co-polarised ratio; 5..7 unused.
float vegetation_value(int v, int k) {
    return vegetation[clamp(v, 0, pc.vegetation_count - 1) * 8 + k];
}

// One-way transmissivity of a crossing at the given cosine.
float vegetation_transmissivity(int v, float c) {
    return exp(-vegetation_value(v, 0) / max(c, 0.01));
}

bool finite3(vec3 v) {
    return !any(isnan(v)) && !any(isinf(v));
}

void initialise(uint i) {
    RayState s;
    const vec4 o = origins[i];
    const vec4 d = directions[i];
    const bool valid = finite3(o.xyz) && finite3(d.xyz) && dot(d.xyz, d.xyz) > 0.0;
    s.origin = vec4(o.xyz, 0.0);
    s.direction = vec4(valid ? normalize(d.xyz) : vec3(0.0, 0.0, -1.0), 0.0);
    s.weight = vec4(1.0, 1.0, 0.0, 0.0);
    s.result = vec4(0.0);
    s.trunk_point = vec4(0.0);
    s.trunk_dir = vec4(0.0);
    s.trunk_normal = vec4(0.0);
    s.flags = uvec4(valid ? 1u : 0u, 0u, 0u, valid ? 0u : 1u);
    s.first_dir = s.direction;
    s.reserved = vec4(0.0);
    states[i] = s;
}

void transport(uint i) {
    RayState s = states[i];
    const bool active_run = pc.active_mode != 0u;
    while (s.flags.x != 0u) {
        const vec3 d = s.direction.xyz;
        if (int(s.flags.y) >= pc.max_depth) {
            // Out of surfaces: the last reflection is taken to see the open sky.
            if (!active_run) {
                s.result.xy += s.weight.xy * sky_brightness(d);
                s.result.zw = s.weight.xy;
            }
            s.flags.x = 0u;
            break;
        }
        const SurfaceHit h = trace_surface(s.origin.xyz, d);
        if (!h.hit) {
            if (!active_run) {
                s.result.xy += s.weight.xy * sky_brightness(d);
                s.result.zw = s.weight.xy;
            }
            s.flags.x = 0u;
            break;
        }
        s.flags.y += 1u;
        const float margin = surface_margin(h.point);
        if (h.kind == kSoil) {
            if (active_run) {
                const vec2 w = s.weight.xy;
                s.result += vec4(w.x * w.x, w.x * w.y, w.y * w.x, w.y * w.y) * soil_active_response(h.index, h.cosine);
                s.flags.x = 0u;
                break;
            }
            const vec4 row = soil_passive_response(h.index, h.cosine);
            s.result.xy += s.weight.xy * row.xy;
            s.weight.xy *= row.zw;
            s.direction.xyz = reflect(d, h.normal);
            s.origin.xyz = h.point + margin * h.normal;
        } else if (h.kind == kTrunk) {
            if (active_run) {
                s.trunk_point = vec4(h.point + margin * h.normal, 0.0);
                s.trunk_dir = vec4(d, float(h.index));
                s.trunk_normal = vec4(h.normal, 0.0);
                s.flags.z = 1u;
                s.flags.x = 0u;
                break;
            }
            const vec4 row = trunk_response(h.index, h.cosine);
            s.result.xy += s.weight.xy * row.xy;
            s.weight.xy *= row.zw;
            s.direction.xyz = reflect(d, h.normal);
            s.origin.xyz = h.point + margin * h.normal;
        } else {
            if (h.kind == kVegetation) {
                const float gamma = vegetation_transmissivity(h.index, h.cosine);
                if (active_run) {
                    const vec2 w = s.weight.xy;
                    const float volume = vegetation_value(h.index, 3) * h.cosine * (1.0 - gamma * gamma);
                    const float cross_ratio = vegetation_value(h.index, 4);
                    s.result += vec4(w.x * w.x, cross_ratio * w.x * w.y, cross_ratio * w.y * w.x, w.y * w.y) * volume;
                } else {
                    const float emission = (1.0 - vegetation_value(h.index, 1)) * (1.0 - gamma) * vegetation_value(h.index, 2);
                    s.result.xy += s.weight.xy * emission;
                }
                s.weight.xy *= gamma;
            }
            // Vegetation and surfaces without a microwave material are crossed.
            s.origin.xyz = h.point - margin * h.normal;
        }
    }
    states[i] = s;
}

// The trunk-ground double bounce of an active_run ray that met a trunk: the wave leaves the trunk
// toward the ground, crossing vegetation on the way (two-way losses), and the ground's
// coherent reflectivities weight the trunk's table value.
vec4 double_bounce(RayState s) {
    const int trunk = int(s.trunk_dir.w);
    const vec3 d = s.trunk_dir.xyz;
    const vec3 to_ground = trunk_to_ground_direction(d, trunk_axis(trunk));
    vec3 origin = s.trunk_point.xyz;
    float loss = 1.0;
    for (int depth = int(s.flags.y); depth < pc.max_depth; ++depth) {
        const SurfaceHit h = trace_surface(origin, to_ground);
        if (!h.hit || h.kind == kTrunk)
            return vec4(0.0);
        if (h.kind == kSoil) {
            const vec2 ground = soil_coherent_reflectivity(h.index, h.cosine);
            const vec2 sigma = trunk_dihedral_response(trunk, d) * ground * loss;
            const vec2 w = s.weight.xy;
            return vec4(w.x * w.x * sigma.x, 0.0, 0.0, w.y * w.y * sigma.y);
        }
        if (h.kind == kVegetation) {
            const float gamma = vegetation_transmissivity(h.index, h.cosine);
            loss *= gamma * gamma;
        }
        origin = h.point - surface_margin(h.point) * h.normal;
    }
    return vec4(0.0);
}

void finish(uint i) {
    RayState s = states[i];
    if (s.flags.w != 0u) {
        outputs[i] = vec4(uintBitsToFloat(0x7fc00000u));
        return;
    }
    vec4 result = s.result;
    if (pc.active_mode != 0u && s.flags.z != 0u)
        result += double_bounce(s);
    // The atmosphere between the scene and the sensor, along the ray's own direction.
    const float transmissivity = exp(-pc.atmosphere_tau / max(abs(s.first_dir.z), 0.01));
    if (pc.active_mode != 0u) {
        result *= transmissivity * transmissivity;
    } else {
        result.xy = result.xy * transmissivity + pc.air_temperature * (1.0 - transmissivity);
    }
    outputs[i] = result;
}

void main() {
    const uint i = (gl_WorkGroupID.y * pc.dispatch_width + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= pc.ray_count)
        return;
    if (pc.phase == 0u)
        initialise(i);
    else if (pc.phase == 1u)
        transport(i);
    else
        finish(i);
}
