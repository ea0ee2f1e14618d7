#pragma once
// DORV_MAX_DEPTH, read afresh by each tracer call: a positive base-10 value replaces the
// caller's maximum path depth and the tracer announces it.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace dorv::embree {

// tracer_tag names the tracer in the announcement: "bwd", "fwd" or "flux".
inline int apply_max_depth_override(int max_depth, const char* tracer_tag) {
    const char* text = std::getenv("DORV_MAX_DEPTH");
    if (text == nullptr)
        return max_depth;
    errno = 0;
    const long value = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || value <= 0 || value > INT_MAX)
        return max_depth;
    std::printf("[CPU %s] DORV_MAX_DEPTH=%d\n", tracer_tag, static_cast<int>(value));
    std::fflush(stdout);
    return static_cast<int>(value);
}

} // namespace dorv::embree
