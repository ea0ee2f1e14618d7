// Shared optics: generator, frame, ray offset, skies, scattering, the periodic tile crossing,
// the periodic shadow test and the start of a terrain-following camera ray.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/backend_types.h"
#include "common/camera_paths.h"
#include "common/optics.h"
#include "common/photon_transport.h"
#include "microwave/paths.h"

namespace {

using namespace dorv::optics;
using dorv::MaterialData;
using dorv::MaterialType;

constexpr double kPiD = 3.14159265358979323846;

float3 direction_from_angles(double theta, double phi) {
    // Azimuth measured from -y toward +x, as the sky table defines it.
    return {float(std::sin(theta) * std::sin(phi)), float(-std::sin(theta) * std::cos(phi)),
            float(std::cos(theta))};
}

float3 random_unit(Pcg32& rng) {
    const double z = 2.0 * pcg32_next_float(rng) - 1.0;
    const double phi = 2.0 * kPiD * pcg32_next_float(rng);
    const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
    return {float(r * std::cos(phi)), float(r * std::sin(phi)), float(z)};
}

float3 upper(float3 w) { return {w.x, w.y, std::fabs(w.z)}; }

// ---------------------------------------------------------------------------------------------
// PCG32

TEST(Pcg32, PublishedFirstOutputs) {
    // Expected values from an independent Python implementation of the reference generator
    // (64-bit LCG, XSH-RR output, seeding: state 0, one step, add initstate, one step), run
    // once and pasted here. (42, 54) is the reference demo's seed; its six outputs are the
    // published ones. The second seed is a camera sample's (pass 3, pixel 17).
    struct Case {
        std::uint64_t initstate, initseq;
        std::uint32_t outputs[6];
        float first_float;
    };
    const Case cases[] = {
        {42, 54, {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu},
         0.6303102374076843f},
        {3 * 1000003ull + 17, 3 * 7919ull + 1,
         {0x52d02288u, 0xf32960c5u, 0xa382a059u, 0x8c7466adu, 0x1bd3b1cfu, 0x8bd1029au},
         0.32348838448524475f},
    };
    for (const Case& c : cases) {
        Pcg32 rng = pcg32_seed(c.initstate, c.initseq);
        for (std::uint32_t expected : c.outputs) EXPECT_EQ(pcg32_next_uint(rng), expected);
        Pcg32 again = pcg32_seed(c.initstate, c.initseq);
        EXPECT_EQ(pcg32_next_float(again), c.first_float);
    }
    // Rounded to nearest before scaling: the largest outputs give exactly 1.
    EXPECT_EQ(pcg32_output_to_float(0xFFFFFFFFu), 1.0f);
    EXPECT_EQ(pcg32_output_to_float(0u), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Local frame and ray offset

TEST(LocalFrame, OrthonormalRightHandedAndInvertible) {
    std::vector<float3> normals = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0},  {0, -1, 0},
                                   {0, 0, 1}, {0, 0, -1}, {0.6f, 0.6f, 0.52915025f}};
    Pcg32 rng = pcg32_seed(7, 1);
    for (int i = 0; i < 200; ++i) normals.push_back(random_unit(rng));
    for (const float3 n : normals) {
        const ShadingFrame f = local_frame(n);
        EXPECT_NEAR(dorv::dot(f.b, f.b), 1.0f, 1e-6f);
        EXPECT_NEAR(dorv::dot(f.t, f.t), 1.0f, 1e-6f);
        EXPECT_NEAR(dorv::dot(f.b, f.t), 0.0f, 1e-6f);
        EXPECT_NEAR(dorv::dot(f.b, f.n), 0.0f, 1e-6f);
        EXPECT_NEAR(dorv::dot(f.t, f.n), 0.0f, 1e-6f);
        const float3 bt = dorv::cross(f.b, f.t);
        EXPECT_NEAR(dorv::dot(bt, n), 1.0f, 1e-6f) << "frame (b, t, n) must be right-handed";
        const float3 z = to_local(f, n);
        EXPECT_NEAR(z.z, 1.0f, 1e-6f);
        const float3 w = random_unit(rng);
        const float3 back = to_world(f, to_local(f, w));
        EXPECT_NEAR(back.x, w.x, 1e-6f);
        EXPECT_NEAR(back.y, w.y, 1e-6f);
        EXPECT_NEAR(back.z, w.z, 1e-6f);
    }
}

float ulps_from(float p, int steps) {
    // steps > 0: away from zero; steps < 0: toward zero.
    const float away = p < 0.0f ? -INFINITY : INFINITY;
    for (int i = 0; i < std::abs(steps); ++i) p = std::nextafter(p, steps > 0 ? away : 0.0f);
    return p;
}

TEST(OffsetRayOrigin, FixedStepNearOriginUlpStepsElsewhere) {
    const float3 at_origin = offset_ray_origin({0, 0, 0}, {0.6f, 0.0f, -0.8f});
    EXPECT_EQ(at_origin.x, 0.6f * 0x1p-16f);
    EXPECT_EQ(at_origin.y, 0.0f);
    EXPECT_EQ(at_origin.z, -0.8f * 0x1p-16f);

    // Magnitude 10: trunc(256 n) units in the last place, away from zero when n has the
    // component's sign, toward zero otherwise; a zero component of n leaves it in place.
    const float3 far = offset_ray_origin({10.0f, -10.0f, 10.0f}, {0.6f, -0.8f, 0.0f});
    EXPECT_EQ(far.x, ulps_from(10.0f, 153));
    EXPECT_EQ(far.y, ulps_from(-10.0f, 204));
    EXPECT_EQ(far.z, 10.0f);
    const float3 inward = offset_ray_origin({10.0f, -10.0f, 5.0f}, {-1.0f, 0.0f, 0.0f});
    EXPECT_EQ(inward.x, ulps_from(10.0f, -256));

    const float3 nan_normal = offset_ray_origin({10.0f, 0.0f, 0.0f}, {NAN, 0.0f, 1.0f});
    EXPECT_TRUE(std::isnan(nan_normal.x));

    // A normalised normal a few ulps above 1 still moves a far point by whole ulps.
    const float3 long_normal = offset_ray_origin({1000.0f, 0.0f, 0.0f}, {std::nextafter(1.0f, 2.0f), 0.0f, 0.0f});
    EXPECT_EQ(long_normal.x, ulps_from(1000.0f, 256));
}

TEST(OffsetRayOrigin, AlwaysLeavesTowardTheNormal) {
    Pcg32 rng = pcg32_seed(11, 3);
    for (int i = 0; i < 2000; ++i) {
        const float scale = std::pow(10.0f, -3.0f + 7.0f * pcg32_next_float(rng));
        const float3 p = scale * random_unit(rng);
        const float3 n = random_unit(rng);
        const float3 q = offset_ray_origin(p, n);
        const double lift = double(q.x - p.x) * n.x + double(q.y - p.y) * n.y +
                            double(q.z - p.z) * n.z;
        EXPECT_GT(lift, 0.0) << "p scale " << scale;
    }
}

// ---------------------------------------------------------------------------------------------
// Skies

TEST(DirectionalSky, RowAndColumnIndexTables) {
    // Band 0 holds 100 x row + column, band 1 the row index, so the lookup returns the
    // interpolated (fractional) column and row of a direction.
    constexpr int offset = 5;
    std::vector<float> params(offset + 2 * 512, -1.0f);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < 32; ++c) {
            params[dorv::spectral::directional_sky_index(offset, 0, r, c)] = float(100 * r + c);
            params[dorv::spectral::directional_sky_index(offset, 1, r, c)] = float(r);
        }
    }
    const double deg = kPiD / 180.0;
    struct AzimuthCase {
        double azimuth_deg, column;
    };
    const AzimuthCase azimuths[] = {
        {0.0, 0.0},    // -y
        {90.0, 8.0},   // +x
        {180.0, 16.0}, // +y
        {270.0, 24.0}, // -x
        {100.0, 100.0 / 11.25},
        {348.75, 31.0},
        {355.0, 31.0 * (1.0 - (355.0 / 11.25 - 31.0))}, // column 31 toward column 0
        {359.9, 31.0 * (1.0 - (359.9 / 11.25 - 31.0))},
    };
    for (const AzimuthCase& c : azimuths) {
        const float3 dir = direction_from_angles(36.0 * deg, c.azimuth_deg * deg); // on row 6
        EXPECT_NEAR(eval_directional_sky(params.data(), offset, dir, 0), 600.0 + c.column, 2e-3)
            << "azimuth " << c.azimuth_deg;
    }
    for (const double zenith_deg : {0.0, 3.0, 45.0, 80.0, 89.0, 89.9}) {
        const float3 dir = direction_from_angles(zenith_deg * deg, 1.0);
        EXPECT_NEAR(eval_directional_sky(params.data(), offset, dir, 1), zenith_deg / 6.0, 2e-4)
            << "zenith " << zenith_deg;
    }
    EXPECT_EQ(eval_directional_sky(params.data(), offset, {0, 0, 1}, 1), 0.0f);
    // Nothing on or below the horizon, nothing with the sky off.
    EXPECT_EQ(eval_directional_sky(params.data(), offset, {1, 0, 0}, 0), 0.0f);
    EXPECT_EQ(eval_directional_sky(params.data(), offset, {0.6f, 0, -0.8f}, 0), 0.0f);
    EXPECT_EQ(eval_directional_sky(params.data(), -1, {0, 0, 1}, 0), 0.0f);
    // A negative table value is no radiance; a NaN direction stays NaN.
    const std::vector<float> negative(512, -2.0f);
    EXPECT_EQ(eval_directional_sky(negative.data(), 0, {0, 0.6f, 0.8f}, 0), 0.0f);
    EXPECT_TRUE(std::isnan(eval_directional_sky(params.data(), offset, {NAN, 0.0f, 0.8f}, 0)));
}

