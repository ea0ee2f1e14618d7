#pragma once
// What a thermal image cannot honour, said once per run before it starts: materials without a
// temperature (they emit as at 0 K), per-primitive emissivities (only the energy balance reads
// them), and wavelengths at which nothing in the scene emits (usually micrometres given where
// nanometres are wanted).
#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/camera_paths.h"
#include "common/number_text.h"
#include "common/scene_description.h"
#include "common/scene_types.h"
#include "module/conversions.h"
#include "module/runtime_warning.h"

namespace dorv::module {

namespace thermal_detail {

inline std::string id_list(const std::vector<int>& ids) {
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
    return text;
}

// The highest temperature anything in the scene emits at: the per-primitive ones where given,
// else the used materials' own; 0 for none.
inline float highest_temperature(const SceneDescription& scene, const std::vector<int>& used) {
    float highest = 0.0f;
    if (!scene.primitive_temperatures().empty()) {
        for (const float t : scene.primitive_temperatures())
            highest = std::max(highest, t); // NaN is never the larger
        return highest;
    }
    for (const int id : used) {
        const float* scalars = scene.materials()[static_cast<std::size_t>(id)].scalar_params;
        for (int slot = 2; slot <= 4; ++slot)
            highest = std::max(highest, scalars[slot]);
    }
    return highest;
}

// Whether some band's black body at `kelvin` comes out above the smallest normal float.
inline bool some_band_emits(const std::vector<float>& wavelengths_nm, int bands, float kelvin) {
    for (int b = 0; b < bands && b < static_cast<int>(wavelengths_nm.size()); ++b) {
        const double lambda = double(wavelengths_nm[static_cast<std::size_t>(b)]) * 1e-9;
        const double lambda5 = lambda * lambda * lambda * lambda * lambda;
        if (float(optics::planck_radiance(lambda, lambda5, kelvin)) >= FLT_MIN)
            return true;
    }
    return false;
}

} // namespace thermal_detail

// RuntimeWarnings of a thermal image (none outside thermal mode); run names the call.
// warm_elsewhere[id] marks a material whose emitters take their temperature from elsewhere (the
// leaves of a turbid medium whose instances carry a thermal state), which needs none of its own.
inline void warn_if_thermal_image_unclosed(const SceneDescription& scene, const char* run,
                                           const std::vector<bool>& warm_elsewhere = {}) {
    std::vector<std::string> messages;
    {
        const auto query = scene.begin_query(run);
        if (!scene.thermal_mode())
            return;
        const std::vector<int> used = used_materials(scene);
        if (scene.primitive_temperatures().empty()) {
            std::vector<int> cold;
            for (const int id : used) {
                const auto i = static_cast<std::size_t>(id);
                if (!optics::material_has_temperature(scene.materials()[i]) &&
                    !(i < warm_elsewhere.size() && warm_elsewhere[i]))
                    cold.push_back(id);
            }
            std::sort(cold.begin(), cold.end());
            if (!cold.empty()) {
                const bool one = cold.size() == 1;
                messages.push_back(
                    std::string(run) + ": " + (one ? "material " : "materials ") + thermal_detail::id_list(cold) +
                    (one ? " has no temperature, so its surfaces emit" : " have no temperature, so their surfaces emit") +
                    " nothing in this thermal image, as at 0 K: give a material "
                    "its temperature in scalar_params[2] (for instance [0, 0, 295]), or a sunlit and a shaded one in "
                    "scalar_params[3] and [4], or set per-primitive temperatures");
            }
        }
        if (!scene.primitive_emissivities().empty())
            messages.push_back(std::string(run) +
                               ": the scene has per-primitive emissivities, which only the energy balance reads; a "
                               "thermal image reads the materials' emissivities (docs/conventions.md)");
        // Too few wavelengths for the bands are the run's to refuse.
        const float highest = thermal_detail::highest_temperature(scene, used);
        const std::vector<float>& wavelengths = scene.thermal_wavelengths();
        if (highest > 0.0f && !wavelengths.empty() && wavelengths.size() >= std::size_t(std::max(scene.num_bands(), 0)) &&
            !thermal_detail::some_band_emits(scene.thermal_wavelengths(), scene.num_bands(), highest))
            messages.push_back(std::string(run) + ": no thermal band emits anything at the scene's temperatures (" +
                               number_text(highest) + " K at most) at wavelengths from " +
                               number_text(scene.thermal_wavelengths().front()) +
                               " nm: thermal wavelengths are in nanometres (10 um is 10000 nm)");
    }
    for (const std::string& message : messages)
        warn_runtime(message);
}

} // namespace dorv::module
