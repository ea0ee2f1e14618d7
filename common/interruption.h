#pragma once
// A long native run stops early when its caller asks (Ctrl-C): the caller installs a check
// for its own thread, and the run calls check_interruption() between units of work (batches,
// dispatches, submissions), where stopping leaks nothing. The check throws to stop the run;
// without one installed, check_interruption() does nothing. Host code only.
#include <chrono>
#include <functional>
#include <utility>

namespace dorv {

namespace interruption_detail {
struct Installed {
    const std::function<void()>* check = nullptr;
    std::chrono::steady_clock::time_point last{};
};
inline thread_local Installed installed;
// A check costs a round trip through the caller's runtime: at most this often.
inline constexpr std::chrono::milliseconds kCheckInterval{20};
} // namespace interruption_detail

// Installs `check` for the calling thread while the scope lives; scopes nest.
class [[nodiscard]] InterruptionScope {
public:
    [[nodiscard]] explicit InterruptionScope(const std::function<void()>& check)
        : previous_(std::exchange(interruption_detail::installed, {&check, {}})) {}
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;
    ~InterruptionScope() { interruption_detail::installed = previous_; }

private:
    interruption_detail::Installed previous_;
};

// Whether the calling thread has a check installed: a run then paces its units so that the
// checks between them come often.
inline bool interruption_installed() { return interruption_detail::installed.check != nullptr; }

// Runs the calling thread's check, unless it ran within the last kCheckInterval.
inline void check_interruption() {
    auto& installed = interruption_detail::installed;
    if (installed.check == nullptr)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - installed.last < interruption_detail::kCheckInterval)
        return;
    installed.last = now;
    (*installed.check)();
}

} // namespace dorv
