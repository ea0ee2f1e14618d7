// The energy-balance and turbid-leaf runs of the OptiX simulator on the stand-in: check order,
// launch blocks and sizes, band batching, buffer reuse and growth. Host functions
// stand in for the ray-generation programs where a test needs known device output.
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/validation.h"
#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

using Labels = std::vector<std::string>;

// Fixture for the energy-balance and turbid-leaf entry points. Its helpers build scenes with
// per-primitive tables, run each entry point into throwaway output vectors unless the test passes
// its own, and assemble inputs that pass every check. Tests then break one item at a time.
class EnergyBalanceTest : public SimulatorTest {
public:
    void SetUp() override {
        SimulatorTest::SetUp();
        // The PTX file must exist under ptx_dir before make_simulator loads the energy-balance
        // module. Its text is whatever stand_in_ptx returns for this name, and PipelinesAndTables
        // matches on that same text when it counts modules compiled from it.
        std::ofstream(ptx_dir + "/raygen_eb_rrt.ptx") << stand_in_ptx("raygen_eb_rrt");
    }

    void fresh_simulator() { make_simulator(); }

    // `instances` unit quads with the per-primitive tables: 2 x instances primitives.
    SceneManager& eb_scene(int instances = 2, int bands = 2) {
        // Each instance of the unit quad adds two triangles, so the default of 2 instances gives 4
        // primitives. That is the count the albedo message in SingleBandChecksInOrder reports.
        make_scene({.bands = bands, .instances = instances});
        // Without the per-primitive tables the scene reports 0 primitives to run_energy_balance
        // (see SingleBandChecksInOrder). The flag must be set before build() to take effect there.
        scene->set_populate_primitive_soa(true);
        scene->build();
        return *scene;
    }

    // Two optical turbid media bounded by the quad's material; per-primitive tables too.
    SceneManager& turbid_scene(int instances = 2) {
        make_scene({.bands = 2, .instances = instances});
        scene->set_populate_primitive_soa(true);
        // Gives the scene two media, so medium ids 0 and 1 pass and 2 fails the range checks in
        // TurbidLeafChecksInOrder. The material-to-medium map is fixed here, which is why a
        // material added later is refused.
        scene->set_optical_turbid_media({0.5f, 1.0f}, {0, 1}, {0, 0}, {0.1f, 0.1f}, {0});
        scene->build();
        return *scene;
    }

    int primitives() const { return scene->n_primitives(); }

    // A null output pointer routes that output into a local vector, so tests that only look at
    // errors, launches or allocation counts need not keep vectors. A given pointer receives the
    // result in the caller's vector.
    void single(const EnergyBalanceParams& p, std::vector<float>* top = nullptr, std::vector<float>* bot = nullptr) {
        std::vector<float> t, b;
        sim->run_energy_balance(*scene, p, top ? *top : t, bot ? *bot : b);
    }
    void multi(const EnergyBalanceMultibandParams& p, std::vector<float>* top = nullptr,
               std::vector<float>* bot = nullptr, std::vector<float>* sunlit = nullptr) {
        // Same routing as single, with a third output for the sunlit fraction.
        std::vector<float> t, b, s;
        sim->run_energy_balance_multiband(*scene, p, top ? *top : t, bot ? *bot : b, sunlit ? *sunlit : s);
    }

    // Inputs of a turbid-leaf call of n samples that pass every check, kept alive by the test.
    struct TurbidInputs {
        std::vector<float> positions, normals, sun, sky, table, reflectance, back, transmittance, lw, emissivity;
        std::vector<int> medium_ids, instance_ids, offsets, active_media, active_instances;
        TurbidLeafRRTParams params;
    };
    // Places n samples at (0.5, 0.5, 0.5) facing +z in medium 1 of instance 0. Optics come as 2 *
    // bands values each (two media times bands), and the long-wave radiance and emissivity as one
    // value per instance. With everything false, the optional pointers are left unset and the
    // offsets are zeroed.
    TurbidInputs turbid_inputs(int n, int bands = 2, bool everything = true) {
        TurbidInputs in;
        const auto un = static_cast<std::size_t>(n);
        const auto ub = static_cast<std::size_t>(bands);
        in.positions.assign(3 * un, 0.5f);
        in.normals.assign(3 * un, 0.0f);
        for (std::size_t s = 0; s < un; ++s)
            in.normals[3 * s + 2] = 1.0f;
        in.medium_ids.assign(un, 1);
        in.instance_ids.assign(un, 0);
        // Offsets hold n + 1 entries; sample s owns active entries [offsets[s], offsets[s+1]). For
        // n = 3 they read {0, 1, 2, 3}.
        in.offsets.resize(un + 1);
        for (std::size_t s = 0; s <= un; ++s)
            in.offsets[s] = static_cast<int>(s); // one active entry per sample
        in.active_media.assign(un, 0);
        // The last instance keeps every active instance id inside [-1, num_instances()), the range
        // the instance checks enforce.
        in.active_instances.assign(un, scene->num_instances() - 1);
        in.sun.assign(ub, 700.0f);
        in.sky.assign(ub, 30.0f);
        // 512 cells per band is the 16 * 32 directional sky grid the checks ask for. With 2 bands
        // that is 1024 cells, so index 1023 is the last one.
        in.table.assign(ub * 512, 1.0f);
        in.reflectance.assign(2 * ub, 0.1f);
        in.back.assign(2 * ub, 0.1f);
        in.transmittance.assign(2 * ub, 0.05f);
        in.lw.assign(static_cast<std::size_t>(scene->num_instances()), 400.0f);
        in.emissivity.assign(static_cast<std::size_t>(scene->num_instances()), 0.97f);
        TurbidLeafRRTParams& p = in.params;
        p.positions = in.positions.data();
        p.normals = in.normals.data();
        p.medium_ids = in.medium_ids.data();
        p.n_samples = n;
        p.n_bands = bands;
        p.rays_per_sample = 3;
        p.max_depth = 4;
        p.medium_reflectance = in.reflectance.data();
        p.medium_back_reflectance = in.back.data();
        p.medium_transmittance = in.transmittance.data();
        p.active_medium_offsets = in.offsets.data();
        if (everything) {
            p.instance_ids = in.instance_ids.data();
            p.active_medium_ids = in.active_media.data();
            p.active_instance_ids = in.active_instances.data();
            p.num_active = n;
            p.sun_irradiance = in.sun.data();
            p.sky_diffuse_radiance = in.sky.data();
            p.sky_directional_table = in.table.data();
            // Derived from the table's own size, so the directional sky count always equals bands
            // * 512 and passes its check.
            p.num_sky_directional = static_cast<int>(in.table.size());
            p.thermal_mode = true;
            p.instance_lw_radiance = in.lw.data();
            p.instance_emissivity = in.emissivity.data();
        } else {
            // All-zero offsets give every sample an empty active range, matching num_active and
            // the active arrays being left unset. TurbidLeafLaunchAndMissingInstanceIds reads back
            // these four zeros.
            std::fill(in.offsets.begin(), in.offsets.end(), 0);
        }
        return in;
    }
    struct TurbidResult {
        std::vector<float> top, bot, direct_top, direct_bot, sunlit;
    };
    // Every output starts empty and is filled by run_turbid_leaf_rrt. All five come back even when
    // a test checks only some.
    TurbidResult turbid(const TurbidLeafRRTParams& p) {
        TurbidResult r;
        sim->run_turbid_leaf_rrt(*scene, p, r.top, r.bot, r.direct_top, r.direct_bot, r.sunlit);
        return r;
    }

