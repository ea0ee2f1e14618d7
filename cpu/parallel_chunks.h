#pragma once
// Spreads [0, count) over the CPU workers, which take fixed-size chunks from an atomic
// counter, so that cores stay busy whatever each chunk costs. Exceptions reach the caller
// as WorkerPool::run hands them over; after one, the other workers take no further chunk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/interruption.h"
#include "cpu/run_progress.h"
#include "cpu/workers.h"

namespace dorv::embree {

// The number of workers parallel_chunks starts for these arguments (at least 1), so that a
// caller can size per-worker state before the call.
inline int parallel_chunk_workers(std::size_t count, std::size_t chunk, int threads = 0) {
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(resolve_thread_count(threads), chunks)));
}

namespace detail {

// body(begin, end), or body(worker, begin, end) for a body that keeps per-worker state.
template <typename Body>
void run_chunk(const Body& body, int worker, std::size_t begin, std::size_t end) {
    if constexpr (std::is_invocable_v<const Body&, int, std::size_t, std::size_t>)
        body(worker, begin, end);
    else
        body(begin, end);
}

// What the workers of one run of chunks share.
struct ChunkRun {
    ChunkRun(std::size_t count_, std::size_t chunk_)
        : count(count_), chunk(std::max<std::size_t>(chunk_, 1)), chunks((count + chunk - 1) / chunk) {}

    // Workers the run can keep busy on this pool.
    int workers(const WorkerPool& pool) const {
        return static_cast<int>(std::min<std::size_t>(std::size_t(pool.size()), chunks));
    }

    const std::size_t count, chunk, chunks;
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> stopping{false}; // a worker failed, or the caller stopped the run
    RunProgress* progress = nullptr;
    // When the calling thread next watches: a chunk may ask at every small step, so most asks
    // cost one reading of the clock.
    std::chrono::steady_clock::time_point next_watch{};
    // Workers other than the calling thread still taking chunks, when the calling thread
    // watches the run: it waits for them on timed waits, watching meanwhile.
    std::mutex mutex;
    std::condition_variable others_done;
    int others_running = 0;
};

// The run a thread is taking chunks of, for chunk_run_stopping; watcher on the calling thread
// of a watched run.
struct ChunkWorker {
    ChunkRun* run = nullptr;
    bool watcher = false;
};
inline thread_local ChunkWorker current_chunk_worker;

// Time between two watches: the pace of check_interruption.
inline constexpr std::chrono::milliseconds kWatchInterval{20};

// The calling thread's part in a watched run: Ctrl-C and progress. Throws to stop the run.
inline void watch(ChunkRun& run) {
    const auto now = std::chrono::steady_clock::now();
    if (now < run.next_watch) return;
    run.next_watch = now + kWatchInterval;
    check_interruption();
    if (run.progress != nullptr) run.progress->report_if_due();
}

// Thrown from deep inside a chunk (end_chunk_if_run_stopping) to leave it at once when its run
// is stopping: take_chunks ends the worker's share quietly, since the run already throws what
// stopped it and discards what the chunk leaves.
struct ChunkAbandoned {};

// Takes chunks until none is left or the run stops; a watcher watches before each.
template <typename Body>
void take_chunks(ChunkRun& run, const Body& body, int worker, bool watcher) {
    const ChunkWorker outer = std::exchange(current_chunk_worker, ChunkWorker{&run, watcher});
    try {
        for (;;) {
            if (watcher) watch(run);
            if (run.stopping.load(std::memory_order_relaxed)) break;
            const std::size_t c = run.next_chunk.fetch_add(1, std::memory_order_relaxed);
            if (c >= run.chunks) break;
            const std::size_t begin = c * run.chunk;
            run_chunk(body, worker, begin, std::min(run.count, begin + run.chunk));
        }
    } catch (const ChunkAbandoned&) {
        // Only a stopping run abandons a chunk: its stop flag is already raised.
    } catch (...) {
        run.stopping.store(true, std::memory_order_relaxed);
        current_chunk_worker = outer;
        throw;
    }
    current_chunk_worker = outer;
}

// The calling thread of a watched run, its own chunks done: watches until the others finish.
inline void watch_until_others_finish(ChunkRun& run) {
    std::unique_lock<std::mutex> lock(run.mutex);
    while (!run.others_done.wait_for(lock, kWatchInterval, [&] { return run.others_running == 0; })) {
        lock.unlock();
        try {
            watch(run);
        } catch (...) {
            run.stopping.store(true, std::memory_order_relaxed);
            throw;
        }
        lock.lock();
    }
}

inline void finish_other(ChunkRun& run) {
    const std::lock_guard<std::mutex> lock(run.mutex);
    if (--run.others_running == 0) run.others_done.notify_one();
}

} // namespace detail

