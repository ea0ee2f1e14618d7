/*
 * SceneManager keeps the OptiX device copy of the scene that SceneDescription holds on the host.
 * build() uploads every mesh and builds its triangle structure (GAS), then one updatable instance
 * structure (IAS) over them, then the bounds, materials, emitter, turbid media and primitive
 * tables. build_reuse_gas, rebuild_ias and refit_ias each redo only part of that work.
 * check_change refuses edits the device cannot take, and scene_changed carries each edit to the
 * device or marks the scene unbuilt. The built and structures_complete flags are cleared before
 * any step that can throw, so a failure leaves the scene unbuilt. get_scene_data and
 * get_hitgroup_data gather device pointers and settings into the launch records.
 */
#include "optix/scene_manager.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/spectral.h"
#include "common/validation.h"
#include "common/vec_math.h"
#include "optix/int32_count.h"

namespace dorv {
namespace {

// The launch records declare the SBT header size without the OptiX header, for the device programs.
static_assert(kSbtRecordHeaderSize == OPTIX_SBT_RECORD_HEADER_SIZE);
// scene_changed finds instance record i at byte i * sizeof(OptixInstance) in instance_buffer, so
// this pins that stride to the 80-byte record layout that OptiX reads.
static_assert(sizeof(OptixInstance) == 80);

constexpr unsigned int kBuildFlagsGas = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE;
// ALLOW_UPDATE is what lets refit_ias run an UPDATE operation over the built IAS. The update
// passes these same flags, which an OptiX update requires.
constexpr unsigned int kBuildFlagsIas = OPTIX_BUILD_FLAG_PREFER_FAST_TRACE | OPTIX_BUILD_FLAG_ALLOW_UPDATE;
constexpr unsigned int kHitGroupsPerMesh = 2; // radiance and shadow programs

// Zero-initialised, so motion options stay off and only the flags and the operation differ between
// the GAS, IAS and refit builds.
OptixAccelBuildOptions accel_options(unsigned int flags, OptixBuildOperation operation) {
    OptixAccelBuildOptions options{};
    options.buildFlags = flags;
    options.operation = operation;
    return options;
}

// The count is narrowed to unsigned int, which is the type OptiX takes for numInstances.
OptixBuildInput instance_input(const DeviceBuffer& records, std::size_t count) {
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    input.instanceArray.instances = records.address();
    input.instanceArray.numInstances = static_cast<unsigned int>(count);
    return input;
}

} // namespace

SceneManager::SceneManager(OptiXContext& ctx) : SceneDescription(SceneBackend::OptiX), context(ctx) {}

void SceneManager::check_change(const SceneEdit& edit) const {
    switch (edit.change) {
    // edit.index carries the requested band count here: 128 passes and 129 throws.
    case SceneChange::Bands:
        if (edit.index > kMaxOptixBands)
            throw std::runtime_error("num_bands=" + std::to_string(edit.index) +
                                     " exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
        return;
    case SceneChange::Spectra:
        // A non-negative index is a partial update at that offset, which needs an existing device
        // array. A negative index asks for a full upload, which scene_changed allocates itself.
        if (edit.index >= 0 && !d_spectral_params)
            throw std::runtime_error("Spectral params not uploaded yet");
        return;
    case SceneChange::Temperatures:
        // The final argument says whether the table needs the per-instance primitive offsets:
        // temperatures do and emissivities do not.
        check_primitive_table("set_primitive_temperatures", edit.count, true);
        return;
    case SceneChange::Emissivities:
        check_primitive_table("set_primitive_emissivities", edit.count, false);
        return;
    case SceneChange::Fluorescence:
        check_primitive_sif_spectra(edit.count, edit.index);
        return;
    default:
        return;
    }
}

void SceneManager::scene_changed(const SceneEdit& edit) {
    switch (edit.change) {
    case SceneChange::Spectra:
        if (edit.index < 0) {
            // The device follows a complete upload only: after a failed one, runs and updates see
            // no array rather than read a missing or half-written one.
            d_spectral_params.reset();
            // The count is zeroed with the buffer, so a failed assign leaves count 0 next to an
            // empty buffer rather than the old count.
            spectral_count = 0;
            try {
                d_spectral_params.assign(spectral_params(), "spectral alloc", "spectral upload");
            } catch (...) {
                d_spectral_params.reset();
                throw;
            }
            spectral_count = spectral_params().size();
        } else if (edit.count != 0) {
            // index and count are in floats. For example, index 4 and count 3 write 12 bytes at
            // byte offset 16, leaving the rest of the device array untouched.
            const auto offset = static_cast<std::size_t>(edit.index);
            d_spectral_params.upload(spectral_params().data() + offset, edit.count * sizeof(float), "spectral update",
                                     offset * sizeof(float));
        }
        return;
    case SceneChange::Emitter:
        // The emitter is uploaded only once build() has allocated it. Before the first build,
        // upload_emitter picks up the current value instead.
        if (d_emitter)
            d_emitter.upload(&emitter(), sizeof(EmitterData), "emitter update");
        return;
    case SceneChange::Thermal:
        // An empty wavelength list leaves the buffer null, so SceneData then carries a null
        // thermal_wavelengths pointer.
        d_thermal_wavelengths.reset();
        if (!thermal_wavelengths().empty())
            d_thermal_wavelengths.assign(thermal_wavelengths(), "thermal wavelengths alloc",
                                         "thermal wavelengths upload");
        return;
    case SceneChange::Temperatures:
        upload_primitive_table(d_primitive_temperatures, primitive_temperatures(), "primitive temperatures alloc",
                               "primitive temperatures upload");
        return;
    case SceneChange::Emissivities:
        upload_primitive_table(d_primitive_emissivities, primitive_emissivities(), "primitive emissivities alloc",
                               "primitive emissivities upload");
        return;
    case SceneChange::Fluorescence:
        if (edit.index < 0)
            clear_primitive_sif_spectra_on_device();
        else
            upload_primitive_sif_spectra();
        return;
    case SceneChange::Bands:
        return;
    default:
        break;
    }
    // Only the remaining changes reach this point: geometry, instances, transforms, clearing and
    // anything else that alters placement or primitives.
    primitive_areas_dirty = true;
    // A geometry change leaves the device copy built but stale: the description's
    // geometry_change() says so, and what places the geometry again.
    if (edit.change == SceneChange::Meshes || edit.change == SceneChange::Instances)
        return;
    if (edit.change == SceneChange::Transform) {
        // An instance added after the last instance build has no device record yet; it reaches
        // the device with the next build.
        const int instance = edit.index;
        // Only the transform field of an existing record is overwritten, as 12 floats,
        // asynchronously on the context stream. The IAS sees the change after refit_ias or
        // rebuild_ias, and built is left as it was.
        if (instance_buffer && static_cast<std::size_t>(instance) < ias_instance_count) {
            char* record =
                static_cast<char*>(instance_buffer.get()) + sizeof(OptixInstance) * static_cast<std::size_t>(instance);
            check_cuda(cudaMemcpyAsync(record + offsetof(OptixInstance, transform),
                                       instances()[static_cast<std::size_t>(instance)].transform,
                                       sizeof(OptixInstance::transform), cudaMemcpyHostToDevice, context.stream),
                       "update inst xform");
        }
        return;
    }
    // Every change that falls through to here leaves the device copy unusable until the next
    // build.
    built = false;
    if (edit.change == SceneChange::Cleared) {
        // Clearing frees the device materials, emitter, spectra and turbid media along with the
        // host scene.
        d_materials.reset();
        d_emitter.reset();
        d_spectral_params.reset();
        spectral_count = 0;
        drop_optical_turbid_media();
    }
}

int SceneManager::total_triangles() const {
    // The sum is taken in 64 bits and then narrowed by int32_count. A mesh placed by two instances
    // counts twice.
    std::int64_t total = 0;
    for (const backend::SceneInstance& instance : instances())
        total += static_cast<std::int64_t>(meshes()[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
    return int32_count(total, "total triangle count");
}

void SceneManager::upload_mesh(std::size_t index) {
    const backend::MeshGeometry& mesh = meshes()[index];
    GPUMesh& gpu = gpu_meshes[index];
    // The old buffers are freed first, so a throwing assign leaves this slot with no stale arrays
    // from the previous mesh.
    gpu.vertices.reset();
    gpu.normals.reset();
    gpu.indices.reset();
    gpu.num_vertices = static_cast<std::uint32_t>(mesh.vertices.size());
    gpu.num_triangles = static_cast<std::uint32_t>(mesh.triangles.size());
    gpu.material_id = mesh.material_id;
    // vertices and indices are always uploaded. normals are uploaded only when the mesh has them,
    // and otherwise stay null for the hit programs.
    gpu.vertices.assign(mesh.vertices, "mesh verts", "mesh verts");
    gpu.indices.assign(mesh.triangles, "mesh idx", "mesh idx");
    if (!mesh.normals.empty())
        gpu.normals.assign(mesh.normals, "mesh norms", "mesh norms");
}

void SceneManager::build_gas(std::size_t index) {
    GPUMesh& gpu = gpu_meshes[index];
    // vertexBuffers and flags store the addresses of these locals, so the locals must stay alive
    // through optixAccelBuild below.
    const CUdeviceptr vertex_buffer = gpu.vertices.address();
    const unsigned int geometry_flags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixBuildInput input{};
    input.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    OptixBuildInputTriangleArray& triangles = input.triangleArray;
    triangles.vertexBuffers = &vertex_buffer;
    triangles.numVertices = gpu.num_vertices;
    triangles.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    triangles.vertexStrideInBytes = sizeof(float3);
    triangles.indexBuffer = gpu.indices.address();
    triangles.numIndexTriplets = gpu.num_triangles;
    triangles.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    triangles.indexStrideInBytes = sizeof(int3);
    triangles.flags = &geometry_flags;
    // One SBT record per build input. The instance's sbtOffset selects which hit group records
    // this mesh uses.
    triangles.numSbtRecords = 1;

    // The GAS is built once per mesh without ALLOW_UPDATE. Geometry changes therefore go through
    // build(), not a refit.
    const OptixAccelBuildOptions options = accel_options(kBuildFlagsGas, OPTIX_BUILD_OPERATION_BUILD);
    OptixAccelBufferSizes sizes{};
    check_optix(optixAccelComputeMemoryUsage(context.optix_context, &options, &input, 1, &sizes),
                "gas mem");
    DeviceBuffer temp;
    temp.allocate(sizes.tempSizeInBytes, "gas temp");
    gpu.gas_buffer.allocate(sizes.outputSizeInBytes, "gas out");
    check_optix(optixAccelBuild(context.optix_context, context.stream, &options, &input, 1,
                                                         temp.address(), sizes.tempSizeInBytes,
                                                         gpu.gas_buffer.address(), sizes.outputSizeInBytes,
                                                         &gpu.gas_handle, nullptr, 0),
                "gas build");
}

void SceneManager::build_ias() {
    std::vector<OptixInstance> records(instances().size());
    for (std::size_t i = 0; i < instances().size(); ++i) {
        const backend::SceneInstance& instance = instances()[i];
        OptixInstance& record = records[i];
        std::memcpy(record.transform, instance.transform, sizeof(record.transform));
        // instanceId equals the index in instances(), so device programs can index the
        // per-instance tables by it.
        record.instanceId = static_cast<unsigned int>(i);
        // Each mesh owns two consecutive hit group records, radiance then shadow; mesh 3, for
        // example, gets offset 6 and uses records 6 and 7.
        record.sbtOffset = kHitGroupsPerMesh * static_cast<unsigned int>(instance.mesh_id);
        record.visibilityMask = 255;
        record.flags = OPTIX_INSTANCE_FLAG_NONE;
        // This reads the GAS handle of the mesh, so every mesh_id must already have been built by
        // build_gas.
        record.traversableHandle = gpu_meshes[static_cast<std::size_t>(instance.mesh_id)].gas_handle;
    }
    // The count is zeroed before the upload, so if the upload throws, the transform patch in
    // scene_changed skips the records rather than writing into a missing buffer.
    ias_instance_count = 0;
    instance_buffer.assign(records, "ias inst", "ias inst");
    ias_instance_count = records.size();

    const OptixBuildInput input = instance_input(instance_buffer, records.size());
    const OptixAccelBuildOptions options = accel_options(kBuildFlagsIas, OPTIX_BUILD_OPERATION_BUILD);
    OptixAccelBufferSizes sizes{};
    check_optix(optixAccelComputeMemoryUsage(context.optix_context, &options, &input, 1, &sizes),
                "ias mem");
    DeviceBuffer temp;
    temp.allocate(sizes.tempSizeInBytes, "ias temp");
    ias_buffer.allocate(sizes.outputSizeInBytes, "ias out");
    // The update scratch is kept alive for later refit_ias calls. A normal build uses the
    // temporary temp buffer instead.
    ias_update_buffer.allocate(sizes.tempUpdateSizeInBytes, "ias update buf");
    check_optix(optixAccelBuild(context.optix_context, context.stream, &options, &input, 1,
                                                         temp.address(), sizes.tempSizeInBytes, ias_buffer.address(),
                                                         ias_buffer.bytes(), &ias_handle, nullptr, 0),
                "ias build");
}

void SceneManager::compute_bounds() {
    bounds = SceneBox{};
    if (instances().empty())
        return;
    // Sentinels of ±1e30 are replaced by the first transformed corner, because the empty case has
    // already returned the default box.
    SceneBox scene{1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    for (const backend::SceneInstance& instance : instances()) {
        const SceneBox& box = mesh_boxes()[static_cast<std::size_t>(instance.mesh_id)];
        for (int corner = 0; corner < 8; ++corner) {
            // Bits 0, 1 and 2 of corner select the max side on x, y and z. For example, corner 5
            // (binary 101) is (x_max, y_min, z_max).
            const float3 p = transform_point(instance.transform, {corner & 1 ? box.x_max : box.x_min,
                                                                  corner & 2 ? box.y_max : box.y_min,
                                                                  corner & 4 ? box.z_max : box.z_min});
            scene.x_min = std::min(scene.x_min, p.x), scene.x_max = std::max(scene.x_max, p.x);
            scene.y_min = std::min(scene.y_min, p.y), scene.y_max = std::max(scene.y_max, p.y);
            scene.z_min = std::min(scene.z_min, p.z), scene.z_max = std::max(scene.z_max, p.z);
        }
    }
    bounds = scene;
}

void SceneManager::upload_materials() {
    // The count is recorded even when empty, so check_device_current can tell later whether
    // materials were added since this build.
    built_material_count = materials().size();
    if (materials().empty())
        return;
    d_materials.assign(materials(), "mat", "mat");
}

void SceneManager::upload_emitter() {
    // A fresh buffer is allocated on every build, and scene_changed then overwrites it in place on
    // emitter edits.
    d_emitter.allocate(sizeof(EmitterData), "emit");
    d_emitter.upload(&emitter(), sizeof(EmitterData), "emit");
}

void SceneManager::build() {
    const auto change = begin_change("build");
    // Cleared first: a build that fails part-way leaves an unbuilt scene, never freed
    // structures marked usable.
    built = false;
    if (meshes().empty() && instances().empty())
        throw std::runtime_error("Scene is empty, nothing to build");
    // From here on, build_reuse_gas refuses until the IAS below finishes over the new GAS set.
    structures_complete = false;
    gpu_meshes.resize(meshes().size());
    for (std::size_t i = 0; i < meshes().size(); ++i) {
        upload_mesh(i);
        // Every GAS must exist before build_ias, because the instance records copy each mesh's
        // gas_handle.
        build_gas(i);
    }
    if (instances().empty()) {
        // With no instances, place_bare_meshes runs before build_ias, which builds its records
        // from instances().
        place_bare_meshes();
        primitive_areas_dirty = true;
    }
    build_ias();
    structures_complete = true;
    // The bounds come after the IAS so they cover the instances just placed, and built is set only
    // after the tables are filled.
    compute_bounds();
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    fill_primitive_tables();
    geometry_placed();
    built = true;
}

void SceneManager::build_reuse_gas() {
    const auto change = begin_change("build_reuse_gas");
    // gpu_meshes being non-empty and structures_complete together show that an earlier build() has
    // left the GAS set and the IAS intact. This path re-uploads only materials, emitter, media and
    // tables.
    if (gpu_meshes.empty())
        throw std::runtime_error("No GPU meshes to reuse. Call build() first.");
    if (!structures_complete)
        throw std::runtime_error(
            "build_reuse_gas: the acceleration structures are incomplete after a failed build. Call build() first.");
    built = false;
    upload_materials();
    upload_emitter();
    upload_optical_turbid_media();
    fill_primitive_tables();
    built = true;
}

void SceneManager::rebuild_ias() {
    const auto change = begin_change("rebuild_ias");
    // Every instance needs its mesh's triangle structure on the device.
    const bool meshes_on_device = !gpu_meshes.empty() &&
                                  std::all_of(instances().begin(), instances().end(), [&](const backend::SceneInstance& i) {
                                      // build_ias indexes gpu_meshes by mesh_id, so an instance of
                                      // a mesh added since the last build() would read past the
                                      // vector.
                                      return static_cast<std::size_t>(i.mesh_id) < gpu_meshes.size();
                                  });
    if (!meshes_on_device)
        throw std::runtime_error("rebuild_ias: meshes not on the device. Call build() first.");
    // A failure part-way has freed the old structure: the scene must not stay marked usable.
    const bool was_built = built;
    built = false;
    structures_complete = false;
    build_ias();
    structures_complete = true;
    compute_bounds(); // a missed ray escapes beyond the heights of the instances as now placed
    // The old value is restored, so rebuilding an unbuilt scene does not make it built.
    built = was_built;
}

void SceneManager::refit_ias() {
    const auto change = begin_change("refit_ias");
    if (!built || !instance_buffer || !ias_update_buffer)
        throw std::runtime_error("refit_ias: scene not built or update buffer not allocated. Call build() first.");
    // The update moves the records the structure was built over; an instance or mesh added since
    // has none.
    if (geometry_change() > GeometryChange::Moved)
        throw std::runtime_error(kRefitAfterAdd);
    built = false;
    structures_complete = false;
    // ias_instance_count is the count the IAS was built over. The transforms in those records were
    // patched by scene_changed.
    const OptixBuildInput input = instance_input(instance_buffer, ias_instance_count);
    const OptixAccelBuildOptions options = accel_options(kBuildFlagsIas, OPTIX_BUILD_OPERATION_UPDATE);
    check_optix(optixAccelBuild(context.optix_context, context.stream, &options, &input, 1,
                                                         ias_update_buffer.address(), ias_update_buffer.bytes(),
                                                         ias_buffer.address(), ias_buffer.bytes(), &ias_handle, nullptr,
                                                         0),
                "ias refit");
    // The wait makes an error from the update appear here, before structures_complete and built
    // are set again.
    check_cuda(cudaStreamSynchronize(context.stream), "ias refit");
    structures_complete = true;
    follow_transforms();
    geometry_placed();
    built = true;
}

SceneData SceneManager::get_scene_data() const {
    SceneData scene{};
    scene.ias_handle = ias_handle;
    scene.materials = d_materials.as<const MaterialData>();
    scene.num_materials = static_cast<std::int32_t>(materials().size());
    scene.spectral_params = d_spectral_params.as<const float>();
    scene.emitter = d_emitter.as<const EmitterData>();
    // There is always exactly one emitter, the one in d_emitter.
    scene.num_emitters = 1;
    scene.sensor = sensor();
    scene.num_bands = num_bands();
    // With repetitions, the x and y extent becomes the repeated tile from 0 to the scene size, and
    // only the heights come from the instance bounds.
    if (repetition_count() > 0) {
        scene.bbox_min = {0.0f, 0.0f, bounds.z_min};
        scene.bbox_max = {scene_x_size(), scene_y_size(), bounds.z_max};
    } else {
        scene.bbox_min = {bounds.x_min, bounds.y_min, bounds.z_min};
        scene.bbox_max = {bounds.x_max, bounds.y_max, bounds.z_max};
    }
    scene.sky_offset = sky_offset();
    scene.hw_sky_offset = hw_sky_offset();
    scene.hw_sun_direction = hw_sun_direction();
    scene.directional_sky_offset = directional_sky_offset();
    scene.num_repetitions = repetition_count();
    scene.scene_x_size = scene_x_size();
    scene.scene_y_size = scene_y_size();
    scene.mesh_material_ids = d_mesh_material_ids.as<const std::int32_t>();
    scene.num_meshes = static_cast<std::int32_t>(gpu_meshes.size());
    scene.thermal_mode = thermal_mode() ? 1 : 0;
    scene.thermal_wavelengths = d_thermal_wavelengths.as<const float>();
    scene.terrain_following = terrain_following() ? 1 : 0;
    scene.measurement_plane_height = measurement_plane_height();
    scene.n_primitives = n_primitives();
    scene.primitive_temperatures = d_primitive_temperatures.as<const float>();
    scene.instance_prim_offsets = d_instance_prim_offsets.as<const std::int32_t>();
    scene.primitive_emissivities = d_primitive_emissivities.as<const float>();
    scene.instance_turbid_sunlit_temperature = d_instance_turbid_sunlit_temperature.as<const float>();
    scene.instance_turbid_shaded_temperature = d_instance_turbid_shaded_temperature.as<const float>();
    scene.instance_turbid_sunlit_fraction = d_instance_turbid_sunlit_fraction.as<const float>();
    scene.instance_turbid_emissivity = d_instance_turbid_emissivity.as<const float>();
    scene.primitive_sif_spectra = d_primitive_sif_spectra.as<const float>();
    scene.instance_sif_spectra = d_instance_sif_spectra.as<const float>();
    scene.sif_spatial_spectra = d_sif_spatial_spectra.as<const float>();
    scene.sif_orientation_spectra = d_sif_orientation_spectra.as<const float>();
    scene.sif_joint_spectra = d_sif_joint_spectra.as<const float>();
    scene.sif_direct_joint_spectra = d_sif_direct_joint_spectra.as<const float>();
    scene.sif_bounds_min = d_sif_bounds_min.as<const float>();
    scene.sif_bounds_max = d_sif_bounds_max.as<const float>();
    scene.sif_grid_dims = d_sif_grid_dims.as<const std::int32_t>();
    scene.sif_spatial_cell_stride = sif_spatial_cell_stride;
    scene.sif_orientation_theta_bins = sif_orientation_theta_bins;
    scene.sif_orientation_phi_bins = sif_orientation_phi_bins;
    scene.n_sif_bands = n_sif_bands;
    scene.sif_only = sif_only_mode() ? 1 : 0;
    scene.instance_mesh_ids = d_instance_mesh_ids.as<const std::int32_t>();
    scene.instance_transforms = d_instance_transforms.as<const float>();
    scene.mesh_tri_counts = d_mesh_tri_counts.as<const std::int32_t>();
    scene.lookup_num_instances = lookup_num_instances;
    scene.max_mesh_triangles = max_mesh_triangles;
    scene.mesh_vertex_ptrs = d_mesh_vertex_ptrs.as<const float3* const>();
    scene.mesh_index_ptrs = d_mesh_index_ptrs.as<const int3* const>();
    scene.turbid_media = d_turbid_media.as<const OpticalTurbidMediumData>();
    scene.num_turbid_media = static_cast<std::int32_t>(turbid_media.size());
    scene.material_medium_map = d_material_medium_map.as<const std::int32_t>();
    return scene;
}

std::vector<HitGroupData> SceneManager::get_hitgroup_data() const {
    // Record i holds mesh i's device arrays and material, in the same order that the sbtOffset of
    // 2 * mesh_id assumes.
    std::vector<HitGroupData> records(gpu_meshes.size());
    for (std::size_t i = 0; i < gpu_meshes.size(); ++i) {
        records[i] = HitGroupData{};
        records[i].vertices = gpu_meshes[i].vertices.as<const float3>();
        records[i].normals = gpu_meshes[i].normals.as<const float3>();
        records[i].indices = gpu_meshes[i].indices.as<const int3>();
        records[i].material_id = gpu_meshes[i].material_id;
    }
    return records;
}

} // namespace dorv
