// The GLSL optics library against the common/ headers it mirrors: a probe shader calls each GLSL
// function on a table of inputs on the device, and the C++ function of the same name gets the
// same inputs. Integer results must be identical; float results agree to single precision.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/energy_balance.h"
#include "common/optics.h"
#include "common/ray_validity.h"
#include "probe_words.h"
#include "vulkan_probe.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv;
using namespace dorv::vulkan;
using dorv::vulkan::testing::probe_buffer;
using dorv::vulkan::testing::probe_read;
using dorv::vulkan::testing::run_probe;
using dorv::vulkan::testing::VulkanTest;
using dorv::vulkan::testing::Words;

// Each enumerator is the selector handed to the probe_optics shader through Probe::run. Values
// count up from 0 in declaration order, so inserting one in the middle renumbers every later
// entry, and the device side reads the same numbers.
enum Function : std::uint32_t {
    kPcg32 = 0,
    kOutputToFloat,
    kLocalFrame,
    kOffsetRayOrigin,
    kHosekWilkie,
    kDirectionalSky,
    kEvalBsdf,
    kSampleBsdf,
    kCrossTileWall,
    kContinueMissedRay,
    kSunOccluded,
    kWrapIntoTile,
    kSkyRadiance,
    kMaterialRules,
    kTerrainFollowingOrigin,
    kNormalizedOr,
    kRpvAndCosineDirection,
    kTileSteps,
    kOffsetAndIndices,
    kRayLimits,
    kBoundsAndNormalize,
    kAffineMaps,
    kLambertianLobes,
    kRepetitionsFromFloat,
};

// Selectors for the probe_energy_balance shader, numbered from 0 on their own and independent of
// Function; they are only meaningful together with that shader's name in Probe::run.
enum EnergyBalanceFunction : std::uint32_t { kMixBits = 0, kTrianglePoint, kCosineAbout };


// Runs the probe's function on the cases, with a spectral array beside them.
class Probe {
public:
    // Keeps only a reference to the context, so the context must outlive the Probe; the fixture's
    // TearDown resets the Probe before the base class tears down.
    explicit Probe(const VulkanContext& context) : context_(context) {}

    // Uploads the cases, dispatches the chosen function once per case and returns one Words of
    // results per case, in the same order as the inputs. The default spectral array of one zero
    // float still gives a one-float params buffer to functions that read none.
    std::vector<Words> run(std::uint32_t function, const std::vector<Words>& cases, std::vector<float> spectral = {0.0f},
                           const std::string& shader = "probe_optics") {
        const Buffer inputs = probe_buffer(context_, cases);
        // One Words of output per case, sized from the case count rather than from the input
        // buffer.
        const Buffer outputs = probe_buffer(context_, cases.size() * sizeof(Words));
        const Buffer params = probe_buffer(context_, spectral);
        const auto count = static_cast<std::uint32_t>(cases.size());
        // Binding order is inputs, outputs, params; the case count goes both to the dispatch and,
        // after the function selector, into the two values the shader receives.
        run_probe(context_, DORV_PROBE_SHADER_DIR "/" + shader + ".spv", {&inputs, &outputs, &params}, count,
                  {function, count});
        // Results come back in case order, so device[c] answers cases[c] in every test.
        return probe_read<Words>(outputs);
    }

private:
    // A borrowed reference; Probe never owns or destroys the context.
    const VulkanContext& context_;
};

// Relative agreement for float results; NaN must meet NaN, an infinity the same infinity.
void expect_close(float device, float host, float rtol, const std::string& what) {
    // Exact equality first: this passes equal infinities, and +0 against -0, since those compare
    // equal.
    if (device == host) return;
    // A NaN host value needs a NaN device value. A NaN device value against a finite host fails
    // below, because any comparison with NaN is false.
    if (std::isnan(host)) {
        EXPECT_TRUE(std::isnan(device)) << what << ": device " << device << ", host NaN";
        return;
    }
    // An infinite host value has no scale: only the same infinity, met above, agrees with it.
    const float scale = std::isinf(host) ? 0.0f : std::max(std::fabs(host), 1.0f);
    // A finite host against an infinite device gives an infinite difference, which exceeds every
    // bound and fails.
    EXPECT_LE(std::fabs(device - host), rtol * scale) << what << ": device " << device << ", host " << host;
}

// Component-wise check; the suffix names the failing axis in the message.
void expect_close(float3 device, float3 host, float rtol, const std::string& what) {
    expect_close(device.x, host.x, rtol, what + ".x");
    expect_close(device.y, host.y, rtol, what + ".y");
    expect_close(device.z, host.z, rtol, what + ".z");
}

// Deterministic inputs.
class Inputs {
public:
    // Each call builds a fresh distribution but draws from the shared engine. The order of calls
    // therefore fixes every input, and adding a draw early in a test shifts all later values in
    // it.
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine_); }
    // Rejection sampling inside the unit ball. It keeps only lengths in (0.1, 1] before dividing
    // by the length, so the result is a unit vector that never comes from a tiny vector.
    float3 direction() {
        for (;;) {
            const float3 v{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
            const float len = length(v);
            if (len > 0.1f && len <= 1.0f) return v * (1.0f / len);
        }
    }
    // Same draw as direction with z made non-negative, giving the upper hemisphere. z is zero only
    // when the draw was exactly zero.
    float3 upper_direction() {
        float3 d = direction();
        d.z = std::fabs(d.z);
        return d;
    }
    // Two 32-bit draws from mt19937; the first becomes the high half.
    std::uint64_t bits64() { return (std::uint64_t(engine_()) << 32) | engine_(); }

private:
    // A fixed seed makes every run repeatable. gtest builds a new fixture, and so a new engine,
    // for each test, so each test's inputs do not depend on which other tests ran.
    std::mt19937 engine_{2026};
};

class VulkanOpticsGlsl : public VulkanTest {
protected:
    // A Probe is created only when VulkanTest::SetUp left a context.
    void SetUp() override {
        VulkanTest::SetUp();
        if (context) probe = std::make_unique<Probe>(*context);
    }
    // The Probe is released before the base teardown because it holds a reference into the
    // context.
    void TearDown() override {
        probe.reset();
        VulkanTest::TearDown();
    }
    std::unique_ptr<Probe> probe;
    Inputs in;
};