// For a body whose chunks may run long (a camera item over many passes): whether its run is
// stopping, so that the body ends its chunk early (what it leaves is thrown away). On the
// calling thread of an interruptible_chunks run it also checks for Ctrl-C and reports progress,
// and throws to stop the run. False outside a run.
inline bool chunk_run_stopping() {
    const detail::ChunkWorker& worker = detail::current_chunk_worker;
    if (worker.run == nullptr) return false;
    if (worker.watcher) detail::watch(*worker.run);
    return worker.run->stopping.load(std::memory_order_relaxed);
}

// Traces a worker makes between two looks at its run's stop flag from inside a ray: a ray
// whose walk through the tile walls takes many seconds (up to (sx + sy) / 1e-4 + 3 traces) still
// lets a stopping run end within milliseconds, at the cost of a counter and a rare branch.
inline constexpr std::uint64_t kTracesPerStopLook = std::uint64_t(1) << 16;

namespace detail {
[[gnu::noinline, gnu::cold]] inline void abandon_chunk_if_run_stopping() {
    if (chunk_run_stopping()) throw ChunkAbandoned{};
}
} // namespace detail

// Called by a CPU tracer's trace wrapper with its running count of traces (any start, +1 per
// trace): every kTracesPerStopLook traces, leaves the chunk at once, by an exception that
// take_chunks ends quietly, when the run is stopping (a worker failed, or Ctrl-C on the calling
// thread, whose check throws from here). Nothing else changes, so a run that is not stopped
// gives what it gave without the look.
inline void end_chunk_if_run_stopping(std::uint64_t traces) {
    if ((traces & (kTracesPerStopLook - 1)) == 0) [[unlikely]]
        detail::abandon_chunk_if_run_stopping();
}

// body(begin, end) handles one chunk; it must only write to its own slice. A body taking
// (worker, begin, end) also learns which worker runs it, worker in
// [0, parallel_chunk_workers(count, chunk, pool.size())): one worker never runs two chunks at
// once, so per-worker state needs no lock. Runs on the pool's workers, the calling thread
// being worker 0; a lone worker runs all of [0, count) as one chunk.
template <typename Body>
void parallel_chunks(WorkerPool& pool, std::size_t count, std::size_t chunk, const Body& body) {
    if (count == 0)
        return;
    detail::ChunkRun run(count, chunk);
    const int workers = run.workers(pool);
    if (workers <= 1) {
        detail::run_chunk(body, 0, std::size_t{0}, count);
        return;
    }
    pool.run(workers, [&](int worker) { detail::take_chunks(run, body, worker, false); });
}

// parallel_chunks, watched by the calling thread when the run can be interrupted (a check is
// installed) or reports progress: it checks for Ctrl-C and reports between its own chunks, then
// on short timed waits until the other workers finish, while they never wait for it. A check
// or report that throws raises the stop flag, which the others read between chunks (and long
// chunks inside, chunk_run_stopping), and reaches the caller once every worker has stopped.
// The chunks are those parallel_chunks hands several workers, also on a lone worker (where
// parallel_chunks runs the whole range as one): a body's result must not depend on where the
// chunks begin, as it must not for parallel_chunks on any thread count.
template <typename Body>
void interruptible_chunks(WorkerPool& pool, std::size_t count, std::size_t chunk, const Body& body,
                          RunProgress* progress = nullptr) {
    if (!interruption_installed() && (progress == nullptr || !progress->reporting())) {
        parallel_chunks(pool, count, chunk, body);
        return;
    }
    if (count == 0)
        return;
    detail::ChunkRun run(count, chunk);
    run.progress = progress;
    const int workers = run.workers(pool);
    if (workers <= 1) {
        detail::take_chunks(run, body, 0, true);
        return;
    }
    run.others_running = workers - 1;
    pool.run(workers, [&](int worker) {
        if (worker != 0) {
            try {
                detail::take_chunks(run, body, worker, false);
            } catch (...) {
                detail::finish_other(run);
                throw;
            }
            detail::finish_other(run);
            return;
        }
        detail::take_chunks(run, body, 0, true);
        detail::watch_until_others_finish(run);
    });
}

// The same on a pool of its own, of parallel_chunk_workers(count, chunk, threads) workers.
template <typename Body>
void parallel_chunks(std::size_t count, std::size_t chunk, const Body& body, int threads = 0) {
    if (count == 0)
        return;
    const int workers = parallel_chunk_workers(count, chunk, threads);
    if (workers <= 1) {
        detail::run_chunk(body, 0, std::size_t{0}, count);
        return;
    }
    WorkerPool pool(workers);
    parallel_chunks(pool, count, chunk, body);
}

} // namespace dorv::embree
