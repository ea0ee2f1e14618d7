// The OptiX microwave runs' host side on the stand-in: the pipelines and tables they build, the
// 280-byte launch block, the material records with their look-up tables, the per-pixel
// generators and the buffers kept between runs, the refusals and a failed pipeline's rebuild.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/number_text.h"
#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

// The four microwave module names; SetUp writes one PTX file for each under these names, and the
// last test removes raygen_active to see the missing file named in the error.
const char* const kMwModules[] = {"raygen_passive", "raygen_active", "closesthit_mw", "miss_mw"};

// Ascending values from start, so every copied table can be checked element by element; the starts
// 1000, 2000, 3000 and 4000 keep one table from matching another.
std::vector<float> iota_values(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = start + static_cast<float>(i);
    return v;
}

// The soil row leaves parameters 10 and 11 as the caller gives them; with p10 = 0 and p11 = -1,
// the device record gets the replacements 0.008 and 0.04, as MaterialRecordsAndTheirTables
// expects.
mw::MwMaterialParams soil(float model_id, float p10, float p11) {
    mw::MwMaterialParams m;
    m.kind = mw::kMwSoil;
    for (int i = 0; i < 7; ++i)
        m.params[static_cast<std::size_t>(i)] = 0.1f * static_cast<float>(i + 1);
    m.params[7] = 281.0f; // surface and deep temperatures, inside the semi-empirical model's 0-40 C
    m.params[8] = 291.0f;
    m.params[9] = model_id;
    m.params[10] = p10;
    m.params[11] = p11;
    m.params[12] = 99.0f; // never reaches the device
    return m;
}

// Builds a table material whose sizes agree with its dimensions: n_cti*n_cts*n_dphi entries give
// 16 times that many Mueller values, n_cti*n_cts values for cdf_cts and one per entry for
// cdf_dphi. For example, (2, 3, 4) gives 384, 6 and 24.
mw::MwMaterialParams with_table(int kind, int n_cti, int n_cts, int n_dphi) {
    mw::MwMaterialParams m;
    m.kind = kind;
    for (int i = 0; i < 8; ++i)
        m.params[static_cast<std::size_t>(i)] = 1.0f + static_cast<float>(i);
    const auto entries = static_cast<std::size_t>(n_cti * n_cts * n_dphi);
    m.mueller_lut = iota_values(16 * entries, 1000.0f);
    m.cdf_cts = iota_values(static_cast<std::size_t>(n_cti * n_cts), 2000.0f);
    m.cdf_dphi = iota_values(entries, 3000.0f);
    // The dimensions must match the vector sizes above, or the run refuses the material before any
    // device work.
    m.lut_dims = {n_cti, n_cts, n_dphi};
    return m;
}

// A trunk with dimensions (2, 2, 3) has 192 Mueller values, 4 cdf_cts values and 12 cdf_dphi
// values, plus 16 specular values per entry: 48 for n_specular = 3.
mw::MwMaterialParams trunk_with_specular(int n_specular) {
    mw::MwMaterialParams m = with_table(mw::kMwTrunk, 2, 2, 3);
    m.params[2] = 0.5f; // a moisture fraction; the other slots keep their distinct test values
    m.specular_mueller = iota_values(16 * static_cast<std::size_t>(n_specular), 4000.0f);
    m.n_specular = n_specular;
    return m;
}

// A parameter set that every run accepts: soil as material 0, vegetation as 1 and a trunk as 2.
// The map sends optical material 0 to microwave material 0. The refusal cases each change one
// field of a fresh copy.
Simulator::MicrowaveParams valid_params(int channels = 2) {
    Simulator::MicrowaveParams p;
    p.frequency = 1.4e9f;
    p.n_channels = channels;
    p.spp = 4;
    p.max_depth = 3;
    p.air_temperature = 290.0f;
    p.atm_tau = 0.02f;
    p.materials = {soil(2.7f, 0.0f, -1.0f), with_table(mw::kMwVegetation, 2, 3, 4), trunk_with_specular(3)};
    p.material_map = {0};
    return p;
}

// The base SetUp must run first, since it provides ptx_dir; the microwave PTX files are then added
// beside whatever it prepares.
class MicrowaveRunTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        for (const char* module : kMwModules)
            std::ofstream(ptx_dir + "/" + module + ".ptx") << stand_in_ptx(module);
    }

    // Picks the radar run or the passive run on the same scene, so each test can run both with one
    // call.
    std::vector<float> run(const Simulator::MicrowaveParams& p, bool active = false) {
        return active ? sim->simulate_active_microwave(*scene, p) : sim->simulate_microwave(*scene, p);
    }

    // The recorded launch bytes must be exactly the size of the block. The copy takes the smaller
    // size, so a mismatch is reported without reading past either buffer.
    static MwLaunchParams block_of(const standin::LaunchRecord& record) {
        MwLaunchParams lp;
        EXPECT_EQ(record.params.size(), sizeof lp);
        std::memcpy(&lp, record.params.data(), std::min(record.params.size(), sizeof lp));
        return lp;
    }
    static MwLaunchParams last_block() { return block_of(standin::launches().back()); }
    // Reads num_materials records back from the device array that the block points at.
    static std::vector<mw::MwMaterialData> materials_of(const MwLaunchParams& lp) {
        return standin::read_device<mw::MwMaterialData>(lp.materials, static_cast<std::size_t>(lp.num_materials));
    }
};

