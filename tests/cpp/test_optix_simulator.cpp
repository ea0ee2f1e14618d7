// The OptiX simulator's frame on the stand-in: PTX loading, the main pipeline, shader binding
// tables, per-ray and film buffers, and the camera-image run.
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/interruption.h"
#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- PTX modules and the main pipeline ----------------------------------------------------------

TEST_F(SimulatorTest, PtxFilesAreReadFromTheDirectoryOnceAtTheFirstInit) {
    Simulator& missing = make_simulator(ptx_dir + "/absent");
    EXPECT_EQ(standin::call_count("cudaMalloc"), 0u) << "construction does no device work";
    EXPECT_EQ(message_of([&] { missing.init(); }), "Cannot open PTX: " + ptx_dir + "/absent/raygen_backward.ptx");
    EXPECT_FALSE(missing.is_initialized());

    Simulator& sim = make_simulator(ptx_dir + "/"); // a trailing slash gives two, which open normally
    sim.init();
    sim.init();
    const std::vector<standin::ModuleRecord> modules = standin::modules();
    ASSERT_EQ(modules.size(), 5u) << "compiled once";
    // Every module gets the same compile options: module defaults, and for the pipeline two
    // payload values, two attribute values and the launch parameter block bound to the variable
    // named params.
    for (std::size_t i = 0; i < modules.size(); ++i) {
        EXPECT_EQ(modules[i].ptx, stand_in_ptx(kMainModules[i]));
        EXPECT_EQ(modules[i].module_options.maxRegisterCount, 0);
        EXPECT_EQ(modules[i].module_options.optLevel, 0);
        EXPECT_EQ(modules[i].module_options.debugLevel, OPTIX_COMPILE_DEBUG_LEVEL_NONE);
        EXPECT_EQ(modules[i].module_options.numBoundValues, 0u);
        EXPECT_EQ(modules[i].module_options.numPayloadTypes, 0u);
        const OptixPipelineCompileOptions& p = modules[i].pipeline_options;
        EXPECT_EQ(p.usesMotionBlur, 0);
        EXPECT_EQ(p.traversableGraphFlags, 0u);
        EXPECT_EQ(p.numPayloadValues, 2);
        EXPECT_EQ(p.numAttributeValues, 2);
        EXPECT_EQ(p.exceptionFlags, 0u);
        EXPECT_EQ(p.usesPrimitiveTypeFlags, 0u);
        EXPECT_EQ(modules[i].params_variable, "params");
    }
}

// Five modules yield nine program groups: five raygen, two miss and two hit groups. The single
// pipeline links them in exactly the order of the table below.
TEST_F(SimulatorTest, MainPipelineLinksNineGroupsInOrder) {
    Simulator& sim = make_simulator();
    sim.init();
    const std::vector<standin::ModuleRecord> modules = standin::modules();
    struct Expected {
        OptixProgramGroupKind kind;
        const char* module;
        const char* entry;
    };
    const Expected expected[] = {
        {OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "raygen_backward", "__raygen__backward"},
        {OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "raygen_backward", "__raygen__backward_turbid"},
        {OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "raygen_forward", "__raygen__forward"},
        {OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "raygen_forward", "__raygen__forward_turbid"},
        {OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "raygen_flux", "__raygen__flux"},
        {OPTIX_PROGRAM_GROUP_KIND_MISS, "miss", "__miss__radiance"},
        {OPTIX_PROGRAM_GROUP_KIND_MISS, "miss", "__miss__shadow"},
        {OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "closesthit", "__closesthit__radiance"},
        {OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "closesthit", "__closesthit__shadow"},
    };
    const std::vector<standin::ProgramGroupRecord> groups = standin::program_groups();
    ASSERT_EQ(groups.size(), 9u);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE(expected[i].entry);
        EXPECT_EQ(groups[i].kind, expected[i].kind);
        EXPECT_EQ(groups[i].entry, expected[i].entry);
        // No group has an any-hit or intersection program; each sets only its one entry function.
        EXPECT_EQ(groups[i].any_hit, "");
        EXPECT_EQ(groups[i].intersection, "");
        // A group names its module only by handle, so the handle is matched to a recorded module
        // and that module is identified by its PTX text.
        const auto module = std::find_if(modules.begin(), modules.end(),
                                         [&](const auto& m) { return m.handle == groups[i].module; });
        ASSERT_NE(module, modules.end());
        EXPECT_EQ(module->ptx, stand_in_ptx(expected[i].module));
    }
    const std::vector<standin::PipelineRecord> pipelines = standin::pipelines();
    ASSERT_EQ(pipelines.size(), 1u);
    const standin::PipelineRecord& p = pipelines[0];
    ASSERT_EQ(p.groups.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i)
        EXPECT_EQ(p.groups[i], groups[i].handle);
    // Trace depth and traversable graph depth are both two, and the stack size is set explicitly
    // with both direct-callable sizes zero.
    EXPECT_EQ(p.link_options.maxTraceDepth, 2u);
    EXPECT_EQ(p.compile_options.numPayloadValues, 2);
    EXPECT_TRUE(p.stack_size_set);
    EXPECT_EQ(p.dc_from_traversal, 0u);
    EXPECT_EQ(p.dc_from_state, 0u);
    EXPECT_EQ(p.continuation, 0u); // the stand-in PTX has no local frames
    EXPECT_EQ(p.max_graph_depth, 2u);
}