    // Carves one storage vector into consecutive ranges: sun (b), sky (b), directional table
    // (512b), albedos (bn) and the three split optics (bn each), all 0.25 so every check passes.
    // `at += x` advances first and then assigns. With 2 bands and 4 primitives the total is 4 +
    // 1024 + 32 = 1060 floats, and the table starts at 4, albedos at 1028 and transmittance at
    // 1052. Reassigning storage can move it, so earlier params from it go stale.
    EnergyBalanceMultibandParams multiband_everything(int bands, std::vector<float>& storage) {
        const auto n = static_cast<std::size_t>(primitives());
        const auto b = static_cast<std::size_t>(bands);
        storage.assign(2 * b + 512 * b + 4 * b * n, 0.25f);
        float* at = storage.data();
        EnergyBalanceMultibandParams p;
        p.n_bands = bands;
        p.n_samples = 3;
        p.max_depth = 2;
        p.sun_irradiance = at;
        p.sky_diffuse_radiance = at += b;
        p.sky_directional_table = at += b;
        p.num_sky_directional = static_cast<int>(512 * b);
        p.sw_albedos = at += 512 * b;
        p.num_sw_albedos = static_cast<int>(b * n);
        p.sw_reflectance = at += b * n;
        p.sw_back_reflectance = at += b * n;
        p.sw_transmittance = at += b * n;
        p.num_sw_optics = static_cast<int>(b * n);
        return p;
    }
};

// Runs single-band, multiband, turbid-leaf and single-band again on one simulator. It then expects
// the eb module to hold exactly one set of program groups, in creation order.
TEST_F(EnergyBalanceTest, PipelinesAndTables) {
    eb_scene(1);
    Simulator& s = make_simulator();
    EnergyBalanceParams p;
    p.n_samples = 1;
    single(p);
    multi({.n_bands = 1, .n_samples = 1, .max_depth = 1});
    // Rebuilds the scene with media but keeps the simulator, so its pipelines carry over into the
    // turbid run.
    turbid_scene(1);
    TurbidInputs in = turbid_inputs(1);
    turbid(in.params);
    // A rebuild on this second single-band call would add a second raygen/miss/hit triple to the
    // entries list below.
    single(p); // every pipeline built once

    std::vector<std::string> entries;
    for (const standin::ProgramGroupRecord& g : standin::program_groups())
        if (g.module == s.eb.module.get())
            entries.push_back(g.entry);
    EXPECT_EQ(entries, (Labels{"__raygen__eb_rrt", "__miss__eb_rrt", "__closesthit__eb_rrt",
                               "__raygen__eb_rrt_multiband", "__raygen__turbid_leaf_rrt"}));
    std::size_t eb_modules = 0;
    for (const standin::ModuleRecord& m : standin::modules())
        eb_modules += m.ptx == stand_in_ptx("raygen_eb_rrt");
    EXPECT_EQ(eb_modules, 1u);
    // Only pipelines with three groups are checked here, the raygen/miss/closest-hit layout of the
    // single-band run; groups[0] is not compared.
    for (const standin::PipelineRecord& pl : standin::pipelines()) {
        if (pl.groups.size() != 3)
            continue;
        EXPECT_EQ(pl.groups[1], s.eb.miss.get());
        EXPECT_EQ(pl.groups[2], s.eb.hit.get());
        EXPECT_EQ(pl.link_options.maxTraceDepth, 1u);
        EXPECT_EQ(std::vector<unsigned>({pl.dc_from_traversal, pl.dc_from_state, pl.max_graph_depth}),
                  (std::vector<unsigned>{0, 0, 2}));
    }

    // One miss record, both hit records of the mesh carrying the one closest-hit program.
    const standin::LaunchRecord last = standin::launches().back();
    EXPECT_EQ(last.sbt.missRecordCount, 1u);
    EXPECT_EQ(last.sbt.missRecordStrideInBytes, 48u);
    EXPECT_EQ(last.sbt.hitgroupRecordCount, 2u);
    // Each 80-byte hit record is the program header followed, at offset 32, by a copy of the
    // mesh's first HitGroupData. Both records of the mesh carry the same bytes.
    EXPECT_EQ(last.sbt.hitgroupRecordStrideInBytes, 80u);
    const std::vector<unsigned char> header = header_of(s.eb.hit);
    const HitGroupData mesh = scene->get_hitgroup_data()[0];
    for (std::size_t r = 0; r < 2; ++r) {
        EXPECT_EQ(bytes(last.hitgroup_records, 80 * r, 32), header);
        EXPECT_EQ(std::memcmp(last.hitgroup_records.data() + 80 * r + 32, &mesh, sizeof mesh), 0);
    }
    EXPECT_EQ(bytes(last.miss_records, 0, 32), header_of(s.eb.miss));
    EXPECT_EQ(bytes(last.miss_records, 32, 16), std::vector<unsigned char>(16, 0));
}

