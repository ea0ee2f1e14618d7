// The process-wide OptiX function table that optixInit() fills and the stubs call through.
// Exported under its ABI name, so that the driver's library and the test stand-in see one table.
#pragma GCC visibility push(default)
#include "optix/optix_api.h"
#include <optix_function_table_definition.h>
#pragma GCC visibility pop
