// Internals of the CPU scene manager that Python cannot reach: the spectral range update,
// the occlusion query, and the guard against changes during a batch query.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/scene_manager.h"

namespace {

using dorv::embree::EmbreeSceneManager;

// A unit square in the z = 0 plane, placed once.
void add_square(EmbreeSceneManager& scene) {
    const int mesh = scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.add_instance(mesh, 0.0f, 0.0f, 0.0f, 1.0f);
}

TEST(CpuScene, UpdateSpectralParamsRefusesARangeOutsideTheArray) {
    EmbreeSceneManager scene;
    scene.upload_spectral_params({0, 1, 2, 3});
    scene.update_spectral_params(2, {7, 8});
    EXPECT_EQ(scene.spectral_params(), (std::vector<float>{0, 1, 7, 8}));
    EXPECT_THROW(scene.update_spectral_params(3, {5, 6}), std::out_of_range);
    EXPECT_THROW(scene.update_spectral_params(-1, {5}), std::out_of_range);
    scene.update_spectral_params(99, {}); // nothing to write, nothing to refuse
    EXPECT_EQ(scene.spectral_params(), (std::vector<float>{0, 1, 7, 8}));
}

TEST(CpuScene, ShadowRaysSeeBlockersWithinTheirReach) {
    EmbreeSceneManager scene;
    add_square(scene);
    EXPECT_THROW(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 10.0f), std::runtime_error);
    EXPECT_THROW(scene.trace_ray({0.5f, 0.25f, 1}, {0, 0, -1}, 0.0f, 10.0f), std::runtime_error);
    scene.build();
    EXPECT_TRUE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 10.0f));
    EXPECT_FALSE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, -1}, 0.5f));
    EXPECT_FALSE(scene.trace_shadow({0.5f, 0.25f, 1}, {0, 0, 1}, 10.0f));
}

TEST(CpuScene, EveryChangeIsRefusedWhileAQueryRuns) {
    EmbreeSceneManager scene;
    add_square(scene);
    scene.build();
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"add_mesh", [&] { scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0); }},
        {"add_instance", [&] { scene.add_instance(0, identity); }},
        {"add_instances_xform", [&] { scene.add_instances_xform(0, identity, 1); }},
        {"update_instance_transform", [&] { scene.update_instance_transform(0, identity); }},
        {"add_material", [&] { scene.add_material(dorv::MaterialType::Diffuse, 0); }},
        {"upload_spectral_params", [&] { scene.upload_spectral_params({1}); }},
        {"set_emitter", [&] { scene.set_emitter(dorv::EmitterType::Directional, {0, 0, 1}, 0); }},
        {"set_primitive_temperatures", [&] { scene.set_primitive_temperatures(std::vector<float>(static_cast<std::size_t>(scene.n_primitives()), 300.0f)); }},
        {"build", [&] { scene.build(); }},
        {"build_reuse_gas", [&] { scene.build_reuse_gas(); }},
        {"refit_ias", [&] { scene.refit_ias(); }},
        {"clear_for_reuse", [&] { scene.clear_for_reuse(); }},
    };
    {
        const auto query = scene.begin_query("trace_closest");
        for (const auto& [name, change] : changes) {
            try {
                change();
                ADD_FAILURE() << name << " ran during a query";
            } catch (const std::runtime_error& error) {
                EXPECT_EQ(std::string(error.what()), name + ": cannot change the scene while it is being traced "
                                                            "(a trace_closest call or a simulation is running on it)");
            }
        }
        // Queries may overlap each other.
        EXPECT_EQ(scene.trace_closest({dorv::backend::Ray{{0.5f, 0.25f, 1}, 0.0f, {0, 0, -1}}}).at(0).instance_id, 0);
        EXPECT_EQ(scene.num_instances(), 1);
        EXPECT_TRUE(scene.is_built());
    }
    for (const auto& [name, change] : changes)
        EXPECT_NO_THROW(change()) << name;
}

} // namespace
