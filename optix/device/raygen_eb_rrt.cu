// Module raygen_eb_rrt: irradiance on the faces of scene primitives (one band or many) and on
// virtual leaves inside optical turbid media, by reverse ray tracing from the face or leaf.
//
// Every trace carries a pointer to the tracing thread's Hit in its two payload values: the
// closest-hit program fills it from the hit-group record (instance, triangle, material, world
// normal, distance), the miss program marks it missed. Instance sbtOffset is 2 x mesh id and
// both records of a mesh carry __closesthit__eb_rrt, so ray type 0 with stride 2 selects it.
#include "common/camera_paths.h"
#include "common/energy_balance.h"
#include "common/hit_normals.h"
#include "common/periodic_tile.h"
#include "common/sky.h"
#include "common/spectral.h"
#include "common/turbid_media.h"
#include "optix/device/program.h"
#include "optix/launch_records.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

using dorv::cross;
using dorv::dot;

namespace {

using dorv::LaunchParams;
using dorv::SceneData;
using dorv::optics::Pcg32;
using dorv::optics::pcg32_next_float;

constexpr int kMaxBatchBands = 64; // bands of one multiband launch
constexpr int kMaxCrossings = 256; // boundary crossings and re-entries of one ray

struct Hit {
    int hit;
    float t;
    int instance;
    int triangle;
    int material;
    float3 normal; // unit, world space, on the face's front (face_normal_to_world)
};

DORV_DEVICE Hit trace(const SceneData& scene, float3 origin, float3 dir, float t_min, float t_max) {
    Hit hit{};
    hit.hit = 0;
    hit.t = t_max;
    if (!(t_min <= t_max) || scene.ias_handle == 0)
        return hit;
    unsigned int p0 = 0, p1 = 0;
    dorv::device::split_pointer(&hit, p0, p1);
    optixTrace(scene.ias_handle, origin, dir, t_min, t_max, 0.0f, 0xFFu, OPTIX_RAY_FLAG_NONE, 0u, 2u, 0u, p0, p1);
    return hit;
}

DORV_DEVICE Hit& payload_hit() { return *dorv::device::join_pointer<Hit>(optixGetPayload_0(), optixGetPayload_1()); }

DORV_DEVICE dorv::optics::PeriodicTile scene_tile(const SceneData& scene) {
    return {scene.num_repetitions, scene.scene_x_size, scene.scene_y_size};
}

// The first surface along a ray, followed through the periodic tile's walls. On return origin
// is where the last trace started (the struck point is origin + t dir) and `distance` the
// length of the whole ray up to that point.
DORV_DEVICE Hit first_surface(const SceneData& scene, float3& origin, float3 dir, float t_max, int& reentries,
                              float& distance) {
    float t_min = dorv::optics::kRayTMin;
    float height_carry = 0.0f;
    distance = 0.0f;
    for (;;) {
        Hit hit = trace(scene, origin, dir, t_min, t_max);
        if (hit.hit)
            return hit;
        float travelled = 0.0f;
        if (!dorv::optics::continue_missed_ray(scene_tile(scene), {scene.bbox_min.z, scene.bbox_max.z}, origin, dir,
                                               height_carry, reentries, travelled))
            return hit;
        distance += travelled;
        t_min = dorv::optics::kReentryTMin;
        if (t_max < dorv::optics::kRayTMax) {
            t_max -= travelled;
            if (!(t_max > 0.0f))
                return hit;
        }
    }
}

DORV_DEVICE Hit first_surface(const SceneData& scene, float3& origin, float3 dir, float t_max, int& reentries) {
    float distance = 0.0f;
    return first_surface(scene, origin, dir, t_max, reentries, distance);
}

DORV_DEVICE bool occluded(const SceneData& scene, float3 origin, float3 dir) {
    int reentries = 0;
    float3 from = origin;
    return first_surface(scene, from, dir, dorv::optics::kShadowRayTMax, reentries).hit != 0;
}

// Global primitive id of a triangle of an instance, -1 outside the scene's primitives.
DORV_DEVICE int global_primitive(const SceneData& scene, int instance, int triangle) {
    if (scene.instance_prim_offsets == nullptr || instance < 0 || instance >= scene.lookup_num_instances ||
        triangle < 0)
        return -1;
    const long long id = static_cast<long long>(scene.instance_prim_offsets[instance]) + triangle;
    return id < scene.n_primitives ? static_cast<int>(id) : -1;
}

// The world triangle of launch slot (triangle, instance), from the scene's lookup tables.
struct Face {
    int primitive;
    float3 a, b, c;
    float3 normal;
};

// The sample a launch index draws: launches of the grid start at sample frame_index.
DORV_DEVICE unsigned int sample_of(const LaunchParams& p, uint3 index) {
    return static_cast<unsigned int>(p.frame_index) + index.z;
}

DORV_DEVICE bool launch_face(const SceneData& scene, unsigned int triangle, unsigned int instance, Face& face) {
    if (scene.instance_mesh_ids == nullptr || instance >= static_cast<unsigned int>(scene.lookup_num_instances))
        return false;
    const int mesh = scene.instance_mesh_ids[instance];
    if (mesh < 0 || mesh >= scene.num_meshes || triangle >= static_cast<unsigned int>(scene.mesh_tri_counts[mesh]))
        return false;
    face.primitive = global_primitive(scene, static_cast<int>(instance), static_cast<int>(triangle));
    if (face.primitive < 0)
        return false;
    const float3* v = scene.mesh_vertex_ptrs[mesh];
    const int3 t = scene.mesh_index_ptrs[mesh][triangle];
    const float* m = scene.instance_transforms + 12 * static_cast<long long>(instance);
    face.a = dorv::transform_point(m, v[t.x]);
    face.b = dorv::transform_point(m, v[t.y]);
    face.c = dorv::transform_point(m, v[t.z]);
    face.normal = dorv::normalized_or(cross(face.b - face.a, face.c - face.a), float3{0.0f, 0.0f, 0.0f});
    return true;
}

DORV_DEVICE float3 sun_direction(const LaunchParams& p) {
    return dorv::normalized_or(p.sun_direction, float3{0.0f, 0.0f, 0.0f});
}

// The side of a struck face that the ray met.
DORV_DEVICE float3 struck_side(const Hit& hit, float3 dir) { return dot(hit.normal, dir) < 0.0f ? hit.normal : -hit.normal; }

DORV_DEVICE float3 leave(float3 point, float3 side) { return dorv::optics::offset_ray_origin(point, side); }

// ---- Single band ---------------------------------------------------------------------------

// One sample of the irradiance on one face: the sun it sees, and along one cosine-weighted
// ray the sky, the emission of the face struck (longwave) or the sunlight that face reflects
// (shortwave, with albedos).
DORV_DEVICE float single_band_sample(const LaunchParams& p, float3 point, float3 side, Pcg32& rng) {
    const SceneData& scene = p.scene;
    const float3 sun = sun_direction(p);
    const float e = p.eb_sun_irradiance;
    const bool sun_on = !(e <= 0.0f) && dot(sun, sun) > 0.0f; // NaN lights as NaN
    float value = 0.0f;
    const float3 origin = leave(point, side);
    const float cosine = dot(side, sun);
    if (sun_on && cosine > 0.0f && !occluded(scene, origin, sun))
        value += e * cosine;

    const float3 dir = dorv::energy::cosine_about(side, rng);
    int reentries = 0;
    float3 from = origin;
    const Hit hit = first_surface(scene, from, dir, dorv::optics::kRayTMax, reentries);
    if (!hit.hit) {
        const float sky = p.eb_band_type == 1 ? p.eb_sky_lw_radiance : p.eb_sky_diffuse_radiance;
        return dir.z > 0.0f ? value + dorv::kPi * sky : value;
    }
    const int struck = global_primitive(scene, hit.instance, hit.triangle);
    if (struck < 0)
        return value;
    if (p.eb_band_type == 1) {
        // The face's temperature as the thermal camera takes it; the host refused the run when
        // neither the primitives nor any material give one.
        const bool has_material = scene.materials != nullptr && hit.material >= 0 && hit.material < scene.num_materials;
        const float kelvin = has_material || scene.primitive_temperatures != nullptr
            ? dorv::optics::surface_temperature(
                  scene.primitive_temperatures, struck, scene.n_primitives,
                  has_material ? scene.materials[hit.material] : dorv::MaterialData{}, [&] {
                      const float3 vertex_side = struck_side(hit, dir);
                      const float3 toward = dot(vertex_side, sun) > 0.0f ? vertex_side : -vertex_side;
                      return occluded(scene, leave(from + hit.t * dir, toward), sun);
                  })
            : 0.0f;
        const float emissivity = scene.primitive_emissivities != nullptr ? scene.primitive_emissivities[struck]
                                                                         : dorv::energy::kDefaultEmissivity;
        return value + dorv::energy::thermal_exitance(emissivity, kelvin);
    }
    if (p.eb_sw_albedos != nullptr && sun_on) {
        const float3 vertex_side = struck_side(hit, dir);
        const float vertex_cosine = dot(vertex_side, sun);
        const float3 vertex = from + hit.t * dir;
        if (vertex_cosine > 0.0f && !occluded(scene, leave(vertex, vertex_side), sun))
            value += p.eb_sw_albedos[struck] * e * vertex_cosine; // pi x (albedo / pi) E cos
    }
    return value;
}

} // namespace

