#pragma once
// The OptiX scene: host copies of everything the caller adds, and build() turning them into
// device memory (per-mesh geometry and triangle structures, one updatable instance structure,
// materials, emitter), with the per-primitive, per-instance and turbid-medium tables that the
// thermal, fluorescence, energy-balance and turbid-leaf programs read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/backend_types.h"
#include "common/scene_types.h"
#include "optix/context.h"
#include "optix/device_buffer.h"
#include "optix/launch_records.h"
#include "optix/optix_api.h"

namespace dorv {

struct GPUMesh {
    DeviceBuffer vertices;
    DeviceBuffer normals; // absent when the mesh has no vertex normals
    DeviceBuffer indices;
    std::uint32_t num_vertices = 0;
    std::uint32_t num_triangles = 0;
    int material_id = 0;
    OptixTraversableHandle gas_handle = 0;
    DeviceBuffer gas_buffer;
};

// G(theta) of the six leaf angle distributions at theta = 0, 1, ..., 90 degrees; built once
// per process on first use.
using LeafProjectionTable = std::array<std::array<float, 91>, 6>;
const LeafProjectionTable& leaf_g_function_table();

inline constexpr int kMaxOptixBands = 128;

class SceneManager {
public:
    explicit SceneManager(OptiXContext& ctx);
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;
    ~SceneManager() = default;

    // Geometry and placements.
    int add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                 const std::vector<int3>& triangles, int material_id);
    int add_instance(int mesh_id, const float* xform);
    int add_instance(int mesh_id, float x, float y, float z, float scale);
    int add_instances_xform(int mesh_id, const float* xforms, std::size_t count);
    void update_instance_transform(int id, const float* xform);

    // Materials, spectra, lights, sensor.
    int add_material(MaterialType type, int spectral_offset);
    MaterialData& material(int id) { return materials.at(static_cast<std::size_t>(id)); }
    void set_num_bands(int n);
    void upload_spectral_params(const std::vector<float>& values);
    void update_spectral_params(int offset, const std::vector<float>& values);
    void set_emitter(EmitterType type, float3 direction, int spectral_offset);
    void update_emitter_direction(float3 direction);
    void set_sensor(const SensorData& data) { sensor = data; }
    void set_terrain_following(bool on) { terrain_following = on; }
    void set_sky(int offset);
    void set_directional_sky(int offset);
    void set_hw_sky(int offset, float3 sun_direction);
    void set_repetitive(int count, float x_size, float y_size);
    void set_measurement_plane(float height) { measurement_plane_height = height; }

    // Device state.
    void build();
    void build_reuse_gas();
    void rebuild_ias();
    void refit_ias();
    void clear_for_reuse();

    // Queries.
    bool is_built() const { return built; }
    bool has_gpu_meshes() const { return !gpu_meshes.empty(); }
    int num_instances() const { return static_cast<int>(instances.size()); }
    int total_triangles() const;
    std::vector<int> instance_triangle_counts() const;
    float max_height() const { return bounds.z_max; }
    float min_height() const { return bounds.z_min; }
    const SceneBox& scene_bounds() const { return bounds; }
    int num_bands_value() const { return num_bands; }
    SceneData get_scene_data() const;
    std::vector<HitGroupData> get_hitgroup_data() const;

    // A run refuses a scene whose device copy no longer matches the host (materials added,
    // turbid media set or instances added since the build) and per-primitive or per-instance
    // arrays sized for another scene. Part of check_run_entry (optix/entry_check.h).
    void check_device_current() const;

    // Per-primitive and per-instance tables.
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_populate_primitive_soa(bool on);
    bool is_populate_primitive_soa() const { return populate_primitive_soa; }
    void set_sif_only_mode(bool on) { sif_only = on; }
    int n_primitives() const { return instance_prim_offsets.empty() ? 0 : instance_prim_offsets.back(); }
    void populate_instance_prim_offsets();
    void populate_primitive_areas_mat_ids();
    void populate_primitive_buffers();
    std::vector<int> materialize_primitive_mat_ids() const;
    void upload_primitive_buffers();
    void clear_primitive_buffers();
    void build_instance_lookup_tables();
    void clear_instance_lookup_tables();
    void set_primitive_temperatures(const std::vector<float>& values);
    void set_primitive_emissivities(const std::vector<float>& values);
    void set_primitive_sif_spectra(const std::vector<float>& spectra, int bands);
    void set_instance_sif_spectra(const std::vector<float>& spectra, int bands);
    void clear_primitive_temperatures();
    void clear_primitive_emissivities();
    void clear_primitive_sif_spectra();
    void clear_instance_sif_spectra();

