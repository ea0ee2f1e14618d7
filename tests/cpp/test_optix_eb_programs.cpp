// The energy-balance and turbid-leaf device programs themselves (module raygen_eb_rrt, built
// as host C++) on the stand-in's emulator: the closed-form irradiances of plates under sun and
// sky, shading and transmission between infinite plates, and Beer's law in a turbid medium.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optix/device/host_programs.h"
#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Row-major 3x4: a rotation by theta about x, then a shift.
std::vector<float> rotation_about_x(double theta, float x = 0.0f, float z = 0.0f) {
    const auto c = static_cast<float>(std::cos(theta));
    const auto s = static_cast<float>(std::sin(theta));
    return {1, 0, 0, x, 0, c, -s, 0, 0, s, c, z};
}

class EnergyBalanceProgramsTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        // The real module's PTX beside the stand-in main modules; its programs run as host C++.
        std::filesystem::copy_file(std::string(DORV_PTX_DIR) + "/raygen_eb_rrt.ptx", ptx_dir + "/raygen_eb_rrt.ptx");
        device_host::register_module("raygen_eb_rrt");
    }

    // Unit quads, one instance per transform; one band, per-primitive tables. `material` may
    // change the one material before the build.
    SceneManager& plates(const std::vector<std::vector<float>>& transforms, int repetitions = 0,
                         const std::function<void(MaterialData&)>& material = {}) {
        scene = std::make_unique<SceneManager>(*context);
        add(*scene, unit_quad());
        for (const std::vector<float>& t : transforms)
            scene->add_instance(0, t.data());
        common_setup(*scene);
        if (material)
            material(scene->material(0));
        if (repetitions > 0)
            scene->set_repetitive(repetitions, 1.0f, 1.0f);
        scene->set_populate_primitive_soa(true);
        scene->build();
        make_simulator();
        return *scene;
    }

    // A unit cube of leaves: one medium of the given density and leaf angle type.
    SceneManager& leaf_cube(float density, int angle_type = 0) {
        scene = std::make_unique<SceneManager>(*context);
        add(*scene, unit_cube());
        scene->add_instance(0, 0.0f, 0.0f, 0.0f, 1.0f);
        common_setup(*scene);
        scene->set_optical_turbid_media({density}, {angle_type}, {0}, {0.05f}, {0});
        scene->build();
        make_simulator();
        return *scene;
    }

    // One leaf sample at the cube's centre, facing up, in medium 0 of instance 0 with no active
    // media, under a sun of 1000 W/m^2; params() points into these arrays.
    struct OneLeaf {
        float position[3] = {0.5f, 0.5f, 0.5f};
        float normal[3] = {0.0f, 0.0f, 1.0f};
        int medium = 0;
        int instance = 0;
        int offsets[2] = {0, 0};
        float sun = 1000.0f;
        float rho = 0.1f;
        float tau = 0.05f;

        TurbidLeafRRTParams params() const {
            TurbidLeafRRTParams p;
            p.positions = position;
            p.normals = normal;
            p.medium_ids = &medium;
            p.instance_ids = &instance;
            p.active_medium_offsets = offsets;
            p.n_samples = 1;
            p.n_bands = 1;
            p.rays_per_sample = 64;
            p.sun_irradiance = &sun;
            p.medium_reflectance = &rho;
            p.medium_back_reflectance = &rho;
            p.medium_transmittance = &tau;
            return p;
        }
    };

    static void common_setup(SceneManager& s) {
        s.set_num_bands(1);
        s.upload_spectral_params({0.5f, 1.0f});
        s.add_material(MaterialType::Diffuse, 0);
        s.set_emitter(EmitterType::Directional, {0.0f, 0.0f, -1.0f}, 1);
    }

    std::pair<std::vector<float>, std::vector<float>> single(const EnergyBalanceParams& p) {
        std::vector<float> top, bot;
        sim->run_energy_balance(*scene, p, top, bot);
        EXPECT_TRUE(standin::faults().empty()) << standin::faults().front();
        return {top, bot};
    }
};

// One band over two plates (four primitives) with split optics, depth 2: the sunlight that
// reaches a face and what the faces it sees scatter once. The vectors must outlive the run.
EnergyBalanceMultibandParams one_band(int samples, const float& sun, const std::vector<float>& reflectance,
                                      const std::vector<float>& back, const std::vector<float>& transmittance) {
    EnergyBalanceMultibandParams m{.n_bands = 1, .n_samples = samples, .max_depth = 2};
    m.sun_irradiance = &sun;
    m.sw_reflectance = reflectance.data();
    m.sw_back_reflectance = back.data();
    m.sw_transmittance = transmittance.data();
    m.num_sw_optics = 4;
    return m;
}

