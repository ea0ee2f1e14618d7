// The flux and forward device programs, compiled as host C++ and run on the stand-in's
// emulator through the simulator's own runs, against the CPU backend on the same scenes. Both
// backends carry photon i with the same generator stream, so where a path is deterministic
// (a lone plane) the tallies agree to float precision; elsewhere they agree within a stated
// number of standard errors.
#include <algorithm>
#include <cmath>
#include <functional>
#include <latch>
#include <memory>
#include <numbers>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/pcg32.h"
#include "common/surface_frame.h"
#include "cpu/render_flux.h"
#include "cpu/render_forward.h"
#include "cpu/scene_manager.h"
#include "optix/device/host_programs.h"
#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A scene described once and built on both backends: each object one mesh placed once.
struct SceneSpec {
    struct Material {
        MaterialType type;
        std::vector<std::vector<float>> rows; // one value per band each
        std::vector<float> scalars;
    };
    struct Object {
        Mesh mesh;
        int material;
    };
    int bands = 2;
    std::vector<Material> materials;
    std::vector<Object> objects;
    float3 sun = {0.3f, 0.2f, 0.9f}; // toward the sun, normalised where it enters
    std::vector<float> sun_spectrum = {1.0f, 2.0f};
    std::vector<float> sky_spectrum; // empty: no sky
    float ortho_width = 4.0f;
    float ortho_height = 4.0f;
    int repetitions = 0; // periodic tile of ortho_width x ortho_height when above 0
    float tile = 0.0f;   // the tile's side instead, when above 0
    float measurement_plane = 0.0f;
    std::vector<std::vector<float>> turbid_density; // optical turbid media (OptiX only)
    std::vector<int> material_media;

    struct Layout {
        std::vector<float> params;
        std::vector<int> material_offsets;
        int sun_offset = 0;
        int sky_offset = -1;
    };
    Layout layout() const {
        Layout l;
        const auto append = [&](const std::vector<float>& values) {
            const int offset = static_cast<int>(l.params.size());
            l.params.insert(l.params.end(), values.begin(), values.end());
            return offset;
        };
        for (const Material& m : materials) {
            l.material_offsets.push_back(static_cast<int>(l.params.size()));
            for (const auto& row : m.rows) append(row);
        }
        l.sun_offset = append(sun_spectrum);
        if (!sky_spectrum.empty()) l.sky_offset = append(sky_spectrum);
        return l;
    }
    SensorData sensor() const {
        SensorData s;
        s.width = 4;
        s.height = 4;
        s.ortho_width = ortho_width;
        s.ortho_height = ortho_height;
        return s;
    }

    template <class Manager>
    void fill(Manager& scene) const {
        const Layout l = layout();
        scene.set_num_bands(bands);
        scene.upload_spectral_params(l.params);
        for (std::size_t i = 0; i < materials.size(); ++i) add_material(scene, i, l.material_offsets[i]);
        for (const Object& o : objects) {
            const int mesh = scene.add_mesh(o.mesh.vertices, o.mesh.normals, o.mesh.triangles, o.material);
            scene.add_instance(mesh, 0.0f, 0.0f, 0.0f, 1.0f);
        }
        scene.set_emitter(EmitterType::Directional, sun, l.sun_offset);
        if (l.sky_offset >= 0) scene.set_sky(l.sky_offset);
        scene.set_sensor(sensor());
        if (repetitions > 0)
            scene.set_repetitive(repetitions, tile > 0.0f ? tile : ortho_width, tile > 0.0f ? tile : ortho_height);
        scene.set_measurement_plane(measurement_plane);
    }
    void add_material(embree::EmbreeSceneManager& scene, std::size_t i, int offset) const {
        scene.add_material(materials[i].type, offset, materials[i].scalars);
    }
    void add_material(SceneManager& scene, std::size_t i, int offset) const {
        const int id = scene.add_material(materials[i].type, offset);
        for (std::size_t k = 0; k < materials[i].scalars.size() && k < 8; ++k)
            scene.material(id).scalar_params[k] = materials[i].scalars[k];
    }

    std::unique_ptr<embree::EmbreeSceneManager> cpu() const {
        auto scene = std::make_unique<embree::EmbreeSceneManager>();
        fill(*scene);
        scene->build();
        return scene;
    }
};

