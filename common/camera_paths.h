#pragma once
// The pieces of a backward camera path that every backend's renderer shares: the camera models,
// where a path starts (its generator, terrain following, entry into the periodic tile), the sun
// disc, black-body emission and the path's termination rules.
#include <cmath>
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/scene_types.h"
#include "common/terrain_following.h"
#include "common/vec_math.h"

namespace dorv::optics {

inline constexpr float kSunDiscCosine = 0.999989f;
inline constexpr double kSunDiscSolidAngle = 6.794e-05;   // sr
inline constexpr double kPlanckC1 = 1.1910429723971884e-16; // 2hc^2, W m^2 / sr
inline constexpr double kPlanckC2 = 0.014387768775039337;   // hc/k, m K
inline constexpr double kThroughputFloor = 1e-6;
inline constexpr float kRouletteCeiling = 0.95f;

enum SensorType : int { kOrthographic = 0, kPerspective = 1, kPushbroom = 3, kFisheye = 4 };
enum FisheyeProjection : int { kEquisolid = 0, kEquidistant = 1, kFisheyeOrthographic = 2 };

// The generator of the path of `pixel` (row-major index) in sample pass `pass`.
DORV_HD inline Pcg32 camera_path_rng(int pass, std::int64_t pixel) {
    return pcg32_seed(std::uint64_t(pass) * 1000003u + std::uint64_t(pixel), std::uint64_t(pass) * 7919u + 1u);
}

// The sensor with what every camera ray of a render reuses.
struct CameraModel {
    SensorData sensor{};
    float perspective_tan = 0.0f; // tan(fov / 2)
    float width = 1.0f;           // the sensor's pixel counts, as floats
    float height = 1.0f;
};

DORV_HD inline CameraModel camera_model(const SensorData& sensor) {
    CameraModel camera;
    camera.sensor = sensor;
    camera.perspective_tan = tanf(sensor.fov / 2.0f);
    camera.width = float(sensor.width);
    camera.height = float(sensor.height);
    return camera;
}

// Off-axis angle of the fisheye sample at image radius r, or false when it lies outside the
// lens's field.
DORV_HD inline bool fisheye_angle(int projection, float r, float half_fov, float& theta) {
    switch (projection) {
    case kEquisolid: {
        const float s = 2.0f * r * sinf(half_fov / 2.0f);
        if (s > 1.0f) return false;
        theta = 2.0f * asinf(s);
        break;
    }
    case kEquidistant:
        theta = 2.0f * r * half_fov;
        break;
    case kFisheyeOrthographic: {
        const float s = 2.0f * r * sinf(half_fov);
        if (s > 1.0f) return false;
        theta = asinf(s);
        break;
    }
    default: // stereographic
        theta = 2.0f * atanf(2.0f * r * tanf(half_fov / 2.0f));
    }
    return !(theta > half_fov);
}

// Ray of image position (u, v) in [-0.5, 0.5); false when the sample sees nothing. The camera
// looks along its own -z axis; camera_to_world is row-major 4x4.
DORV_HD inline bool camera_ray(const CameraModel& camera, float u, float v, float3& origin, float3& direction) {
    const SensorData& c = camera.sensor;
    const float* m = c.camera_to_world;
    const float3 position{m[3], m[7], m[11]};
    float3 local;
    switch (c.type) {
    case kOrthographic:
        origin = transform_point(m, {u * c.ortho_width, v * c.ortho_height, 0.0f});
        local = {0.0f, 0.0f, -1.0f};
        break;
    case kPerspective:
        origin = position;
        local = normalize(float3{2.0f * u * camera.perspective_tan * camera.width / camera.height,
                                 2.0f * v * camera.perspective_tan, -1.0f});
        break;
    case kPushbroom:
        origin = transform_point(m, {0.0f, v * c.ortho_height, 0.0f});
        local = normalize(float3{tanf(u * c.fov), 0.0f, -1.0f});
        break;
    case kFisheye: {
        float theta = 0.0f;
        if (!fisheye_angle(c.projection_type, sqrtf(u * u + v * v), c.fov / 2.0f, theta)) return false;
        const float phi = atan2f(v, u);
        origin = position;
        local = {sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), -cosf(theta)};
        break;
    }
    default: // no camera model: a nadir ray in world space
        origin = {0.0f, 0.0f, 100.0f};
        direction = {0.0f, 0.0f, -1.0f};
        return true;
    }
    direction = normalize(transform_direction(m, local));
    // A degenerate matrix leaves no direction (NaN fails the test too).
    return dot(direction, direction) >= 0.5f;
}

