// The real __raygen__lidar with the main pipeline's closest-hit and miss programs, run on the
// stand-in's emulator, against the CPU LiDAR on the same small canopy: a ground plane and a few
// leaves (two-sided, some seen from below, some with vertex normals), pulses that hit a leaf
// and the ground, the ground alone, nothing at all, and the ground from below. The beam grid is
// deterministic, so waveforms, returns and direct points agree to float rounding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/lidar_tables.h"
#include "cpu/lidar.h"
#include "cpu/scene_manager.h"
#include "optix/device/host_programs.h"

#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

constexpr int kBands = 3;

// Ground (one row) then the two-sided leaves (front, back, transmittance), per band.
const std::vector<float> kSpectra = {0.2f,  0.3f, 0.4f,              // ground
                                     0.05f, 0.1f, 0.45f,             // leaf front
                                     0.03f, 0.07f, 0.38f,            // leaf back
                                     0.04f, 0.08f, 0.4f};            // leaf transmittance

// Row-major 3x4: rotation by `degrees` about x (axis 0) or y (axis 1), uniform scale, then
// translation.
std::vector<float> placement(int axis, float degrees, float scale, float x, float y, float z) {
    const float a = degrees * 3.14159265f / 180.0f, c = std::cos(a) * scale, s = std::sin(a) * scale;
    if (axis == 0)
        return {scale, 0, 0, x, 0, c, -s, y, 0, s, c, z};
    return {c, 0, s, x, 0, scale, 0, y, -s, 0, c, z};
}

struct Placement {
    int mesh;
    std::vector<float> transform;
};

