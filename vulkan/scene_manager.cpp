/*
 * Ties the Vulkan scene to its description's edits and reports its state to callers. Teardown
 * waits for the device to go idle, then releases the trace and microwave objects and the
 * acceleration structures. A band-count edit is refused up front when one record's per-band arrays
 * would not fit in memory. A clear marks the structures as stale, and require_built turns that
 * state into the message a refused run gives. entry_scene and lidar_reflectance read the host
 * copies for the shared entry check and for LiDAR hits.
 */
#include "vulkan/scene_manager.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/lidar_beam.h"
#include "common/memory_limit.h"
#include "vulkan/buffer.h"
#include "vulkan/camera_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/energy_balance.h"
#include "vulkan/microwave_wavefront.h"

namespace dorv::vulkan {
namespace {

// Bytes per band of the largest per-record arrays: a flux cell's four 8-byte sums.
constexpr std::uint64_t kBandBytesPerRecord = 4 * 8;

} // namespace

VulkanSceneManager::VulkanSceneManager(VulkanContext& context_, std::string trace_shader_path_)
    : SceneDescription(SceneBackend::Vulkan), context(context_), trace_shader_path(std::move(trace_shader_path_)) {}

VulkanSceneManager::~VulkanSceneManager() {
    // Submitted work may still read the pipelines and buffers released below, so they are freed
    // only once the device is idle; with no device there is nothing to wait for.
    if (context.device != VK_NULL_HANDLE)
        vkDeviceWaitIdle(context.device);
    trace.reset();
    microwave_pipeline.reset();
    microwave_buffers.reset();
    destroy_acceleration_structures();
}

// ---------------------------------------------------------------------------------------
// Settings

void VulkanSceneManager::check_change(const SceneEdit& edit) const {
    // Only a band-count edit is checked here; every other edit passes.
    if (edit.change != SceneChange::Bands)
        return;
    // The check asks for n records of 32 bytes, so 3 bands asks for 96 bytes.
    const int n = edit.index; // at least 1: the description refused fewer
    // One ray's reflectance row, one pixel of the image and one cell of the four flux maps.
    require_memory_for(bytes_of(std::uint64_t(n), kBandBytesPerRecord),
                       std::to_string(n) + " bands of one ray, pixel or flux cell (num_bands)");
}

// A geometry change is the description's geometry_change(); clear_for_reuse drops the materials
// that build_reuse_geometry brings back.
void VulkanSceneManager::scene_changed(const SceneEdit& edit) {
    if (edit.change == SceneChange::Cleared) {
        // The flag latches: it is set only when a built scene is cleared, and clearing an unbuilt
        // scene leaves it as it was.
        cleared_for_reuse = cleared_for_reuse || built;
        // Until the next build, require_built refuses every run.
        built = false;
    }
}

void VulkanSceneManager::require_built(const char* operation) const {
    // A pending geometry change is reported before the generic message, because it is the more
    // precise reason.
    if (const char* refusal = change_refusal())
        throw std::runtime_error(refusal);
    // Both the flag and a top level are needed, since a clear unsets the flag but keeps the
    // structures.
    if (built && tlas)
        return;
    std::string message = std::string("Vulkan: build the scene before ") + operation;
    // The reuse hint is given only while a top level survives the clear, because build_reuse_gas()
    // needs one to take back.
    if (cleared_for_reuse && tlas)
        message += "; after clear_for_reuse(), call build_reuse_gas() to use its acceleration structures again, or "
                   "build()";
    throw std::runtime_error(message);
}

// ---------------------------------------------------------------------------------------
// Counts and per-primitive tables

EntryScene VulkanSceneManager::entry_scene() const {
    EntryScene entry;
    entry.built = is_built();
    entry.change_refusal = change_refusal();
    entry.num_bands = num_bands();
    // One (mesh, material) pair per instance, so a mesh placed twice is listed twice.
    for (const backend::SceneInstance& instance : instances())
        entry.used_materials.push_back(
            {instance.mesh_id, meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id});
    entry.materials = materials();
    entry.spectral_size = static_cast<std::int64_t>(spectral_params().size());
    entry.spectral = spectral_params();
    entry.light_sources = {emitter().spectral_offset, sky_offset(), directional_sky_offset(), hw_sky_offset()};
    entry.thermal_mode = thermal_mode();
    entry.thermal_wavelengths = thermal_wavelengths().size();
    entry.temperatures = primitive_temperatures().size();
    entry.emissivities = primitive_emissivities().size();
    entry.sif_values = primitive_sif_spectra().size();
    entry.sif_bands = sif_band_count();
    entry.primitives = primitive_count();
    return entry;
}

const float* VulkanSceneManager::lidar_reflectance(int material, bool back_face, int bands) const {
    // bands is the caller's, taken before it held the scene: another thread may have lowered num_bands since.
    const auto inside = [&](const MaterialData&, int, std::int64_t first) {
        const auto size = static_cast<std::int64_t>(spectral_params().size());
        if (!spectral::range_inside(first, std::min(bands, num_bands()), size))
            throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
        if (bands > num_bands())
            throw std::out_of_range("Vulkan LiDAR band is invalid");
        return true;
    };
    // The lambda is passed as reflectance_row's range check, so the row's range is checked against
    // the current spectral table and band count.
    return lidar::reflectance_row(materials().data(), static_cast<int>(materials().size()), spectral_params().data(),
                                  num_bands(), material, back_face, inside);
}

} // namespace dorv::vulkan