TEST_F(VulkanOpticsGlsl, Pcg32DrawsTheSameBits) {
    std::vector<Words> cases;
    // Each seed is a pair of 64-bit values for state and sequence, split into four words low half
    // first. The fixed pairs cover zero, one and all bits set.
    const std::uint64_t seeds[][2] = {{0, 0}, {1, 1}, {~0ull, ~0ull}, {1000003ull * 16 + 4095, 7919ull * 16 + 1}};
    for (const auto& seed : seeds) {
        Words w;
        w.u(0, std::uint32_t(seed[0])), w.u(1, std::uint32_t(seed[0] >> 32));
        w.u(2, std::uint32_t(seed[1])), w.u(3, std::uint32_t(seed[1] >> 32));
        cases.push_back(w);
    }
    // Sixty more random seed pairs follow the fixed ones.
    for (int k = 0; k < 60; ++k) {
        const std::uint64_t state = in.bits64(), sequence = in.bits64();
        Words w;
        w.u(0, std::uint32_t(state)), w.u(1, std::uint32_t(state >> 32));
        w.u(2, std::uint32_t(sequence)), w.u(3, std::uint32_t(sequence >> 32));
        cases.push_back(w);
    }
    const std::vector<Words> device = probe->run(kPcg32, cases);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        // Reassembles the two 64-bit values from the words exactly as they were split, so host and
        // device start from the same seed.
        optics::Pcg32 rng = optics::pcg32_seed(cases[c].w[0] | std::uint64_t(cases[c].w[1]) << 32,
                                               cases[c].w[2] | std::uint64_t(cases[c].w[3]) << 32);
        // Words 0 to 7 are eight successive integers. Words 8 to 11 are four floats drawn after
        // them from the same generator, so the host must draw in that order.
        for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(device[c].w[k], optics::pcg32_next_uint(rng)) << c;
        // Floats are compared exactly, not by tolerance, because both sides compute them from
        // identical integer bits.
        for (std::size_t k = 8; k < 12; ++k) EXPECT_EQ(device[c].f(k), optics::pcg32_next_float(rng)) << c;
    }

    // Rounded to nearest: the largest outputs give exactly 1.0.
    std::vector<Words> outputs;
    // Boundary outputs for the integer-to-float mapping. The list ends with the largest 32-bit
    // value, whose result is required to be exactly 1.0 below.
    for (std::uint32_t bits : {0u, 1u, 0x7fffffffu, 0xffffff7fu, 0xffffff80u, 0xfffffffeu, 0xffffffffu}) {
        Words w;
        w.u(0, bits);
        outputs.push_back(w);
    }
    const std::vector<Words> floats = probe->run(kOutputToFloat, outputs);
    // Every output value must convert bit for bit the same on both sides.
    for (std::size_t c = 0; c < outputs.size(); ++c)
        EXPECT_EQ(floats[c].f(0), optics::pcg32_output_to_float(outputs[c].w[0])) << std::hex << outputs[c].w[0];
    // floats.back() answers 0xffffffff, the last entry in the list.
    EXPECT_EQ(floats.back().f(0), 1.0f);
}

TEST_F(VulkanOpticsGlsl, ShadingFrameAndRayOffset) {
    std::vector<Words> frames;
    std::vector<Words> offsets;
    for (int k = 0; k < 64; ++k) {
        Words w;
        // The first two normals are the z and x axes, fixed edge cases; the rest are random unit
        // vectors.
        w.v(0, k == 0 ? float3{0, 0, 1} : k == 1 ? float3{1, 0, 0} : in.direction());
        // A second vector, carried into and out of the frame by to_local and to_world.
        w.v(3, in.direction());
        frames.push_back(w);
        Words o;
        // Near the origin (fixed step) and far from it (steps in units in the last place).
        const float scale = k % 3 == 0 ? 0.01f : k % 3 == 1 ? 10.0f : 3000.0f;
        o.v(0, in.direction() * scale);
        o.v(3, in.direction());
        o.v(6, in.direction());
        offsets.push_back(o);
    }
    const std::vector<Words> device_frames = probe->run(kLocalFrame, frames);
    for (std::size_t c = 0; c < frames.size(); ++c) {
        const optics::ShadingFrame frame = optics::local_frame(frames[c].v(0));
        // Device layout: words 0-2 hold b, 3-5 t, 6-8 the local vector and 9-11 the world vector.
        expect_close(device_frames[c].v(0), frame.b, 1e-6f, "b");
        expect_close(device_frames[c].v(3), frame.t, 1e-6f, "t");
        expect_close(device_frames[c].v(6), optics::to_local(frame, frames[c].v(3)), 1e-6f, "to_local");
        expect_close(device_frames[c].v(9), optics::to_world(frame, frames[c].v(3)), 1e-6f, "to_world");
    }
    const std::vector<Words> device_offsets = probe->run(kOffsetRayOrigin, offsets);
    for (std::size_t c = 0; c < offsets.size(); ++c) {
        // Inputs were written as three float3 values at words 0, 3 and 6.
        const float3 p = offsets[c].v(0), n = offsets[c].v(3), dir = offsets[c].v(6);
        // The integer step is exact: same bits.
        const float3 lifted = optics::offset_ray_origin(p, n);
        const float3 toward = optics::offset_ray_origin_toward(p, n, dir);
        // A memcmp of 12 bytes compares the three floats bit for bit. Unlike expect_close, this
        // also separates +0 from -0. Words 0-2 hold the lifted origin and words 3-5 the one moved
        // toward dir.
        EXPECT_EQ(std::memcmp(&device_offsets[c].w[0], &lifted, 12), 0) << c;
        EXPECT_EQ(std::memcmp(&device_offsets[c].w[3], &toward, 12), 0) << c;
    }
}

// Hosek-Wilkie coefficients (10 per band) for 4 bands, the last band's zenith radiance 0,
// then a directional table (512 per band) for 4 bands.
std::vector<float> sky_params(Inputs& in) {
    // Layout: 4 bands of 10 coefficients fill indices 0-39, so the directional table starts at
    // index 40. That is why SkyRadiance uses table = 40.
    std::vector<float> params;
    for (int band = 0; band < 4; ++band) {
        const float p[10] = {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0.2f, -0.5f, 0.1f, 0.05f,
                             band == 3 ? 0.0f : 30.0f + 10.0f * band};
        params.insert(params.end(), p, p + 10);
    }
    // 2048 random table values in [5, 80), drawn after nothing else in this test, so their order
    // follows directly from the seed.
    for (int k = 0; k < 4 * 512; ++k) params.push_back(in.uniform(5.0f, 80.0f));
    return params;
}

TEST_F(VulkanOpticsGlsl, SkyRadiance) {
    const std::vector<float> params = sky_params(in);
    // Index of the directional table in params, just past the 4 x 10 Hosek-Wilkie coefficients.
    const int table = 40;
    std::vector<Words> hw;
    std::vector<Words> directional;
    std::vector<Words> lookup;
    // 128 cases; the first five are fixed edge directions and each later one is random.
    for (int k = 0; k < 128; ++k) {
        float3 dir = in.direction();
        if (k == 0) dir = {0, 0, 1};                     // zenith: rows 0 and 1, tz = 0
        if (k == 1) dir = {-1e-4f, -1.0f, 1e-3f};         // azimuth just below 360 degrees
        if (k == 2) dir = normalize(float3{0.3f, 0.2f, -0.5f}); // below the horizon
        if (k == 3) dir = {0.0f, -0.0f, 1.0f};            // zenith with a signed zero
        Words w;
        // Word 0 is the coefficient offset (0), words 1-3 the view direction, word 4 the band k %
        // 4 and words 5-7 a second direction. Case 4 puts that second direction below the horizon
        // (z = -0.8).
        w.i(0, 0), w.v(1, dir), w.i(4, k % 4), w.v(5, k == 4 ? float3{0.6f, 0, -0.8f} : in.upper_direction());
        hw.push_back(w);
        Words d;
        // Same direction and band as the Hosek-Wilkie case, but read from the table at offset 40.
        d.i(0, table), d.v(1, dir), d.i(4, k % 4);
        directional.push_back(d);
        Words s;
        // The first sky that is on wins: directional, Hosek-Wilkie, isotropic.
        s.i(0, k % 4 == 0 ? table : -1), s.i(1, k % 4 <= 1 ? 0 : -1), s.i(2, k % 4 <= 2 ? 100 : -1);
        // Words 3-5 are the second direction, 6-8 the view direction and 9 the band.
        s.v(3, in.upper_direction()), s.v(6, dir), s.i(9, k % 4);
        lookup.push_back(s);
    }
    // The sky parameters go in the spectral buffer, which is the third binding.
    const std::vector<Words> device_hw = probe->run(kHosekWilkie, hw, params);
    const std::vector<Words> device_directional = probe->run(kDirectionalSky, directional, params);
    const std::vector<Words> device_lookup = probe->run(kSkyRadiance, lookup, params);
    // exp and the inverse cosine carry a few units in the last place, and the random table's
    // jumps of up to 75 between rows turn one unit of a zenith angle into 1e-5 of the radiance.
    const float rtol = 1e-5f;
    // The three device runs share case indices, so one loop checks all of them.
    for (std::size_t c = 0; c < hw.size(); ++c) {
        expect_close(device_hw[c].f(0),
                     optics::eval_hw_sky(params.data(), 0, hw[c].v(1), int(hw[c].w[4]), hw[c].v(5)), rtol,
                     "hw " + std::to_string(c));
        expect_close(device_directional[c].f(0),
                     optics::eval_directional_sky(params.data(), table, directional[c].v(1), int(directional[c].w[4])),
                     rtol, "directional " + std::to_string(c));
        const Words& s = lookup[c];
        // Built from the same words the device read, so both sides see identical offsets, switches
        // and direction.
        const optics::SkyLookup sky{params.data(), std::int32_t(s.w[0]), std::int32_t(s.w[1]), std::int32_t(s.w[2]),
                                    s.v(3)};
        expect_close(device_lookup[c].f(0), optics::sky_radiance(sky, s.v(6), int(s.w[9])), rtol,
                     "lookup " + std::to_string(c));
        // Word 1 is the device's any() flag. For k % 4 == 3 every source is -1, so both sides must
        // give 0.
        EXPECT_EQ(device_lookup[c].w[1], sky.any() ? 1u : 0u);
    }
    EXPECT_EQ(device_hw[3].f(0), 0.0f); // band 3: zenith radiance 0
}

