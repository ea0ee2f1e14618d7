// The GLSL the flux shader is built from, on the device under the validation layer: the
// parameter block and batch layout as the shader reads them, the photon source, scattering and
// tally mirrors against the CPU code on tables of inputs, and the 32.32 fixed-point accumulation
// (splitting, the carry between its two words, the reports of sums past the range, the host
// decoding, and the dithered rounding that keeps a total of many small contributions unbiased).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/pcg32.h"
#include "common/photon_recorders.h"
#include "common/photon_source.h"
#include "common/photon_tally.h"
#include "common/rpv_albedo_table.h"
#include "cpu/photon_engine.h"
#include "cpu/scene_manager.h"
#include "vulkan/fixed_point.h"
#include "vulkan/flux_pipeline.h"
#include "vulkan/scene_records.h"
#include "vulkan_probe.h"
#include "vulkan_validation.h"

namespace {

using namespace dorv;
using namespace dorv::vulkan;
using dorv::vulkan::testing::probe_buffer;
using dorv::vulkan::testing::probe_read;
using dorv::vulkan::testing::run_probe;
using dorv::vulkan::testing::run_probe_groups;
using dorv::vulkan::testing::VulkanTest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string probe_path(const char* name) { return std::string(DORV_PROBE_SHADER_DIR) + "/" + name + ".spv"; }

// ---------------------------------------------------------------------------------------------
// Batches and the parameter block

TEST(FluxBatches, FullBatchesThenTheRest) {
    struct Case {
        std::int64_t photons;
        std::size_t batches;
        FluxBatch last;
    };
    const Case cases[] = {
        {1, 1, {1, 0}},
        {2097152, 1, {2097152, 0}},
        {2097153, 2, {1, 2097152}},
        {4294967295, 2048, {2097151, 4292870144u}},
    };
    for (const Case& c : cases) {
        const std::vector<FluxBatch> batches = plan_flux_batches(c.photons);
        ASSERT_EQ(batches.size(), c.batches) << c.photons;
        std::int64_t done = 0;
        for (const FluxBatch& batch : batches) {
            EXPECT_EQ(batch.offset, done) << c.photons;
            if (&batch != &batches.back()) EXPECT_EQ(batch.photons, kFluxBatchPhotons) << c.photons;
            done += batch.photons;
        }
        EXPECT_EQ(done, c.photons);
        EXPECT_EQ(batches.back().photons, c.last.photons) << c.photons;
        EXPECT_EQ(batches.back().offset, c.last.offset) << c.photons;
    }
    for (std::int64_t photons : {std::int64_t(0), std::int64_t(-1), std::int64_t(4294967296)})
        EXPECT_THROW(plan_flux_batches(photons), std::invalid_argument) << photons;
}

// A run takes the smallest capacity that holds its bands, one chunk; beyond 128, chunks of 128.
TEST(FluxBatches, BandClassesAndChunks) {
    const struct {
        int bands, capacity;
        std::uint32_t chunks;
    } cases[] = {{1, 4, 1}, {4, 4, 1}, {5, 8, 1}, {32, 32, 1}, {33, 64, 1}, {128, 128, 1}, {129, 128, 2},
                 {256, 128, 2}, {257, 128, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(kFluxBandCapacities[flux_band_class(c.bands)], c.capacity) << c.bands;
        EXPECT_EQ(flux_band_chunks(c.bands), c.chunks) << c.bands;
    }
}

// Every field reaches the shader at its own offset, and the dispatch (ceil(batch / 64), chunks)
// gives each photon of the batch exactly one invocation per chunk of bands, numbered from
// photon_offset up to the last 32-bit index; spare lanes and a row beyond num_bands file nothing.
TEST_F(VulkanTest, FluxParamsAndBatchLayoutAsTheShaderReadsThem) {
    ForwardFluxParams params;
    params.batch_photons = 100;
    params.num_bands = 9;
    params.nx = 7;
    params.ny = 5;
    params.photon_offset = 0xffffffffu - 99u;
    params.max_depth = 16;
    params.rr_depth = 3;
    params.max_bounces = 2;
    params.grid_extent_x = 10.5f;
    params.grid_extent_y = 8.25f;
    params.measurement_plane = -0.5f;
    params.area_per_photon = 1.5e-7f;
    const float sun[3] = {0.1f, -0.2f, 0.97f};
    const float hw_sun[3] = {-0.3f, 0.4f, 0.86f};
    std::memcpy(params.sun_direction, sun, sizeof(sun));
    std::memcpy(params.hw_sky_sun_direction, hw_sun, sizeof(hw_sun));
    params.repeat_extent_x = 10.5f;
    params.repeat_extent_y = 8.25f;
    params.scene_top = 12.0f;
    params.repetitive_count = 4.0f;
    params.sun_spectral_offset = 11;
    params.sky_offset = 14;
    params.hw_sky_offset = -1;
    params.decompose = 1;
    params.prob_sun = 0.7f;
    params.box_x_min = -1.25f;
    params.box_x_max = 9.0f;
    params.box_y_min = -2.5f;
    params.box_y_max = 6.0f;
    params.box_z_min = -0.75f;
    params.mode = kRadiationMode;
    params.num_layers = 2;
    params.terrain_instance_id = -3;
    params.per_leaf = 1;
    params.num_primitives = 123456;
    params.directional_sky_offset_plus_one = 42;

    const std::uint32_t groups_x = (params.batch_photons + kFluxWorkgroupPhotons - 1) / kFluxWorkgroupPhotons;
    const std::uint32_t lanes = groups_x * kFluxWorkgroupPhotons;
    constexpr int kCapacity = 4;
    const std::uint32_t chunks = (std::uint32_t(params.num_bands) + kCapacity - 1) / kCapacity;
    const std::uint32_t rows = chunks + 1;
    const Buffer block = probe_buffer(*context, sizeof(params), &params);
    const Buffer fields = probe_buffer(*context, 160);
    const Buffer visits = probe_buffer(*context, std::uint64_t(lanes) * rows * 4);
    const Buffer photons = probe_buffer(*context, std::uint64_t(lanes) * rows * 8);
    run_probe_groups(*context, probe_path("probe_flux_params"), {&block, &fields, &visits, &photons},
                     {groups_x, rows, 1}, {std::uint32_t(kCapacity)});

    std::uint32_t expected_fields[40];
    std::memcpy(expected_fields, &params, sizeof(params));
    const std::vector<std::uint32_t> read = probe_read<std::uint32_t>(fields);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(read[k], expected_fields[k]) << "byte offset " << 4 * k;

    const std::vector<std::uint32_t> visit_counts = probe_read<std::uint32_t>(visits);
    const std::vector<std::uint32_t> photon_ids = probe_read<std::uint32_t>(photons);
    for (std::uint32_t row = 0; row < rows; ++row) {
        for (std::uint32_t lane = 0; lane < lanes; ++lane) {
            const std::size_t slot = std::size_t(row) * lanes + lane;
            const bool carries = lane < params.batch_photons && row < chunks;
            EXPECT_EQ(visit_counts[slot], carries ? 1u : 0u) << "row " << row << " lane " << lane;
            EXPECT_EQ(photon_ids[2 * slot], carries ? params.photon_offset + lane : 0u) << "row " << row;
            EXPECT_EQ(photon_ids[2 * slot + 1], carries ? row * kCapacity : 0u) << "row " << row;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Photon source

struct SourceCase {
    std::int32_t repetitions;
    float size_x, size_y, width, height;
    std::int32_t nx, ny;
    float dx, dy, photon_area;
    float sun[3];
    float measurement_height;
    float box[6];
    std::uint32_t index;
    float prob_sun;
    std::uint32_t any_sky, function; // emit_photon, an emitter or the helpers: as the probe numbers them
};
static_assert(sizeof(SourceCase) == 96);

struct SourceResult {
    float origin[3], direction[3];
    float power_scale, weight_scale;
    std::int32_t source;
    std::uint32_t emitted;
    float weights[2]; // of the transport's emit_photon
};
static_assert(sizeof(SourceResult) == 48);

photons::PhotonDomain domain_of(const SourceCase& c) {
    photons::PhotonDomain domain;
    domain.tile = {c.repetitions, c.size_x, c.size_y};
    domain.width = c.width;
    domain.height = c.height;
    domain.nx = c.nx;
    domain.ny = c.ny;
    domain.dx = c.dx;
    domain.dy = c.dy;
    domain.photon_area = c.photon_area;
    domain.sun = {c.sun[0], c.sun[1], c.sun[2]};
    domain.measurement_height = c.measurement_height;
    domain.box = {c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]};
    return domain;
}

// A domain as the runs set it up: periodic over a size_x by size_y tile, or a box.
SourceCase make_domain(bool periodic, float3 sun, SceneBox box, float measurement_height, bool any_sky, float prob_sun) {
    const float3 s = normalize(sun);
    SourceCase c{};
    c.repetitions = periodic ? 3 : 0;
    c.size_x = periodic ? 10.0f : 0.0f;
    c.size_y = periodic ? 8.0f : 0.0f;
    c.width = 10.0f;
    c.height = 8.0f;
    c.nx = 5;
    c.ny = 4;
    c.dx = 2.0f;
    c.dy = 2.0f;
    c.photon_area = 80.0f / 1000.0f;
    c.sun[0] = s.x;
    c.sun[1] = s.y;
    c.sun[2] = s.z;
    c.measurement_height = measurement_height;
    const float corners[6] = {box.x_min, box.x_max, box.y_min, box.y_max, box.z_min, box.z_max};
    std::memcpy(c.box, corners, sizeof(corners));
    c.prob_sun = prob_sun;
    c.any_sky = any_sky ? 1u : 0u;
    return c;
}

// Where the line of a periodic photon launched from origin along d crosses the measurement plane,
// brought into the tile, against the plane point its emitter drew (the first two draws of a sun
// photon, the last two of a sky one's four): the photon must start on that line wherever the
// start is moved, a wall between it and the scene top included. The distance, across the walls.
double start_line_miss(const photons::PhotonDomain& domain, bool sun, std::uint32_t index, const float* origin,
                       const float* d) {
    optics::Pcg32 rng = optics::pcg32_seed(index, 2u * index + 1u);
    float u[4];
    for (float& draw : u) draw = optics::pcg32_next_float(rng);
    const double qx = (sun ? u[0] : u[2]) * (domain.dx * float(domain.nx));
    const double qy = (sun ? u[1] : u[3]) * (domain.dy * float(domain.ny));
    const double t = (double(origin[2]) - domain.measurement_height) / -double(d[2]);
    double miss = 0.0;
    for (const auto& [o, dir, q, size] : {std::tuple{origin[0], d[0], qx, domain.tile.size_x},
                                          std::tuple{origin[1], d[1], qy, domain.tile.size_y}}) {
        const double gap = std::fmod(std::fabs(double(o) + t * double(dir) - q), double(size));
        miss = std::max(miss, std::min(gap, double(size) - gap));
    }
    return miss;
}

// An infinite expectation has no scale: only the same infinity meets it.
bool near(float actual, double expected, double relative, double absolute) {
    if (std::isinf(expected)) return double(actual) == expected;
    return std::fabs(double(actual) - expected) <= absolute + relative * std::fabs(expected);
}

// emit_photon, then each of its emitters from a generator seeded alike on both sides (every
// domain, also those emit_photon turns away), the domain's helpers, and the transport's
// emit_photon with the band weights it gives.
TEST_F(VulkanTest, PhotonSourceGlslEmitsTheCpuPhotons) {
    const SceneBox canopy{0.0f, 10.0f, 0.0f, 8.0f, 0.0f, 3.0f};
    const SceneBox offset_box{-2.0f, 5.0f, 1.0f, 4.0f, 0.5f, 6.0f};
    const SceneBox wall{1.0f, 1.0f, 0.0f, 4.0f, 0.0f, 6.0f}; // no top face
    const std::vector<SourceCase> domains = {
        make_domain(true, {0.3f, -0.2f, 0.9f}, canopy, 0.0f, false, 1.0f),
        make_domain(true, {-0.5f, 0.4f, 0.6f}, canopy, 0.0f, true, 0.6f),
        make_domain(true, {0.1f, 0.1f, 0.9f}, canopy, 5.0f, true, 0.0f),  // plane above the top, sky only
        make_domain(true, {0.2f, 0.0f, 0.9f}, canopy, 0.0f, true, 1.0f),  // a sky that is never drawn
        make_domain(true, {1.0f, 0.3f, 0.08f}, canopy, 1.0f, true, 0.5f), // a low sun: starts on a wall
        make_domain(false, {0.6f, 0.5f, 0.4f}, offset_box, 0.0f, true, 0.3f),
        make_domain(false, {-0.6f, -0.5f, 0.4f}, offset_box, 0.0f, false, 1.0f),
        make_domain(false, {0.7f, 0.0f, 0.7f}, wall, 0.0f, true, 0.5f),
        make_domain(false, {0.3f, 0.2f, -0.5f}, offset_box, 0.0f, true, 0.5f), // sun below the horizon
        make_domain(true, {1.0f, 0.0f, 0.005f}, canopy, 0.0f, true, 0.5f),    // sun at the horizon
    };
    // The seed arithmetic is 64-bit on the CPU: indices near 2^32 check the carries of its
    // 32-bit form.
    std::vector<std::uint32_t> indices;
    for (std::uint32_t i = 0; i < 48; ++i) indices.push_back(i);
    for (std::uint32_t i : {123456789u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu}) indices.push_back(i);

    std::vector<SourceCase> cases;
    for (const SourceCase& domain : domains) {
        for (std::uint32_t index : indices) {
            cases.push_back(domain);
            cases.back().index = index;
        }
        for (std::uint32_t function = 1; function <= 6; ++function) {
            for (std::uint32_t index = 0; index < 12; ++index) {
                cases.push_back(domain);
                cases.back().index = index;
                cases.back().function = function;
            }
        }
    }
    const std::vector<float> spectral = {1.5f, 2.5f, 0.3f, 0.7f}; // sun spectrum, isotropic sky
    const Buffer input = probe_buffer(*context, cases);
    const Buffer output = probe_buffer(*context, cases.size() * sizeof(SourceResult));
    const Buffer spectral_params = probe_buffer(*context, spectral);
    run_probe(*context, probe_path("probe_photon_source"), {&input, &output, &spectral_params},
              std::uint32_t(cases.size()), {std::uint32_t(cases.size())});
    const std::vector<SourceResult> results = probe_read<SourceResult>(output);

    int emitted = 0;
    int sky = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const SourceCase& c = cases[i];
        const photons::PhotonDomain domain = domain_of(c);
        optics::Pcg32 rng = optics::pcg32_seed(c.index, 2u * c.index + 1u);
        photons::PhotonLaunch expected;
        double weights[2] = {};
        bool cpu_emitted = true;
        switch (c.function) {
        case 0: cpu_emitted = photons::emit_photon(domain, c.any_sky != 0u, c.index, c.prob_sun, rng, expected); break;
        case 1: cpu_emitted = photons::detail::emit_sun_periodic(domain, rng, expected); break;
        case 2: cpu_emitted = photons::detail::emit_sun_box(domain, rng, expected); break;
        case 3: photons::detail::emit_sky_periodic(domain, rng, expected); break;
        case 4: photons::detail::emit_sky_box(domain, rng, expected); break;
        case 6: {
            photons::TransportScene transport;
            transport.params = spectral.data();
            transport.sky = {spectral.data(), -1, -1, c.any_sky != 0u ? 2 : -1, {0.0f, 0.0f, 1.0f}};
            embree::PhotonState photon;
            photon.weights = weights;
            photon.bands = 2;
            cpu_emitted = photons::emit_photon(transport, domain, c.index, c.prob_sun, photon);
            expected = {photon.origin, photon.direction, photon.power_scale, 0.0, photon.source};
            break;
        }
        default:
            expected.power_scale = photons::box_reference_area(domain.box);
            expected.direction = {photons::detail::part_in_tile(9.0f, 3.0f * c.sun[0] + 1.5f, 10.0f),
                                  photons::detail::part_in_tile(1.0f, -4.0f * c.sun[2], 8.0f),
                                  photons::detail::part_in_tile(5.0f, c.sun[1], 10.0f)};
            expected.weight_scale = photons::detail::periodic_start_height(domain);
            expected.origin =
                photons::detail::start_over_tile(domain.tile, 3.0f * c.sun[2], 2.5f, 37.0f * c.sun[0], -23.0f * c.sun[1],
                                                 0.5f * c.sun[1], -0.25f * c.sun[0], 1.0f, c.sun[2]);
        }
        const SourceResult& r = results[i];
        const std::string where = "case " + std::to_string(i) + " (function " + std::to_string(c.function) +
                                  ", photon " + std::to_string(c.index) + ")";
        ASSERT_EQ(r.emitted != 0u, cpu_emitted) << where;
        if (!cpu_emitted) continue;
        if (c.function == 0) {
            ++emitted;
            sky += expected.source == photons::PhotonSource::Sky;
        }
        EXPECT_EQ(r.source, std::int32_t(expected.source)) << where;
        const float3 o = expected.origin;
        const float3 d = expected.direction;
        const double cpu_origin[3] = {o.x, o.y, o.z};
        const double cpu_direction[3] = {d.x, d.y, d.z};
        for (int k = 0; k < 3; ++k) {
            // The device's sin and cos are a few ulps from the C library's.
            EXPECT_TRUE(near(r.direction[k], cpu_direction[k], 0.0, 2e-6)) << where << " direction " << k;
            EXPECT_TRUE(near(r.origin[k], cpu_origin[k], 2e-6, 2e-5)) << where << " origin " << k;
        }
        const bool sun = c.function == 1;
        if ((sun || c.function == 3) && c.repetitions > 0 && (sun ? c.sun[2] : -d.z) > 1e-3f) {
            // Derived from the draws, on both sides: the photon starts on its own line.
            const float sun_travel[3] = {-c.sun[0], -c.sun[1], -c.sun[2]};
            const float cpu_o[3] = {o.x, o.y, o.z}, cpu_d[3] = {d.x, d.y, d.z};
            const double tolerance = 1e-4 + 2e-6 * (o.z - c.measurement_height) / (sun ? c.sun[2] : -d.z);
            EXPECT_LE(start_line_miss(domain, sun, c.index, cpu_o, sun ? sun_travel : cpu_d), tolerance) << where;
            EXPECT_LE(start_line_miss(domain, sun, c.index, r.origin, sun ? sun_travel : r.direction), tolerance)
                << where;
        }
        EXPECT_TRUE(near(r.power_scale, expected.power_scale, 3e-7, 0.0)) << where;
        EXPECT_TRUE(near(r.weight_scale, expected.weight_scale, 3e-7, 0.0)) << where;
        if (c.function == 6)
            for (int b = 0; b < 2; ++b)
                EXPECT_TRUE(near(r.weights[b], weights[b], 3e-7, 0.0)) << where << " band " << b;
    }
    // The table reaches both sources and the photons that bring no light.
    EXPECT_GT(sky, 40);
    EXPECT_GT(emitted - sky, 100);
    EXPECT_LT(emitted, int(domains.size() * indices.size()));
}

// ---------------------------------------------------------------------------------------------
// Photon scattering

struct EngineCase {
    float position[3], geometric_normal[3], shading_normal[3], direction[3];
    float weights[4], power_scale;
    std::uint32_t rng[4];
    std::int32_t material, bands, scene_bands, rr_depth, scatter_count; // scatter_count: a transport's depth limit
    std::uint32_t back_face;
};
static_assert(sizeof(EngineCase) == 108);

struct EngineResult {
    float origin[3], direction[3];
    float weights[4];
    std::uint32_t continues;
    std::uint32_t rng_state[2];
    std::int32_t scatter_count;
    std::int32_t hits, reentries; // of a transport, whose continues tells whether it escaped
};
static_assert(sizeof(EngineResult) == 64);

float3 random_unit(optics::Pcg32& rng) {
    const float3 v = {optics::pcg32_next_float(rng) - 0.5f, optics::pcg32_next_float(rng) - 0.5f,
                      optics::pcg32_next_float(rng) - 0.5f};
    return normalize(v);
}

void store3(float out[3], float3 v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}

// A photon's path and every band's weight are the CPU's, roulette included: both decide by the
// largest weight over the bands. Cases carry 1 to 4 bands of a 4-band scene. One scattering per
// case first, then whole lives with transport_photon over the probe's ground and leaf.
TEST_F(VulkanTest, PhotonScatteringGlslFollowsTheCpuEngine) {
    constexpr int kBands = 3;
    constexpr int kRrDepth = 3;
    // Diffuse, RPV, a two-sided leaf, one without lobes, a black diffuse band, a type that
    // scatters nothing.
    std::vector<float> spectral = {0.5f,  0.2f,  0.9f,                                           // diffuse
                                   0.3f,  0.1f,  0.05f, 0.8f, 0.7f, 0.9f, -0.1f, 0.0f, 0.2f, 0.1f, 0.2f, 0.3f, // RPV
                                   0.45f, 0.05f, 0.3f,  0.4f, 0.1f, 0.2f, 0.4f,  0.5f, 0.1f,   // leaf
                                   0.0f,  0.7f,  0.0f};                                          // black bands
    std::vector<MaterialData> materials(6);
    const std::pair<MaterialType, int> kinds[] = {{MaterialType::Diffuse, 0},       {MaterialType::RPV, 3},
                                                  {MaterialType::DiffuseTransmitting, 15},
                                                  {MaterialType::DiffuseTransmitting, 15},
                                                  {MaterialType::Diffuse, 24},      {MaterialType(7), 0}};
    for (std::size_t m = 0; m < materials.size(); ++m) {
        materials[m].type = kinds[m].first;
        materials[m].spectral_offset = kinds[m].second;
    }
    materials[2].scalar_params[0] = 0.4f;
    materials[2].scalar_params[1] = 0.5f;
    const std::vector<MaterialRecord> records = pack_material_records(materials);

    // An empty built scene: the engine reads only the materials and rows given here.
    embree::EmbreeSceneManager manager;
    manager.build();
    embree::PhotonScene scene(manager);
    scene.params = spectral.data();
    scene.materials = materials.data();
    scene.material_count = materials.size();
    scene.scene_bands = kBands;

    // Band 2 starts strongest, so the roulette follows another band than band 0.
    const double initial[kBands] = {0.8, 0.3, 1.2};
    std::vector<EngineCase> cases;
    std::vector<embree::PhotonState> cpu_photons;
    std::vector<std::vector<double>> cpu_weights;
    std::vector<bool> cpu_continues;
    optics::Pcg32 geometry = optics::pcg32_seed(42, 7);
    for (int m = 0; m < int(materials.size()); ++m) {
        for (int scatter_count : {0, 2, 3, 6}) {
            for (int draw = 0; draw < 24; ++draw) {
                const int bands = 1 + draw % kBands; // a photon may carry fewer bands than the scene
                // A geometric normal facing the arriving ray, a shading normal on its side.
                const float3 g = random_unit(geometry);
                float3 d = random_unit(geometry);
                if (dot(d, g) > -0.05f) d = normalize(d - (dot(d, g) + 0.5f) * g);
                float3 n = normalize(g + 0.3f * random_unit(geometry));
                if (dot(n, g) < 0.0f) n = g;
                const float3 position = {10.0f * optics::pcg32_next_float(geometry), -3.0f, 0.5f};

                embree::PhotonState photon;
                photon.bands = bands;
                cpu_weights.emplace_back(initial, initial + bands);
                photon.weights = cpu_weights.back().data();
                photon.power_scale = 0.25;
                photon.direction = d;
                photon.rng = optics::pcg32_seed(std::uint64_t(cases.size()) * 977u + 5u, 11u);
                photon.scatter_count = scatter_count;

                EngineCase c{};
                store3(c.position, position);
                store3(c.geometric_normal, g);
                store3(c.shading_normal, n);
                store3(c.direction, d);
                for (int b = 0; b < bands; ++b) c.weights[b] = float(initial[b]);
                c.power_scale = 0.25f;
                c.rng[0] = std::uint32_t(photon.rng.state);
                c.rng[1] = std::uint32_t(photon.rng.state >> 32);
                c.rng[2] = std::uint32_t(photon.rng.inc);
                c.rng[3] = std::uint32_t(photon.rng.inc >> 32);
                c.material = m;
                c.bands = bands;
                c.scene_bands = kBands;
                c.rr_depth = kRrDepth;
                c.scatter_count = scatter_count;
                c.back_face = std::uint32_t(draw % 2);
                cases.push_back(c);

                backend::HitRecord hit;
                hit.hit = true;
                hit.position = position;
                hit.normal = n;
                hit.geometric_normal = g;
                hit.material_id = m;
                hit.is_back_face = c.back_face != 0u;
                const optics::ShadingFrame frame = optics::local_frame(n);
                const float3 wo = optics::to_local(frame, -d);
                cpu_continues.push_back(embree::detail::scatter_photon(scene, hit, frame, wo, kRrDepth, photon));
                cpu_photons.push_back(photon);
            }
        }
    }

    const Buffer input = probe_buffer(*context, cases);
    const Buffer output = probe_buffer(*context, cases.size() * sizeof(EngineResult));
    const Buffer material_table = probe_buffer(*context, records);
    const Buffer params = probe_buffer(*context, spectral);
    run_probe(*context, probe_path("probe_photon_transport"), {&input, &output, &material_table, &params},
              std::uint32_t(cases.size()), {std::uint32_t(cases.size())});
    const std::vector<EngineResult> results = probe_read<EngineResult>(output);

    int continued = 0;
    int roulette_ends = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EngineCase& c = cases[i];
        const EngineResult& r = results[i];
        const embree::PhotonState& cpu = cpu_photons[i];
        const std::string where = "case " + std::to_string(i) + " material " + std::to_string(c.material) +
                                  " bands " + std::to_string(c.bands) + " scatter " + std::to_string(c.scatter_count);
        ASSERT_EQ(bool(r.continues), bool(cpu_continues[i])) << where;
        EXPECT_EQ(r.rng_state[0], std::uint32_t(cpu.rng.state)) << where;
        EXPECT_EQ(r.rng_state[1], std::uint32_t(cpu.rng.state >> 32)) << where;
        if (!r.continues) {
            // Ended although it carries light and has scattered: the roulette.
            const double largest = *std::max_element(cpu.weights, cpu.weights + c.bands);
            roulette_ends += c.scatter_count >= kRrDepth && largest > 1e-8 && cpu.weights[0] != initial[0];
            continue;
        }
        ++continued;
        EXPECT_EQ(r.scatter_count, cpu.scatter_count) << where;
        for (int b = 0; b < c.bands; ++b)
            EXPECT_TRUE(near(r.weights[b], cpu.weights[b], 2e-6, 1e-12))
                << where << " band " << b << ": " << r.weights[b] << " vs " << cpu.weights[b];
        const double cpu_direction[3] = {cpu.direction.x, cpu.direction.y, cpu.direction.z};
        const double cpu_origin[3] = {cpu.origin.x, cpu.origin.y, cpu.origin.z};
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(near(r.direction[k], cpu_direction[k], 0.0, 2e-6)) << where << " direction " << k;
            EXPECT_TRUE(near(r.origin[k], cpu_origin[k], 1e-6, 1e-6)) << where << " origin " << k;
        }
    }
    // Both outcomes of every branch occur: scattering on, absorption, and roulette ends.
    EXPECT_GT(continued, int(cases.size()) / 3);
    EXPECT_LT(continued, int(cases.size()) - 48);
    EXPECT_GT(roulette_ends, 10);

    // The probe's scene: the ground z = 0 and a leaf (material 2) over [2, 5] x [2, 5] at z = 1.
    int ground = 0;
    const auto trace = [&](float3 o, float3 d, float t_min, float t_max) {
        backend::HitRecord nearest;
        float nearest_t = t_max;
        for (int plane = 0; plane < 2; ++plane) {
            const float t = (float(plane) - o.z) / d.z;
            const float3 p = o + t * d;
            const bool on_leaf = p.x >= 2.0f && p.x <= 5.0f && p.y >= 2.0f && p.y <= 5.0f;
            if (!(t >= t_min && t <= nearest_t) || (plane == 1 && !on_leaf)) continue;
            nearest.hit = true;
            nearest.position = p;
            nearest.normal = nearest.geometric_normal = {0.0f, 0.0f, d.z < 0.0f ? 1.0f : -1.0f};
            nearest.material_id = plane == 1 ? 2 : ground;
            nearest.is_back_face = d.z > 0.0f;
            nearest_t = t;
        }
        return nearest;
    };
    scene.tile = {2, 10.0f, 8.0f};
    scene.scene_top = 1.0f;
    scene.scene_bottom = 0.0f;
    std::vector<EngineCase> lives;
    for (int m = 0; m < int(materials.size()); ++m) {
        for (int draw = 0; draw < 16; ++draw) {
            EngineCase c{};
            const float3 d = random_unit(geometry);
            const float x = 10.0f * optics::pcg32_next_float(geometry);
            store3(c.position, {x, 8.0f * optics::pcg32_next_float(geometry), 3.0f});
            store3(c.direction, normalize(float3{d.x, d.y, -std::fabs(d.z) - 0.2f}));
            c.bands = 1 + draw % kBands;
            for (int b = 0; b < c.bands; ++b) c.weights[b] = float(initial[b]);
            c.power_scale = 0.25f;
            const optics::Pcg32 rng = optics::pcg32_seed(std::uint64_t(lives.size()) * 131u + 3u, 5u);
            c.rng[0] = std::uint32_t(rng.state), c.rng[1] = std::uint32_t(rng.state >> 32);
            c.rng[2] = std::uint32_t(rng.inc), c.rng[3] = std::uint32_t(rng.inc >> 32);
            c.material = m, c.scene_bands = kBands, c.rr_depth = kRrDepth, c.scatter_count = draw % 4 == 0 ? 2 : 8;
            lives.push_back(c);
        }
    }
    const Buffer life_input = probe_buffer(*context, lives);
    const Buffer life_output = probe_buffer(*context, lives.size() * sizeof(EngineResult));
    run_probe(*context, probe_path("probe_photon_transport"), {&life_input, &life_output, &material_table, &params},
              std::uint32_t(lives.size()), {std::uint32_t(lives.size()), 1u});
    const std::vector<EngineResult> life_results = probe_read<EngineResult>(life_output);
    int escapes = 0, reentries = 0;
    for (std::size_t i = 0; i < lives.size(); ++i) {
        const EngineCase& c = lives[i];
        const EngineResult& r = life_results[i];
        const std::string where = "life " + std::to_string(i) + " ground " + std::to_string(c.material);
        std::vector<double> weights(c.weights, c.weights + c.bands);
        embree::PhotonState photon;
        photon.origin = {c.position[0], c.position[1], c.position[2]};
        photon.direction = {c.direction[0], c.direction[1], c.direction[2]};
        photon.weights = weights.data();
        photon.bands = c.bands;
        photon.power_scale = c.power_scale;
        photon.rng = optics::pcg32_seed(std::uint64_t(i) * 131u + 3u, 5u);
        ground = c.material;
        int hits = 0;
        bool escaped = false;
        photons::transport_photon(
            scene, trace, photon, c.scatter_count, kRrDepth,
            [&](const backend::HitRecord&, const optics::ShadingFrame&, float3, const embree::PhotonState&) {
                return ++hits < 3;
            },
            [&](const embree::PhotonState&) { escaped = true; });
        ASSERT_EQ(r.continues != 0u, escaped) << where;
        EXPECT_EQ(r.hits, hits) << where;
        EXPECT_EQ(r.reentries, photon.reentries) << where;
        EXPECT_EQ(r.scatter_count, photon.scatter_count) << where;
        EXPECT_EQ(r.rng_state[0], std::uint32_t(photon.rng.state)) << where;
        for (int b = 0; b < c.bands; ++b)
            EXPECT_TRUE(near(r.weights[b], weights[b], 4e-6, 1e-12)) << where << " band " << b;
        const double origin[3] = {photon.origin.x, photon.origin.y, photon.origin.z};
        const double direction[3] = {photon.direction.x, photon.direction.y, photon.direction.z};
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(near(r.direction[k], direction[k], 0.0, 4e-6)) << where << " direction " << k;
            EXPECT_TRUE(near(r.origin[k], origin[k], 4e-6, 4e-6)) << where << " origin " << k;
        }
        escapes += escaped;
        reentries += photon.reentries;
    }
    // Lives end in each way, and the tile walls are crossed.
    EXPECT_GT(escapes, 10);
    EXPECT_LT(escapes, int(lives.size()) - 10);
    EXPECT_GT(reentries, 10);
}

