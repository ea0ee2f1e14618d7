#pragma once
// The inputs every microwave run and evaluator refuses before any work: a frequency with no
// wavelength, an air temperature or atmosphere that is none, soil parameters and cosines out of
// their physical range, non-finite Mueller tables, and bad vegetation rows. Refusals are texts
// (empty: none), which each caller throws with its own lead.
// In a vegetation row, a negative optical depth makes a layer amplify what crosses it and an
// albedo above 1 scatters more than arrives; a NaN could come out finite from a shader's max(),
// so it is refused rather than carried. (The rows' temperatures are not checked: a NaN one stays
// NaN in the result.)
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/number_text.h"
#include "microwave/constants.h"
#include "microwave/cylinder_scattering.h"
#include "microwave/soil_models.h"

namespace dorv::microwave {

// 0 Hz, a negative or a non-finite frequency gives the models no wavelength: soils come out NaN
// and trunks plausible but meaningless.
inline std::string frequency_refusal(float frequency) {
    if (std::isfinite(frequency) && frequency > 0.0f)
        return {};
    return "frequency must be a positive finite number of Hz, got " + number_text(frequency);
}

// The band every soil dielectric model and the wood's permittivity take (kMinModelFrequency):
// beyond it they are not merely extrapolated but fail (soils overflow below 1e-9 Hz, the wood
// gave NaN rows from about 1e38 Hz and meaningless ones far below 1 MHz). Soils and trunks share
// this one check and its wording, in the evaluators and in the runs.
inline std::string model_frequency_refusal(float frequency) {
    if (frequency >= kMinModelFrequency && frequency <= kMaxModelFrequency)
        return {};
    return "the frequency must lie in [" + number_text(kMinModelFrequency) + ", " + number_text(kMaxModelFrequency) +
           "] Hz (1 MHz to 300 GHz) for every soil dielectric model and the wood permittivity model, got " +
           number_text(frequency);
}

inline std::string air_temperature_refusal(float kelvin) {
    if (std::isfinite(kelvin) && kelvin >= 0.0f)
        return {};
    return "air_temperature must be a finite number of kelvin, at least 0, got " + number_text(kelvin);
}

// A non-finite Mueller entry would come out of a passive run as a finite, wrong temperature
// (a shader's max() drops the NaN) and out of a radar run as NaN.
inline std::string mueller_table_refusal(const std::vector<float>& values, const char* table) {
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i]))
            return std::string(table) + "[" + std::to_string(i) + "] (matrix " + std::to_string(i / 16) +
                   ", element " + std::to_string(i % 16) + ") is " + number_text(values[i]) +
                   "; a Mueller table must be finite";
    return {};
}

// The same wording as the OptiX run's atm_tau: a negative depth makes the atmosphere amplify
// (tau = -0.5 gave -1067 K), and a NaN one gives no brightness at all.
inline std::string atmosphere_tau_refusal(float tau, const char* argument) {
    if (std::isfinite(tau) && tau >= 0.0f)
        return {};
    return std::string(argument) + " must be a finite optical depth >= 0, got " + number_text(tau);
}

