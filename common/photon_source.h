#pragma once
// Where the sun and sky photons of the forward tracers enter the scene and what each carries.
// A photon carries weights[b] * power_scale in band b: the weights hold the spectral shape
// (sun spectrum or pi times a sky radiance, times a geometric factor) and the power scale the
// area one photon stands for, divided by the probability of its source.
//
// Two modes: over a periodic tile, photons cross the measurement plane uniformly over the
// tile; otherwise they enter through the faces of the scene box that the light can reach.
#include <cmath>
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/pcg32.h"
#include "common/periodic_tile.h"
#include "common/scene_types.h"
#include "common/sky.h"
#include "common/spectral.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::photons {

// Fixed for one simulation.
struct PhotonDomain {
    optics::PeriodicTile tile;     // periodic mode when optics::tile_is_periodic(tile)
    float width = 0.0f;            // W: tile size, else the sensor's orthographic footprint
    float height = 0.0f;           // H
    int nx = 1;                    // grid columns along x and y, cells measured from x = y = 0
    int ny = 1;
    float dx = 0.0f;
    float dy = 0.0f;
    double photon_area = 0.0;      // A: the area one photon stands for
    float3 sun = {0.0f, 0.0f, 1.0f}; // toward the sun, unit length as the scene stores it
    float measurement_height = 0.0f; // periodic photons cross this height uniformly over the tile
    SceneBox box;
};

// The area box-mode photons stand for: the box's top face, or for a box without one (a lone
// vertical wall) its larger side face. Box-mode weights are ratios to it, so that a photon's
// power, weight times area, is the power entering the box divided by the photon count.
DORV_HD inline float box_reference_area(const SceneBox& box) {
    const float ex = box.x_max - box.x_min;
    const float ey = box.y_max - box.y_min;
    const float ez = box.z_max - box.z_min;
    const float top = ex * ey;
    if (top > 0.0f) return top;
    const float side = at_least(ey * ez, ex * ez);
    return side > 0.0f ? side : 0.0f;
}

// W x H, what a run's grid spans from x = y = 0: the tile when it has a size, else the sensor's
// orthographic footprint (zero where that is unset too, which a run refuses).
struct GridExtent {
    float width = 0.0f;
    float height = 0.0f;
};
DORV_HD inline GridExtent grid_extent(const optics::PeriodicTile& tile, float sensor_width, float sensor_height) {
    const bool tile_sized = tile.size_x > 0.0f && tile.size_y > 0.0f;
    return tile_sized ? GridExtent{tile.size_x, tile.size_y} : GridExtent{sensor_width, sensor_height};
}

// The photon area divides the area the photons are spread over by their count: the tile in
// periodic mode, the box's reference area otherwise. W and H only size the grid cells.
DORV_HD inline PhotonDomain make_photon_domain(const optics::PeriodicTile& tile, float sensor_width,
                                               float sensor_height, int nx, int ny, const SceneBox& box,
                                               std::int64_t num_photons, float3 sun,
                                               float measurement_height) {
    PhotonDomain domain;
    domain.tile = tile;
    const GridExtent extent = grid_extent(tile, sensor_width, sensor_height);
    domain.width = extent.width;
    domain.height = extent.height;
    domain.nx = nx;
    domain.ny = ny;
    domain.dx = domain.width / float(nx);
    domain.dy = domain.height / float(ny);
    domain.sun = sun;
    domain.measurement_height = measurement_height;
    domain.box = box;
    if (num_photons > 0) {
        const double spread_area = optics::tile_is_periodic(tile)
                                       ? double(domain.width) * double(domain.height)
                                       : double(box_reference_area(box));
        domain.photon_area = spread_area / double(num_photons);
    }
    return domain;
}

enum class PhotonSource : std::int32_t { Sun = 0, Sky = 1 };

