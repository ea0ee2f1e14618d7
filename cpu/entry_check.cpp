#include "cpu/entry_check.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/spectral_reads.h"

namespace dorv::embree {
namespace {

void refuse_read(const std::string& refusal) {
    if (!refusal.empty())
        throw std::out_of_range(refusal);
}

void require_per_primitive(const char* item, std::size_t length, std::int64_t expected) {
    if (length != 0 && static_cast<std::int64_t>(length) != expected)
        throw std::invalid_argument(std::string(item) + " has " + std::to_string(length) + " values but the scene needs " +
                                    std::to_string(expected) + "; set it again after adding instances");
}

void check_materials(const EmbreeSceneManager& scene, std::int64_t spectral_size) {
    const auto& materials = scene.materials();
    for (const auto& info : scene.instance_info()) {
        const std::int32_t id = info.material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size())
            throw std::out_of_range("material id " + std::to_string(id) + " of mesh " + std::to_string(info.mesh_id) +
                                    " is outside the material table [0, " + std::to_string(materials.size()) + ")");
        refuse_read(spectral::material_read_refusal(id, materials[static_cast<std::size_t>(id)], scene.num_bands(),
                                                    scene.thermal_mode(), spectral_size));
    }
}

void require_built(const EmbreeSceneManager& scene) {
    if (!scene.is_built())
        throw std::runtime_error("scene is not built; call build() first");
}

void check_scene_tables(const EmbreeSceneManager& scene, int num_bands, SceneInputs inputs) {
    const auto spectral_size = static_cast<std::int64_t>(scene.spectral_params().size());
    check_materials(scene, spectral_size);
    if (inputs == SceneInputs::SurfacesOnly)
        return;
    refuse_read(spectral::light_source_refusal(
        {scene.emitter().spectral_offset, scene.sky_offset(), scene.directional_sky_offset(), scene.hw_sky_offset()},
        num_bands, spectral_size));
    if (const std::string refusal = spectral::thermal_wavelength_refusal(
            scene.thermal_mode(), scene.thermal_wavelengths().size(), num_bands);
        !refusal.empty())
        throw std::invalid_argument(refusal);
    const std::int64_t primitives = scene.n_primitives();
    require_per_primitive("primitive temperatures", scene.primitive_temperatures().size(), primitives);
    require_per_primitive("primitive emissivities", scene.primitive_emissivities().size(), primitives);
    require_per_primitive("primitive SIF spectra", scene.primitive_sif_spectra().size(),
                          primitives * scene.sif_band_count());
}

} // namespace

void check_simulation_entry(const EmbreeSceneManager& scene, int num_bands, SceneInputs inputs) {
    require_built(scene);
    if (num_bands < 1 || num_bands > scene.num_bands())
        throw std::invalid_argument("num_bands=" + std::to_string(num_bands) + " must lie in [1, " +
                                    std::to_string(scene.num_bands()) + "], the scene's band count");
    check_scene_tables(scene, num_bands, inputs);
}

void check_simulation_entry(const EmbreeSceneManager& scene) {
    require_built(scene);
    if (scene.num_bands() < 1)
        throw std::invalid_argument("the scene has " + std::to_string(scene.num_bands()) +
                                    " bands; set_num_bands must give it at least 1");
    check_scene_tables(scene, scene.num_bands(), SceneInputs::Everything);
}

} // namespace dorv::embree
