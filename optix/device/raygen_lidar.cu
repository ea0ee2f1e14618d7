// The LiDAR ray-generation program. The launch is beam samples x pulses: index x is a beam
// sample, y a pulse. In waveform mode every sample traces its ray and adds its echo, per
// wavelength, to its pulse's raw waveform ([pulse][bin][wavelength]); in direct mode (one
// sample) the pulse's own direction is traced and a hit inside the range window appends one
// record (x, y, z, intensity, pulse, range) and counts it. The physics is the CPU LiDAR's
// (common/lidar_beam.h); only the tracing, the rows it may read and the atomic adds are this
// program's.
#include <cstdint>

#include "common/bsdf.h"
#include "common/lidar_beam.h"
#include "common/surface_frame.h"
#include "optix/device/surface_hit.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

namespace {

using dorv::LaunchParams;
using dorv::SceneData;

DORV_DEVICE float3 pulse_vector(const float* xyz, unsigned int pulse) {
    const float* v = xyz + 3 * std::int64_t(pulse);
    return float3{v[0], v[1], v[2]};
}

// Closest hit of a beam ray over [kRayTMin, kRayTMax], in the form the LiDAR reads.
DORV_DEVICE dorv::lidar::SurfaceHit trace_beam_ray(OptixTraversableHandle handle, float3 origin, float3 direction) {
    dorv::device::SurfaceHit hit;
    dorv::device::trace_radiance(handle, origin, direction, dorv::optics::kRayTMin, dorv::optics::kRayTMax, hit);
    dorv::lidar::SurfaceHit out;
    out.hit = hit.hit != 0;
    out.position = hit.position;
    out.normal = hit.normal;
    out.material_id = hit.material_id;
    out.back_face = hit.back_face != 0;
    return out;
}

// A hit's reflectance row, with the scene's band count. Only the rows the run's entry check
// proved inside the spectral array are read (the type's rows, one at least in thermal mode); any
// other surface returns nothing.
struct ReflectanceRows {
    const SceneData* scene;

    DORV_HD const float* operator()(int material_id, bool back_face) const {
        const auto proved = [this](const dorv::MaterialData& material, int row, std::int64_t first) {
            const int rows = dorv::optics::material_row_count(material.type);
            return first >= 0 && row < (scene->thermal_mode != 0 && rows < 1 ? 1 : rows);
        };
        return dorv::lidar::reflectance_row(scene->materials, scene->num_materials, scene->spectral_params,
                                            scene->num_bands, material_id, back_face, proved);
    }
};

DORV_DEVICE void trace_waveform_sample(const LaunchParams& p, unsigned int sample, unsigned int pulse) {
    if (p.raw_waveform == nullptr || p.beam_xy == nullptr || p.beam_weights == nullptr || p.num_bins < 1 ||
        p.num_wavelengths < 1 || p.num_wavelengths > p.scene.num_bands)
        return;
    const float3 origin = pulse_vector(p.pulse_origins, pulse);
    const float3 d = pulse_vector(p.pulse_directions, pulse);
    const dorv::lidar::Binning binning{p.pulse_energy, p.sensor_area, p.min_range,      p.max_range,
                                       p.range_resolution, p.num_bins, p.num_wavelengths};
    float* pulse_raw = p.raw_waveform + std::int64_t(pulse) * p.num_bins * p.num_wavelengths;
    const auto trace = [&p](float3 o, float3 direction) { return trace_beam_ray(p.scene.ias_handle, o, direction); };
    const auto add = [](float* cell, float value) { atomicAdd(cell, value); };
    dorv::lidar::trace_beam_sample(trace, ReflectanceRows{&p.scene}, origin, d,
                                   dorv::optics::local_frame(d), dorv::lidar::beam_tan_half_angle(p.beam_half_angle_rad),
                                   p.beam_xy[2 * std::int64_t(sample)], p.beam_xy[2 * std::int64_t(sample) + 1],
                                   p.beam_weights[sample], binning, pulse_raw, add);
}

DORV_DEVICE void trace_direct_pulse(const LaunchParams& p, unsigned int pulse) {
    if (p.direct_points == nullptr || p.direct_count == nullptr)
        return;
    const float3 origin = pulse_vector(p.pulse_origins, pulse);
    const float3 d = pulse_vector(p.pulse_directions, pulse);
    const auto trace = [&p](float3 o, float3 direction) { return trace_beam_ray(p.scene.ias_handle, o, direction); };
    dorv::lidar::DirectReturn ret;
    if (!dorv::lidar::trace_direct_return(trace, ReflectanceRows{&p.scene}, origin, d,
                                          p.pulse_energy, p.sensor_area, p.min_range, p.max_range, ret))
        return;
    // Every return is counted; only those that fit the records the host made room for are written.
    const int slot = atomicAdd(p.direct_count, 1);
    if (slot < 0 || slot >= p.direct_capacity)
        return;
    float* record = p.direct_points + std::int64_t(slot) * dorv::lidar::kDirectRecordStride;
    record[0] = ret.position.x;
    record[1] = ret.position.y;
    record[2] = ret.position.z;
    record[3] = ret.intensity;
    record[4] = float(pulse);
    record[5] = ret.range;
}

} // namespace

DORV_PROGRAM(__raygen__lidar) {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    // Launches cover slices of whole pulses: first_row is the pulse of launch row 0.
    const unsigned int sample = index.x, pulse = p.first_row + index.y;
    // Indices without work: beyond the pulses or the beam samples the host passed.
    if (p.num_pulses < 1 || pulse >= static_cast<unsigned int>(p.num_pulses) || p.num_beam_samples < 1 ||
        sample >= static_cast<unsigned int>(p.num_beam_samples) || p.pulse_origins == nullptr ||
        p.pulse_directions == nullptr)
        return;
    if (p.direct_mode != 0) {
        if (sample == 0)
            trace_direct_pulse(p, pulse);
        return;
    }
    trace_waveform_sample(p, sample, pulse);
}
