// The flux and forward runs of the OptiX simulator on the stand-in: checks, batching, launch
// blocks, console lines, progress and the conversion of the 64-bit tallies.
#include <cmath>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/interruption.h"
#include "common/memory_limit.h"
#include "common/number_text.h"

#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Tally values whose float conversion is not the identity: the download must round each double
// to the nearest float, not reinterpret or truncate it.
double tally_value(std::size_t i) { return 1.0 / 3.0 + static_cast<double>(i) * 1e-3 + 1e-12; }

// Tallies are 64-bit on the device, so the float pointer from the launch block is read as doubles.
// A null pointer throws inside the program, which turns a tally the simulator failed to pass into
// a failed run. Otherwise it writes scale * tally_value(i) for each i in [0, count).
void fill_tally(float* device_doubles, std::size_t count, double scale) {
    auto* values = reinterpret_cast<double*>(device_doubles);
    if (values == nullptr)
        throw std::logic_error("a requested tally is missing");
    for (std::size_t i = 0; i < count; ++i)
        values[i] = scale * tally_value(i);
}

// Each downloaded float must exactly equal the double tally rounded by static_cast<float>. For
// example, at i = 0 with scale 1.0 the device holds 1/3 + 1e-12, and the float must be the nearest
// float to that. ASSERT stops at the first mismatch and names the tally and index.
void expect_tally(const std::vector<float>& values, std::size_t count, double scale, const char* what) {
    ASSERT_EQ(values.size(), count) << what;
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(values[i], static_cast<float>(scale * tally_value(i))) << what << "[" << i << "]";
}

// Builds on SimulatorTest, which supplies scene, sim, make_scene, make_simulator and quietly. The
// fixture adds default parameter sets and a forward-run wrapper that later tests change one field
// at a time.
class PhotonRunTest : public SimulatorTest {
public:
    void fresh_simulator() { make_simulator(); }

    // Defaults to a 3x2 flux grid, depth 9, roulette from depth 4 and a sun probability of 0.75.
    // FluxLaunchBlock checks these exact values in the launch block, and FluxDepthOverride treats
    // 9 as the depth when no override applies.
    Simulator::FluxParams flux_params(std::int64_t photons = 1000) {
        Simulator::FluxParams p;
        p.nx = 3;
        p.ny = 2;
        p.num_photons = photons;
        p.prob_sun = 0.75f;
        p.max_depth = 9;
        p.rr_depth = 4;
        return p;
    }
    // Three boundaries make two layers, which appears as grid_nz = 2 in the launch block, and the
    // last boundary, 2.5, becomes top_height. rr_depth is left at its default, which
    // ForwardLaunchBlock expects to reach the launch as 3.
    Simulator::ForwardParams forward_params(std::int64_t photons = 1000) {
        Simulator::ForwardParams p;
        p.nx = 3;
        p.ny = 2;
        p.layer_heights = {0.0f, 1.0f, 2.5f};
        p.num_photons = photons;
        p.max_depth = 11;
        return p;
    }
    // Runs simulate_forward with every optional tally null and returns only the absorption grid.
    // quietly swallows the console output, and exceptions pass through to message_of.
    std::vector<float> forward(const Simulator::ForwardParams& p) {
        std::vector<float> grid;
        quietly([&] { grid = sim->simulate_forward(*scene, p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr); });
        return grid;
    }
};

// Rays are the photon count rounded up to whole rows of 1024, capped at 2097152 (1024 x 2048
// rows). For example, 1025 photons need 2 rows, which gives 2048 rays. From 2097152 photons up, a
// batch stays at the cap and further photons go to later batches.
TEST(PhotonBatching, RaysAndRows) {
    struct Case {
        std::int64_t photons;
        int rays, rows;
    };
    const Case cases[] = {{1, 1024, 1},           {1000, 1024, 1},          {1024, 1024, 1},
                          {1025, 2048, 2},        {2097152, 2097152, 2048}, {2097153, 2097152, 2048},
                          {10000000, 2097152, 2048}};
    // Each case is checked on its own, and the photon count is printed with any mismatch so the
    // failing row can be found.
    for (const Case& c : cases) {
        const PhotonBatching b = photon_batching(c.photons);
        EXPECT_EQ(b.rays, c.rays) << c.photons;
        EXPECT_EQ(b.rows, c.rows) << c.photons;
    }
}

// ---- Flux ---------------------------------------------------------------------------------------

