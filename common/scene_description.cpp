/*
 * Holds a scene's geometry, materials, spectra, lights and per-primitive thermal tables, and
 * converts them into the counts and flat per-primitive tables the backends read. Almost every
 * mutator first opens a change scope with begin_change, then validates its input and stores it,
 * and many then report it through scene_changed. Several call check_change before storing, so a
 * refused change leaves the stored value as it was. Primitives are numbered instance by instance,
 * each instance contributing its mesh's triangles in order. Every such count, offset and id must
 * fit int32, which to_int32_ enforces and which each backend words in its own error message.
 */
#include "common/scene_description.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/photon_arguments.h"
#include "common/primitive_geometry.h"
#include "common/spectral.h"
#include "common/thermal_values.h"
#include "common/validation.h"

namespace dorv {
namespace {

// The bound that every id, count and running primitive offset must fit within.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Embree reads vertex and index buffers with 16-byte loads, so the last element needs 4
// readable bytes after it: one spare element of capacity. A mesh never changes once added,
// and a vector moved into the mesh list keeps its storage.
template <typename T>
std::vector<T> padded_copy(const std::vector<T>& values) {
    static_assert(sizeof(T) == 12);
    std::vector<T> copy;
    // Assigning within the reserved capacity does not reallocate, so the spare slot survives:
    // three vertices give a capacity of at least four, and a 16-byte load at the last vertex stays
    // inside the allocation.
    copy.reserve(values.size() + 1);
    copy.assign(values.begin(), values.end());
    return copy;
}

SceneBox mesh_box(const backend::MeshGeometry& mesh) {
    // Starts inverted at plus and minus 1e30, so the first vertex sets both bounds of each axis; a
    // mesh with no vertices keeps min greater than max.
    SceneBox box{1e30f, -1e30f, 1e30f, -1e30f, 1e30f, -1e30f};
    for (const float3& v : mesh.vertices) {
        box.x_min = std::min(box.x_min, v.x), box.x_max = std::max(box.x_max, v.x);
        box.y_min = std::min(box.y_min, v.y), box.y_max = std::max(box.y_max, v.y);
        box.z_min = std::min(box.z_min, v.z), box.z_max = std::max(box.z_max, v.z);
    }
    return box;
}

struct DirectionWords {
    const char* emitter;
    const char* emitter_update;
    const char* hw_sun;
};

// Names the direction argument in error messages the way each backend's own interface does; any
// backend other than Vulkan and OptiX gets the Embree wording.
DirectionWords direction_words(SceneBackend backend) {
    switch (backend) {
    case SceneBackend::Vulkan: return {"emitter direction", "emitter direction", "Hosek-Wilkie sun direction"};
    case SceneBackend::OptiX: return {"direction", "direction", "sun direction"};
    default:
        return {"set_emitter: direction", "update_emitter_direction: direction", "set_hw_sky: (sun_x, sun_y, sun_z)"};
    }
}

const char* backend_name(SceneBackend backend) {
    switch (backend) {
    case SceneBackend::Vulkan: return "Vulkan";
    case SceneBackend::OptiX: return "OptiX";
    default: return "Embree";
    }
}

} // namespace

// Negative values pass unchanged; only values above kInt32Max throw. For example, a mesh id of
// 2147483648 gives "mesh id is 2147483648, beyond the int32 range (at most 2147483647)". A Vulkan
// n_primitives() overflow keeps that backend's shorter message.
int SceneDescription::to_int32_(std::int64_t value, const char* what) const {
    if (value <= kInt32Max)
        return static_cast<int>(value);
    if (backend_ == SceneBackend::Vulkan && std::string(what) == "n_primitives()")
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    throw std::overflow_error(std::string(what) + " is " + std::to_string(value) +
                              ", beyond the int32 range (at most " + std::to_string(kInt32Max) + ")");
}

// ---------------------------------------------------------------------------------------
// Scene content

int SceneDescription::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                               const std::vector<int3>& triangles, int material_id) {
    const auto change = begin_change("add_mesh");
    // Only vertices and triangles get the spare element; normals are copied as given.
    backend::MeshGeometry mesh{padded_copy(vertices), normals, padded_copy(triangles), material_id};
    backend::validate_mesh(mesh);
    // Primitive ids within a mesh are int32.
    to_int32_(static_cast<std::int64_t>(mesh.triangles.size()), "mesh triangle count");
    const int id = to_int32_(static_cast<std::int64_t>(meshes_.size()), "mesh id");
    const SceneBox box = mesh_box(mesh);
    // Reserved before meshes_ grows, so the push_back into mesh_boxes_ cannot reallocate and throw
    // after the mesh is already added, which keeps mesh_boxes_[i] the box of meshes_[i].
    mesh_boxes_.reserve(meshes_.size() + 1);
    meshes_.push_back(std::move(mesh));
    mesh_boxes_.push_back(box);
    note_geometry_change_(GeometryChange::MeshesAdded);
    scene_changed({SceneChange::Meshes});
    return id;
}

