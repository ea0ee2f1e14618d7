// The loader of the driver's OptiX library (optixInit of NVIDIA's stubs), on a machine without it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "optix/optix_api.h"

TEST(OptixLoader, MissingDriverLibraryIsLibraryNotFoundAndClearsTheErrorTexts) {
    if (void* h = dlopen("libnvoptix.so.1", RTLD_NOW)) {
        dlclose(h);
        GTEST_SKIP() << "this machine has an OptiX driver library";
    }
    auto stale = +[](OptixResult) -> const char* { return "stale"; };
    g_optixFunctionTable_118.optixGetErrorName = stale;
    g_optixFunctionTable_118.optixGetErrorString = stale;
    EXPECT_EQ(optixInit(), 7804);
    EXPECT_EQ(g_optixFunctionTable_118.optixGetErrorName, nullptr);
    EXPECT_EQ(g_optixFunctionTable_118.optixGetErrorString, nullptr);
}
