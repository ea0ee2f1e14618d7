// The camera image of the real device programs (raygen_backward with the main closest-hit and
// miss programs) on the stand-in's emulator, against the CPU renderer on the same canopy and
// against closed forms of their own (a sunlit Lambertian plane, Beer's law).
#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/pcg32.h"
#include "cpu/render_backward.h"
#include "cpu/scene_manager.h"
#include "optix/device/host_programs.h"
#include "optix_device_fixture.h"

namespace dorv::optix_test {
namespace {

constexpr int kBands = 2;
constexpr int kSpp = 6;
constexpr int kMaxDepth = 4;

enum class SkyKind { Isotropic, Directional, HosekWilkie };

struct CanopyCase {
    const char* name;
    int sensor_type = 0; // 0 orthographic, 1 perspective, 3 pushbroom, 4 fisheye
    bool sky = false;
    bool periodic = false;
    bool thermal = false;
    SkyKind sky_kind = SkyKind::Isotropic;
    bool terrain_following = false;
    bool sif_only = false;                 // fluorescence alone, from per-primitive spectra
    bool primitive_temperatures = false;   // thermal, with a temperature per primitive
    bool rpv_ground = false;
    bool mirrored_leaves = false;          // the leaves placed through diag(1, 1, -1)
};

// Spectral array: ground, leaf (front, back, transmittance), box; sun; isotropic sky.
const std::vector<float> kSpectra = {0.20f, 0.25f, 0.45f, 0.50f, 0.35f, 0.40f, 0.30f, 0.35f,
                                     0.60f, 0.70f, 1.00f, 0.80f, 0.05f, 0.04f};
constexpr int kGroundOffset = 0, kLeafOffset = 2, kBoxOffset = 8, kSunOffset = 10, kSkyOffset = 12;
// After them, for the cases that need them: a directional sky table, a Hosek-Wilkie sky and
// the rows of an RPV ground (rho0, k, Theta, rho_c).
constexpr int kDirectionalOffset = 14, kHosekWilkieOffset = kDirectionalOffset + kBands * 16 * 32,
              kRpvOffset = kHosekWilkieOffset + kBands * 10;

std::vector<float> spectra_of(const CanopyCase& c) {
    if (c.sky_kind == SkyKind::Isotropic && !c.rpv_ground) return kSpectra;
    std::vector<float> v = kSpectra;
    for (int b = 0; b < kBands; ++b)
        for (int row = 0; row < 16; ++row)
            for (int column = 0; column < 32; ++column)
                v.push_back(0.03f + 0.01f * float(b) + 0.002f * float(row) +
                            0.01f * std::cos(float(column) * 6.2831853f / 32.0f));
    for (int b = 0; b < kBands; ++b)
        v.insert(v.end(), {-0.3f, -0.5f, 1.0f, -2.0f, 0.4f, 0.5f, -3.0f, 0.1f, 0.0f, 0.05f - 0.01f * float(b)});
    v.insert(v.end(), {0.15f, 0.2f, 0.8f, 0.85f, -0.1f, -0.15f, 0.15f, 0.2f});
    return v;
}

// Material records with scalar parameters (leaf lobe weights, temperatures): the CPU manager
// takes them at add_material, the OptiX one in its kept record.
inline void add_material_with(embree::EmbreeSceneManager& scene, MaterialType type, int offset,
                              const std::vector<float>& scalars) {
    scene.add_material(type, offset, scalars);
}
inline void add_material_with(SceneManager& scene, MaterialType type, int offset, const std::vector<float>& scalars) {
    const int id = scene.add_material(type, offset);
    for (std::size_t k = 0; k < scalars.size(); ++k) scene.material(id).scalar_params[k] = scalars[k];
}

// A ground, a few dozen leaves (two-sided triangles) above it and a box, lit by a slanting sun;
// the same on either backend. Materials: 0 ground, 1 leaves, 2 box.
template <class Scene>
void build_canopy(Scene& scene, const CanopyCase& c) {
    const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const int ground = scene.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    std::vector<float3> leaf_vertices;
    std::vector<int3> leaves;
    optics::Pcg32 rng = optics::pcg32_seed(3, 5);
    auto next = [&] { return optics::pcg32_next_float(rng); };
    for (int i = 0; i < 36; ++i) {
        const float3 centre{0.4f + 3.2f * next(), 0.4f + 3.2f * next(), 0.8f + 1.2f * next()};
        const int first = static_cast<int>(leaf_vertices.size());
        for (int k = 0; k < 3; ++k) {
            const float dx = 0.6f * next() - 0.3f, dy = 0.6f * next() - 0.3f, dz = 0.3f * next() - 0.15f;
            leaf_vertices.push_back(centre + float3{dx, dy, dz});
        }
        leaves.push_back({first, first + 1, first + 2});
    }
    const int leaf_mesh = scene.add_mesh(leaf_vertices, {}, leaves, 1);
    const Mesh cube = unit_cube();
    const int box = scene.add_mesh(cube.vertices, {}, cube.triangles, 2);
    scene.add_instance(ground, 0.0f, 0.0f, 0.0f, 4.0f);
    if (c.mirrored_leaves) { // the same heights, each leaf's winding turned over
        const float mirror[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 2.8f};
        scene.add_instance(leaf_mesh, mirror);
    } else {
        scene.add_instance(leaf_mesh, 0.0f, 0.0f, 0.0f, 1.0f);
    }
    const float box_transform[12] = {0.8f, 0.2f, 0.0f, 2.6f, -0.2f, 0.8f, 0.0f, 0.4f, 0.0f, 0.0f, 0.6f, 0.0f};
    scene.add_instance(box, box_transform);
    scene.set_num_bands(kBands);
    scene.upload_spectral_params(spectra_of(c));
    // Temperatures (scalars 2 to 4) matter to thermal images only; leaves are sunlit or shaded.
    if (c.rpv_ground)
        add_material_with(scene, MaterialType::RPV, kRpvOffset, {0.0f, 0.0f, 300.0f});
    else
        add_material_with(scene, MaterialType::Diffuse, kGroundOffset, {0.0f, 0.0f, 300.0f});
    add_material_with(scene, MaterialType::DiffuseTransmitting, kLeafOffset, {0.5f, 0.4f, 295.0f, 305.0f, 292.0f});
    add_material_with(scene, MaterialType::Diffuse, kBoxOffset, {0.0f, 0.0f, 310.0f});
    const float3 sun = normalize(float3{0.4f, 0.3f, 0.87f});
    scene.set_emitter(EmitterType::Directional, sun, kSunOffset);
    if (c.sky) {
        if (c.sky_kind == SkyKind::Directional) scene.set_directional_sky(kDirectionalOffset);
        else if (c.sky_kind == SkyKind::HosekWilkie) scene.set_hw_sky(kHosekWilkieOffset, sun);
        else scene.set_sky(kSkyOffset);
    }
    if (c.periodic) scene.set_repetitive(3, 4.0f, 4.0f);
    if (c.thermal || c.primitive_temperatures) scene.set_thermal_mode(true, {10000.0f, 11500.0f});
    if (c.sif_only) scene.set_sif_only_mode(true);
    if (c.primitive_temperatures || c.sif_only) scene.set_populate_primitive_soa(true);
    scene.set_terrain_following(c.terrain_following);
    SensorData sensor;
    sensor.type = c.sensor_type;
    sensor.width = 16;
    sensor.height = 12;
    if (c.sensor_type == 0) { // looking down, slightly tilted
        const float m[16] = {1, 0, 0, 2, 0, 0.98f, -0.2f, 2, 0, 0.2f, 0.98f, 10, 0, 0, 0, 1};
        std::copy(m, m + 16, sensor.camera_to_world);
        sensor.ortho_width = 5.0f;
        sensor.ortho_height = 3.75f;
    } else if (c.sensor_type == 1) { // from the side and above, looking at the plot's centre
        const float m[16] = {1, 0, 0, 2, 0, 0.6f, -0.8f, -4, 0, 0.8f, 0.6f, 6, 0, 0, 0, 1};
        std::copy(m, m + 16, sensor.camera_to_world);
        sensor.fov = 0.9f;
    } else { // pushbroom and fisheye: straight down from above the plot's centre
        const float m[16] = {1, 0, 0, 2, 0, 1, 0, 2, 0, 0, 1, 6, 0, 0, 0, 1};
        std::copy(m, m + 16, sensor.camera_to_world);
        sensor.fov = c.sensor_type == 4 ? 2.4f : 0.7f;
        sensor.ortho_height = 3.0f;
    }
    scene.set_sensor(sensor);
}

// The per-primitive arrays of the case, once the scene is built: temperatures between 285 and
// 315 K, and fluorescence spectra, varying from primitive to primitive.
template <class Scene>
void finish_canopy(Scene& scene, const CanopyCase& c) {
    const auto n = static_cast<std::size_t>(scene.n_primitives());
    if (c.primitive_temperatures) {
        std::vector<float> kelvin(n);
        for (std::size_t i = 0; i < n; ++i) kelvin[i] = 285.0f + float((i * 7) % 31);
        scene.set_primitive_temperatures(kelvin);
    }
    if (c.sif_only) {
        std::vector<float> sif(n * kBands);
        for (std::size_t i = 0; i < sif.size(); ++i) sif[i] = 0.001f * float(1 + (i * 5) % 13);
        scene.set_primitive_sif_spectra(sif, kBands);
    }
}

class CameraProgramTest : public DeviceProgramTest {
protected:
    // The OptiX image on the emulator, with the real programs, of a scene `build` makes;
    // `after` changes it once built.
    template <class Build, class After>
    std::vector<float> render(const Build& build, const After& after, int spp = kSpp) {
        scene = std::make_unique<SceneManager>(*context);
        build(*scene);
        scene->build();
        after(*scene);
        return real_program_image(*scene, spp, kMaxDepth);
    }
    template <class Build>
    std::vector<float> render(const Build& build, int spp = kSpp) {
        return render(build, [](SceneManager&) {}, spp);
    }
    // The canopy of the case; `extra` changes it before its build.
    template <class Extra>
    std::vector<float> optix_image(const CanopyCase& c, const Extra& extra) {
        return render(
            [&](SceneManager& s) {
                build_canopy(s, c);
                extra(s);
            },
            [&](SceneManager& s) { finish_canopy(s, c); });
    }
    std::vector<float> optix_image(const CanopyCase& c) {
        return optix_image(c, [](SceneManager&) {});
    }

