// Volume scattering by phase-matrix tables in the microwave device programs, on the emulator:
// thermodynamic equilibrium, the tau-omega limit, first-order closed forms, symmetry, and a
// forward-peaked table against an isotropic one.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "microwave/evaluators.h"
#include "microwave/volume_scattering.h"
#include "optix_microwave_fixture.h"
#include "phase_table_fixture.h"

namespace dorv::optix_test {
namespace {

using test_tables::PhaseTables;

void set_table(mw::MwMaterialParams& m, const PhaseTables& table) {
    m.mueller_lut = table.mueller;
    m.cdf_cts = table.cdf_cts;
    m.cdf_dphi = table.cdf_dphi;
    m.lut_dims = {table.n_cti, table.n_cts, table.n_dphi};
}

mw::MwMaterialParams vegetation(float tau, float omega, float temperature, const PhaseTables* table) {
    mw::MwMaterialParams m;
    m.kind = mw::kMwVegetation;
    m.params[0] = tau;
    m.params[1] = omega;
    m.params[2] = temperature;
    if (table != nullptr)
        set_table(m, *table);
    return m;
}

// A trunk surface at temperature t; with black set, a specular table of zeros makes it a black
// body (nothing reflected, emission t).
mw::MwMaterialParams trunk_surface(float t, bool black) {
    mw::MwMaterialParams m;
    m.kind = mw::kMwTrunk;
    const float values[7] = {0.2f, 6.0f, 0.5f, t, 0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 7; ++i)
        m.params[static_cast<std::size_t>(i)] = values[i];
    if (black) {
        m.n_specular = 2;
        m.specular_mueller.assign(32, 0.0f);
    }
    return m;
}

// Mean and standard error over the pixels of channel c.
struct Estimate {
    double mean, error;
};

Estimate estimate(const std::vector<float>& film, int channels, int c) {
    const std::size_t n = film.size() / static_cast<std::size_t>(channels);
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = film[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
        sum += v;
        squares += v * v;
    }
    const double mean = sum / double(n);
    const double variance = (squares / double(n) - mean * mean) * double(n) / double(n - 1);
    return {mean, std::sqrt(std::max(variance, 0.0) / double(n))};
}

class MicrowaveScatteringTest : public MicrowaveProgramsTest {
protected:
    // A level layer (optical material 1) at z = 2, over optical material 0 at z = 0 unless
    // there is no ground, seen by a 16 x 16 pixel sensor at the given cosine.
    void layer_scene(float cosine, bool ground) {
        std::vector<std::pair<Mesh, int>> meshes = {{quad(-500, 500, -500, 500, 2), 1}};
        if (ground)
            meshes.push_back({quad(-500, 500, -500, 500, 0), 0});
        make_mw_scene(meshes, cosine, false, 16, 16);
        make_simulator();
    }

