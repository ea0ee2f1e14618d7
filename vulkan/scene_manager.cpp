#include "vulkan/scene_manager.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/lidar_beam.h"
#include "common/memory_limit.h"
#include "common/primitive_geometry.h"
#include "common/validation.h"
#include "common/vec_math.h"
#include "vulkan/buffer.h"
#include "vulkan/camera_pipeline.h"
#include "vulkan/context.h"
#include "vulkan/energy_balance.h"
#include "vulkan/microwave_wavefront.h"

namespace dorv::vulkan {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Bytes per band of the largest per-record arrays: a flux cell's four 8-byte sums.
constexpr std::uint64_t kBandBytesPerRecord = 4 * 8;

int primitive_count_to_int(std::int64_t count) {
    if (count > kInt32Max)
        throw std::overflow_error("Vulkan primitive count exceeds int range");
    return static_cast<int>(count);
}

// Ids are positions in int32-indexed tables: the next one must still fit.
int next_id(std::size_t size, const char* what) {
    if (size > static_cast<std::size_t>(kInt32Max))
        throw std::overflow_error(std::string("Vulkan ") + what + " count exceeds int range");
    return static_cast<int>(size);
}

backend::PrimitiveGeometry world_triangle(const VulkanSceneManager::Mesh& mesh, const backend::SceneInstance& instance,
                                          int instance_id, int triangle) {
    return backend::world_triangle(mesh.vertices, mesh.triangles[static_cast<std::size_t>(triangle)],
                                   instance.transform, mesh.material_id, instance_id, triangle);
}

} // namespace

VulkanSceneManager::Mesh::Mesh() = default;
VulkanSceneManager::Mesh::~Mesh() {
    // The structure before the buffers it was built from.
    blas.reset();
    index_buffer.reset();
    vertex_buffer.reset();
}

VulkanSceneManager::VulkanSceneManager(VulkanContext& context_, std::string trace_shader_path_)
    : context(context_), trace_shader_path(std::move(trace_shader_path_)) {}

VulkanSceneManager::~VulkanSceneManager() {
    if (context.device != VK_NULL_HANDLE)
        vkDeviceWaitIdle(context.device);
    trace.reset();
    microwave_pipeline.reset();
    microwave_buffers.reset();
    destroy_acceleration_structures();
}

// ---------------------------------------------------------------------------------------
// Scene content

int VulkanSceneManager::add_mesh(const std::vector<float3>& vertices, const std::vector<float3>& normals,
                                 const std::vector<int3>& triangles, int material_id) {
    const auto change = use_guard_.begin_change("add_mesh");
    backend::MeshGeometry geometry{vertices, normals, triangles, material_id};
    backend::validate_mesh(geometry);
    const int id = next_id(meshes.size(), "mesh");
    auto mesh = std::make_unique<Mesh>();
    mesh->vertices = std::move(geometry.vertices);
    mesh->normals = std::move(geometry.normals);
    mesh->triangles = std::move(geometry.triangles);
    mesh->material_id = material_id;
    meshes.push_back(std::move(mesh));
    built = false;
    return id;
}

int VulkanSceneManager::add_instance(int mesh_id, const float* transform) {
    const auto change = use_guard_.begin_change("add_instance");
    backend::validate_instance(mesh_id, meshes.size(), transform);
    backend::require_finite_transform(transform, "instance transform");
    const int id = next_id(instances.size(), "instance");
    backend::SceneInstance instance;
    instance.mesh_id = mesh_id;
    std::copy(transform, transform + 12, instance.transform);
    instances.push_back(instance);
    built = false;
    top_level_current = false;
    return id;
}

int VulkanSceneManager::add_instance(int mesh_id, float x, float y, float z, float scale) {
    backend::validate_instance_mesh_id(mesh_id, meshes.size());
    backend::require_finite_placement(x, y, z, scale);
    const backend::SceneInstance placed = backend::make_scaled_instance(mesh_id, x, y, z, scale);
    return add_instance(mesh_id, placed.transform);
}

