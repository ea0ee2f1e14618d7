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

// A vector too short to have a direction (a degenerate triangle, shading normals that cancel)
// becomes fallback; NaN passes through, so that bad input stays visible.
vec3 normalized_or(vec3 v, vec3 fallback) {
    const float len = length(v);
    if (len <= 1e-20) return fallback;
    return v / len;
}

// Inverse trigonometric functions to within a few units in the last place, as the C library
// gives them: the device's own may be far coarser (tens of microradians), which would move
// sky-table lookups and lens angles away from the CPU's.
float asin_c(float x) {
    const float a = abs(x);
    const bool wide = a > 0.5;
    const float z = wide ? 0.5 * (1.0 - a) : a * a;
    const float s = wide ? sqrt(z) : a;
    float p = ((((4.2163199048e-2 * z + 2.4181311049e-2) * z + 4.5470025998e-2) * z + 7.4953002686e-2) * z +
               1.6666752422e-1) * z * s + s;
    if (wide) p = 1.5707963267948966 - 2.0 * p;
    if (isnan(x) || a > 1.0) return quiet_nan();
    return x < 0.0 ? -p : p;
}

float acos_c(float x) {
    if (x < -0.5) return kPi - 2.0 * asin_c(sqrt(0.5 * (1.0 + x)));
    if (x > 0.5) return 2.0 * asin_c(sqrt(0.5 * (1.0 - x)));
    return 1.5707963267948966 - asin_c(x);
}

float atan_c(float x) {
    const float a = abs(x);
    float offset = 0.0;
    float t = a;
    if (a > 2.414213562373095) {
        offset = 1.5707963267948966;
        t = -1.0 / a;
    } else if (a > 0.4142135623730950) {
        offset = 0.7853981633974483;
        t = (a - 1.0) / (a + 1.0);
    }
    const float z = t * t;
    const float y = offset + ((((8.05374449538e-2 * z - 1.38776856032e-1) * z + 1.99777106478e-1) * z -
                               3.33329491539e-1) * z * t + t);
    return x < 0.0 ? -y : y;
}

// atan2 with the C library's answers, signs of zero kept where both arguments are zero.
float atan2_c(float y, float x) {
    const bool negative_x = (floatBitsToUint(x) >> 31) != 0u;
    const bool negative_y = (floatBitsToUint(y) >> 31) != 0u;
    if (isnan(x) || isnan(y)) return x + y;
    if (x == 0.0 && y == 0.0) {
        const float magnitude = negative_x ? kPi : 0.0;
        return negative_y ? -magnitude : magnitude;
    }
    if (x == 0.0) return negative_y ? -0.5 * kPi : 0.5 * kPi;
    const float angle = atan_c(y / x);
    if (x > 0.0) return angle;
    return negative_y ? angle - kPi : angle + kPi;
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