TEST_F(MicrowaveRunTest, PassiveLaunchBlockAndTables) {
    make_scene({.width = 4, .height = 3});
    make_simulator();
    const SceneData sd = scene->get_scene_data();
    const std::vector<float> film = run(valid_params(2));
    // No raygen program is registered in this test, so the film comes back as the zeroed buffer:
    // 4*3 pixels times 2 channels.
    EXPECT_EQ(film, std::vector<float>(4 * 3 * 2, 0.0f)) << "no program ran: the zeroed film";

    ASSERT_EQ(standin::launches().size(), 1u);
    const standin::LaunchRecord launch = standin::launches()[0];
    EXPECT_EQ(launch.width, 4u);
    EXPECT_EQ(launch.height, 3u);
    EXPECT_EQ(launch.depth, 1u);
    EXPECT_EQ(launch.stream, static_cast<CUstream>(context->stream));
    EXPECT_EQ(launch.pipeline, sim->mw_programs.pipeline.get());

    const MwLaunchParams lp = block_of(launch);
    EXPECT_TRUE(standin::is_device_range(lp.film, 4 * 3 * 2 * sizeof(float)));
    EXPECT_EQ(lp.width, 4);
    EXPECT_EQ(lp.height, 3);
    EXPECT_EQ(lp.n_channels, 2);
    EXPECT_EQ(lp.ias_handle, sd.ias_handle);
    EXPECT_EQ(lp.num_materials, 3);
    EXPECT_EQ(lp.material_map_size, 1);
    EXPECT_EQ(standin::read_device<std::int32_t>(lp.material_map, 1), std::vector<std::int32_t>{0});
    EXPECT_EQ(lp.frequency, 1.4e9f);
    // 299800000 / 1.4e9 is about 0.2141 m; exact equality requires the host to compute the same
    // float quotient.
    EXPECT_EQ(lp.wavelength, 299800000.0f / 1.4e9f);
    EXPECT_EQ(lp.air_temperature, 290.0f);
    EXPECT_EQ(lp.atm_tau, 0.02f);
    EXPECT_EQ(std::memcmp(&lp.sensor, &sd.sensor, sizeof sd.sensor), 0);
    EXPECT_EQ(lp.max_depth, 3);
    EXPECT_EQ(lp.spp, 4);
    // 4x3 makes 12 pixels, with 52 bytes of hit state and 16 bytes of generator state per pixel;
    // each range must lie inside device memory.
    EXPECT_TRUE(standin::is_device_range(lp.hits, 12 * 52));
    EXPECT_TRUE(standin::is_device_range(lp.rngs, 12 * 16));
    EXPECT_EQ(lp.num_pixels, 12);
    EXPECT_EQ(lp.scene_x_size, sd.scene_x_size);
    EXPECT_EQ(lp.scene_y_size, sd.scene_y_size);
    EXPECT_EQ(lp.scene_top, sd.bbox_max.z);
    EXPECT_EQ(lp.scene_bottom, sd.bbox_min.z);
    EXPECT_EQ(lp.scene_extent, 1.0f); // the unit quad's far corner
    EXPECT_EQ(lp.num_repetitions, sd.num_repetitions);
    // These byte ranges in the block are reserved and must arrive as zeros rather than stale
    // memory.
    const auto* raw = launch.params.data();
    for (const auto& [offset, bytes] : {std::pair{20, 4}, std::pair{216, 8}, std::pair{248, 12}})
        for (int i = 0; i < bytes; ++i)
            EXPECT_EQ(raw[offset + i], 0) << "reserved byte " << offset + i;

    // Pipeline: raygen, miss, hit from their own modules; trace depth 2, graph depth 2.
    const standin::PipelineRecord pipeline = standin::pipelines().back();
    ASSERT_EQ(pipeline.groups.size(), 3u);
    const auto groups = standin::program_groups();
    // Maps a program-group handle back to the entry name recorded when the group was created; a
    // handle not found gives "?".
    const auto entry_of = [&](OptixProgramGroup g) {
        for (const auto& record : groups)
            if (record.handle == g)
                return record.entry;
        return std::string("?");
    };
    EXPECT_EQ(entry_of(pipeline.groups[0]), "__raygen__passive_mw");
    EXPECT_EQ(entry_of(pipeline.groups[1]), "__miss__mw_radiance");
    EXPECT_EQ(entry_of(pipeline.groups[2]), "__closesthit__mw_radiance");
    EXPECT_EQ(pipeline.link_options.maxTraceDepth, 2u);
    EXPECT_TRUE(pipeline.stack_size_set);
    EXPECT_EQ(pipeline.max_graph_depth, 2u);
    EXPECT_EQ(pipeline.compile_options.numPayloadValues, 2);
    EXPECT_STREQ(pipeline.compile_options.pipelineLaunchParamsVariableName, "params");

    // One miss record carrying the cosmic background; two hit records for the one mesh.
    EXPECT_EQ(launch.sbt.missRecordCount, 1u);
    // Each 48-byte miss record is a header followed by MissData; the background is read from after
    // the header.
    EXPECT_EQ(launch.sbt.missRecordStrideInBytes, 48u);
    MissData miss;
    std::memcpy(&miss, launch.miss_records.data() + kSbtRecordHeaderSize, sizeof miss);
    EXPECT_EQ(miss.background[0], 2.725f);
    EXPECT_EQ(miss.background[1], 2.725f);
    EXPECT_EQ(miss.background[2], 2.725f);
    EXPECT_EQ(miss.reserved, 0u);
    EXPECT_EQ(launch.sbt.hitgroupRecordCount, 2u);
    EXPECT_EQ(launch.sbt.hitgroupRecordStrideInBytes, 80u);
    const std::vector<HitGroupData> meshes = scene->get_hitgroup_data();
    // Both hit records carry the microwave hit group's 32-byte header followed by the one mesh's
    // data, which is why the stride is 80.
    for (int r = 0; r < 2; ++r) {
        EXPECT_EQ(bytes(launch.hitgroup_records, 80 * r, 32), header_of(sim->mw_programs.group_hit.get()));
        EXPECT_EQ(std::memcmp(launch.hitgroup_records.data() + 80 * r + 32, &meshes[0], sizeof(HitGroupData)), 0);
    }
}