// Opens no change scope of its own; both add_instance overloads open one and then call this. The
// id is the instance count before the push.
int SceneDescription::add_instance_unguarded_(int mesh_id, const float* transform) {
    backend::validate_instance(mesh_id, meshes_.size(), transform);
    backend::require_finite_transform(transform, "instance transform");
    const int id = to_int32_(static_cast<std::int64_t>(instances_.size()), "instance id");
    backend::SceneInstance instance;
    instance.mesh_id = mesh_id;
    std::copy(transform, transform + 12, instance.transform);
    instances_.push_back(instance);
    note_geometry_change_(GeometryChange::InstancesAdded);
    scene_changed({SceneChange::Instances});
    return id;
}

// Acts only when there are no instances. It then gives each mesh exactly one instance, with
// instance i pointing at mesh i and keeping the transform a default SceneInstance has. It calls
// neither begin_change nor scene_changed.
void SceneDescription::place_bare_meshes() {
    if (!instances_.empty())
        return;
    instances_.resize(meshes_.size());
    for (std::size_t i = 0; i < meshes_.size(); ++i)
        instances_[i].mesh_id = static_cast<std::int32_t>(i);
}

int SceneDescription::add_instance(int mesh_id, const float* transform) {
    const auto change = begin_change("add_instance");
    return add_instance_unguarded_(mesh_id, transform);
}

// Checks the mesh id and placement first, builds a transform of translation and uniform scale,
// then passes it through the shared path, which validates it again as a full transform.
int SceneDescription::add_instance(int mesh_id, float x, float y, float z, float scale) {
    const auto change = begin_change("add_instance");
    backend::validate_instance_mesh_id(mesh_id, meshes_.size());
    backend::require_finite_placement(x, y, z, scale);
    const backend::SceneInstance placed = backend::make_scaled_instance(mesh_id, x, y, z, scale);
    return add_instance_unguarded_(mesh_id, placed.transform);
}

int SceneDescription::add_instances_xform(int mesh_id, const float* transforms, std::size_t count) {
    const auto change = begin_change("add_instances_xform");
    // The first new id is the current count; a count of zero returns it without changing the
    // scene.
    const int first = static_cast<int>(instances_.size());
    if (count == 0)
        return first;
    backend::validate_instances(mesh_id, meshes_.size(), transforms);
    for (std::size_t i = 0; i < count; ++i)
        backend::require_finite_transform(transforms + 12 * i, "instance transform " + std::to_string(i));
    // Every instance id, the last included, must fit int32.
    const std::uint64_t last = static_cast<std::uint64_t>(instances_.size()) + count - 1;
    // The count check keeps the sum from wrapping. Example: with 10 instances, 2147483638 more end
    // at id 2147483647 and pass, while 2147483639 more would end at 2147483648 and throw before
    // any is added.
    if (count > static_cast<std::uint64_t>(kInt32Max) || last > static_cast<std::uint64_t>(kInt32Max))
        throw std::overflow_error("add_instances_xform: " + std::to_string(count) + " instances after " +
                                  std::to_string(first) + " exceed the int32 range of instance ids");
    // One reservation up front, so the loop below does not reallocate as it appends.
    instances_.reserve(instances_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        backend::SceneInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(transforms + 12 * i, transforms + 12 * (i + 1), instance.transform);
        instances_.push_back(instance);
    }
    note_geometry_change_(GeometryChange::InstancesAdded);
    scene_changed({SceneChange::Instances});
    return first;
}

