// Mirrors the sampling of common/bsdf.h that the shaders need.
#ifndef DORV_BSDF_GLSL
#define DORV_BSDF_GLSL

const float kPi = 3.14159265358979323846;
const float kTwoPi = 6.28318530717958647692;
const float kInvPi = 0.31830988618379067154;

// Cosine-weighted direction about +z; pdf per solid angle = z / pi.
vec3 cosine_direction(float u_radius, float u_angle) {
    const float r = sqrt(u_radius);
    const float phi = kTwoPi * u_angle;
    const float x = r * cos(phi);
    const float y = r * sin(phi);
    return vec3(x, y, sqrt(max(1.0 - x * x - y * y, 0.0)));
}

#endif
