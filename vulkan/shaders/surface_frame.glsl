// Mirrors common/surface_frame.h: the local shading frame and the lift of a new ray's origin
// off the surface.
#ifndef DORV_SURFACE_FRAME_GLSL
#define DORV_SURFACE_FRAME_GLSL

// Orthonormal right-handed frame (b, t, n): local x along b, y along t, z along the normal n.
struct ShadingFrame {
    vec3 b;
    vec3 t;
    vec3 n;
};

ShadingFrame local_frame(vec3 n) {
    vec3 t;
    if (abs(n.x) > abs(n.y))
        t = vec3(n.z, 0.0, -n.x) * (1.0 / sqrt(n.x * n.x + n.z * n.z));
    else
        t = vec3(0.0, n.z, -n.y) * (1.0 / sqrt(n.y * n.y + n.z * n.z));
    return ShadingFrame(cross(t, n), t, n);
}

vec3 to_local(ShadingFrame frame, vec3 w) { return vec3(dot(w, frame.b), dot(w, frame.t), dot(w, frame.n)); }

vec3 to_world(ShadingFrame frame, vec3 v) { return v.x * frame.b + v.y * frame.t + v.z * frame.n; }

// A few units in the last place, which scale with the coordinate, and a fixed step near the
// origin where ulps are tiny.
float offset_component(float p, float n) {
    const float kOriginBound = 1.0 / 32.0;
    const float kFloatScale = 1.0 / 65536.0;
    const float kIntScale = 256.0;
    const float scaled = kIntScale * n;
    if (abs(p) < kOriginBound || !(abs(scaled) <= 2.0 * kIntScale))
        return p + kFloatScale * n;
    const uint step = uint(int(scaled));
    const uint bits = floatBitsToUint(p);
    return uintBitsToFloat(p < 0.0 ? bits - step : bits + step);
}

const float kRayTMin = 1e-4;
const float kRayTMax = 1e30;

// Lifts p along the unit geometric normal n, already turned toward the side the new ray
// leaves into.
vec3 offset_ray_origin(vec3 p, vec3 n) {
    return vec3(offset_component(p.x, n.x), offset_component(p.y, n.y), offset_component(p.z, n.z));
}

vec3 offset_ray_origin_toward(vec3 p, vec3 n, vec3 dir) { return offset_ray_origin(p, dot(n, dir) < 0.0 ? -n : n); }

#endif
