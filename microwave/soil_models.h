#pragma once
// Soil side of the microwave models: complex permittivity of moist soil (three dielectric
// models), smooth-surface Fresnel reflectivities, and the per-cosine rows of the
// rough-surface emission and backscatter evaluators. Single precision throughout, in the
// order the formulas are written; frequencies in Hz, temperatures in K.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/vec_math.h"
#include "microwave/complex.h"
#include "microwave/constants.h"

namespace dorv::microwave {

constexpr int kSoilParameterCount = 12;
constexpr float kCosineFloor = 0.001f;
constexpr float kRoughnessCosineFloor = 0.01f;

// Free-space wavenumber 2 pi f / c, 1/m.
DORV_HD inline float wavenumber(float frequency) { return kTwoPi * frequency / kSpeedOfLight; }

// The cosine the models use: its magnitude, kept off 0 so grazing rows stay finite.
DORV_HD inline float floored_cosine(float cosine) { return at_least(fabsf(cosine), kCosineFloor); }

// The soil parameter vector as the callers lay it out (values after the twelfth ignored).
struct SoilParameters {
    float sand;                  // fraction 0..1
    float clay;                  // fraction 0..1
    float moisture;              // volumetric, m3/m3
    float roughness;             // h of the rough-surface emission
    float exponent_v;            // angular exponent of the V roughness factor (stored before H)
    float exponent_h;
    float polarisation_mixing;   // Q
    float surface_temperature;   // K
    float deep_temperature;      // K
    float model_id;              // dielectric model id, an integer stored as float
    float rms_height;            // m

    DORV_HD static SoilParameters from_array(const float* p) {
        return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]};
    }
};

enum class DielectricModel { ClayMixing, Hallikainen, SemiEmpirical, Undefined };

// The id is truncated toward zero as a float and compared, never converted to int. An id
// that is NaN, infinite or outside the int range is no integer id at all and selects no
// model: its permittivity is NaN rather than that of some model picked by accident.
DORV_HD inline DielectricModel select_dielectric_model(float id_value, bool admit_hallikainen) {
    // [-2^31, 2^31) in float; the comparisons are false for NaN.
    if (!(id_value >= -2147483648.0f && id_value < 2147483648.0f))
        return DielectricModel::Undefined;
    const float id = truncf(id_value);
    if (id == 0.0f)
        return DielectricModel::ClayMixing;
    if (id == 2.0f && admit_hallikainen)
        return DielectricModel::Hallikainen;
    return DielectricModel::SemiEmpirical;
}

// ---------------------------------------------------------------- where each model holds

inline const char* dielectric_model_name(DielectricModel model) {
    switch (model) {
    case DielectricModel::ClayMixing:
        return "clay-based refractive mixing";
    case DielectricModel::Hallikainen:
        return "Hallikainen empirical";
    case DielectricModel::SemiEmpirical:
        return "semi-empirical mixing";
    default:
        return "undefined";
    }
}

// Every dielectric model takes any frequency of the microwave band, 1 MHz to 300 GHz (a
// wavelength of 300 m to 1 mm), and gives finite permittivities there whatever the soil; beyond
// their fitted bands they are extrapolated as their formulas stand (the Hallikainen fit along its
// first segment below 1.4 GHz and at its 18 GHz row above 18 GHz). Far outside the band they
// fail: the semi-empirical conduction term, which grows as 1/f, overflows below about 1e-9 Hz.
// The wood of the trunk models reads the same liquid-water fits and shares the band.
constexpr float kMinModelFrequency = 1e6f;
constexpr float kMaxModelFrequency = 3e11f;

// The soils each dielectric model has an answer for. The evaluators and runs refuse a soil
// outside its model's reach before any row (microwave/vegetation_checks.h), so no accepted soil
// meets a formula where it has none. Temperatures in K.
struct DielectricReach {
    float min_temperature; // of both soil temperatures, where the model reads them
    float max_temperature;
    bool whole_solids;     // sand + clay at most 1
};

