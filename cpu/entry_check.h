#pragma once
// The one check every CPU simulation makes before any worker starts, so that no input can
// make a worker read outside the scene's tables.
#include "cpu/scene_manager.h"

namespace dorv::embree {

// What a simulation reads besides geometry: everything (sun, skies, thermal and per-primitive
// data too), or only the surfaces' material rows (LiDAR), so that settings it never reads
// cannot refuse it.
enum class SceneInputs { Everything, SurfacesOnly };

// num_bands: the bands the simulation addresses; it must lie in [1, scene band count].
void check_simulation_entry(const EmbreeSceneManager& scene, int num_bands,
                            SceneInputs inputs = SceneInputs::Everything);
// For a simulation that addresses every band of the scene, which must have at least one.
void check_simulation_entry(const EmbreeSceneManager& scene);

} // namespace dorv::embree