TEST_F(MicrowaveRunTest, MaterialRecordsAndTheirTables) {
    make_scene();
    make_simulator();
    Simulator::MicrowaveParams p = valid_params();
    // A vegetation row with zero dimensions and empty tables passes the checks and reaches the
    // device with zero pointers.
    p.materials.push_back(with_table(mw::kMwVegetation, 0, 0, 0)); // a vegetation row without a table
    p.materials.back().mueller_lut.clear();
    p.materials.back().cdf_cts.clear();
    p.materials.back().cdf_dphi.clear();
    // A negative model id is truncated toward zero (-2.7 gives -2). Positive parameters 10 and 11
    // (0.01 and 0.5) are kept as given.
    p.materials.push_back(soil(-2.7f, 0.01f, 0.5f));
    p.materials.push_back(soil(0.0f, 0.0f, 0.0f));
    p.materials.back().kind = 7; // no kind of ours: only the kind reaches the device
    run(p);
    const MwLaunchParams lp = last_block();
    const std::vector<mw::MwMaterialData> d = materials_of(lp);
    ASSERT_EQ(d.size(), 6u);
    // Views a device record as 24 32-bit words, so unused slots can be checked for zero whatever
    // their field type.
    const auto words = [](const mw::MwMaterialData& r) {
        std::vector<std::uint32_t> w(24);
        std::memcpy(w.data(), &r, sizeof r);
        return w;
    };

    // Soil: parameters 0-8, the model id truncated, 0.008 and 0.04 for parameters not above 0.
    EXPECT_EQ(d[0].kind, 1);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(d[0].params[i], 0.1f * static_cast<float>(i + 1));
    EXPECT_EQ(d[0].params[7], 281.0f);
    EXPECT_EQ(d[0].soil.param8, 291.0f);
    EXPECT_EQ(d[0].soil.model_id, 2);
    EXPECT_EQ(d[0].soil.rms_height, 0.008f);
    EXPECT_EQ(d[0].soil.param11, 0.04f);
    EXPECT_EQ(d[4].soil.model_id, -2);
    EXPECT_EQ(d[4].soil.rms_height, 0.01f);
    EXPECT_EQ(d[4].soil.param11, 0.5f);
    // Only the soil fields are set for soil records: word 1 and words 14 to 23 must stay zero.
    for (const int s : {0, 4}) {
        const auto w = words(d[static_cast<std::size_t>(s)]);
        EXPECT_EQ(w[1], 0u);
        for (int i = 14; i < 24; ++i)
            EXPECT_EQ(w[static_cast<std::size_t>(i)], 0u) << "soil word " << i;
    }

    // Vegetation with its tables: pointers to copies, the dimensions; trunk: 7 parameters, then 0.
    EXPECT_EQ(d[1].kind, 2);
    // with_table set parameter 7 to 1 + 7 = 8, and vegetation copies it.
    EXPECT_EQ(d[1].params[7], 8.0f);
    EXPECT_EQ(d[1].table.n_cti, 2);
    EXPECT_EQ(d[1].table.n_cts, 3);
    EXPECT_EQ(d[1].table.n_dphi, 4);
    // The table pointers refer to device copies whose contents equal the host vectors: 384, 6 and
    // 24 values for (2, 3, 4).
    EXPECT_EQ(standin::read_device<float>(d[1].table.mueller_lut, 16 * 24), p.materials[1].mueller_lut);
    EXPECT_EQ(standin::read_device<float>(d[1].table.cdf_cts, 6), p.materials[1].cdf_cts);
    EXPECT_EQ(standin::read_device<float>(d[1].table.cdf_dphi, 24), p.materials[1].cdf_dphi);
    EXPECT_EQ(d[1].table.specular_lut, nullptr);
    EXPECT_EQ(d[1].table.n_specular, 0);
    EXPECT_EQ(d[2].kind, 3);
    EXPECT_EQ(d[2].params[6], 7.0f);
    // A trunk record copies only parameters 0 to 6, so slot 7 is 0 even though with_table set it
    // to 8.
    EXPECT_EQ(d[2].params[7], 0.0f);
    EXPECT_EQ(d[2].table.n_specular, 3);
    EXPECT_EQ(standin::read_device<float>(d[2].table.specular_lut, 48), p.materials[2].specular_mueller);
    EXPECT_EQ(standin::read_device<float>(d[2].table.cdf_dphi, 12), p.materials[2].cdf_dphi);

    // Without a table: zero pointers and dimensions. An unknown kind: the kind alone.
    const auto veg = words(d[3]);
    EXPECT_EQ(d[3].kind, 2);
    for (int i = 10; i < 24; ++i)
        EXPECT_EQ(veg[static_cast<std::size_t>(i)], 0u) << "vegetation word " << i;
    // Kind 7 is neither soil, vegetation nor trunk: only the kind word is written and all 23 other
    // words are zero.
    const auto other = words(d[5]);
    EXPECT_EQ(other[0], 7u);
    for (int i = 1; i < 24; ++i)
        EXPECT_EQ(other[static_cast<std::size_t>(i)], 0u) << "word " << i;
}

