#pragma once
// Native vectors to new numpy arrays (one copy, never a view) and back.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/backend_types.h"
#include "common/memory_limit.h"
#include "common/number_text.h"
#include "common/rpv_lobe_cache.h"
#include "common/scene_types.h"
#include "common/spectral_reads.h"
#include "common/validation.h"
#include "common/vector_types.h"
#include "module/interruptible.h"
#include "module/runtime_warning.h"
#include "module/unconverted_array.h"

namespace dorv::module {

template <typename T>
pybind11::array_t<T> to_numpy(const T* values, std::initializer_list<pybind11::ssize_t> shape) {
    pybind11::array_t<T> result{std::vector<pybind11::ssize_t>(shape)};
    if (result.size() > 0)
        std::memcpy(result.mutable_data(), values, sizeof(T) * static_cast<std::size_t>(result.size()));
    return result;
}

inline pybind11::ssize_t element_count(std::initializer_list<pybind11::ssize_t> shape) {
    pybind11::ssize_t count = 1;
    for (pybind11::ssize_t extent : shape)
        count *= extent;
    return count;
}

// The shape must cover exactly the vector's elements, so a shape built from call arguments
// can never read past the result.
template <typename T>
pybind11::array_t<T> to_numpy(const std::vector<T>& values, std::initializer_list<pybind11::ssize_t> shape) {
    if (element_count(shape) != static_cast<pybind11::ssize_t>(values.size()))
        throw std::logic_error("to_numpy: shape does not match the vector's size");
    return to_numpy(values.data(), shape);
}

// A new array over `data`, which `owned` holds: the array's capsule takes `owned` over and frees
// it with the array (or at once, should the array not be made).
template <typename Element, typename Owned>
pybind11::array_t<Element> array_owning(std::unique_ptr<Owned>&& owned, const Element* data,
                                        std::initializer_list<pybind11::ssize_t> shape) {
    using Pointer = std::remove_extent_t<Owned>*;
    pybind11::capsule owner(static_cast<void*>(owned.get()),
                            [](void* held) { std::unique_ptr<Owned>(static_cast<Pointer>(held)); });
    owned.release();
    return pybind11::array_t<Element>(std::vector<pybind11::ssize_t>(shape), data, owner);
}

// Hands a large result to numpy without copying it: the new array takes ownership of the
// vector's buffer. The shape must cover exactly the vector's elements.
template <typename T, typename Allocator>
pybind11::array_t<T> adopt_as_numpy(std::vector<T, Allocator>&& values,
                                    std::initializer_list<pybind11::ssize_t> shape) {
    if (element_count(shape) != static_cast<pybind11::ssize_t>(values.size()))
        throw std::logic_error("adopt_as_numpy: shape does not match the vector's size");
    if (values.empty())
        return to_numpy(values.data(), shape);
    auto owned = std::make_unique<std::vector<T, Allocator>>(std::move(values));
    const T* data = owned->data();
    return array_owning(std::move(owned), data, shape);
}

// The same for a buffer the caller fills: numpy's own allocation asks for huge pages, whose
// first touch (the workers' first write) can stall on the kernel compacting memory.
template <typename T>
class AdoptableBuffer {
public:
    explicit AdoptableBuffer(std::size_t count) : count_(count), values_(std::make_unique_for_overwrite<T[]>(count)) {}

    T* data() const { return values_.get(); }

