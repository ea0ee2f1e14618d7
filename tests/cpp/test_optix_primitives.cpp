// Per-primitive and per-instance tables of the OptiX scene, turbid media and fluorescence data
// on the stand-in, and every step label under an injected failure.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <omp.h>

#include <gtest/gtest.h>

#include "optix_scene_fixture.h"

namespace dorv::optix_test {
namespace {

using standin::read_device;

// Runs the callable and returns the what() text of any std::exception it throws. When nothing is
// thrown it returns a fixed marker, so an EXPECT_EQ against an expected message fails and shows
// that marker rather than passing. Exceptions not derived from std::exception are not caught here
// and propagate to the test.
template <typename Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Restores the OpenMP team size a test changes.
struct ThreadCount {
    // Reads the current maximum team size before changing it, so the destructor can put it back.
    // Later tests then run at the size they started with. The nodiscard constructor warns if the
    // object is made as a discarded temporary, which would restore the size at once.
    [[nodiscard]] explicit ThreadCount(int n) : previous(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~ThreadCount() { omp_set_num_threads(previous); }
    int previous;
};

// Walks one scene through the flag combinations. With neither thermal mode nor the populate flag,
// a build leaves every per-primitive table empty. Thermal mode alone fills the prefix sums but not
// the areas. The populate flag adds the areas. Turning both off empties the tables again.
TEST_F(OptixSceneTest, TablesFollowTheBuildFlags) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(0, 1, 0, 0, 1);
    scene.build();
    // No prefix sum was built, so the primitive count reads 0 although two quads are instanced.
    EXPECT_EQ(scene.n_primitives(), 0);
    EXPECT_TRUE(scene.instance_prim_offsets.empty());
    EXPECT_EQ(message_of([&] { scene.set_primitive_temperatures({}); }),
              "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF "
              "mode, or call set_populate_primitive_soa(true) before build().");
    // Without prefix sums there is nothing to expand per instance, so the id table comes back
    // empty rather than throwing.
    EXPECT_TRUE(scene.materialize_primitive_mat_ids().empty());

