#pragma once
// Mesh and instance checks shared by the three scene managers, and the checks of arguments the
// runs share: same tests, same order, same texts, same exception types.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/backend_types.h"
#include "common/bsdf.h"
#include "common/camera_paths.h"
#include "common/number_text.h"
#include "common/scene_types.h"

namespace dorv::backend {

inline void validate_mesh(const MeshGeometry& mesh) {
    if (mesh.vertices.empty())
        throw std::invalid_argument("mesh must contain at least one vertex");
    if (mesh.triangles.empty())
        throw std::invalid_argument("mesh must contain at least one triangle");
    if (!mesh.normals.empty() && mesh.normals.size() != mesh.vertices.size())
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    // Vertex counts beyond int32 cannot be addressed by int3 indices anyway.
    const long long vertex_count = static_cast<long long>(mesh.vertices.size());
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        const int3& tri = mesh.triangles[i];
        for (int index : {tri.x, tri.y, tri.z}) {
            if (index < 0 || index >= vertex_count)
                throw std::invalid_argument("mesh triangle " + std::to_string(i) +
                                            " references a vertex outside the vertex buffer");
        }
    }
    // A NaN or infinite vertex has no place: the ray-tracing libraries make nothing sensible
    // of it, and a GPU build may even lose hits on the valid geometry around it.
    for (std::size_t i = 0; i < mesh.vertices.size(); ++i) {
        const float3& v = mesh.vertices[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            throw std::invalid_argument("mesh vertex " + std::to_string(i) + " is not finite");
    }
}

inline void validate_instance_mesh_id(int mesh_id, std::size_t mesh_count) {
    if (mesh_id < 0 || static_cast<std::size_t>(mesh_id) >= mesh_count)
        throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                                std::to_string(mesh_count) + ")");
}

inline void validate_instance(int mesh_id, std::size_t mesh_count, const float* transform) {
    validate_instance_mesh_id(mesh_id, mesh_count);
    if (transform == nullptr)
        throw std::invalid_argument("instance transform must not be null");
}

inline void validate_instances(int mesh_id, std::size_t mesh_count, const float* transforms) {
    validate_instance_mesh_id(mesh_id, mesh_count);
    if (transforms == nullptr)
        throw std::invalid_argument("instance transforms must not be null");
}

// A transform with a NaN or infinite element places nothing anywhere: refused where it enters.
inline void require_finite_transform(const float* m, const std::string& what) {
    for (int k = 0; k < 12; ++k)
        if (!std::isfinite(m[k]))
            throw std::invalid_argument(what + " must be finite, but element " + std::to_string(k) + " is " +
                                        number_text(m[k]));
}

// The short placement form (uniform scale and a translation) must be finite, as a full
// transform must.
inline void require_finite_placement(float x, float y, float z, float scale) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(scale))
        throw std::invalid_argument("instance x, y, z and scale must be finite, got " + number_text(x) + ", " +
                                    number_text(y) + ", " + number_text(z) + " and " + number_text(scale));
}

// Sun irradiance and sky radiances are amounts of light: a negative sun counted as none, a
// negative sky was subtracted from the faces, and a NaN reached half of them. argument names the
// value as the caller's message should.
inline void require_light_amount(float value, const std::string& argument) {
    if (!(std::isfinite(value) && value >= 0.0f))
        throw std::invalid_argument(argument + " must be finite and at least 0, got " + number_text(value));
}

// The same for each of count values (none when values is null); the first bad one is named by index.
inline void require_light_amounts(const float* values, std::size_t count, const std::string& argument) {
    for (std::size_t i = 0; values != nullptr && i < count; ++i)
        if (!(std::isfinite(values[i]) && values[i] >= 0.0f))
            require_light_amount(values[i], argument + "[" + std::to_string(i) + "]");
}

// Every direction a caller passes (sun, sky sun, pulses) is used as a unit vector. The
// length is taken in double so that large finite components do not overflow to infinity.
inline bool normalised_direction(float3 direction, float3& unit) {
    const double x = direction.x, y = direction.y, z = direction.z;
    const double length = std::sqrt(x * x + y * y + z * z);
    if (!std::isfinite(length) || length == 0.0)
        return false;
    unit = {static_cast<float>(x / length), static_cast<float>(y / length), static_cast<float>(z / length)};
    return true;
}

inline std::invalid_argument bad_direction(const std::string& argument) {
    return std::invalid_argument(argument + " must be a finite, non-zero direction");
}

inline float3 unit_direction(float3 direction, const char* argument) {
    float3 unit;
    if (!normalised_direction(direction, unit))
        throw bad_direction(argument);
    return unit;
}

