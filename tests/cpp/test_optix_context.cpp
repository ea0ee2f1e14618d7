// The OptiX context on the stand-in: device selection, the initialisation error table, the
// log callback, device descriptions and the two result checks.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "optix/checks.h"
#include "optix_scene_fixture.h"

namespace dorv::optix_test {
namespace {

// Runs the callable and returns the text of any std::exception it throws, so tests compare whole
// messages. A call that throws nothing yields "(no exception)", which no expected message equals,
// so a missing throw fails the check.
template <typename Call>
std::string message_of(Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

using ContextTest = standin::StandinTest;

// Builds the expected message for a failed function-table query; for code 7801 it reads "Failed to
// initialize OptiX (code 7801): " followed by that case's text.
std::string init_failure(int code, const char* text) {
    return "Failed to initialize OptiX (code " + std::to_string(code) + "): " + text;
}

TEST_F(ContextTest, InitialisationFailuresNameTheirCodeAndReleaseTheStream) {
    // Each case pairs a result code with the text the context adds. 7803 and 9999 have no entry of
    // their own, so both get the same fallback text.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {7801, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \u2014 driver does not support the OptiX 9.1 ABI. Update to the "
               "latest NVIDIA driver (R580+)."},
        {7802, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \u2014 driver/SDK ABI mismatch. Update to the latest NVIDIA "
               "driver (R580+)."},
        {7052, "OPTIX_ERROR_CUDA_NOT_INITIALIZED \u2014 CUDA context not ready."},
        {7400, "OPTIX_ERROR_NOT_COMPATIBLE \u2014 driver does not support OptiX. Install/update the NVIDIA display "
               "driver."},
        {7803, "(unrecognized OptiX init error code)"},
        {9999, "(unrecognized OptiX init error code)"},
    };
    for (const auto& c : cases) {
        // Makes the next call to optixQueryFunctionTable return this case's code. It is armed
        // again on each pass because each construction makes one query.
        standin::fail_call("optixQueryFunctionTable", 1, c.code);
        EXPECT_EQ(message_of([] { OptiXContext context(0); }), init_failure(c.code, c.text));
        // The stream made before the failing step must be released on the constructor's failure
        // path.
        EXPECT_EQ(standin::live_stream_count(), 0u);
    }
}

TEST_F(ContextTest, DeviceAndStreamFailures) {
    // Device 3 lies outside the configured devices, so selecting it fails with the CUDA string for
    // cudaErrorInvalidDevice.
    EXPECT_EQ(message_of([] { OptiXContext context(3); }),
              std::string("Failed to set CUDA device: ") + cudaGetErrorString(cudaErrorInvalidDevice));
    standin::fail_call("cudaStreamCreate", 1, cudaErrorMemoryAllocation);
    // A failed stream creation gives a fixed message with no CUDA error text.
    EXPECT_EQ(message_of([] { OptiXContext context(0); }), "Failed to create CUDA stream");
    EXPECT_EQ(standin::live_stream_count(), 0u);
}

TEST_F(ContextTest, DeviceContextFailureNamesTheResult) {
    standin::fail_call("optixDeviceContextCreate", 1, OPTIX_ERROR_INVALID_VALUE);
    // While the function table supplies error texts, the message joins the table's error name and
    // description with a dash.
    const std::string with_table = message_of([] { OptiXContext context(0); });
    EXPECT_EQ(with_table, std::string("Failed to create OptiX device context: ") +
                              g_optixFunctionTable_118.optixGetErrorName(OPTIX_ERROR_INVALID_VALUE) + " \u2014 " +
                              g_optixFunctionTable_118.optixGetErrorString(OPTIX_ERROR_INVALID_VALUE));
    EXPECT_EQ(standin::live_stream_count(), 0u);

    // Without the table's texts, the fallbacks.
    standin::set_error_texts_in_table(false);
    const struct {
        int code;
        const char* text;
    } cases[] = {{7001, "OPTIX_ERROR_INVALID_VALUE \u2014 Invalid value"},
                 {7806, "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE \u2014 Library could not be unloaded"},
                 {7003, "Unknown OptixResult code \u2014 Unknown OptixResult code"}};
    for (const auto& c : cases) {
        standin::fail_call("optixDeviceContextCreate", 1, c.code);
        EXPECT_EQ(message_of([] { OptiXContext context(0); }),
                  std::string("Failed to create OptiX device context: ") + c.text);
    }
}

TEST_F(ContextTest, PropertiesOptionsAndLogLevels) {
    // Memory is given in bytes: 24 << 30 divided by 1 << 20 gives 24576 MB total, and 20 << 30
    // gives 20480 MB free for device 1.
    standin::set_devices({{"first", std::size_t{8} << 30, std::size_t{6} << 30, 8, 6},
                          {"second", std::size_t{24} << 30, std::size_t{20} << 30, 9, 0}});
    {
        const OptiXContext context(1);
        EXPECT_EQ(context.device_name(), "second");
        EXPECT_EQ(context.total_vram_mb(), 24576u);
        EXPECT_EQ(context.free_vram_mb(), 20480u);
        EXPECT_EQ(context.compute_capability_major(), 9);
        // The last context record is the one this construction just made.
        const standin::ContextRecord record = standin::contexts().back();
        EXPECT_EQ(record.options.logCallbackLevel, 3);
        EXPECT_EQ(record.options.logCallbackData, nullptr);
        EXPECT_EQ(record.options.validationMode, OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF);

        testing::internal::CaptureStderr();
        // At callback level 3 this level-3 message is dropped, while the level-2 message below is
        // printed as "[OptiX][tag] text" with a newline.
        standin::emit_log(3, "WARNING", "dropped");
        standin::emit_log(2, "COMPILER", "bad input");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "[OptiX][COMPILER] bad input\n");
    }
    // Once the context leaves its scope, its stream and every OptiX object it made must be gone.
    EXPECT_EQ(standin::live_stream_count(), 0u);
    EXPECT_EQ(standin::live_optix_object_count(), 0u);
}

