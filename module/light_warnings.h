#pragma once
// Runs whose light source gives them nothing, with every input valid: a scene whose sun and sky
// are off or dark in every band the run reads, a photon run whose prob_sun draws no photon from
// the sky that lights it, and a photon run under a sun too low for its photons. Each returns
// zeros, or the sky's light alone, without a word unless warned: the runs warn once per call,
// before they start. So does a photon run on a scene in thermal mode, which it does not read.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include <pybind11/pybind11.h>

#include "common/number_text.h"
#include "common/photon_source.h"
#include "common/scene_types.h"
#include "common/sky.h"
#include "common/spectral.h"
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

// Whether value, read in bands [0, bands) at first + b * stride + k for k in [0, per_band), may
// be light: anything but a value at or below 0 (a NaN is the entry check's to refuse).
template <typename Values>
bool any_light(const Values& values, std::int64_t first, int bands, std::int64_t stride, std::int64_t per_band) {
    for (std::int64_t b = 0; b < bands; ++b)
        for (std::int64_t k = 0; k < per_band; ++k)
            if (!(values[static_cast<std::size_t>(first + b * stride + k)] <= 0.0f))
                return true;
    return false;
}

// Why the scene's sky lights nothing in the first `bands` bands, or empty when it may light
// something. The sky that lights is the first of the directional table, the Hosek-Wilkie sky and
// the isotropic sky that is on (optics::sky_radiance); the caller has checked that it lies
// inside the array.
template <typename Scene>
std::string dark_sky(const Scene& scene, int bands) {
    const optics::SkyLookup sky = scene.sky();
    const auto& values = scene.spectral_params();
    if (sky.directional_offset >= 0)
        return any_light(values, sky.directional_offset, bands, spectral::kSkyTablePerBand, spectral::kSkyTablePerBand)
                   ? std::string()
                   : "the directional sky table (set_directional_sky) is 0 in every band";
    if (sky.hw_offset >= 0)
        return any_light(values, spectral::hosek_wilkie_index(sky.hw_offset, 0, spectral::kHosekWilkieCoefficients - 1),
                         bands, spectral::kHosekWilkieCoefficients, 1)
                   ? std::string()
                   : "the Hosek-Wilkie sky (set_hw_sky) has a zenith radiance of 0 in every band";
    if (sky.isotropic_offset >= 0)
        return any_light(values, sky.isotropic_offset, bands, 1, 1) ? std::string()
                                                                     : "the sky (set_sky) is 0 in every band";
    return "no sky is on (set_sky, set_directional_sky, set_hw_sky)";
}

// What lights nothing in a run, as "<sun> and <sky>", or empty when something may light it.
// prob_sun: the share of a photon run's photons drawn from the sun when a sky is on (no sky
// photon is drawn at 1, no sun photon at 0); null for a camera image, which sees both.
template <typename Scene>
std::string unlit_reason(const Scene& scene, int bands, const float* prob_sun) {
    std::string sun = dark_sun(scene, bands);
    std::string sky = dark_sky(scene, bands);
    if (prob_sun != nullptr && scene.sky().any()) {
        if (sun.empty() && *prob_sun <= 0.0f)
            sun = "at prob_sun 0 the sun takes no photons";
        if (sky.empty() && *prob_sun >= 1.0f)
            sky = "the sky takes no photons at prob_sun 1 (the default; give prob_sun below 1 for the sky's light)";
    }
    if (sun.empty() || sky.empty())
        return {};
    return sun + " and " + sky;
}

template <typename Scene>
void warn_if_unlit(const Scene& scene, int bands, const char* run, const float* prob_sun) {
    std::string reason;
    {
        const auto query = scene.begin_query(run);
        if (spectral_reads_refused(scene, bands))
            return;
        reason = unlit_reason(scene, bands, prob_sun);
    }
    if (!reason.empty())
        warn_runtime(std::string(run) + ": nothing lights the scene: " + reason + ", so the run returns zeros");
}

// A camera image that is optical (not thermal, not SIF-only: those emit their own light) with
// neither a sun nor a sky that lights anything in the image's bands.
template <typename Scene>
void warn_if_nothing_lights(const Scene& scene, const char* run) {
    bool emits = false;
    int bands = 0;
    {
        const auto query = scene.begin_query(run);
        emits = scene.thermal_mode() || scene.sif_only_mode();
        bands = scene.num_bands();
    }
    if (!emits)
        warn_if_unlit(scene, bands, run, nullptr);
}

// A photon run (forward or flux: always optical, whatever the scene's mode) whose photons bring
// no light in the `bands` it reads: a sun and a sky that are dark or off, or a sky whose photons
// prob_sun never draws. A prob_sun outside [0, 1] is the run's to refuse.
template <typename Scene>
void warn_if_no_photon_lights(const Scene& scene, int bands, float prob_sun, const char* run) {
    if (prob_sun >= 0.0f && prob_sun <= 1.0f)
        warn_if_unlit(scene, bands, run, &prob_sun);
}

// Thermal mode shapes camera images only: a photon run on a scene in thermal mode is optical and
// reads row 0 of each material as a reflectance, where the images read an emissivity.
template <typename Scene>
void warn_if_thermal_mode_unread(const Scene& scene, const char* run) {
    bool thermal = false;
    {
        const auto query = scene.begin_query(run);
        thermal = scene.thermal_mode();
    }
    if (thermal)
        warn_runtime(std::string(run) +
                     ": the scene is in thermal mode, which applies to camera images only: this run is optical, lit "
                     "by the sun and sky alone, and reads row 0 of each material as a reflectance, not an emissivity");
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