    // Thermal mode is enough for the next build to fill the prefix sums, even though the populate
    // flag stays off.
    scene.set_thermal_mode(true, {8000.0f});
    EXPECT_FALSE(scene.is_populate_primitive_soa());
    scene.build();
    // Worked example: two instances of the two-triangle quad give {0, 2, 4}. Entry i is the first
    // primitive of instance i, and the extra last entry is the total.
    EXPECT_EQ(scene.instance_prim_offsets, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(scene.n_primitives(), 4);
    EXPECT_TRUE(scene.primitive_areas.empty());
    const SceneData data = scene.get_scene_data();
    EXPECT_EQ(data.n_primitives, 4);
    // The device copy is read with num_instances + 1 = 3 entries, the same layout as the host
    // copy.
    EXPECT_EQ(read_device<int>(data.instance_prim_offsets, 3), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(data.lookup_num_instances, 2);
    EXPECT_EQ(data.max_mesh_triangles, 2);
    // The 24 floats are two 12-float row-major 3x4 transforms. Index 15 is the fourth float of the
    // second transform, the slot the transforms in this file fill with the x offset.
    EXPECT_EQ(read_device<float>(data.instance_transforms, 24)[15], 1.0f);
    // The scene record holds, per mesh, the device address of that mesh's vertex buffer, so it
    // must equal the address of the uploaded buffer.
    EXPECT_EQ(read_device<std::uint64_t>(data.mesh_vertex_ptrs, 1)[0], scene.gpu_meshes[0].vertices.address());
    EXPECT_EQ(read_device<float>(data.thermal_wavelengths, 1)[0], 8000.0f);

    // Turning the flag on recomputes the areas at the next build although nothing moved.
    scene.set_populate_primitive_soa(true);
    scene.build();
    // Each half of the unit quad is a right triangle of area 0.5, and neither instance is scaled,
    // so all four entries are 0.5.
    EXPECT_EQ(scene.primitive_areas, (std::vector<float>(4, 0.5f)));

    scene.set_thermal_mode(false, {});
    scene.set_populate_primitive_soa(false);
    // With both flags off, the build drops the host tables and the device pointers reach the
    // record as null.
    scene.build();
    EXPECT_EQ(scene.n_primitives(), 0);
    EXPECT_EQ(scene.get_scene_data().instance_mesh_ids, nullptr);
}

// The OpenMP loops give the same tables at any team size: each instance writes its own slice.
TEST_F(OptixSceneTest, AreasNormalsAndMaterialIdsAtAnyThreadCount) {
    // Each team size gets a fresh scene and fresh expected arrays, so every size is checked
    // against the same values.
    for (const int threads : {1, 3, 16}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // The guard lives for one iteration, so the team size is restored before the next size is
        // set.
        const ThreadCount team(threads);
        SceneManager scene(*context);
        // Triangle {0, 1, 2} is a right triangle of area 0.5. Triangle {0, 0, 3} repeats vertex 0,
        // so its area is 0. Both triangles take material id 3.
        scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1}}, {}, {{0, 1, 2}, {0, 0, 3}}, 3); // one degenerate
        // The unit cube has 12 triangles, all given material id 7.
        add(scene, unit_cube(), 7);
        // 37 instances alternating the two meshes, each a uniform scale s and a tilt about x.
        std::vector<float> expected_areas;
        std::vector<int> expected_ids;
        // Instances alternate: even i uses the two-triangle mesh, odd i the cube.
        for (int i = 0; i < 37; ++i) {
            const float s = 1.0f + 0.25f * float(i);
            const float c = std::cos(0.1f * float(i)), n = std::sin(0.1f * float(i));
            // Row-major 3x4: a rotation by 0.1*i about x, scaled by s, with translation (i, 0, 2).
            // Only the uniform scale changes areas, by a factor of s squared. For example, i = 4
            // gives s = 2, so the 0.5 triangle becomes 2.0.
            const float xform[12] = {s, 0, 0, float(i), 0, s * c, -s * n, 0, 0, s * n, s * c, 2};
            const int mesh = i % 2;
            scene.add_instance(mesh, xform);
            const std::size_t triangles = mesh == 0 ? 2 : 12;
            for (std::size_t t = 0; t < triangles; ++t) {
                // Each cube triangle is half of a unit face, so its area is 0.5*s*s. The mesh-0
                // triangles give 0.5*s*s for the first and 0 for the degenerate one.
                expected_areas.push_back(mesh == 1 ? 0.5f * s * s : (t == 0 ? 0.5f * s * s : 0.0f));
                expected_ids.push_back(mesh == 0 ? 3 : 7);
            }
        }
        scene.set_populate_primitive_soa(true);
        scene.build();
        // The expected total is 19 even instances times 2 plus 18 odd instances times 12, which is
        // 38 + 216 = 254 primitives.
        ASSERT_EQ(scene.n_primitives(), static_cast<int>(expected_areas.size()));
        // 37 instances plus the closing total make 38 prefix entries.
        ASSERT_EQ(scene.instance_prim_offsets.size(), 38u);
        EXPECT_EQ(scene.instance_prim_offsets[37], 19 * 2 + 18 * 12);
        ASSERT_EQ(scene.primitive_areas.size(), expected_areas.size());
        for (std::size_t p = 0; p < expected_areas.size(); ++p)
            EXPECT_NEAR(scene.primitive_areas[p], expected_areas[p], 2e-6f * (1 + expected_areas[p])) << p;
        // Ids are listed instance by instance, each instance's triangles in mesh order, the same
        // order the expected arrays were built in.
        EXPECT_EQ(scene.materialize_primitive_mat_ids(), expected_ids);
        // Instance 0's first triangle faces +z; the degenerate second keeps (0, 0, 1); instance 2
        // (tilted by 0.2 rad about x) turns the same triangle's normal to (0, -sin, cos).
        const float3 n2 = scene.primitive_normals[14];
        EXPECT_NEAR(n2.y, -std::sin(0.2f), 1e-6f);
        EXPECT_NEAR(n2.z, std::cos(0.2f), 1e-6f);
        EXPECT_EQ(scene.primitive_normals[1].z, 1.0f);
        // Every normal, including the one kept for each degenerate triangle, must have unit
        // length.
        for (const float3& n : scene.primitive_normals)
            EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0f, 1e-5f);
    }
}

// Ids follow instance order, not mesh order. Instances 1, 0, 1 give the quad's two ids, the
// triangle's one, then the quad's two again: {7, 7, 3, 7, 7}.
TEST_F(OptixSceneTest, MaterialIdsRunByInstanceThenTriangle) {
    SceneManager scene(*context);
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 3);
    add(scene, unit_quad(), 7);
    scene.add_instance(1, 0, 0, 0, 1);
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(1, 0, 0, 0, 1);
    scene.set_populate_primitive_soa(true);
    scene.build();
    EXPECT_EQ(scene.materialize_primitive_mat_ids(), (std::vector<int>{7, 7, 3, 7, 7}));
    // Instances added since cover nothing until the next build.
    scene.add_instance(0, 0, 0, 0, 1);
    // The table is expanded from the last build's prefix sums, so it keeps 5 entries until the
    // scene is rebuilt.
    EXPECT_EQ(scene.materialize_primitive_mat_ids().size(), 5u);
}

