#pragma once
// Helpers the simulator's run files share: elapsed times, console lines, tally downloads.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "optix/device_buffer.h"

namespace dorv::run_detail {

// Milliseconds since `start` on the steady clock, as the progress callbacks and summaries report them.
float elapsed_ms(std::chrono::steady_clock::time_point start);

// One line on a C stream, flushed, so it reaches the descriptor before the call returns.
void write_line(std::FILE* stream, const std::string& line);

// `count` 64-bit tallies converted to float.
std::vector<float> download_doubles(const DeviceBuffer& buffer, std::size_t count, const char* label);

void allocate_zeroed(DeviceBuffer& buffer, std::size_t bytes, const char* alloc_label, const char* zero_label);

} // namespace dorv::run_detail