TEST_F(VulkanOpticsGlsl, ScatteringAndItsSampling) {
    // params is laid out [row][band] with 3 bands, so row r of band b is at r * 3 + b.
    const int bands = 3;
    std::vector<float> params;
    // Four rows of three bands, 12 values in [0.05, 0.9).
    for (int k = 0; k < 4 * bands; ++k) params.push_back(in.uniform(0.05f, 0.9f));
    // Band 0 of rows 1, 2 and 3 sits at indices 3, 6 and 9.
    params[1 * bands + 0] = 1.0f, params[2 * bands + 0] = 0.0f, params[3 * bands + 0] = 1.0f; // RPV band 0: rho0
    // The material types under test; types[k % 4] picks them in turn.
    const int types[] = {0, 1, 13, 5};
    std::vector<Words> evals;
    // Each case sets the type from k % 4, the band from (k / 4) % 3 and the two flags from bits 3
    // and 4 of k. Every sixteenth case puts both directions above the surface, and case 7 has a
    // NaN wo.
    for (int k = 0; k < 256; ++k) {
        Words w;
        float3 wo = in.direction(), wi = in.direction();
        if (k % 16 == 0) wo.z = std::fabs(wo.z), wi.z = std::fabs(wi.z); // both above the surface
        if (k == 7) wo = {NAN, 0, 1};
        w.i(0, types[k % 4]), w.i(1, 0), w.i(2, (k / 4) % bands), w.v(3, wo), w.v(6, wi), w.i(9, bands);
        w.u(10, (k / 8) % 2), w.u(11, (k / 16) % 2);
        evals.push_back(w);
    }
    const std::vector<Words> device_evals = probe->run(kEvalBsdf, evals, params);
    for (std::size_t c = 0; c < evals.size(); ++c) {
        const Words& w = evals[c];
        // The host gets material offset 0, matching word 1, and the flags as bools.
        const float host = optics::eval_bsdf(static_cast<MaterialType>(std::int32_t(w.w[0])), 0, int(w.w[2]), w.v(3),
                                             w.v(6), params.data(), bands, w.w[10] != 0, w.w[11] != 0);
        // pow of the RPV Minnaert factor carries a few units in the last place more.
        expect_close(device_evals[c].f(0), host, 4e-6f, "eval_bsdf case " + std::to_string(c));
    }

    std::vector<Words> samples;
    for (int k = 0; k < 256; ++k) {
        Words w;
        // k % 8 == 2 implies k % 4 == 2, so the zero-weight cases are always type 13.
        const bool no_weights = k % 8 == 2;
        w.i(0, types[k % 4]), w.f(1, no_weights ? 0.0f : in.uniform(0, 1)), w.f(2, no_weights ? 0.0f : in.uniform(0, 1));
        // Three uniform numbers in [0, 1) drive the sample.
        w.v(3, {in.uniform(0, 1), in.uniform(0, 1), in.uniform(0, 1)});
        samples.push_back(w);
    }
    const std::vector<Words> device_samples = probe->run(kSampleBsdf, samples);
    for (std::size_t c = 0; c < samples.size(); ++c) {
        // Only the type and the first two scalar parameters are set, mirroring the three inputs
        // the device reads.
        MaterialData material;
        material.type = static_cast<MaterialType>(std::int32_t(samples[c].w[0]));
        material.scalar_params[0] = samples[c].f(1);
        material.scalar_params[1] = samples[c].f(2);
        const float3 u3 = samples[c].v(3);
        const float u[3] = {u3.x, u3.y, u3.z};
        float3 wi;
        float pdf = 0.0f;
        // sample_bsdf returns a value and also writes wi and pdf through references.
        const float returned = optics::sample_bsdf(material, u, wi, pdf);
        expect_close(device_samples[c].v(0), wi, 2e-6f, "sample_bsdf wi " + std::to_string(c));
        expect_close(device_samples[c].f(3), pdf, 2e-6f, "sample_bsdf pdf " + std::to_string(c));
        // Device words 3 and 4 are its written pdf and its return value; they must agree, just as
        // the host's returned value must equal its pdf.
        EXPECT_EQ(device_samples[c].f(4), device_samples[c].f(3));
        EXPECT_EQ(returned, pdf);
    }

    std::vector<Words> rows;
    // Adds type 2 and -1 to the evaluated types to check the row rules outside them.
    for (int type : {0, 1, 2, 5, 13, -1}) {
        Words w;
        w.i(0, type);
        rows.push_back(w);
    }
    const std::vector<Words> device_rows = probe->run(kMaterialRules, rows);
    for (std::size_t c = 0; c < rows.size(); ++c) {
        const auto type = static_cast<MaterialType>(std::int32_t(rows[c].w[0]));
        const Words& d = device_rows[c];
        // Device layout: word 0 row count, 1 transmits, 2 and 3 reflected row for false and true,
        // 4 transmitted row.
        EXPECT_EQ(int(d.w[0]), optics::material_row_count(type)) << "type " << int(type);
        EXPECT_EQ(d.w[1], optics::transmits(type) ? 1u : 0u) << "type " << int(type);
        EXPECT_EQ(int(d.w[2]), optics::reflected_row(type, false)) << "type " << int(type);
        EXPECT_EQ(int(d.w[3]), optics::reflected_row(type, true)) << "type " << int(type);
        EXPECT_EQ(int(d.w[4]), optics::transmitted_row(type)) << "type " << int(type);
    }

    // Every sign of wo and wi (0 included), either face and mode, for each type; rows whose
    // emissivity and transmittance pass 1 in band 1, so that a thermal side reflects nothing.
    constexpr int kRowBands = 2;
    // Three rows of two bands.
    const std::vector<float> lobe_rows = {0.3f, 0.9f, 0.2f, 0.6f, 0.1f, 0.4f}; // [row][band]
    // row_of(b) gives a reader of band b by row, capturing b by value; row_of(1)(2) reads
    // lobe_rows[2 * 2 + 1] = 0.4.
    auto row_of = [&](int band) { return [&, band](int r) { return lobe_rows[std::size_t(r * kRowBands + band)]; }; };
    std::vector<Words> lobes;
    // 4 types x 3 wo_z x 3 wi_z x 8 flags = 288 cases.
    for (int type : {0, 1, 13, 5})
        for (float wo_z : {-0.5f, 0.0f, 0.7f})
            for (float wi_z : {-0.3f, 0.0f, 0.9f})
                for (std::uint32_t flags = 0; flags < 8; ++flags) {
                    Words w;
                    // Flag bit 0 goes to word 3 (the face), bit 2 to word 4 (the band, 0 or 1) and
                    // bit 1 to word 5 (the mode).
                    w.i(0, type), w.f(1, wo_z), w.f(2, wi_z), w.u(3, flags & 1u), w.i(4, int(flags >> 2));
                    // Words 7 and 8 are two uniform inputs for thermal_reflectance.
                    w.u(5, (flags >> 1) & 1u), w.i(6, kRowBands), w.f(7, in.uniform(0, 1)), w.f(8, in.uniform(0, 1));
                    lobes.push_back(w);
                }
    // lobe_rows is the spectral buffer here, so the device reads the same rows.
    const std::vector<Words> device_lobes = probe->run(kLambertianLobes, lobes, lobe_rows);
    for (std::size_t c = 0; c < lobes.size(); ++c) {
        const Words& w = lobes[c];
        const auto type = static_cast<MaterialType>(std::int32_t(w.w[0]));
        EXPECT_EQ(device_lobes[c].w[0], optics::is_lambertian(type) ? 1u : 0u) << "case " << c;
        const int r = optics::lambertian_row(type, w.f(1), w.f(2), w.w[3] != 0);
        EXPECT_EQ(int(device_lobes[c].w[1]), r) << "case " << c;
        // A negative row means no Lambertian row applies, and then the value is not compared.
        if (r >= 0)
            expect_close(device_lobes[c].f(2), optics::lambertian_value(type, r, row_of(int(w.w[4])), w.w[5] != 0),
                         1e-7f, "lambertian_value case " + std::to_string(c));
        expect_close(device_lobes[c].f(3), optics::thermal_reflectance(w.f(7), w.f(8)), 1e-7f,
                     "thermal_reflectance case " + std::to_string(c));
    }
}

