#pragma once
// The microwave paths that a backend's ray generation follows: what a ray meets, surface by
// surface, and what it carries to the sensor. The models are the shared soil, trunk and cylinder headers;
// this file only walks the path. It compiles as device code and as host C++ (the emulator and
// the tests run it there). The trace is the caller's: trace(origin, direction, hit) fills a
// MwHitRecord and returns whether something was hit.
//
// Passive (per sample, H and V): a soil or a trunk emits (1 - r) T_eff and reflects the rest
//   specularly with its reflectivities r_H, r_V; a vegetation surface without a phase-matrix
//   table (or with albedo 0) is a tau-omega layer that the ray crosses: it emits
//   (1 - omega)(1 - gamma) T and passes gamma = exp(-tau / cos) of what lies behind; surfaces
//   without a microwave material are crossed. A ray that leaves the scene, or that has met
//   max_depth surfaces, sees the sky: the atmosphere's downwelling emission plus the cosmic
//   background it attenuates. Between scene and sensor the atmosphere attenuates the result and
//   adds its own emission.
// Active (monostatic, HH HV VH VV): a vegetation layer without a table adds the water-cloud
//   volume term a cos (1 - gamma^2) (cross-polarised terms scaled by its ratio) and passes
//   gamma^2 of what lies behind it; soil adds its rough-surface backscatter and ends the path; a
//   trunk sends the wave along its specular cone to the ground and adds the trunk-ground double
//   bounce (HH, VV) with the two-way losses of the layers crossed on the way. The atmosphere
//   attenuates both ways.
// Vegetation with a table (microwave/volume_scattering.h) is a slab the path walks through:
//   flights, collisions, scattering into directions drawn from the table's cumulative tables,
//   weighted by its Mueller matrix. Weights are 4 x 4 matrices on modified Stokes vectors, so
//   H, V, U and V4 follow the matrix. Radar paths send every collision's share back to the
//   sensor (straight, and mirrored by level soil below); once scattered, a radar path reflects
//   specularly off soil (its coherent part) and trunks. A trunk with a table spreads its
//   reflection over the directions the table draws (and sends its share back to a radar).
//   Paths end by Russian roulette on their weight, and max_depth caps the events (surfaces and
//   collisions) of a path.
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/vec_math.h"
#include "microwave/path_records.h"
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "microwave/volume_scattering.h"