DORV_PROGRAM(__raygen__eb_rrt) {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    Face face;
    if (p.eb_samples < 1 || p.eb_top == nullptr || !launch_face(p.scene, index.x, p.first_row + index.y, face))
        return;
    // Summed in double: a float sum of 2^20 shares drifts by 1e-3 of itself.
    const double share = 1.0 / static_cast<double>(p.eb_samples);
    for (int side = 0; side < 2; ++side) {
        double* out = side == 0 ? p.eb_top : p.eb_bot;
        if (out == nullptr)
            continue;
        Pcg32 rng = dorv::energy::sample_generator(static_cast<unsigned int>(face.primitive), sample_of(p, index),
                                                   static_cast<unsigned int>(side));
        const float u1 = pcg32_next_float(rng);
        const float u2 = pcg32_next_float(rng);
        const float3 point = dorv::energy::triangle_point(face.a, face.b, face.c, u1, u2);
        const float3 normal = side == 0 ? face.normal : -face.normal;
        atomicAdd(&out[face.primitive], share * static_cast<double>(single_band_sample(p, point, normal, rng)));
    }
}

namespace {

// ---- Multiband -----------------------------------------------------------------------------

struct Bands {
    int count;
    float v[kMaxBatchBands];
};

DORV_DEVICE float sky_radiance(const LaunchParams& p, float3 dir, int band) {
    if (!(dir.z > 0.0f))
        return 0.0f;
    if (p.mb_sky_directional_table != nullptr)
        return dorv::optics::eval_directional_sky(p.mb_sky_directional_table, 0, dir, band);
    return p.mb_sky_diffuse_radiance != nullptr ? p.mb_sky_diffuse_radiance[band] : 0.0f;
}

// Reflectance of the struck side (front: the side the normal points to) and transmittance of a
// primitive in one band: the split optics when given, else the albedo as a reflectance.
DORV_DEVICE void face_optics(const LaunchParams& p, int primitive, int band, bool front, float& rho, float& tau) {
    const long long i = static_cast<long long>(band) * p.scene.n_primitives + primitive;
    rho = 0.0f;
    tau = 0.0f;
    if (p.mb_sw_reflectance != nullptr) {
        rho = front ? p.mb_sw_reflectance[i] : p.mb_sw_back_reflectance[i];
        tau = p.mb_sw_transmittance[i];
    } else if (p.mb_sw_albedos != nullptr) {
        rho = p.mb_sw_albedos[i];
    }
}

// Whether the sun reaches `point` on the face whose outward side is `side`. It is geometry
// alone: it does not depend on any band's irradiance, so every batch of bands agrees on it.
DORV_DEVICE bool sees_sun(const SceneData& scene, float3 point, float3 side, float3 sun) {
    return dot(sun, sun) > 0.0f && dot(side, sun) > 0.0f && !occluded(scene, leave(point, side), sun);
}

// One path from a face: the sun it sees, then up to max_depth vertices along cosine-weighted
// rays, each adding the sunlight it reflects or transmits toward the path and the sky where
// the path leaves. Reflection or transmission is chosen in proportion to the band sums.
DORV_DEVICE void multiband_sample(const LaunchParams& p, float3 point, float3 side, Pcg32& rng, Bands& sum,
                                  bool& sunlit) {
    const SceneData& scene = p.scene;
    const int bands = sum.count;
    const float3 sun = sun_direction(p);
    bool sun_on = false;
    for (int b = 0; b < bands; ++b)
        sun_on = sun_on || !(p.mb_sun_irradiance[b] <= 0.0f);
    sun_on = sun_on && dot(sun, sun) > 0.0f;

    float3 origin = leave(point, side);
    const float cosine = dot(side, sun);
    sunlit = sees_sun(scene, point, side, sun);
    if (sun_on && sunlit)
        for (int b = 0; b < bands; ++b)
            sum.v[b] += p.mb_sun_irradiance[b] * cosine;

    Bands weight;
    weight.count = bands;
    for (int b = 0; b < bands; ++b)
        weight.v[b] = dorv::kPi; // cosine-weighted rays: irradiance = pi x mean radiance
    const int depth_limit = p.mb_max_depth < 1 ? 1 : p.mb_max_depth;
    float3 dir = dorv::energy::cosine_about(side, rng);
    int reentries = 0;
    for (int depth = 1;; ++depth) {
        const Hit hit = first_surface(scene, origin, dir, dorv::optics::kRayTMax, reentries);
        if (!hit.hit) {
            for (int b = 0; b < bands; ++b)
                sum.v[b] += weight.v[b] * sky_radiance(p, dir, b);
            return;
        }
        const int struck = global_primitive(scene, hit.instance, hit.triangle);
        if (struck < 0 || depth >= depth_limit)
            return;
        const float3 vertex = origin + hit.t * dir;
        const float3 vertex_side = struck_side(hit, dir);
        const bool front = dot(hit.normal, vertex_side) > 0.0f;
        const float vertex_cosine = dot(vertex_side, sun);
        // Sunlight on the vertex, reflected on the struck side or transmitted from the far one.
        if (sun_on && vertex_cosine != 0.0f &&
            !occluded(scene, leave(vertex, vertex_cosine > 0.0f ? vertex_side : -vertex_side), sun)) {
            for (int b = 0; b < bands; ++b) {
                float rho, tau;
                face_optics(p, struck, b, front, rho, tau);
                const float lobe = vertex_cosine > 0.0f ? rho : tau;
                sum.v[b] += weight.v[b] * lobe * dorv::kInvPi * fabsf(vertex_cosine) * p.mb_sun_irradiance[b];
            }
        }
        // A band whose optics at this vertex are NaN has no answer: it reads NaN rather than
        // the light of a black face, and the other bands choose the lobe without it.
        float reflect_sum = 0.0f, transmit_sum = 0.0f;
        for (int b = 0; b < bands; ++b) {
            float rho, tau;
            face_optics(p, struck, b, front, rho, tau);
            if (std::isnan(rho) || std::isnan(tau)) {
                sum.v[b] = NAN;
                continue;
            }
            reflect_sum += rho;
            transmit_sum += tau;
        }
        if (!(reflect_sum + transmit_sum > 1e-8f))
            return;
        const float p_reflect = reflect_sum / (reflect_sum + transmit_sum);
        const bool reflect = pcg32_next_float(rng) < p_reflect;
        float largest = 0.0f;
        for (int b = 0; b < bands; ++b) {
            float rho, tau;
            face_optics(p, struck, b, front, rho, tau);
            weight.v[b] *= reflect ? rho / p_reflect : tau / (1.0f - p_reflect);
            largest = fmaxf(largest, weight.v[b] * dorv::kInvPi);
        }
        if (depth >= dorv::energy::kRouletteDepth) {
            const float survival = fminf(largest, 0.95f);
            if (!(pcg32_next_float(rng) < survival))
                return;
            for (int b = 0; b < bands; ++b)
                weight.v[b] /= survival;
        }
        const float3 out_side = reflect ? vertex_side : -vertex_side;
        origin = leave(vertex, out_side);
        dir = dorv::energy::cosine_about(out_side, rng);
    }
}

} // namespace