TEST_F(PhotonRunTest, FluxBatchesOf2097152Photons) {
    make_scene({.bands = 1});
    Simulator& sim = make_simulator();
    // Without a progress callback or an interruption check, each batch is one launch.
    Simulator::FluxParams p = flux_params(2097153);
    std::vector<float> down, up;
    const auto [out, err] = quietly([&] { sim.simulate_flux(*scene, p, down, up, nullptr, nullptr); });

    const std::vector<standin::LaunchRecord> launches = standin::launches();
    // Two launches mean two batches: the full one as 1024 x 2048 and the one-photon batch still as
    // a whole row of 1024 rays.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].width, 1024u);
    EXPECT_EQ(launches[0].height, 2048u);
    EXPECT_EQ(launches[1].width, 1024u);
    EXPECT_EQ(launches[1].height, 1u);
    const LaunchParams first = params_of(launches[0]);
    const LaunchParams second = params_of(launches[1]);
    EXPECT_EQ(first.batch_photons, 2097152);
    EXPECT_EQ(first.num_rays, 2097152);
    EXPECT_EQ(first.height, 2048);
    EXPECT_EQ(second.batch_photons, 1);
    EXPECT_EQ(second.num_rays, 1024);
    EXPECT_EQ(second.height, 1);
    // pass_index and frame_index count batches, and first_row restarts at 0 in each batch because
    // no slicing happens here.
    EXPECT_EQ(first.pass_index, 0);
    EXPECT_EQ(second.pass_index, 1);
    EXPECT_EQ(second.frame_index, 1);
    EXPECT_EQ(first.first_row, 0u);
    EXPECT_EQ(second.first_row, 0u);
    // ray_count is expected to stay at the full batch's 2097152, not the total rays of both
    // launches.
    EXPECT_EQ(sim.ray_count, 2097152);
    // The header line states the run, then the summary gives the batch count; \S+ accepts any
    // timing.
    EXPECT_TRUE(std::regex_match(out, std::regex("Forward flux \\(GPU\\): 2097153 photons, grid 3x2, 1 bands, "
                                                 "max_bounces_record=-1\n"
                                                 "Forward flux \\(GPU\\): 2097153 photons \\(2 batches\\) = \\S+ ms\n")))
        << out;
    EXPECT_EQ(err, "");
}

TEST_F(PhotonRunTest, FluxLaunchBlock) {
    make_scene({.bands = 2, .ortho_width = 10.0f, .ortho_height = 20.0f});
    Simulator& sim = make_simulator();
    std::vector<float> down, up, direct, diffuse;
    // The same simulator runs twice, so the second iteration also checks that buffers from the
    // first run do not leak into the new launch block.
    for (const bool decompose : {false, true}) {
        SCOPED_TRACE(decompose);
        Simulator::FluxParams p = flux_params(1000);
        p.decompose = decompose;
        // A max_bounces of 0 is announced as max_bounces_record=-1, while 5 is printed as 5.
        p.max_bounces = decompose ? 5 : 0;
        const auto [out, err] = quietly([&] { sim.simulate_flux(*scene, p, down, up, &direct, &diffuse); });
        EXPECT_NE(out.find(decompose ? "max_bounces_record=5\n" : "max_bounces_record=-1\n"), std::string::npos);

        const std::vector<standin::LaunchRecord> launches = standin::launches();
        ASSERT_FALSE(launches.empty());
        const standin::LaunchRecord& launch = launches.back();
        EXPECT_EQ(launch.height, 1u);
        EXPECT_EQ(launch.sbt.raygenRecord, sim.flux_raygen.address());
        // The first 32 bytes of the raygen record, the SBT record header, must be the flux raygen
        // program group's header.
        EXPECT_EQ(bytes(launch.raygen_record, 0, 32), header_of(sim.groups[Simulator::RaygenFlux].get()));
        EXPECT_EQ(launch.sbt.hitgroupRecordBase, sim.sbt.hitgroupRecordBase);
        EXPECT_EQ(launch.sbt.missRecordBase, sim.sbt.missRecordBase);

        LaunchParams expected;
        // Zeroing the whole struct first makes padding and every field not set below zero, so
        // memcmp checks that the simulator leaves them zero too.
        std::memset(&expected, 0, sizeof expected);
        expected.width = 1024;
        expected.height = 1;
        expected.scene = scene->get_scene_data();
        expected.hits = sim.hits.get();
        expected.rngs = sim.rngs.get();
        expected.throughput = sim.throughput.as<float>();
        expected.radiance = sim.radiance.as<float>();
        expected.num_rays = 1024;
        expected.ray_bands = 2;
        expected.max_depth = 9;
        expected.rr_depth = 4;
        expected.spp = 1;
        // Photon energy is footprint area over photons: 10 x 20 / 1000 = 0.2.
        expected.photon_energy = 10.0 * 20.0 / 1000.0;
        expected.prob_sun = 0.75f;
        expected.flux_down = sim.flux_down.as<float>();
        expected.flux_up = sim.flux_up.as<float>();
        expected.flux_direct = decompose ? sim.flux_direct.as<float>() : nullptr;
        expected.flux_diffuse = decompose ? sim.flux_diffuse.as<float>() : nullptr;
        expected.flux_nx = 3;
        expected.flux_ny = 2;
        // Cell size is extent over cell count: 10 / 3 across and 20 / 2 = 10 down.
        expected.flux_dx = 10.0f / 3.0f;
        expected.flux_dy = 10.0f;
        expected.max_bounces = p.max_bounces;
        expected.batch_photons = 1000;
        EXPECT_EQ(std::memcmp(launch.params.data(), &expected, sizeof expected), 0);
        // The flux tallies hold doubles: 3 x 2 cells x 2 bands x 8 bytes = 96 bytes.
        EXPECT_EQ(sim.flux_down.bytes(), 3u * 2u * 2u * 8u);
        // The direct tally is allocated only when decomposition is asked for.
        EXPECT_EQ(static_cast<bool>(sim.flux_direct), decompose);
    }
}