    static std::vector<float> cpu_image(const CanopyCase& c) {
        embree::EmbreeSceneManager cpu;
        build_canopy(cpu, c);
        cpu.build();
        finish_canopy(cpu, c);
        return embree::render_backward(cpu, kSpp, kMaxDepth, 3, 1, {}).image;
    }
};

// Per band and 4 x 4 block of pixels, the two means agree within 4 standard errors. A block's
// standard error is estimated from the spread of its pixels (each a mean of kSpp paths), which
// overstates it where the scene varies inside the block, and is never taken below a small
// floor relative to the block's value.
void expect_blocks_agree(const std::vector<float>& got, const std::vector<float>& want, int width, int height) {
    ASSERT_EQ(got.size(), want.size());
    double total = 0.0;
    for (float v : want) total += v;
    EXPECT_GT(total, 0.0) << "an empty image proves nothing";
    constexpr int kBlock = 4;
    for (int by = 0; by < height; by += kBlock)
        for (int bx = 0; bx < width; bx += kBlock)
            for (int b = 0; b < kBands; ++b) {
                double sum[2] = {0, 0}, squares[2] = {0, 0};
                int n = 0;
                for (int y = by; y < std::min(height, by + kBlock); ++y)
                    for (int x = bx; x < std::min(width, bx + kBlock); ++x) {
                        const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * kBands + std::size_t(b);
                        ASSERT_TRUE(std::isfinite(got[i])) << "pixel " << x << ", " << y;
                        sum[0] += got[i];
                        squares[0] += double(got[i]) * got[i];
                        sum[1] += want[i];
                        squares[1] += double(want[i]) * want[i];
                        ++n;
                    }
                double variance = 0.0;
                for (int k = 0; k < 2; ++k) {
                    const double mean = sum[k] / n;
                    variance += std::max(0.0, squares[k] / n - mean * mean) / (n - 1);
                }
                const double mean_want = sum[1] / n, mean_got = sum[0] / n;
                const double tolerance = 4.0 * std::sqrt(variance) + 1e-4 * std::fabs(mean_want) + 1e-7;
                EXPECT_NEAR(mean_got, mean_want, tolerance) << "block " << bx << ", " << by << " band " << b;
            }
}

// Both backends draw the same random sequence per pixel and pass and trace the same Embree
// scene, so their paths coincide and nearly every value agrees to float precision (the CPU
// sums in double); a path may part only where a ray grazes an edge. Block means alone would
// let a fault that shifts a few percent of the light (a sign, a swapped lobe) through.
void expect_pixels_agree(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t apart = 0, first = got.size();
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!(std::fabs(double(got[i]) - want[i]) <= 1e-4 * std::fabs(double(want[i])) + 1e-7)) {
            ++apart;
            first = std::min(first, i);
        }
    EXPECT_LE(apart, got.size() / 100) << "first at element " << first << ": " << (apart ? got[first] : 0.0f)
                                       << " against " << (apart ? want[first] : 0.0f);
}

class CameraAgreement : public CameraProgramTest, public testing::WithParamInterface<CanopyCase> {};

TEST_P(CameraAgreement, OptixImageMatchesTheCpuImage) {
    const CanopyCase& c = GetParam();
    const std::vector<float> got = optix_image(c), want = cpu_image(c);
    expect_blocks_agree(got, want, 16, 12);
    expect_pixels_agree(got, want);
}

INSTANTIATE_TEST_SUITE_P(Canopy, CameraAgreement,
                         testing::Values(CanopyCase{"orthographic", 0}, CanopyCase{"perspective", 1},
                                         CanopyCase{"perspective_sky", 1, true}, CanopyCase{"orthographic_tiled_sky", 0, true, true},
                                         CanopyCase{"thermal", 0, false, false, true},
                                         CanopyCase{.name = "fisheye_sky", .sensor_type = 4, .sky = true},
                                         CanopyCase{.name = "pushbroom", .sensor_type = 3},
                                         CanopyCase{.name = "directional_sky", .sensor_type = 1, .sky = true,
                                                    .sky_kind = SkyKind::Directional},
                                         CanopyCase{.name = "hosek_wilkie_sky", .sensor_type = 1, .sky = true,
                                                    .sky_kind = SkyKind::HosekWilkie},
                                         CanopyCase{.name = "terrain_following", .terrain_following = true},
                                         CanopyCase{.name = "sif_only", .sif_only = true},
                                         CanopyCase{.name = "primitive_temperatures", .primitive_temperatures = true},
                                         CanopyCase{.name = "rpv_ground", .sensor_type = 1, .sky = true, .rpv_ground = true},
                                         CanopyCase{.name = "thermal_rpv_ground", .sensor_type = 1, .sky = true,
                                                    .thermal = true, .rpv_ground = true},
                                         CanopyCase{.name = "mirrored_leaves", .mirrored_leaves = true}),
                         [](const testing::TestParamInfo<CanopyCase>& info) { return std::string(info.param.name); });

// An orthographic sensor of width x height pixels looking straight down from 10 m over a
// footprint of the given size centred on (x, y).
SensorData looking_down(int width, int height, std::pair<float, float> centre, std::pair<float, float> footprint) {
    SensorData sensor;
    sensor.width = width;
    sensor.height = height;
    const float m[16] = {1, 0, 0, centre.first, 0, 1, 0, centre.second, 0, 0, 1, 10, 0, 0, 0, 1};
    std::copy(m, m + 16, sensor.camera_to_world);
    sensor.ortho_width = footprint.first;
    sensor.ortho_height = footprint.second;
    return sensor;
}

// A wide Lambertian plane under a slanting sun, seen from above: later bounces leave it and see
// nothing, so every pixel is R E cos(theta_s) / pi, a value of its own rather than the CPU's.
TEST_F(CameraProgramTest, LambertianPlaneInSunlight) {
    const float reflectance[kBands] = {0.3f, 0.6f}, irradiance[kBands] = {1000.0f, 500.0f};
    const double sun_z = 0.8 / std::sqrt(0.25 + 0.04 + 0.64);
    const std::vector<float> image = render([&](SceneManager& s) {
        const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        const float wide[12] = {1000, 0, 0, -500, 0, 1000, 0, -500, 0, 0, 1, 0};
        s.add_instance(s.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 0), wide);
        s.set_num_bands(kBands);
        s.upload_spectral_params({reflectance[0], reflectance[1], irradiance[0], irradiance[1]});
        s.add_material(MaterialType::Diffuse, 0);
        s.set_emitter(EmitterType::Directional, normalize(float3{0.5f, 0.2f, 0.8f}), 2);
        s.set_sensor(looking_down(8, 6, {0.0f, 0.0f}, {10.0f, 7.5f}));
    });
    ASSERT_EQ(image.size(), std::size_t(8 * 6 * kBands));
    for (std::size_t i = 0; i < image.size(); ++i) {
        const double expected = reflectance[i % kBands] * irradiance[i % kBands] * sun_z / 3.14159265358979323846;
        EXPECT_NEAR(image[i], expected, 1e-5 * expected) << "element " << i;
    }
}

