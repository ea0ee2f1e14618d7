#pragma once
// The microwave wavefront: records, push constants, the persistent buffer set and the sizing
// rules of VulkanSceneManager::run_microwave_wavefront. The physics lives in the shader.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/handles.h"
#include "vulkan/shaders/shader_records.h"

namespace dorv::vulkan {

// Everything the caller gives one run, in the order of the Python method.
struct MicrowaveWavefrontRequest {
    bool active_mode = false;
    int max_depth = 1;
    float air_temperature = 0.0f;
    float atmosphere_tau = 0.0f;
    int soil_count = 0;
    int vegetation_count = 0;
    int trunk_count = 0;
    int response_table_size = 2;
    std::vector<float> origins;    // four per ray
    std::vector<float> directions; // four per ray
    std::vector<int> material_map;
    std::vector<float> passive_soil_table;
    std::vector<float> active_soil_table;
    std::vector<float> smooth_soil_table;
    std::vector<float> vegetation_parameters;
    std::vector<float> trunk_parameters;
    std::vector<float> trunk_response_table;
    std::vector<float> trunk_dihedral_scattering;
    std::vector<float> dihedral_ground_table;
    std::vector<std::uint32_t> lut_info;
    std::vector<float> mueller_lut;
    std::vector<float> cosine_cdf;
    std::vector<float> azimuth_cdf;
};

inline constexpr std::size_t kMicrowaveSlots = 19;
// The slots' bindings 1 to 19, then the scene's triangle order.
inline constexpr std::uint32_t kMicrowaveBindings = kMicrowaveSlots + 2;
inline constexpr std::uint32_t kMicrowaveWorkgroupSize = 64;
// Rays of a phase's first submission: the transport phase's former fixed slice, short enough for
// paths of hundreds of bounces, and few enough submissions for a small scene's whole run.
inline constexpr std::int64_t kFirstMicrowaveSliceRays = 8192;
inline constexpr std::uint64_t kMicrowaveStateBytes = sizeof(MicrowaveRayState);
inline constexpr std::uint64_t kMicrowaveOutputBytes = 16;
// Values of one trunk's dihedral table: 257 incidence cosines × 256 azimuths × (HH, VV).
inline constexpr std::uint64_t kTrunkDihedralValues = 257 * 512;
// Slots whose descriptor binding is not slot + 1: the shader's binding of each slot.
inline constexpr std::array<std::uint32_t, kMicrowaveSlots> kMicrowaveSlotBinding = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 14, 16, 17, 10, 11, 12, 13, 18, 19};
inline constexpr std::size_t kMicrowaveStateSlot = 17;
inline constexpr std::size_t kMicrowaveOutputSlot = 18;

struct MicrowaveBuffers {
    std::array<std::unique_ptr<Buffer>, kMicrowaveSlots> slots;
};

struct MicrowavePipeline {
    DescriptorSetLayoutHandle set_layout;
    PipelineLayoutHandle pipeline_layout;
    PipelineHandle pipeline;
};

// Workgroups per row and rows of the dispatch grid for n rays (64 per workgroup, at most
// 65535 per row).
struct MicrowaveGrid {
    std::uint32_t width;
    std::uint32_t rows;
};
MicrowaveGrid microwave_dispatch_grid(std::uint32_t rays);

} // namespace dorv::vulkan