TEST_F(PhotonRunTest, FluxMapsAreDownloadedAsFloats) {
    make_scene({.bands = 2});
    // Only the thread at launch index (0, 0) writes, so each tally value is written exactly once
    // per launch. The count is 3 x 2 cells x 2 bands = 12.
    standin::register_program("__raygen__flux", [] {
        const LaunchParams& p = current_params();
        if (standin::program_state().launch_index.x != 0 || standin::program_state().launch_index.y != 0)
            return;
        const auto n = static_cast<std::size_t>(p.flux_nx * p.flux_ny * p.scene.num_bands);
        fill_tally(p.flux_down, n, 1.0);
        fill_tally(p.flux_up, n, -2.0);
        fill_tally(p.flux_direct, n, 3.0);
        fill_tally(p.flux_diffuse, n, 5.0);
    });
    Simulator& sim = make_simulator();
    Simulator::FluxParams p = flux_params(10);
    p.decompose = true;
    std::vector<float> down, up, direct, diffuse;
    quietly([&] { sim.simulate_flux(*scene, p, down, up, &direct, &diffuse); });
    expect_tally(down, 12, 1.0, "down");
    expect_tally(up, 12, -2.0, "up");
    expect_tally(direct, 12, 3.0, "direct");
    expect_tally(diffuse, 12, 5.0, "diffuse");

    // The maps start from zero at every run.
    standin::register_program("__raygen__flux", [] {});
    quietly([&] { sim.simulate_flux(*scene, p, down, up, &direct, &diffuse); });
    EXPECT_EQ(down, std::vector<float>(12, 0.0f));
    EXPECT_EQ(diffuse, std::vector<float>(12, 0.0f));
}