// Each step of the build fails with its own label; a retry after any failure builds the whole
// pipeline anew and leaves exactly one set of objects alive.
TEST_F(SimulatorTest, PipelineFailuresAreLabelledAndARetryLeaksNothing) {
    struct Case {
        const char* function;
        std::uint64_t nth;
        std::string message;
    };
    // nth counts from 1: the first, fourth and ninth group creations hit the first, fourth and
    // ninth entries of the group order above. Each message carries the failing entry and the
    // numeric error code in parentheses.
    const Case cases[] = {
        {"optixProgramGroupCreate", 1, "OptiX: __raygen__backward (7001)"},
        {"optixProgramGroupCreate", 4, "OptiX: __raygen__forward_turbid (7001)"},
        {"optixProgramGroupCreate", 9, "OptiX: __closesthit__shadow (7001)"},
        {"optixPipelineCreate", 1, "OptiX: pipeline (7001)"},
        {"optixPipelineSetStackSize", 1, "OptiX: stack (7001)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Simulator& sim = make_simulator();
        standin::fail_call(c.function, c.nth, OPTIX_ERROR_INVALID_VALUE);
        EXPECT_EQ(message_of([&] { sim.init(); }), c.message);
        EXPECT_FALSE(sim.is_initialized());
        // A retry on the same object must succeed even though the previous init failed partway
        // through.
        sim.init();
        EXPECT_TRUE(sim.is_initialized());
        // 1 + 5 + 9 + 1 = 16. Any object left from the failed attempt would push the count above
        // this.
        EXPECT_EQ(standin::live_optix_object_count(), 1u + 5u + 9u + 1u) << "context, modules, groups, pipeline";
        sim.cleanup();
        // cleanup releases everything built by init but leaves the context, so one object remains.
        EXPECT_EQ(standin::live_optix_object_count(), 1u);
    }
}

TEST_F(SimulatorTest, ModuleCompileFailureWritesItsLogAndNamesTheModule) {
    Simulator& sim = make_simulator();
    // The third module compiled is miss, so its failure names miss.
    standin::fail_call("optixModuleCreate", 3, OPTIX_ERROR_INVALID_VALUE);
    CaptureStderr();
    const std::string message = message_of([&] { sim.init(); });
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(message, "Module create failed: miss");
    // The compile log goes to stderr as exactly one newline-terminated line, prefixed with the
    // module's name.
    EXPECT_EQ(err.rfind("[Module miss] ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
    sim.init();
    // After the failed compile, a retry still ends with exactly 16 live objects.
    EXPECT_EQ(standin::live_optix_object_count(), 16u);
}

// ---- Shader binding tables ------------------------------------------------------------------------

TEST_F(SimulatorTest, MainTablesHoldTwoRecordsPerMeshRadianceFirst) {
    // Three meshes are added: a quad built with true, a cube, and a plain quad.
    scene = std::make_unique<SceneManager>(*context);
    add(*scene, unit_quad(true));
    add(*scene, unit_cube());
    add(*scene, unit_quad());
    scene->build();
    Simulator& sim = make_simulator();
    sim.init();
    sim.build_sbt(*scene);

    // Miss and raygen records are 48 bytes, a 32-byte group header followed by 16 zero bytes, as
    // the reads below show. Hit records are 80 bytes, holding a header and the mesh's
    // HitGroupData.
    EXPECT_EQ(sim.sbt.missRecordStrideInBytes, 48u);
    EXPECT_EQ(sim.sbt.missRecordCount, 2u);
    EXPECT_EQ(sim.sbt.hitgroupRecordStrideInBytes, 80u);
    // Each mesh gets two hit records, so three meshes give six.
    EXPECT_EQ(sim.sbt.hitgroupRecordCount, 6u);
    EXPECT_EQ(sim.sbt.exceptionRecord, 0u);
    EXPECT_EQ(sim.sbt.callablesRecordCount, 0u);
    // The turbid table differs only in its raygen record; it shares the main table's miss and hit
    // records.
    EXPECT_EQ(sim.sbt_turbid.missRecordBase, sim.sbt.missRecordBase);
    EXPECT_EQ(sim.sbt_turbid.hitgroupRecordBase, sim.sbt.hitgroupRecordBase);

    // header_of gives the bytes a group's header must hold. The turbid table's raygen record
    // carries the turbid backward group's header.
    const auto raygen = standin::read_device<unsigned char>(sim.sbt.raygenRecord, 48);
    const auto raygen_turbid = standin::read_device<unsigned char>(sim.sbt_turbid.raygenRecord, 48);
    EXPECT_EQ(bytes(raygen, 0, 32), header_of(sim.groups[Simulator::RaygenBackward].get()));
    EXPECT_EQ(bytes(raygen_turbid, 0, 32), header_of(sim.groups[Simulator::RaygenBackwardTurbid].get()));
    EXPECT_EQ(bytes(raygen, 32, 16), std::vector<unsigned char>(16, 0));

    const auto miss = standin::read_device<unsigned char>(sim.sbt.missRecordBase, 96);
    EXPECT_EQ(bytes(miss, 0, 32), header_of(sim.groups[Simulator::MissRadiance].get()));
    EXPECT_EQ(bytes(miss, 48, 32), header_of(sim.groups[Simulator::MissShadow].get()));
    EXPECT_EQ(bytes(miss, 32, 16), std::vector<unsigned char>(16, 0));

    // Record i belongs to mesh i / 2, with radiance at even i and shadow at odd i. For example,
    // record 3 is the cube's shadow record.
    const auto hit = standin::read_device<HitGroupRecord>(sim.sbt.hitgroupRecordBase, 6);
    const std::vector<HitGroupData> data = scene->get_hitgroup_data();
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto* header = reinterpret_cast<const unsigned char*>(hit[i].header);
        EXPECT_EQ(std::vector<unsigned char>(header, header + 32),
                  header_of(sim.groups[i % 2 == 0 ? Simulator::HitRadiance : Simulator::HitShadow].get()));
        EXPECT_EQ(std::memcmp(&hit[i].data, &data[i / 2], sizeof(HitGroupData)), 0);
    }
    // The quad added with true carries normals. The cube's records at indices 2 and 3 hold a null
    // normals pointer.
    EXPECT_NE(hit[0].data.normals, nullptr);
    EXPECT_EQ(hit[2].data.normals, nullptr);

    // Rebuilding replaces the four record buffers rather than adding to them.
    const std::size_t live = standin::live_allocation_count();
    sim.build_sbt(*scene);
    EXPECT_EQ(standin::live_allocation_count(), live);
}

// ---- Per-ray buffers and film --------------------------------------------------------------------

TEST_F(SimulatorTest, PerRayBuffersAreReallocatedOnlyWhenTheirCountsChange) {
    Simulator& sim = make_simulator();
    // 4096 rays with 3 bands cost five allocations: the four per-ray buffers plus the parameter
    // block.
    sim.allocate_buffers(4096, 3);
    EXPECT_EQ(standin::call_count("cudaMalloc"), 5u) << "hits, rngs, tp, rad and the parameter block";
    // Each ray takes 64 bytes of hits and 16 of rngs. Throughput and radiance hold one float per
    // band: 4096 * 3 * 4 = 49152 bytes each.
    EXPECT_EQ(sim.hits.bytes(), 4096u * 64);
    EXPECT_EQ(sim.rngs.bytes(), 4096u * 16);
    EXPECT_EQ(sim.throughput.bytes(), 4096u * 3 * 4);
    EXPECT_EQ(sim.radiance.bytes(), 4096u * 3 * 4);
    EXPECT_EQ(sim.d_params.bytes(), sizeof(LaunchParams));
    // Repeating the same counts allocates nothing.
    sim.allocate_buffers(4096, 3);
    EXPECT_EQ(standin::call_count("cudaMalloc"), 5u);
    const void* params = sim.d_params.get();
    // Changing only the band count reallocates all four per-ray buffers (5 + 4 = 9). The parameter
    // block stays at its old address.
    sim.allocate_buffers(4096, 4);
    EXPECT_EQ(standin::call_count("cudaMalloc"), 9u);
    EXPECT_EQ(sim.d_params.get(), params);

    // The film is 12 pixels * 2 bands * 4 bytes = 96 bytes. The repeated call allocates nothing,
    // so the total rises by one, to 10.
    sim.allocate_film(12, 2);
    sim.allocate_film(12, 2);
    EXPECT_EQ(standin::call_count("cudaMalloc"), 10u);
    EXPECT_EQ(sim.film.bytes(), 12u * 2 * 4);

    // free_buffers releases every buffer, including the parameter block and film, and zeroes all
    // four recorded counts.
    sim.free_buffers();
    EXPECT_EQ(standin::live_allocation_count(), 0u);
    EXPECT_EQ(sim.ray_count + sim.ray_bands + sim.film_pixels + sim.film_bands, 0);
}

// A failed reallocation must not leave counts that match the request: the next call with the
// same counts allocates instead of handing out absent buffers.
TEST_F(SimulatorTest, FailedReallocationIsRetriedByTheNextCall) {
    Simulator& sim = make_simulator();
    sim.allocate_buffers(1024, 2);
    // Buffers are allocated in the order hits, rngs, tp, rad. The third cudaMalloc of the
    // reallocation is therefore tp, and the error message starts with that label.
    standin::fail_call("cudaMalloc", 3, cudaErrorMemoryAllocation); // "tp"
    EXPECT_EQ(message_of([&] { sim.allocate_buffers(2048, 2); }).rfind("CUDA: tp - ", 0), 0u);
    // Same counts as the failed call: this call must allocate again, leaving all four buffers
    // present and radiance sized 2048 * 2 * 4.
    sim.allocate_buffers(2048, 2);
    EXPECT_TRUE(sim.hits && sim.rngs && sim.throughput && sim.radiance);
    EXPECT_EQ(sim.radiance.bytes(), 2048u * 2 * 4);

    sim.allocate_film(10, 1);
    // The film is a single allocation, so failing the first cudaMalloc fails the film.
    standin::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    EXPECT_EQ(message_of([&] { sim.allocate_film(20, 1); }).rfind("CUDA: film - ", 0), 0u);
    sim.allocate_film(20, 1);
    // 20 pixels * 1 band * 4 bytes = 80.
    EXPECT_EQ(sim.film.bytes(), 80u);
}

// ---- Camera image ---------------------------------------------------------------------------------

TEST_F(SimulatorTest, TileRows) {
    // Every case fits floor(4194304 / width) clamped to [1, height], with zero width taking the
    // whole height. For example, 4194304 / 3000 = 1398.1 gives 1398 rows, and a width of 4194305
    // gives 0, which is raised to 1.
    struct Case {
        int width, height, rows;
    };
    const Case cases[] = {
        {4096, 2048, 1024}, {2048, 2048, 2048}, {512, 512, 512}, {4194305, 2, 1},
        {8388608, 3, 1},    {3000, 5000, 1398}, {1, 1, 1},       {0, 7, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(camera_tile_rows(c.width, c.height), c.rows) << c.width << "x" << c.height;
}

// Every launch gets the same block but for the tile and pass fields; everything the image run
// does not set is zero.
TEST_F(SimulatorTest, CameraLaunchesCoverTheImageInTilesPerPass) {
    // A width of 4096 gives 1024 rows per tile, so 2048 rows take two tiles. Two samples per pixel
    // make two passes, for four launches in all.
    make_scene({.bands = 1, .width = 4096, .height = 2048});
    Simulator& sim = make_simulator();
    CaptureStderr();
    // One band means the returned film holds one float per pixel.
    const std::vector<float> film = sim.simulate(*scene, 2, 7, {});
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(film.size(), 4096u * 2048u);
    // The single timing line names the tile count here; the one-tile run in a later test prints no
    // tile count.
    EXPECT_TRUE(std::regex_match(err, std::regex(R"(Simulate: 4096x2048 x 1 bands x 2 spp = \S+ ms \(\S+ ms/spp, 2 tiles\)\n)")))
        << err;

    const std::vector<standin::LaunchRecord> launches = standin::launches();
    ASSERT_EQ(launches.size(), 4u);
    const SceneData sd = scene->get_scene_data();
    for (std::size_t i = 0; i < launches.size(); ++i) {
        SCOPED_TRACE(i);
        // Launches are ordered pass first, then tile: i = 2 * pass + tile.
        const int pass = static_cast<int>(i / 2);
        const int tile = static_cast<int>(i % 2);
        LaunchParams expected;
        // memset also zeroes padding, so memcmp compares every byte of the block.
        std::memset(&expected, 0, sizeof expected);
        expected.film = sim.film.as<float>();
        expected.width = 4096;
        expected.height = 2048;
        expected.tile_y0 = tile * 1024;
        expected.tile_rows = 1024;
        expected.scene = sd;
        expected.hits = sim.hits.get();
        expected.rngs = sim.rngs.get();
        expected.throughput = sim.throughput.as<float>();
        expected.radiance = sim.radiance.as<float>();
        // num_rays is a full tile's ray count: 1024 rows * 4096 = 4194304.
        expected.num_rays = 4194304;
        expected.ray_bands = 1;
        expected.max_depth = 7;
        // rr_depth is 3 in this run although max_depth is 7.
        expected.rr_depth = 3;
        expected.spp = 2;
        expected.pass_index = pass;
        // frame_index equals pass_index in every launch.
        expected.frame_index = pass;
        ASSERT_EQ(launches[i].params.size(), sizeof expected);
        EXPECT_EQ(std::memcmp(launches[i].params.data(), &expected, sizeof expected), 0);
        EXPECT_EQ(launches[i].width, 4096u);
        // Each launch covers one tile: the full width by the tile's rows.
        EXPECT_EQ(launches[i].height, 1024u);
        EXPECT_EQ(launches[i].depth, 1u);
        EXPECT_EQ(launches[i].stream, static_cast<CUstream>(context->stream));
        EXPECT_EQ(launches[i].params_address, sim.d_params.address());
        EXPECT_EQ(launches[i].sbt.raygenRecord, sim.sbt.raygenRecord);
    }
}

TEST_F(SimulatorTest, LastTileTakesTheRemainingRows) {
    // A width of 3000 gives 1398 rows per tile. Two tiles follow: 1398 rows, then the remaining
    // 2000 - 1398 = 602.
    make_scene({.bands = 1, .width = 3000, .height = 2000});
    Simulator& sim = make_simulator();
    CaptureStderr();
    sim.simulate(*scene, 1, 4, {});
    EXPECT_NE(GetCapturedStderr().find(", 2 tiles)"), std::string::npos);
    const std::vector<LaunchParams> lp = launched_params();
    ASSERT_EQ(lp.size(), 2u);
    EXPECT_EQ(lp[0].tile_y0, 0);
    EXPECT_EQ(lp[0].tile_rows, 1398);
    EXPECT_EQ(lp[1].tile_y0, 1398);
    EXPECT_EQ(lp[1].tile_rows, 602);
    // num_rays equals a full tile's count, 1398 * 3000, even in the shorter last tile.
    EXPECT_EQ(lp[1].num_rays, 1398 * 3000);
    EXPECT_EQ(standin::launches()[1].height, 602u);
}

// The device writes the film; the host clears it per run and returns it row by row.
TEST_F(SimulatorTest, FilmIsClearedAccumulatedByPassAndReturnedRowMajor) {
    // A 5x3 image fits in one tile, so each pass is a single launch.
    make_scene({.bands = 2, .width = 5, .height = 3});
    // This raygen adds a value built from row, column and band, plus 0.25 per pass index. It
    // writes into the film at (row * width + column) * bands + band.
    standin::register_program("__raygen__backward", [] {
        const LaunchParams& p = current_params();
        const uint3 idx = standin::program_state().launch_index;
        const int row = p.tile_y0 + static_cast<int>(idx.y);
        for (int b = 0; b < p.ray_bands; ++b)
            p.film[(row * p.width + static_cast<int>(idx.x)) * p.ray_bands + b] +=
                static_cast<float>(100 * row + 10 * static_cast<int>(idx.x) + b) + 0.25f * static_cast<float>(p.pass_index);
    });
    Simulator& sim = make_simulator();
    CaptureStderr();
    // Three passes give three times 100*row + 10*col + b, plus 0.25 * (0+1+2) = 0.75. For example,
    // row 1, column 2, band 1 gives 3 * 121 + 0.75 = 363.75. The second run matching the first
    // shows the film is cleared per run.
    for (int run = 0; run < 2; ++run) {
        const std::vector<float> film = sim.simulate(*scene, 3, 4, {});
        ASSERT_EQ(film.size(), 30u);
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 5; ++col)
                for (int b = 0; b < 2; ++b)
                    EXPECT_FLOAT_EQ(film[static_cast<std::size_t>((row * 5 + col) * 2 + b)],
                                    3.0f * static_cast<float>(100 * row + 10 * col + b) + 0.75f);
    }
    const std::string err = GetCapturedStderr();
    // The two runs print one line each, with no tile count because the image is one tile.
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"((Simulate: 5x3 x 2 bands x 3 spp = \S+ ms \(\S+ ms/spp\)\n){2})")))
        << err;
}

