/*
 * Gathers from the CPU scene manager what the shared entry checks read, into an EntryScene
 * snapshot, and passes it to the common checks in dorv. Each wrapper builds a fresh snapshot per
 * call. Thermal, temperature, emissivity and SIF inputs reach the checks only as counts.
 */
#include "cpu/entry_check.h"

namespace dorv::embree {
namespace {

EntryScene entry_scene(const EmbreeSceneManager& scene) {
    EntryScene entry;
    entry.built = scene.is_built();
    entry.change_refusal = scene.change_refusal();
    entry.num_bands = scene.num_bands();
    // One mesh id and material id pair per instance, in the instance table's order.
    for (const auto& info : scene.instance_info())
        entry.used_materials.push_back({info.mesh_id, info.material_id});
    entry.materials = scene.materials();
    entry.spectral_size = static_cast<std::int64_t>(scene.spectral_params().size());
    entry.spectral = scene.spectral_params();
    entry.light_sources = {scene.emitter().spectral_offset, scene.sky_offset(), scene.directional_sky_offset(),
                           scene.hw_sky_offset()};
    entry.thermal_mode = scene.thermal_mode();
    entry.thermal_wavelengths = scene.thermal_wavelengths().size();
    entry.temperatures = scene.primitive_temperatures().size();
    entry.emissivities = scene.primitive_emissivities().size();
    entry.sif_values = scene.primitive_sif_spectra().size();
    entry.sif_bands = scene.sif_band_count();
    // Counted only for a built scene: the count reads the built instance table.
    entry.primitives = entry.built ? scene.n_primitives() : 0;
    return entry;
}

} // namespace

void check_simulation_entry(const EmbreeSceneManager& scene, int num_bands, SceneInputs inputs) {
    // Qualified so the call reaches the common check that takes the snapshot, not this wrapper.
    dorv::check_simulation_entry(entry_scene(scene), num_bands, inputs);
}

void check_image_entry(const EmbreeSceneManager& scene) { dorv::check_image_entry(entry_scene(scene)); }

} // namespace dorv::embree
