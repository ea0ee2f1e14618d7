/*
 * Decides from the interpreter's version string whether the module may load, returning the
 * ImportError text when it may not and nullopt when it may.
 */
#include "module/version_check.h"

#include <cstdio>
#include <cstring>

namespace dorv::module {

std::optional<std::string> python_version_mismatch(const char* runtime_version) {
    const char* runtime = runtime_version != nullptr ? runtime_version : "";
    const std::size_t prefix = std::strlen(kCompiledPythonVersion);
    const bool same_minor = std::strncmp(runtime, kCompiledPythonVersion, prefix) == 0;
    // Exactly "3.11" passes, since the terminator follows the prefix; "3.11.4" passes too, while
    // "3.110" matches the prefix but continues with a digit and fails like "3.12".
    if (same_minor && !(runtime[prefix] >= '0' && runtime[prefix] <= '9'))
        return std::nullopt;
    std::string message = "Python version mismatch: module was compiled for Python ";
    message += kCompiledPythonVersion;
    message += ", but the interpreter version is incompatible: ";
    message += runtime;
    message += ".";
    return message;
}

} // namespace dorv::module
