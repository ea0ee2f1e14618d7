// The microwave device programs themselves, run on the stand-in's emulator: bare soil against
// the soil evaluator, a vegetation layer over soil against the tau-omega and water-cloud forms,
// a trunk over soil against the trunk-ground evaluator, the cosmic background of a miss and the
// atmosphere's terms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "microwave/evaluators.h"
#include "optix/device/host_programs.h"
#include "optix_microwave_fixture.h"

namespace dorv::optix_test {
namespace {

void expect_all(const std::vector<float>& film, int channels, const std::vector<double>& expected, double rtol,
                const std::string& what) {
    ASSERT_EQ(film.size(), 6u * static_cast<std::size_t>(channels)) << what;
    for (std::size_t i = 0; i < film.size(); ++i) {
        const double e = expected[i % static_cast<std::size_t>(channels)];
        EXPECT_NEAR(film[i], e, rtol * std::fabs(e) + 1e-12) << what << ", value " << i;
    }
}

TEST_F(MicrowaveProgramsTest, BareSoilGivesTheSoilEvaluator) {
    for (const float cosine : {0.5f, 0.8f, 1.0f}) {
        make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}}, cosine);
        make_simulator();
        for (int k = 0; k < 4; ++k) {
            for (const float atmosphere : {0.0f, 0.05f}) {
                tau = atmosphere;
                const std::string what = "soil " + std::to_string(k) + " at cos " + std::to_string(cosine) +
                                         ", tau " + std::to_string(tau);
                const double t = std::exp(-double(tau) / cosine);
                const double emitted = air_temperature * (1.0 - t);
                float row[4];
                microwave::evaluate_soil(frequency, kSoils[k], &cosine, 1, false, row);
                // The specular direction sees the sky: the atmosphere's emission and the
                // background it passes; then the atmosphere up to the sensor.
                const double sky = emitted + kBackground * t;
                const Passive top{row[0] + row[2] * sky, row[1] + row[3] * sky};
                const Passive tb{top.h * t + emitted, top.v * t + emitted};
                const auto run = [&](int channels) {
                    return sim->simulate_microwave(*scene, params({soil_material(kSoils[k])}, {0}, channels));
                };
                expect_all(run(2), 2, {tb.h, tb.v}, 2e-5, what);
                expect_all(run(1), 1, {0.5 * (tb.h + tb.v)}, 2e-5, what);
                expect_all(run(4), 4, {tb.h, tb.v, 0.0, 0.0}, 2e-5, what);

                microwave::evaluate_soil(frequency, kSoils[k], &cosine, 1, true, row);
                const auto active = [&](int channels) {
                    return sim->simulate_active_microwave(*scene, params({soil_material(kSoils[k])}, {0}, channels));
                };
                const double two_way = t * t;
                expect_all(active(4), 4, {row[0] * two_way, row[1] * two_way, row[2] * two_way, row[3] * two_way},
                           2e-5, what);
                expect_all(active(1), 1, {(row[0] + row[1] + row[2] + row[3]) * two_way}, 2e-5, what);
            }
        }
    }
}

TEST_F(MicrowaveProgramsTest, VegetationLayerOverSoilGivesTheTauOmegaAndWaterCloudForms) {
    const float layer_tau = 0.3f, omega = 0.05f, t_canopy = 297.0f, a_vv = 0.12f, cross = 0.25f;
    mw::MwMaterialParams layer;
    layer.kind = mw::kMwVegetation;
    for (const auto& [i, value] : {std::pair{0, layer_tau}, {1, omega}, {2, t_canopy}, {3, a_vv}, {4, cross}})
        layer.params[static_cast<std::size_t>(i)] = value;
    for (const float cosine : {0.4f, 0.7f, 1.0f}) {
        make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}, {quad(-30, 30, -30, 30, 2), 1}}, cosine);
        make_simulator();
        // Optical material 1 (the layer) maps to microwave material 1; 0 to the soil.
        const auto materials = std::vector<mw::MwMaterialParams>{soil_material(kSoils[0]), layer};
        const double gamma = std::exp(-double(layer_tau) / cosine);
        const double e = (1.0 - omega) * (1.0 - gamma) * t_canopy;
        float row[4];
        microwave::evaluate_soil(frequency, kSoils[0], &cosine, 1, false, row);
        const auto tb = [&](double emission, double r) {
            return e * (1.0 + gamma * r) + gamma * emission + gamma * gamma * r * kBackground;
        };
        const std::string what = "cos " + std::to_string(cosine);
        expect_all(sim->simulate_microwave(*scene, params(materials, {0, 1}, 2)), 2,
                   {tb(row[0], row[2]), tb(row[1], row[3])}, 2e-5, what);

        microwave::evaluate_soil(frequency, kSoils[0], &cosine, 1, true, row);
        const double volume = a_vv * cosine * (1.0 - gamma * gamma);
        const double g2 = gamma * gamma;
        expect_all(sim->simulate_active_microwave(*scene, params(materials, {0, 1}, 4)), 4,
                   {volume + g2 * row[0], cross * volume + g2 * row[1], cross * volume + g2 * row[2],
                    volume + g2 * row[3]},
                   2e-5, what);
    }
}

