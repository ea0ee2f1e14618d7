#pragma once
// The OptiX API as the backend sees it: NVIDIA's own OptiX 9.1 headers (ABI 118), found through
// OptiX_INSTALL_DIR (scripts/setup.sh unpacks them into the build tree). Host code gets the
// types and the stubs that call through the process-wide function table; device code compiled
// by nvcc gets optix_device.h. The module never links the OptiX library: OptiXContext loads
// the driver's libnvoptix.so.1 at run time with optixInit().
#include <optix.h>

#if !defined(__CUDACC__)
#include <optix_stubs.h>
static_assert(OPTIX_ABI_VERSION == 118, "the backend is written for the OptiX 9.1 ABI (118)");
#endif
static_assert(OPTIX_VERSION == 90100, "the backend is written for OptiX 9.1");
static_assert(sizeof(OptixTraversableHandle) == 8 && sizeof(CUdeviceptr) == 8);
static_assert(OPTIX_SBT_RECORD_HEADER_SIZE == 32 && OPTIX_SBT_RECORD_ALIGNMENT == 16);