// Black-body spectral radiance, W m^-2 sr^-1 nm^-1, from h, c and k.
double black_body(double wavelength_nm, double kelvin) {
    constexpr double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    const double lambda = wavelength_nm * 1e-9;
    return 2.0 * h * c * c / std::pow(lambda, 5) / std::expm1(h * c / (lambda * k * kelvin)) * 1e-9;
}

struct IsothermalCase {
    const char* name;
    MaterialType soil;
    std::vector<float> soil_rows; // [row][band]
    bool leaves;                  // a sheet of two-sided leaves, rows 0.97, 0.97, 0.01, at z = 1
    float tilt;                   // of the camera about x, radians
    int spp, max_depth;
    double rtol;                  // beyond 4 standard errors: the RPV albedo table's own error
};

class Isothermal : public CameraProgramTest, public testing::WithParamInterface<IsothermalCase> {};

// Every face emits what it does not scatter toward the viewer: a scene at 300 K under a sky of
// the black body's radiance at 300 K reads that radiance in every pixel, whatever its materials.
TEST_P(Isothermal, SceneUnderASkyOfItsTemperatureReadsTheBlackBody) {
    const IsothermalCase& c = GetParam();
    const double wavelengths[kBands] = {10000.0, 8000.0}, kelvin = 300.0;
    const double black[kBands] = {black_body(wavelengths[0], kelvin), black_body(wavelengths[1], kelvin)};
    const std::vector<float> image = render(
        [&](SceneManager& s) {
            const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
            const float wide[12] = {1000, 0, 0, -500, 0, 1000, 0, -500, 0, 0, 1, 0};
            const float raised[12] = {1000, 0, 0, -500, 0, 1000, 0, -500, 0, 0, 1, 1};
            s.add_instance(s.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 0), wide);
            if (c.leaves) s.add_instance(s.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 1), raised);
            s.set_num_bands(kBands);
            // The sun (none), the sky, the soil's rows, the leaves' rows.
            std::vector<float> spectra = {0.0f, 0.0f, float(black[0]), float(black[1])};
            spectra.insert(spectra.end(), c.soil_rows.begin(), c.soil_rows.end());
            spectra.insert(spectra.end(), {0.97f, 0.97f, 0.97f, 0.97f, 0.01f, 0.01f});
            s.upload_spectral_params(spectra);
            add_material_with(s, c.soil, 4, {0.0f, 0.0f, float(kelvin)});
            add_material_with(s, MaterialType::DiffuseTransmitting, 4 + int(c.soil_rows.size()),
                              {0.0f, 0.0f, float(kelvin)});
            s.set_emitter(EmitterType::Directional, float3{0.0f, 0.0f, 1.0f}, 0);
            s.set_sky(2);
            s.set_thermal_mode(true, {float(wavelengths[0]), float(wavelengths[1])});
            SensorData sensor = looking_down(8, 8, {0.0f, 0.0f}, {2.0f, 2.0f});
            const float cosine = std::cos(c.tilt), sine = std::sin(c.tilt);
            const float m[16] = {1, 0, 0, 0, 0, cosine, -sine, -10 * sine, 0, sine, cosine, 10 * cosine, 0, 0, 0, 1};
            std::copy(m, m + 16, sensor.camera_to_world);
            s.set_sensor(sensor);
        },
        c.spp);
    ASSERT_EQ(image.size(), std::size_t(8 * 8 * kBands));
    for (int b = 0; b < kBands; ++b) {
        double sum = 0.0, squares = 0.0;
        const int n = 8 * 8;
        for (int p = 0; p < n; ++p) {
            const double v = image[std::size_t(p * kBands + b)];
            ASSERT_TRUE(std::isfinite(v)) << "pixel " << p;
            sum += v;
            squares += v * v;
        }
        const double mean = sum / n, error = std::sqrt(std::max(0.0, squares / n - mean * mean) / (n - 1));
        EXPECT_NEAR(mean, black[b], 4.0 * error + c.rtol * black[b]) << c.name << ", band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Materials, Isothermal,
    testing::Values(IsothermalCase{"lambertian_soil", MaterialType::Diffuse, {0.9f, 0.6f}, false, 0.0f, 2, 2, 1e-5},
                    IsothermalCase{"soil_under_leaves", MaterialType::Diffuse, {0.9f, 0.6f}, true, 0.0f, 4, 40, 1e-4},
                    IsothermalCase{"rpv_soil_at_60_degrees", MaterialType::RPV,
                                   {0.1f, 0.1f, 0.8f, 0.8f, -0.2f, -0.2f, 0.5f, 0.5f}, false, 1.047f, 16, 2, 3e-3},
                    // Rows that differ by band: each band emits 1 less its own albedo (0.82 and 0.63
                    // at 60 degrees), so band 1 closes only if it does not emit band 0's share.
                    IsothermalCase{"rpv_soil_rows_by_band", MaterialType::RPV,
                                   {0.1f, 0.4f, 0.8f, 1.0f, -0.2f, 0.1f, 0.5f, 0.9f}, false, 1.047f, 16, 2, 3e-3}),
    [](const testing::TestParamInfo<IsothermalCase>& info) { return std::string(info.param.name); });

