// A device step that fails names itself in the run's error and leaves nothing behind: for each
// OptiX run, a few of its steps, each with the label its error must carry. Every call of the
// step's function fails in turn on a fresh simulator, so the table holds whatever the order of
// the steps; after each failure the simulator runs again and then holds no more than a
// simulator whose run never failed (a buffer that a failed step left behind would add to it).
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "optix_simulator_fixture.h"

namespace dorv::optix_test {
namespace {

// The label of a "CUDA: label - text" or "OptiX: label (code)" message; other messages whole.
std::string step_label_of(const std::string& message) {
    // Only a message that starts with "CUDA: " and contains " - " matches; the label runs from
    // offset 6, just past the prefix, to the first " - ", so "CUDA: sync fwd - invalid argument"
    // gives "sync fwd".
    if (message.rfind("CUDA: ", 0) == 0 && message.find(" - ") != std::string::npos)
        return message.substr(6, message.find(" - ") - 6);
    // For OptiX the last " (" ends the label, after the 7-character prefix is skipped, so "OptiX:
    // launch mw (code)" gives "launch mw" and a label that itself contains " (" keeps it.
    if (message.rfind("OptiX: ", 0) == 0 && message.rfind(" (") != std::string::npos)
        return message.substr(7, message.rfind(" (") - 7);
    // A message in neither form comes back whole, which is how a table label such as "Module
    // create failed: raygen_active" can match the entire error.
    return message;
}

// One row of the table: the run to execute, the function whose calls are made to fail, and a label
// that at least one of those failures must carry.
struct Step {
    const char* run;
    const char* function;
    const char* label;
};

// A row only asks that its label appear among the labels of all failures of its function in its
// run. It does not tie the label to a call number, so changing the order of calls inside a run
// does not break the table.
const Step kSteps[] = {
    {"camera", "cudaMalloc", "film"},
    {"camera", "cudaMemset", "film zero"},
    {"camera", "cudaMemcpy", "download"},
    {"camera", "optixLaunch", "launch"},
    {"camera", "cudaDeviceSynchronize", "sync"},
    {"flux", "cudaMalloc", "flux diffuse alloc"},
    {"flux", "cudaMemset", "flux down zero"},
    {"flux", "cudaMemcpy", "download flux up"},
    {"flux", "optixLaunch", "launch flux"},
    {"forward", "cudaMalloc", "brf buf"},
    {"forward", "cudaMemset", "leaf zero"},
    {"forward", "cudaMemcpy", "download terrain"},
    {"forward", "cudaDeviceSynchronize", "sync fwd"},
    {"energy balance", "cudaMalloc", "eb sw_albedos alloc"},
    {"energy balance", "cudaMemcpy", "download eb bot"},
    {"energy balance", "optixLaunch", "launch eb"},
    {"multiband energy balance", "cudaMalloc", "eb_mb sunlit fraction alloc"},
    {"multiband energy balance", "cudaMemcpy", "eb_mb sw_transmittance upload"},
    {"multiband energy balance", "cudaDeviceSynchronize", "sync eb_mb"},
    {"turbid leaves", "cudaMalloc", "tvl directional sky alloc"},
    {"turbid leaves", "cudaMemset", "tvl direct bot zero"},
    {"turbid leaves", "cudaMemcpy", "download tvl sunlit probability"},
    {"turbid leaves", "optixLaunch", "launch tvl"},
    {"passive microwave", "cudaMalloc", "mw film"},
    {"passive microwave", "cudaMemcpy", "mw mats up"},
    {"passive microwave", "optixPipelineCreate", "pipeline_mw"},
    {"passive microwave", "optixLaunch", "launch mw"},
    {"active microwave", "cudaMemset", "mw active film zero"},
    {"active microwave", "optixProgramGroupCreate", "pg_raygen_mw_active"},
    {"active microwave", "optixModuleCreate", "Module create failed: raygen_active"},
    {"lidar waveform", "cudaMalloc", "lidar convolved waveform"},
    {"lidar waveform", "cudaMemset", "zero_wf"},
    {"lidar waveform", "cudaMemcpy", "dl_peak_counts"},
    {"lidar waveform", "optixLaunch", "lidar_launch"},
    {"lidar waveform", "launch_lidar_postprocess", "lidar postprocess launch"},
    {"lidar direct", "cudaMalloc", "lidar direct points"},
    {"lidar direct", "cudaMemcpy", "dl_dcnt"},
};

class StepFailureTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        // Each module file is written into ptx_dir before any simulator is made, so every run
        // below finds the modules it loads.
        for (const char* module :
             {"raygen_eb_rrt", "raygen_passive", "raygen_active", "closesthit_mw", "miss_mw", "raygen_lidar"})
            std::ofstream(ptx_dir + "/" + module + ".ptx") << stand_in_ptx(module);
        // Every scene setting is applied before build(), and the scene is built once and shared by
        // every simulator that labels_of_failures makes.
        make_scene({.bands = 2, .instances = 2});
        scene->set_populate_primitive_soa(true);
        scene->set_optical_turbid_media({0.5f}, {0}, {0}, {0.1f}, {0});
        scene->build();
        // A single buffer of 4096 values of 0.25 backs every input array that the runs pass by
        // pointer.
        inputs.assign(4096, 0.25f);
    }

