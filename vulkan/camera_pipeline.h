#pragma once
// The camera image of a Vulkan scene: the band-count classes of the backward_optical_N shaders
// and their workgroup tiles, the dispatch plan (sample passes, bands of rows, chunks of columns
// and of bands), the slices each dispatch is submitted in and the thirteen buffers kept between
// calls. Their parameter block,
// OpticalParams, lies in vulkan/shaders/shader_records.h.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/handles.h"
#include "vulkan/shaders/shader_records.h"

namespace dorv::vulkan {

inline constexpr std::size_t kOpticalShaderClasses = 6;
inline constexpr int kOpticalBandCapacity[kOpticalShaderClasses] = {4, 8, 16, 32, 64, 128};

struct WorkgroupTile {
    std::uint32_t x;
    std::uint32_t y;
};
inline constexpr WorkgroupTile kOpticalTiles[kOpticalShaderClasses] = {{8, 8}, {8, 8}, {8, 8},
                                                                       {8, 8}, {8, 4}, {4, 4}};

inline constexpr int kMaxSamplesPerPass = 16;
// Pixel-band-group-samples of one dispatch (submitted in slices, below).
inline constexpr std::int64_t kDispatchBudget = 4194304;

// Index of the shader class for a band count: 0 for at most 4 bands ... 5 above 64.
std::size_t optical_band_class(int num_bands);

// "backward_optical_" N ".spv" of a class.
std::string optical_shader_name(std::size_t band_class);

// Image rows per dispatch for a pass of pass_samples samples, in 64-bit arithmetic.
std::int64_t optical_rows_per_dispatch(std::int64_t width, std::int64_t height, std::int64_t bands,
                                       std::int64_t pass_samples);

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

// Each dispatch is submitted in slices of its workgroup rows, each slice a point where the run
// can stop (Ctrl-C), sized by time (SubmissionPacer): a run's first slice traces about
// kFirstCameraSlicePaths paths. A slice takes consecutive workgroup rows of a spread order, the
// k-th being row k * step mod G of the dispatch's G (spread_group_step): its rows lie all over the
// dispatch, so that it costs what the dispatch costs on average and the rate holds for the next
// slice even where the image is sky above and canopy below. A slice changes no pixel: a pixel's
// samples are seeded by pixel and sample index and summed in the same passes whichever slice
// traces them.
inline constexpr std::int64_t kFirstCameraSlicePaths = 65536;
// Workgroup rows of one dispatch at most: the shader's k * step stays within 32 bits.
inline constexpr std::uint32_t kMaxDispatchGroupRows = 65535;

// The spread order's step for G workgroup rows: coprime with G, so that k * step mod G visits
// every row once, and near 0.618 G, so that consecutive k land far apart.
std::uint32_t spread_group_step(std::uint32_t groups);

// What the camera image keeps in the scene manager between calls.
struct OpticalState {
    inline static constexpr std::size_t kBufferSlots = 15;
    inline static constexpr std::size_t kAccumulatorSlot = 7;
    inline static constexpr std::size_t kReadbackSlot = 8;
    inline static constexpr std::size_t kParamsSlot = 9;
    inline static constexpr std::size_t kAlbedoRowsSlot = 13; // the RPV albedo table: first rows, then values
    // Bindings 1-12 hold slots 0-12 but the readback, 13 the scene's triangle-order table
    // (primitive_order.glsl), 14 and 15 the albedo table.
    inline static constexpr std::uint32_t kBindings = kBufferSlots + 1;

    DescriptorSetLayoutHandle optical_set_layout;
    PipelineLayoutHandle optical_pipeline_layout;
    std::array<PipelineHandle, kOpticalShaderClasses> optical_pipelines;
    // Null until the first call; an empty Buffer is a slot not yet created.
    std::unique_ptr<std::array<Buffer, kBufferSlots>> optical_buffers;
};

} // namespace dorv::vulkan
