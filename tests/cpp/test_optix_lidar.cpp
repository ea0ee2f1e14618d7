// The OptiX LiDAR run on the stand-in: the launch block, the post-processing of a device
// waveform (through the kernels' host twins; host programs deposit known echoes) against the
// CPU LiDAR's, the direct records (host programs append them out of order, or overrun the
// counter), buffer growth, the shader binding table it reuses, the relinked pipeline and the
// download of return slots, only when the real programs give returns.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "common/lidar_tables.h"
#include "cpu/lidar.h"
#include "emulator_device.h"
#include "optix/device/host_programs.h"

#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

// Raw waveform amplitudes a host program deposits: pulse, bin, value per wavelength.
struct Echo {
    int pulse, bin;
    float value[2];
};
// Pulse 0: an echo in bin 0 (never a return: a peak needs two neighbours) and one at bin 300.
// Pulse 1: nothing. Pulse 2: three echoes, of which max_returns = 2 keeps the nearest two.
const Echo kEchoes[] = {{0, 0, {1.0f, 0.5f}},   {0, 300, {0.25f, 0.125f}}, {2, 100, {0.5f, 0.0f}},
                        {2, 200, {0.0f, 0.75f}}, {2, 400, {2.0f, 2.0f}},    {2, 401, {1e-3f, 0.0f}}};

class LidarRunTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        std::ofstream(ptx_dir + "/raygen_lidar.ptx") << stand_in_ptx("raygen_lidar");
    }

    static Simulator::LiDARLaunchParams pulses(int n) {
        Simulator::LiDARLaunchParams p;
        p.num_pulses = n;
        p.pulse_origins.resize(3 * static_cast<std::size_t>(n));
        p.pulse_directions.resize(3 * static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            p.pulse_origins[3 * i] = float(i);
            p.pulse_origins[3 * i + 1] = 2.0f;
            p.pulse_origins[3 * i + 2] = 50.0f;
            // Not unit length: the run normalises them.
            p.pulse_directions[3 * i + 1] = 0.6f * float(i + 1);
            p.pulse_directions[3 * i + 2] = -0.8f * float(i + 1);
        }
        p.num_wavelengths = 2;
        p.max_returns_per_pulse = 2;
        return p;
    }

    // Straight down at the unit quad from 10 m.
    static Simulator::LiDARLaunchParams at_the_quad(Simulator::LiDARLaunchParams p) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(p.num_pulses); ++i) {
            const float xyz[3] = {0.25f + 0.5f * float(i % 2), 0.5f, 10.0f}, down[3] = {0.0f, 0.0f, -1.0f};
            std::copy(xyz, xyz + 3, p.pulse_origins.begin() + static_cast<std::ptrdiff_t>(3 * i));
            std::copy(down, down + 3, p.pulse_directions.begin() + static_cast<std::ptrdiff_t>(3 * i));
        }
        return p;
    }

    static void register_real_programs() {
        for (const char* module : {"raygen_lidar", "closesthit", "miss"})
            device_host::register_module(module);
    }

    backend::LiDARResult run(const Simulator::LiDARLaunchParams& p) {
        backend::LiDARResult result;
        quietly([&] { result = sim->simulate_lidar(*scene, p); });
        return result;
    }
};

// Each beam sample adds its weight times the echo, so the device waveform holds the echoes
// (to rounding) once every sample of the pulse has run. The samples of a pulse add into the
// same bins at once, as on a device: atomically.
void deposit_echoes() {
    const auto& p = *static_cast<const LaunchParams*>(standin::program_state().params);
    const uint3 index = standin::program_state().launch_index;
    const float weight = p.beam_weights[index.x];
    for (const Echo& e : kEchoes)
        if (e.pulse == static_cast<int>(index.y))
            for (int w = 0; w < p.num_wavelengths; ++w)
                emu::atomicAdd(&p.raw_waveform[(std::int64_t(e.pulse) * p.num_bins + e.bin) * p.num_wavelengths + w],
                               weight * e.value[w]);
}