// A launch grid (energy balance: largest mesh's triangles x instances x samples; LiDAR: beam
// samples x pulses; turbid leaf: samples x bands x rays) goes in launches of at most 2^30 indices
// that cover every index once: a large run passed 2^30 in one launch, which a device refuses.
TEST(GridLaunches, PiecesFitTheLimitAndCoverTheGridOnce) {
    // Each case fixes a grid of triangles x instances (rows) x samples (layers), a launch limit,
    // and the number of launches expected. Worked cases: with limit 20, a 7-triangle row fits 2
    // samples (14) but not 3 (21), so each of 5 rows takes 2 launches, giving 10. With limit 21, a
    // whole row fits but two rows (42) do not, giving 5. With 1e6 triangles, a row of 64 samples
    // is 6.4e7 indices, so 16 rows fit 2^30 and 2000 / 16 = 125 launches. With 2^29 triangles, 4
    // samples give 2^31, so each of 3 rows splits into two 2^30 pieces, giving 6.
    struct Case {
        std::uint32_t triangles, instances, samples;
        std::uint64_t limit;
        std::size_t launches;
    };
    const std::vector<Case> cases = {
        {10, 4, 8, kMaxLaunchIndices, 1},         // small: one launch, as before
        {1000000, 2000, 64, kMaxLaunchIndices, 125}, // 1.28e11 indices: whole rows of every sample
        {1u << 29, 3, 4, kMaxLaunchIndices, 6},    // one row of all samples is already too many
        {7, 5, 3, 20, 10},                         // small grids with small limits, to count coverage
        {7, 5, 3, 21, 5},
        {3, 1, 1, 2, 1},                           // a row wider than the limit still launches
    };
    for (const Case& c : cases) {
        const std::vector<GridLaunch> pieces = grid_launches(c.triangles, c.instances, c.samples, c.limit);
        EXPECT_EQ(pieces.size(), c.launches) << c.triangles << "x" << c.instances << "x" << c.samples;
        std::uint64_t covered = 0;
        // Per-cell counters exist only for grids under 64 triangles. For the large cases seen
        // stays empty, the counting loops below are skipped, and only the covered total is
        // checked.
        std::vector<int> seen(std::size_t{c.instances} * c.samples * (c.triangles < 64 ? 1 : 0), 0);
        for (const GridLaunch& p : pieces) {
            const std::uint64_t indices = std::uint64_t{c.triangles} * p.rows * p.layers;
            // The one allowed excess is a single row of a single layer: a grid cannot be cut finer
            // than one row of one sample. The {3, 1, 1, 2} case relies on this.
            EXPECT_TRUE(indices <= c.limit || (p.rows == 1 && p.layers == 1)) << indices;
            EXPECT_LE(p.first_row + p.rows, c.instances);
            EXPECT_LE(p.first_layer + p.layers, c.samples);
            // Counts rows x layers cells rather than indices. Equality with instances * samples,
            // together with every seen count being 1, shows no cell is skipped or launched twice.
            covered += std::uint64_t{p.rows} * p.layers;
            for (std::uint32_t i = 0; !seen.empty() && i < p.rows; ++i)
                for (std::uint32_t s = 0; s < p.layers; ++s)
                    ++seen[(p.first_row + i) * c.samples + p.first_layer + s];
        }
        EXPECT_EQ(covered, std::uint64_t{c.instances} * c.samples);
        for (int count : seen)
            EXPECT_EQ(count, 1);
    }
    // A grid with no triangles has no work and yields no launches. The three-argument form uses
    // the default limit.
    EXPECT_TRUE(grid_launches(0, 4, 8).empty());
}