namespace dorv::mw {

// Vegetation parameters: 0 nadir optical depth, 1 single-scattering albedo, 2 temperature (K),
// 3 co-polarised backscatter coefficient, 4 cross- to co-polarised ratio; 5-7 unused.
inline constexpr float kSlantCosineFloor = 0.01f;

// The microwave material of an optical material id, or null: every index bounded by the counts
// the host passes.
DORV_HD inline const MwMaterialData* material_of(const PathScene& p, std::int32_t optical_id) {
    if (p.material_map == nullptr || p.materials == nullptr || optical_id < 0 || optical_id >= p.material_map_size)
        return nullptr;
    const std::int32_t m = p.material_map[optical_id];
    if (m < 0 || m >= p.num_materials)
        return nullptr;
    return &p.materials[m];
}

DORV_HD inline microwave::SoilParameters soil_parameters(const MwMaterialData& d) {
    const float values[11] = {d.params[0], d.params[1], d.params[2], d.params[3],
                              d.params[4], d.params[5], d.params[6], d.params[7],
                              d.soil.param8, static_cast<float>(d.soil.model_id), d.soil.rms_height};
    return microwave::SoilParameters::from_array(values);
}

DORV_HD inline microwave::TrunkParameters trunk_parameters(const MwMaterialData& d) {
    return microwave::TrunkParameters::from_array(d.params);
}

// Transmissivity exp(-tau / cos) of a path at the given cosine to the vertical or normal.
DORV_HD inline float slant_transmissivity(float tau, float cosine) {
    return expf(-tau / at_least(fabsf(cosine), kSlantCosineFloor));
}

// Downwelling brightness at the top of the scene along a ray leaving it with vertical
// component dz: the atmosphere's emission and the background it lets through (K).
DORV_HD inline float sky_brightness(float air_temperature, float atm_tau, float dz, float background) {
    const float t = slant_transmissivity(atm_tau, dz);
    return air_temperature * (1.0f - t) + background * t;
}

DORV_HD inline float3 mirror(float3 d, float3 n) { return d - (2.0f * dot(d, n)) * n; }

// How far off the surface it leaves a continued ray starts, along the surface's normal. A
// float32 hit point strays from the surface by a few ulps of the magnitudes its trace worked
// with: the triangle's vertices (bounded by the scene's extent, however near the origin the
// point lies), the point itself, and the distance from the ray's origin. 2^-19 of their sum (16
// ulps: 2 cm at 10 km) clears that with room, where a margin of 1e-4 of the point's magnitude
// alone would step over a layer 1 m thick at 10 km and too little near the middle of a 20 km
// triangle.
inline constexpr float kSurfaceMarginScale = 1.9073486e-6f;

DORV_HD inline float surface_margin(const PathScene& p, const MwHitRecord& hit) {
    const float3 q = hit.position;
    const float magnitude = at_least(at_least(at_least(fabsf(q.x), fabsf(q.y)), fabsf(q.z)), p.scene_extent);
    return kSurfaceMarginScale * (magnitude + fabsf(hit.t));
}

struct PassiveResponse {
    float emission_h, emission_v; // K
    float weight_h, weight_v;     // what the surface passes on of what lies beyond it
    bool reflects;                // true: the path turns specularly; false: it crosses
};

// Reflectivities of a trunk's specular table at the cosine: entries at cosines j / (n - 1),
// linear between them; r_H = M00 - M01 and r_V = M00 + M01 of the Mueller matrix on (I, Q).
DORV_HD inline microwave::Reflectivity specular_table_reflectivity(const float* table, std::int32_t n, float cosine) {
    const float c = clamp_to(fabsf(cosine), 0.0f, 1.0f);
    const float x = n > 1 ? c * static_cast<float>(n - 1) : 0.0f;
    // A NaN cosine reads the first entry (never converted to an index) and stays NaN through f.
    const float node = x >= 0.0f ? at_most(floorf(x), static_cast<float>(n - 1)) : 0.0f;
    const std::int32_t j = static_cast<std::int32_t>(node);
    const std::int32_t j1 = j + 1 < n ? j + 1 : j;
    const float f = x - node;
    const float* a = table + 16 * j;
    const float* b = table + 16 * j1;
    const float m00 = a[0] + f * (b[0] - a[0]);
    const float m01 = a[1] + f * (b[1] - a[1]);
    return {clamp_to(m00 - m01, 0.0f, 1.0f), clamp_to(m00 + m01, 0.0f, 1.0f)};
}

DORV_HD inline PassiveResponse passive_response(const MwMaterialData* d, float frequency, float cosine) {
    if (d == nullptr)
        return {0.0f, 0.0f, 1.0f, 1.0f, false};
    switch (d->kind) {
    case kMwSoil: {
        const microwave::SoilParameters soil = soil_parameters(*d);
        const float t_eff = microwave::effective_soil_temperature(soil);
        // The passive soil model never uses the Hallikainen fit, as the soil evaluator.
        const microwave::cfloat eps = microwave::soil_permittivity(
            microwave::select_dielectric_model(soil.model_id, false), frequency, soil, t_eff);
        const microwave::SoilEmissionRow row = microwave::soil_emission_row(eps, soil, t_eff, cosine);
        return {row.tb_h, row.tb_v, row.r_h, row.r_v, true};
    }
    case kMwTrunk: {
        const microwave::TrunkParameters trunk = trunk_parameters(*d);
        if (d->table.specular_lut != nullptr && d->table.n_specular > 0) {
            const microwave::Reflectivity r =
                specular_table_reflectivity(d->table.specular_lut, d->table.n_specular, cosine);
            return {(1.0f - r.h) * trunk.temperature, (1.0f - r.v) * trunk.temperature, r.h, r.v, true};
        }
        const microwave::cfloat wood = microwave::wood_permittivity(frequency, trunk.moisture, trunk.temperature);
        const microwave::TrunkEmissionRow row = microwave::trunk_emission_row(wood, trunk.temperature, cosine);
        return {row.tb_h, row.tb_v, row.gamma_h, row.gamma_v, true};
    }
    case kMwVegetation: {
        const float gamma = slant_transmissivity(d->params[0], cosine);
        const float emission = (1.0f - d->params[1]) * (1.0f - gamma) * d->params[2];
        return {emission, emission, gamma, gamma, false};
    }
    default:
        return {0.0f, 0.0f, 1.0f, 1.0f, false};
    }
}

struct Backscatter {
    float hh, hv, vh, vv;
};

DORV_HD inline Backscatter soil_backscatter(const MwMaterialData& d, float frequency, float cosine) {
    const microwave::SoilParameters soil = soil_parameters(d);
    const float t_eff = microwave::effective_soil_temperature(soil);
    const microwave::cfloat eps =
        microwave::soil_permittivity(microwave::select_dielectric_model(soil.model_id, true), frequency, soil, t_eff);
    const microwave::BackscatterRow row = microwave::soil_backscatter_row(frequency, eps, soil, cosine);
    return {row.hh, row.hv, row.vh, row.vv};
}

// The trunk-ground double bounce of a wave that met the trunk travelling along to_trunk and
// left it along to_ground for a soil with the given normal: (sigma_HH, sigma_VV).
DORV_HD inline microwave::TrunkGroundRow trunk_ground(const MwMaterialData& trunk_record, const MwMaterialData& soil_record,
                                                     float frequency, float3 to_trunk, float3 to_ground,
                                                     float3 ground_normal) {
    const microwave::SoilParameters soil = soil_parameters(soil_record);
    const microwave::TrunkParameters trunk = trunk_parameters(trunk_record);
    const microwave::cfloat soil_eps = microwave::soil_permittivity(
        microwave::select_dielectric_model(soil.model_id, true), frequency, soil, soil.surface_temperature);
    const microwave::cfloat wood = microwave::wood_permittivity(frequency, trunk.moisture, trunk.temperature);
    return microwave::trunk_ground_row(frequency, soil_eps, soil.rms_height, trunk, wood, to_trunk, to_ground,
                                       ground_normal);
}

// A ray from far above or below the scene's heights, heading for them, starts on the same line
// a little short of them: its hit points then stray by ulps of the scene's magnitudes, not of a
// satellite's distance, and the margin off the surface (which grows with the distance traced)
// stays well under the gaps between a scene's layers.
DORV_HD inline float3 near_scene_heights(const PathScene& p, float3 origin, float3 direction) {
    const float pad = 1024.0f * kSurfaceMarginScale * (p.scene_extent + 1.0f);
    float level;
    if (origin.z > p.scene_top + pad && direction.z < 0.0f)
        level = p.scene_top + pad;
    else if (origin.z < p.scene_bottom - pad && direction.z > 0.0f)
        level = p.scene_bottom - pad;
    else
        return origin;
    const float s = (level - origin.z) / direction.z;
    return {origin.x + s * direction.x, origin.y + s * direction.y, level};
}

// The nearest surface along a ray, followed through the periodic tile's walls on a miss.
// On a miss, hit.background holds what the miss program left (the cosmic background).
template <typename Trace>
DORV_HD bool trace_surface(const PathScene& p, float3 origin, float3 direction, Trace& trace, MwHitRecord& hit) {
    origin = near_scene_heights(p, origin, direction);
    optics::PeriodicTile tile;
    tile.repetitions = p.num_repetitions;
    tile.size_x = p.scene_x_size;
    tile.size_y = p.scene_y_size;
    int reentries = 0;
    float height_carry = 0.0f;
    for (;;) {
        if (trace(origin, direction, hit))
            return true;
        if (!optics::continue_missed_ray(tile, {p.scene_bottom, p.scene_top}, origin, direction, height_carry,
                                         reentries))
            return false;
    }
}

// ---------------------------------------------------------------- volume scattering

DORV_HD inline microwave::PhaseTable phase_table(const MwMaterialData& d) {
    return {d.table.mueller_lut, d.table.cdf_cts, d.table.cdf_dphi, d.table.n_cti, d.table.n_cts, d.table.n_dphi};
}

// Vegetation with a table and an albedo above 0 scatters by the table; any other vegetation is
// the straight tau-omega crossing.
DORV_HD inline bool scatters_by_table(const MwMaterialData* d) {
    return d != nullptr && d->kind == kMwVegetation && d->params[1] > 0.0f && microwave::table_usable(phase_table(*d));
}

// A trunk with a table spreads its reflection by it.
DORV_HD inline bool trunk_scatters(const MwMaterialData* d) {
    return d != nullptr && d->kind == kMwTrunk && microwave::table_usable(phase_table(*d));
}

DORV_HD inline bool run_scatters(const PathScene& p) {
    if (p.materials == nullptr)
        return false;
    for (std::int32_t i = 0; i < p.num_materials; ++i)
        if (scatters_by_table(&p.materials[i]) || trunk_scatters(&p.materials[i]))
            return true;
    return false;
}

// Adds w (T_H, T_V, 0, 0) to a modified Stokes sum.
DORV_HD inline void add_unpolarised(const microwave::Mueller& w, float h, float v, float out[4]) {
    for (int r = 0; r < 4; ++r)
        out[r] += w.m[4 * r] * h + w.m[4 * r + 1] * v;
}

// w diag(h, v, u, u): a weight through a specular surface, whose U and V pass with the
// geometric mean of its two reflectivities (the phase between its H and V waves is not modelled).
DORV_HD inline void scale_columns(microwave::Mueller& w, float h, float v) {
    const float u = sqrtf(at_least(h * v, 0.0f));
    for (int r = 0; r < 4; ++r) {
        w.m[4 * r] *= h;
        w.m[4 * r + 1] *= v;
        w.m[4 * r + 2] *= u;
        w.m[4 * r + 3] *= u;
    }
}

// diag(h, v, u, u) f: the forward counterpart of scale_columns.
DORV_HD inline void scale_rows(microwave::Mueller& f, float h, float v) {
    const float u = sqrtf(at_least(h * v, 0.0f));
    const float s[4] = {h, v, u, u};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            f.m[4 * r + c] *= s[r];
}

// Where a path leaves a layer it met at hit: through its far face or back out of the face it
// entered by.
DORV_HD inline float3 layer_exit(const PathScene& p, const MwHitRecord& hit, bool through) {
    const float margin = surface_margin(p, hit);
    return hit.position + (through ? -margin : margin) * hit.normal;
}

struct LayerExit {
    float3 direction;
    bool through;  // left by the far face
    bool goes_on;  // false: the path ended in the layer
};

// A scattering event's draw: the new direction and the matrix it weights the path with, in the
// path's own sense (adjoint for paths traced from a radiometer).
struct Scatter {
    float3 direction;
    microwave::Mueller m;
    bool drawn;
};

DORV_HD inline Scatter scatter_by_table(const microwave::PhaseTable& table, float omega, float3 direction,
                                        float3 normal, bool adjoint, optics::Pcg32& rng, bool surface = false) {
    const microwave::ScatterFrame f = microwave::scatter_frame(direction, normal);
    const float u1 = optics::pcg32_next_float(rng);
    const float u2 = optics::pcg32_next_float(rng);
    const float u3 = optics::pcg32_next_float(rng);
    const float u4 = optics::pcg32_next_float(rng);
    const microwave::ScatterDraw s =
        microwave::draw_scatter(table, microwave::frame_cosine(f, direction), u1, u2, u3, u4);
    Scatter out;
    out.drawn = s.pdf > 0.0f;
    out.direction = microwave::scattered_direction(f, surface ? microwave::surface_cosine(s.cosine) : s.cosine,
                                                   s.azimuth);
    out.m = microwave::mueller_scaled(microwave::modified_mueller(table.mueller + 16 * s.entry, adjoint),
                                      out.drawn ? omega / (microwave::kFourPi * s.pdf) : 0.0f);
    return out;
}

// Russian roulette on a weight: false when the path ends, else the weight is raised to stay
// unbiased.
DORV_HD inline bool survives_roulette(microwave::Mueller& w, optics::Pcg32& rng) {
    const float q = microwave::roulette_survival(microwave::mueller_throughput(w));
    if (q >= 1.0f)
        return true;
    if (!(optics::pcg32_next_float(rng) < q))
        return false;
    w = microwave::mueller_scaled(w, 1.0f / q);
    return true;
}

// A radiometer path inside a layer that scatters by its table: each flight adds the emission
// of what it would be absorbed by, then leaves the layer or collides and scatters. depth counts
// the path's events; a collision once they are used up takes the layer's temperature for what
// it would have scattered and ends the path.
DORV_HD inline LayerExit passive_layer(const PathScene& p, const MwMaterialData& m, const MwHitRecord& hit,
                                       float3 direction, microwave::Mueller& w, float out[4], optics::Pcg32& rng,
                                       int& depth) {
    const microwave::PhaseTable table = phase_table(m);
    const float tau = m.params[0], omega = m.params[1], temperature = m.params[2];
    const float3 entry_axis = -hit.normal;
    float x = 0.0f;
    float3 d = direction;
    for (;;) {
        const float c = dot(d, entry_axis);
        const float escape = microwave::flight_escape(tau, x, c);
        const float emission = (1.0f - omega) * (1.0f - escape) * temperature;
        add_unpolarised(w, emission, emission, out);
        if (optics::pcg32_next_float(rng) < escape)
            return {d, c > 0.0f, true};
        if (depth + 1 >= p.max_depth) {
            add_unpolarised(w, omega * temperature, omega * temperature, out);
            return {d, false, false};
        }
        ++depth;
        x = microwave::collision_depth(tau, x, c, escape, optics::pcg32_next_float(rng));
        const Scatter s = scatter_by_table(table, omega, d, hit.normal, true, rng);
        if (!s.drawn)
            return {d, false, false};
        w = microwave::mueller_product(w, s.m);
        d = s.direction;
        if (!survives_roulette(w, rng))
            return {d, false, false};
    }
}

struct PassiveSample {
    float th, tv; // K at the sensor
    float u, v;   // third and fourth Stokes parameters (K)
};

template <typename Trace>
DORV_HD PassiveSample passive_path(const PathScene& p, float3 origin, float3 direction, Trace& trace,
                                   optics::Pcg32& rng) {
    const float3 first = direction;
    // Row c of w: what the path passes on to sensor channel c (H, V, U, V) of modified Stokes
    // radiance arriving along its current segment.
    microwave::Mueller w = microwave::mueller_identity();
    float out[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    MwHitRecord hit;
    for (int depth = 0;; ++depth) {
        const bool met = depth < p.max_depth && trace_surface(p, origin, direction, trace, hit);
        if (!met) {
            // Out of surfaces or out of the scene: the sky along the last direction.
            const float background = depth < p.max_depth ? hit.background : kCosmicBackground;
            const float sky = sky_brightness(p.air_temperature, p.atm_tau, direction.z, background);
            add_unpolarised(w, sky, sky, out);
            break;
        }
        const MwMaterialData* material = material_of(p, hit.material_id);
        if (scatters_by_table(material)) {
            const LayerExit e = passive_layer(p, *material, hit, direction, w, out, rng, depth);
            if (!e.goes_on)
                break;
            direction = e.direction;
            origin = layer_exit(p, hit, e.through);
            continue;
        }
        const float cosine = fabsf(dot(hit.normal, direction));
        const PassiveResponse r = passive_response(material, p.frequency, cosine);
        add_unpolarised(w, r.emission_h, r.emission_v, out);
        scale_columns(w, r.weight_h, r.weight_v);
        const float margin = surface_margin(p, hit);
        if (trunk_scatters(material)) {
            const Scatter sc = scatter_by_table(phase_table(*material), 1.0f, direction, hit.normal, true, rng, true);
            w = microwave::mueller_product(w, sc.m);
            direction = sc.direction;
            origin = hit.position + margin * hit.normal;
            if (!sc.drawn || !survives_roulette(w, rng))
                break;
            continue;
        }
        if (r.reflects) {
            direction = mirror(direction, hit.normal);
            origin = hit.position + margin * hit.normal;
        } else {
            origin = hit.position - margin * hit.normal;
        }
    }
    // The atmosphere between the scene and the sensor, along the ray's own direction.
    const float t = slant_transmissivity(p.atm_tau, first.z);
    const float emission = p.air_temperature * (1.0f - t);
    return {out[0] * t + emission, out[1] * t + emission, out[2] * t, out[3] * t};
}

// Coherent (specular) reflectivities of a rough soil, with the trunk-ground model's choices:
// Fresnel at the surface temperature times exp(-(2 k s cos)^2).
DORV_HD inline microwave::Reflectivity coherent_soil(const MwMaterialData& d, float frequency, float cosine) {
    const microwave::SoilParameters soil = soil_parameters(d);
    const microwave::cfloat eps = microwave::soil_permittivity(
        microwave::select_dielectric_model(soil.model_id, true), frequency, soil, soil.surface_temperature);
    const float c = microwave::floored_cosine(cosine);
    const microwave::Reflectivity gamma = microwave::fresnel_reflectivity(c, eps);
    const float phase = 2.0f * microwave::wavenumber(frequency) * soil.rms_height * c;
    const float coherent = expf(-(phase * phase));
    return {gamma.h * coherent, gamma.v * coherent};
}

// The bound on surfaces a sensor-bound segment crosses before it is taken as blocked.
inline constexpr int kMaxCrossings = 32;

// What a segment passes on its straight way out of the scene along direction: the product of
// the vegetation transmissivities it crosses, 0 when soil or a trunk blocks it. With ground set,
// the segment may instead end on soil, whose hit it leaves there (returning its transmissivity
// so far and ground.hit = 1).
template <typename Trace>
DORV_HD float open_path(const PathScene& p, float3 origin, float3 direction, Trace& trace,
                        MwHitRecord* ground) {
    float t = 1.0f;
    MwHitRecord hit;
    if (ground != nullptr)
        ground->hit = 0;
    for (int n = 0; n < kMaxCrossings; ++n) {
        if (!trace_surface(p, origin, direction, trace, hit))
            return ground != nullptr ? 0.0f : t;
        const MwMaterialData* g = material_of(p, hit.material_id);
        const std::int32_t kind = g != nullptr ? g->kind : kMwNone;
        if (kind == kMwSoil && ground != nullptr) {
            *ground = hit;
            return t;
        }
        if (kind == kMwSoil || kind == kMwTrunk)
            return 0.0f;
        if (kind == kMwVegetation)
            t *= slant_transmissivity(g->params[0], fabsf(dot(hit.normal, direction)));
        origin = hit.position - surface_margin(p, hit) * hit.normal;
    }
    return 0.0f;
}

// Adds scale (m f) to the backscatter: received polarisation first, transmitted second.
DORV_HD inline void add_backscatter(Backscatter& s, const microwave::Mueller& m, const microwave::Mueller& f,
                                    float scale) {
    const microwave::Mueller g = microwave::mueller_product(m, f);
    s.hh += scale * g.m[0];
    s.hv += scale * g.m[1];
    s.vh += scale * g.m[4];
    s.vv += scale * g.m[5];
}

// The state of a radar path: f carries the transmitted wave (columns H and V transmitted, rows
// the modified Stokes vector where the path is); while the path has met nothing that scatters
// by a table it is monostatic, and ret_h, ret_v are the one-way weights of the way back.
struct RadarPath {
    microwave::Mueller f;
    float ret_h, ret_v;
    bool monostatic;
    float3 toward_sensor;
    float sensor_cosine;
};

// The two ways a collision at depth x sends the wave back to the sensor: straight, and by the
// coherent reflection of level soil below (the volume-ground term).
template <typename Trace>
DORV_HD void collision_to_sensor(const PathScene& p, const MwMaterialData& m, const MwHitRecord& hit, float x,
                                 float3 d, const RadarPath& path, Backscatter& s, Trace& trace) {
    const microwave::PhaseTable table = phase_table(m);
    const float tau = m.params[0], omega = m.params[1];
    const float3 entry_axis = -hit.normal;
    const microwave::ScatterFrame frame = microwave::scatter_frame(d, hit.normal);
    const float incidence = microwave::frame_cosine(frame, d);
    const float3 r = path.toward_sensor;
    const float3 down{r.x, r.y, -r.z};
    for (int way = 0; way < 2; ++way) {
        const float3 out = way == 0 ? r : down;
        if (way == 1 && !(r.z > 0.0f))
            break;
        const float c = dot(out, entry_axis);
        float t = microwave::flight_escape(tau, x, c);
        if (!(t > 0.0f))
            continue;
        microwave::Mueller m_out = microwave::modified_mueller(
            table.mueller + 16 * microwave::table_entry(table, incidence, microwave::frame_cosine(frame, out),
                                                        microwave::frame_azimuth(frame, out)),
            false);
        const float3 origin = layer_exit(p, hit, c > 0.0f);
        if (way == 0) {
            t *= open_path(p, origin, out, trace, nullptr);
        } else {
            MwHitRecord ground;
            t *= open_path(p, origin, out, trace, &ground);
            const MwMaterialData* g = ground.hit ? material_of(p, ground.material_id) : nullptr;
            if (g == nullptr || !(dot(mirror(out, ground.normal), r) > 0.9999f))
                continue; // no level soil below to mirror the wave to the sensor
            const microwave::Reflectivity gamma = coherent_soil(*g, p.frequency, dot(ground.normal, out));
            microwave::Mueller reflected = microwave::mueller_identity();
            scale_rows(reflected, gamma.h, gamma.v);
            m_out = microwave::mueller_product(reflected, m_out);
            t *= open_path(p, ground.position + surface_margin(p, ground) * ground.normal, r, trace, nullptr);
        }
        if (t > 0.0f)
            add_backscatter(s, m_out, path.f, path.sensor_cosine * omega * t);
    }
}

// A trunk with a table sends its share of the wave straight back to the sensor: its reflectivities
// times the table's entries toward the sensor, over the way out.
template <typename Trace>
DORV_HD void trunk_to_sensor(const PathScene& p, const MwMaterialData& m, const MwHitRecord& hit, float3 d,
                             const PassiveResponse& r, const RadarPath& path, Backscatter& s, Trace& trace) {
    const float3 back = path.toward_sensor;
    if (!(dot(back, hit.normal) > 0.0f))
        return; // the sensor lies behind the trunk's surface
    const microwave::PhaseTable table = phase_table(m);
    const microwave::ScatterFrame frame = microwave::scatter_frame(d, hit.normal);
    const float incidence = microwave::frame_cosine(frame, d);
    const float cosine = microwave::frame_cosine(frame, back);
    const float azimuth = microwave::frame_azimuth(frame, back);
    // The table's two halves are added, as where a path scatters off the trunk: the entry toward
    // the sensor and the entry of its mirror image through the surface.
    microwave::Mueller m_out = microwave::modified_mueller(
        table.mueller + 16 * microwave::table_entry(table, incidence, cosine, azimuth), false);
    const microwave::Mueller mirrored = microwave::modified_mueller(
        table.mueller + 16 * microwave::table_entry(table, incidence, -cosine, azimuth), false);
    for (int k = 0; k < 16; ++k)
        m_out.m[k] += mirrored.m[k];
    scale_rows(m_out, r.weight_h, r.weight_v);
    const float t = open_path(p, hit.position + surface_margin(p, hit) * hit.normal, back, trace, nullptr);
    if (t > 0.0f)
        add_backscatter(s, m_out, path.f, path.sensor_cosine * t);
}

// A radar path inside a layer that scatters by its table. Every collision sends its share back
// to the sensor; a collision once the events are used up ends the path.
template <typename Trace>
DORV_HD LayerExit active_layer(const PathScene& p, const MwMaterialData& m, const MwHitRecord& hit,
                               float3 direction, RadarPath& path, Backscatter& s, Trace& trace, optics::Pcg32& rng,
                               int& depth) {
    const microwave::PhaseTable table = phase_table(m);
    const float tau = m.params[0], omega = m.params[1];
    const float3 entry_axis = -hit.normal;
    float x = 0.0f;
    float3 d = direction;
    for (bool first_flight = true;; first_flight = false) {
        const float c = dot(d, entry_axis);
        const float escape = microwave::flight_escape(tau, x, c);
        if (optics::pcg32_next_float(rng) < escape) {
            if (first_flight && path.monostatic) {
                // The way back crosses the layer too, and must not collide either.
                path.ret_h *= escape;
                path.ret_v *= escape;
            }
            return {d, c > 0.0f, true};
        }
        path.monostatic = false;
        x = microwave::collision_depth(tau, x, c, escape, optics::pcg32_next_float(rng));
        collision_to_sensor(p, m, hit, x, d, path, s, trace);
        if (depth + 1 >= p.max_depth)
            return {d, false, false};
        ++depth;
        const Scatter sc = scatter_by_table(table, omega, d, hit.normal, false, rng);
        if (!sc.drawn)
            return {d, false, false};
        path.f = microwave::mueller_product(sc.m, path.f);
        d = sc.direction;
        if (!survives_roulette(path.f, rng))
            return {d, false, false};
    }
}

template <typename Trace>
DORV_HD Backscatter active_path(const PathScene& p, float3 origin, float3 direction, Trace& trace,
                                optics::Pcg32& rng) {
    const float3 first = direction;
    RadarPath path;
    path.f = microwave::mueller_identity();
    path.ret_h = path.ret_v = 1.0f;
    path.monostatic = true;
    path.toward_sensor = -first;
    path.sensor_cosine = at_least(fabsf(first.z), kSlantCosineFloor);
    // Soil reflects a path on only where something can still scatter it back.
    const bool scattering = run_scatters(p);
    Backscatter s{0.0f, 0.0f, 0.0f, 0.0f};
    MwHitRecord hit;
    int depth = 0;
    for (; depth < p.max_depth; ++depth) {
        if (!trace_surface(p, origin, direction, trace, hit))
            break;
        const float cosine = fabsf(dot(hit.normal, direction));
        const MwMaterialData* m = material_of(p, hit.material_id);
        const float margin = surface_margin(p, hit);
        const std::int32_t kind = m != nullptr ? m->kind : kMwNone;
        const float wh = path.f.m[0], wv = path.f.m[5];
        if (scatters_by_table(m)) {
            const LayerExit e = active_layer(p, *m, hit, direction, path, s, trace, rng, depth);
            if (!e.goes_on)
                break;
            direction = e.direction;
            origin = layer_exit(p, hit, e.through);
            continue;
        }
        if (kind == kMwSoil) {
            if (path.monostatic) {
                const Backscatter b = soil_backscatter(*m, p.frequency, cosine);
                s.hh += path.ret_h * wh * b.hh;
                s.hv += path.ret_h * wv * b.hv;
                s.vh += path.ret_v * wh * b.vh;
                s.vv += path.ret_v * wv * b.vv;
            }
            if (!scattering)
                break;
            // The coherent part goes on, to be scattered back by the vegetation above.
            const microwave::Reflectivity gamma = coherent_soil(*m, p.frequency, cosine);
            scale_rows(path.f, gamma.h, gamma.v);
            path.monostatic = false;
            direction = mirror(direction, hit.normal);
            origin = hit.position + margin * hit.normal;
            continue;
        }
        if (kind == kMwTrunk) {
            const bool tabled = trunk_scatters(m);
            const PassiveResponse r = tabled || !path.monostatic ? passive_response(m, p.frequency, cosine)
                                                                  : PassiveResponse{};
            if (tabled)
                trunk_to_sensor(p, *m, hit, direction, r, path, s, trace);
            if (!path.monostatic) {
                scale_rows(path.f, r.weight_h, r.weight_v);
                origin = hit.position + margin * hit.normal;
                if (!tabled) {
                    direction = mirror(direction, hit.normal);
                    continue;
                }
                const Scatter sc = scatter_by_table(phase_table(*m), 1.0f, direction, hit.normal, false, rng, true);
                path.f = microwave::mueller_product(sc.m, path.f);
                direction = sc.direction;
                if (!sc.drawn || !survives_roulette(path.f, rng))
                    break;
                continue;
            }
            // Toward the ground along the trunk's specular cone, through the layers below.
            const float3 to_ground = microwave::trunk_to_ground_direction(
                direction, float3{m->params[4], m->params[5], m->params[6]});
            float3 o = hit.position + margin * hit.normal;
            float loss = 1.0f;
            MwHitRecord below;
            for (int d = depth + 1; d < p.max_depth + 1; ++d) {
                if (!trace_surface(p, o, to_ground, trace, below))
                    break;
                const MwMaterialData* g = material_of(p, below.material_id);
                const std::int32_t gk = g != nullptr ? g->kind : kMwNone;
                if (gk == kMwTrunk)
                    break;
                if (gk == kMwSoil) {
                    const microwave::TrunkGroundRow row =
                        trunk_ground(*m, *g, p.frequency, direction, to_ground, below.normal);
                    s.hh += path.ret_h * wh * row.hh * loss;
                    s.vv += path.ret_v * wv * row.vv * loss;
                    break;
                }
                if (gk == kMwVegetation) {
                    const float gamma = slant_transmissivity(g->params[0], fabsf(dot(below.normal, to_ground)));
                    loss *= gamma * gamma;
                }
                o = below.position - surface_margin(p, below) * below.normal;
            }
            break;
        }
        if (kind == kMwVegetation) {
            const float gamma = slant_transmissivity(m->params[0], cosine);
            if (path.monostatic) {
                const float volume = m->params[3] * cosine * (1.0f - gamma * gamma);
                const float cross_ratio = m->params[4];
                s.hh += path.ret_h * wh * volume;
                s.hv += cross_ratio * path.ret_h * wv * volume;
                s.vh += cross_ratio * path.ret_v * wh * volume;
                s.vv += path.ret_v * wv * volume;
                path.ret_h *= gamma;
                path.ret_v *= gamma;
            }
            path.f = microwave::mueller_scaled(path.f, gamma);
        }
        origin = hit.position - margin * hit.normal;
    }
    const float t = slant_transmissivity(p.atm_tau, first.z);
    const float two_way = t * t;
    return {s.hh * two_way, s.hv * two_way, s.vh * two_way, s.vv * two_way};
}

// Film channels of a passive sample: 1 the mean of H and V, 2 (H, V), 4 the modified Stokes
// vector (H, V, U, V4); U and V4 come only from phase-matrix tables.
DORV_HD inline void passive_channels(const PassiveSample& s, std::int32_t n, float* out) {
    if (n == 1) {
        out[0] = 0.5f * (s.th + s.tv);
        return;
    }
    out[0] = s.th;
    if (n > 1) out[1] = s.tv;
    if (n > 2) out[2] = s.u;
    if (n > 3) out[3] = s.v;
}

// Film channels of an active sample: 1 the total power HH + HV + VH + VV, 4 the four powers.
DORV_HD inline void active_channels(const Backscatter& s, std::int32_t n, float* out) {
    if (n == 1) {
        out[0] = s.hh + s.hv + s.vh + s.vv;
        return;
    }
    const float values[4] = {s.hh, s.hv, s.vh, s.vv};
    for (std::int32_t c = 0; c < n && c < 4; ++c)
        out[c] = values[c];
    for (std::int32_t c = 4; c < n; ++c)
        out[c] = 0.0f;
}

} // namespace dorv::mw