int SceneDescription::add_material(MaterialType type, int spectral_offset, const std::vector<float>& scalar_params) {
    const auto change = begin_change("add_material");
    const int id = to_int32_(static_cast<std::int64_t>(materials_.size()), "material id");
    // Value-initialised, so parameter slots beyond those given stay zero: three values fill slots
    // 0 to 2 and leave 3 to 7 at zero. Values past the eighth are ignored.
    MaterialData material{};
    material.type = type;
    material.spectral_offset = spectral_offset;
    std::copy_n(scalar_params.begin(), std::min<std::size_t>(scalar_params.size(), 8), material.scalar_params);
    // Materials are stored without a scene_changed report.
    materials_.push_back(material);
    return id;
}

void SceneDescription::update_instance_transform(int id, const float* transform) {
    const auto change = begin_change("update_instance_transform");
    if (id < 0 || static_cast<std::size_t>(id) >= instances_.size())
        throw std::out_of_range("update_instance_transform: id " + std::to_string(id) + " out of range [0, " +
                                std::to_string(instances_.size()) + ")");
    if (transform == nullptr)
        throw std::invalid_argument("instance transform must not be null");
    backend::require_finite_transform(transform, "instance transform");
    // The 12 floats replace the instance's transform in place; its mesh id is unchanged.
    std::copy(transform, transform + 12, instances_[static_cast<std::size_t>(id)].transform);
    note_geometry_change_(GeometryChange::Moved);
    scene_changed({SceneChange::Transform, id});
}

// ---------------------------------------------------------------------------------------
// Settings

void SceneDescription::set_num_bands(int n) {
    const auto change = begin_change("set_num_bands");
    // A scene without bands would be refused by every run anyway; refused here, the caller
    // learns it where the count was given.
    require_at_least_one(n, "num_bands");
    // Checked before num_bands_ is written, so a refused count leaves the old one.
    check_change({SceneChange::Bands, n});
    num_bands_ = n;
    scene_changed({SceneChange::Bands, n});
}

void SceneDescription::upload_spectral_params(const std::vector<float>& values) {
    const auto change = begin_change("upload_spectral_params");
    // The copy is made before anything changes, so a failed allocation leaves the old parameters;
    // the move below cannot fail.
    std::vector<float> copy = values;
    check_change({SceneChange::Spectra, -1, values.size()});
    spectral_params_ = std::move(copy);
    // Notification follows the store because the backend copies from spectral_params_.
    try {
        scene_changed({SceneChange::Spectra, -1, values.size()});
    } catch (...) {
        // A backend that failed to copy them holds none: neither does the description.
        spectral_params_.clear();
        throw;
    }
}

void SceneDescription::update_spectral_params(int offset, const std::vector<float>& values) {
    const auto change = begin_change("update_spectral_params");
    check_change({SceneChange::Spectra, offset, values.size()});
    // Callers of the CPU scene rely on an empty update being no update, wherever it points.
    if (values.empty() && backend_ == SceneBackend::Embree)
        return;
    // On backends other than Embree an empty update still gets this range check. Example: offset 4
    // with 3 values into 6 stored values covers [4, 7) and is refused.
    const auto size = static_cast<std::int64_t>(spectral_params_.size());
    const auto count = static_cast<std::int64_t>(values.size());
    if (!spectral::range_inside(offset, count, size)) {
        if (backend_ == SceneBackend::Vulkan)
            throw std::out_of_range("Vulkan spectral update is outside the buffer");
        if (backend_ == SceneBackend::OptiX)
            throw std::out_of_range("update_spectral_params: " + std::to_string(count) + " values at offset " +
                                    std::to_string(offset) + " are outside the uploaded array of " +
                                    std::to_string(size) + " values");
        throw std::out_of_range("update_spectral_params: range [" + std::to_string(offset) + ", " +
                                std::to_string(std::int64_t(offset) + count) +
                                ") lies outside the spectral parameter array of " + std::to_string(size) +
                                " elements");
    }
    // Overwrites in place; the array's length never changes here.
    std::copy(values.begin(), values.end(), spectral_params_.begin() + offset);
    scene_changed({SceneChange::Spectra, offset, values.size()});
}

