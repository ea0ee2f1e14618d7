#include "cpu/render_backward.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/optics.h"
#include "common/spectral.h"
#include "cpu/depth_override.h"
#include "cpu/entry_check.h"
#include "cpu/run_clock.h"
#include "cpu/workers.h"

namespace dorv::embree {
namespace {

using optics::Pcg32;
using optics::PeriodicTile;

constexpr float kRayTMin = 1e-4f;
constexpr float kRayTMax = 1e30f;
constexpr float kSunDiscCosine = 0.999989f;
constexpr double kSunDiscSolidAngle = 6.794e-05;   // sr
constexpr double kPlanckC1 = 1.1910429723971884e-16; // 2hc^2, W m^2 / sr
constexpr double kPlanckC2 = 0.014387768775039337;   // hc/k, m K
constexpr double kThroughputFloor = 1e-6;
constexpr float kRouletteCeiling = 0.95f;

enum SensorType : int { kOrthographic = 0, kPerspective = 1, kPushbroom = 3, kFisheye = 4 };
enum FisheyeProjection : int { kEquisolid = 0, kEquidistant = 1, kFisheyeOrthographic = 2 };

// Everything a path reads, taken from the scene once per render so that the inner loop
// touches plain values and pointers only.
struct ImageScene {
    const EmbreeSceneManager* scene = nullptr;
    const float* params = nullptr;
    const MaterialData* materials = nullptr;
    std::size_t material_count = 0;
    int n_bands = 1;
    int max_depth = 0;
    int rr_depth = 0;

    SensorData sensor{};
    bool terrain_following = false;
    float perspective_tan = 0.0f; // tan(fov / 2)
    float aspect = 1.0f;          // width / height

    float3 sun = {0.0f, 0.0f, 0.0f}; // toward the sun, as stored
    std::int32_t sun_offset = 0;
    std::int32_t sky_offset = -1;
    std::int32_t directional_sky_offset = -1;
    std::int32_t hw_sky_offset = -1;
    float3 hw_sun = {0.0f, 0.0f, 1.0f};

    PeriodicTile tile{};
    float max_height = 0.0f;

    bool thermal = false;
    std::vector<double> wavelength_m;  // per band
    std::vector<double> wavelength_m5; // per band, lambda^5
    const float* temperatures = nullptr; // per primitive, or null when the array does not match
    bool sif_only = false;
    const float* sif = nullptr; // [band][primitive], or null when it does not apply
    std::int64_t n_primitives = 0;

