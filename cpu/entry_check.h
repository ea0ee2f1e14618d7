#pragma once
// The one check every CPU simulation makes before any worker starts (common/entry_check.h),
// applied to the CPU scene.
#include "common/entry_check.h"
#include "cpu/scene_manager.h"

namespace dorv::embree {

using dorv::SceneInputs;

// num_bands: the bands the simulation addresses; it must lie in [1, scene band count].
void check_simulation_entry(const EmbreeSceneManager& scene, int num_bands,
                            SceneInputs inputs = SceneInputs::Everything);
// For a camera image, which addresses every band of the scene: it must have at least one, and
// in thermal mode one thermal wavelength per band.
void check_image_entry(const EmbreeSceneManager& scene);

} // namespace dorv::embree
