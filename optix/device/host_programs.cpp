#include "optix/device/host_programs.h"

#include <stdexcept>

#include "standin.h"

namespace dorv::device_host {
namespace {

// Filled by the registrars of the program sources during static initialisation; a function
// so that the table exists before the first of them runs.
std::vector<EntryPoint>& table() {
    static std::vector<EntryPoint> entries;
    return entries;
}

} // namespace

EntryRegistrar::EntryRegistrar(const char* module, const char* name, void (*function)()) {
    table().push_back({module, name, function});
}

std::vector<std::string> entry_names(const std::string& module) {
    std::vector<std::string> names;
    for (const EntryPoint& entry : table())
        if (module == entry.module) names.emplace_back(entry.name);
    return names;
}

void register_module(const std::string& module) {
    bool any = false;
    for (const EntryPoint& entry : table()) {
        if (module != entry.module) continue;
        standin::register_program(entry.name, entry.function);
        any = true;
    }
    if (!any) throw std::invalid_argument("no device programs of module '" + module + "' in the host build");
}

void register_all_modules() {
    for (const EntryPoint& entry : table()) standin::register_program(entry.name, entry.function);
}

} // namespace dorv::device_host
