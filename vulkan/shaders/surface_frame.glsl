// Mirrors common/surface_frame.h: the local shading frame of a hit and the lift of a new
// ray's origin off the surface.
#ifndef DORV_SURFACE_FRAME_GLSL
#define DORV_SURFACE_FRAME_GLSL

#include "vec_math.glsl"

// Orthonormal right-handed frame (b, t, n): local x along b, y along t, z along the normal n.
struct ShadingFrame {
    vec3 b;
    vec3 t;
    vec3 n;
};

// The tangent is built from z and the larger of x and y, so its length is at least 1/sqrt(3)
// for a unit normal.
ShadingFrame local_frame(vec3 n) {
    vec3 t;
    if (abs(n.x) > abs(n.y)) {
        t = vec3(n.z, 0.0, -n.x) * (1.0 / sqrt(n.x * n.x + n.z * n.z));
    } else {
        t = vec3(0.0, n.z, -n.y) * (1.0 / sqrt(n.y * n.y + n.z * n.z));
    }
    return ShadingFrame(cross(t, n), t, n);
}

vec3 to_local(ShadingFrame frame, vec3 w) { return vec3(dot(w, frame.b), dot(w, frame.t), dot(w, frame.n)); }

// Not renormalised: callers normalise the world direction they trace.
vec3 to_world(ShadingFrame frame, vec3 v) { return v.x * frame.b + v.y * frame.t + v.z * frame.n; }

// One component of the offset: a step of a few units in the last place, which scales with
// the coordinate's magnitude, and a fixed step near the origin where ulps are tiny.
float offset_component(float p, float n) {
    const float kOriginBound = 1.0 / 32.0;
    const float kFloatScale = 1.0 / 65536.0;
    const float kIntScale = 256.0;
    const float scaled = kIntScale * n;
    // A normalised normal may exceed 1 by a few ulps and still takes the integer step; a
    // non-finite one has none, and the fixed step lets its NaN reach the result.
    if (abs(p) < kOriginBound || !(abs(scaled) <= 2.0 * kIntScale)) {
        precise float lifted = p + kFloatScale * n;
        return lifted;
    }
    const uint step = uint(int(scaled));
    // Unsigned wrap-around gives the two's-complement sum without signed overflow.
    const uint bits = floatBitsToUint(p);
    return uintBitsToFloat(p < 0.0 ? bits - step : bits + step);
}

// Every ray leaving a surface is traced over [kRayTMin, kRayTMax]: it starts this far along,
// clear of the surface it leaves (the offset origin does the rest), and a closest-hit query
// looks this far.
const float kRayTMin = 1e-4;
const float kRayTMax = 1e30;

// Lifts hit position p along the unit geometric normal n, already turned toward the side the
// new ray leaves into, far enough that the ray cannot hit the surface it starts on.
vec3 offset_ray_origin(vec3 p, vec3 n) {
    return vec3(offset_component(p.x, n.x), offset_component(p.y, n.y), offset_component(p.z, n.z));
}

// The same, with the geometric normal n turned toward dir, the direction the new ray leaves in.
vec3 offset_ray_origin_toward(vec3 p, vec3 n, vec3 dir) { return offset_ray_origin(p, dot(n, dir) < 0.0 ? -n : n); }

#endif
