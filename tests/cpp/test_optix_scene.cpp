// The OptiX scene manager on the stand-in: validation, build inputs and instance records as the
// device sees them, refit, scene records, and a ray through the emulator's structures against
// the CPU scene.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/number_text.h"
#include "cpu/scene_manager.h"
#include "optix/entry_check.h"
#include "optix_scene_fixture.h"

namespace dorv::optix_test {
namespace {

using standin::read_device;

// Row-major 3x4 affine placement: elements 3, 7 and 11 hold the x, y and z translation, as the
// expected record of add_instance(0, 1, 2, 3, 2) below shows ({2,0,0,1, 0,2,0,2, 0,0,2,3}).
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Runs call and returns the what() text of any std::exception it throws, or "(no exception)" so an
// EXPECT_EQ against a message prints a readable mismatch when nothing was thrown; exceptions not
// derived from std::exception pass through.
template <typename Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// Each refusal is checked for its exact text, and a few also for their exception type, since
// callers may catch by type.
TEST_F(OptixSceneTest, ValidationMessagesAndTheirExceptionTypes) {
    SceneManager scene(*context);
    const Mesh quad = unit_quad();
    // The exception type is checked once with EXPECT_THROW; the lines after it check only the
    // message.
    EXPECT_THROW(scene.add_mesh({}, {}, quad.triangles, 0), std::invalid_argument);
    EXPECT_EQ(message_of([&] { scene.add_mesh({}, {}, quad.triangles, 0); }), "mesh must contain at least one vertex");
    EXPECT_EQ(message_of([&] { scene.add_mesh(quad.vertices, {}, {}, 0); }), "mesh must contain at least one triangle");
    EXPECT_EQ(message_of([&] { scene.add_mesh(quad.vertices, {{0, 0, 1}}, quad.triangles, 0); }),
              "mesh normals must be empty or have one entry per vertex");
    // The triangle number in the message is its position in the list: the second triangle, {0, 4,
    // 2}, is the one refused.
    EXPECT_EQ(message_of([&] { scene.add_mesh(quad.vertices, {}, {{0, 1, 2}, {0, 4, 2}}, 0); }),
              "mesh triangle 1 references a vertex outside the vertex buffer");
    // The one valid mesh gets id 0, so every mesh id below is checked against the range [0, 1).
    EXPECT_EQ(add(scene, quad), 0);
    EXPECT_THROW(scene.add_instance(1, kIdentity), std::out_of_range);
    EXPECT_EQ(message_of([&] { scene.add_instance(-1, 0, 0, 0, 1); }), "instance mesh id -1 is outside [0, 1)");
    EXPECT_EQ(message_of([&] { scene.add_instance(0, nullptr); }), "instance transform must not be null");
    EXPECT_EQ(message_of([&] { scene.add_instances_xform(0, nullptr, 2); }), "instance transforms must not be null");
    // A count of zero with a null pointer is accepted and yields 0; only a non-zero count with a
    // null pointer is refused.
    EXPECT_EQ(scene.add_instances_xform(0, nullptr, 0), 0);
    // Position (1, 2, 3) and scale 2 become a diagonal of 2 with the translation in elements 3, 7
    // and 11, as the expected array below shows.
    EXPECT_EQ(scene.add_instance(0, 1, 2, 3, 2), 0);
    const float expected[12] = {2, 0, 0, 1, 0, 2, 0, 2, 0, 0, 2, 3};
    EXPECT_EQ(std::memcmp(scene.instances()[0].transform, expected, sizeof(expected)), 0);
    EXPECT_EQ(message_of([&] { scene.update_instance_transform(1, kIdentity); }),
              "update_instance_transform: id 1 out of range [0, 1)");
    // A placement that is not finite is refused where it enters, and the scene keeps its one instance.
    float bad[24] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Index 15 is element 3 of the second transform (15 - 12 = 3), its x translation, so the
    // message names transform 1, element 3.
    bad[15] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(message_of([&] { scene.add_instances_xform(0, bad, 2); }),
              "instance transform 1 must be finite, but element 3 is inf");
    EXPECT_EQ(message_of([&] { scene.add_instance(0, bad + 12); }),
              "instance transform must be finite, but element 3 is inf");
    EXPECT_EQ(message_of([&] { scene.update_instance_transform(0, bad + 12); }),
              "instance transform must be finite, but element 3 is inf");
    EXPECT_EQ(message_of([&] { scene.update_instance_transform(0, nullptr); }), "instance transform must not be null");
    // The NaN is the y position; the message lists all four inputs in order.
    EXPECT_EQ(message_of([&] { scene.add_instance(0, 0, std::nanf(""), 0, 1); }),
              "instance x, y, z and scale must be finite, got 0, nan, 0 and 1");
    // None of the refused calls above added or changed an instance: one instance remains, still
    // placed as set at the start.
    EXPECT_EQ(scene.num_instances(), 1);
    EXPECT_EQ(std::memcmp(scene.instances()[0].transform, expected, sizeof(expected)), 0);
    EXPECT_EQ(message_of([&] { scene.refit_ias(); }),
              "refit_ias: scene not built or update buffer not allocated. Call build() first.");
    EXPECT_EQ(message_of([&] { scene.rebuild_ias(); }), "rebuild_ias: meshes not on the device. Call build() first.");
    EXPECT_EQ(message_of([&] { scene.build_reuse_gas(); }), "No GPU meshes to reuse. Call build() first.");
    EXPECT_EQ(message_of([&] { scene.update_spectral_params(0, {1.0f}); }), "Spectral params not uploaded yet");
    // 129 is one band past the limit of 128; 128 itself is accepted below.
    EXPECT_EQ(message_of([&] { scene.set_num_bands(129); }),
              "num_bands=129 exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    scene.set_num_bands(128);
    // A refused count leaves the previous 128 in place, as the next check confirms.
    EXPECT_THROW(scene.set_num_bands(1000), std::runtime_error);
    EXPECT_EQ(scene.num_bands(), 128);
    EXPECT_EQ(message_of([&] { scene.set_num_bands(0); }), "num_bands must be at least 1, got 0");
    // A negative count is an invalid_argument, while a count over the limit is a runtime_error.
    EXPECT_THROW(scene.set_num_bands(-1), std::invalid_argument);
    EXPECT_EQ(scene.num_bands(), 128);
    EXPECT_EQ(message_of([&] { scene.set_emitter(EmitterType::Directional, {0, 0, 0}, 0); }),
              "direction must be a finite, non-zero direction");

    // A scene with no meshes refuses build() instead of producing an empty structure.
    SceneManager empty(*context);
    EXPECT_EQ(message_of([&] { empty.build(); }), "Scene is empty, nothing to build");
}

TEST_F(OptixSceneTest, SpectralUpdatesStayInsideTheUploadedArray) {
    SceneManager scene(*context);
    scene.upload_spectral_params({0, 1, 2, 3, 4});
    scene.update_spectral_params(3, {30, 40});
    // Zero values at offset 5, the end of a 5-value array, are accepted; the loop below shows that
    // offset 6 is refused even with zero values.
    scene.update_spectral_params(5, {});
    EXPECT_EQ(read_device<float>(scene.d_spectral_params.get(), 5), (std::vector<float>{0, 1, 2, 30, 40}));
    // Worked cases: 2 values at offset 4 reach index 6, past the end of 5; offset -1 is before the
    // start; offset 6 lies past the end even for 0 values.
    for (const auto& [offset, count] : std::vector<std::pair<int, std::size_t>>{{4, 2}, {-1, 1}, {6, 0}}) {
        EXPECT_EQ(message_of([&] { scene.update_spectral_params(offset, std::vector<float>(count, 9.0f)); }),
                  "update_spectral_params: " + std::to_string(count) + " values at offset " + std::to_string(offset) +
                      " are outside the uploaded array of 5 values");
    }
    EXPECT_THROW(scene.update_spectral_params(4, {1, 2}), std::out_of_range);
    // The refused updates wrote nothing: the array still holds the values from the one update that
    // succeeded.
    EXPECT_EQ(read_device<float>(scene.d_spectral_params.get(), 5), (std::vector<float>{0, 1, 2, 30, 40}));

    // A failed upload leaves no readable array behind: runs and updates see zero values.
    for (const char* call : {"cudaMalloc", "cudaMemcpy"}) {
        standin::fail_call(call, 1, cudaErrorMemoryAllocation);
        EXPECT_THROW(scene.upload_spectral_params(std::vector<float>(8, 1.0f)), std::runtime_error) << call;
        EXPECT_EQ(scene.spectral_count, 0u) << call;
        EXPECT_TRUE(scene.spectral_params().empty()) << call;
        EXPECT_THROW(scene.update_spectral_params(0, {1.0f}), std::exception) << call;
    }
}

// A change made through the shared description still reaches the device copy and meets the
// OptiX checks: the manager's part of a change runs inside the description's.
TEST_F(OptixSceneTest, ChangesThroughTheDescriptionReachTheDevice) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.set_populate_primitive_soa(true);
    scene.build();
    // Calls through the base reference still meet the OptiX checks and still reach the device
    // copies read below.
    SceneDescription& described = scene;
    EXPECT_EQ(message_of([&] { described.update_spectral_params(0, {1.0f}); }), "Spectral params not uploaded yet");
    EXPECT_EQ(message_of([&] { described.set_num_bands(129); }),
              "num_bands=129 exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    // The refused band count leaves num_bands at 0, since no count was ever set on this scene.
    EXPECT_EQ(scene.num_bands(), 0);
    described.upload_spectral_params({0, 1, 2, 3});
    described.update_spectral_params(1, {10, 20});
    EXPECT_EQ(read_device<float>(scene.d_spectral_params.get(), 4), (std::vector<float>{0, 10, 20, 3}));
    EXPECT_EQ(scene.spectral_count, 4u);
    described.update_emitter_direction({0.0f, 0.6f, 0.8f});
    EXPECT_EQ(read_device<EmitterData>(scene.d_emitter.get(), 1)[0].direction.y, 0.6f);
    described.set_thermal_mode(true, {10.0f, 11.0f});
    EXPECT_EQ(read_device<float>(scene.d_thermal_wavelengths.get(), 2), (std::vector<float>{10.0f, 11.0f}));
    // With populate_primitive_soa on, the quad's two triangles give n_primitives() = 2, so a
    // one-value array is refused.
    EXPECT_EQ(message_of([&] { described.set_primitive_temperatures({300.0f}); }),
              "set_primitive_temperatures: array length 1 does not match n_primitives() = 2");
    described.set_primitive_temperatures({300.0f, 301.0f});
    EXPECT_EQ(read_device<float>(scene.d_primitive_temperatures.get(), 2), (std::vector<float>{300.0f, 301.0f}));
    described.set_primitive_sif_spectra({1.0f, 2.0f}, 1);
    EXPECT_EQ(read_device<float>(scene.d_primitive_sif_spectra.get(), 2), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(scene.n_sif_bands, 1);
    described.clear_primitive_temperatures();
    described.clear_primitive_sif_spectra();
    // Clearing frees the device arrays and resets n_sif_bands to 0, not just the host copies.
    EXPECT_FALSE(scene.d_primitive_temperatures);
    EXPECT_FALSE(scene.d_primitive_sif_spectra);
    EXPECT_EQ(scene.n_sif_bands, 0);
}

TEST_F(OptixSceneTest, BuildInputsAndInstanceRecordsAsTheDeviceReadsThem) {
    SceneManager scene(*context);
    // The third argument is the mesh's material id (9 reappears as the cube's hit-group material
    // below); the quad carries normals and the cube does not, as the hit groups show.
    add(scene, unit_quad(true), 4);
    add(scene, unit_cube(), 9);
    const float shifted[12] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 5};
    // Instance 0 is the cube moved by (10, 0, 5); instance 1 is the quad scaled by 3 at the
    // origin.
    scene.add_instance(1, shifted);
    scene.add_instance(0, 0, 0, 0, 3);
    scene.build();
    ASSERT_TRUE(scene.is_built());

    const std::vector<standin::BuildRecord> builds = standin::builds();
    // Builds are recorded in order, so indices 0 and 1 are the mesh structures and 2 is the
    // instance structure.
    ASSERT_EQ(builds.size(), 3u); // one GAS per mesh, then the IAS
    // Both mesh builds share one layout: a single triangle input, 12-byte vertex and index
    // strides, one SBT record and no pre-transform.
    for (int m = 0; m < 2; ++m) {
        const standin::BuildRecord& gas = builds[static_cast<std::size_t>(m)];
        EXPECT_EQ(gas.options.buildFlags, 4u);
        EXPECT_EQ(gas.options.operation, 0x2161);
        ASSERT_EQ(gas.inputs.size(), 1u);
        const OptixBuildInputTriangleArray& t = gas.inputs[0].triangleArray;
        EXPECT_EQ(gas.inputs[0].type, 0x2141);
        EXPECT_EQ(t.vertexFormat, 0x2121);
        EXPECT_EQ(t.vertexStrideInBytes, 12u);
        EXPECT_EQ(t.indexFormat, 0x2103);
        EXPECT_EQ(t.indexStrideInBytes, 12u);
        EXPECT_EQ(t.numSbtRecords, 1u);
        EXPECT_EQ(t.preTransform, 0u);
        EXPECT_EQ(gas.triangles[0].flags, std::vector<unsigned int>{0});
        // The vertex count reaching the build equals the mesh's host vertex count, so no vertex is
        // dropped or padded.
        EXPECT_EQ(gas.triangles[0].vertices.size(), scene.meshes()[static_cast<std::size_t>(m)].vertices.size());
        EXPECT_EQ(gas.handle, scene.gpu_meshes[static_cast<std::size_t>(m)].gas_handle);
    }
    const standin::BuildRecord& ias = builds[2];
    EXPECT_EQ(ias.options.buildFlags, 5u);
    EXPECT_EQ(ias.options.operation, 0x2161);
    EXPECT_EQ(ias.inputs[0].type, 0x2143);
    EXPECT_EQ(ias.handle, scene.ias_handle);

    // Reads the instance records back from device memory to check them as the device sees them.
    const auto records = read_device<OptixInstance>(scene.instance_buffer.get(), 2);
    EXPECT_EQ(std::memcmp(records[0].transform, shifted, sizeof(shifted)), 0);
    const float scaled[12] = {3, 0, 0, 0, 0, 3, 0, 0, 0, 0, 3, 0};
    EXPECT_EQ(std::memcmp(records[1].transform, scaled, sizeof(scaled)), 0);
    for (unsigned int i = 0; i < 2; ++i) {
        const int mesh = scene.instances()[i].mesh_id;
        EXPECT_EQ(records[i].instanceId, i);
        // The SBT offset is twice the mesh id: 2 for the cube (mesh 1) and 0 for the quad (mesh
        // 0).
        EXPECT_EQ(records[i].sbtOffset, 2u * static_cast<unsigned int>(mesh));
        EXPECT_EQ(records[i].visibilityMask, 255u);
        EXPECT_EQ(records[i].flags, 0u);
        EXPECT_EQ(records[i].traversableHandle, scene.gpu_meshes[static_cast<std::size_t>(mesh)].gas_handle);
        EXPECT_EQ(records[i].pad[0], 0u);
        EXPECT_EQ(records[i].pad[1], 0u);
    }

    const std::vector<HitGroupData> hit_groups = scene.get_hitgroup_data();
    ASSERT_EQ(hit_groups.size(), 2u);
    EXPECT_NE(hit_groups[0].normals, nullptr);
    EXPECT_EQ(hit_groups[1].normals, nullptr); // the cube has no vertex normals
    EXPECT_EQ(hit_groups[1].material_id, 9);
    // The cube has 12 triangles; the z index of the last one is read from the device index buffer.
    EXPECT_EQ(read_device<int3>(hit_groups[1].indices, 12)[11].z, 5);

    // Bounds: the cube moved by (10, 0, 5) and the quad scaled by 3.
    EXPECT_EQ(scene.bounds.x_min, 0.0f);
    // Worked: the cube spans x 0..1, so moved by 10 it reaches 11; the quad scaled by 3 reaches y
    // 3; the cube lifted by 5 reaches height 6.
    EXPECT_EQ(scene.bounds.x_max, 11.0f);
    EXPECT_EQ(scene.bounds.y_max, 3.0f);
    EXPECT_EQ(scene.min_height(), 0.0f);
    EXPECT_EQ(scene.max_height(), 6.0f);
}

// With no add_instance call each mesh gets one identity placement, giving 2 + 12 = 14 triangles in
// mesh order.
TEST_F(OptixSceneTest, MeshesWithoutInstancesArePlacedOnceEach) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    add(scene, unit_cube());
    scene.build();
    EXPECT_EQ(scene.num_instances(), 2);
    EXPECT_EQ(scene.total_triangles(), 14);
    EXPECT_EQ(scene.instance_triangle_counts(), (std::vector<int>{2, 12}));
    const auto records = read_device<OptixInstance>(scene.instance_buffer.get(), 2);
    EXPECT_EQ(std::memcmp(records[1].transform, kIdentity, sizeof(kIdentity)), 0);
}

TEST_F(OptixSceneTest, SceneRecordFromHostStateAndDevicePointers) {
    SceneManager scene(*context);
    add(scene, unit_cube());
    // A cube at (-50, 70, 2) with scale 1, so its height runs from 2 to 3.
    scene.add_instance(0, -50, 70, 2, 1);
    scene.set_num_bands(3);
    scene.add_material(MaterialType::RPV, 4);
    scene.upload_spectral_params({1, 2, 3});
    // The direction (0, 0, 2) is stored normalised, so its z reads back as 1.
    scene.set_emitter(EmitterType::Directional, {0, 0, 2}, 7);
    // Sky direction (0, 3, 4) has length 5, so its normalised y is 0.6.
    scene.set_hw_sky(11, {0, 3, 4});
    // A periodic tile of 10 by 20: the box below spans the tile in x and y while z comes from the
    // geometry.
    scene.set_repetitive(3, 10, 20);
    scene.build();

    const SceneData data = scene.get_scene_data();
    EXPECT_EQ(data.ias_handle, scene.ias_handle);
    EXPECT_EQ(data.num_materials, 1);
    EXPECT_EQ(read_device<MaterialData>(data.materials, 1)[0].spectral_offset, 4);
    EXPECT_EQ(data.num_emitters, 1);
    const EmitterData emitter = read_device<EmitterData>(data.emitter, 1)[0];
    EXPECT_EQ(emitter.direction.z, 1.0f); // normalised where it enters
    EXPECT_EQ(emitter.spectral_offset, 7);
    EXPECT_EQ(data.hw_sky_offset, 11);
    EXPECT_FLOAT_EQ(data.hw_sun_direction.y, 0.6f);
    // No set_sky call was made, so the sky offset stays at -1.
    EXPECT_EQ(data.sky_offset, -1);
    EXPECT_EQ(data.num_bands, 3);
    // Periodic scenes span the tile, whatever the meshes' x and y extent.
    EXPECT_EQ(data.bbox_min.x, 0.0f);
    EXPECT_EQ(data.bbox_min.z, 2.0f);
    EXPECT_EQ(data.bbox_max.x, 10.0f);
    EXPECT_EQ(data.bbox_max.y, 20.0f);
    EXPECT_EQ(data.bbox_max.z, 3.0f);
    EXPECT_EQ(data.num_meshes, 1);
    // No per-primitive mode: no offsets and no lookup tables.
    EXPECT_EQ(data.n_primitives, 0);
    EXPECT_EQ(data.instance_prim_offsets, nullptr);
    EXPECT_EQ(data.instance_mesh_ids, nullptr);
    EXPECT_EQ(data.lookup_num_instances, 0);

    // The update writes into the same device emitter that data.emitter points at, so a record
    // taken before the change reads the new direction, (3, 0, 4) / 5 giving x 0.6.
    scene.update_emitter_direction({3, 0, 4});
    EXPECT_FLOAT_EQ(read_device<EmitterData>(data.emitter, 1)[0].direction.x, 0.6f);
}

TEST_F(OptixSceneTest, RefitUpdatesTheStructureInPlaceFromTheInstanceRecords) {
    SceneManager scene(*context);
    add(scene, unit_cube());
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(0, 5, 0, 0, 1);
    scene.build();
    const float moved[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 7};
    // The new transform is written to the device instance record at once, as the check below reads
    // back, but the bounds wait for the refit.
    scene.update_instance_transform(1, moved);
    EXPECT_EQ(std::memcmp(read_device<OptixInstance>(scene.instance_buffer.get(), 2)[1].transform, moved,
                          sizeof(moved)),
              0);
    EXPECT_FLOAT_EQ(scene.scene_bounds().z_max, 1.0f);
    scene.refit_ias();
    EXPECT_TRUE(scene.is_built());
    // Worked: the moved cube sits at z 7..8, so after the refit the top is 8 instead of 1.
    EXPECT_FLOAT_EQ(scene.scene_bounds().z_max, 8.0f) << "the box follows the refit";
    const standin::BuildRecord refit = standin::builds().back();
    EXPECT_EQ(refit.options.operation, 0x2162);
    EXPECT_EQ(refit.options.buildFlags, 5u);
    // A refit rebuilds in place: the update buffer is the scratch area and the output is the
    // existing instance structure buffer.
    EXPECT_EQ(refit.temp, scene.ias_update_buffer.address());
    EXPECT_EQ(refit.output, scene.ias_buffer.address());
    EXPECT_EQ(refit.instances.size(), 2u);
    EXPECT_EQ(refit.instances[1].transform[11], 7.0f);
    // The heights the programs escape a missed ray beyond are the refitted ones.
    EXPECT_EQ(scene.get_scene_data().bbox_max.z, 8.0f);

    // An instance added after the build makes the scene unbuilt, and has no device record to
    // write: its transform waits for the next build.
    const int late = scene.add_instance(0, 0, 0, 0, 1);
    EXPECT_FALSE(scene.is_built());
    EXPECT_THROW(scene.refit_ias(), std::runtime_error);
    // The late instance has no device record yet, so the update only changes the host transform
    // and the emulator logs no fault.
    scene.update_instance_transform(late, moved);
    EXPECT_TRUE(standin::faults().empty());
    const float lowered[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -7};
    scene.update_instance_transform(0, lowered);
    // rebuild_ias takes every host transform, the late one at z 7 and instance 0 lowered to -7, so
    // the box's bottom becomes -7.
    scene.rebuild_ias();
    EXPECT_EQ(read_device<OptixInstance>(scene.instance_buffer.get(), 3)[2].transform[11], 7.0f);
    EXPECT_EQ(scene.get_scene_data().bbox_min.z, -7.0f);
}

TEST_F(OptixSceneTest, AFailedBuildLeavesTheSceneUnbuilt) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.build();
    ASSERT_TRUE(scene.is_built());
    // Fails only the first acceleration build, the first mesh's; the message carries the code
    // returned by the failed call.
    standin::fail_call("optixAccelBuild", 1, OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(message_of([&] { scene.build(); }), "OptiX: gas build (7001)");
    EXPECT_FALSE(scene.is_built());
    // A plain build after the failure succeeds, so the failure left nothing behind that blocks a
    // later build.
    scene.build();
    standin::fail_call("optixAccelBuild", 1, OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(message_of([&] { scene.refit_ias(); }), "OptiX: ias refit (7001)");
    EXPECT_FALSE(scene.is_built());
}

// A step that fails part-way has freed structures the device would trace: neither the failed
// step nor a later build_reuse_gas may leave them marked usable.
TEST_F(OptixSceneTest, StructuresAFailedStepFreedAreNeverMarkedUsable) {
    // The message build_reuse_gas must give after every failed step in the table below.
    const std::string incomplete =
        "build_reuse_gas: the acceleration structures are incomplete after a failed build. Call build() first.";
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.build();
    scene.rebuild_ias();
    // rebuild_ias on a built scene leaves it built, so the cases below start from a built scene.
    EXPECT_TRUE(scene.is_built()); // a rebuild that succeeds leaves the flag as it was

    struct Case {
        const char* what;
        const char* call;
        int nth;
        std::function<void()> step;
    };
    // Each case fails the nth call of the named function inside one step, freeing structures
    // part-way through that step.
    const std::vector<Case> cases = {
        {"rebuild, IAS output", "cudaMalloc", 3, [&] { scene.rebuild_ias(); }},
        {"rebuild, IAS build", "optixAccelBuild", 1, [&] { scene.rebuild_ias(); }},
        {"build, GAS output", "cudaMalloc", 4, [&] { scene.build(); }},
        {"build, IAS build", "optixAccelBuild", 2, [&] { scene.build(); }},
        {"refit", "optixAccelBuild", 1, [&] { scene.refit_ias(); }},
    };
    for (const Case& c : cases) {
        scene.build();
        // The first letter picks the error: an OptiX code for optixAccelBuild, an allocation error
        // for cudaMalloc.
        standin::fail_call(c.call, c.nth, c.call[0] == 'o' ? int(OPTIX_ERROR_INVALID_VALUE)
                                                         : int(cudaErrorMemoryAllocation));
        EXPECT_THROW(c.step(), std::runtime_error) << c.what;
        EXPECT_FALSE(scene.is_built()) << c.what;
        // build_reuse_gas must refuse the structures a failed step freed rather than mark the
        // scene built on top of them.
        EXPECT_EQ(message_of([&] { scene.build_reuse_gas(); }), incomplete) << c.what;
        EXPECT_FALSE(scene.is_built()) << c.what;
    }
    // A full build after the failures restores everything, and reuse then works.
    scene.build();
    EXPECT_NO_THROW(scene.build_reuse_gas());
    EXPECT_TRUE(scene.is_built());
}

TEST_F(OptixSceneTest, ClearForReuseKeepsGeometryAndStructures) {
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_material(MaterialType::Diffuse, 0);
    scene.upload_spectral_params({0.5f});
    scene.set_sky(2);
    scene.build();
    // The handle and build count are kept so the check after reuse can show that no new
    // acceleration build ran.
    const OptixTraversableHandle ias = scene.ias_handle;
    const std::size_t builds = standin::builds().size();
    scene.clear_for_reuse();
    // Clearing drops materials, spectral parameters and the sky, and the scene is no longer built.
    EXPECT_FALSE(scene.is_built());
    EXPECT_TRUE(scene.materials().empty());
    EXPECT_FALSE(scene.d_spectral_params);
    EXPECT_EQ(scene.sky_offset(), -1);
    scene.add_material(MaterialType::RPV, 0);
    scene.build_reuse_gas();
    EXPECT_TRUE(scene.is_built());
    EXPECT_EQ(scene.ias_handle, ias);
    // build_reuse_gas made no acceleration build at all here: the same instance handle is kept and
    // only the new material table reaches the device.
    EXPECT_EQ(standin::builds().size(), builds);
    EXPECT_EQ(read_device<MaterialData>(scene.d_materials.get(), 1)[0].type, MaterialType::RPV);
}

// Runs that would read a device copy that no longer matches the host refuse the scene.
TEST_F(OptixSceneTest, RunsRefuseASceneChangedSinceItsBuild) {
    const std::string changed = "scene changed since build(); call build() again";
    SceneManager scene(*context);
    add(scene, unit_quad());
    scene.add_material(MaterialType::Diffuse, 0);
    scene.build();
    EXPECT_NO_THROW(scene.check_device_current());

    // A material added after the build leaves the device table stale, so the check refuses the
    // scene until the next build.
    scene.add_material(MaterialType::Diffuse, 0);
    EXPECT_EQ(message_of([&] { scene.check_device_current(); }), changed);
    scene.build();
    scene.set_optical_turbid_media({1}, {0}, {0}, {0.1f}, {});
    EXPECT_EQ(message_of([&] { scene.check_device_current(); }), changed);
    scene.build();
    EXPECT_NO_THROW(scene.check_device_current());
    // A new instance also makes is_built() false, unlike the material and medium changes above,
    // where only the check reports it.
    scene.add_instance(0, 0, 0, 0, 1);
    EXPECT_EQ(message_of([&] { scene.check_device_current(); }), changed);
    EXPECT_FALSE(scene.is_built());
    scene.build();
    EXPECT_NO_THROW(scene.check_device_current());
    EXPECT_TRUE(scene.is_built());
    // A moved instance: until a refit or a build, the structure and the tables that follow the
    // transforms place it where it was. Reusing the structures does not move it either.
    const std::string moved_only = "instances moved since build(); call refit_ias() or build()";
    const float moved[12] = {1, 0, 0, 2, 0, 1, 0, 0, 0, 0, 1, 0};
    // Two ways to settle a moved instance: a refit, or build_reuse_gas, which still leaves the
    // move outstanding, followed by a full build.
    for (const auto& settle : {std::function<void()>([&] { scene.refit_ias(); }), std::function<void()>([&] {
                                   scene.build_reuse_gas();
                                   EXPECT_EQ(message_of([&] { scene.check_device_current(); }), moved_only);
                                   scene.build();
                               })}) {
        scene.update_instance_transform(1, moved);
        EXPECT_EQ(message_of([&] { scene.check_device_current(); }), moved_only);
        EXPECT_FALSE(scene.is_built());
        settle();
        EXPECT_NO_THROW(scene.check_device_current());
        EXPECT_TRUE(scene.is_built());
    }

    // The device looks every material up in the medium map: a material added after the map
    // was set would read past it.
    scene.set_optical_turbid_media({1}, {0}, {0}, {0.1f}, {-1, 0});
    // A third material makes the two-entry map too short, so the check refuses the scene even
    // after a build.
    scene.add_material(MaterialType::Diffuse, 0);
    scene.build();
    EXPECT_EQ(message_of([&] { scene.check_device_current(); }),
              "material_medium_ids were set for 2 materials but the scene has 3; set them again or clear them");
    scene.set_optical_turbid_media({1}, {0}, {0}, {0.1f}, {-1, 0, 0});
    scene.build();
    EXPECT_NO_THROW(scene.check_device_current());
}

// Every material the placed meshes use, and every light source a run reads, lies inside the
// tables the device programs index.
TEST_F(OptixSceneTest, RunEntryRefusesReadsOutsideTheTables) {
    SceneManager scene(*context);
    add(scene, unit_quad(), 1);
    // Explicit instances are added below, so the cube is never placed and its material id is not
    // checked.
    add(scene, unit_cube(), 0); // never placed: its material is not checked
    scene.add_instance(0, 0, 0, 0, 1);
    scene.set_num_bands(3);
    scene.add_material(MaterialType::Diffuse, 0);
    scene.upload_spectral_params(std::vector<float>(10, 0.5f));
    scene.build();
    // The quad's material id 1 lies past the single material in the table.
    EXPECT_EQ(message_of([&] { check_run_entry(scene, 3); }), "material id 1 of mesh 0 is outside the material table [0, 1)");

    // With 3 bands an RPV material at offset 0 reads 12 values, 2 more than the 10 uploaded;
    // DiffuseTransmitting at offset 1 fits.
    scene.add_material(MaterialType::RPV, 0);
    scene.build();
    EXPECT_EQ(message_of([&] { check_run_entry(scene, 3, RunInputs::SurfacesOnly); }),
              "material 1 reads spectral parameters [0, 12) outside the uploaded array of 10 values");
    scene.material(1) = MaterialData{MaterialType::DiffuseTransmitting, 1};
    scene.build();
    EXPECT_NO_THROW(check_run_entry(scene, 3, RunInputs::SurfacesOnly));

    // Worked: the sun at offset 8 reads 3 values for 3 bands, [8, 11), past 10; for 2 bands [8,
    // 10) fits.
    scene.set_emitter(EmitterType::Directional, {0, 0, 1}, 8);
    EXPECT_EQ(message_of([&] { check_run_entry(scene, 3); }),
              "the sun spectrum reads spectral parameters [8, 11) outside the uploaded array of 10 values");
    EXPECT_NO_THROW(check_run_entry(scene, 2));
    // The directional sky table's range does not scale with the band count: it reads [0, 1024)
    // even at 2 bands.
    scene.set_directional_sky(0);
    EXPECT_EQ(message_of([&] { check_run_entry(scene, 2); }),
              "the directional sky table reads spectral parameters [0, 1024) outside the uploaded array of 10 values");
    // A plain sky at offset 7 replaces the directional table and reads [7, 9) at 2 bands, inside
    // the array.
    scene.set_sky(7);
    EXPECT_NO_THROW(check_run_entry(scene, 2));

    scene.set_thermal_mode(true, {8000.0f, 9000.0f});
    EXPECT_NO_THROW(check_run_entry(scene, 2));
    EXPECT_THROW(check_run_entry(scene, 3), std::runtime_error);
    // Moving the sun to offset 0 removes the out-of-range error, so the only refusal left at 3
    // bands is the thermal wavelength count.
    scene.set_emitter(EmitterType::Directional, {0, 0, 1}, 0);
    EXPECT_EQ(message_of([&] { check_run_entry(scene, 3); }),
              "thermal mode has 2 wavelengths but the simulation uses 3 bands");
}

// An RPV Theta at +-1 (or past) has no Henyey-Greenstein factor: refused as a bad value, naming the
// material and band, as on the other backends; a float step inside runs.
TEST_F(OptixSceneTest, RunEntryRefusesAnRpvThetaOutsideTheOpenInterval) {
    SceneManager scene(*context);
    add(scene, unit_quad(), 0);
    scene.add_instance(0, 0, 0, 0, 1);
    scene.set_num_bands(2);
    scene.add_material(MaterialType::RPV, 0);
    scene.set_emitter(EmitterType::Directional, {0, 0, 1}, 8);
    // Each value at or beyond +-1 is refused with an invalid_argument naming material 0 and band
    // 1, and its number as number_text formats it.
    for (const float asymmetry : {-1.0f, 1.0f, 3.0f}) {
        // The value at index 5 is the one the message names as band 1's Theta; the sun at offset 8
        // reads [8, 10) and stays inside the 10 values.
        scene.upload_spectral_params({0.1f, 0.1f, 1.0f, 1.0f, 0.2f, asymmetry, 1.0f, 1.0f, 1.0f, 1.0f});
        scene.build();
        EXPECT_THROW(check_run_entry(scene, 2), std::invalid_argument);
        EXPECT_EQ(message_of([&] { check_run_entry(scene, 2); }),
                  "material 0, band 1: the RPV row Theta " + number_text(asymmetry) +
                      " must lie inside (-1, 1), where the Henyey-Greenstein factor has a value");
    }
    // The float nearest -1 from inside the interval is accepted: the bound is open and exact.
    scene.upload_spectral_params({0.1f, 0.1f, 1.0f, 1.0f, 0.2f, -std::nextafter(1.0f, 0.0f), 1.0f, 1.0f, 1.0f, 1.0f});
    scene.build();
    EXPECT_NO_THROW(check_run_entry(scene, 2));
}

// Counts are summed in 64 bits; a total that a 32-bit device field cannot hold is refused.
TEST_F(OptixSceneTest, PrimitiveCountsBeyondInt32AreRefused) {
    SceneManager scene(*context);
    // Worked: 2^20 triangles in each of 2048 instances makes 2^31 = 2147483648, one past the
    // largest 32-bit int.
    const int triangles = 1 << 20;
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, std::vector<int3>(triangles, int3{0, 1, 2}), 0);
    std::vector<float> transforms;
    for (int i = 0; i < 2048; ++i)
        transforms.insert(transforms.end(), kIdentity, kIdentity + 12);
    scene.add_instances_xform(0, transforms.data(), 2048);
    EXPECT_THROW(scene.total_triangles(), std::overflow_error);
    // The prefix offsets meet the same limit as the total.
    EXPECT_THROW(scene.populate_instance_prim_offsets(), std::overflow_error);
    EXPECT_EQ(message_of([&] { scene.total_triangles(); }),
              "total triangle count 2147483648 exceeds the 32-bit limit of 2147483647");
}

// A ray through the emulator's structures built by the scene hits what the CPU scene hits.
TEST_F(OptixSceneTest, TracedRaysHitWhatTheCpuSceneHits) {
    SceneManager optix_scene(*context);
    embree::EmbreeSceneManager cpu_scene;
    const Mesh ground = unit_quad();
    const Mesh cube = unit_cube();
    // Four 3x4 placements in kIdentity's layout; mesh_of below gives the ground mesh to the first
    // and the cube to the other three.
    const std::vector<float> placements = {
        20, 0, 0, -10, 0, 20, 0, -10, 0, 0, 1, 0,         // ground, 20 x 20
        1, 0, 0, -3, 0, 1, 0, -2, 0, 0, 2, 0,             // a tall box
        0.7f, -0.7f, 0, 2, 0.7f, 0.7f, 0, 1, 0, 0, 1, 0.5f, // a rotated box, lifted
        2, 0, 0, 4, 0, 2, 0, -6, 0, 0, 0.5f, 0,           // a flat box
    };
    const int mesh_of[4] = {0, 1, 1, 1};
    add(optix_scene, ground);
    add(optix_scene, cube);
    cpu_scene.add_mesh(ground.vertices, ground.normals, ground.triangles, 0);
    cpu_scene.add_mesh(cube.vertices, cube.normals, cube.triangles, 0);
    // Both scenes get the same meshes and placements in the same order, so instance and primitive
    // ids can be compared directly.
    for (int i = 0; i < 4; ++i) {
        optix_scene.add_instance(mesh_of[i], placements.data() + 12 * i);
        cpu_scene.add_instance(mesh_of[i], placements.data() + 12 * i);
    }
    optix_scene.build();
    cpu_scene.build();

    std::vector<backend::Ray> rays;
    for (float x = -9.5f; x < 10.0f; x += 0.75f)
        for (float y = -9.5f; y < 10.0f; y += 0.75f) {
            backend::Ray ray;
            ray.origin = {x, y, 10.0f};
            // Directions tilt by the sine and cosine of the origin, so rays are not parallel and
            // meet box sides at slanted angles.
            ray.direction = {0.3f * std::sin(x), 0.2f * std::cos(y), -1.0f};
            ray.t_min = 0.0f;
            ray.t_max = 1e30f;
            rays.push_back(ray);
        }
    const std::vector<backend::HitRecord> expected = cpu_scene.trace_closest(rays);
    int hits_on_boxes = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        standin::Ray ray;
        ray.origin = rays[i].origin;
        ray.direction = rays[i].direction;
        ray.tmin = rays[i].t_min;
        ray.tmax = rays[i].t_max;
        const standin::Hit hit = standin::intersect(optix_scene.ias_handle, ray);
        // A mismatch in hit or miss stops the test, since the fields after it mean nothing for a
        // miss.
        ASSERT_EQ(hit.hit, expected[i].hit) << "ray " << i;
        if (!hit.hit)
            continue;
        EXPECT_EQ(static_cast<int>(hit.instance_id), expected[i].instance_id) << "ray " << i;
        EXPECT_EQ(static_cast<int>(hit.primitive_index), expected[i].primitive_id) << "ray " << i;
        // Distances agree to a relative 1e-5 rather than exactly, as the two scenes compute
        // intersections separately.
        EXPECT_NEAR(hit.t, expected[i].t, 1e-5f * expected[i].t) << "ray " << i;
        // Instance 0 is the ground; counting hits on higher ids shows the boxes, including the
        // rotated one, were actually reached.
        hits_on_boxes += expected[i].instance_id > 0;
    }
    EXPECT_GT(hits_on_boxes, 20);
}

} // namespace
} // namespace dorv::optix_test