// The rows of an (N, 3) direction array as unit vectors; the first bad row is named.
inline std::vector<float> unit_direction_rows(const float* xyz, std::size_t rows, const char* argument) {
    std::vector<float> units(3 * rows);
    for (std::size_t i = 0; i < rows; ++i) {
        float3 unit;
        if (!normalised_direction({xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]}, unit))
            throw bad_direction(std::string(argument) + " row " + std::to_string(i));
        units[3 * i] = unit.x;
        units[3 * i + 1] = unit.y;
        units[3 * i + 2] = unit.z;
    }
    return units;
}

// The short placement form: uniform scale and a translation.
inline SceneInstance make_scaled_instance(int mesh_id, float x, float y, float z, float scale) {
    SceneInstance instance;
    instance.mesh_id = mesh_id;
    const float transform[12] = {scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z};
    for (int i = 0; i < 12; ++i)
        instance.transform[i] = transform[i];
    return instance;
}

// The material types the optics know. Another type would scatter nothing: every surface of it
// would render black and absorb every photon.
inline bool known_material_type(int type) {
    return optics::material_row_count(static_cast<MaterialType>(type)) > 0;
}

inline void check_material_type(int type) {
    if (!known_material_type(type))
        throw std::invalid_argument("add_material: unknown material type " + std::to_string(type) +
                                    "; the known types are 0 (Lambertian), 1 (RPV) and 13 (two-sided, "
                                    "reflecting and transmitting)");
}

// A two-sided material's first two scalars are the weights with which a path chooses
// reflection or transmission. A negative or non-finite weight makes no probability, and a
// lone weight would leave the other 0, so that lobe's light would never be sampled.
inline void check_material(int type, const std::vector<float>& scalar_params) {
    check_material_type(type);
    if (type != static_cast<int>(MaterialType::DiffuseTransmitting))
        return;
    if (scalar_params.size() == 1)
        throw std::invalid_argument("add_material: a type 13 material takes both weights (reflection, transmission) "
                                    "or none, got the one value " + number_text(scalar_params[0]));
    for (std::size_t k = 0; k < scalar_params.size() && k < 2; ++k)
        if (!(std::isfinite(scalar_params[k]) && scalar_params[k] >= 0.0f))
            throw std::invalid_argument(std::string("add_material: the ") + (k == 0 ? "reflection" : "transmission") +
                                        " weight (scalar_params[" + std::to_string(k) +
                                        "]) of a type 13 material must be finite and not negative, got " +
                                        number_text(scalar_params[k]));
}

inline void check_emitter_type(int type) {
    if (type != static_cast<int>(EmitterType::Directional))
        throw std::invalid_argument("set_emitter: unknown emitter type " + std::to_string(type) +
                                    "; the known type is 0 (directional)");
}

// With re-entries requested, the tile must have a size: a zero, negative or non-finite side
// would wrap every ray onto one line.
inline void check_periodic_tile(int count, float x_size, float y_size) {
    if (count < 0)
        throw std::invalid_argument("set_repetitive: the repetition count must be at least 0 (0 turns the tile off), "
                                    "got " + std::to_string(count));
    if (count == 0)
        return;
    for (auto [name, size] : {std::pair{"scene_x_size", x_size}, std::pair{"scene_y_size", y_size}})
        if (!(std::isfinite(size) && size > 0.0f))
            throw std::invalid_argument(std::string("set_repetitive: ") + name +
                                        " must be finite and above 0 when the repetition count is above 0, got " +
                                        number_text(size));
}

// A sensor's fov, given in degrees, in radians: the float nearest to degrees * pi / 180, taken in
// double, so that every backend stores the same float for the same angle.
inline constexpr float degrees_to_radians(float degrees) {
    return static_cast<float>(double(degrees) * (3.14159265358979323846 / 180.0));
}

// The widest stereographic fisheye, in degrees (see check_sensor).
inline constexpr float kWidestStereographicFov = 359.0f;