Mesh square(float x0, float x1, float y0, float y1, float z) {
    return Mesh{{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {}, {{0, 1, 2}, {0, 2, 3}}};
}

// The closed box [lo, hi], faces wound outward.
Mesh box(float3 lo, float3 hi) {
    Mesh mesh = unit_cube();
    for (float3& v : mesh.vertices)
        v = {lo.x + v.x * (hi.x - lo.x), lo.y + v.y * (hi.y - lo.y), lo.z + v.z * (hi.z - lo.z)};
    return mesh;
}

// A plane of reflectance 0.3 / 0.6 filling the 4 x 4 footprint.
SceneSpec lone_plane(int repetitions) {
    SceneSpec spec;
    spec.materials = {{MaterialType::Diffuse, {{0.3f, 0.6f}}, {}}};
    spec.objects = {{square(0.0f, 4.0f, 0.0f, 4.0f, 0.0f), 0}};
    spec.repetitions = repetitions;
    return spec;
}

// A ground and a few dozen leaves of three materials over it, with a sun and a sky.
SceneSpec small_canopy(int repetitions) {
    SceneSpec spec;
    spec.materials = {{MaterialType::Diffuse, {{0.2f, 0.3f}}, {}},
                      {MaterialType::DiffuseTransmitting, {{0.4f, 0.1f}, {0.35f, 0.12f}, {0.3f, 0.05f}}, {0.5f, 0.4f}},
                      {MaterialType::RPV, {{0.1f, 0.2f}, {0.7f, 0.8f}, {-0.1f, 0.0f}, {0.2f, 0.3f}}, {}}};
    spec.objects = {{square(0.0f, 4.0f, 0.0f, 4.0f, 0.0f), 0}};
    optics::Pcg32 rng = optics::pcg32_seed(7, 3);
    const auto u = [&] { return optics::pcg32_next_float(rng); };
    for (int i = 0; i < 30; ++i) {
        const float3 c = {0.3f + 3.4f * u(), 0.3f + 3.4f * u(), 0.5f + 2.0f * u()};
        Mesh leaf;
        for (int k = 0; k < 3; ++k) leaf.vertices.push_back({c.x + 0.6f * (u() - 0.5f), c.y + 0.6f * (u() - 0.5f),
                                                              c.z + 0.6f * (u() - 0.5f)});
        leaf.triangles = {{0, 1, 2}};
        spec.objects.push_back({leaf, i % 4 == 0 ? 2 : 1});
    }
    spec.sky_spectrum = {0.1f, 0.3f};
    spec.repetitions = repetitions;
    return spec;
}

class PhotonProgramTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        for (const char* module : {"raygen_flux", "raygen_forward", "closesthit", "miss"})
            device_host::register_module(module);
    }

    SceneManager& optix_scene(const SceneSpec& spec) {
        scene = std::make_unique<SceneManager>(*context);
        spec.fill(*scene);
        if (!spec.turbid_density.empty()) {
            std::vector<float> density, length;
            std::vector<int> types, orientations;
            for (const auto& d : spec.turbid_density) {
                density.push_back(d[0]);
                length.push_back(0.05f);
                types.push_back(0);
                orientations.push_back(0);
            }
            scene->set_optical_turbid_media(density, types, orientations, length, spec.material_media);
        }
        scene->build();
        if (!sim) make_simulator();
        return *scene;
    }

    struct Flux {
        std::vector<float> down, up, direct, diffuse;
    };
    Flux optix_flux(const SceneSpec& spec, const Simulator::FluxParams& p) {
        optix_scene(spec);
        Flux f;
        quietly([&] { sim->simulate_flux(*scene, p, f.down, f.up, &f.direct, &f.diffuse); });
        EXPECT_TRUE(standin::faults().empty()) << standin::faults().front();
        return f;
    }
    static backend::FluxResult cpu_flux(const SceneSpec& spec, const Simulator::FluxParams& p) {
        const auto cpu = spec.cpu();
        backend::FluxResult r;
        CaptureStdout();
        r = embree::render_flux(*cpu, p.nx, p.ny, p.num_photons, spec.bands, p.prob_sun, p.max_bounces, p.max_depth,
                                p.rr_depth, 0, {}, p.decompose);
        GetCapturedStdout();
        return r;
    }

    struct Forward {
        std::vector<float> grid, leaf, brf, albedo, terrain, escaped, incident, direct, diffuse;
    };
    Forward optix_forward(const SceneSpec& spec, const Simulator::ForwardParams& p) {
        optix_scene(spec);
        return optix_forward_on_built(p);
    }
    Forward optix_forward_on_built(const Simulator::ForwardParams& p) {
        Forward f;
        quietly([&] {
            f.grid = sim->simulate_forward(*scene, p, &f.leaf, &f.brf, &f.albedo, &f.terrain, &f.escaped, &f.incident,
                                           &f.direct, &f.diffuse);
        });
        EXPECT_TRUE(standin::faults().empty()) << standin::faults().front();
        return f;
    }
    static backend::ForwardResult cpu_forward(const SceneSpec& spec, const Simulator::ForwardParams& p) {
        const auto cpu = spec.cpu();
        backend::ForwardResult r;
        CaptureStdout();
        r = embree::render_forward(*cpu, p.nx, p.ny, p.layer_heights, p.num_photons, spec.bands, p.per_leaf,
                                   p.prob_sun, p.brf_directions, p.num_brf_dirs, p.max_depth, 3, 0, {},
                                   p.terrain_instance_id);
        GetCapturedStdout();
        return r;
    }
};

Simulator::FluxParams flux_params(std::int64_t photons) {
    Simulator::FluxParams p;
    p.nx = 4;
    p.ny = 3;
    p.num_photons = photons;
    p.prob_sun = 1.0f;
    p.max_depth = 30;
    p.rr_depth = 3;
    p.decompose = true;
    return p;
}

Simulator::ForwardParams forward_params(std::int64_t photons) {
    Simulator::ForwardParams p;
    p.nx = 3;
    p.ny = 4;
    p.layer_heights = {0.0f, 0.05f, 1.5f, 3.5f};
    p.num_photons = photons;
    p.max_depth = 30;
    p.brf_directions = {0.0f, 0.0f, 1.0f, 0.6f, 0.0f, 0.8f};
    p.num_brf_dirs = 2;
    return p;
}

double sum(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// Sum over the band-b entries of a [..][bands] tally.
double band_sum(const std::vector<float>& v, int bands, int b) {
    double s = 0.0;
    for (std::size_t i = static_cast<std::size_t>(b); i < v.size(); i += static_cast<std::size_t>(bands)) s += v[i];
    return s;
}

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, double relative,
                  const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    const double scale = *std::max_element(expected.begin(), expected.end(), [](float a, float b) {
        return std::fabs(a) < std::fabs(b);
    });
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], relative * std::fabs(scale)) << what << "[" << i << "]";
}

// Per element within `k` standard errors. A tally element is a sum of photon powers each at
// most p_max, so its variance is at most p_max times the element: sigma <= sqrt(p_max * value).
void expect_within_sigma(const std::vector<float>& actual, const std::vector<float>& expected, double p_max,
                         double k, const char* what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double value = std::max(std::fabs(double(actual[i])), std::fabs(double(expected[i])));
        const double sigma = std::sqrt(p_max * value) + 1e-6 * value;
        EXPECT_NEAR(actual[i], expected[i], k * sigma) << what << "[" << i << "]";
    }
}

// ---- A lone plane: every photon strikes it once and leaves -------------------------------------

// At every depth limit, the last scattering included: the light a plane scatters leaves.
struct PlaneCase {
    int repetitions;
    int max_depth;
};
const PlaneCase kPlaneCases[] = {{0, 30}, {50, 30}, {50, 1}, {50, 2}, {0, 1}};

