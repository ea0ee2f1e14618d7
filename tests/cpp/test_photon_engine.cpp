// The photon loop's chunking, progress and failure hand-off, and the per-worker tallies.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/photon_engine.h"
#include "cpu/workers.h"

namespace {

using dorv::embree::PerWorkerTally;
using dorv::embree::run_photon_chunks;

TEST(PhotonChunks, ProgressAfterEveryChunkWithAllItsPhotonsDone) {
    // With a callback the chunks are sized by time, from a small first one, so that a slow run
    // reports soon and often; each report comes once all photons it counts are done.
    std::atomic<long> traced{0};
    std::vector<std::tuple<long, long, long>> calls; // done, total, photons traced by then
    const dorv::ProgressCallback progress = [&](long done, long total, float) {
        calls.emplace_back(done, total, traced.load());
    };
    run_photon_chunks(2'500'001, 3, progress, [&](int, std::int64_t) { traced.fetch_add(1); });
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(std::get<0>(calls.back()), 2'500'001);
    long previous = 0;
    for (const auto& [done, total, traced_then] : calls) {
        EXPECT_GT(done, previous);
        EXPECT_EQ(total, 2'500'001);
        EXPECT_EQ(traced_then, done);
        previous = done;
    }
}

TEST(PhotonChunks, FirstReportAfterTheSameShareOfPhotonsPerWorker) {
    // The first report must come soon on one thread too: each worker's share of the first chunk,
    // and so its time, is the same whatever the worker count.
    for (const int workers : {1, 3, 8}) {
        long first = 0;
        run_photon_chunks(100'000, workers, [&](long done, long, float) { first = first ? first : done; },
                          [](int, std::int64_t) {});
        EXPECT_EQ(first, 1'024L * dorv::embree::resolve_thread_count(workers)) << workers << " workers";
    }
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

TEST(PhotonChunks, WorkerFailureStopsTheRunBeforeItsProgressReport) {
    long reported = 0;
    std::atomic<long> traced{0};
    EXPECT_THROW(run_photon_chunks(3'000'000, 4, [&](long done, long, float) { reported = done; },
                                   [&](int, std::int64_t photon) {
                                       traced.fetch_add(1);
                                       if (photon == 1'500'000)
                                           throw std::logic_error("worker failed");
                                   }),
                 std::logic_error);
    EXPECT_GT(reported, 0);               // the chunks before the failing one were reported,
    EXPECT_LE(reported, 1'500'000);       // the failing one not
    EXPECT_LT(traced.load(), 3'000'000);  // it stopped, and no later one ran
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

TEST(TallySize, RefusesSizesThatDoNotFit) {
    EXPECT_EQ(dorv::embree::tally_size({3, 4, 5}, "grid"), 60u);
    EXPECT_THROW(dorv::embree::tally_size({1LL << 40, 1LL << 40}, "grid"), std::length_error);
    EXPECT_THROW(dorv::embree::tally_size({2147483647, 2147483647, 2147483647}, "grid"), std::length_error);
}

} // namespace
