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

class VulkanTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<VulkanContext> context;
};

} // namespace dorv::vulkan::testing
