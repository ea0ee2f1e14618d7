// The GLSL volume-scattering library and trunk_models.glsl against the microwave headers: a probe shader calls
// each GLSL function on a table of inputs on the device, and the C++ function of the same name
// gets the same inputs and tables. Integer results (bins, entries) must be identical; float
// results agree to single precision (the device's sin, cos, atan, exp and log to a few ulps).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "microwave/trunk_models.h"
#include "microwave/volume_scattering.h"
#include "probe_words.h"
#include "vulkan_probe.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv;
using dorv::vulkan::testing::probe_buffer;
using dorv::vulkan::testing::probe_read;
using dorv::vulkan::testing::run_probe;
using dorv::vulkan::testing::VulkanTest;
using dorv::vulkan::testing::Words;

// Checks a device result against the host value in double, so the comparison adds no rounding of
// its own. A NaN host value needs a NaN on the device. Otherwise the gap may be abs plus rel times
// the host's magnitude: with the defaults, a host value of 1000 allows 2e-6 + 2e-3 = 0.002002.
bool near(float device, float host, double rel = 2e-6, double abs = 2e-6) {
    if (std::isnan(host))
        return std::isnan(device);
    if (std::isinf(host)) // no scale: only the same infinity meets it
        return device == host;
    return std::fabs(double(device) - double(host)) <= abs + rel * std::fabs(double(host));
}

// Three tables in one set of buffers: a cumulative one with empty bins, one that is not
// increasing (drawn uniformly) and one that ends at 7.3 instead of 1.
struct Tables {
    // mueller holds 16 floats per entry. For each table, cts gets n_cti rows of n_cts values and
    // dphi gets n_cti * n_cts rows of n_dphi values, stored one table after another.
    std::vector<float> mueller, cts, dphi;
    std::vector<microwave::PhaseTable> host; // pointers into the vectors above
    // Six words per table: the first mueller entry, the first cts index, the first dphi index,
    // then n_cti, n_cts and n_dphi. with_table copies them into words 1 to 6 of a case.
    std::vector<std::array<std::uint32_t, 6>> device;

    explicit Tables(std::mt19937& rng) {
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        // Each row is n_cti, n_cts, n_dphi. That gives 60, 18 and 192 Mueller entries, so table 0
        // starts at entry 0, table 1 at 60 and table 2 at 78.
        const int dims[3][3] = {{3, 5, 4}, {2, 3, 3}, {4, 6, 8}};
        std::vector<std::array<std::size_t, 3>> starts;
        for (int t = 0; t < 3; ++t) {
            const int n_cti = dims[t][0], n_cts = dims[t][1], n_dphi = dims[t][2];
            // Taken before this table's values are pushed, so mueller.size() / 16 is the index of
            // the table's first matrix.
            starts.push_back({mueller.size() / 16, cts.size(), dphi.size()});
            for (int e = 0; e < n_cti * n_cts * n_dphi * 16; ++e)
                mueller.push_back(value(rng) * 2.0f - 0.5f);
            const float end = t == 2 ? 7.3f : 1.0f;
            // Builds one row as a running sum scaled by the row total, so its last value is end,
            // up to float rounding. Every step with k % 3 == 1 is zero, which repeats the previous
            // value and leaves a bin of zero width.
            const auto cumulative = [&](std::vector<float>& out, int n) {
                float sum = 0.0f;
                std::vector<float> steps(static_cast<std::size_t>(n));
                for (int k = 0; k < n; ++k)
                    steps[std::size_t(k)] = (k % 3 == 1) ? 0.0f : value(rng); // some empty bins
                for (float s : steps)
                    sum += s;
                float running = 0.0f;
                for (int k = 0; k < n; ++k) {
                    running += steps[std::size_t(k)];
                    out.push_back(t == 1 && k == 1 ? 2.0f : running / sum * end); // table 1 falls back
                }
            };
            // One cts row for each of the n_cti indices, then one dphi row for each (cti, cts)
            // pair.
            for (int i = 0; i < n_cti; ++i)
                cumulative(cts, n_cts);
            for (int p = 0; p < n_cti * n_cts; ++p)
                cumulative(dphi, n_dphi);
        }
        // The host views are built only after every vector is full, because a later push_back
        // could reallocate and leave earlier pointers dangling.
        for (int t = 0; t < 3; ++t) {
            const auto& s = starts[std::size_t(t)];
            host.push_back({mueller.data() + 16 * s[0], cts.data() + s[1], dphi.data() + s[2], dims[t][0], dims[t][1],
                            dims[t][2]});
            device.push_back({std::uint32_t(s[0]), std::uint32_t(s[1]), std::uint32_t(s[2]), std::uint32_t(dims[t][0]),
                              std::uint32_t(dims[t][1]), std::uint32_t(dims[t][2])});
        }
    }
};

