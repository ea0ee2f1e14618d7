#pragma once
// The worker threads that run a launch's indices. A device runs thousands of indices at once
// and in no set order, so the emulator runs them on several threads, in blocks dealt out in a
// shuffled order that changes from launch to launch: a device program that writes shared
// memory without an atomic, or relies on the order in which indices finish, then shows it (a
// wrong or varying result, or a ThreadSanitizer report). One thread runs the indices in
// order, x fastest, on the calling thread, for stepping through a program in a debugger.
#include <cstdint>
#include <functional>

namespace dorv::standin::detail {

struct LaunchPlan {
    unsigned int threads = 1;
    std::uint64_t seed = 0; // of the block order; unused with one thread
};

// The plan of the next launch: the thread count set by set_launch_threads (or
// DORV_EMULATOR_THREADS), and a fresh seed unless DORV_EMULATOR_SEED fixes it.
LaunchPlan next_launch_plan();

// Runs run_range(worker, first, last) over [0, count) in blocks, `plan.threads` workers at a
// time (worker 0 is the calling thread), and returns once every block has run or, after
// `stop()` turned true, every running block has ended. Each worker has its own index
// 0 <= worker < plan.threads.
void run_blocks(const LaunchPlan& plan, std::uint64_t count,
                const std::function<void(unsigned int worker, std::uint64_t first, std::uint64_t last)>& run_range,
                const std::function<bool()>& stop);

// The count restored by reset(): DORV_EMULATOR_THREADS when set (1 or more), else the CPUs of
// the process's affinity mask, at least 2 and at most 8.
unsigned int default_launch_threads();
// 0: the default.
void set_launch_thread_count(unsigned int threads);
unsigned int launch_thread_count();

} // namespace dorv::standin::detail
