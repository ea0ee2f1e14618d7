#pragma once
// Helpers the simulator's run files share: elapsed times, console lines, tally downloads.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "common/photon_source.h"
#include "optix/device_buffer.h"
#include "optix/launch_records.h"
#include "optix/optix_api.h"
#include "optix/scene_manager.h"

namespace dorv::run_detail {

// Milliseconds since `start` on the steady clock, as the progress callbacks and summaries report them.
float elapsed_ms(std::chrono::steady_clock::time_point start);

// One line on a C stream, flushed, so it reaches the descriptor before the call returns.
void write_line(std::FILE* stream, const std::string& line);

// What the grid of a flux or forward run spans (photons::grid_extent, as on the CPU): the tile,
// else the sensor's footprint; "<run>: scene extent unknown" without either.
photons::GridExtent grid_extent(const SceneData& scene, const char* run);

// `count` 64-bit tallies converted to float.
std::vector<float> download_doubles(const DeviceBuffer& buffer, std::size_t count, const char* label);

// The first `bands` of each cell of tallies that hold scene_bands per cell.

void allocate_zeroed(DeviceBuffer& buffer, std::size_t bytes, const char* alloc_label, const char* zero_label);

// The radiance and shadow records of each mesh, both packed with `group`; a scene without
// meshes still gets one pair, with no data, so the table is never empty.
std::vector<HitGroupRecord> mesh_hit_records(const SceneManager& scene, OptixProgramGroup group, const char* label);

// A table of the one ray-generation record in `raygen`, `miss_count` miss records and
// `hit_count` hit-group records.
OptixShaderBindingTable shader_table(const DeviceBuffer& raygen, const DeviceBuffer& miss, unsigned int miss_count,
                                     const DeviceBuffer& hit, std::size_t hit_count);

// The RPV albedo table of the scene's materials uploaded into `rows` and `values`, and pointed to
// from `scene`; nothing where no material has RPV rows.
void upload_rpv_albedo(const SceneManager& manager, SceneData& scene, DeviceBuffer& rows, DeviceBuffer& values);

} // namespace dorv::run_detail
