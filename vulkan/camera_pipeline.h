#pragma once
// The camera image of a Vulkan scene: the parameter block of the backward_optical_N shaders,
// their band-count classes and workgroup tiles, the dispatch plan (sample passes, bands of rows,
// chunks of columns and of bands) and the thirteen buffers kept between calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/handles.h"

namespace dorv::vulkan {

// The shaders' parameter block (std430, little-endian).
struct OpticalParams {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t image_bands = 0;
    std::int32_t pass_samples = 0;
    float ortho_width = 0.0f;
    float ortho_height = 0.0f;
    float fov = 0.0f;
    float sensor_reserved = 0.0f;
    std::int32_t sensor_type = 0;
    std::int32_t projection_type = 0;
    std::int32_t terrain_following = 0;
    std::int32_t directional_sky_offset = -1;
    float camera_to_world[16] = {}; // row-major 4x4
    float sun_direction[3] = {};
    std::int32_t padding0 = 0;
    float hw_sky_sun_direction[3] = {};
    std::int32_t padding1 = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    float scene_top = 0.0f;
    float repetitive_count = 0.0f;
    std::int32_t thermal_mode = 0;
    std::int32_t thermal_wavelength_offset = -1;
    std::int32_t has_temperatures = 0;
    std::int32_t sif_only_mode = 0;
    std::int32_t has_sif_spectra = 0;
    std::int32_t num_primitives = 0;
    std::int32_t num_bands = 0;
    // The words below the shaders read beyond the fixed fields: the first band of a chunk of
    // a larger band count, the real lengths of the per-primitive buffers (which may be larger
    // than their data) and the first column of a dispatch; all 0 for a plain call.
    std::int32_t first_band = 0;
    std::int32_t sun_spectral_offset = 0;
    std::int32_t sky_offset = -1;
    std::int32_t max_depth = 0;
    std::int32_t hw_sky_offset = -1;
    std::int32_t pass_first_sample = 0;
    std::int32_t spp = 0;
    std::int32_t first_row = 0;
    std::int32_t row_count = 0;
    std::int32_t rr_depth = 3; // Russian roulette from the third interaction on, as simulate_cpu
    std::int32_t temperature_count = 0;
    std::int32_t sif_value_count = 0;
    std::int32_t first_column = 0;
};
static_assert(sizeof(OpticalParams) == 240);
static_assert(offsetof(OpticalParams, camera_to_world) == 48 && offsetof(OpticalParams, sun_direction) == 112);
static_assert(offsetof(OpticalParams, hw_sky_sun_direction) == 128 && offsetof(OpticalParams, scene_x_size) == 144);
static_assert(offsetof(OpticalParams, thermal_mode) == 160 && offsetof(OpticalParams, first_band) == 188);
static_assert(offsetof(OpticalParams, sun_spectral_offset) == 192 && offsetof(OpticalParams, rr_depth) == 224);
static_assert(offsetof(OpticalParams, first_column) == 236);

inline constexpr std::size_t kOpticalShaderClasses = 6;
inline constexpr int kOpticalBandCapacity[kOpticalShaderClasses] = {4, 8, 16, 32, 64, 128};

struct WorkgroupTile {
    std::uint32_t x;
    std::uint32_t y;
};
inline constexpr WorkgroupTile kOpticalTiles[kOpticalShaderClasses] = {{8, 8}, {8, 8}, {8, 8},
                                                                       {8, 8}, {8, 4}, {4, 4}};

inline constexpr int kMaxSamplesPerPass = 16;
// Pixel-band-group-samples of one dispatch: bounds the length of one GPU submission.
inline constexpr std::int64_t kDispatchBudget = 4194304;

// Index of the shader class for a band count: 0 for at most 4 bands ... 5 above 64.
std::size_t optical_band_class(int num_bands);

// "backward_optical_" N ".spv" of a class.
std::string optical_shader_name(std::size_t band_class);

// Image rows per dispatch for a pass of pass_samples samples, in 64-bit arithmetic.
std::int64_t optical_rows_per_dispatch(std::int64_t width, std::int64_t height, std::int64_t bands,
                                       std::int64_t pass_samples);

// The growth rule of the kept buffers: an empty slot starts at 256 bytes, a slot large enough
// is kept, a smaller one doubles from its own size; none shrinks.
std::uint64_t grown_buffer_size(std::uint64_t current, std::uint64_t needed);

// One dispatch submission of a call.
struct OpticalDispatch {
    int first_band = 0;
    int pass_first_sample = 0;
    int pass_samples = 0;
    int first_row = 0;
    int row_count = 0;
    int first_column = 0;
    std::uint32_t groups_x = 0;
    std::uint32_t groups_y = 0;
};

// Every dispatch of a call, in order: chunks of bands (one for at most the class's capacity),
// sample passes of at most 16 samples, bands of rows within the dispatch budget, and chunks of
// columns when a band of rows needs more workgroups than the device allows in x (max_groups_x)
// or y (max_groups_y).
// Every dispatch of a call, in order, without holding them all.
void for_each_optical_dispatch(int width, int height, int bands, int spp, std::size_t band_class,
                               std::uint32_t max_groups_x, std::uint32_t max_groups_y,
                               const std::function<void(const OpticalDispatch&)>& visit);
std::vector<OpticalDispatch> plan_optical_dispatches(int width, int height, int bands, int spp,
                                                     std::size_t band_class, std::uint32_t max_groups_x,
                                                     std::uint32_t max_groups_y);

// What the camera image keeps in the scene manager between calls.
struct OpticalState {
    inline static constexpr std::size_t kBufferSlots = 13;
    inline static constexpr std::size_t kAccumulatorSlot = 7;
    inline static constexpr std::size_t kReadbackSlot = 8;
    inline static constexpr std::size_t kParamsSlot = 9;

    DescriptorSetLayoutHandle optical_set_layout;
    PipelineLayoutHandle optical_pipeline_layout;
    std::array<PipelineHandle, kOpticalShaderClasses> optical_pipelines;
    // Null until the first call; an empty Buffer is a slot not yet created.
    std::unique_ptr<std::array<Buffer, kBufferSlots>> optical_buffers;
};

} // namespace dorv::vulkan
