#pragma once
// Every Vulkan GoogleTest runs on a real device under the Khronos validation layer, and a
// test during which the layer reported anything fails. The layer's log goes into a pipe, not
// a file: the layer truncates its log file at every new instance, which would lose messages.
// Without a ray-query device the tests skip, unless DORV_REQUIRE_VULKAN=1 makes that a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vulkan/context.h"

namespace dorv::vulkan::testing {

// Turns the layer on for this process (once, before the first instance) and returns what it
// has reported since the last call.
std::string take_validation_messages();

// True when a compatible device exists; otherwise the reason (for the skip or failure).
bool ray_query_device_available(std::string& reason);

// Opens device 0 for a test, dropping what the layer said before. Without a ray-query device it
// skips the test (fails it under DORV_REQUIRE_VULKAN=1) and leaves context empty: the caller's
// SetUp returns then.
void open_test_device(std::unique_ptr<VulkanContext>& context);

// Closes the device; anything the layer reported by then, leaked objects included, fails the test.
void close_test_device(std::unique_ptr<VulkanContext>& context);

class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<VulkanContext> context;
};

} // namespace dorv::vulkan::testing