TEST(HosekWilkieSky, ZenithRadianceIsTheZenithCoefficient) {
    // The shape is normalised by its own zenith value, so looking straight up gives p9 for
    // any shape coefficients and any sun above the horizon.
    Pcg32 rng = pcg32_seed(5, 5);
    std::vector<float> params(3 + 20);
    for (int trial = 0; trial < 50; ++trial) {
        // Shape coefficients small enough that both factors of the form stay positive.
        for (int i = 0; i < 20; ++i) params[3 + i] = 0.3f * pcg32_next_float(rng) - 0.15f;
        params[3 + 19] = 0.5f + pcg32_next_float(rng);
        const float3 sun = trial == 0 ? float3{0, 0, 1} : upper(random_unit(rng));
        const float value = eval_hw_sky(params.data(), 3, {0, 0, 1}, 1, sun);
        EXPECT_NEAR(value, params[3 + 19], 2e-6f * params[3 + 19]);
    }
    params[3 + 19] = 0.0f;
    EXPECT_EQ(eval_hw_sky(params.data(), 3, {0, 0, 1}, 1, {0, 0, 1}), 0.0f);
    params[3 + 19] = NAN;
    EXPECT_TRUE(std::isnan(eval_hw_sky(params.data(), 3, {0, 0, 1}, 1, {0, 0, 1})));
}

// The sky's shape in double precision from angles: theta the view's zenith angle, gamma its
// angle from the sun, theta_s the sun's zenith angle. The two factors are the Perez all-weather
// form (1 + a e^(b / cos theta)) (1 + c e^(d gamma) + e cos^2 gamma), widened by this system with
// a circumsolar term p5 e^(p6 gamma^2), the sqrt(cos theta) term of the Hosek-Wilkie form and a
// constant p8, and scaled so that the zenith (theta = 0, gamma = theta_s) gives p9. A view
// below the horizon counts as cos theta = 0.001.
double extended_perez(const std::vector<float>& p, double theta, double gamma, double theta_s) {
    const double cos_theta = std::max(std::cos(theta), 0.001);
    const auto circumsolar = [&](double g) {
        return 1.0 + p[2] * std::exp(p[3] * g) + p[4] * std::cos(g) * std::cos(g) + p[5] * std::exp(p[6] * g * g) +
               p[8];
    };
    const double shape = (1.0 + p[0] * std::exp(p[1] / cos_theta)) * (circumsolar(gamma) + p[7] * std::sqrt(cos_theta));
    const double zenith = (1.0 + p[0] * std::exp(p[1])) * (circumsolar(theta_s) + p[7]);
    return p[9] * shape / zenith;
}

TEST(HosekWilkieSky, OffZenithValuesFollowTheExtendedPerezForm) {
    // Views and suns given by zenith angle and azimuth; gamma from the spherical law of
    // cosines, so the directions the sky reads are only the test's inputs.
    const std::vector<float> p = {-0.6f, -0.3f, 2.0f, -1.5f, 0.4f, 1.2f, -3.0f, 0.25f, 0.1f, 2.5f};
    const double deg = kPiD / 180.0;
    struct Case {
        double view_zenith, view_azimuth, sun_zenith, sun_azimuth;
    };
    const Case cases[] = {
        {37.0, 90.0, 0.0, 0.0},   {37.0, 0.0, 37.0, 180.0}, {53.0, 90.0, 37.0, 90.0}, {54.7, 135.0, 0.0, 0.0},
        {30.0, 200.0, 90.0, 90.0}, {80.0, 10.0, 60.0, 300.0}, {20.0, 45.0, 24.0, 50.0}, {112.0, 90.0, 30.0, 0.0},
    };
    for (const Case& c : cases) {
        const double theta = c.view_zenith * deg, theta_s = c.sun_zenith * deg;
        const double cos_gamma = std::cos(theta) * std::cos(theta_s) +
                                 std::sin(theta) * std::sin(theta_s) * std::cos((c.view_azimuth - c.sun_azimuth) * deg);
        const double expected = extended_perez(p, theta, std::acos(std::clamp(cos_gamma, -1.0, 1.0)), theta_s);
        const float3 dir = direction_from_angles(theta, c.view_azimuth * deg);
        const float3 sun = direction_from_angles(theta_s, c.sun_azimuth * deg);
        EXPECT_NEAR(eval_hw_sky(p.data(), 0, dir, 0, sun), expected, 2e-5 * expected)
            << c.view_zenith << " " << c.view_azimuth << ", sun " << c.sun_zenith << " " << c.sun_azimuth;
    }
    // The sun vector is used as given, not normalised: along the view and twice as long, its
    // cosines clamp to 1, so it reads as gamma = 0 under a zenith sun.
    const float3 dir = direction_from_angles(37.0 * deg, 180.0 * deg);
    EXPECT_NEAR(eval_hw_sky(p.data(), 0, dir, 0, {0.0f, 1.2f, 1.6f}), extended_perez(p, 37.0 * deg, 0.0, 0.0),
                2e-5 * extended_perez(p, 37.0 * deg, 0.0, 0.0));
}

