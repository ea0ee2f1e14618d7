#include "cpu/entry_check.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/bsdf.h"
#include "common/spectral.h"

namespace dorv::embree {
namespace {

std::string range_text(std::int64_t first, std::int64_t count) {
    return "[" + std::to_string(first) + ", " + std::to_string(first + count) + ")";
}

// Elements [offset, offset + count) must lie inside the spectral parameter array.
void require_spectral_range(const char* item, std::int64_t offset, std::int64_t count, std::int64_t size) {
    if (!spectral::range_inside(offset, count, size))
        throw std::out_of_range(std::string(item) + " reads spectral parameters " + range_text(offset, count) +
                                " outside the uploaded array of " + std::to_string(size) + " values");
}

void require_per_primitive(const char* item, std::size_t length, std::int64_t expected) {
    if (length != 0 && static_cast<std::int64_t>(length) != expected)
        throw std::invalid_argument(std::string(item) + " has " + std::to_string(length) + " values but the scene needs " +
                                    std::to_string(expected) + "; set it again after adding instances");
}

void check_materials(const EmbreeSceneManager& scene, std::int64_t spectral_size) {
    const auto& materials = scene.materials();
    const std::int64_t scene_bands = scene.num_bands();
    // A thermal image reads row 0 of every material it meets as emissivity, whatever its type.
    const std::int64_t least_rows = scene.thermal_mode() ? 1 : 0;
    for (const auto& info : scene.instance_info()) {
        const std::int32_t id = info.material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size())
            throw std::out_of_range("material id " + std::to_string(id) + " of mesh " + std::to_string(info.mesh_id) +
                                    " is outside the material table [0, " + std::to_string(materials.size()) + ")");
        const MaterialData& material = materials[static_cast<std::size_t>(id)];
        const std::int64_t rows = std::max<std::int64_t>(optics::material_row_count(material.type), least_rows);
        const std::string item = "material " + std::to_string(id);
        require_spectral_range(item.c_str(), material.spectral_offset, rows * scene_bands, spectral_size);
    }
}

void check_light_sources(const EmbreeSceneManager& scene, std::int64_t bands, std::int64_t spectral_size) {
    require_spectral_range("the sun spectrum", scene.emitter().spectral_offset, bands, spectral_size);
    if (scene.sky_offset() != -1)
        require_spectral_range("the isotropic sky", scene.sky_offset(), bands, spectral_size);
    if (scene.directional_sky_offset() != -1)
        require_spectral_range("the directional sky table", scene.directional_sky_offset(),
                               bands * spectral::kSkyTablePerBand, spectral_size);
    if (scene.hw_sky_offset() != -1)
        require_spectral_range("the Hosek-Wilkie sky", scene.hw_sky_offset(),
                               bands * spectral::kHosekWilkieCoefficients, spectral_size);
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
    check_light_sources(scene, num_bands, spectral_size);
    if (scene.thermal_mode() && scene.thermal_wavelengths().size() < static_cast<std::size_t>(num_bands))
        throw std::invalid_argument("thermal mode has " + std::to_string(scene.thermal_wavelengths().size()) +
                                    " wavelengths but the simulation uses " + std::to_string(num_bands) + " bands");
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
