#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "cpu/depth_override.h"
#include "cpu/parallel_chunks.h"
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

TEST(ParallelChunks, EveryIndexOnceWithTheWorkerThatRanIt) {
    constexpr std::size_t count = 1000;
    for (int threads : {1, 3, 8}) {
        const int workers = dorv::embree::parallel_chunk_workers(count, 7, threads);
        EXPECT_EQ(workers, threads);
        std::vector<std::atomic<int>> seen(count);
        std::vector<std::atomic<int>> busy(static_cast<std::size_t>(workers));
        std::atomic<bool> overlapped{false};
        std::atomic<bool> out_of_range{false};
        dorv::embree::parallel_chunks(count, 7, [&](int worker, std::size_t begin, std::size_t end) {
            if (worker < 0 || worker >= workers) {
                out_of_range = true;
                return;
            }
            if (busy[std::size_t(worker)].fetch_add(1) != 0) overlapped = true; // one chunk at a time per worker
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
            busy[std::size_t(worker)].fetch_sub(1);
        }, threads);
        EXPECT_FALSE(out_of_range) << threads;
        EXPECT_FALSE(overlapped) << threads;
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << threads << " threads, index " << i;
    }
    // The form without a worker index, and fewer chunks than threads.
    EXPECT_EQ(dorv::embree::parallel_chunk_workers(10, 4, 8), 3);
    std::atomic<std::size_t> total{0};
    dorv::embree::parallel_chunks(10, 4, [&](std::size_t begin, std::size_t end) { total += end - begin; }, 8);
    EXPECT_EQ(total.load(), 10u);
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
