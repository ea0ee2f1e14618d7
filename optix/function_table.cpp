// The process-wide OptiX function table. It is exported under its ABI name so that the
// driver's library and our stand-in see one table; every context construction fills it again.
#include "optix/optix_api.h"

#if defined(DORV_OPTIX_SDK)
// Declared by the SDK's stubs header, with its own linkage.
__attribute__((visibility("default"))) OptixFunctionTable g_optixFunctionTable_118 = {};
#else
extern "C" {
__attribute__((visibility("default"))) OptixFunctionTable g_optixFunctionTable_118 = {};
}
#endif