void expect_near_all(const std::vector<float>& values, std::size_t first, std::size_t count, double expected,
                     double rtol, const char* what) {
    for (std::size_t i = first; i < first + count; ++i)
        EXPECT_NEAR(values[i], expected, rtol * std::abs(expected) + 1e-30) << what << "[" << i << "]";
}

TEST_F(EnergyBalanceProgramsTest, LonePlatesUnderSunAndSky) {
    const double theta = 40.0 * kPi / 180.0;
    plates({rotation_about_x(0.0), rotation_about_x(theta, 5.0f)});
    EnergyBalanceParams p;
    p.n_samples = 16;
    p.sun_irradiance = 1000.0f;
    auto [top, bot] = single(p);
    ASSERT_EQ(top.size(), 4u);
    expect_near_all(top, 0, 2, 1000.0, 1e-6, "flat top");
    expect_near_all(top, 2, 2, 1000.0 * std::cos(theta), 1e-6, "tilted top");
    EXPECT_EQ(bot, std::vector<float>(4, 0.0f));
    // The simulator read the module through its directory: the PTX that nvcc made.
    std::ifstream file(std::string(DORV_PTX_DIR) + "/raygen_eb_rrt.ptx", std::ios::binary);
    const std::string ptx{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(standin::modules().back().ptx, ptx);

    // An oblique sun, and one from below (a long direction is a direction).
    p.sun_dir_x = static_cast<float>(std::sin(0.6));
    p.sun_dir_z = static_cast<float>(std::cos(0.6));
    p.sun_irradiance = 800.0f;
    std::tie(top, bot) = single(p);
    expect_near_all(top, 0, 2, 800.0 * std::cos(0.6), 1e-6, "oblique");
    p.sun_dir_x = 0.0f;
    p.sun_dir_z = -2.0f;
    std::tie(top, bot) = single(p);
    expect_near_all(bot, 0, 2, 800.0, 1e-6, "from below");
    EXPECT_EQ(top[0], 0.0f);

    // An isotropic sky of radiance L: pi L on the flat plate's top, nothing below it; the
    // tilted plate sees the sky fraction (1 + cos theta) / 2 from its top.
    const double radiance = 100.0;
    const int n = 2048;
    p = EnergyBalanceParams{};
    p.n_samples = n;
    p.sky_diffuse_radiance = static_cast<float>(radiance);
    std::tie(top, bot) = single(p);
    // Every sample sees the sky: the spread is only the rounding of the sums.
    expect_near_all(top, 0, 2, kPi * radiance, 1e-6, "sky on the flat top");
    EXPECT_EQ(bot[0], 0.0f);
    const double fraction = (1.0 + std::cos(theta)) / 2.0;
    const double sigma = kPi * radiance * std::sqrt(fraction * (1.0 - fraction) / n);
    for (std::size_t i = 2; i < 4; ++i)
        EXPECT_NEAR(top[i], kPi * radiance * fraction, 4.0 * sigma) << i;
}

// Every sample of a lone horizontal face sees the sun (E cos theta) and, along its path, the sky
// (pi L): the mean is E cos theta + pi L whatever the count, single band and multiband, and all
// that is left is the rounding of the sums. Float sums drifted by 2e-5 of it at 4,096 samples and
// by 1e-3 at 2^18.
TEST_F(EnergyBalanceProgramsTest, ALoneFaceReadsItsClosedFormAtAnySampleCount) {
    const double theta = 0.7, sun = 900.0, sky = 40.0;
    const double expected = sun * std::cos(theta) + kPi * sky;
    plates({rotation_about_x(0.0)});
    for (const int samples : {4096, (1 << 18) + 17}) {
        EnergyBalanceParams p;
        p.n_samples = samples;
        p.sun_irradiance = static_cast<float>(sun);
        p.sky_diffuse_radiance = static_cast<float>(sky);
        p.sun_dir_x = static_cast<float>(std::sin(theta));
        p.sun_dir_z = static_cast<float>(std::cos(theta));
        p.two_sided = false;
        const auto [top, bot] = single(p);
        expect_near_all(top, 0, 2, expected, 1e-5, "single band");

        const float sun_band = p.sun_irradiance, sky_band = p.sky_diffuse_radiance;
        EnergyBalanceMultibandParams m{.n_bands = 1, .n_samples = samples, .max_depth = 1};
        m.sun_irradiance = &sun_band;
        m.sky_diffuse_radiance = &sky_band;
        m.sun_dir_x = p.sun_dir_x;
        m.sun_dir_z = p.sun_dir_z;
        m.two_sided = false;
        std::vector<float> mb_top, mb_bot, sunlit;
        sim->run_energy_balance_multiband(*scene, m, mb_top, mb_bot, sunlit);
        expect_near_all(mb_top, 0, 2, expected, 1e-5, "multiband");
        expect_near_all(sunlit, 0, 2, 1.0, 1e-6, "sunlit fraction");
    }
}

TEST_F(EnergyBalanceProgramsTest, ShadingAndTransmissionBetweenInfinitePlates) {
    // A plate at z = 1 over one at z = 0 on a periodic tile: the upper one shades the lower one
    // whatever the sun's angle.
    plates({rotation_about_x(0.0), rotation_about_x(0.0, 0.0f, 1.0f)}, 1000);
    const float sun[3] = {0.4f, -0.3f, 0.8f};
    const double e = 1000.0 * 0.8 / std::sqrt(0.16 + 0.09 + 0.64);
    EnergyBalanceParams p;
    p.n_samples = 8;
    p.sun_irradiance = 1000.0f;
    p.sun_dir_x = sun[0];
    p.sun_dir_y = sun[1];
    p.sun_dir_z = sun[2];
    const auto [top, bot] = single(p);
    EXPECT_EQ(top[0], 0.0f);
    EXPECT_EQ(top[1], 0.0f);
    expect_near_all(top, 2, 2, e, 1e-6, "upper top");

    // A diffuse transmittance tau on the upper plate: tau E reaches the lower one, after one
    // vertex; with max_depth 1 no light scattered by another face counts.
    const float tau = 0.3f;
    const std::vector<float> none(4, 0.0f), transmittance{0.0f, 0.0f, tau, tau};
    const float sun_irradiance = 1000.0f;
    EnergyBalanceMultibandParams m = one_band(16, sun_irradiance, none, none, transmittance);
    m.sun_dir_x = sun[0];
    m.sun_dir_y = sun[1];
    m.sun_dir_z = sun[2];
    std::vector<float> mtop, mbot, sunlit;
    sim->run_energy_balance_multiband(*scene, m, mtop, mbot, sunlit);
    expect_near_all(mtop, 0, 2, tau * e, 1e-5, "transmitted");
    expect_near_all(mtop, 2, 2, e, 1e-6, "upper top");
    EXPECT_EQ(mbot, std::vector<float>(4, 0.0f));
    EXPECT_EQ(sunlit, (std::vector<float>{0.0f, 0.0f, 1.0f, 1.0f}));
    m.max_depth = 1;
    sim->run_energy_balance_multiband(*scene, m, mtop, mbot, sunlit);
    EXPECT_EQ(mtop[0], 0.0f);
    EXPECT_TRUE(standin::faults().empty());
}

// A ground moved under an occluder: runs refuse the scene until the refit, and after it sample
// from where the ground now lies, in its shadow.
TEST_F(EnergyBalanceProgramsTest, AMovedGroundIsSampledWhereTheRefitPutsIt) {
    plates({rotation_about_x(0.0, 5.0f), rotation_about_x(0.0, 0.0f, 1.0f)});
    EnergyBalanceParams p;
    p.n_samples = 8;
    p.sun_irradiance = 1000.0f;
    expect_near_all(single(p).first, 0, 4, 1000.0, 1e-6, "both plates in the sun");
    const std::vector<float> under = rotation_about_x(0.0);
    scene->update_instance_transform(0, under.data());
    std::vector<float> top, bot;
    EXPECT_EQ(message_of([&] { sim->run_energy_balance(*scene, p, top, bot); }),
              "instances moved since build(); call refit_ias() or build()");
    scene->refit_ias();
    top = single(p).first;
    EXPECT_EQ(top[0], 0.0f);
    EXPECT_EQ(top[1], 0.0f);
    expect_near_all(top, 2, 2, 1000.0, 1e-6, "occluder top");
    EXPECT_FLOAT_EQ(scene->scene_bounds().x_max, 1.0f) << "the box follows the ground";
}

TEST_F(EnergyBalanceProgramsTest, LongwaveSkyAndEmission) {
    // The lower plate's top sees only the upper plate's bottom, which emits eps sigma T^4; the
    // upper plate's top sees the longwave sky.
    plates({rotation_about_x(0.0), rotation_about_x(0.0, 0.0f, 1.0f)}, 1000);
    scene->set_primitive_temperatures({280.0f, 280.0f, 300.0f, 300.0f});
    EnergyBalanceParams p;
    p.band_type = 1;
    p.n_samples = 8;
    p.sky_lw_radiance = 90.0f;
    p.sky_diffuse_radiance = 1e6f; // the shortwave sky plays no part
    const auto [top, bot] = single(p);
    const double emitted = 0.97 * 5.670374419e-8 * std::pow(300.0, 4);
    expect_near_all(top, 0, 2, emitted, 1e-5, "lower top");
    expect_near_all(top, 2, 2, kPi * 90.0, 1e-5, "upper top");
    expect_near_all(bot, 2, 2, 0.97 * 5.670374419e-8 * std::pow(280.0, 4), 1e-5, "upper bottom");
}

TEST_F(EnergyBalanceProgramsTest, LongwaveTakesTheMaterialsTemperatures) {
    // Three plates at z = 0, 1, 2 on a periodic tile and no per-primitive temperatures: the lower
    // plate's top sees the middle plate's bottom, the middle one's top the upper one's bottom.
    const auto emitted = [](double kelvin) { return 0.97 * 5.670374419e-8 * std::pow(kelvin, 4); };
    const std::vector<std::vector<float>> stack = {rotation_about_x(0.0), rotation_about_x(0.0, 0.0f, 1.0f),
                                                   rotation_about_x(0.0, 0.0f, 2.0f)};
    EnergyBalanceParams p;
    p.band_type = 1;
    p.n_samples = 8;

    // No temperature anywhere: refused, rather than every face at 0 K.
    plates(stack, 1000);
    EXPECT_EQ(message_of([&] { single(p); }),
              "run_energy_balance: a longwave run (band_type 1) needs temperatures: set per-primitive temperatures, "
              "or give a material a temperature");

    // One temperature for the material: eps sigma T^4 = 445.5 W/m^2 at 300 K.
    plates(stack, 1000, [](MaterialData& m) { m.scalar_params[2] = 300.0f; });
    auto [top, bot] = single(p);
    expect_near_all(top, 0, 4, emitted(300.0), 1e-5, "single temperature");
    EXPECT_NEAR(top[0], 445.5, 0.1);

    // Sunlit and shaded temperatures, chosen by the sun test at the struck point as in thermal
    // images: the middle plate is in the upper one's shade, the upper one in the sun.
    plates(stack, 1000, [](MaterialData& m) {
        m.scalar_params[3] = 320.0f;
        m.scalar_params[4] = 290.0f;
    });
    std::tie(top, bot) = single(p);
    expect_near_all(top, 0, 2, emitted(290.0), 1e-5, "shaded middle plate");
    expect_near_all(top, 2, 2, emitted(320.0), 1e-5, "sunlit upper plate");

    // A temperature that is no temperature is refused naming it, with the other backends' text
    // and ValueError; so is one whose sigma T^4 / pi passes 2^-32 of float32's range (1.8e32 at
    // 1e10 K), rather than sums of inf.
    const std::string rule = "; a material's temperatures (scalar_params[2] to [4], K) must be finite and at least 0 K";
    plates(stack, 1000, [](MaterialData& m) { m.scalar_params[2] = INFINITY; });
    EXPECT_EQ(message_of([&] { single(p); }), "run_energy_balance: scalar_params[2] of material 0 is inf" + rule);
    EXPECT_THROW(single(p), std::invalid_argument);
    plates(stack, 1000, [](MaterialData& m) {
        m.scalar_params[3] = NAN;
        m.scalar_params[4] = 290.0f;
    });
    EXPECT_EQ(message_of([&] { single(p); }), "run_energy_balance: scalar_params[3] of material 0 is nan" + rule);
    plates(stack, 1000, [](MaterialData& m) { m.scalar_params[2] = 1e10f; });
    EXPECT_EQ(message_of([&] { single(p); }).substr(0, 85),
              "run_energy_balance: scalar_params[2] of material 0: a black body at 1e+10 K emits 1.8");
}

TEST_F(EnergyBalanceProgramsTest, MirroredInstancesKeepTheWindingsFront) {
    // A wide ground (front reflectance 0.6, back 0.1) under a small plate, sun at the zenith.
    // The ground's transform diag(1, 1, -1) leaves its world triangles and their winding as
    // they are, so its upper side stays the front and the plate's bottom irradiance stays
    // 0.6 x 1000, less the little of its view that its own shadow takes.
    const float sun = 1000.0f;
    const std::vector<float> reflectance{0.6f, 0.6f, 0.0f, 0.0f}, back{0.1f, 0.1f, 0.0f, 0.0f}, none(4, 0.0f);
    constexpr int kSamples = 4096;
    std::vector<float> bottoms;
    for (const float mirror : {1.0f, -1.0f}) {
        plates({{200, 0, 0, -100, 0, 200, 0, -100, 0, 0, mirror, 0}, {0.2f, 0, 0, -0.1f, 0, 0.2f, 0, -0.1f, 0, 0, 1, 1}});
        const EnergyBalanceMultibandParams m = one_band(kSamples, sun, reflectance, back, none);
        std::vector<float> top, bot, sunlit;
        sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
        ASSERT_EQ(bot.size(), 4u);
        EXPECT_NEAR(top[0], 1000.0, 0.5) << "ground top, mirror " << mirror;
        // The shadow, 0.2 m square 1 m below, takes about 0.04 / pi of the view: each sample sees
        // it or sunlit ground, so 4 standard errors stay well under the 7.6 W/m^2 it takes.
        const double shaded = 0.04 / kPi;
        EXPECT_NEAR(bot[2], 600.0 * (1.0 - shaded), 4.0 * 600.0 * std::sqrt(shaded * (1.0 - shaded) / kSamples))
            << "mirror " << mirror;
        bottoms.push_back(bot[2]);
    }
    EXPECT_NEAR(bottoms[1], bottoms[0], 1e-4 * bottoms[0]);
    EXPECT_TRUE(standin::faults().empty());
}

// A sample at the centre of the unit cube of leaves, sun at the zenith, isotropic scattering
// of albedo w: each cosine-weighted ray from a face meets a leaf at s with density
// sigma e^(-sigma s) before the cube's wall, where the leaf sends w E e^(-sigma (1 - z)) / (4 pi)
// toward it, z = 1/2 + s d_z. One ray adds pi times that, so the face's irradiance is the mean
// of that, and its spread gives the estimate's standard error.
struct SingleScattering {
    double mean = 0.0, second_moment = 0.0;
    double standard_error(int rays) const { return std::sqrt((second_moment - mean * mean) / rays); }
};

SingleScattering single_scattering_at_the_centre(double sigma, double albedo, double sun, bool upward) {
    constexpr int kCos = 200, kAzimuth = 200, kSteps = 400;
    SingleScattering r;
    for (int i = 0; i < kCos; ++i) {
        // Cosine-weighted: mu^2 uniform.
        const double mu = std::sqrt((i + 0.5) / kCos);
        const double sin_t = std::sqrt(1.0 - mu * mu);
        for (int j = 0; j < kAzimuth; ++j) {
            const double phi = (j + 0.5) * 2.0 * kPi / kAzimuth;
            const double d[3] = {sin_t * std::cos(phi), sin_t * std::sin(phi), upward ? mu : -mu};
            double wall = INFINITY;
            for (const double c : d) wall = std::min(wall, 0.5 / std::max(std::fabs(c), 1e-300));
            const double ds = wall / kSteps;
            for (int k = 0; k < kSteps; ++k) {
                const double s = (k + 0.5) * ds;
                const double z = 0.5 + s * d[2];
                const double value = kPi * albedo * sun * std::exp(-sigma * (1.0 - z)) / (4.0 * kPi);
                const double density = sigma * std::exp(-sigma * s) * ds;
                r.mean += density * value;
                r.second_moment += density * value * value;
            }
        }
    }
    r.mean /= kCos * kAzimuth;
    r.second_moment /= kCos * kAzimuth;
    return r;
}

// G(theta) by brute force: the mean |cos| between a view at zenith angle theta and the leaf
// normals, over uniform leaf azimuths and inclinations theta_l drawn from the planophile
// (2 / pi)(1 + cos 2 theta_l) or the erectophile (2 / pi)(1 - cos 2 theta_l) distribution.
double leaf_projection_by_brute_force(double theta, bool planophile) {
    constexpr int kInclinations = 1500, kAzimuths = 720;
    double sum = 0.0;
    for (int i = 0; i < kInclinations; ++i) {
        const double theta_l = (i + 0.5) * (kPi / 2.0) / kInclinations;
        const double density = 2.0 / kPi * (1.0 + (planophile ? 1.0 : -1.0) * std::cos(2.0 * theta_l));
        for (int j = 0; j < kAzimuths; ++j) {
            const double phi = (j + 0.5) * 2.0 * kPi / kAzimuths;
            const double c = std::cos(theta) * std::cos(theta_l) + std::sin(theta) * std::sin(theta_l) * std::cos(phi);
            sum += density * std::fabs(c);
        }
    }
    return sum * (kPi / 2.0) / kInclinations / kAzimuths;
}

TEST_F(EnergyBalanceProgramsTest, TurbidLeavesFollowBeersLaw) {
    const OneLeaf leaf;
    const float sun = leaf.sun, rho = leaf.rho, tau = leaf.tau;
    TurbidLeafRRTParams p = leaf.params();
    std::vector<float> top, bot, direct_top, direct_bot, sunlit;

    // No leaves: the sun passes unattenuated and nothing else lights the leaf.
    leaf_cube(0.0f);
    sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
    EXPECT_EQ(sunlit, std::vector<float>{1.0f});
    EXPECT_EQ(direct_top, std::vector<float>{1000.0f});
    EXPECT_EQ(direct_bot, std::vector<float>{0.0f});
    EXPECT_EQ(top, std::vector<float>{1000.0f});
    EXPECT_EQ(bot, std::vector<float>{0.0f});

    // Spherical leaves of area density 2 (extinction 1 in every direction): half a metre to the
    // top face. With one collision per path, what the leaves scatter onto each face of the
    // leaf is a single-scattering integral, computed below.
    leaf_cube(2.0f);
    p.max_depth = 1;
    p.rays_per_sample = 65536;
    sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
    ASSERT_EQ(sunlit.size(), 1u);
    EXPECT_NEAR(sunlit[0], std::exp(-0.5), 1e-5);
    EXPECT_EQ(direct_top, std::vector<float>{1000.0f});
    const SingleScattering up = single_scattering_at_the_centre(1.0, 0.5 * (rho + rho) + tau, sun, true);
    const SingleScattering down = single_scattering_at_the_centre(1.0, 0.5 * (rho + rho) + tau, sun, false);
    // Four standard errors (about 0.2 W/m^2 on some 13). The top face's 65536 ray shares are
    // added in single precision to some 600 W/m^2 of direct sun, each rounding by up to 3e-5:
    // 1e-2 more covers that.
    EXPECT_NEAR(top[0] - sunlit[0] * 1000.0f, up.mean, 4.0 * up.standard_error(p.rays_per_sample) + 1e-2);
    EXPECT_NEAR(bot[0], down.mean, 4.0 * down.standard_error(p.rays_per_sample));
    EXPECT_GT(down.mean, 0.05 * up.mean); // both faces get a share worth checking
    EXPECT_TRUE(standin::faults().empty());

    // Flat and upright leaves: the sunlit chance is exp(-LAD G(theta) d), d the way out of the
    // cube toward the sun, with G from the leaf angle distribution itself. No sampling here: the
    // tolerance is single precision on an exponent of 2 to 4; reading G a degree off is 1e-3 away.
    constexpr float kDensity = 8.0f;
    p.rays_per_sample = 1;
    for (const auto& [type, flat] : {std::pair{1, true}, {2, false}}) {
        leaf_cube(kDensity, type);
        for (const double degrees : {20.0, 60.0}) {
            const double theta = degrees * kPi / 180.0;
            p.sun_dir_x = static_cast<float>(std::sin(theta));
            p.sun_dir_z = static_cast<float>(std::cos(theta));
            sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
            const double way_out = 0.5 / std::max(std::cos(theta), std::sin(theta));
            const double expected = std::exp(-kDensity * leaf_projection_by_brute_force(theta, flat) * way_out);
            EXPECT_NEAR(sunlit[0], expected, 5e-5 * expected) << "leaf angle type " << type << ", sun at " << degrees;
        }
    }
    p.sun_dir_x = 0.0f;
    p.sun_dir_z = 1.0f;

    // A leaf whose medium has no reflectance (NaN) has no answer: the estimate says so.
    const float unknown = NAN, sky = 100.0f;
    p.sun_irradiance = nullptr;
    p.sky_diffuse_radiance = &sky;
    p.medium_reflectance = &unknown;
    sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
    EXPECT_TRUE(std::isnan(top[0])) << top[0];
}

// The ids index the media and instances on the device. A thread of the caller's that writes a
// medium that does not exist once the checks are done (here: as the positions are uploaded,
// after them) changes nothing: the ids are checked and uploaded from one copy.
TEST_F(EnergyBalanceProgramsTest, TurbidLeafIdsWrittenAfterTheChecksNeverReachTheDevice) {
    OneLeaf leaf;
    leaf.offsets[1] = 1; // one active medium
    int active_medium = 0;
    int active_instance = 0;
    TurbidLeafRRTParams p = leaf.params();
    p.active_medium_ids = &active_medium;
    p.active_instance_ids = &active_instance;
    p.num_active = 1;
    leaf_cube(2.0f);
    std::vector<float> top, bot, direct_top, direct_bot, sunlit;
    sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
    const std::vector<float> expected_top = top, expected_sunlit = sunlit;

    std::vector<const void*> sources;
    struct ObserverOff {
        [[nodiscard]] ObserverOff() = default;
        ~ObserverOff() { standin::set_copy_observer(nullptr); }
    } observer_off;
    standin::set_copy_observer([&](const void* source, std::size_t, cudaMemcpyKind) {
        sources.push_back(source);
        if (source == leaf.position) {
            leaf.medium = active_medium = 1000;
            leaf.instance = active_instance = 1000;
            leaf.offsets[1] = 1000;
        }
    });
    sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
    ASSERT_NE(std::find(sources.begin(), sources.end(), leaf.position), sources.end());
    for (const void* caller : {static_cast<const void*>(&leaf.medium), static_cast<const void*>(&leaf.instance),
                               static_cast<const void*>(leaf.offsets), static_cast<const void*>(&active_medium),
                               static_cast<const void*>(&active_instance)})
        EXPECT_EQ(std::find(sources.begin(), sources.end(), caller), sources.end()) << "an upload read the caller's ids";
    // The same run as before, up to the order the launch's workers add their shares in.
    ASSERT_EQ(top.size(), 1u);
    EXPECT_NEAR(top[0], expected_top[0], 1e-5f * expected_top[0]);
    EXPECT_EQ(sunlit, expected_sunlit);
    EXPECT_TRUE(standin::faults().empty());
}

// Samples x bands x rays too large for one launch go in pieces of bands and rays, each with its
// first band and ray, and give what one launch gives: every (sample, band, ray) draws the same
// rays, and only ray 0 adds the direct part.
TEST_F(EnergyBalanceProgramsTest, TurbidLeavesLaunchedInPiecesGiveTheSameIrradiance) {
    leaf_cube(2.0f);
    const float positions[9] = {0.5f, 0.5f, 0.5f, 0.2f, 0.7f, 0.8f, 0.6f, 0.3f, 0.1f};
    const float normals[9] = {0.0f, 0.0f, 1.0f, 0.6f, 0.0f, 0.8f, 0.0f, -0.6f, -0.8f};
    const int media[3] = {0, 0, 0};
    const int offsets[4] = {0, 0, 0, 0};
    const float sun[2] = {1000.0f, 600.0f}, sky[2] = {80.0f, 40.0f};
    const float rho[2] = {0.1f, 0.4f}, tau[2] = {0.05f, 0.3f};
    TurbidLeafRRTParams p;
    p.positions = positions;
    p.normals = normals;
    p.medium_ids = media;
    p.active_medium_offsets = offsets;
    p.n_samples = 3;
    p.n_bands = 2;
    p.rays_per_sample = 16;
    p.max_depth = 3;
    p.sun_irradiance = sun;
    p.sky_diffuse_radiance = sky;
    p.medium_reflectance = rho;
    p.medium_back_reflectance = rho;
    p.medium_transmittance = tau;
    struct Result {
        std::vector<float> top, bot, direct_top, direct_bot, sunlit;
    } whole, pieces;
    const auto run = [&](Result& r) {
        sim->run_turbid_leaf_rrt(*scene, p, r.top, r.bot, r.direct_top, r.direct_bot, r.sunlit);
    };
    run(whole);
    const std::size_t launches_before = standin::launches().size();

    sim->max_launch_indices = 3 * 5; // one band of 5 rays at a time
    run(pieces);
    const std::vector<standin::LaunchRecord> launches = standin::launches();
    ASSERT_EQ(launches.size() - launches_before, 2u * 4u); // 2 bands x 4 ray slices
    for (std::size_t k = launches_before; k < launches.size(); ++k)
        EXPECT_LE(std::uint64_t{launches[k].width} * launches[k].height * launches[k].depth, 15u);
    EXPECT_EQ(pieces.sunlit, whole.sunlit);
    EXPECT_EQ(pieces.direct_top, whole.direct_top);
    EXPECT_EQ(pieces.direct_bot, whole.direct_bot);
    for (std::size_t i = 0; i < whole.top.size(); ++i) {
        EXPECT_NEAR(pieces.top[i], whole.top[i], 1e-5 * std::abs(whole.top[i])) << i;
        EXPECT_NEAR(pieces.bot[i], whole.bot[i], 1e-5 * std::abs(whole.bot[i])) << i;
    }
    EXPECT_GT(whole.bot[0], 0.0f) << "not vacuous: light scattered onto a bottom face";
    EXPECT_TRUE(standin::faults().empty());

    // Samples alone past the limit cannot be cut: the run says so before it launches.
    sim->max_launch_indices = 2;
    try {
        run(pieces);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "run_turbid_leaf_rrt: n_samples = 3 is more than the 2 indices one launch may have");
    }
}

