#pragma once
// The device side of the flux and forward runs: one launch index carries one photon through
// the shared transport (common/photon_transport.h) and files it with the shared recorders
// (common/photon_recorders.h), so the programs trace the CPU backend's photons. What is
// particular to the device lives here: the scene as the scene record describes it, which
// photon a launch index carries, the 64-bit tallies the host reads back, and the crossing
// of turbid media. Ray tracing comes in as callables, so this header is plain DORV_HD code;
// the program sources include it after optix/device/program.h and pass atomic_add.
#include <cstdint>

#include "common/backend_types.h"
#include "common/dorv_hd.h"
#include "common/photon_recorders.h"
#include "common/photon_source.h"
#include "common/photon_transport.h"
#include "common/scene_types.h"
#include "common/surface_frame.h"
#include "common/turbid_media.h"
#include "common/vec_math.h"
#include "optix/launch_records.h"

namespace dorv::device {

// The host's batches: every launch but the last carries this many photons.
inline constexpr std::int64_t kPhotonsPerLaunch = 2097152;

DORV_HD inline photons::TransportScene transport_scene(const SceneData& s) {
    photons::TransportScene scene;
    scene.params = s.spectral_params;
    scene.materials = s.materials;
    scene.material_count = s.materials != nullptr && s.num_materials > 0 ? static_cast<std::size_t>(s.num_materials) : 0;
    scene.scene_bands = s.num_bands;
    scene.sun_offset = s.emitter != nullptr ? s.emitter->spectral_offset : 0;
    scene.sky = {s.spectral_params, s.directional_sky_offset, s.hw_sky_offset, s.sky_offset, s.hw_sun_direction};
    scene.tile = {s.num_repetitions, s.scene_x_size, s.scene_y_size};
    scene.scene_top = s.bbox_max.z;
    scene.scene_bottom = s.bbox_min.z;
    return scene;
}

// The CPU backend's photon domain for an nx x ny grid. The host passes the power of one photon
// as the area of its footprint (footprint_area) per photon; the photons are spread over the
// domain's own area (the tile, or the box faces the light enters), so each stands for that
// area per photon.
DORV_HD inline photons::PhotonDomain photon_domain(const SceneData& s, int nx, int ny, double footprint_area,
                                                   double photon_energy) {
    const SceneBox box{s.bbox_min.x, s.bbox_max.x, s.bbox_min.y, s.bbox_max.y, s.bbox_min.z, s.bbox_max.z};
    const optics::PeriodicTile tile{s.num_repetitions, s.scene_x_size, s.scene_y_size};
    const float3 sun = s.emitter != nullptr ? s.emitter->direction : float3{0.0f, 0.0f, 0.0f};
    photons::PhotonDomain domain = photons::make_photon_domain(tile, s.sensor.ortho_width, s.sensor.ortho_height,
                                                               nx, ny, box, 0, sun, s.measurement_plane_height);
    const double spread_area = optics::tile_is_periodic(tile) ? double(domain.width) * double(domain.height)
                                                              : double(photons::box_reference_area(box));
    domain.photon_area = footprint_area > 0.0 ? photon_energy * (spread_area / footprint_area) : 0.0;
    return domain;
}

// The footprint whose area, divided by the photon count, the host passes as the photon energy:
// the grid's extent (photons::grid_extent), which the host also sizes the cells from.
DORV_HD inline double footprint_area(const SceneData& s) {
    const photons::GridExtent extent = photons::grid_extent({s.num_repetitions, s.scene_x_size, s.scene_y_size},
                                                            s.sensor.ortho_width, s.sensor.ortho_height);
    return double(extent.width) * double(extent.height);
}

// The device's surface record in the form the shared transport and recorders read.
template <class Hit>
DORV_HD backend::HitRecord hit_record(const Hit& h) {
    backend::HitRecord r;
    r.t = h.t;
    r.position = h.position;
    r.normal = h.normal;
    r.geometric_normal = h.geometric_normal;
    r.material_id = h.material_id;
    r.primitive_id = h.primitive_id;
    r.global_primitive_id = h.global_primitive_id;
    r.instance_id = h.instance_id;
    r.hit = h.hit != 0;
    r.is_back_face = h.back_face != 0;
    return r;
}

// The photon that launch index (x, y) of a 1024-wide launch carries, and its slot in the
// per-ray buffers; a launch covers the batch's rows from first_row. False for the indices past
// the batch, and for any the per-ray buffers do not cover.
DORV_HD inline bool photon_of_launch_index(const LaunchParams& lp, unsigned x, unsigned y, unsigned width,
                                           std::int64_t& index, std::int64_t& slot) {
    slot = (static_cast<std::int64_t>(lp.first_row) + y) * width + x;
    if (slot >= lp.batch_photons || slot >= lp.num_rays || lp.pass_index < 0) return false;
    index = static_cast<std::int64_t>(lp.pass_index) * kPhotonsPerLaunch + slot;
    return true;
}

// The photon's band weights: its row of the per-ray throughput buffer, when the buffer has
// room for the scene's bands.
DORV_HD inline float* weight_row(const LaunchParams& lp, std::int64_t slot) {
    if (lp.throughput == nullptr || lp.scene.num_bands < 1 || lp.ray_bands < lp.scene.num_bands) return nullptr;
    return lp.throughput + slot * lp.ray_bands;
}

// The host's tallies are 64-bit sums behind float-typed fields.
DORV_HD inline double* sums(float* tally) { return reinterpret_cast<double*>(tally); }

// Adds to the flux maps; the split maps only when both exist.
template <class AtomicAdd>
struct FluxSink {
    const LaunchParams& lp;
    AtomicAdd add;