    // Hands the buffer to a new array of `shape` (covering exactly its elements) of Element:
    // T itself, or float for rows of float3.
    template <typename Element = T>
    pybind11::array_t<Element> adopt(std::initializer_list<pybind11::ssize_t> shape) && {
        static_assert(std::is_same_v<Element, T> || (std::is_same_v<T, float3> && std::is_same_v<Element, float>));
        if (static_cast<std::size_t>(element_count(shape)) * sizeof(Element) != count_ * sizeof(T))
            throw std::logic_error("AdoptableBuffer::adopt: shape does not match the buffer's size");
        const auto* data = reinterpret_cast<const Element*>(values_.get());
        return array_owning(std::move(values_), data, shape);
    }

private:
    std::size_t count_;
    std::unique_ptr<T[]> values_;
};

inline pybind11::array_t<float> to_numpy(const std::vector<float3>& rows) {
    return to_numpy(reinterpret_cast<const float*>(rows.data()),
                    {static_cast<pybind11::ssize_t>(rows.size()), 3});
}

inline pybind11::array_t<int> to_numpy(const std::vector<int3>& rows) {
    return to_numpy(reinterpret_cast<const int*>(rows.data()),
                    {static_cast<pybind11::ssize_t>(rows.size()), 3});
}

// The elements of a one-dimensional array in index order, whatever its strides; any other
// rank raises the fixed ValueError "array has incorrect number of dimensions: ...".
inline std::vector<float> values_of(const pybind11::array_t<float, pybind11::array::forcecast>& array,
                                    const char* name = "an array argument") {
    const auto view = array.unchecked<1>();
    require_memory_for_copy(static_cast<std::uint64_t>(view.shape(0)), 1, sizeof(float), name);
    std::vector<float> values(static_cast<std::size_t>(view.shape(0)));
    for (pybind11::ssize_t i = 0; i < view.shape(0); ++i)
        values[static_cast<std::size_t>(i)] = view(i);
    return values;
}

// At most `limit` items of a Python list, each converted to float in order. The list is indexed
// afresh at each step and each item held while it converts: an item's __float__ may shrink or
// grow the list, which would leave an iterator over the list's storage dangling.
inline std::vector<float> floats_of_list(const pybind11::list& items,
                                         std::size_t limit = static_cast<std::size_t>(-1)) {
    std::vector<float> values;
    for (std::size_t i = 0; i < limit && i < items.size(); ++i) {
        const pybind11::object item = items[i];
        values.push_back(item.cast<float>());
    }
    return values;
}

// The first three values of a direction argument (sun, pulse); fewer raise ValueError naming
// the operation. Normalising is the scene manager's part.
template <typename Array>
float3 direction_of(const Array& direction, const char* operation) {
    const auto view = direction.template unchecked<1>();
    if (view.shape(0) < 3)
        throw pybind11::value_error(std::string(operation) + ": direction must have 3 elements, got " +
                                    std::to_string(view.shape(0)));
    return {view(0), view(1), view(2)};
}

// The sensor record of set_sensor, from an all-zero record: at most 16 elements of the caller's
// matrix (missing ones stay 0); the field of view given in degrees, stored in radians.
template <typename Array>
SensorData sensor_record(int type, int width, int height, float ortho_w, float ortho_h, const Array& camera_to_world,
                         float fov_degrees, int projection_type) {
    const auto matrix = camera_to_world.template unchecked<1>();
    SensorData sensor{};
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    for (pybind11::ssize_t k = 0; k < std::min<pybind11::ssize_t>(16, matrix.shape(0)); ++k)
        sensor.camera_to_world[k] = matrix(k);
    sensor.fov = backend::degrees_to_radians(fov_degrees);
    sensor.ortho_width = ortho_w;
    sensor.ortho_height = ortho_h;
    sensor.projection_type = projection_type;
    return sensor;
}

// The shared argument conversions of the three scene bindings.

inline bool has_rows_of(const pybind11::array& array, pybind11::ssize_t columns) {
    return array.ndim() == 2 && array.shape(1) == columns;
}

// The rows of an (N, 3) array, read through its strides. Given a name, a copy the machine could
// not hold raises MemoryError naming it first.
template <typename Vec, typename Array>
std::vector<Vec> rows_of_three(const Array& array, const char* name = nullptr) {
    const auto view = array.template unchecked<2>();
    if (name != nullptr)
        require_memory_for_copy(static_cast<std::uint64_t>(view.shape(0)), 3, sizeof(Vec) / 3, name);
    std::vector<Vec> rows(static_cast<std::size_t>(view.shape(0)));
    for (pybind11::ssize_t i = 0; i < view.shape(0); ++i)
        rows[static_cast<std::size_t>(i)] = {view(i, 0), view(i, 1), view(i, 2)};
    return rows;
}

// A 12-element row-major 3x4 transform, read through the array's strides.
inline std::array<float, 12> xform_of(const pybind11::array_t<float, pybind11::array::forcecast>& xform) {
    if (xform.ndim() != 1 || xform.shape(0) != 12)
        throw pybind11::value_error("xform must have shape (12,)");
    const auto view = xform.unchecked<1>();
    std::array<float, 12> transform{};
    for (pybind11::ssize_t i = 0; i < 12; ++i)
        transform[static_cast<std::size_t>(i)] = view(i);
    return transform;
}

// Every element of a C-contiguous array, in row-major order, whatever the shape.
template <typename T, int Flags>
std::vector<T> all_elements(const pybind11::array_t<T, Flags>& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

// The elements of a one-dimensional C-contiguous array; another rank raises ValueError(message).
inline std::vector<float> one_dimensional(
    const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& array, const char* message) {
    if (array.ndim() != 1)
        throw pybind11::value_error(message);
    return all_elements(array);
}

inline pybind11::array_t<float> normals_of(const std::vector<backend::PrimitiveGeometry>& primitives) {
    std::vector<float3> normals(primitives.size());
    std::transform(primitives.begin(), primitives.end(), normals.begin(), [](const auto& p) { return p.normal; });
    return to_numpy(normals);
}

// The dict of primitive_geometry: one row per primitive in each of six arrays.
inline pybind11::dict geometry_dict(const std::vector<backend::PrimitiveGeometry>& primitives) {
    namespace py = pybind11;
    const auto count = static_cast<py::ssize_t>(primitives.size());
    py::array_t<float> vertices({count, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> normals({count, py::ssize_t{3}});
    py::array_t<float> areas(count);
    py::array_t<int> material_ids(count);
    py::array_t<int> instance_ids(count);
    py::array_t<int> primitive_ids(count);
    float* vertex_out = vertices.mutable_data();
    float* normal_out = normals.mutable_data();
    for (py::ssize_t p = 0; p < count; ++p) {
        const backend::PrimitiveGeometry& primitive = primitives[static_cast<std::size_t>(p)];
        std::memcpy(vertex_out + 9 * p, primitive.vertices, sizeof(primitive.vertices));
        std::memcpy(normal_out + 3 * p, &primitive.normal, sizeof(primitive.normal));
        areas.mutable_data()[p] = primitive.area;
        material_ids.mutable_data()[p] = primitive.material_id;
        instance_ids.mutable_data()[p] = primitive.instance_id;
        primitive_ids.mutable_data()[p] = primitive.primitive_id;
    }
    py::dict result;
    result["vertices"] = vertices;
    result["normals"] = normals;
    result["areas"] = areas;
    result["material_ids"] = material_ids;
    result["instance_ids"] = instance_ids;
    result["primitive_ids"] = primitive_ids;
    return result;
}

// The dict of sensor_config; the field of view as stored, in radians.
inline pybind11::dict sensor_dict(const SensorData& sensor) {
    pybind11::dict result;
    result["type"] = sensor.type;
    result["width"] = sensor.width;
    result["height"] = sensor.height;
    result["ortho_width"] = sensor.ortho_width;
    result["ortho_height"] = sensor.ortho_height;
    result["fov"] = sensor.fov;
    result["projection_type"] = sensor.projection_type;
    result["camera_to_world"] = to_numpy(sensor.camera_to_world, {16});
    return result;
}

// A sun at or below the horizon lights no upward face, which is right, but a caller who passed the
// direction the light travels would get all-zero results without a word. The warning comes
// before the scene takes the vector, so that a warning turned into an error changes nothing.
inline void warn_if_sun_below_horizon(float3 direction, const char* operation) {
    float3 unit;
    if (!backend::normalised_direction(direction, unit) || unit.z > 0.0f)
        return;
    const std::string message = std::string(operation) + ": the sun vector (" + number_text(direction.x) + ", " +
                                number_text(direction.y) + ", " + number_text(direction.z) +
                                ") has z <= 0, so the sun is at or below the horizon; the vector "
                                "must point toward the sun (z is up), not along the light's travel";
    warn_runtime(message);
}

// The ids of the materials a run meets, each once, in the order the instances first place them:
// a mesh no instance places is never traced, so its material draws no warning. The two GPU
// managers' build places every mesh of a scene without instances as an instance of its own, and
// a run refuses a scene changed since its build, so the instances are what the run traces.
template <typename Scene>
std::vector<int> used_materials(const Scene& scene) {
    std::vector<bool> seen(scene.materials().size(), false);
    std::vector<int> used;
    for (const auto& instance : scene.instances()) {
        if (instance.mesh_id < 0 || static_cast<std::size_t>(instance.mesh_id) >= scene.meshes().size())
            continue;
        const auto& mesh = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)];
        const auto id = static_cast<std::size_t>(mesh.material_id);
        if (mesh.material_id < 0 || id >= seen.size() || seen[id])
            continue;
        seen[id] = true;
        used.push_back(mesh.material_id);
    }
    return used;
}

// Whether the run's entry check will refuse the scene's spectral reads: a band count outside
// [1, the scene's], a placed mesh's material outside the table or its rows outside the array, a
// light source outside the array (read for the run's `bands`). The warnings that read those
// values stay silent then: after set_num_bands, the rows they would read are another layout's,
// and the clear refusal must come first. The caller holds the scene.
template <typename Scene>
bool spectral_reads_refused(const Scene& scene, int bands) {
    if (bands < 1 || bands > scene.num_bands())
        return true;
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    const auto& materials = scene.materials();
    for (const auto& instance : scene.instances()) {
        const int id = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)].material_id;
        if (id < 0 || static_cast<std::size_t>(id) >= materials.size() ||
            !spectral::read_refusal(spectral::material_read(id, materials[static_cast<std::size_t>(id)],
                                                            scene.num_bands(), scene.thermal_mode()),
                                    size)
                 .empty())
            return true;
    }
    const spectral::LightSourceOffsets lights{scene.emitter().spectral_offset, scene.sky_offset(),
                                              scene.directional_sky_offset(), scene.hw_sky_offset()};
    return !spectral::light_source_refusal(lights, bands, size).empty();
}