TEST_F(MicrowaveProgramsTest, TrunkOverSoilGivesTheTrunkGroundEvaluator) {
    // A slanted wall with a trunk material stands on the ground; the rays meet the wall first.
    // The wall's normal faces the sensor; the evaluator takes the same two directions.
    const float cosine = 0.6f;
    Mesh wall{{{-5, -1, 0}, {5, -1, 0}, {5, -1, 10}, {-5, -1, 10}}, {}, {{0, 1, 2}, {0, 2, 3}}};
    make_mw_scene({{quad(-60, 60, -60, 60, 0), 0}, {wall, 1}}, cosine);
    make_simulator();
    float soil[12];
    std::copy(kSoils[2], kSoils[2] + 12, soil);
    mw::MwMaterialParams trunk;
    trunk.kind = mw::kMwTrunk;
    const float axis[3] = {0.0f, 0.0f, 1.0f};
    const float trunk_values[7] = {0.25f, 8.0f, 0.6f, 293.0f, axis[0], axis[1], axis[2]};
    for (int i = 0; i < 7; ++i)
        trunk.params[static_cast<std::size_t>(i)] = trunk_values[i];
    // The rays travel along (0, s, -c) from y < -1: the wall at y = -1 stands between the
    // sensor and the ground they would reach.
    const float s = std::sqrt(1.0f - cosine * cosine);
    const float to_trunk[3] = {0.0f, s, -cosine};
    const float to_ground[3] = {0.0f, -s, -cosine}; // the vertical axis keeps z, reverses y
    const float normal[3] = {0.0f, 0.0f, 1.0f};
    float row[2];
    microwave::evaluate_trunk_ground(frequency, soil, trunk_values, to_trunk, to_ground, normal, 1, row);
    ASSERT_GT(row[0], 0.0f);
    const std::vector<float> film =
        sim->simulate_active_microwave(*scene, params({soil_material(soil), trunk}, {0, 1}, 4));
    expect_all(film, 4, {row[0], 0.0, 0.0, row[1]}, 2e-4, "trunk-ground");
}

TEST_F(MicrowaveProgramsTest, TrunkWallEmitsAndReflectsAsTheTrunkEvaluator) {
    // Rays along (0, 0.8, -0.6) meet a wall facing -y at cosine 0.8 and reflect into empty space.
    Mesh wall{{{-5, -1, 0}, {5, -1, 0}, {5, -1, 10}, {-5, -1, 10}}, {}, {{0, 1, 2}, {0, 2, 3}}};
    make_mw_scene({{wall, 0}}, 0.6f);
    make_simulator();
    mw::MwMaterialParams trunk;
    trunk.kind = mw::kMwTrunk;
    const float values[7] = {0.2f, 6.0f, 0.5f, 291.0f, 0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 7; ++i)
        trunk.params[static_cast<std::size_t>(i)] = values[i];
    const float cosine = 0.8f;
    float row[4];
    microwave::evaluate_trunk(frequency, values, &cosine, 1, row);
    expect_all(sim->simulate_microwave(*scene, params({trunk}, {0}, 2)), 2,
               {row[0] + row[2] * kBackground, row[1] + row[3] * kBackground}, 2e-5, "Fresnel");

    // A specular table replaces the Fresnel reflectivities: entries at cosines 0, 0.5, 1 with
    // M00 = 0.3 + 0.1 j and M01 = 0.05; at 0.8, M00 = 0.46.
    trunk.n_specular = 3;
    trunk.specular_mueller.assign(48, 0.0f);
    for (int j = 0; j < 3; ++j) {
        trunk.specular_mueller[static_cast<std::size_t>(16 * j)] = 0.3f + 0.1f * static_cast<float>(j);
        trunk.specular_mueller[static_cast<std::size_t>(16 * j + 1)] = 0.05f;
    }
    const double r_h = 0.41, r_v = 0.51;
    expect_all(sim->simulate_microwave(*scene, params({trunk}, {0}, 2)), 2,
               {(1 - r_h) * 291.0 + r_h * kBackground, (1 - r_v) * 291.0 + r_v * kBackground}, 2e-5, "table");
}