TEST_F(SimulatorTest, ProgressAfterEveryPassAndARaisingCallbackEndsTheRun) {
    make_scene();
    Simulator& sim = make_simulator();
    std::vector<std::pair<long, long>> seen;
    std::vector<float> times;
    CaptureStderr();
    // The callback gets passes done, total passes and milliseconds, once after every pass.
    sim.simulate(*scene, 4, 4, [&](long done, long total, float ms) {
        seen.emplace_back(done, total);
        times.push_back(ms);
    });
    EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_GE(times.front(), 0.0f);

    const std::size_t launched = standin::launches().size();
    struct Stop {};
    // The exception thrown at pass 2 leaves simulate unchanged, and no third pass is launched. The
    // default scene is one tile, so only two launches are added.
    EXPECT_THROW(sim.simulate(*scene, 4, 4,
                              [](long done, long, float) {
                                  if (done == 2)
                                      throw Stop{};
                              }),
                 Stop);
    GetCapturedStderr();
    EXPECT_EQ(standin::launches().size(), launched + 2);
    EXPECT_TRUE(sim.film && sim.hits) << "buffers stay for the next run";
    CaptureStderr();
    // A later run still works: 4x3 pixels with 2 bands give 24 floats.
    EXPECT_EQ(sim.simulate(*scene, 1, 4, {}).size(), 4u * 3u * 2u);
    GetCapturedStderr();
}