TEST_F(VulkanOpticsGlsl, TileWallsAreCrossedAsOnTheCpu) {
    // Three repetitions of a 10 by 8 tile.
    const optics::PeriodicTile tile{3, 10.0f, 8.0f};
    // Every tile case puts repetitions, size_x and size_y in words 0-2.
    auto tile_words = [&](Words& w, const optics::PeriodicTile& t) { w.i(0, t.repetitions), w.f(1, t.size_x), w.f(2, t.size_y); };
    // Fixed origins: inside, on each x wall, outside on either side, on the y = 8 wall, NaN, high
    // above, and far outside.
    std::vector<float3> origins = {{5, 4, 1},  {0, 4, 1},   {10, 4, 1},   {-3.5f, 4, 1}, {12, -1, 1},
                                   {5, 8, 1},  {10, 8, 2},  {NAN, 4, 1},  {5, 4, 20},    {25, 17, 3}};
    std::vector<float3> directions = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, normalize(float3{1, 0.8f, 0.1f}),
                                      normalize(float3{-0.3f, 0.9f, -0.2f})};
    // Random origins reach 2 past the tile in x and y.
    for (int k = 0; k < 40; ++k) origins.push_back({in.uniform(-2, 12), in.uniform(-2, 10), in.uniform(0, 5)});
    for (int k = 0; k < 12; ++k) directions.push_back(in.direction());
    // Nearly level: climbs below half a float step of the height, which only the carry keeps.
    directions.push_back({1, 0, 4.37e-8f});
    directions.push_back({0, -1, -2e-8f});
    directions.push_back({0.6f, 0.8f, 1e-7f});
    // A corner: x and y walls at the same distance.
    origins.push_back({6, 4, 1});
    directions.push_back(normalize(float3{1, 1, 0}));

    std::vector<Words> crossings;
    std::vector<Words> continued;
    std::vector<Words> shadows;
    std::vector<Words> wraps;
    for (std::size_t o = 0; o < origins.size(); ++o) {
        for (std::size_t d = 0; d < directions.size(); ++d) {
            // The last origin is paired only with the last direction, so the corner contributes
            // exactly one case.
            if (o + 1 == origins.size() && d + 1 != directions.size()) continue;
            Words w;
            tile_words(w, tile), w.v(3, origins[o]), w.v(6, directions[d]);
            crossings.push_back(w);
            Words c;
            // Pairs with (o + d) % 5 == 0 use a tile with zero repetitions.
            tile_words(c, (o + d) % 5 == 0 ? optics::PeriodicTile{0, 10.0f, 8.0f} : tile);
            // The host reads word 3 as the second member and word 11 as the first member of the
            // pair it passes. Word 10 is the starting re-entry count, 0 to 3.
            c.f(3, 4.5f), c.v(4, origins[o]), c.v(7, directions[d]), c.i(10, int((o + d) % 4));
            // The first member cycles -infinity, 0.5 and 1.5 with (o + d) % 3.
            c.f(11, (o + d) % 3 == 0 ? -INFINITY : (o + d) % 3 == 1 ? 0.5f : 1.5f);
            // The starting height carry cycles with (o + d) % 4: 5e-8, -2.9e-8 or zero.
            c.f(12, (o + d) % 4 == 1 ? 5e-8f : (o + d) % 4 == 2 ? -2.9e-8f : 0.0f);
            continued.push_back(c);
            Words s;
            // Word 9 is the ray's far limit: 4.5 for odd direction indices and infinity for even
            // ones.
            tile_words(s, tile), s.v(3, origins[o]), s.v(6, directions[d]), s.f(9, d % 2 ? 4.5f : INFINITY);
            shadows.push_back(s);
        }
        // Heights climbed by less than half a float step, by much more, and from an infinite one.
        const float heights[] = {0.75f, 64.0f, -3.0f, 1e-3f, INFINITY}, rises[] = {2e-8f, -4.37e-8f, 1e-6f, 0.5f, 0.0f},
                    carries[] = {0.0f, 2.9e-8f, -1e-8f};
        Words v;
        // Word 1 is the tile size 10. The coordinate spreads origins.x over a wider range around
        // it, and origin 7 is NaN.
        v.f(0, o == 7 ? NAN : origins[o].x * 3.7f - 20.0f), v.f(1, 10.0f);
        // The height cycles with o % 5, the rise with (o / 5) % 5 and the carry with o % 3.
        v.f(2, heights[o % 5]), v.f(3, rises[(o / 5) % 5]), v.f(4, carries[o % 3]);
        wraps.push_back(v);
    }
    const std::vector<Words> device_crossings = probe->run(kCrossTileWall, crossings);
    const std::vector<Words> device_continued = probe->run(kContinueMissedRay, continued);
    const std::vector<Words> device_shadows = probe->run(kSunOccluded, shadows);
    const std::vector<Words> device_wraps = probe->run(kWrapIntoTile, wraps);

    for (std::size_t c = 0; c < crossings.size(); ++c) {
        float3 origin = crossings[c].v(3);
        float t = 0.0f;
        const bool crossed = optics::cross_tile_wall(tile, origin, crossings[c].v(6), t);
        // ASSERT ends the test on the first mismatch, since the origin and t compared next only
        // have meaning when both sides crossed.
        ASSERT_EQ(device_crossings[c].w[0], crossed ? 1u : 0u) << "cross_tile_wall case " << c;
        // When no wall is crossed, origin and t are not compared.
        if (!crossed) continue;
        expect_close(device_crossings[c].v(1), origin, 1e-6f, "cross_tile_wall origin " + std::to_string(c));
        expect_close(device_crossings[c].f(4), t, 1e-6f, "cross_tile_wall t " + std::to_string(c));
    }
    for (std::size_t c = 0; c < continued.size(); ++c) {
        const Words& w = continued[c];
        // The tile is rebuilt from the words, so zero-repetition cases reach the host too.
        const optics::PeriodicTile t{std::int32_t(w.w[0]), w.f(1), w.f(2)};
        float3 origin = w.v(4);
        int reentries = std::int32_t(w.w[10]);
        float height_carry = w.f(12);
        float travelled = 0.0f;
        // The host updates origin, height_carry, reentries and travelled in place, matching the
        // device's outputs.
        const bool going_on =
            optics::continue_missed_ray(t, {w.f(11), w.f(3)}, origin, w.v(7), height_carry, reentries, travelled);
        ASSERT_EQ(device_continued[c].w[0], going_on ? 1u : 0u) << "continue_missed_ray case " << c;
        // Device layout: word 0 going on, 1-3 origin, 4 re-entries, 5 travelled, 6 carry.
        EXPECT_EQ(std::int32_t(device_continued[c].w[4]), reentries) << c;
        expect_close(device_continued[c].v(1), origin, 1e-6f, "continue_missed_ray origin " + std::to_string(c));
        expect_close(device_continued[c].f(5), travelled, 1e-6f, "continue_missed_ray travelled " + std::to_string(c));
        expect_close(device_continued[c].f(6), height_carry, 1e-6f, "continue_missed_ray carry " + std::to_string(c));
    }
    // The same occluder on both sides: a sphere of radius 1.5 at (5, 5, 3).
    auto occluded = [](float3 origin, float3 dir, float t_min, float t_max) {
        // A ray-sphere test using the half-b form: the discriminant is b^2 - a c, and the roots
        // are (-b -/+ sqrt) / a.
        const float3 oc = origin - float3{5.0f, 5.0f, 3.0f};
        const float a = dot(dir, dir), b = dot(oc, dir), c = dot(oc, oc) - 1.5f * 1.5f;
        const float discriminant = b * b - a * c;
        if (discriminant < 0.0f) return false;
        const float root = std::sqrt(discriminant);
        const float near = (-b - root) / a, far = (-b + root) / a;
        // Either root inside [t_min, t_max] counts, so a ray starting inside the sphere is
        // occluded through its far root.
        return (near >= t_min && near <= t_max) || (far >= t_min && far <= t_max);
    };
    // Counts the host cases that report an occluded sun.
    int hidden = 0;
    for (std::size_t c = 0; c < shadows.size(); ++c) {
        const Words& w = shadows[c];
        const bool host = optics::sun_occluded_periodic(occluded, tile, w.v(3), w.v(6), w.f(9));
        EXPECT_EQ(device_shadows[c].w[0], host ? 1u : 0u) << "sun_occluded_periodic case " << c;
        hidden += host;
    }
    EXPECT_GT(hidden, 20); // the table reaches the occluder through the walls, not only directly
    for (std::size_t c = 0; c < wraps.size(); ++c) {
        // Word 1 is the tile size, 10.
        expect_close(device_wraps[c].f(0), optics::wrap_into_tile(wraps[c].f(0), wraps[c].f(1)), 1e-6f,
                     "wrap_into_tile " + std::to_string(c));
        float carry = wraps[c].f(4);
        // Bit for bit: the carry is a float step's rounding, which any reordering would lose.
        EXPECT_EQ(device_wraps[c].f(1), optics::climbed_height(wraps[c].f(2), wraps[c].f(3), carry)) << c;
        // climbed_height updates carry in place; the device returns the new carry in word 2, which
        // must match bit for bit.
        EXPECT_EQ(device_wraps[c].f(2), carry) << "climbed_height carry " << c;
    }
}