// The same canopy in any scene manager.
template <typename Scene>
void fill_canopy(Scene& scene, MaterialType ground = MaterialType::Diffuse) {
    scene.add_mesh({{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.add_mesh({{0, 0, 0}, {0.8f, 0, 0}, {0, 0.8f, 0}}, {}, {{0, 1, 2}}, 1);
    // A curled leaf: its vertex normals lean away from the flat normal.
    scene.add_mesh({{0, 0, 0}, {0.8f, 0, 0}, {0.8f, 0.8f, 0}, {0, 0.8f, 0}},
                   {{-0.3f, -0.3f, 1}, {0.3f, -0.3f, 1}, {0.3f, 0.3f, 1}, {-0.3f, 0.3f, 1}}, {{0, 1, 2}, {0, 2, 3}},
                   1);
    const Placement placements[] = {
        {0, placement(0, 0, 1, 0, 0, 0)},
        {1, placement(0, 0, 1, 0, 0, 3)},          // flat, seen from above
        {1, placement(0, 180, 1, 2, 0.5f, 4)},     // upside down: pulses from above meet its back
        {1, placement(0, 40, 1, -2, 1, 2)},        // tilted
        {2, placement(1, 20, 1, 1, -2, 5)},        // curled and tilted
        {2, placement(1, -30, 1.5f, -1, -2.5f, 3.5f)},
    };
    for (const Placement& p : placements)
        scene.add_instance(p.mesh, p.transform.data());
    scene.set_num_bands(kBands);
    scene.upload_spectral_params(kSpectra);
    scene.add_material(ground, 0);
    scene.add_material(MaterialType::DiffuseTransmitting, 3);
    scene.set_emitter(EmitterType::Directional, {0.0f, 0.0f, -1.0f}, 0);
    scene.build();
}

struct Pulse {
    float3 origin, direction;
};
const Pulse kPulses[] = {
    {{0.2f, 0.2f, 20}, {0, 0, -1}},            // flat leaf and the ground behind it
    {{2.2f, 0.2f, 20}, {0, 0, -1}},            // the upturned leaf's back
    {{-1.7f, -6, 12}, {-0.05f, 7.2f, -9.8f}},  // slanted, at the tilted leaf
    {{1.3f, -1.7f, 25}, {0, 0, -1}},           // the curled leaf
    {{0, 0, 10}, {0, 0, 1}},                   // up into nothing
    {{30, 30, 10}, {0, 0, -1}},                // beside the ground
    {{5, 5, 12}, {0.3f, 0.1f, -1}},            // the ground alone, slanted
    {{4, -4, -3}, {0, 0, 2}},                  // the ground from below (not unit length)
};
constexpr int kNumPulses = sizeof kPulses / sizeof kPulses[0];
constexpr int kMissingPulses[] = {4, 5};

struct Settings {
    int wavelengths;
    int samples_per_dim;
    float half_angle;
    int max_returns;
};

class LidarProgramTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        // The module nvcc built, loaded through the simulator's directory (the emulator runs
        // the same source compiled as host C++).
        std::filesystem::copy_file(std::string(DORV_PTX_DIR) + "/raygen_lidar.ptx", ptx_dir + "/raygen_lidar.ptx");
        for (const char* module : {"raygen_lidar", "closesthit", "miss"})
            device_host::register_module(module);
        scene = std::make_unique<SceneManager>(*context);
        fill_canopy(*scene);
        fill_canopy(cpu_scene);
        make_simulator();
        for (const Pulse& p : kPulses) {
            params.pulse_origins.insert(params.pulse_origins.end(), {p.origin.x, p.origin.y, p.origin.z});
            params.pulse_directions.insert(params.pulse_directions.end(),
                                           {p.direction.x, p.direction.y, p.direction.z});
        }
        params.num_pulses = kNumPulses;
        params.max_range = 40.0f;
    }

    void apply(const Settings& s) {
        params.num_wavelengths = s.wavelengths;
        params.beam_samples_per_dim = s.samples_per_dim;
        params.beam_half_angle_rad = s.half_angle;
        params.max_returns_per_pulse = s.max_returns;
    }

    backend::LiDARResult run_optix() {
        backend::LiDARResult result;
        testing::internal::CaptureStdout();
        try {
            result = sim->simulate_lidar(*scene, params);
        } catch (...) {
            // A refusal must end the capture too: the binary runs as one process under the sanitizers.
            testing::internal::GetCapturedStdout();
            throw;
        }
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(standin::faults().empty()) << standin::faults().front();
        return result;
    }

    backend::LiDARResult run_cpu() { return run_cpu(cpu_scene); }
    backend::LiDARResult run_cpu(const embree::EmbreeSceneManager& on) {
        testing::internal::CaptureStdout();
        const Simulator::LiDARLaunchParams& p = params;
        backend::LiDARResult result = embree::simulate_lidar(
            on, p.pulse_origins.data(), p.pulse_directions.data(), p.num_pulses, p.beam_half_angle_rad,
            p.beam_samples_per_dim, p.pulse_energy, p.sensor_area, p.range_resolution, p.min_range, p.max_range,
            p.num_wavelengths, p.pulse_fwhm_ns, p.peak_threshold, p.max_returns_per_pulse, p.direct_mode, 1, {});
        testing::internal::GetCapturedStdout();
        return result;
    }

    embree::EmbreeSceneManager cpu_scene;
    Simulator::LiDARLaunchParams params;
};

// Float rounding of one single-precision path: relative, with a floor for values near 0.
void expect_close(float actual, float expected, float floor, const std::string& what) {
    EXPECT_NEAR(actual, expected, 2e-6f * std::max(std::fabs(expected), floor)) << what;
}

void expect_same_points(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t field = i % lidar::kReturnStride;
        const std::string what = "point " + std::to_string(i / lidar::kReturnStride) + " field " +
                                 std::to_string(field);
        if (field == 4 || field == 5 || field == 7)
            EXPECT_EQ(actual[i], expected[i]) << what; // return number, returns, pulse
        else
            expect_close(actual[i], expected[i], field == 3 ? 0.0f : 1.0f, what);
    }
}

TEST_F(LidarProgramTest, SimulatorLoadsTheRealModule) {
    apply({1, 1, 0.0f, 1});
    run_optix();
    const std::vector<standin::ModuleRecord> modules = standin::modules();
    ASSERT_FALSE(modules.empty());
    std::ifstream in(std::string(DORV_PTX_DIR) + "/raygen_lidar.ptx");
    const std::string ptx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(ptx.find(".visible .entry __raygen__lidar"), std::string::npos);
    EXPECT_EQ(modules.back().ptx, ptx);
}

