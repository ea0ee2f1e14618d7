#pragma once
// The flux and radiation-field runs of a Vulkan scene: the band classes of forward_flux.spv and
// the split of a run into batches. Its parameter block, ForwardFluxParams (rewritten before
// every batch), lies in vulkan/shaders/shader_records.h.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "vulkan/shaders/shader_records.h"

namespace dorv::vulkan {

// Photons per batch.
inline constexpr std::int64_t kFluxBatchPhotons = 2097152;
// Photons of a run's first submission; the next ones are sized by time (SubmissionPacer).
inline constexpr std::int64_t kFirstFluxSlicePhotons = 32768;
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

// The sums' unit, 2^exponent, for a run whose light can bring at most `incoming_power` into the
// scene in a band (its spectra's units times m^2): that power is 2^15 to 2^16 units. Relative
// to the run's own light, so that a light given in W m-2 or in photons m-2 s-1 (about 1e21)
// keeps the same range and precision: a sum reaches the 2^32 limit only at over 65536 times the
// power that came in (light grown bounce after bounce on rows reflecting more than they
// receive), and a photon of a run of 2^32 photons still counts 2^16 steps. 0 for a power that
// is not a positive finite number; held within [-100, 100], where the photon area stays a
// normal float.
int flux_tally_exponent(double incoming_power);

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
