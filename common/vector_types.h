#pragma once
// float3 and int3 are CUDA's vector types. Where the CUDA headers are not available the
// same 12-byte layout is declared here, so host-only code compiles without the toolkit.
#if defined(__CUDACC__) || defined(DORV_WITH_CUDA_TYPES)
#include <vector_types.h>
#else
struct float3 {
    float x, y, z;
};
struct int3 {
    int x, y, z;
};
#endif

#include <cstddef>

static_assert(sizeof(float3) == 12 && alignof(float3) == 4, "float3 must be 12 packed bytes");
static_assert(sizeof(int3) == 12 && alignof(int3) == 4, "int3 must be 12 packed bytes");
static_assert(offsetof(float3, y) == 4 && offsetof(float3, z) == 8);
static_assert(offsetof(int3, y) == 4 && offsetof(int3, z) == 8);