    // The run of the given name with inputs that pass every check.
    std::function<void()> run_named(const std::string& name) {
        // The primitive count is read once, when the closure is built, and captured by value.
        const int n = scene->n_primitives();
        if (name == "camera")
            return [this] { sim->simulate(*scene, 1, 4, {}); };
        if (name == "flux")
            return [this] {
                Simulator::FluxParams p;
                p.nx = p.ny = 2;
                p.num_photons = 1000;
                p.prob_sun = 0.75f;
                // Decomposition is on and both direct and diffuse outputs are passed, so those
                // outputs are part of the run as well.
                p.decompose = true;
                std::vector<float> down, up, direct, diffuse;
                sim->simulate_flux(*scene, p, down, up, &direct, &diffuse);
            };
        if (name == "forward")
            return [this] {
                Simulator::ForwardParams p;
                p.nx = p.ny = 2;
                p.layer_heights = {0.0f, 1.0f};
                p.num_photons = 1000;
                p.per_leaf = true;
                p.brf_directions = {0, 0, 1};
                p.num_brf_dirs = 1;
                p.terrain_instance_id = 0;
                std::vector<float> leaf, brf, albedo, terrain;
                sim->simulate_forward(*scene, p, &leaf, &brf, &albedo, &terrain, nullptr, nullptr, nullptr, nullptr);
            };
        if (name == "energy balance")
            return [this, n] {
                EnergyBalanceParams p;
                p.n_samples = 2;
                p.sw_albedos = inputs.data();
                p.num_sw_albedos = n;
                std::vector<float> top, bot;
                sim->run_energy_balance(*scene, p, top, bot);
            };
        if (name == "multiband energy balance")
            return [this, n] {
                EnergyBalanceMultibandParams p{.n_bands = 2, .n_samples = 2, .max_depth = 2};
                p.sun_irradiance = p.sky_diffuse_radiance = inputs.data();
                p.sw_reflectance = p.sw_back_reflectance = p.sw_transmittance = inputs.data();
                // Two bands times n primitives, matching n_bands above.
                p.num_sw_optics = 2 * n;
                std::vector<float> top, bot, sunlit;
                sim->run_energy_balance_multiband(*scene, p, top, bot, sunlit);
            };
        if (name == "turbid leaves")
            return [this] {
                // Static, so these arrays are built once and stay valid for every call of the
                // closure that points at them.
                static const float position[3] = {0.5f, 0.5f, 0.5f}, normal[3] = {0.0f, 0.0f, 1.0f};
                static const int medium = 0, offsets[2] = {0, 0};
                TurbidLeafRRTParams p;
                p.positions = position;
                p.normals = normal;
                p.medium_ids = &medium;
                p.active_medium_offsets = offsets;
                p.n_samples = 1;
                p.n_bands = 2;
                p.rays_per_sample = 2;
                p.sun_irradiance = p.medium_reflectance = p.medium_back_reflectance = p.medium_transmittance =
                    inputs.data();
                p.sky_directional_table = inputs.data();
                // 2 * 512 entries, all read from inputs.
                p.num_sky_directional = 2 * 512;
                std::vector<float> top, bot, direct_top, direct_bot, sunlit;
                sim->run_turbid_leaf_rrt(*scene, p, top, bot, direct_top, direct_bot, sunlit);
            };
        if (name == "passive microwave" || name == "active microwave")
            return [this, active = name == "active microwave"] {
                Simulator::MicrowaveParams p;
                p.frequency = 1.4e9f;
                p.n_channels = active ? 4 : 2;
                p.spp = 2;
                p.max_depth = 2;
                mw::MwMaterialParams soil;
                soil.kind = mw::kMwSoil;
                soil.params[7] = soil.params[8] = 290.0f; // surface and deep temperatures, K
                p.materials = {soil};
                p.material_map = {0};
                active ? sim->simulate_active_microwave(*scene, p) : sim->simulate_microwave(*scene, p);
            };
        // Every other name, including both lidar rows, ends up here; direct_mode is set only for
        // "lidar direct".
        return [this, direct = name == "lidar direct"] {
            Simulator::LiDARLaunchParams p;
            p.num_pulses = 2;
            p.pulse_origins = {0.25f, 0.5f, 10.0f, 0.75f, 0.5f, 10.0f};
            p.pulse_directions = {0.0f, 0.0f, -1.0f, 0.0f, 0.0f, -1.0f};
            p.num_wavelengths = 2;
            p.max_returns_per_pulse = 2;
            p.direct_mode = direct;
            sim->simulate_lidar(*scene, p);
        };
    }

