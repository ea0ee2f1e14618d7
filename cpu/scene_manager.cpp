#include "cpu/scene_manager.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/hit_normals.h"
#include "common/primitive_geometry.h"
#include "common/spectral.h"
#include "common/validation.h"
#include "common/vec_math.h"
#include "cpu/embree_rays.h"

namespace dorv::embree {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Counts leave 64-bit arithmetic only through here.
int to_int32(std::int64_t value, const char* what) {
    if (value > kInt32Max)
        throw std::overflow_error(std::string(what) + " is " + std::to_string(value) +
                                  ", beyond the int32 range (at most " + std::to_string(kInt32Max) + ")");
    return static_cast<int>(value);
}

const char* embree_error_name(RTCError code) {
    switch (code) {
    case RTC_ERROR_NONE: return "RTC_ERROR_NONE";
    case RTC_ERROR_INVALID_ARGUMENT: return "RTC_ERROR_INVALID_ARGUMENT";
    case RTC_ERROR_INVALID_OPERATION: return "RTC_ERROR_INVALID_OPERATION";
    case RTC_ERROR_OUT_OF_MEMORY: return "RTC_ERROR_OUT_OF_MEMORY";
    case RTC_ERROR_UNSUPPORTED_CPU: return "RTC_ERROR_UNSUPPORTED_CPU";
    case RTC_ERROR_CANCELLED: return "RTC_ERROR_CANCELLED";
    default: return "RTC_ERROR_UNKNOWN";
    }
}

// Normals do not follow the linear part M of a transform but its inverse transpose; under a
// non-uniform scale M would tilt them and could even flip which side of a triangle a ray sees.
// The face-side rule of every backend (face_normal_matrix) also decides which of the two is
// the front.
void normal_matrix_of(const float* m, float* n) { optics::face_normal_matrix<double>(m, n); }

// Embree takes the row-major 3x4 transform as a column-major 4x4.
void column_major_4x4(const float* m, float* out) {
    const float columns[16] = {m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, m[3], m[7], m[11], 1};
    std::memcpy(out, columns, sizeof(columns));
}

// Refuses a transform with a NaN or infinite element; `what` names it in the message.
using backend::require_finite_transform;

// Embree traces an instance by carrying each ray into the mesh's space with the inverse of
// the transform, which it computes in single precision, and aborts when that ray has a NaN
// or a component beyond about 1.8e18. An instance is traced only when, for every ray within
// kRayCoordinateLimit, that cannot happen:
// - the product of the column lengths of the linear part L (which bounds |det L|) stays
//   below 1e30, so that Embree's determinant and its reciprocal remain normal floats;
// - |det L| is at least 1e-5 of that product, so that Embree's determinant, which loses
//   a few float ulps of the product, is accurate to a few per cent;
// - with L^-1 computed here in double, L^-1 (o - t) and L^-1 d stay below 4e17 (a margin
//   of four) for every origin o and direction d within the limit, t being the translation.
bool instance_traceable(const float* m) {
    constexpr double kMaxColumnProduct = 1e30;
    constexpr double kMinDeterminantRatio = 1e-5;
    constexpr double kInstanceSpaceLimit = 4e17;
    const double c0[3] = {m[0], m[4], m[8]};
    const double c1[3] = {m[1], m[5], m[9]};
    const double c2[3] = {m[2], m[6], m[10]};
    auto cross = [](const double* a, const double* b, double* out) {
        out[0] = a[1] * b[2] - a[2] * b[1];
        out[1] = a[2] * b[0] - a[0] * b[2];
        out[2] = a[0] * b[1] - a[1] * b[0];
    };
    auto norm = [](const double* a) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); };
    // The rows of L^-1 are these cross products divided by det L.
    double rows[3][3];
    cross(c1, c2, rows[0]);
    cross(c2, c0, rows[1]);
    cross(c0, c1, rows[2]);
    const double det = c0[0] * rows[0][0] + c0[1] * rows[0][1] + c0[2] * rows[0][2];
    const double column_product = norm(c0) * norm(c1) * norm(c2);
    // Every test is written so that NaN fails it.
    if (!(column_product <= kMaxColumnProduct && std::fabs(det) >= kMinDeterminantRatio * column_product &&
          det != 0.0))
        return false;
    double row_sum = 0.0; // the infinity norm of L^-1 is the largest absolute row sum over |det|
    for (const auto& row : rows)
        row_sum = std::max(row_sum, std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]));
    const double inverse_norm = row_sum / std::fabs(det);
    const double translation = std::max({std::fabs(double(m[3])), std::fabs(double(m[7])), std::fabs(double(m[11]))});
    return inverse_norm * (double(kRayCoordinateLimit) + translation) <= kInstanceSpaceLimit;
}

