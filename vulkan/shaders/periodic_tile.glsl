// Mirrors common/periodic_tile.h: the periodically repeated scene tile, x in [0, size_x],
// y in [0, size_y]. A ray that leaves the scene re-enters through the opposite wall, a bounded
// number of times. The sun test with its occlusion query lives in each shader that needs it.
#ifndef DORV_PERIODIC_TILE_GLSL
#define DORV_PERIODIC_TILE_GLSL

struct PeriodicTile {
    int repetitions; // re-entries allowed; 0 = no tiling
    float size_x;
    float size_y;
};

bool tile_is_periodic(PeriodicTile tile) { return tile.repetitions > 0 && tile.size_x > 0.0 && tile.size_y > 0.0; }

const float kShadowRayTMax = 1e16;
const float kReentryTMin = 0.0;
const float kParallel = 1e-8;

float wrap_into_tile(float v, float size) {
    float r = v - size * trunc(v / size); // fmodf: the sign of v
    if (r < 0.0)
        r += size;
    return r < size ? r : 0.0;
}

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

bool beside(float o, float size) { return o < 0.0 || o > size; }

float after_crossing(float o, float d, float size, bool reached_wall) {
    const bool on_wall_ahead = (d > kParallel && o == size) || (d < -kParallel && o == 0.0);
    if (reached_wall || on_wall_ahead)
        return d > 0.0 ? 0.0 : size;
    return beside(o, size) ? wrap_into_tile(o, size) : o;
}

bool cross_tile_wall(PeriodicTile tile, inout vec3 origin, vec3 dir, out float t) {
    t = 0.0;
    if (isnan(origin.x) || isnan(origin.y) || isnan(origin.z))
        return false;
    const bool beside_x = beside(origin.x, tile.size_x);
    const bool beside_y = beside(origin.y, tile.size_y);
    if (beside_x || beside_y) {
        if (beside_x)
            origin.x = wrap_into_tile(origin.x, tile.size_x);
        if (beside_y)
            origin.y = wrap_into_tile(origin.y, tile.size_y);
        return true;
    }
    float tx, ty;
    const bool has_x = wall_ahead(origin.x, dir.x, tile.size_x, tx);
    const bool has_y = wall_ahead(origin.y, dir.y, tile.size_y, ty);
    if (!has_x && !has_y)
        return false;
    const bool cross_y = has_y && (!has_x || ty < tx);
    t = cross_y ? ty : tx;
    origin = origin + t * dir;
    if (cross_y) {
        origin.y = dir.y > 0.0 ? 0.0 : tile.size_y;
        origin.x = after_crossing(origin.x, dir.x, tile.size_x, false);
    } else {
        origin.x = dir.x > 0.0 ? 0.0 : tile.size_x;
        origin.y = after_crossing(origin.y, dir.y, tile.size_y, has_y && ty == tx);
    }
    return true;
}

bool above_scene(vec3 origin, vec3 dir, float scene_top) { return origin.z > scene_top && dir.z >= 0.0; }

bool continue_missed_ray(PeriodicTile tile, float scene_top, inout vec3 origin, vec3 dir, inout int reentries,
                         out float travelled) {
    travelled = 0.0;
    if (!tile_is_periodic(tile) || reentries >= tile.repetitions)
        return false;
    if (!cross_tile_wall(tile, origin, dir, travelled))
        return false;
    ++reentries;
    return !above_scene(origin, dir, scene_top);
}

#endif