TEST_F(LidarRunTest, WaveformRunMatchesTheCpuPostProcessing) {
    make_scene({.bands = 2});
    make_simulator();
    standin::register_program("__raygen__lidar", deposit_echoes);
    const Simulator::LiDARLaunchParams p = pulses(3);
    const backend::LiDARResult result = run(p);

    // The launch block, the launch and the relinked pipeline.
    ASSERT_EQ(standin::launches().size(), 1u);
    const standin::LaunchRecord launch = standin::launches()[0];
    const LaunchParams lp = params_of(launch);
    const int samples = lidar::build_beam_table(10).count();
    EXPECT_EQ(samples, 81);
    EXPECT_EQ(launch.width, unsigned(samples));
    EXPECT_EQ(launch.height, 3u);
    EXPECT_EQ(launch.stream, nullptr);
    EXPECT_EQ(lp.num_rays, 3 * samples);
    EXPECT_EQ(lp.ray_bands, 2);
    EXPECT_EQ(lp.max_depth, 1);
    EXPECT_EQ(lp.rr_depth, 999);
    EXPECT_EQ(lp.first_row, 0u); // one launch of every pulse, starting at pulse 0
    EXPECT_EQ(lp.frame_index, 0);
    EXPECT_EQ(lp.num_beam_samples, samples);
    EXPECT_EQ(lp.num_bins, 667);
    EXPECT_EQ(lp.conv_kernel_size, 13);
    EXPECT_EQ(lp.conv_half_width, 6);
    EXPECT_EQ(lp.num_return_slots, 6);
    EXPECT_EQ(lp.max_returns, 2);
    EXPECT_EQ(lp.lidar_flag, 1);
    EXPECT_EQ(lp.direct_mode, 0);
    EXPECT_EQ(lp.direct_points, nullptr);
    EXPECT_EQ(lp.direct_capacity, 0);
    EXPECT_EQ(lp.throughput, nullptr);
    EXPECT_EQ(bytes(launch.raygen_record, 0, kSbtRecordHeaderSize), header_of(sim->group_lidar.get()));
    const standin::PipelineRecord linked = standin::pipelines().back();
    EXPECT_EQ(linked.groups.size(), 10u);
    EXPECT_EQ(linked.groups[5], sim->group_lidar.get());
    EXPECT_EQ(linked.link_options.maxTraceDepth, 2u);
    EXPECT_TRUE(linked.stack_size_set);
    EXPECT_EQ(linked.max_graph_depth, 2u);
    EXPECT_EQ(launch.pipeline, sim->pipeline.get());

    // The run normalised the directions it uploaded and that the kernels placed returns along.
    const std::vector<float> units = standin::read_device<float>(lp.pulse_directions, 9);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(std::hypot(units[3 * i], units[3 * i + 1], units[3 * i + 2]), 1.0f, 1e-6f);

    // The CPU's smoothing and return picking on the very waveform the device accumulated.
    const std::size_t values = 3u * 667u * 2u;
    std::vector<float> raw = standin::read_device<float>(lp.raw_waveform, values);
    const int reach = lidar::pulse_kernel_half_width(p.pulse_fwhm_ns, p.range_resolution, 667);
    const lidar::PulseKernel kernel = lidar::build_pulse_kernel(p.pulse_fwhm_ns, p.range_resolution, reach);
    const std::vector<float> expected_points = embree::smooth_and_pick_returns(
        raw, p.pulse_origins.data(), units.data(), 3, 667, 2, kernel,
        embree::ReturnPicking{p.min_range, p.range_resolution, p.peak_threshold, p.max_returns_per_pulse}, 1);

    EXPECT_EQ(result.num_bins, 667);
    ASSERT_EQ(result.waveform.size(), values);
    for (std::size_t i = 0; i < values; ++i)
        ASSERT_NEAR(result.waveform[i], raw[i], 1e-6f * std::max(1.0f, std::fabs(raw[i]))) << i;
    ASSERT_EQ(result.num_returns, 3);
    ASSERT_EQ(result.points.size(), expected_points.size());
    for (std::size_t i = 0; i < expected_points.size(); ++i)
        EXPECT_NEAR(result.points[i], expected_points[i], 2e-6f * std::max(1.0f, std::fabs(expected_points[i]))) << i;
    // Pulse 0's bin-300 echo, then pulse 2's first two echoes, each "1 of 1" / "k of 2".
    const float numbering[3][3] = {{1, 1, 0}, {1, 2, 2}, {2, 2, 2}};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(result.points[8 * r + 4], numbering[r][0]);
        EXPECT_EQ(result.points[8 * r + 5], numbering[r][1]);
        EXPECT_EQ(result.points[8 * r + 7], numbering[r][2]);
    }
    EXPECT_FLOAT_EQ(result.points[6], 300.5f * 0.15f);
}

