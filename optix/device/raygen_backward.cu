// The camera image: one backward path per pixel and sample pass, launched over a tile of
// image rows (width x tile_rows). Each path takes the CPU renderer's steps (common/
// camera_paths.h), from the same per-pixel random sequence, and adds its radiance over spp to
// the film.
//
// The turbid variant also lets rays cross the boundaries of turbid media: a boundary surface
// is no obstacle, and inside a medium a path meets leaves at exponentially distributed
// distances (extinction coefficient leaf area density x G(theta)). A leaf scatters as the
// medium's material, a bi-Lambertian sheet whose normal, turned toward the arriving path, is
// drawn as the medium's leaf angles and the area they show the path make it likely; sunlight reaching a leaf or a surface is attenuated by the media on its way.
// Leaves emit as their instance says: thermal radiance from its thermal state (else as a
// surface of the medium's material), and fluorescence from its spectrum and source fields.
#include "common/camera_paths.h"
#include "common/hit_normals.h"
#include "common/optics.h"
#include "common/spectral.h"
#include "common/turbid_media.h"
#include "common/turbid_sources.h"
#include "optix/device/surface_hit.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

namespace {

using dorv::LaunchParams;
using dorv::MaterialData;
using dorv::MaterialType;
using dorv::SceneData;
using dorv::device::SurfaceHit;
namespace optics = dorv::optics;

// Boundary crossings a path, or one query of a sun test, may make before it gives up (a closed
// medium is crossed twice).
constexpr int kMaxBoundaryCrossings = 64;

// Everything a path reads, gathered once per launch index. The top is the scene box top.
struct PathContext : optics::CameraScene {
    const SceneData* scene;
    OptixTraversableHandle handle;
    bool has_sun;          // an emitter with a direction was set
    bool turbid;
    float* beta;           // this ray's throughput, one per band
    float* radiance;       // this ray's radiance, one per band
};

// ---- turbid media ---------------------------------------------------------------------------

// The medium whose boundary carries this material, or -1. Several materials may bound one
// medium, so the map decides; the run's entry check gives it one entry per material.
DORV_DEVICE int medium_of(const PathContext& c, std::int32_t material) {
    return c.turbid ? dorv::turbid::bounded_medium(*c.scene, material) : -1;
}

DORV_DEVICE float extinction(const PathContext& c, int m, float3 d) {
    return dorv::turbid::extinction(c.scene->turbid_media[m], d.z);
}

// ---- light sources ----------------------------------------------------------------------------

// Whether the sun is hidden from `position` (a point of a surface with geometric normal
// `geometric`, or a leaf when geometric is null), which lies in medium `inside` (-1: none);
// transmittance gets the fraction that the media on the way let through.
DORV_DEVICE bool sun_hidden(const PathContext& c, float3 position, const float3* geometric, int inside,
                            float& transmittance) {
    transmittance = 1.0f;
    const float3 origin =
        geometric != nullptr ? optics::offset_ray_origin_toward(position, *geometric, c.sun) : position;
    if (!c.turbid) {
        auto occluded = [&](float3 o, float3 d, float t0, float t1) { return dorv::device::trace_shadow(c.handle, o, d, t0, t1); };
        return optics::sun_occluded_periodic(occluded, c.tile, origin, c.sun, c.top);
    }
    float depth = 0.0f;
    int medium = inside;
    auto occluded = [&](float3 o, float3 d, float t0, float t1) {
        SurfaceHit hit;
        for (int k = 0; k < kMaxBoundaryCrossings; ++k) {
            if (!dorv::device::trace_radiance(c.handle, o, d, t0, t1, hit)) return false;
            const int m = medium_of(c, hit.material_id);
            if (m < 0) return true;
            if (medium >= 0) depth += dorv::turbid::optical_depth(c.scene->turbid_media[medium], d, hit.t - t0);
            medium = dorv::turbid::medium_beyond(m, hit.back_face != 0);
            t0 = hit.t + optics::kRayTMin;
        }
        return false;
    };
    const bool hidden = optics::sun_occluded_periodic(occluded, c.tile, origin, c.sun, c.top);
    transmittance = dorv::turbid::transmittance(depth);
    return hidden;
}

// Black-body radiance in band b of an emitter sunlit with probability p (temperatures not
// above 0 give nothing).
DORV_DEVICE float planck(const PathContext& c, int b, float sunlit, float shaded, float p) {
    const double lambda = double(c.scene->thermal_wavelengths[b]) * 1e-9;
    return optics::leaf_black_body(lambda, lambda * lambda * lambda * lambda * lambda, sunlit, shaded, p);
}

// ---- turbid leaves ----------------------------------------------------------------------------

// Whether `instance` has a thermal state to read.
DORV_DEVICE bool has_thermal_state(const PathContext& c, int instance) {
    const SceneData& s = *c.scene;
    return instance >= 0 && instance < s.lookup_num_instances && s.instance_turbid_sunlit_temperature != nullptr &&
           s.instance_turbid_shaded_temperature != nullptr && s.instance_turbid_sunlit_fraction != nullptr &&
           s.instance_turbid_emissivity != nullptr;
}

// Whether the fluorescence source fields are set.
DORV_DEVICE bool has_source_fields(const PathContext& c) {
    const SceneData& s = *c.scene;
    return s.sif_spatial_spectra != nullptr && s.sif_orientation_spectra != nullptr && s.sif_joint_spectra != nullptr &&
           s.sif_direct_joint_spectra != nullptr && s.sif_bounds_min != nullptr && s.sif_bounds_max != nullptr &&
           s.sif_grid_dims != nullptr && s.sif_spatial_cell_stride > 0 && s.sif_orientation_theta_bins > 0 &&
           s.sif_orientation_phi_bins > 0;
}

// The probability that a leaf of `instance` at `position` in medium `inside` sees the sun: 0
// behind a surface, else what the media let through toward it. Without a sun, the instance's
// sunlit fraction (0 when it has no thermal state).
DORV_DEVICE float leaf_sunlit_probability(const PathContext& c, float3 position, int inside, int instance) {
    if (!c.has_sun) return has_thermal_state(c, instance) ? c.scene->instance_turbid_sunlit_fraction[instance] : 0.0f;
    float transmittance;
    return sun_hidden(c, position, nullptr, inside, transmittance) ? 0.0f : transmittance;
}

// A leaf that emits: where it is, and its sunlit probability once a part has needed it.
struct EmittingLeaf {
    float3 position;
    int inside;
    int instance;
    bool traced;
    float sunlit_probability;
};

// The leaf's sunlit probability, traced at most once.
DORV_DEVICE float sunlit_probability(const PathContext& c, EmittingLeaf& leaf) {
    if (!leaf.traced) leaf.sunlit_probability = leaf_sunlit_probability(c, leaf.position, leaf.inside, leaf.instance);
    leaf.traced = true;
    return leaf.sunlit_probability;
}

// Thermal emission of a leaf seen at cosine mu: its instance's temperatures and emissivity, sunlit
// or shaded as the sun test or the sunlit fraction says; without a thermal state, the medium's
// material's (material_id) temperatures and emissivity, as a surface of that material would emit.
DORV_DEVICE void add_leaf_thermal(const PathContext& c, const MaterialData& material, std::int32_t material_id,
                                  float mu, EmittingLeaf& leaf) {
    const SceneData& s = *c.scene;
    const int i = leaf.instance;
    const bool state = has_thermal_state(c, i);
    float sunlit, shaded;
    if (state) {
        sunlit = s.instance_turbid_sunlit_temperature[i];
        shaded = s.instance_turbid_shaded_temperature[i];
    } else if (material.scalar_params[3] > 0.0f && material.scalar_params[4] > 0.0f) {
        sunlit = material.scalar_params[3];
        shaded = material.scalar_params[4];
    } else {
        sunlit = shaded = material.scalar_params[2];
    }
    if (!(sunlit > 0.0f) && !(shaded > 0.0f)) return;
    const float p = sunlit == shaded ? 1.0f : sunlit_probability(c, leaf);
    for (int b = 0; b < c.bands; ++b) {
        const float emissivity =
            state ? s.instance_turbid_emissivity[i] : optics::thermal_emissivity(c, material, material_id, b, mu);
        c.radiance[b] += c.beta[b] * (planck(c, b, sunlit, shaded, p) * emissivity);
    }
}

// Fluorescence of a leaf seen along -direction: its instance's spectrum, plus, where source
// fields are set, the parts of its cell and direction bin, which add: spatial + orientation +
// joint + the leaf's sunlit probability x direct joint (the part only sunlit leaves emit).
DORV_DEVICE void add_leaf_fluorescence(const PathContext& c, float3 direction, EmittingLeaf& leaf) {
    const SceneData& s = *c.scene;
    const std::int64_t instances = s.lookup_num_instances;
    const std::int64_t i = leaf.instance;
    if (s.n_sif_bands != c.row_bands || i < 0 || i >= instances) return;
    if (s.instance_sif_spectra != nullptr)
        for (int b = 0; b < c.bands; ++b) c.radiance[b] += c.beta[b] * s.instance_sif_spectra[b * instances + i];
    if (!has_source_fields(c)) return;
    const std::int64_t cells = s.sif_spatial_cell_stride;
    const std::int64_t bins = std::int64_t(s.sif_orientation_theta_bins) * s.sif_orientation_phi_bins;
    std::int64_t cell = optics::source_cell(leaf.position, s.sif_bounds_min + 3 * i, s.sif_bounds_max + 3 * i,
                                            s.sif_grid_dims + 3 * i);
    cell = cell < cells ? cell : -1;
    const std::int64_t bin =
        optics::source_direction_bin(-direction, s.sif_orientation_theta_bins, s.sif_orientation_phi_bins);
    // Index order: spatial [b][i][cell], orientation [b][i][bin], joint and direct joint
    // [b][i][cell][bin], with bin = t * P + p (cell and bin as turbid_sources.h defines them).
    for (int b = 0; b < c.bands; ++b) {
        const std::int64_t row = b * instances + i;
        float emitted = 0.0f;
        if (cell >= 0) emitted += s.sif_spatial_spectra[row * cells + cell];
        if (bin >= 0) emitted += s.sif_orientation_spectra[row * bins + bin];
        if (cell >= 0 && bin >= 0) {
            const std::int64_t joint = (row * cells + cell) * bins + bin;
            emitted += s.sif_joint_spectra[joint];
            const float direct = s.sif_direct_joint_spectra[joint];
            if (direct != 0.0f) emitted += sunlit_probability(c, leaf) * direct;
        }
        c.radiance[b] += c.beta[b] * emitted;
    }
}

// What a leaf of medium `inside`, inside an instance `instance` of its boundary, emits toward
// the path arriving along `direction`.
DORV_DEVICE void add_leaf_emission(const PathContext& c, const SurfaceHit& hit, const MaterialData& material,
                                   float3 direction, int inside, int instance) {
    if (!c.thermal && !c.sif_only) return;
    EmittingLeaf leaf{hit.position, inside, instance, false, 0.0f};
    if (c.thermal) add_leaf_thermal(c, material, hit.material_id, dorv::dot(hit.normal, -direction), leaf);
    if (c.sif_only) add_leaf_fluorescence(c, direction, leaf);
}

// A leaf met inside medium m at `position` by a path heading along `direction`.
DORV_DEVICE SurfaceHit leaf_hit(const PathContext& c, optics::Pcg32& rng, int m, float3 position, float3 direction) {
    const float3 normal = dorv::turbid::sample_leaf_normal(c.scene->turbid_media[m].leaf_angle_type, direction,
                                                           [&] { return optics::pcg32_next_float(rng); });
    SurfaceHit hit;
    dorv::device::clear_hit(hit, 0.0f);
    hit.hit = 1;
    hit.position = position;
    hit.geometric_normal = normal;
    hit.normal = normal;
    hit.material_id = c.scene->turbid_media[m].material_id;
    return hit;
}

// A path's queries and the step's hooks. A query crosses the boundaries of turbid media, and
// inside a medium meets a leaf at the free flight drawn; surfaces and leaves emit, and see the
// sun through the media. The answer is the caller's: the trace takes its address, which would
// keep this whole object, and the context it refers to, in local memory.
struct PathQueries {
    const PathContext& c;
    SurfaceHit& hit;          // the answer of the last query
    bool leaf = false;        // which is a leaf
    int crossings = 0;
    int inside = -1;          // the medium the path travels in
    int inside_instance = -1; // the instance of the boundary it entered that medium through