// Unit quads placed by `placements` in a periodic tile of side `tile`, of one Lambertian
// material of reflectance r in both bands, under a sun and the sky `sky`, seen by a pixels x
// pixels orthographic camera of extent `extent` with camera_to_world m.
void quads_under_the_sky(SceneManager& s, const std::vector<std::array<float, 12>>& placements, float r,
                         const float* sky, int count, float tile, const float (&m)[16], int pixels, float extent) {
    const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const int mesh = s.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    for (const std::array<float, 12>& placement : placements) s.add_instance(mesh, placement.data());
    s.set_num_bands(kBands);
    s.upload_spectral_params({r, r, 500.0f, 500.0f, sky[0], sky[1]});
    s.add_material(MaterialType::Diffuse, 0);
    s.set_emitter(EmitterType::Directional, normalize(float3{0.5f, 0.2f, 0.8f}), 2);
    s.set_sky(4);
    s.set_repetitive(count, tile, tile);
    SensorData sensor;
    sensor.width = pixels;
    sensor.height = pixels;
    sensor.ortho_width = extent;
    sensor.ortho_height = extent;
    std::copy(m, m + 16, sensor.camera_to_world);
    s.set_sensor(sensor);
}

// A 2 x 2 tile with a ground at z = 0 and a speck at z = 2 in a corner, seen by an orthographic
// camera looking level along +x or at 30 degrees from it, its pixels at heights 0.5 to 1.5: its
// rays meet nothing however often they cross the walls, and see the sky, whatever the count.
TEST_F(CameraProgramTest, ALevelCameraSeesTheSkyWhateverTheRepetitionCount) {
    const float sky[kBands] = {30.0f, 12.0f};
    for (const float heading : {0.0f, 0.5235988f}) {
        for (const int count : {3, INT32_MAX}) {
            // The camera's -z axis along the heading, its y axis up, at (0.5, 1, 1).
            const float c = std::cos(heading), h = std::sin(heading);
            const float m[16] = {h, 0, -c, 0.5f, -c, 0, -h, 1.0f, 0, 1, 0, 1.0f, 0, 0, 0, 1};
            const std::vector<float> image = render([&](SceneManager& s) {
                quads_under_the_sky(s, {{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0}, {0.1f, 0, 0, 1.9f, 0, 0.1f, 0, 1.9f, 0, 0, 1, 2}},
                                    0.3f, sky, count, 2.0f, m, 4, 1.0f);
            });
            ASSERT_EQ(image.size(), std::size_t(4 * 4 * kBands));
            for (std::size_t i = 0; i < image.size(); ++i)
                EXPECT_NEAR(image[i], sky[i % kBands], 1e-5f * sky[i % kBands])
                    << "heading " << heading << ", count " << count << ", element " << i;
        }
    }
}