TEST(DirectionalSky, BilinearInBothAnglesOffTheGrid) {
    // A table bilinear in (row, column) is reproduced exactly by bilinear interpolation; the
    // r * c term makes the column differences depend on the row.
    std::vector<float> params(512);
    auto table = [](double r, double c) { return 100.0 * r + c + 0.5 * r * c; };
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 32; ++c)
            params[dorv::spectral::directional_sky_index(0, 0, r, c)] = float(table(r, c));
    const double deg = kPiD / 180.0;
    for (const auto& [zenith, azimuth] : {std::pair{40.0, 100.0}, {13.0, 200.0}, {77.0, 301.0}}) {
        const float3 dir = direction_from_angles(zenith * deg, azimuth * deg);
        const double expected = table(zenith / 6.0, azimuth / 11.25);
        EXPECT_NEAR(eval_directional_sky(params.data(), 0, dir, 0), expected, 2e-5 * expected)
            << zenith << " " << azimuth;
    }
}

// ---------------------------------------------------------------------------------------------
// Scattering

// A material with its rows at an offset inside a two-band array; band 1 is the one tested,
// band 0 holds different values so that a wrong stride shows.
struct TestMaterial {
    static constexpr int kBands = 2;
    static constexpr int kBand = 1;
    std::vector<float> params;
    MaterialData data;
    bool back_face = false;
    bool thermal = false;

    TestMaterial(MaterialType type, std::vector<float> rows, float weight_r = 0, float weight_t = 0) {
        data.type = type;
        data.spectral_offset = 3;
        data.scalar_params[0] = weight_r;
        data.scalar_params[1] = weight_t;
        params.assign(3 + rows.size() * kBands + 4, 0.9f);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            params[dorv::spectral::material_index(3, int(r), kBands, kBand)] = rows[r];
        }
    }
    float f(float3 wo, float3 wi) const {
        return eval_bsdf(data.type, data.spectral_offset, kBand, wo, wi, params.data(), kBands,
                         back_face, thermal);
    }
};

// Integral of f(wo, wi) |cos| v(wi) over the whole sphere of wi by a midpoint rule in
// (cos, azimuth), exact for the Lambertian lobes when v = 1.
template <class Weight>
double weighted_integral(const TestMaterial& m, float3 wo, Weight v) {
    constexpr int n_mu = 400;
    constexpr int n_phi = 256;
    double sum = 0.0;
    for (int i = 0; i < n_mu; ++i) {
        const double mu = -1.0 + (i + 0.5) * 2.0 / n_mu;
        const double s = std::sqrt(1.0 - mu * mu);
        for (int j = 0; j < n_phi; ++j) {
            const double phi = (j + 0.5) * 2.0 * kPiD / n_phi;
            const float3 wi = {float(s * std::cos(phi)), float(s * std::sin(phi)), float(mu)};
            sum += double(m.f(wo, wi)) * std::fabs(mu) * v(wi);
        }
    }
    return sum * (2.0 / n_mu) * (2.0 * kPiD / n_phi);
}

double albedo_by_quadrature(const TestMaterial& m, float3 wo) {
    return weighted_integral(m, wo, [](float3) { return 1.0; });
}

TEST(Bsdf, IntegralOfFCosIsTheAlbedo) {
    struct Case {
        const char* name;
        TestMaterial material;
        bool back_face, thermal, viewer_below;
        double albedo;
    };
    const Case cases[] = {
        {"diffuse", {MaterialType::Diffuse, {0.6f}}, false, false, false, 0.6},
        {"diffuse seen from below", {MaterialType::Diffuse, {0.6f}}, false, false, true, 0.0},
        {"diffuse thermal", {MaterialType::Diffuse, {0.6f}}, false, true, false, 0.4},
        {"diffuse thermal, emissivity 1", {MaterialType::Diffuse, {1.0f}}, false, true, false, 0.0},
        {"two-sided front", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}}, false, false,
         false, 0.75},
        {"two-sided back", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}}, true, false,
         false, 0.65},
        {"two-sided seen from below", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}},
         false, false, true, 0.0},
        // Thermal: row 0 is both sides' emissivity, and each reflects 1 - e - T (never below 0).
        {"two-sided thermal front", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}}, false, true,
         false, 0.7},
        {"two-sided thermal back", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}}, true, true,
         false, 0.7},
        {"two-sided thermal, e + T above 1", {MaterialType::DiffuseTransmitting, {0.7f, 0.2f, 0.45f}}, false,
         true, false, 0.45},
        {"unknown type", {MaterialType(2), {0.5f}}, false, false, false, 0.0},
    };
    for (Case c : cases) {
        c.material.back_face = c.back_face;
        c.material.thermal = c.thermal;
        for (const double theta : {0.0, 0.7, 1.4}) {
            float3 wo = direction_from_angles(theta, 0.3);
            if (c.viewer_below) wo.z = -wo.z;
            EXPECT_NEAR(albedo_by_quadrature(c.material, wo), c.albedo, 1e-5)
                << c.name << ", viewer at " << theta;
        }
    }
}

TEST(Bsdf, Reciprocity) {
    const TestMaterial materials[] = {
        {MaterialType::Diffuse, {0.6f}},
        {MaterialType::RPV, {0.15f, 0.7f, -0.2f, 0.4f}},
        {MaterialType::RPV, {0.3f, 1.3f, 0.3f, 1.6f}},
        {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}},
    };
    Pcg32 rng = pcg32_seed(3, 9);
    for (const TestMaterial& m : materials) {
        for (int i = 0; i < 500; ++i) {
            const float3 a = upper(random_unit(rng));
            const float3 b = upper(random_unit(rng));
            const float ab = m.f(a, b);
            EXPECT_NEAR(ab, m.f(b, a), 1e-6f * std::fabs(ab)) << "type " << int(m.data.type);
        }
    }
    // Transmission: light crossing from the back arrives on the back face, where both
    // directions are seen with their normal component flipped.
    TestMaterial front = materials[3];
    TestMaterial back = materials[3];
    back.back_face = true;
    for (int i = 0; i < 100; ++i) {
        const float3 wo = upper(random_unit(rng));
        float3 wi = upper(random_unit(rng));
        wi.z = -wi.z;
        EXPECT_EQ(front.f(wo, wi), back.f({wi.x, wi.y, -wi.z}, {wo.x, wo.y, -wo.z}));
    }
}

