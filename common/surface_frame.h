#pragma once
// The local shading frame of a hit and the lift of a new ray's origin off the surface.
#include <cstdint>
#include <cstring>

#include "common/dorv_hd.h"
#include "common/vec_math.h"

namespace dorv::optics {

// Orthonormal right-handed frame (b, t, n): local x along b, y along t, z along the normal n.
struct ShadingFrame {
    float3 b;
    float3 t;
    float3 n;
};

// The tangent is built from z and the larger of x and y, so its length is at least 1/sqrt(3)
// for a unit normal.
DORV_HD inline ShadingFrame local_frame(float3 n) {
    float3 t;
    if (fabsf(n.x) > fabsf(n.y)) {
        t = float3{n.z, 0.0f, -n.x} * (1.0f / sqrtf(n.x * n.x + n.z * n.z));
    } else {
        t = float3{0.0f, n.z, -n.y} * (1.0f / sqrtf(n.y * n.y + n.z * n.z));
    }
    return {cross(t, n), t, n};
}

DORV_HD inline float3 to_local(const ShadingFrame& frame, float3 w) {
    return {dot(w, frame.b), dot(w, frame.t), dot(w, frame.n)};
}

// Not renormalised: callers normalise the world direction they trace.
DORV_HD inline float3 to_world(const ShadingFrame& frame, float3 v) {
    return v.x * frame.b + v.y * frame.t + v.z * frame.n;
}

namespace detail {

DORV_HD inline std::uint32_t float_bits(float value) {
#if defined(__CUDA_ARCH__)
    return static_cast<std::uint32_t>(__float_as_int(value));
#else
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
#endif
}

DORV_HD inline float bits_float(std::uint32_t bits) {
#if defined(__CUDA_ARCH__)
    return __int_as_float(static_cast<int>(bits));
#else
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
#endif
}

// One component of the offset: a step of a few units in the last place, which scales with
// the coordinate's magnitude, and a fixed step near the origin where ulps are tiny.
DORV_HD inline float offset_component(float p, float n) {
    constexpr float kOriginBound = 1.0f / 32.0f;
    constexpr float kFloatScale = 1.0f / 65536.0f;
    constexpr float kIntScale = 256.0f;
    const float scaled = kIntScale * n;
    // A normalised normal may exceed 1 by a few ulps and still takes the integer step; a
    // non-finite one has none, and the fixed step lets its NaN reach the result.
    if (fabsf(p) < kOriginBound || !(fabsf(scaled) <= 2.0f * kIntScale)) {
        return p + kFloatScale * n;
    }
    const auto step = static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled));
    // Unsigned wrap-around gives the two's-complement sum without signed overflow.
    const std::uint32_t bits = float_bits(p);
    return bits_float(p < 0.0f ? bits - step : bits + step);
}

} // namespace detail

// Every ray leaving a surface is traced over [kRayTMin, kRayTMax]: it starts this far along,
// clear of the surface it leaves (the offset origin does the rest), and a closest-hit query
// looks this far.
inline constexpr float kRayTMin = 1e-4f;
inline constexpr float kRayTMax = 1e30f;

// Lifts hit position p along the unit geometric normal n, already turned toward the side the
// new ray leaves into, far enough that the ray cannot hit the surface it starts on.
DORV_HD inline float3 offset_ray_origin(float3 p, float3 n) {
    return {detail::offset_component(p.x, n.x), detail::offset_component(p.y, n.y),
            detail::offset_component(p.z, n.z)};
}

// The same, with the geometric normal n turned toward dir, the direction the new ray leaves in.
DORV_HD inline float3 offset_ray_origin_toward(float3 p, float3 n, float3 dir) {
    return offset_ray_origin(p, dot(n, dir) < 0.0f ? -n : n);
}

} // namespace dorv::optics
