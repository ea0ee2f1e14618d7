#pragma once
// The periodically repeated scene tile: x in [0, size_x], y in [0, size_y], unbounded in z.
// A ray that leaves the scene goes on through the side wall it heads for and re-enters through
// the opposite wall, a bounded number of times. The camera paths, the sun shadow test and the
// photons all continue their rays with cross_tile_wall.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/vec_math.h"

namespace dorv::optics {

struct PeriodicTile {
    int repetitions = 0; // re-entries allowed; 0 = no tiling
    float size_x = 0.0f;
    float size_y = 0.0f;
};

DORV_HD inline bool tile_is_periodic(const PeriodicTile& tile) {
    return tile.repetitions > 0 && tile.size_x > 0.0f && tile.size_y > 0.0f;
}

inline constexpr float kShadowRayTMin = 1e-4f;
inline constexpr float kShadowRayTMax = 1e16f;
// A trace continued through a wall starts in free space, not on a surface: it needs no margin
// against hitting where it starts, and a margin would skip a surface lying on the wall (a
// ground that fills the tile, met by a ray that re-enters at its edge).
inline constexpr float kReentryTMin = 0.0f;

// Into [0, size): a point beside the tile is the same point of the neighbouring copy.
DORV_HD inline float wrap_into_tile(float v, float size) {
    float r = fmodf(v, size);
    if (r < 0.0f) r += size;
    return r < size ? r : 0.0f;
}

namespace detail {

inline constexpr float kParallel = 1e-8f; // a smaller direction component heads for no wall

// Distance from o along d to the wall of [0, size] that d heads for, at any distance however
// small; false when d is parallel to the walls.
DORV_HD inline bool wall_ahead(float o, float d, float size, float& t) {
    if (d > kParallel) {
        t = (size - o) / d;
        return true;
    }
    if (d < -kParallel) {
        t = -o / d;
        return true;
    }
    return false;
}

// True for o beside [0, size] with d not leading back toward it.
DORV_HD inline bool beside_and_leaving(float o, float d, float size) {
    return (o < 0.0f && !(d > kParallel)) || (o > size && !(d < -kParallel));
}

} // namespace detail

// Continues a ray that has left the scene: moves origin to where the ray leaves the tile through
// the side wall it heads for, re-entered exactly on the opposite wall, and writes the distance
// travelled to t. A wall however close counts, so a ray next to a wall is never carried across
// the tile and lost. After a corner crossing the other coordinate is wrapped into the tile. An
// origin beside the tile whose ray does not lead back into it goes to its matching point in the
// tile instead (t = 0): the scene is traced there next, so the ray never jumps by more than a
// tile width. A tie goes to the x wall. Returns false (origin unchanged) when no wall lies
// ahead, as for a vertical ray. Trace the continued ray from t = kReentryTMin.
DORV_HD inline bool cross_tile_wall(const PeriodicTile& tile, float3& origin, float3 dir, float& t) {
    const bool wrap_x = detail::beside_and_leaving(origin.x, dir.x, tile.size_x);
    const bool wrap_y = detail::beside_and_leaving(origin.y, dir.y, tile.size_y);
    if (wrap_x || wrap_y) {
        if (wrap_x) origin.x = wrap_into_tile(origin.x, tile.size_x);
        if (wrap_y) origin.y = wrap_into_tile(origin.y, tile.size_y);
        t = 0.0f;
        return true;
    }

    float tx = 0.0f;
    float ty = 0.0f;
    const bool has_x = detail::wall_ahead(origin.x, dir.x, tile.size_x, tx);
    const bool has_y = detail::wall_ahead(origin.y, dir.y, tile.size_y, ty);
    if (!has_x && !has_y) return false;
    const bool cross_y = has_y && (!has_x || ty < tx);
    t = cross_y ? ty : tx;
    origin = origin + t * dir;
    if (cross_y) {
        origin.y = dir.y > 0.0f ? 0.0f : tile.size_y;
        if (origin.x < 0.0f || origin.x > tile.size_x) origin.x = wrap_into_tile(origin.x, tile.size_x);
    } else {
        origin.x = dir.x > 0.0f ? 0.0f : tile.size_x;
        if (origin.y < 0.0f || origin.y > tile.size_y) origin.y = wrap_into_tile(origin.y, tile.size_y);
    }
    return true;
}

// True for a ray that starts above scene_top (the largest z of anything that can be hit) and
// does not descend: no trace along it, however often continued through the walls, can hit.
DORV_HD inline bool above_scene(float3 origin, float3 dir, float scene_top) {
    return origin.z > scene_top && dir.z >= 0.0f;
}

// True when the sun is hidden from origin along sun_dir (toward the sun), following the ray
// through the repeated tile. occluded(origin, dir, t_min, t_max) -> bool is the backend's
// occlusion query: the scene's trace_shadow on the CPU, an any-hit trace on a device.
// scene_top, when known, ends the continuations once the ray has climbed above the scene;
// the answer is the same, with fewer queries.
template <class Occluded>
DORV_HD bool sun_occluded_periodic(const Occluded& occluded, const PeriodicTile& tile,
                                   float3 origin, float3 sun_dir, float scene_top = INFINITY) {
    if (occluded(origin, sun_dir, kShadowRayTMin, kShadowRayTMax)) return true;
    if (!tile_is_periodic(tile)) return false;
    // One distance budget over all continuations.
    float remaining = kShadowRayTMax;
    for (int k = 0; k < tile.repetitions; ++k) {
        float t = 0.0f;
        if (!cross_tile_wall(tile, origin, sun_dir, t)) return false;
        if (above_scene(origin, sun_dir, scene_top)) return false;
        remaining -= t;
        if (remaining <= 0.0f) return false;
        if (occluded(origin, sun_dir, kReentryTMin, remaining)) return true;
    }
    return false;
}

} // namespace dorv::optics