TEST_F(VulkanOpticsGlsl, TerrainFollowingStartsAsOnTheCpu) {
    // Straight down, straight up, nearly level and exactly level, then 12 random directions.
    std::vector<float3> directions = {{0, 0, -1}, {0, 0, 1}, normalize(float3{1, 0, -1e-6f}), {1, 0, 0}};
    for (int k = 0; k < 12; ++k) directions.push_back(in.direction());
    std::vector<Words> cases;
    // 5 tops x 16 directions = 80 cases, including a NaN and an infinite top.
    for (const float top : {7.0f, 2.0f, 6010.0f, NAN, INFINITY}) {
        for (const float3& d : directions) {
            Words w;
            // Origins lie in a 100 by 100 area, with z in [0, 7).
            w.v(0, {in.uniform(-50, 50), in.uniform(-50, 50), in.uniform(0, 7)}), w.v(3, d), w.f(6, top);
            cases.push_back(w);
        }
    }
    const std::vector<Words> device = probe->run(kTerrainFollowingOrigin, cases);
    for (std::size_t c = 0; c < cases.size(); ++c)
        expect_close(device[c].v(0), optics::terrain_following_origin(cases[c].v(0), cases[c].v(3), cases[c].f(6)),
                     1e-6f, "terrain_following_origin " + std::to_string(c));
}

// The faces' normals on the device: short vectors take the fallback, NaN stays NaN.
TEST_F(VulkanOpticsGlsl, NormalizedOrAsOnTheCpu) {
    // A 3-4-5 vector, zero, two tiny vectors and one with a NaN component; every case uses (0, 0,
    // 1) as the fallback.
    std::vector<float3> vectors = {{3, 4, 0}, {0, 0, 0}, {1e-21f, 0, 0}, {0, 1e-15f, 0}, {NAN, 1, 0}};
    for (int k = 0; k < 10; ++k) vectors.push_back(in.direction() * in.uniform(1e-3f, 1e3f));
    std::vector<Words> cases;
    for (const float3& v : vectors) {
        Words w;
        w.v(0, v), w.v(3, {0, 0, 1});
        cases.push_back(w);
    }
    const std::vector<Words> device = probe->run(kNormalizedOr, cases);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const float3 host = normalized_or(cases[c].v(0), cases[c].v(3));
        // Only x is tested for NaN. A NaN result needs a NaN on the device, and other results are
        // compared with tolerance.
        if (std::isnan(host.x)) {
            EXPECT_TRUE(std::isnan(device[c].v(0).x)) << c;
            continue;
        }
        expect_close(device[c].v(0), host, 1e-6f, "normalized_or " + std::to_string(c));
    }
    // Cases 1 and 2 are the zero vector and 1e-21 along x, and both must give the fallback's z of
    // 1.
    EXPECT_EQ(device[1].v(0).z, 1.0f);
    EXPECT_EQ(device[2].v(0).z, 1.0f);
}