// The caller's interruption check runs after each pass has finished on the device.
TEST_F(SimulatorTest, AnInterruptionCheckEndsTheRunAfterAPass) {
    make_scene();
    Simulator& sim = make_simulator();
    struct Stop {};
    int checks = 0;
    // The check throws on its first call, so at most one pass can finish.
    const std::function<void()> check = [&] {
        ++checks;
        throw Stop{};
    };
    CaptureStderr();
    {
        // The scope installs the check for its lifetime. simulate calls it after a pass completes,
        // so one launch happens before Stop escapes.
        const dorv::InterruptionScope scope(check);
        EXPECT_THROW(sim.simulate(*scene, 4, 4, {}), Stop);
    }
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(standin::launches().size(), 1u);
    // Outside the scope, a fresh run on the same simulator completes.
    EXPECT_EQ(sim.simulate(*scene, 1, 4, {}).size(), 4u * 3u * 2u);
    GetCapturedStderr();
}

// A scene with turbid media runs the camera and the forward photons with their turbid raygen
// programs; the camera's goes through the turbid binding table.
class TurbidRaygen : public SimulatorTest, public testing::WithParamInterface<bool> {};

TEST_P(TurbidRaygen, TurbidScenesRunTheTurbidRaygen) {
    const bool camera = GetParam();
    // One quad, one band, a diffuse material, a directional emitter, a 2x2 sensor and one turbid
    // medium.
    scene = std::make_unique<SceneManager>(*context);
    add(*scene, unit_quad());
    scene->set_num_bands(1);
    scene->upload_spectral_params({0.5f, 1.0f});
    scene->add_material(MaterialType::Diffuse, 0);
    scene->set_emitter(EmitterType::Directional, {0.0f, 0.0f, -1.0f}, 1);
    SensorData sensor;
    sensor.width = 2;
    sensor.height = 2;
    scene->set_sensor(sensor);
    scene->set_optical_turbid_media({1.0f}, {0}, {0}, {0.1f}, {0});
    scene->set_repetitive(1, 1.0f, 1.0f); // the forward grid's extent
    scene->build();
    Simulator& sim = make_simulator();
    quietly([&] {
        if (camera) {
            sim.simulate(*scene, 1, 4, {});
            return;
        }
        Simulator::ForwardParams p;
        p.layer_heights = {0.0f, 1.0f};
        p.num_photons = 1000;
        // The forward run passes null for all eight output pointers; only the launched raygen
        // record is checked.
        sim.simulate_forward(*scene, p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    const std::vector<standin::LaunchRecord> launches = standin::launches();
    ASSERT_EQ(launches.size(), 1u);
    // The header in the launched raygen record identifies which group ran.
    const Simulator::Group group = camera ? Simulator::RaygenBackwardTurbid : Simulator::RaygenForwardTurbid;
    EXPECT_EQ(bytes(launches[0].raygen_record, 0, 32), header_of(sim.groups[group].get()));
    if (camera) {
        // The camera run uses the turbid table, and its scene data reports one turbid medium.
        EXPECT_EQ(launches[0].sbt.raygenRecord, sim.sbt_turbid.raygenRecord);
        EXPECT_EQ(params_of(launches[0]).scene.num_turbid_media, 1);
    }
}

// The two instances are named camera and forward.
INSTANTIATE_TEST_SUITE_P(Run, TurbidRaygen, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "camera" : "forward"; });

// Refused before any device work: no module, buffer or launch.
TEST_F(SimulatorTest, CameraRunRefusals) {
    make_scene();
    Simulator& sim = make_simulator();
    // Clearing built triggers the first refusal.
    scene->built = false;
    EXPECT_EQ(message_of([&] { sim.simulate(*scene, 1, 4, {}); }), "Scene not built. Call scene.build() first.");
    // A scene never given a band count has none: refused, not run with one it was never told.
    SceneManager bandless(*context);
    add(bandless, unit_quad());
    bandless.build();
    EXPECT_EQ(message_of([&] { sim.simulate(bandless, 1, 4, {}); }),
              "the scene has 0 bands; set_num_bands must give it at least 1");
    scene->build();
    // Adding a material after build counts as a change since build. The material is then retyped
    // and the scene rebuilt, so later checks get further.
    scene->add_material(MaterialType::RPV, 0);
    EXPECT_EQ(message_of([&] { sim.simulate(*scene, 1, 4, {}); }), "scene changed since build(); call build() again");
    scene->material(int(scene->materials().size()) - 1).type = MaterialType::Diffuse;
    scene->build();
    // The scene has two materials, so id 5 falls outside [0, 2).
    scene->mesh_material(0) = 5;
    EXPECT_EQ(message_of([&] { sim.simulate(*scene, 1, 4, {}); }),
              "material id 5 of mesh 0 is outside the material table [0, 2)");
    scene->mesh_material(0) = 0;
    struct Count {
        int spp, max_depth;
        const char* message;
    };
    // Each bad count both throws std::invalid_argument and carries its own message.
    for (const Count& c : {Count{0, 4, "spp must be at least 1, got 0"}, Count{1, 0, "max_depth must be at least 1, got 0"},
                           Count{1, -2, "max_depth must be at least 1, got -2"}}) {
        EXPECT_THROW(sim.simulate(*scene, c.spp, c.max_depth, {}), std::invalid_argument);
        EXPECT_EQ(message_of([&] { sim.simulate(*scene, c.spp, c.max_depth, {}); }), c.message);
    }
    // A non-finite value a run reads: the material's second band, the sun's second band.
    struct NonFinite {
        int index;
        float value;
        const char* message;
    };
    for (const NonFinite& c : {NonFinite{1, NAN, "material 0 reads spectral_params[1] = nan (its rows start at offset 0)"},
                               NonFinite{3, INFINITY, "the sun spectrum reads spectral_params[3] = inf (its rows start "
                                                      "at offset 2)"}}) {
        // Index 1 is the material's second band and index 3 the sun's, given the row offsets 0 and
        // 2 in the messages. Each value is restored to 0.5 before the next case.
        scene->update_spectral_params(c.index, {c.value});
        EXPECT_THROW(sim.simulate(*scene, 1, 4, {}), std::invalid_argument);
        EXPECT_EQ(message_of([&] { sim.simulate(*scene, 1, 4, {}); }),
                  std::string(c.message) + "; every spectral value a simulation reads must be finite");
        scene->update_spectral_params(c.index, {0.5f});
    }
    SensorData flat;
    flat.width = 8;
    // Only the width is set, so the height stays 0.
    scene->set_sensor(flat);
    EXPECT_EQ(message_of([&] { sim.simulate(*scene, 1, 4, {}); }),
              "simulate: the sensor's width and height must be > 0, got 8x0");
    flat.height = 2;
    scene->set_sensor(flat);
    sim.max_launch_indices = 7; // a device's limit, lowered: one row of 8 is too wide
    EXPECT_EQ(message_of([&] { sim.simulate(*scene, 1, 4, {}); }),
              "simulate: the sensor's width = 8 is more than the 7 indices one launch may have");
    // None of the refused runs reached a launch, yet by now five modules have been compiled.
    EXPECT_EQ(standin::launches().size(), 0u);
    EXPECT_EQ(standin::modules().size(), 5u) << "the pipeline is built once the scene passes its checks";
}

} // namespace
} // namespace dorv::optix_test
