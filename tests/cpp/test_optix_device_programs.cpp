// The OptiX device programs themselves: the PTX that nvcc made of them, a simulator loading it,
// and the same sources compiled as host C++ running on the stand-in's emulator against the
// CPU backend.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/pcg32.h"
#include "cpu/scene_manager.h"
#include "optix/device/host_programs.h"
#include "optix_device_fixture.h"

// Defined before surface_hit.h is included, because the preprocessor only lets the header see a
// macro that already exists at the point of inclusion.
#define DORV_PTX_MODULE "test_optix_device_programs"
#include "optix/device/surface_hit.h"

namespace dorv::optix_test {
namespace {

// ---- PTX text --------------------------------------------------------------------------------

// One row per PTX module: its entry functions and the size of its "params" (LaunchParams, or
// the microwave modules' 280-byte block).
struct PtxModule {
    // Base name of the module, passed to both built_ptx_path and device_host::entry_names.
    const char* name;
    // The names that must appear as ".visible .entry" in the PTX. They are compared as a set
    // there, but as a sorted vector against the host build, where a duplicate would count.
    std::vector<std::string> entries;
    // The declared byte count of the PTX "params" array: 1416 for the LaunchParams modules, 280
    // for the microwave ones.
    std::size_t params_bytes;
};

const std::vector<PtxModule>& ptx_modules() {
    // Built once, on first call; every test walks this same list in the same order.
    static const std::vector<PtxModule> modules = {
        {"miss", {"__miss__radiance", "__miss__shadow"}, 1416},
        {"closesthit", {"__closesthit__radiance", "__closesthit__shadow"}, 1416},
        {"raygen_lidar", {"__raygen__lidar"}, 1416},
        {"raygen_passive", {"__raygen__passive_mw"}, 280},
        {"raygen_active", {"__raygen__active_mw"}, 280},
        {"miss_mw", {"__miss__mw_radiance"}, 280},
        {"closesthit_mw", {"__closesthit__mw_radiance"}, 280},
        {"raygen_eb_rrt",
         {"__raygen__eb_rrt", "__raygen__eb_rrt_multiband", "__raygen__turbid_leaf_rrt", "__miss__eb_rrt",
          "__closesthit__eb_rrt"},
         1416},
        {"raygen_backward", {"__raygen__backward", "__raygen__backward_turbid"}, 1416},
        {"raygen_flux", {"__raygen__flux"}, 1416},
        {"raygen_forward", {"__raygen__forward", "__raygen__forward_turbid"}, 1416},
    };
    return modules;
}

std::string ptx_path(const std::string& module) { return built_ptx_path(module); }

std::string read_file(const std::string& path) {
    // Binary mode keeps every byte, so the text compares exactly with what the simulator loaded. A
    // file that cannot be opened inserts nothing and yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::set<std::string> visible_entries(const std::string& ptx) {
    // Captures the name in ".visible .entry name(". Entries without .visible are not counted, and
    // the set drops repeats.
    static const std::regex entry(R"(\.visible\s+\.entry\s+(\w+)\s*\()");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(ptx.begin(), ptx.end(), entry); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

TEST(PtxModules, EveryEntryIsVisibleAndParamsHasItsSize) {
    // Group 1 is the alignment and group 2 is the byte count of the visible const params array.
    static const std::regex params(R"(\.visible\s+\.const\s+\.align\s+(\d+)\s+\.b8\s+params\[(\d+)\])");
    for (const PtxModule& module : ptx_modules()) {
        SCOPED_TRACE(module.name);
        const std::string ptx = read_file(ptx_path(module.name));
        // An empty string here means the file is missing or unreadable, so the remaining checks
        // would be meaningless.
        ASSERT_FALSE(ptx.empty()) << "no PTX at " << ptx_path(module.name);
        EXPECT_NE(ptx.find(".target sm_75"), std::string::npos) << "built for another architecture";
        EXPECT_EQ(visible_entries(ptx), std::set<std::string>(module.entries.begin(), module.entries.end()));
        std::smatch match;
        ASSERT_TRUE(std::regex_search(ptx, match, params)) << "no visible params";
        EXPECT_EQ(std::stoul(match[2]), module.params_bytes);
        // The alignment must be at least 8 bytes.
        EXPECT_GE(std::stoul(match[1]), 8u);
    }
}

// The host build must hold exactly the programs the PTX holds, or the emulator would run
// something other than what a device would.
TEST(PtxModules, HostBuildHoldsTheSameEntries) {
    for (const PtxModule& module : ptx_modules()) {
        SCOPED_TRACE(module.name);
        std::vector<std::string> host = device_host::entry_names(module.name);
        std::vector<std::string> expected = module.entries;
        // Both lists are sorted so that the comparison ignores order but still catches a name
        // listed twice.
        std::sort(host.begin(), host.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(host, expected);
    }
    // An unknown module name must be refused rather than silently registering nothing.
    EXPECT_THROW(device_host::register_module("no_such_module"), std::invalid_argument);
}

// ---- a simulator on the real PTX ---------------------------------------------------------------

TEST_F(DeviceProgramTest, SimulatorLoadsTheRealPtxThroughItsDirectory) {
    // Returns the modules whose built PTX was placed; the three named below must be among them.
    const std::vector<std::string> real = use_real_ptx();
    for (const char* module : {"miss", "closesthit", "raygen_backward"})
        EXPECT_NE(std::find(real.begin(), real.end(), module), real.end()) << module << ".ptx was not built";
    make_simulator().init();
    const std::vector<standin::ModuleRecord> modules = standin::modules();
    // The simulator records one module per entry of kMainModules, in that order, so index i pairs
    // with kMainModules[i].
    ASSERT_EQ(modules.size(), std::size(kMainModules));
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const std::string name = kMainModules[i];
        SCOPED_TRACE(name);
        const bool is_real = std::find(real.begin(), real.end(), name) != real.end();
        // A module with real PTX must load that file's exact text; any other must load what
        // stand_in_ptx(name) gives.
        EXPECT_EQ(modules[i].ptx, is_real ? read_file(ptx_path(name)) : stand_in_ptx(name));
    }
}

// ---- closest-hit and miss programs against the CPU backend ---------------------------------------

// A ground of two triangles with tilted vertex normals and two cubes, one under a sheared,
// mirroring transform; the same on either backend.
template <class Scene>
void build_probe_scene(Scene& scene, int rays) {
    const std::vector<float3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // Each corner's normal tilts differently, so the interpolated shading normal differs from the
    // geometric one almost everywhere on the ground. This tests the interpolation, not just a
    // copy.
    const std::vector<float3> quad_normals = {{0, 0, 1}, {0.3f, 0, 1}, {0, 0.3f, 1}, {-0.2f, 0.1f, 1}};
    const Mesh cube = unit_cube();
    const int ground = scene.add_mesh(quad, quad_normals, {{0, 1, 2}, {0, 2, 3}}, 0);
    // The cube is given an empty normals list.
    const int box = scene.add_mesh(cube.vertices, {}, cube.triangles, 1);
    scene.add_instance(ground, -2.0f, -2.0f, 0.0f, 4.0f);
    // Read as a row-major 3x4, the 3x3 part has determinant 1.5·(0.8·-1.2 − 0.2·0) − 0.3·(0·-1.2 −
    // 0.2·0.1) = -1.434. The negative sign means the transform mirrors, which flips the winding
    // the front-face test sees.
    const float sheared[12] = {1.5f, 0.3f, 0.0f, 0.5f, 0.0f, 0.8f, 0.2f, -1.0f, 0.1f, 0.0f, -1.2f, 2.5f};
    scene.add_instance(box, sheared);
    scene.add_instance(box, -1.5f, 0.5f, 0.3f, 0.5f);
    scene.set_num_bands(1);
    scene.upload_spectral_params({0.3f, 0.6f, 1.0f});
    scene.add_material(MaterialType::Diffuse, 0);
    scene.add_material(MaterialType::Diffuse, 1);
    scene.set_emitter(EmitterType::Directional, {0.3f, 0.2f, -0.9f}, 2);
    SensorData sensor;
    // One row of `rays` pixels; the probe raygen reads its ray by launch index x and ignores any
    // index past the list.
    sensor.width = rays;
    sensor.height = 1;
    sensor.ortho_width = 1.0f;
    sensor.ortho_height = 1.0f;
    scene.set_sensor(sensor);
}

struct ProbeRay {
    float3 origin, direction;
    float tmin, tmax;
};

// Rays from a sphere around the scene toward points of its box, and a few from below the
// ground (back faces) and beside it (misses).
std::vector<ProbeRay> probe_rays(int count) {
    std::vector<ProbeRay> rays;
    // A fixed seed gives the same rays every run, and both backends trace this one vector.
    optics::Pcg32 rng = optics::pcg32_seed(7, 11);
    for (int i = 0; i < count; ++i) {
        const float a = optics::pcg32_next_float(rng) * 6.2831853f, b = optics::pcg32_next_float(rng) * 3.14159f;
        // Origins lie on a sphere of radius 8 about (0, 0, 1). For b near pi they sit below the
        // ground (z near -7), which yields back-face hits.
        const float3 origin{8.0f * std::sin(b) * std::cos(a), 8.0f * std::sin(b) * std::sin(a), 1.0f + 8.0f * std::cos(b)};
        const float3 target{4.4f * optics::pcg32_next_float(rng) - 2.2f, 4.4f * optics::pcg32_next_float(rng) - 2.2f,
                            3.0f * optics::pcg32_next_float(rng)};
        // Rays 3, 10, 17, … stop at t = 5, while their origins are 8 from the sphere's centre, so
        // some end before reaching any geometry.
        const float tmax = i % 7 == 3 ? 5.0f : optics::kRayTMax; // some stop short
        // The direction is normalised, so t is a distance and the relative tolerance on t is in
        // metres.
        rays.push_back({origin, normalize(target - origin), optics::kRayTMin, tmax});
    }
    return rays;
}

void expect_near(float3 a, float3 b, float tolerance, const char* what) {
    // Absolute tolerance per component; `what` labels which vector failed.
    EXPECT_NEAR(a.x, b.x, tolerance) << what;
    EXPECT_NEAR(a.y, b.y, tolerance) << what;
    EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

TEST_F(DeviceProgramTest, ClosestHitRecordsAndShadowAnswersMatchTheCpuBackend) {
    const std::vector<ProbeRay> rays = probe_rays(400);
    const int n = static_cast<int>(rays.size());
    // The Embree scene is the reference each device answer is checked against.
    embree::EmbreeSceneManager cpu;
    build_probe_scene(cpu, n);
    cpu.build();
    scene = std::make_unique<SceneManager>(*context);
    build_probe_scene(*scene, n);
    scene->set_populate_primitive_soa(true); // global primitive ids
    scene->build();

    std::vector<device::SurfaceHit> hits(rays.size());
    // Starting at -1 means a ray whose program never ran disagrees with both 0 and 1.
    std::vector<int> occluded(rays.size(), -1);
    device_host::register_module("miss");
    device_host::register_module("closesthit");
    // Registered under the __raygen__backward name, so the launch that simulate() makes runs this
    // probe instead, with the real miss and closest-hit programs behind it.
    standin::register_program("__raygen__backward", [&] {
        const unsigned int i = optixGetLaunchIndex().x;
        if (i >= rays.size()) return;
        const OptixTraversableHandle handle = current_params().scene.ias_handle;
        const ProbeRay& r = rays[i];
        device::trace_radiance(handle, r.origin, r.direction, r.tmin, r.tmax, hits[i]);
        // Traced over the same interval as the radiance ray, so both backends answer the same
        // occlusion question.
        occluded[i] = device::trace_shadow(handle, r.origin, r.direction, r.tmin, r.tmax) ? 1 : 0;
    });
    make_simulator().simulate(*scene, 1, 1, {});
    // gtest evaluates the streamed message only on failure, so front() is called only when faults
    // exist.
    ASSERT_TRUE(standin::faults().empty()) << standin::faults().front();

    int hit_count = 0, back_faces = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("ray " + std::to_string(i));
        const ProbeRay& r = rays[static_cast<std::size_t>(i)];
        const backend::HitRecord want = cpu.trace_ray(r.origin, r.direction, r.tmin, r.tmax);
        const device::SurfaceHit& got = hits[static_cast<std::size_t>(i)];
        EXPECT_EQ(occluded[static_cast<std::size_t>(i)], cpu.trace_shadow(r.origin, r.direction, r.tmin, r.tmax) ? 1 : 0);
        // Stops at the first hit/miss disagreement, since the field checks below would then
        // compare unrelated answers.
        ASSERT_EQ(got.hit != 0, want.hit);
        if (!want.hit) {
            // A miss must leave t at the ray's tmax and material_id at -1.
            EXPECT_EQ(got.t, r.tmax);
            EXPECT_EQ(got.material_id, -1);
            continue;
        }
        ++hit_count;
        back_faces += want.is_back_face;
        EXPECT_NEAR(got.t, want.t, 1e-5f * want.t);
        expect_near(got.position, want.position, 1e-4f, "position");
        expect_near(got.geometric_normal, want.geometric_normal, 1e-5f, "geometric normal");
        expect_near(got.normal, want.normal, 1e-5f, "shading normal");
        EXPECT_EQ(got.material_id, want.material_id);
        EXPECT_EQ(got.instance_id, want.instance_id);
        // instance_index is checked against the same CPU instance id as instance_id.
        EXPECT_EQ(got.instance_index, want.instance_id);
        EXPECT_EQ(got.primitive_id, want.primitive_id);
        EXPECT_EQ(got.global_primitive_id, want.global_primitive_id);
        EXPECT_EQ(got.back_face != 0, want.is_back_face);
    }
    // The rays must have reached every kind of answer.
    EXPECT_GT(hit_count, n / 3);
    // With 400 rays this means more than 133 hits and at least one miss.
    EXPECT_LT(hit_count, n);
    EXPECT_GT(back_faces, 0);
}

// Without the per-primitive offsets (no thermal, fluorescence or per-primitive flag) there is
// no global id to give.
TEST_F(DeviceProgramTest, HitsCarryNoGlobalIdWithoutTheOffsets) {
    scene = std::make_unique<SceneManager>(*context);
    build_probe_scene(*scene, 1);
    // Built without set_populate_primitive_soa, unlike the test above.
    scene->build();
    device::SurfaceHit hit{};
    device_host::register_module("miss");
    device_host::register_module("closesthit");
    standin::register_program("__raygen__backward", [&] {
        // Only index (0, 0) traces, so `hit` is written by exactly one invocation.
        if (optixGetLaunchIndex().x != 0 || optixGetLaunchIndex().y != 0) return; // the one ray's index
        // Straight down from z = 5, so the expected t of 5 is the distance to the z = 0 ground,
        // which is instance 0.
        device::trace_radiance(current_params().scene.ias_handle, {-1.9f, -1.9f, 5.0f}, {0, 0, -1}, 0.0f, 1e30f, hit);
    });
    make_simulator().simulate(*scene, 1, 1, {});
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.instance_id, 0);
    // -1 stands for "no global id" when the per-primitive offsets were not built.
    EXPECT_EQ(hit.global_primitive_id, -1);
    EXPECT_NEAR(hit.t, 5.0f, 1e-6f);
}

} // namespace
} // namespace dorv::optix_test