TEST_F(LidarProgramTest, WaveformsAndReturnsAgreeWithTheCpu) {
    const Settings cases[] = {
        {3, 10, 0.02f, 5}, // every band; beams straddling leaf edges
        {2, 4, 0.05f, 5},  // fewer wavelengths than bands: the first two of each row
        {1, 1, 0.0f, 1},   // a one-ray beam, one return kept
    };
    for (const Settings& s : cases) {
        SCOPED_TRACE("wavelengths " + std::to_string(s.wavelengths) + ", " + std::to_string(s.samples_per_dim) +
                     " samples per dimension");
        apply(s);
        const backend::LiDARResult cpu = run_cpu();
        const backend::LiDARResult optix = run_optix();
        ASSERT_EQ(optix.num_bins, cpu.num_bins);
        ASSERT_EQ(optix.waveform.size(), cpu.waveform.size());
        const std::size_t per_pulse = std::size_t(cpu.num_bins) * s.wavelengths;
        for (int p = 0; p < kNumPulses; ++p) {
            const auto first = cpu.waveform.begin() + std::ptrdiff_t(p * per_pulse);
            const float peak = *std::max_element(first, first + std::ptrdiff_t(per_pulse));
            for (std::size_t i = p * per_pulse; i < (p + 1) * per_pulse; ++i)
                ASSERT_NEAR(optix.waveform[i], cpu.waveform[i], 2e-6f * peak) << "pulse " << p << " value " << i;
        }
        EXPECT_EQ(optix.num_returns, cpu.num_returns);
        expect_same_points(optix.points, cpu.points);

        // Not vacuous: the leaf pulses see a leaf and the ground, and the misses see nothing.
        std::vector<int> returns(kNumPulses, 0);
        for (std::size_t r = 0; r < optix.points.size() / lidar::kReturnStride; ++r)
            ++returns[std::size_t(optix.points[r * lidar::kReturnStride + 7])];
        if (s.max_returns > 1)
            EXPECT_EQ(returns[0], 2);
        for (int p : {1, 2, 3, 6, 7})
            EXPECT_GE(returns[std::size_t(p)], 1) << "pulse " << p;
        for (int p : kMissingPulses) {
            EXPECT_EQ(returns[std::size_t(p)], 0);
            const auto first = optix.waveform.begin() + std::ptrdiff_t(p * per_pulse);
            EXPECT_TRUE(std::all_of(first, first + std::ptrdiff_t(per_pulse), [](float v) { return v == 0.0f; }));
        }
    }
}

TEST_F(LidarProgramTest, DirectPointsAgreeWithTheCpu) {
    params.direct_mode = true;
    const backend::LiDARResult cpu = run_cpu();
    const backend::LiDARResult optix = run_optix();
    // The emulator's threads append the records in a new order every launch; the run gives
    // them in pulse order, as the CPU's one worker does.
    EXPECT_EQ(optix.num_returns, kNumPulses - 2);
    EXPECT_EQ(optix.num_returns, cpu.num_returns);
    expect_same_points(optix.points, cpu.points);
    const LaunchParams lp = params_of(standin::launches().back());
    EXPECT_EQ(standin::read_device<std::int32_t>(lp.direct_count, 1)[0], kNumPulses - 2);

    // Every pulse missing (above the canopy, looking up): nothing counted, no point.
    for (std::size_t i = 0; i < std::size_t(kNumPulses); ++i) {
        params.pulse_origins[3 * i + 2] = 30.0f;
        params.pulse_directions[3 * i + 2] = std::fabs(params.pulse_directions[3 * i + 2]) + 1.0f;
    }
    const backend::LiDARResult none = run_optix();
    EXPECT_EQ(none.num_returns, 0);
    EXPECT_TRUE(none.points.empty());
    EXPECT_EQ(run_cpu().num_returns, 0);
}

