// Internals of the CPU scene manager that Python cannot reach: the spectral range update,
// the single-ray queries, the settings rules, and the guard against changes during a batch
// query.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/scene_manager.h"

namespace {

using dorv::embree::EmbreeSceneManager;

// A unit square in the z = 0 plane, placed once.
void add_square(EmbreeSceneManager& scene) {
    // Two triangles cover [0, 1] x [0, 1] with material 0. Rays in these tests fire straight down
    // at (0.5, 0.25) from z = 1 and meet the square at t = 1.
    const int mesh = scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.add_instance(mesh, 0.0f, 0.0f, 0.0f, 1.0f);
}

TEST(CpuScene, UpdateSpectralParamsRefusesARangeOutsideTheArray) {
    EmbreeSceneManager scene;
    scene.upload_spectral_params({0, 1, 2, 3});
    // Only indices 2 and 3 are written.
    scene.update_spectral_params(2, {7, 8});
    EXPECT_EQ(scene.spectral_params(), (std::vector<float>{0, 1, 7, 8}));
    // Offset 3 with two values would write index 4 of a four-value array. A negative offset is
    // refused even with a value count that would fit.
    EXPECT_THROW(scene.update_spectral_params(3, {5, 6}), std::out_of_range);
    EXPECT_THROW(scene.update_spectral_params(-1, {5}), std::out_of_range);
    scene.update_spectral_params(99, {}); // nothing to write, nothing to refuse
    EXPECT_EQ(scene.spectral_params(), (std::vector<float>{0, 1, 7, 8}));
}

TEST(CpuScene, ShadowRaysSeeBlockersWithinTheirReach) {
    EmbreeSceneManager scene;
    add_square(scene);
    // Single-ray queries before build are refused with runtime_error rather than traced.
    EXPECT_THROW(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 10.0f), std::runtime_error);
    EXPECT_THROW(scene.trace_ray({0.5f, 0.25f, 1}, {0, 0, -1}, 0.0f, 10.0f), std::runtime_error);
    scene.build();
    EXPECT_TRUE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 10.0f));
    // The square lies 1 below the origin, so a reach of 0.5 stops short of it.
    EXPECT_FALSE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 0.5f));
    EXPECT_FALSE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, 1}, 10.0f));
}

// Fields are compared one by one, so bytes between fields play no part. Floats go through memcmp,
// so NaNs match each other and -0 differs from 0.
bool same_hit(const dorv::backend::HitRecord& a, const dorv::backend::HitRecord& b) {
    return std::memcmp(&a.t, &b.t, sizeof a.t) == 0 && a.hit == b.hit && a.is_back_face == b.is_back_face &&
           std::memcmp(&a.position, &b.position, sizeof a.position) == 0 &&
           std::memcmp(&a.normal, &b.normal, sizeof a.normal) == 0 &&
           std::memcmp(&a.geometric_normal, &b.geometric_normal, sizeof a.geometric_normal) == 0 &&
           a.material_id == b.material_id && a.primitive_id == b.primitive_id &&
           a.global_primitive_id == b.global_primitive_id && a.instance_id == b.instance_id;
}

