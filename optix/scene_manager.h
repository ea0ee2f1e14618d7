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
#include "common/scene_description.h"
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

class SceneManager : public SceneDescription {
public:
    explicit SceneManager(OptiXContext& ctx);
    SceneManager(const SceneManager&) = delete;
    SceneManager& operator=(const SceneManager&) = delete;
    ~SceneManager() override = default;

    // The description's settings that the device copy follows at once (the spectra, the emitter,
    // the thermal wavelengths, the per-primitive tables) reach it through scene_changed, whichever
    // type the caller holds the scene by. At most kMaxOptixBands bands.

    // Device state. Each is a change of the scene: refused while a run uses it.
    void build();
    void build_reuse_gas();
    void rebuild_ias();
    void refit_ias();

    // Queries.
    // Built, and the device copy current: after a geometry change (until build(), or refit_ias()
    // for moved instances), materials added or turbid media set (until build()), every run refuses
    // the scene.
    bool is_built() const { return built && change_refusal() == nullptr; }
    // Why a run must refuse the device copy of a built scene, or null when it is current.
    const char* change_refusal() const;
    bool has_gpu_meshes() const { return !gpu_meshes.empty(); }
    // Triangles over the placed instances, unlike the description's count over the meshes.
    int total_triangles() const;
    float max_height() const { return bounds.z_max; }
    float min_height() const { return bounds.z_min; }
    const SceneBox& scene_bounds() const { return bounds; }
    SceneData get_scene_data() const;
    std::vector<HitGroupData> get_hitgroup_data() const;

    // A run refuses a scene whose device copy no longer matches the host (materials added,
    // turbid media set or instances added since the build) and per-primitive or per-instance
    // arrays sized for another scene. Part of check_run_entry (optix/entry_check.h).
    void check_device_current() const;

    // Per-primitive and per-instance tables.
    void set_populate_primitive_soa(bool on);
    bool is_populate_primitive_soa() const { return populate_primitive_soa; }
    // Primitives of the last build's tables (0 without them), which the device reads.
    int n_primitives() const { return instance_prim_offsets.empty() ? 0 : instance_prim_offsets.back(); }
    void populate_instance_prim_offsets();
    void populate_primitive_areas_mat_ids();
    void populate_primitive_buffers();
    std::vector<int> materialize_primitive_mat_ids() const;
    void upload_primitive_buffers();
    void clear_primitive_buffers();
    void build_instance_lookup_tables();
    void clear_instance_lookup_tables();
    void set_instance_sif_spectra(const std::vector<float>& spectra, int bands);
    void clear_instance_sif_spectra();

    // Turbid media, their per-instance thermal state and fluorescence source fields.
    void set_optical_turbid_media(const std::vector<float>& leaf_area_density, const std::vector<int>& leaf_angle_types,
                                  const std::vector<int>& orientations,
                                  const std::vector<float>& leaf_characteristic_lengths,
                                  const std::vector<int>& material_medium_map);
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
    std::vector<GPUMesh> gpu_meshes;

    OptixTraversableHandle ias_handle = 0;
    DeviceBuffer ias_buffer;
    DeviceBuffer instance_buffer;
    DeviceBuffer ias_update_buffer;
    std::size_t ias_instance_count = 0; // records in instance_buffer, the count the IAS was built over

    DeviceBuffer d_materials;
    DeviceBuffer d_spectral_params;
    std::size_t spectral_count = 0;
    DeviceBuffer d_emitter;
    SceneBox bounds;
    bool primitive_areas_dirty = true;

    // Per-primitive and per-instance tables.
    DeviceBuffer d_thermal_wavelengths;
    bool populate_primitive_soa = false;
    std::vector<int> instance_prim_offsets;
    DeviceBuffer d_instance_prim_offsets;
    std::vector<float> primitive_areas;
    std::vector<float3> primitive_normals;
    DeviceBuffer d_primitive_temperatures;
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
    // Every mesh's GAS and the IAS over them are intact: false from the start of a build, a
    // rebuild or a refit of the structures until it succeeds, so build_reuse_gas cannot mark
    // structures that a failed build freed as usable.
    bool structures_complete = false;

private:
    void check_change(const SceneEdit& edit) const override;
    void scene_changed(const SceneEdit& edit) override;
    void check_primitive_table(const char* operation, std::size_t size, bool needs_offsets) const;
    void check_primitive_sif_spectra(std::size_t size, int bands) const;
    void upload_primitive_table(DeviceBuffer& buffer, const std::vector<float>& values, const char* alloc_label,
                                const char* upload_label);
    void upload_primitive_sif_spectra();
    void clear_primitive_sif_spectra_on_device();
    void upload_optical_turbid_media();
    void drop_optical_turbid_media();
    void drop_instance_turbid_thermal_state();
    void drop_instance_sif_source_fields();
    void upload_mesh(std::size_t index);
    void build_gas(std::size_t index);
    void build_ias();
    void compute_bounds();
    void upload_materials();
    void upload_emitter();
    void fill_primitive_tables();
    void refresh_primitive_areas();
    std::vector<float> instance_transform_table() const;
    // After a refit: the box, the primitive areas and normals and the device's instance
    // transforms, from the host's transforms.
    void follow_transforms();
    void refuse_sif_band_mismatch(const char* operation, int bands, int other_bands) const;
    void sync_sif_band_count();
};

} // namespace dorv