    DORV_HD void down(std::int64_t e, double a) const { add(sums(lp.flux_down) + e, a); }
    DORV_HD void up(std::int64_t e, double a) const { add(sums(lp.flux_up) + e, a); }
    DORV_HD void direct(std::int64_t e, double a) const { add(sums(lp.flux_direct) + e, a); }
    DORV_HD void diffuse(std::int64_t e, double a) const { add(sums(lp.flux_diffuse) + e, a); }
};

DORV_HD inline photons::FluxGrid flux_grid(const LaunchParams& lp) {
    photons::FluxGrid grid;
    grid.dx = lp.flux_dx;
    grid.dy = lp.flux_dy;
    grid.nx = lp.flux_nx;
    grid.ny = lp.flux_ny;
    grid.bands = lp.scene.num_bands;
    grid.max_bounces_record = lp.max_bounces;
    grid.decompose = lp.flux_direct != nullptr && lp.flux_diffuse != nullptr;
    return grid;
}

// What the flux program needs before it traces anything: maps to write and a grid to file in.
DORV_HD inline bool flux_run_ready(const LaunchParams& lp) {
    return lp.flux_down != nullptr && lp.flux_up != nullptr && lp.flux_nx >= 1 && lp.flux_ny >= 1;
}

DORV_HD inline bool forward_run_ready(const LaunchParams& lp) {
    return lp.fpar_grid != nullptr && lp.layer_heights != nullptr && lp.grid_nx >= 1 && lp.grid_ny >= 1 &&
           lp.grid_nz >= 1;
}

DORV_HD inline photons::ForwardGrid forward_grid(const LaunchParams& lp) {
    photons::ForwardGrid grid;
    grid.dx = lp.grid_dx;
    grid.dy = lp.grid_dy;
    grid.nx = lp.grid_nx;
    grid.ny = lp.grid_ny;
    grid.nz = lp.grid_nz;
    grid.heights = lp.layer_heights;
    grid.bands = lp.scene.num_bands;
    grid.terrain_instance_id = lp.terrain_absorption != nullptr ? lp.terrain_instance_id : -1;
    if (lp.scene.rpv_albedo_first_rows != nullptr && lp.scene.materials != nullptr)
        grid.rpv_albedo = {lp.scene.rpv_albedo_first_rows, lp.scene.num_materials, lp.scene.rpv_albedo_values};
    return grid;
}

// Adds to the forward tallies; a tally the host did not ask for is skipped.
template <class AtomicAdd>
struct ForwardSink {
    const LaunchParams& lp;
    AtomicAdd add;

    DORV_HD void grid(std::int64_t e, double a, bool direct) const {
        add(sums(lp.fpar_grid) + e, a);
        float* split = direct ? lp.fpar_direct : lp.fpar_diffuse;
        if (lp.fpar_direct != nullptr && lp.fpar_diffuse != nullptr) add(sums(split) + e, a);
    }
    DORV_HD void terrain(int band, double a) const { add(sums(lp.terrain_absorption) + band, a); }
    DORV_HD void leaf(std::int64_t e, double a) const { add(sums(lp.leaf_absorption) + e, a); }
    DORV_HD void view(std::int64_t e, double a) const { add(sums(lp.brf) + e, a); }
};

// Row of the per-leaf tally for a hit on primitive `primitive` of instance `instance`, or -1:
// per-leaf output off, or an instance or primitive the host's offsets do not cover. The
// offsets hold one entry per instance of the scene and one more; hits come only from the
// instances of the last build, which a run checks are the scene's (and the scene's lookup
// tables, when built, bound the id as well).
DORV_HD inline std::int64_t leaf_row(const LaunchParams& lp, std::int32_t instance, std::int32_t primitive) {
    if (!lp.per_leaf || lp.leaf_absorption == nullptr || lp.leaf_offsets == nullptr) return -1;
    if (instance < 0 || primitive < 0) return -1;
    if (lp.scene.lookup_num_instances > 0 && instance >= lp.scene.lookup_num_instances) return -1;
    const std::int64_t row = std::int64_t(lp.leaf_offsets[instance]) + primitive;
    if (row >= lp.leaf_offsets[instance + 1] || row >= lp.leaf_total_primitives) return -1;
    return row;
}

// Adds the photon's power in every band to a per-band tally (escaped, incident, albedo).
template <class Weight, class AtomicAdd>
DORV_HD void add_power(float* tally, const photons::PhotonState<Weight>& photon, const AtomicAdd& add) {
    if (tally == nullptr) return;
    for (int b = 0; b < photon.bands; ++b) {
        const double power = photon.power(b);
        if (power > 0.0) add(sums(tally) + b, power);
    }
}

// ---- Turbid media --------------------------------------------------------------------------

// Tracing through turbid media. A medium's boundary surface does not scatter: a photon
// crosses it, entering through the front face and leaving through the back. Inside, it meets
// a leaf after an exponentially distributed free path; the leaf appears to the transport as a
// hit on the medium's material, facing the photon, with a normal drawn as the leaves' angles
// and the area they show the photon make it likely (turbid::sample_leaf_normal). A medium without leaves (density 0) is thus no medium at all.
template <class Hit, class Trace, class Weight>
struct TurbidTrace {
    const SceneData& scene;
    const Trace& trace;
    photons::PhotonState<Weight>& photon;
    mutable int inside = -1; // the medium the photon travels in, or -1

