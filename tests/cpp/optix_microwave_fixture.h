#pragma once
// The microwave device programs on the stand-in's emulator: the simulator with the four
// microwave modules registered, soils, quads and an orthographic sensor looking down at a
// given cosine.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "optix/device/host_programs.h"
#include "optix_simulator_fixture.h"

namespace dorv::optix_test {

inline constexpr float kBackground = 2.725f;

// sand, clay, moisture, h, n_V, n_H, Q, T_surface, T_deep, model id, s, unused
inline constexpr float kSoils[4][12] = {
    {0.4f, 0.2f, 0.25f, 0.3f, 1.0f, 0.5f, 0.10f, 295.0f, 290.0f, 1.0f, 0.010f, 0.0f},  // semi-empirical
    {0.2f, 0.3f, 0.15f, 0.1f, 2.0f, 0.0f, 0.00f, 285.0f, 280.0f, 0.0f, 0.020f, 0.0f},  // clay mixing
    {0.3f, 0.3f, 0.30f, 0.5f, 1.0f, 1.0f, 0.20f, 300.0f, 295.0f, 2.0f, 0.005f, 0.0f},  // Hallikainen when active
    // Sandy semi-empirical soil, whose fitted conductivity is negative (once NaN rows).
    {0.7f, 0.3f, 0.10f, 0.2f, 1.0f, 1.0f, 0.05f, 300.0f, 295.0f, 1.0f, 0.010f, 0.0f},
};

inline mw::MwMaterialParams soil_material(const float* values) {
    mw::MwMaterialParams m;
    m.kind = mw::kMwSoil;
    for (int i = 0; i < 12; ++i)
        m.params[static_cast<std::size_t>(i)] = values[i];
    return m;
}

inline Mesh quad(float x0, float x1, float y0, float y1, float z) {
    return {{{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}}, {}, {{0, 1, 2}, {0, 2, 3}}};
}

struct Passive {
    double h, v;
};

class MicrowaveProgramsTest : public SimulatorTest {
protected:
    void SetUp() override {
        SimulatorTest::SetUp();
        // The simulator reads the PTX nvcc made; the emulator runs the same sources as host C++.
        for (const char* module : {"raygen_passive", "raygen_active", "closesthit_mw", "miss_mw"}) {
            std::filesystem::copy_file(std::string(DORV_PTX_DIR) + "/" + module + ".ptx",
                                       ptx_dir + "/" + module + ".ptx");
            device_host::register_module(module);
        }
    }

    // Meshes placed once each; an orthographic sensor of width x height pixels over a 1 m footprint
    // around the origin, looking down at the given cosine (tilted toward +y), from 20 m; or, from
    // below, looking up at it from 20 m beneath.
    void make_mw_scene(const std::vector<std::pair<Mesh, int>>& meshes, float cosine, bool upward = false,
                       int width = 3, int height = 2, bool from_below = false) {
        scene = std::make_unique<SceneManager>(*context);
        for (const auto& [mesh, material] : meshes)
            scene->add_instance(add(*scene, mesh, material), 0.0f, 0.0f, 0.0f, 1.0f);
        scene->set_num_bands(1);
        scene->upload_spectral_params({0.5f});
        for (int i = 0; i < 6; ++i) // optical ids 0-5, whatever the microwave map makes of them
            scene->add_material(MaterialType::Diffuse, 0);
        SensorData sensor;
        sensor.type = 0;
        sensor.width = width;
        sensor.height = height;
        sensor.ortho_width = 1.0f;
        sensor.ortho_height = 1.0f;
        const float s = std::sqrt(1.0f - cosine * cosine);
        const float c = upward || from_below ? -cosine : cosine;
        const float z = from_below ? -20.0f * cosine : 20.0f * cosine;
        // Rotation about x: the camera's -z axis becomes (0, s, -c); the camera stays above.
        const float m[16] = {1, 0, 0, 0, 0, c, -s, -20.0f * s, 0, s, c, z, 0, 0, 0, 1};
        std::copy(m, m + 16, sensor.camera_to_world);
        scene->set_sensor(sensor);
        scene->build();
    }

    Simulator::MicrowaveParams params(std::vector<mw::MwMaterialParams> materials, std::vector<int> map,
                                      int channels) const {
        Simulator::MicrowaveParams p;
        p.frequency = frequency;
        p.n_channels = channels;
        p.spp = 2;
        p.max_depth = 4;
        p.air_temperature = air_temperature;
        p.atm_tau = tau;
        p.materials = std::move(materials);
        p.material_map = std::move(map);
        return p;
    }

    float frequency = 1.4e9f;
    float air_temperature = 260.0f;
    float tau = 0.0f;
};


} // namespace dorv::optix_test
