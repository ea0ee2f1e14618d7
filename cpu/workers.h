#pragma once
// Worker threads of the CPU tracers. A worker's exception is caught, the other workers are
// joined, and the first exception is rethrown on the calling thread, so nothing outlives
// the call and no exception escapes a std::thread.
#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dorv::embree {

// Below 1 means one worker per hardware thread, at least 1.
inline int resolve_thread_count(int threads) {
    if (threads >= 1)
        return threads;
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs body(worker_index) for worker_index in [0, n_workers) on fresh threads and joins them.
inline void run_workers(int n_workers, const std::function<void(int)>& body) {
    std::exception_ptr first_error;
    std::mutex error_mutex;
    auto guarded = [&](int worker) {
        try {
            body(worker);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error)
                first_error = std::current_exception();
        }
    };
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(std::max(n_workers, 0)));
    try {
        for (int w = 0; w < n_workers; ++w)
            workers.emplace_back(guarded, w);
    } catch (...) {
        workers.clear(); // joins the workers already started before the failure propagates
        throw;
    }
    workers.clear();
    if (first_error)
        std::rethrow_exception(first_error);
}

} // namespace dorv::embree
