#pragma once
// The per-ray convention of the main pipeline (camera, flux, forward and LiDAR runs).
//
// Radiance rays carry in their two payload values the address of a SurfaceHit in the tracing
// program's own memory: __closesthit__radiance fills it, __miss__radiance marks it a miss.
// Shadow rays carry an occlusion flag in payload 0: set by __closesthit__shadow, cleared by
// __miss__shadow. The hit-group record of a hit is 2 x mesh id + ray type (the instance's
// sbtOffset is 2 x its mesh id), so rays pass their type as SBT offset and 2 as SBT stride.
#include <cstdint>

#include "common/hit_normals.h"
#include "common/vec_math.h"
#include "optix/device/program.h"
#include "optix/launch_records.h"

namespace dorv::device {

enum RayType : unsigned int { kRadianceRay = 0, kShadowRay = 1, kRayTypeCount = 2 };

// What a closest-hit query answers, with the normals as the CPU backend reports them.
struct SurfaceHit {
    float t;                     // distance along the (unit) direction; tmax on a miss
    float3 position;             // world space: origin + t * direction
    float3 geometric_normal;     // world, unit, facing the ray's origin
    float3 normal;               // shading normal: world, unit, on the geometric normal's side
    std::int32_t material_id;    // the mesh's material id; -1 on a miss
    std::int32_t instance_id;    // the instance's id (its index in the scene)
    std::int32_t instance_index; // position in the instance structure
    std::int32_t primitive_id;   // triangle of the instance's mesh
    std::int32_t global_primitive_id; // offset of the instance + primitive_id; -1 without the offsets
    float u, v;                  // barycentrics of vertices 1 and 2
    std::uint8_t hit;
    std::uint8_t back_face;
    std::uint8_t reserved[2];
};

// Default visibility: every instance is seen.
inline constexpr unsigned int kVisibleToAll = 0xFFu;

DORV_DEVICE void clear_hit(SurfaceHit& hit, float tmax) {
    hit.t = tmax;
    hit.position = {0.0f, 0.0f, 0.0f};
    hit.geometric_normal = {0.0f, 0.0f, 1.0f};
    hit.normal = {0.0f, 0.0f, 1.0f};
    hit.material_id = -1;
    hit.instance_id = -1;
    hit.instance_index = -1;
    hit.primitive_id = -1;
    hit.global_primitive_id = -1;
    hit.u = hit.v = 0.0f;
    hit.hit = 0;
    hit.back_face = 0;
    hit.reserved[0] = hit.reserved[1] = 0;
}

// Closest hit of the ray over [tmin, tmax]; false on a miss (hit then holds the cleared record).
DORV_DEVICE bool trace_radiance(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
                                float tmax, SurfaceHit& hit) {
    clear_hit(hit, tmax);
    unsigned int p0, p1;
    split_pointer(&hit, p0, p1);
    optixTrace(handle, origin, direction, tmin, tmax, 0.0f, kVisibleToAll, OPTIX_RAY_FLAG_DISABLE_ANYHIT,
               kRadianceRay, kRayTypeCount, kRadianceRay, p0, p1);
    return hit.hit != 0;
}

// Whether anything lies on the ray over [tmin, tmax].
DORV_DEVICE bool trace_shadow(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin,
                              float tmax) {
    unsigned int occluded = 0, unused = 0;
    optixTrace(handle, origin, direction, tmin, tmax, 0.0f, kVisibleToAll,
               OPTIX_RAY_FLAG_DISABLE_ANYHIT | OPTIX_RAY_FLAG_TERMINATE_ON_FIRST_HIT, kShadowRay, kRayTypeCount,
               kShadowRay, occluded, unused);
    return occluded != 0;
}

// The SurfaceHit of the radiance ray being traced (closest-hit and miss programs).
DORV_DEVICE SurfaceHit& current_surface_hit() {
    return *join_pointer<SurfaceHit>(optixGetPayload_0(), optixGetPayload_1());
}

} // namespace dorv::device