TEST_F(EnergyBalanceTest, SingleBandChecksInOrder) {
    // Without per-primitive tables the built scene reports 0 primitives, which drives the second
    // check below.
    make_scene({.instances = 2}); // no per-primitive tables
    make_simulator();
    SceneManager unbuilt(*context);
    std::vector<float> top, bot;
    EnergyBalanceParams p;
    // The unbuilt-scene check comes first, before any pipeline work.
    EXPECT_EQ(message_of([&] { sim->run_energy_balance(unbuilt, p, top, bot); }),
              "Scene not built. Call scene.build() first.");
    EXPECT_EQ(message_of([&] { single(p); }), "run_energy_balance: scene has 0 primitives");
    // After the primitive refusal the pipeline is already built, so pipeline setup precedes that
    // check.
    EXPECT_TRUE(sim->eb.built) << "the pipeline is built before the primitive check";

    // 2 instances of the quad give the 4 primitives named in the albedo message below.
    eb_scene(2);
    p.n_samples = 0;
    EXPECT_EQ(message_of([&] { single(p); }), "run_energy_balance: n_samples must be > 0");
    p.n_samples = 1;
    // Both sides of the valid range 0..1 are refused, and the message ends with the rejected
    // value.
    for (int band_type : {-1, 2})
        EXPECT_EQ(message_of([&] {
                      p.band_type = band_type;
                      single(p);
                  }),
                  "run_energy_balance: band_type must be 0 (shortwave) or 1 (longwave), got " +
                      std::to_string(band_type));
    // A valid band type, so the next refusal can only come from the 3-value albedo array against 4
    // primitives.
    p.band_type = 1;
    // One albedo per primitive: a shorter array would be read past its end.
    std::vector<float> albedos(3, 0.5f);
    p.n_samples = 1;
    p.sw_albedos = albedos.data();
    p.num_sw_albedos = 3;
    EXPECT_EQ(message_of([&] { single(p); }), "run_energy_balance: sw_albedos must have n_primitives = 4 values, got 3");
    // No refusal above reached a launch.
    EXPECT_TRUE(standin::launches().empty());
}

TEST_F(EnergyBalanceTest, MultibandChecksInOrder) {
    eb_scene(2);
    make_simulator();
    const int n = primitives();
    // 3 * 512 * n values covers the longest array any case points at, with 3 bands and n
    // primitives.
    std::vector<float> values(static_cast<std::size_t>(3 * 512 * n), 0.0f);
    struct Case {
        std::function<void(EnergyBalanceMultibandParams&)> change;
        const char* message;
    };
    // Listed in the order the checks run: counts first, then the directional table, albedos and
    // split optics. The case at k = 3 breaks the table, the albedos and the optics at once, and
    // its expected message names only the table.
    const Case cases[] = {
        {[](auto& p) { p.n_bands = 0; }, "run_energy_balance_multiband: n_bands must be > 0"},
        {[](auto& p) { p.n_samples = 0; }, "run_energy_balance_multiband: n_samples must be > 0"},
        {[](auto& p) { p.max_depth = 0; }, "run_energy_balance_multiband: max_depth must be > 0"},
        {[&](auto& p) {
             p.sky_directional_table = values.data();
             p.num_sky_directional = 3 * 512 - 1;
         },
         "run_energy_balance_multiband: directional sky must have n_bands * 16 * 32 values"},
        {[&](auto& p) {
             p.sw_albedos = values.data();
             p.num_sw_albedos = 3 * n - 1;
         },
         "run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values"},
        {[&](auto& p) {
             // Only front reflectance is given, with a valid count. The optics are all-or-nothing,
             // so the missing back reflectance and transmittance trigger the refusal.
             p.sw_reflectance = values.data();
             p.num_sw_optics = 3 * n;
         },
         "run_energy_balance_multiband: split optics require front reflectance, back reflectance, and "
         "transmittance arrays with n_bands * n_primitives values"},
    };
    // Each case breaks one more item than the next, so each shows the first failing check.
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        // Three bands make the valid sizes 3 * 512 for the table and 3 * n for each per-primitive
        // array. The cases break these by one value or by a missing array.
        EnergyBalanceMultibandParams p{.n_bands = 3, .n_samples = 1, .max_depth = 1};
        for (std::size_t j = k; j < std::size(cases); ++j)
            cases[j].change(p);
        EXPECT_EQ(message_of([&] { multi(p); }), cases[k].message);
    }
    EXPECT_TRUE(standin::launches().empty());
}

// A sun without a direction (zero, NaN or infinite) is refused before any launch, as on the
// other backends, instead of tracing shadow rays along NaN.
TEST_F(EnergyBalanceTest, SunWithoutDirectionRefused) {
    turbid_scene(2);
    make_simulator();
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A zero vector, a NaN component and an infinite component, each refused by all three entry
    // points with the same wording.
    const float3 bad[] = {{0.0f, 0.0f, 0.0f}, {nan, 0.0f, 1.0f}, {0.0f, inf, 1.0f}};
    TurbidInputs in = turbid_inputs(3);
    for (const float3 d : bad) {
        EnergyBalanceParams p;
        p.sun_dir_x = d.x, p.sun_dir_y = d.y, p.sun_dir_z = d.z;
        EXPECT_EQ(message_of([&] { single(p); }), "run_energy_balance: sun direction must be a finite, non-zero direction");
        EnergyBalanceMultibandParams m{.n_bands = 2, .n_samples = 1, .max_depth = 1};
        m.sun_dir_x = d.x, m.sun_dir_y = d.y, m.sun_dir_z = d.z;
        EXPECT_EQ(message_of([&] { multi(m); }),
                  "run_energy_balance_multiband: sun direction must be a finite, non-zero direction");
        // The copy still points into in's arrays, which stay valid for the whole loop; only the
        // direction differs from the accepted inputs.
        TurbidLeafRRTParams t = in.params;
        t.sun_dir_x = d.x, t.sun_dir_y = d.y, t.sun_dir_z = d.z;
        EXPECT_EQ(message_of([&] { turbid(t); }), "run_turbid_leaf_rrt: sun direction must be a finite, non-zero direction");
    }
    EXPECT_TRUE(standin::launches().empty());
}