DORV_HD inline DielectricReach dielectric_reach(DielectricModel model) {
    switch (model) {
    case DielectricModel::ClayMixing:
    case DielectricModel::Hallikainen:
        // Neither reads a temperature, nor needs the fractions to sum to at most 1.
        return {0.0f, INFINITY, false};
    case DielectricModel::SemiEmpirical:
        // Its free water is liquid water whose static permittivity and relaxation polynomials
        // were fitted over 0-40 degrees C; beyond, they fail (the static term turns back above
        // 40 C and is negative at 200 K; the relaxation time is negative at 400 K). Its loss
        // exponent needs whole solids: with sand + clay above 1 it can fall below alpha, and the
        // dry limit diverges.
        return {273.15f, 313.15f, true};
    default:
        return {NAN, NAN, false};
    }
}

// ---------------------------------------------------------------- water relaxation

// 2 pi times the relaxation time of free water (s) at T degrees Celsius, so it multiplies
// the frequency in Hz, not 2 pi f.
DORV_HD inline float free_water_relaxation(float T) {
    return 1.1109e-10f - 3.824e-12f * T + 6.938e-14f * T * T - 5.096e-16f * T * T * T;
}

// Debye relaxation of water with static-minus-optical step delta at relaxation product x:
// (4.9 + delta / (1 + x^2), x delta / (1 + x^2)).
DORV_HD inline cfloat debye_water(float delta, float x) {
    const float denominator = 1.0f + x * x;
    return {kWaterHighFrequencyPermittivity + delta / denominator, x * delta / denominator};
}

// ---------------------------------------------------------------- Hallikainen empirical model

namespace hallikainen {

constexpr int kNodeCount = 9;

// The 18 coefficients at F GHz: linear between nodes, extrapolated below 1.4 GHz along the
// first segment, held at the 18 GHz row above it. A NaN frequency interpolates to NaN.
// The tables are locals so that device code, which cannot read host arrays, compiles them.
DORV_HD inline void coefficients_at(float F, float real[9], float imag[9]) {
    const float node_ghz[kNodeCount] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    // Per node: a0 a1 a2 (constant term), b0 b1 b2 (term in mv), c0 c1 c2 (term in mv^2);
    // index 1 multiplies the sand percentage and index 2 the clay percentage.
    const float real_table[kNodeCount][9] = {
        {2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.5f, 0.633f},
        {2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f},
        {1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.72f, 1.256f, 1.522f},
        {1.997f, 0.002f, 0.018f, 25.579f, -0.17f, -0.412f, 39.793f, 0.723f, 0.941f},
        {2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f},
        {2.2f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f},
        {2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f},
        {2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.26f, 0.168f, 0.289f},
        {1.912f, 0.007f, 0.021f, 29.123f, -0.19f, -0.545f, 6.96f, 0.822f, 1.195f},
    };
    const float imag_table[kNodeCount][9] = {
        {0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f},
        {0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.01f, 16.759f, 0.192f, 0.29f},
        {-0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f},
        {-0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f},
        {-0.07f, 0.0f, 0.001f, 6.62f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f},
        {-0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.57f, 0.801f},
        {-0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f},
        {-0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f},
        {-0.071f, 0.0f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f},
    };
    if (F >= 18.0f) {
        for (int c = 0; c < 9; ++c) {
            real[c] = real_table[kNodeCount - 1][c];
            imag[c] = imag_table[kNodeCount - 1][c];
        }
        return;
    }
    if (F <= 1.4f) {
        for (int c = 0; c < 9; ++c) {
            real[c] = real_table[0][c] + (real_table[1][c] - real_table[0][c]) * (F - 1.4f) / 2.6f;
            imag[c] = imag_table[0][c] + (imag_table[1][c] - imag_table[0][c]) * (F - 1.4f) / 2.6f;
        }
        return;
    }
    // First node at or above F; NaN matches no test and lands on the last segment.
    int hi = 1;
    while (hi < kNodeCount - 1 && !(F <= node_ghz[hi]))
        ++hi;
    const int lo = hi - 1;
    const float span = node_ghz[hi] - node_ghz[lo];
    for (int c = 0; c < 9; ++c) {
        real[c] = real_table[lo][c] + (real_table[hi][c] - real_table[lo][c]) * (F - node_ghz[lo]) / span;
        imag[c] = imag_table[lo][c] + (imag_table[hi][c] - imag_table[lo][c]) * (F - node_ghz[lo]) / span;
    }
}

DORV_HD inline float polynomial(const float k[9], float sand_pct, float clay_pct, float mv) {
    return (k[0] + k[1] * sand_pct + k[2] * clay_pct) + (k[3] + k[4] * sand_pct + k[5] * clay_pct) * mv +
           (k[6] + k[7] * sand_pct + k[8] * clay_pct) * mv * mv;
}

} // namespace hallikainen