DORV_PROGRAM(__raygen__eb_rrt_multiband) {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    Face face;
    if (p.eb_samples < 1 || p.mb_top == nullptr || p.mb_sun_irradiance == nullptr || p.mb_n_bands < 1 ||
        !launch_face(p.scene, index.x, p.first_row + index.y, face))
        return;
    const int bands = p.mb_n_bands < kMaxBatchBands ? p.mb_n_bands : kMaxBatchBands;
    const double share = 1.0 / static_cast<double>(p.eb_samples); // summed in double, as the single band
    const long long n = p.scene.n_primitives;
    for (int side = 0; side < 2; ++side) {
        double* out = side == 0 ? p.mb_top : p.mb_bot;
        Pcg32 rng = dorv::energy::sample_generator(static_cast<unsigned int>(face.primitive), sample_of(p, index),
                                                   static_cast<unsigned int>(side));
        const float u1 = pcg32_next_float(rng);
        const float u2 = pcg32_next_float(rng);
        const float3 point = dorv::energy::triangle_point(face.a, face.b, face.c, u1, u2);
        if (out == nullptr) {
            // A face lit from behind is sunlit whether or not its bottom irradiance is asked for.
            if (p.mb_sunlit_fraction != nullptr && sees_sun(p.scene, point, -face.normal, sun_direction(p)))
                atomicAdd(&p.mb_sunlit_fraction[face.primitive], share);
            continue;
        }
        Bands sum;
        sum.count = bands;
        for (int b = 0; b < bands; ++b)
            sum.v[b] = 0.0f;
        bool sunlit = false;
        multiband_sample(p, point, side == 0 ? face.normal : -face.normal, rng, sum, sunlit);
        for (int b = 0; b < bands; ++b)
            atomicAdd(&out[b * n + face.primitive], share * static_cast<double>(sum.v[b]));
        // The sun reaches a face from one side: a sample is sunlit when either side sees it.
        if (sunlit && p.mb_sunlit_fraction != nullptr)
            atomicAdd(&p.mb_sunlit_fraction[face.primitive], share);
    }
}

