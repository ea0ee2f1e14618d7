// The process-wide OptiX function table. It is exported under its ABI name so that the
// driver's library and our stand-in see one table; every context construction fills it again.
#include "optix/optix_api.h"

extern "C" __attribute__((visibility("default"))) OptixFunctionTable g_optixFunctionTable_118 = {};