// What a hit on the instance reads, for EmbreeSceneManager::hit_record.
EmbreeSceneManager::HitInstance hit_instance_of(const EmbreeMesh& mesh, const EmbreeInstance& instance,
                                                const EmbreeSceneManager::InstanceInfo& info) {
    EmbreeSceneManager::HitInstance hit;
    hit.triangles = mesh.triangles.data();
    hit.normals = mesh.normals.empty() ? nullptr : mesh.normals.data();
    hit.triangle_count = static_cast<std::uint32_t>(mesh.triangles.size());
    hit.material_id = info.material_id;
    hit.first_primitive = info.first_primitive;
    normal_matrix_of(instance.transform, hit.normal_matrix);
    return hit;
}

// A disabled geometry stays attached (ids unchanged) but no ray sees it.
void set_traceable(RTCGeometry geometry, bool traceable) {
    if (traceable)
        rtcEnableGeometry(geometry);
    else
        rtcDisableGeometry(geometry);
}

backend::PrimitiveGeometry world_triangle(const EmbreeMesh& mesh, const EmbreeInstance& instance, int instance_id,
                                          int triangle) {
    return backend::world_triangle(mesh.vertices, mesh.triangles[static_cast<std::size_t>(triangle)],
                                   instance.transform, mesh.material_id, instance_id, triangle);
}

// A mesh's box in its own space, from every vertex.
SceneBox mesh_box(const EmbreeMesh& mesh) {
    SceneBox box{1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    for (const float3& v : mesh.vertices) {
        box.x_min = std::min(box.x_min, v.x);
        box.x_max = std::max(box.x_max, v.x);
        box.y_min = std::min(box.y_min, v.y);
        box.y_max = std::max(box.y_max, v.y);
        box.z_min = std::min(box.z_min, v.z);
        box.z_max = std::max(box.z_max, v.z);
    }
    return box;
}

// Embree reads the vertex and index buffers it shares with the manager with 16-byte loads, so
// the last element needs 4 readable bytes after it: one spare element of capacity. Meshes are
// never changed once added, and a vector moved into meshes_ keeps its storage.
template <typename T>
std::vector<T> padded_copy(const std::vector<T>& values) {
    static_assert(sizeof(T) == 12);
    std::vector<T> copy;
    copy.reserve(values.size() + 1);
    copy.assign(values.begin(), values.end());
    return copy;
}

// Hands the mesh's own vertex and index arrays to Embree: no second copy of the geometry.
void share_mesh_buffers(RTCGeometry geometry, const EmbreeMesh& mesh) {
    if (mesh.vertices.capacity() <= mesh.vertices.size() || mesh.triangles.capacity() <= mesh.triangles.size())
        throw std::logic_error("Embree: mesh buffers lack the padding Embree reads past their end");
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, mesh.vertices.data(), 0,
                               sizeof(float3), mesh.vertices.size());
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, mesh.triangles.data(), 0,
                               sizeof(int3), mesh.triangles.size());
}

} // namespace

EmbreeSceneManager::EmbreeSceneManager() : device_(rtcNewDevice(nullptr)) {
    if (!device_)
        throw std::runtime_error("Failed to create Embree device");
}

// The Embree scenes go first: their geometries point into the meshes' arrays.
EmbreeSceneManager::~EmbreeSceneManager() { discard_scenes_(); }

// ---------------------------------------------------------------------------------------
// Scene content

int EmbreeSceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                 const std::vector<int3>& triangles, int material_id) {
    const auto change = use_guard_.begin_change("add_mesh");
    backend::MeshGeometry mesh{padded_copy(vertices), normals, padded_copy(triangles), material_id};
    backend::validate_mesh(mesh);
    // Primitive ids within a mesh are int32.
    to_int32(static_cast<std::int64_t>(mesh.triangles.size()), "mesh triangle count");
    const int id = to_int32(static_cast<std::int64_t>(meshes_.size()), "mesh id");
    // Its box is taken now, once: every build then places it per instance without walking
    // the vertices again.
    const SceneBox box = mesh_box(mesh);
    mesh_boxes_.reserve(meshes_.size() + 1);
    meshes_.push_back(std::move(mesh));
    mesh_boxes_.push_back(box);
    return id;
}

int EmbreeSceneManager::add_instance_unguarded_(int mesh_id, const float* transform) {
    backend::validate_instance(mesh_id, meshes_.size(), transform);
    require_finite_transform(transform, "instance transform");
    const int id = to_int32(static_cast<std::int64_t>(instances_.size()), "instance id");
    EmbreeInstance instance;
    instance.mesh_id = mesh_id;
    std::copy(transform, transform + 12, instance.transform);
    instances_.push_back(instance);
    return id;
}

int EmbreeSceneManager::add_instance(int mesh_id, const float* transform) {
    const auto change = use_guard_.begin_change("add_instance");
    return add_instance_unguarded_(mesh_id, transform);
}