TEST_F(EnergyBalanceProgramsTest, SunlitFractionIsGeometry) {
    // A lone flat plate: whether the sun reaches it depends neither on the bands' irradiance,
    // nor on the batch of bands, nor on whether its bottom irradiance is asked for.
    plates({rotation_about_x(0.0)});
    EnergyBalanceMultibandParams m{.n_bands = 1, .n_samples = 4, .max_depth = 1};
    std::vector<float> top, bot, sunlit;
    sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
    EXPECT_EQ(sunlit, (std::vector<float>{1.0f, 1.0f})) << "no sun irradiance";
    EXPECT_EQ(top, (std::vector<float>{0.0f, 0.0f}));

    m.sun_dir_z = -1.0f;
    m.two_sided = false;
    sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
    EXPECT_EQ(sunlit, (std::vector<float>{1.0f, 1.0f})) << "lit from below, bottom not asked for";
    EXPECT_TRUE(bot.empty());

    // 65 bands, sunlight only in the last one, which the second launch carries.
    std::vector<float> sun(65, 0.0f);
    sun[64] = 500.0f;
    m = EnergyBalanceMultibandParams{.n_bands = 65, .n_samples = 4, .max_depth = 1};
    m.sun_irradiance = sun.data();
    sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
    EXPECT_EQ(sunlit, (std::vector<float>{1.0f, 1.0f}));
    ASSERT_EQ(top.size(), 130u);
    expect_near_all(top, 128, 2, 500.0, 1e-6, "band 64");
    expect_near_all(top, 0, 128, 0.0, 0.0, "bands 0 to 63");
    EXPECT_TRUE(standin::faults().empty());
}

