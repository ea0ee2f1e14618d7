#pragma once
// Spreads [0, count) over std::thread workers that take fixed-size chunks from an atomic
// counter, so that cores stay busy whatever each chunk costs. The calling thread works too.
// The first exception thrown by any worker is rethrown on the calling thread after every
// worker has joined.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace dorv::embree {

inline unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// body(begin, end) handles one chunk; it must only write to its own slice.
template <typename Body>
void parallel_chunks(std::size_t count, std::size_t chunk, const Body& body, unsigned threads = 0) {
    if (count == 0)
        return;
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    const std::size_t workers = std::min<std::size_t>(threads == 0 ? hardware_threads() : threads, chunks);
    if (workers <= 1) {
        body(std::size_t{0}, count);
        return;
    }

    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> failed{false};
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto work = [&] {
        try {
            for (std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
                 c < chunks && !failed.load(std::memory_order_relaxed);
                 c = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
                const std::size_t begin = c * chunk;
                body(begin, std::min(count, begin + chunk));
            }
        } catch (...) {
            const std::lock_guard lock(error_mutex);
            if (!first_error)
                first_error = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(workers - 1);
    try {
        for (std::size_t i = 1; i < workers; ++i)
            pool.emplace_back(work);
    } catch (...) {
        // Could not start every worker: the ones running and this thread finish the range.
    }
    work();
    for (std::thread& worker : pool)
        worker.join();
    if (first_error)
        std::rethrow_exception(first_error);
}

} // namespace dorv::embree
