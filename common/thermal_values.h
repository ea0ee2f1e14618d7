#pragma once
// What surfaces emit with: the per-primitive temperatures, emissivities and fluorescence spectra
// the three scene managers take, and the material temperatures a run that makes surfaces emit
// takes. One rule and one message for each value, whatever the backend. Host code.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/camera_paths.h"
#include "common/number_text.h"
#include "common/scene_description.h"

namespace dorv::thermal_values {

namespace detail {

// Throws std::invalid_argument naming the first value that accepts() refuses.
template <class Accepts>
void refuse_first(std::span<const float> values, const char* argument, const char* rule, Accepts accepts) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!accepts(values[i]))
            throw std::invalid_argument(std::string(argument) + "[" + std::to_string(i) + "] is " +
                                        number_text(values[i]) + "; " + rule);
}

} // namespace detail

// A temperature a surface can have: finite, and at least 0 K (0 emits nothing).
inline bool valid_temperature(float kelvin) { return std::isfinite(kelvin) && kelvin >= 0.0f; }

inline void check_primitive_temperatures(std::span<const float> kelvin) {
    detail::refuse_first(kelvin, "temperatures", "primitive temperatures must be finite and at least 0 K",
                         valid_temperature);
}

// NaN fails both comparisons.
inline void check_primitive_emissivities(std::span<const float> emissivities) {
    detail::refuse_first(emissivities, "emissivities", "primitive emissivities must lie in [0, 1]",
                         [](float e) { return e >= 0.0f && e <= 1.0f; });
}

inline void check_primitive_sif_spectra(std::span<const float> spectra) {
    detail::refuse_first(spectra, "spectra", "primitive SIF spectra must be finite",
                         [](float v) { return std::isfinite(v); });
}

// The largest radiance a surface may emit: a float's range less 2^32, so that an image's sums
// over samples and bounces, and an energy balance's over rays, stay finite in float32.
inline constexpr double kLargestEmission = double(FLT_MAX) / 4294967296.0;

// Why a black body at `kelvin` cannot be imaged in these bands (wavelengths in nm): its radiance
// in some band beyond kLargestEmission. "" when it can.
inline std::string planck_overflow(float kelvin, std::span<const float> wavelengths_nm, int bands) {
    for (int b = 0; b < bands && b < static_cast<int>(wavelengths_nm.size()); ++b) {
        const double nm = wavelengths_nm[static_cast<std::size_t>(b)];
        const double lambda = nm * 1e-9;
        const double radiance = optics::planck_radiance(lambda, std::pow(lambda, 5), kelvin);
        if (!(radiance <= kLargestEmission))
            return "a black body at " + number_text(kelvin) + " K emits " + number_text(float(radiance)) +
                   " W m^-2 sr^-1 nm^-1 at " + number_text(float(nm)) + " nm, beyond the " +
                   number_text(float(kLargestEmission)) + " that a float32 image can sum";
    }
    return {};
}

// The same for the energy balance's longwave emission, sigma T^4 / pi.
inline std::string exitance_overflow(float kelvin) {
    constexpr double kStefanBoltzmann = 5.670374419e-8;
    const double t2 = double(kelvin) * kelvin;
    const double radiance = kStefanBoltzmann * t2 * t2 / 3.14159265358979323846;
    if (radiance <= kLargestEmission)
        return {};
    return "a black body at " + number_text(kelvin) + " K emits " + number_text(float(radiance)) +
           " W m^-2 sr^-1 (sigma T^4 / pi), beyond the " + number_text(float(kLargestEmission)) +
           " that the energy balance can sum in float32";
}