// A grid too large for one launch goes in pieces, each with its own first instance and sample,
// and gives what one launch gives: each (triangle, instance, sample) draws the same rays.
TEST_F(EnergyBalanceProgramsTest, GridLaunchedInPiecesGivesTheSameIrradiance) {
    plates({rotation_about_x(0.0), rotation_about_x(0.7, 5.0f), rotation_about_x(2.0, 9.0f)});
    EnergyBalanceParams p;
    p.n_samples = 24;
    p.sun_dir_x = 0.3f;
    p.sun_dir_z = 1.0f;
    p.sun_irradiance = 700.0f;
    p.sky_diffuse_radiance = 50.0f;
    EnergyBalanceMultibandParams m{.n_bands = 1, .n_samples = 24, .max_depth = 2};
    m.sun_dir_x = 0.3f;
    m.sun_dir_z = 1.0f;
    const float sun = 700.0f, sky = 50.0f;
    m.sun_irradiance = &sun;
    m.sky_diffuse_radiance = &sky;
    std::vector<float> whole_top, whole_bot, pieces_top, pieces_bot, mb_top, mb_bot, mb_sunlit, top, bot, sunlit;
    std::tie(whole_top, whole_bot) = single(p);
    sim->run_energy_balance_multiband(*scene, m, mb_top, mb_bot, mb_sunlit);
    const std::size_t launches_before = standin::launches().size();

    sim->max_launch_indices = 2 * 5; // one mesh of 2 triangles: one instance row of 5 samples at a time
    std::tie(pieces_top, pieces_bot) = single(p);
    const std::vector<standin::LaunchRecord> launches = standin::launches();
    ASSERT_EQ(launches.size() - launches_before, 3u * 5u); // 3 rows x 5 sample slices
    for (std::size_t k = launches_before; k < launches.size(); ++k)
        EXPECT_LE(std::uint64_t{launches[k].width} * launches[k].height * launches[k].depth, 10u);
    for (std::size_t i = 0; i < whole_top.size(); ++i) {
        EXPECT_NEAR(pieces_top[i], whole_top[i], 1e-5 * std::abs(whole_top[i])) << i;
        EXPECT_NEAR(pieces_bot[i], whole_bot[i], 1e-5 * std::abs(whole_bot[i])) << i;
    }
    sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
    EXPECT_EQ(sunlit, mb_sunlit);
    for (std::size_t i = 0; i < mb_top.size(); ++i) {
        EXPECT_NEAR(top[i], mb_top[i], 1e-5 * std::abs(mb_top[i])) << i;
        EXPECT_NEAR(bot[i], mb_bot[i], 1e-5 * std::abs(mb_bot[i])) << i;
    }
    EXPECT_TRUE(standin::faults().empty());
}

