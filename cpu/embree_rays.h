#pragma once
// Single rays in Embree's layout, ready for adapter::intersect1 and adapter::occluded1.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/vector_types.h"
#include "cpu/embree_adapter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dorv::embree {

namespace detail {

static_assert(offsetof(RTCRay, tnear) == 12 && offsetof(RTCRay, dir_x) == 16 && offsetof(RTCRay, time) == 28 &&
              offsetof(RTCRay, tfar) == 32 && offsetof(RTCRay, flags) == 44 && sizeof(RTCRay) == 48);
static_assert(offsetof(RTCHit, v) == 16 && offsetof(RTCHit, primID) == 20 && offsetof(RTCHit, geomID) == 24 &&
              offsetof(RTCHit, instID) == 28 && sizeof(RTCHit) >= 32);
static_assert(alignof(RTCRay) >= 16 && alignof(RTCHit) >= 16 && offsetof(RTCRayHit, hit) == 48 &&
              offsetof(RTCHit, Ng_x) == 0 && offsetof(RTCRay, mask) == 36 && offsetof(RTCRay, id) == 40);

// Four 32-bit fields that follow one another in a 16-byte aligned block, written as one store.
inline void store_block(void* to, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
#if defined(__SSE2__)
    _mm_store_si128(static_cast<__m128i*>(to),
                    _mm_setr_epi32(std::int32_t(a), std::int32_t(b), std::int32_t(c), std::int32_t(d)));
#else
    const std::uint32_t block[4] = {a, b, c, d};
    std::memcpy(to, block, sizeof block);
#endif
}

inline std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

} // namespace detail

// A ray with no hit recorded yet, written in place as three 16-byte stores: Embree loads the
// origin with tnear, and the direction with time, 16 bytes at a time right after the call, and
// such a load is served from the store buffer only when one store wrote all of it; written
// field by field it waits until every store has reached the cache.
inline void set_embree_ray(RTCRay& ray, float3 origin, float3 direction, float t_min, float t_max) {
    using detail::bits;
    detail::store_block(&ray.org_x, bits(origin.x), bits(origin.y), bits(origin.z), bits(t_min));
    detail::store_block(&ray.dir_x, bits(direction.x), bits(direction.y), bits(direction.z), bits(0.0f));
    detail::store_block(&ray.tfar, bits(t_max), 0xFFFFFFFFu, 0u, 0u); // tfar, mask, id, flags
}

// The ray and an empty hit, written in place: the tracers' loops then
// neither zero a whole record nor copy a ray into it, a copy that stalls on the partial stores
// it follows.
inline void set_embree_rayhit(RTCRayHit& rayhit, float3 origin, float3 direction, float t_min, float t_max) {
    set_embree_ray(rayhit.ray, origin, direction, t_min, t_max);
    detail::store_block(&rayhit.hit.Ng_x, 0u, 0u, 0u, 0u); // Ng, u
    // v, primID, geomID, instID[0]
    detail::store_block(&rayhit.hit.v, 0u, 0u, RTC_INVALID_GEOMETRY_ID, RTC_INVALID_GEOMETRY_ID);
    if constexpr (sizeof(RTCHit) > 32) // deeper instancing: the other levels' ids
        std::memset(reinterpret_cast<unsigned char*>(&rayhit.hit) + 32, 0, sizeof(RTCHit) - 32);
}

} // namespace dorv::embree
