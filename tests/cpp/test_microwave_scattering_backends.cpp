// One scattering canopy through both GPU backends: the OptiX microwave programs on the emulator
// and the Vulkan wavefront under the validation layer see a vegetation layer with a phase-matrix
// table over soil, along the same direction, and agree within their Monte Carlo errors. And on
// both, a ray reflected by a ground tens of kilometres wide goes on from it, not from beside it.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "microwave/evaluators.h"
#include "optix_microwave_fixture.h"
#include "phase_table_fixture.h"
#include "vulkan/microwave_wavefront.h"
#include "vulkan/scene_manager.h"
#include "vulkan_validation.h"

namespace dorv::optix_test {
namespace {

struct Estimate {
    double mean, error;
};

// Mean and standard error of channel c of rows of `stride` values.
Estimate estimate(const std::vector<float>& values, std::size_t stride, std::size_t c) {
    const std::size_t n = values.size() / stride;
    double sum = 0.0, squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[i * stride + c];
        sum += v;
        squares += v * v;
    }
    const double mean = sum / double(n);
    return {mean, std::sqrt(std::max(squares / double(n) - mean * mean, 0.0) / double(n - 1))};
}

class MicrowaveBackendsTest : public MicrowaveProgramsTest {
protected:
    void SetUp() override {
        MicrowaveProgramsTest::SetUp();
        vulkan::testing::open_test_device(vk);
    }
    void TearDown() override {
        vulkan::testing::close_test_device(vk);
        MicrowaveProgramsTest::TearDown();
    }

