#pragma once
// The device programs compiled as host C++ (tests only): every entry function of a module,
// registered with the stand-in's emulator in one call.
#include <string>
#include <vector>

namespace dorv::device_host {

// One entry function of a module; the program macros add each to the host build's table
// during static initialisation.
struct EntryPoint {
    const char* module;
    const char* name;
    void (*function)();
};
struct EntryRegistrar {
    EntryRegistrar(const char* module, const char* name, void (*function)());
};

// The entry names of `module` that the host build holds, in registration order.
std::vector<std::string> entry_names(const std::string& module);
// Registers every entry of `module` with standin::register_program; throws
// std::invalid_argument for a module with no entry in the host build.
void register_module(const std::string& module);
// Registers every entry of every module in the host build.
void register_all_modules();

} // namespace dorv::device_host
