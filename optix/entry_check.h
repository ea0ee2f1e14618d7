#pragma once
// The one check every OptiX run makes after its built check and before anything reaches the
// device, so that no input can make a device program read outside the scene's tables.
#include "optix/scene_manager.h"

namespace dorv {

// What a run reads besides geometry: everything (sun, skies, thermal and per-primitive data
// too), or only the surfaces' material rows (LiDAR). Image: everything, as a camera image reads
// it; in thermal mode that is one thermal wavelength per band, and of a two-sided material its
// emissivity and transmittance rows but not its back reflectance.
enum class RunInputs { Everything, SurfacesOnly, Image };

// num_bands: the bands the run addresses, in [1, the scene's band count] (the run checks that).
// Throws std::runtime_error naming the item and its bounds.
void check_run_entry(const SceneManager& scene, int num_bands, RunInputs inputs = RunInputs::Everything);

// The camera's turbid leaves read their instance's thermal state and fluorescence through the
// instance tables that a build in thermal or fluorescence mode makes, with the scene's band
// count: a mode switched on after the build, or fluorescence of another band count, would
// leave them unread.
void check_turbid_leaf_emission(const SceneManager& scene);

} // namespace dorv