    std::unique_ptr<vulkan::VulkanContext> vk;
};

TEST_F(MicrowaveBackendsTest, AScatteringLayerOverSoilAgreesOnBothBackends) {
    const float cosine = 0.7f, layer_tau = 0.6f, omega = 0.6f, t_layer = 295.0f;
    const test_tables::PhaseTables table = test_tables::make_tables(8, 32, 32, test_tables::polarising);
    float soil[12];
    std::copy(kSoils[0], kSoils[0] + 12, soil);

    // OptiX: the layer (optical material 1) at z = 2 over the soil (0), a 16 x 16 sensor.
    make_mw_scene({{quad(-500, 500, -500, 500, 0), 0}, {quad(-500, 500, -500, 500, 2), 1}}, cosine, false, 16, 16);
    make_simulator();
    mw::MwMaterialParams layer;
    layer.kind = mw::kMwVegetation;
    layer.params[0] = layer_tau;
    layer.params[1] = omega;
    layer.params[2] = t_layer;
    layer.mueller_lut = table.mueller;
    layer.cdf_cts = table.cdf_cts;
    layer.cdf_dphi = table.cdf_dphi;
    layer.lut_dims = {table.n_cti, table.n_cts, table.n_dphi};
    Simulator::MicrowaveParams p = params({soil_material(soil), layer}, {0, 1}, 4);
    p.spp = 64;
    p.max_depth = 12;
    const std::vector<float> optix_passive = sim->simulate_microwave(*scene, p);
    p.max_depth = 3;
    const std::vector<float> optix_active = sim->simulate_active_microwave(*scene, p);

    // Vulkan: the same two quads, rays along the sensor's direction, soil tables from the evaluators.
    vulkan::VulkanSceneManager v(*vk, std::string(DORV_SHADER_DIR) + "/trace.spv");
    const std::vector<float3> ground = {{-500, -500, 0}, {500, -500, 0}, {500, 500, 0}, {-500, 500, 0}};
    const std::vector<float3> top = {{-500, -500, 2}, {500, -500, 2}, {500, 500, 2}, {-500, 500, 2}};
    v.add_instance(v.add_mesh(ground, {}, {{0, 1, 2}, {0, 2, 3}}, 0), 0.0f, 0.0f, 0.0f, 1.0f);
    v.add_instance(v.add_mesh(top, {}, {{0, 1, 2}, {0, 2, 3}}, 1), 0.0f, 0.0f, 0.0f, 1.0f);
    v.build();
    const int size = 2049;
    std::vector<float> nodes(size);
    for (int j = 0; j < size; ++j)
        nodes[std::size_t(j)] = float(j) / float(size - 1);
    vulkan::MicrowaveWavefrontRequest r;
    r.air_temperature = air_temperature;
    r.soil_count = 1;
    r.vegetation_count = 1;
    r.response_table_size = size;
    r.material_map = {0, 1};
    r.passive_soil_table.resize(4 * size);
    r.active_soil_table.resize(4 * size);
    r.smooth_soil_table.resize(2 * size);
    r.dihedral_ground_table.resize(2 * size);
    microwave::evaluate_soil(frequency, soil, nodes.data(), size, false, r.passive_soil_table.data());
    microwave::evaluate_soil(frequency, soil, nodes.data(), size, true, r.active_soil_table.data());
    microwave::evaluate_soil_reflectivity(frequency, soil, nodes.data(), size, false, r.smooth_soil_table.data());
    microwave::evaluate_soil_reflectivity(frequency, soil, nodes.data(), size, true, r.dihedral_ground_table.data());
    const float k = 2.0f * 3.14159265f * frequency / 2.998e8f;
    for (int j = 0; j < size; ++j) {
        const float phase = 2.0f * k * soil[10] * nodes[std::size_t(j)];
        for (int c = 0; c < 2; ++c)
            r.dihedral_ground_table[std::size_t(2 * j + c)] *= std::exp(-phase * phase);
    }
    r.vegetation_parameters = {layer_tau, omega, t_layer, 0, 0, 0, 0, 0};
    r.lut_info = {0, 0, 0, std::uint32_t(table.n_cti), std::uint32_t(table.n_cts), std::uint32_t(table.n_dphi), 0, 0};
    r.mueller_lut = table.mueller;
    r.cosine_cdf = table.cdf_cts;
    r.azimuth_cdf = table.cdf_dphi;
    const float s = std::sqrt(1.0f - cosine * cosine);
    const int rays = 16384;
    for (int i = 0; i < rays; ++i) {
        const float x = 0.01f * float(i % 100), y = 0.01f * float(i / 100);
        r.origins.insert(r.origins.end(), {x, y - 10.0f * s / cosine, 10.0f, 0.0f});
        r.directions.insert(r.directions.end(), {0.0f, s, -cosine, 0.0f});
    }
    r.max_depth = 12;
    const std::vector<float> vulkan_passive = v.run_microwave_wavefront(r);
    r.active_mode = true;
    r.max_depth = 3;
    const std::vector<float> vulkan_active = v.run_microwave_wavefront(r);

    // Passive H, V; active HH, HV, VH, VV. The response tables' interpolation adds a little.
    const std::pair<std::size_t, std::size_t> passive[] = {{0, 0}, {1, 1}};
    for (const auto& [o, vk_channel] : passive) {
        const Estimate a = estimate(optix_passive, 4, o), b = estimate(vulkan_passive, 4, vk_channel);
        EXPECT_NEAR(a.mean, b.mean, 4.0 * std::hypot(a.error, b.error) + 2e-4 * a.mean) << "passive " << o;
    }
    for (std::size_t c = 0; c < 4; ++c) {
        const Estimate a = estimate(optix_active, 4, c), b = estimate(vulkan_active, 4, c);
        EXPECT_GT(a.mean, 0.0) << "active " << c;
        EXPECT_NEAR(a.mean, b.mean, 4.0 * std::hypot(a.error, b.error) + 2e-3 * a.mean) << "active " << c;
    }
}

// A microwave trunk record whose specular table reflects `reflectivity` of both polarisations: 1
// a mirror, 0 a black body at `temperature`.
mw::MwMaterialParams specular_trunk(float reflectivity, float temperature) {
    mw::MwMaterialParams t;
    t.kind = mw::kMwTrunk;
    const float values[7] = {0.1f, 10.0f, 0.5f, temperature, 0.0f, 0.0f, 1.0f};
    std::copy(values, values + 7, t.params.begin());
    t.n_specular = 2;
    t.specular_mueller.assign(32, 0.0f);
    t.specular_mueller[0] = t.specular_mueller[16] = reflectivity;
    return t;
}

// A lower and an upper quad (materials 0 and 1) in an OptiX scene, seen by a nadir orthographic
// sensor of pixels x pixels over `width` metres at height sensor_z.
void place_two_quads(SceneManager& scene, const Mesh& lower, const Mesh& upper, int pixels, float width,
                     float sensor_z) {
    scene.add_instance(add(scene, lower, 0), 0.0f, 0.0f, 0.0f, 1.0f);
    scene.add_instance(add(scene, upper, 1), 0.0f, 0.0f, 0.0f, 1.0f);
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.5f});
    scene.add_material(MaterialType::Diffuse, 0);
    scene.add_material(MaterialType::Diffuse, 0);
    SensorData sensor;
    sensor.type = 0;
    sensor.width = sensor.height = pixels;
    sensor.ortho_width = sensor.ortho_height = width;
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, sensor_z, 0, 0, 0, 1};
    std::copy(m, m + 16, sensor.camera_to_world);
    scene.set_sensor(sensor);
    scene.build();
}