// Two instances of the quad make 4 primitives, and each override setter is checked against that
// count.
TEST_F(OptixSceneTest, PerPrimitiveOverridesCheckTheirLength) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(0, 2, 0, 0, 1);
    scene.set_populate_primitive_soa(true);
    scene.build();
    EXPECT_EQ(message_of([&] { scene.set_primitive_temperatures({300, 301}); }),
              "set_primitive_temperatures: array length 2 does not match n_primitives() = 4");
    EXPECT_EQ(message_of([&] { scene.set_primitive_emissivities({1}); }),
              "set_primitive_emissivities: array length 1 does not match n_primitives() = 4");
    // 11 floats against 3 bands times 4 primitives = 12, so the upload is refused.
    EXPECT_EQ(message_of([&] { scene.set_primitive_sif_spectra(std::vector<float>(11), 3); }),
              "set_primitive_sif_spectra: array length 11 != n_sif_bands * n_primitives = 3 * 4 = 12");
    // Instance spectra are sized by instances: 3 bands times 2 instances = 6.
    EXPECT_EQ(message_of([&] { scene.set_instance_sif_spectra(std::vector<float>(5), 3); }),
              "set_instance_sif_spectra: array length 5 != n_sif_bands * num_instances = 6");

    scene.set_primitive_temperatures({300, 301, 302, 303});
    scene.set_primitive_emissivities({0.9f, 0.9f, 0.95f, 0.95f});
    EXPECT_EQ(read_device<float>(scene.get_scene_data().primitive_temperatures, 4)[3], 303.0f);
    EXPECT_EQ(read_device<float>(scene.get_scene_data().primitive_emissivities, 4)[2], 0.95f);
    // Clearing drops the host copy and nulls the device pointer in the record.
    scene.clear_primitive_temperatures();
    EXPECT_TRUE(scene.primitive_temperatures().empty());
    EXPECT_EQ(scene.get_scene_data().primitive_temperatures, nullptr);

    // Overrides are indexed by the primitives of the build they were set for: after the scene
    // grows, they are still taken at that build's length, and a run refuses them until they are
    // set again or cleared.
    scene.add_instance(0, 4, 0, 0, 1);
    // The setter still checks against the last build's 4 primitives, so 4 values are accepted. The
    // build that follows brings the count to 6.
    scene.set_primitive_temperatures({300, 301, 302, 303});
    scene.build();
    // The stale overrides are reported one at a time, temperatures before emissivities, so each
    // must be dealt with before the next one shows.
    EXPECT_EQ(message_of([&] { scene.check_device_current(); }),
              "primitive temperatures were set for 4 primitives but the scene has 6; set them again or clear them");
    scene.clear_primitive_temperatures();
    EXPECT_EQ(message_of([&] { scene.check_device_current(); }),
              "primitive emissivities were set for 4 primitives but the scene has 6; set them again or clear them");
    scene.clear_primitive_emissivities();
    EXPECT_NO_THROW(scene.check_device_current());
}

// Values no surface can emit with are refused where they are set, naming the first bad index,
// with the messages of the other managers; the host and device tables keep what they held, and
// a good call still goes in. An empty emissivity array drops the emissivities.
TEST_F(OptixSceneTest, PerPrimitiveValuesAreCheckedWhereSet) {
    // One quad instance gives exactly 2 primitives, the length each case below uses.
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_instance(0, 0, 0, 0, 1);
    scene.set_populate_primitive_soa(true);
    scene.build();
    ASSERT_EQ(scene.n_primitives(), 2);
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const std::string temperature_rule = "; primitive temperatures must be finite and at least 0 K";
    const std::string emissivity_rule = "; primitive emissivities must lie in [0, 1]";
    const std::string sif_rule = "; primitive SIF spectra must be finite";
    // Each case pairs a setter with a bad array, a good array, the expected message and a reader
    // of the device copy.
    struct Case {
        std::function<void(const std::vector<float>&)> set;
        std::vector<float> bad, good;
        std::string message;
        std::function<std::vector<float>()> device;
    };
    const auto temperatures = [&](const std::vector<float>& v) { scene.set_primitive_temperatures(v); };
    const auto emissivities = [&](const std::vector<float>& v) { scene.set_primitive_emissivities(v); };
    // Two bands over 2 primitives need 4 floats, which is why the SIF device reader reads 4.
    const auto sif = [&](const std::vector<float>& v) { scene.set_primitive_sif_spectra(v, 2); };
    const auto device_temperatures = [&] { return read_device<float>(scene.get_scene_data().primitive_temperatures, 2); };
    const auto device_emissivities = [&] { return read_device<float>(scene.get_scene_data().primitive_emissivities, 2); };
    const auto device_sif = [&] { return read_device<float>(scene.get_scene_data().primitive_sif_spectra, 4); };
    const std::vector<Case> cases = {
        {temperatures, {300, kNan}, {290, 310}, "temperatures[1] is nan" + temperature_rule, device_temperatures},
        {temperatures, {-5, 300}, {290, 310}, "temperatures[0] is -5" + temperature_rule, device_temperatures},
        {temperatures, {kInf, 300}, {290, 310}, "temperatures[0] is inf" + temperature_rule, device_temperatures},
        {emissivities, {0.9f, -1}, {0, 1}, "emissivities[1] is -1" + emissivity_rule, device_emissivities},
        {emissivities, {2, 0.9f}, {0, 1}, "emissivities[0] is 2" + emissivity_rule, device_emissivities},
        {emissivities, {kNan, 0.9f}, {0, 1}, "emissivities[0] is nan" + emissivity_rule, device_emissivities},
        {sif, {1, 1, kNan, 1}, {0.5f, 1, 1.5f, 2}, "spectra[2] is nan" + sif_rule, device_sif},
        {sif, {1, -kInf, 1, 1}, {0.5f, 1, 1.5f, 2}, "spectra[1] is -inf" + sif_rule, device_sif},
    };
    for (const Case& c : cases) {
        // Setting the good values first leaves a known device state to compare against after the
        // refusal.
        c.set(c.good);
        // The bad call runs twice: once to read the message, once to check the exception type.
        EXPECT_EQ(message_of([&] { c.set(c.bad); }), c.message);
        EXPECT_THROW(c.set(c.bad), std::invalid_argument); // ValueError in Python, as on the other managers
        // A refused call must leave the device table holding the good values.
        EXPECT_EQ(c.device(), c.good) << c.message;
        std::vector<float> other = c.good;
        // Reversing gives the same length but a new order, for example {0, 1} becomes {1, 0}, so a
        // later good call that failed to upload would show.
        std::reverse(other.begin(), other.end());
        c.set(other);
        EXPECT_EQ(c.device(), other) << c.message;
    }
    // The last temperature case left its reversed good values, {290, 310} reversed.
    EXPECT_EQ(scene.primitive_temperatures(), (std::vector<float>{310, 290}));

    // An empty emissivity array is taken as a clear, not refused as a length mismatch.
    scene.set_primitive_emissivities({});
    EXPECT_TRUE(scene.primitive_emissivities().empty());
    EXPECT_EQ(scene.get_scene_data().primitive_emissivities, nullptr);
}