// Rahman, Pinty and Verstraete (1993), in double from angles: theta_s and theta_v the zenith
// angles toward the sun and toward the viewer, phi the azimuth between them, 0 when the viewer
// has the sun at its back. The phase angle g between the two directions (cos g = cos theta_s
// cos theta_v + sin theta_s sin theta_v cos phi) is 0 at the hot spot, and
// F(g) = (1 - Theta^2) / (1 + Theta^2 - 2 Theta cos(pi - g))^(3/2), so that Theta < 0 scatters
// back toward the sun. This system departs from the published form in two ways: no
// (cos theta_s + cos theta_v)^(k - 1) factor, and the hot-spot parameter rho_c in place of rho0
// in 1 + (1 - rho_c) / (1 + G). The product is a reflectance factor; the scattering function is
// it divided by pi.
double rpv_published(double rho0, double k, double asymmetry, double rho_c, double theta_s, double theta_v,
                     double phi) {
    const double minnaert = std::pow(std::cos(theta_s) * std::cos(theta_v), k - 1.0);
    const double cos_g = std::cos(theta_s) * std::cos(theta_v) + std::sin(theta_s) * std::sin(theta_v) * std::cos(phi);
    const double g = std::acos(std::clamp(cos_g, -1.0, 1.0));
    const double hg = (1.0 - asymmetry * asymmetry) /
                      std::pow(1.0 + asymmetry * asymmetry - 2.0 * asymmetry * std::cos(kPiD - g), 1.5);
    const double ts = std::tan(theta_s), tv = std::tan(theta_v);
    const double big_g = std::sqrt(std::max(ts * ts + tv * tv - 2.0 * ts * tv * std::cos(phi), 0.0));
    return rho0 * minnaert * hg * (1.0 + (1.0 - rho_c) / (1.0 + big_g));
}

TEST(Bsdf, RpvReferenceValues) {
    // Without shape (k = 1, no asymmetry, rho_c = 1) the value is the Lambertian's of
    // reflectance rho0, rho0 / pi, for any pair of directions above the surface.
    const TestMaterial flat{MaterialType::RPV, {0.37f, 1.0f, 0.0f, 1.0f}};
    Pcg32 rng = pcg32_seed(4, 4);
    for (int i = 0; i < 200; ++i) {
        EXPECT_NEAR(flat.f(upper(random_unit(rng)), upper(random_unit(rng))), 0.37 / kPiD, 1e-7);
    }
    EXPECT_EQ(flat.f({0, 0, 1}, {0.6f, 0.0f, -0.8f}), 0.0f);

    // A NaN direction stays NaN for every type rather than passing for "below the surface".
    for (MaterialType type : {MaterialType::Diffuse, MaterialType::RPV, MaterialType::DiffuseTransmitting}) {
        const TestMaterial material{type, {0.37f, 1.0f, 0.0f, 1.0f}};
        EXPECT_TRUE(std::isnan(material.f({NAN, 0, NAN}, {0, 0, 1}))) << int(type);
        EXPECT_TRUE(std::isnan(material.f({0, 0, 1}, {0, NAN, NAN}))) << int(type);
    }

    // Shaped lobes against the published form, evaluated in double from angles.
    struct Case {
        double rho0, k, asymmetry, rho_c;
    };
    const Case lobes[] = {{0.15, 0.7, -0.2, 0.4}, {0.3, 1.3, 0.3, 1.6}, {0.25, 0.9, -0.35, 0.05}};
    const double deg = kPiD / 180.0;
    for (const Case& c : lobes) {
        const TestMaterial m{MaterialType::RPV, {float(c.rho0), float(c.k), float(c.asymmetry), float(c.rho_c)}};
        for (const auto& [sun, view, phi] : {std::tuple{30.0, 30.0, 0.0}, {30.0, 30.0, 180.0}, {50.0, 20.0, 40.0},
                                             {10.0, 65.0, 120.0}, {0.0, 45.0, 0.0}, {75.0, 0.0, 90.0}}) {
            // The viewer sits at azimuth 0, the sun at phi.
            const float3 wo = direction_from_angles(view * deg, 0.0);
            const float3 wi = direction_from_angles(sun * deg, phi * deg);
            const double expected =
                rpv_published(c.rho0, c.k, c.asymmetry, c.rho_c, sun * deg, view * deg, phi * deg) / kPiD;
            EXPECT_NEAR(m.f(wo, wi), expected, 1e-5 * expected)
                << "Theta " << c.asymmetry << ", sun " << sun << ", view " << view << ", phi " << phi;
        }
    }
}

TEST(Bsdf, SamplerMeanWeightEqualsTheIntegral) {
    // Mean of f |cos| / pdf over the sampler's directions must equal the quadrature integral
    // of f |cos|, within 5 standard errors. The same holds with an uneven weight v(wi), which
    // a Lambertian lobe's constant path weight alone cannot show: the pdf is the density the
    // sampler really draws from.
    struct Case {
        const char* name;
        TestMaterial material;
    };
    const Case cases[] = {
        {"diffuse", {MaterialType::Diffuse, {0.6f}}},
        {"rpv backward, Theta < 0", {MaterialType::RPV, {0.15f, 0.7f, -0.2f, 0.4f}}},
        {"rpv forward, Theta > 0", {MaterialType::RPV, {0.3f, 1.3f, 0.3f, 1.6f}}},
        {"two-sided, weights as rows", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}, 0.3f, 0.45f}},
        {"two-sided, other weights", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}, 0.8f, 0.2f}},
        {"two-sided, no weights", {MaterialType::DiffuseTransmitting, {0.3f, 0.2f, 0.45f}}},
    };
    constexpr int n = 200000;
    const auto uneven = [](float3 wi) {
        const double s = 1.0 + 0.5 * wi.x + wi.z;
        return s * s;
    };
    for (const Case& c : cases) {
        const float3 wo = direction_from_angles(0.6, 0.9);
        Pcg32 rng = pcg32_seed(99, 1);
        double sum[2] = {}, sum_sq[2] = {};
        for (int i = 0; i < n; ++i) {
            const float u[3] = {pcg32_next_float(rng), pcg32_next_float(rng), pcg32_next_float(rng)};
            float3 wi;
            float pdf = 0.0f;
            const float returned = sample_bsdf(c.material.data, u, wi, pdf);
            ASSERT_EQ(returned, pdf);
            double weight = 0.0;
            if (pdf >= 1e-8f) weight = double(c.material.f(wo, wi)) * std::fabs(wi.z) / pdf;
            const double weights[2] = {weight, weight * uneven(wi)};
            for (int k = 0; k < 2; ++k) {
                sum[k] += weights[k];
                sum_sq[k] += weights[k] * weights[k];
            }
        }
        const double integrals[2] = {albedo_by_quadrature(c.material, wo),
                                     weighted_integral(c.material, wo, uneven)};
        for (int k = 0; k < 2; ++k) {
            const double mean = sum[k] / n;
            const double std_error = std::sqrt(std::max(0.0, sum_sq[k] / n - mean * mean) / n);
            EXPECT_NEAR(mean, integrals[k], 5.0 * std_error + 2e-5 * integrals[k])
                << c.name << (k ? ", uneven weight" : "");
        }
    }
}