// A camera ray along the x walls of a 1 x 1 tile from (0.5, 0.5, 0.75), climbing dz per metre,
// under a black plate over x in [-0.5, 10.5], y in [0.25, 0.75]: its k-th re-entry starts at
// x = 0 on 0.75 + (k - 0.5) dz. The walk ends at the tile's crossing bound, 2 / 1e-4 + 3
// crossings, whatever the count: a plate at 0.75 + f * bound * dz is met for f = 0.5 (the pixel is
// black) and not for f = 1.1 (it sees the sky). A height stepped by float sums (6e-8 apart at
// 0.75) would stall at 2e-8 and reach f = 1.1 within the walk at 4.37e-8 and 1e-7.
TEST_F(CameraProgramTest, ANearlyLevelCameraRayMeetsWhatItsLineMeetsWithinTheWalk) {
    const float sky[kBands] = {30.0f, 12.0f};
    const double bound = 2.0 / 1e-4 + 3.0;
    for (const float dz : {4.37e-8f, 2e-8f, 1e-7f, 1e-6f}) {
        for (const double share : {0.5, 1.1}) {
            const float plate_z = float(0.75 + share * bound * double(dz));
            // A black plate; the camera's -z axis along (1, 0, dz), its y axis up, a micrometre wide.
            const float m[16] = {0, -dz, -1, 0.5f, -1, 0, 0, 0.5f, 0, 1, -dz, 0.75f, 0, 0, 0, 1};
            const std::vector<float> image = render(
                [&](SceneManager& s) {
                    quads_under_the_sky(s, {{11, 0, 0, -0.5f, 0, 0.5f, 0, 0.25f, 0, 0, 1, plate_z}}, 0.0f, sky, INT32_MAX,
                                        1.0f, m, 1, 1e-6f);
                },
                1);
            ASSERT_EQ(image.size(), std::size_t(kBands));
            for (int b = 0; b < kBands; ++b)
                EXPECT_NEAR(image[b], share < 1.0 ? 0.0f : sky[b], 1e-5f * sky[b]) << "dz " << dz << ", f " << share;
        }
    }
}

