// Built as libnvoptix.so.1 in a directory of its own: the stand-in's face of the driver's
// OptiX library, found by dlopen through the test's run path.
#include "standin.h"

extern "C" OptixResult dorv_standin_query_function_table(int abi, unsigned int num_options,
                                                         OptixQueryFunctionTableOptions* keys, const void** values,
                                                         void* table, size_t size);

extern "C" __attribute__((visibility("default"))) OptixResult optixQueryFunctionTable(
    int abi, unsigned int num_options, OptixQueryFunctionTableOptions* keys, const void** values, void* table,
    size_t size) {
    return dorv_standin_query_function_table(abi, num_options, keys, values, table, size);
}