    static constexpr int kMaxCrossings = 64; // boundary crossings of one trace

    DORV_HD Hit operator()(float3 origin, float3 direction, float t_min, float t_max) const {
        float travelled = 0.0f;
        for (int crossing = 0; crossing < kMaxCrossings; ++crossing) {
            Hit hit = trace(origin, direction, t_min, t_max);
            // Leaves are met only before the boundary ahead: a ray that leaves through a tile wall
            // stays in its medium, which the continued trace takes up on the other side.
            const float sigma = inside >= 0 && hit.hit ? turbid::extinction(scene.turbid_media[inside], direction.z) : 0.0f;
            if (sigma > 0.0f) {
                const float free_path = turbid::free_flight(sigma, optics::pcg32_next_float(photon.rng));
                if (free_path < hit.t) return leaf_hit(origin, direction, free_path, travelled);
            }
            const int medium = hit.hit ? turbid::bounded_medium(scene, hit.material_id) : -1;
            if (medium < 0) {
                if (hit.hit) hit.t += travelled;
                return hit;
            }
            inside = turbid::medium_beyond(medium, hit.is_back_face);
            travelled += hit.t;
            origin = optics::offset_ray_origin_toward(hit.position, hit.geometric_normal, direction);
            t_min = optics::kRayTMin;
        }
        Hit none{};
        none.hit = false;
        return none;
    }

    DORV_HD Hit leaf_hit(float3 origin, float3 direction, float distance, float travelled) const {
        const OpticalTurbidMediumData& medium = scene.turbid_media[inside];
        Hit hit{};
        hit.hit = true;
        hit.t = travelled + distance;
        hit.position = origin + distance * direction;
        const float3 normal = turbid::sample_leaf_normal(medium.leaf_angle_type, direction,
                                                         [&] { return optics::pcg32_next_float(photon.rng); });
        hit.normal = normal;
        hit.geometric_normal = normal;
        hit.material_id = medium.material_id;
        hit.instance_id = -1;
        hit.primitive_id = -1;
        hit.global_primitive_id = -1;
        hit.is_back_face = false;
        return hit;
    }
};

// Occlusion through turbid media, for the view rays of a photon at a hit: a solid surface
// occludes; the leaves of the media on the way let the ray through with probability
// exp(-optical depth), drawn from the photon's generator only where that depth is above 0,
// so media without leaves change nothing. starting_medium is the medium the ray starts in.
template <class Trace, class Weight>
struct TurbidOcclusion {
    const SceneData& scene;
    const Trace& trace;
    photons::PhotonState<Weight>& photon;
    mutable int inside = -1;

    DORV_HD bool operator()(float3 origin, float3 direction, float t_min, float t_max) const {
        float depth = 0.0f;
        for (int crossing = 0; crossing < TurbidTrace<backend::HitRecord, Trace, Weight>::kMaxCrossings; ++crossing) {
            const auto hit = trace(origin, direction, t_min, t_max);
            if (!hit.hit) break;
            if (inside >= 0) depth += turbid::optical_depth(scene.turbid_media[inside], direction, hit.t);
            const int medium = turbid::bounded_medium(scene, hit.material_id);
            if (medium < 0) return true;
            inside = turbid::medium_beyond(medium, hit.is_back_face);
            origin = optics::offset_ray_origin_toward(hit.position, hit.geometric_normal, direction);
            t_min = optics::kRayTMin;
            t_max -= hit.t;
            if (!(t_max > t_min)) break;
        }
        if (!(depth > 0.0f)) return false;
        return optics::pcg32_next_float(photon.rng) >= turbid::transmittance(depth);
    }
};

} // namespace dorv::device