TEST_F(EnergyBalanceProgramsTest, NanOpticsReadNan) {
    // The lower plate's top sees only the upper plate's bottom, whose back reflectance is
    // unknown in band 1: that band reads NaN, band 0 keeps its finite answer.
    plates({rotation_about_x(0.0), rotation_about_x(0.0, 0.0f, 1.0f)}, 1000);
    const std::vector<float> sun{1000.0f, 1000.0f};
    const std::vector<float> reflectance(8, 0.2f), transmittance(8, 0.0f);
    std::vector<float> back(8, 0.2f);
    back[6] = back[7] = NAN; // band 1, primitives 2 and 3
    EnergyBalanceMultibandParams m{.n_bands = 2, .n_samples = 8, .max_depth = 2};
    m.sun_irradiance = sun.data();
    m.two_sided = false;
    m.sw_reflectance = reflectance.data();
    m.sw_back_reflectance = back.data();
    m.sw_transmittance = transmittance.data();
    m.num_sw_optics = 8;
    std::vector<float> top, bot, sunlit;
    sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
    ASSERT_EQ(top.size(), 8u);
    EXPECT_EQ(top[0], 0.0f) << "the upper plate's bottom is in its own shade";
    EXPECT_TRUE(std::isnan(top[4]) && std::isnan(top[5])) << top[4] << " " << top[5];
    expect_near_all(top, 6, 2, 1000.0, 1e-6, "upper top, band 1");
}

} // namespace
} // namespace dorv::optix_test
