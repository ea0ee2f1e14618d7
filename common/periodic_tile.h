#pragma once
// The periodically repeated scene tile: x in [0, size_x], y in [0, size_y], unbounded in z.
// A ray leaving through a side wall re-enters through the opposite wall, a bounded number of
// times. The wall crossing is shared by the sun shadow test, the camera paths and the photons.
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

namespace detail {

// Nearer of the two wall distances along one axis, if one lies strictly inside (1e-4, 1e16).
DORV_HD inline bool nearest_wall(float o, float d, float size, float& t) {
    if (!(fabsf(d) > 1e-8f)) return false; // parallel to the walls
    const float t0 = (0.0f - o) / d;
    const float t1 = (size - o) / d;
    const bool ok0 = t0 > kShadowRayTMin && t0 < kShadowRayTMax;
    const bool ok1 = t1 > kShadowRayTMin && t1 < kShadowRayTMax;
    if (!ok0 && !ok1) return false;
    t = (ok0 && ok1) ? (t1 < t0 ? t1 : t0) : (ok0 ? t0 : t1);
    return true;
}

} // namespace detail

// Moves origin to where the ray along dir first crosses a side wall, wrapped to the opposite
// wall, and writes the distance travelled. A tie goes to the x wall. Returns false (origin
// unchanged) when no wall lies ahead, for instance for a vertical ray.
DORV_HD inline bool cross_tile_wall(const PeriodicTile& tile, float3& origin, float3 dir, float& t) {
    float tx = 0.0f;
    float ty = 0.0f;
    const bool has_x = detail::nearest_wall(origin.x, dir.x, tile.size_x, tx);
    const bool has_y = detail::nearest_wall(origin.y, dir.y, tile.size_y, ty);
    if (!has_x && !has_y) return false;
    const bool cross_y = has_y && (!has_x || ty < tx);
    t = cross_y ? ty : tx;
    origin = origin + t * dir;
    if (cross_y) {
        origin.y += dir.y > 0.0f ? -tile.size_y : tile.size_y;
    } else {
        origin.x += dir.x > 0.0f ? -tile.size_x : tile.size_x;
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
        if (occluded(origin, sun_dir, kShadowRayTMin, remaining)) return true;
    }
    return false;
}

} // namespace dorv::optics