TEST_F(PhotonProgramTest, FluxOverALonePlaneIsExactAndMatchesTheCpu) {
    const float3 sun = normalize(float3{0.3f, 0.2f, 0.9f});
    for (const auto [repetitions, max_depth] : kPlaneCases) {
        for (const float prob_sun : {1.0f, 0.6f}) {
            SCOPED_TRACE(testing::Message() << "repetitions " << repetitions << ", max_depth " << max_depth
                                            << ", prob_sun " << prob_sun);
            SceneSpec spec = lone_plane(repetitions);
            if (prob_sun < 1.0f) spec.sky_spectrum = {0.2f, 0.1f};
            Simulator::FluxParams p = flux_params(6000);
            p.prob_sun = prob_sun;
            p.max_depth = max_depth;
            const Flux gpu = optix_flux(spec, p);
            const backend::FluxResult cpu = cpu_flux(spec, p);

            expect_close(gpu.down, cpu.downwelling, 1e-6, "down");
            expect_close(gpu.up, cpu.upwelling, 1e-6, "up");
            expect_close(gpu.direct, cpu.downwelling_direct, 1e-6, "direct");
            expect_close(gpu.diffuse, cpu.downwelling_diffuse, 1e-6, "diffuse");
            for (std::size_t i = 0; i < gpu.down.size(); ++i) {
                const float r = i % 2 == 0 ? 0.3f : 0.6f;
                EXPECT_NEAR(gpu.up[i], r * gpu.down[i], 1e-5 * gpu.down[i]) << i;
                EXPECT_NEAR(gpu.direct[i] + gpu.diffuse[i], gpu.down[i], 1e-5 * gpu.down[i]) << i;
            }
            if (prob_sun == 1.0f) {
                // Sun alone: S cos(theta_s) W H reaches the plane, all of it direct.
                for (int b = 0; b < 2; ++b)
                    EXPECT_NEAR(band_sum(gpu.down, 2, b), spec.sun_spectrum[b] * sun.z * 16.0,
                                1e-5 * spec.sun_spectrum[b] * 16.0);
                EXPECT_EQ(sum(gpu.diffuse), 0.0);
            }
        }
    }
}

// Photons crossing a measurement plane far above the plane start just above it on their own
// lines: the walls they would cross on the way down (ten of the 4 m tile from 100 m) spend none of
// the repetitions, and all of S cos(theta_s) W H arrives, as on the CPU.
TEST_F(PhotonProgramTest, LightFromAMeasurementPlaneHighAboveAllArrives) {
    const float3 sun = normalize(float3{0.3f, 0.2f, 0.9f});
    for (const auto [height, repetitions] : {std::pair{100.0f, 4}, std::pair{30.0f, 1}}) {
        SCOPED_TRACE(testing::Message() << "plane " << height << ", repetitions " << repetitions);
        SceneSpec spec = lone_plane(repetitions);
        spec.measurement_plane = height;
        const Simulator::FluxParams p = flux_params(6000);
        const Flux gpu = optix_flux(spec, p);
        for (int b = 0; b < 2; ++b)
            EXPECT_NEAR(band_sum(gpu.down, 2, b), spec.sun_spectrum[b] * sun.z * 16.0,
                        1e-5 * spec.sun_spectrum[b] * 16.0);
        expect_close(gpu.down, cpu_flux(spec, p).downwelling, 1e-6, "down");
    }
}

// A 1 x 1 tile of soil under a speck at z = 2, the sun 60 degrees off zenith along x: every
// photon meets the soil within 2 tan(60 deg) < 4 crossings of where it reaches the top, also one
// whose line enters the tile through a wall above the scene, so a count of 4 carries them all.
TEST_F(PhotonProgramTest, PhotonsEnteringTheTileThroughAWallAboveTheSceneSpendNoCrossingsThere) {
    SceneSpec spec = lone_plane(4);
    spec.tile = 1.0f;
    spec.objects = {{square(0.0f, 1.0f, 0.0f, 1.0f, 0.0f), 0}, {square(0.5f, 0.5005f, 0.5f, 0.5005f, 2.0f), 0}};
    spec.sun = {std::sqrt(3.0f) / 2.0f, 0.0f, 0.5f};
    const Flux gpu = optix_flux(spec, flux_params(20000));
    for (int b = 0; b < 2; ++b)
        EXPECT_NEAR(band_sum(gpu.down, 2, b), spec.sun_spectrum[b] * 0.5, 1e-3 * spec.sun_spectrum[b]);
}

// A sun 0.29 degrees above the horizon is too low for the photon runs: its photons are dropped but
// counted among the n, while the sky's still arrive. An isotropic sky of radiance L sends pi L W H
// onto the plane: exactly, when the sky takes every photon, and within 5 standard errors of the
// binomial count of sky photons when the sun takes half.
TEST_F(PhotonProgramTest, SkyLightArrivesUnderASunTooLowForPhotons) {
    const std::int64_t n = 6000;
    for (const float prob_sun : {0.0f, 0.5f}) {
        SCOPED_TRACE(testing::Message() << "prob_sun " << prob_sun);
        SceneSpec spec = lone_plane(50);
        spec.sun = {1.0f, 0.0f, 0.005f};
        spec.sky_spectrum = {0.2f, 0.1f};
        Simulator::FluxParams p = flux_params(n);
        p.prob_sun = prob_sun;
        const Flux gpu = optix_flux(spec, p);
        expect_close(gpu.down, cpu_flux(spec, p).downwelling, 1e-6, "down");
        EXPECT_EQ(sum(gpu.direct), 0.0);
        Simulator::ForwardParams f = forward_params(n);
        f.prob_sun = prob_sun;
        const Forward forward = optix_forward(spec, f);
        for (int b = 0; b < 2; ++b) {
            const double sky = M_PI * spec.sky_spectrum[b] * 16.0;
            const double tolerance =
                prob_sun == 0.0f ? 1e-5 * sky : 5.0 * sky * std::sqrt(prob_sun / (1.0 - prob_sun) / double(n));
            EXPECT_NEAR(band_sum(gpu.down, 2, b), sky, tolerance);
            EXPECT_NEAR(forward.incident[b], sky, tolerance);
        }
    }
}

