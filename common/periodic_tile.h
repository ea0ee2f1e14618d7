#pragma once
// The periodically repeated scene tile: x in [0, size_x], y in [0, size_y], unbounded in z.
// A ray that leaves the scene goes on through the side wall it heads for and re-enters through
// the opposite wall, a bounded number of times, and escapes as soon as it has left the
// scene's heights for good. The camera paths, the sun shadow test, the photons and the
// microwave paths all continue their rays with continue_missed_ray.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/surface_frame.h"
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

// How far the sun test looks, counted over all the tile crossings of one shadow ray.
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

inline constexpr float kParallel = 1e-8f; // a smaller direction component heads for no wall

namespace detail {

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

// True for o outside [0, size]: a point of a neighbouring copy.
DORV_HD inline bool beside(float o, float size) {
    return o < 0.0f || o > size;
}

// The coordinate o of a ray of direction d that has just crossed the other pair of walls,
// back in [0, size]. Beside the tile it is wrapped to its matching point; reached_wall marks a
// ray that meets its own wall at the same distance (a corner crossing), which re-enters
// through the opposite wall at once, as does one left lying on the wall it heads for: a
// trace from there would meet nothing before that wall and cost a second re-entry.
DORV_HD inline float after_crossing(float o, float d, float size, bool reached_wall) {
    const bool on_wall_ahead = (d > kParallel && o == size) || (d < -kParallel && o == 0.0f);
    if (reached_wall || on_wall_ahead) return d > 0.0f ? 0.0f : size;
    return beside(o, size) ? wrap_into_tile(o, size) : o;
}

} // namespace detail

// Continues a ray that has left the scene. An origin beside the tile, whatever the ray's
// direction, goes to its matching point in the tile (t = 0): the stretch of the ray that lies
// in the neighbouring copy is traced next, against the tile's own contents. An origin in the
// tile moves to where the ray leaves it through the side wall it heads for, re-entered exactly
// on the opposite wall, and t is the distance travelled. A wall however close counts, so a ray
// next to a wall is never carried across the tile and lost. A tie goes to the x wall; the
// other coordinate then re-enters too (a corner costs one re-entry). Returns false (origin
// unchanged) when no wall lies ahead, as for a vertical ray, or the origin is not a number.
// Trace the continued ray from t = kReentryTMin.
DORV_HD inline bool cross_tile_wall(const PeriodicTile& tile, float3& origin, float3 dir, float& t) {
    if (std::isnan(origin.x) || std::isnan(origin.y) || std::isnan(origin.z)) return false;
    const bool beside_x = detail::beside(origin.x, tile.size_x);
    const bool beside_y = detail::beside(origin.y, tile.size_y);
    if (beside_x || beside_y) {
        if (beside_x) origin.x = wrap_into_tile(origin.x, tile.size_x);
        if (beside_y) origin.y = wrap_into_tile(origin.y, tile.size_y);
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
        origin.x = detail::after_crossing(origin.x, dir.x, tile.size_x, false); // ties went to x
    } else {
        origin.x = dir.x > 0.0f ? 0.0f : tile.size_x;
        origin.y = detail::after_crossing(origin.y, dir.y, tile.size_y, has_y && ty == tx);
    }
    return true;
}

// The heights between which anything can be hit: the scene box's bottom and top. The defaults
// bound nothing.
struct SceneHeights {
    float bottom = -INFINITY;
    float top = INFINITY;
};

// True for a ray that has left the scene's heights and cannot come back: above the top and not
// descending, or below the bottom and not climbing (a level ray outside them either way). No
// trace along it, however often continued through the walls, can hit.
DORV_HD inline bool beyond_scene_heights(float3 origin, float3 dir, SceneHeights heights) {
    return (origin.z > heights.top && dir.z >= 0.0f) || (origin.z < heights.bottom && dir.z <= 0.0f);
}

// Every ray's walk through the walls ends after this many crossings, counted over the path, however
// it climbs: (sx + sy) / kRayTMin + 3 (2 * 10^5 for a 10 m tile), whatever the count. A level ray
// has by then retraced its own track (level_track_retraced); a ray that climbs or sinks so
// slowly that it is still inside the scene's heights after it lies within the scene's height
// over that distance of level, and escapes with it. A ray's work so depends on the tile alone.
// A product, not a quotient by kRayTMin: it is taken at every crossing, and a float product is
// rounded alike everywhere, where a shader's division may be off by ulps and move the bound.
DORV_HD inline float tile_crossing_bound(const PeriodicTile& tile) {
    constexpr float kPerMetre = 1e4f; // 1 / kRayTMin, rounded to float as the quotient is
    static_assert(kPerMetre == float(1.0 / double(kRayTMin)));
    return (tile.size_x + tile.size_y) * kPerMetre + 3.0f;
}