int EmbreeSceneManager::add_instance(int mesh_id, float x, float y, float z, float scale) {
    const auto change = use_guard_.begin_change("add_instance");
    backend::validate_instance_mesh_id(mesh_id, meshes_.size());
    backend::require_finite_placement(x, y, z, scale);
    const backend::SceneInstance placed = backend::make_scaled_instance(mesh_id, x, y, z, scale);
    return add_instance_unguarded_(mesh_id, placed.transform);
}

int EmbreeSceneManager::add_instances_xform(int mesh_id, const float* transforms, std::size_t count) {
    const auto change = use_guard_.begin_change("add_instances_xform");
    const int first = static_cast<int>(instances_.size());
    if (count == 0)
        return first;
    backend::validate_instances(mesh_id, meshes_.size(), transforms);
    for (std::size_t i = 0; i < count; ++i)
        require_finite_transform(transforms + 12 * i, "instance transform " + std::to_string(i));
    // Every instance id, the last included, must fit int32.
    const std::uint64_t last = static_cast<std::uint64_t>(instances_.size()) + count - 1;
    if (count > static_cast<std::uint64_t>(kInt32Max) || last > static_cast<std::uint64_t>(kInt32Max))
        throw std::overflow_error("add_instances_xform: " + std::to_string(count) + " instances after " +
                                  std::to_string(first) + " exceed the int32 range of instance ids");
    instances_.reserve(instances_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        EmbreeInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(transforms + 12 * i, transforms + 12 * (i + 1), instance.transform);
        instances_.push_back(instance);
    }
    return first;
}

int EmbreeSceneManager::add_material(MaterialType type, int spectral_offset) {
    return add_material(type, spectral_offset, {});
}

int EmbreeSceneManager::add_material(MaterialType type, int spectral_offset, const std::vector<float>& scalar_params) {
    const auto change = use_guard_.begin_change("add_material");
    const int id = to_int32(static_cast<std::int64_t>(materials_.size()), "material id");
    MaterialData material;
    material.type = type;
    material.spectral_offset = spectral_offset;
    const std::size_t stored = std::min<std::size_t>(scalar_params.size(), 8);
    std::copy(scalar_params.begin(), scalar_params.begin() + static_cast<std::ptrdiff_t>(stored),
              material.scalar_params);
    materials_.push_back(material);
    return id;
}

void EmbreeSceneManager::update_instance_transform(int id, const float* transform) {
    const auto change = use_guard_.begin_change("update_instance_transform");
    if (id < 0 || static_cast<std::size_t>(id) >= instances_.size())
        throw std::runtime_error("update_instance_transform: id out of range");
    if (transform == nullptr)
        throw std::invalid_argument("instance transform must not be null");
    require_finite_transform(transform, "instance transform");
    EmbreeInstance& instance = instances_[static_cast<std::size_t>(id)];
    if (built_ && instance.geometry_id != RTC_INVALID_GEOMETRY_ID &&
        rtcGetGeometry(top_scene_.get(), instance.geometry_id) == nullptr)
        throw std::runtime_error("update_instance_transform: rtcGetGeometry returned null");
    // Only the host copy changes here; refit_ias hands every transform to Embree and
    // commits, so queries keep seeing the old placement, consistently, until then.
    std::copy(transform, transform + 12, instance.transform);
}

// ---------------------------------------------------------------------------------------
// Settings

void EmbreeSceneManager::set_num_bands(int n) {
    const auto change = use_guard_.begin_change("set_num_bands");
    num_bands_ = n;
}

void EmbreeSceneManager::upload_spectral_params(const std::vector<float>& values) {
    const auto change = use_guard_.begin_change("upload_spectral_params");
    spectral_params_ = values;
}

void EmbreeSceneManager::update_spectral_params(int offset, const std::vector<float>& values) {
    const auto change = use_guard_.begin_change("update_spectral_params");
    if (values.empty())
        return;
    const auto size = static_cast<std::int64_t>(spectral_params_.size());
    const auto count = static_cast<std::int64_t>(values.size());
    if (!spectral::range_inside(offset, count, size))
        throw std::out_of_range("update_spectral_params: range [" + std::to_string(offset) + ", " +
                                std::to_string(std::int64_t(offset) + count) +
                                ") lies outside the spectral parameter array of " + std::to_string(size) +
                                " elements");
    std::copy(values.begin(), values.end(), spectral_params_.begin() + offset);
}

void EmbreeSceneManager::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    const auto change = use_guard_.begin_change("set_emitter");
    const float3 unit = backend::unit_direction(direction, "set_emitter: direction");
    emitter_.type = type;
    emitter_.direction = unit;
    emitter_.spectral_offset = spectral_offset;
}

void EmbreeSceneManager::update_emitter_direction(float3 direction) {
    const auto change = use_guard_.begin_change("update_emitter_direction");
    emitter_.direction = backend::unit_direction(direction, "update_emitter_direction: direction");
}