TEST(Bsdf, SamplingWithoutALobeContinuesAlongTheNormal) {
    const TestMaterial cases[] = {
        {MaterialType(7), {0.5f}},
    };
    for (const TestMaterial& m : cases) {
        const float u[3] = {0.3f, 0.6f, 0.9f};
        float3 wi;
        float pdf = 0.0f;
        EXPECT_EQ(sample_bsdf(m.data, u, wi, pdf), 1.0f);
        EXPECT_EQ(pdf, 1.0f);
        EXPECT_EQ(wi.x, 0.0f);
        EXPECT_EQ(wi.y, 0.0f);
        EXPECT_EQ(wi.z, 1.0f);
    }
}

// The host checks only a type's declared rows against the spectral array, so every row its
// rules read must lie among them, and a Lambertian type's within its lobe table; a type that
// transmits has a transmittance row.
TEST(Bsdf, TheRowsATypeReadsAreAmongTheRowsItDeclares) {
    for (int t = -1; t < 256; ++t) {
        const auto type = MaterialType(t);
        const int rows = material_row_count(type);
        if (rows == 0) continue;
        if (is_lambertian(type)) EXPECT_LE(rows, kLambertianRows) << t;
        EXPECT_LT(reflected_row(type, false), rows) << t;
        EXPECT_LT(reflected_row(type, true), rows) << t;
        EXPECT_EQ(transmits(type), transmitted_row(type) >= 0) << t;
        EXPECT_LT(transmitted_row(type), rows) << t;
    }
    EXPECT_TRUE(transmits(MaterialType::DiffuseTransmitting));
}

// ---------------------------------------------------------------------------------------------
// Periodic tile crossing

TEST(CrossTileWall, ContinuesThroughTheWallAhead) {
    const PeriodicTile tile{5, 2.0f, 1.0f};
    const float3 oblique = dorv::normalize(float3{0.6f, 0.8f, 0.0f});
    struct Case {
        const char* name;
        float3 origin, dir, expected;
        float t;
    };
    const Case cases[] = {
        {"exit through x = 2, re-entry at x = 0", {1, 0.5f, 3}, {1, 0, -1}, {0, 0.5f, 2}, 1},
        // Closer than any shadow-ray margin: still this wall, not the far y wall, after which
        // the ray would have left the tile for good.
        {"x wall 5e-5 ahead", {2 - 5e-5f, 0.5f, 0}, oblique, {0, 0.5f + 5e-5f / 0.6f * 0.8f, 0}, 5e-5f / 0.6f},
        {"on the x = 0 wall heading -x", {0, 0.5f, 1}, {-1, 0, 0}, {2, 0.5f, 1}, 0},
        {"through the y wall", {1.5f, 0.9f, 0}, {0, 1, 0}, {1.5f, 0, 0}, 0.1f},
        {"a corner: through both walls", {1, 0.5f, 0}, {1, 0.5f, 0}, {0, 0, 0}, 1},
        // A ray beside the tile goes on from its matching point, whatever its direction: the
        // stretch up to the wall lies in the neighbouring copy and is traced there.
        {"beside the tile heading back in: matching point", {2.5f, 0.5f, 1}, {-1, 0, 0}, {0.5f, 0.5f, 1}, 0},
        {"beside the tile heading away: matching point", {2.5f, 0.5f, 1}, {1, 0, -1}, {0.5f, 0.5f, 1}, 0},
        {"beside in y, parallel to the y walls", {1.5f, -0.25f, 1}, {1, 0, 0}, {1.5f, 0.75f, 1}, 0},
        {"beside in x and y, heading away", {-0.5f, 3.25f, 1}, {-1, 1, 0}, {1.5f, 0.25f, 1}, 0},
    };
    for (const Case& c : cases) {
        float3 origin = c.origin;
        float t = -1.0f;
        ASSERT_TRUE(cross_tile_wall(tile, origin, c.dir, t)) << c.name;
        EXPECT_NEAR(t, c.t, 1e-6f * (1.0f + c.t)) << c.name;
        EXPECT_NEAR(origin.x, c.expected.x, 1e-6f) << c.name;
        EXPECT_NEAR(origin.y, c.expected.y, 1e-6f) << c.name;
        EXPECT_NEAR(origin.z, c.expected.z, 1e-5f) << c.name;
    }
    float3 origin{1.0f, 0.5f, 0.0f};
    float t = -1.0f;
    EXPECT_FALSE(cross_tile_wall(tile, origin, {1e-9f, -1e-9f, 1.0f}, t)); // vertical: escapes
    EXPECT_EQ(origin.x, 1.0f);
    EXPECT_EQ(origin.y, 0.5f);
}

TEST(CrossTileWall, CornerCrossingStaysInTheTile) {
    // Leaves through x = 2 a hair before it would leave through y = 1: the re-entry point
    // lies just past y = 1 and is wrapped into the tile.
    const PeriodicTile tile{5, 2.0f, 1.0f};
    float3 origin{1.5f, 0.5f - 1e-6f, 0.0f};
    float t = 0.0f;
    ASSERT_TRUE(cross_tile_wall(tile, origin, dorv::normalize(float3{1.0f, 1.0f, 0.0f}), t));
    EXPECT_EQ(origin.x, 0.0f);
    EXPECT_GE(origin.y, 0.0f);
    EXPECT_LT(origin.y, 1.0f);
}

TEST(CrossTileWall, ExactCornerCostsOneReentry) {
    // From the centre along a diagonal the ray meets both walls at once: it re-enters at the
    // opposite corner, and the next crossing goes a whole diagonal on, not 0.
    const PeriodicTile tile{5, 10.0f, 10.0f};
    const float diagonal = 10.0f * std::sqrt(2.0f);
    for (const float3 along : {float3{1, 1, 0}, float3{-1, 1, 0}, float3{1, -1, 0}, float3{-1, -1, 0}}) {
        const float3 dir = dorv::normalize(along);
        float3 origin{5.0f, 5.0f, 0.0f};
        float t = 0.0f;
        ASSERT_TRUE(cross_tile_wall(tile, origin, dir, t));
        EXPECT_NEAR(t, diagonal / 2, 1e-5f);
        EXPECT_EQ(origin.x, along.x > 0 ? 0.0f : 10.0f);
        EXPECT_EQ(origin.y, along.y > 0 ? 0.0f : 10.0f);
        ASSERT_TRUE(cross_tile_wall(tile, origin, dir, t));
        EXPECT_NEAR(t, diagonal, 1e-5f);
    }
}

TEST(CrossTileWall, NanOriginCrossesNothing) {
    const PeriodicTile tile{5, 2.0f, 1.0f};
    const float nan = std::nanf("");
    const float3 origins[] = {{nan, 0.5f, 0}, {1, nan, 0}, {1, 0.5f, nan}, {nan, 3, 0}};
    for (const float3 start : origins) {
        float3 origin = start;
        float t = -1.0f;
        EXPECT_FALSE(cross_tile_wall(tile, origin, {0.6f, 0.8f, 0}, t));
        EXPECT_EQ(t, -1.0f);
    }
}