// The device reads every fluorescence array with one band count, so arrays of different band
// counts are never present together, and the count follows the arrays that remain.
TEST_F(OptixSceneTest, FluorescenceBandCountCoversEveryArrayPresent) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_instance(0, 0, 0, 0, 1);
    // SIF-only mode is enough for the build to fill the prefix sums, so the primitive count is 2.
    scene.set_sif_only_mode(true);
    scene.build();
    ASSERT_EQ(scene.n_primitives(), 2);
    // One instance times 3 bands needs 3 values, and this sets the shared band count to 3.
    scene.set_instance_sif_spectra({1, 2, 3}, 3);
    EXPECT_EQ(scene.n_sif_bands, 3);
    // 10 floats do match 5 bands times 2 primitives, but 5 bands conflicts with the 3 already
    // present, so the call is refused and the count stays 3.
    EXPECT_EQ(message_of([&] { scene.set_primitive_sif_spectra(std::vector<float>(10, 1.0f), 5); }),
              "set_primitive_sif_spectra: n_sif_bands 5 differs from the 3 bands of the fluorescence data already "
              "set; clear that first");
    EXPECT_EQ(scene.n_sif_bands, 3);
    // 6 = 3 bands times 2 primitives, which agrees with the band count already present.
    scene.set_primitive_sif_spectra(std::vector<float>(6, 1.0f), 3);
    scene.set_primitive_sif_spectra(std::vector<float>(6, 2.0f), 3); // replaced
    EXPECT_EQ(read_device<float>(scene.get_scene_data().primitive_sif_spectra, 6)[5], 2.0f);
    scene.clear_primitive_sif_spectra();
    EXPECT_EQ(scene.n_sif_bands, 3); // the instance spectra remain
    scene.clear_instance_sif_spectra();
    // With no fluorescence array left, any band count is accepted and becomes the new count.
    scene.set_primitive_sif_spectra(std::vector<float>(10, 1.0f), 5);
    EXPECT_EQ(scene.n_sif_bands, 5);
    scene.clear_primitive_sif_spectra();
    EXPECT_EQ(scene.n_sif_bands, 0);
    // An empty upload with 0 bands clears the instance spectra without allocating.
    const std::size_t live = standin::live_allocation_count();
    scene.set_instance_sif_spectra({}, 0);
    EXPECT_EQ(scene.get_scene_data().instance_sif_spectra, nullptr);
    EXPECT_EQ(standin::live_allocation_count(), live);
}

TEST_F(OptixSceneTest, LeafProjectionTableMatchesClosedForms) {
    // The table's rows are leaf angle types 0 through 5, and its columns are angles in whole
    // degrees from 0 to 90.
    const LeafProjectionTable& g = leaf_g_function_table();
    for (int column = 0; column <= 90; ++column)
        EXPECT_NEAR(g[0][static_cast<std::size_t>(column)], 0.5f, 1e-6f) << column;
    const double pi = std::numbers::pi;
    struct Case {
        int type;
        int column;
        double expected;
    } cases[] = {{1, 0, 8 / (3 * pi)}, {1, 90, 0.2702}, {2, 0, 4 / (3 * pi)}, {2, 90, 0.5404},
                 {5, 0, 2 / pi},       {5, 90, 0.4053}};
    for (const Case& c : cases)
        EXPECT_NEAR(g[static_cast<std::size_t>(c.type)][static_cast<std::size_t>(c.column)], c.expected, 1e-4)
            << "type " << c.type << " at " << c.column;
    // Every distribution projects, averaged over the upper hemisphere, half its leaf area:
    // the integral of G(theta) sin(theta) over [0, pi/2] is 1/2.
    for (int type = 0; type < 6; ++type) {
        double integral = 0.0;
        for (int j = 0; j <= 90; ++j) {
            // This is the trapezoidal rule on a one-degree grid, so the end samples carry half
            // weight.
            const double weight = (j == 0 || j == 90) ? 0.5 : 1.0;
            integral += weight * g[static_cast<std::size_t>(type)][static_cast<std::size_t>(j)] * std::sin(j * pi / 180);
        }
        // Multiplying by pi/180 turns the one-degree step into radians. For row 0, the integral of
        // 0.5*sin over [0, pi/2] is exactly 0.5.
        EXPECT_NEAR(integral * pi / 180, 0.5, 2e-4) << "type " << type;
    }
}