TEST_F(LidarRunTest, DirectRecordsBecomeReturnsInPulseOrder) {
    make_scene({.bands = 2});
    make_simulator();
    // The device appends in whatever order its threads finish: here pulse 3, then 0, then 2.
    standin::register_program("__raygen__lidar", [] {
        const LaunchParams& p = current_params();
        const int pulse = static_cast<int>(standin::program_state().launch_index.y);
        EXPECT_EQ(p.beam_xy[0], 0.0f);
        EXPECT_EQ(p.beam_xy[1], 0.0f);
        EXPECT_EQ(p.beam_weights[0], 1.0f);
        if (pulse != 3)
            return;
        const int order[] = {3, 0, 2};
        for (int k : order) {
            float* record = p.direct_points + 6 * (*p.direct_count)++;
            const float range = 10.0f + float(k);
            const float values[6] = {float(k), 1.0f, 2.0f, 0.5f * float(k), float(k), range};
            std::memcpy(record, values, sizeof values);
        }
    });
    Simulator::LiDARLaunchParams p = pulses(4);
    p.direct_mode = true;
    const backend::LiDARResult result = run(p);
    const LaunchParams lp = params_of(standin::launches().back());
    EXPECT_EQ(standin::launches().back().width, 1u);
    EXPECT_EQ(lp.num_rays, 4);
    EXPECT_EQ(lp.num_beam_samples, 1);
    EXPECT_EQ(lp.direct_capacity, 4);
    EXPECT_EQ(lp.direct_mode, 1);
    EXPECT_EQ(lp.raw_waveform, nullptr);
    EXPECT_EQ(lp.return_slots, nullptr);
    EXPECT_EQ(lp.conv_kernel_size, 0);
    EXPECT_EQ(lp.max_returns, 0);

    EXPECT_TRUE(result.waveform.empty());
    EXPECT_EQ(result.num_bins, 667);
    ASSERT_EQ(result.num_returns, 3);
    const std::vector<float> expected = {0, 1, 2, 0, 1, 1, 10, 0, 2, 1, 2, 1, 1, 1, 12, 2, 3, 1, 2, 1.5f, 1, 1, 13, 3};
    EXPECT_EQ(result.points, expected);

    // Every pulse missing the quad, with the real programs: no return. A counter the device
    // overran is held to the pulses.
    register_real_programs();
    EXPECT_EQ(run(p).num_returns, 0);
    EXPECT_TRUE(run(p).points.empty());
    standin::register_program("__raygen__lidar", [] {
        const LaunchParams& lp = current_params();
        if (standin::program_state().launch_index.y == 0)
            *lp.direct_count = 1000;
    });
    EXPECT_EQ(run(p).num_returns, 4);
}

TEST_F(LidarRunTest, BuffersGrowByHalfAndAreKept) {
    struct Case {
        std::size_t held, asked, expected;
    };
    const Case cases[] = {{0, 48, 48}, {48, 48, 48}, {48, 12, 48}, {48, 60, 72}, {48, 100, 100}, {1, 2, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " -> " + std::to_string(c.asked));
        DeviceBuffer buffer;
        if (c.held != 0)
            buffer.allocate(c.held, "held");
        void* before = buffer.get();
        Simulator::ensure_lidar_buffer(buffer, c.asked, "grown");
        EXPECT_EQ(buffer.bytes(), c.expected);
        EXPECT_EQ(buffer.get() == before, c.held != 0 && c.held == c.expected);
    }

    // A failed growth keeps the old buffer and names the buffer.
    DeviceBuffer buffer;
    buffer.allocate(48, "held");
    void* before = buffer.get();
    standin::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(message_of([&] { Simulator::ensure_lidar_buffer(buffer, 60, "lidar pulse origins"); })
                  .rfind("CUDA: lidar pulse origins - ", 0),
              0u);
    EXPECT_EQ(buffer.get(), before);
    EXPECT_EQ(buffer.bytes(), 48u);

    // Across runs: four pulses, then five (grown to 1.5x), then three (kept), waveform and
    // direct buffers alike.
    make_scene({.bands = 2});
    make_simulator();
    run(pulses(4));
    const std::size_t slots4 = sim->lidar_slots.bytes();
    EXPECT_EQ(sim->lidar_origins.bytes(), 48u);
    EXPECT_EQ(slots4, 4u * 2u * 32u);
    run(pulses(5));
    EXPECT_EQ(sim->lidar_origins.bytes(), 72u);
    EXPECT_EQ(sim->lidar_slots.bytes(), slots4 + slots4 / 2);
    void* origins = sim->lidar_origins.get();
    run(pulses(3));
    EXPECT_EQ(sim->lidar_origins.get(), origins);
    EXPECT_EQ(sim->lidar_origins.bytes(), 72u);
    Simulator::LiDARLaunchParams direct = pulses(3);
    direct.direct_mode = true;
    run(direct);
    EXPECT_EQ(sim->lidar_origins.get(), origins);
    EXPECT_EQ(sim->lidar_direct_points.bytes(), 72u);
}