// ---------------------------------------------------------------------------------------------
// Photon tally

struct TallyCase {
    float x, y, z, dx, dy;
    std::int32_t nx, ny, n_layers, bands, material, band;
    std::uint32_t back_face;
    float mu; // the incidence cosine of the RPV albedo
};
static_assert(sizeof(TallyCase) == 52);

struct TallyResult {
    std::int32_t clamped_column, layer_index, grid_cell_element, flux_axis_index, flux_column;
    float absorptance, interpolated_albedo, rpv_albedo;
};

// The table of the tests' material records: only the RPV material (1) has rows.
photons::RpvAlbedoTable albedo_table(const std::vector<MaterialRecord>& records, int bands,
                                     const std::vector<float>& spectral) {
    std::vector<MaterialData> materials(records.size());
    for (std::size_t m = 0; m < records.size(); ++m) {
        materials[m].type = MaterialType(records[m].type);
        materials[m].spectral_offset = records[m].spectral_offset;
    }
    return photons::RpvAlbedoTable(materials, bands, spectral);
}

TEST_F(VulkanTest, PhotonTallyGlslFilesLikeTheCpu) {
    constexpr int kBands = 3;
    // Diffuse, RPV, two-sided leaf and a type that scatters nothing, each with its own rows.
    const std::vector<MaterialRecord> records = {
        {0, 0, 0, 0, {}}, {1, 3, 0, 0, {}}, {13, 15, 0, 0, {}}, {7, 24, 0, 0, {}}};
    std::vector<float> spectral(27);
    for (std::size_t i = 0; i < spectral.size(); ++i) spectral[i] = float((i * 37) % 29) / 58.0f;
    const std::vector<float> heights = {-1.0f, 0.0f, 0.5f, 2.0f, 10.0f};

    // Cell edges hit exactly, within one cell below 0, far outside, non-finite, a cell size of 0
    // and a negative one, and a count beyond float's integers (2^24 + 1), where rounding the
    // count to float would move the last column.
    const float xs[] = {0.0f,  0.25f, 0.5f, 1.0f,  3.75f, 4.0f,  -0.25f, -0.5f,     -0.75f,
                        -1e9f, 1e9f,  kNaN, kInf,  -kInf, -0.0f, 8388608.0f, 16777216.0f, 16777218.0f};
    struct Cells {
        float size;
        int count;
    };
    const Cells cells[] = {{0.5f, 8}, {0.0f, 4}, {1.0f, 16777217}, {4.0f, 1}, {-0.5f, 4}, {0.25f, 0}};
    const float zs[] = {-5.0f, -1.0f, 0.0f, 0.25f, 0.5f, 1.999f, 2.0f, 10.0f, 20.0f, kNaN, -kInf};
    // Below, at and above the horizon, on the outer and inner tabulated cosines, between them,
    // at the zenith and past it.
    const float mus[] = {-0.5f, -0.0f, 0.0f, kNaN, 1e-4f, 0.5f / 128, 0.01f, 0.3f, 0.5f, 0.7734375f, 0.99f,
                         127.5f / 128, 1.0f, 1.5f, kInf};
    const photons::RpvAlbedoTable table = albedo_table(records, kBands, spectral);
    ASSERT_EQ(table.first_rows(), (std::vector<std::int32_t>{-1, 0, -1, -1}));

    std::vector<TallyCase> cases;
    int serial = 0;
    for (float x : xs) {
        for (const Cells& cell : cells) {
            for (float z : zs) {
                for (int n_layers = 1; n_layers <= 4; ++n_layers, ++serial) {
                    const float y = xs[(serial * 7) % std::size(xs)];
                    const Cells& row = cells[(serial * 5) % std::size(cells)];
                    cases.push_back({x, y, z, cell.size, row.size, cell.count, row.count, n_layers, kBands,
                                     serial % 4, serial % kBands, std::uint32_t(serial % 2),
                                     mus[std::size_t(serial) % std::size(mus)]});
                }
            }
        }
    }

    const Buffer input = probe_buffer(*context, cases);
    const Buffer output = probe_buffer(*context, cases.size() * sizeof(TallyResult));
    const Buffer materials = probe_buffer(*context, records);
    const Buffer params = probe_buffer(*context, spectral);
    const Buffer layers = probe_buffer(*context, heights);
    const Buffer first_rows = probe_buffer(*context, table.first_rows());
    const Buffer albedos = probe_buffer(*context, table.values());
    run_probe(*context, probe_path("probe_photon_tally"),
              {&input, &output, &materials, &params, &layers, &first_rows, &albedos},
              std::uint32_t(cases.size()), {std::uint32_t(cases.size())});
    const std::vector<TallyResult> results = probe_read<TallyResult>(output);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TallyCase& c = cases[i];
        const TallyResult& r = results[i];
        const std::string where = "case " + std::to_string(i) + ": x=" + std::to_string(c.x) + " y=" +
                                  std::to_string(c.y) + " z=" + std::to_string(c.z) + " dx=" + std::to_string(c.dx) +
                                  " nx=" + std::to_string(c.nx) + " layers=" + std::to_string(c.n_layers);
        EXPECT_EQ(r.clamped_column, photons::clamped_column(c.x, c.dx, c.nx)) << where;
        EXPECT_EQ(r.layer_index, photons::layer_index(c.z, heights.data(), c.n_layers)) << where;
        EXPECT_EQ(r.flux_axis_index, photons::flux_axis_index(c.x, c.dx, c.nx)) << where;
        if (std::int64_t(c.nx) * c.ny * c.n_layers * c.bands < (std::int64_t(1) << 31)) {
            EXPECT_EQ(r.grid_cell_element,
                      photons::grid_cell_element(c.x, c.y, c.z, c.dx, c.dy, c.nx, c.ny, heights.data(), c.n_layers,
                                                 c.bands))
                << where;
        }
        if (std::int64_t(c.nx) * c.ny < (std::int64_t(1) << 31)) {
            EXPECT_EQ(r.flux_column, photons::flux_column(c.x, c.y, c.dx, c.dy, c.nx, c.ny)) << where;
        }
        MaterialData material;
        material.type = MaterialType(records[c.material].type);
        material.spectral_offset = records[c.material].spectral_offset;
        const float* row = table.values().data() + c.band * photons::kAlbedoCosines;
        const float interpolated = photons::interpolated_albedo(row, c.mu);
        const float albedo = photons::rpv_albedo(table.view(), c.material, c.band, c.mu);
        const std::string at = where + " mu=" + std::to_string(c.mu);
        if (std::isnan(interpolated)) {
            EXPECT_TRUE(std::isnan(r.interpolated_albedo)) << at;
        } else {
            EXPECT_NEAR(r.interpolated_albedo, interpolated, 2e-7 * std::fabs(interpolated)) << at;
        }
        if (std::isnan(albedo)) {
            EXPECT_TRUE(std::isnan(r.rpv_albedo)) << at;
            continue;
        }
        EXPECT_NEAR(r.rpv_albedo, albedo, 2e-7 * std::fabs(albedo)) << at;
        const double expected =
            photons::absorptance(material, c.band, c.bands, spectral.data(), c.back_face != 0u, albedo);
        EXPECT_NEAR(r.absorptance, expected, 1.2e-7 * std::max(1.0, std::fabs(expected))) << at;
    }
}