// The same two quads (microwave materials 0 and 1) in a Vulkan scene.
void place_two_quads(vulkan::VulkanSceneManager& v, const Mesh& lower, const Mesh& upper) {
    v.add_instance(v.add_mesh(lower.vertices, {}, {{0, 1, 2}, {0, 2, 3}}, 0), 0.0f, 0.0f, 0.0f, 1.0f);
    v.add_instance(v.add_mesh(upper.vertices, {}, {{0, 1, 2}, {0, 2, 3}}, 1), 0.0f, 0.0f, 0.0f, 1.0f);
    v.build();
}

// How many of the first two channels of each stride-long record differ from `expected` (NaN
// counts as differing).
int channels_off(const std::vector<float>& values, std::size_t stride, float expected) {
    int off = 0;
    for (std::size_t i = 0; i + 1 < values.size(); i += stride)
        for (std::size_t c = 0; c < 2; ++c)
            off += !(std::fabs(values[i + c] - expected) < 1e-3f);
    return off;
}

// A mirror ground 20 km wide under a black lid at 250 K, 0.5 m above it: every ray from between
// them sees the lid, once reflected, wherever on the ground it lands. A continued ray that
// started beside the ground would meet it again (lost to the sky after max_depth bounces), one
// that started above the lid would escape through it.
TEST_F(MicrowaveBackendsTest, AMirrorGroundTwentyKilometresWideUnderABlackLidSeesTheLid) {
    const float half = 10000.0f, lid_height = 0.5f, lid_temperature = 250.0f;
    const Mesh ground = quad(-half, half, -half, half, 0.0f), lid = quad(-half, half, -half, half, lid_height);

    // OptiX: trunks with specular tables of reflectivity 1 (the ground) and 0 (the lid), seen by
    // a nadir sensor between them over 18 km.
    scene = std::make_unique<SceneManager>(*context);
    place_two_quads(*scene, ground, lid, 48, 18000.0f, lid_height / 2);
    make_simulator();
    Simulator::MicrowaveParams p =
        params({specular_trunk(1.0f, 300.0f), specular_trunk(0.0f, lid_temperature)}, {0, 1}, 2);
    p.air_temperature = 0.0f;
    p.spp = 1;
    const std::vector<float> optix_film = sim->simulate_microwave(*scene, p);
    ASSERT_EQ(optix_film.size(), 48u * 48u * 2u);
    EXPECT_EQ(channels_off(optix_film, 2, lid_temperature), 0) << "of " << optix_film.size() << " OptiX channels";

    // Vulkan: the two quads with soil tables of the same reflectivities, rays from between them
    // at cosines down to 0.2, over 18 km and near the middle of the ground's triangles.
    vulkan::VulkanSceneManager v(*vk, std::string(DORV_SHADER_DIR) + "/trace.spv");
    place_two_quads(v, ground, lid);
    const int size = 2;
    vulkan::MicrowaveWavefrontRequest r;
    r.max_depth = 4;
    r.soil_count = 2;
    r.response_table_size = size;
    r.material_map = {0, 1};
    r.passive_soil_table = {0, 0, 1, 1, 0, 0, 1, 1, lid_temperature, lid_temperature, 0, 0,
                            lid_temperature, lid_temperature, 0, 0};
    r.active_soil_table.assign(8 * size, 0.0f);
    r.smooth_soil_table.assign(4 * size, 0.0f);
    r.dihedral_ground_table.assign(4 * size, 0.0f);
    optics::Pcg32 rng = optics::pcg32_seed(44, 9);
    const int rays = 4096;
    for (int i = 0; i < rays; ++i) {
        const float spread = i % 2 ? 9000.0f : 10.0f;
        const float x = spread * (2.0f * optics::pcg32_next_float(rng) - 1.0f);
        const float y = spread * (2.0f * optics::pcg32_next_float(rng) - 1.0f);
        const float c = 0.2f + 0.8f * optics::pcg32_next_float(rng);
        const float phi = 6.2831853f * optics::pcg32_next_float(rng), s = std::sqrt(1.0f - c * c);
        r.origins.insert(r.origins.end(), {x, y, lid_height / 2, 0.0f});
        r.directions.insert(r.directions.end(), {s * std::cos(phi), s * std::sin(phi), -c, 0.0f});
    }
    const std::vector<float> vulkan_out = v.run_microwave_wavefront(r);
    ASSERT_EQ(vulkan_out.size(), 4u * rays);
    EXPECT_EQ(channels_off(vulkan_out, 4, lid_temperature), 0) << "of " << 2 * rays << " Vulkan channels";
}

