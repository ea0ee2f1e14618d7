/*
 * Backs OptiX's device-side functions and CUDA's atomics for device programs built as ordinary
 * C++. Every query reads the state that standin::program_state returns: the launch index and
 * dimensions, the parameter block, the SBT record data and, during a trace, the ray, the hit and
 * the payload array. optixTrace packs its payload references into an array, hands it with the ray
 * to standin::trace, and copies the values back afterwards; programs run under that trace reach
 * the array through optixGetPayload and optixSetPayload. Misuse records a fault and yields a
 * neutral value, except launch_params, which throws.
 */
#pragma once
// The intrinsic layer for device programs compiled as host C++ and run by the stand-in's
// emulator: each function answers what the OptiX device function of the same name answers,
// from the state of the current launch and trace call.
#include <atomic>
#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "standin.h"

namespace dorv::emu {

namespace detail {
// Shorthand every intrinsic below uses for the current program state.
inline const standin::ProgramState& s() { return standin::program_state(); }
// What a program asks of the current trace call; a fault and a harmless stand-in value
// when there is none (a ray-generation program outside any trace, or no launch at all).
inline const standin::Ray& ray(const char* intrinsic) {
    // Static, so the reference handed back on misuse stays valid; it is default-constructed.
    static const standin::Ray none;
    if (s().ray == nullptr) {
        standin::record_fault(std::string(intrinsic) + " outside a closest-hit or miss program");
        return none;
    }
    return *s().ray;
}
inline const standin::Hit& hit(const char* intrinsic) {
    static const standin::Hit none;
    // A Hit whose hit flag is false counts as no hit.
    if (s().hit == nullptr || !s().hit->hit) {
        standin::record_fault(std::string(intrinsic) + " outside a closest-hit program");
        return none;
    }
    return *s().hit;
}
inline unsigned int& payload(unsigned int i) {
    const auto& st = s();
    // Out-of-range writes land in this sink and out-of-range reads see 0, since it is zeroed on
    // each misuse; being thread_local, each launch thread has its own.
    thread_local unsigned int sink = 0;
    // The bound is the trace call's own payload count, not 32: in a trace with two values, reading
    // payload 2 is a fault.
    if (i >= st.payload_count) {
        standin::record_fault("payload " + std::to_string(i) + " beyond the trace call's " +
                              std::to_string(st.payload_count));
        return sink = 0;
    }
    return st.payload[i];
}
} // namespace detail

inline uint3 optixGetLaunchIndex() { return detail::s().launch_index; }
inline uint3 optixGetLaunchDimensions() { return detail::s().launch_dims; }
// The launch's parameter block (the device programs' "params").
template <typename T>
const T& launch_params() {
    // Unlike the other intrinsics this throws, as there is no T to hand back instead.
    if (detail::s().params == nullptr)
        throw std::logic_error("launch_params outside a launch with a parameter block");
    return *static_cast<const T*>(detail::s().params);
}

// Payload values are taken by reference, so a program's variables receive what the programs run
// under the trace wrote.
template <typename... Payload>
void optixTrace(OptixTraversableHandle handle, float3 origin, float3 direction, float tmin, float tmax, float time,
                unsigned int mask, unsigned int flags, unsigned int sbt_offset, unsigned int sbt_stride,
                unsigned int miss_index, Payload&... payload) {
    static_assert(sizeof...(Payload) <= 32, "OptiX carries at most 32 payload values");
    // One spare element keeps the array non-empty when no payload is passed; trace is still told
    // the true count.
    unsigned int values[sizeof...(Payload) + 1] = {payload..., 0u};
    standin::Ray ray;
    ray.origin = origin;
    ray.direction = direction;
    ray.tmin = tmin;
    ray.tmax = tmax;
    ray.time = time;
    ray.visibility_mask = mask;
    ray.ray_flags = flags;
    ray.sbt_offset = sbt_offset;
    ray.sbt_stride = sbt_stride;
    ray.miss_index = miss_index;
    standin::trace(handle, ray, values, sizeof...(Payload));
    unsigned int i = 0;
    ((payload = values[i++]), ...);
}

inline unsigned int optixGetPayload(unsigned int i) { return detail::payload(i); }
inline void optixSetPayload(unsigned int i, unsigned int v) { detail::payload(i) = v; }
inline unsigned int optixGetPayload_0() { return optixGetPayload(0); }
inline unsigned int optixGetPayload_1() { return optixGetPayload(1); }
inline unsigned int optixGetPayload_2() { return optixGetPayload(2); }
inline unsigned int optixGetPayload_3() { return optixGetPayload(3); }
inline void optixSetPayload_0(unsigned int v) { optixSetPayload(0, v); }
inline void optixSetPayload_1(unsigned int v) { optixSetPayload(1, v); }
inline void optixSetPayload_2(unsigned int v) { optixSetPayload(2, v); }
inline void optixSetPayload_3(unsigned int v) { optixSetPayload(3, v); }

inline CUdeviceptr optixGetSbtDataPointer() {
    // Passes the record's data pointer through as an integer address; 0 when there is none.
    return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(detail::s().sbt_data));
}

