#pragma once
// What the forward tracers file at a photon's hits and escape: the flux maps (downwelling,
// upwelling and the direct/diffuse split) and the forward products (absorption grid, terrain,
// per-leaf rows, radiant intensity toward view directions, albedo). The CPU workers and the
// CUDA programs share this code; each passes a sink that adds an amount to one element of a
// tally (a worker's own slice on the CPU, an atomic add on a device). Only positive amounts
// reach a sink.
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/photon_tally.h"
#include "common/photon_transport.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::photons {

// Direct light is the first recorded hit of a sun photon that has not yet scattered;
// everything else, sky photons included, is diffuse.
template <class Weight>
DORV_HD bool is_direct(const PhotonState<Weight>& photon) {
    return photon.source == PhotonSource::Sun && photon.scatter_count == 0;
}

struct FluxGrid {
    float dx = 0.0f;
    float dy = 0.0f;
    int nx = 1;
    int ny = 1;
    int bands = 1;
    int max_bounces_record = 0; // hits recorded per photon; 0 for all
    bool decompose = false;
};

// Follows one photon's recorded hits: the column of the last hit (-1 for none), how many hits
// were recorded, and whether the record limit has been reached. sink.down(element, amount),
// sink.up(...), sink.direct(...) and sink.diffuse(...) add to the maps at element
// column * bands + band.
template <class Sink>
class FluxRecorder {
public:
    DORV_HD FluxRecorder(const FluxGrid& grid, Sink& sink) : grid_(grid), sink_(sink) {}

    template <class Weight>
    DORV_HD bool on_hit(float3 position, const PhotonState<Weight>& photon) {
        if (stopped_)
            return false;
        const std::int64_t column = flux_column(position.x, position.y, grid_.dx, grid_.dy, grid_.nx, grid_.ny);
        if (column < 0) {
            last_column_ = -1; // an unrecorded hit breaks the chain of columns
            return true;
        }
        if (grid_.max_bounces_record == 0 || grid_.max_bounces_record > recorded_) {
            record_arrival(column, photon);
            ++recorded_;
        }
        last_column_ = column;
        stopped_ = grid_.max_bounces_record > 0 && recorded_ >= grid_.max_bounces_record;
        return true;
    }

    // Whatever leaves the scene after a scattering leaves from the column of the last hit.
    template <class Weight>
    DORV_HD void on_escape(const PhotonState<Weight>& photon) {
        if (photon.scatter_count >= 1 && last_column_ >= 0) {
            for (int b = 0; b < grid_.bands; ++b) {
                const double power = photon.power(b);
                if (power > 0.0) sink_.up(last_column_ * grid_.bands + b, power);
            }
        }
    }

private:
    template <class Weight>
    DORV_HD void record_arrival(std::int64_t column, const PhotonState<Weight>& photon) {
        const std::int64_t element = column * grid_.bands;
        const bool direct = is_direct(photon);
        // The power that has just arrived here left the previous column.
        const bool left_elsewhere = last_column_ >= 0 && last_column_ != column;
        for (int b = 0; b < grid_.bands; ++b) {
            const double power = photon.power(b);
            if (!(power > 0.0)) continue;
            sink_.down(element + b, power);
            if (grid_.decompose) {
                if (direct)
                    sink_.direct(element + b, power);
                else
                    sink_.diffuse(element + b, power);
            }
            if (left_elsewhere) sink_.up(last_column_ * grid_.bands + b, power);
        }
    }

    const FluxGrid& grid_;
    Sink& sink_;
    std::int64_t last_column_ = -1;
    int recorded_ = 0;
    bool stopped_ = false;
};

struct ForwardGrid {
    float dx = 0.0f;
    float dy = 0.0f;
    int nx = 1;
    int ny = 1;
    int nz = 1;
    const float* heights = nullptr; // nz + 1 layer boundaries
    int bands = 1;
    int terrain_instance_id = -1; // negative: no terrain tally
    AlbedoTable rpv_albedo;       // what the RPV materials reflect, by incidence
};