    // Turbid media, their per-instance thermal state and fluorescence source fields.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density, const std::vector<int>& leaf_angle_types,
                                  const std::vector<int>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int>& material_medium_map);
    void upload_optical_turbid_media();
    void clear_optical_turbid_media();
    int num_optical_turbid_media() const { return static_cast<int>(turbid_media.size()); }
    void set_instance_turbid_thermal_state(const std::vector<float>& temperature_sunlit,
                                           const std::vector<float>& temperature_shaded,
                                           const std::vector<float>& sunlit_fraction,
                                           const std::vector<float>& emissivity);
    void clear_instance_turbid_thermal_state();
    void set_instance_sif_source_fields(const std::vector<float>& spatial, const std::vector<float>& orientation,
                                        const std::vector<float>& joint, const std::vector<float>& direct_joint,
                                        const std::vector<float>& bounds_min, const std::vector<float>& bounds_max,
                                        const std::vector<int>& grid_dims, int bands, int spatial_cell_stride,
                                        int orientation_theta_bins, int orientation_phi_bins);
    void clear_instance_sif_source_fields();

    OptiXContext& context;
    bool built = false;
    std::vector<backend::MeshGeometry> meshes;
    std::vector<backend::SceneInstance> instances;
    int num_bands = 0;
    std::vector<GPUMesh> gpu_meshes;

    OptixTraversableHandle ias_handle = 0;
    DeviceBuffer ias_buffer;
    DeviceBuffer instance_buffer;
    DeviceBuffer ias_update_buffer;
    std::size_t ias_instance_count = 0; // records in instance_buffer, the count the IAS was built over

    std::vector<MaterialData> materials;
    DeviceBuffer d_materials;
    DeviceBuffer d_spectral_params;
    std::size_t spectral_count = 0;
    EmitterData emitter{};
    DeviceBuffer d_emitter;
    SensorData sensor{};
    int sky_offset = -1;
    int directional_sky_offset = -1;
    int hw_sky_offset = -1;
    float3 hw_sun_direction = {0.0f, 0.0f, 1.0f};
    int num_repetitions = 0;
    float scene_x_size = 0.0f;
    float scene_y_size = 0.0f;
    SceneBox bounds;
    float measurement_plane_height = 0.0f;
    bool terrain_following = false;
    bool primitive_areas_dirty = true;

    // Per-primitive and per-instance tables.
    bool thermal_mode = false;
    std::vector<float> thermal_wavelengths;
    DeviceBuffer d_thermal_wavelengths;
    bool populate_primitive_soa = false;
    bool sif_only = false;
    std::vector<int> instance_prim_offsets;
    DeviceBuffer d_instance_prim_offsets;
    std::vector<float> primitive_areas;
    std::vector<float3> primitive_normals;
    std::vector<float> primitive_temperatures;
    DeviceBuffer d_primitive_temperatures;
    std::vector<float> primitive_emissivities;
    DeviceBuffer d_primitive_emissivities;
    int n_sif_bands = 0;
    DeviceBuffer d_primitive_sif_spectra;
    DeviceBuffer d_instance_sif_spectra;
    // Band count and extent each fluorescence array was set for: the device reads all of them
    // with n_sif_bands, and a run refuses arrays sized for another scene.
    int primitive_sif_bands = 0;
    std::size_t primitive_sif_primitives = 0;
    int instance_sif_bands = 0;
    std::size_t instance_sif_instances = 0;
    DeviceBuffer d_instance_mesh_ids;
    DeviceBuffer d_instance_transforms;
    DeviceBuffer d_mesh_vertex_ptrs;
    DeviceBuffer d_mesh_index_ptrs;
    DeviceBuffer d_mesh_tri_counts;
    DeviceBuffer d_mesh_material_ids;
    int lookup_num_instances = 0;
    int max_mesh_triangles = 0;

    // Turbid media.
    std::vector<OpticalTurbidMediumData> turbid_media;
    std::vector<int> material_medium_ids;
    DeviceBuffer d_turbid_media;
    DeviceBuffer d_material_medium_map;
    DeviceBuffer d_instance_turbid_sunlit_temperature;
    DeviceBuffer d_instance_turbid_shaded_temperature;
    DeviceBuffer d_instance_turbid_sunlit_fraction;
    DeviceBuffer d_instance_turbid_emissivity;
    std::size_t turbid_thermal_instances = 0; // instance count the thermal state was set for
    DeviceBuffer d_sif_spatial_spectra;
    DeviceBuffer d_sif_orientation_spectra;
    DeviceBuffer d_sif_joint_spectra;
    DeviceBuffer d_sif_direct_joint_spectra;
    DeviceBuffer d_sif_bounds_min;
    DeviceBuffer d_sif_bounds_max;
    DeviceBuffer d_sif_grid_dims;
    int sif_spatial_cell_stride = 0;
    int sif_orientation_theta_bins = 0;
    int sif_orientation_phi_bins = 0;
    int sif_field_bands = 0;
    std::size_t sif_field_instances = 0;

    // What the device copy was built from, for check_device_current.
    std::size_t built_material_count = 0;
    bool turbid_media_changed = false;

private:
    void upload_mesh(std::size_t index);
    void build_gas(std::size_t index);
    void build_ias();
    void compute_bounds();
    void upload_materials();
    void upload_emitter();
    void fill_primitive_tables();
    void touch_geometry();
    void refuse_sif_band_mismatch(const char* operation, int bands, int other_bands) const;
    void sync_sif_band_count();
};

} // namespace dorv
