#pragma once
// Keeps a scene from being changed or freed while a batch query (or a simulation, which
// holds a query for its whole run) traces it on other threads. One atomic word: the number
// of running queries, or -1 while a change runs.
// Queries never wait for each other; a change that meets a running query (or a query that
// meets a running change) fails at once with std::runtime_error instead of blocking.
#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

namespace dorv {

class SceneUseGuard {
public:
    class [[nodiscard]] QueryScope {
    public:
        [[nodiscard]] explicit QueryScope(const SceneUseGuard* guard) : guard_(guard) {}
        [[nodiscard]] QueryScope(QueryScope&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
        QueryScope(const QueryScope&) = delete;
        QueryScope& operator=(const QueryScope&) = delete;
        QueryScope& operator=(QueryScope&&) = delete;
        bool holds(const SceneUseGuard& guard) const { return guard_ == &guard; }
        ~QueryScope() {
            if (guard_ != nullptr)
                guard_->state_.fetch_sub(1, std::memory_order_release);
        }

    private:
        const SceneUseGuard* guard_;
    };

    class [[nodiscard]] ChangeScope {
    public:
        [[nodiscard]] explicit ChangeScope(SceneUseGuard& guard) : guard_(guard) {}
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;
        ~ChangeScope() { guard_.state_.store(0, std::memory_order_release); }

    private:
        SceneUseGuard& guard_;
    };

    QueryScope begin_query(const char* operation) const {
        int state = state_.load(std::memory_order_acquire);
        do {
            if (state < 0)
                throw std::runtime_error(std::string(operation) +
                                         ": the scene is being changed on another thread");
        } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
        return QueryScope(this);
    }

    ChangeScope begin_change(const char* operation) {
        int idle = 0;
        if (!state_.compare_exchange_strong(idle, -1, std::memory_order_acquire)) {
            if (idle > 0)
                throw std::runtime_error(std::string(operation) +
                                         ": cannot change the scene while it is being traced (a trace_closest "
                                         "call or a simulation is running on it)");
            throw std::runtime_error(std::string(operation) +
                                     ": the scene is being changed on another thread");
        }
        return ChangeScope(*this);
    }

private:
    mutable std::atomic<int> state_{0};
};

} // namespace dorv