// The hit as the forward products see it.
struct ForwardHit {
    float3 position;
    float3 normal;           // shading normal
    float3 geometric_normal; // faces the arriving ray
    std::int32_t material_id;
    std::int32_t instance_id;
    bool is_back_face;
};

// Files the share of the photon's power that the surface keeps (wo, toward where the photon
// came from, in the hit's shading frame): a hit on the terrain instance goes to
// sink.terrain(band, amount); any other to sink.grid(element, amount, direct) at the cell's
// element and, when primitive >= 0 (the caller's checked row), to
// sink.leaf(primitive * bands + band, amount).
template <class Weight, class Sink>
DORV_HD void absorb_at_hit(const TransportScene& scene, const ForwardGrid& grid, const ForwardHit& hit, float3 wo,
                           std::int64_t primitive, const PhotonState<Weight>& photon, Sink& sink) {
    const MaterialData material = scene.material(hit.material_id);
    const bool terrain = grid.terrain_instance_id >= 0 && hit.instance_id == grid.terrain_instance_id;
    const std::int64_t cell =
        terrain ? 0
                : grid_cell_element(hit.position.x, hit.position.y, hit.position.z, grid.dx, grid.dy, grid.nx,
                                    grid.ny, grid.heights, grid.nz, grid.bands);
    const bool direct = is_direct(photon);
    for (int b = 0; b < grid.bands; ++b) {
        const float albedo =
            material.type == MaterialType::RPV ? rpv_albedo(grid.rpv_albedo, hit.material_id, b, wo.z) : 0.0f;
        const double absorbed =
            absorptance(material, b, scene.scene_bands, scene.params, hit.is_back_face, albedo) * photon.power(b);
        if (!(absorbed > 0.0)) continue;
        if (terrain) {
            sink.terrain(b, absorbed);
            continue;
        }
        sink.grid(cell + b, absorbed, direct);
        if (primitive >= 0) sink.leaf(primitive * grid.bands + b, absorbed);
    }
}

// Radiant intensity in band b that this hit scatters toward the unit direction d.
template <class Weight>
DORV_HD double view_intensity(const TransportScene& scene, const MaterialData& material, const ForwardHit& hit,
                              float3 wo, float3 d_local, float cosine, int band,
                              const PhotonState<Weight>& photon) {
    const float f = optics::eval_bsdf(material.type, material.spectral_offset, band, wo, d_local, scene.params,
                                      scene.scene_bands, hit.is_back_face, false);
    return double(f) * double(photon.weights[band]) * double(fabsf(cosine)) * photon.power_scale;
}

// Adds to sink.view(direction * bands + band, amount) the radiant intensity that this hit
// scatters toward each upward view direction (3 floats each) that it can see;
// visible(hit, d) traces the occlusion ray, only where the surface sends light that way.
template <class Weight, class Visible, class Sink>
DORV_HD void scatter_toward_views(const TransportScene& scene, const float* directions, int count, int bands,
                                  const ForwardHit& hit, const optics::ShadingFrame& frame, float3 wo,
                                  const PhotonState<Weight>& photon, const Visible& visible, Sink& sink) {
    const MaterialData material = scene.material(hit.material_id);
    for (int j = 0; j < count; ++j) {
        const float3 d = {directions[3 * j], directions[3 * j + 1], directions[3 * j + 2]};
        if (!(d.z > 0.0f)) continue;
        const float cosine = dot(d, hit.normal);
        if (!(fabsf(cosine) >= 1e-6f)) continue;
        const float3 d_local = optics::to_local(frame, d);
        bool any = false;
        for (int b = 0; b < bands && !any; ++b)
            any = view_intensity(scene, material, hit, wo, d_local, cosine, b, photon) > 0.0;
        if (!any || !visible(hit, d)) continue;
        for (int b = 0; b < bands; ++b) {
            const double intensity = view_intensity(scene, material, hit, wo, d_local, cosine, b, photon);
            if (intensity > 0.0) sink.view(static_cast<std::int64_t>(j) * bands + b, intensity);
        }
    }
}

} // namespace dorv::photons