// A ground of a type the optics do not know: the CPU reads its first row, which lies inside the
// array; the device reads only the rows the entry check proved, which for such a type is row 0
// in thermal mode and none otherwise. Pulses 6 and 7 see the ground alone.
TEST_F(LidarProgramTest, AGroundOfAnUnknownTypeReturnsOnTheDeviceInThermalModeOnly) {
    params.direct_mode = true;
    embree::EmbreeSceneManager unknown_ground;
    fill_canopy(unknown_ground, MaterialType(7));
    EXPECT_EQ(run_cpu(unknown_ground).num_returns, kNumPulses - 2);
    scene = std::make_unique<SceneManager>(*context);
    fill_canopy(*scene, MaterialType(7));
    EXPECT_EQ(run_optix().num_returns, kNumPulses - 4);
    scene->set_thermal_mode(true, {10.0f, 11.0f, 12.0f});
    scene->build();
    const backend::LiDARResult thermal = run_optix();
    EXPECT_EQ(thermal.num_returns, kNumPulses - 2);
    expect_same_points(thermal.points, run_cpu(unknown_ground).points);
}

// Pulses too many for one launch go in launches of whole pulses and give what one launch gives:
// the same waveforms, returns and direct points, the direct points still in pulse order.
TEST_F(LidarProgramTest, PulsesLaunchedInPiecesGiveTheSameResults) {
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct" : "waveform");
        apply({3, 10, 0.02f, 5});
        params.direct_mode = direct;
        sim->max_launch_indices = kMaxLaunchIndices;
        const backend::LiDARResult whole = run_optix();
        const unsigned int samples = standin::launches().back().width;
        const std::size_t launches_before = standin::launches().size();

        sim->max_launch_indices = 3 * std::uint64_t{samples}; // 3 pulses at a time
        const backend::LiDARResult pieces = run_optix();
        const std::vector<standin::LaunchRecord> launches = standin::launches();
        std::vector<std::uint64_t> indices;
        for (std::size_t k = launches_before; k < launches.size(); ++k)
            indices.push_back(std::uint64_t{launches[k].width} * launches[k].height * launches[k].depth);
        EXPECT_EQ(indices, (std::vector<std::uint64_t>{3 * samples, 3 * samples, 2 * samples}));

        ASSERT_EQ(pieces.waveform.size(), whole.waveform.size());
        const float peak = whole.waveform.empty() ? 0.0f : *std::max_element(whole.waveform.begin(), whole.waveform.end());
        for (std::size_t i = 0; i < whole.waveform.size(); ++i)
            ASSERT_NEAR(pieces.waveform[i], whole.waveform[i], 2e-6f * peak) << "value " << i;
        EXPECT_EQ(pieces.num_returns, whole.num_returns);
        EXPECT_GE(whole.num_returns, kNumPulses - 2);
        expect_same_points(pieces.points, whole.points);
    }

    // A beam of more samples than one launch holds cannot be cut into whole pulses.
    params.direct_mode = false;
    sim->max_launch_indices = 10;
    try {
        run_optix();
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "simulate_lidar: the beam samples per pulse = " + std::to_string(lidar::build_beam_table(10).count()) +
                                             " is more than the 10 indices one launch may have");
    }
}

// Pulses see the scene as built on the device too: the periodic tile is not repeated for them, so
// the pulse beside the ground at (30, 30), over a repeated copy of the 8 m tile, still misses,
// and every pulse returns what the CPU's does.
TEST_F(LidarProgramTest, PulsesSeeTheSceneAsBuiltOverAPeriodicTileAsOnTheCpu) {
    params.direct_mode = true;
    scene->set_repetitive(3, 8.0f, 8.0f);
    scene->build();
    cpu_scene.set_repetitive(3, 8.0f, 8.0f);
    cpu_scene.build();
    const backend::LiDARResult optix = run_optix();
    EXPECT_EQ(optix.num_returns, kNumPulses - 2);
    expect_same_points(optix.points, run_cpu().points);
    for (std::size_t r = 0; r < optix.points.size() / lidar::kReturnStride; ++r)
        EXPECT_NE(optix.points[r * lidar::kReturnStride + 7], 5.0f);
}

