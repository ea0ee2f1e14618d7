// Mirrors common/terrain_following.h: where an orthographic camera ray that follows the terrain
// starts, on its own line, back from the surface point it is to end on.
#ifndef DORV_TERRAIN_FOLLOWING_GLSL
#define DORV_TERRAIN_FOLLOWING_GLSL

const float kTerrainStartFar = 100000.0;
const float kTerrainStartAboveTop = 1.0;

// A descending ray starts just above scene_top, so a float32 hit keeps the precision of a
// short ray; others, or one that would have to start farther back, start kTerrainStartFar back.
vec3 terrain_following_origin(vec3 surface, vec3 d, float scene_top) {
    float back = kTerrainStartFar;
    const float above = scene_top - surface.z;
    if (d.z < 0.0 && above < kTerrainStartFar) { // false for a NaN top
        const float needed = ((above > 0.0 ? above : 0.0) + kTerrainStartAboveTop) / -d.z;
        if (needed < back) back = needed;
    }
    return surface - back * d;
}

#endif