// Packets answer exactly as single rays do, lane by lane: hits of several instances (one
// scaled and turned, with shading normals), misses, rays Embree cannot trace, and lanes left out.
TEST(CpuScene, PacketsAnswerAsSingleRaysLaneByLane) {
    EmbreeSceneManager scene;
    // A quad rises from z = 0 to 0.5, with per-vertex shading normals that are not all alike and
    // material 2. It is placed twice: once shifted and once through the 3 x 4 matrix below.
    const int tent = scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0.5f}, {0, 1, 0.5f}},
                                    {{0, -0.4f, 1}, {0, -0.4f, 1}, {0.3f, -0.4f, 1}, {0, -0.2f, 1}},
                                    {{0, 1, 2}, {0, 2, 3}}, 2);
    add_square(scene);
    scene.add_instance(tent, 0.1f, 0.2f, 0.3f, 1.0f);
    const float turned[12] = {0, -2, 0, 0.5f, 1, 0, 0, 0.25f, 0, 0, 1.5f, 2};
    scene.add_instance(tent, turned);
    scene.build();

    constexpr int kWidth = EmbreeSceneManager::kPacketWidth;
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    std::array<float3, kWidth> origins, directions;
    bool active[kWidth];
    // Lanes start between z = 5.4 and 6 and head almost straight down. Lanes with k % 7 == 1 are
    // masked out.
    for (int k = 0; k < kWidth; ++k) {
        origins[k] = {0.07f * float(k) - 0.2f, 0.9f - 0.05f * float(k), 6.0f - 0.3f * float(k % 3)};
        directions[k] = dorv::normalize(float3{0.02f * float(k % 5) - 0.04f, 0.03f * float(k % 4), -1.0f});
        active[k] = k % 7 != 1;
    }
    directions[5] = {0, 0, 1};          // away from everything
    origins[9] = {0.5f, kNaN, 3.0f};    // refused, a miss
    directions[12] = {0, 0, 1e19f};     // refused, a miss
    // The sound interval, then two that no lane may be traced over.
    const float intervals[][2] = {{1e-4f, 1e30f}, {-1.0f, 1e30f}, {2.0f, 1.0f}};
    for (const auto& [t_min, t_max] : intervals) {
        // Shadow reach is capped at 4.5 but keeps t_max when that is smaller, so the inverted
        // interval stays inverted for shadow rays too.
        const float reach = std::min(t_max, 4.5f);
        // The counts cover a full packet, a partial one and a single lane.
        for (const int count : {kWidth, 11, 1}) {
            // nullptr traces every lane below count, while the mask leaves some of them out.
            for (const bool* lanes : {static_cast<const bool*>(nullptr), static_cast<const bool*>(active)}) {
                dorv::backend::HitRecord hits[kWidth];
                hits[kWidth - 1].material_id = 77; // beyond count or left out: untouched
                // The array is zeroed, so a lane the shadow packet does not write reads as
                // unblocked.
                bool blocked[kWidth] = {};
                scene.trace_packet(count, origins.data(), directions.data(), t_min, t_max, hits, lanes);
                scene.trace_shadow_packet(count, origins.data(), directions.data(), t_min, reach, blocked, lanes);
                int hit_count = 0, blocked_count = 0;
                for (int k = 0; k < count; ++k) {
                    // A left-out lane has no single-ray answer to match.
                    if (lanes != nullptr && !lanes[k]) continue;
                    // Each answered lane must equal, field for field, the single-ray trace over
                    // the same interval.
                    EXPECT_TRUE(same_hit(hits[k], scene.trace_ray(origins[k], directions[k], t_min, t_max)))
                        << "lane " << k << " of " << count << " over [" << t_min << ", " << t_max << "]";
                    EXPECT_EQ(blocked[k], scene.trace_shadow(origins[k], directions[k], t_min, reach)) << k;
                    hit_count += hits[k].hit;
                    blocked_count += blocked[k];
                }
                if (count < kWidth || lanes != nullptr) EXPECT_EQ(hits[kWidth - 1].material_id, 77);
                // Only the sound interval over a full packet must hit widely. At least 8 hits
                // shows the lanes did not simply all miss in agreement with single rays.
                if (count == kWidth && t_min > 0.0f && t_min < t_max) EXPECT_GE(hit_count, 8); // most lanes hit
                // A negative t_min, or a t_min above t_max, must leave every lane a miss and
                // unblocked.
                if (!(t_min >= 0.0f && t_min <= t_max)) EXPECT_EQ(hit_count + blocked_count, 0);
            }
        }
    }
    // Each coordinate of origin and direction refused alone, in one lane, its neighbours traced.
    for (int component = 0; component < 6; ++component) {
        for (const float bad : {kNaN, std::numeric_limits<float>::infinity(), -1e19f}) {
            std::array<float3, kWidth> o = origins, d = directions;
            // Components 0 to 2 spoil the origin of lane 4 and components 3 to 5 its direction.
            float3& v = component < 3 ? o[4] : d[4];
            (component % 3 == 0 ? v.x : component % 3 == 1 ? v.y : v.z) = bad;
            dorv::backend::HitRecord hits[kWidth];
            bool blocked[kWidth] = {};
            scene.trace_packet(kWidth, o.data(), d.data(), 1e-4f, 1e30f, hits, active);
            scene.trace_shadow_packet(kWidth, o.data(), d.data(), 1e-4f, 4.5f, blocked, active);
            for (const int k : {3, 4, 6}) {
                EXPECT_TRUE(same_hit(hits[k], scene.trace_ray(o[k], d[k], 1e-4f, 1e30f)))
                    << "component " << component << " = " << bad << ", lane " << k;
                EXPECT_EQ(blocked[k], scene.trace_shadow(o[k], d[k], 1e-4f, 4.5f)) << component << " " << k;
            }
            // The spoiled lane itself is a miss and unblocked.
            EXPECT_FALSE(hits[4].hit || blocked[4]) << "component " << component << " = " << bad;
        }
    }
}

