#pragma once
// What the simulator keeps for its passive and active microwave runs: their programs,
// pipelines and shader binding tables, and the device buffers reused between runs.
#include <cstddef>
#include <vector>

#include "optix/device_buffer.h"
#include "optix/optix_api.h"
#include "optix/optix_objects.h"

namespace dorv {

struct MicrowavePrograms {
    // Declared modules first, so that destruction takes pipelines, then groups, then modules.
    ModuleHandle module_passive, module_hit, module_miss, module_active;
    ProgramGroupHandle group_passive, group_miss, group_hit, group_active;
    PipelineHandle pipeline, pipeline_active;
    bool built = false;
    bool active_built = false;

    DeviceBuffer sbt_raygen, sbt_raygen_active, sbt_miss, sbt_hitgroup;
    OptixShaderBindingTable sbt{};
    OptixShaderBindingTable sbt_active{};

    void release() noexcept {
        built = active_built = false;
        sbt = sbt_active = OptixShaderBindingTable{};
        for (DeviceBuffer* b : {&sbt_raygen, &sbt_raygen_active, &sbt_miss, &sbt_hitgroup})
            b->reset();
        pipeline.reset();
        pipeline_active.reset();
        for (ProgramGroupHandle* g : {&group_passive, &group_miss, &group_hit, &group_active})
            g->reset();
        for (ModuleHandle* m : {&module_passive, &module_hit, &module_miss, &module_active})
            m->reset();
    }
};

struct MicrowaveBuffers {
    // Kept while the sensor's pixel count and the channel count stay the same; the device
    // generators then continue from the previous run.
    DeviceBuffer film, hits, rngs;
    int pixels = 0;
    int channels = 0;
    DeviceBuffer materials;
    int material_count = 0;
    DeviceBuffer map;
    // One entry per material of the last run that had materials; empty buffers where it had
    // no table.
    std::vector<DeviceBuffer> mueller, cdf_cts, cdf_dphi, specular;
    DeviceBuffer params;

    void release() noexcept {
        for (DeviceBuffer* b : {&film, &hits, &rngs, &materials, &map, &params})
            b->reset();
        pixels = channels = material_count = 0;
        for (std::vector<DeviceBuffer>* list : {&mueller, &cdf_cts, &cdf_dphi, &specular})
            list->clear();
    }
};

} // namespace dorv
