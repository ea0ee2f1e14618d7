// A libnvoptix.so.1 without the entry point: the loader reports it as such.
#include <gtest/gtest.h>

#include "optix/optix_api.h"

TEST(OptixLoader, LibraryWithoutTheEntryPointIsEntrySymbolNotFound) {
    EXPECT_EQ(optixInit(), OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND);
    EXPECT_EQ(g_optixFunctionTable_118.optixGetErrorName, nullptr);
}