// The turbid program on a scene without media renders what the plain one renders; a medium
// of no leaves is invisible, its boundary included, also where the boundary's material is
// one of several mapped to the medium.
TEST_F(CameraProgramTest, TurbidMediumWithoutLeavesLeavesTheImageUnchanged) {
    const CanopyCase c{"turbid", 1, true};
    const std::vector<float> plain = optix_image(c);
    for (const std::vector<int>& medium_map : {std::vector<int>{-1, -1, -1, 0}, std::vector<int>{-1, -1, -1, 0, 0}}) {
        SCOPED_TRACE(medium_map.size());
        const std::vector<float> empty_medium = optix_image(c, [&](SceneManager& s) {
            // A boundary box over part of the canopy, its own material 3 mapped to medium 0.
            const Mesh cube = unit_cube();
            const int mesh = add(s, cube, 3);
            const float xform[12] = {1.5f, 0, 0, 0.5f, 0, 1.5f, 0, 0.5f, 0, 0, 1.2f, 0.6f};
            s.add_instance(mesh, xform);
            while (s.materials().size() < medium_map.size()) s.add_material(MaterialType::Diffuse, kBoxOffset);
            s.set_optical_turbid_media({0.0f}, {0}, {0}, {0.1f}, medium_map);
        });
        ASSERT_EQ(plain.size(), empty_medium.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
            EXPECT_NEAR(empty_medium[i], plain[i], 1e-5f * std::fabs(plain[i]) + 1e-7f) << "element " << i;
    }
}

// The leaves of a medium scatter as its material even when no mesh uses that material, so a
// run checks its spectral rows too.
TEST_F(CameraProgramTest, RunRefusesALeafMaterialReadingPastTheSpectralArray) {
    scene = std::make_unique<SceneManager>(*context);
    build_canopy(*scene, CanopyCase{"turbid", 1});
    const Mesh cube = unit_cube();
    const float xform[12] = {1.5f, 0, 0, 0.5f, 0, 1.5f, 0, 0.5f, 0, 0, 1.2f, 0.6f};
    scene->add_instance(add(*scene, cube, 3), xform);
    scene->add_material(MaterialType::Diffuse, kBoxOffset);
    scene->add_material(MaterialType::DiffuseTransmitting, static_cast<int>(kSpectra.size()) - 2); // 3 rows
    scene->set_optical_turbid_media({1.0f}, {0}, {0}, {0.1f}, {-1, -1, -1, 0, 0});
    scene->build();
    device_host::register_all_modules();
    use_real_ptx();
    try {
        make_simulator().simulate(*scene, 1, kMaxDepth, {});
        ADD_FAILURE() << "the run read past the spectral array";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "material 4 reads spectral parameters [12, 18) outside the uploaded array of "
                                         "14 values");
    }
    sim.reset();
}