inline float3 optixGetWorldRayOrigin() { return detail::ray(__func__).origin; }
inline float3 optixGetWorldRayDirection() { return detail::ray(__func__).direction; }
inline float optixGetRayTmin() { return detail::ray(__func__).tmin; }
// In a closest-hit program the hit distance; in a miss program the ray's tmax.
inline float optixGetRayTmax() {
    const auto& st = detail::s();
    // Testing the hit first avoids a fault in a miss program, where the ray's tmax is returned
    // instead.
    return st.hit != nullptr && st.hit->hit ? st.hit->t : detail::ray(__func__).tmax;
}
inline float optixGetRayTime() { return detail::ray(__func__).time; }
inline unsigned int optixGetRayFlags() { return detail::ray(__func__).ray_flags; }
inline unsigned int optixGetRayVisibilityMask() { return detail::ray(__func__).visibility_mask; }

inline unsigned int optixGetPrimitiveIndex() { return detail::hit(__func__).primitive_index; }
inline unsigned int optixGetSbtGASIndex() { return detail::hit(__func__).sbt_gas_index; }
inline unsigned int optixGetInstanceId() { return detail::hit(__func__).instance_id; }
inline unsigned int optixGetInstanceIndex() { return detail::hit(__func__).instance_index; }
inline float2 optixGetTriangleBarycentrics() { return float2{detail::hit(__func__).u, detail::hit(__func__).v}; }
inline unsigned int optixGetHitKind() { return detail::hit(__func__).hit_kind; }
inline bool optixIsTriangleFrontFaceHit() { return optixGetHitKind() == OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE; }
inline bool optixIsTriangleBackFaceHit() { return optixGetHitKind() == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE; }

