#pragma once
// Progress for runs whose units of work have a fixed size (device submissions, launches): one
// report after the first unit, then one whenever a second has passed since the last began, and
// one at the end, so a long run reports about once a second whatever a unit costs, as the CPU's
// time-sized chunks do. Host code.
#include <chrono>
#include <cstdint>

#include "common/backend_types.h"

namespace dorv {

inline constexpr std::chrono::milliseconds kProgressInterval{1000};

class ProgressPacer {
public:
    ProgressPacer(const ProgressCallback& progress, std::int64_t total) : progress_(progress), total_(total) {}

    // Whether a report of `done` units is due. Measured from the start of the last report, so
    // a callback that takes the interval itself is followed by a report after the next unit.
    bool due(std::int64_t done) const {
        if (!progress_)
            return false;
        return !reported_ || done >= total_ || std::chrono::steady_clock::now() - last_ >= kProgressInterval;
    }

    // Calls the callback with (done, total, milliseconds since the pacer was made).
    void report(std::int64_t done) {
        last_ = std::chrono::steady_clock::now();
        reported_ = true;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(last_ - start_).count();
        progress_(static_cast<long>(done), static_cast<long>(total_), static_cast<float>(elapsed) / 1e6f);
    }

private:
    const ProgressCallback& progress_;
    std::int64_t total_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = start_;
    bool reported_ = false;
};

} // namespace dorv
