#pragma once
// The flux and radiation-field runs of a Vulkan scene: the 160-byte parameter block of
// forward_flux.spv (rewritten before every batch) and the split of a run into batches.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace dorv::vulkan {

// Mode 0 fills flux maps, mode 1 a radiation field.
inline constexpr std::uint32_t kFluxMode = 0;
inline constexpr std::uint32_t kRadiationMode = 1;

// The shader's parameter block at binding 11 (std430, little-endian; reserved words zero).
struct ForwardFluxParams {
    std::uint32_t batch_photons = 0;
    std::int32_t num_bands = 0;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::uint32_t photon_offset = 0; // photons launched by the earlier batches of the run
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    std::int32_t max_bounces = 0;
    float grid_extent_x = 0.0f;
    float grid_extent_y = 0.0f;
    float measurement_plane = 0.0f;
    float area_per_photon = 0.0f;
    float sun_direction[3] = {};
    std::uint32_t reserved0 = 0;
    float hw_sky_sun_direction[3] = {};
    std::uint32_t reserved1 = 0;
    float repeat_extent_x = 0.0f;
    float repeat_extent_y = 0.0f;
    float scene_top = 0.0f;
    float repetitive_count = 0.0f;
    std::int32_t sun_spectral_offset = 0;
    std::int32_t sky_offset = -1;
    std::int32_t hw_sky_offset = -1;
    std::uint32_t decompose = 0;
    float prob_sun = 0.0f;
    // The scene box's other corners (scene_top is its top): box-mode photons enter through its
    // faces and stand for its top area.
    float box_x_min = 0.0f;
    float box_x_max = 0.0f;
    float box_y_min = 0.0f;
    std::uint32_t mode = kFluxMode;
    std::int32_t num_layers = 0;
    std::int32_t terrain_instance_id = -1;
    std::uint32_t per_leaf = 0;
    std::uint32_t num_primitives = 0;
    std::int32_t directional_sky_offset_plus_one = 0; // 0: no directional sky
    float box_y_max = 0.0f;
    float box_z_min = 0.0f;
};
static_assert(sizeof(ForwardFluxParams) == 160);
static_assert(offsetof(ForwardFluxParams, photon_offset) == 16 && offsetof(ForwardFluxParams, grid_extent_x) == 32);
static_assert(offsetof(ForwardFluxParams, sun_direction) == 48 && offsetof(ForwardFluxParams, hw_sky_sun_direction) == 64);
static_assert(offsetof(ForwardFluxParams, repeat_extent_x) == 80 && offsetof(ForwardFluxParams, sun_spectral_offset) == 96);
static_assert(offsetof(ForwardFluxParams, prob_sun) == 112 && offsetof(ForwardFluxParams, mode) == 128);
static_assert(offsetof(ForwardFluxParams, num_primitives) == 144);
static_assert(offsetof(ForwardFluxParams, directional_sky_offset_plus_one) == 148);

// Photons per batch: progress is reported after each.
inline constexpr std::int64_t kFluxBatchPhotons = 2097152;
// Photons per submission within a batch: a submission is where a run can stop (Ctrl-C), so
// one must last well under a second on a slow device, whatever the batch.
inline constexpr std::int64_t kFluxSubmissionPhotons = 65536;
// A run's photon indices are 32-bit on the device.
inline constexpr std::int64_t kMaxFluxPhotons = 4294967295;
// The shader's workgroup: 64 photons.
inline constexpr std::uint32_t kFluxWorkgroupPhotons = 64;

// The band capacities the shader is specialised for (its constant 0): an invocation carries up
// to that many bands of its photon on one path. A run takes the smallest that holds its bands;
// beyond the largest, the bands go in chunks of it, one row of workgroups and one path each.
inline constexpr int kFluxBandCapacities[] = {4, 8, 16, 32, 64, 128};
inline constexpr std::size_t kFluxBandClasses = std::size(kFluxBandCapacities);

// Index into kFluxBandCapacities for a run of `bands` >= 1.
std::size_t flux_band_class(int bands);
// Rows of workgroups (band chunks) of a run of `bands` >= 1.
std::uint32_t flux_band_chunks(int bands);

// The sums an overflow report names (the shader's kDownwellingSum ... kTerrainSum).
enum class FluxSum : std::uint32_t { Downwelling, Upwelling, Direct, Diffuse, Grid, Leaf, Terrain };

// The refusal of a run one of whose sums passed the 32.32 range, naming the sum, its cell (or
// triangle) and band, and the limit; `entry` indexes the sum's accumulator as filled under params.
std::string fixed_point_overflow_message(const ForwardFluxParams& params, std::uint32_t quantity,
                                         std::uint32_t entry);

struct FluxBatch {
    std::uint32_t photons = 0; // batch_photons
    std::uint32_t offset = 0;  // photon_offset
};

// The batches of a run of num_photons in [1, kMaxFluxPhotons], in order: all but the last of
// exactly kFluxBatchPhotons. std::invalid_argument outside that range.
std::vector<FluxBatch> plan_flux_batches(std::int64_t num_photons);

} // namespace dorv::vulkan