    Simulator::MicrowaveParams run_params(std::vector<mw::MwMaterialParams> materials, std::vector<int> map,
                                          int channels, int spp, int max_depth) const {
        Simulator::MicrowaveParams p = params(std::move(materials), std::move(map), channels);
        p.spp = spp;
        p.max_depth = max_depth;
        return p;
    }
};

// A scene whose every part is at one temperature, closed above by a lid at that temperature,
// radiates that temperature, whatever the tables and albedos: no energy is made or lost. (A
// layer without a table drops its scattered part, omega (1 - gamma) T: it is in equilibrium
// only at albedo 0, as here.)
TEST_F(MicrowaveScatteringTest, EquilibriumGivesTheCommonTemperatureForAnyTable) {
    const float t = 287.0f;
    struct Case {
        const char* name;
        PhaseTables table;
        float omega;
    };
    const Case cases[] = {
        {"isotropic", test_tables::make_tables(4, 16, 16, test_tables::isotropic), 0.5f},
        {"forward-peaked", test_tables::make_tables(8, 48, 48, test_tables::henyey_greenstein(0.8)), 0.95f},
        {"polarising, flat cumulative tables", test_tables::make_tables(4, 16, 16, test_tables::polarising, true),
         0.7f},
        {"isotropic, polarisation kept in the scattering plane",
         test_tables::make_tables(8, 32, 32, test_tables::scattering_plane_isotropic), 0.99f},
    };
    Mesh wall{{{-5, -1, 0}, {5, -1, 0}, {5, -1, 3}, {-5, -1, 3}}, {}, {{0, 1, 2}, {0, 2, 3}}};
    make_mw_scene({{quad(-2000, 2000, -2000, 2000, 0), 0},
                   {quad(-2000, 2000, -2000, 2000, 2), 1},
                   {quad(-2000, 2000, -2000, 2000, 3), 2},
                   {wall, 3},
                   {quad(-2000, 2000, -2000, 2000, 30), 3}},
                  0.7f, false, 8, 8);
    make_simulator();
    float soil[12];
    std::copy(kSoils[0], kSoils[0] + 12, soil);
    soil[7] = soil[8] = t;
    air_temperature = t;
    tau = 0.2f;
    for (const Case& c : cases) {
        // The trunks (wall and lid) spread their reflection by the same table.
        mw::MwMaterialParams trunk = trunk_surface(t, false);
        set_table(trunk, c.table);
        const std::vector<mw::MwMaterialParams> materials = {soil_material(soil), vegetation(1.0f, c.omega, t, &c.table),
                                                             vegetation(0.2f, 0.0f, t, nullptr), trunk};
        const std::vector<float> film =
            sim->simulate_microwave(*scene, run_params(materials, {0, 1, 2, 3}, 4, 64, 200));
        for (int channel = 0; channel < 4; ++channel) {
            const Estimate e = estimate(film, 4, channel);
            const double expected = channel < 2 ? t : 0.0;
            EXPECT_NEAR(e.mean, expected, 4.0 * e.error + 0.02) << c.name << ", channel " << channel;
        }
    }
}

// Albedo 0 with a table, and no table at all, are the straight tau-omega crossing: the same
// numbers, passive and active.
TEST_F(MicrowaveScatteringTest, AlbedoZeroOrNoTableIsTheTauOmegaCrossing) {
    const PhaseTables table = test_tables::make_tables(4, 8, 8, test_tables::isotropic);
    make_mw_scene({{quad(-30, 30, -30, 30, 0), 0}, {quad(-30, 30, -30, 30, 2), 1}}, 0.7f);
    make_simulator();
    mw::MwMaterialParams plain = vegetation(0.3f, 0.0f, 297.0f, nullptr);
    plain.params[3] = 0.12f;
    plain.params[4] = 0.25f;
    mw::MwMaterialParams tabled = plain;
    set_table(tabled, table);
    const auto run = [&](const mw::MwMaterialParams& layer, bool active) {
        const Simulator::MicrowaveParams p = params({soil_material(kSoils[0]), layer}, {0, 1}, 4);
        return active ? sim->simulate_active_microwave(*scene, p) : sim->simulate_microwave(*scene, p);
    };
    for (const bool active : {false, true})
        EXPECT_EQ(run(tabled, active), run(plain, active)) << (active ? "active" : "passive");
    // With an albedo above 0 the table is read: the results move.
    plain.params[1] = tabled.params[1] = 0.3f;
    EXPECT_NE(run(tabled, false), run(plain, false));
}

// Single scattering in a layer with nothing below: max_depth 1 keeps the radar path to its first
// collision, whose expectation is the first-order form sigma_qp = mu omega M_qp (1 - gamma^2) / 2
// with M the table's backscatter entry in the H, V basis. The identity (isotropic, unpolarised)
// keeps HH = VV and HV = VH = 0 exactly; the polarising table couples H and V by its entry.
TEST_F(MicrowaveScatteringTest, RadarFirstOrderFormAndSymmetry) {
    const float cosine = 0.8f, layer_tau = 0.3f, omega = 0.4f;
    layer_scene(cosine, false);
    const double gamma = std::exp(-layer_tau / cosine);
    for (const bool polarising : {false, true}) {
        const PhaseTables table = test_tables::make_tables(
            4, 16, 16, polarising ? test_tables::MatrixOf(test_tables::polarising) : test_tables::isotropic);
        const std::vector<float> film = sim->simulate_active_microwave(
            *scene, run_params({vegetation(layer_tau, omega, 290.0f, &table)}, {-1, 0}, 4, 256, 1));
        // The backscatter entry: incidence 0.8, scattered cosine -0.8, half a turn of azimuth.
        const std::size_t entry = (3 * 16 + 1) * 16 + 8;
        const microwave::Mueller m = microwave::modified_mueller(&table.mueller[16 * entry], false);
        const double scale = cosine * omega * (1.0 - gamma * gamma) / 2.0;
        const double expected[4] = {scale * m.m[0], scale * m.m[1], scale * m.m[4], scale * m.m[5]};
        for (int c = 0; c < 4; ++c) {
            const Estimate e = estimate(film, 4, c);
            EXPECT_NEAR(e.mean, expected[c], 4.0 * e.error + 1e-4 * scale) << "polarising " << polarising << ", " << c;
            EXPECT_LT(e.error, 0.02 * scale);
        }
        if (polarising) {
            EXPECT_GT(std::fabs(expected[1]), 0.1 * expected[0]);
            EXPECT_GT(std::fabs(expected[3] - expected[0]), 0.1 * expected[0]);
            continue;
        }
        for (std::size_t i = 0; i < film.size(); i += 4) {
            EXPECT_EQ(film[i + 1], 0.0f);
            EXPECT_EQ(film[i + 2], 0.0f);
            EXPECT_EQ(film[i + 3], film[i]);
        }
    }
}

// The first-order brightness of a thin layer at T over a black ground at 0 K under the cosmic
// background: its zeroth-order emission, plus omega times the mean radiance the layer's
// zeroth-order field brings to each depth, attenuated to the top.
double passive_first_order(double tau, double omega, double t_layer, double mu0) {
    const double sky = 2.725;
    const int nt = 400, nm = 400;
    double scattered = 0.0;
    for (int it = 0; it < nt; ++it) {
        const double t = tau * (it + 0.5) / nt;
        double j = 0.0; // mean over the sphere of the arriving radiance
        for (int im = 0; im < nm; ++im) {
            const double mu = (im + 0.5) / nm;
            const double down = std::exp(-t / mu), up = std::exp(-(tau - t) / mu);
            j += 0.5 * (sky * down + (1 - omega) * t_layer * (1 - down) + (1 - omega) * t_layer * (1 - up)) / nm;
        }
        scattered += omega * j * std::exp(-t / mu0) / mu0 * (tau / nt);
    }
    return (1 - omega) * (1 - std::exp(-tau / mu0)) * t_layer + scattered;
}

TEST_F(MicrowaveScatteringTest, RadiometerFirstOrderFormOverABlackGround) {
    const float cosine = 0.8f, layer_tau = 0.05f, omega = 0.1f, t_layer = 300.0f;
    const PhaseTables table = test_tables::make_tables(4, 32, 16, test_tables::isotropic);
    layer_scene(cosine, true);
    const std::vector<float> film = sim->simulate_microwave(
        *scene, run_params({trunk_surface(0.0f, true), vegetation(layer_tau, omega, t_layer, &table)}, {0, 1}, 2,
                           256, 20));
    const double expected = passive_first_order(layer_tau, omega, t_layer, cosine);
    // Zeroth order alone, to show that the scattered part is what is measured.
    const double zeroth = (1 - omega) * (1 - std::exp(-layer_tau / cosine)) * t_layer;
    for (int c = 0; c < 2; ++c) {
        const Estimate e = estimate(film, 2, c);
        // Orders above the first add about omega (1 - e) of the scattered part.
        EXPECT_NEAR(e.mean, expected, 4.0 * e.error + 0.03 * (expected - zeroth)) << "channel " << c;
        EXPECT_LT(4.0 * e.error, 0.2 * (expected - zeroth)) << "channel " << c;
    }
}

// An isotropic table that keeps polarisation in the scattering plane, over soil seen at nadir: H
// and V agree within their errors. (The identity in the H, V frames of the table would not do:
// at nadir it keeps an arbitrary azimuth's H apart from its V.)
TEST_F(MicrowaveScatteringTest, NadirRadiometerSeesEqualHAndV) {
    const PhaseTables table = test_tables::make_tables(8, 32, 32, test_tables::scattering_plane_isotropic);
    layer_scene(1.0f, true);
    const std::vector<float> film = sim->simulate_microwave(
        *scene, run_params({soil_material(kSoils[0]), vegetation(0.5f, 0.5f, 290.0f, &table)}, {0, 1}, 2, 64, 30));
    std::vector<float> difference;
    for (std::size_t i = 0; i < film.size(); i += 2)
        difference.push_back(film[i] - film[i + 1]);
    const Estimate d = estimate(difference, 1, 0);
    EXPECT_NEAR(d.mean, 0.0, 4.0 * d.error + 1e-3);
}

// Henyey-Greenstein g = 0.8 against isotropic, same albedo: the two-stream estimate of the
// extra diffuse transmission, omega (1 - gamma) (beta_iso - beta_hg) with beta the table's
// backward fraction at the incidence, within 25 %; the backscatter falls by the ratio of the
// tables' backward entries (first order, exact in expectation).
TEST_F(MicrowaveScatteringTest, AForwardPeakedTableTransmitsMoreAndBackscattersLess) {
    const float layer_tau = 0.3f, omega = 0.5f, t_ground = 1000.0f;
    const int n_cti = 8, n_cts = 64, n_dphi = 32;
    const PhaseTables iso = test_tables::make_tables(n_cti, n_cts, n_dphi, test_tables::isotropic);
    const PhaseTables hg = test_tables::make_tables(n_cti, n_cts, n_dphi, test_tables::henyey_greenstein(0.8));
    // The backward fraction at the top incidence bin (nadir), from the table as stored.
    const auto backward = [&](const PhaseTables& t) {
        double back = 0.0, all = 0.0;
        const std::size_t i = n_cti - 1;
        for (int k = 0; k < n_cts; ++k)
            for (int l = 0; l < n_dphi; ++l) {
                const double m00 = t.mueller[16 * ((i * n_cts + std::size_t(k)) * n_dphi + std::size_t(l))];
                all += m00;
                if (k < n_cts / 2)
                    back += m00;
            }
        return back / all;
    };
    layer_scene(1.0f, true);
    const auto transmitted = [&](const PhaseTables& t) {
        const std::vector<float> film = sim->simulate_microwave(
            *scene,
            run_params({trunk_surface(t_ground, true), vegetation(layer_tau, omega, 0.0f, &t)}, {0, 1}, 1, 64, 30));
        const Estimate e = estimate(film, 1, 0);
        return Estimate{e.mean / t_ground, e.error / t_ground};
    };
    const Estimate t_iso = transmitted(iso), t_hg = transmitted(hg);
    const double gamma = std::exp(-double(layer_tau));
    const double predicted = omega * (1 - gamma) * (backward(iso) - backward(hg));
    ASSERT_GT(predicted, 0.05);
    EXPECT_NEAR(t_hg.mean - t_iso.mean, predicted, 0.25 * predicted + 4.0 * std::hypot(t_iso.error, t_hg.error));

    const auto backscatter = [&](const PhaseTables& t) {
        const std::vector<float> film = sim->simulate_active_microwave(
            *scene, run_params({trunk_surface(0.0f, true), vegetation(layer_tau, omega, 0.0f, &t)}, {0, 1}, 4, 64, 1));
        return estimate(film, 4, 0);
    };
    const Estimate b_iso = backscatter(iso), b_hg = backscatter(hg);
    // Backward entry at nadir incidence: the scattered bin at mu_s = -1, any azimuth.
    const double ratio = hg.mueller[16 * ((std::size_t(n_cti - 1) * n_cts) * n_dphi)] /
                         iso.mueller[16 * ((std::size_t(n_cti - 1) * n_cts) * n_dphi)];
    ASSERT_LT(ratio, 0.1);
    EXPECT_NEAR(b_hg.mean / b_iso.mean, ratio, 4.0 * (b_hg.error / b_hg.mean + b_iso.error / b_iso.mean) * ratio);
}

// The third Stokes parameter follows the table: a table that couples Q and U turns the soil's
// polarised emission partly into U, and the opposite coupling gives the opposite U from the same
// paths (the cumulative tables, and so every draw, are the same), with H and V unchanged.
TEST_F(MicrowaveScatteringTest, TheThirdStokesParameterFollowsTheTable) {
    const auto coupled = [](double sign) {
        return [sign](double mu_i, double mu_s, double dphi, double m[16]) {
            test_tables::isotropic(mu_i, mu_s, dphi, m);
            m[6] = m[9] = 0.3 * sign; // Q -> U and U -> Q
        };
    };
    std::vector<float> films[2];
    for (int k = 0; k < 2; ++k) {
        const PhaseTables table = test_tables::make_tables(4, 16, 16, coupled(k == 0 ? 1.0 : -1.0));
        layer_scene(0.7f, true); // a fresh simulator: the pixels' generators start alike
        films[k] = sim->simulate_microwave(
            *scene, run_params({soil_material(kSoils[0]), vegetation(0.6f, 0.6f, 290.0f, &table)}, {0, 1}, 4, 64, 20));
    }
    const Estimate u = estimate(films[0], 4, 2);
    EXPECT_GT(std::fabs(u.mean), 4.0 * u.error);
    for (std::size_t i = 0; i < films[0].size(); ++i) {
        const float expected = i % 4 == 2 ? -films[1][i] : films[1][i];
        EXPECT_NEAR(films[0][i], expected, 1e-4 * (std::fabs(expected) + 1.0f)) << "value " << i;
    }
}

// Isotropic in the half of directions that turn back, nothing in the half that goes on: a
// trunk table equal to the identity once its two halves are added.
void back_half_isotropic(double mu_i, double mu_s, double dphi, double m[16]) {
    test_tables::isotropic(mu_i, mu_s, dphi, m);
    for (int c = 0; c < 16; ++c)
        m[c] = mu_s < 0.0 ? m[c] : 0.0;
}

// A trunk wall with an isotropic table: the radiometer sees its emission plus its reflectivity
// times the mean sky over the half of directions in front of the wall (where |d_z| is uniform),
// and a radar gets mu r (M toward it + M of its mirror image) back, 2 mu r for the identity,
// exactly. A table with its forward half moved onto its back half is the same trunk.
TEST_F(MicrowaveScatteringTest, ATrunkTableSpreadsTheTrunksReflection) {
    Mesh wall{{{-50, -1, -50}, {50, -1, -50}, {50, -1, 50}, {-50, -1, 50}}, {}, {{0, 1, 2}, {0, 2, 3}}};
    make_mw_scene({{wall, 0}}, 0.6f, false, 16, 16);
    make_simulator();
    const float cosine = 0.8f; // to the wall's normal
    float row[4];
    const float values[7] = {0.2f, 6.0f, 0.5f, 291.0f, 0.0f, 0.0f, 1.0f};
    microwave::evaluate_trunk(frequency, values, &cosine, 1, row);
    const float atm_tau = 0.3f;
    double sky = 0.0;
    for (int i = 0; i < 2000; ++i) {
        const double mu = std::max((i + 0.5) / 2000.0, 0.01), t = std::exp(-atm_tau / mu);
        sky += (air_temperature * (1 - t) + kBackground * t) / 2000.0;
    }
    const double t0 = std::exp(-atm_tau / 0.6);

    for (const bool folded : {false, true}) {
        const test_tables::MatrixOf matrix =
            folded ? test_tables::MatrixOf(back_half_isotropic) : test_tables::isotropic;
        const PhaseTables table = test_tables::make_tables(4, 32, 16, matrix);
        mw::MwMaterialParams trunk = trunk_surface(291.0f, false);
        set_table(trunk, table);
        tau = atm_tau;
        const std::vector<float> film = sim->simulate_microwave(*scene, run_params({trunk}, {0}, 2, 16, 4));
        for (int c = 0; c < 2; ++c) {
            const Estimate e = estimate(film, 2, c);
            const double expected = (row[c] + row[2 + c] * sky) * t0 + air_temperature * (1 - t0);
            EXPECT_NEAR(e.mean, expected, 4.0 * e.error + 1e-4 * expected) << "folded " << folded << ", channel " << c;
        }

        tau = 0.0f;
        const std::vector<float> radar = sim->simulate_active_microwave(*scene, run_params({trunk}, {0}, 4, 1, 1));
        for (std::size_t i = 0; i < radar.size(); i += 4) {
            EXPECT_NEAR(radar[i], 2 * 0.6 * row[2], 1e-5 * row[2]) << "folded " << folded;
            EXPECT_EQ(radar[i + 1], 0.0f);
            EXPECT_EQ(radar[i + 2], 0.0f);
            EXPECT_NEAR(radar[i + 3], 2 * 0.6 * row[3], 1e-5 * row[3]) << "folded " << folded;
        }
    }
}

} // namespace
} // namespace dorv::optix_test
