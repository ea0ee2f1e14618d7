#pragma once
// The one place that knows which Embree API is present. The CPU backend is written
// against Embree 4; where Embree 3.13 spells a call differently (the single-ray queries
// take an intersect context there), the difference is absorbed here. CMake sets
// DORV_EMBREE_MAJOR to the API found.
#if !defined(DORV_EMBREE_MAJOR)
#error "DORV_EMBREE_MAJOR must be set by the build (3 or 4)"
#endif

#if DORV_EMBREE_MAJOR >= 4
#include <embree4/rtcore.h>
#else
#include <embree3/rtcore.h>
#endif

namespace dorv::embree::adapter {

// Closest hit of one ray; fills rayhit.hit and shortens rayhit.ray.tfar on a hit.
inline void intersect1(RTCScene scene, RTCRayHit& rayhit) {
#if DORV_EMBREE_MAJOR >= 4
    rtcIntersect1(scene, &rayhit);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect1(scene, &context, &rayhit);
#endif
}

// Any hit of one ray; Embree sets ray.tfar to -inf when something blocks it.
inline void occluded1(RTCScene scene, RTCRay& ray) {
#if DORV_EMBREE_MAJOR >= 4
    rtcOccluded1(scene, &ray);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded1(scene, &context, &ray);
#endif
}

} // namespace dorv::embree::adapter
