#pragma once
// The one place that knows which Embree API is present. The CPU backend is written
// against Embree 4; where Embree 3.13 spells a call differently (the single-ray and packet
// queries take an intersect context there), the difference is absorbed here. CMake sets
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

// Closest hits of a packet of 16 rays; lane k is traced where valid[k] is -1 and left as it is
// where 0. The query is not flagged coherent: Embree 3.13's coherent packet traversal was seen
// to loop for ever on a packet of sun tests, and the default traversal already gains from rays
// that run side by side.
inline void intersect16(const int* valid, RTCScene scene, RTCRayHit16& rayhit) {
#if DORV_EMBREE_MAJOR >= 4
    rtcIntersect16(valid, scene, &rayhit);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect16(valid, scene, &context, &rayhit);
#endif
}

// Any hits of a packet of 16 rays: tfar of a valid lane becomes -inf when something blocks it.
inline void occluded16(const int* valid, RTCScene scene, RTCRay16& ray) {
#if DORV_EMBREE_MAJOR >= 4
    rtcOccluded16(valid, scene, &ray);
#else
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcOccluded16(valid, scene, &context, &ray);
#endif
}

} // namespace dorv::embree::adapter
