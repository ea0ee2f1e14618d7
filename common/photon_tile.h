#pragma once
// Photons in the periodically repeated scene tile (x in [0, size_x], y in [0, size_y]):
// start points and continued rays are kept inside the tile, so that the wall a ray leaves
// through is always the one it heads for.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/periodic_tile.h"
#include "common/vec_math.h"

namespace dorv::photons {

// Into [0, size): a point beside the tile is the same point of the neighbouring copy.
DORV_HD inline float wrap_into_tile(float v, float size) {
    float r = fmodf(v, size);
    if (r < 0.0f) r += size;
    return r < size ? r : 0.0f;
}

// Continues a ray that has left the scene: it leaves the tile through the side wall it heads
// for and re-enters at the matching point of the opposite wall. Unlike the shadow test's
// crossing, a wall however close counts, so a photon starting or continuing next to a wall
// is never lost; the re-entry coordinate is set exactly on the wall. False for a ray that
// heads for no side wall (|component| <= 1e-8 on both axes).
DORV_HD inline bool continue_through_tile(const optics::PeriodicTile& tile, float3& origin, float3 dir) {
    constexpr float kNoWall = 3.0e38f;
    float tx = kNoWall;
    float ty = kNoWall;
    if (dir.x > 1e-8f) tx = (tile.size_x - origin.x) / dir.x;
    if (dir.x < -1e-8f) tx = -origin.x / dir.x;
    if (dir.y > 1e-8f) ty = (tile.size_y - origin.y) / dir.y;
    if (dir.y < -1e-8f) ty = -origin.y / dir.y;
    if (!(tx < kNoWall) && !(ty < kNoWall)) return false;

    const bool cross_y = ty < tx; // a tie goes to the x wall
    origin = origin + at_least(cross_y ? ty : tx, 0.0f) * dir;
    if (cross_y) {
        origin.y = dir.y > 0.0f ? 0.0f : tile.size_y;
        if (origin.x < 0.0f || origin.x > tile.size_x) origin.x = wrap_into_tile(origin.x, tile.size_x);
    } else {
        origin.x = dir.x > 0.0f ? 0.0f : tile.size_x;
        if (origin.y < 0.0f || origin.y > tile.size_y) origin.y = wrap_into_tile(origin.y, tile.size_y);
    }
    return true;
}

} // namespace dorv::photons