TEST_F(OptixSceneTest, TurbidMediaValidationAndMaterialMap) {
    SceneManager scene(*context);
    // Three materials make the material count 3, the length any non-empty medium map must have.
    for (int i = 0; i < 3; ++i)
        scene.add_material(MaterialType::Diffuse, 0);
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> density;
        std::vector<int> types;
        std::vector<float> lengths;
        std::vector<int> map;
        std::string message;
    } cases[] = {
        {{1, 1}, {0}, {0.1f, 0.1f}, {}, "Optical turbid-medium parameter arrays must have equal length."},
        {{1}, {0}, {0.1f}, {0, 0}, "material_medium_ids length must equal the material count."},
        {{nan}, {0}, {0.1f}, {}, "Optical turbid-medium leaf area density must be >= 0."},
        {{1}, {0}, {-1}, {}, "Optical turbid-medium leaf characteristic length must be >= 0."},
        {{1}, {6}, {0.1f}, {}, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {{1}, {-1}, {0.1f}, {}, "Optical turbid-medium leaf angle type must be in [0, 5]."},
        {{1}, {0}, {0.1f}, {-1, 1, 0}, "material_medium_ids contains an invalid medium index."},
    };
    // Orientations are sized to the types, so they never trigger the equal-length error
    // themselves.
    for (const Case& c : cases) {
        const std::vector<int> orientations(c.types.size(), 0);
        // Each case is tried twice, once for the exception type and once for its message, which
        // also shows a refused call can be repeated.
        EXPECT_THROW(scene.set_optical_turbid_media(c.density, c.types, orientations, c.lengths, c.map),
                     std::invalid_argument);
        EXPECT_EQ(message_of([&] { scene.set_optical_turbid_media(c.density, c.types, orientations, c.lengths, c.map); }),
                  c.message);
    }
    // One medium with density 2.5, type 1, orientation 4 and length 0.05. The map leaves material
    // 0 without a medium and sends materials 1 and 2 to medium 0.
    scene.set_optical_turbid_media({2.5f}, {1}, {4}, {0.05f}, {-1, 0, 0});
    ASSERT_EQ(scene.num_optical_turbid_media(), 1);
    // The medium records material_id 2 under this map.
    EXPECT_EQ(scene.turbid_media[0].material_id, 2);
    EXPECT_EQ(scene.turbid_media[0].orientation, 4);
    // The medium's G-function is the table row of its leaf angle type, here row 1.
    EXPECT_EQ(scene.turbid_media[0].g_function[90], leaf_g_function_table()[1][90]);
    EXPECT_EQ(scene.material_medium_ids, (std::vector<int>{-1, 0, 0}));

    // A cube is added so the build has geometry, and the build uploads the media and the map to
    // the device.
    add(scene, unit_cube());
    scene.build();
    const SceneData data = scene.get_scene_data();
    EXPECT_EQ(data.num_turbid_media, 1);
    EXPECT_EQ(read_device<OpticalTurbidMediumData>(data.turbid_media, 1)[0].leaf_area_density, 2.5f);
    EXPECT_EQ(read_device<int>(data.material_medium_map, 3), (std::vector<int>{-1, 0, 0}));

    // Empty arrays remove every medium, and the call is accepted, not refused.
    scene.set_optical_turbid_media({}, {}, {}, {}, {});
    EXPECT_EQ(scene.num_optical_turbid_media(), 0);
}