struct RecorderCase {
    float position[3];
    std::int32_t material, instance_id, global_primitive_id;
    std::uint32_t back_face;
    float weights[4], power_scale;
    std::int32_t source, scatter_count;
    std::uint32_t dither;
    float wo_z;
};
static_assert(sizeof(RecorderCase) == 64);

// What a hit keeps, filed as on the CPU: the terrain instance to its own sums, a struck
// triangle within the table to its row as well as the grid, one beyond it or unknown to the
// grid alone, positions outside the grid to its edge cells; and which photons are direct.
TEST_F(VulkanTest, PhotonRecordersGlslFileAbsorptionLikeTheCpu) {
    constexpr int kBands = 3, kLeaves = 10, kTerrain = 7;
    const std::vector<MaterialRecord> records = {
        {0, 0, 0, 0, {}}, {1, 3, 0, 0, {}}, {13, 15, 0, 0, {}}, {7, 24, 0, 0, {}}};
    std::vector<MaterialData> materials(records.size());
    for (std::size_t m = 0; m < records.size(); ++m) {
        materials[m].type = MaterialType(records[m].type);
        materials[m].spectral_offset = records[m].spectral_offset;
    }
    std::vector<float> spectral(27);
    for (std::size_t i = 0; i < spectral.size(); ++i) spectral[i] = float((i * 37) % 29) / 58.0f;
    const std::vector<float> heights = {-1.0f, 0.5f, 2.0f};
    ForwardFluxParams params{};
    params.nx = 5, params.ny = 4, params.num_layers = 2, params.num_bands = kBands;
    params.terrain_instance_id = kTerrain, params.per_leaf = 1, params.num_primitives = kLeaves;

    photons::TransportScene scene;
    scene.params = spectral.data();
    scene.materials = materials.data();
    scene.material_count = materials.size();
    scene.scene_bands = kBands;
    photons::ForwardGrid grid;
    grid.dx = 2.0f, grid.dy = 2.0f, grid.nx = params.nx, grid.ny = params.ny, grid.nz = params.num_layers;
    grid.heights = heights.data(), grid.bands = kBands, grid.terrain_instance_id = kTerrain;
    const photons::RpvAlbedoTable table = albedo_table(records, kBands, spectral);
    grid.rpv_albedo = table.view();
    struct Sums {
        std::vector<double> grid = std::vector<double>(5 * 4 * 2 * kBands);
        std::vector<double> leaf = std::vector<double>(kLeaves * kBands);
        std::vector<double> terrain = std::vector<double>(kBands);
    } cpu;
    struct Sink {
        Sums& sums;
        void grid(std::int64_t element, double amount, bool) { sums.grid[std::size_t(element)] += amount; }
        void leaf(std::int64_t element, double amount) { sums.leaf[std::size_t(element)] += amount; }
        void terrain(int band, double amount) { sums.terrain[std::size_t(band)] += amount; }
    } sink{cpu};

    optics::Pcg32 draw = optics::pcg32_seed(77, 3);
    std::vector<RecorderCase> cases;
    std::vector<std::uint32_t> direct;
    for (int k = 0; k < 512; ++k) {
        RecorderCase c{};
        const float3 p = {14.0f * optics::pcg32_next_float(draw) - 2.0f, 10.0f * optics::pcg32_next_float(draw) - 1.0f,
                          4.0f * optics::pcg32_next_float(draw) - 1.5f};
        store3(c.position, p);
        c.material = k % 4;
        c.instance_id = k % 5 == 0 ? kTerrain : k % 5;
        c.global_primitive_id = k % 7 == 0 ? -1 : k % 13; // 10, 11 and 12 lie beyond the table
        c.back_face = std::uint32_t(k / 4 % 2);
        for (int b = 0; b < kBands; ++b) c.weights[b] = 0.2f + optics::pcg32_next_float(draw);
        c.power_scale = 1e-3f;
        c.source = k / 8 % 2;
        c.scatter_count = k / 16 % 3;
        c.dither = optics::pcg32_next_uint(draw);
        c.wo_z = 1.1f * optics::pcg32_next_float(draw) - 0.1f;
        cases.push_back(c);

        std::vector<double> weights(c.weights, c.weights + kBands);
        embree::PhotonState photon;
        photon.weights = weights.data();
        photon.bands = kBands;
        photon.power_scale = c.power_scale;
        photon.source = photons::PhotonSource(c.source);
        photon.scatter_count = c.scatter_count;
        direct.push_back(photons::is_direct(photon) ? 1u : 0u);
        const photons::ForwardHit hit{p, {0, 0, 1}, {0, 0, 1}, c.material, c.instance_id, c.back_face != 0u};
        const std::int64_t primitive =
            c.global_primitive_id >= 0 && c.global_primitive_id < kLeaves ? c.global_primitive_id : -1;
        photons::absorb_at_hit(scene, grid, hit, {0.0f, 0.0f, c.wo_z}, primitive, photon, sink);
    }

    const Buffer input = probe_buffer(*context, cases);
    const Buffer flags = probe_buffer(*context, cases.size() * 4);
    const Buffer material_table = probe_buffer(*context, records);
    const Buffer spectral_params = probe_buffer(*context, spectral);
    const Buffer layers = probe_buffer(*context, heights);
    const Buffer block = probe_buffer(*context, sizeof(params), &params);
    const Buffer grid_words = probe_buffer(*context, cpu.grid.size() * 8);
    const Buffer leaf_words = probe_buffer(*context, cpu.leaf.size() * 8);
    const Buffer terrain_words = probe_buffer(*context, cpu.terrain.size() * 8);
    const Buffer flux_words = probe_buffer(*context, 8);
    const Buffer first_rows = probe_buffer(*context, table.first_rows());
    const Buffer albedos = probe_buffer(*context, table.values());
    run_probe(*context, probe_path("probe_photon_recorders"),
              {&input, &flags, &material_table, &spectral_params, &layers, &block, &grid_words, &leaf_words,
               &terrain_words, &flux_words, &first_rows, &albedos},
              std::uint32_t(cases.size()),
              {std::uint32_t(cases.size()), std::bit_cast<std::uint32_t>(grid.dx),
               std::bit_cast<std::uint32_t>(grid.dy)});

    EXPECT_EQ(probe_read<std::uint32_t>(flags), direct);
    const auto expect_sums = [](const Buffer& words, const std::vector<double>& host, const char* what) {
        const std::vector<float> device = download_fixed_point(words, host.size());
        for (std::size_t e = 0; e < host.size(); ++e)
            EXPECT_TRUE(near(device[e], host[e], 2e-6, 1e-9))
                << what << " " << e << ": " << device[e] << " vs " << host[e];
    };
    expect_sums(grid_words, cpu.grid, "grid");
    expect_sums(leaf_words, cpu.leaf, "leaf");
    expect_sums(terrain_words, cpu.terrain, "terrain");
    EXPECT_EQ(probe_read<std::uint32_t>(flux_words), std::vector<std::uint32_t>(2, 0u));
    EXPECT_GT(cpu.leaf[0], 0.0);
    EXPECT_GT(cpu.terrain[0], 0.0);
}