    bool sun_lit() const { return !thermal && !sif_only; }
};

ImageScene snapshot(const EmbreeSceneManager& scene, int max_depth, int rr_depth) {
    ImageScene s;
    s.scene = &scene;
    s.params = scene.spectral_params().data();
    s.materials = scene.materials().data();
    s.material_count = scene.materials().size();
    s.n_bands = scene.num_bands();
    s.max_depth = max_depth;
    s.rr_depth = rr_depth;

    s.sensor = scene.sensor();
    s.terrain_following = scene.terrain_following();
    s.perspective_tan = std::tan(s.sensor.fov / 2.0f);
    s.aspect = float(s.sensor.width) / float(s.sensor.height);

    s.sun = scene.emitter().direction;
    s.sun_offset = scene.emitter().spectral_offset;
    s.sky_offset = scene.sky_offset();
    s.directional_sky_offset = scene.directional_sky_offset();
    s.hw_sky_offset = scene.hw_sky_offset();
    s.hw_sun = scene.hw_sun_direction();

    s.tile = {scene.repetition_count(), scene.scene_x_size(), scene.scene_y_size()};
    s.max_height = scene.max_height();

    s.n_primitives = scene.n_primitives();
    s.thermal = scene.thermal_mode();
    if (s.thermal) {
        for (int b = 0; b < s.n_bands; ++b) {
            const double lambda = double(scene.thermal_wavelengths()[std::size_t(b)]) * 1e-9;
            s.wavelength_m.push_back(lambda);
            s.wavelength_m5.push_back(lambda * lambda * lambda * lambda * lambda);
        }
    }
    if (std::int64_t(scene.primitive_temperatures().size()) == s.n_primitives)
        s.temperatures = scene.primitive_temperatures().data();
    s.sif_only = scene.sif_only_mode();
    const auto& sif = scene.primitive_sif_spectra();
    if (s.sif_only && !sif.empty() && scene.sif_band_count() == s.n_bands &&
        std::int64_t(sif.size()) == std::int64_t(s.n_bands) * s.n_primitives)
        s.sif = sif.data();
    return s;
}

// Per-worker state kept across all samples of a pass: the per-band path vectors, the pixel
// sums and the query count.
struct PathScratch {
    explicit PathScratch(int n_bands)
        : throughput(std::size_t(n_bands)), radiance(std::size_t(n_bands)), pixel_sum(std::size_t(n_bands)) {}
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> pixel_sum;
    std::uint64_t rays_traced = 0;
};

// Counted wrappers of the two scene queries.
backend::HitRecord closest_hit(const ImageScene& s, PathScratch& scratch, float3 origin, float3 direction) {
    ++scratch.rays_traced;
    return s.scene->trace_ray(origin, direction, kRayTMin, kRayTMax);
}

bool sun_hidden(const ImageScene& s, PathScratch& scratch, float3 position, float3 geometric_normal) {
    const float3 lift = dot(geometric_normal, s.sun) < 0.0f ? -geometric_normal : geometric_normal;
    auto occluded = [&](float3 origin, float3 direction, float, float t_max) {
        ++scratch.rays_traced;
        return s.scene->trace_shadow(origin, direction, t_max);
    };
    return optics::sun_occluded_periodic(occluded, s.tile, optics::offset_ray_origin(position, lift), s.sun);
}

// ---------------------------------------------------------------------------------------
// Camera rays. The camera looks along its own -z axis; camera_to_world is row-major 4x4.

float3 map_point(const float* m, float3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

float3 map_direction(const float* m, float3 d) {
    return {m[0] * d.x + m[1] * d.y + m[2] * d.z, m[4] * d.x + m[5] * d.y + m[6] * d.z,
            m[8] * d.x + m[9] * d.y + m[10] * d.z};
}

// Off-axis angle of the fisheye sample at image radius r, or false when it lies outside the
// lens's field.
bool fisheye_angle(int projection, float r, float half_fov, float& theta) {
    switch (projection) {
    case kEquisolid: {
        const float s = 2.0f * r * std::sin(half_fov / 2.0f);
        if (s > 1.0f) return false;
        theta = 2.0f * std::asin(s);
        break;
    }
    case kEquidistant:
        theta = 2.0f * r * half_fov;
        break;
    case kFisheyeOrthographic: {
        const float s = 2.0f * r * std::sin(half_fov);
        if (s > 1.0f) return false;
        theta = std::asin(s);
        break;
    }
    default: // stereographic
        theta = 2.0f * std::atan(2.0f * r * std::tan(half_fov / 2.0f));
    }
    return !(theta > half_fov);
}

// Ray of image position (u, v) in [-0.5, 0.5); false when the sample sees nothing.
bool camera_ray(const ImageScene& s, float u, float v, float3& origin, float3& direction) {
    const SensorData& c = s.sensor;
    const float* m = c.camera_to_world;
    const float3 position{m[3], m[7], m[11]};
    float3 local;
    switch (c.type) {
    case kOrthographic:
        origin = map_point(m, {u * c.ortho_width, v * c.ortho_height, 0.0f});
        local = {0.0f, 0.0f, -1.0f};
        break;
    case kPerspective:
        origin = position;
        local = normalize(float3{2.0f * u * s.perspective_tan * s.aspect, 2.0f * v * s.perspective_tan, -1.0f});
        break;
    case kPushbroom:
        origin = map_point(m, {0.0f, v * c.ortho_height, 0.0f});
        local = normalize(float3{std::tan(u * c.fov), 0.0f, -1.0f});
        break;
    case kFisheye: {
        float theta = 0.0f;
        if (!fisheye_angle(c.projection_type, std::sqrt(u * u + v * v), c.fov / 2.0f, theta))
            return false;
        const float phi = std::atan2(v, u);
        origin = position;
        local = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), -std::cos(theta)};
        break;
    }
    default: // no camera model: a nadir ray in world space
        origin = {0.0f, 0.0f, 100.0f};
        direction = {0.0f, 0.0f, -1.0f};
        return true;
    }
    direction = normalize(map_direction(m, local));
    // A degenerate matrix leaves no direction (NaN fails the test too).
    return dot(direction, direction) >= 0.5f;
}

// Moves an orthographic ray so that it ends on the surface point above where it crosses
// z = 0: the image then follows the terrain instead of a fixed plane.
void follow_terrain(const ImageScene& s, PathScratch& scratch, float3& origin, float3 direction) {
    if (!(std::fabs(direction.z) > 1e-8f)) return; // parallel to the ground: no crossing to follow
    const float x0 = origin.x - origin.z * direction.x / direction.z;
    const float y0 = origin.y - origin.z * direction.y / direction.z;
    const backend::HitRecord ground = closest_hit(s, scratch, {x0, y0, origin.z}, {0.0f, 0.0f, -1.0f});
    if (!ground.hit) return;
    origin = float3{x0, y0, origin.z - ground.t} - 100000.0f * direction;
}

// Shifts a camera ray by whole tile periods so that it meets the scene inside the tile,
// and advances it to the tile's side walls when it starts outside them.
void enter_tile(const ImageScene& s, float3& origin, float3 direction) {
    const PeriodicTile& tile = s.tile;
    float3 reference = origin;
    if (origin.z > s.max_height && direction.z < -1e-8f)
        reference = origin + ((s.max_height - origin.z) / direction.z) * direction;

    auto shift = [](float ref, float size) {
        if (ref > size) return -std::trunc(ref / size) * size;
        if (ref < 0.0f) return std::trunc((size - ref) / size) * size;
        return 0.0f;
    };
    origin.x += shift(reference.x, tile.size_x);
    origin.y += shift(reference.y, tile.size_y);

    bool entered = false;
    float advance = 0.0f;
    auto entry = [&](float o, float d, float size) {
        float wall;
        if (o < 0.0f && d > 1e-8f) wall = 0.0f;
        else if (o > size && d < -1e-8f) wall = size;
        else return;
        const float t = (wall - o) / d;
        if (t > 0.0f) {
            advance = entered ? std::max(advance, t) : t;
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

// ---------------------------------------------------------------------------------------
// Light gathered along a path.

// Spectral radiance of a black body, W m^-2 sr^-1 nm^-1; 0 where exp would overflow.
double planck_radiance(const ImageScene& s, int band, double temperature) {
    const double x = kPlanckC2 / (s.wavelength_m[std::size_t(band)] * temperature);
    if (x > 500.0) return 0.0;
    return kPlanckC1 / (s.wavelength_m5[std::size_t(band)] * (std::exp(x) - 1.0)) * 1e-9;
}

// Temperature of the hit: per-primitive when given, else sunlit or shaded, else the
// material's own; 0 means no emission.
float surface_temperature(const ImageScene& s, PathScratch& scratch, const backend::HitRecord& hit,
                          const MaterialData& material) {
    if (hit.global_primitive_id >= 0 && s.temperatures != nullptr && hit.global_primitive_id < s.n_primitives)
        return s.temperatures[hit.global_primitive_id];
    const float sunlit = material.scalar_params[3];
    const float shaded = material.scalar_params[4];
    if (sunlit > 0.0f && shaded > 0.0f)
        return sun_hidden(s, scratch, hit.position, hit.geometric_normal) ? shaded : sunlit;
    return material.scalar_params[2];
}

void add_emission(const ImageScene& s, PathScratch& scratch, const backend::HitRecord& hit,
                  const MaterialData& material) {
    const auto& beta = scratch.throughput;
    auto& radiance = scratch.radiance;
    const std::int64_t g = hit.global_primitive_id;
    if (s.sif != nullptr && g >= 0 && g < s.n_primitives) {
        for (int b = 0; b < s.n_bands; ++b)
            radiance[std::size_t(b)] += beta[std::size_t(b)] * s.sif[std::int64_t(b) * s.n_primitives + g];
    }
    if (!s.thermal) return;
    const float temperature = surface_temperature(s, scratch, hit, material);
    if (!(temperature > 0.0f)) return;
    for (int b = 0; b < s.n_bands; ++b) {
        const float emissivity = s.params[spectral::material_index(material.spectral_offset, 0, s.n_bands, b)];
        const float emitted = float(planck_radiance(s, b, temperature)) * emissivity;
        radiance[std::size_t(b)] += beta[std::size_t(b)] * emitted;
    }
}

void add_sun(const ImageScene& s, PathScratch& scratch, const backend::HitRecord& hit, const MaterialData& material,
             const optics::ShadingFrame& frame, float3 wo) {
    const float cos_sun = dot(hit.normal, s.sun);
    const bool transmits = material.type == MaterialType::DiffuseTransmitting;
    if (!(cos_sun > 0.0f || transmits) || cos_sun == 0.0f) return;
    if (sun_hidden(s, scratch, hit.position, hit.geometric_normal)) return;
    const float3 sun_local = optics::to_local(frame, s.sun);
    const double cos_abs = std::fabs(cos_sun);
    for (int b = 0; b < s.n_bands; ++b) {
        const float f = optics::eval_bsdf(material.type, material.spectral_offset, b, wo, sun_local, s.params,
                                          s.n_bands, hit.is_back_face, false);
        const float irradiance = s.params[spectral::band_index(s.sun_offset, b)];
        scratch.radiance[std::size_t(b)] += scratch.throughput[std::size_t(b)] * f * irradiance * cos_abs;
    }
}

// A path that leaves the scene: the sun disc for a camera ray, else the first sky that is on.
void add_escape(const ImageScene& s, PathScratch& scratch, float3 direction, int depth) {
    auto& radiance = scratch.radiance;
    const auto& beta = scratch.throughput;
    if (depth == 0 && !s.thermal && dot(direction, s.sun) >= kSunDiscCosine) {
        if (s.sif_only) return;
        for (int b = 0; b < s.n_bands; ++b)
            radiance[std::size_t(b)] +=
                beta[std::size_t(b)] * s.params[spectral::band_index(s.sun_offset, b)] / kSunDiscSolidAngle;
        return;
    }
    if (s.sif_only) return;
    for (int b = 0; b < s.n_bands; ++b) {
        float sky;
        if (s.directional_sky_offset >= 0)
            sky = optics::eval_directional_sky(s.params, s.directional_sky_offset, direction, b);
        else if (s.hw_sky_offset >= 0)
            sky = optics::eval_hw_sky(s.params, s.hw_sky_offset, direction, b, s.hw_sun);
        else if (s.sky_offset >= 0)
            sky = s.params[spectral::band_index(s.sky_offset, b)];
        else
            return;
        radiance[std::size_t(b)] += beta[std::size_t(b)] * sky;
    }
}

// Samples the next direction; updates the throughput (with Russian roulette from rr_depth on)
// and returns false when the path ends.
bool scatter(const ImageScene& s, PathScratch& scratch, Pcg32& rng, const backend::HitRecord& hit,
             const MaterialData& material, const optics::ShadingFrame& frame, float3 wo, int depth,
             float3& direction) {
    float u[3];
    u[2] = optics::pcg32_next_float(rng);
    u[1] = optics::pcg32_next_float(rng);
    u[0] = optics::pcg32_next_float(rng);
    float3 wi;
    float pdf = 0.0f;
    optics::sample_bsdf(material, u, wi, pdf);
    if (!(pdf >= 1e-8f) || wi.z == 0.0f) return false;

    auto& beta = scratch.throughput;
    double largest = 0.0;
    for (int b = 0; b < s.n_bands; ++b) {
        const float f = optics::eval_bsdf(material.type, material.spectral_offset, b, wo, wi, s.params, s.n_bands,
                                          hit.is_back_face, s.thermal);
        beta[std::size_t(b)] = beta[std::size_t(b)] * f * std::fabs(double(wi.z)) / pdf;
        largest = std::max(largest, beta[std::size_t(b)]);
    }
    if (!(largest > kThroughputFloor)) return false;

    if (depth >= s.rr_depth) {
        const float survive = at_most(at_least(float(largest), 0.0f), kRouletteCeiling);
        if (optics::pcg32_next_float(rng) >= survive) return false;
        for (double& value : beta) value /= survive;
    }
    direction = normalize(optics::to_world(frame, wi));
    return true;
}

// ---------------------------------------------------------------------------------------
// One sample of one pixel.

// Traces the path of pixel (x, y) in sample pass `pass` and adds its radiance to pixel_sum.
void trace_backward_pixel(const ImageScene& s, PathScratch& scratch, int x, int y, int pass, double* pixel_sum) {
    const std::int64_t pixel = std::int64_t(y) * s.sensor.width + x;
    Pcg32 rng = optics::pcg32_seed(std::uint64_t(pass) * 1000003u + std::uint64_t(pixel),
                                   std::uint64_t(pass) * 7919u + 1u);
    const float u = (float(x) + optics::pcg32_next_float(rng)) / float(s.sensor.width) - 0.5f;
    const float v = (float(y) + optics::pcg32_next_float(rng)) / float(s.sensor.height) - 0.5f;

    float3 origin;
    float3 direction;
    if (!camera_ray(s, u, v, origin, direction)) return;
    if (s.sensor.type == kOrthographic && s.terrain_following) follow_terrain(s, scratch, origin, direction);
    if (optics::tile_is_periodic(s.tile)) enter_tile(s, origin, direction);

    std::fill(scratch.throughput.begin(), scratch.throughput.end(), 1.0);
    std::fill(scratch.radiance.begin(), scratch.radiance.end(), 0.0);
    int reentries = 0;
    for (int depth = 0; depth < s.max_depth;) {
        const backend::HitRecord hit = closest_hit(s, scratch, origin, direction);
        if (!hit.hit) {
            float wall_distance = 0.0f;
            if (reentries < s.tile.repetitions && optics::tile_is_periodic(s.tile) &&
                optics::cross_tile_wall(s.tile, origin, direction, wall_distance)) {
                ++reentries;
                continue;
            }
            add_escape(s, scratch, direction, depth);
            break;
        }
        if (hit.material_id < 0 || std::size_t(hit.material_id) >= s.material_count) break;
        const MaterialData& material = s.materials[hit.material_id];
        const optics::ShadingFrame frame = optics::local_frame(hit.normal);
        const float3 wo = optics::to_local(frame, -direction);

        add_emission(s, scratch, hit, material);
        if (s.sun_lit()) add_sun(s, scratch, hit, material, frame, wo);
        if (!scatter(s, scratch, rng, hit, material, frame, wo, depth, direction)) break;
        const float3 lift = dot(hit.geometric_normal, direction) < 0.0f ? -hit.geometric_normal
                                                                                 : hit.geometric_normal;
        origin = optics::offset_ray_origin(hit.position, lift);
        ++depth;
    }
    for (int b = 0; b < s.n_bands; ++b) pixel_sum[b] += scratch.radiance[std::size_t(b)];
}

// ---------------------------------------------------------------------------------------
// Rendering: the image is handed out in runs of consecutive pixels from an atomic counter.
// A worker traces the passes of a phase pixel by pixel, in pass order, so each pixel's sum
// is formed in the same order whatever the thread count or the grouping of passes.

struct ImageWork {
    std::int64_t pixels = 0;
    std::int64_t chunk = 1; // pixels per work item
    std::int64_t items = 0;
};

// Many more items than workers keeps every core busy to the end of a phase; small images
// are cut down to single pixels.
ImageWork plan_work(std::int64_t pixels, int workers) {
    constexpr std::int64_t kItemsPerWorker = 16;
    constexpr std::int64_t kLargestChunk = 256;
    ImageWork work;
    work.pixels = pixels;
    work.chunk = std::clamp<std::int64_t>(pixels / (std::int64_t(workers) * kItemsPerWorker), 1, kLargestChunk);
    work.items = (pixels + work.chunk - 1) / work.chunk;
    return work;
}

std::size_t image_elements(int width, int height, int bands) {
    const auto pixels = std::uint64_t(width) * std::uint64_t(height);
    const std::uint64_t limit = std::vector<double>().max_size();
    if (pixels > limit / std::uint64_t(bands))
        throw std::length_error("cannot create std::vector larger than max_size()");
    return std::size_t(pixels * std::uint64_t(bands));
}

void check_arguments(const SensorData& sensor, int spp) {
    if (sensor.width < 1 || sensor.height < 1)
        throw std::invalid_argument("sensor width and height must be at least 1, got " +
                                    std::to_string(sensor.width) + " x " + std::to_string(sensor.height) +
                                    " (set_sensor)");
    if (spp < 0)
        throw std::invalid_argument("spp must be at least 0, got " + std::to_string(spp));
}

} // namespace

backend::ImageResult render_backward(const EmbreeSceneManager& scene, int spp, int max_depth, int rr_depth,
                                     int threads, const ProgressCallback& progress, BackwardStats* stats) {
    check_simulation_entry(scene, scene.num_bands());
    check_arguments(scene.sensor(), spp);
    // Held for the whole run: a progress callback that tries to change the scene is refused.
    const auto query = scene.begin_query("render_backward");
    max_depth = apply_max_depth_override(max_depth, "bwd");

    const ImageScene s = snapshot(scene, max_depth, rr_depth);
    const int width = s.sensor.width;
    const int height = s.sensor.height;
    const int bands = s.n_bands;
    backend::ImageResult result;
    result.image.assign(image_elements(width, height, bands), 0.0f);
    result.width = width;
    result.height = height;
    result.bands = bands;
    if (spp == 0) return result;

    const RunClock clock;
    const ImageWork work = plan_work(std::int64_t(width) * height, resolve_thread_count(threads));
    const int workers = int(std::min<std::int64_t>(resolve_thread_count(threads), work.items));
    // With progress reports every pass is its own phase and the sums live in doubles across
    // phases; without them one phase covers every pass and each pixel is finished at once.
    const bool per_pass = bool(progress);
    std::vector<double> accumulators(per_pass ? result.image.size() : 0, 0.0);
    std::vector<std::uint64_t> rays(std::size_t(workers), 0);
    const double inv_spp = 1.0 / spp;

    auto run_phase = [&](int first_pass, int end_pass) {
        std::atomic<std::int64_t> next_item{0};
        run_workers(workers, [&](int worker) {
            PathScratch scratch(bands);
            for (std::int64_t item = next_item.fetch_add(1); item < work.items; item = next_item.fetch_add(1)) {
                const std::int64_t end = std::min(work.pixels, (item + 1) * work.chunk);
                for (std::int64_t pixel = item * work.chunk; pixel < end; ++pixel) {
                    const int x = int(pixel % width);
                    const int y = int(pixel / width);
                    double* sum = per_pass ? &accumulators[std::size_t(pixel * bands)] : scratch.pixel_sum.data();
                    if (!per_pass) std::fill(scratch.pixel_sum.begin(), scratch.pixel_sum.end(), 0.0);
                    for (int pass = first_pass; pass < end_pass; ++pass)
                        trace_backward_pixel(s, scratch, x, y, pass, sum);
                    if (!per_pass)
                        for (int b = 0; b < bands; ++b)
                            result.image[std::size_t(pixel * bands + b)] = float(sum[b] * inv_spp);
                }
            }
            rays[std::size_t(worker)] += scratch.rays_traced;
        });
    };

    if (per_pass) {
        for (int pass = 0; pass < spp; ++pass) {
            run_phase(pass, pass + 1);
            progress(long(pass) + 1, long(spp), clock.elapsed_ms());
        }
        for (std::size_t i = 0; i < accumulators.size(); ++i) result.image[i] = float(accumulators[i] * inv_spp);
    } else {
        run_phase(0, spp);
    }
    if (stats != nullptr) {
        stats->rays_traced = 0;
        for (std::uint64_t count : rays) stats->rays_traced += count;
    }
    return result;
}

} // namespace dorv::embree