TEST_F(OptixSceneTest, InstanceThermalStateAndSourceFields) {
    SceneManager scene(*context);
    // With no instances, empty arrays match and nothing is allocated.
    EXPECT_NO_THROW(scene.set_instance_turbid_thermal_state({}, {}, {}, {}));
    EXPECT_EQ(standin::live_allocation_count(), 0u);
    add(scene, unit_cube());
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(0, 3, 0, 0, 1);
    // One value against two instances, so the call is refused.
    EXPECT_EQ(message_of([&] { scene.set_instance_turbid_thermal_state({300}, {290, 291}, {0.5f, 0.5f}, {1, 1}); }),
              "set_instance_turbid_thermal_state: every array length must equal num_instances()");
    scene.set_instance_turbid_thermal_state({300, 301}, {290, 291}, {0.5f, 0.25f}, {0.98f, 0.97f});
    EXPECT_EQ(read_device<float>(scene.get_scene_data().instance_turbid_sunlit_fraction, 2)[1], 0.25f);

    // Two instances, 2 bands, S = 8 cells, 2 x 3 direction bins.
    const int k = 2, s = 8, theta = 2, phi = 3, n = 2;
    auto fields = [&](std::vector<int> grids, int stride) {
        // The sizes are: spatial k*n*stride; orientation k*n*theta*phi; joint and direct joint
        // k*n*stride*theta*phi; three bound floats per instance; three grid dimensions per
        // instance.
        scene.set_instance_sif_source_fields(std::vector<float>(k * n * stride, 1.0f),
                                             std::vector<float>(k * n * theta * phi, 2.0f),
                                             std::vector<float>(k * n * stride * theta * phi, 3.0f),
                                             std::vector<float>(k * n * stride * theta * phi, 4.0f),
                                             std::vector<float>(3 * n, 0.0f), std::vector<float>(3 * n, 1.0f), grids,
                                             k, stride, theta, phi);
    };
    // Grids 2x2x2 and 1x2x4 each hold 8 cells, equal to the stride.
    fields({2, 2, 2, 1, 2, 4}, s);
    EXPECT_EQ(scene.get_scene_data().sif_orientation_phi_bins, 3);
    EXPECT_EQ(scene.n_sif_bands, 2);
    EXPECT_EQ(read_device<int>(scene.get_scene_data().sif_grid_dims, 6)[5], 4);
    // A 4x4x4 grid holds 64 cells, more than the stride of 8, so it is refused. The refusal also
    // discards the fields set before.
    EXPECT_EQ(message_of([&] { fields({2, 2, 2, 4, 4, 4}, s); }), "set_instance_sif_source_fields: invalid instance grid");
    EXPECT_EQ(scene.get_scene_data().sif_spatial_spectra, nullptr); // the previous fields are gone
    EXPECT_EQ(scene.sif_spatial_cell_stride, 0);
    // A zero grid dimension is refused the same way.
    EXPECT_EQ(message_of([&] { fields({2, 2, 2, 1, 2, 0}, s); }), "set_instance_sif_source_fields: invalid instance grid");
    // A box that is not one (a NaN or infinite corner, min above max) is refused; a flat one is a box.
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& [lo, hi] : {std::pair{nan, 1.0f}, std::pair{0.0f, inf}, std::pair{1.0f, 0.5f}}) {
        std::vector<float> bounds_min(3 * n, 0.0f), bounds_max(3 * n, 1.0f);
        // Index 4 is the second coordinate of instance 1, which is why the message names instance
        // 1.
        bounds_min[4] = lo;
        bounds_max[4] = hi;
        EXPECT_EQ(message_of([&] {
                      scene.set_instance_sif_source_fields(
                          std::vector<float>(k * n * s, 1.0f), std::vector<float>(k * n * theta * phi, 2.0f),
                          std::vector<float>(k * n * s * theta * phi, 3.0f),
                          std::vector<float>(k * n * s * theta * phi, 4.0f), bounds_min, bounds_max,
                          {2, 2, 2, 1, 2, 4}, k, s, theta, phi);
                  }),
                  "set_instance_sif_source_fields: bounds_min and bounds_max must be finite, with bounds_min <= "
                  "bounds_max (instance 1)")
            << lo << " " << hi;
    }
    // A stride of 0 fails the dimension check before any length is compared.
    EXPECT_EQ(message_of([&] { scene.set_instance_sif_source_fields({}, {}, {}, {}, {}, {}, {}, 1, 0, 1, 1); }),
              "set_instance_sif_source_fields: dimensions must be positive");
    // All dimensions are 1, but the arrays are empty, so the lengths do not match.
    EXPECT_EQ(message_of([&] { scene.set_instance_sif_source_fields({}, {}, {}, {}, {}, {}, {}, 1, 1, 1, 1); }),
              "set_instance_sif_source_fields: array length mismatch");
    fields({2, 2, 2, 1, 2, 4}, s);
    scene.clear_instance_sif_source_fields();
    scene.clear_instance_turbid_thermal_state();
    // Clearing both the source fields and the thermal state returns the live allocation count to
    // zero.
    EXPECT_EQ(standin::live_allocation_count(), 0u);
}

