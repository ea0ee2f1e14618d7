#pragma once
// The one check every CPU and Vulkan simulation makes before any worker or dispatch starts,
// so that no input can make a tracer read outside the scene's tables. Each backend describes
// its scene in an EntryScene; the checks and their messages are the same for both. Host code.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/scene_description.h"
#include "common/scene_types.h"
#include "common/spectral_reads.h"

namespace dorv {

// What a simulation reads besides geometry: everything (sun, skies, thermal and per-primitive
// data too), or only the surfaces' material rows (LiDAR), so that settings it never reads
// cannot refuse it. Image: everything, as a camera image reads it; in thermal mode that is one
// thermal wavelength per band, and of a two-sided material its emissivity and transmittance rows
// but not its back reflectance.
enum class SceneInputs { Everything, SurfacesOnly, Image };

// A mesh that placed instances use, with its material id as the tracer reads it.
struct UsedMaterial {
    std::int64_t mesh_id = 0;
    int material_id = 0;
};

struct EntryScene {
    bool built = false;
    const char* change_refusal = nullptr; // unbuilt by a geometry change since the last build: why
    int num_bands = 0;
    std::vector<UsedMaterial> used_materials; // may repeat a mesh
    std::span<const MaterialData> materials;
    std::int64_t spectral_size = 0;
    std::span<const float> spectral; // the values, when the backend has them on the host
    spectral::LightSourceOffsets light_sources;
    bool thermal_mode = false;
    std::size_t thermal_wavelengths = 0;
    std::int64_t primitives = 0;
    std::size_t temperatures = 0;
    std::size_t emissivities = 0;
    std::size_t sif_values = 0;
    int sif_bands = 0;
};

// The refusal of a run's band count (argument: num_bands, or num_wavelengths of a LiDAR run)
// outside [1, the scene's band count]. Users meet it after forgetting set_num_bands: it says where
// the upper bound comes from.
inline std::string band_count_refusal(const char* argument, int value, int scene_bands) {
    return std::string(argument) + "=" + std::to_string(value) + " must lie in [1, " + std::to_string(scene_bands) +
           "], the scene's band count (set by set_num_bands)";
}

namespace entry_detail {

inline void refuse_read(const std::string& refusal) {
    if (!refusal.empty())
        throw std::out_of_range(refusal);
}

inline void refuse_value(const std::string& refusal) {
    if (!refusal.empty())
        throw std::invalid_argument(refusal);
}

inline void require_per_primitive(const char* item, std::size_t length, std::int64_t expected) {
    if (length != 0 && static_cast<std::int64_t>(length) != expected)
        throw std::invalid_argument(std::string(item) + " has " + std::to_string(length) + " values but the scene needs " +
                                    std::to_string(expected) + "; set it again after adding instances");
}

inline void check_materials(const EntryScene& scene, bool thermal_image) {
    for (const UsedMaterial& used : scene.used_materials) {
        const int id = used.material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= scene.materials.size())
            throw std::out_of_range("material id " + std::to_string(id) + " of mesh " + std::to_string(used.mesh_id) +
                                    " is outside the material table [0, " + std::to_string(scene.materials.size()) +
                                    ")");
        const spectral::SpectralRead read = spectral::material_read(
            id, scene.materials[static_cast<std::size_t>(id)], scene.num_bands, scene.thermal_mode);
        refuse_read(spectral::read_refusal(read, scene.spectral_size));
        refuse_value(spectral::material_value_refusal(read, scene.materials[static_cast<std::size_t>(id)],
                                                      scene.num_bands, scene.spectral, thermal_image));
    }
}

inline void require_built(const EntryScene& scene) {
    if (!scene.built)
        throw std::runtime_error(scene.change_refusal ? scene.change_refusal : "scene is not built; call build() first");
}

inline void check_scene_tables(const EntryScene& scene, int num_bands, SceneInputs inputs) {
    const bool image = inputs == SceneInputs::Image;
    check_materials(scene, image && scene.thermal_mode);
    if (inputs == SceneInputs::SurfacesOnly)
        return;
    refuse_read(spectral::light_source_refusal(scene.light_sources, num_bands, scene.spectral_size));
    refuse_value(spectral::light_source_value_refusal(scene.light_sources, num_bands, scene.spectral));
    if (const std::string refusal =
            image ? spectral::thermal_image_wavelength_refusal(scene.thermal_mode, scene.thermal_wavelengths, num_bands)
                  : spectral::thermal_wavelength_refusal(scene.thermal_mode, scene.thermal_wavelengths, num_bands);
        !refusal.empty())
        throw std::invalid_argument(refusal);
    require_per_primitive("primitive temperatures", scene.temperatures, scene.primitives);
    require_per_primitive("primitive emissivities", scene.emissivities, scene.primitives);
    require_per_primitive("primitive SIF spectra", scene.sif_values, scene.primitives * scene.sif_bands);
}

} // namespace entry_detail

// num_bands: the bands the simulation addresses; it must lie in [1, scene band count].
inline void check_simulation_entry(const EntryScene& scene, int num_bands, SceneInputs inputs = SceneInputs::Everything) {
    entry_detail::require_built(scene);
    if (num_bands < 1 || num_bands > scene.num_bands)
        throw std::invalid_argument(band_count_refusal("num_bands", num_bands, scene.num_bands));
    entry_detail::check_scene_tables(scene, num_bands, inputs);
}

// Only the values of what a simulation reads (finite, and in the domain of their type), for one
// that checks the ranges itself. inputs: Image for a camera image (SceneInputs).
inline void check_spectral_values(const EntryScene& scene, int num_bands, SceneInputs inputs = SceneInputs::Everything) {
    const bool thermal_image = inputs == SceneInputs::Image && scene.thermal_mode;
    for (const UsedMaterial& used : scene.used_materials)
        if (used.material_id >= 0 && static_cast<std::size_t>(used.material_id) < scene.materials.size()) {
            const MaterialData& material = scene.materials[static_cast<std::size_t>(used.material_id)];
            entry_detail::refuse_value(spectral::material_value_refusal(
                spectral::material_read(used.material_id, material, scene.num_bands, scene.thermal_mode), material,
                scene.num_bands, scene.spectral, thermal_image));
        }
    entry_detail::refuse_value(spectral::light_source_value_refusal(scene.light_sources, num_bands, scene.spectral));
}

// For a camera image, which addresses every band of the scene: the scene must have at least one.
inline void check_image_entry(const EntryScene& scene) {
    entry_detail::require_built(scene);
    if (scene.num_bands < 1)
        throw std::invalid_argument("the scene has " + std::to_string(scene.num_bands) +
                                    " bands; set_num_bands must give it at least 1");
    entry_detail::check_scene_tables(scene, scene.num_bands, SceneInputs::Image);
}

} // namespace dorv