TEST_F(MicrowaveRunTest, GeneratorsSeededOnceWhileTheFilmKeepsItsSize) {
    make_scene({.width = 3, .height = 2});
    make_simulator();
    // The program advances each pixel's generator once per launch.
    standin::register_program("__raygen__passive_mw", [] {
        const auto& lp = *static_cast<const MwLaunchParams*>(standin::program_state().params);
        const uint3 i = standin::program_state().launch_index;
        lp.rngs[i.y * static_cast<unsigned>(lp.width) + i.x].state += 1;
    });
    standin::register_program("__raygen__active_mw", [] {
        const auto& lp = *static_cast<const MwLaunchParams*>(standin::program_state().params);
        const uint3 i = standin::program_state().launch_index;
        lp.rngs[i.y * static_cast<unsigned>(lp.width) + i.x].state += 10;
    });
    const auto states = [] {
        const MwLaunchParams lp = last_block();
        return standin::read_device<RNG>(lp.rngs, static_cast<std::size_t>(lp.num_pixels));
    };
    // The expected seeds below are written out as the formula mw::seed_pixel_rng must produce for
    // pixels 0 and 1.
    constexpr std::uint64_t a = 6364136223846793005ULL;
    const RNG pixel0 = mw::seed_pixel_rng(0);
    const RNG pixel1 = mw::seed_pixel_rng(1);
    EXPECT_EQ(pixel0.inc, 15u);
    EXPECT_EQ(pixel0.state, (31u + 15u) * a + 15u);
    EXPECT_EQ(pixel1.inc, 41u);
    EXPECT_EQ(pixel1.state, (17u + 41u + 31u) * a + 41u);

    // The first passive run seeds each generator and adds 1; the second run has the same size, so
    // it keeps the buffers and adds 1 more.
    run(valid_params(2));
    const MwLaunchParams first = last_block();
    run(valid_params(2));
    // Changing from 2 to 4 channels makes new buffers and seeds again. The active program then
    // adds 10, giving seed + 10, not seed + 12.
    run(valid_params(4), true); // another channel count: new buffers, generators seeded again
    const MwLaunchParams third = last_block();
    std::vector<RNG> s = states();
    EXPECT_EQ(s[0].state, pixel0.state + 10);
    EXPECT_EQ(s[1].state, pixel1.state + 10);
    // Pixel 5 is the last of 3x2; its increment matches a fresh seed, so every pixel was seeded,
    // not only the first two.
    EXPECT_EQ(s[5].inc, mw::seed_pixel_rng(5).inc);
    EXPECT_NE(first.film, nullptr);

    // Same size and channel count: the buffers are kept and the state goes on from seed + 10 to
    // seed + 20.
    run(valid_params(4), true); // same size: kept, continuing
    const MwLaunchParams fourth = last_block();
    EXPECT_EQ(fourth.film, third.film);
    EXPECT_EQ(fourth.hits, third.hits);
    EXPECT_EQ(fourth.rngs, third.rngs);
    EXPECT_EQ(states()[1].state, pixel1.state + 20);

    // Passive after active with the same counts reuses the active run's buffers.
    Simulator::MicrowaveParams passive = valid_params(4);
    // The passive run with 4 channels finds buffers of the same size left by the active run and
    // adds 1: seed + 21 for pixel 0.
    run(passive);
    EXPECT_EQ(last_block().rngs, third.rngs);
    EXPECT_EQ(states()[0].state, pixel0.state + 21);
}