// Light is never negative: a negative sun acted as none, a negative sky was subtracted from the
// faces, and a NaN reached half of them. Refused with std::invalid_argument (ValueError), naming
// the argument and the first bad band or table cell, before any launch.
TEST_F(EnergyBalanceTest, NegativeOrNonFiniteLightRefused) {
    turbid_scene(2);
    make_simulator();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Separates the expected std::invalid_argument from any other exception and from a run that
    // throws nothing. A wrong exception type therefore shows up in the compared string.
    const auto refusal = [](const std::function<void()>& run) -> std::string {
        try {
            run();
        } catch (const std::invalid_argument& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("not std::invalid_argument: ") + e.what();
        }
        return "no error";
    };
    // Builds default params with only the three scalar light values set, and returns the refusal
    // text.
    const auto single_with = [&](float sun, float sky, float lw) {
        EnergyBalanceParams p;
        p.sun_irradiance = sun, p.sky_diffuse_radiance = sky, p.sky_lw_radiance = lw;
        return refusal([&] { single(p); });
    };
    // The message prints the value as the shortest form: -1, nan or inf.
    EXPECT_EQ(single_with(-1.0f, 0.0f, 0.0f),
              "run_energy_balance: sun_irradiance must be finite and at least 0, got -1");
    EXPECT_EQ(single_with(0.0f, nan, 0.0f),
              "run_energy_balance: sky_diffuse_radiance must be finite and at least 0, got nan");
    EXPECT_EQ(single_with(0.0f, 0.0f, inf),
              "run_energy_balance: sky_lw_radiance must be finite and at least 0, got inf");

    std::vector<float> storage;
    const EnergyBalanceMultibandParams good = multiband_everything(2, storage);
    // Finds the cell from the array's offset inside storage, sets it, runs, and restores the old
    // value so every case starts from valid inputs. The index in the message is relative to the
    // named array: table cell 612 is storage[616], since the table starts at offset 4 with 2
    // bands.
    const auto multi_with = [&](const float* target, std::size_t index, float value) {
        float& cell = storage[static_cast<std::size_t>(target - storage.data()) + index];
        const float kept = cell;
        cell = value;
        const std::string message = refusal([&] { multi(good); });
        cell = kept;
        return message;
    };
    const std::string m = "run_energy_balance_multiband: ";
    EXPECT_EQ(multi_with(good.sun_irradiance, 1, -2.0f), m + "sun_irradiance[1] must be finite and at least 0, got -2");
    EXPECT_EQ(multi_with(good.sky_diffuse_radiance, 0, nan),
              m + "sky_diffuse_radiance[0] must be finite and at least 0, got nan");
    EXPECT_EQ(multi_with(good.sky_directional_table, 612, -0.5f),
              m + "sky_directional_table[612] must be finite and at least 0, got -0.5");

    TurbidInputs in = turbid_inputs(3);
    const std::string t = "run_turbid_leaf_rrt: ";
    // params points into in.sun, so this edit reaches the next call without rebuilding params.
    // Each value is restored before the next case breaks another array.
    in.sun[1] = -inf;
    EXPECT_EQ(refusal([&] { turbid(in.params); }), t + "sun_irradiance[1] must be finite and at least 0, got -inf");
    in.sun[1] = 700.0f;
    in.sky[0] = -30.0f;
    EXPECT_EQ(refusal([&] { turbid(in.params); }),
              t + "sky_diffuse_radiance[0] must be finite and at least 0, got -30");
    in.sky[0] = 30.0f;
    // With 2 bands the table has 1024 cells, so 1023 shows that the check scans to the very end.
    in.table[1023] = nan;
    EXPECT_EQ(refusal([&] { turbid(in.params); }),
              t + "sky_directional_table[1023] must be finite and at least 0, got nan");
    // Every refusal in this test happens before any launch.
    EXPECT_TRUE(standin::launches().empty());
}

TEST_F(EnergyBalanceTest, SingleBandLaunchBlock) {
    eb_scene(3);
    // The temperatures do not appear among the launch fields compared below.
    scene->set_primitive_temperatures(std::vector<float>(static_cast<std::size_t>(primitives()), 300.0f));
    make_simulator();
    std::vector<float> albedos(static_cast<std::size_t>(primitives()), 0.3f);
    // Long-wave band with albedos, one-sided, and a sun direction of length sqrt(4.25), about
    // 2.06, which arrives at the device normalised.
    EnergyBalanceParams p{.band_type = 1, .n_samples = 5, .sun_irradiance = 800.0f, .sky_diffuse_radiance = 40.0f,
                          .sky_lw_radiance = 300.0f, .sun_dir_x = 0.5f, .sun_dir_y = 0.0f, .sun_dir_z = 2.0f,
                          .two_sided = false, .sw_albedos = albedos.data(), .num_sw_albedos = primitives()};
    // bot starts non-empty; a one-sided run must clear it, not merely leave it alone.
    std::vector<float> top, bot{1.0f};
    single(p, &top, &bot);
    EXPECT_EQ(top.size(), static_cast<std::size_t>(primitives()));
    EXPECT_TRUE(bot.empty());
    ASSERT_EQ(standin::launches().size(), 1u);
    const standin::LaunchRecord launch = standin::launches()[0];
    // The grid is 2 triangles x 3 instances x 5 samples = 30 indices, far under the limit, so
    // there is a single launch.
    EXPECT_EQ(launch.width, 2u);  // largest mesh triangle count
    EXPECT_EQ(launch.height, 3u); // instances
    EXPECT_EQ(launch.depth, 5u);  // samples
    EXPECT_EQ(launch.pipeline, sim->eb.pipeline.get());
    EXPECT_EQ(launch.stream, context->stream.get());

    const LaunchParams got = params_of(launch);
    // The top buffer is sized in doubles per primitive, even though the returned top vector holds
    // floats.
    EXPECT_TRUE(standin::is_device_range(got.eb_top, sizeof(double) * top.size()));
    EXPECT_TRUE(standin::is_device_range(got.eb_sw_albedos, 4 * albedos.size()));
    LaunchParams want;
    // Zeroing the whole struct, padding included, lets the memcmp below compare bytes. Any field
    // the simulator sets that is not listed here would show as a difference.
    std::memset(&want, 0, sizeof want);
    want.scene = scene->get_scene_data();
    want.eb_band_type = 1;
    want.eb_samples = 5;
    want.eb_sun_irradiance = 800.0f;
    want.eb_sky_diffuse_radiance = 40.0f;
    want.eb_sky_lw_radiance = 300.0f;
    // (0.5, 0, 2) normalises to about (0.2425, 0, 0.9701), computed with the same function the
    // simulator uses so the floats match exactly.
    want.sun_direction = backend::unit_direction({0.5f, 0.0f, 2.0f}, "sun"); // normalised where it enters
    // Device addresses cannot be known in advance, so they are copied from the launch. Their
    // contents are checked separately.
    want.eb_top = got.eb_top;
    want.eb_sw_albedos = got.eb_sw_albedos;
    // With two_sided false no bottom buffer is bound.
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << "every other field stays 0, eb_bot too";
    EXPECT_EQ(standin::read_device<float>(got.eb_sw_albedos, albedos.size()), albedos);
}

