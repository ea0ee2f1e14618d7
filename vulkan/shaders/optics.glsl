// Mirrors common/optics.h: the optics the shaders share with the CPU tracers. The including
// shader first defines float spectral_param(int index) and
// bool occluded(vec3 origin, vec3 dir, float t_min, float t_max).
#ifndef DORV_OPTICS_GLSL
#define DORV_OPTICS_GLSL

#include "bsdf.glsl"
#include "pcg32.glsl"
#include "periodic_tile.glsl"
#include "sky.glsl"
#include "surface_frame.glsl"
#include "terrain_following.glsl"

#endif
