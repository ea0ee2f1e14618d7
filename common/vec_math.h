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

// Bounds with std::clamp semantics: a NaN value passes through unchanged instead of being
// replaced by a bound, so a model with no answer yields NaN, never a plausible number.
DORV_HD inline float at_least(float value, float lo) { return value < lo ? lo : value; }
DORV_HD inline float at_most(float value, float hi) { return hi < value ? hi : value; }
DORV_HD inline float clamp_to(float value, float lo, float hi) {
    return value < lo ? lo : (hi < value ? hi : value);
}

} // namespace dorv