// Describing a second GPU leaves the caller's current device where it was, also on failure.
TEST_F(ContextTest, DescribingADeviceKeepsTheCurrentDevice) {
    // Device 0 is left default-constructed; device 1 has 8 << 30 bytes, which is 8192 MB.
    standin::set_devices({{}, {"second", std::size_t{8} << 30, std::size_t{1} << 30, 8, 9}});
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    const DeviceDescription device = describe_device(1);
    EXPECT_EQ(device.name, "second");
    EXPECT_EQ(device.total_vram_mb, 8192u);
    EXPECT_EQ(device.cc_minor, 9);
    // Reading another device's details must not change which device is current.
    EXPECT_EQ(standin::current_device(), 0);
    // Index 2 is out of range, so the call throws, and device 0 must stay current afterwards too.
    EXPECT_THROW(describe_device(2), std::runtime_error);
    EXPECT_EQ(standin::current_device(), 0);
    EXPECT_EQ(standin::live_stream_count(), 0u);
}

TEST_F(ContextTest, ResultChecksPassZeroAndNameTheStep) {
    EXPECT_NO_THROW(check_cuda(cudaSuccess, "unused"));
    EXPECT_NO_THROW(check_optix(OPTIX_SUCCESS, "unused"));
    // OptiX failures print the numeric code, so a value outside the enum such as -5 still appears
    // as "(-5)".
    EXPECT_EQ(message_of([] { check_optix(OPTIX_ERROR_INVALID_VALUE, "ias build"); }), "OptiX: ias build (7001)");
    EXPECT_EQ(message_of([] { check_optix(static_cast<OptixResult>(-5), "launch"); }), "OptiX: launch (-5)");
    // CUDA failures add the CUDA error string after " - " instead of a number.
    EXPECT_EQ(message_of([] { check_cuda(cudaErrorMemoryAllocation, "hits"); }),
              std::string("CUDA: hits - ") + cudaGetErrorString(cudaErrorMemoryAllocation));
}

} // namespace
} // namespace dorv::optix_test