// A soil parameter vector, checked once per call against the ranges every model shares and then
// against the reach of the dielectric model the caller will evaluate (admit_hallikainen: model
// id 2 selects the Hallikainen fit there, else the semi-empirical model). Every accepted vector
// gives finite rows. A moisture of 25 gave 5 K and a surface at -290 K gave -212 K; sandy soils
// and soils at 200 K or 400 K gave NaN rows in silence. Slots are checked in order, the model's
// reach last; the first failure is named with its slot and bounds. Slot 11 is not read.
inline std::string soil_parameters_refusal(const float* soil, float frequency, bool admit_hallikainen) {
    struct Slot {
        int slot;
        const char* name;
    };
    const auto named = [](Slot s) {
        return std::string("the ") + s.name + " (parameter " + std::to_string(s.slot) + ")";
    };
    for (const Slot f : {Slot{0, "sand fraction"}, Slot{1, "clay fraction"}, Slot{2, "volumetric moisture"}}) {
        const float value = soil[f.slot];
        if (!(value >= 0.0f && value <= 1.0f))
            return named(f) + " must lie in [0, 1], got " + number_text(value);
    }
    // A negative roughness amplifies the smooth reflectivity, to infinity at a steep exponent.
    if (const Slot h{3, "roughness h"}; !(std::isfinite(soil[h.slot]) && soil[h.slot] >= 0.0f))
        return named(h) + " must be finite and at least 0, got " + number_text(soil[h.slot]);
    for (const Slot f : {Slot{4, "angular exponent n_V"}, Slot{5, "angular exponent n_H"},
                         Slot{6, "polarisation mixing Q"}}) {
        if (!std::isfinite(soil[f.slot]))
            return named(f) + " must be finite, got " + number_text(soil[f.slot]);
    }
    for (const Slot t : {Slot{7, "soil surface temperature"}, Slot{8, "deep soil temperature"}}) {
        const float kelvin = soil[t.slot];
        if (!(std::isfinite(kelvin) && kelvin > 0.0f))
            return named(t) + " must be a finite number of kelvin above 0, got " + number_text(kelvin);
    }
    // The id reaches the models and the device as an integer: a value with no integer meaning
    // is refused rather than converted into some model.
    const float id = soil[9];
    if (!(id >= -2147483648.0f && id < 2147483648.0f))
        return "the soil dielectric model id (parameter 9) must be a finite number within the int range, got " +
               number_text(id);
    if (const Slot s{10, "RMS surface height"}; !std::isfinite(soil[s.slot]))
        return named(s) + " must be finite, got " + number_text(soil[s.slot]);

    const DielectricModel model = select_dielectric_model(id, admit_hallikainen);
    const DielectricReach reach = dielectric_reach(model);
    const std::string in_model = std::string(" for the ") + dielectric_model_name(model) +
                                 " dielectric model (model id " + number_text(std::trunc(id) + 0.0f) + ")";
    const auto interval = [](float lo, float hi) { return "[" + number_text(lo) + ", " + number_text(hi) + "]"; };
    // A few float steps over 1 are the rounding of fractions that were meant to sum to 1.
    if (reach.whole_solids && !(soil[0] + soil[1] <= 1.0f + 1e-6f))
        return "the sand and clay fractions (parameters 0 and 1) must sum to at most 1" + in_model + ", got " +
               number_text(soil[0] + soil[1]);
    for (const Slot t : {Slot{7, "soil surface temperature"}, Slot{8, "deep soil temperature"}}) {
        const float kelvin = soil[t.slot];
        if (!(kelvin >= reach.min_temperature && kelvin <= reach.max_temperature))
            return named(t) + " must lie in " + interval(reach.min_temperature, reach.max_temperature) + " K" +
                   in_model + ", got " + number_text(kelvin);
    }
    return model_frequency_refusal(frequency);
}

// Whether the trunk-ground bounce's cylinder series reaches a trunk of this radius at the
// frequency, whatever the angle: k*a = 2*pi*f*a/c <= 2000 (trunk_parameters_refusal).
inline bool series_reaches_trunk(float frequency, float radius) {
    return kTwoPiDouble * frequency / kSpeedOfLightDouble * radius <= kMaxSeriesArgument;
}

// The largest float radius series_reaches_trunk accepts at a frequency inside the models' band.
// The refusal prints it, so a user who passes the printed value back has a trunk that is taken:
// the exact bound rounded to the nearest float lies one step beyond it at some frequencies (10,
// 37 and 89 GHz).
inline float largest_trunk_radius(float frequency) {
    float radius = static_cast<float>(kMaxSeriesArgument * kSpeedOfLightDouble / (kTwoPiDouble * frequency));
    if (!std::isfinite(radius))
        return radius;
    while (radius > 0.0f && !series_reaches_trunk(frequency, radius))
        radius = std::nextafter(radius, 0.0f);
    while (series_reaches_trunk(frequency, std::nextafter(radius, INFINITY)))
        radius = std::nextafter(radius, INFINITY);
    return radius;
}

// The wood's free water reads the liquid-water polynomials of the soil models, whose relaxation
// time turns negative near 75 C: beyond, the wood's loss grows without bound (at 1e4 K and 1 MHz
// its permittivity was thousands, past the cylinder series' Bessel tables, and NaN at millions of
// kelvin). Below 0 C the fit is extrapolated but stays a lossy dielectric down to 0 K.
constexpr float kMaxWoodTemperature = 343.15f;

// What a caller reads of a trunk, each reading everything the one before it does.
enum class TrunkUse {
    SpecularTable, // its temperature, emitted through its own specular table (a passive run)
    WoodSurface,   // its wood's permittivity and Fresnel emission
    Bounce,        // and the cylinder series of the trunk-ground double bounce
};