namespace {

// ---- Turbid leaves -------------------------------------------------------------------------

using dorv::turbid::MediaAlong;

// Fraction of the sunlight that reaches `point` along `sun` through the leaves of the media
// it passes (Beer's law), 0 behind an opaque face.
DORV_DEVICE float sun_transmittance(const SceneData& scene, float3 point, float3 sun, MediaAlong media) {
    float depth = 0.0f;
    float3 origin = point;
    int reentries = 0;
    for (int crossing = 0; crossing < kMaxCrossings; ++crossing) {
        float distance = 0.0f;
        const Hit hit = first_surface(scene, origin, sun, dorv::optics::kRayTMax, reentries, distance);
        const float sigma = dorv::turbid::extinction(scene.turbid_media, media, sun.z);
        if (!hit.hit)
            return dorv::turbid::transmittance(depth);
        depth += sigma * (distance + hit.t);
        const int m = dorv::turbid::bounded_medium(scene, hit.material); // -1: an opaque face
        if (m < 0)
            return 0.0f;
        dorv::turbid::cross_boundary(media, m, hit.instance);
        origin = leave(origin + hit.t * sun, -struck_side(hit, sun));
    }
    return dorv::turbid::transmittance(depth);
}

// Scattered fraction of a leaf: the mean of its two reflectances plus its transmittance.
DORV_DEVICE float leaf_albedo(const LaunchParams& p, int medium, int band) {
    const long long i = static_cast<long long>(medium) * p.tvl_n_bands + band;
    return 0.5f * (p.tvl_medium_reflectance[i] + p.tvl_medium_back_reflectance[i]) + p.tvl_medium_transmittance[i];
}

DORV_DEVICE float tvl_sky(const LaunchParams& p, float3 dir, int band) {
    if (!(dir.z > 0.0f))
        return 0.0f;
    if (p.tvl_sky_directional_table != nullptr)
        return dorv::optics::eval_directional_sky(p.tvl_sky_directional_table, 0, dir, band);
    return p.tvl_sky_diffuse_radiance != nullptr ? p.tvl_sky_diffuse_radiance[band] : 0.0f;
}

// Radiance arriving at `point` from direction `dir` in one band: free flights through the
// leaves (collisions sampled by the extinction along the ray), leaves scattering isotropically
// with their albedo the sunlight that reaches them and the light of further collisions, their
// longwave emission in thermal mode, and the sky where the path leaves. Opaque faces are black.
DORV_DEVICE float leaf_radiance(const LaunchParams& p, float3 point, float3 dir, MediaAlong media, int band,
                                Pcg32& rng) {
    const SceneData& scene = p.scene;
    const float3 sun = sun_direction(p);
    const float e = p.tvl_sun_irradiance != nullptr ? p.tvl_sun_irradiance[band] : 0.0f;
    const bool sun_on = !(e <= 0.0f) && dot(sun, sun) > 0.0f;
    float radiance = 0.0f;
    float weight = 1.0f;
    float3 origin = point;
    int reentries = 0;
    int collisions = 0;
    for (int crossing = 0; crossing < kMaxCrossings; ++crossing) {
        const float3 start = origin;
        float distance = 0.0f;
        const Hit hit = first_surface(scene, origin, dir, dorv::optics::kRayTMax, reentries, distance);
        const float sigma = dorv::turbid::extinction(scene.turbid_media, media, dir.z);
        const float flight =
            sigma > 0.0f ? dorv::turbid::free_flight(sigma, pcg32_next_float(rng) * 0.99999994f) : INFINITY;
        if (flight < distance + hit.t) {
            // A leaf: the medium it belongs to is drawn in proportion to its extinction. Within
            // the tile, where the ray crossed a wall the leaf lies on the re-entered part.
            float3 at = flight >= distance ? origin + (flight - distance) * dir : start + flight * dir;
            if (dorv::optics::tile_is_periodic(scene_tile(scene))) {
                at.x = dorv::optics::wrap_into_tile(at.x, scene.scene_x_size);
                at.y = dorv::optics::wrap_into_tile(at.y, scene.scene_y_size);
            }
            const int k = dorv::turbid::pick_medium(scene.turbid_media, media, dir.z, pcg32_next_float(rng) * sigma);
            const int medium = media.medium[k];
            const int instance = media.instance[k];
            const dorv::OpticalTurbidMediumData& m = scene.turbid_media[medium];
            const float g_view = dorv::turbid::leaf_projection(m.g_function, dir.z);
            const float albedo = leaf_albedo(p, medium, band);
            // Instance ids were checked against the scene's instances before the launch.
            if (p.tvl_thermal_mode != 0 && instance >= 0 && p.tvl_instance_lw_radiance != nullptr) {
                const float emissivity = p.tvl_instance_emissivity != nullptr ? p.tvl_instance_emissivity[instance] : 1.0f;
                radiance += weight * emissivity * p.tvl_instance_lw_radiance[instance];
            }
            if (sun_on && g_view > 0.0f) {
                const float g_sun = dorv::turbid::leaf_projection(m.g_function, sun.z);
                radiance += weight * albedo * g_sun / (4.0f * dorv::kPi * g_view) * e *
                            sun_transmittance(scene, at, sun, media);
            }
            if (std::isnan(albedo))
                return NAN; // a leaf without optics has no answer, not a black one
            if (++collisions >= p.tvl_max_depth || !(albedo > 0.0f) || !(g_view > 0.0f))
                return radiance;
            const float3 next = dorv::turbid::isotropic_direction(rng);
            weight *= dorv::turbid::isotropic_scatter_weight(m, albedo, next.z, g_view);
            if (collisions >= dorv::energy::kRouletteDepth) {
                const float survival = fminf(weight, 0.95f);
                if (!(pcg32_next_float(rng) < survival))
                    return radiance;
                weight /= survival;
            }
            origin = at;
            dir = next;
            continue;
        }
        if (!hit.hit)
            return radiance + weight * tvl_sky(p, dir, band);
        const int m = dorv::turbid::bounded_medium(scene, hit.material); // -1: an opaque face
        if (m < 0)
            return radiance;
        dorv::turbid::cross_boundary(media, m, hit.instance);
        origin = leave(origin + hit.t * dir, -struck_side(hit, dir));
    }
    return radiance;
}

} // namespace

