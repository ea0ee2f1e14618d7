#pragma once
// Numbers in error messages: the shortest text that reads back as the same float
// in %g style (0.0001, 1e+10, nan), so a message shows exactly the value that was refused.
#include <charconv>
#include <string>

namespace dorv {

inline std::string number_text(float value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::general).ptr;
    return std::string(text, end);
}

} // namespace dorv