// ---------------------------------------------------------------------------------------------
// 32.32 fixed point

TEST(FixedPointDecoding, FractionThenIntegerRoundedOnce) {
    struct Case {
        std::uint32_t fraction, integer;
        float value;
    };
    const Case cases[] = {
        {0x80000000u, 3u, 3.5f},
        {0u, 0u, 0.0f},
        {1u, 0u, 0x1p-32f},
        {0xffffffffu, 0u, 1.0f}, // 1 - 2^-32 rounds to 1
        {0x40000000u, 0xffffffffu, 4294967296.0f},
        {0x00000100u, 1u, 1.0f + 0x1p-24f},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_fixed_point(c.fraction, c.integer), c.value) << c.fraction;

    const std::vector<std::uint32_t> words = {0x80000000u, 3u, 0u, 2u, 0x40000000u};
    EXPECT_EQ(decode_fixed_point(words, 2), (std::vector<float>{3.5f, 2.0f}));
    EXPECT_THROW(decode_fixed_point(words, 3), std::out_of_range); // half an entry left
}

// An overflow report names the sum, and the cell, layer or triangle and the band its entry holds.
TEST(FixedPointOverflow, MessageNamesTheSumItsCellAndTheLimit) {
    ForwardFluxParams params;
    params.nx = 5;
    params.ny = 3;
    params.num_bands = 4;
    params.num_layers = 2;
    const struct {
        std::uint32_t mode, quantity, entry;
        const char* text;
    } cases[] = {
        {kFluxMode, 0, (2 * 5 + 3) * 4 + 1, "Vulkan flux: the downwelling sum of cell (ix 3, iy 2), band 1, reached"},
        {kFluxMode, 1, 3, "the upwelling sum of cell (ix 0, iy 0), band 3,"},
        {kFluxMode, 3, 4 * 4, "the diffuse downwelling sum of cell (ix 4, iy 0), band 0,"},
        {kRadiationMode, 4, ((1 * 3 + 2) * 5 + 4) * 4 + 2,
         "Vulkan radiation field: the absorption grid sum of cell (ix 4, iy 2, layer 1), band 2,"},
        {kRadiationMode, 5, 77 * 4 + 3, "the per-leaf absorption sum of triangle 77, band 3,"},
        {kRadiationMode, 6, 2, "the terrain absorption sum of the terrain instance, band 2,"},
    };
    params.tally_exponent = -7;
    for (const auto& c : cases) {
        params.mode = c.mode;
        const std::string message = fixed_point_overflow_message(params, c.quantity, c.entry);
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        EXPECT_NE(message.find("limit: 2^32 units of 2^-7, over 65536 times the power the run's light can bring"),
                  std::string::npos)
            << message;
    }
}