void EmbreeSceneManager::set_sensor(const SensorData& sensor) {
    const auto change = use_guard_.begin_change("set_sensor");
    sensor_ = sensor;
}

void EmbreeSceneManager::set_terrain_following(bool enabled) {
    const auto change = use_guard_.begin_change("set_sensor");
    terrain_following_ = enabled;
}

void EmbreeSceneManager::set_repetitive(int count, float scene_x_size, float scene_y_size) {
    const auto change = use_guard_.begin_change("set_repetitive");
    backend::check_periodic_tile(count, scene_x_size, scene_y_size);
    repetition_count_ = count;
    scene_x_size_ = scene_x_size;
    scene_y_size_ = scene_y_size;
}

void EmbreeSceneManager::set_sky(int offset) {
    const auto change = use_guard_.begin_change("set_sky");
    sky_offset_ = offset;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
}

void EmbreeSceneManager::set_directional_sky(int offset) {
    const auto change = use_guard_.begin_change("set_directional_sky");
    directional_sky_offset_ = offset;
    hw_sky_offset_ = -1;
}

void EmbreeSceneManager::set_hw_sky(int offset, float3 sun) {
    const auto change = use_guard_.begin_change("set_hw_sky");
    const float3 unit = backend::unit_direction(sun, "set_hw_sky: (sun_x, sun_y, sun_z)");
    hw_sky_offset_ = offset;
    hw_sun_direction_ = unit;
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
}

void EmbreeSceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    const auto change = use_guard_.begin_change("set_thermal_mode");
    thermal_wavelengths_ = wavelengths;
    thermal_mode_ = enabled;
}

void EmbreeSceneManager::set_primitive_temperatures(const std::vector<float>& temperatures) {
    const auto change = use_guard_.begin_change("set_primitive_temperatures");
    if (static_cast<std::int64_t>(temperatures.size()) != primitive_count_())
        throw std::invalid_argument("Embree primitive temperature count must equal n_primitives()");
    primitive_temperatures_ = temperatures;
}

void EmbreeSceneManager::set_primitive_emissivities(const std::vector<float>& emissivities) {
    const auto change = use_guard_.begin_change("set_primitive_emissivities");
    if (static_cast<std::int64_t>(emissivities.size()) != primitive_count_())
        throw std::invalid_argument("Embree primitive emissivity count must equal n_primitives()");
    primitive_emissivities_ = emissivities;
}

void EmbreeSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands) {
    const auto change = use_guard_.begin_change("set_primitive_sif_spectra");
    if (n_sif_bands < 1)
        throw std::invalid_argument("Embree SIF band count must be positive");
    // Both factors are below 2^31, so the product cannot wrap in 64 bits.
    if (static_cast<std::int64_t>(spectra.size()) != std::int64_t(n_sif_bands) * primitive_count_())
        throw std::invalid_argument("Embree primitive SIF spectrum size must equal bands * n_primitives()");
    primitive_sif_spectra_ = spectra;
    sif_band_count_ = n_sif_bands;
}

void EmbreeSceneManager::clear_primitive_temperatures() {
    const auto change = use_guard_.begin_change("clear_primitive_temperatures");
    primitive_temperatures_.clear();
}

void EmbreeSceneManager::clear_primitive_sif_spectra() {
    const auto change = use_guard_.begin_change("clear_primitive_sif_spectra");
    primitive_sif_spectra_.clear();
    sif_band_count_ = 0;
}

void EmbreeSceneManager::set_sif_only_mode(bool enabled) {
    const auto change = use_guard_.begin_change("set_sif_only_mode");
    sif_only_mode_ = enabled;
}

void EmbreeSceneManager::set_measurement_plane(float height) {
    const auto change = use_guard_.begin_change("set_measurement_plane");
    measurement_plane_height_ = height;
}

void EmbreeSceneManager::clear_for_reuse() {
    const auto change = use_guard_.begin_change("clear_for_reuse");
    materials_.clear();
    spectral_params_.clear();
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
    hw_sun_direction_ = {0.0f, 0.0f, 1.0f};
    emitter_ = EmitterData{};
}

// ---------------------------------------------------------------------------------------
// Building

void EmbreeSceneManager::build() {
    const auto change = use_guard_.begin_change("build");
    build_unguarded_();
}

void EmbreeSceneManager::build_scene() {
    const auto change = use_guard_.begin_change("build_scene");
    build_scene_unguarded_();
}

void EmbreeSceneManager::build_reuse_gas() {
    const auto change = use_guard_.begin_change("build_reuse_gas");
    // Without Embree scenes (never built, or the last build failed) there is nothing to
    // reuse: build them, so that a built manager always has a scene to query.
    if (!top_scene_) {
        build_unguarded_();
        return;
    }
    compute_aabb_();
    built_ = true;
}

