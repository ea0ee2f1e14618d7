#pragma once
// Elapsed time for progress reports: a steady clock never runs backwards.
#include <chrono>

namespace dorv::embree {

class RunClock {
public:
    float elapsed_ms() const {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        return static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e6f;
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace dorv::embree
