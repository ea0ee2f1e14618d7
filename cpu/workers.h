#pragma once
// Worker threads of the CPU tracers. A worker's exception is caught, the other workers
// finish, and the first exception is rethrown on the calling thread, so no exception escapes
// a std::thread. One WorkerPool serves a whole run: its threads wait between units of work
// (a progress phase, a photon chunk) instead of being started afresh for each.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/affinity.h"

namespace dorv::embree {

// How far apart two workers' often-written state must lie to share no cache line: a core's
// adjacent-line prefetcher fetches lines in 128-byte pairs.
inline constexpr std::size_t kWorkerStateSpacing = 128;

using dorv::affinity_cpu_count;

// Below 1 means one worker per CPU of the affinity mask; a larger request is cut to it, since
// workers beyond the CPUs only take turns.
inline int resolve_thread_count(int threads) {
    const int cpus = affinity_cpu_count();
    return threads >= 1 ? std::min(threads, cpus) : cpus;
}

// A fixed set of workers for one run. run(n, body) calls body(worker) for worker in [0, n) and
// returns once all have returned; the calling thread is worker 0 and the pool's threads are
// the others. Between runs the threads spin briefly, then sleep, so a run of small units (a
// tiny image reporting progress each pass) costs little more than the units themselves.
// One run at a time, from the thread that made the pool.
class WorkerPool {
public:
    explicit WorkerPool(int workers) : size_(std::max(workers, 1)) {
        threads_.reserve(std::size_t(size_ - 1));
        try {
            for (int w = 1; w < size_; ++w) threads_.emplace_back([this, w] { serve(w); });
        } catch (...) {
            stop();
            throw;
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { stop(); }

    int size() const { return size_; }

    void run(int n, const std::function<void(int)>& body) {
        n = std::clamp(n, 0, size_);
        if (n == 0) return;
        first_error_ = nullptr;
        body_ = &body;
        active_ = n;
        pending_.store(int(threads_.size()), std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        guarded(0);
        // Every pool thread acknowledges the run, even one with no share of it, so that none
        // is still reading body_ when the next run replaces it.
        const auto spin_end = std::chrono::steady_clock::now() + kSpin;
        for (int left = pending_.load(std::memory_order_acquire); left != 0;
             left = pending_.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() < spin_end)
                pause();
            else
                pending_.wait(left, std::memory_order_acquire);
        }
        body_ = nullptr;
        if (first_error_) std::rethrow_exception(std::exchange(first_error_, nullptr));
    }

private:
    // How long an idle thread watches for the next run before it sleeps: longer than the gap
    // between two phases of a run, far shorter than anything a person would notice.
    static constexpr std::chrono::microseconds kSpin{50};

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    void guarded(int worker) {
        try {
            (*body_)(worker);
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex_);
            if (!first_error_) first_error_ = std::current_exception();
        }
    }

    void serve(int worker) {
        std::uint64_t seen = 0;
        for (;;) {
            std::uint64_t now = generation_.load(std::memory_order_acquire);
            const auto spin_end = std::chrono::steady_clock::now() + kSpin;
            while (now == seen && std::chrono::steady_clock::now() < spin_end) {
                pause();
                now = generation_.load(std::memory_order_acquire);
            }
            while (now == seen) {
                generation_.wait(seen, std::memory_order_acquire);
                now = generation_.load(std::memory_order_acquire);
            }
            seen = now;
            if (stopping_.load(std::memory_order_acquire)) return;
            if (worker < active_) guarded(worker);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
        }
    }

    void stop() {
        stopping_.store(true, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_release);
        generation_.notify_all();
        threads_.clear(); // joins
    }

    const int size_;
    std::vector<std::jthread> threads_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stopping_{false};
    const std::function<void(int)>* body_ = nullptr;
    int active_ = 0;
    std::mutex error_mutex_;
    std::exception_ptr first_error_;
};

// Runs body(worker_index) for worker_index in [0, n_workers) on a pool made for this one call.
inline void run_workers(int n_workers, const std::function<void(int)>& body) {
    if (n_workers <= 0) return;
    WorkerPool pool(n_workers);
    pool.run(n_workers, body);
}

} // namespace dorv::embree