TEST_F(MicrowaveRunTest, ActiveRunHasItsOwnRaygenOverThePassiveTables) {
    make_scene();
    make_simulator();
    run(valid_params(2));
    const standin::LaunchRecord passive = standin::launches().back();
    run(valid_params(4), true);
    const standin::LaunchRecord active = standin::launches().back();
    // The radar run launches its own pipeline, whose raygen record header comes from the active
    // group, while the miss and hit records are byte-for-byte those of the passive launch.
    EXPECT_EQ(active.pipeline, sim->mw_programs.pipeline_active.get());
    EXPECT_NE(active.pipeline, passive.pipeline);
    EXPECT_EQ(bytes(active.raygen_record, 0, 32), header_of(sim->mw_programs.group_active.get()));
    EXPECT_EQ(active.miss_records, passive.miss_records);
    EXPECT_EQ(active.hitgroup_records, passive.hitgroup_records);
    EXPECT_EQ(block_of(active).n_channels, 4);
    const standin::PipelineRecord pipeline = standin::pipelines().back();
    ASSERT_EQ(pipeline.groups.size(), 3u);
    EXPECT_EQ(pipeline.groups[0], sim->mw_programs.group_active.get());
    EXPECT_EQ(pipeline.groups[1], sim->mw_programs.group_miss.get());
    EXPECT_EQ(pipeline.groups[2], sim->mw_programs.group_hit.get());

    // Pipelines and modules are built once: 5 main + 4 microwave modules.
    run(valid_params(1), true);
    run(valid_params(1));
    EXPECT_EQ(standin::modules().size(), 9u);
    EXPECT_EQ(standin::pipelines().size(), 3u);
}

TEST_F(MicrowaveRunTest, AtmosphereFlagAndMaterialArrayReuse) {
    make_scene();
    make_simulator();
    Simulator::MicrowaveParams p = valid_params();
    // The block gets atm_tau = 0 even though the parameters hold 0.02.
    p.include_atmosphere = false;
    run(p);
    EXPECT_EQ(last_block().atm_tau, 0.0f) << "no atmosphere: the device sees none";
    const MwLaunchParams first = last_block();
    // With three materials again, the device array keeps its address and is rewritten, so the
    // change to parameter 0 is visible through the old pointer.
    p.materials[0].params[0] = 0.5f; // same count: the array is kept and rewritten
    run(p);
    EXPECT_EQ(last_block().materials, first.materials);
    EXPECT_EQ(materials_of(last_block())[0].params[0], 0.5f);
    // Removing the trunk leaves two materials; the block's count and the array read back both
    // follow it.
    p.materials.pop_back();
    run(p);
    EXPECT_EQ(last_block().num_materials, 2);
    EXPECT_EQ(materials_of(last_block()).size(), 2u);
}

