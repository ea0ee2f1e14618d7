#pragma once
// float3 arithmetic and NaN-preserving bounds for the shared physics headers.
//
// The operators live in the global namespace beside ::float3 (CUDA's type or our stand-in)
// so that argument-dependent lookup finds them from any namespace. The named helpers live
// in dorv:: and are plain functions that both g++ and nvcc compile.
#include <cmath>

#include "common/dorv_hd.h"
#include "common/vector_types.h"

DORV_HD inline float3 operator+(float3 a, float3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
DORV_HD inline float3 operator-(float3 a, float3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
DORV_HD inline float3 operator-(float3 a) { return {-a.x, -a.y, -a.z}; }
DORV_HD inline float3 operator*(float3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
DORV_HD inline float3 operator*(float s, float3 a) { return {s * a.x, s * a.y, s * a.z}; }

namespace dorv {

inline constexpr float kPi = 3.14159265358979323846f;
inline constexpr float kTwoPi = 6.28318530717958647692f;
inline constexpr float kInvPi = 0.31830988618379067154f;

DORV_HD inline float dot(float3 a, float3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

DORV_HD inline float3 cross(float3 a, float3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

DORV_HD inline float length(float3 a) { return sqrtf(dot(a, a)); }

// A zero vector becomes NaN rather than a made-up direction.
DORV_HD inline float3 normalize(float3 a) { return a * (1.0f / length(a)); }

// A vector too short to have a direction (a degenerate triangle, shading normals that
// cancel) becomes `fallback`; NaN passes through, so that bad input stays visible.
DORV_HD inline float3 normalized_or(float3 a, float3 fallback) {
    const float len = length(a);
    if (len <= 1e-20f)
        return fallback;
    return {a.x / len, a.y / len, a.z / len};
}

// Bounds with std::clamp semantics: a NaN value passes through unchanged instead of being
// replaced by a bound, so a model with no answer yields NaN, never a plausible number.
DORV_HD inline float at_least(float value, float lo) { return value < lo ? lo : value; }
DORV_HD inline float at_most(float value, float hi) { return hi < value ? hi : value; }
DORV_HD inline float clamp_to(float value, float lo, float hi) {
    return value < lo ? lo : (hi < value ? hi : value);
}

// Row-major affine maps: m holds at least the first three rows of a 3x4 or 4x4 matrix, whose
// fourth column is the translation (an instance transform, a camera-to-world matrix).
DORV_HD inline float3 transform_point(const float* m, float3 p) {
    return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
            m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}

DORV_HD inline float3 transform_direction(const float* m, float3 d) {
    return {m[0] * d.x + m[1] * d.y + m[2] * d.z, m[4] * d.x + m[5] * d.y + m[6] * d.z,
            m[8] * d.x + m[9] * d.y + m[10] * d.z};
}

} // namespace dorv