TEST_F(PhotonRunTest, FluxDepthOverride) {
    make_scene();
    Simulator& sim = make_simulator();
    struct Case {
        const char* value;
        int depth;
    };
    // DORV_MAX_DEPTH replaces max_depth only when it yields a positive int. A leading number is
    // taken ("12abc" gives 12), while zero, negatives, text, empty and values past the int range
    // fall back to the parameter's 9.
    const Case cases[] = {{nullptr, 9}, {"0", 9}, {"-3", 9}, {"abc", 9}, {"", 9}, {"12abc", 12}, {"99999999999", 9},
                          {"4", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        // ScopedEnv sets the variable, or leaves it unset for nullptr, for this iteration only.
        ScopedEnv env("DORV_MAX_DEPTH", c.value);
        std::vector<float> down, up;
        const auto [out, err] = quietly([&] { sim.simulate_flux(*scene, flux_params(), down, up, nullptr, nullptr); });
        EXPECT_EQ(params_of(standin::launches().back()).max_depth, c.depth);
        const std::string announced = "[GPU flux] DORV_MAX_DEPTH=" + std::to_string(c.depth) + "\n";
        // rfind at position 0 tests for a prefix: the override is announced as the first output
        // line only when it applies. Here the depth differs from 9 exactly in those cases.
        EXPECT_EQ(out.rfind(announced, 0) == 0, c.depth != 9) << out;
    }
}

TEST_F(PhotonRunTest, FluxRefusals) {
    make_scene();
    Simulator& sim = make_simulator();
    // Non-empty outputs let the final check show that refused runs leave the caller's vectors as
    // they were.
    std::vector<float> down{1.0f}, up{2.0f};
    struct Case {
        int nx, ny;
        std::int64_t photons;
        const char* message;
    };
    const Case cases[] = {{0, 2, 10, "simulate_flux: nx and ny must be > 0"},
                          {3, -1, 10, "simulate_flux: nx and ny must be > 0"},
                          {3, 2, 0, "simulate_flux: num_photons must be > 0"},
                          {3, 2, -5, "simulate_flux: num_photons must be > 0"}};
    for (const Case& c : cases) {
        Simulator::FluxParams p = flux_params(c.photons);
        p.nx = c.nx;
        p.ny = c.ny;
        EXPECT_EQ(message_of([&] { quietly([&] { sim.simulate_flux(*scene, p, down, up, nullptr, nullptr); }); }),
                  c.message);
    }
    // Out-of-range values and NaN are refused. The message prints the value through number_text,
    // the same formatter the test uses.
    for (const float prob_sun : {-0.25f, 1.5f, std::nanf("")}) {
        Simulator::FluxParams p = flux_params();
        p.prob_sun = prob_sun;
        // The first call is not wrapped in quietly, and only the exception type is checked. The
        // repeat then compares the text.
        EXPECT_THROW(sim.simulate_flux(*scene, p, down, up, nullptr, nullptr), std::invalid_argument);
        EXPECT_EQ(message_of([&] { quietly([&] { sim.simulate_flux(*scene, p, down, up, nullptr, nullptr); }); }),
                  "prob_sun must lie in [0, 1], got " + number_text(prob_sun));
    }
    for (const int depth : {0, -3}) {
        Simulator::FluxParams p = flux_params();
        p.max_depth = depth;
        const auto run = [&] { quietly([&] { sim.simulate_flux(*scene, p, down, up, nullptr, nullptr); }); };
        EXPECT_THROW(run(), std::invalid_argument);
        EXPECT_EQ(message_of(run), "max_depth must be at least 1, got " + std::to_string(depth));
    }
    // A photon count below 1, a negative record limit or roulette depth: no run, a ValueError.
    const std::pair<void (*)(Simulator::FluxParams&), const char*> limits[] = {
        {[](Simulator::FluxParams& p) { p.num_photons = 0; }, "simulate_flux: num_photons must be > 0"},
        {[](Simulator::FluxParams& p) { p.max_bounces = -1; }, "max_bounces must not be negative, got -1"},
        {[](Simulator::FluxParams& p) { p.rr_depth = -2; }, "rr_depth must not be negative, got -2"}};
    // Each entry spoils one field of otherwise valid parameters, so the message belongs to that
    // field alone.
    for (const auto& [spoil, message] : limits) {
        Simulator::FluxParams p = flux_params();
        spoil(p);
        const auto run = [&] { quietly([&] { sim.simulate_flux(*scene, p, down, up, nullptr, nullptr); }); };
        EXPECT_THROW(run(), std::invalid_argument);
        EXPECT_EQ(message_of(run), message);
    }
    // Maps the machine could not hold are refused before any is allocated: nx x ny x bands
    // tallies here would pass 64 bits of bytes.
    Simulator::FluxParams vast = flux_params();
    // 2147483647 x 2147483647 x 2 bands x 8 bytes passes 64 bits. The refusal comes as
    // AllocationTooLarge, and flux_down stays unallocated.
    vast.nx = vast.ny = 2147483647;
    EXPECT_THROW(sim.simulate_flux(*scene, vast, down, up, nullptr, nullptr), AllocationTooLarge);
    // The size text and the machine's memory vary, so only their place in the message is fixed.
    EXPECT_TRUE(std::regex_match(
        message_of([&] { sim.simulate_flux(*scene, vast, down, up, nullptr, nullptr); }),
        std::regex(R"(cannot allocate \S+ EiB for a 2147483647 x 2147483647 x 2 flux grid \(nx x ny x the )"
                   R"(scene's bands\), more than the machine's .* of memory)")));
    EXPECT_FALSE(sim.flux_down);
    // Without a repetition size or a sensor footprint the extent is unknown: refused before
    // any flux map is allocated.
    SensorData no_footprint = scene->sensor();
    no_footprint.ortho_width = 0.0f;
    scene->set_sensor(no_footprint);
    EXPECT_EQ(message_of([&] { quietly([&] { sim.simulate_flux(*scene, flux_params(), down, up, nullptr, nullptr); }); }),
              "simulate_flux: scene extent unknown");
    EXPECT_FALSE(sim.flux_down);
    // The next run must succeed after scene->build().
    scene->set_repetitive(2, 7.0f, 8.0f); // the repetition size takes precedence over the sensor
    scene->build();
    quietly([&] { sim.simulate_flux(*scene, flux_params(), down, up, nullptr, nullptr); });
    // Extent now comes from the 7 x 8 repetition: dx = 7 / 3 and photon energy = 56 / 1000.
    EXPECT_FLOAT_EQ(params_of(standin::launches().back()).flux_dx, 7.0f / 3.0f);
    EXPECT_DOUBLE_EQ(params_of(standin::launches().back()).photon_energy, 56.0 / 1000.0);

    // Clearing built after a successful build makes the same simulator refuse the run.
    scene->built = false;
    EXPECT_EQ(message_of([&] { sim.simulate_flux(*scene, flux_params(), down, up, nullptr, nullptr); }),
              "Scene not built.");
    // The 12 values come from the run on the repetitive scene. The refusal after it did not touch
    // them.
    EXPECT_EQ(down.size(), 12u) << "outputs of the last successful run";
}

TEST_F(PhotonRunTest, RunBandsMustBeTheScenes) {
    make_scene({.bands = 3});
    // Band counts outside 1 to the scene's 3 are refused, and the message names the accepted
    // range.
    for (const int bands : {0, -1, 4})
        EXPECT_EQ(message_of([&] { check_run_bands(*scene, bands); }),
                  "num_bands=" + std::to_string(bands) +
                      " must lie in [1, 3], the scene's band count (set by set_num_bands)");
    check_run_bands(*scene, 1);
    check_run_bands(*scene, 3);
}

// ---- Forward ------------------------------------------------------------------------------------

TEST_F(PhotonRunTest, ForwardTraceAndSummaryLines) {
    // The scene is 30 x 30 with 2 bands and 2 instances, so the grid is 3 x 2 cells x 2 layers x 2
    // bands = 24 values.
    make_scene({.bands = 2, .ortho_width = 30.0f, .ortho_height = 30.0f, .instances = 2});
    Simulator& sim = make_simulator();
    Simulator::ForwardParams p = forward_params(3000);
    std::vector<float> grid;
    const auto [out, err] = quietly([&] { grid = sim.simulate_forward(*scene, p, nullptr, nullptr, nullptr, nullptr,
                                                                      nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(grid, std::vector<float>(3 * 2 * 2 * 2, 0.0f));
    // The stderr trace carries derived numbers. Layers take 3 floats x 4 = 12 bytes, and the batch
    // is 3000 rounded up to rows of 1024, giving 3072. Cells are 30 / 3 = 10 and 30 / 2 = 15, and
    // photon energy is 900 / 3000 = 0.3.
    const std::string expected_err = "[fwd] enter simulate_forward\n"
                                     "[fwd] initialized\n"
                                     "[fwd] building sbt...\n"
                                     "[fwd] sbt built\n"
                                     "[fwd] creating forward sbt...\n"
                                     "[fwd] header packed\n"
                                     "[fwd] malloc ok\n"
                                     "[fwd] upload ok\n"
                                     "[fwd] allocating grid: 24 doubles\n"
                                     "[fwd] grid allocated ok\n"
                                     "[fwd] layer_heights.size()=3\n"
                                     "[fwd] allocating 12 bytes for layers\n"
                                     "[fwd] layers malloc ok\n"
                                     "[fwd] layers upload ok\n"
                                     "[fwd] allocating per-ray buffers...\n"
                                     "[fwd] buffers allocated (batch=3072)\n"
                                     "[fwd] scene=30x30 dx=10 dy=15 batch=3072 total=3000 photon_e=0.3\n";
    EXPECT_EQ(err, expected_err);
    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(Forward: 3000 photons \(1 batches\), 3x2x2 grid, 2 bands = \S+ ms\n)")))
        << out;

    // One layer boundary is refused after the first two trace lines.
    p.layer_heights = {1.0f};
    // stderr is captured directly instead of through quietly so the trace can be read after the
    // throw. It shows the layer check comes right after initialization.
    CaptureStderr();
    EXPECT_EQ(message_of([&] { sim.simulate_forward(*scene, p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr); }),
              "layer_heights needs at least 2 values");
    EXPECT_EQ(GetCapturedStderr(), "[fwd] enter simulate_forward\n[fwd] initialized\n");
}

TEST_F(PhotonRunTest, ForwardLaunchBlock) {
    // The scene is 6 x 4 with 3 instances, and per-leaf tallies are turned on, so each instance's
    // primitives get their own absorption.
    make_scene({.bands = 2, .ortho_width = 6.0f, .ortho_height = 4.0f, .instances = 3});
    Simulator& sim = make_simulator();
    Simulator::ForwardParams p = forward_params(1000);
    p.per_leaf = true;
    p.brf_directions = {0, 0, 1, 0.6f, 0, 0.8f, 9, 9, 9}; // longer than needed: the first two are read
    p.num_brf_dirs = 2;
    p.prob_sun = 0.5f;
    p.decompose = true;
    p.terrain_instance_id = 1;
    std::vector<float> leaf, brf, albedo, terrain, escaped, incident, direct, diffuse;
    quietly([&] { sim.simulate_forward(*scene, p, &leaf, &brf, &albedo, &terrain, &escaped, &incident, &direct,
                                       &diffuse); });

    const std::vector<standin::LaunchRecord> launches = standin::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(bytes(launches[0].raygen_record, 0, 32), header_of(sim.groups[Simulator::RaygenForward].get()));
    // Launch fields are compared one at a time here, not by memcmp, and unchecked fields are left
    // free.
    const LaunchParams lp = params_of(launches[0]);
    EXPECT_EQ(lp.width, 1024);
    EXPECT_EQ(lp.height, 1);
    EXPECT_EQ(lp.num_rays, 1024);
    EXPECT_EQ(lp.ray_bands, 2);
    EXPECT_EQ(lp.max_depth, 11);
    EXPECT_EQ(lp.rr_depth, 3);
    EXPECT_EQ(lp.spp, 1);
    EXPECT_EQ(lp.batch_photons, 1000);
    EXPECT_EQ(lp.grid_nx, 3);
    EXPECT_EQ(lp.grid_ny, 2);
    EXPECT_EQ(lp.grid_nz, 2);
    // Cell size is 6 / 3 = 2 across and 4 / 2 = 2 down. Photon energy is 24 / 1000.
    EXPECT_FLOAT_EQ(lp.grid_dx, 2.0f);
    EXPECT_FLOAT_EQ(lp.grid_dy, 2.0f);
    EXPECT_DOUBLE_EQ(lp.photon_energy, 24.0 / 1000.0);
    EXPECT_FLOAT_EQ(lp.prob_sun, 0.5f);
    EXPECT_FLOAT_EQ(lp.top_height, 2.5f);
    EXPECT_EQ(lp.per_leaf, 1);
    EXPECT_EQ(lp.leaf_total_primitives, 6);
    // Offsets hold one more entry than there are instances. With 2 primitives each, the running
    // starts are 0, 2 and 4, and the total is 6.
    EXPECT_EQ(standin::read_device<std::int32_t>(lp.leaf_offsets, 4), (std::vector<std::int32_t>{0, 2, 4, 6}));
    EXPECT_EQ(standin::read_device<float>(lp.layer_heights, 3), p.layer_heights);
    EXPECT_EQ(lp.terrain_instance_id, 1);
    EXPECT_NE(lp.terrain_absorption, nullptr);
    EXPECT_EQ(lp.num_brf_dirs, 2);
    EXPECT_NE(lp.fpar_direct, nullptr);
    EXPECT_NE(lp.fpar_diffuse, nullptr);
    EXPECT_NE(lp.escaped, nullptr);
    EXPECT_NE(lp.incident, nullptr);
    EXPECT_EQ(lp.flux_down, nullptr) << "flux fields stay zero";
    EXPECT_EQ(lp.film, nullptr);
    const SceneData sd = scene->get_scene_data();
    // The scene block is copied into the launch block unchanged, so the two must match byte for
    // byte.
    EXPECT_EQ(std::memcmp(&lp.scene, &sd, sizeof sd), 0);

    // Per-call buffers are gone once the run returns; the kept tallies are still there.
    EXPECT_FALSE(standin::is_device_range(lp.brf_directions, 4));
    // The BRF directions, BRF and albedo buffers are live only during the call, while the
    // absorption grid and the leaf tally (6 primitives x 2 bands x 8 bytes) remain allocated
    // afterwards.
    EXPECT_FALSE(standin::is_device_range(lp.brf, 8));
    EXPECT_FALSE(standin::is_device_range(lp.albedo, 8));
    EXPECT_TRUE(standin::is_device_range(lp.fpar_grid, 8));
    EXPECT_TRUE(standin::is_device_range(lp.leaf_absorption, 6 * 2 * 8));

    // A run without the optional tallies passes null pointers and keeps the leaf buffers.
    const void* kept_leaf = sim.leaf_absorption.get();
    // The replaced program throws if any optional pointer or leaf field is set, or if escaped is
    // null, so a wrong launch block ends the run with that error.
    standin::register_program("__raygen__forward", [] {
        const LaunchParams& q = current_params();
        if (q.fpar_direct || q.fpar_diffuse || q.leaf_absorption || q.leaf_offsets || q.terrain_absorption ||
            q.brf_directions || q.brf || q.albedo || q.incident || q.leaf_total_primitives || q.per_leaf)
            throw std::logic_error("an optional tally was passed");
        if (q.escaped == nullptr)
            throw std::logic_error("escaped energy is always tallied");
    });
    std::vector<float> escaped_only;
    quietly([&] { sim.simulate_forward(*scene, forward_params(), nullptr, nullptr, nullptr, nullptr, &escaped_only,
                                       nullptr, nullptr, nullptr); });
    // Escaped energy holds one value per band.
    EXPECT_EQ(escaped_only.size(), 2u);
    // The same leaf buffer address means a run without per-leaf tallies neither frees nor
    // reallocates it.
    EXPECT_EQ(sim.leaf_absorption.get(), kept_leaf);
}

TEST_F(PhotonRunTest, ForwardTalliesAreDownloadedAsFloats) {
    make_scene({.bands = 2, .instances = 2});
    standin::register_program("__raygen__forward", [] {
        const LaunchParams& p = current_params();
        if (standin::program_state().launch_index.x != 0 || standin::program_state().launch_index.y != 0)
            return;
        // For each tally, the count is the number of elements the simulator is expected to
        // download. The grid has 3 x 2 cells x 2 layers x 2 bands = 24, and the leaf tally has 4
        // primitives from 2 instances x 2 bands = 8.
        const auto bands = static_cast<std::size_t>(p.ray_bands);
        const auto grid = static_cast<std::size_t>(p.grid_nx * p.grid_ny * p.grid_nz) * bands;
        fill_tally(p.fpar_grid, grid, 1.0);
        fill_tally(p.fpar_direct, grid, 2.0);
        fill_tally(p.fpar_diffuse, grid, 3.0);
        fill_tally(p.leaf_absorption, static_cast<std::size_t>(p.leaf_total_primitives) * bands, 4.0);
        fill_tally(p.brf, static_cast<std::size_t>(p.num_brf_dirs) * bands, 5.0);
        fill_tally(p.albedo, bands, 6.0);
        fill_tally(p.terrain_absorption, bands, 7.0);
        fill_tally(p.escaped, bands, 8.0);
        fill_tally(p.incident, bands, 9.0);
    });
    Simulator& sim = make_simulator();
    Simulator::ForwardParams p = forward_params(50);
    p.per_leaf = true;
    p.brf_directions = {0, 0, 1};
    p.num_brf_dirs = 1;
    p.decompose = true;
    p.terrain_instance_id = 0;
    std::vector<float> leaf, brf, albedo, terrain, escaped, incident, direct, diffuse, grid;
    quietly([&] { grid = sim.simulate_forward(*scene, p, &leaf, &brf, &albedo, &terrain, &escaped, &incident,
                                              &direct, &diffuse); });
    expect_tally(grid, 24, 1.0, "grid");
    expect_tally(direct, 24, 2.0, "grid direct");
    expect_tally(diffuse, 24, 3.0, "grid diffuse");
    expect_tally(leaf, 8, 4.0, "leaf");
    // One BRF direction x 2 bands gives 2 values, and albedo, terrain, escaped and incident each
    // hold one value per band.
    expect_tally(brf, 2, 5.0, "brf");
    expect_tally(albedo, 2, 6.0, "albedo");
    expect_tally(terrain, 2, 7.0, "terrain");
    expect_tally(escaped, 2, 8.0, "escaped");
    expect_tally(incident, 2, 9.0, "incident");
}

TEST_F(PhotonRunTest, ForwardRefusals) {
    make_scene();
    Simulator& sim = make_simulator();
    struct Case {
        int nx, ny;
        std::int64_t photons;
        std::vector<float> directions;
        int num_brf_dirs;
        std::string message;
    };
    // Each BRF direction takes 3 values, so one direction needs 3 and two directions need 6. Five
    // values for two directions are refused.
    const Case cases[] = {
        {0, 1, 10, {}, 0, "simulate_forward: nx and ny must be > 0"},
        {1, -2, 10, {}, 0, "simulate_forward: nx and ny must be > 0"},
        {1, 1, 0, {}, 0, "simulate_forward: num_photons must be > 0"},
        {1, 1, 10, {}, -1, "simulate_forward: num_brf_dirs must be >= 0, got -1"},
        {1, 1, 10, {}, 1, "simulate_forward: brf_directions holds 0 values but num_brf_dirs=1 needs 3"},
        {1, 1, 10, {0, 0, 1, 0, 0}, 2, "simulate_forward: brf_directions holds 5 values but num_brf_dirs=2 needs 6"},
    };
    for (const Case& c : cases) {
        Simulator::ForwardParams p = forward_params(c.photons);
        p.nx = c.nx;
        p.ny = c.ny;
        p.brf_directions = c.directions;
        p.num_brf_dirs = c.num_brf_dirs;
        EXPECT_EQ(message_of([&] { forward(p); }), c.message);
    }
    for (const float prob_sun : {-1.0f, 1.0001f, std::nanf("")}) {
        Simulator::ForwardParams p = forward_params();
        p.prob_sun = prob_sun;
        EXPECT_THROW(forward(p), std::invalid_argument);
        EXPECT_EQ(message_of([&] { forward(p); }), "prob_sun must lie in [0, 1], got " + number_text(prob_sun));
    }
    struct Refusal {
        int max_depth;
        std::vector<float> heights;
        std::string message;
    };
    // Heights must rise strictly. An equal pair, a drop and NaN are all refused, since a
    // comparison with NaN never succeeds.
    const Refusal refusals[] = {
        {0, {0.0f, 1.0f}, "max_depth must be at least 1, got 0"},
        {-1, {0.0f, 1.0f}, "max_depth must be at least 1, got -1"},
        {4, {0.0f, 1.0f, 1.0f}, "layer_heights must increase strictly, got layer_heights[2]=1 after layer_heights[1]=1"},
        {4, {0.0f, -1.0f}, "layer_heights must increase strictly, got layer_heights[1]=-1 after layer_heights[0]=0"},
        {4, {0.0f, std::nanf("")}, "layer_heights must increase strictly, got layer_heights[1]=nan after layer_heights[0]=0"},
    };
    for (const Refusal& r : refusals) {
        Simulator::ForwardParams p = forward_params();
        p.max_depth = r.max_depth;
        p.layer_heights = r.heights;
        EXPECT_THROW(forward(p), std::invalid_argument);
        EXPECT_EQ(message_of([&] { forward(p); }), r.message);
    }
    // 65536 x 65536 cells x 2 layers x 2 bands = 2^34 elements, which is past the 32-bit count.
    Simulator::ForwardParams huge = forward_params();
    huge.nx = 65536;
    huge.ny = 65536;
    EXPECT_THROW(forward(huge), std::overflow_error);
    // A product past 64 bits is refused as too large, not wrapped into a small or negative count.
    huge.nx = huge.ny = 2147483647;
    huge.layer_heights = {0.0f, 1.0f, 2.0f};
    // The message names the four factors in the order they are multiplied.
    EXPECT_EQ(message_of([&] { forward(huge); }),
              "forward grid size 2147483647 x 2147483647 x 2 x 2 (nx x ny x layers x the scene's bands) exceeds the "
              "32-bit limit of 2147483647");
    // Just under the 32-bit count, the three grids need 120 GB: refused on any machine with less.
    if (physical_memory_bytes() != 0 && physical_memory_bytes() < (112ULL << 30)) {
        // This grid stays under the 32-bit count, so only the memory check can refuse it. The
        // check runs only when the machine's memory is known and below 112 GiB.
        Simulator::ForwardParams vast = forward_params();
        vast.nx = vast.ny = 32767;
        vast.layer_heights = {0.0f, 1.0f};
        vast.decompose = true;
        EXPECT_THROW(forward(vast), AllocationTooLarge);
        EXPECT_TRUE(std::regex_match(message_of([&] { forward(vast); }),
                                     std::regex(R"(cannot allocate 112 GiB for a 32767 x 32767 x 1 x 2 absorption grid )"
                                                R"(\(nx x ny x layers x the scene's bands\), more than the machine's .*)")));
        // The refusal comes before the absorption grid is allocated.
        EXPECT_FALSE(sim.fpar_grid);
    }
    // None of the refused runs in this test reached a launch.
    EXPECT_EQ(standin::launches().size(), 0u);
    // Neither a tile nor a sensor footprint: no extent to spread the grid over.
    SensorData no_footprint = scene->sensor();
    // A zero footprint height, with no repetition set, leaves the extent unknown.
    no_footprint.ortho_height = 0.0f;
    scene->set_sensor(no_footprint);
    EXPECT_EQ(message_of([&] { forward(forward_params()); }), "simulate_forward: scene extent unknown");
    EXPECT_FALSE(sim.fpar_grid);
    // The 7 x 8 repetition supplies the extent: dx = 7 / 3 and photon energy = 56 / 1000.
    scene->set_repetitive(2, 7.0f, 8.0f);
    scene->build();
    forward(forward_params());
    EXPECT_FLOAT_EQ(params_of(standin::launches().back()).grid_dx, 7.0f / 3.0f);
    EXPECT_DOUBLE_EQ(params_of(standin::launches().back()).photon_energy, 56.0 / 1000.0);
    scene->built = false;
    EXPECT_EQ(message_of([&] { forward(forward_params()); }), "Scene not built.");
}

// With a progress callback each batch is launched in slices of whole rows, the first of 16 rows,
// each reported as it ends; the slices cover every row of the batch once, in order.
TEST_F(PhotonRunTest, ProgressComesInTimeSlicesOfEachBatch) {
    make_scene();
    make_simulator();
    // One full batch of 2097152 is sliced by rows, followed by a one-photon batch. total is always
    // the photon count.
    Simulator::ForwardParams p = forward_params(2097153);
    std::vector<long> done;
    p.progress = [&](long d, long total, float) {
        EXPECT_EQ(total, 2097153);
        done.push_back(d);
    };
    forward(p);
    const std::vector<standin::LaunchRecord> launches = standin::launches();
    const std::vector<LaunchParams> lp = launched_params();
    ASSERT_GT(lp.size(), 2u);
    ASSERT_EQ(done.size(), lp.size());
    EXPECT_EQ(launches.front().height, static_cast<unsigned>(kFirstSliceRows));
    std::uint32_t rows = 0;
    // Every launch but the last belongs to the full first batch, and first_row advances by the
    // height of each slice before it.
    for (std::size_t i = 0; i + 1 < lp.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lp[i].pass_index, 0);
        EXPECT_EQ(lp[i].batch_photons, 2097152);
        EXPECT_EQ(lp[i].height, 2048);
        EXPECT_EQ(lp[i].first_row, rows);
        EXPECT_EQ(launches[i].width, 1024u);
        rows += launches[i].height;
        // Each report counts the photons covered so far in the full batch: 1024 per row, 2097152
        // once all 2048 rows are done.
        EXPECT_EQ(done[i], 1024L * rows);
    }
    EXPECT_EQ(rows, 2048u);
    EXPECT_EQ(lp.back().pass_index, 1);
    EXPECT_EQ(lp.back().batch_photons, 1);
    EXPECT_EQ(lp.back().first_row, 0u);
    EXPECT_EQ(lp.back().num_rays, 1024);
    // The last report is the photon total, 2097153, not the 1024 rays the single photon was
    // launched with.
    EXPECT_EQ(done.back(), 2097153);
}

// The caller's interruption check runs after each batch; a run it ends keeps only the kept buffers.
TEST_F(PhotonRunTest, AnInterruptionCheckEndsTheRunAfterABatch) {
    make_scene();
    make_simulator();
    // A first run allocates the buffers the simulator keeps, so the baseline count includes them.
    forward(forward_params());
    const std::size_t kept = standin::live_allocation_count();
    const std::size_t launched = standin::launches().size();
    const std::function<void()> check = [] { throw std::runtime_error("interrupted"); };
    {
        // The scope installs a check that throws. With no progress callback each batch is one
        // launch, so one batch runs before the check ends the run.
        const dorv::InterruptionScope scope(check);
        EXPECT_EQ(message_of([&] { forward(forward_params(2097153)); }), "interrupted");
    }
    // Exactly one launch more: the second batch of 1 photon was never started.
    EXPECT_EQ(standin::launches().size(), launched + 1);
    EXPECT_EQ(standin::live_allocation_count(), kept);
}

// Whatever ends a run, its per-call buffers are released and the kept ones are not duplicated.
TEST_F(PhotonRunTest, FailedRunsLeaveOnlyTheKeptBuffers) {
    make_scene();
    Simulator& sim = make_simulator();
    Simulator::ForwardParams p = forward_params();
    p.num_brf_dirs = 1;
    p.brf_directions = {0, 0, 1};
    std::vector<float> brf, albedo, escaped;
    const auto run = [&] {
        quietly([&] { sim.simulate_forward(*scene, p, nullptr, &brf, &albedo, nullptr, &escaped, nullptr, nullptr,
                                           nullptr); });
    };
    // A successful run first sets the baseline of kept buffers, including the BRF and albedo
    // paths.
    run();
    const std::size_t kept = standin::live_allocation_count();

    // A throwing progress callback aborts the run mid-batch, and the error text reaches the caller
    // unchanged.
    p.progress = [](long, long, float) { throw std::runtime_error("stop"); };
    EXPECT_EQ(message_of(run), "stop");
    EXPECT_EQ(standin::live_allocation_count(), kept);

    p.progress = {};
    // The next optixLaunch fails. The message names the launch and carries the OptiX code in
    // parentheses.
    standin::fail_call("optixLaunch", 1, OPTIX_ERROR_LAUNCH_FAILURE);
    EXPECT_EQ(message_of(run), "OptiX: launch fwd (7050)");
    EXPECT_EQ(standin::live_allocation_count(), kept);
    brf = {42.0f};
    // A failing device sync after the launch gives a message that starts with the sync prefix,
    // followed by the CUDA error text.
    standin::fail_call("cudaDeviceSynchronize", 1, cudaErrorLaunchFailure);
    EXPECT_EQ(message_of(run).rfind("CUDA: sync fwd - ", 0), 0u);
    EXPECT_EQ(standin::live_allocation_count(), kept);
    // brf was preset after the earlier failures, and it still holds 42 after the sync failure.
    EXPECT_EQ(brf, std::vector<float>{42.0f}) << "outputs are written only by a finished run";
}

} // namespace
} // namespace dorv::optix_test