// The ids of the materials of the placed meshes (every mesh, before a build places them), in
// ascending order; ids outside the table are the entry check's to refuse.
inline std::vector<int> placed_materials(const SceneDescription& scene) {
    const std::vector<backend::MeshGeometry>& meshes = scene.meshes();
    std::vector<bool> placed(meshes.size(), scene.instances().empty());
    for (const backend::SceneInstance& instance : scene.instances())
        if (instance.mesh_id >= 0 && static_cast<std::size_t>(instance.mesh_id) < meshes.size())
            placed[static_cast<std::size_t>(instance.mesh_id)] = true;
    std::vector<bool> used(scene.materials().size(), false);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        const int id = meshes[m].material_id;
        if (placed[m] && id >= 0 && static_cast<std::size_t>(id) < used.size())
            used[static_cast<std::size_t>(id)] = true;
    }
    std::vector<int> ids;
    for (std::size_t id = 0; id < used.size(); ++id)
        if (used[id])
            ids.push_back(static_cast<int>(id));
    return ids;
}

// Why a run that makes surfaces emit at their temperatures cannot: a temperature slot
// (scalar_params 2 to 4) of a material a placed mesh uses that is not finite or below 0 K, or a
// temperature whose emission overflow(kelvin) refuses. Per-primitive temperatures, when the
// scene has them, stand in for the materials' (their setter has checked them). "" when none.
template <class Overflow>
std::string temperature_refusal(const SceneDescription& scene, Overflow&& overflow) {
    float highest = 0.0f;
    std::string source;
    const std::vector<float>& per_primitive = scene.primitive_temperatures();
    if (!per_primitive.empty()) {
        std::size_t hottest = 0;
        for (std::size_t i = 0; i < per_primitive.size(); ++i)
            if (per_primitive[i] > highest) {
                highest = per_primitive[i];
                hottest = i;
            }
        source = "temperatures[" + std::to_string(hottest) + "]";
    } else {
        int hottest_id = 0, hottest_slot = 2;
        for (const int id : placed_materials(scene)) {
            const float* scalars = scene.materials()[static_cast<std::size_t>(id)].scalar_params;
            for (int slot = 2; slot <= 4; ++slot) {
                if (!valid_temperature(scalars[slot]))
                    return "scalar_params[" + std::to_string(slot) + "] of material " + std::to_string(id) + " is " +
                           number_text(scalars[slot]) +
                           "; a material's temperatures (scalar_params[2] to [4], K) must be finite and at least 0 K";
                if (scalars[slot] > highest) {
                    highest = scalars[slot];
                    hottest_id = id;
                    hottest_slot = slot;
                }
            }
        }
        source = "scalar_params[" + std::to_string(hottest_slot) + "] of material " + std::to_string(hottest_id);
    }
    // Emission grows with temperature, so the hottest surface is the one to ask about.
    if (highest > 0.0f)
        if (const std::string refusal = overflow(highest); !refusal.empty())
            return source + ": " + refusal;
    return {};
}

// For a thermal image of `bands` bands: the Planck radiances it adds.
inline std::string thermal_image_refusal(const SceneDescription& scene, int bands) {
    if (!scene.thermal_mode())
        return {};
    return temperature_refusal(scene, [&](float kelvin) {
        return planck_overflow(kelvin, scene.thermal_wavelengths(), bands);
    });
}

// For a longwave energy balance: sigma T^4 / pi.
inline std::string longwave_refusal(const SceneDescription& scene) {
    return temperature_refusal(scene, exitance_overflow);
}

// What a camera image emits, checked before it starts: fluorescence (read in SIF-only mode, with
// the scene's band count, so spectra of another band count would add nothing) and the thermal
// emission. Throws std::invalid_argument; prefix goes before the SIF text (a backend's name).
inline void check_camera_emission(const SceneDescription& scene, const char* prefix = "") {
    const int bands = scene.num_bands();
    if (scene.sif_only_mode() && !scene.primitive_sif_spectra().empty() && scene.sif_band_count() != bands)
        throw std::invalid_argument(std::string(prefix) +
                                    "primitive SIF band count must match the simulation bands: the spectra have " +
                                    std::to_string(scene.sif_band_count()) + " (n_sif_bands), the scene " +
                                    std::to_string(bands));
    if (const std::string refusal = thermal_image_refusal(scene, bands); !refusal.empty())
        throw std::invalid_argument(refusal);
}

} // namespace dorv::thermal_values
