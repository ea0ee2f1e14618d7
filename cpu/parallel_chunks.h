#pragma once
// Spreads [0, count) over the CPU workers, which take fixed-size chunks from an atomic
// counter, so that cores stay busy whatever each chunk costs. Exceptions reach the caller
// as run_workers hands them over; after one, the other workers take no further chunk.
#include <algorithm>
#include <atomic>
#include <cstddef>

#include "cpu/workers.h"

namespace dorv::embree {

// body(begin, end) handles one chunk; it must only write to its own slice.
template <typename Body>
void parallel_chunks(std::size_t count, std::size_t chunk, const Body& body, int threads = 0) {
    if (count == 0)
        return;
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (count + chunk - 1) / chunk;
    const auto workers = static_cast<int>(std::min<std::size_t>(resolve_thread_count(threads), chunks));
    if (workers <= 1) {
        body(std::size_t{0}, count);
        return;
    }
    std::atomic<std::size_t> next_chunk{0};
    std::atomic<bool> failed{false};
    run_workers(workers, [&](int) {
        try {
            for (std::size_t c = next_chunk.fetch_add(1, std::memory_order_relaxed);
                 c < chunks && !failed.load(std::memory_order_relaxed);
                 c = next_chunk.fetch_add(1, std::memory_order_relaxed)) {
                const std::size_t begin = c * chunk;
                body(begin, std::min(count, begin + chunk));
            }
        } catch (...) {
            failed.store(true, std::memory_order_relaxed);
            throw;
        }
    });
}

} // namespace dorv::embree