void EmbreeSceneManager::build_unguarded_() {
    build_scene_unguarded_();
    compute_aabb_();
}

void EmbreeSceneManager::check_device_(const char* label) const {
    const RTCError code = rtcGetDeviceError(device_.get());
    if (code != RTC_ERROR_NONE)
        throw std::runtime_error(std::string("Embree: ") + label + " failed (" + embree_error_name(code) + ")");
}

void EmbreeSceneManager::discard_scenes_() {
    built_ = false;
    instance_info_.clear();
    hit_instances_.clear();
    for (EmbreeInstance& instance : instances_)
        instance.geometry_id = RTC_INVALID_GEOMETRY_ID;
    top_scene_.reset();
    mesh_scenes_.clear();
}

void EmbreeSceneManager::build_scene_unguarded_() {
    // A build that fails part-way must leave an unbuilt manager, never freed or half-made
    // scenes marked usable.
    discard_scenes_();
    // Global primitive ids are int32: refuse a scene they cannot number before building it.
    const std::int64_t primitives = primitive_count_();
    to_int32(primitives, "n_primitives()");
    (void)rtcGetDeviceError(device_.get()); // start from a clear error state

    try {
        std::vector<SceneHandle> mesh_scenes;
        mesh_scenes.reserve(meshes_.size());
        for (std::size_t m = 0; m < meshes_.size(); ++m) {
            const EmbreeMesh& mesh = meshes_[m];
            SceneHandle scene(rtcNewScene(device_.get()));
            check_device_("rtcNewScene(mesh)");
            GeometryHandle geometry(rtcNewGeometry(device_.get(), RTC_GEOMETRY_TYPE_TRIANGLE));
            check_device_("rtcNewGeometry(triangle)");
            share_mesh_buffers(geometry.get(), mesh);
            check_device_("rtcSetSharedGeometryBuffer");
            rtcCommitGeometry(geometry.get());
            check_device_("rtcCommitGeometry(triangle)");
            rtcAttachGeometry(scene.get(), geometry.get());
            check_device_("rtcAttachGeometry(triangle)");
            rtcCommitScene(scene.get());
            check_device_("rtcCommitScene(mesh)");
            mesh_scenes.push_back(std::move(scene));
        }

        SceneHandle top_scene(rtcNewScene(device_.get()));
        check_device_("rtcNewScene(top)");
        std::vector<InstanceInfo> info;
        info.reserve(instances_.size());
        std::vector<HitInstance> hit_instances;
        hit_instances.reserve(instances_.size());
        std::vector<std::uint32_t> geometry_ids;
        geometry_ids.reserve(instances_.size());
        std::int64_t first_primitive = 0;
        for (const EmbreeInstance& instance : instances_) {
            const EmbreeMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
            GeometryHandle geometry(rtcNewGeometry(device_.get(), RTC_GEOMETRY_TYPE_INSTANCE));
            check_device_("rtcNewGeometry(instance)");
            rtcSetGeometryInstancedScene(geometry.get(), mesh_scenes[static_cast<std::size_t>(instance.mesh_id)].get());
            float columns[16];
            column_major_4x4(instance.transform, columns);
            rtcSetGeometryTransform(geometry.get(), 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
            rtcCommitGeometry(geometry.get());
            check_device_("rtcCommitGeometry(instance)");
            geometry_ids.push_back(rtcAttachGeometry(top_scene.get(), geometry.get()));
            check_device_("rtcAttachGeometry(instance)");

            InstanceInfo entry;
            entry.mesh_id = instance.mesh_id;
            entry.material_id = mesh.material_id;
            entry.first_primitive = static_cast<std::int32_t>(first_primitive);
            entry.traceable = instance_traceable(instance.transform);
            if (!entry.traceable) {
                set_traceable(geometry.get(), false);
                check_device_("rtcDisableGeometry(instance)");
            }
            info.push_back(entry);
            hit_instances.push_back(hit_instance_of(mesh, instance, entry));
            first_primitive += static_cast<std::int64_t>(mesh.triangles.size());
        }
        rtcCommitScene(top_scene.get());
        check_device_("rtcCommitScene(top)");

        // Everything succeeded: only now does the manager take the new scenes.
        mesh_scenes_ = std::move(mesh_scenes);
        top_scene_ = std::move(top_scene);
        instance_info_ = std::move(info);
        hit_instances_ = std::move(hit_instances);
        for (std::size_t i = 0; i < instances_.size(); ++i)
            instances_[i].geometry_id = geometry_ids[i];
        built_ = true;
    } catch (...) {
        discard_scenes_();
        throw;
    }
}

void EmbreeSceneManager::refit_ias() {
    const auto change = use_guard_.begin_change("refit_ias");
    if (!built_)
        throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    built_ = false;
    try {
        (void)rtcGetDeviceError(device_.get());
        for (std::size_t i = 0; i < instance_info_.size(); ++i) {
            const EmbreeInstance& instance = instances_[i];
            RTCGeometry geometry = rtcGetGeometry(top_scene_.get(), instance.geometry_id);
            if (geometry == nullptr)
                throw std::runtime_error("refit_ias: rtcGetGeometry returned null");
            float columns[16];
            column_major_4x4(instance.transform, columns);
            rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, columns);
            rtcCommitGeometry(geometry);
            check_device_("rtcCommitGeometry(instance)");
            InstanceInfo& entry = instance_info_[i];
            normal_matrix_of(instance.transform, hit_instances_[i].normal_matrix);
            const bool traceable = instance_traceable(instance.transform);
            if (traceable != entry.traceable) {
                set_traceable(geometry, traceable);
                check_device_(traceable ? "rtcEnableGeometry(instance)" : "rtcDisableGeometry(instance)");
                entry.traceable = traceable;
            }
        }
        rtcCommitScene(top_scene_.get());
        check_device_("rtcCommitScene(top)");
    } catch (...) {
        discard_scenes_();
        throw;
    }
    built_ = true;
}