int VulkanSceneManager::add_instances_xform(int mesh_id, const float* transforms, std::size_t count) {
    const auto change = use_guard_.begin_change("add_instances_xform");
    const int first = next_id(instances.size(), "instance");
    if (count == 0)
        return first;
    backend::validate_instances(mesh_id, meshes.size(), transforms);
    for (std::size_t i = 0; i < count; ++i)
        backend::require_finite_transform(transforms + 12 * i, "instance transform " + std::to_string(i));
    // Every new instance id, the last included, must fit int32.
    if (count - 1 > static_cast<std::size_t>(kInt32Max - first))
        throw std::overflow_error("Vulkan instance count exceeds int range");
    instances.reserve(instances.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        backend::SceneInstance instance;
        instance.mesh_id = mesh_id;
        std::copy(transforms + 12 * i, transforms + 12 * (i + 1), instance.transform);
        instances.push_back(instance);
    }
    built = false;
    top_level_current = false;
    return first;
}

void VulkanSceneManager::update_instance_transform(int instance_id, const float* transform) {
    const auto change = use_guard_.begin_change("update_instance_transform");
    if (instance_id < 0 || static_cast<std::size_t>(instance_id) >= instances.size())
        throw std::out_of_range("Vulkan instance id is outside the scene");
    if (transform == nullptr)
        throw std::invalid_argument("instance transform must not be null");
    backend::require_finite_transform(transform, "instance transform");
    std::copy(transform, transform + 12, instances[static_cast<std::size_t>(instance_id)].transform);
    built = false;
    top_level_current = false;
}

int VulkanSceneManager::add_material(MaterialType type, int spectral_offset, const std::vector<float>& scalar_params) {
    const auto change = use_guard_.begin_change("add_material");
    const int id = next_id(materials.size(), "material");
    MaterialData material{};
    material.type = type;
    material.spectral_offset = spectral_offset;
    std::copy_n(scalar_params.begin(), std::min<std::size_t>(scalar_params.size(), 8), material.scalar_params);
    materials.push_back(material);
    return id;
}

// ---------------------------------------------------------------------------------------
// Settings

void VulkanSceneManager::upload_spectral_params(const std::vector<float>& values) {
    const auto change = use_guard_.begin_change("upload_spectral_params"); spectral_params = values; }

void VulkanSceneManager::update_spectral_params(int offset, const std::vector<float>& values) {
    const auto change = use_guard_.begin_change("update_spectral_params");
    const auto size = static_cast<std::int64_t>(spectral_params.size());
    const auto count = static_cast<std::int64_t>(values.size());
    if (offset < 0 || std::int64_t(offset) + count > size)
        throw std::out_of_range("Vulkan spectral update is outside the buffer");
    std::copy(values.begin(), values.end(), spectral_params.begin() + offset);
}

void VulkanSceneManager::set_emitter(EmitterType type, float3 direction, int spectral_offset) {
    const auto change = use_guard_.begin_change("set_emitter");
    const float3 unit = backend::unit_direction(direction, "emitter direction");
    emitter = EmitterData{};
    emitter.type = type;
    emitter.direction = unit;
    emitter.spectral_offset = spectral_offset;
}

void VulkanSceneManager::update_emitter_direction(float3 direction) {
    const auto change = use_guard_.begin_change("update_emitter_direction");
    emitter.direction = backend::unit_direction(direction, "emitter direction");
}

void VulkanSceneManager::set_num_bands(int n) {
    const auto change = use_guard_.begin_change("set_num_bands");
    if (n < 1)
        throw std::invalid_argument("num_bands must be at least 1, got " + std::to_string(n));
    // One ray's reflectance row, one pixel of the image and one cell of the four flux maps.
    require_memory_for(bytes_of(std::uint64_t(n), kBandBytesPerRecord),
                       std::to_string(n) + " bands of one ray, pixel or flux cell (num_bands)");
    num_bands = n;
}

void VulkanSceneManager::clear_primitive_temperatures() {
    const auto change = use_guard_.begin_change("clear_primitive_temperatures");
    primitive_temperatures.clear();
}

void VulkanSceneManager::set_sif_only_mode(bool enabled) {
    const auto change = use_guard_.begin_change("set_sif_only_mode");
    sif_only_mode = enabled;
}

void VulkanSceneManager::set_measurement_plane(float height) {
    const auto change = use_guard_.begin_change("set_measurement_plane");
    measurement_plane = height;
}

