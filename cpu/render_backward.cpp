#include "cpu/render_backward.h"

#include "common/memory_limit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/camera_paths.h"
#include "common/optics.h"
#include "common/spectral.h"
#include "cpu/depth_override.h"
#include "cpu/entry_check.h"
#include "cpu/parallel_chunks.h"
#include "cpu/run_clock.h"
#include "cpu/workers.h"

namespace dorv::embree {
namespace {

using optics::Pcg32;
using optics::PeriodicTile;

using optics::kRouletteCeiling;
using optics::kSunDiscCosine;
using optics::kSunDiscSolidAngle;
using optics::kThroughputFloor;
using optics::kOrthographic;

// Everything a path reads, taken from the scene once per render so that the inner loop
// touches plain values and pointers only.
struct ImageScene {
    const EmbreeSceneManager* scene = nullptr;
    const float* params = nullptr;
    std::int64_t param_count = 0;
    const MaterialData* materials = nullptr;
    std::size_t material_count = 0;
    int n_bands = 1;
    int max_depth = 0;
    int rr_depth = 0;

    SensorData sensor{};
    optics::CameraModel camera{};
    bool terrain_following = false;

    float3 sun = {0.0f, 0.0f, 0.0f}; // toward the sun, as stored
    std::int32_t sun_offset = 0;
    optics::SkyLookup sky{};

    PeriodicTile tile{};
    float max_height = 0.0f;  // the scene box top, as the last build left it
    float traced_top = 0.0f;  // top of what the queries can hit now

    bool thermal = false;
    std::vector<double> wavelength_m;  // per band
    std::vector<double> wavelength_m5; // per band, lambda^5
    const float* temperatures = nullptr; // per primitive, or null when the array does not match
    bool sif_only = false;
    const float* sif = nullptr; // [band][primitive], or null when it does not apply
    std::int64_t n_primitives = 0;

    const float* sun_irradiance = nullptr; // per band

    // Diffuse and two-sided materials scatter with one value per band throughout each lobe,
    // so each lobe's values are formed once per render: [material][lobe][band], then one
    // block of zeros. lambertian[m] tells whether material m's lobes are in the table.
    std::vector<float> lobes;
    std::vector<unsigned char> lambertian;

