#pragma once
// The normals of a surface hit as every tracer reports them: the geometric normal turned
// toward the incoming ray, and the shading normal (interpolated vertex normals, when the mesh
// has them) on the same side.
#include "common/dorv_hd.h"
#include "common/vec_math.h"

namespace dorv::optics {

// The vertex normals of a triangle at barycentrics (u, v) of vertices 1 and 2; not normalised.
DORV_HD inline float3 interpolate_normal(float3 n0, float3 n1, float3 n2, float u, float v) {
    const float w = 1.0f - u - v;
    return {w * n0.x + u * n1.x + v * n2.x, w * n0.y + u * n1.y + v * n2.y, w * n0.z + u * n1.z + v * n2.z};
}

// Which side of a face is its front, for every program of every backend: the side that the
// winding normal (b - a) x (c - a) of its world triangle points to, a, b, c being the mesh's
// vertices in index order after the instance transform. A normal carried by the inverse
// transpose M^-T of the transform's linear part keeps the object's own front instead, which a
// mirroring M (det < 0) puts on the winding's other side; the cofactor matrix det(M) M^-T
// carries it to the winding's side, without dividing, so a flattened instance stays finite.
// m is row-major, 3x4 or 4x4; out is row-major 3x3. Real is the arithmetic (double on hosts
// that compute the matrix once per instance).
template <typename Real = float>
DORV_HD inline void face_normal_matrix(const float* m, float out[9]) {
    const Real a = m[0], b = m[1], c = m[2];
    const Real d = m[4], e = m[5], f = m[6];
    const Real g = m[8], h = m[9], i = m[10];
    const Real cofactor[9] = {e * i - f * h, f * g - d * i, d * h - e * g,
                              c * h - b * i, a * i - c * g, b * g - a * h,
                              b * f - c * e, c * d - a * f, a * e - b * d};
    for (int k = 0; k < 9; ++k) out[k] = static_cast<float>(cofactor[k]);
}

// An object-space face normal (or vertex normal) of an instance with transform m, on the
// world side that the rule above calls front; not normalised.
DORV_HD inline float3 face_normal_to_world(const float* m, float3 n) {
    float c[9];
    face_normal_matrix(m, c);
    return {c[0] * n.x + c[1] * n.y + c[2] * n.z, c[3] * n.x + c[4] * n.y + c[5] * n.z,
            c[6] * n.x + c[7] * n.y + c[8] * n.z};
}

// Whether the linear part of transform m mirrors (det < 0): the mesh's own winding, which
// ray-tracing hardware reports as the front face, is then the world triangle's back.
inline bool mirrors(const float* m) {
    const double det = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                       double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                       double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
    return det < 0.0;
}

struct HitNormals {
    float3 geometric; // unit, facing the ray's origin
    float3 shading;   // unit, on the geometric normal's side
    bool back_face;   // the ray met the side opposite the winding's normal
};

// geometric and shading are world-space and need not be unit; shading is null for a mesh
// without vertex normals. A degenerate triangle reads as (0, 0, 1); shading normals that
// cancel fall back to the geometric normal.
DORV_HD inline HitNormals orient_hit_normals(float3 direction, float3 geometric, const float3* shading) {
    HitNormals out;
    out.geometric = normalized_or(geometric, {0.0f, 0.0f, 1.0f});
    out.shading = shading != nullptr ? normalized_or(*shading, out.geometric) : out.geometric;
    out.back_face = dot(direction, out.geometric) > 0.0f;
    if (out.back_face) out.geometric = -out.geometric;
    if (dot(out.geometric, out.shading) < 0.0f) out.shading = -out.shading;
    return out;
}

} // namespace dorv::optics
