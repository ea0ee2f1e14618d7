#pragma once
// The energy-balance and turbid-leaf runs of the OptiX simulator: their parameter records, and
// the programs, shader binding tables and device buffers the simulator keeps for them.
#include <cstddef>
#include <cstdint>

#include "optix/device_buffer.h"
#include "optix/optix_api.h"
#include "optix/optix_objects.h"

namespace dorv {

struct EnergyBalanceParams {
    int band_type = 0;
    int n_samples = 64;
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sw_albedos = nullptr; // one per primitive
    int num_sw_albedos = 0;
};

struct EnergyBalanceMultibandParams {
    int n_bands = 0;
    int n_samples = 64;
    int max_depth = 8;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sun_irradiance = nullptr;       // n_bands, or null for zeros
    const float* sky_diffuse_radiance = nullptr; // n_bands, or null for zeros
    const float* sky_directional_table = nullptr; // [band][16][32]
    int num_sky_directional = 0;
    const float* sw_albedos = nullptr; // [band][primitive]
    int num_sw_albedos = 0;
    // Split optics, [band][primitive] each: all three or none.
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    int num_sw_optics = 0;
};

struct TurbidLeafRRTParams {
    const float* positions = nullptr;           // 3 per sample
    const float* normals = nullptr;             // 3 per sample
    const int* medium_ids = nullptr;            // per sample
    const int* instance_ids = nullptr;          // per sample, or null: the device sees -1
    const int* active_medium_offsets = nullptr; // n_samples + 1 into the two active arrays
    const int* active_medium_ids = nullptr;
    const int* active_instance_ids = nullptr;
    int num_active = 0;
    int n_samples = 0;
    int n_bands = 0;
    int rays_per_sample = 64;
    int max_depth = 8;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    int num_sky_directional = 0;
    const float* medium_reflectance = nullptr; // [medium][band] each
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr; // per instance
    const float* instance_emissivity = nullptr;  // per instance
};

// A kept device buffer with the element count it was allocated for.
struct CountedBuffer {
    DeviceBuffer buffer;
    std::size_t count = 0;

    // Allocates anew only when `elements` differs from the count held; a failed allocation
    // leaves the buffer absent with count 0, so the next call allocates again.
    std::size_t element_bytes = sizeof(float);

    void realloc(std::size_t elements, std::size_t bytes_each, const char* label) {
        if (buffer && elements == count && bytes_each == element_bytes)
            return;
        count = 0;
        buffer.allocate(elements * bytes_each, label);
        count = elements;
        element_bytes = bytes_each;
    }
    void reset() noexcept {
        buffer.reset();
        count = 0;
    }
    float* floats() const noexcept { return buffer.as<float>(); }
    double* doubles() const noexcept { return buffer.as<double>(); }
};

// The module "raygen_eb_rrt" and the three pipelines linked from it.
struct EnergyBalancePrograms {
    ModuleHandle module;
    ProgramGroupHandle raygen, miss, hit, raygen_mb, raygen_tvl;
    PipelineHandle pipeline, pipeline_mb, pipeline_tvl;
    bool built = false, built_mb = false, built_tvl = false;

    OptixShaderBindingTable sbt{}, sbt_mb{}, sbt_tvl{};
    DeviceBuffer sbt_raygen, sbt_miss, sbt_hitgroup, sbt_raygen_mb, sbt_raygen_tvl;

    // Each pipeline before the groups it links, the groups before the module.
    void release() noexcept {
        for (DeviceBuffer* b : {&sbt_raygen, &sbt_miss, &sbt_hitgroup, &sbt_raygen_mb, &sbt_raygen_tvl})
            b->reset();
        sbt = sbt_mb = sbt_tvl = OptixShaderBindingTable{};
        pipeline_mb.reset();
        raygen_mb.reset();
        pipeline_tvl.reset();
        raygen_tvl.reset();
        pipeline.reset();
        raygen.reset();
        miss.reset();
        hit.reset();
        module.reset();
        built = built_mb = built_tvl = false;
    }
};

// Device buffers of the energy-balance runs, kept between calls and replaced when a call
// needs another element count. The directional sky is shared with the turbid-leaf run.
struct EnergyBalanceBuffers {
    CountedBuffer top, bot, sw_albedos;
    CountedBuffer mb_top, mb_bot, mb_sunlit_fraction, mb_sun, mb_sky, mb_sw_albedos;
    CountedBuffer mb_reflectance, mb_back_reflectance, mb_transmittance;
    CountedBuffer directional_sky;

    void release() noexcept {
        for (CountedBuffer* b : {&top, &bot, &sw_albedos, &mb_top, &mb_bot, &mb_sunlit_fraction, &mb_sun, &mb_sky,
                                 &mb_sw_albedos, &mb_reflectance, &mb_back_reflectance, &mb_transmittance,
                                 &directional_sky})
            b->reset();
    }
};

// Buffers of the turbid-leaf run in groups that only grow: a group is replaced whole when a
// call needs more than its capacity, and a failed growth leaves the group empty.
struct TurbidLeafBuffers {
    std::size_t sample_capacity = 0;
    DeviceBuffer positions, normals, medium_ids, instance_ids, active_offsets, sunlit_probability;
    std::size_t active_capacity = 0;
    DeviceBuffer active_medium_ids, active_instance_ids;
    std::size_t band_capacity = 0;
    DeviceBuffer sun, sky;
    std::size_t result_capacity = 0;
    DeviceBuffer top, bot, direct_top, direct_bot;
    std::size_t optics_capacity = 0;
    DeviceBuffer reflectance, back_reflectance, transmittance;
    DeviceBuffer instance_lw_radiance, instance_emissivity; // anew at every call

    void release() noexcept {
        for (DeviceBuffer* b : {&positions, &normals, &medium_ids, &instance_ids, &active_offsets,
                                &sunlit_probability, &active_medium_ids, &active_instance_ids, &sun, &sky, &top, &bot,
                                &direct_top, &direct_bot, &reflectance, &back_reflectance, &transmittance,
                                &instance_lw_radiance, &instance_emissivity})
            b->reset();
        sample_capacity = active_capacity = band_capacity = result_capacity = optics_capacity = 0;
    }
};

} // namespace dorv