// Relaunches the pipeline of the last launch with a changed parameter block and launch size.
void relaunch(LaunchParams lp, unsigned int width, unsigned int height) {
    const standin::LaunchRecord last = standin::launches().back();
    DeviceBuffer block;
    block.allocate(sizeof lp, "relaunch params");
    block.upload(&lp, sizeof lp, "relaunch params");
    ASSERT_EQ(optixLaunch(last.pipeline, nullptr, block.address(), sizeof lp, &last.sbt, width, height, 1),
              OPTIX_SUCCESS);
}

// Launch indices beyond the samples and pulses of the block do nothing; records beyond the
// capacity are counted but not written; a block naming more wavelengths than the scene has
// bands bins nothing.
TEST_F(LidarProgramTest, IndicesWithoutWorkAndFullBuffersWriteNothing) {
    constexpr float kUntouched = -7.0f;
    params.direct_mode = true;
    run_optix();
    LaunchParams lp = params_of(standin::launches().back());
    const std::size_t room = 6 * std::size_t(kNumPulses);
    DeviceBuffer points, counter;
    points.allocate(room * sizeof(float), "points");
    counter.allocate(sizeof(std::int32_t), "counter");
    const std::vector<float> untouched(room, kUntouched);
    const std::int32_t zero = 0;
    points.upload(untouched.data(), room * sizeof(float), "points");
    counter.upload(&zero, sizeof zero, "counter");
    lp.direct_points = points.as<float>();
    lp.direct_count = counter.as<std::int32_t>();
    lp.direct_capacity = 2;
    relaunch(lp, 3, kNumPulses + 2);
    EXPECT_EQ(standin::read_device<std::int32_t>(counter.get(), 1)[0], kNumPulses - 2);
    // Which two records fit depends on the order the pulses finish in: two returning pulses.
    const std::vector<float> written = standin::read_device<float>(points.get(), room);
    const auto returning = [](float pulse) {
        return pulse >= 0.0f && pulse < float(kNumPulses) &&
               std::find(std::begin(kMissingPulses), std::end(kMissingPulses), int(pulse)) == std::end(kMissingPulses);
    };
    EXPECT_TRUE(returning(written[4])) << written[4];
    EXPECT_TRUE(returning(written[10])) << written[10];
    EXPECT_NE(written[4], written[10]);
    EXPECT_TRUE(std::all_of(written.begin() + 12, written.end(), [](float v) { return v == kUntouched; }));

    params.direct_mode = false;
    apply({3, 2, 0.02f, 5});
    run_optix();
    lp = params_of(standin::launches().back());
    const std::size_t values = std::size_t(kNumPulses) * std::size_t(lp.num_bins) * 3;
    const std::vector<float> expected = standin::read_device<float>(lp.raw_waveform, values);
    ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](float v) { return v > 0.0f; }));
    DeviceBuffer raw;
    raw.allocate((values + 64) * sizeof(float), "raw");
    const std::vector<float> zeros(values + 64, 0.0f);
    raw.upload(zeros.data(), zeros.size() * sizeof(float), "raw");
    lp.raw_waveform = raw.as<float>();
    relaunch(lp, unsigned(lp.num_beam_samples) + 3, kNumPulses + 1);
    // The same sums, added in another order.
    const std::vector<float> again = standin::read_device<float>(raw.get(), values + 64);
    const float peak = *std::max_element(expected.begin(), expected.end());
    for (std::size_t i = 0; i < values; ++i)
        ASSERT_NEAR(again[i], expected[i], 2e-6f * peak) << "value " << i;
    EXPECT_TRUE(std::all_of(again.begin() + std::ptrdiff_t(values), again.end(), [](float v) { return v == 0.0f; }));

    raw.upload(zeros.data(), zeros.size() * sizeof(float), "raw");
    lp.num_wavelengths = kBands + 1;
    relaunch(lp, unsigned(lp.num_beam_samples), kNumPulses);
    EXPECT_EQ(standin::read_device<float>(raw.get(), values + 64), zeros);
    EXPECT_TRUE(standin::faults().empty());
}

} // namespace
} // namespace dorv::optix_test