    // The labels of the errors when each call of `function` in the run fails in turn.
    std::set<std::string> labels_of_failures(const std::function<void()>& run, const char* function) {
        // A function whose name starts with "optix" fails with an OptiX error code, and any other
        // function fails with a CUDA error code.
        const int code = std::string(function).rfind("optix", 0) == 0 ? int{OPTIX_ERROR_INVALID_VALUE}
                                                                        : int{cudaErrorInvalidValue};
        // A clean run on a fresh simulator counts how often the function is called. The
        // allocations still live after that run become the ceiling that every failing run is held
        // to.
        make_simulator();
        const std::uint64_t before = standin::call_count(function);
        quietly(run);
        const std::uint64_t calls = standin::call_count(function) - before;
        const std::size_t kept = standin::live_allocation_count();
        std::set<std::string> labels;
        // Calls are numbered from 1. If the run never calls the function, the loop is skipped and
        // the set comes back empty, so every row for that pair fails its check.
        for (std::uint64_t i = 1; i <= calls; ++i) {
            make_simulator();
            standin::fail_call(function, i, code);
            // Each failure gets a new simulator and has only its i-th call armed to fail, so one
            // failure never affects the next.
            const std::string label = step_label_of(message_of([&] { quietly(run); }));
            labels.insert(label);
            // After the failure no more allocations may be live than after a clean run. The same
            // simulator must then run again without throwing and still stay within that count.
            EXPECT_LE(standin::live_allocation_count(), kept) << "after " << label;
            EXPECT_NO_THROW(quietly(run)) << "after " << label;
            EXPECT_LE(standin::live_allocation_count(), kept) << "a second run after " << label;
        }
        return labels;
    }

    std::vector<float> inputs;
};

TEST_F(StepFailureTest, AFailedStepNamesItselfAndLeavesNothingBehind) {
    // Keyed by run and function, so each sweep of failures runs once even if several rows share a
    // pair.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> labels;
    for (const Step& step : kSteps) {
        // Tags any failed expectation, including those inside labels_of_failures, with the row's
        // run and function.
        SCOPED_TRACE(std::string(step.run) + ", " + step.function);
        const auto key = std::make_pair(std::string(step.run), std::string(step.function));
        if (!labels.count(key))
            labels[key] = labels_of_failures(run_named(step.run), step.function);
        // The check passes if any one failure of the function carried this label, whichever call
        // it was.
        EXPECT_TRUE(labels[key].count(step.label)) << "no failure of " << step.function << " names " << step.label;
    }
}

} // namespace
} // namespace dorv::optix_test