// A satellite 700 km above a black ground at 250 K under a transparent layer 0.3 m above it:
// every ray crosses the layer and sees the ground. A path that went on from the layer by a
// margin grown with the sensor's distance (over a metre) would start below the ground and see
// the sky.
TEST_F(MicrowaveBackendsTest, ASatelliteSeesTheGroundUnderALayerJustAboveIt) {
    const float altitude = 7.0e5f, layer_height = 0.3f, ground_temperature = 250.0f;
    const Mesh ground = quad(-500, 500, -500, 500, 0.0f), layer = quad(-500, 500, -500, 500, layer_height);
    const test_tables::PhaseTables table = test_tables::make_tables(8, 32, 32, test_tables::polarising);
    const float tau = 0.0f, omega = 0.5f, layer_temperature = 295.0f; // tau 0: no emission, no collision

    // OptiX: a nadir orthographic sensor at the satellite's altitude.
    scene = std::make_unique<SceneManager>(*context);
    place_two_quads(*scene, ground, layer, 8, 400.0f, altitude);
    make_simulator();
    mw::MwMaterialParams vegetation;
    vegetation.kind = mw::kMwVegetation;
    vegetation.params[0] = tau;
    vegetation.params[1] = omega;
    vegetation.params[2] = layer_temperature;
    vegetation.mueller_lut = table.mueller;
    vegetation.cdf_cts = table.cdf_cts;
    vegetation.cdf_dphi = table.cdf_dphi;
    vegetation.lut_dims = {table.n_cti, table.n_cts, table.n_dphi};
    Simulator::MicrowaveParams p = params({specular_trunk(0.0f, ground_temperature), vegetation}, {0, 1}, 2);
    p.air_temperature = 0.0f;
    p.spp = 1;
    const std::vector<float> optix_film = sim->simulate_microwave(*scene, p);
    ASSERT_EQ(optix_film.size(), 8u * 8u * 2u);
    EXPECT_EQ(channels_off(optix_film, 2, ground_temperature), 0) << "of " << optix_film.size() << " OptiX channels";

    // Vulkan: rays from the same altitude at cosines down to 0.5.
    vulkan::VulkanSceneManager v(*vk, std::string(DORV_SHADER_DIR) + "/trace.spv");
    place_two_quads(v, ground, layer);
    const int size = 2;
    vulkan::MicrowaveWavefrontRequest r;
    r.max_depth = 4;
    r.soil_count = 1;
    r.vegetation_count = 1;
    r.response_table_size = size;
    r.material_map = {0, 1};
    r.passive_soil_table = {ground_temperature, ground_temperature, 0, 0, ground_temperature, ground_temperature, 0, 0};
    r.active_soil_table.assign(4 * size, 0.0f);
    r.smooth_soil_table.assign(2 * size, 0.0f);
    r.dihedral_ground_table.assign(2 * size, 0.0f);
    r.vegetation_parameters = {tau, omega, layer_temperature, 0, 0, 0, 0, 0};
    r.lut_info = {0, 0, 0, std::uint32_t(table.n_cti), std::uint32_t(table.n_cts), std::uint32_t(table.n_dphi), 0, 0};
    r.mueller_lut = table.mueller;
    r.cosine_cdf = table.cdf_cts;
    r.azimuth_cdf = table.cdf_dphi;
    optics::Pcg32 rng = optics::pcg32_seed(44, 19);
    const int rays = 1024;
    for (int i = 0; i < rays; ++i) {
        const float c = 0.5f + 0.5f * optics::pcg32_next_float(rng);
        const float phi = 6.2831853f * optics::pcg32_next_float(rng), s = std::sqrt(1.0f - c * c);
        // Aimed at points within 200 m of the middle.
        const float x = 200.0f * (2.0f * optics::pcg32_next_float(rng) - 1.0f) - altitude * s * std::cos(phi) / c;
        const float y = 200.0f * (2.0f * optics::pcg32_next_float(rng) - 1.0f) - altitude * s * std::sin(phi) / c;
        r.origins.insert(r.origins.end(), {x, y, altitude, 0.0f});
        r.directions.insert(r.directions.end(), {s * std::cos(phi), s * std::sin(phi), -c, 0.0f});
    }
    const std::vector<float> vulkan_out = v.run_microwave_wavefront(r);
    ASSERT_EQ(vulkan_out.size(), 4u * rays);
    EXPECT_EQ(channels_off(vulkan_out, 4, ground_temperature), 0) << "of " << 2 * rays << " Vulkan channels";
}

} // namespace
} // namespace dorv::optix_test