// A trunk parameter vector at a frequency already checked (frequency_refusal), before any row.
// A NaN or infinite slot gave NaN rows, a zero axis a NaN ground direction in the radar run, and
// a trunk thicker than the cylinder series reaches gave NaN trunk-ground rows (0.5 m at 300 GHz,
// 4 m at 37 GHz): the series sums up to xi = k*a*cos(alpha) = 2000, and cos(alpha) reaches 1 for
// a wave normal to the axis, so a bounce takes k*a = 2*pi*f*a/c <= 2000 whatever its geometry.
// Wherever the wood is read, the frequency must lie in the models' band (model_frequency_refusal),
// checked after the slots; a trunk emitted through its specular table reads no frequency. Names
// the first failure.
inline std::string trunk_parameters_refusal(const float* trunk, float frequency, TrunkUse use) {
    const float radius = trunk[0];
    if (!(std::isfinite(radius) && radius >= 0.0f))
        return "the trunk radius (parameter 0) must be a finite number of metres, at least 0, got " +
               number_text(radius);
    if (!(std::isfinite(trunk[1]) && trunk[1] >= 0.0f))
        return "the trunk length (parameter 1) must be a finite number of metres, at least 0, got " +
               number_text(trunk[1]);
    if (!(trunk[2] >= 0.0f && trunk[2] <= 1.0f))
        return "the trunk moisture (parameter 2) must lie in [0, 1], got " + number_text(trunk[2]);
    const float kelvin = trunk[3];
    if (!(std::isfinite(kelvin) && kelvin >= 0.0f))
        return "the trunk temperature (parameter 3) must be a finite number of kelvin, at least 0, got " +
               number_text(kelvin);
    if (use != TrunkUse::SpecularTable && !(kelvin <= kMaxWoodTemperature))
        return "the trunk temperature (parameter 3) must lie in [0, " + number_text(kMaxWoodTemperature) +
               "] K for the wood permittivity model, got " + number_text(kelvin);
    const bool finite_axis = std::isfinite(trunk[4]) && std::isfinite(trunk[5]) && std::isfinite(trunk[6]);
    if (!finite_axis || (trunk[4] == 0.0f && trunk[5] == 0.0f && trunk[6] == 0.0f))
        return "the trunk axis (parameters 4 to 6) must be a finite direction other than 0, got (" +
               number_text(trunk[4]) + ", " + number_text(trunk[5]) + ", " + number_text(trunk[6]) + ")";
    if (use == TrunkUse::SpecularTable)
        return {};
    if (const std::string refusal = model_frequency_refusal(frequency); !refusal.empty())
        return refusal;
    if (use == TrunkUse::Bounce && !series_reaches_trunk(frequency, radius))
        return "the trunk radius (parameter 0) must be at most " + number_text(largest_trunk_radius(frequency)) +
               " m at the frequency " + number_text(frequency) +
               " Hz, where k*a = 2*pi*frequency*radius/c reaches 2000 (c = 2.998e8 m/s), the largest the cylinder "
               "series sums; got " + number_text(radius);
    return {};
}

// Cosines of incidence: the models use |cos| floored at 0.001, so a value beyond [-1, 1] would
// be read as some angle that does not exist, and a NaN gives NaN rows. Names the first bad one.
inline std::string cosines_refusal(const float* cosines, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i)
        if (!(cosines[i] >= -1.0f && cosines[i] <= 1.0f))
            return "cosines[" + std::to_string(i) + "] must be finite and lie in [-1, 1], got " +
                   number_text(cosines[i]);
    return {};
}

// The evaluators' frequency, before their parameter vectors: every soil and trunk evaluator
// refuses the same frequencies with the same text.
inline void check_model_frequency(float frequency) {
    for (const std::string& refusal : {frequency_refusal(frequency), model_frequency_refusal(frequency)})
        if (!refusal.empty())
            throw std::invalid_argument(refusal);
}

// What the evaluators read, checked once per call rather than per row.
inline void check_soil_parameters(const float* soil, float frequency, bool admit_hallikainen) {
    if (const std::string refusal = soil_parameters_refusal(soil, frequency, admit_hallikainen); !refusal.empty())
        throw std::invalid_argument("soil parameters: " + refusal);
}

inline void check_trunk_parameters(const float* trunk, float frequency, TrunkUse use) {
    if (const std::string refusal = trunk_parameters_refusal(trunk, frequency, use); !refusal.empty())
        throw std::invalid_argument("trunk parameters: " + refusal);
}

inline void check_cosines(const float* cosines, std::int64_t count) {
    if (const std::string refusal = cosines_refusal(cosines, count); !refusal.empty())
        throw std::invalid_argument(refusal);
}

// row points at the row's first values: tau, then omega.
inline void check_vegetation_row(const float* row, std::int64_t index, const char* argument) {
    const std::string where = std::string(argument) + " row " + std::to_string(index) + ": ";
    const float tau = row[0];
    const float omega = row[1];
    if (!std::isfinite(tau) || tau < 0.0f)
        throw std::invalid_argument(where + "the optical depth tau (column 0) must be finite and at least 0, got " +
                                    number_text(tau));
    if (!std::isfinite(omega) || omega < 0.0f || omega > 1.0f)
        throw std::invalid_argument(where + "the single-scattering albedo omega (column 1) must be finite and lie "
                                            "in [0, 1], got " + number_text(omega));
}

} // namespace dorv::microwave