TEST_F(PhotonProgramTest, ForwardOverALonePlaneIsExactAndMatchesTheCpu) {
    const float3 sun = normalize(float3{0.3f, 0.2f, 0.9f});
    for (const auto [repetitions, max_depth] : kPlaneCases) {
        SCOPED_TRACE(testing::Message() << "repetitions " << repetitions << ", max_depth " << max_depth);
        const SceneSpec spec = lone_plane(repetitions);
        Simulator::ForwardParams p = forward_params(6000);
        p.decompose = true;
        p.max_depth = max_depth;
        const Forward gpu = optix_forward(spec, p);
        const backend::ForwardResult cpu = cpu_forward(spec, p);

        expect_close(gpu.grid, cpu.grid, 1e-6, "grid");
        expect_close(gpu.brf, cpu.brf, 1e-6, "brf");
        expect_close(gpu.albedo, cpu.albedo, 1e-6, "albedo");
        EXPECT_EQ(gpu.direct, gpu.grid) << "every absorption of a lone plane is of direct light";
        EXPECT_EQ(sum(gpu.diffuse), 0.0);
        for (int b = 0; b < 2; ++b) {
            const double r = b == 0 ? 0.3 : 0.6;
            const double incident = spec.sun_spectrum[b] * sun.z * 16.0;
            EXPECT_NEAR(gpu.incident[b], incident, 1e-5 * incident);
            EXPECT_NEAR(band_sum(gpu.grid, 2, b), (1.0 - r) * incident, 1e-5 * incident);
            EXPECT_NEAR(gpu.escaped[b], r * incident, 1e-5 * incident);
            EXPECT_NEAR(gpu.albedo[b], r * incident, 1e-5 * incident);
            // A Lambertian surface sends R / pi times the arriving power per steradian, times the
            // cosine of the view direction.
            EXPECT_NEAR(gpu.brf[static_cast<std::size_t>(b)], r / M_PI * incident, 1e-5 * incident);
            EXPECT_NEAR(gpu.brf[static_cast<std::size_t>(2 + b)], 0.8 * r / M_PI * incident, 1e-5 * incident);
        }
    }
}

// Light in any units: sun and sky multiplied by 1e20 (photons m-2 s-1 are about 1e21). The lone
// plane gives its reflectance as upwelling over downwelling and as albedo over incident, to float
// precision (with the weights held at 1e10 in the light's own units it read about 1e-10), and the
// canopy the same shares as at 1: a photon's every decision reads its weights relative to its
// start, so both runs trace the same paths; 1e-3 of the scale allows rounding to turn a decision
// of a few of the 6000 photons.
TEST_F(PhotonProgramTest, PhotonRunsGiveTheSameRatiosInAnyUnitsOfLight) {
    const auto scaled = [](SceneSpec spec, float scale) {
        for (float& v : spec.sun_spectrum) v *= scale;
        for (float& v : spec.sky_spectrum) v *= scale;
        return spec;
    };
    Simulator::FluxParams f = flux_params(6000);
    f.prob_sun = 0.6f;
    Simulator::ForwardParams p = forward_params(6000);
    p.prob_sun = 0.6f;
    SceneSpec plane = lone_plane(50);
    plane.sky_spectrum = {0.2f, 0.1f};
    for (const float scale : {1.0f, 1e20f}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        const Flux flux = optix_flux(scaled(plane, scale), f);
        for (std::size_t i = 0; i < flux.down.size(); ++i) {
            ASSERT_GT(flux.down[i], 0.0f) << i;
            EXPECT_NEAR(flux.up[i] / flux.down[i], i % 2 == 0 ? 0.3 : 0.6, 1e-5) << i;
        }
        const Forward forward = optix_forward(scaled(plane, scale), p);
        for (int b = 0; b < 2; ++b) {
            const double r = b == 0 ? 0.3 : 0.6;
            const double incident = forward.incident[static_cast<std::size_t>(b)];
            EXPECT_NEAR(forward.albedo[static_cast<std::size_t>(b)] / incident, r, 1e-5);
            EXPECT_NEAR(band_sum(forward.grid, 2, b) / incident, 1.0 - r, 1e-5);
        }
    }
    const SceneSpec canopy = small_canopy(50);
    const Forward unit_light = optix_forward(canopy, p);
    const Forward bright = optix_forward(scaled(canopy, 1e20f), p);
    const Flux unit_flux = optix_flux(canopy, f);
    const Flux bright_flux = optix_flux(scaled(canopy, 1e20f), f);
    const auto per_unit = [](std::vector<float> values) {
        for (float& v : values) v = float(double(v) / 1e20);
        return values;
    };
    expect_close(per_unit(bright.grid), unit_light.grid, 1e-3, "grid");
    expect_close(per_unit(bright.albedo), unit_light.albedo, 1e-3, "albedo");
    expect_close(per_unit(bright_flux.down), unit_flux.down, 1e-3, "down");
    expect_close(per_unit(bright_flux.up), unit_flux.up, 1e-3, "up");
}