// The tracers hand their rays straight to trace_ray and trace_shadow. Each of these would
// make Embree abort the process; here each is a miss and not occluded. A ray that passes
// is shown beside them, so that the square is known to lie on its path.
TEST(CpuScene, RaysEmbreeCannotTraceMissWithoutReachingIt) {
    EmbreeSceneManager scene;
    add_square(scene);
    scene.build();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct RayCase {
        const char* name;
        float3 origin;
        float3 direction;
        float t_min;
        float t_max;
        bool traceable;
    };
    // Only the first two cases are traceable: an origin at 1e10 still passes, while one at 2e10 is
    // refused.
    const RayCase cases[] = {
        {"sound ray", {0.5f, 0.25f, 1}, {0, 0, -1}, 0.0f, kInf, true},
        {"sound ray from the limit", {0.5f, 0.25f, 1e10f}, {0, 0, -1}, 0.0f, kInf, true},
        {"origin NaN", {0.5f, kNaN, 1}, {0, 0, -1}, 0.0f, 10.0f, false},
        {"origin infinite", {0.5f, 0.25f, kInf}, {0, 0, -1}, 0.0f, 10.0f, false},
        {"origin beyond the limit", {0.5f, 0.25f, 2e10f}, {0, 0, -1}, 0.0f, kInf, false},
        {"direction NaN", {0.5f, 0.25f, 1}, {kNaN, 0, -1}, 0.0f, 10.0f, false},
        {"direction -infinite", {0.5f, 0.25f, 1}, {0, 0, -kInf}, 0.0f, 10.0f, false},
        {"direction beyond Embree's bound", {0.5f, 0.25f, 1}, {0, 0, -2e18f}, 0.0f, 10.0f, false},
        {"t_min negative", {0.5f, 0.25f, 1}, {0, 0, -1}, -1.0f, 10.0f, false},
        {"t_min -infinite", {0.5f, 0.25f, 1}, {0, 0, -1}, -kInf, 10.0f, false},
        {"t_min NaN", {0.5f, 0.25f, 1}, {0, 0, -1}, kNaN, 10.0f, false},
        {"t_max NaN", {0.5f, 0.25f, 1}, {0, 0, -1}, 0.0f, kNaN, false},
        {"t_max below t_min", {0.5f, 0.25f, 1}, {0, 0, -1}, 0.0f, -1.0f, false},
    };
    // The square lies under every origin, so a case hits exactly when it is traceable.
    for (const RayCase& c : cases) {
        const auto hit = scene.trace_ray(c.origin, c.direction, c.t_min, c.t_max);
        EXPECT_EQ(hit.hit, c.traceable) << c.name;
        if (!c.traceable) {
            EXPECT_EQ(hit.instance_id, -1) << c.name;
            // The comparison is bitwise so that the NaN t_max case also matches: a refused ray
            // reports t equal to t_max, whatever that value is.
            EXPECT_TRUE(std::memcmp(&hit.t, &c.t_max, sizeof(float)) == 0) << c.name << ": t must be t_max";
        }
        // Shadow rays start at 1e-4; every case but the t_min ones reaches them unchanged.
        if (c.t_min == 0.0f)
            EXPECT_EQ(scene.trace_shadow(c.origin, c.direction, c.t_max), c.traceable) << c.name;
    }
    EXPECT_FALSE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 5e-5f)); // reach shorter than the start
}