// Empirical fit over 1.4-18 GHz; sand and clay as fractions. The loss is floored at 0.
DORV_HD inline cfloat hallikainen_permittivity(float frequency, float sand, float clay, float mv) {
    const float F = frequency / 1e9f;
    const float sand_pct = 100.0f * sand;
    const float clay_pct = 100.0f * clay;
    float real[9];
    float imag[9];
    hallikainen::coefficients_at(F, real, imag);
    const float loss = hallikainen::polynomial(imag, sand_pct, clay_pct, mv);
    return {hallikainen::polynomial(real, sand_pct, clay_pct, mv), at_least(loss, 0.0f)};
}

// ---------------------------------------------------------------- semi-empirical mixing model

// Mixing model of soil solids, air and free water of fixed salinity, within its reach (see
// dielectric_reach). mv = 0 gives the dry limit (1.833173^(1/alpha), about 2.54, and no loss).
DORV_HD inline cfloat semi_empirical_soil_permittivity(float frequency, float sand, float clay, float mv,
                                                       float temperature) {
    const float T = temperature - kKelvinToCelsius;
    // Salinity corrections of the static permittivity (a) and relaxation time (b).
    const float a = 1.0f + 1.613e-5f * T * 0.65f - 0.0023764f + 1.35622495e-5f - 1.16221294e-7f;
    const float b = 1.0f + 2.282e-5f * T * 0.65f - 0.00049646996f - 3.2785997e-6f + 3.034606e-9f;
    const float delta =
        (87.134f - 0.1949f * T - 0.01276f * T * T + 2.491e-4f * T * T * T) * a - kWaterHighFrequencyPermittivity;
    const float x = free_water_relaxation(T) * b * frequency;
    // The fitted effective conductivity goes negative for sandy soils (sand 0.7 / clay 0.3,
    // pure sand), where the true conductivity of the free water is near 0. A conductivity is
    // never negative: held at 0, the free-water loss keeps its Debye part and stays real,
    // where a negative one made the fractional power below NaN.
    const float conductivity = at_least(0.83692f - 2.256f * sand + 1.594f * clay, 0.0f);
    const cfloat water = debye_water(delta, x);
    const float beta_real = 1.275f - 0.519f * sand - 0.152f * clay;
    const float beta_loss = 1.338f - 0.603f * sand - 0.166f * clay;
    constexpr float alpha = 0.65f;
    constexpr float inv_alpha = 1.5384616f;
    const float real =
        powf(powf(mv, beta_real) * (powf(water.re, alpha) - 1.0f) + 1.833173f - mv, inv_alpha);
    // (mv^beta'' (eps''_w + c / mv)^alpha)^(1/alpha) with the real, non-negative free-water loss
    // eps''_w + c / mv, taken apart as mv^(beta''/alpha) eps''_w + c mv^(beta''/alpha - 1): the
    // same value, but c / mv cannot overflow at a trace of moisture, and at mv = 0 both terms
    // are the dry limit's 0 (beta'' > alpha for whole solids).
    const float conduction = conductivity * 1.38f / (kVacuumPermittivity * kTwoPi * frequency * 2.66f);
    const float loss_power = beta_loss * inv_alpha;
    const float loss = powf(mv, loss_power) * water.im + conduction * powf(mv, loss_power - 1.0f);
    return {real, loss};
}