// The RPV lobe at and below the horizon, in the hot spot and with a NaN direction, and the
// cosine-weighted directions at the ends of their draws.
TEST_F(VulkanOpticsGlsl, RpvLobeAndCosineDirections) {
    std::vector<Words> cases;
    for (int k = 0; k < 64; ++k) {
        float3 wo = in.upper_direction(), wi = in.upper_direction();
        if (k == 0) wi = wo;                      // the hot spot
        if (k == 1) wo = {1, 0, 0};               // grazing
        if (k == 2) wi = {0.6f, 0, -0.8f};        // below
        if (k == 3) wo = {0, 0, 1}, wi = {0, 0, 1}; // both at the zenith
        if (k == 4) wo = {NAN, 0, 1};
        Words w;
        // Words 0-3 are four RPV parameters drawn from their ranges; wo is written to words 4-6
        // and wi to 7-9.
        w.f(0, in.uniform(0.01f, 0.3f)), w.f(1, in.uniform(0.3f, 1.2f)), w.f(2, in.uniform(-0.5f, 0.5f));
        w.f(3, in.uniform(-1, 1)), w.v(4, wo), w.v(7, wi);
        // Accepted rows at their edges: Theta a float step inside -1 and 1 in the hot spot at the
        // zenith and beside it, k -20 at grazing (a Minnaert factor past the float range), and
        // with it rho_c 2, whose hot-spot factor is 0 in the hot spot.
        const float theta_max = std::nextafter(1.0f, 0.0f);
        const float3 grazing{0.9998f, 0.0f, 0.02f};
        // Cases 5 to 8 fix word 0 at 0.1 before their own overrides.
        if (k >= 5 && k <= 8) w.f(0, 0.1f);
        if (k == 5) w.f(2, -theta_max), w.v(4, {0, 0, 1}), w.v(7, {0, 0, 1});
        if (k == 6) w.f(2, theta_max), w.v(4, {0, 0, 1}), w.v(7, {0, 0, 1});
        if (k == 7) w.f(1, -20.0f), w.f(3, 1.0f), w.v(4, grazing), w.v(7, grazing);
        if (k == 8) w.f(1, -20.0f), w.f(3, 2.0f), w.v(4, grazing), w.v(7, grazing);
        // For k = 0 to 3 the two draws are (0, 0), (1, 0), (0, 1) and (1, 1), the corners of the
        // unit square; later cases are random.
        w.f(10, k < 4 ? float(k % 2) : in.uniform(0, 1)), w.f(11, k < 4 ? float(k / 2) : in.uniform(0, 1));
        cases.push_back(w);
    }
    const std::vector<Words> device = probe->run(kRpvAndCosineDirection, cases);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Words& w = cases[c];
        // Device layout: word 0 eval_rpv, words 1-3 the cosine direction, word 4 the hot-spot
        // factor.
        expect_close(device[c].f(0), optics::detail::eval_rpv(w.f(0), w.f(1), w.f(2), w.f(3), w.v(4), w.v(7)), 4e-6f,
                     "eval_rpv " + std::to_string(c));
        expect_close(device[c].v(1), optics::detail::cosine_direction(w.f(10), w.f(11)), 2e-6f,
                     "cosine_direction " + std::to_string(c));
        expect_close(device[c].f(4), optics::detail::rpv_hot_spot(w.f(3), w.v(4), w.v(7)), 4e-6f,
                     "rpv_hot_spot " + std::to_string(c));
    }
    // Both at the zenith G is 0, and the hot-spot factor 2 - rho_c.
    for (const std::size_t c : {std::size_t(3), std::size_t(5), std::size_t(6)})
        expect_close(device[c].f(4), 2.0f - cases[c].f(3), 4e-6f, "the hot spot " + std::to_string(c));
    // Case 2 has wi below the surface, and the device must give exactly zero.
    EXPECT_EQ(device[2].f(0), 0.0f);
    // The edge rows must stay finite and non-negative on the host.
    for (std::size_t c = 5; c <= 8; ++c) {
        const float host = optics::detail::eval_rpv(cases[c].f(0), cases[c].f(1), cases[c].f(2), cases[c].f(3),
                                                   cases[c].v(4), cases[c].v(7));
        EXPECT_TRUE(std::isfinite(host) && host >= 0.0f) << c << ": " << host;
    }
    EXPECT_GT(device[5].f(0), 1e13f); // rho0 (1 + T) / (1 - T)^2 (2 - rho_c) / pi, above 0.1 * 5.6e14 / pi
    // Case 7 must give exactly the largest factor times 1 / pi.
    EXPECT_EQ(device[7].f(0), optics::detail::kRpvLargestFactor * kInvPi);
    // Case 8, with rho_c 2 in the hot spot, must give exactly zero.
    EXPECT_EQ(device[8].f(0), 0.0f);
}

// The steps of a tile crossing: coordinates on either wall, beside the tile, directions along the
// walls (within kParallel), a corner, NaN, and tiles that do not repeat.
// The camera and flux records carry the repetition count as a float; back in an int it stays
// within the int's range, where converting 2^31 or more would be undefined.
TEST_F(VulkanOpticsGlsl, RepetitionCountsSentAsFloatsComeBackInRange) {
    // 2^24 is exact in a float. float(INT32_MAX) rounds up to 2^31, beyond the int range, and like
    // 1e30 must come back as 2147483520, the largest float below 2^31. A negative count gives 0.
    const std::pair<float, std::int32_t> cases[] = {
        {0.0f, 0},       {3.0f, 3}, {-5.0f, 0}, {16777216.0f, 16777216}, {float(INT32_MAX), 2147483520},
        {1e30f, 2147483520}, {2147483520.0f, 2147483520}};
    std::vector<Words> words;
    for (const auto& [count, expected] : cases) {
        Words w;
        w.f(0, count);
        words.push_back(w);
    }
    const std::vector<Words> device = probe->run(kRepetitionsFromFloat, words);
    for (std::size_t c = 0; c < std::size(cases); ++c)
        EXPECT_EQ(std::int32_t(device[c].w[0]), cases[c].second) << "count " << cases[c].first;
}

