// Photon tally index maths: the exact edges that a traced hit position can only land on by
// chance.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/interruption.h"

#include "common/photon_tally.h"
#include "common/rpv_albedo_table.h"
#include "common/turbid_media.h"

namespace {

using namespace dorv::photons;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(PhotonTally, ClampedColumnEdges) {
    struct Case {
        float x, dx;
        int count, column;
    };
    const Case cases[] = {
        {0.0f, 0.5f, 4, 0},       {0.4999f, 0.5f, 4, 0}, {0.5f, 0.5f, 4, 1},
        {1.9999f, 0.5f, 4, 3},    {2.0f, 0.5f, 4, 3},    // x = nx * dx: last column
        {1e9f, 0.5f, 4, 3},       {-0.25f, 0.5f, 4, 0},  {-1e9f, 0.5f, 4, 0},
        {kNaN, 0.5f, 4, 0},       {kInf, 0.5f, 4, 3},    {-kInf, 0.5f, 4, 0},
        {1.0f, 0.0f, 4, 3},       {0.0f, 0.0f, 4, 0},    {-1.0f, 0.0f, 4, 0}, // no footprint
        {3e9f, 1.0f, 2147483647, 2147483646},
    };
    for (const Case& c : cases)
        EXPECT_EQ(clamped_column(c.x, c.dx, c.count), c.column) << "x=" << c.x << " dx=" << c.dx;
}

TEST(PhotonTally, LayerEdges) {
    const float heights[] = {0.0f, 1.0f, 2.0f, 5.0f};
    struct Case {
        float z;
        int layer;
    };
    const Case cases[] = {{-3.0f, 0}, {0.0f, 0}, {0.999f, 0}, {1.0f, 1}, {4.999f, 2},
                          {5.0f, 2},  {1e30f, 2}, {kNaN, 2}, {-kInf, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(layer_index(c.z, heights, 3), c.layer) << "z=" << c.z;
    // Boundaries out of order place nothing: below the first, layer 0, else the top.
    const float unordered[] = {2.0f, 1.0f, 3.0f};
    EXPECT_EQ(layer_index(1.5f, unordered, 2), 1);
    EXPECT_EQ(layer_index(0.5f, unordered, 2), 0);
    EXPECT_EQ(layer_index(2.5f, unordered, 2), 1);
}

TEST(PhotonTally, GridElementLayout) {
    const float heights[] = {0.0f, 1.0f, 2.0f};
    // [nz][ny][nx][bands] with nx 4, ny 3, bands 2: cell (iz 1, iy 2, ix 3).
    EXPECT_EQ(grid_cell_element(3.5f, 2.5f, 1.5f, 1.0f, 1.0f, 4, 3, heights, 2, 2), ((1 * 3 + 2) * 4 + 3) * 2);
}

TEST(PhotonTally, FluxColumnEdges) {
    struct Case {
        float x, y;
        long long column;
    };
    // Cells 1 x 1, nx 4, ny 2.
    const Case cases[] = {
        {0.0f, 0.0f, 0},    {-0.999f, 0.5f, 0}, // within one cell below 0: column 0
        {-1.0f, 0.5f, -1},  {3.999f, 1.5f, 7},  {4.0f, 0.5f, -1}, {0.5f, 2.0f, -1},
        {0.5f, -1.0f, -1},  {kNaN, 0.5f, -1},   {kInf, 0.5f, -1}, {1.5f, 1.5f, 5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flux_column(c.x, c.y, 1.0f, 1.0f, 4, 2), c.column) << "x=" << c.x << " y=" << c.y;
    EXPECT_EQ(flux_column(0.5f, 0.5f, 0.0f, 1.0f, 4, 2), -1); // no footprint: outside
}

TEST(PhotonTally, Absorptance) {
    const float params[] = {0.2f, 0.1f, 0.3f, 0.4f};
    dorv::MaterialData m;
    m.type = dorv::MaterialType::DiffuseTransmitting;
    m.spectral_offset = 1;
    EXPECT_DOUBLE_EQ(absorptance(m, 0, 1, params, false, 0.9f), 1.0 - double(0.1f + 0.4f));
    EXPECT_DOUBLE_EQ(absorptance(m, 0, 1, params, true, 0.9f), 1.0 - double(0.3f + 0.4f));
    m.type = dorv::MaterialType::Diffuse;
    m.spectral_offset = 0;
    EXPECT_DOUBLE_EQ(absorptance(m, 1, 2, params, false, 0.9f), 1.0 - double(0.1f)); // band 1 of 2
    m.type = static_cast<dorv::MaterialType>(2);
    EXPECT_DOUBLE_EQ(absorptance(m, 0, 1, params, false, 0.9f), 1.0);
    // An RPV surface keeps what its lobe does not scatter at the incidence, not 1 - rho0.
    m.type = dorv::MaterialType::RPV;
    EXPECT_DOUBLE_EQ(absorptance(m, 0, 1, params, false, 0.375f), 1.0 - 0.375);
}

// Without Theta and rho_c the RPV lobe integrates in closed form: a photon arriving at cosine mu
// leaves with A(mu) = 2 rho0 mu^(k - 1) / (k + 1) of its power. The table holds that at the
// cosines (j + 0.5) / 128, interpolates between them, and has rows for RPV materials alone.
TEST(RpvAlbedoTable, ClosedFormsAndTheRowsItHasNot) {
    // Per band: rho0 row, k row, Theta row, rho_c row (two bands), then a Lambertian's row.
    const std::vector<float> params = {0.3f, -0.2f, -5.0f, 0.6f, 0.0f, 0.0f, 1.0f, 1.0f,
                                       0.5f, 0.5f,  0.6f,  1.4f, 0.0f, 0.0f, 1.0f, 1.0f, kNaN};
    std::vector<dorv::MaterialData> materials(4);
    materials[0].type = dorv::MaterialType::RPV;
    materials[1].type = dorv::MaterialType::Diffuse;
    materials[1].spectral_offset = 8;
    materials[2].type = dorv::MaterialType::RPV;
    materials[2].spectral_offset = 8;
    materials[3].type = dorv::MaterialType::RPV;
    materials[3].spectral_offset = 9; // reaches the NaN: no row
    const RpvAlbedoTable table(materials, 2, params);
    EXPECT_EQ(table.first_rows(), (std::vector<std::int32_t>{0, -1, 2, -1}));
    ASSERT_EQ(table.values().size(), 4u * kAlbedoCosines);
    const AlbedoTable view = table.view();

    const auto closed_form = [](double rho0, double k, double mu) {
        return 2.0 * rho0 * std::pow(mu, k - 1.0) / (k + 1.0);
    };
    // Linear interpolation misses by at most h^2 / 8 times the largest |A''| between two nodes.
    const double h = 1.0 / kAlbedoCosines;
    const auto bound = [&](double k, double mu) {
        const double lowest = std::max(mu - h, 0.5 * h);
        return 1e-5 * closed_form(0.5, k, mu) +
               h * h / 8.0 * std::fabs((k - 1.0) * (k - 2.0)) * closed_form(0.5, k, lowest) / (lowest * lowest);
    };
    for (const double mu : {0.5 / 128, 0.1, 0.5, 110.5 / 128, 0.9, 127.5 / 128}) {
        // k 0.6 and 1.4 (material 2's bands), on a node or between two.
        for (const int band : {0, 1}) {
            const double k = band == 0 ? 0.6 : 1.4;
            EXPECT_NEAR(rpv_albedo(view, 2, band, float(mu)), closed_form(0.5, k, mu), bound(k, mu))
                << "k " << k << ", mu " << mu;
        }
        // k -5 reflects without bound; a negative rho0 nothing (the lobe is clamped at 0).
        EXPECT_EQ(rpv_albedo(view, 0, 0, float(mu)), std::numeric_limits<float>::max()) << mu;
        EXPECT_EQ(rpv_albedo(view, 0, 1, float(mu)), 0.0f) << mu;
        EXPECT_EQ(rpv_albedo(view, 1, 0, float(mu)), 0.0f) << "a Lambertian has no row";
    }
    // Held beyond the outer cosines; nothing at or below the horizon; NaN passes.
    EXPECT_EQ(rpv_albedo(view, 2, 0, 1e-6f), table.values()[2 * kAlbedoCosines]);
    EXPECT_EQ(rpv_albedo(view, 2, 0, 1.0f), table.values()[3 * kAlbedoCosines - 1]);
    EXPECT_EQ(rpv_albedo(view, 2, 0, 0.0f), 0.0f);
    EXPECT_EQ(rpv_albedo(view, 2, 0, -0.5f), 0.0f);
    EXPECT_TRUE(std::isnan(rpv_albedo(view, 2, 0, kNaN)));
    EXPECT_EQ(rpv_albedo(view, 4, 0, 0.5f), 0.0f) << "an id outside the table";
    EXPECT_EQ(rpv_albedo(RpvAlbedoTable(std::vector<dorv::MaterialData>(2), 2, params).view(), 0, 0, 0.5f), 0.0f);
}

// A cache keeping 8 lobes, whose "integral" at cosine j of lobe (k, ...) is k + j / 1000, taking
// `pause` and counting its calls: what it integrates, and that it hands back each lobe's own values.
struct CountingCache {
    static constexpr std::size_t kKept = 8;
    explicit CountingCache(std::chrono::microseconds pause = {}, std::size_t kept = kKept) : pause(pause), kept(kept) {}
    const std::chrono::microseconds pause;
    const std::size_t kept;
    std::atomic<int> calls{0};
    LobeCache cache{kept, [this](const LobeKey& key, int j) {
                        ++calls;
                        std::this_thread::sleep_for(pause);
                        return double(std::get<0>(key)) + j / 1000.0;
                    },
                    4};
};

std::vector<LobeKey> lobe_keys(int first, int count) {
    std::vector<LobeKey> keys;
    for (int i = first; i < first + count; ++i)
        keys.emplace_back(float(i), -0.5f, 0.3f, false);
    return keys;
}

bool shapes_are_their_own(const LobeShapes& shapes, const std::vector<LobeKey>& keys) {
    for (std::size_t i = 0; i < keys.size(); ++i)
        for (int j = 0; j < kAlbedoCosines; ++j)
            if (shapes[i][std::size_t(j)] != double(std::get<0>(keys[i])) + j / 1000.0)
                return false;
    return true;
}

// A run of more lobes than the cache keeps finds them all the second time; a lookup evicts the
// least recently used of the lobes nothing holds, never those a run or a hold still holds.
TEST(RpvLobeCache, KeepsEveryLobeOfARunAndEvictsTheLeastRecentlyUsedUnheld) {
    CountingCache counting;
    LobeCache& cache = counting.cache;
    const std::vector<LobeKey> run = lobe_keys(0, 20), other = lobe_keys(100, 5);
    std::vector<LobeKey> repeated = lobe_keys(0, 3);
    repeated.insert(repeated.end(), repeated.begin(), repeated.end()); // a key twice in one lookup
    EXPECT_TRUE(shapes_are_their_own(cache.shapes(repeated, 4), repeated));
    EXPECT_EQ(cache.integrated(), 3);
    EXPECT_TRUE(shapes_are_their_own(cache.shapes(run, 4), run));
    EXPECT_EQ(cache.integrated(), 20);
    EXPECT_EQ(counting.calls, 20 * kAlbedoCosines) << "each lobe's cosines once";
    EXPECT_EQ(cache.size(), 20u) << "a lookup never evicts its own lobes";
    EXPECT_TRUE(shapes_are_their_own(cache.shapes(run, 4), run));
    EXPECT_EQ(cache.integrated(), 20) << "the second run integrates nothing";

    {
        const LobeShapes held = cache.shapes(run, 1), held_too = cache.shapes(other, 4);
        EXPECT_EQ(cache.size(), 25u) << "lobes a run holds stay";
        (void)cache.shapes(lobe_keys(0, 3), 4); // the run's first 3 lobes, used again
    }
    // Nothing holds the run's lobes now: a lookup that adds one keeps its own 6 and the 2 used last.
    (void)cache.shapes(lobe_keys(100, 6), 4);
    EXPECT_EQ(cache.size(), CountingCache::kKept);
    EXPECT_EQ(cache.integrated(), 26);
    (void)cache.shapes(lobe_keys(1, 2), 4);
    EXPECT_EQ(cache.integrated(), 26) << "the lobes used last were kept";
    (void)cache.shapes(lobe_keys(0, 1), 4);
    EXPECT_EQ(cache.integrated(), 27);

    // A check that reads a run's lobes in pieces keeps the first while it reads the last.
    {
        const LobeHold hold;
        for (int first = 0; first < 20; first += 5)
            (void)cache.shapes(lobe_keys(first, 5), 4);
        EXPECT_EQ(hold.size(), 20u);
    }
    const std::int64_t integrated = cache.integrated();
    EXPECT_TRUE(shapes_are_their_own(cache.shapes(run, 4), run));
    EXPECT_EQ(cache.integrated(), integrated);
}

// A run as the module makes one, at the process's own capacity: the energy check reads a scene's
// 4 materials one by one under a hold, then the run's table reads all of their lobes. A scene of
// 4,200 lobes, more than the cache keeps unheld, is integrated by its first run alone.
TEST(RpvLobeCache, AHyperspectralSceneIsIntegratedByItsFirstRunAlone) {
    CountingCache counting({}, albedo_detail::kKeptLobes);
    const int lobes = 4200, per_material = lobes / 4;
    ASSERT_GT(std::size_t(lobes), albedo_detail::kKeptLobes);
    for (int run = 0; run < 3; ++run) {
        {
            const LobeHold hold;
            for (int material = 0; material < 4; ++material)
                (void)counting.cache.shapes(lobe_keys(material * per_material, per_material), 8);
        }
        const std::vector<LobeKey> table = lobe_keys(0, lobes);
        EXPECT_TRUE(shapes_are_their_own(counting.cache.shapes(table, 8), table));
        EXPECT_EQ(counting.cache.integrated(), lobes) << "run " << run;
    }
}

// Six threads looking up the same new lobes at once integrate each once, and each gets its values.
TEST(RpvLobeCache, ThreadsAskingForOneLobeIntegrateItOnce) {
    CountingCache counting(std::chrono::microseconds(20)); // lookups overlap
    const std::vector<LobeKey> keys = lobe_keys(0, 40);
    std::atomic<int> right{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([&] { right += shapes_are_their_own(counting.cache.shapes(keys, 2), keys); });
    }
    EXPECT_EQ(right, 6);
    EXPECT_EQ(counting.cache.integrated(), 40);
    EXPECT_EQ(counting.calls, 40 * kAlbedoCosines);
}

// Ctrl-C during an integration leaves none of its lobes in the cache: the next lookup integrates
// them whole.
TEST(RpvLobeCache, AStoppedIntegrationLeavesNoLobeDone) {
    CountingCache counting;
    const std::vector<LobeKey> keys = lobe_keys(0, 3);
    {
        const std::function<void()> stop = [] { throw std::runtime_error("stopped"); };
        const dorv::InterruptionScope scope(stop);
        EXPECT_THROW((void)counting.cache.shapes(keys, 1), std::runtime_error);
    }
    EXPECT_EQ(counting.cache.size(), 0u);
    EXPECT_EQ(counting.cache.integrated(), 0);
    EXPECT_TRUE(shapes_are_their_own(counting.cache.shapes(keys, 1), keys));
    EXPECT_EQ(counting.cache.integrated(), 3);
}

// A lookup waiting for lobes that another is integrating takes them on when that one is stopped.
TEST(RpvLobeCache, ALookupWaitingForAStoppedIntegrationTakesItOn) {
    std::latch started(1);
    std::atomic<bool> first{true};
    LobeCache cache(8, [&](const LobeKey& key, int j) {
        if (first.exchange(false)) { // the stopped lookup's first piece, long enough to be waited for
            started.count_down();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return double(std::get<0>(key)) + j / 1000.0;
    }, 1);
    const std::vector<LobeKey> keys = lobe_keys(0, 2);
    std::jthread stopped([&] {
        const std::function<void()> stop = [] { throw std::runtime_error("stopped"); };
        const dorv::InterruptionScope scope(stop);
        EXPECT_THROW((void)cache.shapes(keys, 1), std::runtime_error);
    });
    started.wait();
    EXPECT_TRUE(shapes_are_their_own(cache.shapes(keys, 1), keys));
    stopped.join();
    EXPECT_EQ(cache.integrated(), 2);
    EXPECT_EQ(cache.size(), 2u);
}

// A run's table holds the bands it reads of the materials it reads, integrating those lobes alone,
// and its rows are those of a fresh quadrature of each lobe.
TEST(RpvAlbedoTable, IntegratesOnlyTheBandsAndMaterialsARunReads) {
    constexpr int kBands = 4;
    // Two RPV materials, each band its own lobe (k moves), rho_c new to this process.
    std::vector<float> params;
    for (int m = 0; m < 2; ++m)
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < kBands; ++b)
                params.push_back(std::array{0.2f, 0.7f + 0.1f * b + 0.05f * m, -0.3f, 0.4137f}[std::size_t(r)]);
    std::vector<dorv::MaterialData> materials(3);
    materials[0].type = materials[2].type = dorv::MaterialType::RPV;
    materials[1].type = dorv::MaterialType::Diffuse;
    materials[2].spectral_offset = 4 * kBands;
    const std::vector<unsigned char> read = {0, 1, 1}; // material 0 is not read
    LobeCache& cache = process_lobes();
    const std::int64_t before = cache.integrated();
    const RpvAlbedoTable table(materials, kBands, params, 2, read);
    EXPECT_EQ(cache.integrated() - before, 2) << "material 2's first two bands";
    EXPECT_EQ(table.first_rows(), (std::vector<std::int32_t>{-1, -1, 0}));
    ASSERT_EQ(table.values().size(), 2u * kAlbedoCosines);
    for (int b = 0; b < 2; ++b) {
        const float k = params[std::size_t(4 * kBands + kBands + b)];
        std::vector<float> fresh(kAlbedoCosines);
        std::vector<double> shape(kAlbedoCosines);
        for (int j = 0; j < kAlbedoCosines; ++j)
            shape[std::size_t(j)] = albedo_detail::shape_integral(1.0f, -0.3f, 0.4137f, albedo_detail::table_cosine(j), k);
        albedo_row_from_shape(0.2f, k, shape.data(), fresh.data());
        EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), table.values().begin() + b * kAlbedoCosines)) << b;
    }
    const RpvAlbedoTable all(materials, kBands, params);
    EXPECT_EQ(cache.integrated() - before, 8) << "the 6 lobes not read before, the 2 read once";
    EXPECT_TRUE(std::equal(table.values().begin(), table.values().end(),
                           all.values().begin() + std::int64_t(all.first_rows()[2]) * kAlbedoCosines));
}

// G(theta) of turbid leaves, which the camera, photon and energy-balance programs all read:
// linear between whole degrees, the same for a direction and its mirror image in the
// horizontal, and NaN for a NaN direction. The table bends from one degree to the next, so that
// interpolating from any segment but the one around the angle gives another value.
TEST(LeafProjection, InterpolatesTheTableAndKeepsNaN) {
    const auto table = [](int degree) { return 0.5 + 0.2 * std::sin(0.7 * degree); };
    float g[91];
    for (int i = 0; i <= 90; ++i) g[i] = static_cast<float>(table(i));
    const auto expected_at = [&](float dir_z) {
        const double degrees = std::acos(std::min(std::fabs(double(dir_z)), 1.0)) * 180.0 / 3.14159265358979323846;
        const int i = std::min(static_cast<int>(degrees), 89);
        return table(i) + (table(i + 1) - table(i)) * (degrees - i);
    };
    const float cos45_5 = std::cos(45.5f * 3.14159265f / 180.0f);
    for (const float dir_z : {1.0f, -1.0f, 0.0f, cos45_5, -cos45_5, 1.5f, std::cos(0.4f), -std::cos(1.2f),
                              std::cos(1.5695f), 0.99999f}) {
        const double expected = expected_at(dir_z);
        EXPECT_NEAR(dorv::turbid::leaf_projection(g, dir_z), expected, 2e-5) << dir_z;
        EXPECT_NEAR(dorv::turbid::leaf_extinction(2.0f, g, dir_z), 2.0 * expected, 4e-5) << dir_z;
    }
    EXPECT_TRUE(std::isnan(dorv::turbid::leaf_projection(g, kNaN)));
    EXPECT_TRUE(std::isnan(dorv::turbid::leaf_extinction(2.0f, g, kNaN)));
    EXPECT_EQ(dorv::turbid::leaf_extinction(0.0f, g, kNaN), 0.0f); // no leaves, nothing to meet
}

// Beer's law and the collisions of the turbid transport rest on one extinction: a slab of
// thickness L crossed at cosine mu lets exp(-LAD G L / |mu|) through, and a collision among
// overlapping media belongs to each in proportion to its extinction.
TEST(TurbidMedia, SlabTransmittanceAndCollisionsFollowTheExtinction) {
    const auto medium = [](float lad, float g) {
        dorv::OpticalTurbidMediumData m{};
        m.leaf_area_density = lad;
        for (float& v : m.g_function) v = g;
        return m;
    };
    const dorv::OpticalTurbidMediumData media[2] = {medium(0.8f, 0.5f), medium(2.0f, 0.25f)}; // 0.4 and 0.5 per m
    struct Slab {
        int m;
        float lad, mu, thickness;
    };
    for (const Slab c : {Slab{0, 0.8f, 1.0f, 2.0f}, Slab{0, 0.8f, 0.6f, 2.0f}, Slab{0, 0.8f, -0.6f, 2.0f},
                         Slab{1, 2.0f, 0.3f, 0.5f}}) {
        const float3 d{std::sqrt(1.0f - c.mu * c.mu), 0.0f, c.mu};
        const float t = dorv::turbid::transmittance(
            dorv::turbid::optical_depth(media[c.m], d, c.thickness / std::fabs(c.mu)));
        const double g = c.m == 0 ? 0.5 : 0.25;
        EXPECT_NEAR(t, std::exp(-c.lad * g * c.thickness / std::fabs(c.mu)), 1e-6) << c.m << " " << c.mu;
    }
    EXPECT_EQ(dorv::turbid::transmittance(dorv::turbid::optical_depth(medium(0.0f, 0.5f), {0, 0, 1}, 9.0f)), 1.0f);
    EXPECT_NEAR(dorv::turbid::free_flight(0.4f, 0.5f), std::log(2.0) / 0.4, 1e-6); // the median flight

    // Inside media 0, 1 and 0 again (another instance): 0.4 + 0.5 + 0.4 per metre, picked in that order.
    const dorv::turbid::MediaAlong along{3, {0, 1, 0}, {-1, -1, 7}};
    EXPECT_FLOAT_EQ(dorv::turbid::extinction(media, along, 1.0f), 1.3f);
    struct Pick {
        float pick;
        int entry;
    };
    for (const Pick c : {Pick{0.0f, 0}, Pick{0.39f, 0}, Pick{0.41f, 1}, Pick{0.89f, 1}, Pick{0.91f, 2},
                         Pick{1.29f, 2}, Pick{5.0f, 2}})
        EXPECT_EQ(dorv::turbid::pick_medium(media, along, 1.0f, c.pick), c.entry) << c.pick;
}

} // namespace