// ---------------------------------------------------------------- clay-based refractive mixing

namespace clay_mixing {

// Refractive index n and absorption kappa of a medium of permittivity eps.
struct Refraction {
    float n;
    float kappa;
};

DORV_HD inline Refraction refraction_of(float real, float loss) {
    const float modulus = sqrtf(real * real + loss * loss);
    return {sqrtf((modulus + real) / 2.0f), sqrtf((modulus - real) / 2.0f)};
}

} // namespace clay_mixing

// Refractive mixing of dry soil, bound water (up to the clay-dependent limit mv_t) and free
// water; the clay fraction alone sets every component.
DORV_HD inline cfloat clay_mixing_soil_permittivity(float frequency, float clay, float mv) {
    using clay_mixing::Refraction;
    const float omega = kTwoPi * frequency;
    const float dry_n = 1.634f - 0.539f * clay + 0.2748f * clay * clay;
    const float dry_kappa = 0.03952f - 0.04038f * clay;
    const float mv_t = 0.02863f + 0.30673f * clay;

    const float bound_delta = 79.8f - 85.4f * clay + 32.7f * clay * clay - kWaterHighFrequencyPermittivity;
    const float x_b = (1.062e-11f + 3.45e-12f * clay) * omega;
    const cfloat bound_water = debye_water(bound_delta, x_b);
    const float bound_loss = bound_water.im + (0.3112f + 0.467f * clay) / (kVacuumPermittivity * omega);

    const cfloat free_water = debye_water(95.1f, 8.837e-12f * omega);

    const Refraction bound = clay_mixing::refraction_of(bound_water.re, bound_loss);
    const Refraction free = clay_mixing::refraction_of(free_water.re, free_water.im);
    float n;
    float kappa;
    if (mv <= mv_t) {
        n = dry_n + (bound.n - 1.0f) * mv;
        kappa = dry_kappa + bound.kappa * mv;
    } else {
        n = dry_n + (bound.n - 1.0f) * mv_t + (free.n - 1.0f) * (mv - mv_t);
        kappa = dry_kappa + bound.kappa * mv_t + free.kappa * (mv - mv_t);
    }
    return {n * n - kappa * kappa, 2.0f * n * kappa};
}

DORV_HD inline cfloat soil_permittivity(DielectricModel model, float frequency, const SoilParameters& soil,
                                        float temperature) {
    switch (model) {
    case DielectricModel::ClayMixing:
        return clay_mixing_soil_permittivity(frequency, soil.clay, soil.moisture);
    case DielectricModel::Hallikainen:
        return hallikainen_permittivity(frequency, soil.sand, soil.clay, soil.moisture);
    case DielectricModel::SemiEmpirical:
        return semi_empirical_soil_permittivity(frequency, soil.sand, soil.clay, soil.moisture, temperature);
    default:
        return {NAN, NAN};
    }
}

// ---------------------------------------------------------------- Fresnel reflectivities

struct Reflectivity {
    float h;
    float v;
};

// Smooth-interface power reflectivities for the cosine of the incidence angle. Either sign
// convention of the loss gives the same values.
DORV_HD inline Reflectivity fresnel_reflectivity(float cos_theta, cfloat eps) {
    const float c = cos_theta;
    const cfloat z = eps - (1.0f - c * c);
    const cfloat w = principal_sqrt(z);
    const cfloat r_h = (c - w) / (c + w);
    const cfloat eps_c = eps * c;
    const cfloat r_v = (eps_c - w) / (eps_c + w);
    return {norm(r_h), norm(r_v)};
}