TEST_F(VulkanOpticsGlsl, TileStepsAsOnTheCpu) {
    // A repeating tile, zero repetitions, a zero width and a negative height.
    const optics::PeriodicTile tiles[] = {{3, 10, 8}, {0, 10, 8}, {2, 0, 8}, {1, 10, -1}};
    const float os[] = {0.0f, 10.0f, 5.0f, -0.0f, -3.5f, 13.0f, 1e-7f, 9.9999995f, NAN};
    const float ds[] = {1.0f, -1.0f, 0.3f, 1e-8f, -1e-8f, 2e-8f, 0.0f, -0.0f, NAN};
    std::vector<Words> cases;
    // 9 coordinates x 9 directions x 2 flags = 162 cases. The tile follows i % 4, the coordinate i
    // % 9, the direction (i / 9) % 9 and word 6 is i / 81.
    for (std::size_t i = 0; i < std::size(os) * std::size(ds) * 2; ++i) {
        const optics::PeriodicTile& tile = tiles[i % std::size(tiles)];
        Words w;
        w.i(0, tile.repetitions), w.f(1, tile.size_x), w.f(2, tile.size_y);
        w.f(3, os[i % std::size(os)]), w.f(4, ds[(i / std::size(os)) % std::size(ds)]), w.f(5, 10.0f);
        w.u(6, std::uint32_t(i / (std::size(os) * std::size(ds))));
        // Origin z cycles 4.5, 4, -0.5 and NaN with i % 4.
        w.v(7, {1, 2, i % 4 == 0 ? 4.5f : i % 4 == 1 ? 4.0f : i % 4 == 2 ? -0.5f : NAN});
        // Direction z is -0 when i % 4 == 0, and otherwise 0.8, 0.4, 0, -0.4 or -0.8 by i % 5.
        w.v(10, {0, 0.6f, i % 4 == 0 ? -0.0f : 0.8f - 0.4f * float(i % 5)});
        // The host reads words 14 and 13 as the two members of its height pair: -0.5 or 0 with i %
        // 3, and 4.
        w.f(13, 4.0f), w.f(14, i % 3 == 0 ? -0.5f : 0.0f);
        cases.push_back(w);
    }
    // Level tracks: on and off the wall re-entered through, and either side of the crossing bound
    // of a 10 x 8 tile, (10 + 8) / 1e-4 + 3.
    const float3 level_origins[] = {{0, 3, 1}, {10, 3, 1}, {4, 0, 1}, {4, 8, 1}, {4, 3, 1}};
    const float3 level_directions[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {1e-9f, -1, 0},
                                       normalize(float3{1, 0.7f, 0}), normalize(float3{-0.2f, 1, 1e-9f})};
    // Re-entry counts of zero, just below and at the bound 180003.
    const int level_reentries[] = {0, 180002, 180003};
    const std::size_t first_level = cases.size();
    std::vector<bool> level_expected;
    for (const float3& origin : level_origins)
        for (const float3& direction : level_directions)
            for (int reentries : level_reentries) {
                Words w;
                w.i(0, tiles[0].repetitions), w.f(1, tiles[0].size_x), w.f(2, tiles[0].size_y);
                w.v(7, origin), w.v(10, direction), w.i(15, reentries);
                cases.push_back(w);
                // An axis-aligned track counts as retraced only when it starts on the wall it
                // re-enters through: +x enters at 0, -x at 10, +y at 0 and -y at 8. For example,
                // (0, 3, 1) along +x is retraced at every count. An oblique track is retraced only
                // once the count reaches 180003.
                const bool along_x = std::fabs(direction.y) < 1e-8f, along_y = std::fabs(direction.x) < 1e-8f;
                const float entry_wall = along_x ? (direction.x > 0 ? 0.0f : 10.0f) : (direction.y > 0 ? 0.0f : 8.0f);
                level_expected.push_back(along_x || along_y ? (along_x ? origin.x : origin.y) == entry_wall
                                                            : reentries >= 180003);
            }
    const std::vector<Words> device = probe->run(kTileSteps, cases);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Words& w = cases[c];
        const std::string where = "case " + std::to_string(c);
        float t = 0.0f;
        // Device layout: 0 periodic, 1 wall ahead, 2 t, 3 beside, 4 after crossing, 5 beyond
        // heights, 6 retraced, 7 bound.
        EXPECT_EQ(device[c].w[0], optics::tile_is_periodic({std::int32_t(w.w[0]), w.f(1), w.f(2)}) ? 1u : 0u) << where;
        EXPECT_EQ(device[c].w[1], optics::detail::wall_ahead(w.f(3), w.f(4), w.f(5), t) ? 1u : 0u) << where;
        // t starts at 0 and is compared even when no wall is ahead, so both sides must leave it
        // alike.
        expect_close(device[c].f(2), t, 1e-6f, "wall_ahead t, " + where);
        EXPECT_EQ(device[c].w[3], optics::detail::beside(w.f(3), w.f(5)) ? 1u : 0u) << where;
        expect_close(device[c].f(4), optics::detail::after_crossing(w.f(3), w.f(4), w.f(5), w.w[6] != 0), 1e-6f,
                     "after_crossing, " + where);
        EXPECT_EQ(device[c].w[5], optics::beyond_scene_heights(w.v(7), w.v(10), {w.f(14), w.f(13)}) ? 1u : 0u) << where;
        const bool retraced =
            optics::level_track_retraced({std::int32_t(w.w[0]), w.f(1), w.f(2)}, w.v(7), w.v(10), std::int32_t(w.w[15]));
        EXPECT_EQ(device[c].w[6], retraced ? 1u : 0u) << where;
        // The crossing bound must agree exactly.
        EXPECT_EQ(device[c].f(7), optics::tile_crossing_bound({std::int32_t(w.w[0]), w.f(1), w.f(2)})) << where;
        // Only the level tracks have hand-derived expectations.
        if (c >= first_level) EXPECT_EQ(retraced, level_expected[c - first_level]) << where;
    }
}

// offset_component's two steps bit for bit (near the origin, far from it, a normal beyond 2 and
// a non-finite one), the spectral indices, and the limits of a traceable ray.
TEST_F(VulkanOpticsGlsl, OffsetsIndicesAndRayLimits) {
    const float ps[] = {0.0f, 0.03125f, 0.0312f, -0.5f, 100.0f, -3000.0f, 1e30f, NAN};
    const float ns[] = {1.0f, -1.0f, 0.5f, 1.0000001f, 2.5f, -1e-3f, NAN, INFINITY};
    const float coordinates[] = {0.0f, 1e10f, -1e10f, 1.0000001e10f, INFINITY, NAN, -3.0f};
    const float intervals[][2] = {{0, INFINITY}, {-0.0f, 1}, {-1e-30f, 1}, {1, 0.5f}, {NAN, 1}, {0, NAN}, {2, 2}};
    std::vector<Words> offsets;
    std::vector<Words> limits;
    // 8 x 8 = 64 cases: p follows i % 8 and n follows i / 8.
    for (std::size_t i = 0; i < std::size(ps) * std::size(ns); ++i) {
        Words w;
        w.f(0, ps[i % std::size(ps)]), w.f(1, ns[i / std::size(ps)]);
        // Index inputs: for i = 30 the offset is 1110 % 1000 = 110, the row 2, the bands 3 and the
        // band 0.
        w.i(2, std::int32_t(i * 37 % 1000)), w.i(3, int(i % 4)), w.i(4, 3), w.i(5, int(i % 3));
        // Words 6 and 7 are the table row and column, and word 8 the Hosek-Wilkie coefficient
        // index.
        w.i(6, int(i % 16)), w.i(7, int(i % 32)), w.i(8, int(i % 10));
        offsets.push_back(w);
        Words r;
        // x and z take coordinates[i % 7] and coordinates[(i / 7) % 7], and the direction's y
        // takes coordinates[(i + 3) % 7].
        r.v(0, {coordinates[i % 7], 1, coordinates[(i / 7) % 7]}), r.v(3, {0, coordinates[(i + 3) % 7], 1});
        // The intervals cycle with i % 7, including reversed, NaN and empty ones.
        r.f(6, intervals[i % 7][0]), r.f(7, intervals[i % 7][1]);
        limits.push_back(r);
    }
    const std::vector<Words> device = probe->run(kOffsetAndIndices, offsets);
    for (std::size_t c = 0; c < offsets.size(); ++c) {
        const Words& w = offsets[c];
        const float host = optics::detail::offset_component(w.f(0), w.f(1));
        // A NaN host result accepts any NaN whatever its bits; every other result must match bit
        // for bit.
        if (std::isnan(host))
            EXPECT_TRUE(std::isnan(device[c].f(0))) << c;
        else
            EXPECT_EQ(device[c].w[0], std::bit_cast<std::uint32_t>(host)) << "offset_component case " << c;
        const int offset = std::int32_t(w.w[2]), row = std::int32_t(w.w[3]), bands = std::int32_t(w.w[4]);
        const int band = std::int32_t(w.w[5]);
        // The indices are compared as uint32, so a negative index must wrap the same way on both
        // sides.
        EXPECT_EQ(device[c].w[1], std::uint32_t(spectral::material_index(offset, row, bands, band))) << c;
        EXPECT_EQ(device[c].w[2], std::uint32_t(spectral::band_index(offset, band))) << c;
        const int row_z = std::int32_t(w.w[6]), column = std::int32_t(w.w[7]);
        EXPECT_EQ(device[c].w[3], std::uint32_t(spectral::directional_sky_index(offset, band, row_z, column))) << c;
        EXPECT_EQ(device[c].w[4], std::uint32_t(spectral::hosek_wilkie_index(offset, band, std::int32_t(w.w[8])))) << c;
    }
    const std::vector<Words> device_limits = probe->run(kRayLimits, limits);
    for (std::size_t c = 0; c < limits.size(); ++c) {
        const Words& r = limits[c];
        // Device layout: one coordinate, all coordinates, the interval, then the whole ray.
        EXPECT_EQ(device_limits[c].w[0], backend::ray_coordinate_traceable(r.f(0)) ? 1u : 0u) << c;
        EXPECT_EQ(device_limits[c].w[1], backend::ray_coordinates_traceable(r.v(0)) ? 1u : 0u) << c;
        EXPECT_EQ(device_limits[c].w[2], backend::ray_interval_traceable(r.f(6), r.f(7)) ? 1u : 0u) << c;
        EXPECT_EQ(device_limits[c].w[3], backend::ray_traceable(r.v(0), r.v(3), r.f(6), r.f(7)) ? 1u : 0u) << c;
    }
}

