#pragma once
// Lines the runs print for their user: banners, the depth override, step traces. The Python
// module sends them to sys.stdout and sys.stderr, where notebooks and redirect_stdout see them;
// without it (the C++ tests and benchmarks) they go to the C streams. Host code only.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace dorv::console {

enum class Stream { Out, Err };

using Sink = void (*)(Stream, const std::string&);

inline std::atomic<Sink> sink{nullptr};

inline void write_c_stream(Stream stream, const std::string& line) {
    std::FILE* file = stream == Stream::Out ? stdout : stderr;
    std::fputs(line.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

// One line, without its newline.
inline void write_line(Stream stream, const std::string& line) {
    if (const Sink to = sink.load(std::memory_order_acquire))
        to(stream, line);
    else
        write_c_stream(stream, line);
}

inline void out(const std::string& line) { write_line(Stream::Out, line); }

// A printf-formatted line on the output stream.
[[gnu::format(printf, 1, 2)]] inline void out_format(const char* format, ...) {
    std::va_list args, measure;
    va_start(args, format);
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0)
        std::vsnprintf(line.data(), line.size() + 1, format, args);
    va_end(args);
    out(line);
}

} // namespace dorv::console