TEST(ContinueMissedRay, CountsReentriesAndStopsOnceOutOfTheScenesHeights) {
    struct Case {
        const char* name;
        PeriodicTile tile;
        float3 origin, dir;
        SceneHeights heights;
        int continuations; // true results before the first false
        int reentries;     // the count afterwards
    };
    const PeriodicTile tile{3, 10.0f, 10.0f};
    const SceneHeights unbounded{};
    const SceneHeights box{0.0f, 10.0f};
    const Case cases[] = {
        {"no tiling", {0, 10, 10}, {5, 5, 1}, {1, 0, 0}, unbounded, 0, 0},
        {"horizontal, oblique: until the re-entries are spent", tile, {5, 5, 1}, {0.8f, 0.6f, 0}, box, 3, 3},
        // The second trace, from the wall, covers the whole chord; a third would repeat it.
        {"horizontal along the x walls: once", tile, {5, 5, 1}, {1, 0, 0}, box, 1, 1},
        {"vertical: no wall ahead", tile, {5, 5, 1}, {0, 0, 1}, unbounded, 0, 0},
        // Crossing z = 1 + 0.8 * 5 / 0.6 < 10 first, then z > 10: the second crossing is the last.
        {"climbing out of the scene", tile, {5, 5, 1}, {0.6f, 0, 0.8f}, box, 1, 2},
        {"horizontal above the scene", tile, {5, 5, 11}, {1, 0, 0}, box, 0, 1},
        {"descending from above the scene", tile, {5, 5, 50}, {0.6f, 0, -0.8f}, box, 3, 3},
        // Crossing z = 9 - 0.8 * 5 / 0.6 > 0 first, then z < 0: the second crossing is the last.
        {"descending out of the scene", tile, {5, 5, 9}, {0.6f, 0, -0.8f}, box, 1, 2},
        {"horizontal below the scene", tile, {5, 5, -1}, {1, 0, 0}, box, 0, 1},
        {"climbing from below the scene", tile, {5, 5, -50}, {0.6f, 0, 0.8f}, box, 3, 3},
        {"descending, no bottom", tile, {5, 5, 9}, {0.6f, 0, -0.8f}, {-INFINITY, 10.0f}, 3, 3},
    };
    for (const Case& c : cases) {
        float3 origin = c.origin;
        int reentries = 0;
        float height_carry = 0.0f;
        int continuations = 0;
        while (continue_missed_ray(c.tile, c.heights, origin, c.dir, height_carry, reentries) && continuations < 10)
            ++continuations;
        EXPECT_EQ(continuations, c.continuations) << c.name;
        EXPECT_EQ(reentries, c.reentries) << c.name;
    }
}

// What each path that continues a missed ray through the tile does with one that misses
// everything: its traces (up to a guard that stands for a run that never ends) and crossings.
struct MissedRayWork {
    int photon_traces = 0, photon_reentries = 0, camera_traces = 0, camera_reentries = 0, microwave_traces = 0;
    bool photon_escaped = false, microwave_hit = false;
};

MissedRayWork missed_ray_work(const PeriodicTile& tile, SceneHeights heights, float3 origin, float3 dir,
                              std::vector<float3>* photon_origins = nullptr) {
    constexpr int kGuard = 10000000;
    MissedRayWork work;
    dorv::photons::TransportScene photon_scene;
    photon_scene.tile = tile;
    photon_scene.scene_bottom = heights.bottom;
    photon_scene.scene_top = heights.top;
    double weight = 1.0;
    dorv::photons::PhotonState<double> photon;
    photon.origin = origin, photon.direction = dir, photon.weights = &weight, photon.bands = 1;
    dorv::photons::transport_photon(
        photon_scene,
        [&](float3 o, float3, float, float) {
            if (photon_origins != nullptr) photon_origins->push_back(o);
            dorv::backend::HitRecord hit;
            hit.hit = ++work.photon_traces > kGuard;
            return hit;
        },
        photon, 5, 3, [](auto&&...) { return false; }, [&](auto&&) { work.photon_escaped = true; });
    work.photon_reentries = photon.reentries;

    CameraScene camera_scene;
    camera_scene.tile = tile;
    camera_scene.bottom = heights.bottom;
    camera_scene.top = heights.top;
    camera_scene.max_depth = 5;
    CameraPath<double> path;
    path.origin = origin, path.direction = dir;
    struct NoLights { // never asked: no path meets a surface
        void emit(const CameraPath<double>&, const CameraHit&, const MaterialData&) {}
        bool sun_hidden(const CameraHit&, float&) { return true; }
        const float* lobe(const CameraHit&, const MaterialData&, float, float, bool) { return nullptr; }
    } lights;
    trace_camera_path(camera_scene, path,
                      [&](const CameraPath<double>&) {
                          CameraHit hit{};
                          hit.hit = ++work.camera_traces > kGuard; // no material: the path ends
                          return hit;
                      },
                      lights);
    work.camera_reentries = path.reentries;

    dorv::mw::PathScene microwave{};
    microwave.scene_x_size = tile.size_x;
    microwave.scene_y_size = tile.size_y;
    microwave.num_repetitions = tile.repetitions;
    microwave.scene_bottom = heights.bottom;
    microwave.scene_top = heights.top;
    auto microwave_trace = [&](float3, float3, dorv::MwHitRecord& hit) {
        hit.hit = ++work.microwave_traces > kGuard;
        return hit.hit != 0;
    };
    dorv::MwHitRecord hit{};
    work.microwave_hit = dorv::mw::trace_surface(microwave, origin, dir, microwave_trace, hit);
    return work;
}

// A missed ray's work through the tile, on every path that continues one: a run traces what the
// geometry needs and no more, however large the count. Each ray misses everything and leaves the
// heights [0, 1] of a 10 x 10 tile; the crossings it needs come from where it leaves them.
TEST(PeriodicTileWork, EveryPathTracesWhatTheGeometryNeedsWhateverTheCount) {
    struct Case {
        const char* name;
        float3 origin, dir; // dir in the x-z plane
    };
    const SceneHeights heights{0.0f, 1.0f};
    const Case cases[] = {
        {"descending through the scene and below it", {5, 5, 30}, {0.6f, 0, -0.8f}},
        {"climbing from below through the scene", {5, 5, -30}, {0.6f, 0, 0.8f}},
        {"level below the scene", {5, 5, -1}, {1, 0, 0}},
        {"level above the scene", {5, 5, 2}, {-1, 0, 0}},
    };
    for (const Case& c : cases) {
        const float exit_z = c.dir.z < 0.0f ? heights.bottom : c.dir.z > 0.0f ? heights.top : c.origin.z;
        const float exit_x = c.dir.z == 0.0f ? c.origin.x : c.origin.x + (exit_z - c.origin.z) * c.dir.x / c.dir.z;
        // The walls up to where the ray leaves the heights, and the first beyond it.
        const int needed =
            c.dir.x > 0.0f ? int(std::floor(exit_x / 10.0f)) + 1 : int(std::floor(-exit_x / 10.0f)) + 2;
        // A microwave path starts a ray from far off where it reaches the heights: the walls
        // before that point are never crossed, and one crossing moves it from beside the tile in.
        const float entry_z = std::min(std::max(c.origin.z, heights.bottom), heights.top);
        const float entry_x = c.dir.z == 0.0f ? c.origin.x : c.origin.x + (entry_z - c.origin.z) * c.dir.x / c.dir.z;
        const int tiles_beside = int(std::floor(entry_x / 10.0f));
        const int microwave_needed = needed - std::abs(tiles_beside) + (tiles_beside != 0 ? 1 : 0);
        for (const int count : {1, needed, needed + 1, 1000, INT32_MAX}) {
            // Spent re-entries end a ray too, after one more trace.
            const int crossings = std::min(count, needed);
            const int traces = count >= needed ? needed : count + 1;
            const std::string where = std::string(c.name) + ", count " + std::to_string(count);
            const MissedRayWork work = missed_ray_work({count, 10.0f, 10.0f}, heights, c.origin, c.dir);
            EXPECT_TRUE(work.photon_escaped) << "photon, " << where;
            EXPECT_EQ(work.photon_traces, traces) << "photon, " << where;
            EXPECT_EQ(work.photon_reentries, crossings) << "photon, " << where;
            EXPECT_EQ(work.camera_traces, traces) << "camera, " << where;
            EXPECT_EQ(work.camera_reentries, crossings) << "camera, " << where;
            EXPECT_FALSE(work.microwave_hit) << where;
            EXPECT_EQ(work.microwave_traces, count >= microwave_needed ? microwave_needed : count + 1)
                << "microwave, " << where;
        }
    }
}

