#include "optix/entry_check.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bsdf.h"
#include "common/spectral.h"

namespace dorv {
namespace {

std::string range_text(std::int64_t first, std::int64_t count) {
    return "[" + std::to_string(first) + ", " + std::to_string(first + count) + ")";
}

void require_spectral_range(const std::string& item, std::int64_t offset, std::int64_t count, std::int64_t size) {
    if (!spectral::range_inside(offset, count, size))
        throw std::runtime_error(item + " reads spectral parameters " + range_text(offset, count) +
                                 " outside the uploaded array of " + std::to_string(size) + " values");
}

// The materials the placed meshes use, read with the scene's band count as the device does.
void check_materials(const SceneManager& scene, std::int64_t spectral_size) {
    const std::int64_t scene_bands = scene.num_bands;
    // A thermal image reads row 0 of every material it meets as emissivity, whatever its type.
    const std::int64_t least_rows = scene.thermal_mode ? 1 : 0;
    std::vector<bool> checked(scene.meshes.size(), false);
    for (const backend::SceneInstance& instance : scene.instances) {
        const auto mesh = static_cast<std::size_t>(instance.mesh_id);
        if (checked[mesh])
            continue;
        checked[mesh] = true;
        const int id = scene.meshes[mesh].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= scene.materials.size())
            throw std::runtime_error("material id " + std::to_string(id) + " of mesh " + std::to_string(mesh) +
                                     " is outside the material table [0, " + std::to_string(scene.materials.size()) +
                                     ")");
        const MaterialData& material = scene.materials[static_cast<std::size_t>(id)];
        const std::int64_t rows = std::max<std::int64_t>(optics::material_row_count(material.type), least_rows);
        require_spectral_range("material " + std::to_string(id), material.spectral_offset, rows * scene_bands,
                               spectral_size);
    }
}

void check_light_sources(const SceneManager& scene, std::int64_t bands, std::int64_t spectral_size) {
    require_spectral_range("the sun spectrum", scene.emitter.spectral_offset, bands, spectral_size);
    if (scene.sky_offset != -1)
        require_spectral_range("the isotropic sky", scene.sky_offset, bands, spectral_size);
    if (scene.directional_sky_offset != -1)
        require_spectral_range("the directional sky table", scene.directional_sky_offset,
                               bands * spectral::kSkyTablePerBand, spectral_size);
    if (scene.hw_sky_offset != -1)
        require_spectral_range("the Hosek-Wilkie sky", scene.hw_sky_offset, bands * spectral::kHosekWilkieCoefficients,
                               spectral_size);
}

} // namespace

void check_run_entry(const SceneManager& scene, int num_bands, RunInputs inputs) {
    scene.check_device_current();
    const auto spectral_size = static_cast<std::int64_t>(scene.spectral_count);
    check_materials(scene, spectral_size);
    if (inputs == RunInputs::SurfacesOnly)
        return;
    check_light_sources(scene, num_bands, spectral_size);
    if (scene.thermal_mode && scene.thermal_wavelengths.size() < static_cast<std::size_t>(std::max(num_bands, 0)))
        throw std::runtime_error("thermal mode has " + std::to_string(scene.thermal_wavelengths.size()) +
                                 " wavelengths but the simulation uses " + std::to_string(num_bands) + " bands");
}

} // namespace dorv
