#pragma once
// The microwave paths of the OptiX device programs: what a ray meets, surface by surface, and
// what it carries to the sensor. The models are the shared soil, trunk and cylinder headers;
// this file only walks the path. It compiles as device code and as host C++ (the emulator and
// the tests run it there). The trace is the caller's: trace(origin, direction, hit) fills a
// MwHitRecord and returns whether something was hit.
//
// Passive (per sample, H and V): a soil or a trunk emits (1 - r) T_eff and reflects the rest
//   specularly with its reflectivities r_H, r_V; a vegetation surface is a tau-omega layer that
//   the ray crosses: it emits (1 - omega)(1 - gamma) T and passes gamma = exp(-tau / cos) of what
//   lies behind; surfaces without a microwave material are crossed. A ray that leaves the
//   scene, or that has met max_depth surfaces, sees the sky: the atmosphere's downwelling
//   emission plus the cosmic background it attenuates. Between scene and sensor the
//   atmosphere attenuates the result and adds its own emission.
// Active (monostatic, HH HV VH VV): a vegetation layer adds the water-cloud volume term
//   a cos (1 - gamma^2) (cross-polarised terms scaled by its ratio) and passes gamma^2 of
//   what lies behind it; soil adds its rough-surface backscatter and ends the path; a trunk
//   sends the wave along its specular cone to the ground and adds the trunk-ground double
//   bounce (HH, VV) with the two-way losses of the layers crossed on the way. The
//   atmosphere attenuates both ways.
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/periodic_tile.h"
#include "common/vec_math.h"
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "optix/microwave_records.h"

namespace dorv::mw {

// Vegetation parameters: 0 nadir optical depth, 1 single-scattering albedo, 2 temperature (K),
// 3 co-polarised backscatter coefficient, 4 cross- to co-polarised ratio; 5-7 unused.
inline constexpr float kSlantCosineFloor = 0.01f;

// The microwave material of an optical material id, or null: every index bounded by the counts
// the host passes.
DORV_HD inline const MwMaterialData* material_of(const MwLaunchParams& p, std::int32_t optical_id) {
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

// Keeps a continued ray off the surface it leaves.
DORV_HD inline float surface_margin(float3 p) {
    return 1e-4f * (1.0f + at_least(at_least(fabsf(p.x), fabsf(p.y)), fabsf(p.z)));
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

// The nearest surface along a ray, followed through the periodic tile's walls on a miss.
// On a miss, hit.background holds what the miss program left (the cosmic background).
template <typename Trace>
DORV_HD bool trace_surface(const MwLaunchParams& p, float3 origin, float3 direction, Trace& trace, MwHitRecord& hit) {
    optics::PeriodicTile tile;
    tile.repetitions = p.num_repetitions;
    tile.size_x = p.scene_x_size;
    tile.size_y = p.scene_y_size;
    int reentries = 0;
    for (;;) {
        if (trace(origin, direction, hit))
            return true;
        if (!optics::continue_missed_ray(tile, p.scene_top, origin, direction, reentries))
            return false;
    }
}

struct PassiveSample {
    float th, tv; // K at the sensor
};

template <typename Trace>
DORV_HD PassiveSample passive_path(const MwLaunchParams& p, float3 origin, float3 direction, Trace& trace) {
    const float3 first = direction;
    float wh = 1.0f, wv = 1.0f, th = 0.0f, tv = 0.0f;
    MwHitRecord hit;
    for (int depth = 0;; ++depth) {
        const bool met = depth < p.max_depth && trace_surface(p, origin, direction, trace, hit);
        if (!met) {
            // Out of surfaces or out of the scene: the sky along the last direction.
            const float background = depth < p.max_depth ? hit.background : kCosmicBackground;
            const float sky = sky_brightness(p.air_temperature, p.atm_tau, direction.z, background);
            th += wh * sky;
            tv += wv * sky;
            break;
        }
        const float cosine = fabsf(dot(hit.normal, direction));
        const PassiveResponse r = passive_response(material_of(p, hit.material_id), p.frequency, cosine);
        th += wh * r.emission_h;
        tv += wv * r.emission_v;
        wh *= r.weight_h;
        wv *= r.weight_v;
        const float margin = surface_margin(hit.position);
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
    return {th * t + emission, tv * t + emission};
}

template <typename Trace>
DORV_HD Backscatter active_path(const MwLaunchParams& p, float3 origin, float3 direction, Trace& trace) {
    const float3 first = direction;
    float wh = 1.0f, wv = 1.0f; // one-way amplitude-power weights of the layers crossed
    Backscatter s{0.0f, 0.0f, 0.0f, 0.0f};
    MwHitRecord hit;
    int depth = 0;
    for (; depth < p.max_depth; ++depth) {
        if (!trace_surface(p, origin, direction, trace, hit))
            break;
        const float cosine = fabsf(dot(hit.normal, direction));
        const MwMaterialData* m = material_of(p, hit.material_id);
        const float margin = surface_margin(hit.position);
        const std::int32_t kind = m != nullptr ? m->kind : kMwNone;
        if (kind == kMwSoil) {
            const Backscatter b = soil_backscatter(*m, p.frequency, cosine);
            s.hh += wh * wh * b.hh;
            s.hv += wh * wv * b.hv;
            s.vh += wv * wh * b.vh;
            s.vv += wv * wv * b.vv;
            break;
        }
        if (kind == kMwTrunk) {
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
                    s.hh += wh * wh * row.hh * loss;
                    s.vv += wv * wv * row.vv * loss;
                    break;
                }
                if (gk == kMwVegetation) {
                    const float gamma = slant_transmissivity(g->params[0], fabsf(dot(below.normal, to_ground)));
                    loss *= gamma * gamma;
                }
                o = below.position - surface_margin(below.position) * below.normal;
            }
            break;
        }
        if (kind == kMwVegetation) {
            const float gamma = slant_transmissivity(m->params[0], cosine);
            const float volume = m->params[3] * cosine * (1.0f - gamma * gamma);
            const float cross_ratio = m->params[4];
            s.hh += wh * wh * volume;
            s.hv += cross_ratio * wh * wv * volume;
            s.vh += cross_ratio * wv * wh * volume;
            s.vv += wv * wv * volume;
            wh *= gamma;
            wv *= gamma;
        }
        origin = hit.position - margin * hit.normal;
    }
    const float t = slant_transmissivity(p.atm_tau, first.z);
    const float two_way = t * t;
    return {s.hh * two_way, s.hv * two_way, s.vh * two_way, s.vv * two_way};
}

// Film channels of a passive sample: 1 the mean of H and V, 2 (H, V), 4 the modified Stokes
// vector (H, V, U, V4) with no third or fourth parameter from these models.
DORV_HD inline void passive_channels(const PassiveSample& s, std::int32_t n, float* out) {
    if (n == 1) {
        out[0] = 0.5f * (s.th + s.tv);
        return;
    }
    out[0] = s.th;
    if (n > 1) out[1] = s.tv;
    for (std::int32_t c = 2; c < n; ++c)
        out[c] = 0.0f;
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