// Moves an orthographic ray so that it ends on the surface point above where it crosses
// z = 0: the image then follows the terrain instead of a fixed plane. ground_distance(point,
// t) traces straight down from point and gives the distance to the first surface, false when
// there is none; top is the highest anything can be hit.
template <class GroundDistance>
DORV_HD void follow_terrain(const GroundDistance& ground_distance, float top, float3& origin, float3 direction) {
    if (!(fabsf(direction.z) > 1e-8f)) return; // parallel to the ground: no crossing to follow
    const float x0 = origin.x - origin.z * direction.x / direction.z;
    const float y0 = origin.y - origin.z * direction.y / direction.z;
    float t = 0.0f;
    if (!ground_distance(float3{x0, y0, origin.z}, t)) return;
    origin = terrain_following_origin({x0, y0, origin.z - t}, direction, top);
}

// Shifts a camera ray by whole tile periods so that it meets the scene inside the tile, and
// advances it to the tile's side walls when it starts outside them. max_height is the top of
// the scene box.
DORV_HD inline void enter_tile(const PeriodicTile& tile, float max_height, float3& origin, float3 direction) {
    float3 reference = origin;
    if (origin.z > max_height && direction.z < -kParallel)
        reference = origin + ((max_height - origin.z) / direction.z) * direction;

    origin.x += wrap_into_tile(reference.x, tile.size_x) - reference.x;
    origin.y += wrap_into_tile(reference.y, tile.size_y) - reference.y;

    bool entered = false;
    float advance = 0.0f;
    auto entry = [&](float o, float d, float size) {
        float wall;
        if (o < 0.0f && d > kParallel) wall = 0.0f;
        else if (o > size && d < -kParallel) wall = size;
        else return;
        const float t = (wall - o) / d;
        if (t > 0.0f) {
            advance = entered ? (advance < t ? t : advance) : t;
            entered = true;
        }
    };
    entry(origin.x, direction.x, tile.size_x);
    entry(origin.y, direction.y, tile.size_y);
    if (!entered) return;
    origin = origin + advance * direction;
    origin.x = clamp_to(origin.x, 0.001f, tile.size_x - 0.001f);
    origin.y = clamp_to(origin.y, 0.001f, tile.size_y - 0.001f);
}

// Spectral radiance of a black body, W m^-2 sr^-1 nm^-1, at wavelength lambda (metres; lambda5
// its fifth power); 0 where exp would overflow.
DORV_HD inline double planck_radiance(double lambda, double lambda5, double temperature) {
    const double x = kPlanckC2 / (lambda * temperature);
    if (x > 500.0) return 0.0;
    return kPlanckC1 / (lambda5 * (exp(x) - 1.0)) * 1e-9;
}

// Whether a material gives its surfaces a temperature: a sunlit and a shaded one, or a single one.
DORV_HD inline bool material_has_temperature(const MaterialData& material) {
    return (material.scalar_params[3] > 0.0f && material.scalar_params[4] > 0.0f) || material.scalar_params[2] > 0.0f;
}

// The temperature of a surface point, wherever the system makes it emit (camera images, the
// longwave energy balance): the primitive's own when the scene has per-primitive temperatures,
// else the material's sunlit or shaded one, as sun_hidden() (asked only then) says, else the
// material's single one. 0 or below means no emission.
template <class SunHidden>
DORV_HD inline float surface_temperature(const float* primitive_temperatures, std::int64_t primitive,
                                         std::int64_t n_primitives, const MaterialData& material,
                                         SunHidden&& sun_hidden) {
    if (primitive_temperatures != nullptr && primitive >= 0 && primitive < n_primitives)
        return primitive_temperatures[primitive];
    const float sunlit = material.scalar_params[3];
    const float shaded = material.scalar_params[4];
    if (sunlit > 0.0f && shaded > 0.0f) return sun_hidden() ? shaded : sunlit;
    return material.scalar_params[2];
}

// Whether the sun's light at a hit needs its shadow test: the sun lights the side seen, or
// the material transmits.
DORV_HD inline bool sun_test_needed(float3 normal, float3 sun, MaterialType type) {
    const float cos_sun = dot(normal, sun);
    return (cos_sun > 0.0f || type == MaterialType::DiffuseTransmitting) && cos_sun != 0.0f;
}

// The next direction of a camera path in the material's local frame: three draws of its
// generator, in the order every backend takes them, sampled by the material. False when the
// sample cannot carry the path on.
DORV_HD inline bool sample_path_direction(const MaterialData& material, Pcg32& rng, float3& wi, float& pdf) {
    float u[3];
    u[2] = pcg32_next_float(rng);
    u[1] = pcg32_next_float(rng);
    u[0] = pcg32_next_float(rng);
    pdf = 0.0f;
    sample_bsdf(material, u, wi, pdf);
    return pdf >= 1e-8f && wi.z != 0.0f;
}

} // namespace dorv::optics