// Rows that scatter more light than arrives give a run results that look right and are not.
// Warned once per run, before it starts, naming the first such material the placed meshes use;
// `bands` is what the run reads, of its light sources and of the material rows (the first
// `bands` bands). A thermal image reads its Lambertian rows as emissivities
// (thermal_energy_creation). An RPV rho0 below 0 is warned once per run the same way, after that.
template <typename Scene>
void warn_if_materials_create_energy(const Scene& scene, int bands, const char* run, bool thermal_image = false) {
    std::string found, negative;
    bool refused = false;
    // Tabulating the RPV lobes' albedos takes seconds for many bands of their own: without the
    // interpreter lock, and stopped by Ctrl-C.
    run_interruptible([&] {
        const auto query = scene.begin_query(run);
        refused = spectral_reads_refused(scene, bands);
        if (refused)
            return;
        const auto& materials = scene.materials();
        // The checks read the RPV lobes material by material: each stays in the cache until the
        // last is read, and the run's table finds them all.
        const photons::LobeHold lobes;
        for (const int id : used_materials(scene)) {
            const auto& material = materials[static_cast<std::size_t>(id)];
            if (found.empty())
                found = thermal_image
                            ? spectral::thermal_energy_creation(id, material, scene.num_bands(), scene.spectral_params())
                            : spectral::energy_creation(id, material, scene.num_bands(), bands,
                                                        scene.spectral_params());
            if (negative.empty())
                negative = spectral::negative_rpv_amplitude(id, material, scene.num_bands(), bands,
                                                            scene.spectral_params());
        }
    });
    if (refused)
        return;
    if (!found.empty())
        warn_runtime(std::string(run) + ": " + found +
                     (thermal_image ? ", so the material gives out more light than a black body and the results do "
                                      "not conserve energy"
                                    : ", so the material scatters more light than arrives and the results do not "
                                      "conserve energy"));
    if (!negative.empty())
        warn_runtime(std::string(run) + ": " + negative);
}

