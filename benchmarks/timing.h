#pragma once
// Wall-clock timing of one run and the median of several, as the benchmark tools report them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace dorv::benchmarks {

template <typename Run>
double seconds(const Run& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

} // namespace dorv::benchmarks
