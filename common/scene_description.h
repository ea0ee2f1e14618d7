#pragma once
// What a caller says a scene is, held on the host the same way for every backend: meshes,
// instances, materials, spectra, the emitter, the skies, the sensor, the periodic tile and the
// per-primitive tables, each checked once, here, as it comes in. A scene manager is a
// description plus what its backend builds from it (acceleration structures, device copies).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/backend_types.h"
#include "common/scene_types.h"
#include "common/scene_use_guard.h"
#include "common/sky.h"

namespace dorv {

// The backends word a few refusals differently, and callers rely on those words: the check is
// the same, only the message follows the backend.
enum class SceneBackend { Embree, Vulkan, OptiX };

// What a change touched, for the backend to tell what of its build or device copy is no longer current.
enum class SceneChange {
    Meshes, Instances, Transform, Cleared,
    Bands, Spectra, Emitter, Thermal, Temperatures, Emissivities, Fluorescence
};

// A run's refusal of a scene whose geometry changed since its build, and of one whose only
// change is a moved instance, which refit_ias() places as well.
inline constexpr const char* kSceneChangedSinceBuild = "scene changed since build(); call build() again";
inline constexpr const char* kInstancesMovedSinceBuild = "instances moved since build(); call refit_ias() or build()";
// refit_ias() places the instances its structures hold; these refuse what they cannot place.
inline constexpr const char* kRefitAfterAdd =
    "refit_ias: meshes or instances were added since build(); call build() again";
inline constexpr const char* kRefitAfterMeshAdd = "refit_ias: meshes were added since build(); call build() again";

// What the geometry did since a backend last placed it, the larger the more it takes to place
// again: instances moved (refit_ias() or build()), instances added (build(); the Vulkan
// refit_ias() too, as it makes its top level anew), meshes added (build() only). Changes only
// ever raise it, so that a move after an add cannot pass for a move alone.
enum class GeometryChange { None, Moved, InstancesAdded, MeshesAdded };

// The refusal of a run over geometry that changed so; null for GeometryChange::None.
inline const char* geometry_change_refusal(GeometryChange change) {
    switch (change) {
    case GeometryChange::None:
        return nullptr;
    case GeometryChange::Moved:
        return kInstancesMovedSinceBuild;
    default:
        return kSceneChangedSinceBuild;
    }
}

// One change, as the backend's hooks see it.
struct SceneEdit {
    SceneChange change;
    int index = -1;        // Transform: the instance; Spectra: the first value updated, -1 when all were replaced;
                           // Bands: the new count; Fluorescence: the bands per primitive
    std::size_t count = 0; // Spectra: the values updated; Temperatures, Emissivities, Fluorescence: the values
                           // given, 0 for a clear
};

class SceneDescription {
public:
    // An OptiX scene starts without bands, so that a run refuses it until set_num_bands gives it some.
    explicit SceneDescription(SceneBackend backend)
        : backend_(backend), num_bands_(backend == SceneBackend::OptiX ? 0 : 1) {}
    SceneDescription(const SceneDescription&) = delete;
    SceneDescription& operator=(const SceneDescription&) = delete;
    virtual ~SceneDescription() = default;

    // Scene content.
    int add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                 const std::vector<int3>& triangles, int material_id);
    int add_instance(int mesh_id, const float* transform);
    int add_instance(int mesh_id, float x, float y, float z, float scale);
    int add_instances_xform(int mesh_id, const float* transforms, std::size_t count);
    // The first eight scalars are stored; the others stay 0.
    int add_material(MaterialType type, int spectral_offset, const std::vector<float>& scalar_params = {});
    // For native callers that set a material up in place, never while a run uses the scene.
    MaterialData& material(int id) { return materials_.at(static_cast<std::size_t>(id)); }
    std::int32_t& mesh_material(int mesh_id) { return meshes_.at(static_cast<std::size_t>(mesh_id)).material_id; }
    void update_instance_transform(int id, const float* transform);