// The sums' unit follows the run's light: the power it brings in is 2^15 to 2^16 units, in W m-2
// or in photons m-2 s-1 alike; what has no such power keeps units of 1.
TEST(FixedPointOverflow, TallyUnitIsRelativeToTheIncomingPower) {
    for (const double power : {1.0, 3.0, 65536.0, 1.2e7, 4e22, 1e-20, 2.5e-3}) {
        const int exponent = flux_tally_exponent(power);
        const double units = std::ldexp(power, -exponent);
        EXPECT_GE(units, 32768.0) << power;
        EXPECT_LE(units, 65536.0) << power;
    }
    for (const double power : {0.0, -1.0, std::nan(""), HUGE_VAL}) EXPECT_EQ(flux_tally_exponent(power), 0) << power;
    EXPECT_EQ(flux_tally_exponent(1e300), 100);
    EXPECT_EQ(flux_tally_exponent(1e-300), -100);
    // An entry counts units of 2^exponent: read back scaled exactly.
    EXPECT_EQ(decode_fixed_point(0x80000000u, 3u, 70), float(std::ldexp(3.5, 70)));
    EXPECT_EQ(decode_fixed_point(0x80000000u, 3u, -20), float(std::ldexp(3.5, -20)));
}

struct Contribution {
    std::int32_t entry;
    float value;
    std::uint32_t key;
};