namespace {

// Grows box by the eight corners of a mesh box placed by transform.
void add_placed_box(SceneBox& box, const SceneBox& local_box, const float* transform) {
    const float3 lo{local_box.x_min, local_box.y_min, local_box.z_min};
    const float3 hi{local_box.x_max, local_box.y_max, local_box.z_max};
    for (int corner = 0; corner < 8; ++corner) {
        const float3 local{(corner & 1) ? hi.x : lo.x, (corner & 2) ? hi.y : lo.y, (corner & 4) ? hi.z : lo.z};
        const float3 p = transform_point(transform, local);
        if (p.x < box.x_min) box.x_min = p.x;
        if (p.x > box.x_max) box.x_max = p.x;
        if (p.y < box.y_min) box.y_min = p.y;
        if (p.y > box.y_max) box.y_max = p.y;
        if (p.z < box.z_min) box.z_min = p.z;
        if (p.z > box.z_max) box.z_max = p.z;
    }
}

constexpr std::size_t kBoxesPerChunk = 1024;

} // namespace

// Every instance places its mesh's box, taken when the mesh was added: the cost is that of the
// instances, not of every instance's vertices, and runs on all workers. Chunks are merged in
// order by min and max, so the box does not depend on them.
void EmbreeSceneManager::compute_aabb_() {
    if (instances_.empty()) {
        bounds_ = SceneBox{};
        return;
    }
    const std::vector<SceneBox>& mesh_boxes = mesh_boxes_;
    const SceneBox empty{1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    std::vector<SceneBox> chunk_boxes((instances_.size() + kBoxesPerChunk - 1) / kBoxesPerChunk, empty);
    parallel_chunks(instances_.size(), kBoxesPerChunk, [&](std::size_t begin, std::size_t end) {
        SceneBox box = empty;
        for (std::size_t i = begin; i < end; ++i)
            add_placed_box(box, mesh_boxes[std::size_t(instances_[i].mesh_id)], instances_[i].transform);
        chunk_boxes[begin / kBoxesPerChunk] = box;
    });
    SceneBox box = empty;
    for (const SceneBox& part : chunk_boxes) {
        box.x_min = std::min(box.x_min, part.x_min);
        box.x_max = std::max(box.x_max, part.x_max);
        box.y_min = std::min(box.y_min, part.y_min);
        box.y_max = std::max(box.y_max, part.y_max);
        box.z_min = std::min(box.z_min, part.z_min);
        box.z_max = std::max(box.z_max, part.z_max);
    }
    bounds_ = box;
}

// ---------------------------------------------------------------------------------------
// Queries

void EmbreeSceneManager::throw_not_built_(const char* operation) {
    throw std::runtime_error(std::string("Embree: build the scene before ") + operation);
}

float EmbreeSceneManager::traced_max_height() const {
    require_built_("reading its bounds");
    if (instance_info_.empty())
        return -std::numeric_limits<float>::infinity();
    RTCBounds box{};
    rtcGetSceneBounds(top_scene_.get(), &box);
    return box.upper_z;
}

backend::HitRecord EmbreeSceneManager::hit_record_without_instance_(const float3& origin, const float3& direction,
                                                                    EmbreeHit embree_hit) const {
    backend::HitRecord result;
    result.hit = true;
    result.t = embree_hit.t;
    result.position = {origin.x + result.t * direction.x, origin.y + result.t * direction.y,
                       origin.z + result.t * direction.z};
    result.primitive_id = static_cast<std::int32_t>(embree_hit.primitive);
    const EmbreeMesh& mesh = meshes_[0];
    float3 shading;
    const bool interpolated = detail::vertex_normal_at(
        mesh.triangles.data(), mesh.normals.empty() ? nullptr : mesh.normals.data(),
        static_cast<std::uint32_t>(mesh.triangles.size()), embree_hit.primitive, embree_hit.u, embree_hit.v, shading);
    const optics::HitNormals normals =
        optics::orient_hit_normals(direction, embree_hit.normal, interpolated ? &shading : nullptr);
    result.is_back_face = normals.back_face;
    result.geometric_normal = normals.geometric;
    result.normal = normals.shading;
    return result;
}

backend::HitRecord EmbreeSceneManager::trace_ray(const float3& origin, const float3& direction, float t_min,
                                                 float t_max) const {
    require_built_("tracing rays");
    backend::HitRecord result;
    if (!ray_traceable(origin, direction, t_min, t_max)) {
        result.t = t_max;
        return result;
    }
    RTCRayHit rayhit;
    set_embree_rayhit(rayhit, origin, direction, t_min, t_max);
    adapter::intersect1(top_scene_.get(), rayhit);
    const RTCHit& h = rayhit.hit;
    return hit_record(origin, direction, t_max,
                      {rayhit.ray.tfar, h.geomID, h.primID, h.instID[0], {h.Ng_x, h.Ng_y, h.Ng_z}, h.u, h.v});
}

bool EmbreeSceneManager::trace_shadow(const float3& origin, const float3& direction, float t_min,
                                       float t_max) const {
    require_built_("tracing rays");
    if (!ray_traceable(origin, direction, t_min, t_max))
        return false;
    RTCRay ray;
    set_embree_ray(ray, origin, direction, t_min, t_max);
    adapter::occluded1(top_scene_.get(), ray);
    return ray.tfar < 0.0f;
}

namespace {

// Marks which lanes Embree traces (-1) and fills the packet: a traced lane holds its ray, with
// no hit recorded yet, every other lane a harmless empty ray. The rays' coordinates are copied
// lane by lane; their checks, the empty rays and every other field are then done sixteen lanes
// at a time, without a branch. The rays' interval is the same for every lane: checked once.
template <typename Packet>
bool fill_packet(Packet& ray, int* valid, int count, const float3* origins, const float3* directions, float t_min,
                 float t_max, const bool* active) {
    constexpr int kWidth = EmbreeSceneManager::kPacketWidth;
    int wanted[kWidth]; // int, as the lanes' other fields: the second loop then runs on vectors
    for (int k = 0; k < kWidth; ++k) {
        wanted[k] = k < count && (active == nullptr || active[k]);
        const float3 origin = wanted[k] ? origins[k] : float3{0.0f, 0.0f, 0.0f};
        const float3 direction = wanted[k] ? directions[k] : float3{0.0f, 0.0f, 1.0f};
        ray.org_x[k] = origin.x;
        ray.org_y[k] = origin.y;
        ray.org_z[k] = origin.z;
        ray.dir_x[k] = direction.x;
        ray.dir_y[k] = direction.y;
        ray.dir_z[k] = direction.z;
    }
    const bool interval = ray_interval_traceable(t_min, t_max);
    int any = 0;
    for (int k = 0; k < kWidth; ++k) {
        // ray_coordinates_traceable of origin and direction, joined with & so that no lane branches.
        const bool traced = wanted[k] & interval & ray_coordinate_traceable(ray.org_x[k]) &
                            ray_coordinate_traceable(ray.org_y[k]) & ray_coordinate_traceable(ray.org_z[k]) &
                            ray_coordinate_traceable(ray.dir_x[k]) & ray_coordinate_traceable(ray.dir_y[k]) &
                            ray_coordinate_traceable(ray.dir_z[k]);
        valid[k] = traced ? -1 : 0;
        any |= valid[k];
        // A lane left out becomes the empty ray: at the origin, up, over [0, 0].
        ray.org_x[k] = traced ? ray.org_x[k] : 0.0f;
        ray.org_y[k] = traced ? ray.org_y[k] : 0.0f;
        ray.org_z[k] = traced ? ray.org_z[k] : 0.0f;
        ray.dir_x[k] = traced ? ray.dir_x[k] : 0.0f;
        ray.dir_y[k] = traced ? ray.dir_y[k] : 0.0f;
        ray.dir_z[k] = traced ? ray.dir_z[k] : 1.0f;
        ray.tnear[k] = traced ? t_min : 0.0f;
        ray.tfar[k] = traced ? t_max : 0.0f;
        ray.time[k] = 0.0f;
        ray.mask[k] = 0xFFFFFFFFu;
        ray.id[k] = 0;
        ray.flags[k] = 0;
    }
    return any != 0;
}

} // namespace

void EmbreeSceneManager::trace_packet(int count, const float3* origins, const float3* directions, float t_min,
                                      float t_max, backend::HitRecord* hits, const bool* active) const {
    require_built_("tracing rays");
    // A lone ray (the last of a beam, a pixel at the image's edge) is dearer as a packet.
    if (count == 1) {
        if (active == nullptr || active[0]) hits[0] = trace_ray(origins[0], directions[0], t_min, t_max);
        return;
    }
    alignas(64) int valid[kPacketWidth];
    RTCRayHit16 rayhit;
    const bool any = fill_packet(rayhit.ray, valid, count, origins, directions, t_min, t_max, active);
    for (int k = 0; k < kPacketWidth; ++k) {
        rayhit.hit.geomID[k] = RTC_INVALID_GEOMETRY_ID;
        rayhit.hit.instID[0][k] = RTC_INVALID_GEOMETRY_ID;
    }
    if (any)
        adapter::intersect16(valid, top_scene_.get(), rayhit);
    for (int k = 0; k < std::min(count, kPacketWidth); ++k) {
        if (active != nullptr && !active[k])
            continue;
        const RTCHit16& h = rayhit.hit;
        hits[k] = hit_record(origins[k], directions[k], t_max,
                             {rayhit.ray.tfar[k], valid[k] ? h.geomID[k] : RTC_INVALID_GEOMETRY_ID, h.primID[k],
                              h.instID[0][k], {h.Ng_x[k], h.Ng_y[k], h.Ng_z[k]}, h.u[k], h.v[k]});
    }
}

void EmbreeSceneManager::trace_shadow_packet(int count, const float3* origins, const float3* directions, float t_min,
                                             float t_max, bool* blocked, const bool* active) const {
    require_built_("tracing rays");
    alignas(64) int valid[kPacketWidth];
    RTCRay16 ray;
    if (fill_packet(ray, valid, count, origins, directions, t_min, t_max, active))
        adapter::occluded16(valid, top_scene_.get(), ray);
    for (int k = 0; k < std::min(count, kPacketWidth); ++k)
        if (active == nullptr || active[k])
            blocked[k] = valid[k] != 0 && ray.tfar[k] < 0.0f;
}

std::vector<backend::HitRecord> EmbreeSceneManager::trace_closest(const std::vector<backend::Ray>& rays) const {
    const auto query = use_guard_.begin_query("trace_closest");
    std::vector<backend::HitRecord> hits(rays.size());
    trace_batch(
        query, rays.size(), [&](std::size_t i) { return rays[i]; },
        [&](std::size_t i, const backend::HitRecord& hit) { hits[i] = hit; });
    return hits;
}

// ---------------------------------------------------------------------------------------
// Per-triangle tables and counts

std::vector<backend::PrimitiveGeometry> EmbreeSceneManager::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> primitives;
    primitives.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        const int triangles = static_cast<int>(mesh.triangles.size());
        for (int j = 0; j < triangles; ++j)
            primitives.push_back(world_triangle(mesh, instance, static_cast<int>(i), j));
    }
    return primitives;
}

