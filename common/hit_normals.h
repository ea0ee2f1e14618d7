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
