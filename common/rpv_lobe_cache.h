#pragma once
// The RPV lobes' shape integrals, remembered for the process: each lobe (k, Theta, rho_c and the
// sign of rho0) is integrated at the albedo table's cosines once, and every table and energy
// check after that reads the same integrals. Host code only.
//
// Capacity rule: a lookup that adds lobes evicts the least recently used lobes that nothing
// holds, until at most `kept` are left; a lobe that a lookup in progress, a table being built or
// a LobeHold holds is never evicted, whatever their number, and a lookup that finds all of its
// lobes evicts nothing (a run that reads its lobes in pieces would evict those it reads next). A
// run asks for all of its lobes in one lookup, so it never evicts a lobe it needs itself, and a
// scene of more lobes than `kept` is integrated once and then found whole by its later runs,
// unless lookups of other lobes evict some meanwhile.
// Memory bound: `kept` lobes of 1 KB, plus the lobes held when the last lookup ended, which the
// tables and checks then in progress bound (a table holds one lobe per row of its own, of 512
// bytes).
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/interruption.h"
#include "common/rpv_albedo.h"

namespace dorv::photons {

using LobeKey = std::tuple<float, float, float, bool>; // k, Theta, rho_c, rho0 < 0

// One lobe's shape integral at each table cosine (j + 0.5) / kAlbedoCosines.
using LobeShape = std::array<double, kAlbedoCosines>;

namespace lobe_detail {

// A lobe in the cache. `shape` is written once, by the lookup that integrates it, before it is
// marked done; readers reach it only through a lookup that returned it done.
struct Lobe {
    enum class State { Integrating, Done, Abandoned };
    LobeShape shape{};
    State state = State::Integrating; // guarded by the cache's mutex
};

using HeldLobes = std::vector<std::shared_ptr<const Lobe>>;

// The holds open on the calling thread, innermost last: each lookup adds what it returns to them.
inline thread_local std::vector<HeldLobes*> open_holds;

} // namespace lobe_detail

// While a hold lives, every lobe its thread looks up stays in the cache: a check that reads a
// scene's lobes material by material keeps the first material's lobes while it reads the last.
class [[nodiscard]] LobeHold {
public:
    [[nodiscard]] LobeHold() { lobe_detail::open_holds.push_back(&held_); }
    LobeHold(const LobeHold&) = delete;
    LobeHold& operator=(const LobeHold&) = delete;
    ~LobeHold() { lobe_detail::open_holds.pop_back(); }
    std::size_t size() const { return held_.size(); }

private:
    lobe_detail::HeldLobes held_;
};

// The shapes a lookup returned, one per key asked for, in order; held while this lives.
class LobeShapes {
public:
    LobeShapes() = default;
    explicit LobeShapes(lobe_detail::HeldLobes lobes) : lobes_(std::move(lobes)) {}
    const LobeShape& operator[](std::size_t i) const { return lobes_[i]->shape; }
    std::size_t size() const { return lobes_.size(); }

private:
    lobe_detail::HeldLobes lobes_;
};

class LobeCache {
public:
    // The shape integral of one lobe at table cosine j; called from several threads at once.
    using CosineIntegral = std::function<double(const LobeKey&, int)>;

    LobeCache(std::size_t kept, CosineIntegral integral, unsigned max_threads)
        : kept_(kept), integral_(std::move(integral)), max_threads_(std::max(max_threads, 1u)) {}
    LobeCache(const LobeCache&) = delete;
    LobeCache& operator=(const LobeCache&) = delete;

    // The shapes of `keys`, integrating those the cache lacks in one batch over `threads` threads
    // (at most max_threads). A lobe that another thread is integrating is waited for, not
    // integrated twice. The calling thread checks for Ctrl-C between cosines and while it waits:
    // when the check throws, the lobes this lookup was integrating are dropped, never marked done,
    // and a thread waiting for one integrates it itself.
    LobeShapes shapes(std::span<const LobeKey> keys, int threads) {
        std::map<LobeKey, std::shared_ptr<lobe_detail::Lobe>> found;
        bool added = false;
        while (true) {
            std::vector<std::pair<LobeKey, std::shared_ptr<lobe_detail::Lobe>>> mine;
            mine.reserve(keys.size()); // so that a lobe is in `mine` before it is in the cache
            try {
                const std::lock_guard<std::mutex> lock(mutex_);
                for (const LobeKey& key : keys) {
                    if (found.contains(key))
                        continue;
                    auto& lobe = found[key];
                    if (const auto slot = slots_.find(key); slot != slots_.end()) {
                        recency_.splice(recency_.begin(), recency_, slot->second.recency);
                        lobe = slot->second.lobe;
                    } else {
                        lobe = std::make_shared<lobe_detail::Lobe>();
                        mine.emplace_back(key, lobe);
                        recency_.push_front(key);
                        try {
                            slots_.emplace(key, Slot{lobe, recency_.begin()});
                        } catch (...) {
                            recency_.pop_front();
                            throw;
                        }
                    }
                }
            } catch (...) {
                abandon(mine); // out of memory: lobes left integrating would hold their waiters forever
                throw;
            }
            integrate(mine, threads);
            added = added || !mine.empty();
            if (!wait_for_others(found))
                continue; // a lookup that was integrating some of them was stopped: take them on
            std::unique_lock<std::mutex> lock(mutex_);
            if (added)
                evict_unheld();
            lobe_detail::HeldLobes held;
            held.reserve(keys.size());
            for (const LobeKey& key : keys)
                held.push_back(found.at(key));
            lock.unlock();
            for (lobe_detail::HeldLobes* hold : lobe_detail::open_holds)
                hold->insert(hold->end(), held.begin(), held.end());
            return LobeShapes(std::move(held));
        }
    }