struct FixedPointRun {
    std::vector<std::uint32_t> splits;    // fraction, integer per contribution
    std::vector<std::uint32_t> words;     // the accumulator afterwards
    std::vector<float> values;            // and its entries as the host reads them back
    std::vector<std::uint32_t> overflows; // per entry, 7 for each overflow reported
};

FixedPointRun add_contributions(const VulkanContext& context, const std::vector<Contribution>& contributions,
                                const std::vector<std::uint32_t>& words, std::uint32_t mode) {
    const Buffer input = probe_buffer(context, contributions);
    const Buffer splits = probe_buffer(context, contributions.size() * 8);
    const Buffer accumulator = probe_buffer(context, words);
    const Buffer overflows = probe_buffer(context, words.size() / 2 * 4);
    const auto count = std::uint32_t(contributions.size());
    run_probe(context, probe_path("probe_fixed_point"), {&input, &splits, &accumulator, &overflows}, count,
              {count, mode});
    EXPECT_THROW(download_fixed_point(accumulator, words.size() / 2 + 1), std::out_of_range);
    EXPECT_THROW(download_fixed_point(accumulator, std::size_t(1) << 62), std::out_of_range); // 8n would wrap
    return {probe_read<std::uint32_t>(splits), probe_read<std::uint32_t>(accumulator),
            download_fixed_point(accumulator, words.size() / 2), probe_read<std::uint32_t>(overflows)};
}