// A freshly emitted photon. Its band weight is weight_scale times the sun spectrum (sun) or
// times the sky radiance arriving from -direction (sky).
struct PhotonLaunch {
    float3 origin = {0.0f, 0.0f, 0.0f};
    float3 direction = {0.0f, 0.0f, -1.0f};
    double power_scale = 0.0;
    double weight_scale = 0.0;
    PhotonSource source = PhotonSource::Sun;
};

inline constexpr float kStartLift = 0.1f; // photons start this far outside what they enter
inline constexpr double kPiDouble = 3.14159265358979323846;

namespace detail {

// Periodic photons start just above the scene top, on the line that crosses the measurement
// plane at its sampled point: light enters the canopy from above even when the plane lies
// inside it (its default height is 0), and no wall lies between a plane high above the scene
// and the photon's first trace, to count against the repetitions before it reached anything.
DORV_HD inline float periodic_start_height(const PhotonDomain& domain) {
    return domain.box.z_max + kStartLift;
}

// How much of a step d from v in [0, size] stays in [0, size].
DORV_HD inline float part_in_tile(float v, float d, float size) {
    if (d > 0.0f && v + d > size) return (size - v) / d;
    if (d < 0.0f && v + d < 0.0f) return v / -d;
    return 1.0f;
}

// The start of a photon that crosses the plane at (qx, qy) and reaches the scene top (to_x, to_y)
// further on, moved into the tile. It starts back along its line from there: (back_x, back_y)
// across, back_length along the line, up to height z, kStartLift above the top; but no further
// back than the wall through which the line enters the tile. A start beside the tile would spend
// two crossings above the scene once its first trace missed: one into the tile, one back out to
// where the line entered it. The line starts beside only when it enters within twice kRayTMin of
// the top, where a surface lying at the top would be skipped. The shift to the top is wrapped
// before it is added, so a plane far above keeps the sampled point's precision.
DORV_HD inline float3 start_over_tile(const optics::PeriodicTile& tile, float qx, float qy, float to_x, float to_y,
                                      float back_x, float back_y, float back_length, float z) {
    const float top_x = optics::wrap_into_tile(qx + optics::wrap_into_tile(to_x, tile.size_x), tile.size_x);
    const float top_y = optics::wrap_into_tile(qy + optics::wrap_into_tile(to_y, tile.size_y), tile.size_y);
    const float part = at_most(part_in_tile(top_x, back_x, tile.size_x), part_in_tile(top_y, back_y, tile.size_y));
    if (part >= 1.0f || part * back_length <= 2.0f * optics::kRayTMin) return {top_x + back_x, top_y + back_y, z};
    return {at_most(at_least(top_x + part * back_x, 0.0f), tile.size_x),
            at_most(at_least(top_y + part * back_y, 0.0f), tile.size_y), z - (1.0f - part) * kStartLift};
}

DORV_HD inline bool emit_sun_periodic(const PhotonDomain& domain, optics::Pcg32& rng,
                                      PhotonLaunch& launch) {
    const float ua = optics::pcg32_next_float(rng);
    const float ub = optics::pcg32_next_float(rng);
    const float3 s = domain.sun;
    const float qx = ua * (domain.dx * float(domain.nx));
    const float qy = ub * (domain.dy * float(domain.ny));
    const float to_top = (domain.box.z_max - domain.measurement_height) / s.z;
    const float lift = kStartLift / s.z;
    launch.origin = start_over_tile(domain.tile, qx, qy, to_top * s.x, to_top * s.y, lift * s.x, lift * s.y, lift,
                                    periodic_start_height(domain));
    launch.weight_scale = double(fabsf(s.z));
    return true;
}

// The box faces the sun sees, chosen in proportion to their projected areas.
DORV_HD inline bool emit_sun_box(const PhotonDomain& domain, optics::Pcg32& rng,
                                 PhotonLaunch& launch) {
    const float ua = optics::pcg32_next_float(rng);
    const float ub = optics::pcg32_next_float(rng);
    const float uc = optics::pcg32_next_float(rng);
    const SceneBox& b = domain.box;
    const float3 s = domain.sun;
    const float ex = b.x_max - b.x_min;
    const float ey = b.y_max - b.y_min;
    const float ez = b.z_max - b.z_min;
    const float top = fabsf(s.z) * ex * ey;
    const float side_x = fabsf(s.x) * ey * ez;
    const float side_y = fabsf(s.y) * ex * ez;
    const float total = top + side_x + side_y;
    const float v = uc * total;
    int face = (v < top || total <= 0.0f) ? 0 : (v < top + side_x ? 1 : 2);
    if (face == 2 && !(side_y > 0.0f)) face = side_x > 0.0f ? 1 : 0; // a draw of exactly 1.0
    // The photon starts kStartLift outside the face, back along the sun direction, so that
    // it crosses the face at the sampled point.
    if (face == 0) {
        const float3 on_face = {b.x_min + ex * ub, b.y_min + ey * ua, b.z_max};
        launch.origin = on_face + (kStartLift / s.z) * s;
    } else if (face == 1) {
        const float3 on_face = {s.x > 0.0f ? b.x_max : b.x_min, b.y_min + ey * ub, b.z_min + ez * ua};
        launch.origin = on_face + (kStartLift / fabsf(s.x)) * s;
    } else {
        const float3 on_face = {b.x_min + ex * ub, s.y > 0.0f ? b.y_max : b.y_min, b.z_min + ez * ua};
        launch.origin = on_face + (kStartLift / fabsf(s.y)) * s;
    }
    const float reference = box_reference_area(b);
    launch.weight_scale = reference > 0.0f ? double(total / reference) : 0.0;
    return true;
}

DORV_HD inline void emit_sky_periodic(const PhotonDomain& domain, optics::Pcg32& rng,
                                      PhotonLaunch& launch) {
    const float u2 = optics::pcg32_next_float(rng);
    const float u3 = optics::pcg32_next_float(rng);
    const float u4 = optics::pcg32_next_float(rng);
    const float u5 = optics::pcg32_next_float(rng);
    const float sin_theta = sqrtf(u2);
    const float phi = kTwoPi * u3;
    const float x = sin_theta * cosf(phi);
    const float y = sin_theta * sinf(phi);
    const float cos_theta = sqrtf(at_least(1.0f - x * x - y * y, 0.0f));
    launch.direction = {x, y, -cos_theta};
    const float qx = u4 * (domain.dx * float(domain.nx));
    const float qy = u5 * (domain.dy * float(domain.ny));
    // A grazing photon never crosses the plane; it starts above its sampled point instead.
    const float to_top = cos_theta > 0.0f ? (domain.box.z_max - domain.measurement_height) / cos_theta : 0.0f;
    const float lift = cos_theta > 0.0f ? kStartLift / cos_theta : 0.0f;
    launch.origin = start_over_tile(domain.tile, qx, qy, -to_top * x, -to_top * y, -lift * x, -lift * y, lift,
                                    periodic_start_height(domain));
    launch.weight_scale = kPiDouble;
}

// One of the five open box faces (top and four sides) in proportion to its area, and a
// cosine-distributed direction about the face's inward normal.
DORV_HD inline void emit_sky_box(const PhotonDomain& domain, optics::Pcg32& rng,
                                 PhotonLaunch& launch) {
    const float u2 = optics::pcg32_next_float(rng);
    const float u3 = optics::pcg32_next_float(rng);
    const float ua = optics::pcg32_next_float(rng);
    const float uc = optics::pcg32_next_float(rng);
    const float ub = optics::pcg32_next_float(rng);
    const SceneBox& b = domain.box;
    const float ex = b.x_max - b.x_min;
    const float ey = b.y_max - b.y_min;
    const float ez = b.z_max - b.z_min;
    const float areas[5] = {ex * ey, ey * ez, ey * ez, ex * ez, ex * ez};
    const float total = areas[0] + areas[1] + areas[2] + areas[3] + areas[4];

    int face = 0;
    if (total > 0.0f) {
        const float v = ub * total;
        float running = 0.0f;
        int last_open = 0;
        face = -1;
        for (int f = 0; f < 5 && face < 0; ++f) {
            running += areas[f];
            if (areas[f] > 0.0f) last_open = f;
            if (running > v) face = f;
        }
        if (face < 0) face = last_open; // a draw of exactly 1.0 stays on an open face
    }

    float3 on_face;
    float3 normal; // inward
    switch (face) {
    case 0:
        on_face = {b.x_min + ex * uc, b.y_min + ey * ua, b.z_max};
        normal = {0.0f, 0.0f, -1.0f};
        break;
    case 1:
    case 2:
        on_face = {face == 1 ? b.x_min : b.x_max, b.y_min + ey * uc, b.z_min + ez * ua};
        normal = {face == 1 ? 1.0f : -1.0f, 0.0f, 0.0f};
        break;
    default:
        on_face = {b.x_min + ex * uc, face == 3 ? b.y_min : b.y_max, b.z_min + ez * ua};
        normal = {0.0f, face == 3 ? 1.0f : -1.0f, 0.0f};
        break;
    }

    const float sin_theta = sqrtf(u3);
    const float phi = kTwoPi * u2;
    const float3 local = {sin_theta * cosf(phi), sin_theta * sinf(phi),
                          sqrtf(at_least(1.0f - sin_theta * sin_theta, 0.0f))};
    launch.direction = normalize(optics::to_world(optics::local_frame(normal), local));
    // kStartLift outside the face, back along the direction, so that the photon crosses the
    // face at the sampled point; a grazing photon starts on the face itself.
    const float cos_in = dot(launch.direction, normal);
    launch.origin = cos_in > 0.0f ? on_face - (kStartLift / cos_in) * launch.direction : on_face;
    const float reference = box_reference_area(b);
    launch.weight_scale = reference > 0.0f ? kPiDouble * double(total / reference) : 0.0;
}

} // namespace detail

