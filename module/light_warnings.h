#pragma once
// Runs whose light source gives them nothing, with every input valid: a scene with neither a sun
// nor a sky, and a photon run under a sun too low for its photons. Each returns zeros, or the
// sky's light alone, without a word unless warned: the runs warn once per call, before they start.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <pybind11/pybind11.h>

#include "common/number_text.h"
#include "common/photon_source.h"
#include "common/scene_types.h"
#include "module/conversions.h"
#include "module/runtime_warning.h"

namespace dorv::module {

// Why the scene's sun lights nothing in the first `bands` bands, or empty when it may light
// something. The caller has checked that the sun spectrum lies inside the array.
template <typename Scene>
std::string dark_sun(const Scene& scene, int bands) {
    const EmitterData& sun = scene.emitter();
    if (sun.direction.x == 0.0f && sun.direction.y == 0.0f && sun.direction.z == 0.0f)
        return "no sun is set (set_emitter)";
    const auto& values = scene.spectral_params();
    const std::int64_t offset = sun.spectral_offset;
    for (std::int64_t b = 0; b < bands; ++b)
        if (!(values[static_cast<std::size_t>(offset + b)] <= 0.0f))
            return {};
    return "the sun spectrum is 0 in every band";
}

// An optical run (not thermal, not SIF-only: those emit their own light) with no sky and a sun
// that lights nothing. `bands` is what the run reads of the sun spectrum.
template <typename Scene>
void warn_if_nothing_lights(const Scene& scene, int bands, const char* run) {
    std::string sun;
    {
        const auto query = scene.begin_query(run);
        if (scene.thermal_mode() || scene.sif_only_mode() || scene.sky().any() ||
            spectral_reads_refused(scene, bands))
            return;
        sun = dark_sun(scene, bands);
    }
    if (!sun.empty())
        warn_runtime(std::string(run) + ": nothing lights the scene: " + sun +
                     " and no sky is on (set_sky, set_directional_sky, set_hw_sky), so the run returns zeros");
}

// A photon run under a sun above the horizon but below photons::kLowestSunZ: the sun's photons
// are dropped, each still counted in num_photons, so the results hold the sky's light alone, or
// none where the sky takes no photons (no sky, or prob_sun 1). Silent when the sun takes no
// photons (a sky with prob_sun 0).
template <typename Scene>
void warn_if_sun_too_low_for_photons(const Scene& scene, float prob_sun, const char* run) {
    float z = 0.0f;
    bool sky = false;
    {
        const auto query = scene.begin_query(run);
        z = scene.emitter().direction.z; // a unit vector once set
        sky = scene.sky().any();
    }
    if (!(z > 0.0f && z < photons::kLowestSunZ) || (sky && prob_sun == 0.0f))
        return;
    const bool sky_photons = sky && prob_sun < 1.0f; // as emit_photon draws them
    char degrees[32];
    std::snprintf(degrees, sizeof degrees, "%.2f", std::asin(double(z)) * 180.0 / photons::kPiDouble);
    warn_runtime(std::string(run) + ": the sun is " + degrees + " degrees above the horizon (sun z " +
                 number_text(z) + " < " + number_text(photons::kLowestSunZ) +
                 "), too low to light a photon run: its photons are dropped, each still counted in num_photons, so "
                 "the results hold " + (sky_photons ? "the sky's light alone" : "no light at all"));
}

} // namespace dorv::module