TEST_F(LidarRunTest, RefusalsComeBeforeAnyDeviceWork) {
    struct Case {
        const char* what;
        std::function<void(Simulator::LiDARLaunchParams&)> change;
        const std::type_info& type;
        std::string message;
    };
    const Case cases[] = {
        {"no pulses", [](auto& p) { p.num_pulses = 0; }, typeid(std::runtime_error), "No pulses to simulate."},
        {"negative pulses", [](auto& p) { p.num_pulses = -2; }, typeid(std::runtime_error), "No pulses to simulate."},
        {"short origins", [](auto& p) { p.pulse_origins.resize(5); }, typeid(std::invalid_argument),
         "pulse_origins holds 5 floats; num_pulses = 2 needs at least 6 (x, y, z per pulse)"},
        {"short directions", [](auto& p) { p.num_pulses = 3; p.pulse_origins.resize(9); },
         typeid(std::invalid_argument),
         "pulse_directions holds 6 floats; num_pulses = 3 needs at least 9 (x, y, z per pulse)"},
        {"beam grid", [](auto& p) { p.beam_samples_per_dim = 0; }, typeid(std::invalid_argument),
         "beam_samples_per_dim must be at least 1, got 0"},
        {"zero direction", [](auto& p) { p.pulse_directions[3] = p.pulse_directions[4] = p.pulse_directions[5] = 0; },
         typeid(std::invalid_argument), "pulse_directions row 1 must be a finite, non-zero direction"},
        {"bin width", [](auto& p) { p.range_resolution = 0.0f; }, typeid(std::invalid_argument),
         "range_resolution must be positive and finite, got 0"},
        {"NaN bin width", [](auto& p) { p.range_resolution = NAN; }, typeid(std::invalid_argument),
         "range_resolution must be positive and finite, got nan"},
        {"pulse width", [](auto& p) { p.pulse_fwhm_ns = -1.0f; }, typeid(std::invalid_argument),
         "pulse_fwhm_ns must be positive and finite, got -1"},
        {"NaN beam angle", [](auto& p) { p.beam_half_angle_rad = NAN; }, typeid(std::invalid_argument),
         "beam_half_angle_rad must lie in [0, pi/2), got nan"},
        {"negative beam angle", [](auto& p) { p.beam_half_angle_rad = -0.5f; }, typeid(std::invalid_argument),
         "beam_half_angle_rad must lie in [0, pi/2), got -0.5"},
        {"room for no return", [](auto& p) { p.max_returns_per_pulse = 0; }, typeid(std::invalid_argument),
         "max_returns_per_pulse must be at least 1, got 0"},
        {"room for no return, direct", [](auto& p) { p.max_returns_per_pulse = -1; p.direct_mode = true; },
         typeid(std::invalid_argument), "max_returns_per_pulse must be at least 1, got -1"},
        {"range window", [](auto& p) { p.min_range = 5.0f; p.max_range = 1.0f; }, typeid(std::invalid_argument),
         "min_range and max_range must be finite with min_range <= max_range, got [5, 1]"},
        {"no wavelength", [](auto& p) { p.num_wavelengths = 0; }, typeid(std::runtime_error),
         "num_wavelengths=0 must lie in [1, 2], the scene's band count (set by set_num_bands)"},
        {"too many wavelengths", [](auto& p) { p.num_wavelengths = 3; }, typeid(std::runtime_error),
         "num_wavelengths=3 must lie in [1, 2], the scene's band count (set by set_num_bands)"},
        {"too many bins", [](auto& p) { p.range_resolution = 1e-9f; }, typeid(std::overflow_error),
         "(max_range - min_range) / range_resolution = 1.0000001e+11 range bins, more than int32 can count"},
        {"too many rays", [](auto& p) { p.beam_samples_per_dim = 2000; p.num_pulses = 1000;
             p.pulse_origins.resize(3000, 1.0f); p.pulse_directions.resize(3000, 1.0f); },
         typeid(std::overflow_error),
         "LiDAR ray count (num_pulses x beam samples) 3142021000 exceeds the 32-bit limit of 2147483647"},
        {"too many slots", [](auto& p) { p.max_returns_per_pulse = 2000000000; }, typeid(std::overflow_error),
         "LiDAR return slots (num_pulses x max_returns_per_pulse) 4000000000 exceeds the 32-bit limit of 2147483647"},
    };
    make_scene({.bands = 2});
    make_simulator();
    const std::size_t scene_allocations = standin::live_allocation_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Simulator::LiDARLaunchParams p = pulses(2);
        c.change(p);
        try {
            run(p);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_EQ(typeid(e), c.type);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    EXPECT_TRUE(standin::launches().empty());
    EXPECT_EQ(standin::live_allocation_count(), scene_allocations);

    // The scene comes first.
    SceneManager unbuilt(*context);
    Simulator::LiDARLaunchParams none = pulses(2);
    none.num_pulses = 0;
    EXPECT_EQ(message_of([&] { sim->simulate_lidar(unbuilt, none); }), "Scene not built.");
}

TEST_F(LidarRunTest, TableFollowsTheSceneWhicheverRunBuiltIt) {
    make_scene({.bands = 2});
    std::unique_ptr<SceneManager> first = std::move(scene);
    make_scene({.bands = 2, .instances = 2});
    std::unique_ptr<SceneManager> second = std::move(scene);
    make_simulator();
    const auto lidar_on = [&](SceneManager& s) {
        quietly([&] { sim->simulate_lidar(s, pulses(1)); });
        return standin::launches().back();
    };
    const standin::LaunchRecord a = lidar_on(*first);
    const std::uint64_t tables = standin::call_count("optixSbtRecordPackHeader");
    // The same scene again reuses the table: only its hit records are packed for the comparison.
    const standin::LaunchRecord again = lidar_on(*first);
    EXPECT_EQ(again.sbt.hitgroupRecordBase, a.sbt.hitgroupRecordBase);
    EXPECT_EQ(standin::call_count("optixSbtRecordPackHeader") - tables, 2u);
    // Another run builds the table for another scene; the LiDAR run must not take it for its own.
    quietly([&] { sim->simulate(*second, 1, 1, {}); });
    EXPECT_NE(standin::launches().back().hitgroup_records, a.hitgroup_records);
    const standin::LaunchRecord back = lidar_on(*first);
    EXPECT_EQ(back.hitgroup_records, a.hitgroup_records);
    scene = std::move(first);
    second.reset();
}

TEST_F(LidarRunTest, FailedRelinkLeavesALivePipeline) {
    make_scene({.bands = 2});
    for (const char* function : {"optixPipelineCreate", "optixPipelineSetStackSize"}) {
        SCOPED_TRACE(function);
        make_simulator();
        sim->init();
        OptixPipeline nine = sim->pipeline.get();
        standin::fail_call(function, 1, OPTIX_ERROR_INVALID_VALUE);
        const std::string label = std::string(function) == "optixPipelineCreate" ? "pipeline+lidar" : "stack";
        EXPECT_EQ(message_of([&] { run(pulses(1)); }), "OptiX: " + label + " (7001)");
        EXPECT_EQ(sim->pipeline.get(), nine);
        // Every other run still launches the pipeline it had; the LiDAR run relinks next time.
        quietly([&] { sim->simulate(*scene, 1, 1, {}); });
        EXPECT_EQ(standin::launches().back().pipeline, nine);
        run(pulses(1));
        EXPECT_NE(standin::launches().back().pipeline, nine);
        EXPECT_EQ(standin::pipelines().back().groups.size(), 10u);
        quietly([&] { sim->simulate(*scene, 1, 1, {}); });
        EXPECT_EQ(standin::launches().back().pipeline, sim->pipeline.get());
    }
}

// Fails each call of `function` in turn, on a fresh simulator, and returns the step labels.
std::vector<std::string> failure_labels(const char* function, const std::function<void()>& run,
                                        const std::function<void()>& fresh) {
    return optix_test::failure_labels(function, cudaErrorInvalidValue, run, fresh);
}

using Labels = std::vector<std::string>;

// Return slots are downloaded only when there are returns: the real programs, with pulses at
// the quad.
TEST_F(LidarRunTest, ReturnSlotsAreDownloadedOnlyWithReturns) {
    make_scene({.bands = 2});
    const auto fresh = [&] { make_simulator(); };
    const auto labels = [&](const Simulator::LiDARLaunchParams& p) {
        const Labels copies = failure_labels("cudaMemcpy", [&] { run(p); }, fresh);
        return std::count(copies.begin(), copies.end(), "dl_return_slots");
    };
    EXPECT_EQ(labels(pulses(2)), 0);
    register_real_programs();
    EXPECT_EQ(labels(at_the_quad(pulses(2))), 1);
}

} // namespace
} // namespace dorv::optix_test
