// Loading of the driver's OptiX library: the module never links it, so a machine without the
// NVIDIA display driver can still import the module and get a clear error here.
#include <dlfcn.h>

#include "optix/optix_api.h"

namespace dorv::optix_api {

int load_optix_function_table() {
    // Error texts come from the table once it is filled; until then callers use their fallbacks.
    g_optixFunctionTable_118.optixGetErrorName = nullptr;
    g_optixFunctionTable_118.optixGetErrorString = nullptr;

    // The handle stays open: the table points into the library for the rest of the process.
    void* library = dlopen(kLibraryName, RTLD_NOW);
    if (library == nullptr)
        return OPTIX_ERROR_LIBRARY_NOT_FOUND;
    auto query = reinterpret_cast<OptixQueryFunctionTableFn>(dlsym(library, kQuerySymbol));
    if (query == nullptr)
        return OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND;
    return query(kAbiVersion, 0, nullptr, nullptr, &g_optixFunctionTable_118, kFunctionTableBytes);
}

} // namespace dorv::optix_api