// A camera no renderer can make. Each of these would otherwise render black or, worse, a
// plausible wrong image: an unknown type or fisheye projection, a footprint or field of view
// outside what the model images, a matrix with a non-finite element. `fov_degrees` is the
// caller's value before it becomes radians; `matrix_name` the binding's name for the matrix.
inline void check_sensor(const SensorData& sensor, float fov_degrees, const char* matrix_name) {
    using namespace optics;
    const int type = sensor.type;
    if (type != kOrthographic && type != kPerspective && type != kPushbroom && type != kFisheye)
        throw std::invalid_argument("set_sensor: unknown sensor type " + std::to_string(type) +
                                    "; the known types are 0 (orthographic), 1 (perspective), 3 (pushbroom) and "
                                    "4 (fisheye)");
    // The photon runs size their grid by the footprint when there is no tile, whatever the type.
    for (auto [name, extent] : {std::pair{"ortho_w", sensor.ortho_width}, std::pair{"ortho_h", sensor.ortho_height}}) {
        if (type == kOrthographic && !(std::isfinite(extent) && extent > 0.0f))
            throw std::invalid_argument(std::string("set_sensor: ") + name +
                                        " must be finite and above 0 for an orthographic sensor, got " +
                                        number_text(extent));
        if (!std::isfinite(extent))
            throw std::invalid_argument(std::string("set_sensor: ") + name + " must be finite, got " +
                                        number_text(extent));
    }
    if (type == kFisheye) {
        const int projection = sensor.projection_type;
        if (projection < kEquisolid || projection > kStereographic)
            throw std::invalid_argument("set_sensor: unknown fisheye projection_type " + std::to_string(projection) +
                                        "; the known ones are 0 (equisolid-angle), 1 (equidistant), 2 "
                                        "(orthographic) and 3 (stereographic)");
        if (!(fov_degrees > 0.0f && fov_degrees <= 360.0f))
            throw std::invalid_argument("set_sensor: fov must lie in (0, 360] degrees for a fisheye sensor, got " +
                                        number_text(fov_degrees));
        // Image radius grows as sin(theta), which falls again past 90 degrees off the axis: a wider
        // lens would fold its view back into a hemisphere and give a plausible, wrong image.
        if (projection == kFisheyeOrthographic && fov_degrees > 180.0f)
            throw std::invalid_argument("set_sensor: fov must lie in (0, 180] degrees for an orthographic fisheye "
                                        "(projection_type 2), got " + number_text(fov_degrees));
        // A stereographic lens maps image radius r to the angle 2 atan(2 r T), T = tan(fov / 4). At
        // 360 degrees T is infinite and the lens's edge lies at infinity; short of it T is about
        // 229 / (360 - fov). The fov in radians is a float: one float step of it changes T by
        // about 1.2e-7 T of itself, and ray angles by up to as much. Below 3e-5 rad at 359
        // degrees; 40 % at 359.9999, where a last-bit difference would part images.
        if (projection == kStereographic && fov_degrees > kWidestStereographicFov)
            throw std::invalid_argument("set_sensor: fov must lie in (0, 359] degrees for a stereographic fisheye "
                                        "(projection_type 3), got " + number_text(fov_degrees));
    } else if (type != kOrthographic && !(fov_degrees > 0.0f && fov_degrees < 180.0f)) {
        throw std::invalid_argument(std::string("set_sensor: fov must lie in (0, 180) degrees for a ") +
                                    (type == kPerspective ? "perspective" : "pushbroom") + " sensor, got " +
                                    number_text(fov_degrees));
    }
    for (int k = 0; k < 16; ++k)
        if (!std::isfinite(sensor.camera_to_world[k]))
            throw std::invalid_argument(std::string("set_sensor: ") + matrix_name +
                                        " must be finite, but element " + std::to_string(k) + " is " +
                                        number_text(sensor.camera_to_world[k]));
}

// Thermal wavelengths are in nanometres, one per band; a zero, negative or non-finite one has no
// black-body radiance, and its band would render as zeros or NaN.
inline void check_thermal_wavelengths(const std::vector<float>& wavelengths) {
    for (std::size_t k = 0; k < wavelengths.size(); ++k)
        if (!(std::isfinite(wavelengths[k]) && wavelengths[k] > 0.0f))
            throw std::invalid_argument("set_thermal_mode: wavelengths[" + std::to_string(k) +
                                        "] must be finite and above 0 (nm), got " + number_text(wavelengths[k]));
}

// -1 asks for no terrain tally; any other id must name an instance, or the tally stays zero.
// `lead` starts the message where a backend has its own words for the fault.
inline void check_terrain_instance(int terrain_instance_id, std::int64_t instance_count,
                                   const std::string& lead = "") {
    if (terrain_instance_id < -1 || terrain_instance_id >= instance_count)
        throw std::invalid_argument(lead + "terrain_instance_id " + std::to_string(terrain_instance_id) +
                                    " is outside [-1, " + std::to_string(instance_count) +
                                    "): -1 for none, or the id of one of the scene's instances");
}

} // namespace dorv::backend
