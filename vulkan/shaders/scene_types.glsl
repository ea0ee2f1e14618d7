// Mirrors the part of common/scene_types.h the shaders read by value.
#ifndef DORV_SCENE_TYPES_GLSL
#define DORV_SCENE_TYPES_GLSL

// Axis-aligned box of the placed scene geometry.
struct SceneBox {
    float x_min;
    float x_max;
    float y_min;
    float y_max;
    float z_min;
    float z_max;
};

#endif