// A level ray (no height change beyond kParallel) never leaves the scene's heights, so only
// the count would end it; instead it escapes once its track over the tile retraces, within
// the tracers' resolution kRayTMin, lines it has already traced and missed along:
// - Parallel to one pair of walls, its track is one chord. A miss from an origin on the wall
//   it re-entered through has traced the whole chord: every further trace repeats it.
// - Otherwise the track is a line on the torus. Take the wall pair whose side is L (sy for the
//   x walls); the k-th entry through it lies k * delta further along L, modulo L, and what the
//   ray meets until its next entry depends on that point alone. Among n entries two lie within
//   L / n of each other (pigeonhole), so some shift k * delta, 0 < k < n, is that small modulo
//   L. The latest entry, and every later one, then lies within L / n of the entry k before it,
//   whose stretch was traced and missed. tile_crossing_bound crossings give one of the pairs
//   L / kRayTMin entries or more, so L / n <= kRayTMin.
// Like the count the bound is counted over the path; a path's earlier stretches spend a few
// crossings, not thousands.
DORV_HD inline bool level_track_retraced(const PeriodicTile& tile, float3 origin, float3 dir, int reentries) {
    const bool heads_x = fabsf(dir.x) > kParallel;
    const bool heads_y = fabsf(dir.y) > kParallel;
    if (heads_x != heads_y) {
        const float o = heads_x ? origin.x : origin.y;
        const float d = heads_x ? dir.x : dir.y;
        const float size = heads_x ? tile.size_x : tile.size_y;
        return o == (d > 0.0f ? 0.0f : size);
    }
    return float(reentries) >= tile_crossing_bound(tile);
}

// The height reached from `height` by a climb of `rise` (negative to sink). A climb below half a
// float step of the height would be lost at every crossing, and a ray rising 4e-8 per metre
// would never leave a height of 1: carry keeps what the float height cannot show yet and adds
// it to the next climb, so the height follows the ray's line to a float step however small the
// steps. Start each ray with carry 0.
DORV_HD inline float climbed_height(float height, float rise, float& carry) {
    const float total = rise + carry;
    const float reached = height + total;
    carry = total - (reached - height);
    if (!(fabsf(carry) <= fabsf(total))) carry = 0.0f; // an infinite height: nothing to keep
    return reached;
}

// Continues a ray that missed the scene through the tile walls, counting the crossing in
// reentries (the count over the whole path); height_carry is climbed_height's, 0 at the
// start of each ray. False when the ray escapes: no tiling, its re-entries spent, its
// tile_crossing_bound reached, no wall ahead, a level track retraced, or, once continued,
// beyond_scene_heights. The count is only a cap: a ray that has left the scene's heights escapes
// at its first crossing, whatever is left. On true, trace on from origin with
// t_min = kReentryTMin; travelled is the distance from the old origin.
DORV_HD inline bool continue_missed_ray(const PeriodicTile& tile, SceneHeights heights, float3& origin, float3 dir,
                                        float& height_carry, int& reentries, float& travelled) {
    if (!tile_is_periodic(tile) || reentries >= tile.repetitions) return false;
    if (float(reentries) >= tile_crossing_bound(tile)) return false;
    if (fabsf(dir.z) <= kParallel && level_track_retraced(tile, origin, dir, reentries)) return false;
    const float height = origin.z;
    if (!cross_tile_wall(tile, origin, dir, travelled)) return false;
    origin.z = climbed_height(height, travelled * dir.z, height_carry);
    ++reentries;
    return !beyond_scene_heights(origin, dir, heights);
}

DORV_HD inline bool continue_missed_ray(const PeriodicTile& tile, SceneHeights heights, float3& origin, float3 dir,
                                        float& height_carry, int& reentries) {
    float travelled = 0.0f;
    return continue_missed_ray(tile, heights, origin, dir, height_carry, reentries, travelled);
}

// True when the sun is hidden from origin along sun_dir (toward the sun), following the ray
// through the repeated tile. occluded(origin, dir, t_min, t_max) -> bool is the backend's
// occlusion query: the scene's trace_shadow on the CPU, an any-hit trace on a device.
// scene_top, when known, ends the continuations once the ray has climbed above the scene;
// the answer is the same, with fewer queries.
template <class Occluded>
DORV_HD bool sun_occluded_periodic(const Occluded& occluded, const PeriodicTile& tile,
                                   float3 origin, float3 sun_dir, float scene_top = INFINITY) {
    if (occluded(origin, sun_dir, kRayTMin, kShadowRayTMax)) return true;
    // One distance budget over all continuations.
    float remaining = kShadowRayTMax;
    int reentries = 0;
    float height_carry = 0.0f;
    float travelled = 0.0f;
    while (continue_missed_ray(tile, SceneHeights{-INFINITY, scene_top}, origin, sun_dir, height_carry, reentries,
                               travelled)) {
        remaining -= travelled;
        if (remaining <= 0.0f) return false;
        if (occluded(origin, sun_dir, kReentryTMin, remaining)) return true;
    }
    return false;
}

} // namespace dorv::optics
