#pragma once
// Flux maps of a built CPU scene over a grid of ground columns: the power arriving at the
// surfaces of each column (downwelling) and the power leaving them toward another column or
// out of the scene (upwelling), whatever the height of the hit. Sums of photon powers, not
// normalised.
#include <cstdint>

#include "common/backend_types.h"
#include "cpu/scene_manager.h"

namespace dorv::embree {

// max_bounces_record: most recorded hits per photon, 0 for no limit, negative for none.
// decompose also splits the downwelling: direct is the first recorded hit of a sun photon
// that has not scattered yet, diffuse everything else, so direct + diffuse = downwelling.
// threads below 1 means one worker per CPU of the affinity mask.
backend::FluxResult render_flux(const EmbreeSceneManager& scene, int nx, int ny,
                                std::int64_t num_photons, int bands, float prob_sun,
                                int max_bounces_record, int max_depth, int rr_depth, int threads,
                                ProgressCallback progress, bool decompose);

} // namespace dorv::embree