// An RPV plane: its lobe is a reflectance factor over pi, so k 1, Theta 0 and rho_c 1 make the
// Lambertian of reflectance rho0. With Theta 0 and rho_c 1 a photon arriving at cosine mu carries
// away w = rho0 (mu_o mu)^(k - 1) for a cosine-sampled mu_o, whose mean is the directional albedo
// A = 2 rho0 mu^(k - 1) / (k + 1) and mean square rho0^2 mu^(2k - 2) / k; the plane keeps 1 - A.
TEST_F(PhotonProgramTest, ForwardOverAnRpvPlaneKeepsWhatItsLobeDoesNotScatter) {
    const double mu = normalize(float3{0.3f, 0.2f, 0.9f}).z;
    constexpr std::int64_t kPhotons = 20000;
    SceneSpec lambertian = lone_plane(50);
    const Forward diffuse = optix_forward(lambertian, forward_params(kPhotons));
    for (const float k : {1.0f, 0.6f, 1.4f}) {
        SCOPED_TRACE(testing::Message() << "k " << k);
        SceneSpec spec = lone_plane(50);
        spec.materials = {{MaterialType::RPV, {{0.3f, 0.6f}, {k, k}, {0.0f, 0.0f}, {1.0f, 1.0f}}, {}}};
        const Simulator::ForwardParams p = forward_params(kPhotons);
        const Forward gpu = optix_forward(spec, p);
        const backend::ForwardResult cpu = cpu_forward(spec, p);
        expect_close(gpu.grid, cpu.grid, 1e-6, "grid");
        expect_close(gpu.albedo, cpu.albedo, 1e-5, "albedo");
        expect_close(gpu.brf, cpu.brf, 1e-5, "brf");
        if (k == 1.0f) {
            expect_close(gpu.grid, diffuse.grid, 1e-5, "grid of the Lambertian");
            expect_close(gpu.albedo, diffuse.albedo, 1e-5, "albedo of the Lambertian");
            expect_close(gpu.brf, diffuse.brf, 1e-5, "brf of the Lambertian");
        }
        for (int b = 0; b < 2; ++b) {
            const double rho0 = b == 0 ? 0.3 : 0.6;
            const double albedo = 2.0 * rho0 * std::pow(mu, k - 1.0) / (k + 1.0);
            const double mean_square = rho0 * rho0 * std::pow(mu, 2.0 * k - 2.0) / k;
            // Plus float rounding, where every photon carries the same weight (k 1).
            const double sigma = std::sqrt((mean_square - albedo * albedo) / double(kPhotons)) + 1e-6;
            const double incident = gpu.incident[static_cast<std::size_t>(b)];
            EXPECT_NEAR(band_sum(gpu.grid, 2, b), (1.0 - albedo) * incident, 2e-4 * incident);
            EXPECT_NEAR(gpu.escaped[static_cast<std::size_t>(b)], albedo * incident, 5.0 * sigma * incident);
            EXPECT_NEAR(band_sum(gpu.grid, 2, b) + gpu.escaped[static_cast<std::size_t>(b)], incident,
                        (5.0 * sigma + 2e-4) * incident);
        }
    }
}

// The directional albedo of an RPV lobe with rho_c 1 for light arriving at cosine mu, by the
// midpoint rule over the outgoing hemisphere (600 x 600 cells; the lobe is even in the azimuth):
// the published product, rho0 (mu_o mu)^(k - 1) times the Henyey-Greenstein factor of the angle
// between the two directions, over pi, integrated against mu_o.
double rpv_albedo_by_midpoints(double rho0, double k, double asymmetry, double mu) {
    constexpr int kCells = 600;
    const double sin_i = std::sqrt(1.0 - mu * mu);
    double sum = 0.0;
    for (int a = 0; a < kCells; ++a) {
        const double mu_o = (a + 0.5) / kCells;
        const double sin_o = std::sqrt(1.0 - mu_o * mu_o);
        for (int c = 0; c < kCells; ++c) {
            const double cos_g = sin_o * std::cos(std::numbers::pi * (c + 0.5) / kCells) * sin_i + mu_o * mu;
            const double hg =
                (1.0 - asymmetry * asymmetry) / std::pow(1.0 + asymmetry * asymmetry + 2.0 * asymmetry * cos_g, 1.5);
            sum += rho0 * std::pow(mu_o * mu, k - 1.0) * hg / std::numbers::pi * mu_o;
        }
    }
    return 2.0 * sum * (1.0 / kCells) * (std::numbers::pi / kCells);
}

// The integrated RPV lobes are remembered for the process, so two runs that start at once on two
// threads integrate the same new lobes side by side (the ThreadSanitizer pass runs this too). The
// bands' lobes differ from one another in k alone, in Theta alone or in rho0 alone (which shares
// the lobe's shape), and each band must keep 1 - A of what arrives: a remembered shape lost, or
// returned for another lobe, would move a band off its own albedo.
TEST(RpvAlbedoMemory, TwoRunsStartedAtOnceIntegrateTheirNewLobesAlike) {
    constexpr int kBands = 8;
    SceneSpec spec = lone_plane(50);
    spec.bands = kBands;
    std::vector<float> rho0, k, asymmetry; // lobes no other test integrates
    for (int b = 0; b < kBands; ++b) {
        rho0.push_back(b % 2 == 0 ? 0.2f : 0.3f);
        asymmetry.push_back(b / 2 % 2 == 0 ? 0.25f : -0.25f);
        k.push_back(b / 4 == 0 ? 1.05f : 1.3f);
    }
    spec.materials = {{MaterialType::RPV, {rho0, k, asymmetry, std::vector<float>(kBands, 1.0f)}, {}}};
    spec.sun_spectrum.assign(kBands, 1.0f);
    const Simulator::ForwardParams p = forward_params(2000);
    const auto first = spec.cpu(), second = spec.cpu();
    backend::ForwardResult results[2];
    std::latch start(2);
    const auto run = [&](const embree::EmbreeSceneManager& scene, backend::ForwardResult& result) {
        start.arrive_and_wait();
        result = embree::render_forward(scene, p.nx, p.ny, p.layer_heights, p.num_photons, kBands, false,
                                        p.prob_sun, {}, 0, p.max_depth, 3, 2, {}, -1);
    };
    CaptureStdout();
    std::thread other(run, std::cref(*first), std::ref(results[0]));
    run(*second, results[1]);
    other.join();
    GetCapturedStdout();

    const double mu = normalize(spec.sun).z;
    const double incident = mu * 16.0; // a unit sun over the 4 m x 4 m tile
    for (int b = 0; b < kBands; ++b) {
        const std::size_t i = static_cast<std::size_t>(b);
        const double albedo = rpv_albedo_by_midpoints(rho0[i], k[i], asymmetry[i], mu);
        for (const backend::ForwardResult& result : results)
            EXPECT_NEAR(band_sum(result.grid, kBands, b), (1.0 - albedo) * incident, 2e-4 * incident)
                << "band " << b << ": rho0 " << rho0[i] << ", k " << k[i] << ", Theta " << asymmetry[i];
    }
}