// The dither below which the bits of value under 2^-32 round up: their value times 2^32,
// computed in double, where every step is exact.
std::uint32_t rounding_threshold(float value) {
    const double scaled = double(value) * 0x1p32; // value has 24 significant bits
    return std::uint32_t(std::floor((scaled - std::floor(scaled)) * 0x1p32));
}

// The split of value: the 2^-32 units below the integer part, plus one when dither lies below
// the rounding threshold.
std::pair<std::uint32_t, std::uint32_t> reference_split(float value, std::uint32_t dither) {
    if (!(value > 0.0f)) return {0u, 0u};
    if (!(value < 4294967296.0f)) return {0xffffffffu, 0xffffffffu};
    const double whole = std::floor(double(value));
    const double units = std::floor((double(value) - whole) * 0x1p32);
    return {std::uint32_t(units) + (dither < rounding_threshold(value) ? 1u : 0u), std::uint32_t(whole)};
}

// An add never wraps an entry unreported: a value of 2^32 or more adds nothing and is reported,
// and so is the one add that carries out of the integer word, whether its own integer part or
// the carry out of the fraction word takes it there.
TEST_F(VulkanTest, FixedPointSplitsExactlyAndCarriesIntoTheIntegerWord) {
    const float values[] = {0.0f,      -1.0f,       kNaN,        kInf,         4294967296.0f, 4294967040.0f,
                            3.5f,      0.75f,       1e-8f,       1e-12f,       0x1p-33f,      0x1p-40f,
                            0.1f,      12345.678f,  1.0f - 0x1p-24f, 1e-40f,   0x1p-9f,       3.0f * 0x1p-10f};
    // Dithers at both ends and on either side of each value's own threshold.
    std::vector<Contribution> contributions;
    for (float value : values) {
        const std::uint32_t threshold = std::isfinite(value) && value > 0.0f ? rounding_threshold(value) : 0u;
        for (std::uint32_t dither : {0u, 0xffffffffu, threshold, threshold - 1u})
            contributions.push_back({std::int32_t(contributions.size()), value, dither});
    }
    // Three entries that start just below a carry: one add that wraps the fraction word, one that
    // fills it exactly, and many that wrap it over and over. Then three at the top of the range:
    // one that a carry fills exactly, one that a carry wraps, one that an integer part wraps.
    const std::int32_t wrap = std::int32_t(contributions.size());
    std::vector<std::uint32_t> words(2 * (contributions.size() + 6), 0u);
    words[2 * wrap] = 0xfffffff0u;
    words[2 * wrap + 1] = 7u;
    words[2 * (wrap + 1)] = 0xffffffe0u;
    contributions.push_back({wrap, 0x1p-27f, 0u});     // 32 units: 0xfffffff0 + 0x20 wraps to 0x10
    contributions.push_back({wrap + 1, 0x1p-27f, 0u}); // 0xffffffe0 + 0x20 wraps to exactly 0
    constexpr int kRepeats = 1 << 16;
    for (int i = 0; i < kRepeats; ++i) contributions.push_back({wrap + 2, 0.75f, 0u});
    const std::int32_t top = wrap + 3;
    for (std::int32_t k = 0; k < 3; ++k) {
        words[2 * (top + k)] = 0xfffffff0u;
        words[2 * (top + k) + 1] = k == 0 ? 0xfffffffeu : 0xffffffffu;
    }
    contributions.push_back({top, 0x1p-27f, 0u});     // the carry fills the integer word: 2^32 - 2^-28
    contributions.push_back({top + 1, 0x1p-27f, 0u}); // the carry wraps it
    contributions.push_back({top + 2, 1.0f, 0u});     // the integer part wraps it

    const FixedPointRun run = add_contributions(*context, contributions, words, 0);

    for (std::int32_t i = 0; i < wrap; ++i) {
        const Contribution& c = contributions[i];
        const auto expected = reference_split(c.value, c.key);
        EXPECT_EQ(run.splits[2 * i], expected.first) << "value " << c.value << " dither " << c.key;
        EXPECT_EQ(run.splits[2 * i + 1], expected.second) << "value " << c.value << " dither " << c.key;
        const bool too_large = c.value >= 4294967296.0f;
        EXPECT_EQ(run.words[2 * i], too_large ? 0u : expected.first) << "value " << c.value;
        EXPECT_EQ(run.words[2 * i + 1], too_large ? 0u : expected.second) << "value " << c.value;
        EXPECT_EQ(run.overflows[i], too_large ? 7u : 0u) << "value " << c.value;
    }
    for (std::int32_t k = 0; k < 6; ++k) EXPECT_EQ(run.overflows[wrap + k], k < 4 ? 0u : 7u) << "entry " << k;
    EXPECT_EQ(run.words[2 * top + 1], 0xffffffffu);
    EXPECT_EQ(run.values[top], 4294967296.0f); // 2^32 - 2^-28, rounded to float
    EXPECT_EQ(run.words[2 * wrap], 0x10u);
    EXPECT_EQ(run.words[2 * wrap + 1], 8u);
    EXPECT_EQ(run.words[2 * (wrap + 1)], 0u);
    EXPECT_EQ(run.words[2 * (wrap + 1) + 1], 1u);
    EXPECT_EQ(run.words[2 * (wrap + 2)], 0u);
    EXPECT_EQ(run.words[2 * (wrap + 2) + 1], std::uint32_t(kRepeats * 3 / 4));
    EXPECT_EQ(run.values[wrap], 8.0f + 0x1p-28f);
    EXPECT_EQ(run.values[wrap + 2], float(kRepeats * 3 / 4));
}

