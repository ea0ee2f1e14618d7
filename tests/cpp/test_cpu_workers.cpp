#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "cpu/depth_override.h"
#include "cpu/workers.h"

namespace {

TEST(Workers, EveryWorkerRunsOnce) {
    std::atomic<int> mask{0};
    dorv::embree::run_workers(5, [&](int w) { mask |= 1 << w; });
    EXPECT_EQ(mask.load(), 0b11111);
    EXPECT_GE(dorv::embree::resolve_thread_count(0), 1);
    EXPECT_EQ(dorv::embree::resolve_thread_count(3), 3);
}

TEST(Workers, ExceptionReachesCallerAfterAllJoined) {
    std::atomic<int> finished{0};
    try {
        dorv::embree::run_workers(4, [&](int w) {
            if (w == 2)
                throw std::invalid_argument("worker 2 failed");
            ++finished;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "worker 2 failed");
    }
    EXPECT_EQ(finished.load(), 3);
}

TEST(DepthOverride, OnlyPositiveValuesReplace) {
    struct Case {
        const char* value;
        int expected;
    };
    const Case cases[] = {{"7", 7}, {"0", 16}, {"-3", 16}, {"abc", 16}, {"99999999999", 16}, {"12x", 12}};
    for (const Case& c : cases) {
        setenv("DORV_MAX_DEPTH", c.value, 1);
        EXPECT_EQ(dorv::embree::apply_max_depth_override(16, "bwd"), c.expected) << c.value;
    }
    unsetenv("DORV_MAX_DEPTH");
    EXPECT_EQ(dorv::embree::apply_max_depth_override(16, "bwd"), 16);
}

} // namespace