void SceneDescription::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    const auto change = begin_change("set_emitter");
    backend::check_emitter_type(static_cast<int>(type));
    // The direction is normalised, or refused, before anything is stored, and emitter_ is reset so
    // fields not given here return to their defaults.
    const float3 unit = backend::unit_direction(direction, direction_words(backend_).emitter);
    emitter_ = EmitterData{};
    emitter_.type = type;
    emitter_.direction = unit;
    emitter_.spectral_offset = spectral_offset;
    scene_changed({SceneChange::Emitter});
}

void SceneDescription::update_emitter_direction(float3 direction) {
    const auto change = begin_change("update_emitter_direction");
    // Only the direction changes; type and spectral offset keep their values.
    emitter_.direction = backend::unit_direction(direction, direction_words(backend_).emitter_update);
    scene_changed({SceneChange::Emitter});
}

void SceneDescription::set_sensor(const SensorData& sensor) {
    const auto change = begin_change("set_sensor");
    sensor_ = sensor;
}

void SceneDescription::set_terrain_following(bool enabled) {
    const auto change = begin_change("set_sensor");
    terrain_following_ = enabled;
}

void SceneDescription::set_repetitive(int count, float scene_x_size, float scene_y_size) {
    const auto change = begin_change("set_repetitive");
    // All three are checked before any is stored, so a refused tile leaves the previous setting
    // whole.
    backend::check_periodic_tile(count, scene_x_size, scene_y_size);
    repetition_count_ = count;
    scene_x_size_ = scene_x_size;
    scene_y_size_ = scene_y_size;
}

void SceneDescription::set_sky(int offset) {
    const auto change = begin_change("set_sky");
    // Setting a plain sky clears both the directional and Hosek-Wilkie offsets.
    sky_offset_ = offset;
    directional_sky_offset_ = -1;
    hw_sky_offset_ = -1;
}

void SceneDescription::set_directional_sky(int offset) {
    const auto change = begin_change("set_directional_sky");
    // Clears only the Hosek-Wilkie offset; a plain sky offset set earlier is kept.
    directional_sky_offset_ = offset;
    hw_sky_offset_ = -1;
}

void SceneDescription::set_hw_sky(int offset, float3 sun) {
    const auto change = begin_change("set_hw_sky");
    // The sun is normalised before the offset is stored, so a refused sun leaves the previous sky
    // settings untouched.
    hw_sun_direction_ = backend::unit_direction(sun, direction_words(backend_).hw_sun);
    hw_sky_offset_ = offset;
    sky_offset_ = -1;
    directional_sky_offset_ = -1;
}

void SceneDescription::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    const auto change = begin_change("set_thermal_mode");
    // The wavelengths are checked and stored even when the mode is being turned off.
    backend::check_thermal_wavelengths(wavelengths);
    thermal_wavelengths_ = wavelengths;
    thermal_mode_ = enabled;
    scene_changed({SceneChange::Thermal});
}

// Vulkan refuses a primitive count beyond int32 itself; the others only compare the lengths.
std::int64_t SceneDescription::table_primitive_count_() const {
    // Vulkan goes through n_primitives(), which throws past int32; the others compare against the
    // 64-bit count.
    return backend_ == SceneBackend::Vulkan ? n_primitives() : primitive_count();
}

