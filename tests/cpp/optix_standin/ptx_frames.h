#pragma once
// Local-memory frames of the functions in a PTX module, as the stack a device gives each program
// must hold them: a function's own `.local` depot plus the deepest frame among the functions it
// calls (intrinsics such as _optix_trace_typed_32 have no body here and count as 0).
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dorv::ptx {

struct Function {
    bool entry = false;       // .entry (a program) rather than .func
    std::uint64_t depot = 0;  // bytes of its own .local depot
    std::string body;
};

// Every function defined (with a body) in the module, by name.
inline std::map<std::string, Function> functions(const std::string& ptx) {
    static const std::regex header(R"(^\s*(?:\.visible\s+|\.weak\s+)?\.(entry|func)\s+(?:\([^)]*\)\s*)?([A-Za-z_$][\w$]*))");
    static const std::regex depot(R"(\.local\b.*__local_depot\d+\[(\d+)\])");
    std::map<std::string, Function> out;
    std::istringstream in(ptx);
    std::string line;
    std::string name;
    Function current;
    int depth = 0;
    bool in_header = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (depth == 0 && !in_header && std::regex_search(line, m, header)) {
            name = m[2];
            current = Function{};
            current.entry = m[1] == "entry";
            in_header = true;
            continue;
        }
        if (in_header && depth == 0) {
            const auto first = line.find_first_not_of(" \t");
            if (first == std::string::npos)
                continue;
            if (line[first] == ';') {  // a declaration only
                in_header = false;
                continue;
            }
            if (line[first] != '{')
                continue;  // parameter lines
        }
        if (!in_header)
            continue;
        for (char c : line)
            depth += c == '{' ? 1 : c == '}' ? -1 : 0;
        if (std::regex_search(line, m, depot))
            current.depot += std::stoull(m[1]);
        current.body += line;
        current.body += '\n';
        if (depth == 0) {
            out[name] = current;
            in_header = false;
        }
    }
    return out;
}

namespace detail {
inline bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$'; }
// Whether `text` holds `word` on its own (not inside a longer name).
inline bool names_word(const std::string& text, const std::string& word) {
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        if ((at == 0 || !word_char(text[at - 1])) &&
            (at + word.size() == text.size() || !word_char(text[at + word.size()])))
            return true;
    return false;
}

inline std::uint64_t frame_of(const std::string& name, const std::map<std::string, Function>& all,
                              std::map<std::string, std::uint64_t>& memo, std::set<std::string>& open) {
    if (auto it = memo.find(name); it != memo.end())
        return it->second;
    const auto fn = all.find(name);
    if (fn == all.end() || !open.insert(name).second)
        return 0;  // an intrinsic, or recursion (none of the programs recurse)
    std::uint64_t deepest = 0;
    for (const auto& [callee, f] : all)
        if (!f.entry && callee != name && names_word(fn->second.body, callee))
            deepest = std::max(deepest, frame_of(callee, all, memo, open));
    open.erase(name);
    return memo[name] = fn->second.depot + deepest;
}
} // namespace detail

// Local frame in bytes of each entry function (program) of the module.
inline std::map<std::string, std::uint64_t> entry_frames(const std::string& ptx) {
    const std::map<std::string, Function> all = functions(ptx);
    std::map<std::string, std::uint64_t> memo, out;
    for (const auto& [name, fn] : all) {
        if (!fn.entry)
            continue;
        std::set<std::string> open;
        out[name] = detail::frame_of(name, all, memo, open);
    }
    return out;
}

} // namespace dorv::ptx