// Level rays inside the scene's heights that meet nothing: the traces each path makes before the
// ray escapes, the same on all three, for each count.
std::vector<int> level_ray_traces(float3 origin, float3 dir, const std::vector<int>& counts,
                                  std::vector<float3>* photon_origins = nullptr) {
    std::vector<int> traces;
    for (const int count : counts) {
        const MissedRayWork work = missed_ray_work({count, 10.0f, 10.0f}, {0.0f, 1.0f}, origin, dir,
                                                   count == counts.back() ? photon_origins : nullptr);
        EXPECT_TRUE(work.photon_escaped && !work.microwave_hit) << "count " << count;
        EXPECT_EQ(work.camera_traces, work.photon_traces) << "camera, count " << count;
        EXPECT_EQ(work.microwave_traces, work.photon_traces) << "microwave, count " << count;
        traces.push_back(work.photon_traces);
    }
    return traces;
}

TEST(PeriodicTileWork, ALevelRayAlongAWallPairEscapesOnceItHasTracedItsWholeChord) {
    // From x = 3 the first trace covers x in [3, 10]; re-entered at x = 0 the second covers the
    // whole chord, and every further one would repeat it. A count of 1 allows just those two.
    for (const float3 dir : {float3{1, 0, 0}, float3{-1, 0, 0}, float3{0, 1, 0}, float3{1e-9f, -1, 0}})
        EXPECT_EQ(level_ray_traces({3, 5, 0.5f}, dir, {1, 3, 1000, INT32_MAX}), std::vector<int>({2, 2, 2, 2}));
}

TEST(PeriodicTileWork, ALevelRayOverTheTorusEscapesOnceItsTrackRetracesItselfWhateverTheCount) {
    // Its entries through a wall step along it by a fixed shift, modulo the wall's length. It may
    // escape only once the latest entry lies within the tracers' resolution (kRayTMin) of an
    // earlier one through the same wall pair: from there on, the track runs along stretches
    // already traced. The count still caps it where it is smaller.
    for (const float3 dir : {dorv::normalize(float3{1, 0.7f, 0}), dorv::normalize(float3{-0.31f, 1, 0}),
                             dorv::normalize(float3{1, 1, 0})}) {
        std::vector<float3> origins;
        const std::vector<int> traces = level_ray_traces({3, 5, 0.5f}, dir, {3, 1000000, INT32_MAX}, &origins);
        EXPECT_EQ(traces[0], 4);
        EXPECT_EQ(traces[1], traces[2]);
        ASSERT_EQ(int(origins.size()), traces[2]);
        // The entries through each wall pair: the other coordinate of each origin on a wall.
        std::vector<float> x_entries, y_entries;
        for (std::size_t k = 1; k < origins.size(); ++k) {
            if (origins[k].x == 0.0f || origins[k].x == 10.0f) x_entries.push_back(origins[k].y);
            if (origins[k].y == 0.0f || origins[k].y == 10.0f) y_entries.push_back(origins[k].x);
        }
        auto latest_retraces = [](const std::vector<float>& entries) {
            if (entries.size() < 2) return false;
            float nearest = 10.0f;
            for (std::size_t k = 0; k + 1 < entries.size(); ++k) {
                const float gap = std::fabs(entries.back() - entries[k]);
                nearest = std::min(nearest, std::min(gap, 10.0f - gap));
            }
            return nearest <= 1e-4f;
        };
        EXPECT_TRUE(latest_retraces(x_entries) || latest_retraces(y_entries)) << dir.x << ", " << dir.y;
        EXPECT_LT(traces[2], 1000000) << dir.x << ", " << dir.y;
    }
}

// Nearly level rays along the x walls of a 10 x 10 tile, from (3, 5, 64) inside the heights
// [0, 100]: a float step of the height is 7.6e-6 there, more than twice what any of them climbs
// over one crossing but the last, and a height stepped by float sums would stall or run off.
// Each re-entry k >= 1 lies on x = 0 at 64 + dz (7 + 10 (k - 1)), and the walk ends at the tile's
// crossing bound, (10 + 10) / 1e-4 + 3, whatever the count: one trace more than that.
TEST(PeriodicTileWork, ANearlyLevelRayClimbsAsItsLineSaysAndEndsAtTheTilesCrossingBound) {
    const int bound = 200003;
    for (const float dz : {4.37e-8f, -4.37e-8f, 2e-8f, 1e-7f, 1e-6f}) {
        const float3 dir{1.0f, 0.0f, dz};
        std::vector<float3> origins;
        const MissedRayWork work = missed_ray_work({INT32_MAX, 10.0f, 10.0f}, {0.0f, 100.0f}, {3, 5, 64}, dir, &origins);
        const std::string where = "dz " + std::to_string(dz);
        EXPECT_TRUE(work.photon_escaped && !work.microwave_hit) << where;
        EXPECT_EQ(work.photon_traces, bound + 1) << where;
        EXPECT_EQ(work.camera_traces, bound + 1) << where;
        EXPECT_EQ(work.microwave_traces, bound + 1) << where;
        ASSERT_EQ(int(origins.size()), bound + 1) << where;
        for (const int k : {1, 1000, bound / 2, bound}) {
            const double expected = 64.0 + double(dz) * (7.0 + 10.0 * (k - 1));
            EXPECT_EQ(origins[k].x, 0.0f) << where;
            EXPECT_NEAR(origins[k].z, expected, 1.6e-5) << where << ", re-entry " << k; // two float steps
        }
        // A count below the bound still ends the walk first.
        EXPECT_EQ(missed_ray_work({1000, 10.0f, 10.0f}, {0.0f, 100.0f}, {3, 5, 64}, dir).photon_traces, 1001) << where;
    }
}