// An OptiX manager indexes these tables by the primitives of its last build and checks them
// against that count itself; a scene grown since still takes them at the build's length.
void SceneDescription::require_primitive_count_(std::size_t size, const char* what) const {
    // OptiX skips the length comparison entirely; other backends need exactly one value per
    // primitive.
    if (backend_ != SceneBackend::OptiX && static_cast<std::int64_t>(size) != table_primitive_count_())
        throw std::invalid_argument(std::string(backend_name(backend_)) + " primitive " + what +
                                    " count must equal n_primitives()");
}

void SceneDescription::set_primitive_temperatures(const std::vector<float>& temperatures) {
    const auto change = begin_change("set_primitive_temperatures");
    // Order of refusals: the change check, then the length, then the values themselves; none
    // stores anything until all pass.
    check_change({SceneChange::Temperatures, -1, temperatures.size()});
    require_primitive_count_(temperatures.size(), "temperature");
    thermal_values::check_primitive_temperatures(temperatures);
    primitive_temperatures_ = temperatures;
    scene_changed({SceneChange::Temperatures, -1, temperatures.size()});
}

void SceneDescription::set_primitive_emissivities(const std::vector<float>& emissivities) {
    const auto change = begin_change("set_primitive_emissivities");
    // An empty array drops them, as clear_primitive_emissivities() does: thermal images warn
    // while a scene has them, so a caller needs a way back.
    if (emissivities.empty()) {
        // The empty case skips check_change and the length check, since there is nothing to
        // compare.
        primitive_emissivities_.clear();
        scene_changed({SceneChange::Emissivities});
        return;
    }
    check_change({SceneChange::Emissivities, -1, emissivities.size()});
    require_primitive_count_(emissivities.size(), "emissivity");
    thermal_values::check_primitive_emissivities(emissivities);
    primitive_emissivities_ = emissivities;
    scene_changed({SceneChange::Emissivities, -1, emissivities.size()});
}

void SceneDescription::set_primitive_sif_spectra(const std::vector<float>& spectra, int n_sif_bands) {
    const auto change = begin_change("set_primitive_sif_spectra");
    check_change({SceneChange::Fluorescence, n_sif_bands, spectra.size()});
    // An OptiX manager checks these against its last build itself (require_primitive_count_).
    if (backend_ != SceneBackend::OptiX) {
        const std::string name = backend_name(backend_);
        // Computed before the band check, so a Vulkan scene past int32 primitives throws its
        // overflow error first.
        const std::int64_t primitives = table_primitive_count_();
        if (n_sif_bands < 1)
            throw std::invalid_argument(name + " SIF band count must be positive");
        // Both factors are below 2^31, so the product cannot wrap in 64 bits.
        if (static_cast<std::int64_t>(spectra.size()) != std::int64_t(n_sif_bands) * primitives)
            throw std::invalid_argument(name + " primitive SIF spectrum size must equal bands * n_primitives()");
    }
    thermal_values::check_primitive_sif_spectra(spectra);
    primitive_sif_spectra_ = spectra;
    // The band count is stored together with the spectra, so the two always describe the same
    // table.
    sif_band_count_ = n_sif_bands;
    scene_changed({SceneChange::Fluorescence, n_sif_bands, spectra.size()});
}

void SceneDescription::clear_primitive_temperatures() {
    const auto change = begin_change("clear_primitive_temperatures");
    primitive_temperatures_.clear();
    scene_changed({SceneChange::Temperatures});
}

void SceneDescription::clear_primitive_emissivities() {
    const auto change = begin_change("clear_primitive_emissivities");
    primitive_emissivities_.clear();
    scene_changed({SceneChange::Emissivities});
}

void SceneDescription::clear_primitive_sif_spectra() {
    const auto change = begin_change("clear_primitive_sif_spectra");
    primitive_sif_spectra_.clear();
    // The band count goes back to zero together with the spectra.
    sif_band_count_ = 0;
    scene_changed({SceneChange::Fluorescence});
}

void SceneDescription::set_sif_only_mode(bool enabled) {
    const auto change = begin_change("set_sif_only_mode");
    sif_only_mode_ = enabled;
}

