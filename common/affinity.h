#pragma once
// The CPUs this process may run on, for every pool of host threads (the CPU tracers' workers,
// the RPV albedo table's integration). Host code only.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <thread>

namespace dorv {

// CPUs this process may run on: its affinity mask, so that taskset, cgroups' cpusets and batch
// systems are respected. At least 1.
inline int affinity_cpu_count() {
    // A mask wide enough for any machine the kernel supports; grown when the kernel asks.
    for (std::size_t cpus = 1024; cpus <= (std::size_t(1) << 20); cpus *= 4) {
        cpu_set_t* mask = CPU_ALLOC(cpus);
        if (mask == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, mask);
        const int status = sched_getaffinity(0, bytes, mask);
        const int count = status == 0 ? CPU_COUNT_S(bytes, mask) : 0;
        CPU_FREE(mask);
        if (status == 0) return std::max(count, 1);
        if (errno != EINVAL) break;
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace dorv