// object_to_world is a 3 by 4 row-major matrix: three rows of rotation and scale terms, with the
// translation in m[3], m[7] and m[11].
inline void optixGetObjectToWorldTransformMatrix(float m[12]) {
    const float* src = detail::hit(__func__).object_to_world;
    for (int i = 0; i < 12; ++i)
        m[i] = src[i];
}
inline float3 optixTransformPointFromObjectToWorldSpace(float3 p) {
    const float* m = detail::hit(__func__).object_to_world;
    return float3{m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                  m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
}
// Vectors skip the translation column.
inline float3 optixTransformVectorFromObjectToWorldSpace(float3 v) {
    const float* m = detail::hit(__func__).object_to_world;
    return float3{m[0] * v.x + m[1] * v.y + m[2] * v.z, m[4] * v.x + m[5] * v.y + m[6] * v.z,
                  m[8] * v.x + m[9] * v.y + m[10] * v.z};
}
// Normals go with the inverse transpose: the cofactor matrix, up to a positive scale for a
// proper transform and a sign flip for a mirroring one.
inline float3 optixTransformNormalFromObjectToWorldSpace(float3 n) {
    const float* m = detail::hit(__func__).object_to_world;
    // c_ij is the cofactor of element (i, j) of the 3 by 3 part, and the cofactor matrix equals
    // det times the inverse transpose. Example: a uniform scale of 2 gives cofactors of 4 on the
    // diagonal and det 8, so normal (0,0,1) becomes (0,0,4); the result is not unit length.
    const float c00 = m[5] * m[10] - m[6] * m[9], c01 = m[6] * m[8] - m[4] * m[10], c02 = m[4] * m[9] - m[5] * m[8];
    const float c10 = m[2] * m[9] - m[1] * m[10], c11 = m[0] * m[10] - m[2] * m[8], c12 = m[1] * m[8] - m[0] * m[9];
    const float c20 = m[1] * m[6] - m[2] * m[5], c21 = m[2] * m[4] - m[0] * m[6], c22 = m[0] * m[5] - m[1] * m[4];
    const float det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    // Multiplying by the sign of det turns det times the inverse transpose into its absolute value
    // times it. Mirroring x gives cofactors diag(1,-1,-1) and det -1, so the result is
    // diag(-1,1,1), the inverse transpose itself.
    const float s = det < 0 ? -1.0f : 1.0f;
    return float3{s * (c00 * n.x + c01 * n.y + c02 * n.z), s * (c10 * n.x + c11 * n.y + c12 * n.z),
                  s * (c20 * n.x + c21 * n.y + c22 * n.z)};
}

// CUDA's device atomics on host memory, with CUDA's overloads: each returns the old value. A
// launch runs its indices on several threads, so these are real atomics, and a program that
// writes memory other indices write without one is a data race here as on a device.
namespace detail {
template <typename T, typename Op>
T atomic_update(T* address, Op op) {
    std::atomic_ref<T> a(*address);
    T old = a.load();
    // compare_exchange_weak reloads old on failure, so op is reapplied to the fresh value until
    // the swap lands; a spurious failure just loops once more.
    while (!a.compare_exchange_weak(old, op(old))) {
    }
    return old;
}
} // namespace detail

#define DORV_EMU_ATOMIC(name, T, expr)                                                                    \
    inline T name(T* address, T value) {                                                                  \
        return detail::atomic_update(address, [value](T old) -> T { return (expr); });                   \
    }
#define DORV_EMU_ATOMIC_ALL_INTEGERS(name, expr)                                                          \
    DORV_EMU_ATOMIC(name, int, expr)                                                                      \
    DORV_EMU_ATOMIC(name, unsigned int, expr)                                                             \
    DORV_EMU_ATOMIC(name, unsigned long long, expr)

#define DORV_EMU_FETCH(name, T, member)                                                                   \
    inline T name(T* address, T value) { return std::atomic_ref<T>(*address).member(value); }
// Additions, subtractions and exchanges map straight onto atomic_ref members; fetch_add on float
// and double relies on C++20's floating-point atomic_ref.
DORV_EMU_FETCH(atomicAdd, int, fetch_add)
DORV_EMU_FETCH(atomicAdd, unsigned int, fetch_add)
DORV_EMU_FETCH(atomicAdd, unsigned long long, fetch_add)
DORV_EMU_FETCH(atomicAdd, float, fetch_add)
DORV_EMU_FETCH(atomicAdd, double, fetch_add)
DORV_EMU_FETCH(atomicSub, int, fetch_sub)
DORV_EMU_FETCH(atomicSub, unsigned int, fetch_sub)
DORV_EMU_FETCH(atomicExch, int, exchange)
DORV_EMU_FETCH(atomicExch, unsigned int, exchange)
DORV_EMU_FETCH(atomicExch, unsigned long long, exchange)
DORV_EMU_FETCH(atomicExch, float, exchange)
DORV_EMU_ATOMIC_ALL_INTEGERS(atomicMin, value < old ? value : old)
DORV_EMU_ATOMIC(atomicMin, long long, value < old ? value : old)
DORV_EMU_ATOMIC_ALL_INTEGERS(atomicMax, value > old ? value : old)
DORV_EMU_ATOMIC(atomicMax, long long, value > old ? value : old)
DORV_EMU_ATOMIC_ALL_INTEGERS(atomicAnd, old & value)
DORV_EMU_ATOMIC_ALL_INTEGERS(atomicOr, old | value)
DORV_EMU_ATOMIC_ALL_INTEGERS(atomicXor, old ^ value)
// ((old >= limit) ? 0 : old + 1) and (((old == 0) || (old > limit)) ? limit : old - 1), as CUDA wraps.
DORV_EMU_ATOMIC(atomicInc, unsigned int, old >= value ? 0u : old + 1u)
DORV_EMU_ATOMIC(atomicDec, unsigned int, old == 0u || old > value ? value : old - 1u)
#undef DORV_EMU_ATOMIC_ALL_INTEGERS
#undef DORV_EMU_ATOMIC
#undef DORV_EMU_FETCH

template <typename T>
T atomicCAS(T* address, T compare, T value) {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long long> ||
                      std::is_same_v<T, unsigned short>,
                  "CUDA's atomicCAS takes int, unsigned int, unsigned long long or unsigned short");
    // On failure compare_exchange_strong writes the current value into compare, and on success
    // compare already equals it, so compare holds the old value either way.
    std::atomic_ref<T>(*address).compare_exchange_strong(compare, value);
    return compare;
}

// These reinterpret the bits unchanged, with no numeric conversion.
inline unsigned int __float_as_uint(float x) { return std::bit_cast<unsigned int>(x); }
inline float __uint_as_float(unsigned int x) { return std::bit_cast<float>(x); }
inline int __float_as_int(float x) { return std::bit_cast<int>(x); }
inline float __int_as_float(int x) { return std::bit_cast<float>(x); }

} // namespace dorv::emu