TEST(CrossTileWall, WrapIntoTile) {
    EXPECT_FLOAT_EQ(wrap_into_tile(2.25f, 2.0f), 0.25f);
    EXPECT_FLOAT_EQ(wrap_into_tile(-0.25f, 2.0f), 1.75f);
    EXPECT_EQ(wrap_into_tile(-1e-9f, 2.0f), 0.0f); // rounds up to the far wall: folded to 0
    EXPECT_EQ(wrap_into_tile(4.0f, 2.0f), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Periodic sun shadow

struct ShadowCall {
    float3 origin, dir;
    float t_min, t_max;
};

// Stands in for the scene's occlusion query: records each ray and reports the call with
// index occlude_at as blocked.
struct FakeOccluder {
    std::vector<ShadowCall>* calls;
    int occlude_at = -1;
    bool operator()(float3 origin, float3 dir, float t_min, float t_max) const {
        calls->push_back({origin, dir, t_min, t_max});
        return int(calls->size()) - 1 == occlude_at;
    }
};

TEST(SunOccludedPeriodic, ContinuesThroughOppositeWalls) {
    struct Case {
        const char* name;
        PeriodicTile tile;
        float3 origin, dir;
        int occlude_at;
        bool occluded;
        std::vector<float3> continuation_origins;
        float scene_top = INFINITY;
    };
    const PeriodicTile tile{3, 10.0f, 10.0f};
    const Case cases[] = {
        {"blocked at once", tile, {5, 5, 1}, {0.6f, 0, 0.8f}, 0, true, {}},
        {"no tiling", {0, 10, 10}, {5, 5, 1}, {0.6f, 0, 0.8f}, -1, false, {}},
        {"zero tile size", {3, 0, 10}, {5, 5, 1}, {0.6f, 0, 0.8f}, -1, false, {}},
        {"vertical sun", tile, {5, 5, 1}, {1e-9f, -1e-9f, 1}, -1, false, {}},
        {"+x, repetitions spent", tile, {5, 5, 1}, {0.6f, 0, 0.8f}, -1, false,
         {{0, 5, 1 + 0.8f * 5 / 0.6f}, {0, 5, 1 + 0.8f * 15 / 0.6f}, {0, 5, 1 + 0.8f * 25 / 0.6f}}},
        {"+x, blocked in the second copy", tile, {5, 5, 1}, {0.6f, 0, 0.8f}, 2, true,
         {{0, 5, 1 + 0.8f * 5 / 0.6f}, {0, 5, 1 + 0.8f * 15 / 0.6f}}},
        {"-x", {1, 10, 10}, {5, 5, 1}, {-0.6f, 0, 0.8f}, -1, false,
         {{10, 5, 1 + 0.8f * 5 / 0.6f}}},
        {"y wall nearer", {1, 10, 10}, {5, 5, 1}, {0.3f, -0.8f, 0.52f}, -1, false,
         {{5 + 0.3f * 6.25f, 10, 1 + 0.52f * 6.25f}}},
        {"corner: through both walls", {1, 10, 10}, {5, 5, 1}, {0.6f, 0.6f, 0.52915f}, -1, false,
         {{0, 0, 1 + 0.52915f * 5 / 0.6f}}},
        {"distance budget spent", {5, 9e15f, 9e15f}, {1, 1, 0}, {1, 0, 0}, -1, false,
         {{0, 1, 0}}},
        // Past the second wall the ray is above everything that can block it.
        {"+x, climbed above the scene top", tile, {5, 5, 1}, {0.6f, 0, 0.8f}, -1, false,
         {{0, 5, 1 + 0.8f * 5 / 0.6f}}, 10.0f},
        {"horizontal above the scene top", tile, {5, 5, 11}, {1, 0, 0}, -1, false, {}, 10.0f},
        // A wall closer than the first shadow ray's margin is still the one crossed.
        {"x wall 5e-5 ahead", {1, 10, 10}, {10 - 5e-5f, 5, 1}, {0.6f, 0, 0.8f}, -1, false,
         {{0, 5, 1 + 0.8f * 5e-5f / 0.6f}}},
        // From beside the tile, heading away from it: on from the matching point in the tile.
        {"beside the tile, heading away", {1, 10, 10}, {12, 5, 1}, {0.6f, 0, 0.8f}, 1, true, {{2, 5, 1}}},
        // Heading back in: the stretch up to the wall, in the neighbouring copy, is tested too.
        {"beside the tile, heading back in", {1, 10, 10}, {12, 5, 1}, {-0.6f, 0, 0.8f}, 1, true, {{2, 5, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<ShadowCall> calls;
        const bool occluded =
            sun_occluded_periodic(FakeOccluder{&calls, c.occlude_at}, c.tile, c.origin, c.dir, c.scene_top);
        EXPECT_EQ(occluded, c.occluded) << c.name;
        ASSERT_EQ(calls.size(), c.continuation_origins.size() + 1) << c.name;
        EXPECT_EQ(calls[0].t_min, 1e-4f);
        EXPECT_EQ(calls[0].t_max, 1e16f);
        for (std::size_t k = 0; k < c.continuation_origins.size(); ++k) {
            const float3 want = c.continuation_origins[k];
            const float3 got = calls[k + 1].origin;
            const float tol = 1e-5f * (1.0f + std::fabs(want.x) + std::fabs(want.z));
            EXPECT_NEAR(got.x, want.x, tol) << c.name << ", continuation " << k;
            EXPECT_NEAR(got.y, want.y, tol) << c.name << ", continuation " << k;
            EXPECT_NEAR(got.z, want.z, tol) << c.name << ", continuation " << k;
            EXPECT_EQ(calls[k + 1].t_min, 0.0f); // the continued ray starts on no surface
            EXPECT_LE(calls[k + 1].t_max, calls[k].t_max);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Start of a terrain-following camera ray

TEST(TerrainFollowingOrigin, StartsJustAboveTheSceneOnTheRaysOwnLine) {
    const float3 down{0.0f, 0.0f, -1.0f};
    const float3 oblique = dorv::normalize(float3{0.6f, 0.0f, -0.8f});
    const float3 grazing = dorv::normalize(float3{1.0f, 0.0f, -1e-6f});
    struct Case {
        const char* name;
        float3 surface;
        float3 d;
        float top;
        float back; // expected distance from the start to the surface point
    };
    const Case cases[] = {
        {"nadir, surface below the top", {3, 4, 2}, down, 7.0f, 6.0f},
        {"oblique", {3, 4, 2}, oblique, 7.0f, 6.0f / 0.8f},
        {"surface on the top", {3, 4, 7}, down, 7.0f, 1.0f},
        {"surface rounded above the top", {3, 4, 7.5f}, down, 7.0f, 1.0f},
        {"scene far above the ground", {3, 4, 6000}, down, 6010.0f, 11.0f},
        {"grazing: the top lies farther back than the far start", {3, 4, 2}, grazing, 7.0f, 100000.0f},
        {"looking up", {3, 4, 2}, float3{0, 0, 1}, 7.0f, 100000.0f},
        {"top not a number", {3, 4, 2}, down, NAN, 100000.0f},
        {"top infinite", {3, 4, 2}, down, INFINITY, 100000.0f},
    };
    for (const Case& c : cases) {
        const float3 start = terrain_following_origin(c.surface, c.d, c.top);
        const float3 want = c.surface - c.back * c.d;
        const float tol = 1e-6f * (1.0f + c.back);
        EXPECT_NEAR(start.x, want.x, tol) << c.name;
        EXPECT_NEAR(start.y, want.y, tol) << c.name;
        EXPECT_NEAR(start.z, want.z, tol + 1e-6f * std::fabs(want.z)) << c.name;
    }
}

} // namespace
