#version 460
// Closest hit of each query ray: one invocation per ray, one raw hit record per ray.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#include "ray_validity.glsl"

layout(local_size_x = 64) in;

#include "shader_records.h"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer RayBuffer { TraceRayRecord rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer HitBuffer { TraceHitRecord hits[]; };
layout(std430, set = 0, binding = 3) readonly buffer TriangleOrder { uint triangle_order[]; };
layout(push_constant) uniform TracePush { TracePushConstants pc; };

#include "primitive_order.glsl"

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= pc.ray_count)
        return;
    const TraceRayRecord ray = rays[i];

    // A miss reads as the CPU backend's: t = t_max, no ids, and no back face (the host takes
    // every ray's back-face flag as front_face == 0).
    TraceHitRecord record = TraceHitRecord(ray.t_max, -1, -1, 0u, 0.0, 0.0, 1u, 0u);
    if (ray_traceable(ray.origin, ray.direction, ray.t_min, ray.t_max)) {
        rayQueryEXT query;
        rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, ray.origin, ray.t_min, ray.direction,
                              ray.t_max);
        while (rayQueryProceedEXT(query)) {
        }
        if (rayQueryGetIntersectionTypeEXT(query, true) == gl_RayQueryCommittedIntersectionTriangleEXT) {
            const vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
            record.t = rayQueryGetIntersectionTEXT(query, true);
            record.instance_index = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
            record.primitive_index = caller_triangle(query, true);
            record.hit = 1u;
            record.u = barycentrics.x;
            record.v = barycentrics.y;
            record.front_face = rayQueryGetIntersectionFrontFaceEXT(query, true) ? 1u : 0u;
        }
    }
    hits[i] = record;
}
