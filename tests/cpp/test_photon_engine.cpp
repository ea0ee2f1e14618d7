// The photon loop's sharing out, progress and failure hand-off, and the per-worker tallies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/photon_engine.h"
#include "cpu/workers.h"

namespace {

using dorv::embree::PerWorkerTally;
using dorv::embree::run_photon_chunks;

TEST(PhotonChunks, ProgressWhileTheWorkersGoOnAndAtTheEnd) {
    // About a second and a half of work: one report while it goes on, on the calling thread,
    // counting only photons already done, while the others still trace; then the last.
    constexpr long photons = 4'500;
    std::atomic<long> traced{0};
    std::vector<std::tuple<long, long, long>> calls; // done, total, photons traced by then
    bool misplaced = false;
    const auto caller = std::this_thread::get_id();
    const dorv::ProgressCallback progress = [&](long done, long total, float) {
        misplaced = misplaced || std::this_thread::get_id() != caller;
        calls.emplace_back(done, total, traced.load());
    };
    run_photon_chunks(photons, 3, progress, [&](int, std::int64_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(1'000));
        traced.fetch_add(1);
    });
    ASSERT_GE(calls.size(), 2u);
    EXPECT_FALSE(misplaced);
    EXPECT_EQ(calls.back(), std::make_tuple(photons, photons, photons));
    long previous = 0;
    for (const auto& [done, total, traced_then] : calls) {
        EXPECT_GT(done, previous);
        EXPECT_EQ(total, photons);
        EXPECT_GE(traced_then, done);
        previous = done;
    }
    EXPECT_LT(std::get<2>(calls.front()), photons); // the workers were still at it
}

TEST(PhotonChunks, EveryPhotonOnceWhateverTheWorkerCount) {
    // A chunk too small to share among the workers still traces each photon once.
    for (const auto& [photons, workers] : {std::pair{1'200'000, 1}, {1'200'000, 2}, {1'200'000, 7}, {5, 7}}) {
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(photons));
        run_photon_chunks(photons, workers, {}, [&](int worker, std::int64_t photon) {
            ASSERT_GE(worker, 0);
            ASSERT_LT(worker, workers);
            seen[static_cast<std::size_t>(photon)].fetch_add(1);
        });
        for (const auto& count : seen)
            ASSERT_EQ(count.load(), 1);
    }
}

TEST(PhotonChunks, WorkerFailureStopsTheRunWithoutItsLastReport) {
    long reported = 0;
    std::atomic<long> traced{0};
    EXPECT_THROW(run_photon_chunks(3'000'000, 4, [&](long done, long, float) { reported = done; },
                                   [&](int, std::int64_t photon) {
                                       traced.fetch_add(1);
                                       if (photon == 1'500'000)
                                           throw std::logic_error("worker failed");
                                   }),
                 std::logic_error);
    EXPECT_LT(reported, 3'000'000);       // the run never reported itself complete
    EXPECT_LT(traced.load(), 3'000'000);  // it stopped
}

TEST(PerWorkerTally, MergesInWorkerOrderWithoutSharingSlices) {
    PerWorkerTally tally(3, 5);
    for (int w = 0; w < 3; ++w) {
        double* slice = tally.slice(w);
        for (int i = 0; i < 5; ++i)
            slice[i] = (w + 1) * 10.0 + i;
    }
    // Slices start on separate cache lines and do not overlap.
    EXPECT_GE(tally.slice(1) - tally.slice(0), 5 + 8);
    EXPECT_EQ(tally.merged(), (std::vector<float>{60, 63, 66, 69, 72}));
    EXPECT_TRUE(PerWorkerTally(4, 0).merged().empty());
}

// Each slice starts a 128-byte block (the pair of lines a core prefetches together) and ends a
// whole block before the next starts, whatever the length, and a moved tally keeps its layout.
TEST(PerWorkerTally, SlicesStartOnBlocksABlockApart) {
    for (const std::size_t length : {0u, 1u, 5u, 16u, 17u, 1000u}) {
        SCOPED_TRACE(length);
        PerWorkerTally made(3, length);
        PerWorkerTally tally(std::move(made));
        for (int w = 0; w < 3; ++w) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(tally.slice(w)) % 128, 0u);
            if (w > 0) EXPECT_GE(tally.slice(w) - tally.slice(w - 1), std::ptrdiff_t(length + 16));
            std::fill_n(tally.slice(w), length, 1.0); // within the buffer (checked under the sanitizers)
        }
        EXPECT_EQ(tally.merged(), std::vector<float>(length, 3.0f));
    }
}

TEST(TallySize, RefusesSizesThatDoNotFit) {
    EXPECT_EQ(dorv::embree::tally_size({3, 4, 5}, "grid"), 60u);
    EXPECT_THROW(dorv::embree::tally_size({1LL << 40, 1LL << 40}, "grid"), std::length_error);
    EXPECT_THROW(dorv::embree::tally_size({2147483647, 2147483647, 2147483647}, "grid"), std::length_error);
}

} // namespace
