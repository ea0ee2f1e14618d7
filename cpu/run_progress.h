#pragma once
// Progress of a CPU run without a barrier: the workers add the units they finish (photons,
// camera samples) to one counter, and the calling thread reports from it about once a second
// while they go on (interruptible_chunks does so between its own chunks), then once at the end
// with done == total.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/backend_types.h"
#include "cpu/run_clock.h"

namespace dorv::embree {

// How often a run reports while it goes on.
inline constexpr std::chrono::milliseconds kProgressInterval{1000};

class RunProgress {
public:
    // Reports (units done / units_per_step, total, elapsed milliseconds since this was made):
    // a camera run counts its samples and reports passes' worth of them.
    RunProgress(const ProgressCallback& callback, long total, std::int64_t units_per_step = 1)
        : callback_(callback), total_(total), units_per_step_(units_per_step < 1 ? 1 : units_per_step) {}
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    bool reporting() const { return bool(callback_); }

    // Any worker, once the units are finished.
    void advance(std::int64_t units) {
        if (callback_) done_.fetch_add(units, std::memory_order_relaxed);
    }

    // The calling thread only. Reports when a report is due and the count has grown; the last
    // step is left to report_end, so that done == total comes once, when the run is complete.
    void report_if_due() {
        if (!callback_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_report_) return;
        next_report_ = now + kProgressInterval;
        const long done = static_cast<long>(done_.load(std::memory_order_relaxed) / units_per_step_);
        if (done <= reported_ || done >= total_) return;
        reported_ = done;
        callback_(done, total_, clock_.elapsed_ms());
    }

    // The calling thread, once every unit is finished.
    void report_end() {
        if (callback_ && total_ > 0) callback_(total_, total_, clock_.elapsed_ms());
    }

private:
    const ProgressCallback& callback_;
    const long total_;
    const std::int64_t units_per_step_;
    const RunClock clock_;
    std::chrono::steady_clock::time_point next_report_ = std::chrono::steady_clock::now() + kProgressInterval;
    long reported_ = 0;
    alignas(64) std::atomic<std::int64_t> done_{0}; // its own cache line: the workers write it
};

} // namespace dorv::embree