// An offset of -1 marks a sky that is not set.
std::array<int, 3> skies(const EmbreeSceneManager& scene) {
    return {scene.sky_offset(), scene.directional_sky_offset(), scene.hw_sky_offset()};
}

// Each row acts on a new manager and checks what the settings hold afterwards.
TEST(CpuScene, SettingsFollowTheirRules) {
    using Scene = EmbreeSceneManager;
    // act builds the state on a fresh manager, and check reads it back through const accessors
    // only.
    struct SettingCase {
        const char* name;
        std::function<void(Scene&)> act;
        std::function<void(const Scene&)> check;
    };
    // The length is 5, so once normalised this is (0, 0.6, 0.8), as checked below.
    const float3 sun{0.0f, 3.0f, 4.0f};
    // The sky rules depend on order. A directional sky added after the isotropic one keeps both,
    // but an isotropic sky set afterwards clears the directional one. The Hosek-Wilkie sky and a
    // directional one each clear the other.
    const std::vector<SettingCase> cases = {
        {"a directional sky joins the isotropic one",
         [](Scene& s) { s.set_sky(3); s.set_directional_sky(5); },
         [](const Scene& s) { EXPECT_EQ(skies(s), (std::array<int, 3>{3, 5, -1})); }},
        {"an isotropic sky replaces a directional one",
         [](Scene& s) { s.set_directional_sky(5); s.set_sky(3); },
         [](const Scene& s) { EXPECT_EQ(skies(s), (std::array<int, 3>{3, -1, -1})); }},
        {"the Hosek-Wilkie sky replaces both, its sun kept as a unit vector",
         [&](Scene& s) { s.set_sky(3); s.set_directional_sky(5); s.set_hw_sky(7, sun); },
         [&](const Scene& s) {
             EXPECT_EQ(skies(s), (std::array<int, 3>{-1, -1, 7}));
             EXPECT_EQ(s.hw_sun_direction().y, 0.6f);
             EXPECT_EQ(s.hw_sun_direction().z, 0.8f);
         }},
        {"a directional sky replaces the Hosek-Wilkie one",
         [&](Scene& s) { s.set_hw_sky(7, sun); s.set_directional_sky(5); },
         [](const Scene& s) { EXPECT_EQ(skies(s), (std::array<int, 3>{-1, 5, -1})); }},
        {"add_material keeps the first eight scalars",
         [](Scene& s) {
             // Ten scalars are given, and only the first eight are kept.
             s.add_material(dorv::MaterialType::RPV, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
             s.add_material(dorv::MaterialType::Diffuse, 0);
         },
         [](const Scene& s) {
             ASSERT_EQ(s.materials().size(), 2u);
             EXPECT_EQ(s.materials()[0].type, dorv::MaterialType::RPV);
             EXPECT_EQ(s.materials()[0].spectral_offset, 4);
             for (int k = 0; k < 8; ++k) {
                 EXPECT_EQ(s.materials()[0].scalar_params[k], float(k + 1));
                 // A material given no scalars has all eight at zero.
                 EXPECT_EQ(s.materials()[1].scalar_params[k], 0.0f);
             }
             for (std::uint32_t word : s.materials()[0].reserved1)
                 EXPECT_EQ(word, 0u);
         }},
        {"clear_for_reuse resets materials, spectra, skies and emitter, and keeps the rest",
         [&](Scene& s) {
             // Everything is set to a value that differs from its default, so the check can tell
             // what survives clear_for_reuse.
             add_square(s);
             s.build();
             s.add_material(dorv::MaterialType::Diffuse, 0, {0.5f});
             s.upload_spectral_params({1, 2});
             s.set_sky(0);
             s.set_directional_sky(1);
             s.set_hw_sky(1, sun);
             s.set_emitter(dorv::EmitterType::Directional, sun, 1);
             dorv::SensorData sensor{};
             sensor.width = 640;
             s.set_sensor(sensor);
             s.set_terrain_following(true);
             s.set_num_bands(2);
             s.set_repetitive(3, 10.0f, 20.0f);
             s.set_thermal_mode(true, {500.0f, 600.0f});
             s.set_primitive_temperatures({300, 301});
             s.set_primitive_emissivities({0.9f, 0.8f});
             s.set_primitive_sif_spectra({1, 2}, 1);
             s.set_sif_only_mode(true);
             s.set_measurement_plane(2.5f);
             s.clear_for_reuse();
         },
         [](const Scene& s) {
             EXPECT_TRUE(s.materials().empty());
             EXPECT_TRUE(s.spectral_params().empty());
             EXPECT_EQ(skies(s), (std::array<int, 3>{-1, -1, -1}));
             // The Hosek-Wilkie sun goes back to straight up, (0, 0, 1).
             EXPECT_EQ(s.hw_sun_direction().z, 1.0f);
             EXPECT_EQ(s.hw_sun_direction().y, 0.0f);
             // The emitter is compared bytewise with a value-initialised EmitterData.
             const dorv::EmitterData zero{};
             EXPECT_EQ(std::memcmp(&s.emitter(), &zero, sizeof(zero)), 0);

             // Geometry, instances and the build survive, as do the sensor, bands, repetition, and
             // the thermal and per-primitive data.
             EXPECT_EQ(s.meshes().size(), 1u);
             EXPECT_EQ(s.num_instances(), 1);
             EXPECT_TRUE(s.is_built());
             EXPECT_EQ(s.bounds().x_max, 1.0f);
             EXPECT_EQ(s.sensor().width, 640);
             EXPECT_TRUE(s.terrain_following());
             EXPECT_EQ(s.num_bands(), 2);
             EXPECT_EQ(s.repetition_count(), 3);
             EXPECT_EQ(s.scene_y_size(), 20.0f);
             EXPECT_TRUE(s.thermal_mode());
             EXPECT_EQ(s.thermal_wavelengths(), (std::vector<float>{500.0f, 600.0f}));
             EXPECT_EQ(s.primitive_temperatures(), (std::vector<float>{300, 301}));
             EXPECT_EQ(s.primitive_emissivities(), (std::vector<float>{0.9f, 0.8f}));
             EXPECT_EQ(s.primitive_sif_spectra(), (std::vector<float>{1, 2}));
             EXPECT_EQ(s.sif_band_count(), 1);
             EXPECT_TRUE(s.sif_only_mode());
             EXPECT_EQ(s.measurement_plane_height(), 2.5f);
             // The acceleration structure survives too: the square still blocks a shadow ray.
             EXPECT_TRUE(s.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 10.0f));
         }},
    };
    // Every case runs on a fresh manager, so no case's settings carry into another. SCOPED_TRACE
    // tags each failure with the case name.
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.act(scene);
        c.check(scene);
    }
}

