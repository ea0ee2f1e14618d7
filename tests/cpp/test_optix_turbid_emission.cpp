// What the leaves of a turbid medium emit in camera images (raygen_backward's turbid program on
// the stand-in's emulator): thermal radiance from their instance's thermal state, and
// fluorescence from its spectrum and source fields, against closed forms for a leaf slab.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/camera_paths.h"
#include "common/turbid_sources.h"
#include "optix/device/host_programs.h"
#include "optix_device_fixture.h"

namespace dorv::optix_test {
namespace {

constexpr int kBands = 2;
constexpr int kWidth = 16, kHeight = 8;
constexpr float kWavelengths[kBands] = {10000.0f, 11500.0f}; // nm
constexpr int kInstances = 2; // the ground (0) and the slab (1)

// A slab of leaves over [-20, 20]^2 x [0.5, 0.5 + thickness] above a ground at z = 0, seen by
// an orthographic camera whose rays descend at `view_zenith` degrees toward +y and cross the
// slab around (2, 2). Materials: 0 ground (black and cold), 1 the slab's boundary and leaves:
// two-sided, scattering per `leaf_rows` (front and back reflectance, transmittance, the same
// per band), or with a `material_emissivity` a black diffuse leaf of that emissivity (1).
struct Slab {
    float density = 40.0f;
    float thickness = 1.0f;
    int leaf_angle_type = 0; // spherical: G = 1/2 in every direction
    float view_zenith = 0.0f;
    float sun_zenith = 0.0f; // degrees; NaN: no sun
    float leaf_rows[3] = {0.0f, 0.0f, 0.0f};
    bool thermal = true;
    float material_temperatures[3] = {0.0f, 0.0f, 0.0f}; // the leaf material's scalars 2 to 4
    float material_emissivity = 0.0f; // in thermal mode a diffuse row is emissivity and 1 - reflectance
};

void build_slab(SceneManager& s, const Slab& slab) {
    const Mesh cube = unit_cube();
    const float ground[12] = {40, 0, 0, -20, 0, 40, 0, -20, 0, 0, 1, -1}; // top face at z = 0
    s.add_instance(add(s, cube, 0), ground);
    const float box[12] = {40, 0, 0, -20, 0, 40, 0, -20, 0, 0, slab.thickness, 0.5f};
    s.add_instance(add(s, cube, 1), box);
    s.set_num_bands(kBands);
    // Ground row: emissivity 1 in thermal mode (reflecting nothing), reflectance 0 otherwise;
    // then the leaf rows, and a sun spectrum.
    const float ground_row = slab.thermal ? 1.0f : 0.0f;
    std::vector<float> spectra = {ground_row, ground_row};
    // In thermal mode a two-sided leaf's row 0 is the emissivity of both sides, and each reflects
    // 1 - e - T: leaves that scatter as leaf_rows say have e = 1 - R - T.
    float rows[3] = {slab.leaf_rows[0], slab.leaf_rows[1], slab.leaf_rows[2]};
    if (slab.thermal) rows[0] = 1.0f - slab.leaf_rows[0] - slab.leaf_rows[2];
    for (float row : rows) spectra.insert(spectra.end(), {row, row});
    const int sun_offset = static_cast<int>(spectra.size());
    spectra.insert(spectra.end(), {1.0f, 1.0f});
    const int emissivity_offset = static_cast<int>(spectra.size()); // a row for a leaf material
    spectra.insert(spectra.end(), {slab.material_emissivity, slab.material_emissivity});
    s.upload_spectral_params(spectra);
    s.add_material(MaterialType::Diffuse, 0);
    const int leaves = slab.material_emissivity > 0.0f ? s.add_material(MaterialType::Diffuse, emissivity_offset)
                                                       : s.add_material(MaterialType::DiffuseTransmitting, 2);
    MaterialData& leaf = s.material(leaves);
    leaf.scalar_params[0] = slab.leaf_rows[0];
    leaf.scalar_params[1] = slab.leaf_rows[2];
    for (int k = 0; k < 3; ++k) leaf.scalar_params[2 + k] = slab.material_temperatures[k];
    if (slab.sun_zenith == slab.sun_zenith) {
        const float z = slab.sun_zenith * float(kPi) / 180.0f;
        s.set_emitter(EmitterType::Directional, {0.0f, -std::sin(z), std::cos(z)}, sun_offset);
    }
    s.set_optical_turbid_media({slab.density}, {slab.leaf_angle_type}, {0}, {0.05f}, {-1, 0});
    if (slab.thermal) s.set_thermal_mode(true, {kWavelengths[0], kWavelengths[1]});
    else s.set_sif_only_mode(true);
    const float v = slab.view_zenith * float(kPi) / 180.0f, c = std::cos(v), sn = std::sin(v);
    // The camera's -z axis is the view (0, sin v, -cos v); from z = 10 it reaches the slab top
    // 9.5 - thickness lower, so it starts that far back in y.
    const float back = (9.5f - slab.thickness) * std::tan(v);
    SensorData sensor;
    sensor.width = kWidth;
    sensor.height = kHeight;
    const float m[16] = {1, 0, 0, 2, 0, c, -sn, 2 - back, 0, sn, c, 10, 0, 0, 0, 1};
    std::copy(m, m + 16, sensor.camera_to_world);
    sensor.ortho_width = 3.0f;
    sensor.ortho_height = 1.5f;
    s.set_sensor(sensor);
}

double black_body(int band, double temperature) {
    const double lambda = double(kWavelengths[band]) * 1e-9;
    return optics::planck_radiance(lambda, std::pow(lambda, 5), temperature);
}

struct Stats {
    double mean[kBands] = {};
    double standard_error[kBands] = {};
};

// Per band, the image mean and its standard error from the spread of the pixels.
Stats stats_of(const std::vector<float>& image) {
    Stats out;
    const std::size_t pixels = image.size() / kBands;
    for (int b = 0; b < kBands; ++b) {
        double sum = 0.0, squares = 0.0;
        for (std::size_t p = 0; p < pixels; ++p) {
            const double v = image[p * kBands + std::size_t(b)];
            sum += v;
            squares += v * v;
        }
        out.mean[b] = sum / double(pixels);
        const double variance = std::max(0.0, squares / double(pixels) - out.mean[b] * out.mean[b]);
        out.standard_error[b] = std::sqrt(variance / double(pixels - 1));
    }
    return out;
}

class TurbidEmissionTest : public DeviceProgramTest {
protected:
    // The image of the turbid camera program; `extra` sets per-instance data after the build.
    template <class Extra>
    std::vector<float> render(const Slab& slab, const Extra& extra, int spp = 16, int max_depth = 4) {
        scene = std::make_unique<SceneManager>(*context);
        build_slab(*scene, slab);
        scene->build();
        extra(*scene);
        return real_program_image(*scene, spp, max_depth);
    }
};

// ---- thermal ------------------------------------------------------------------------------------

struct ThermalCase {
    const char* name;
    Slab slab;
    bool instance_state; // else the leaf material's temperatures and emissivity
};

class ThermalSlab : public TurbidEmissionTest, public testing::WithParamInterface<ThermalCase> {};

// A slab of black leaves at one temperature T and emissivity e shines e B(T) (1 - exp(-LAI G / mu))
// over a cold black ground: all of e B(T) once it is optically thick.
TEST_P(ThermalSlab, ShinesAsABlackBodyTimesItsLeafCover) {
    const ThermalCase& c = GetParam();
    constexpr float kTemperature = 303.0f, kEmissivity = 0.93f;
    constexpr int kSpp = 64;
    const std::vector<float> image = render(
        c.slab,
        [&](SceneManager& s) {
            if (c.instance_state)
                s.set_instance_turbid_thermal_state({0.0f, kTemperature}, {0.0f, kTemperature}, {0.0f, 0.5f},
                                                    {0.0f, kEmissivity});
        },
        kSpp);
    const float temperature = c.instance_state ? kTemperature : c.slab.material_temperatures[0];
    const float emissivity = c.instance_state ? kEmissivity : c.slab.material_emissivity;
    const double mu = std::cos(double(c.slab.view_zenith) * kPi / 180.0);
    const double g = scene->turbid_media.at(0).g_function[int(std::lround(c.slab.view_zenith))];
    const double cover = 1.0 - std::exp(-double(c.slab.density) * c.slab.thickness * g / mu);
    const Stats got = stats_of(image);
    for (int b = 0; b < kBands; ++b) {
        const double full = emissivity * black_body(b, temperature);
        // Each path meets a leaf or not: a binomial fraction of all paths.
        const double paths = double(image.size() / kBands) * kSpp;
        const double tolerance = 4.0 * full * std::sqrt(cover * (1.0 - cover) / paths) + 2e-5 * full;
        EXPECT_NEAR(got.mean[b], cover * full, tolerance) << "band " << b;
    }
}

Slab thin_slab(float view_zenith, int leaf_angle_type) {
    Slab slab;
    slab.density = 0.7f;
    slab.view_zenith = view_zenith;
    slab.leaf_angle_type = leaf_angle_type;
    return slab;
}

Slab material_slab() {
    Slab slab;
    slab.material_temperatures[0] = 296.0f;
    slab.material_emissivity = 1.0f;
    return slab;
}

INSTANTIATE_TEST_SUITE_P(Leaves, ThermalSlab,
                         testing::Values(ThermalCase{"thick", Slab{}, true}, ThermalCase{"thin", thin_slab(0.0f, 0), true},
                                         ThermalCase{"thin_oblique_planophile", thin_slab(60.0f, 1), true},
                                         ThermalCase{"thick_without_thermal_state", material_slab(), false}),
                         [](const testing::TestParamInfo<ThermalCase>& info) { return std::string(info.param.name); });

// ---- sunlit and shaded leaves -----------------------------------------------------------------

struct SunCase {
    const char* name;
    float sun_zenith; // NaN: no sun
    double sunlit;    // mean sunlit probability of the leaves seen
};

class SunlitLeaves : public TurbidEmissionTest, public testing::WithParamInterface<SunCase> {};

// Seen straight down, the leaves of a thick slab that a camera ray meets at depth s see the
// sun through exp(-k s / mu_sun) of leaves, so on average a fraction 1 / (1 + 1 / mu_sun) of
// them is sunlit (G is the same both ways). Without a sun, the instance's sunlit fraction holds.
// The thermal image blends the two temperatures' black bodies by it, the fluorescence image
// gives that share of the direct part.
TEST_P(SunlitLeaves, EmitByTheirShareOfSunlight) {
    const SunCase& c = GetParam();
    constexpr float kSunlit = 318.0f, kShaded = 291.0f, kEmissivity = 0.9f, kFraction = 0.3f, kDirect = 2.0f;
    Slab slab;
    slab.density = 20.0f;
    slab.sun_zenith = c.sun_zenith;
    auto state = [&](SceneManager& s) {
        s.set_instance_turbid_thermal_state({0.0f, kSunlit}, {0.0f, kShaded}, {0.0f, kFraction}, {0.0f, kEmissivity});
    };
    const Stats thermal = stats_of(render(slab, state, 32));
    slab.thermal = false;
    const Stats fluorescence = stats_of(render(slab, [&](SceneManager& s) {
        state(s);
        const std::size_t n = kBands * 2;
        s.set_instance_sif_source_fields(std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f),
                                         std::vector<float>(n, 0.0f), std::vector<float>(n, kDirect),
                                         {-20, -20, -1, -20, -20, 0.5f}, {20, 20, 0, 20, 20, 1.5f}, {1, 1, 1, 1, 1, 1},
                                         kBands, 1, 1, 1);
    }, 32));
    for (int b = 0; b < kBands; ++b) {
        const double lit = kEmissivity * black_body(b, kSunlit), shaded = kEmissivity * black_body(b, kShaded);
        EXPECT_NEAR(thermal.mean[b], c.sunlit * lit + (1.0 - c.sunlit) * shaded,
                    4.0 * thermal.standard_error[b] + 1e-5 * lit)
            << "band " << b;
        EXPECT_NEAR(fluorescence.mean[b], c.sunlit * kDirect, 4.0 * fluorescence.standard_error[b] + 1e-5)
            << "band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Sun, SunlitLeaves,
                         testing::Values(SunCase{"zenith", 0.0f, 0.5}, SunCase{"at_60_degrees", 60.0f, 1.0 / 3.0},
                                         SunCase{"none", std::nanf(""), 0.3}),
                         [](const testing::TestParamInfo<SunCase>& info) { return std::string(info.param.name); });

// ---- fluorescence -------------------------------------------------------------------------------

// Source fields of the two instances, zero but for one part.
struct SourceFields {
    std::vector<float> spatial, orientation, joint, direct;
    int cells, theta_bins, phi_bins;
    SourceFields(int cells_, int theta_, int phi_)
        : spatial(std::size_t(kBands * kInstances * cells_)),
          orientation(std::size_t(kBands * kInstances * theta_ * phi_)),
          joint(std::size_t(kBands * kInstances * cells_ * theta_ * phi_)), direct(joint.size()), cells(cells_),
          theta_bins(theta_), phi_bins(phi_) {}
    // The slab's field box, x in [-2, 6] and z in [0.5, 1.5], split into nx by nz cells (the
    // leaves beyond it take the end cells); the ground's one cell.
    void set(SceneManager& s, int nx, int nz = 1) const {
        s.set_instance_sif_source_fields(spatial, orientation, joint, direct, {-20, -20, -1, -2, -20, 0.5f},
                                         {20, 20, 0, 6, 20, 1.5f}, {1, 1, 1, nx, 1, nz}, kBands, cells, theta_bins,
                                         phi_bins);
    }
};

enum class Part { Spatial, Orientation, Joint };

class ConstantSourceField : public TurbidEmissionTest, public testing::WithParamInterface<Part> {};

// A field that is the same in every cell and direction bin, in any one part, renders the image
// of the per-instance spectra, through leaves that scatter as well as emit.
TEST_P(ConstantSourceField, RendersThePerInstanceSpectraImage) {
    Slab slab;
    slab.density = 1.5f;
    slab.thermal = false;
    slab.leaf_rows[0] = slab.leaf_rows[1] = 0.4f;
    slab.leaf_rows[2] = 0.3f;
    slab.view_zenith = 30.0f;
    const std::vector<float> spectra = {0.0f, 1.5f, 0.0f, 0.75f}; // band-major: [band][instance]
    const std::vector<float> want = render(slab, [&](SceneManager& s) { s.set_instance_sif_spectra(spectra, kBands); });
    SourceFields fields(3, 2, 3);
    std::vector<float>& part = GetParam() == Part::Spatial       ? fields.spatial
                               : GetParam() == Part::Orientation ? fields.orientation
                                                                 : fields.joint;
    const std::size_t per_band = part.size() / kBands, per_instance = per_band / 2;
    for (int b = 0; b < kBands; ++b)
        std::fill_n(part.begin() + std::ptrdiff_t(b * per_band + per_instance), per_instance, spectra[b * 2 + 1]);
    const std::vector<float> got = render(slab, [&](SceneManager& s) { fields.set(s, 3); });
    const Stats mean = stats_of(want);
    EXPECT_GT(mean.mean[0], 0.1) << "the slab shows";
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-6f * std::fabs(want[i]) + 1e-7f) << "element " << i;
}

INSTANTIATE_TEST_SUITE_P(Parts, ConstantSourceField, testing::Values(Part::Spatial, Part::Orientation, Part::Joint),
                         [](const testing::TestParamInfo<Part>& info) {
                             return std::string(info.param == Part::Spatial       ? "spatial"
                                                : info.param == Part::Orientation ? "orientation"
                                                                                  : "joint");
                         });

// Each value of the fields names its band, instance, cell and direction bin, so a thick slab of
// black leaves shows the value of the seen leaves' cell (left or right half of the box's top
// half: cell 2 or 3 of its 2 x 1 x 2 grid) and of the direction toward a camera looking 60
// degrees off nadir toward +y: zenith bin 0 of 2, azimuth 270 degrees, bin 3 of 4. Every part
// reads its own layout.
TEST_F(TurbidEmissionTest, SourceFieldLookupFollowsTheWrittenIndexOrder) {
    Slab slab;
    slab.thermal = false;
    slab.view_zenith = 60.0f;
    slab.density = 200.0f;
    constexpr int kCells = 5, kTheta = 2, kPhi = 4; // the slab's grid is 2 x 1 x 2
    auto code = [](int b, int i, int cell, int bin) { return float(1000 * (b + 1) + 100 * i + 10 * cell + bin); };
    SourceFields fields(kCells, kTheta, kPhi);
    for (int b = 0; b < kBands; ++b)
        for (int i = 0; i < 2; ++i)
            for (int cell = 0; cell < kCells; ++cell) {
                const std::size_t row = std::size_t(b * 2 + i);
                fields.spatial[row * kCells + std::size_t(cell)] = code(b, i, cell, 0);
                for (int bin = 0; bin < kTheta * kPhi; ++bin) {
                    fields.orientation[row * kTheta * kPhi + std::size_t(bin)] = code(b, i, 0, bin);
                    fields.direct[(row * kCells + std::size_t(cell)) * kTheta * kPhi + std::size_t(bin)] = 0.0f;
                    fields.joint[(row * kCells + std::size_t(cell)) * kTheta * kPhi + std::size_t(bin)] =
                        code(b, i, cell, bin);
                }
            }
    const std::vector<float> image = render(slab, [&](SceneManager& s) { fields.set(s, 2, 2); });
    // Columns 0 to 6 see x < 1.82 (x < 2), columns 9 to 15 x > 2.18; the leaves seen lie near
    // the top, z > 1.
    constexpr int kBin = 3;
    for (int y = 0; y < kHeight; ++y)
        for (int x : {0, 6, 9, 15})
            for (int b = 0; b < kBands; ++b) {
                const int cell = x < 8 ? 2 : 3;
                const float want = code(b, 1, cell, 0) + code(b, 1, 0, kBin) + code(b, 1, cell, kBin);
                EXPECT_FLOAT_EQ(image[(std::size_t(y) * kWidth + std::size_t(x)) * kBands + std::size_t(b)], want)
                    << "pixel " << x << ", " << y << " band " << b;
            }
    EXPECT_EQ(optics::source_direction_bin(float3{0.0f, -0.866f, 0.5f}, kTheta, kPhi), kBin);
}

// ---- refusals ---------------------------------------------------------------------------------

// Values with no meaning as a leaf's emission are refused, and nothing changes.
TEST_F(TurbidEmissionTest, ThermalStateRefusesValuesWithoutMeaning) {
    scene = std::make_unique<SceneManager>(*context);
    build_slab(*scene, Slab{});
    scene->set_instance_turbid_thermal_state({300, 300}, {290, 290}, {0.5f, 0.5f}, {1, 1});
    const float nan = std::nanf("");
    struct Bad {
        std::vector<float> sunlit, shaded, fraction, emissivity;
        const char* message;
    };
    const Bad cases[] = {
        {{300, nan}, {290, 290}, {0.5f, 0.5f}, {1, 1}, "temperatures must be finite and >= 0 K"},
        {{300, 300}, {290, -1}, {0.5f, 0.5f}, {1, 1}, "temperatures must be finite and >= 0 K"},
        {{300, INFINITY}, {290, 290}, {0.5f, 0.5f}, {1, 1}, "temperatures must be finite and >= 0 K"},
        {{300, 300}, {290, 290}, {0.5f, 1.5f}, {1, 1}, "sunlit_fraction values must lie in [0, 1]"},
        {{300, 300}, {290, 290}, {0.5f, 0.5f}, {nan, 1}, "emissivity values must lie in [0, 1]"},
    };
    for (const Bad& bad : cases) {
        try {
            scene->set_instance_turbid_thermal_state(bad.sunlit, bad.shaded, bad.fraction, bad.emissivity);
            ADD_FAILURE() << "accepted: " << bad.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("set_instance_turbid_thermal_state: ") + bad.message);
        }
        EXPECT_NE(scene->get_scene_data().instance_turbid_emissivity, nullptr) << "the state set before is kept";
    }
}