void VulkanSceneManager::set_sensor(const SensorData& record, bool terrain_following_flag) {
    const auto change = use_guard_.begin_change("set_sensor");
    sensor = record;
    terrain_following = terrain_following_flag;
}

void VulkanSceneManager::set_sky(int offset) {
    const auto change = use_guard_.begin_change("set_sky");
    sky_offset = offset;
    directional_sky_offset = -1;
    hw_sky_offset = -1;
}

void VulkanSceneManager::set_directional_sky(int offset) {
    const auto change = use_guard_.begin_change("set_directional_sky");
    directional_sky_offset = offset;
    hw_sky_offset = -1;
}

void VulkanSceneManager::set_hw_sky(int offset, float3 sun_direction) {
    const auto change = use_guard_.begin_change("set_hw_sky");
    const float3 unit = backend::unit_direction(sun_direction, "Hosek-Wilkie sun direction");
    hw_sky_offset = offset;
    sky_offset = -1;
    directional_sky_offset = -1;
    hw_sky_sun_direction = unit;
}

void VulkanSceneManager::set_repetitive(int count, float x_size, float y_size) {
    const auto change = use_guard_.begin_change("set_repetitive");
    backend::check_periodic_tile(count, x_size, y_size);
    repetitive_count = count;
    scene_x_size = x_size;
    scene_y_size = y_size;
}

void VulkanSceneManager::set_thermal_mode(bool enabled, const std::vector<float>& wavelengths) {
    const auto change = use_guard_.begin_change("set_thermal_mode");
    thermal_mode = enabled;
    thermal_wavelengths = wavelengths;
}

void VulkanSceneManager::set_primitive_emissivities(const std::vector<float>& values) {
    const auto change = use_guard_.begin_change("set_primitive_emissivities");
    if (static_cast<std::int64_t>(values.size()) != n_primitives())
        throw std::invalid_argument("Vulkan primitive emissivity count must equal n_primitives()");
    primitive_emissivities = values;
}

void VulkanSceneManager::set_primitive_temperatures(const std::vector<float>& values) {
    const auto change = use_guard_.begin_change("set_primitive_temperatures");
    if (static_cast<std::int64_t>(values.size()) != n_primitives())
        throw std::invalid_argument("Vulkan primitive temperature count must equal n_primitives()");
    primitive_temperatures = values;
}

void VulkanSceneManager::set_primitive_sif_spectra(const std::vector<float>& spectra, int bands) {
    const auto change = use_guard_.begin_change("set_primitive_sif_spectra");
    const std::int64_t primitives = n_primitives();
    if (bands <= 0)
        throw std::invalid_argument("Vulkan SIF band count must be positive");
    if (static_cast<std::int64_t>(spectra.size()) != std::int64_t(bands) * primitives)
        throw std::invalid_argument("Vulkan primitive SIF spectrum size must equal bands * n_primitives()");
    primitive_sif_spectra = spectra;
    sif_bands = bands;
}

void VulkanSceneManager::clear_primitive_sif_spectra() {
    const auto change = use_guard_.begin_change("clear_primitive_sif_spectra");
    primitive_sif_spectra.clear();
    sif_bands = 0;
}

void VulkanSceneManager::clear_for_reuse() {
    const auto change = use_guard_.begin_change("clear_for_reuse");
    materials.clear();
    spectral_params.clear();
    sky_offset = directional_sky_offset = hw_sky_offset = -1;
    hw_sky_sun_direction = {0.0f, 0.0f, 1.0f};
    emitter = EmitterData{};
    built = false;
}

// ---------------------------------------------------------------------------------------
// Counts and per-primitive tables

std::int64_t VulkanSceneManager::primitive_count_() const {
    std::int64_t count = 0;
    for (const backend::SceneInstance& instance : instances)
        count += static_cast<std::int64_t>(meshes[static_cast<std::size_t>(instance.mesh_id)]->triangles.size());
    return count;
}

std::vector<std::int64_t> VulkanSceneManager::primitive_offsets_() const {
    std::vector<std::int64_t> offsets(instances.size() + 1, 0);
    for (std::size_t i = 0; i < instances.size(); ++i)
        offsets[i + 1] =
            offsets[i] + static_cast<std::int64_t>(meshes[static_cast<std::size_t>(instances[i].mesh_id)]->triangles.size());
    return offsets;
}