std::vector<int> EmbreeSceneManager::primitive_material_ids() const {
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(n_primitives()));
    for (const EmbreeInstance& instance : instances_) {
        const EmbreeMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        ids.insert(ids.end(), mesh.triangles.size(), mesh.material_id);
    }
    return ids;
}

std::vector<float> EmbreeSceneManager::primitive_areas() const {
    std::vector<float> areas;
    areas.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const EmbreeInstance& instance = instances_[i];
        const EmbreeMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        const int triangles = static_cast<int>(mesh.triangles.size());
        for (int j = 0; j < triangles; ++j)
            areas.push_back(world_triangle(mesh, instance, static_cast<int>(i), j).area);
    }
    return areas;
}

std::int64_t EmbreeSceneManager::primitive_count_() const {
    std::int64_t count = 0;
    for (const EmbreeInstance& instance : instances_)
        count += static_cast<std::int64_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
    return count;
}

int EmbreeSceneManager::total_triangles() const {
    std::int64_t count = 0;
    for (const EmbreeMesh& mesh : meshes_)
        count += static_cast<std::int64_t>(mesh.triangles.size());
    return to_int32(count, "total_triangles()");
}

int EmbreeSceneManager::n_primitives() const { return to_int32(primitive_count_(), "n_primitives()"); }

std::vector<int> EmbreeSceneManager::instance_triangle_counts() const {
    std::vector<int> counts;
    counts.reserve(instances_.size());
    for (const EmbreeInstance& instance : instances_)
        counts.push_back(static_cast<int>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size()));
    return counts;
}

std::vector<int> EmbreeSceneManager::instance_primitive_offsets() const {
    (void)n_primitives(); // throws unless the last running sum, and so every one, fits int32
    std::vector<int> offsets;
    offsets.reserve(instances_.size() + 1);
    int first = 0;
    offsets.push_back(first);
    for (const EmbreeInstance& instance : instances_) {
        first += static_cast<int>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
        offsets.push_back(first);
    }
    return offsets;
}

} // namespace dorv::embree