// A dense medium of black leaves is as dark as an opaque black box of the same shape.
TEST_F(CameraProgramTest, DenseMediumOfBlackLeavesLooksLikeABlackBox) {
    const CanopyCase c{"dense", 0};
    auto add_box = [](SceneManager& s) {
        const Mesh cube = unit_cube();
        const int mesh = add(s, cube, 3);
        const float xform[12] = {1.5f, 0, 0, 0.5f, 0, 1.5f, 0, 0.5f, 0, 0, 0.5f, 2.6f};
        s.add_instance(mesh, xform);
        s.upload_spectral_params([] {
            std::vector<float> v = kSpectra;
            v.insert(v.end(), {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
            return v;
        }());
        s.add_material(MaterialType::DiffuseTransmitting, static_cast<int>(kSpectra.size()));
    };
    const std::vector<float> black_box = optix_image(c, add_box);
    const std::vector<float> medium = optix_image(c, [&](SceneManager& s) {
        add_box(s);
        s.set_optical_turbid_media({400.0f}, {0}, {0}, {0.1f}, {-1, -1, -1, 0});
    });
    expect_blocks_agree(medium, black_box, 16, 12);
}

// Beer's law: seen from straight above under a zenith sun, ground under a layer of black
// leaves of thickness h keeps exp(-2 LAD G h) of its radiance, the light crossing the layer
// down and up again (G is the medium's projection at nadir). The same holds for ground
// inside the medium, whose box then reaches below it.
class BeersLaw : public CameraProgramTest, public testing::WithParamInterface<float> {};

TEST_P(BeersLaw, GroundUnderALayerOfBlackLeavesIsDimmed) {
    constexpr float kDensity = 0.7f, kThickness = 1.0f;
    const float bottom = GetParam(); // of the medium's box; the ground lies at z = 0
    const float top = bottom > 0.0f ? bottom + kThickness : kThickness;
    const std::vector<float> image = render(
        [&](SceneManager& s) {
            const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
            s.add_instance(s.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 0), 0.0f, 0.0f, 0.0f, 4.0f);
            const Mesh cube = unit_cube();
            const float layer[12] = {2, 0, 0, 0, 0, 5, 0, -0.5f, 0, 0, top - bottom, bottom}; // x in [0, 2]
            s.add_instance(add(s, cube, 1), layer);
            s.set_num_bands(kBands);
            s.upload_spectral_params({0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 1.0f, 1.0f});
            s.add_material(MaterialType::Diffuse, 0);
            s.add_material(MaterialType::DiffuseTransmitting, 2);
            s.set_emitter(EmitterType::Directional, {0.0f, 0.0f, 1.0f}, 8);
            s.set_optical_turbid_media({kDensity}, {0}, {0}, {0.05f}, {-1, 0});
            s.set_sensor(looking_down(16, 8, {2.0f, 2.0f}, {3.0f, 1.5f})); // x in [0.5, 3.5]
        },
        32);
    const float g = scene->turbid_media.at(0).g_function[0];
    ASSERT_GT(g, 0.3f);
    // Columns 0 to 6 lie under the layer (x < 1.82), columns 9 to 15 beside it (x > 2.18).
    double under = 0.0, beside = 0.0;
    int n = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 7; ++x)
            for (int b = 0; b < kBands; ++b) {
                under += image[(std::size_t(y) * 16 + std::size_t(x)) * kBands + std::size_t(b)];
                beside += image[(std::size_t(y) * 16 + std::size_t(x) + 9) * kBands + std::size_t(b)];
                ++n;
            }
    EXPECT_NEAR(beside / n, 0.5 / 3.14159265358979, 1e-5); // a Lambertian ground under unit irradiance
    const double expected = std::exp(-2.0 * kDensity * g * kThickness);
    // The camera ray's crossing is sampled: n / kBands pixels of 32 paths each.
    const double standard_error = std::sqrt(expected * (1.0 - expected) / (n / kBands * 32.0));
    EXPECT_NEAR(under / beside, expected, 4.0 * standard_error + 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Layer, BeersLaw, testing::Values(0.5f, -0.5f),
                         [](const testing::TestParamInfo<float>& info) {
                             return std::string(info.param > 0.0f ? "above_ground" : "around_ground");
                         });

} // namespace
} // namespace dorv::optix_test
