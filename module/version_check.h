#pragma once
#include <optional>
#include <string>

namespace dorv::module {

// The module is compiled for CPython 3.11 only.
inline constexpr const char* kCompiledPythonVersion = "3.11";

// The ImportError text when an interpreter whose Py_GetVersion() is runtime_version must
// not load the module; nullopt when it may. "3.11" must be followed by anything but a digit.
std::optional<std::string> python_version_mismatch(const char* runtime_version);

} // namespace dorv::module
