// Mirrors common/periodic_tile.h: the periodically repeated scene tile, x in [0, size_x],
// y in [0, size_y], unbounded in z. A ray that leaves the scene goes on through the side wall it
// heads for and re-enters through the opposite wall, a bounded number of times, and escapes as
// soon as it has left the scene's heights for good, exactly as on the CPU. The including
// shader defines its occlusion query
//   bool occluded(vec3 origin, vec3 dir, float t_min, float t_max)
// before this file.
#ifndef DORV_PERIODIC_TILE_GLSL
#define DORV_PERIODIC_TILE_GLSL

#include "surface_frame.glsl"
#include "vec_math.glsl"

struct PeriodicTile {
    int repetitions; // re-entries allowed; 0 = no tiling
    float size_x;
    float size_y;
};

bool tile_is_periodic(PeriodicTile tile) { return tile.repetitions > 0 && tile.size_x > 0.0 && tile.size_y > 0.0; }

// A repetition count sent as a float, back to an int: converting 2^31 or more is undefined.
int repetitions_from_float(float count) { return int(clamp(count, 0.0, 2147483520.0)); } // the largest float below 2^31

// How far the sun test looks, counted over all the tile crossings of one shadow ray.
const float kShadowRayTMax = 1e16;
// A trace continued through a wall starts in free space, not on a surface: it needs no margin.
const float kReentryTMin = 0.0;

// The C library's fmodf: the remainder with the sign of v.
float fmod_c(float v, float size) {
    precise float remainder = v - size * trunc(v / size);
    return remainder;
}

// Into [0, size): a point beside the tile is the same point of the neighbouring copy.
float wrap_into_tile(float v, float size) {
    float r = fmod_c(v, size);
    if (r < 0.0) r += size;
    return r < size ? r : 0.0;
}

const float kParallel = 1e-8; // a smaller direction component heads for no wall