TEST_F(EnergyBalanceTest, HundredBandsRunAs64And36) {
    eb_scene(2);
    make_simulator();
    // Tags each value with its band's sun irradiance (b + 1) and each bottom value with its
    // albedo; the sunlit fraction with the first band of the launch.
    standin::register_program("__raygen__eb_rrt_multiband", [] {
        const LaunchParams& p = current_params();
        const uint3 i = standin::program_state().launch_index;
        if (i.x != 0 || i.y != 0 || i.z != 0)
            return;
        const int n = p.scene.n_primitives;
        for (int b = 0; b < p.mb_n_bands; ++b)
            for (int q = 0; q < n; ++q) {
                p.mb_top[b * n + q] = p.mb_sun_irradiance[b];
                if (p.mb_bot != nullptr)
                    p.mb_bot[b * n + q] = p.mb_sw_albedos[b * n + q];
            }
        for (int q = 0; q < n; ++q)
            p.mb_sunlit_fraction[q] = p.mb_sun_irradiance[0];
    });
    const int n = primitives();
    const int bands = 100;
    std::vector<float> sun(bands), table(static_cast<std::size_t>(512 * bands), 1.0f),
        albedos(static_cast<std::size_t>(bands * n));
    // Sun runs 1..100 and albedos 0..bands*n-1, so every band and every cell holds a distinct
    // value and a misplaced batch cannot pass.
    std::iota(sun.begin(), sun.end(), 1.0f);
    std::iota(albedos.begin(), albedos.end(), 0.0f);
    EnergyBalanceMultibandParams p{.n_bands = bands, .n_samples = 2, .max_depth = 3};
    p.sun_irradiance = sun.data();
    p.sky_directional_table = table.data();
    p.num_sky_directional = static_cast<int>(table.size());
    p.sw_albedos = albedos.data();
    p.num_sw_albedos = static_cast<int>(albedos.size());
    std::vector<float> top, bot, sunlit;
    multi(p, &top, &bot, &sunlit);

    const std::vector<LaunchParams> blocks = launched_params();
    ASSERT_EQ(blocks.size(), 2u);
    // 100 bands split as 64 + 36: the first batch is full and the second takes the rest.
    EXPECT_EQ(blocks[0].mb_n_bands, 64);
    EXPECT_EQ(blocks[1].mb_n_bands, 36);
    for (const LaunchParams& b : blocks) {
        EXPECT_EQ(b.eb_samples, 2);
        EXPECT_EQ(b.mb_max_depth, 3);
        EXPECT_EQ(b.eb_band_type, 0);
        // sky_diffuse_radiance was not given, yet each launch still receives a non-null sky
        // pointer.
        EXPECT_EQ(b.mb_sky_diffuse_radiance != nullptr, true);
    }
    ASSERT_EQ(top.size(), static_cast<std::size_t>(bands * n));
    ASSERT_EQ(bot.size(), top.size());
    for (int b = 0; b < bands; ++b)
        for (int q = 0; q < n; ++q) {
            ASSERT_EQ(top[static_cast<std::size_t>(b * n + q)], static_cast<float>(b + 1)) << b << "," << q;
            ASSERT_EQ(bot[static_cast<std::size_t>(b * n + q)], albedos[static_cast<std::size_t>(b * n + q)]);
        }
    // The second launch would write 65 (sun of band 64). Getting 1 means the returned sunlit
    // fraction comes from the first launch only.
    EXPECT_EQ(sunlit, std::vector<float>(static_cast<std::size_t>(n), 1.0f)) << "the first launch's";

    // Exactly 64 bands with sizes to match; a single launch shows that 64 is the batch size, not a
    // bound that forces a split.
    p.n_bands = 64;
    p.num_sky_directional = 64 * 512;
    p.num_sw_albedos = 64 * n;
    const std::size_t before = standin::launches().size();
    multi(p, &top, &bot, &sunlit);
    EXPECT_EQ(standin::launches().size(), before + 1) << "64 bands: one launch";
    // One-sided multiband clears bot and binds no bottom buffer.
    p.two_sided = false;
    multi(p, &top, &bot, &sunlit);
    EXPECT_TRUE(bot.empty());
    EXPECT_EQ(launched_params().back().mb_bot, nullptr);
}

