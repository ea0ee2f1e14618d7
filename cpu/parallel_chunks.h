#pragma once
// Spreads [0, count) over the CPU workers, which take fixed-size chunks from an atomic
// counter, so that cores stay busy whatever each chunk costs. Exceptions reach the caller
// as WorkerPool::run hands them over; after one, the other workers take no further chunk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <type_traits>

#include "common/interruption.h"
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

} // namespace detail

// body(begin, end) handles one chunk; it must only write to its own slice. A body taking
// (worker, begin, end) also learns which worker runs it, worker in
// [0, parallel_chunk_workers(count, chunk, pool.size())): one worker never runs two chunks at
// once, so per-worker state needs no lock. Runs on the pool's workers, the calling thread
// being worker 0.
template <typename Body>
void parallel_chunks(WorkerPool& pool, std::size_t count, std::size_t chunk, const Body& body) {
    if (count == 0)
        return;
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    const int workers = static_cast<int>(std::min<std::size_t>(std::size_t(pool.size()), chunks));
    if (workers <= 1) {
        detail::run_chunk(body, 0, std::size_t{0}, count);
        return;
    }
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> failed{false};
    pool.run(workers, [&](int worker) {
        try {
            for (std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
                 c < chunks && !failed.load(std::memory_order_relaxed);
                 c = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
                const std::size_t begin = c * chunk;
                detail::run_chunk(body, worker, begin, std::min(count, begin + chunk));
            }
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

// Time a slice of interruptible_chunks may grow to: checks come several times a second.
inline constexpr std::chrono::milliseconds kInterruptibleSliceTime{100};

// parallel_chunks in slices of whole chunks, with check_interruption() on the calling thread
// after each slice's workers have finished: a caller can stop the run there, and a throwing
// check leaves nothing running. Chunks are those of parallel_chunks, so results do not depend
// on the slicing. A slice starts at one chunk per worker and doubles while slices are quick.
template <typename Body>
void interruptible_chunks(WorkerPool& pool, std::size_t count, std::size_t chunk, const Body& body) {
    if (!interruption_installed()) {
        parallel_chunks(pool, count, chunk, body);
        return;
    }
    chunk = std::max<std::size_t>(chunk, 1);
    std::size_t slice = chunk * std::size_t(pool.size());
    for (std::size_t start = 0; start < count;) {
        const std::size_t length = std::min(slice, count - start);
        const auto slice_start = std::chrono::steady_clock::now();
        parallel_chunks(pool, length, chunk, [&](int worker, std::size_t begin, std::size_t end) {
            detail::run_chunk(body, worker, start + begin, start + end);
        });
        if (std::chrono::steady_clock::now() - slice_start < kInterruptibleSliceTime / 2)
            slice *= 2;
        start += length;
        check_interruption();
    }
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
