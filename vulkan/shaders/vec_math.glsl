// Mirrors common/vec_math.h: constants, NaN-preserving bounds and row-major affine maps.
#ifndef DORV_VEC_MATH_GLSL
#define DORV_VEC_MATH_GLSL

const float kPi = 3.14159265358979323846;
const float kTwoPi = 6.28318530717958647692;
const float kInvPi = 0.31830988618379067154;

// Bounds with std::clamp semantics: a NaN value passes through unchanged (GLSL's clamp, min
// and max may return either operand for NaN).
float at_least(float value, float lo) { return value < lo ? lo : value; }
float at_most(float value, float hi) { return hi < value ? hi : value; }
float clamp_to(float value, float lo, float hi) { return value < lo ? lo : (hi < value ? hi : value); }

// A zero vector becomes NaN rather than a made-up direction, as on the CPU (GLSL's normalize
// is undefined there).
vec3 normalize_vec(vec3 a) { return a * (1.0 / sqrt(dot(a, a))); }

float quiet_nan() { return uintBitsToFloat(0x7fc00000u); }

// atan2 with the C library's answers where GLSL leaves them undefined (both arguments zero,
// signs of zero kept).
float atan2_c(float y, float x) {
    if (x == 0.0 && y == 0.0) {
        const bool negative_x = (floatBitsToUint(x) >> 31) != 0u;
        const bool negative_y = (floatBitsToUint(y) >> 31) != 0u;
        const float magnitude = negative_x ? kPi : 0.0;
        return negative_y ? -magnitude : magnitude;
    }
    return atan(y, x);
}

// Row-major affine maps: m holds the first three rows of a 3x4 or 4x4 matrix, whose fourth
// column is the translation (a camera-to-world matrix, rows as vec4).
vec3 transform_point(vec4 row0, vec4 row1, vec4 row2, vec3 p) {
    return vec3(dot(row0, vec4(p, 1.0)), dot(row1, vec4(p, 1.0)), dot(row2, vec4(p, 1.0)));
}

vec3 transform_direction(vec4 row0, vec4 row1, vec4 row2, vec3 d) {
    return vec3(dot(row0.xyz, d), dot(row1.xyz, d), dot(row2.xyz, d));
}

#endif
