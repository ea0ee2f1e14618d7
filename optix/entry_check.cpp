/*
 * Refuses, before any device work, a run whose scene tables a device program could read out of
 * range or with values outside their domain. check_run_entry first confirms the device is current.
 * It then checks the material rows of every placed mesh and of every turbid medium. Unless the run
 * reads only surfaces, it also checks the light-source offsets and the thermal wavelength count.
 * Range faults throw std::runtime_error and domain faults std::invalid_argument, through refuse
 * and refuse_value, where an empty message means no fault.
 */
#include "optix/entry_check.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/spectral_reads.h"

namespace dorv {
namespace {

// The spectral helpers report a pass as an empty message, so only a non-empty one throws.
void refuse(const std::string& refusal) {
    if (!refusal.empty())
        throw std::runtime_error(refusal);
}

// A value no run can use is the caller's argument at fault, as on the other backends.
void refuse_value(const std::string& refusal) {
    if (!refusal.empty())
        throw std::invalid_argument(refusal);
}

// The rows of material id, in range, finite and in the domain of its type.
void check_material_rows(const SceneManager& scene, int id, std::int64_t spectral_size, bool thermal_image) {
    // id is already in range here: both callers test it before calling.
    const MaterialData& material = scene.materials()[static_cast<std::size_t>(id)];
    const spectral::SpectralRead read = spectral::material_read(id, material, scene.num_bands(), scene.thermal_mode());
    // The range refusal runs before the value refusal, so a row lying outside the spectral table
    // is reported as a runtime_error before any of its values are judged.
    refuse(spectral::read_refusal(read, spectral_size));
    refuse_value(
        spectral::material_value_refusal(read, material, scene.num_bands(), scene.spectral_params(), thermal_image));
}

// The materials the placed meshes use, read with the scene's band count as the device does.
void check_materials(const SceneManager& scene, std::int64_t spectral_size, bool thermal_image) {
    // One flag per mesh, so a mesh placed by many instances is checked once: 1000 instances of 2
    // meshes make 2 checks.
    std::vector<bool> checked(scene.meshes().size(), false);
    for (const backend::SceneInstance& instance : scene.instances()) {
        const auto mesh = static_cast<std::size_t>(instance.mesh_id);
        if (checked[mesh])
            continue;
        checked[mesh] = true;
        const int id = scene.meshes()[mesh].material_id;
        // A negative id is refused here as well as one past the end.
        if (id < 0 || static_cast<std::size_t>(id) >= scene.materials().size())
            throw std::runtime_error("material id " + std::to_string(id) + " of mesh " + std::to_string(mesh) +
                                     " is outside the material table [0, " + std::to_string(scene.materials().size()) +
                                     ")");
        check_material_rows(scene, id, spectral_size, thermal_image);
    }
}

// A leaf inside a medium scatters with the medium's material, which no mesh need use.
void check_turbid_media(const SceneManager& scene, std::int64_t spectral_size, bool thermal_image) {
    for (const OpticalTurbidMediumData& medium : scene.turbid_media) {
        const int id = medium.material_id;
        // A medium whose material id is outside the table, such as -1, is skipped rather than
        // refused.
        if (id >= 0 && static_cast<std::size_t>(id) < scene.materials().size())
            check_material_rows(scene, id, spectral_size, thermal_image);
    }
}

} // namespace

void check_turbid_leaf_emission(const SceneManager& scene) {
    if (scene.turbid_media.empty())
        return;
    // Thermal state matters only when thermal mode is on and some instance is a turbid thermal
    // one.
    const bool thermal_state = scene.thermal_mode() && scene.turbid_thermal_instances > 0;
    const bool fluorescence =
        scene.sif_only_mode() && (static_cast<bool>(scene.d_instance_sif_spectra) || static_cast<bool>(scene.d_sif_spatial_spectra));
    // The instance tables hold lookup_num_instances entries from the build, so a differing current
    // count means they no longer match the instances.
    if ((thermal_state || fluorescence) && static_cast<std::size_t>(scene.lookup_num_instances) != scene.instances().size())
        throw std::runtime_error(kSceneChangedSinceBuild);
    if (fluorescence && scene.n_sif_bands != scene.num_bands())
        throw std::runtime_error("the turbid instances' fluorescence has " + std::to_string(scene.n_sif_bands) +
                                 " bands but the scene has " + std::to_string(scene.num_bands()));
}

void check_run_entry(const SceneManager& scene, int num_bands, RunInputs inputs) {
    scene.check_device_current();
    const auto spectral_size = static_cast<std::int64_t>(scene.spectral_count);
    // Only a camera image in thermal mode reads materials the thermal-image way.
    const bool thermal_image = inputs == RunInputs::Image && scene.thermal_mode();
    check_materials(scene, spectral_size, thermal_image);
    check_turbid_media(scene, spectral_size, thermal_image);
    // A surfaces-only run needs no light sources or thermal wavelengths, so those checks are
    // skipped.
    if (inputs == RunInputs::SurfacesOnly)
        return;
    const spectral::LightSourceOffsets lights = {scene.emitter().spectral_offset, scene.sky_offset(),
                                                 scene.directional_sky_offset(), scene.hw_sky_offset()};
    // Offsets are checked against the spectral table first, and their values after that.
    refuse(spectral::light_source_refusal(lights, num_bands, spectral_size));
    refuse_value(spectral::light_source_value_refusal(lights, num_bands, scene.spectral_params()));
    const std::size_t wavelengths = scene.thermal_wavelengths().size();
    refuse(inputs == RunInputs::Image
               ? spectral::thermal_image_wavelength_refusal(scene.thermal_mode(), wavelengths, num_bands)
               : spectral::thermal_wavelength_refusal(scene.thermal_mode(), wavelengths, num_bands));
}

} // namespace dorv