TEST_F(MicrowaveRunTest, RefusalsComeBeforeAnyDeviceWork) {
    make_simulator();
    // The scene exists but is not built, so the scene check comes first and the bad frequency is
    // never reported.
    scene = std::make_unique<SceneManager>(*context);
    Simulator::MicrowaveParams bad = valid_params();
    bad.frequency = 0.0f;
    for (const bool active : {false, true})
        EXPECT_EQ(message_of([&] { run(bad, active); }), "Scene not built. Call scene.build() first.");
    make_scene();

    using Edit = std::function<void(Simulator::MicrowaveParams&)>;
    // Checks on the run as a whole carry this prefix; checks on one material start with "microwave
    // material i:" instead.
    const std::string p = "simulate_microwave: ";
    const std::vector<std::pair<Edit, std::string>> cases = {
        {[](auto& q) { q.frequency = 0.0f; }, p + "frequency must be a positive finite number of Hz, got 0"},
        {[](auto& q) { q.frequency = NAN; }, p + "frequency must be a positive finite number of Hz, got nan"},
        {[](auto& q) { q.frequency = -1e9f; }, p + "frequency must be a positive finite number of Hz, got -1e+09"},
        {[](auto& q) { q.frequency = INFINITY; }, p + "frequency must be a positive finite number of Hz, got inf"},
        {[](auto& q) { q.n_channels = 0; },
         p + "n_channels must be 1 (total), 2 (H and V) or 4 (full Stokes), got 0"},
        {[](auto& q) { q.n_channels = 3; },
         p + "n_channels must be 1 (total), 2 (H and V) or 4 (full Stokes), got 3"},
        {[](auto& q) { q.spp = 0; }, p + "spp must be at least 1, got 0"},
        {[](auto& q) { q.max_depth = -1; }, p + "max_depth must be at least 1, got -1"},
        {[](auto& q) { q.atm_tau = -0.5f; }, p + "atm_tau must be a finite optical depth >= 0, got -0.5"},
        {[](auto& q) { q.atm_tau = NAN; }, p + "atm_tau must be a finite optical depth >= 0, got nan"},
        {[](auto& q) { q.air_temperature = NAN; },
         p + "air_temperature must be a finite number of kelvin, at least 0, got nan"},
        {[](auto& q) { q.air_temperature = -5.0f; },
         p + "air_temperature must be a finite number of kelvin, at least 0, got -5"},
        {[](auto& q) { q.materials.clear(); },
         p + "no microwave materials given: every surface would be transparent"},
        {[](auto& q) { q.material_map.clear(); },
         p + "material_map is empty: no optical material has a microwave material"},
        {[](auto& q) { q.materials[0].params[9] = INFINITY; },
         "microwave material 0: the soil dielectric model id (parameter 9) must be a finite number within the int "
         "range, got inf"},
        // A moisture of 25 gave 5 K, a surface at -290 K gave -212 K: sand, clay, moisture and the
        // two temperatures are checked as the model id is.
        {[](auto& q) { q.materials[0].params[2] = 25.0f; },
         "microwave material 0: the volumetric moisture (parameter 2) must lie in [0, 1], got 25"},
        {[](auto& q) { q.materials[0].params[0] = NAN; },
         "microwave material 0: the sand fraction (parameter 0) must lie in [0, 1], got nan"},
        {[](auto& q) { q.materials[0].params[1] = -0.5f; },
         "microwave material 0: the clay fraction (parameter 1) must lie in [0, 1], got -0.5"},
        {[](auto& q) { q.materials[0].params[7] = -290.0f; },
         "microwave material 0: the soil surface temperature (parameter 7) must be a finite number of kelvin above "
         "0, got -290"},
        {[](auto& q) { q.materials[0].params[8] = INFINITY; },
         "microwave material 0: the deep soil temperature (parameter 8) must be a finite number of kelvin above 0, "
         "got inf"},
        // Then the reach of the model the passive walk reads: id 2 is the semi-empirical model
        // there, which holds for liquid water only (the radar run, whose id 2 is the Hallikainen
        // fit, takes this soil: see below).
        {[](auto& q) { q.materials[0].params[7] = 200.0f; },
         "microwave material 0: the soil surface temperature (parameter 7) must lie in [273.15, 313.15] K for the "
         "semi-empirical mixing dielectric model (model id 2), got 200"},
        {[](auto& q) { q.materials[0].params[10] = NAN; },
         "microwave material 0: the RMS surface height (parameter 10) must be finite, got nan"},
        {[](auto& q) { q.frequency = 1.4f; },
         "microwave material 0: the frequency must lie in [1e+06, 3e+11] Hz (1 MHz to 300 GHz) for every soil "
         "dielectric model and the wood permittivity model, got 1.4"},
        // Trunk slots as the evaluators check them: a NaN moisture gave NaN brightness.
        {[](auto& q) { q.materials[2].params[2] = NAN; },
         "microwave material 2: the trunk moisture (parameter 2) must lie in [0, 1], got nan"},
        {[](auto& q) { q.materials[2].params[4] = q.materials[2].params[5] = q.materials[2].params[6] = 0.0f; },
         "microwave material 2: the trunk axis (parameters 4 to 6) must be a finite direction other than 0, got "
         "(0, 0, 0)"},
        {[](auto& q) { q.materials[1].mueller_lut.pop_back(); },
         "microwave material 1: mueller_lut holds 383 values; its dimensions (2, 3, 4) x 16 need 384"},
        {[](auto& q) { q.materials[1].cdf_cts.push_back(0.0f); },
         "microwave material 1: cdf_cts holds 7 values; its dimensions (2, 3) need 6"},
        {[](auto& q) { q.materials[2].cdf_dphi.pop_back(); },
         "microwave material 2: cdf_dphi holds 11 values; its dimensions (2, 2, 3) need 12"},
        {[](auto& q) { q.materials[2].lut_dims = {2, 0, 3}; },
         "microwave material 2: a Mueller table needs dimensions of at least 1, got (2, 0, 3)"},
        {[](auto& q) { q.materials[2].n_specular = 4; },
         "microwave material 2: specular_mueller holds 48 values; its dimensions (4) x 16 need 64"},
        {[](auto& q) { q.materials[2].n_specular = 0; },
         "microwave material 2: specular_mueller holds 48 values but n_specular is 0"},
        {[](auto& q) { q.materials[1].mueller_lut[37] = NAN; },
         "microwave material 1: mueller_lut[37] (matrix 2, element 5) is nan; a Mueller table must be finite"},
        {[](auto& q) { q.materials[2].specular_mueller[47] = -INFINITY; },
         "microwave material 2: specular_mueller[47] (matrix 2, element 15) is -inf; a Mueller table must be finite"},
        {[](auto& q) { q.material_map = {0, 3}; },
         p + "material_map[1] = 3 is neither -1 nor a microwave material index in [0, 3)"},
        {[](auto& q) { q.material_map = {-2}; },
         p + "material_map[0] = -2 is neither -1 nor a microwave material index in [0, 3)"},
    };
    // Each refused case runs twice: once to compare the message and once to check the exception
    // type. Neither may call cudaMalloc or launch.
    const std::uint64_t mallocs = standin::call_count("cudaMalloc");
    for (const auto& [edit, message] : cases) {
        Simulator::MicrowaveParams q = valid_params();
        edit(q);
        EXPECT_EQ(message_of([&] { run(q); }), message);
        try {
            run(q);
        } catch (const std::invalid_argument&) {
        } catch (...) {
            ADD_FAILURE() << message << ": not std::invalid_argument";
        }
    }
    EXPECT_EQ(standin::call_count("cudaMalloc"), mallocs) << "a refused run allocates nothing";
    EXPECT_TRUE(standin::launches().empty());

    // The radar run reads the Hallikainen fit for id 2, which reads no temperature: the soil at
    // 200 K passes, and the frequency, checked after it, is what is refused.
    Simulator::MicrowaveParams cold = valid_params(4);
    cold.materials[0].params[7] = 200.0f;
    cold.frequency = 301e9f;
    EXPECT_EQ(message_of([&] { run(cold, true); }),
              "microwave material 0: the frequency must lie in [1e+06, 3e+11] Hz (1 MHz to 300 GHz) for every soil "
              "dielectric model and the wood permittivity model, got 3.01e+11");
    EXPECT_EQ(standin::call_count("cudaMalloc"), mallocs) << "a refused run allocates nothing";
    EXPECT_TRUE(standin::launches().empty());

    // The radar run accepts only 1 or 4 channels, so the 2 that the passive run takes is refused
    // here.
    Simulator::MicrowaveParams q = valid_params(2);
    EXPECT_EQ(message_of([&] { run(q, true); }),
              "simulate_active_microwave: n_channels must be 1 (total power) or 4 (HH, HV, VH, VV), got 2");
    // Counts and sizes that no 32-bit device field holds.
    SensorData huge = scene->sensor();
    // 65536*32768 = 2147483648 = 2^31, one more than the largest int32.
    huge.width = 65536;
    huge.height = 32768;
    scene->set_sensor(huge);
    EXPECT_EQ(message_of([&] { run(valid_params(2)); }),
              "microwave pixel count 2147483648 exceeds the 32-bit limit of 2147483647");
    // 32768*32769 = 1073774592 fits in 32 bits but exceeds the 1073741824 (2^30) launch indices
    // one launch may have.
    huge.width = 32768;
    huge.height = 32769; // one row more than one launch may have
    scene->set_sensor(huge);
    EXPECT_EQ(message_of([&] { run(valid_params(2)); }),
              p + "a 32768x32769 sensor makes 1073774592 launch indices, more than the 1073741824 one launch may have");
    // A zero height makes the pixel count 0, and the run refuses the empty sensor by its
    // dimensions.
    huge.width = 65536;
    huge.height = 0;
    scene->set_sensor(huge);
    EXPECT_EQ(message_of([&] { run(valid_params(2)); }),
              p + "the sensor's width and height must be > 0, got 65536x0");
    EXPECT_TRUE(standin::launches().empty());
}

