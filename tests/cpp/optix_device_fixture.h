#pragma once
// A simulator fixture for the real device programs: the fixture's PTX directory with every main
// module nvcc has built in place of its stand-in text (modules still to come keep theirs).
#include <filesystem>
#include <string>
#include <vector>

#include "optix/device/host_programs.h"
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

    // The camera image of a built scene by the real programs, which must record no fault.
    std::vector<float> real_program_image(SceneManager& scene, int spp, int max_depth) {
        device_host::register_all_modules();
        use_real_ptx();
        testing::internal::CaptureStderr();
        std::vector<float> image = make_simulator().simulate(scene, spp, max_depth, {});
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(standin::faults().empty()) << (standin::faults().empty() ? "" : standin::faults().front());
        sim.reset();
        return image;
    }
};

} // namespace dorv::optix_test
