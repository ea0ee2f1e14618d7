#pragma once
// A simulator on the stand-in: a temporary directory of stand-in PTX files (the emulator
// records their text; it compiles nothing), a small built scene, and the launch records read
// back as LaunchParams.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "optix/simulator.h"
#include "optix_scene_fixture.h"

namespace dorv::optix_test {

// What a call throws, or "(no exception)".
inline std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

// The label of a "CUDA: label - text" message; other messages whole.
inline std::string cuda_label_of(const std::string& message) {
    const std::size_t end = message.find(" - ");
    return message.rfind("CUDA: ", 0) == 0 && end != std::string::npos ? message.substr(6, end - 6) : message;
}

// Fails each call of `function` in turn (with `code`), each time after fresh(), and returns the
// labels, read by label_of, of what run() then throws.
inline std::vector<std::string> failure_labels(
    const char* function, int code, const std::function<void()>& run, const std::function<void()>& fresh,
    const std::function<std::string(const std::string&)>& label_of = cuda_label_of) {
    fresh();
    const std::uint64_t before = standin::call_count(function);
    run();
    const std::uint64_t calls = standin::call_count(function) - before;
    std::vector<std::string> labels;
    for (std::uint64_t i = 1; i <= calls; ++i) {
        fresh();
        standin::fail_call(function, i, code);
        labels.push_back(label_of(message_of(run)));
    }
    return labels;
}

inline const char* const kMainModules[] = {"raygen_backward", "closesthit", "miss", "raygen_forward", "raygen_flux"};

inline std::string stand_in_ptx(const std::string& module) { return "// stand-in PTX of " + module + "\n"; }

struct SceneSetup {
    int bands = 2;
    int width = 4;
    int height = 3;
    float ortho_width = 10.0f;
    float ortho_height = 20.0f;
    int instances = 1;
};

class SimulatorTest : public OptixSceneTest {
protected:
    void SetUp() override {
        OptixSceneTest::SetUp();
        char pattern[] = "/tmp/dorv_ptx_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        ptx_dir = pattern;
        for (const char* module : kMainModules)
            std::ofstream(ptx_dir + "/" + module + ".ptx") << stand_in_ptx(module);
    }
    void TearDown() override {
        sim.reset();
        scene.reset();
        std::filesystem::remove_all(ptx_dir);
        OptixSceneTest::TearDown();
    }

    // A unit quad placed `instances` times along x, one diffuse material, a sun and an
    // orthographic sensor; built.
    SceneManager& make_scene(const SceneSetup& setup = {}) {
        scene = std::make_unique<SceneManager>(*context);
        add(*scene, unit_quad());
        for (int i = 0; i < setup.instances; ++i)
            scene->add_instance(0, static_cast<float>(i), 0.0f, 0.0f, 1.0f);
        scene->set_num_bands(setup.bands);
        scene->upload_spectral_params(std::vector<float>(static_cast<std::size_t>(2 * setup.bands), 0.5f));
        scene->add_material(MaterialType::Diffuse, 0);
        scene->set_emitter(EmitterType::Directional, {0.0f, 0.0f, -1.0f}, setup.bands);
        SensorData sensor;
        sensor.width = setup.width;
        sensor.height = setup.height;
        sensor.ortho_width = setup.ortho_width;
        sensor.ortho_height = setup.ortho_height;
        scene->set_sensor(sensor);
        scene->build();
        return *scene;
    }

    Simulator& make_simulator(const std::string& dir) {
        sim = std::make_unique<Simulator>(*context, dir);
        return *sim;
    }
    Simulator& make_simulator() { return make_simulator(ptx_dir); }

    static LaunchParams params_of(const standin::LaunchRecord& record) {
        LaunchParams lp;
        EXPECT_EQ(record.params.size(), sizeof lp);
        std::memcpy(&lp, record.params.data(), std::min(record.params.size(), sizeof lp));
        return lp;
    }
    static std::vector<LaunchParams> launched_params() {
        std::vector<LaunchParams> out;
        for (const standin::LaunchRecord& record : standin::launches())
            out.push_back(params_of(record));
        return out;
    }
    // The header a group's records carry, packed as the simulator packs it.
    static std::vector<unsigned char> header_of(OptixProgramGroup group) {
        std::vector<unsigned char> header(kSbtRecordHeaderSize);
        EXPECT_EQ(optixSbtRecordPackHeader(group, header.data()), OPTIX_SUCCESS);
        return header;
    }
    static std::vector<unsigned char> bytes(const std::vector<unsigned char>& table, std::size_t offset,
                                            std::size_t count) {
        return {table.begin() + static_cast<std::ptrdiff_t>(offset),
                table.begin() + static_cast<std::ptrdiff_t>(offset + count)};
    }

public:
    // Runs with standard output and error captured (the runs print summaries); returns them.
    template <typename Run>
    std::pair<std::string, std::string> quietly(Run&& run) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        try {
            run();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            throw;
        }
        std::string out = testing::internal::GetCapturedStdout();
        return {out, testing::internal::GetCapturedStderr()};
    }

protected:
    // The launch parameters of the launch running the current program.
    static const LaunchParams& current_params() {
        return *static_cast<const LaunchParams*>(standin::program_state().params);
    }

    std::string ptx_dir;
    std::unique_ptr<SceneManager> scene;
    std::unique_ptr<Simulator> sim;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    [[nodiscard]] ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

} // namespace dorv::optix_test