EntryScene VulkanSceneManager::entry_scene() const {
    EntryScene entry;
    entry.built = built;
    entry.num_bands = num_bands;
    for (const backend::SceneInstance& instance : instances)
        entry.used_materials.push_back(
            {instance.mesh_id, meshes[static_cast<std::size_t>(instance.mesh_id)]->material_id});
    entry.materials = materials;
    entry.spectral_size = static_cast<std::int64_t>(spectral_params.size());
    entry.light_sources = {emitter.spectral_offset, sky_offset, directional_sky_offset, hw_sky_offset};
    entry.thermal_mode = thermal_mode;
    entry.thermal_wavelengths = thermal_wavelengths.size();
    entry.temperatures = primitive_temperatures.size();
    entry.emissivities = primitive_emissivities.size();
    entry.sif_values = primitive_sif_spectra.size();
    entry.sif_bands = sif_bands;
    entry.primitives = primitive_count_();
    return entry;
}

int VulkanSceneManager::n_primitives() const { return primitive_count_to_int(primitive_count_()); }

int VulkanSceneManager::total_triangles() const {
    std::int64_t count = 0;
    for (const auto& mesh : meshes)
        count += static_cast<std::int64_t>(mesh->triangles.size());
    if (count > kInt32Max)
        throw std::overflow_error("Vulkan triangle count exceeds int range");
    return static_cast<int>(count);
}

std::vector<int> VulkanSceneManager::instance_triangle_counts() const {
    std::vector<int> counts;
    counts.reserve(instances.size());
    // validate_mesh keeps every mesh's triangle count within int32 (indices are int32, but a
    // mesh may still repeat them): checked here all the same.
    for (const backend::SceneInstance& instance : instances)
        counts.push_back(primitive_count_to_int(
            static_cast<std::int64_t>(meshes[static_cast<std::size_t>(instance.mesh_id)]->triangles.size())));
    return counts;
}

std::vector<int> VulkanSceneManager::instance_primitive_offsets() const {
    const std::vector<std::int64_t> offsets = primitive_offsets_();
    primitive_count_to_int(offsets.back());
    return std::vector<int>(offsets.begin(), offsets.end());
}

std::vector<backend::PrimitiveGeometry> VulkanSceneManager::primitive_geometry() const {
    std::vector<backend::PrimitiveGeometry> primitives;
    primitives.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const Mesh& mesh = *meshes[static_cast<std::size_t>(instances[i].mesh_id)];
        const int triangles = static_cast<int>(mesh.triangles.size());
        for (int k = 0; k < triangles; ++k)
            primitives.push_back(world_triangle(mesh, instances[i], static_cast<int>(i), k));
    }
    return primitives;
}

std::vector<float> VulkanSceneManager::primitive_areas() const {
    const auto primitives = primitive_geometry();
    std::vector<float> areas(primitives.size());
    std::transform(primitives.begin(), primitives.end(), areas.begin(), [](const auto& p) { return p.area; });
    return areas;
}

std::vector<int> VulkanSceneManager::primitive_material_ids() const {
    const auto primitives = primitive_geometry();
    std::vector<int> ids(primitives.size());
    std::transform(primitives.begin(), primitives.end(), ids.begin(), [](const auto& p) { return p.material_id; });
    return ids;
}

const float* VulkanSceneManager::lidar_reflectance(int material, bool back_face, int bands) const {
    // bands is the caller's, taken before it held the scene: another thread may have lowered num_bands since.
    const auto inside = [&](const MaterialData&, int, std::int64_t first) {
        const auto size = static_cast<std::int64_t>(spectral_params.size());
        if (!spectral::range_inside(first, std::min(bands, num_bands), size))
            throw std::out_of_range("Vulkan LiDAR material spectrum is invalid");
        if (bands > num_bands)
            throw std::out_of_range("Vulkan LiDAR band is invalid");
        return true;
    };
    return lidar::reflectance_row(materials.data(), static_cast<int>(materials.size()), spectral_params.data(),
                                  num_bands, material, back_face, inside);
}

} // namespace dorv::vulkan