// ---------------------------------------------------------------- soil evaluator rows

// Temperature of the emitting layer: the surface for moist soil (mv >= 0.3), the deep
// soil for dry soil.
DORV_HD inline float effective_soil_temperature(const SoilParameters& soil) {
    const float g = at_most(powf(at_most(soil.moisture / 0.3f, 10.0f), 0.3f), 1.0f);
    return soil.deep_temperature + (soil.surface_temperature - soil.deep_temperature) * g;
}

// Row of the reflectivity evaluator: (Gamma_H, Gamma_V).
DORV_HD inline Reflectivity smooth_soil_row(cfloat eps, float cosine) {
    return fresnel_reflectivity(floored_cosine(cosine), eps);
}

struct SoilEmissionRow {
    float tb_h;  // K
    float tb_v;  // K
    float r_h;
    float r_v;
};

// exp(-h c^n) of a roughness h >= 0. A smooth surface (h = 0) keeps its reflectivity whatever
// the exponent: a steep exponent's c^n may overflow, and 0 times that is no answer.
DORV_HD inline float roughness_factor(float h, float c, float n) {
    return h == 0.0f ? 1.0f : expf(-h * powf(c, n));
}

// Passive row: rough-surface reflectivities with polarisation mixing and the brightness
// temperatures they leave.
DORV_HD inline SoilEmissionRow soil_emission_row(cfloat eps, const SoilParameters& soil, float t_eff,
                                                 float cosine) {
    const float x = floored_cosine(cosine);
    const Reflectivity gamma = fresnel_reflectivity(x, eps);
    const float c = at_least(x, kRoughnessCosineFloor);
    const float q = soil.polarisation_mixing;
    const float mixed_h = (1.0f - q) * gamma.h + q * gamma.v;
    const float mixed_v = (1.0f - q) * gamma.v + q * gamma.h;
    const float r_h = clamp_to(mixed_h * roughness_factor(soil.roughness, c, soil.exponent_h), 0.0f, 1.0f);
    const float r_v = clamp_to(mixed_v * roughness_factor(soil.roughness, c, soil.exponent_v), 0.0f, 1.0f);
    return {(1.0f - r_h) * t_eff, (1.0f - r_v) * t_eff, r_h, r_v};
}

struct BackscatterRow {
    float hh;
    float hv;
    float vh;
    float vv;
};

// Active row: linear backscatter coefficients of a rough surface from the co- and
// cross-polarised ratios and the Fresnel reflectivities.
DORV_HD inline BackscatterRow soil_backscatter_row(float frequency, cfloat eps, const SoilParameters& soil,
                                                   float cosine) {
    const float x = floored_cosine(cosine);
    const float theta = acosf(x);
    const Reflectivity gamma = fresnel_reflectivity(x, eps);
    const Reflectivity nadir = fresnel_reflectivity(1.0f, eps);
    const float gamma0 = at_least((nadir.h + nadir.v) / 2.0f, 0.001f);
    const float k = wavenumber(frequency);
    const float ks = clamp_to(k * soil.rms_height, 0.1f, 6.0f);
    const float sqrt_p =
        clamp_to(1.0f - powf(2.0f * theta / kPi, 1.0f / (3.0f * gamma0)) * expf(-ks), 0.05f, 0.99f);
    const float p = sqrt_p * sqrt_p;
    const float q = clamp_to(0.23f * sqrtf(gamma0) * (1.0f - expf(-ks)), 0.0f, 0.5f);
    const float g = 0.7f * (1.0f - expf(-0.65f * powf(ks, 1.8f)));
    const float vv = at_least(x * x * x * x * g * (gamma.h + gamma.v) / sqrt_p, 0.0f);
    return {p * vv, q * vv, q * vv, vv};
}

} // namespace dorv::microwave