// A flat plane's photons all carry the same power. Rounded the same way every time, a photon of
// 1e-8 (42.95 units of 2^-32) would lose 0.95 units to truncation (2.2%) or gain 0.05 to
// rounding to nearest (0.12%); dithered by the photon index, the total stays within 1e-6.
TEST_F(VulkanTest, FixedPointTotalsOfEqualSmallContributionsCarryNoBias) {
    constexpr int kPhotons = 1 << 20;
    constexpr int kCells = 64;
    for (float power : {1e-8f, 3.3e-9f, 7.77e-7f}) {
        std::vector<Contribution> contributions(kPhotons);
        for (int i = 0; i < kPhotons; ++i) contributions[i] = {i % kCells, power, std::uint32_t(i)};
        const FixedPointRun run = add_contributions(*context, contributions, std::vector<std::uint32_t>(2 * kCells), 1);

        double total = 0.0;
        for (int cell = 0; cell < kCells; ++cell)
            total += double(run.words[2 * cell]) * 0x1p-32 + double(run.words[2 * cell + 1]);
        const double exact = double(power) * kPhotons;
        EXPECT_NEAR(total / exact, 1.0, 1e-6) << "power " << power;
        // Each cell's share is unbiased too, within its own rounding noise.
        for (const float value : run.values)
            EXPECT_NEAR(value / (exact / kCells), 1.0, 1e-4) << "power " << power;
    }
}

} // namespace
