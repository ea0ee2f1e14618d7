#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/interruption.h"
#include "common/depth_override.h"
#include "cpu/parallel_chunks.h"
#include "cpu/workers.h"

namespace {

TEST(Workers, EveryWorkerRunsOnce) {
    std::atomic<int> mask{0};
    dorv::embree::run_workers(5, [&](int w) { mask |= 1 << w; });
    EXPECT_EQ(mask.load(), 0b11111);
}

// Restores the calling thread's affinity mask when the test ends.
class AffinityScope {
public:
    [[nodiscard]] AffinityScope() { sched_getaffinity(0, sizeof saved_, &saved_); }
    ~AffinityScope() { sched_setaffinity(0, sizeof saved_, &saved_); }
    const cpu_set_t& saved() const { return saved_; }

private:
    cpu_set_t saved_{};
};

TEST(Workers, CountFollowsTheAffinityMaskNeverAboveIt) {
    using dorv::embree::affinity_cpu_count;
    using dorv::embree::resolve_thread_count;
    const AffinityScope scope;
    const int cpus = CPU_COUNT(&scope.saved());
    EXPECT_EQ(affinity_cpu_count(), cpus);
    EXPECT_EQ(resolve_thread_count(0), cpus);
    EXPECT_EQ(resolve_thread_count(-4), cpus);
    EXPECT_EQ(resolve_thread_count(1), 1);
    EXPECT_EQ(resolve_thread_count(3), std::min(3, cpus));
    EXPECT_EQ(resolve_thread_count(cpus + 5), cpus);

    // Pinned to one CPU (as taskset would), one worker, however many are asked for.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &scope.saved())) {
            CPU_SET(c, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(affinity_cpu_count(), 1);
    EXPECT_EQ(resolve_thread_count(0), 1);
    EXPECT_EQ(resolve_thread_count(8), 1);
}

TEST(WorkerPool, KeepsItsThreadsAcrossRuns) {
    constexpr int kWorkers = 4;
    dorv::embree::WorkerPool pool(kWorkers);
    ASSERT_EQ(pool.size(), kWorkers);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<int> runs(kWorkers, 0);
    for (int unit = 0; unit < 2000; ++unit) {
        const int n = 1 + unit % kWorkers; // also runs that use only some of the workers
        pool.run(n, [&](int w) {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++runs[std::size_t(w)];
            EXPECT_LT(w, n);
        });
    }
    // The calling thread is worker 0; the other three are the pool's own, never replaced.
    EXPECT_EQ(threads.size(), std::size_t(kWorkers));
    EXPECT_TRUE(threads.count(std::this_thread::get_id()));
    EXPECT_EQ(runs, (std::vector<int>{2000, 1500, 1000, 500}));
}

TEST(WorkerPool, ExceptionAfterEveryWorkerFinishedThenUsableAgain) {
    dorv::embree::WorkerPool pool(4);
    for (int failing : {0, 3}) {
        std::atomic<int> finished{0};
        try {
            pool.run(4, [&](int w) {
                if (w == failing) throw std::runtime_error("worker failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++finished;
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "worker failed");
        }
        EXPECT_EQ(finished.load(), 3) << failing;
    }
    std::atomic<int> ran{0};
    pool.run(4, [&](int) { ++ran; });
    EXPECT_EQ(ran.load(), 4);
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
        EXPECT_EQ(workers, std::min(threads, dorv::embree::affinity_cpu_count()));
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
    EXPECT_EQ(dorv::embree::parallel_chunk_workers(10, 4, 8), std::min(3, dorv::embree::affinity_cpu_count()));
    std::atomic<std::size_t> total{0};
    dorv::embree::parallel_chunks(10, 4, [&](std::size_t begin, std::size_t end) { total += end - begin; }, 8);
    EXPECT_EQ(total.load(), 10u);
}

// The chunks are those of parallel_chunks; the caller's check runs on the calling thread only,
// between its own chunks and while it waits for the others, who go on meanwhile; a throwing
// check stops the run, and nothing runs once it has reached the caller.
TEST(InterruptibleChunks, ChecksOnTheCallingThreadWhileTheOthersGoOn) {
    constexpr std::size_t count = 7 * 400 + 3, chunk = 7;
    dorv::embree::WorkerPool pool(4);
    const auto caller = std::this_thread::get_id();
    for (const bool stop : {false, true}) {
        std::mutex mutex;
        std::set<std::pair<std::size_t, std::size_t>> chunks;
        std::atomic<int> running{0};
        int checks = 0, checks_while_others_ran = 0;
        bool misplaced = false;
        const std::function<void()> check = [&] {
            ++checks;
            checks_while_others_ran += running.load() != 0;
            misplaced = misplaced || std::this_thread::get_id() != caller;
            if (stop && checks == 3) throw std::runtime_error("stop");
        };
        const dorv::InterruptionScope scope(check);
        auto run = [&] {
            dorv::embree::interruptible_chunks(pool, count, chunk, [&](std::size_t begin, std::size_t end) {
                const bool on_caller = std::this_thread::get_id() == caller;
                if (!on_caller) ++running;
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    chunks.emplace(begin, end);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!on_caller) --running;
            });
        };
        if (stop) {
            EXPECT_THROW(run(), std::runtime_error);
            EXPECT_EQ(checks, 3);
            EXPECT_LT(chunks.size(), count / chunk); // stopped, not run to the end
        } else {
            run();
            EXPECT_GE(checks, 2);
            std::set<std::pair<std::size_t, std::size_t>> expected;
            for (std::size_t begin = 0; begin < count; begin += chunk)
                expected.emplace(begin, std::min(count, begin + chunk));
            EXPECT_EQ(chunks, expected);
        }
        EXPECT_GE(checks_while_others_ran, 1) << stop; // no worker waited for a check
        EXPECT_FALSE(misplaced) << stop;
        EXPECT_EQ(running.load(), 0);
    }
}

// Counts itself among the running while it lives.
struct Counted {
    explicit Counted(std::atomic<int>& count) : count_(count) { ++count_; }
    ~Counted() { --count_; }
    std::atomic<int>& count_;
};

// A chunk that may run long asks chunk_run_stopping as it goes: on the calling thread that is
// where the check runs, and on the others where they learn that the run is stopping.
TEST(InterruptibleChunks, LongChunksEndOnceTheRunStops) {
    for (const int workers : {1, 3}) {
        dorv::embree::WorkerPool pool(workers);
        int checks = 0;
        const std::function<void()> check = [&] {
            if (++checks == 3) throw std::runtime_error("stop");
        };
        const dorv::InterruptionScope scope(check);
        std::atomic<int> running{0};
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(dorv::embree::interruptible_chunks(pool, 3, 1,
                                                        [&](std::size_t, std::size_t) {
                                                            // The check throws out of the caller's chunk.
                                                            const Counted counted(running);
                                                            // Ten seconds, unless stopped.
                                                            for (int i = 0; i < 10'000; ++i) {
                                                                if (dorv::embree::chunk_run_stopping()) break;
                                                                std::this_thread::sleep_for(
                                                                    std::chrono::milliseconds(1));
                                                            }
                                                        }),
                     std::runtime_error);
        EXPECT_EQ(checks, 3);
        EXPECT_EQ(running.load(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << workers << " workers";
        EXPECT_FALSE(dorv::embree::chunk_run_stopping()); // outside a run
    }
}

// A ray's walk that takes no chunk-level look (only counting its traces, as the CPU tracers'
// trace wrappers do) still ends within moments once its run stops, on the calling thread (where
// the check throws from inside it) and on the others; what reaches the caller is what stopped
// the run, a failing worker's exception as much as the check's. A run that is not stopped makes
// every trace of every walk.
TEST(InterruptibleChunks, AWalkThatCountsItsTracesEndsOnceTheRunStops) {
    constexpr std::uint64_t kForever = std::uint64_t(1) << 50; // years of counting, unless stopped
    for (const int workers : {1, 3}) {
        for (const bool failing_worker : {false, true}) {
            if (failing_worker && workers == 1) continue;
            dorv::embree::WorkerPool pool(workers);
            const auto caller = std::this_thread::get_id();
            int checks = 0;
            const std::function<void()> check = [&] {
                if (++checks == 3 && !failing_worker) throw std::runtime_error("interrupted");
            };
            const dorv::InterruptionScope scope(check);
            std::atomic<int> walking{0};
            const auto start = std::chrono::steady_clock::now();
            const std::string where = std::to_string(workers) + (failing_worker ? " workers, one failing" : " workers");
            try {
                dorv::embree::interruptible_chunks(pool, std::size_t(workers), 1, [&](std::size_t, std::size_t) {
                    if (failing_worker && std::this_thread::get_id() != caller) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        throw std::logic_error("worker failed");
                    }
                    const Counted counted(walking);
                    for (std::uint64_t traces = 0; traces < kForever;) dorv::embree::end_chunk_if_run_stopping(++traces);
                });
                ADD_FAILURE() << where << ": the run was not stopped";
            } catch (const std::runtime_error& e) {
                EXPECT_FALSE(failing_worker) << where << ": " << e.what();
            } catch (const std::logic_error& e) {
                EXPECT_TRUE(failing_worker) << where << ": " << e.what();
            }
            EXPECT_EQ(walking.load(), 0) << where;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << where;
        }
    }
    // Not stopped: each chunk counts all its traces, through many looks.
    const std::function<void()> never = [] {};
    const dorv::InterruptionScope scope(never);
    dorv::embree::WorkerPool pool(3);
    std::atomic<std::uint64_t> total{0};
    constexpr std::uint64_t kTraces = 5 * dorv::embree::kTracesPerStopLook + 7;
    dorv::embree::interruptible_chunks(pool, 6, 1, [&](std::size_t, std::size_t) {
        std::uint64_t traces = 0;
        while (traces < kTraces) dorv::embree::end_chunk_if_run_stopping(++traces);
        total += traces;
    });
    EXPECT_EQ(total.load(), 6 * kTraces);
}

TEST(DepthOverride, OnlyPositiveValuesReplace) {
    struct Case {
        const char* value;
        int expected;
    };
    const Case cases[] = {{"7", 7}, {"0", 16}, {"-3", 16}, {"abc", 16}, {"99999999999", 16}, {"12x", 12}};
    for (const Case& c : cases) {
        setenv("DORV_MAX_DEPTH", c.value, 1);
        EXPECT_EQ(dorv::apply_max_depth_override(16, "[CPU bwd]"), c.expected) << c.value;
    }
    unsetenv("DORV_MAX_DEPTH");
    EXPECT_EQ(dorv::apply_max_depth_override(16, "[CPU bwd]"), 16);
}

} // namespace