    // The lobes in the cache, and the lobes integrated since it was made (for tests).
    std::size_t size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return slots_.size();
    }
    std::int64_t integrated() const { return integrated_.load(); }

private:
    struct Slot {
        std::shared_ptr<lobe_detail::Lobe> lobe;
        std::list<LobeKey>::iterator recency;
    };

    void integrate(const std::vector<std::pair<LobeKey, std::shared_ptr<lobe_detail::Lobe>>>& lobes, int threads) {
        if (lobes.empty())
            return;
        // Every cosine of every new lobe is one piece of work, some thousands of evaluations of
        // the lobe: shared among the threads, the calling one among them. The helpers have no
        // Ctrl-C check installed; when the caller's throws, they take no further piece.
        const std::int64_t pieces = std::int64_t(lobes.size()) * kAlbedoCosines;
        std::atomic<std::int64_t> next{0};
        const auto work = [&](bool checks) {
            for (std::int64_t piece = next++; piece < pieces; piece = next++) {
                const auto& [key, lobe] = lobes[std::size_t(piece / kAlbedoCosines)];
                const int j = int(piece % kAlbedoCosines);
                lobe->shape[std::size_t(j)] = integral_(key, j);
                if (checks)
                    check_interruption();
            }
        };
        try {
            std::vector<std::jthread> pool; // joined before the lobes are dropped below
            try {
                const std::int64_t helpers =
                    std::min<std::int64_t>(std::clamp<std::int64_t>(threads, 1, max_threads_), pieces) - 1;
                for (std::int64_t i = 0; i < helpers; ++i)
                    pool.emplace_back(work, false);
                work(true);
            } catch (...) {
                next = pieces;
                throw;
            }
        } catch (...) {
            abandon(lobes);
            throw;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : lobes)
            entry.second->state = lobe_detail::Lobe::State::Done;
        integrated_ += std::int64_t(lobes.size());
        settled_.notify_all();
    }

    // Drops lobes this lookup was to integrate, never done: a lookup waiting for one takes it on.
    void abandon(const std::vector<std::pair<LobeKey, std::shared_ptr<lobe_detail::Lobe>>>& lobes) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, lobe] : lobes) {
            lobe->state = lobe_detail::Lobe::State::Abandoned;
            if (const auto slot = slots_.find(key); slot != slots_.end() && slot->second.lobe == lobe) {
                recency_.erase(slot->second.recency);
                slots_.erase(slot);
            }
        }
        settled_.notify_all();
    }

    // Waits until no lobe of `found` is being integrated by another lookup, checking for Ctrl-C
    // meanwhile. False when one was abandoned: it is then taken out of `found`, to be looked up
    // (and integrated) again.
    bool wait_for_others(std::map<LobeKey, std::shared_ptr<lobe_detail::Lobe>>& found) {
        using State = lobe_detail::Lobe::State;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            bool integrating = false, abandoned = false;
            for (auto it = found.begin(); it != found.end();) {
                integrating = integrating || it->second->state == State::Integrating;
                if (it->second->state == State::Abandoned) {
                    abandoned = true;
                    it = found.erase(it);
                } else {
                    ++it;
                }
            }
            if (!integrating || abandoned)
                return !abandoned;
            settled_.wait_for(lock, interruption_detail::kCheckInterval);
            lock.unlock();
            check_interruption();
            lock.lock();
        }
    }

    // The least recently used lobes that nothing holds (the cache's own reference is their only
    // one), until at most kept_ are left. Called with the mutex held: a lobe is held only through
    // a lookup, which takes it under the mutex, so one found unheld here cannot be taken meanwhile.
    void evict_unheld() {
        for (auto it = recency_.end(); slots_.size() > kept_ && it != recency_.begin();) {
            --it;
            const auto slot = slots_.find(*it);
            if (slot->second.lobe.use_count() != 1 || slot->second.lobe->state != lobe_detail::Lobe::State::Done)
                continue;
            slots_.erase(slot);
            it = recency_.erase(it);
        }
    }

    const std::size_t kept_;
    const CosineIntegral integral_;
    const unsigned max_threads_;
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::map<LobeKey, Slot> slots_;
    std::list<LobeKey> recency_; // most recently used first
    std::atomic<std::int64_t> integrated_{0};
};

} // namespace dorv::photons