TEST_F(VulkanTest, VolumeScatteringGlslMatchesTheSharedHeader) {
    // A fixed seed makes both the tables and the cases the same on every run.
    std::mt19937 rng(20261215);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const Tables tables(rng);
    // 270 entries over the three tables; the Mueller cases below pick entries modulo this count.
    const std::size_t entries = tables.mueller.size() / 16;
    // A uniform z in [-1, 1] with a uniform phi gives a direction spread evenly over the unit
    // sphere.
    const auto random_direction = [&] {
        const float z = 2.0f * unit(rng) - 1.0f, phi = 6.2831853f * unit(rng), s = std::sqrt(1.0f - z * z);
        return float3{s * std::cos(phi), s * std::sin(phi), z};
    };

    // Each case is 16 words, and word 0 selects the function. The probe writes 16 result words per
    // case at the same position.
    std::vector<Words> cases;
    for (int t = 0; t < 3; ++t) {
        const auto with_table = [&](std::uint32_t function) {
            Words w;
            w.u(0, function);
            for (int k = 0; k < 6; ++k)
                w.u(std::size_t(1 + k), tables.device[std::size_t(t)][std::size_t(k)]);
            return w;
        };
        // Per table, 60 draw cases (function 0) and 60 entry cases (function 1). Draws n = 0 and 1
        // pin word 7 to 1 and 0, and draws n = 2 and 3 pin words 8 to 11. Entry cases let word 8
        // go past [-1, 1].
        for (int n = 0; n < 60; ++n) {
            Words w = with_table(0);
            w.f(7, n == 0 ? 1.0f : n == 1 ? 0.0f : 2.0f * unit(rng) - 1.0f);
            for (int k = 8; k < 12; ++k)
                w.f(std::size_t(k), n == 2 ? 1.0f : n == 3 ? 0.0f : unit(rng));
            cases.push_back(w);
            Words e = with_table(1);
            e.f(7, unit(rng));
            e.f(8, 2.4f * unit(rng) - 1.2f);
            e.f(9, 20.0f * unit(rng) - 10.0f);
            cases.push_back(e);
        }
        // Every cumulative row of the table, drawn at both ends, at NaN and in between; the
        // table's dimensions with one of them 0 for table_usable.
        const auto& d = tables.device[std::size_t(t)];
        // The first d[3] rows are cts rows, followed by d[3] * d[4] dphi rows. For table 0 that is
        // 3 * (1 + 5) = 18 rows.
        for (std::uint32_t row = 0; row < d[3] * (1 + d[4]); ++row) {
            const bool azimuth = row >= d[3];
            Words b = with_table(7);
            // Every fourth row zeroes one dimension word, picked by row % 3: row 3 zeroes word 4
            // (n_cti), row 7 word 5 (n_cts), row 11 word 6 (n_dphi).
            if (row % 4 == 3)
                b.u(std::size_t(4 + row % 3), 0u);
            b.u(7, azimuth);
            // Word 8 is the row's start in cts or dphi, stepping by one row length. Word 9 is that
            // length.
            b.u(8, azimuth ? d[2] + (row - d[3]) * d[5] : d[1] + row * d[4]);
            b.u(9, azimuth ? d[5] : d[4]);
            // Word 10 cycles through 0, the largest float below 1, NaN and a random value.
            b.f(10, row % 5 == 0 ? 0.0f : row % 5 == 1 ? 0.99999994f : row % 5 == 2 ? NAN : unit(rng));
            cases.push_back(b);
        }
    }
    // Cases that do not use a table's dimensions: each pass adds one case each of functions 8, 2,
    // 3, 4, 6 and 5.
    for (int n = 0; n < 60; ++n) {
        Words g;
        g.u(0, 8);
        g.v(1, random_direction());
        // Pass 0 uses the unit z axis and pass 1 a non-unit vector along it. The rest are random
        // directions scaled into [0.5, 1.5).
        g.v(4, n == 0 ? float3{0, 0, 1} : n == 1 ? float3{0, 0, 2.5f} : random_direction() * (0.5f + unit(rng)));
        cases.push_back(g);
        Words w;
        w.u(0, 2);
        const float3 d = random_direction();
        w.v(1, d);
        w.v(4, n % 10 == 0 ? d : random_direction()); // d along the normal: any horizontal e1
        w.f(7, 2.0f * unit(rng) - 1.0f);
        w.f(8, 6.2831853f * unit(rng));
        w.v(9, random_direction());
        cases.push_back(w);
        Words m;
        m.u(0, 3);
        // The entry cycles through all 270 entries, and word 2 alternates the flag between 0 and
        // 1.
        m.u(1, std::uint32_t(n % entries));
        m.u(2, std::uint32_t(n % 2));
        cases.push_back(m);
        Words p;
        p.u(0, 4);
        p.u(1, std::uint32_t((7 * n) % entries));
        p.u(2, std::uint32_t((3 * n + 1) % entries));
        p.f(3, 0.2f * unit(rng));
        cases.push_back(p);
        // push_back stored a copy, so p is reused as a function 6 case. It keeps both entries and
        // word 3, and adds word 4 in [-1, 1).
        p.u(0, 6);
        p.f(4, 2.0f * unit(rng) - 1.0f);
        cases.push_back(p);
        Words f;
        f.u(0, 5);
        f.f(1, 2.0f * unit(rng));
        // Word 2 is word 1 times a value in [0, 1), so it never exceeds word 1. Word 3 is 0 every
        // seventh case, word 5 is NaN every fifth, and word 6 runs from 1 to 9.
        f.f(2, f.f(1) * unit(rng));
        f.f(3, n % 7 == 0 ? 0.0f : 2.0f * unit(rng) - 1.0f);
        f.f(4, unit(rng));
        f.f(5, n % 5 == 0 ? NAN : 1.4f * unit(rng) - 0.2f);
        f.u(6, std::uint32_t(1 + n % 9));
        cases.push_back(f);
    }

    std::vector<std::uint32_t> input;
    for (const Words& w : cases)
        input.insert(input.end(), w.w, w.w + 16);
    const vulkan::Buffer in = probe_buffer(*context, input);
    // The output buffer has the same byte size as the input: 16 words per case.
    const vulkan::Buffer out = probe_buffer(*context, input.size() * 4);
    const vulkan::Buffer mueller = probe_buffer(*context, tables.mueller);
    const vulkan::Buffer cts = probe_buffer(*context, tables.cts);
    const vulkan::Buffer dphi = probe_buffer(*context, tables.dphi);
    run_probe(*context, std::string(DORV_PROBE_SHADER_DIR) + "/probe_volume_scattering.spv",
              {&in, &out, &mueller, &cts, &dphi}, std::uint32_t(cases.size()), {std::uint32_t(cases.size())});
    const std::vector<std::uint32_t> words = probe_read<std::uint32_t>(out);

    int draws = 0, fallbacks = 0, bins = 0;
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Words& w = cases[c];
        Words r;
        // 64 bytes are case c's 16 result words.
        std::memcpy(r.w, &words[16 * c], 64);
        const std::string where = "case " + std::to_string(c) + ", function " + std::to_string(w.w[0]);
        // Finds the host table whose first Mueller entry equals word 1. The starts 0, 60 and 78
        // are distinct, so only table cases can match.
        const auto table_of = [&] {
            for (std::size_t t = 0; t < 3; ++t)
                if (tables.device[t][0] == w.w[1])
                    return tables.host[t];
            return tables.host[0];
        };
        const std::uint32_t first_entry = w.w[1];
        switch (w.w[0]) {
        case 0: {
            const microwave::ScatterDraw d =
                microwave::draw_scatter(table_of(), w.f(7), w.f(8), w.f(9), w.f(10), w.f(11));
            EXPECT_EQ(r.w[3], std::uint32_t(d.entry)) << where;
            EXPECT_TRUE(near(r.f(0), d.cosine)) << where;
            EXPECT_TRUE(near(r.f(1), d.azimuth)) << where;
            EXPECT_TRUE(near(r.f(2), d.pdf)) << where;
            ++draws;
            // Counts draws on table 1, whose rows are not increasing.
            fallbacks += first_entry == tables.device[1][0];
            break;
        }
        case 1:
            EXPECT_EQ(r.w[0], std::uint32_t(microwave::table_entry(table_of(), w.f(7), w.f(8), w.f(9)))) << where;
            break;
        case 2: {
            const microwave::ScatterFrame f =
                microwave::scatter_frame({w.f(1), w.f(2), w.f(3)}, {w.f(4), w.f(5), w.f(6)});
            const float3 s = microwave::scattered_direction(f, w.f(7), w.f(8));
            const float3 probe{w.f(9), w.f(10), w.f(11)};
            const float expected[6] = {s.x, s.y, s.z, microwave::frame_cosine(f, probe),
                                       microwave::frame_azimuth(f, probe), f.axis.z};
            for (int k = 0; k < 6; ++k)
                EXPECT_TRUE(near(r.f(std::size_t(k)), expected[k], 4e-6, 4e-6)) << where << ", word " << k;
            break;
        }
        case 3: {
            const microwave::Mueller m = microwave::modified_mueller(&tables.mueller[16 * w.w[1]], w.w[2] != 0);
            for (int k = 0; k < 16; ++k)
                EXPECT_TRUE(near(r.f(std::size_t(k)), m.m[k])) << where << ", element " << k;
            break;
        }
        case 4: {
            const microwave::Mueller a =
                microwave::mueller_scaled(microwave::modified_mueller(&tables.mueller[16 * w.w[1]], false), w.f(3));
            const microwave::Mueller b = microwave::modified_mueller(&tables.mueller[16 * w.w[2]], true);
            const microwave::Mueller p = microwave::mueller_product(a, b);
            // Only 14 elements are checked here: words 14 and 15 carry throughput and survival.
            // Elements 14 and 15 of p are checked under function 6 instead.
            for (int k = 0; k < 14; ++k)
                EXPECT_TRUE(near(r.f(std::size_t(k)), p.m[k], 2e-6, 1e-6)) << where << ", element " << k;
            EXPECT_TRUE(near(r.f(14), microwave::mueller_throughput(p), 2e-6, 1e-6)) << where;
            EXPECT_TRUE(near(r.f(15), microwave::roulette_survival(microwave::mueller_throughput(a)))) << where;
            break;
        }
        case 5: {
            const float escape = microwave::flight_escape(w.f(1), w.f(2), w.f(3));
            EXPECT_TRUE(near(r.f(0), escape)) << where;
            EXPECT_TRUE(near(r.f(1), microwave::collision_depth(w.f(1), w.f(2), w.f(3), escape, w.f(4)), 4e-6, 1e-6))
                << where;
            EXPECT_EQ(r.w[2], std::uint32_t(microwave::bin_of(w.f(5), std::int32_t(w.w[6])))) << where;
            break;
        }
        case 6: {
            const microwave::Mueller a =
                microwave::mueller_scaled(microwave::modified_mueller(&tables.mueller[16 * w.w[1]], false), w.f(3));
            const microwave::Mueller b = microwave::modified_mueller(&tables.mueller[16 * w.w[2]], true);
            const microwave::Mueller p = microwave::mueller_product(a, b);
            const microwave::Mueller q = microwave::mueller_product(microwave::mueller_identity(), b);
            EXPECT_TRUE(near(r.f(0), p.m[14], 2e-6, 1e-6)) << where;
            EXPECT_TRUE(near(r.f(1), p.m[15], 2e-6, 1e-6)) << where;
            // Compared exactly, not with near.
            EXPECT_EQ(r.f(2), microwave::surface_cosine(w.f(4))) << where;
            // Words 3 to 15 hold the first 13 elements of identity times b.
            for (int k = 0; k < 13; ++k)
                EXPECT_TRUE(near(r.f(std::size_t(3 + k)), q.m[k])) << where << ", element " << k;
            break;
        }
        case 7: {
            microwave::PhaseTable t = table_of();
            // The dimensions come from the case words, so rows with a zeroed dimension expect
            // table_usable to report 0. draw_bin still reads the full vectors.
            t.n_cti = std::int32_t(w.w[4]), t.n_cts = std::int32_t(w.w[5]), t.n_dphi = std::int32_t(w.w[6]);
            EXPECT_EQ(r.w[0], microwave::table_usable(t) ? 1u : 0u) << where;
            const float* cdf = (w.w[7] != 0 ? tables.dphi : tables.cts).data() + w.w[8];
            const microwave::BinDraw d = microwave::draw_bin(cdf, std::int32_t(w.w[9]), w.f(10));
            EXPECT_EQ(r.w[1], std::uint32_t(d.bin)) << where;
            EXPECT_TRUE(near(r.f(2), d.probability)) << where;
            ++bins;
            break;
        }
        case 8: {
            const float3 s = microwave::trunk_to_ground_direction(w.v(1), w.v(4));
            const float expected[3] = {s.x, s.y, s.z};
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(near(r.f(std::size_t(k)), expected[k], 4e-6, 4e-6)) << where << ", word " << k;
            break;
        }
        default:
            FAIL() << where;
        }
    }
    // 3 tables × 60 function 0 cases; fallbacks are table 1's 60.
    EXPECT_EQ(draws, 180);
    EXPECT_EQ(fallbacks, 60);
    // From the row count d[3] * (1 + d[4]): 3 * 6, 2 * 4 and 4 * 7.
    EXPECT_EQ(bins, 3 * 6 + 2 * 4 + 4 * 7); // every row of the three tables
}

} // namespace
