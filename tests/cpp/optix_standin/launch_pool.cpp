#include "launch_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace dorv::standin::detail {
namespace {

// A whole number from the environment; none when unset or not a number.
std::optional<std::uint64_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0')
        return std::nullopt;
    return value;
}

unsigned int affinity_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned int>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

std::atomic<unsigned int> g_threads{0}; // 0: not yet set

// Threads kept between launches. run() hands one job to the first `helpers` of them and runs
// it on the calling thread too; the mutex hand-over at the start and end of a launch is the
// only synchronisation between the workers, so the programs' own accesses are what a race
// detector sees.
class Pool {
public:
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : workers_)
            t.join();
    }

    void run(unsigned int helpers, const std::function<void(unsigned int)>& job) {
        std::unique_lock lock(mutex_);
        while (workers_.size() < helpers) {
            const auto id = static_cast<unsigned int>(workers_.size() + 1);
            workers_.emplace_back([this, id, seen = generation_] { serve(id, seen); });
        }
        job_ = &job;
        active_ = helpers;
        remaining_ = helpers;
        ++generation_;
        lock.unlock();
        wake_.notify_all();
        job(0);
        lock.lock();
        done_.wait(lock, [this] { return remaining_ == 0; });
        job_ = nullptr;
    }

private:
    void serve(unsigned int id, std::uint64_t seen) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
            if (id > active_)
                continue;
            const std::function<void(unsigned int)>* job = job_;
            lock.unlock();
            (*job)(id);
            lock.lock();
            if (--remaining_ == 0)
                done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> workers_;
    const std::function<void(unsigned int)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    unsigned int active_ = 0, remaining_ = 0;
    bool stopping_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

} // namespace

unsigned int default_launch_threads() {
    if (const auto n = env_number("DORV_EMULATOR_THREADS"); n && *n >= 1)
        return static_cast<unsigned int>(std::min<std::uint64_t>(*n, 256));
    return std::clamp(affinity_cpus(), 2u, 8u);
}

void set_launch_thread_count(unsigned int threads) {
    g_threads = threads != 0 ? std::min(threads, 256u) : default_launch_threads();
}

unsigned int launch_thread_count() {
    if (g_threads == 0)
        set_launch_thread_count(0);
    return g_threads;
}

LaunchPlan next_launch_plan() {
    LaunchPlan plan;
    plan.threads = launch_thread_count();
    if (const auto seed = env_number("DORV_EMULATOR_SEED"))
        plan.seed = *seed;
    else
        plan.seed = (std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
    return plan;
}

void run_blocks(const LaunchPlan& plan, std::uint64_t count,
                const std::function<void(unsigned int, std::uint64_t, std::uint64_t)>& run_range,
                const std::function<bool()>& stop) {
    if (count == 0)
        return;
    if (plan.threads <= 1) {
        run_range(0, 0, count);
        return;
    }
    // Small blocks, so that neighbouring indices land on different threads and in a new order
    // each launch; large launches in blocks of at most 4096 indices.
    const std::uint64_t block = std::clamp<std::uint64_t>(count / (std::uint64_t{plan.threads} * 16), 1, 4096);
    const std::uint64_t blocks = (count + block - 1) / block;
    std::vector<std::uint64_t> order(blocks);
    std::iota(order.begin(), order.end(), std::uint64_t{0});
    std::mt19937_64 shuffle(plan.seed);
    std::shuffle(order.begin(), order.end(), shuffle);
    std::atomic<std::uint64_t> next{0};
    const std::function<void(unsigned int)> job = [&](unsigned int worker) {
        while (!stop()) {
            const std::uint64_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= blocks)
                return;
            const std::uint64_t first = order[k] * block;
            run_range(worker, first, std::min(first + block, count));
        }
    };
    pool().run(plan.threads - 1, job);
}

} // namespace dorv::standin::detail