// The lowest sun height (z of the unit sun vector) whose photons are traced. A lower sun brings
// a level surface under 1 % of its irradiance, along lines that run over a hundred metres
// across for each metre they descend; its photons are dropped, as those of a sun below the
// horizon, and the runs warn. The sky's photons never depend on it.
inline constexpr float kLowestSunZ = 0.01f;

// Emits photon `index`: seeds rng from the index (so the path never depends on the thread
// that traces it) and fills launch. Returns false when this photon brings no light: a sun
// photon with the sun below kLowestSunZ. Such a photon still counts in the run's photon count,
// so the sky photons keep their power whatever the sun's height. prob_sun lies in [0, 1]; at 1
// no sky photon is emitted, so its power never divides by 0.
DORV_HD inline bool emit_photon(const PhotonDomain& domain, bool any_sky, std::uint64_t index,
                                float prob_sun, optics::Pcg32& rng, PhotonLaunch& launch) {
    const float3 s = domain.sun;
    rng = optics::pcg32_seed(index + 1000003u, index * 7919u + 1u);

    bool sun = true;
    if (any_sky) {
        const float u = optics::pcg32_next_float(rng);
        sun = prob_sun >= 1.0f || u < prob_sun;
    }
    const bool periodic = optics::tile_is_periodic(domain.tile);

    if (sun) {
        if (!(s.z >= kLowestSunZ)) return false;
        launch.source = PhotonSource::Sun;
        launch.direction = -s;
        // Without a sky every photon is a sun photon: its probability is 1.
        launch.power_scale = any_sky ? domain.photon_area / double(prob_sun) : domain.photon_area;
        return periodic ? detail::emit_sun_periodic(domain, rng, launch)
                        : detail::emit_sun_box(domain, rng, launch);
    }

    launch.source = PhotonSource::Sky;
    launch.power_scale = domain.photon_area / (1.0 - double(prob_sun));
    if (periodic) {
        detail::emit_sky_periodic(domain, rng, launch);
    } else {
        detail::emit_sky_box(domain, rng, launch);
    }
    return true;
}

} // namespace dorv::photons
