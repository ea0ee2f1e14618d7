#pragma once
// A simulator fixture for the real device programs: the fixture's PTX directory with every main
// module nvcc has built in place of its stand-in text (modules still to come keep theirs).
#include <filesystem>
#include <string>
#include <vector>

#include "optix_simulator_fixture.h"

namespace dorv::optix_test {

inline std::string built_ptx_path(const std::string& module) {
    return std::string(DORV_PTX_DIR) + "/" + module + ".ptx";
}

class DeviceProgramTest : public SimulatorTest {
protected:
    // Returns the modules that are real.
    std::vector<std::string> use_real_ptx() {
        std::vector<std::string> real;
        for (const char* module : kMainModules) {
            if (!std::filesystem::exists(built_ptx_path(module))) continue;
            std::filesystem::copy_file(built_ptx_path(module), ptx_dir + "/" + module + ".ptx",
                                       std::filesystem::copy_options::overwrite_existing);
            real.emplace_back(module);
        }
        return real;
    }
};

} // namespace dorv::optix_test