void SceneDescription::set_measurement_plane(float height) {
    // Periodic photons cross the plane at their sampled points: a NaN or infinite one has none.
    if (!std::isfinite(height))
        throw std::invalid_argument("measurement plane height must be finite, got " + number_text(height));
    const auto change = begin_change("set_measurement_plane");
    measurement_plane_height_ = height;
}

void SceneDescription::clear_for_reuse() {
    const auto change = begin_change("clear_for_reuse");
    // Geometry, instances, sensor, thermal tables and the band count survive; materials, spectra,
    // skies, emitter and the sun, reset to +z, do not.
    materials_.clear();
    spectral_params_.clear();
    sky_offset_ = directional_sky_offset_ = hw_sky_offset_ = -1;
    hw_sun_direction_ = {0.0f, 0.0f, 1.0f};
    emitter_ = EmitterData{};
    scene_changed({SceneChange::Cleared});
}

// ---------------------------------------------------------------------------------------
// Counts and per-triangle tables

std::int64_t SceneDescription::primitive_count() const {
    // Counts each instance's triangles, so a mesh placed three times counts three times; the
    // 64-bit sum cannot wrap for int32-sized meshes.
    std::int64_t count = 0;
    for (const backend::SceneInstance& instance : instances_)
        count += static_cast<std::int64_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
    return count;
}

// Counts each mesh once however many instances use it.
int SceneDescription::total_triangles() const {
    std::int64_t count = 0;
    for (const backend::MeshGeometry& mesh : meshes_)
        count += static_cast<std::int64_t>(mesh.triangles.size());
    if (backend_ == SceneBackend::Vulkan && count > kInt32Max)
        throw std::overflow_error("Vulkan triangle count exceeds int range");
    return to_int32_(count, "total_triangles()");
}

int SceneDescription::n_primitives() const { return to_int32_(primitive_count(), "n_primitives()"); }

// One entry per instance, in instance order.
std::vector<int> SceneDescription::instance_triangle_counts() const {
    std::vector<int> counts;
    counts.reserve(instances_.size());
    for (const backend::SceneInstance& instance : instances_)
        counts.push_back(static_cast<int>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size()));
    return counts;
}

// The vector has one more entry than there are instances: instances of 4 and 6 triangles give {0,
// 4, 10}, the last being the primitive total.
std::vector<int> SceneDescription::instance_primitive_offsets() const {
    (void)n_primitives(); // throws unless the last running sum, and so every one, fits int32
    std::vector<int> offsets;
    offsets.reserve(instances_.size() + 1);
    int first = 0;
    offsets.push_back(first);
    for (const backend::SceneInstance& instance : instances_) {
        first += static_cast<int>(meshes_[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
        offsets.push_back(first);
    }
    return offsets;
}

// Instance-major order, matching instance_primitive_offsets: primitive offsets[i] + k is triangle
// k of instance i, and world_triangle is given both indices.
std::vector<backend::PrimitiveGeometry> SceneDescription::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> primitives;
    primitives.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const backend::MeshGeometry& mesh = meshes_[static_cast<std::size_t>(instances_[i].mesh_id)];
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k)
            primitives.push_back(backend::world_triangle(mesh.vertices, mesh.triangles[k], instances_[i].transform,
                                                         mesh.material_id, static_cast<int>(i), static_cast<int>(k)));
    }
    return primitives;
}

// The same order as primitive_geometry, with one copy of the mesh's material id per triangle.
std::vector<int> SceneDescription::primitive_material_ids() const {
    std::vector<int> ids;
    ids.reserve(static_cast<std::size_t>(n_primitives()));
    for (const backend::SceneInstance& instance : instances_) {
        const backend::MeshGeometry& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        ids.insert(ids.end(), mesh.triangles.size(), mesh.material_id);
    }
    return ids;
}

std::vector<float> SceneDescription::primitive_areas() const {
    // Builds the full world-space geometry just to read each primitive's area, in the same order.
    const std::vector<backend::PrimitiveGeometry> primitives = primitive_geometry();
    std::vector<float> areas(primitives.size());
    std::transform(primitives.begin(), primitives.end(), areas.begin(), [](const auto& p) { return p.area; });
    return areas;
}

} // namespace dorv
