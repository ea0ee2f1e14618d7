#pragma once
// Single rays in Embree's layout, ready for adapter::intersect1 and adapter::occluded1.
#include "common/vector_types.h"
#include "cpu/embree_adapter.h"

namespace dorv::embree {

inline RTCRay make_embree_ray(float3 origin, float3 direction, float t_min, float t_max) {
    RTCRay ray{};
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.tnear = t_min;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.tfar = t_max;
    ray.mask = 0xFFFFFFFFu;
    ray.flags = 0;
    return ray;
}

// A ray with no hit recorded yet.
inline RTCRayHit make_embree_rayhit(float3 origin, float3 direction, float t_min, float t_max) {
    RTCRayHit rayhit{};
    rayhit.ray = make_embree_ray(origin, direction, t_min, t_max);
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return rayhit;
}

// The same ray and empty hit as make_embree_rayhit, written in place: the tracers' loops then
// neither zero a whole record nor copy a ray into it, a copy that stalls on the partial stores
// it follows.
inline void set_embree_rayhit(RTCRayHit& rayhit, float3 origin, float3 direction, float t_min, float t_max) {
    RTCRay& ray = rayhit.ray;
    ray.org_x = origin.x;
    ray.org_y = origin.y;
    ray.org_z = origin.z;
    ray.tnear = t_min;
    ray.dir_x = direction.x;
    ray.dir_y = direction.y;
    ray.dir_z = direction.z;
    ray.time = 0.0f;
    ray.tfar = t_max;
    ray.mask = 0xFFFFFFFFu;
    ray.id = 0;
    ray.flags = 0;
    rayhit.hit = RTCHit{};
    rayhit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rayhit.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
}

} // namespace dorv::embree