// Each array reaches the device programs through its own field of the scene record: distinct
// values per array show any two fields swapped.
TEST_F(OptixSceneTest, SceneRecordCarriesEachArrayInItsOwnField) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_material(MaterialType::Diffuse, 0);
    // One material mapped to one medium, so the map and the media table each have one entry.
    scene.set_optical_turbid_media({1}, {0}, {0}, {0.1f}, {0});
    scene.set_populate_primitive_soa(true);
    scene.build();
    // Values 10 to 23 go into different arrays, so reading any field from a neighbour's buffer
    // gives a wrong number.
    scene.set_primitive_temperatures({10, 10});
    scene.set_primitive_emissivities({0.11f, 0.11f}); // an emissivity lies in [0, 1]
    scene.set_primitive_sif_spectra({12, 12}, 1);
    scene.set_instance_sif_spectra({13}, 1);
    scene.set_instance_turbid_thermal_state({14}, {15}, {0.16f}, {0.17f});
    // One band, a stride of 1, one direction bin and a 1x1x1 grid keep every array at one element
    // per instance.
    scene.set_instance_sif_source_fields({18}, {19}, {20}, {21}, {22, 22, 22}, {23, 23, 23}, {1, 1, 1}, 1, 1, 1, 1);
    const SceneData d = scene.get_scene_data();
    // Each entry pairs a device pointer from the record with the value its array was given.
    const std::pair<const float*, float> fields[] = {
        {d.primitive_temperatures, 10.0f},
        {d.primitive_emissivities, 0.11f},
        {d.primitive_sif_spectra, 12.0f},
        {d.instance_sif_spectra, 13.0f},
        {d.instance_turbid_sunlit_temperature, 14.0f},
        {d.instance_turbid_shaded_temperature, 15.0f},
        {d.instance_turbid_sunlit_fraction, 0.16f},
        {d.instance_turbid_emissivity, 0.17f},
        {d.sif_spatial_spectra, 18.0f},
        {d.sif_orientation_spectra, 19.0f},
        {d.sif_joint_spectra, 20.0f},
        {d.sif_direct_joint_spectra, 21.0f},
        {d.sif_bounds_min, 22.0f},
        {d.sif_bounds_max, 23.0f},
    };
    for (std::size_t i = 0; i < std::size(fields); ++i)
        EXPECT_EQ(read_device<float>(fields[i].first, 1)[0], fields[i].second) << "field " << i;
    EXPECT_EQ(read_device<int>(d.sif_grid_dims, 3), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(d.n_sif_bands, 1);
    EXPECT_EQ(d.sif_spatial_cell_stride, 1);
    // The quad mesh has 2 triangles.
    EXPECT_EQ(read_device<int>(d.mesh_tri_counts, 1)[0], 2);
    EXPECT_EQ(read_device<int>(d.instance_mesh_ids, 1)[0], 0);
    EXPECT_EQ(read_device<std::uint64_t>(d.mesh_index_ptrs, 1)[0], scene.gpu_meshes[0].indices.address());
    EXPECT_EQ(read_device<int>(d.material_medium_map, 1)[0], 0);
    EXPECT_EQ(read_device<OpticalTurbidMediumData>(d.turbid_media, 1)[0].material_id, 0);
    EXPECT_EQ(d.num_turbid_media, 1);
    // After each clear, its pointers in the record become null and the phi bin count returns to 0.
    scene.clear_primitive_sif_spectra();
    scene.clear_instance_sif_spectra();
    scene.clear_instance_sif_source_fields();
    scene.clear_instance_turbid_thermal_state();
    const SceneData cleared = scene.get_scene_data();
    EXPECT_EQ(cleared.primitive_sif_spectra, nullptr);
    EXPECT_EQ(cleared.instance_sif_spectra, nullptr);
    EXPECT_EQ(cleared.sif_bounds_max, nullptr);
    EXPECT_EQ(cleared.instance_turbid_emissivity, nullptr);
    EXPECT_EQ(cleared.sif_orientation_phi_bins, 0);
}

// Every allocation, copy and OptiX call reports its own step label when it fails.
struct LabelCase {
    const char* operation;
    std::function<void(SceneManager&)> prepare;
    std::function<void(SceneManager&)> run;
    std::vector<std::string> labels;
};

// Builds a scene whose build touches mesh normals, turbid media and the per-primitive tables, so
// each of those steps shows up in the build's calls.
void populated_scene(SceneManager& scene) {
    add(scene, unit_quad(true), 0);
    scene.add_material(MaterialType::Diffuse, 0);
    scene.set_optical_turbid_media({1}, {0}, {0}, {0.1f}, {0});
    scene.set_populate_primitive_soa(true);
}

// A fully built scene with spectral parameters, so the later cases begin from complete device
// state.
void built_scene(SceneManager& scene) {
    populated_scene(scene);
    scene.upload_spectral_params({1, 2, 3});
    scene.build();
}