// Distance from o along d to the wall of [0, size] that d heads for, at any distance however
// small; false when d is parallel to the walls.
bool wall_ahead(float o, float d, float size, out float t) {
    t = 0.0;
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
bool beside(float o, float size) { return o < 0.0 || o > size; }

// The coordinate o of a ray of direction d that has just crossed the other pair of walls,
// back in [0, size]; a corner crossing, or a ray left lying on the wall it heads for,
// re-enters through the opposite wall at once.
float after_crossing(float o, float d, float size, bool reached_wall) {
    const bool on_wall_ahead = (d > kParallel && o == size) || (d < -kParallel && o == 0.0);
    if (reached_wall || on_wall_ahead) return d > 0.0 ? 0.0 : size;
    return beside(o, size) ? wrap_into_tile(o, size) : o;
}

// Continues a ray that has left the scene: an origin beside the tile goes to its matching
// point in the tile (t = 0); an origin in the tile moves to where the ray leaves it through
// the side wall it heads for, re-entered exactly on the opposite wall (a tie goes to the x
// wall). False (origin unchanged) when no wall lies ahead or the origin is not a number.
bool cross_tile_wall(PeriodicTile tile, inout vec3 origin, vec3 dir, out float t) {
    t = 0.0;
    if (isnan(origin.x) || isnan(origin.y) || isnan(origin.z)) return false;
    const bool beside_x = beside(origin.x, tile.size_x);
    const bool beside_y = beside(origin.y, tile.size_y);
    if (beside_x || beside_y) {
        if (beside_x) origin.x = wrap_into_tile(origin.x, tile.size_x);
        if (beside_y) origin.y = wrap_into_tile(origin.y, tile.size_y);
        return true;
    }

    float tx;
    float ty;
    const bool has_x = wall_ahead(origin.x, dir.x, tile.size_x, tx);
    const bool has_y = wall_ahead(origin.y, dir.y, tile.size_y, ty);
    if (!has_x && !has_y) return false;
    const bool cross_y = has_y && (!has_x || ty < tx);
    t = cross_y ? ty : tx;
    precise vec3 moved = origin + t * dir;
    origin = moved;
    if (cross_y) {
        origin.y = dir.y > 0.0 ? 0.0 : tile.size_y;
        origin.x = after_crossing(origin.x, dir.x, tile.size_x, false); // ties went to x
    } else {
        origin.x = dir.x > 0.0 ? 0.0 : tile.size_x;
        origin.y = after_crossing(origin.y, dir.y, tile.size_y, has_y && ty == tx);
    }
    return true;
}

// The heights between which anything can be hit: the scene box's bottom and top.
struct SceneHeights {
    float bottom;
    float top;
};

// Bounds nothing: the C++ defaults, -inf and inf, as far as any finite height goes.
const float kUnboundedHeight = 3.402823e38;

// True for a ray that has left the scene's heights and cannot come back: above the top and not
// descending, or below the bottom and not climbing (a level ray outside them either way).
bool beyond_scene_heights(vec3 origin, vec3 dir, SceneHeights heights) {
    return (origin.z > heights.top && dir.z >= 0.0) || (origin.z < heights.bottom && dir.z <= 0.0);
}

// Every ray's walk through the walls ends after this many crossings, counted over the path,
// however it climbs, whatever the count (see common/periodic_tile.h).
// A product by 1 / kRayTMin, not fused with the sum: a division may be off by ulps here, a
// product is rounded as on the CPU.
float tile_crossing_bound(PeriodicTile tile) {
    precise float bound = (tile.size_x + tile.size_y) * 1e4 + 3.0;
    return bound;
}

// A level ray never leaves the scene's heights; it escapes once its track over the tile
// retraces, within the tracers' resolution kRayTMin, lines it has already traced and missed
// along: parallel to one pair of walls, after a miss from the wall it re-entered through (the
// whole chord); otherwise after tile_crossing_bound crossings, by which time some entry
// shift k * delta along a wall is below kRayTMin (pigeonhole; see common/periodic_tile.h).
bool level_track_retraced(PeriodicTile tile, vec3 origin, vec3 dir, int reentries) {
    const bool heads_x = abs(dir.x) > kParallel;
    const bool heads_y = abs(dir.y) > kParallel;
    if (heads_x != heads_y) {
        const float o = heads_x ? origin.x : origin.y;
        const float d = heads_x ? dir.x : dir.y;
        const float size = heads_x ? tile.size_x : tile.size_y;
        return o == (d > 0.0 ? 0.0 : size);
    }
    return float(reentries) >= tile_crossing_bound(tile);
}

// The height reached from `height` by a climb of `rise`; carry keeps what the float height
// cannot show yet and adds it to the next climb, so that a climb below half a float step of
// the height is not lost at every crossing. Start each ray with carry 0.
float climbed_height(float height, float rise, inout float carry) {
    precise float total = rise + carry;
    precise float reached = height + total;
    precise float kept = total - (reached - height);
    carry = abs(kept) <= abs(total) ? kept : 0.0; // an infinite height: nothing to keep
    return reached;
}

// Continues a ray that missed the scene through the tile walls, counting the crossing in
// reentries (the count over the whole path); height_carry is climbed_height's, 0 at the start of
// each ray. False when the ray escapes; the count is only a cap. On true, trace on from origin
// with t_min = kReentryTMin; travelled is the distance from the old origin.
bool continue_missed_ray(PeriodicTile tile, SceneHeights heights, inout vec3 origin, vec3 dir, inout float height_carry,
                         inout int reentries, out float travelled) {
    travelled = 0.0;
    if (!tile_is_periodic(tile) || reentries >= tile.repetitions) return false;
    if (float(reentries) >= tile_crossing_bound(tile)) return false;
    if (abs(dir.z) <= kParallel && level_track_retraced(tile, origin, dir, reentries)) return false;
    const float height = origin.z;
    if (!cross_tile_wall(tile, origin, dir, travelled)) return false;
    precise float rise = travelled * dir.z;
    origin.z = climbed_height(height, rise, height_carry);
    ++reentries;
    return !beyond_scene_heights(origin, dir, heights);
}

// True when the sun is hidden from origin along sun_dir (toward the sun), following the ray
// through the repeated tile; scene_top ends the continuations once the ray has climbed above
// the scene.
bool sun_occluded_periodic(PeriodicTile tile, vec3 origin, vec3 sun_dir, float scene_top) {
    if (occluded(origin, sun_dir, kRayTMin, kShadowRayTMax)) return true;
    // One distance budget over all continuations.
    float remaining = kShadowRayTMax;
    int reentries = 0;
    float height_carry = 0.0;
    float travelled;
    while (continue_missed_ray(tile, SceneHeights(-kUnboundedHeight, scene_top), origin, sun_dir, height_carry,
                               reentries, travelled)) {
        remaining -= travelled;
        if (remaining <= 0.0) return false;
        if (occluded(origin, sun_dir, kReentryTMin, remaining)) return true;
    }
    return false;
}

#endif
