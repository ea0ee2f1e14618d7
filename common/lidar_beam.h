#pragma once
// The path of one LiDAR beam sample, from its direction to the energy it adds to the raw
// waveform, and the discrete return of a direct-mode pulse: written once for the CPU simulator
// and the OptiX device program. How a ray is traced, which reflectance rows may be read and how a
// value is added to a bin (plainly, or atomically by many device threads) are the caller's.
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/lidar_math.h"
#include "common/scene_types.h"
#include "common/spectral.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::lidar {

// What a beam ray met first, in the form the LiDAR reads it.
struct SurfaceHit {
    bool hit = false;
    float3 position = {0.0f, 0.0f, 0.0f}; // world space
    float3 normal = {0.0f, 0.0f, 1.0f};   // shading normal; only |cos| with the ray is read
    int material_id = -1;
    bool back_face = false;
};

// The reflectance row a hit on material_id reflects with, the struck side's. Null for an id
// outside the table, or where readable(material, row, first) refuses the row starting at
// element `first`: which rows a backend may read, and how it refuses the others, are its own.
template <class Readable>
DORV_HD inline const float* reflectance_row(const MaterialData* materials, int num_materials, const float* params,
                                            int num_bands, int material_id, bool back_face, const Readable& readable) {
    if (materials == nullptr || material_id < 0 || material_id >= num_materials)
        return nullptr;
    const MaterialData& material = materials[material_id];
    const int row = optics::reflected_row(material.type, back_face);
    const std::int64_t first = spectral::material_index(material.spectral_offset, row, num_bands, 0);
    return readable(material, row, first) && params != nullptr ? params + first : nullptr;
}

// The settings a pulse's samples share.
struct Binning {
    float pulse_energy;
    float sensor_area;
    float min_range;
    float max_range;
    float bin_width;
    int num_bins;
    int num_wavelengths;
};

// Where a sample's echo lands and its energy before the surface reflectance; bin -1: nothing.
struct Echo {
    int bin = -1;
    float energy = 0.0f;
};

DORV_HD inline float beam_tan_half_angle(float half_angle_rad) { return tanf(half_angle_rad); }

DORV_HD inline Echo beam_sample_echo(const SurfaceHit& hit, float3 origin, float3 direction, float weight,
                                     const Binning& binning) {
    Echo echo;
    if (!hit.hit)
        return echo;
    const float r = length(hit.position - origin);
    const int k = range_bin(r, binning.min_range, binning.max_range, binning.bin_width, binning.num_bins);
    if (k < 0)
        return echo;
    const float cos_incidence = fabsf(dot(direction, hit.normal));
    if (!(cos_incidence >= kMinCosine))
        return echo;
    echo.bin = k;
    echo.energy = beam_sample_return(cos_incidence, weight, binning.pulse_energy, binning.sensor_area, r);
    return echo;
}

// Adds the reflected energy of each wavelength to the echo's bin of one pulse's raw block. Only
// positive energy is binned, so a raw waveform never holds a negative value (the active range
// and the smoothing rely on that). add(float* cell, float value) does the addition.
template <class Add>
DORV_HD inline void bin_echo(float* pulse_raw, const Echo& echo, const float* reflectance, int num_wavelengths,
                             Add&& add) {
    float* cells = pulse_raw + std::int64_t(echo.bin) * num_wavelengths;
    for (int w = 0; w < num_wavelengths; ++w) {
        const float v = reflectance[w] * echo.energy;
        if (v > 0.0f)
            add(cells + w, v);
    }
}

// Bins what one traced beam sample saw. reflectance(material_id, back_face) gives the row of
// num_wavelengths values the hit reflects with, or null when it cannot be read (no return).
template <class Reflectance, class Add>
DORV_HD inline void bin_beam_sample_hit(const SurfaceHit& hit, const Reflectance& reflectance, float3 origin,
                                        float3 direction, float weight, const Binning& binning, float* pulse_raw,
                                        Add&& add) {
    const Echo echo = beam_sample_echo(hit, origin, direction, weight, binning);
    if (echo.bin < 0)
        return;
    const float* rho = reflectance(hit.material_id, hit.back_face);
    if (rho == nullptr)
        return;
    bin_echo(pulse_raw, echo, rho, binning.num_wavelengths, add);
}

// The whole path of beam sample (v, u) of weight w around the unit pulse direction d:
// trace(origin, direction) returns the SurfaceHit of a ray over [kRayTMin, kRayTMax].
template <class Trace, class Reflectance, class Add>
DORV_HD inline void trace_beam_sample(Trace&& trace, const Reflectance& reflectance, float3 origin, float3 d,
                                      const optics::ShadingFrame& frame, float tan_half_angle, float v, float u,
                                      float weight, const Binning& binning, float* pulse_raw, Add&& add) {
    const float3 direction = beam_sample_direction(d, frame, tan_half_angle, v, u);
    const SurfaceHit hit = trace(origin, direction);
    bin_beam_sample_hit(hit, reflectance, origin, direction, weight, binning, pulse_raw, add);
}

// A direct-mode return: the first hit of the pulse's central ray inside the range window.
struct DirectReturn {
    float3 position;
    float intensity;
    float range;
};

// Direct records as the device writes them: x, y, z, intensity, pulse index, range.
inline constexpr int kDirectRecordStride = 6;

// The central ray is the unit pulse direction d itself. reflectance(material_id, back_face)
// as above, asked for the front row whatever the side hit (band 0 is read). Returns false when
// the pulse returns nothing.
template <class Trace, class Reflectance>
DORV_HD inline bool trace_direct_return(Trace&& trace, const Reflectance& reflectance, float3 origin, float3 d,
                                        float pulse_energy, float sensor_area, float min_range, float max_range,
                                        DirectReturn& out) {
    const SurfaceHit hit = trace(origin, d);
    if (!hit.hit)
        return false;
    const float r = length(hit.position - origin);
    if (!(r >= min_range && r <= max_range))
        return false;
    const float* rho = reflectance(hit.material_id, false);
    if (rho == nullptr)
        return false;
    out.position = hit.position;
    out.intensity = direct_return_intensity(fabsf(dot(d, hit.normal)), rho[0], pulse_energy, sensor_area, r);
    out.range = r;
    return true;
}

} // namespace dorv::lidar