// The floats num_pulses pulses take: x, y, z each; none for a count below 1.
inline pybind11::ssize_t pulse_float_count(int num_pulses) {
    return pybind11::ssize_t(3) * (num_pulses > 0 ? num_pulses : 0);
}

// A LiDAR pulse array, C-contiguous float32 (numpy copies only what is not one already, so a
// tracer can read the caller's buffer in place): one-dimensional (the fixed wrong-rank
// ValueError otherwise) and long enough to hold x, y, z of every pulse. Its first float.
inline const float* pulse_floats(
    const pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>& array, const char* name,
    int num_pulses) {
    const auto view = array.unchecked<1>();
    const pybind11::ssize_t needed = pulse_float_count(num_pulses);
    if (view.shape(0) < needed)
        throw pybind11::value_error(std::string(name) + " holds " + std::to_string(view.shape(0)) +
                                    " floats; num_pulses = " + std::to_string(num_pulses) + " needs at least " +
                                    std::to_string(needed) + " (x, y, z per pulse)");
    return array.data();
}

// The scene calls that the bindings share word for word, for any of the three scene managers.
namespace scene_calls {

using FloatArray = pybind11::array_t<float, pybind11::array::forcecast>;
using CFloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

template <typename Scene>
int add_instance(Scene& scene, int mesh_id, float x, float y, float z, float scale) {
    return scene.add_instance(mesh_id, x, y, z, scale);
}

template <typename Scene>
int add_instance_xform(Scene& scene, int mesh_id, const FloatArray& xform) {
    return scene.add_instance(mesh_id, xform_of(xform).data());
}

template <typename Scene>
int add_instances_xform(Scene& scene, int mesh_id, const UnconvertedArray<float>& argument) {
    if (!has_rows_of(argument.raw, 12))
        throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
    const CFloatArray xforms = argument.converted("xforms");
    return scene.add_instances_xform(mesh_id, xforms.data(), static_cast<std::size_t>(xforms.shape(0)));
}

template <typename Scene>
void update_instance_transform(Scene& scene, int id, const FloatArray& xform) {
    scene.update_instance_transform(id, xform_of(xform).data());
}

template <typename Scene>
void set_emitter(Scene& scene, int type, const FloatArray& direction, int spectral_offset) {
    const float3 sun = direction_of(direction, "set_emitter");
    warn_if_sun_below_horizon(sun, "set_emitter");
    scene.set_emitter(EmitterType(type), sun, spectral_offset);
}

template <typename Scene>
void update_emitter_direction(Scene& scene, const FloatArray& direction) {
    const float3 sun = direction_of(direction, "update_emitter_direction");
    warn_if_sun_below_horizon(sun, "update_emitter_direction");
    scene.update_emitter_direction(sun);
}

template <typename Scene>
void set_hw_sky(Scene& scene, int spectral_offset, float sun_x, float sun_y, float sun_z) {
    warn_if_sun_below_horizon({sun_x, sun_y, sun_z}, "set_hw_sky");
    scene.set_hw_sky(spectral_offset, {sun_x, sun_y, sun_z});
}

} // namespace scene_calls

} // namespace dorv::module