DORV_PROGRAM(__raygen__turbid_leaf_rrt) {
    const LaunchParams& p = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const SceneData& scene = p.scene;
    // Launches cover slices of the bands and rays: first_row and frame_index place them.
    const unsigned int grid_band = p.first_row + index.y;
    const unsigned int ray = static_cast<unsigned int>(p.frame_index) + index.z;
    if (index.x >= static_cast<unsigned int>(p.tvl_n_samples) || grid_band >= static_cast<unsigned int>(p.tvl_n_bands) ||
        ray >= static_cast<unsigned int>(p.tvl_rays_per_sample) || p.tvl_top == nullptr)
        return;
    const int s = static_cast<int>(index.x);
    const int band = static_cast<int>(grid_band);
    const int medium = p.tvl_medium_ids[s];
    if (!dorv::turbid::is_medium(scene, medium))
        return;
    MediaAlong media{};
    dorv::turbid::enter(media, medium, p.tvl_instance_ids != nullptr ? p.tvl_instance_ids[s] : -1);
    if (p.tvl_active_medium_offsets != nullptr && p.tvl_active_medium_ids != nullptr) {
        for (int k = p.tvl_active_medium_offsets[s]; k < p.tvl_active_medium_offsets[s + 1]; ++k) {
            const int m = p.tvl_active_medium_ids[k];
            if (dorv::turbid::is_medium(scene, m))
                dorv::turbid::enter(media, m, p.tvl_active_instance_ids[k]);
        }
    }
    const float3 point{p.tvl_positions[3 * s], p.tvl_positions[3 * s + 1], p.tvl_positions[3 * s + 2]};
    const float3 normal = dorv::normalized_or(
        float3{p.tvl_normals[3 * s], p.tvl_normals[3 * s + 1], p.tvl_normals[3 * s + 2]}, float3{0.0f, 0.0f, 1.0f});
    const long long slot = static_cast<long long>(band) * p.tvl_n_samples + s;

    // The direct part, conditional on the leaf being sunlit, and the chance that it is: once
    // per sample and band.
    if (ray == 0) {
        const float3 sun = sun_direction(p);
        const float e = p.tvl_sun_irradiance != nullptr ? p.tvl_sun_irradiance[band] : 0.0f;
        // Whether the leaf is sunlit is geometry: it does not depend on the band's irradiance.
        const bool sun_on = !(e <= 0.0f) && dot(sun, sun) > 0.0f;
        const float sunlit = dot(sun, sun) > 0.0f ? sun_transmittance(scene, point, sun, media) : 0.0f;
        const float cosine = dot(normal, sun);
        const float top = sun_on && cosine > 0.0f ? e * cosine : 0.0f;
        const float bottom = sun_on && cosine < 0.0f ? -e * cosine : 0.0f;
        p.tvl_direct_top[slot] = top;
        p.tvl_direct_bot[slot] = bottom;
        if (band == 0)
            p.tvl_sunlit_probability[s] = sunlit;
        atomicAdd(&p.tvl_top[slot], sunlit * top);
        atomicAdd(&p.tvl_bot[slot], sunlit * bottom);
    }

    // The diffuse part: one cosine-weighted ray per face.
    const float share = dorv::kPi / static_cast<float>(p.tvl_rays_per_sample);
    for (int side = 0; side < 2; ++side) {
        Pcg32 rng = dorv::energy::sample_generator(static_cast<unsigned int>(s), ray,
                                                   static_cast<unsigned int>(2 * band + side));
        const float3 face = side == 0 ? normal : -normal;
        const float3 dir = dorv::energy::cosine_about(face, rng);
        const float radiance = leaf_radiance(p, point, dir, media, band, rng);
        atomicAdd(side == 0 ? &p.tvl_top[slot] : &p.tvl_bot[slot], share * radiance);
    }
}

DORV_PROGRAM(__closesthit__eb_rrt) {
    Hit& hit = payload_hit();
    const dorv::HitGroupData& data = dorv::device::sbt_data<dorv::HitGroupData>();
    const unsigned int triangle = optixGetPrimitiveIndex();
    hit.hit = 1;
    hit.t = optixGetRayTmax();
    hit.instance = static_cast<int>(optixGetInstanceIndex());
    hit.triangle = static_cast<int>(triangle);
    hit.material = data.material_id;
    hit.normal = float3{0.0f, 0.0f, 1.0f};
    if (data.vertices != nullptr && data.indices != nullptr) {
        const int3 t = data.indices[triangle];
        const float3 a = data.vertices[t.x];
        const float3 n = cross(data.vertices[t.y] - a, data.vertices[t.z] - a);
        float object_to_world[12];
        optixGetObjectToWorldTransformMatrix(object_to_world);
        hit.normal = dorv::normalized_or(dorv::optics::face_normal_to_world(object_to_world, n), hit.normal);
    }
}

DORV_PROGRAM(__miss__eb_rrt) {
    Hit& hit = payload_hit();
    hit.hit = 0;
}