    // Settings. Directions are stored as unit vectors; a zero or non-finite one is refused.
    void set_num_bands(int n);
    void upload_spectral_params(const std::vector<float>& values);
    void update_spectral_params(int offset, const std::vector<float>& values);
    void set_emitter(EmitterType type, float3 direction, int spectral_offset);
    void update_emitter_direction(float3 direction);
    void set_sensor(const SensorData& sensor);
    void set_terrain_following(bool enabled);
    void set_repetitive(int count, float scene_x_size, float scene_y_size);
    void set_sky(int offset);
    void set_directional_sky(int offset);
    void set_hw_sky(int offset, float3 sun);
    void set_thermal_mode(bool enabled, const std::vector<float>& wavelengths);
    void set_primitive_temperatures(const std::vector<float>& temperatures);
    void set_primitive_emissivities(const std::vector<float>& emissivities);
    void set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands);
    void clear_primitive_temperatures();
    void clear_primitive_emissivities();
    void clear_primitive_sif_spectra();
    void set_sif_only_mode(bool enabled);
    void set_measurement_plane(float height);
    // Forgets the materials, spectra, skies and emitter; the geometry stays.
    void clear_for_reuse();

    // Held by every run and batch query for its whole length: a change meanwhile (from a
    // progress callback or another thread) fails instead of freeing what is being traced.
    SceneUseGuard::QueryScope begin_query(const char* operation) const { return use_guard_.begin_query(operation); }
    bool holds(const SceneUseGuard::QueryScope& query) const { return query.holds(use_guard_); }

    // Counts: computed in 64 bits; std::overflow_error when the result does not fit int32.
    std::int64_t primitive_count() const;
    int total_triangles() const;
    int n_primitives() const;
    std::vector<int> instance_triangle_counts() const;
    std::vector<int> instance_primitive_offsets() const; // instance count + 1 entries

    // Per-triangle tables, in global primitive id order.
    std::vector<backend::PrimitiveGeometry> primitive_geometry() const;
    std::vector<int> primitive_material_ids() const;
    std::vector<float> primitive_areas() const;

    bool has_meshes() const { return !meshes_.empty(); }
    int num_instances() const { return static_cast<int>(instances_.size()); }
    const std::vector<backend::MeshGeometry>& meshes() const { return meshes_; }
    const std::vector<backend::SceneInstance>& instances() const { return instances_; }
    // Each mesh's box in its own space, taken from its vertices once, when it was added.
    const std::vector<SceneBox>& mesh_boxes() const { return mesh_boxes_; }
    const std::vector<MaterialData>& materials() const { return materials_; }
    const std::vector<float>& spectral_params() const { return spectral_params_; }
    const EmitterData& emitter() const { return emitter_; }
    const SensorData& sensor() const { return sensor_; }
    bool terrain_following() const { return terrain_following_; }
    int num_bands() const { return num_bands_; }
    int sky_offset() const { return sky_offset_; }
    int directional_sky_offset() const { return directional_sky_offset_; }
    int hw_sky_offset() const { return hw_sky_offset_; }
    float3 hw_sun_direction() const { return hw_sun_direction_; }
    // The skies that are on, for the tracers' escape lookups.
    optics::SkyLookup sky() const {
        return {spectral_params_.data(), directional_sky_offset_, hw_sky_offset_, sky_offset_, hw_sun_direction_};
    }
    int repetition_count() const { return repetition_count_; }
    float scene_x_size() const { return scene_x_size_; }
    float scene_y_size() const { return scene_y_size_; }
    bool thermal_mode() const { return thermal_mode_; }
    const std::vector<float>& thermal_wavelengths() const { return thermal_wavelengths_; }
    float measurement_plane_height() const { return measurement_plane_height_; }
    const std::vector<float>& primitive_temperatures() const { return primitive_temperatures_; }
    const std::vector<float>& primitive_emissivities() const { return primitive_emissivities_; }
    const std::vector<float>& primitive_sif_spectra() const { return primitive_sif_spectra_; }
    int sif_band_count() const { return sif_band_count_; }
    bool sif_only_mode() const { return sif_only_mode_; }
    // The geometry's change since the backend last placed it (geometry_placed).
    GeometryChange geometry_change() const { return geometry_change_; }

protected:
    // For the backend's own steps (builds, device uploads): one change at a time, never
    // while a query runs.
    SceneUseGuard::ChangeScope begin_change(const char* operation) { return use_guard_.begin_change(operation); }
    // The backend's part of every change, so that no caller, whatever type it holds the scene by,
    // can change the description without the backend's checks and device copy. check_change runs
    // inside the change before anything changed and may refuse it; scene_changed runs inside the
    // change after the description changed (geometry, clear_for_reuse, and the settings of SceneChange).
    virtual void check_change(const SceneEdit& edit) const { (void)edit; }
    virtual void scene_changed(const SceneEdit& edit) { (void)edit; }
    // A scene of bare meshes is traced with one untransformed instance of each.
    void place_bare_meshes();
    // The backend's structures now place the geometry as it is: called at the end of a build or
    // refit that succeeded.
    void geometry_placed() { geometry_change_ = GeometryChange::None; }

private:
    int add_instance_unguarded_(int mesh_id, const float* transform);
    int to_int32_(std::int64_t value, const char* what) const;
    std::int64_t table_primitive_count_() const;
    void note_geometry_change_(GeometryChange change) { geometry_change_ = std::max(geometry_change_, change); }
    void require_primitive_count_(std::size_t size, const char* what) const;

    SceneBackend backend_;
    std::vector<backend::MeshGeometry> meshes_;
    std::vector<SceneBox> mesh_boxes_;
    std::vector<backend::SceneInstance> instances_;
    std::vector<MaterialData> materials_;
    std::vector<float> spectral_params_;
    EmitterData emitter_{};
    SensorData sensor_{};
    bool terrain_following_ = false;
    int num_bands_;
    int sky_offset_ = -1;
    int directional_sky_offset_ = -1;
    int hw_sky_offset_ = -1;
    float3 hw_sun_direction_ = {0.0f, 0.0f, 1.0f};
    int repetition_count_ = 0;
    float scene_x_size_ = 0.0f;
    float scene_y_size_ = 0.0f;
    bool thermal_mode_ = false;
    std::vector<float> thermal_wavelengths_;
    float measurement_plane_height_ = 0.0f;
    std::vector<float> primitive_temperatures_;
    std::vector<float> primitive_emissivities_;
    std::vector<float> primitive_sif_spectra_;
    int sif_band_count_ = 0;
    bool sif_only_mode_ = false;
    GeometryChange geometry_change_ = GeometryChange::None;
    SceneUseGuard use_guard_;
};

} // namespace dorv