TEST_F(EnergyBalanceTest, BuffersReallocatedOnlyWhenCountsChange) {
    eb_scene(2);
    make_simulator();
    EnergyBalanceParams p;
    p.n_samples = 1;
    single(p);
    // The first single-band call allocates everything. The count starts only for the repeat.
    std::uint64_t before = standin::call_count("cudaMalloc");
    p.two_sided = false;
    single(p);
    // The second call differs only in two_sided, so the face buffers are kept and only the three
    // table records are allocated again.
    EXPECT_EQ(standin::call_count("cudaMalloc") - before, 3u) << "only the three table records";

    std::vector<float> storage;
    EnergyBalanceMultibandParams m = multiband_everything(2, storage);
    multi(m);
    before = standin::call_count("cudaMalloc");
    multi(m);
    // Same bands and primitive count, so only the four table records are allocated again.
    EXPECT_EQ(standin::call_count("cudaMalloc") - before, 4u) << "only the four table records";
    // Storage is reassigned here, so the earlier m would point at freed memory; m is replaced at
    // once.
    m = multiband_everything(3, storage);
    before = standin::call_count("cudaMalloc");
    multi(m);
    // Top, bottom, sun, sky, table, albedos and the three split optics; not the sunlit fraction.
    EXPECT_EQ(standin::call_count("cudaMalloc") - before, 4u + 9u);

    // Rebuilding with 3 instances raises the primitive count from 4 to 6, so two more allocations
    // join the three table records.
    eb_scene(3); // more primitives: the single-band faces follow
    before = standin::call_count("cudaMalloc");
    single(p);
    EXPECT_EQ(standin::call_count("cudaMalloc") - before, 3u + 2u);
}

TEST_F(EnergyBalanceTest, TurbidLeafChecksInOrder) {
    turbid_scene(2);
    make_simulator();
    struct Case {
        std::function<void(TurbidLeafRRTParams&)> change;
        const char* message;
    };
    TurbidInputs in = turbid_inputs(3);
    // Offsets {0, 2, 1, 3}: entry 2 drops below entry 1, so it must lie in [2, 3], where 3 is
    // num_active. bad_media holds 2 at index 1, outside the two media. bad_instances is refused
    // only at index 2, since -1 is accepted.
    const std::vector<int> bad_offsets{0, 2, 1, 3};
    const std::vector<int> bad_media{0, 2, 0};
    const std::vector<int> bad_instances{-1, 0, 2};
    // As in the multiband test, case k also applies every later break, so the expected message
    // shows the check order. Counts and pointers come first, then the sky size, medium ids,
    // instance ids, offsets and active medium ids.
    const Case cases[] = {
        {[](auto& p) { p.max_depth = 0; },
         "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive"},
        {[](auto& p) { p.normals = nullptr; }, "run_turbid_leaf_rrt: positions, normals, and medium_ids are required"},
        {[](auto& p) { p.num_sky_directional = 2 * 512 - 1; },
         "run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values"},
        {[&](auto& p) { p.medium_ids = bad_media.data(); },
         "run_turbid_leaf_rrt: medium_ids[1] = 2 is outside [0, 2), the scene's optical turbid media"},
        {[&](auto& p) { p.instance_ids = bad_instances.data(); },
         "run_turbid_leaf_rrt: instance_ids[2] = 2 is outside [-1, 2), the scene's instances or -1"},
        {[&](auto& p) { p.active_medium_offsets = bad_offsets.data(); },
         "run_turbid_leaf_rrt: active_medium_offsets[2] = 1 must lie in [2, 3] (non-decreasing, within the "
         "active arrays)"},
        {[&](auto& p) { p.active_medium_ids = bad_media.data(); },
         "run_turbid_leaf_rrt: active_medium_ids[1] = 2 is outside [0, 2), the scene's optical turbid media"},
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        TurbidLeafRRTParams p = in.params;
        for (std::size_t j = k; j < std::size(cases); ++j)
            cases[j].change(p);
        EXPECT_EQ(message_of([&] { turbid(p); }), cases[k].message) << k;
    }
    // All id and offset checks run before any sample buffer is allocated, so the capacity is still
    // zero.
    EXPECT_EQ(sim->tvl_buffers.sample_capacity, 0u) << "nothing reached the device before the id checks";

    // The optics come last, after the sample data went up.
    TurbidLeafRRTParams p = in.params;
    // The missing optics are caught only after the three samples were uploaded, which the capacity
    // of 3 below shows.
    p.medium_transmittance = nullptr;
    EXPECT_EQ(message_of([&] { turbid(p); }),
              "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");
    EXPECT_EQ(sim->tvl_buffers.sample_capacity, 3u);

    // A material added after the media were set leaves the map the device reads one entry short.
    scene->add_material(MaterialType::Diffuse, 0);
    scene->build();
    EXPECT_EQ(message_of([&] { turbid(in.params); }),
              "material_medium_ids were set for 1 materials but the scene has 2; set them again or clear them");

    // A fresh scene without media; the old inputs are reused only to reach the media check.
    make_scene({.bands = 2, .instances = 1}); // no media
    EXPECT_EQ(message_of([&] { turbid(in.params); }), "run_turbid_leaf_rrt: scene has no optical turbid media");
    SceneManager unbuilt(*context);
    std::vector<float> a, b, c, d, e;
    // The unbuilt-scene refusal is reached even though in.params were made for another scene.
    EXPECT_EQ(message_of([&] { sim->run_turbid_leaf_rrt(unbuilt, in.params, a, b, c, d, e); }),
              "Scene not built. Call scene.build() first.");
    EXPECT_TRUE(standin::launches().empty());
}