// Labels pair with checked calls by position. A label repeats when one step makes two checked
// calls, for example "mesh verts" for the vertex allocation and then its copy.
std::vector<LabelCase> label_cases() {
    // Two values match the two primitives of the built quad scene.
    const std::vector<float> one_per_primitive(2, 1.0f);
    return {
        {"build", populated_scene, [](SceneManager& s) { s.build(); },
         {"mesh verts", "mesh verts", "mesh idx", "mesh idx", "mesh norms", "mesh norms", "gas mem", "gas temp",
          "gas out", "gas build", "ias inst", "ias inst", "ias mem", "ias temp", "ias out", "ias update buf",
          "ias build", "mat", "mat", "emit", "emit", "optical turbid medium alloc", "optical turbid medium upload",
          "material medium map alloc", "material medium map upload", "primitive int alloc", "primitive int upload",
          "instance mesh ids alloc", "instance mesh ids upload", "instance transforms alloc",
          "instance transforms upload", "mesh vertex ptrs alloc", "mesh vertex ptrs upload", "mesh index ptrs alloc",
          "mesh index ptrs upload", "mesh tri counts alloc", "mesh tri counts upload", "mesh material ids alloc",
          "mesh material ids upload"}},
        {"spectra", built_scene,
         [](SceneManager& s) {
             s.upload_spectral_params({4, 5});
             // This updates entry 1 of the two values just uploaded.
             s.update_spectral_params(1, {6});
         },
         {"spectral alloc", "spectral upload", "spectral update"}},
        {"moves", built_scene,
         [](SceneManager& s) {
             // An identity rotation with an x offset of 1.
             const float xform[12] = {1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0};
             s.update_emitter_direction({0, 0, 1});
             s.update_instance_transform(0, xform);
             s.refit_ias();
         },
         {"emitter update", "update inst xform", "ias refit", "ias refit", "instance transforms refit"}},
        {"overrides", built_scene,
         [one_per_primitive](SceneManager& s) {
             s.set_thermal_mode(true, {8000.0f});
             s.set_primitive_temperatures(one_per_primitive);
             s.set_primitive_emissivities(one_per_primitive);
             s.set_primitive_sif_spectra(one_per_primitive, 1);
             // Setting spectra of the same size a second time shows in the labels as a realloc and
             // then an upload.
             s.set_primitive_sif_spectra(one_per_primitive, 1);
             s.set_instance_sif_spectra({1}, 1);
         },
         {"thermal wavelengths alloc", "thermal wavelengths upload", "primitive temperatures alloc",
          "primitive temperatures upload", "primitive emissivities alloc", "primitive emissivities upload",
          "primitive sif spectra alloc", "primitive sif spectra upload", "primitive sif spectra realloc",
          "primitive sif spectra upload", "instance sif spectra alloc", "instance sif spectra upload"}},
        {"instance state", built_scene,
         [](SceneManager& s) {
             // One value per array for the scene's single instance, and each array logs two
             // checked calls under its label.
             s.set_instance_turbid_thermal_state({300}, {290}, {0.5f}, {1});
             s.set_instance_sif_source_fields({1}, {1}, {1}, {1}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, 1, 1, 1);
         },
         {"instance turbid sunlit temperature upload", "instance turbid sunlit temperature upload",
          "instance turbid shaded temperature upload", "instance turbid shaded temperature upload",
          "instance turbid sunlit fraction upload", "instance turbid sunlit fraction upload",
          "instance turbid emissivity upload", "instance turbid emissivity upload",
          "instance SIF spatial field upload", "instance SIF spatial field upload",
          "instance SIF orientation field upload", "instance SIF orientation field upload",
          "instance SIF joint field upload", "instance SIF joint field upload",
          "instance SIF direct joint field upload", "instance SIF direct joint field upload",
          "instance SIF bounds min upload", "instance SIF bounds min upload", "instance SIF bounds max upload",
          "instance SIF bounds max upload", "instance SIF grid dimensions upload",
          "instance SIF grid dimensions upload"}},
    };
}

bool is_checked_call(const std::string& name) {
    // Only allocations, copies, stream syncs and OptiX acceleration calls are counted. The rfind
    // with position 0 is a starts-with test.
    return name == "cudaMalloc" || name == "cudaMemcpy" || name == "cudaMemcpyAsync" ||
           name == "cudaStreamSynchronize" || name.rfind("optixAccel", 0) == 0;
}

// The first pass records which checked calls run makes. Then, for each one, a fresh scene makes
// exactly that call fail, and the thrown message must name its label.
TEST_F(OptixSceneTest, EveryStepFailsWithItsOwnLabel) {
    for (const LabelCase& c : label_cases()) {
        SCOPED_TRACE(c.operation);
        std::vector<std::string> checked;
        {
            SceneManager scene(*context);
            c.prepare(scene);
            // Calls logged by prepare fall before this index and are skipped.
            const std::size_t before = standin::call_log().size();
            c.run(scene);
            const std::vector<std::string> log = standin::call_log();
            for (std::size_t i = before; i < log.size(); ++i)
                if (is_checked_call(log[i]))
                    checked.push_back(log[i]);
        }
        ASSERT_EQ(checked.size(), c.labels.size());
        for (std::size_t k = 0; k < checked.size(); ++k) {
            const std::string& function = checked[k];
            // nth is the 1-based count of this function up to and including call k. For checked
            // calls cudaMalloc, cudaMemcpy, cudaMalloc, call 2 gets nth = 2.
            const auto nth = static_cast<std::uint64_t>(std::count(checked.begin(), checked.begin() + k + 1, function));
            const bool optix = function.rfind("optix", 0) == 0;
            // cudaMalloc fails with an allocation error, other CUDA calls with an invalid-value
            // error, and OptiX calls with OPTIX_ERROR_INVALID_VALUE.
            const int code = optix ? int(OPTIX_ERROR_INVALID_VALUE)
                                   : int(function == "cudaMalloc" ? cudaErrorMemoryAllocation : cudaErrorInvalidValue);
            // OptiX messages end with the numeric code, while CUDA messages end with the CUDA
            // error string for the code.
            const std::string expected =
                optix ? "OptiX: " + c.labels[k] + " (7001)"
                      : "CUDA: " + c.labels[k] + " - " + cudaGetErrorString(static_cast<cudaError_t>(code));
            SceneManager scene(*context);
            c.prepare(scene);
            // The failure is armed only after prepare, matching the first pass, which counted
            // calls only from that point.
            standin::fail_call(function, nth, code);
            EXPECT_EQ(message_of([&] { c.run(scene); }), expected) << "call " << k << " (" << function << ")";
        }
    }
}

} // namespace
} // namespace dorv::optix_test