// The host passes the power of one photon as the sensor footprint (or, for the flux run, the
// tile) over the photon count; the photons stand for the area the light enters through, the
// scene box's top or the tile, which may be smaller than that footprint.
TEST_F(PhotonProgramTest, EachPhotonStandsForTheAreaTheLightEnters) {
    const float3 sun = normalize(float3{0.3f, 0.2f, 0.9f});
    struct Case {
        const char* name;
        float plane; // side of the square plane at the origin
        int repetitions;
        double area; // where the light enters
    };
    for (const Case& c : {Case{"a box smaller than the footprint", 2.0f, 0, 4.0},
                          Case{"a tile smaller than the footprint", 4.0f, 50, 16.0}}) {
        SCOPED_TRACE(c.name);
        SceneSpec spec = lone_plane(c.repetitions);
        spec.objects = {{square(0.0f, c.plane, 0.0f, c.plane, 0.0f), 0}};
        spec.ortho_width = spec.ortho_height = 6.0f;
        spec.tile = c.repetitions > 0 ? c.plane : 0.0f;
        const Flux flux = optix_flux(spec, flux_params(3000));
        const backend::FluxResult cpu_maps = cpu_flux(spec, flux_params(3000));
        const Forward forward = optix_forward(spec, forward_params(3000));
        const backend::ForwardResult cpu_products = cpu_forward(spec, forward_params(3000));
        for (int b = 0; b < 2; ++b) {
            const double r = b == 0 ? 0.3 : 0.6;
            const double incident = spec.sun_spectrum[static_cast<std::size_t>(b)] * sun.z * c.area;
            EXPECT_NEAR(band_sum(flux.down, 2, b), incident, 1e-5 * incident);
            EXPECT_NEAR(band_sum(cpu_maps.downwelling, 2, b), incident, 1e-5 * incident);
            EXPECT_NEAR(forward.incident[static_cast<std::size_t>(b)], incident, 1e-5 * incident);
            EXPECT_NEAR(band_sum(forward.grid, 2, b), (1.0 - r) * incident, 1e-5 * incident);
            EXPECT_NEAR(band_sum(cpu_products.grid, 2, b), (1.0 - r) * incident, 1e-5 * incident);
        }
    }
}

// ---- A small canopy: the CPU's numbers within four standard errors -----------------------------

// The largest power one photon can carry: the photon area times the largest spectral weight,
// which roulette may raise to about 1 / 0.05 of the survival ceiling at most.
double largest_photon_power(const SceneSpec& spec, std::int64_t photons, float prob_sun) {
    const double area = double(spec.ortho_width) * spec.ortho_height / double(photons);
    const double spectrum = std::max(*std::max_element(spec.sun_spectrum.begin(), spec.sun_spectrum.end()),
                                     float(M_PI) * 0.3f);
    return area * std::max(spectrum, 1.0) * 4.0 / std::min(prob_sun, 1.0f - prob_sun);
}

TEST_F(PhotonProgramTest, CanopyFluxMapsAgreeWithTheCpu) {
    for (const int repetitions : {0, 20}) {
        for (const int max_bounces : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "repetitions " << repetitions << ", max_bounces " << max_bounces);
            const SceneSpec spec = small_canopy(repetitions);
            Simulator::FluxParams p = flux_params(8000);
            p.prob_sun = 0.7f;
            p.max_bounces = max_bounces;
            const Flux gpu = optix_flux(spec, p);
            const backend::FluxResult cpu = cpu_flux(spec, p);
            const double p_max = largest_photon_power(spec, p.num_photons, p.prob_sun);
            expect_within_sigma(gpu.down, cpu.downwelling, p_max, 4.0, "down");
            expect_within_sigma(gpu.up, cpu.upwelling, p_max, 4.0, "up");
            expect_within_sigma(gpu.direct, cpu.downwelling_direct, p_max, 4.0, "direct");
            expect_within_sigma(gpu.diffuse, cpu.downwelling_diffuse, p_max, 4.0, "diffuse");
            EXPECT_GT(sum(gpu.up), 0.0);
            EXPECT_GT(sum(gpu.diffuse), 0.0);
        }
    }
}

// A tile smaller than the sensor's footprint: the forward grid spans the tile, as the CPU's and the
// flux run's do, so every cell of a 3 x 3 grid over the 4 m tile holds light.
TEST_F(PhotonProgramTest, ForwardGridSpansTheTileNotTheSensor) {
    SceneSpec spec = small_canopy(20);
    spec.ortho_width = spec.ortho_height = 6.0f;
    spec.tile = 4.0f;
    Simulator::ForwardParams p = forward_params(8000);
    p.nx = p.ny = 3;
    p.layer_heights = {-0.1f, 3.5f}; // the ground too
    p.prob_sun = 0.7f;
    const Forward gpu = optix_forward(spec, p);
    const backend::ForwardResult cpu = cpu_forward(spec, p);
    expect_within_sigma(gpu.grid, cpu.grid, largest_photon_power(spec, p.num_photons, p.prob_sun), 4.0, "grid");
    // Each cell is a ninth of the tile: what the grid holds is spread over all nine.
    for (int b = 0; b < 2; ++b) {
        const double total = band_sum(gpu.grid, 2, b);
        for (std::size_t cell = 0; cell < 9; ++cell)
            EXPECT_GT(gpu.grid[2 * cell + static_cast<std::size_t>(b)], 0.02 * total) << "cell " << cell;
    }
}

TEST_F(PhotonProgramTest, CanopyForwardProductsAgreeWithTheCpu) {
    for (const int repetitions : {0, 20}) {
        SCOPED_TRACE(testing::Message() << "repetitions " << repetitions);
        const SceneSpec spec = small_canopy(repetitions);
        Simulator::ForwardParams p = forward_params(8000);
        p.prob_sun = 0.7f;
        p.per_leaf = true;
        p.terrain_instance_id = 0; // the ground
        const Forward gpu = optix_forward(spec, p);
        const backend::ForwardResult cpu = cpu_forward(spec, p);
        const double p_max = largest_photon_power(spec, p.num_photons, p.prob_sun);
        expect_within_sigma(gpu.grid, cpu.grid, p_max, 4.0, "grid");
        expect_within_sigma(gpu.leaf, cpu.leaf, p_max, 4.0, "leaf");
        expect_within_sigma(gpu.terrain, cpu.terrain, p_max, 4.0, "terrain");
        expect_within_sigma(gpu.brf, cpu.brf, p_max, 4.0, "brf");
        expect_within_sigma(gpu.albedo, cpu.albedo, p_max, 4.0, "albedo");
        ASSERT_EQ(gpu.leaf.size(), spec.objects.size() * 2 + 2) << "one row per triangle";
        EXPECT_EQ(std::vector<float>(gpu.leaf.begin(), gpu.leaf.begin() + 4), std::vector<float>(4, 0.0f))
            << "the terrain's absorption goes to its own tally";
        EXPECT_NEAR(sum(gpu.leaf), sum(gpu.grid), 1e-5 * sum(gpu.grid)) << "every leaf row is also in the grid";
        // What enters is absorbed or escapes, up to the paths cut at the depth limit.
        for (int b = 0; b < 2; ++b) {
            const double absorbed = band_sum(gpu.grid, 2, b) + gpu.terrain[static_cast<std::size_t>(b)];
            EXPECT_NEAR(absorbed + gpu.escaped[static_cast<std::size_t>(b)], gpu.incident[static_cast<std::size_t>(b)],
                        4.0 * std::sqrt(p_max * gpu.incident[static_cast<std::size_t>(b)]));
        }
    }
}