// The leaves find their instance's data through the instance tables that a build in
// fluorescence (or thermal) mode makes, and read it with the scene's band count: a mode
// switched on after the build, or spectra of another band count, are refused, not left unread.
TEST_F(TurbidEmissionTest, FluorescenceTheLeavesCannotReadIsRefused) {
    struct Case {
        bool mode_after_build;
        std::vector<float> spectra;
        int bands;
        const char* message;
    };
    const Case cases[] = {
        {true, {0, 1, 0, 1}, kBands, "scene changed since build(); call build() again"},
        {false, {0, 1}, 1, "the turbid instances' fluorescence has 1 bands but the scene has 2"},
    };
    Slab slab;
    slab.thermal = false;
    for (const Case& c : cases) {
        scene = std::make_unique<SceneManager>(*context);
        build_slab(*scene, slab);
        scene->set_sif_only_mode(!c.mode_after_build);
        scene->build();
        scene->set_sif_only_mode(true);
        scene->set_instance_sif_spectra(c.spectra, c.bands);
        device_host::register_all_modules();
        use_real_ptx();
        try {
            make_simulator().simulate(*scene, 1, 2, {});
            ADD_FAILURE() << "rendered: " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        sim.reset();
    }
}

} // namespace
} // namespace dorv::optix_test