TEST_F(EnergyBalanceTest, TurbidLeafLaunchAndMissingInstanceIds) {
    turbid_scene(2);
    make_simulator();
    // Writes each sample's instance id into its top value of every band, and a sunlit
    // probability that names the sample.
    standin::register_program("__raygen__turbid_leaf_rrt", [] {
        const LaunchParams& p = current_params();
        const uint3 i = standin::program_state().launch_index;
        if (i.z != 0)
            return;
        p.tvl_top[i.y * static_cast<unsigned>(p.tvl_n_samples) + i.x] = static_cast<float>(p.tvl_instance_ids[i.x]);
        p.tvl_direct_bot[i.y * static_cast<unsigned>(p.tvl_n_samples) + i.x] = static_cast<float>(i.y);
        if (i.y == 0) // once per sample, as the device program writes it
            p.tvl_sunlit_probability[i.x] = 0.25f * static_cast<float>(i.x);
    });
    TurbidInputs in = turbid_inputs(3, 2, false);
    const TurbidResult r = turbid(in.params);
    // 3 samples x 2 bands; with no instance ids given, the device sees -1 for every sample.
    EXPECT_EQ(r.top, std::vector<float>(6, -1.0f)) << "no instance ids: every one reads -1";
    EXPECT_EQ(r.direct_bot, (std::vector<float>{0, 0, 0, 1, 1, 1})) << "band-major";
    EXPECT_EQ(r.sunlit, (std::vector<float>{0.0f, 0.25f, 0.5f}));
    // The program never writes bot, so the returned bottom values are zero.
    EXPECT_EQ(r.bot, std::vector<float>(6, 0.0f));

    const standin::LaunchRecord launch = standin::launches().back();
    // Launch grid of samples x bands x rays per sample: 3 x 2 x 3.
    EXPECT_EQ(std::vector<unsigned>({launch.width, launch.height, launch.depth}), (std::vector<unsigned>{3, 2, 3}));
    const LaunchParams got = params_of(launch);
    EXPECT_EQ(got.ray_bands, 2);
    EXPECT_EQ(got.tvl_n_samples, 3);
    EXPECT_EQ(got.tvl_n_bands, 2);
    EXPECT_EQ(got.tvl_rays_per_sample, 3);
    EXPECT_EQ(got.tvl_max_depth, 4);
    EXPECT_EQ(got.tvl_active_medium_ids, nullptr) << "no active entries: nothing allocated";
    EXPECT_EQ(got.tvl_sky_directional_table, nullptr);
    EXPECT_EQ(got.tvl_instance_lw_radiance, nullptr);
    EXPECT_EQ(got.tvl_thermal_mode, 0);
    EXPECT_EQ(got.eb_top, nullptr);
    EXPECT_EQ(got.mb_n_bands, 0);
    // The four zero offsets still reach the device, while the empty active arrays are not
    // allocated.
    EXPECT_EQ(standin::read_device<int>(got.tvl_active_medium_offsets, 4), std::vector<int>(4, 0));
    // Two media x two bands gives the 4 transmittance values.
    EXPECT_EQ(standin::read_device<float>(got.tvl_medium_transmittance, 4), in.transmittance);

    TurbidInputs all = turbid_inputs(3);
    turbid(all.params);
    const LaunchParams full = launched_params().back();
    EXPECT_EQ(full.tvl_thermal_mode, 1);
    EXPECT_EQ(standin::read_device<int>(full.tvl_instance_ids, 3), all.instance_ids);
    EXPECT_EQ(standin::read_device<float>(full.tvl_instance_emissivity, 2), all.emissivity);
    EXPECT_EQ(standin::read_device<float>(full.tvl_sky_directional_table, 1024), all.table);
    // turbid_inputs sets no sun direction, and the launch carries z = 1.
    EXPECT_EQ(full.sun_direction.z, 1.0f);
}

TEST_F(EnergyBalanceTest, TurbidLeafBuffersOnlyGrow) {
    turbid_scene(2);
    make_simulator();
    // All three inputs are built up front against the same scene, so each keeps valid pointers for
    // the whole test.
    TurbidInputs three = turbid_inputs(3), two = turbid_inputs(2), five = turbid_inputs(5);
    turbid(three.params);
    const auto mallocs = [&](const TurbidLeafRRTParams& p) {
        const std::uint64_t before = standin::call_count("cudaMalloc");
        turbid(p);
        return standin::call_count("cudaMalloc") - before;
    };
    // Fewer samples: the four table records and the two per-instance arrays only.
    EXPECT_EQ(mallocs(two.params), 4u + 2u);
    EXPECT_EQ(sim->tvl_buffers.sample_capacity, 3u);
    // More: the sample, active and result groups are replaced whole.
    EXPECT_EQ(mallocs(five.params), 4u + 2u + 6u + 2u + 4u);
    EXPECT_EQ(sim->tvl_buffers.sample_capacity, 5u);

    // A failed growth leaves its whole group released; the next call allocates it again.
    TurbidInputs eight = turbid_inputs(8);
    // Fails the allocation the error names as tvl medium ids, partway through growing the sample
    // group to 8.
    standin::fail_call("cudaMalloc", 4 + 3, cudaErrorMemoryAllocation); // "tvl medium ids alloc"
    EXPECT_EQ(message_of([&] { turbid(eight.params); }).rfind("CUDA: tvl medium ids alloc - ", 0), 0u);
    // The failed growth releases the group and resets its capacity, so no half-grown buffers
    // survive.
    EXPECT_EQ(sim->tvl_buffers.sample_capacity, 0u);
    EXPECT_FALSE(sim->tvl_buffers.positions);
    EXPECT_NO_THROW(turbid(two.params));
    // The next call allocates exactly for 2 samples, not for the 8 of the failed attempt.
    EXPECT_EQ(sim->tvl_buffers.sample_capacity, 2u);
}

} // namespace
} // namespace dorv::optix_test
