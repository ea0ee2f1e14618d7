#pragma once
// Where an orthographic camera ray that follows the terrain starts: on its own line, back from
// the surface point it is to end on.
#include "common/dorv_hd.h"
#include "common/vec_math.h"

namespace dorv::optics {

// The farthest a followed ray starts from its surface point, and how far above the top of the
// scene it starts when that is nearer.
inline constexpr float kTerrainStartFar = 100000.0f;
inline constexpr float kTerrainStartAboveTop = 1.0f;

// The origin of a ray of direction d that ends on `surface`. A descending ray starts just above
// scene_top (the largest z of anything that can be hit), so it still meets everything above the
// surface point; a float32 hit 10^5 units down the ray is off by millimetres, enough for a leaf
// to shadow itself. Rays that do not descend, or would have to start farther back than
// kTerrainStartFar to clear the top (near-horizontal ones, or an unknown top), start there.
DORV_HD inline float3 terrain_following_origin(float3 surface, float3 d, float scene_top) {
    float back = kTerrainStartFar;
    const float above = scene_top - surface.z;
    if (d.z < 0.0f && above < kTerrainStartFar) { // false for a NaN top
        const float needed = ((above > 0.0f ? above : 0.0f) + kTerrainStartAboveTop) / -d.z;
        if (needed < back) back = needed;
    }
    return surface - back * d;
}

} // namespace dorv::optics
