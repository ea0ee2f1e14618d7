// The OptiX energy-balance programs (on the stand-in's emulator) against the Vulkan energy
// balance (on the machine's Vulkan device, under the validation layer) on one canopy: the
// shortwave each primitive absorbs, and the longwave irradiance of each face with
// per-primitive temperatures. The two draw independent random numbers, so they agree within
// Monte Carlo error, estimated per primitive from batches of samples.
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pcg32.h"
#include "common/vec_math.h"
#include "optix/device/host_programs.h"
#include "optix_simulator_fixture.h"
#include "vulkan/energy_balance.h"
#include "vulkan/scene_manager.h"
#include "vulkan_validation.h"

namespace dorv::optix_test {
namespace {

constexpr int kBands = 2;
constexpr int kBatches = 8;
const float3 kSun = normalize(float3{0.4f, 0.3f, 0.87f});
const std::vector<float> kSunIrradiance = {1000.0f, 800.0f};
const std::vector<float> kSky = {30.0f, 20.0f};

// A 4 m ground and 36 leaves on a periodic tile. Half the leaves are placed through a
// mirroring transform (their mesh holds them mirrored), so that both backends must agree on
// which side of those is the front.
template <class Scene>
void build_canopy(Scene& scene) {
    const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const int ground = scene.add_mesh(quad, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    std::vector<float3> vertices[2];
    std::vector<int3> triangles[2];
    optics::Pcg32 rng = optics::pcg32_seed(3, 5);
    auto next = [&] { return optics::pcg32_next_float(rng); };
    for (int i = 0; i < 36; ++i) {
        const int half = i % 2;
        const float3 centre{0.4f + 3.2f * next(), 0.4f + 3.2f * next(), 0.8f + 1.2f * next()};
        const int first = static_cast<int>(vertices[half].size());
        for (int k = 0; k < 3; ++k) {
            float3 v = centre + float3{0.6f * next() - 0.3f, 0.6f * next() - 0.3f, 0.3f * next() - 0.15f};
            if (half == 1) v.z = 2.8f - v.z;
            vertices[half].push_back(v);
        }
        triangles[half].push_back({first, first + 1, first + 2});
    }
    scene.add_instance(ground, 0.0f, 0.0f, 0.0f, 4.0f);
    scene.add_instance(scene.add_mesh(vertices[0], {}, triangles[0], 1), 0.0f, 0.0f, 0.0f, 1.0f);
    const float mirror[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 2.8f};
    scene.add_instance(scene.add_mesh(vertices[1], {}, triangles[1], 1), mirror);
    scene.set_num_bands(kBands);
    scene.upload_spectral_params({0.2f, 0.25f});
    // Temperatures for longwave runs without per-primitive ones: the ground one, the leaves a
    // sunlit and a shaded one.
    scene.material(scene.add_material(MaterialType::Diffuse, 0)).scalar_params[2] = 300.0f;
    MaterialData& leaf = scene.material(scene.add_material(MaterialType::Diffuse, 0));
    leaf.scalar_params[3] = 305.0f;
    leaf.scalar_params[4] = 292.0f;
    scene.set_emitter(EmitterType::Directional, kSun, 0);
    scene.set_repetitive(3, 4.0f, 4.0f);
}

// Band-major optics per primitive: the ground (primitives 0 and 1) and the leaves, whose two
// sides differ.
struct Optics {
    std::vector<float> front, back, transmittance;
};
Optics canopy_optics(std::size_t n) {
    const float ground[kBands] = {0.2f, 0.25f}, front[kBands] = {0.45f, 0.5f}, back[kBands] = {0.1f, 0.15f},
                tau[kBands] = {0.3f, 0.35f};
    Optics o;
    for (int b = 0; b < kBands; ++b)
        for (std::size_t i = 0; i < n; ++i) {
            const bool soil = i < 2;
            o.front.push_back(soil ? ground[b] : front[b]);
            o.back.push_back(soil ? ground[b] : back[b]);
            o.transmittance.push_back(soil ? 0.0f : tau[b]);
        }
    return o;
}

// Batch means of a run of kBatches x n samples, from the runs of n, 2n, ... samples: sample j is
// the same in every run, so k X_k - (k - 1) X_(k-1) is the mean of batch k.
struct Estimate {
    std::vector<double> mean, variance; // per value, of the mean of all batches
};
Estimate batches(const std::function<std::vector<float>(int samples)>& run, int n) {
    std::vector<std::vector<double>> means;
    std::vector<float> previous;
    for (int k = 1; k <= kBatches; ++k) {
        const std::vector<float> x = run(k * n);
        std::vector<double> batch(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            batch[i] = k * double(x[i]) - (k > 1 ? (k - 1) * double(previous[i]) : 0.0);
        means.push_back(batch);
        previous = x;
    }
    Estimate e;
    const std::size_t count = means[0].size();
    e.mean.assign(count, 0.0);
    e.variance.assign(count, 0.0);
    for (const auto& m : means)
        for (std::size_t i = 0; i < count; ++i) e.mean[i] += m[i] / kBatches;
    for (const auto& m : means)
        for (std::size_t i = 0; i < count; ++i)
            e.variance[i] += (m[i] - e.mean[i]) * (m[i] - e.mean[i]) / (kBatches - 1) / kBatches;
    return e;
}

// Every value agrees within 5 standard errors of the difference (with a floor of 1e-3 of the
// value, for values whose batches barely vary), and the sums agree too.
void expect_agree(const Estimate& got, const Estimate& want, const char* what) {
    ASSERT_EQ(got.mean.size(), want.mean.size());
    double total[2] = {0, 0}, total_variance = 0;
    for (std::size_t i = 0; i < got.mean.size(); ++i) {
        const double sigma = std::sqrt(got.variance[i] + want.variance[i]);
        EXPECT_NEAR(got.mean[i], want.mean[i], 5.0 * sigma + 1e-3 * std::fabs(want.mean[i]) + 1e-6)
            << what << " value " << i;
        total[0] += got.mean[i];
        total[1] += want.mean[i];
        total_variance += got.variance[i] + want.variance[i];
    }
    EXPECT_GT(std::fabs(total[1]), 0.0) << what;
    EXPECT_NEAR(total[0], total[1], 5.0 * std::sqrt(total_variance) + 1e-3 * std::fabs(total[1])) << what;
}

class EnergyBalanceAgreement : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        vulkan::testing::open_test_device(vk_context);
        if (!vk_context)
            return;
        std::filesystem::copy_file(std::string(DORV_PTX_DIR) + "/raygen_eb_rrt.ptx", ptx_dir + "/raygen_eb_rrt.ptx");
        device_host::register_module("raygen_eb_rrt");

        scene = std::make_unique<SceneManager>(*context);
        build_canopy(*scene);
        scene->set_populate_primitive_soa(true);
        scene->build();
        make_simulator();
        vk_scene = std::make_unique<vulkan::VulkanSceneManager>(*vk_context, DORV_TEST_TRACE_SHADER);
        build_canopy(*vk_scene);
        vk_scene->build();
        ASSERT_EQ(vk_scene->n_primitives(), scene->n_primitives());
    }
    void TearDown() override {
        vk_scene.reset();
        vulkan::testing::close_test_device(vk_context);
        SimulatorTest::TearDown();
    }

    std::unique_ptr<vulkan::VulkanContext> vk_context;
    std::unique_ptr<vulkan::VulkanSceneManager> vk_scene;
};

TEST_F(EnergyBalanceAgreement, AbsorbedShortwavePerPrimitive) {
    const auto n = static_cast<std::size_t>(scene->n_primitives());
    const Optics o = canopy_optics(n);
    const std::vector<float> area = vk_scene->primitive_areas();
    // Absorbed power, band-major: the area times what each side's irradiance leaves behind.
    auto absorbed = [&](const std::vector<float>& top, const std::vector<float>& bot) {
        std::vector<float> a(top.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = area[i % n] * ((1.0f - o.front[i] - o.transmittance[i]) * top[i] +
                                  (1.0f - o.back[i] - o.transmittance[i]) * bot[i]);
        return a;
    };
    const Estimate optix = batches(
        [&](int samples) {
            EnergyBalanceMultibandParams m{.n_bands = kBands, .n_samples = samples, .max_depth = 8};
            m.sun_dir_x = kSun.x;
            m.sun_dir_y = kSun.y;
            m.sun_dir_z = kSun.z;
            m.sun_irradiance = kSunIrradiance.data();
            m.sky_diffuse_radiance = kSky.data();
            m.sw_reflectance = o.front.data();
            m.sw_back_reflectance = o.back.data();
            m.sw_transmittance = o.transmittance.data();
            m.num_sw_optics = static_cast<int>(o.front.size());
            std::vector<float> top, bot, sunlit;
            sim->run_energy_balance_multiband(*scene, m, top, bot, sunlit);
            return absorbed(top, bot);
        },
        128);
    const Estimate vulkan = batches(
        [&](int samples) {
            const vulkan::EnergyBalanceResult r = vk_scene->run_energy_balance_multiband_gpu(
                kBands, samples, 8, kSunIrradiance, kSky, {}, kSun.x, kSun.y, kSun.z, true, {}, o.front, o.back,
                o.transmittance);
            return absorbed(r.top, r.bot);
        },
        128);
    expect_agree(optix, vulkan, "absorbed shortwave");
    EXPECT_TRUE(standin::faults().empty());
}

// With per-primitive temperatures, and with the materials' (the leaves' sunlit or shaded one
// chosen by a sun test where a path strikes them).
class LongwaveAgreement : public EnergyBalanceAgreement, public testing::WithParamInterface<bool> {};

TEST_P(LongwaveAgreement, IrradianceOfEveryFace) {
    if (GetParam()) {
        const auto n = static_cast<std::size_t>(scene->n_primitives());
        std::vector<float> kelvin(n);
        for (std::size_t i = 0; i < n; ++i) kelvin[i] = 285.0f + float((i * 7) % 31);
        scene->set_primitive_temperatures(kelvin);
        vk_scene->set_primitive_temperatures(kelvin);
    }
    const float sky = 90.0f;
    auto both = [](const std::vector<float>& top, const std::vector<float>& bot) {
        std::vector<float> v = top;
        v.insert(v.end(), bot.begin(), bot.end());
        return v;
    };
    const Estimate optix = batches(
        [&](int samples) {
            EnergyBalanceParams p;
            p.band_type = 1;
            p.n_samples = samples;
            p.sky_lw_radiance = sky;
            std::vector<float> top, bot;
            sim->run_energy_balance(*scene, p, top, bot);
            return both(top, bot);
        },
        32);
    const Estimate vulkan = batches(
        [&](int samples) {
            const vulkan::EnergyBalanceResult r =
                vk_scene->run_energy_balance_gpu(1, samples, 0.0f, 0.0f, sky, 0.0f, 0.0f, 1.0f, true, {});
            return both(r.top, r.bot);
        },
        32);
    expect_agree(optix, vulkan, "longwave irradiance");
    EXPECT_TRUE(standin::faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Temperatures, LongwaveAgreement, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "per_primitive" : "from_materials");
                         });

} // namespace
} // namespace dorv::optix_test