    bool sun_lit() const { return !thermal && !sif_only; }
};

// Lobes of the table: a diffuse material's reflectance, as read optically and thermally; a
// two-sided material's front and back reflectance and its transmittance.
constexpr int kLobesPerMaterial = 3;
constexpr int kDiffuseOptical = 0;
constexpr int kDiffuseThermal = 1;
constexpr int kFrontReflection = 0;
constexpr int kBackReflection = 1;
constexpr int kTransmission = 2;

void tabulate_lobes(ImageScene& s) {
    const std::size_t bands = std::size_t(s.n_bands);
    s.lobes.assign((s.material_count * kLobesPerMaterial + 1) * bands, 0.0f);
    s.lambertian.assign(s.material_count, 0);
    for (std::size_t m = 0; m < s.material_count; ++m) {
        const MaterialData& material = s.materials[m];
        if (material.type != MaterialType::Diffuse && material.type != MaterialType::DiffuseTransmitting) continue;
        // Materials no instance uses were never checked against the spectral array.
        const int rows = optics::material_row_count(material.type);
        if (!spectral::range_inside(material.spectral_offset, std::int64_t(rows) * s.n_bands, s.param_count))
            continue;
        float* lobe = &s.lobes[m * kLobesPerMaterial * bands];
        for (int b = 0; b < s.n_bands; ++b) {
            auto row = [&](int r) { return s.params[spectral::material_index(material.spectral_offset, r, s.n_bands, b)]; };
            if (material.type == MaterialType::Diffuse) {
                lobe[kDiffuseOptical * bands + std::size_t(b)] = row(0) * kInvPi;
                lobe[kDiffuseThermal * bands + std::size_t(b)] = (1.0f - row(0)) * kInvPi;
            } else {
                for (int r = 0; r < rows; ++r) lobe[std::size_t(r) * bands + std::size_t(b)] = row(r) * kInvPi;
            }
        }
        s.lambertian[m] = 1;
    }
}

// What eval_bsdf gives in every band for these directions (local z components), read from
// the lobe table; null where it must be evaluated band by band (other material types, and
// NaN directions, whose NaN it passes on).
const float* lobe_values(const ImageScene& s, std::int32_t material_id, MaterialType type, float wo_z, float wi_z,
                         bool back_face, bool thermal) {
    if (!s.lambertian[std::size_t(material_id)] || wo_z != wo_z || wi_z != wi_z) return nullptr;
    const float* zeros = &s.lobes[s.material_count * kLobesPerMaterial * std::size_t(s.n_bands)];
    int lobe;
    if (type == MaterialType::Diffuse) {
        if (!(wo_z > 0.0f && wi_z > 0.0f)) return zeros;
        lobe = thermal ? kDiffuseThermal : kDiffuseOptical;
    } else {
        if (wo_z <= 0.0f) return zeros;
        lobe = wi_z > 0.0f ? (back_face ? kBackReflection : kFrontReflection) : kTransmission;
    }
    return &s.lobes[(std::size_t(material_id) * kLobesPerMaterial + std::size_t(lobe)) * std::size_t(s.n_bands)];
}

ImageScene snapshot(const EmbreeSceneManager& scene, int max_depth, int rr_depth) {
    ImageScene s;
    s.scene = &scene;
    s.params = scene.spectral_params().data();
    s.param_count = std::int64_t(scene.spectral_params().size());
    s.materials = scene.materials().data();
    s.material_count = scene.materials().size();
    s.n_bands = scene.num_bands();
    s.max_depth = max_depth;
    s.rr_depth = rr_depth;

    s.sensor = scene.sensor();
    s.camera = optics::camera_model(s.sensor);
    s.terrain_following = scene.terrain_following();

    s.sun = scene.emitter().direction;
    s.sun_offset = scene.emitter().spectral_offset;
    s.sky = scene.sky();

    s.tile = {scene.repetition_count(), scene.scene_x_size(), scene.scene_y_size()};
    s.max_height = scene.max_height();
    s.traced_top = scene.traced_max_height();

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

    // The entry check has placed the sun spectrum and every sky that is on inside the array.
    s.sun_irradiance = s.params + s.sun_offset;
    tabulate_lobes(s);
    return s;
}

// The paths of up to a packet of neighbouring pixels in one sample pass, with the answers of
// their first queries, traced together.
constexpr int kPacket = EmbreeSceneManager::kPacketWidth;

struct PathPacket {
    int count = 0;
    Pcg32 rng[kPacket];
    float3 origins[kPacket], directions[kPacket];
    bool live[kPacket];
    backend::HitRecord hits[kPacket];
    bool tested[kPacket];
    bool blocked[kPacket];
};

// Passes whose camera and sun packets a tile traces back to back.
constexpr int kPassesPerGroup = 8;

// Per-worker state kept across all samples and passes of a render: the per-band path
// vectors, the pixel sums and the query counts. Aligned to a cache line so that workers'
// counters never share one.
struct alignas(64) PathScratch {
    explicit PathScratch(int n_bands)
        : throughput(std::size_t(n_bands)), radiance(std::size_t(n_bands)),
          pixel_sum(std::size_t(EmbreeSceneManager::kPacketWidth) * std::size_t(n_bands)),
          planck(std::size_t(n_bands)), packets(std::size_t(kPassesPerGroup)) {}
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> pixel_sum;
    // Black-body radiance per band (as float) at planck_temperature: hits of one material
    // mostly share a temperature, and exp is the dearest step of their emission.
    std::vector<float> planck;
    float planck_temperature = 0.0f; // 0: nothing kept yet
    std::uint64_t closest_rays = 0;
    std::uint64_t shadow_rays = 0;
    std::vector<LoggedRay>* log = nullptr; // the current work item's queries, when logged
    std::vector<PathPacket> packets; // a tile's packets of a group of passes
};

void log_ray(PathScratch& scratch, float3 origin, float3 direction, float t_min, float t_max, bool shadow) {
    if (scratch.log != nullptr) [[unlikely]]
        scratch.log->push_back({origin, direction, t_min, t_max, shadow});
}

// Counted wrappers of the two scene queries.
backend::HitRecord closest_hit(const ImageScene& s, PathScratch& scratch, float3 origin, float3 direction,
                               float t_min = optics::kRayTMin) {
    ++scratch.closest_rays;
    log_ray(scratch, origin, direction, t_min, optics::kRayTMax, false);
    return s.scene->trace_ray(origin, direction, t_min, optics::kRayTMax);
}

// Where the sun test of a hit starts.
float3 sun_ray_origin(const ImageScene& s, float3 position, float3 geometric_normal) {
    return optics::offset_ray_origin_toward(position, geometric_normal, s.sun);
}

// first_answer, when given, is the answer of the test's first query, already traced in a packet.
bool sun_hidden(const ImageScene& s, PathScratch& scratch, float3 position, float3 geometric_normal,
                const bool* first_answer = nullptr) {
    auto occluded = [&](float3 origin, float3 direction, float t_min, float t_max) {
        ++scratch.shadow_rays;
        log_ray(scratch, origin, direction, t_min, t_max, true);
        if (first_answer != nullptr) return std::exchange(first_answer, nullptr)[0];
        return s.scene->trace_shadow(origin, direction, t_min, t_max);
    };
    return optics::sun_occluded_periodic(occluded, s.tile, sun_ray_origin(s, position, geometric_normal), s.sun,
                                         s.traced_top);
}

// ---------------------------------------------------------------------------------------
// Camera rays. The camera looks along its own -z axis; camera_to_world is row-major 4x4.

// Moves an orthographic ray so that it ends on the surface point above where it crosses
// z = 0: the image then follows the terrain instead of a fixed plane.
void follow_terrain(const ImageScene& s, PathScratch& scratch, float3& origin, float3 direction) {
    auto ground_distance = [&](float3 from, float& t) {
        const backend::HitRecord ground = closest_hit(s, scratch, from, {0.0f, 0.0f, -1.0f});
        t = ground.t;
        return ground.hit;
    };
    // Above the box top and above whatever the queries can hit now, whichever is higher.
    const float top = s.max_height > s.traced_top ? s.max_height : s.traced_top;
    optics::follow_terrain(ground_distance, top, origin, direction);
}

// ---------------------------------------------------------------------------------------
// Light gathered along a path.

double planck_radiance(const ImageScene& s, int band, double temperature) {
    return optics::planck_radiance(s.wavelength_m[std::size_t(band)], s.wavelength_m5[std::size_t(band)], temperature);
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

// The black-body radiances of every band at a temperature above 0, as float.
const float* planck_radiances(const ImageScene& s, PathScratch& scratch, float temperature) {
    if (temperature != scratch.planck_temperature) {
        for (int b = 0; b < s.n_bands; ++b) scratch.planck[std::size_t(b)] = float(planck_radiance(s, b, temperature));
        scratch.planck_temperature = temperature;
    }
    return scratch.planck.data();
}

void add_emission(const ImageScene& s, PathScratch& scratch, const backend::HitRecord& hit,
                  const MaterialData& material) {
    const double* beta = scratch.throughput.data();
    double* radiance = scratch.radiance.data();
    const std::int64_t g = hit.global_primitive_id;
    if (s.sif != nullptr && g >= 0 && g < s.n_primitives) {
        for (int b = 0; b < s.n_bands; ++b) radiance[b] += beta[b] * s.sif[std::int64_t(b) * s.n_primitives + g];
    }
    if (!s.thermal) return;
    const float temperature = surface_temperature(s, scratch, hit, material);
    if (!(temperature > 0.0f)) return;
    const float* planck = planck_radiances(s, scratch, temperature);
    const float* emissivity = s.params + spectral::material_index(material.spectral_offset, 0, s.n_bands, 0);
    for (int b = 0; b < s.n_bands; ++b) radiance[b] += beta[b] * (planck[b] * emissivity[b]);
}

// True when add_sun asks whether the sun is hidden from the hit: it lights the side seen, or
// the material transmits.
bool sun_test_needed(const ImageScene& s, const backend::HitRecord& hit, const MaterialData& material) {
    return optics::sun_test_needed(hit.normal, s.sun, material.type);
}

void add_sun(const ImageScene& s, PathScratch& scratch, const backend::HitRecord& hit, const MaterialData& material,
             const optics::ShadingFrame& frame, float3 wo, const bool* first_answer) {
    if (!sun_test_needed(s, hit, material)) return;
    const float cos_sun = dot(hit.normal, s.sun);
    if (sun_hidden(s, scratch, hit.position, hit.geometric_normal, first_answer)) return;
    const float3 sun_local = optics::to_local(frame, s.sun);
    const double cos_abs = std::fabs(cos_sun);
    const double* beta = scratch.throughput.data();
    double* radiance = scratch.radiance.data();
    const float* f = lobe_values(s, hit.material_id, material.type, wo.z, sun_local.z, hit.is_back_face, false);
    if (f != nullptr) {
        for (int b = 0; b < s.n_bands; ++b) radiance[b] += beta[b] * f[b] * s.sun_irradiance[b] * cos_abs;
        return;
    }
    for (int b = 0; b < s.n_bands; ++b) {
        const float value = optics::eval_bsdf(material.type, material.spectral_offset, b, wo, sun_local, s.params,
                                              s.n_bands, hit.is_back_face, false);
        radiance[b] += beta[b] * value * s.sun_irradiance[b] * cos_abs;
    }
}

// A path that leaves the scene: the sun disc for a camera ray, else the first sky that is on.
void add_escape(const ImageScene& s, PathScratch& scratch, float3 direction, int depth) {
    double* radiance = scratch.radiance.data();
    const double* beta = scratch.throughput.data();
    if (depth == 0 && !s.thermal && dot(direction, s.sun) >= kSunDiscCosine) {
        if (s.sif_only) return;
        for (int b = 0; b < s.n_bands; ++b) radiance[b] += beta[b] * s.sun_irradiance[b] / kSunDiscSolidAngle;
        return;
    }
    if (s.sif_only) return;
    if (!s.sky.any()) return;
    for (int b = 0; b < s.n_bands; ++b) radiance[b] += beta[b] * optics::sky_radiance(s.sky, direction, b);
}

// Samples the next direction; updates the throughput (with Russian roulette from rr_depth on)
// and returns false when the path ends.
bool scatter(const ImageScene& s, PathScratch& scratch, Pcg32& rng, const backend::HitRecord& hit,
             const MaterialData& material, const optics::ShadingFrame& frame, float3 wo, int depth,
             float3& direction) {
    float3 wi;
    float pdf;
    if (!optics::sample_path_direction(material, rng, wi, pdf)) return false;

    double* beta = scratch.throughput.data();
    const double cos_wi = std::fabs(double(wi.z));
    double largest = 0.0;
    const float* f = lobe_values(s, hit.material_id, material.type, wo.z, wi.z, hit.is_back_face, s.thermal);
    // The tabulated lobe in a loop of its own, which the compiler vectorises.
    if (f != nullptr) {
        for (int b = 0; b < s.n_bands; ++b) beta[b] = beta[b] * f[b] * cos_wi / pdf;
    } else {
        for (int b = 0; b < s.n_bands; ++b)
            beta[b] = beta[b] *
                      optics::eval_bsdf(material.type, material.spectral_offset, b, wo, wi, s.params, s.n_bands,
                                        hit.is_back_face, s.thermal) *
                      cos_wi / pdf;
    }
    for (int b = 0; b < s.n_bands; ++b) largest = std::max(largest, beta[b]);
    if (!(largest > kThroughputFloor)) return false;

    if (depth >= s.rr_depth) {
        const float survive = at_most(at_least(float(largest), 0.0f), kRouletteCeiling);
        if (optics::pcg32_next_float(rng) >= survive) return false;
        for (int b = 0; b < s.n_bands; ++b) beta[b] /= survive;
    }
    direction = normalize(optics::to_world(frame, wi));
    return true;
}

// ---------------------------------------------------------------------------------------
// One sample of one pixel.

// The start of the path of pixel (x, y) in sample pass `pass`: its generator, which has drawn
// the position in the pixel, and its camera ray. False when the sample sees nothing.
bool start_path(const ImageScene& s, PathScratch& scratch, int x, int y, int pass, Pcg32& rng, float3& origin,
                float3& direction) {
    const std::int64_t pixel = std::int64_t(y) * s.sensor.width + x;
    rng = optics::camera_path_rng(pass, pixel);
    const float u = (float(x) + optics::pcg32_next_float(rng)) / s.camera.width - 0.5f;
    const float v = (float(y) + optics::pcg32_next_float(rng)) / s.camera.height - 0.5f;
    if (!optics::camera_ray(s.camera, u, v, origin, direction)) return false;
    if (s.sensor.type == kOrthographic && s.terrain_following) follow_terrain(s, scratch, origin, direction);
    if (optics::tile_is_periodic(s.tile)) optics::enter_tile(s.tile, s.max_height, origin, direction);
    return true;
}

// The first queries of a path, traced with those of other paths in packets: the camera ray's
// hit, and, where that hit asks, whether the sun is hidden from it (its first query).
struct FirstQueries {
    const backend::HitRecord* camera_hit = nullptr;
    const bool* sun_blocked = nullptr;
};

// Follows a started path and adds its radiance to pixel_sum.
void trace_path(const ImageScene& s, PathScratch& scratch, Pcg32& rng, float3 origin, float3 direction,
                double* pixel_sum, FirstQueries first = {}) {
    double* radiance = scratch.radiance.data();
    for (int b = 0; b < s.n_bands; ++b) {
        scratch.throughput[std::size_t(b)] = 1.0;
        radiance[b] = 0.0;
    }
    int reentries = 0;
    float t_min = optics::kRayTMin;
    for (int depth = 0; depth < s.max_depth;) {
        backend::HitRecord hit;
        if (first.camera_hit != nullptr) {
            ++scratch.closest_rays;
            log_ray(scratch, origin, direction, t_min, optics::kRayTMax, false);
            hit = *std::exchange(first.camera_hit, nullptr);
        } else {
            hit = closest_hit(s, scratch, origin, direction, t_min);
        }
        t_min = optics::kRayTMin;
        if (!hit.hit) {
            // Through the opposite tile wall while re-entries are left; a ray above everything
            // that can be hit and not descending escapes at once (same light, fewer queries).
            if (optics::continue_missed_ray(s.tile, s.traced_top, origin, direction, reentries)) {
                t_min = optics::kReentryTMin;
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
        // The packet's sun answer belongs to the camera hit alone.
        const bool* sun_blocked = std::exchange(first.sun_blocked, nullptr);
        if (s.sun_lit()) add_sun(s, scratch, hit, material, frame, wo, sun_blocked);
        if (!scatter(s, scratch, rng, hit, material, frame, wo, depth, direction)) break;
        origin = optics::offset_ray_origin_toward(hit.position, hit.geometric_normal, direction);
        ++depth;
    }
    for (int b = 0; b < s.n_bands; ++b) pixel_sum[b] += radiance[b];
}

// Traces the path of pixel (x, y) in sample pass `pass` and adds its radiance to pixel_sum.
void trace_backward_pixel(const ImageScene& s, PathScratch& scratch, int x, int y, int pass, double* pixel_sum) {
    Pcg32 rng;
    float3 origin, direction;
    if (start_path(s, scratch, x, y, pass, rng, origin, direction))
        trace_path(s, scratch, rng, origin, direction, pixel_sum);
}

// The paths of up to a packet of neighbouring pixels in one sample pass: their camera rays
// are traced together, then the sun tests of the hits, then each path goes on alone (its
// bounces scatter apart). Each path draws, traces and sums exactly as trace_backward_pixel.

// Starts the paths and traces their camera rays.
void trace_camera_packet(const ImageScene& s, PathScratch& scratch, int count, const int* xs, const int* ys, int pass,
                         PathPacket& packet) {
    packet.count = count;
    for (int k = 0; k < count; ++k)
        packet.live[k] =
            start_path(s, scratch, xs[k], ys[k], pass, packet.rng[k], packet.origins[k], packet.directions[k]);
    if (s.max_depth <= 0) return; // paths without a single query
    s.scene->trace_packet(count, packet.origins, packet.directions, optics::kRayTMin, optics::kRayTMax, packet.hits,
                          packet.live);
}

// Whether the sun is hidden from each camera hit that asks.
void trace_sun_packet(const ImageScene& s, PathPacket& packet) {
    std::fill(packet.tested, packet.tested + kPacket, false);
    std::fill(packet.blocked, packet.blocked + kPacket, false);
    if (s.max_depth <= 0 || !s.sun_lit()) return;
    float3 sun_origins[kPacket], sun_directions[kPacket];
    for (int k = 0; k < packet.count; ++k) {
        const backend::HitRecord& hit = packet.hits[k];
        packet.tested[k] = packet.live[k] && hit.hit && hit.material_id >= 0 &&
                           std::size_t(hit.material_id) < s.material_count &&
                           sun_test_needed(s, hit, s.materials[hit.material_id]);
        sun_origins[k] = packet.tested[k] ? sun_ray_origin(s, hit.position, hit.geometric_normal) : packet.origins[k];
        sun_directions[k] = s.sun;
    }
    s.scene->trace_shadow_packet(packet.count, sun_origins, sun_directions, optics::kRayTMin, optics::kShadowRayTMax,
                                 packet.blocked, packet.tested);
}

// Follows each path of the packet from its camera hit and adds its radiance to its pixel's sum.
void finish_packet(const ImageScene& s, PathScratch& scratch, PathPacket& packet, double* const* pixel_sums) {
    for (int k = 0; k < packet.count; ++k) {
        if (!packet.live[k]) continue;
        if (s.max_depth <= 0)
            trace_path(s, scratch, packet.rng[k], packet.origins[k], packet.directions[k], pixel_sums[k]);
        else
            trace_path(s, scratch, packet.rng[k], packet.origins[k], packet.directions[k], pixel_sums[k],
                       {&packet.hits[k], packet.tested[k] ? &packet.blocked[k] : nullptr});
    }
}

// ---------------------------------------------------------------------------------------
// Rendering. The passes run in phases; within a phase the workers take items from a shared
// counter. An item is either a run of pixel tiles, traced through every pass of the phase in
// pass order (a tile's camera rays in one packet per pass), or, when the image has too few
// pixels to keep every worker busy, one pixel over a block of passes, whose radiances are kept
// apart per pass and added to the pixel's sum in pass order once the phase is done. Either way
// each pixel's sum is formed in the same order, so the image depends neither on the thread
// count nor on progress reports.

constexpr std::int64_t kItemsPerWorker = 16; // per phase: every core stays busy to its end
constexpr std::int64_t kLongestPixelRun = 256;
constexpr std::int64_t kKeptRadianceLimit = std::int64_t(1) << 22; // doubles per phase (32 MiB)

// Phases that report progress and finish sooner than this are doubled, up to the plan's
// longest: a small image at many passes then runs in a few dozen phases a second rather than
// thousands, and its reports still come many times a second.
constexpr float kShortPhaseMs = 10.0f;

// Rectangles of neighbouring pixels whose camera rays fill a packet: 4 x 4, or as close to
// 16 pixels as a narrow image allows. Tiles are numbered row by row.
struct TileGrid {
    int width = 4, height = 4;    // pixels of a tile
    std::int64_t across = 0;      // tiles per row of the image
    std::int64_t count = 0;

    TileGrid() = default;
    TileGrid(int image_width, int image_height) {
        constexpr int kPixels = EmbreeSceneManager::kPacketWidth;
        height = std::min(4, image_height);
        width = std::min(image_width, kPixels / height);
        height = std::min(image_height, kPixels / width);
        across = (std::int64_t(image_width) + width - 1) / width;
        count = across * ((std::int64_t(image_height) + height - 1) / height);
    }
};

struct WorkPlan {
    std::int64_t pixels = 0;
    TileGrid tiles;
    std::int64_t tile_run = 1;  // tiles per item, when items are runs of tiles
    int pass_block = 0;         // passes per item, when items are (pixel, block of passes); else 0
    int phase_passes = 1;       // passes of the first phase (the last phase may be shorter)
    int longest_phase = 1;      // what phase_passes may grow to
    std::int64_t items_wanted = 1;

    // Passes per item of a phase of this length, when items are (pixel, block of passes).
    int pass_block_for(int phase_length) const {
        return int(std::max<std::int64_t>(1, pixels * phase_length / items_wanted));
    }
};

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

WorkPlan plan_work(int width, int height, int bands, int spp, int workers, bool report_each_pass) {
    const std::int64_t pixels = std::int64_t(width) * height;
    const std::int64_t wanted = std::int64_t(workers) * kItemsPerWorker;
    WorkPlan plan;
    plan.pixels = pixels;
    plan.items_wanted = wanted;
    if (workers <= 1 || pixels >= wanted) {
        plan.tiles = TileGrid(width, height);
        plan.tile_run = std::clamp<std::int64_t>(plan.tiles.count / wanted, 1,
                                                 kLongestPixelRun / EmbreeSceneManager::kPacketWidth);
        plan.phase_passes = report_each_pass ? 1 : spp;
        plan.longest_phase = spp;
        return plan;
    }
    // Few pixels: phases long enough to give every worker items, yet short enough to report
    // progress often and to bound the radiances kept per pass.
    const std::int64_t keepable = std::max<std::int64_t>(1, kKeptRadianceLimit / (pixels * bands));
    const std::int64_t phase = std::min({report_each_pass ? ceil_div(wanted, pixels) : std::int64_t(spp), keepable,
                                         std::int64_t(spp)});
    plan.phase_passes = int(phase);
    plan.longest_phase = int(std::min<std::int64_t>(keepable, spp));
    plan.pass_block = plan.pass_block_for(plan.phase_passes);
    return plan;
}

// Each worker's scratch, made on the worker's own thread at its first item and kept for the
// whole render.
class WorkerScratch {
public:
    WorkerScratch(int workers, int bands) : slots_(std::size_t(workers)), bands_(bands) {}

    PathScratch& of(int worker) {
        std::optional<PathScratch>& slot = slots_[std::size_t(worker)];
        if (!slot) slot.emplace(bands_);
        return *slot;
    }

    void count_rays(BackwardStats& stats) const {
        stats = BackwardStats{};
        for (const auto& slot : slots_) {
            if (!slot) continue;
            stats.closest_rays += slot->closest_rays;
            stats.shadow_rays += slot->shadow_rays;
        }
        stats.rays_traced = stats.closest_rays + stats.shadow_rays;
    }

private:
    std::vector<std::optional<PathScratch>> slots_;
    int bands_;
};

class ImageRender {
public:
    ImageRender(const ImageScene& s, const WorkPlan& plan, int spp, int workers, std::vector<float>& image)
        : s_(s), plan_(plan), spp_(spp), bands_(s.n_bands), image_(image), pool_(workers),
          scratch_(workers, s.n_bands),
          // One phase of tile runs finishes each pixel within its item: no image of sums.
          sum_in_place_(plan.pass_block == 0 && plan.phase_passes >= spp) {
        if (!sum_in_place_) accumulators_.assign(image.size(), 0.0);
    }

    void run_phase(int first_pass, int end_pass) {
        if (plan_.pass_block > 0)
            run_pass_blocks(first_pass, end_pass);
        else
            run_tile_runs(first_pass, end_pass);
    }

    void finish(BackwardStats* stats) {
        if (!sum_in_place_)
            for (std::size_t i = 0; i < accumulators_.size(); ++i) image_[i] = float(accumulators_[i] * (1.0 / spp_));
        if (stats == nullptr) return;
        std::vector<LoggedRay>* rays = stats->rays;
        scratch_.count_rays(*stats);
        stats->rays = rays;
        if (rays != nullptr)
            for (const auto& item : item_logs_) rays->insert(rays->end(), item.begin(), item.end());
    }

    // With logging on, each work item keeps its queries; finish hands them over in item order,
    // phase after phase.
    void log_queries(bool on) { logging_ = on; }

private:
    void run_tile_runs(int first_pass, int end_pass) {
        const std::int64_t items = ceil_div(plan_.tiles.count, plan_.tile_run);
        open_item_logs(std::size_t(items));
        parallel_chunks(pool_, std::size_t(items), 1, [&](int worker, std::size_t begin, std::size_t end) {
            PathScratch& scratch = scratch_.of(worker);
            for (std::size_t item = begin; item < end; ++item) {
                scratch.log = log_of(item);
                const std::int64_t first = std::int64_t(item) * plan_.tile_run;
                const std::int64_t last = std::min(plan_.tiles.count, first + plan_.tile_run);
                for (std::int64_t tile = first; tile < last; ++tile) trace_tile(scratch, tile, first_pass, end_pass);
            }
        });
    }

    // Every pass of the phase for the pixels of a tile, a packet at a time; each pixel's sum
    // still takes its passes in order.
    void trace_tile(PathScratch& scratch, std::int64_t tile, int first_pass, int end_pass) {
        const TileGrid& grid = plan_.tiles;
        const int x0 = int(tile % grid.across) * grid.width;
        const int y0 = int(tile / grid.across) * grid.height;
        int xs[kPacket], ys[kPacket];
        double* sums[kPacket];
        int count = 0;
        for (int y = y0; y < std::min(y0 + grid.height, s_.sensor.height); ++y)
            for (int x = x0; x < std::min(x0 + grid.width, s_.sensor.width); ++x) {
                const std::size_t element = (std::size_t(y) * std::size_t(s_.sensor.width) + std::size_t(x)) *
                                            std::size_t(bands_);
                xs[count] = x;
                ys[count] = y;
                sums[count] = sum_in_place_ ? &scratch.pixel_sum[std::size_t(count) * std::size_t(bands_)]
                                            : &accumulators_[element];
                ++count;
            }
        if (sum_in_place_) std::fill(scratch.pixel_sum.begin(), scratch.pixel_sum.end(), 0.0);
        // The camera packets of several passes go first, then their sun packets, then the
        // paths pass by pass: the coherent queries run back to back over the same part of the
        // scene. Each pixel's sum still takes its passes in order.
        std::vector<PathPacket>& packets = scratch.packets;
        for (int group = first_pass; group < end_pass; group += kPassesPerGroup) {
            const int passes = std::min(kPassesPerGroup, end_pass - group);
            for (int i = 0; i < passes; ++i) trace_camera_packet(s_, scratch, count, xs, ys, group + i, packets[i]);
            for (int i = 0; i < passes; ++i) trace_sun_packet(s_, packets[i]);
            for (int i = 0; i < passes; ++i) finish_packet(s_, scratch, packets[i], sums);
        }
        if (!sum_in_place_) return;
        for (int k = 0; k < count; ++k) {
            const std::size_t element =
                (std::size_t(ys[k]) * std::size_t(s_.sensor.width) + std::size_t(xs[k])) * std::size_t(bands_);
            for (int b = 0; b < bands_; ++b) image_[element + std::size_t(b)] = float(sums[k][b] * (1.0 / spp_));
        }
    }

    void run_pass_blocks(int first_pass, int end_pass) {
        const int phase_length = end_pass - first_pass;
        const int pass_block = plan_.pass_block_for(phase_length);
        const std::int64_t blocks = ceil_div(phase_length, pass_block);
        // Every kept value is written before it is read; the buffer grows with the phases.
        const auto kept = std::size_t(plan_.pixels * phase_length * bands_);
        if (kept_.size() < kept) kept_.resize(kept);
        open_item_logs(std::size_t(plan_.pixels * blocks));
        parallel_chunks(pool_, std::size_t(plan_.pixels * blocks), 1, [&](int worker, std::size_t begin, std::size_t end) {
            PathScratch& scratch = scratch_.of(worker);
            for (std::size_t item = begin; item < end; ++item) {
                scratch.log = log_of(item);
                const std::int64_t pixel = std::int64_t(item) / blocks;
                const int block_first = first_pass + int(std::int64_t(item) % blocks) * pass_block;
                const int block_end = std::min(end_pass, block_first + pass_block);
                const int x = int(pixel % s_.sensor.width);
                const int y = int(pixel / s_.sensor.width);
                for (int pass = block_first; pass < block_end; ++pass) {
                    double* radiance = kept_radiance(pixel, phase_length, pass - first_pass);
                    std::fill(radiance, radiance + bands_, 0.0);
                    trace_backward_pixel(s_, scratch, x, y, pass, radiance);
                }
            }
        });
        // In pass order, exactly as one worker tracing the pixel's passes one by one sums them.
        for (std::int64_t pixel = 0; pixel < plan_.pixels; ++pixel) {
            double* sum = &accumulators_[std::size_t(pixel) * std::size_t(bands_)];
            for (int k = 0; k < phase_length; ++k) {
                const double* radiance = kept_radiance(pixel, phase_length, k);
                for (int b = 0; b < bands_; ++b) sum[b] += radiance[b];
            }
        }
    }

    // Called before a phase's workers start: one log per item of the phase, after those of the
    // phases before.
    void open_item_logs(std::size_t items) {
        phase_log_base_ = item_logs_.size();
        if (logging_) item_logs_.resize(phase_log_base_ + items);
    }

    std::vector<LoggedRay>* log_of(std::size_t item) {
        return logging_ ? &item_logs_[phase_log_base_ + item] : nullptr;
    }

    double* kept_radiance(std::int64_t pixel, int phase_length, int pass_in_phase) {
        return &kept_[std::size_t((pixel * phase_length + pass_in_phase) * bands_)];
    }

    const ImageScene& s_;
    const WorkPlan plan_;
    const int spp_;
    const int bands_;
    std::vector<float>& image_;
    // One set of threads for every phase of the render.
    WorkerPool pool_;
    WorkerScratch scratch_;
    const bool sum_in_place_;
    std::vector<double> accumulators_; // per image element, across phases
    std::vector<double> kept_;         // [pixel][pass of the phase][band], with few pixels only
    bool logging_ = false;
    std::size_t phase_log_base_ = 0;
    std::vector<std::vector<LoggedRay>> item_logs_;
};

std::size_t image_elements(int width, int height, int bands) {
    const auto pixels = std::uint64_t(width) * std::uint64_t(height);
    const std::uint64_t limit = std::vector<double>().max_size();
    if (pixels > limit / std::uint64_t(bands))
        throw std::length_error("cannot create std::vector larger than max_size()");
    // The image, its double accumulators and the copy handed to numpy.
    require_memory_for(bytes_for({height, width, bands}, sizeof(float) + sizeof(double) + sizeof(float)),
                       "a " + extents_text({height, width, bands}) + " image (set_sensor height x width x bands)");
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
    // Held for the whole run, from the entry check on: what is checked is what the workers
    // read, and a progress callback that tries to change the scene is refused.
    const auto query = scene.begin_query("render_backward");
    check_simulation_entry(scene);
    check_arguments(scene.sensor(), spp);
    max_depth = apply_max_depth_override(max_depth, "bwd");

    const ImageScene s = snapshot(scene, max_depth, rr_depth);
    backend::ImageResult result;
    result.image.assign(image_elements(s.sensor.width, s.sensor.height, s.n_bands), 0.0f);
    result.width = s.sensor.width;
    result.height = s.sensor.height;
    result.bands = s.n_bands;
    if (stats != nullptr) {
        std::vector<LoggedRay>* log = stats->rays;
        *stats = BackwardStats{};
        stats->rays = log;
    }
    if (spp == 0) return result;

    const RunClock clock;
    const int workers = resolve_thread_count(threads);
    const WorkPlan plan = plan_work(s.sensor.width, s.sensor.height, s.n_bands, spp, workers, bool(progress));
    ImageRender render(s, plan, spp, workers, result.image);
    render.log_queries(stats != nullptr && stats->rays != nullptr);
    int phase = plan.phase_passes;
    for (int first = 0; first < spp;) {
        const int end = first + std::min(phase, spp - first);
        const RunClock phase_clock;
        render.run_phase(first, end);
        const bool short_phase = phase_clock.elapsed_ms() < kShortPhaseMs;
        // The workers of the phase have finished: report each of its passes.
        if (progress)
            for (int pass = first; pass < end; ++pass) progress(long(pass) + 1, long(spp), clock.elapsed_ms());
        first = end;
        if (short_phase) phase = int(std::min<std::int64_t>(std::int64_t(phase) * 2, plan.longest_phase));
    }
    render.finish(stats);
    return result;
}

} // namespace dorv::embree
