// Mirrors common/ray_validity.h: a query ray outside these limits is a miss.
#ifndef DORV_RAY_VALIDITY_GLSL
#define DORV_RAY_VALIDITY_GLSL

const float kRayCoordinateLimit = 1e10;

bool ray_coordinate_traceable(float c) { return abs(c) <= kRayCoordinateLimit; }

// NaN fails each comparison.
bool ray_coordinates_traceable(vec3 v) {
    return ray_coordinate_traceable(v.x) && ray_coordinate_traceable(v.y) && ray_coordinate_traceable(v.z);
}

bool ray_interval_traceable(float t_min, float t_max) { return t_min >= 0.0 && t_min <= t_max; }

bool ray_traceable(vec3 origin, vec3 direction, float t_min, float t_max) {
    return ray_coordinates_traceable(origin) && ray_coordinates_traceable(direction) &&
           ray_interval_traceable(t_min, t_max);
}

#endif
