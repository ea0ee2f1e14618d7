#version 460
// Microwave wavefront: every ray through the built scene in three phases, one dispatch each.
// Phase 0 sets up every ray's state, phase 1 follows its path and phase 2 adds the trunk-ground
// double bounce and the atmosphere and writes four floats for every ray.
//   passive: (T_B,H, T_B,V, w_H, w_V): brightness temperatures in K at the sensor, and the
//            weights with which the downwelling sky brightness reaches the top of the scene
//            along the path, summed over the sky it sees (1 for a ray that meets nothing, the
//            rough-soil reflectivities for bare soil);
//   active:  (sigma_HH, sigma_HV, sigma_VH, sigma_VV), linear backscatter coefficients.
// Vegetation with a phase-matrix table, and trunks with one, scatter by it as the OptiX paths do
// (microwave/paths.h; the table arithmetic in volume_scattering.glsl); each ray draws from
// its own generator, seeded from its index and its origin's fourth value.
// A ray whose origin or direction is not finite, or whose direction is zero, gives NaN.
#extension GL_EXT_ray_query : require
layout(local_size_x = 64) in;

#include "shader_records.h"

layout(push_constant) uniform MicrowavePush { MicrowavePushConstants pc; };

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Primitives { MicrowavePrimitive primitives[]; };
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
layout(std430, set = 0, binding = 18) buffer States { MicrowaveRayState states[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Output { vec4 outputs[]; };
layout(std430, set = 0, binding = 20) readonly buffer TriangleOrder { uint triangle_order[]; };

#include "primitive_order.glsl"

#include "microwave_response_tables.glsl"
#include "trunk_models.glsl"
#include "pcg32.glsl"
#include "volume_scattering.glsl"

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

const int kNone = 0;
const int kSoil = 1;
const int kVegetation = 2;
const int kTrunk = 3;

struct SurfaceHit {
    bool hit;
    float t;     // from the origin of the trace that met it
    vec3 point;
    vec3 normal; // unit, facing the incoming ray
    float cosine;
    int kind;
    int index;   // within its kind
};

// How far off the surface it leaves a continued ray starts, along the surface's normal: 2^-19
// of the magnitudes the hit point's trace worked with (the scene's extent, the point, the
// distance travelled), which its float32 error is a few ulps of.
const float kSurfaceMarginScale = 1.9073486e-6;

float surface_margin(SurfaceHit h) {
    const vec3 q = abs(h.point);
    return kSurfaceMarginScale * (max(max(max(q.x, q.y), q.z), pc.scene_extent) + abs(h.t));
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
// A ray from far above or below the scene's heights, heading for them, starts on the same line
// a little short of them, so that its hit points and margins keep the scene's precision.
vec3 near_scene_heights(vec3 origin, vec3 direction) {
    const float pad = 1024.0 * kSurfaceMarginScale * (pc.scene_extent + 1.0);
    float level;
    if (origin.z > pc.scene_top + pad && direction.z < 0.0)
        level = pc.scene_top + pad;
    else if (origin.z < pc.scene_bottom - pad && direction.z > 0.0)
        level = pc.scene_bottom - pad;
    else
        return origin;
    const float s = (level - origin.z) / direction.z;
    return vec3(origin.x + s * direction.x, origin.y + s * direction.y, level);
}

SurfaceHit trace_surface(vec3 origin, vec3 direction) {
    origin = near_scene_heights(origin, direction);
    SurfaceHit h;
    h.hit = false;
    h.t = 0.0;
    h.kind = kNone;
    h.index = 0;
    rayQueryEXT query;
    int reentries = 0;
    float height_carry = 0.0;
    for (;;) {
        rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, 0.0, direction, 1e30);
        while (rayQueryProceedEXT(query)) {}
        if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT)
            break;
        float travelled;
        const SceneHeights heights = SceneHeights(pc.scene_bottom, pc.scene_top);
        if (!continue_missed_ray(scene_tile(), heights, origin, direction, height_carry, reentries, travelled))
            return h;
    }
    h.hit = true;
    const float t = rayQueryGetIntersectionTEXT(query, true);
    h.t = t;
    h.point = origin + t * direction;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const int primitive = caller_triangle(query, true);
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
    MicrowaveRayState s;
    const vec4 o = origins[i];
    const vec4 d = directions[i];
    const bool valid = finite3(o.xyz) && finite3(d.xyz) && dot(d.xyz, d.xyz) > 0.0;
    s.origin = vec4(o.xyz, 0.0);
    s.direction = vec4(valid ? normalize(d.xyz) : vec3(0.0, 0.0, -1.0), 0.0);
    s.weight = vec4(1.0, 1.0, 1.0, 1.0);
    s.result = vec4(0.0);
    s.trunk_point = vec4(0.0);
    s.trunk_dir = vec4(0.0);
    s.trunk_normal = vec4(0.0);
    s.flags = uvec4(valid ? 1u : 0u, 0u, 0u, valid ? 0u : 1u);
    s.first_dir = s.direction;
    s.reserved = vec4(0.0);
    states[i] = s;
}

// ---------------------------------------------------------------- volume scattering

// LUT-info record r (vegetation v is record v, trunk k record V + k): 0 first Mueller entry,
// 1 first cosine_cdf value, 2 first azimuth_cdf value, 3-5 n_cti, n_cts, n_dphi (0: no table),
// 6 first Mueller entry of a trunk's specular table, 7 its entries (0: none).
PhaseTable record_table(int r) {
    const uint base = 8u * uint(r);
    return PhaseTable(lut_info[base], lut_info[base + 1u], lut_info[base + 2u], int(lut_info[base + 3u]),
                      int(lut_info[base + 4u]), int(lut_info[base + 5u]));
}

PhaseTable vegetation_table(int v) { return record_table(clamp(v, 0, pc.vegetation_count - 1)); }

// Vegetation with a table and an albedo above 0 scatters by the table; any other vegetation is
// the straight tau-omega crossing.
bool scatters_by_table(SurfaceHit h) {
    return h.kind == kVegetation && vegetation_value(h.index, 1) > 0.0 && table_usable(vegetation_table(h.index));
}

PhaseTable trunk_phase_table(int k) { return record_table(pc.vegetation_count + clamp(k, 0, pc.trunk_count - 1)); }

// A trunk with a table spreads its reflection by it.
bool trunk_scatters(SurfaceHit h) { return h.kind == kTrunk && table_usable(trunk_phase_table(h.index)); }

bool run_scatters() {
    for (int v = 0; v < pc.vegetation_count; ++v)
        if (vegetation_value(v, 1) > 0.0 && table_usable(record_table(v)))
            return true;
    for (int k = 0; k < pc.trunk_count; ++k)
        if (table_usable(record_table(pc.vegetation_count + k)))
            return true;
    return false;
}

// Reflectivities (r_H, r_V) of a trunk's specular table at the cosine, entries at cosines
// j / (n - 1) linear between them: r_H = M00 - M01, r_V = M00 + M01. (-1, -1) without a table.
vec2 trunk_specular_reflectivity(int trunk, float cosine) {
    const uint base = 8u * uint(pc.vegetation_count + clamp(trunk, 0, pc.trunk_count - 1));
    const int n = int(lut_info[base + 7u]);
    if (n <= 0)
        return vec2(-1.0);
    const uint first = lut_info[base + 6u];
    const float c = clamp(abs(cosine), 0.0, 1.0);
    const float x = n > 1 ? c * float(n - 1) : 0.0;
    const float node = x >= 0.0 ? min(floor(x), float(n - 1)) : 0.0;
    const int j = int(node);
    const int j1 = j + 1 < n ? j + 1 : j;
    const float f = x - node;
    const uint a = 16u * (first + uint(j));
    const uint b = 16u * (first + uint(j1));
    const float m00 = mueller_lut[a] + f * (mueller_lut[b] - mueller_lut[a]);
    const float m01 = mueller_lut[a + 1u] + f * (mueller_lut[b + 1u] - mueller_lut[a + 1u]);
    return vec2(clamp(m00 - m01, 0.0, 1.0), clamp(m00 + m01, 0.0, 1.0));
}

// (T_H, T_V, r_H, r_V) of a trunk: its specular table when it has one, else its response table.
vec4 trunk_row(int trunk, float cosine) {
    const vec2 r = trunk_specular_reflectivity(trunk, cosine);
    if (r.x < 0.0)
        return trunk_response(trunk, cosine);
    const float t = trunk_records[clamp(trunk, 0, pc.trunk_count - 1) * 8 + 3];
    return vec4((1.0 - r) * t, r);
}

// Adds w (T_H, T_V, 0, 0) to a modified Stokes sum.
void add_unpolarised(Mueller w, float h, float v, inout vec4 sum) {
    for (int r = 0; r < 4; ++r)
        sum[r] += w.m[4 * r] * h + w.m[4 * r + 1] * v;
}

// w diag(h, v, u, u), U and V passing with the geometric mean of the two reflectivities.
void scale_columns(inout Mueller w, float h, float v) {
    const float u = sqrt(max(h * v, 0.0));
    for (int r = 0; r < 4; ++r) {
        w.m[4 * r] *= h;
        w.m[4 * r + 1] *= v;
        w.m[4 * r + 2] *= u;
        w.m[4 * r + 3] *= u;
    }
}

void scale_rows(inout Mueller f, float h, float v) {
    const float u = sqrt(max(h * v, 0.0));
    const float s[4] = float[4](h, v, u, u);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            f.m[4 * r + c] *= s[r];
}

vec3 layer_exit(SurfaceHit h, bool through) {
    const float margin = surface_margin(h);
    return h.point + (through ? -margin : margin) * h.normal;
}

struct LayerExit {
    vec3 direction;
    bool through;
    bool goes_on;
};

struct Scatter {
    vec3 direction;
    Mueller m;
    bool drawn;
};

Scatter scatter_by_table(PhaseTable table, float omega, vec3 direction, vec3 normal, bool adjoint, bool surface,
                         inout Pcg32 rng) {
    const ScatterFrame f = scatter_frame(direction, normal);
    const float u1 = pcg32_next_float(rng);
    const float u2 = pcg32_next_float(rng);
    const float u3 = pcg32_next_float(rng);
    const float u4 = pcg32_next_float(rng);
    const ScatterDraw s = draw_scatter(table, frame_cosine(f, direction), u1, u2, u3, u4);
    Scatter outs;
    outs.drawn = s.pdf > 0.0;
    outs.direction = scattered_direction(f, surface ? surface_cosine(s.cosine) : s.cosine, s.azimuth);
    outs.m = mueller_scaled(modified_mueller(table.mueller + s.entry, adjoint),
                            outs.drawn ? omega / (kFourPi * s.pdf) : 0.0);
    return outs;
}

bool survives_roulette(inout Mueller w, inout Pcg32 rng) {
    const float q = roulette_survival(mueller_throughput(w));
    if (q >= 1.0)
        return true;
    if (!(pcg32_next_float(rng) < q))
        return false;
    w = mueller_scaled(w, 1.0 / q);
    return true;
}

// A radiometer path inside a layer that scatters by its table; depth counts the path's events.
LayerExit passive_layer(SurfaceHit h, vec3 direction, inout Mueller w, inout vec4 sum, inout Pcg32 rng,
                        inout uint depth) {
    const PhaseTable table = vegetation_table(h.index);
    const float tau = vegetation_value(h.index, 0);
    const float omega = vegetation_value(h.index, 1);
    const float temperature = vegetation_value(h.index, 2);
    const vec3 entry_axis = -h.normal;
    float x = 0.0;
    vec3 d = direction;
    for (;;) {
        const float c = dot(d, entry_axis);
        const float escape = flight_escape(tau, x, c);
        const float emission = (1.0 - omega) * (1.0 - escape) * temperature;
        add_unpolarised(w, emission, emission, sum);
        if (pcg32_next_float(rng) < escape)
            return LayerExit(d, c > 0.0, true);
        if (int(depth) + 1 >= pc.max_depth) {
            add_unpolarised(w, omega * temperature, omega * temperature, sum);
            return LayerExit(d, false, false);
        }
        depth += 1u;
        x = collision_depth(tau, x, c, escape, pcg32_next_float(rng));
        const Scatter sc = scatter_by_table(table, omega, d, h.normal, true, false, rng);
        if (!sc.drawn)
            return LayerExit(d, false, false);
        w = mueller_product(w, sc.m);
        d = sc.direction;
        if (!survives_roulette(w, rng))
            return LayerExit(d, false, false);
    }
    return LayerExit(d, false, false);
}

const int kMaxCrossings = 32;

// What a segment passes on its straight way out of the scene: the product of the vegetation
// transmissivities it crosses, 0 when soil or a trunk blocks it. With to_ground the segment may
// end on soil instead, left in ground (ground.hit then true).
float open_path(vec3 origin, vec3 direction, bool to_ground, out SurfaceHit ground) {
    float t = 1.0;
    ground.hit = false;
    for (int n = 0; n < kMaxCrossings; ++n) {
        const SurfaceHit h = trace_surface(origin, direction);
        if (!h.hit)
            return to_ground ? 0.0 : t;
        if (h.kind == kSoil && to_ground) {
            ground = h;
            return t;
        }
        if (h.kind == kSoil || h.kind == kTrunk)
            return 0.0;
        if (h.kind == kVegetation)
            t *= vegetation_transmissivity(h.index, h.cosine);
        origin = h.point - surface_margin(h) * h.normal;
    }
    return 0.0;
}

// Adds scale (m f) to the backscatter (HH, HV, VH, VV): received polarisation first.
void add_backscatter(inout vec4 sum, Mueller m, Mueller f, float scale) {
    const Mueller g = mueller_product(m, f);
    sum += scale * vec4(g.m[0], g.m[1], g.m[4], g.m[5]);
}

struct RadarPath {
    Mueller f;
    vec2 ret;
    bool monostatic;
    vec3 toward_sensor;
    float sensor_cosine;
};

vec3 mirror_about(vec3 d, vec3 n) { return d - (2.0 * dot(d, n)) * n; }

void collision_to_sensor(SurfaceHit h, float x, vec3 d, RadarPath path, inout vec4 sum) {
    const PhaseTable table = vegetation_table(h.index);
    const float tau = vegetation_value(h.index, 0);
    const float omega = vegetation_value(h.index, 1);
    const vec3 entry_axis = -h.normal;
    const ScatterFrame frame = scatter_frame(d, h.normal);
    const float incidence = frame_cosine(frame, d);
    const vec3 r = path.toward_sensor;
    const vec3 down = vec3(r.xy, -r.z);
    for (int way = 0; way < 2; ++way) {
        const vec3 outd = way == 0 ? r : down;
        if (way == 1 && !(r.z > 0.0))
            break;
        const float c = dot(outd, entry_axis);
        float t = flight_escape(tau, x, c);
        if (!(t > 0.0))
            continue;
        Mueller m_out = modified_mueller(
            table.mueller + table_entry(table, incidence, frame_cosine(frame, outd), frame_azimuth(frame, outd)),
            false);
        const vec3 origin = layer_exit(h, c > 0.0);
        SurfaceHit ground;
        if (way == 0) {
            t *= open_path(origin, outd, false, ground);
        } else {
            t *= open_path(origin, outd, true, ground);
            if (!ground.hit || !(dot(mirror_about(outd, ground.normal), r) > 0.9999))
                continue; // no level soil below to mirror the wave to the sensor
            const vec2 gamma = soil_coherent_reflectivity(ground.index, ground.cosine);
            Mueller reflected = mueller_identity();
            scale_rows(reflected, gamma.x, gamma.y);
            m_out = mueller_product(reflected, m_out);
            SurfaceHit unused;
            t *= open_path(ground.point + surface_margin(ground) * ground.normal, r, false, unused);
        }
        if (t > 0.0)
            add_backscatter(sum, m_out, path.f, path.sensor_cosine * omega * t);
    }
}

// A trunk with a table sends its share of the wave straight back to the sensor: its reflectivities
// times the table's entries toward the sensor, over the way out.
void trunk_to_sensor(SurfaceHit h, vec3 d, vec2 reflectivity, RadarPath path, inout vec4 sum) {
    const vec3 back = path.toward_sensor;
    if (!(dot(back, h.normal) > 0.0))
        return; // the sensor lies behind the trunk's surface
    const PhaseTable table = trunk_phase_table(h.index);
    const ScatterFrame frame = scatter_frame(d, h.normal);
    const float incidence = frame_cosine(frame, d);
    const float cosine = frame_cosine(frame, back);
    const float azimuth = frame_azimuth(frame, back);
    // The table's two halves are added, as where a path scatters off the trunk: the entry toward
    // the sensor and the entry of its mirror image through the surface.
    Mueller m_out = modified_mueller(table.mueller + table_entry(table, incidence, cosine, azimuth), false);
    const Mueller mirrored = modified_mueller(table.mueller + table_entry(table, incidence, -cosine, azimuth), false);
    for (int k = 0; k < 16; ++k)
        m_out.m[k] += mirrored.m[k];
    scale_rows(m_out, reflectivity.x, reflectivity.y);
    SurfaceHit unused;
    const float t = open_path(h.point + surface_margin(h) * h.normal, back, false, unused);
    if (t > 0.0)
        add_backscatter(sum, m_out, path.f, path.sensor_cosine * t);
}

LayerExit active_layer(SurfaceHit h, vec3 direction, inout RadarPath path, inout vec4 sum, inout Pcg32 rng,
                       inout uint depth) {
    const PhaseTable table = vegetation_table(h.index);
    const float tau = vegetation_value(h.index, 0);
    const float omega = vegetation_value(h.index, 1);
    const vec3 entry_axis = -h.normal;
    float x = 0.0;
    vec3 d = direction;
    for (bool first_flight = true;; first_flight = false) {
        const float c = dot(d, entry_axis);
        const float escape = flight_escape(tau, x, c);
        if (pcg32_next_float(rng) < escape) {
            if (first_flight && path.monostatic)
                path.ret *= escape; // the way back crosses the layer too, and must not collide either
            return LayerExit(d, c > 0.0, true);
        }
        path.monostatic = false;
        x = collision_depth(tau, x, c, escape, pcg32_next_float(rng));
        collision_to_sensor(h, x, d, path, sum);
        if (int(depth) + 1 >= pc.max_depth)
            return LayerExit(d, false, false);
        depth += 1u;
        const Scatter sc = scatter_by_table(table, omega, d, h.normal, false, false, rng);
        if (!sc.drawn)
            return LayerExit(d, false, false);
        path.f = mueller_product(sc.m, path.f);
        d = sc.direction;
        if (!survives_roulette(path.f, rng))
            return LayerExit(d, false, false);
    }
    return LayerExit(d, false, false);
}

// The ray's own generator: its index and the bits of its origin's fourth value, which a caller
// varies between runs for independent samples.
Pcg32 ray_generator(uint i) {
    return pcg32_seed(uvec2(i, 0x6d696372u), uvec2(floatBitsToUint(origins[i].w), 0x77617665u));
}

// Below this throughput, whatever a path still meets adds less than 2^-24 of its brightness:
// the path ends there as one out of depth does, whatever max_depth allows. Specular bounces
// play no roulette, so a ray trapped between two facing soils would otherwise bounce max_depth
// times.
const float kNegligibleThroughput = 5.9604645e-8;

bool goes_deeper(MicrowaveRayState s, Mueller w) {
    return int(s.flags.y) < pc.max_depth && !(mueller_throughput(w) < kNegligibleThroughput);
}

void transport_passive(inout MicrowaveRayState s, inout Pcg32 rng) {
    // Row c of w: what the path passes on to sensor channel c of modified Stokes radiance
    // arriving along its current segment. result.zw sums the weights of the sky it sees.
    Mueller w = mueller_identity();
    vec4 sum = vec4(0.0);
    vec2 sky_weight = vec2(0.0);
    while (s.flags.x != 0u) {
        const vec3 d = s.direction.xyz;
        SurfaceHit h;
        h.hit = false;
        if (goes_deeper(s, w))
            h = trace_surface(s.origin.xyz, d);
        if (!h.hit) {
            // Out of surfaces or out of the scene: the last direction sees the open sky.
            const float sky = sky_brightness(d);
            add_unpolarised(w, sky, sky, sum);
            sky_weight += vec2(w.m[0] + w.m[1], w.m[4] + w.m[5]);
            s.flags.x = 0u;
            break;
        }
        if (scatters_by_table(h)) {
            uint depth = s.flags.y;
            const LayerExit e = passive_layer(h, d, w, sum, rng, depth);
            s.flags.y = depth + 1u;
            if (!e.goes_on) {
                s.flags.x = 0u;
                break;
            }
            s.direction.xyz = e.direction;
            s.origin.xyz = layer_exit(h, e.through);
            continue;
        }
        s.flags.y += 1u;
        const float margin = surface_margin(h);
        vec4 row = vec4(0.0, 0.0, 1.0, 1.0);
        bool reflects = false;
        if (h.kind == kSoil) {
            row = soil_passive_response(h.index, h.cosine);
            reflects = true;
        } else if (h.kind == kTrunk) {
            row = trunk_row(h.index, h.cosine);
            reflects = true;
        } else if (h.kind == kVegetation) {
            const float gamma = vegetation_transmissivity(h.index, h.cosine);
            const float emission = (1.0 - vegetation_value(h.index, 1)) * (1.0 - gamma) * vegetation_value(h.index, 2);
            row = vec4(emission, emission, gamma, gamma);
        }
        add_unpolarised(w, row.x, row.y, sum);
        scale_columns(w, row.z, row.w);
        if (trunk_scatters(h)) {
            const Scatter sc = scatter_by_table(trunk_phase_table(h.index), 1.0, d, h.normal, true, true, rng);
            w = mueller_product(w, sc.m);
            s.direction.xyz = sc.direction;
            s.origin.xyz = h.point + margin * h.normal;
            if (!sc.drawn || !survives_roulette(w, rng)) {
                s.flags.x = 0u;
                break;
            }
            continue;
        }
        if (reflects) {
            s.direction.xyz = reflect(d, h.normal);
            s.origin.xyz = h.point + margin * h.normal;
        } else {
            // Vegetation and surfaces without a microwave material are crossed.
            s.origin.xyz = h.point - margin * h.normal;
        }
    }
    s.result = vec4(sum.xy, sky_weight);
}

void transport_active(inout MicrowaveRayState s, inout Pcg32 rng) {
    RadarPath path;
    path.f = mueller_identity();
    path.ret = vec2(1.0);
    path.monostatic = true;
    path.toward_sensor = -s.first_dir.xyz;
    path.sensor_cosine = max(abs(s.first_dir.z), 0.01);
    // Soil reflects a path on only where something can still scatter it back.
    const bool scattering = run_scatters();
    vec4 sum = vec4(0.0);
    while (s.flags.x != 0u) {
        const vec3 d = s.direction.xyz;
        SurfaceHit h;
        h.hit = false;
        if (goes_deeper(s, path.f))
            h = trace_surface(s.origin.xyz, d);
        if (!h.hit) {
            s.flags.x = 0u;
            break;
        }
        const float margin = surface_margin(h);
        const vec2 w = vec2(path.f.m[0], path.f.m[5]);
        if (scatters_by_table(h)) {
            uint depth = s.flags.y;
            const LayerExit e = active_layer(h, d, path, sum, rng, depth);
            s.flags.y = depth + 1u;
            if (!e.goes_on) {
                s.flags.x = 0u;
                break;
            }
            s.direction.xyz = e.direction;
            s.origin.xyz = layer_exit(h, e.through);
            continue;
        }
        s.flags.y += 1u;
        if (h.kind == kSoil) {
            if (path.monostatic)
                sum += vec4(path.ret.x * w.x, path.ret.x * w.y, path.ret.y * w.x, path.ret.y * w.y) *
                       soil_active_response(h.index, h.cosine);
            if (!scattering) {
                s.flags.x = 0u;
                break;
            }
            // The coherent part goes on, to be scattered back by the vegetation above.
            const vec2 gamma = soil_coherent_reflectivity(h.index, h.cosine);
            scale_rows(path.f, gamma.x, gamma.y);
            path.monostatic = false;
            s.direction.xyz = reflect(d, h.normal);
            s.origin.xyz = h.point + margin * h.normal;
        } else if (h.kind == kTrunk) {
            const bool tabled = trunk_scatters(h);
            const vec4 row = trunk_row(h.index, h.cosine);
            if (tabled)
                trunk_to_sensor(h, d, row.zw, path, sum);
            if (path.monostatic) {
                s.trunk_point = vec4(h.point + margin * h.normal, 0.0);
                s.trunk_dir = vec4(d, float(h.index));
                s.trunk_normal = vec4(h.normal, 0.0);
                s.flags.z = 1u;
                s.flags.x = 0u;
                break;
            }
            scale_rows(path.f, row.z, row.w);
            s.origin.xyz = h.point + margin * h.normal;
            if (!tabled) {
                s.direction.xyz = reflect(d, h.normal);
                continue;
            }
            const Scatter sc = scatter_by_table(trunk_phase_table(h.index), 1.0, d, h.normal, false, true, rng);
            path.f = mueller_product(sc.m, path.f);
            s.direction.xyz = sc.direction;
            if (!sc.drawn || !survives_roulette(path.f, rng)) {
                s.flags.x = 0u;
                break;
            }
        } else {
            if (h.kind == kVegetation) {
                const float gamma = vegetation_transmissivity(h.index, h.cosine);
                if (path.monostatic) {
                    const float volume = vegetation_value(h.index, 3) * h.cosine * (1.0 - gamma * gamma);
                    const float cross_ratio = vegetation_value(h.index, 4);
                    sum += vec4(path.ret.x * w.x, cross_ratio * path.ret.x * w.y, cross_ratio * path.ret.y * w.x,
                                path.ret.y * w.y) * volume;
                    path.ret *= gamma;
                }
                path.f = mueller_scaled(path.f, gamma);
            }
            // Vegetation and surfaces without a microwave material are crossed.
            s.origin.xyz = h.point - margin * h.normal;
        }
    }
    s.result = sum;
    s.weight = vec4(path.f.m[0], path.f.m[5], path.ret);
}

void transport(uint i) {
    MicrowaveRayState s = states[i];
    if (s.flags.x == 0u) {
        states[i] = s;
        return;
    }
    Pcg32 rng = ray_generator(i);
    if (pc.active_mode != 0u)
        transport_active(s, rng);
    else
        transport_passive(s, rng);
    states[i] = s;
}

// The trunk-ground double bounce of an active_run ray that met a trunk: the wave leaves the trunk
// toward the ground, crossing vegetation on the way (two-way losses), and the ground's
// coherent reflectivities weight the trunk's table value.
vec4 double_bounce(MicrowaveRayState s) {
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
            return vec4(s.weight.z * s.weight.x * sigma.x, 0.0, 0.0, s.weight.w * s.weight.y * sigma.y);
        }
        if (h.kind == kVegetation) {
            const float gamma = vegetation_transmissivity(h.index, h.cosine);
            loss *= gamma * gamma;
        }
        origin = h.point - surface_margin(h) * h.normal;
    }
    return vec4(0.0);
}

void finish(uint i) {
    MicrowaveRayState s = states[i];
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