    DORV_DEVICE_MEMBER optics::CameraHit operator()(optics::CameraPath<float>& p) {
        for (;;) {
            dorv::device::trace_radiance(c.handle, p.origin, p.direction, p.t_min, optics::kRayTMax, hit);
            p.t_min = optics::kRayTMin;
            leaf = false;
            if (inside >= 0) {
                const float sigma = extinction(c, inside, p.direction);
                if (sigma > 0.0f) {
                    const float s = dorv::turbid::free_flight(sigma, optics::pcg32_next_float(p.rng));
                    if (!hit.hit || s < hit.t) {
                        hit = leaf_hit(c, p.rng, inside, p.origin + s * p.direction, p.direction);
                        leaf = true;
                    }
                }
            }
            const int m = hit.hit && !leaf ? medium_of(c, hit.material_id) : -1;
            if (m < 0) break;
            // A boundary: the path goes on through it, into or out of the medium, or gives up.
            if (++crossings > kMaxBoundaryCrossings) {
                hit.material_id = -1;
                break;
            }
            inside = dorv::turbid::medium_beyond(m, hit.back_face != 0);
            inside_instance = hit.back_face ? -1 : hit.instance_id;
            p.origin = optics::offset_ray_origin_toward(hit.position, hit.geometric_normal, p.direction);
        }
        return optics::CameraHit{hit.hit != 0,     hit.position,           hit.normal,          hit.geometric_normal,
                                 hit.material_id, hit.global_primitive_id, hit.back_face != 0, leaf};
    }
    DORV_DEVICE_MEMBER void emit(optics::CameraPath<float>& path, const optics::CameraHit& h, const MaterialData& m) {
        if (leaf)
            add_leaf_emission(c, hit, m, path.direction, inside, inside_instance);
        else
            optics::add_surface_emission(
                c, path, h, m, [&](int b, float temperature) { return planck(c, b, temperature, temperature, 1.0f); },
                [&] {
                    float unused;
                    return ::sun_hidden(c, hit.position, &hit.geometric_normal, -1, unused);
                });
    }
    DORV_DEVICE_MEMBER bool sun_hidden(const optics::CameraHit&, float& transmittance) {
        return ::sun_hidden(c, hit.position, leaf ? nullptr : &hit.geometric_normal, inside, transmittance);
    }
    DORV_DEVICE_MEMBER const float* lobe(const optics::CameraHit&, const MaterialData&, float, float, bool) {
        return nullptr;
    }
};

// The launch index's pixel of the current pass; false for an index without one.
DORV_DEVICE void render_pixel(bool turbid) {
    const LaunchParams& lp = launch_params();
    const uint3 index = optixGetLaunchIndex();
    const SceneData& s = lp.scene;
    const int bands = lp.ray_bands;
    // Indices beyond the image, the tile or the per-ray buffers carry no work.
    if (lp.film == nullptr || lp.throughput == nullptr || lp.radiance == nullptr || bands < 1 ||
        bands > s.num_bands || lp.spp < 1)
        return;
    if (index.x >= static_cast<unsigned int>(lp.width) || index.y >= static_cast<unsigned int>(lp.tile_rows)) return;
    const std::int64_t x = index.x;
    const std::int64_t y = std::int64_t(lp.tile_y0) + index.y;
    const std::int64_t ray = std::int64_t(index.y) * lp.width + x;
    if (y >= lp.height || ray >= lp.num_rays) return;
    if (s.thermal_mode && s.thermal_wavelengths == nullptr) return;

    const bool emitter = s.emitter != nullptr && s.num_emitters > 0;
    optics::CameraPath<float> path;
    PathContext c;
    c.scene = &s;
    c.handle = s.ias_handle;
    c.params = s.spectral_params;
    c.bands = bands;
    c.row_bands = s.num_bands;
    c.materials = s.materials;
    c.material_count = s.num_materials;
    c.max_depth = lp.max_depth;
    c.rr_depth = lp.rr_depth;
    c.camera = optics::camera_model(s.sensor);
    c.terrain_following = s.terrain_following != 0;
    c.sun = emitter ? s.emitter->direction : float3{0.0f, 0.0f, 1.0f};
    c.has_sun = emitter && dorv::dot(c.sun, c.sun) > 0.0f;
    c.sun_irradiance = emitter ? s.spectral_params + s.emitter->spectral_offset : nullptr;
    c.sky = optics::SkyLookup{s.spectral_params, s.directional_sky_offset, s.hw_sky_offset, s.sky_offset,
                              s.hw_sun_direction};
    c.tile = optics::PeriodicTile{s.num_repetitions, s.scene_x_size, s.scene_y_size};
    c.box_top = c.top = s.bbox_max.z;
    c.bottom = s.bbox_min.z;
    c.thermal = s.thermal_mode != 0;
    c.sif_only = s.sif_only != 0;
    c.sif = c.sif_only && s.primitive_sif_spectra != nullptr && s.n_sif_bands == s.num_bands ? s.primitive_sif_spectra
                                                                                            : nullptr;
    c.temperatures = s.primitive_temperatures;
    c.n_primitives = s.n_primitives;
    if (c.thermal && s.rpv_albedo_first_rows != nullptr && s.materials != nullptr)
        c.rpv_albedo = {s.rpv_albedo_first_rows, s.num_materials, s.rpv_albedo_values};
    c.turbid = turbid;
    path.throughput = c.beta = lp.throughput + ray * bands;
    path.radiance = c.radiance = lp.radiance + ray * bands;
    auto ground_distance = [&](float3 from, float& t) {
        SurfaceHit ground;
        const bool found = dorv::device::trace_radiance(c.handle, from, float3{0.0f, 0.0f, -1.0f}, optics::kRayTMin,
                                                        optics::kRayTMax, ground);
        t = ground.t;
        return found;
    };
    const bool sees = optics::start_camera_path(c, ground_distance, int(x), int(y), lp.pass_index, path);
    if (sees) {
        SurfaceHit hit;
        PathQueries queries{c, hit};
        optics::trace_camera_path(c, path, queries, queries);
    }
    const std::int64_t pixel = y * lp.width + x;
    float* film = lp.film + pixel * bands;
    const float share = 1.0f / float(lp.spp);
    for (int b = 0; b < bands; ++b) film[b] += sees ? c.radiance[b] * share : 0.0f;
}

} // namespace

DORV_PROGRAM(__raygen__backward) { render_pixel(false); }

DORV_PROGRAM(__raygen__backward_turbid) { render_pixel(true); }