TEST_F(MicrowaveProgramsTest, AMissSeesTheCosmicBackgroundThroughTheAtmosphere) {
    make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}}, 0.8f, /*upward=*/true);
    make_simulator();
    const auto materials = std::vector<mw::MwMaterialParams>{soil_material(kSoils[0])};
    expect_all(sim->simulate_microwave(*scene, params(materials, {0}, 2)), 2, {kBackground, kBackground}, 1e-6,
               "no atmosphere");
    tau = 0.1f;
    const double t = std::exp(-0.1 / 0.8);
    const double emitted = air_temperature * (1.0 - t);
    const double expected = (emitted + kBackground * t) * t + emitted;
    expect_all(sim->simulate_microwave(*scene, params(materials, {0}, 1)), 1, {expected}, 2e-5, "atmosphere");
    // The flag that turns the atmosphere off.
    Simulator::MicrowaveParams off = params(materials, {0}, 1);
    off.include_atmosphere = false;
    expect_all(sim->simulate_microwave(*scene, off), 1, {kBackground}, 1e-6, "include_atmosphere false");
    expect_all(sim->simulate_active_microwave(*scene, params(materials, {0}, 4)), 4, {0, 0, 0, 0}, 0, "active");
    EXPECT_TRUE(standin::faults().empty());
}

TEST_F(MicrowaveProgramsTest, ASoilSeenFromBelowGivesTheSoilEvaluator) {
    // A sensor far below the scene starts its rays just short of the scene's bottom, the soil
    // itself: one started inside it would miss the soil and see the background. The soil's
    // normal turns toward the ray, and its specular direction, downward, sees the background.
    const float cosine = 0.8f;
    make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}}, cosine, false, 3, 2, /*from_below=*/true);
    make_simulator();
    tau = 0.0f;
    float row[4];
    microwave::evaluate_soil(frequency, kSoils[0], &cosine, 1, false, row);
    expect_all(sim->simulate_microwave(*scene, params({soil_material(kSoils[0])}, {0}, 2)), 2,
               {row[0] + row[2] * kBackground, row[1] + row[3] * kBackground}, 2e-5, "from below");
    EXPECT_TRUE(standin::faults().empty());
}

TEST_F(MicrowaveProgramsTest, SurfacesWithoutAMicrowaveMaterialAreCrossed) {
    // An unmapped layer (optical material 1 -> -1) above the soil changes nothing; an optical id
    // beyond the map is no material either.
    make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}, {quad(-30, 30, -30, 30, 2), 1}, {quad(-30, 30, -30, 30, 3), 5}},
                  0.9f);
    make_simulator();
    const auto materials = std::vector<mw::MwMaterialParams>{soil_material(kSoils[1])};
    const float cosine = 0.9f;
    float row[4];
    microwave::evaluate_soil(frequency, kSoils[1], &cosine, 1, false, row);
    const std::vector<float> film = sim->simulate_microwave(*scene, params(materials, {0, -1}, 2));
    expect_all(film, 2, {row[0] + row[2] * kBackground, row[1] + row[3] * kBackground}, 2e-5, "crossed");
}

TEST_F(MicrowaveProgramsTest, ASoilWithoutASurfaceHeightIsRefused) {
    // A NaN RMS height is no height at all: no default roughness takes its place, and no NaN
    // image comes back in its stead.
    make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}}, 0.8f);
    make_simulator();
    float values[12];
    std::copy(kSoils[0], kSoils[0] + 12, values);
    values[10] = NAN;
    try {
        sim->simulate_active_microwave(*scene, params({soil_material(values)}, {0}, 4));
        ADD_FAILURE() << "a NaN RMS height was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "microwave material 0: the RMS surface height (parameter 10) must be finite, got nan");
    }
}

} // namespace
} // namespace dorv::optix_test
