// OptiXContext where the driver's OptiX library is missing (DORV_DRIVER_NO_ENTRY undefined) or
// lacks its entry point: the message names the loader's code, and the stream created before
// the failure is released.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "optix/context.h"
#include "optix_standin/standin_fixture.h"

namespace dorv {
namespace {

using MissingDriverTest = standin::StandinTest;

TEST_F(MissingDriverTest, FailsWithTheLoaderCodeAndReleasesTheStream) {
#if defined(DORV_DRIVER_NO_ENTRY)
    const std::string expected =
        "Failed to initialize OptiX (code 7805): OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \u2014 driver is too old for the "
        "OptiX SDK this build was compiled against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
#else
    const std::string expected = "Failed to initialize OptiX (code 7804): OPTIX_ERROR_LIBRARY_NOT_FOUND \u2014 "
                                 "nvoptix.dll not found. Reinstall the NVIDIA display driver (not just CUDA).";
#endif
    try {
        OptiXContext context(0);
        ADD_FAILURE() << "the context was created";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_EQ(standin::live_stream_count(), 0u);
    EXPECT_EQ(standin::live_allocation_count(), 0u);
}

} // namespace
} // namespace dorv