// ---- Batches ----------------------------------------------------------------------------------

TEST_F(PhotonProgramTest, EveryPhotonOfEveryBatchIsCarriedOnce) {
    // A black plane: each photon leaves its whole power in the grid, so the grid holds the
    // incident power exactly when every photon of both launches was traced once.
    SceneSpec spec = lone_plane(50);
    spec.materials[0].rows = {{0.0f, 0.0f}};
    Simulator::ForwardParams p = forward_params(2097153);
    p.num_brf_dirs = 0;
    p.brf_directions.clear();
    const Forward gpu = optix_forward(spec, p);
    ASSERT_EQ(standin::launches().size(), 2u);
    // One photon is 4.8e-7 of the whole; the float tallies hold it to 6e-8.
    const double incident = spec.sun_spectrum[1] * double(scene->emitter().direction.z) * 16.0;
    EXPECT_NEAR(band_sum(gpu.grid, 2, 1), incident, 2e-7 * incident);
    EXPECT_NEAR(gpu.incident[1], incident, 2e-7 * incident);
}

// ---- Turbid media -----------------------------------------------------------------------------

TEST_F(PhotonProgramTest, AMediumWithoutLeavesIsNoMedium) {
    const SceneSpec plain = small_canopy(0);
    SceneSpec turbid = plain;
    turbid.materials.push_back({MaterialType::DiffuseTransmitting, {{0.4f, 0.1f}, {0.4f, 0.1f}, {0.3f, 0.1f}}, {0.5f, 0.5f}});
    // Inside the canopy's bounds, so that the photons enter the scene where they did.
    turbid.objects.push_back({box({0.5f, 0.5f, 0.2f}, {3.5f, 3.5f, 2.0f}), 3});
    turbid.turbid_density = {{0.0f}};
    turbid.material_media = {-1, -1, -1, 0};
    Simulator::ForwardParams p = forward_params(4000);
    p.prob_sun = 0.7f;
    p.decompose = true;
    const Forward without = optix_forward(plain, p);
    const Forward empty_medium = optix_forward(turbid, p);
    const std::vector<unsigned char> raygen = bytes(standin::launches().back().raygen_record, 0, 32);
    EXPECT_EQ(raygen, header_of(sim->groups[Simulator::RaygenForwardTurbid].get()));
    expect_close(empty_medium.grid, without.grid, 1e-5, "grid");
    expect_close(empty_medium.direct, without.direct, 1e-5, "direct");
    expect_close(empty_medium.brf, without.brf, 1e-5, "brf");
    expect_close(empty_medium.escaped, without.escaped, 1e-5, "escaped");

    // With leaves the medium absorbs, and what enters is still absorbed or escapes.
    turbid.turbid_density = {{0.5f}};
    const Forward leafy = optix_forward(turbid, p);
    // Layers [nz][ny][nx][bands]: the middle layer, 0.05 m to 1.5 m, lies inside the medium.
    const std::size_t layer = static_cast<std::size_t>(p.nx * p.ny * 2);
    const auto middle_layer = [&](const Forward& f) {
        return std::accumulate(f.grid.begin() + layer, f.grid.begin() + 2 * layer, 0.0);
    };
    EXPECT_GT(middle_layer(leafy), 1.2 * middle_layer(without));
    const double p_max = largest_photon_power(turbid, p.num_photons, p.prob_sun);
    for (int b = 0; b < 2; ++b)
        EXPECT_NEAR(band_sum(leafy.grid, 2, b) + leafy.escaped[static_cast<std::size_t>(b)],
                    leafy.incident[static_cast<std::size_t>(b)],
                    4.0 * std::sqrt(p_max * leafy.incident[static_cast<std::size_t>(b)]));
}