// A failed pipeline stays unmarked: the next run builds it and succeeds; a missing module
// is named by its file.
// The cylinder series sums up to k*a*cos(alpha) = 2000, and cos(alpha) reaches 1 for a wave
// normal to the axis: the radar run, which sums it for the trunk-ground bounce, takes trunks up to
// k*a = 2000 and refuses thicker ones whatever its geometry (a 0.5 m trunk at 300 GHz gave NaN);
// the passive run reads only the trunk's emission and takes any thickness.
TEST_F(MicrowaveRunTest, TrunksBeyondTheModelsReachAreRefusedByTheRunThatReadsThem) {
    make_scene({.width = 2, .height = 2});
    make_simulator();
    constexpr double c = 2.998e8;
    constexpr double two_pi = 6.283185307179586;
    // The limit radius is 2000*c/(2*pi*f): about 5.30 m at 18 GHz and about 0.318 m at 300 GHz, so
    // the 0.5 m trunk of the comment above is beyond it.
    for (const float frequency : {18e9f, 37e9f, 300e9f}) {
        const double largest = 2000.0 * c / (two_pi * double(frequency));
        float inside = static_cast<float>(largest);
        // Rounding to float can land just above the limit, so the loop steps down until k*a,
        // computed in double, is at most 2000.
        while (two_pi * double(frequency) * double(inside) / c > 2000.0)
            inside = std::nextafter(inside, 0.0f);
        // The next float above inside is the smallest radius the radar run must refuse.
        const float beyond = std::nextafter(inside, INFINITY);
        Simulator::MicrowaveParams q = valid_params(4);
        q.frequency = frequency;
        q.materials[2].params[0] = inside;
        EXPECT_NO_THROW(run(q, true)) << frequency;
        q.materials[2].params[0] = beyond;
        // The passive run reads only the trunk's emission and takes the thicker trunk.
        EXPECT_NO_THROW(run(q)) << frequency;
        // The refusal names the largest accepted radius, the frequency and the radius given, each
        // formatted by number_text.
        EXPECT_EQ(message_of([&] { run(q, true); }),
                  "microwave material 2: the trunk radius (parameter 0) must be at most " +
                      number_text(inside) + " m at the frequency " + number_text(frequency) +
                      " Hz, where k*a = 2*pi*frequency*radius/c reaches 2000 (c = 2.998e8 m/s), the largest the "
                      "cylinder series sums; got " + number_text(beyond));
    }
    // The passive walk emits this trunk through its specular table and reads no wood: a black
    // body at 400 K is taken there, while the radar walk's bounce reads the wood's permittivity.
    Simulator::MicrowaveParams hot = valid_params(4);
    // 400 K is above the 343.15 K that the wood permittivity model accepts. Only the radar run,
    // whose bounce reads the wood, refuses it.
    hot.materials[2].params[3] = 400.0f;
    EXPECT_NO_THROW(run(hot));
    EXPECT_EQ(message_of([&] { run(hot, true); }),
              "microwave material 2: the trunk temperature (parameter 3) must lie in [0, 343.15] K for the wood "
              "permittivity model, got 400");

    // Without a soil, the trunk's wood takes the soils' band with their text: the radar run's bounce
    // and a passive trunk without a specular table read it (it gave NaN rows from about 1e38 Hz);
    // a trunk emitted through its specular table reads no frequency.
    for (const float frequency : {1e-30f, std::nextafter(1e6f, 0.0f), std::nextafter(3e11f, INFINITY), 1e25f, 1e38f}) {
        Simulator::MicrowaveParams q = valid_params(4);
        // Without the soil, the map's 0 now names the vegetation and the trunk becomes material 1,
        // so the band check falls to the wood.
        q.materials.erase(q.materials.begin()); // vegetation, then the trunk as material 1
        q.frequency = frequency;
        const std::string refusal = "microwave material 1: the frequency must lie in [1e+06, 3e+11] Hz (1 MHz to 300 "
                                    "GHz) for every soil dielectric model and the wood permittivity model, got " +
                                    number_text(frequency);
        EXPECT_EQ(message_of([&] { run(q, true); }), refusal) << frequency;
        // The passive run with the trunk's specular table reads no frequency and accepts every
        // value here, even 1e-30 Hz.
        q.n_channels = 2;
        EXPECT_NO_THROW(run(q)) << frequency;
        // Without the table, the passive trunk reads the wood and gives the same refusal as the
        // radar run.
        q.materials[1].specular_mueller.clear();
        q.materials[1].n_specular = 0;
        EXPECT_EQ(message_of([&] { run(q); }), refusal) << frequency;
        // 1e6 Hz is the lower end of the band and is accepted.
        q.frequency = 1e6f;
        EXPECT_NO_THROW(run(q));
    }
}

