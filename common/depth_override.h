#pragma once
// DORV_MAX_DEPTH, read afresh by each tracer call on every backend: a positive base-10 value
// replaces the caller's maximum path depth and the tracer announces it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.h"

namespace dorv {

// tracer names the tracer in the announcement, as in "[CPU bwd]" or "[GPU flux]".
inline int apply_max_depth_override(int max_depth, const std::string& tracer) {
    const char* text = std::getenv("DORV_MAX_DEPTH");
    if (text == nullptr)
        return max_depth;
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value <= 0 || value > INT_MAX)
        return max_depth;
    console::out(tracer + " DORV_MAX_DEPTH=" + std::to_string(value));
    return static_cast<int>(value);
}

} // namespace dorv