// Bounds keep a NaN value (and ignore a NaN bound as std::clamp does), a zero vector normalises
// to NaN, and the affine maps read three rows of four.
TEST_F(VulkanOpticsGlsl, BoundsNormalizeAndAffineMaps) {
    const float values[] = {-2.0f, 0.0f, -0.0f, 0.5f, 1.0f, 3.0f, NAN, INFINITY};
    const float3 vectors[] = {{3, 4, 0}, {0, 0, 0}, {1e-30f, 0, 0}, {NAN, 0, 1}, {-1, 2, -2}};
    std::vector<Words> bounds;
    std::vector<Words> maps;
    // 24 cases: the lower bound is 0 for the first 16 and NaN for the last 8, and the upper bound
    // is always 1.
    for (std::size_t i = 0; i < std::size(values) * 3; ++i) {
        Words w;
        w.f(0, values[i % std::size(values)]), w.f(1, i / std::size(values) == 2 ? NAN : 0.0f), w.f(2, 1.0f);
        w.v(3, vectors[i % std::size(vectors)]);
        bounds.push_back(w);
        Words m;
        // Twelve matrix entries, three rows of four, then a vector at words 12-14 used both as a
        // point and as a direction.
        for (std::size_t k = 0; k < 12; ++k) m.f(k, in.uniform(-3, 3));
        m.v(12, in.direction() * in.uniform(0.1f, 100.0f));
        maps.push_back(m);
    }
    const std::vector<Words> device = probe->run(kBoundsAndNormalize, bounds);
    for (std::size_t c = 0; c < bounds.size(); ++c) {
        const Words& w = bounds[c];
        const std::string where = std::to_string(c);
        // With rtol 0 only equal values, or NaN against NaN, pass; +0 against -0 also passes
        // because they compare equal.
        expect_close(device[c].f(0), at_least(w.f(0), w.f(1)), 0.0f, "at_least " + where);
        expect_close(device[c].f(1), at_most(w.f(0), w.f(2)), 0.0f, "at_most " + where);
        expect_close(device[c].f(2), clamp_to(w.f(0), w.f(1), w.f(2)), 0.0f, "clamp_to " + where);
        // The zero vector normalises to NaN on both sides, which expect_close accepts.
        expect_close(device[c].v(3), normalize(w.v(3)), 1e-6f, "normalize_vec " + where);
    }
    const std::vector<Words> device_maps = probe->run(kAffineMaps, maps);
    for (std::size_t c = 0; c < maps.size(); ++c) {
        float m[12];
        for (std::size_t k = 0; k < 12; ++k) m[k] = maps[c].f(k);
        expect_close(device_maps[c].v(0), transform_point(m, maps[c].v(12)), 2e-6f,
                     "transform_point " + std::to_string(c));
        expect_close(device_maps[c].v(3), transform_direction(m, maps[c].v(12)), 2e-6f,
                     "transform_direction " + std::to_string(c));
    }
}

// The energy balance's samples: the hash's bits, a point on the triangle, a cosine-weighted
// direction and what it leaves of the generator.
TEST_F(VulkanOpticsGlsl, EnergyBalanceSamplesAsOnTheCpu) {
    std::vector<Words> hashes, points, directions;
    for (int k = 0; k < 64; ++k) {
        Words h;
        // k = 0 gives 0, k = 1 gives 0xffffffff, and every other case takes the low 32 bits of a
        // 64-bit draw.
        h.u(0, k < 2 ? std::uint32_t(-k) : std::uint32_t(in.bits64()));
        hashes.push_back(h);
        Words p;
        p.v(0, in.direction() * 50.0f), p.v(3, in.direction() * 50.0f), p.v(6, in.direction() * 50.0f);
        // Barycentric edges: k = 0 sets the first draw to 0, k = 1 sets it to 1, and k = 2 sets
        // the second draw to 1.
        p.f(9, k == 0 ? 0.0f : k == 1 ? 1.0f : in.uniform(0, 1)), p.f(10, k == 2 ? 1.0f : in.uniform(0, 1));
        points.push_back(p);
        Words d;
        // The normal points straight up for k = 0 and straight down for k = 1.
        d.v(0, k == 0 ? float3{0, 0, 1} : k == 1 ? float3{0, 0, -1} : in.direction());
        // Words 3-6 seed the generator, low half first.
        for (std::size_t w = 3; w < 7; ++w) d.u(w, std::uint32_t(in.bits64()));
        directions.push_back(d);
    }
    // These three runs use the energy-balance shader with the default spectral array.
    const std::vector<Words> device_hashes = probe->run(kMixBits, hashes, {0.0f}, "probe_energy_balance");
    for (std::size_t c = 0; c < hashes.size(); ++c)
        EXPECT_EQ(device_hashes[c].w[0], energy::mix_bits(hashes[c].w[0])) << c;
    const std::vector<Words> device_points = probe->run(kTrianglePoint, points, {0.0f}, "probe_energy_balance");
    for (std::size_t c = 0; c < points.size(); ++c) {
        const Words& p = points[c];
        expect_close(device_points[c].v(0), energy::triangle_point(p.v(0), p.v(3), p.v(6), p.f(9), p.f(10)), 1e-6f,
                     "triangle_point " + std::to_string(c));
    }
    const std::vector<Words> device_directions = probe->run(kCosineAbout, directions, {0.0f}, "probe_energy_balance");
    for (std::size_t c = 0; c < directions.size(); ++c) {
        const Words& d = directions[c];
        // The host generator is seeded from the same four words the device read.
        optics::Pcg32 rng = optics::pcg32_seed(d.w[3] | std::uint64_t(d.w[4]) << 32, d.w[5] | std::uint64_t(d.w[6]) << 32);
        expect_close(device_directions[c].v(0), energy::cosine_about(d.v(0), rng), 1e-6f,
                     "cosine_about " + std::to_string(c));
        // Device word 3 is the next integer drawn after cosine_about, so a match shows both sides
        // consumed the same number of draws.
        EXPECT_EQ(device_directions[c].w[3], optics::pcg32_next_uint(rng)) << c;
    }
}

} // namespace
