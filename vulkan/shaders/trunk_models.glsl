// Mirrors the one function of microwave/trunk_models.h that runs on the device; the trunk's
// responses come from microwave_response_tables.glsl.
#ifndef DORV_TRUNK_MODELS_GLSL
#define DORV_TRUNK_MODELS_GLSL

// Where the wave goes after the trunk on the double-bounce path: its component along the axis
// kept, the rest reversed (the specular cone of the cylinder, backward).
vec3 trunk_to_ground_direction(vec3 d, vec3 axis) {
    const vec3 a = normalize(axis);
    return 2.0 * dot(d, a) * a - d;
}

#endif