TEST(CpuScene, EveryChangeIsRefusedWhileAQueryRuns) {
    EmbreeSceneManager scene;
    add_square(scene);
    // One spectral value and a built scene make every change in the list valid once the query
    // ends, so the running query is the only reason for a refusal.
    scene.upload_spectral_params({0});
    scene.build();
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // These are sized to the scene's primitive count, so the per-primitive setters are accepted
    // after the query.
    auto per_primitive = [&](float value) {
        return std::vector<float>(static_cast<std::size_t>(scene.n_primitives()), value);
    };
    // Every operation that changes the manager, with the name its refusal carries.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"add_mesh", [&] { scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0); }},
        {"add_instance", [&] { scene.add_instance(0, identity); }},
        {"add_instance", [&] { scene.add_instance(0, 1.0f, 2.0f, 3.0f, 1.0f); }},
        {"add_instances_xform", [&] { scene.add_instances_xform(0, identity, 1); }},
        {"add_material", [&] { scene.add_material(dorv::MaterialType::Diffuse, 0); }},
        {"add_material", [&] { scene.add_material(dorv::MaterialType::Diffuse, 0, {0.5f}); }},
        {"update_instance_transform", [&] { scene.update_instance_transform(0, identity); }},
        {"set_num_bands", [&] { scene.set_num_bands(2); }},
        {"upload_spectral_params", [&] { scene.upload_spectral_params({1}); }},
        {"update_spectral_params", [&] { scene.update_spectral_params(0, {2}); }},
        {"set_emitter", [&] { scene.set_emitter(dorv::EmitterType::Directional, {0, 0, 1}, 0); }},
        {"update_emitter_direction", [&] { scene.update_emitter_direction({0, 1, 1}); }},
        {"set_sensor", [&] { scene.set_sensor(dorv::SensorData{}); }},
        {"set_sensor", [&] { scene.set_terrain_following(true); }}, // the second half of the Python set_sensor
        {"set_repetitive", [&] { scene.set_repetitive(1, 2.0f, 3.0f); }},
        {"set_sky", [&] { scene.set_sky(0); }},
        {"set_directional_sky", [&] { scene.set_directional_sky(0); }},
        {"set_hw_sky", [&] { scene.set_hw_sky(0, {0, 0, 1}); }},
        {"set_thermal_mode", [&] { scene.set_thermal_mode(true, {500.0f}); }},
        {"set_primitive_temperatures", [&] { scene.set_primitive_temperatures(per_primitive(300.0f)); }},
        {"set_primitive_emissivities", [&] { scene.set_primitive_emissivities(per_primitive(0.9f)); }},
        {"set_primitive_sif_spectra", [&] { scene.set_primitive_sif_spectra(per_primitive(1.0f), 1); }},
        {"clear_primitive_temperatures", [&] { scene.clear_primitive_temperatures(); }},
        {"clear_primitive_sif_spectra", [&] { scene.clear_primitive_sif_spectra(); }},
        {"set_sif_only_mode", [&] { scene.set_sif_only_mode(true); }},
        {"set_measurement_plane", [&] { scene.set_measurement_plane(1.0f); }},
        {"clear_for_reuse", [&] { scene.clear_for_reuse(); }},
        {"build", [&] { scene.build(); }},
        {"build_scene", [&] { scene.build_scene(); }},
        {"build_reuse_gas", [&] { scene.build_reuse_gas(); }},
        {"refit_ias", [&] { scene.refit_ias(); }},
    };
    // Each refusal reads as the operation's name followed by this text.
    const std::string refusal = ": cannot change the scene while it is being traced "
                                "(a trace_closest call or a simulation is running on it)";
    {
        // The returned guard marks a query as running until it goes out of scope at the end of
        // this block.
        const auto query = scene.begin_query("trace_closest");
        for (const auto& [name, change] : changes) {
            try {
                change();
                ADD_FAILURE() << name << " ran during a query";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), name + refusal);
            }
        }
        // Queries may overlap each other.
        const dorv::backend::Ray down{{0.5f, 0.25f, 1}, 0.0f, {0, 0, -1}};
        // A trace_closest call still runs while the guard is held, and instance 0 is the square.
        EXPECT_EQ(scene.trace_closest({down}).at(0).instance_id, 0);
        // The refused changes left nothing behind: there is still one instance, and the scene is
        // still built.
        EXPECT_EQ(scene.num_instances(), 1);
        EXPECT_TRUE(scene.is_built());
    }
    // With the guard gone, each change is accepted. They run in list order, so
    // update_spectral_params writes index 0 before clear_for_reuse empties the spectral array.
    for (const auto& [name, change] : changes)
        EXPECT_NO_THROW(change()) << name;
}

} // namespace
