#pragma once
// A backward camera path, as every backend's renderer follows it: the camera models, where a
// path starts (its generator, terrain following, entry into the periodic tile), and its step
// from one query's answer to the next query, with the sun disc, the sky, sunlight by next-event
// estimation, scattering and the termination rules. Each backend passes its own way of tracing,
// its storage for the band values, and what it alone knows of a hit (emission, the sun test) as
// hooks.
#include <cmath>
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/rpv_albedo.h"
#include "common/scene_types.h"
#include "common/sky.h"
#include "common/spectral.h"
#include "common/surface_frame.h"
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
enum FisheyeProjection : int { kEquisolid = 0, kEquidistant = 1, kFisheyeOrthographic = 2, kStereographic = 3 };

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
// its fifth power); 0 where exp would overflow. expm1, since exp(x) - 1 loses its digits for a
// hot surface's small x and reaches 0 (an infinite radiance) below x = 1e-16.
DORV_HD inline double planck_radiance(double lambda, double lambda5, double temperature) {
    const double x = kPlanckC2 / (lambda * temperature);
    if (x > 500.0) return 0.0;
    return kPlanckC1 / (lambda5 * expm1(x)) * 1e-9;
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
    return (cos_sun > 0.0f || transmits(type)) && cos_sun != 0.0f;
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

// What a camera path reads of the scene.
struct CameraScene {
    const float* params = nullptr;
    int row_bands = 1; // the scene's band count, which addresses material rows
    int bands = 1;     // bands traced
    const MaterialData* materials = nullptr;
    std::int64_t material_count = 0;
    int max_depth = 0, rr_depth = 0;
    CameraModel camera{};
    bool terrain_following = false;
    float3 sun = {0.0f, 0.0f, 0.0f};       // toward the sun
    const float* sun_irradiance = nullptr; // per band; null without an emitter
    SkyLookup sky{};
    PeriodicTile tile{};
    float box_top = 0.0f;     // the scene box top, where camera rays enter the tile
    float top = 0.0f;         // the highest anything can be hit
    float bottom = -INFINITY; // and the lowest
    bool thermal = false, sif_only = false;
    const float* sif = nullptr;          // [band][primitive] fluorescence, when the run reads it
    const float* temperatures = nullptr; // per primitive, when the scene has them
    std::int64_t n_primitives = 0;
    photons::AlbedoTable rpv_albedo{};   // thermal images only: what the RPV materials reflect by cosine

    DORV_HD bool sun_lit() const { return !thermal && !sif_only && sun_irradiance != nullptr; }
    DORV_HD const MaterialData* material(std::int32_t id) const { // null ends the path unlit
        return materials != nullptr && id >= 0 && id < material_count ? &materials[id] : nullptr;
    }
};

// One path between its queries: its generator, where its next ray starts and goes, and its
// per-band throughput and radiance, in storage of the backend's choosing (Real is double on
// the CPU).
template <class Real>
struct CameraPath {
    Pcg32 rng;
    float3 origin{}, direction{};
    int depth = 0, reentries = 0; // reentries: tile walls crossed so far
    float height_carry = 0.0f;    // of the ray's walk through the tile walls (continue_missed_ray)
    float t_min = kRayTMin;  // of the next query: kReentryTMin through a tile wall
    Real* throughput = nullptr;
    Real* radiance = nullptr;
};

// What the step reads of a query's answer; the backends' hit records carry more.
struct CameraHit {
    bool hit;
    float3 position, normal, geometric_normal; // both normals face the arriving ray
    std::int32_t material_id;
    std::int64_t primitive; // global primitive id
    bool back_face;
    bool in_medium; // a leaf in a medium, not a surface: the next ray leaves from the point itself
};

// The start of the path of pixel (x, y) in sample pass `pass`, with a throughput of 1 and no
// radiance yet (ground_distance as follow_terrain's); false when the sample sees nothing.
template <class Real, class GroundDistance>
DORV_HD bool start_camera_path(const CameraScene& scene, const GroundDistance& ground_distance, int x, int y,
                               int pass, CameraPath<Real>& path) {
    for (int b = 0; b < scene.bands; ++b) {
        path.throughput[b] = Real(1);
        path.radiance[b] = Real(0);
    }
    path.depth = 0;
    path.reentries = 0;
    path.height_carry = 0.0f;
    path.t_min = kRayTMin;
    const CameraModel& camera = scene.camera;
    path.rng = camera_path_rng(pass, std::int64_t(y) * camera.sensor.width + x);
    const float u = (float(x) + pcg32_next_float(path.rng)) / camera.width - 0.5f;
    const float v = (float(y) + pcg32_next_float(path.rng)) / camera.height - 0.5f;
    if (!camera_ray(camera, u, v, path.origin, path.direction)) return false;
    // Above the box top and above whatever the queries can hit now, whichever is higher.
    if (camera.sensor.type == kOrthographic && scene.terrain_following)
        follow_terrain(ground_distance, scene.box_top > scene.top ? scene.box_top : scene.top, path.origin,
                       path.direction);
    if (tile_is_periodic(scene.tile)) enter_tile(scene.tile, scene.box_top, path.origin, path.direction);
    return true;
}

// The sun disc's radiance seen through throughput beta; single precision forms the disc's
// radiance in double first.
DORV_HD inline double sun_disc_radiance(double beta, float irradiance) { return beta * irradiance / kSunDiscSolidAngle; }
DORV_HD inline float sun_disc_radiance(float beta, float irradiance) {
    return beta * float(double(irradiance) / kSunDiscSolidAngle);
}

// A path that leaves the scene: the sun disc for a camera ray, else the first sky that is on.
template <class Real>
DORV_HD void add_escape(const CameraScene& scene, CameraPath<Real>& path) {
    if (scene.sif_only) return;
    const Real* beta = path.throughput;
    if (path.depth == 0 && !scene.thermal && scene.sun_irradiance != nullptr &&
        dot(path.direction, scene.sun) >= kSunDiscCosine) {
        for (int b = 0; b < scene.bands; ++b) path.radiance[b] += sun_disc_radiance(beta[b], scene.sun_irradiance[b]);
        return;
    }
    if (!scene.sky.any()) return;
    for (int b = 0; b < scene.bands; ++b) path.radiance[b] += beta[b] * sky_radiance(scene.sky, path.direction, b);
}

// The share of a black body's radiance that a surface emits in thermal mode in one band, toward
// a view at cosine mu on the side seen: all that it does not scatter in that direction
// (Kirchhoff). A Lambertian material's is its row 0 on both sides (what its sides reflect is the
// rest: lambertian_value); an RPV surface's is 1 less its directional albedo at mu, never below 0.
DORV_HD inline float thermal_emissivity(const CameraScene& scene, const MaterialData& material,
                                        std::int32_t material_id, int band, float mu) {
    if (material.type == MaterialType::RPV)
        return at_least(1.0f - photons::rpv_albedo(scene.rpv_albedo, material_id, band, mu), 0.0f);
    return scene.params[spectral::material_index(material.spectral_offset, 0, scene.row_bands, band)];
}

// What a surface hit emits toward the path: its primitive's fluorescence, and in thermal mode
// the black body at its temperature times its emissivity toward the path (thermal_emissivity).
// black_body(b, t) gives the radiance in band b at t > 0; sun_hidden() is the hit's sun test,
// asked only when the material's temperature depends on it.
template <class Real, class BlackBody, class SunHidden>
DORV_HD void add_surface_emission(const CameraScene& scene, CameraPath<Real>& path, const CameraHit& hit,
                                  const MaterialData& material, BlackBody&& black_body, SunHidden&& sun_hidden) {
    const Real* beta = path.throughput;
    Real* radiance = path.radiance;
    const std::int64_t g = hit.primitive;
    if (scene.sif != nullptr && g >= 0 && g < scene.n_primitives)
        for (int b = 0; b < scene.bands; ++b)
            radiance[b] += beta[b] * scene.sif[std::int64_t(b) * scene.n_primitives + g];
    if (!scene.thermal) return;
    const float temperature = surface_temperature(scene.temperatures, g, scene.n_primitives, material, sun_hidden);
    if (!(temperature > 0.0f)) return;
    const float mu = dot(hit.normal, -path.direction); // the normal faces the arriving path
    for (int b = 0; b < scene.bands; ++b)
        radiance[b] +=
            beta[b] * (black_body(b, temperature) * thermal_emissivity(scene, material, hit.material_id, b, mu));
}

// A step's hooks (Lights): emit(path, hit, material) adds what the hit emits toward the path;
// sun_hidden(hit, transmittance) is the hit's sun test, with the fraction media on the way let
// through (1 on entry); lobe(hit, material, wo_z, wi_z, thermal) gives eval_bsdf's values in
// every band for these directions (local z components) where the backend keeps them, else null.

// Sunlight scattered toward wo at a hit, by next-event estimation.
template <class Real, class Lights>
DORV_HD void add_sun(const CameraScene& scene, CameraPath<Real>& path, const CameraHit& hit,
                     const MaterialData& material, const ShadingFrame& frame, float3 wo, Lights& lights) {
    if (!sun_test_needed(hit.normal, scene.sun, material.type)) return;
    const float cos_sun = dot(hit.normal, scene.sun);
    float transmittance = 1.0f;
    if (lights.sun_hidden(hit, transmittance)) return;
    const float3 sun_local = to_local(frame, scene.sun);
    const Real weight = Real(fabsf(cos_sun)) * Real(transmittance);
    const Real* beta = path.throughput;
    Real* radiance = path.radiance;
    const float* f = lights.lobe(hit, material, wo.z, sun_local.z, false);
    if (f != nullptr) {
        for (int b = 0; b < scene.bands; ++b) radiance[b] += beta[b] * f[b] * scene.sun_irradiance[b] * weight;
        return;
    }
    for (int b = 0; b < scene.bands; ++b) {
        const float value = eval_bsdf(material.type, material.spectral_offset, b, wo, sun_local, scene.params,
                                      scene.row_bands, hit.back_face, false);
        radiance[b] += beta[b] * value * scene.sun_irradiance[b] * weight;
    }
}

// Samples the next direction; updates the throughput (with Russian roulette from rr_depth on)
// and returns false when the path ends.
template <class Real, class Lights>
DORV_HD bool scatter_camera_path(const CameraScene& scene, CameraPath<Real>& path, const CameraHit& hit,
                                 const MaterialData& material, const ShadingFrame& frame, float3 wo, Lights& lights) {
    float3 wi;
    float pdf;
    if (!sample_path_direction(material, path.rng, wi, pdf)) return false;

    Real* beta = path.throughput;
    const Real cos_wi = Real(fabsf(wi.z));
    // Held at kLargestPathWeight, so that rows reflecting without bound keep every pixel finite
    // however many bounces multiply them (a NaN stays NaN).
    const Real largest_weight = Real(kLargestPathWeight);
    const float* f = lights.lobe(hit, material, wo.z, wi.z, scene.thermal);
    // The kept lobe in a loop of its own, which the compiler vectorises.
    if (f != nullptr)
        for (int b = 0; b < scene.bands; ++b) {
            const Real weight = beta[b] * f[b] * cos_wi / pdf;
            beta[b] = largest_weight < weight ? largest_weight : weight;
        }
    else
        for (int b = 0; b < scene.bands; ++b) {
            const Real weight = beta[b] *
                                eval_bsdf(material.type, material.spectral_offset, b, wo, wi, scene.params,
                                          scene.row_bands, hit.back_face, scene.thermal) *
                                cos_wi / pdf;
            beta[b] = largest_weight < weight ? largest_weight : weight;
        }
    Real largest = Real(0);
    for (int b = 0; b < scene.bands; ++b) largest = beta[b] > largest ? beta[b] : largest;
    if (!(double(largest) > kThroughputFloor)) return false;

    if (path.depth >= scene.rr_depth) {
        const float survive = at_most(at_least(float(largest), 0.0f), kRouletteCeiling);
        if (pcg32_next_float(path.rng) >= survive) return false;
        for (int b = 0; b < scene.bands; ++b) beta[b] /= survive;
    }
    path.direction = normalize(to_world(frame, wi));
    return true;
}

// What became of a path at the end of its ray.
enum class CameraStep {
    Bounced,     // scattered on, below the depth limit: the next query leaves the hit
    CrossedWall, // missed inside a periodic tile: the next query goes on from the opposite wall
    Ended,
};

// The path meets the answer of its query: a miss crosses into the tile again (a ray above
// everything that can be hit and not descending escapes at once) or escapes; a hit adds the
// light emitted and the sunlight reflected toward the path, then scatters unless it is the
// path's last: nothing it would scatter into is ever traced.
template <class Real, class Lights>
DORV_HD CameraStep camera_path_step(const CameraScene& scene, CameraPath<Real>& path, const CameraHit& hit,
                                    Lights& lights) {
    path.t_min = kRayTMin;
    if (!hit.hit) {
        if (continue_missed_ray(scene.tile, {scene.bottom, scene.top}, path.origin, path.direction,
                                path.height_carry, path.reentries)) {
            path.t_min = kReentryTMin;
            return CameraStep::CrossedWall;
        }
        add_escape(scene, path);
        return CameraStep::Ended;
    }
    path.height_carry = 0.0f; // the ray ends here: the next starts on the hit
    const MaterialData* material = scene.material(hit.material_id);
    if (material == nullptr) return CameraStep::Ended;
    const ShadingFrame frame = local_frame(hit.normal);
    const float3 wo = to_local(frame, -path.direction);
    lights.emit(path, hit, *material);
    if (scene.sun_lit()) add_sun(scene, path, hit, *material, frame, wo, lights);
    if (path.depth + 1 >= scene.max_depth || !scatter_camera_path(scene, path, hit, *material, frame, wo, lights))
        return CameraStep::Ended;
    path.origin =
        hit.in_medium ? hit.position : offset_ray_origin_toward(hit.position, hit.geometric_normal, path.direction);
    if (hit.in_medium) path.t_min = 0.0f;
    ++path.depth;
    return CameraStep::Bounced;
}

// Follows a started path to its end, a query at a time: trace(path) answers the path's next
// query (from path.origin along path.direction, from path.t_min on) with a CameraHit.
template <class Real, class Trace, class Lights>
DORV_HD void trace_camera_path(const CameraScene& scene, CameraPath<Real>& path, Trace&& trace, Lights& lights) {
    while (path.depth < scene.max_depth)
        if (camera_path_step(scene, path, trace(path), lights) == CameraStep::Ended) return;
}

} // namespace dorv::optics