TEST_F(MicrowaveRunTest, AFailedPipelineIsBuiltAgainByTheNextRun) {
    make_scene();
    const auto passive = [&] { run(valid_params(2)); };
    const auto active = [&] { run(valid_params(4), true); };
    const int optix = OPTIX_ERROR_INVALID_VALUE;
    make_simulator();
    // The passive microwave pipeline's creation fails with OPTIX_ERROR_INVALID_VALUE, whose code
    // appears in the message as 7001.
    standin::fail_call("optixPipelineCreate", 2, optix);
    EXPECT_EQ(message_of(passive), "OptiX: pipeline_mw (7001)");
    // The failure leaves the programs unmarked, so the next run tries again rather than using a
    // half-built pipeline.
    EXPECT_FALSE(sim->mw_programs.built);
    EXPECT_EQ(message_of(passive), "(no exception)");
    EXPECT_TRUE(sim->mw_programs.built);
    // This simulator has made no radar run yet. The active run reads raygen_active.ptx only now,
    // and the error gives its full path.
    std::filesystem::remove(ptx_dir + "/raygen_active.ptx");
    EXPECT_EQ(message_of(active), "Cannot open PTX: " + ptx_dir + "/raygen_active.ptx");
}

} // namespace
} // namespace dorv::optix_test
