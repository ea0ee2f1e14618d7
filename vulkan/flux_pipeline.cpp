#include "vulkan/flux_pipeline.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace dorv::vulkan {

std::vector<FluxBatch> plan_flux_batches(std::int64_t num_photons) {
    if (num_photons < 1 || num_photons > kMaxFluxPhotons)
        throw std::invalid_argument("Vulkan flux photon count must lie in [1, 4294967295], got " +
                                    std::to_string(num_photons));
    std::vector<FluxBatch> batches;
    batches.reserve(static_cast<std::size_t>((num_photons + kFluxBatchPhotons - 1) / kFluxBatchPhotons));
    for (std::int64_t done = 0; done < num_photons; done += kFluxBatchPhotons) {
        const std::int64_t batch = std::min(num_photons - done, kFluxBatchPhotons);
        batches.push_back({static_cast<std::uint32_t>(batch), static_cast<std::uint32_t>(done)});
    }
    return batches;
}

} // namespace dorv::vulkan