// A slab of turbid leaves against the same slab filled with small triangles of the same leaf
// area density and (spherical) leaf angles, traced by the CPU: the light absorbed in each
// layer and by the ground, the albedo and the reflectance away from the hot spot agree within
// Monte Carlo error plus an allowance for the leaf-size effect. Finite leaves shade their own
// neighbourhood and cannot reach within half a leaf of the slab's walls, which a turbid medium
// knows nothing of; with 8 cm leaves in a 1 m slab that shifts a tally by up to about 2 % of
// the incident light, and a reflectance by 2 % of itself (4 cm leaves give the same figures,
// so the effect is smaller still). A leaf normal drawn uniformly over the hemisphere facing
// the photon, rather than as the leaves show their area to it, read 4 to 6 % dark here.
TEST_F(PhotonProgramTest, TurbidSlabAgreesWithAFineTriangleCanopy) {
    constexpr float kLai = 1.0f, kSide = 0.08f, kBottom = 0.5f, kTop = 1.5f;
    const SceneSpec::Material leaves{MaterialType::DiffuseTransmitting,
                                     {{0.1f, 0.45f}, {0.1f, 0.45f}, {0.05f, 0.45f}}, {0.5f, 0.5f}};
    SceneSpec base;
    base.materials = {{MaterialType::Diffuse, {{0.2f, 0.3f}}, {}}, leaves};
    base.objects = {{square(0.0f, 4.0f, 0.0f, 4.0f, 0.0f), 0}};
    base.sun = {0.0f, 0.0f, 1.0f}; // photons enter through the box's top alone, the same in both scenes

    SceneSpec turbid = base;
    turbid.objects.push_back({box({0.0f, 0.0f, kBottom}, {4.0f, 4.0f, kTop}), 1});
    turbid.turbid_density = {{kLai / (kTop - kBottom)}};
    turbid.material_media = {-1, 0};

    // Equilateral leaves with normals uniform over the sphere, wholly inside the slab.
    SceneSpec triangles = base;
    Mesh canopy;
    optics::Pcg32 rng = optics::pcg32_seed(11, 2);
    const auto u = [&] { return optics::pcg32_next_float(rng); };
    const double leaf_area = std::sqrt(3.0) / 4.0 * kSide * kSide;
    const auto count = static_cast<int>(std::lround(kLai * 16.0 / leaf_area));
    const float radius = kSide / std::sqrt(3.0f);
    while (static_cast<int>(canopy.triangles.size()) < count) {
        const float3 c = {4.0f * u(), 4.0f * u(), kBottom + (kTop - kBottom) * u()};
        const float z = 1.0f - 2.0f * u(), phi = 6.2831853f * u(), r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        const float3 n = {r * std::cos(phi), r * std::sin(phi), z};
        const optics::ShadingFrame frame = optics::local_frame(n);
        const float turn = 6.2831853f * u();
        float3 corners[3];
        bool inside = true;
        for (int k = 0; k < 3; ++k) {
            const float a = turn + 2.0943951f * float(k);
            corners[k] = c + optics::to_world(frame, {radius * std::cos(a), radius * std::sin(a), 0.0f});
            inside = inside && corners[k].x > 0.0f && corners[k].x < 4.0f && corners[k].y > 0.0f &&
                     corners[k].y < 4.0f && corners[k].z > kBottom && corners[k].z < kTop;
        }
        if (!inside) continue;
        const int first = static_cast<int>(canopy.vertices.size());
        canopy.vertices.insert(canopy.vertices.end(), corners, corners + 3);
        canopy.triangles.push_back({first, first + 1, first + 2});
    }
    triangles.objects.push_back({canopy, 1});

    Simulator::ForwardParams p = forward_params(100000);
    p.nx = 2;
    p.ny = 2;
    p.layer_heights = {0.0f, 0.05f, 1.0f, 1.5f, 3.0f};
    p.brf_directions = {0.6f, 0.0f, 0.8f, -0.3f, 0.4f, 0.866f};
    p.terrain_instance_id = 0;
    const Forward gpu = optix_forward(turbid, p);
    const backend::ForwardResult cpu = cpu_forward(triangles, p);

    // Per band: the incident power, and one photon's (the largest a tally step can be, as
    // Russian roulette at most doubles it here).
    for (int b = 0; b < 2; ++b) {
        const double incident = 16.0 * base.sun_spectrum[static_cast<std::size_t>(b)];
        const double photon = 2.0 * incident / double(p.num_photons);
        const auto expect_agree = [&](double got, double want, double scale, const char* what) {
            const double sigma = std::sqrt(photon * std::max(std::fabs(got), std::fabs(want)));
            EXPECT_NEAR(got, want, 4.0 * sigma + 0.02 * scale) << what << ", band " << b;
        };
        // Layers [nz][ny][nx][bands], summed over the cells: below the slab, its two halves.
        const std::size_t cells = static_cast<std::size_t>(p.nx * p.ny);
        for (std::size_t layer = 1; layer < 3; ++layer) {
            double got = 0.0, want = 0.0;
            for (std::size_t c = 0; c < cells; ++c) {
                got += gpu.grid[(layer * cells + c) * 2 + std::size_t(b)];
                want += cpu.grid[(layer * cells + c) * 2 + std::size_t(b)];
            }
            expect_agree(got, want, incident, layer == 1 ? "absorbed in the lower half" : "absorbed in the upper half");
        }
        expect_agree(gpu.terrain[std::size_t(b)], cpu.terrain[std::size_t(b)], incident, "absorbed by the ground");
        expect_agree(gpu.albedo[std::size_t(b)] * incident, cpu.albedo[std::size_t(b)] * incident, incident, "albedo");
        for (std::size_t d = 0; d < 2; ++d) {
            const float got = gpu.brf[d * 2 + std::size_t(b)], want = cpu.brf[d * 2 + std::size_t(b)];
            EXPECT_NEAR(got, want, 0.02 * want + 4.0 * std::sqrt(2.0 / double(p.num_photons)) * want + 1e-4)
                << "reflectance toward direction " << d << ", band " << b;
        }
    }
}

// The map is read at a hit's material id and a leaf with its medium's material, so a map
// shorter than the material table, or a medium material that no mesh uses and whose rows lie
// outside the spectral array, is refused before anything reaches the device.
TEST_F(PhotonProgramTest, TurbidMediaTheDeviceCannotReadAreRefused) {
    SceneSpec spec = small_canopy(0);
    const SceneSpec::Material leaves{MaterialType::DiffuseTransmitting, {{0.4f, 0.1f}, {0.4f, 0.1f}, {0.3f, 0.1f}}, {}};
    spec.materials.push_back(leaves); // 3: bounds the medium
    spec.materials.push_back(leaves); // 4: the medium's leaves, on no mesh
    spec.objects.push_back({box({0.5f, 0.5f, 0.2f}, {3.5f, 3.5f, 2.0f}), 3});
    const auto run = [&](const std::function<void(SceneManager&)>& before_build) -> std::string {
        scene = std::make_unique<SceneManager>(*context);
        spec.fill(*scene);
        scene->set_optical_turbid_media({0.5f}, {0}, {0}, {0.05f}, {-1, -1, -1, 0, 0});
        before_build(*scene);
        scene->build();
        if (!sim) make_simulator();
        try {
            optix_forward_on_built(forward_params(500));
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(run([](SceneManager&) {}), "");
    EXPECT_EQ(run([](SceneManager& s) { s.add_material(MaterialType::Diffuse, 0); }),
              "material_medium_ids were set for 5 materials but the scene has 6; set them again or clear them");
    EXPECT_NE(run([](SceneManager& s) { s.material(4).spectral_offset = 1000; }).find("material 4 reads spectral"),
              std::string::npos);
}

} // namespace
} // namespace dorv::optix_test
