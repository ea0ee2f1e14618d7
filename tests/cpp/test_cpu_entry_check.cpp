// The check every CPU simulation makes before its workers start: each way a scene can make
// a worker read outside its tables is refused with the item and its bounds.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "cpu/entry_check.h"

namespace {

using dorv::embree::EmbreeSceneManager;

// Two bands, one diffuse material (rows at 0..1), the sun spectrum at 2..3, one placed square.
void build_valid(EmbreeSceneManager& scene) {
    // The spectral array holds exactly four values: material 0 reads rows 0 and 1 and the sun
    // reads 2 and 3. Nothing spare lies past either range, so moving one offset or shortening the
    // array puts a read outside it.
    scene.set_num_bands(2);
    scene.upload_spectral_params({0.5f, 0.5f, 1.0f, 1.0f});
    scene.add_material(dorv::MaterialType::Diffuse, 0);
    scene.set_emitter(dorv::EmitterType::Directional, {0, 0, 1}, 2);
    const int mesh = scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {}, {{0, 1, 2}}, 0);
    scene.add_instance(mesh, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.build();
}

// spoil runs on a freshly built valid scene. num_bands is the count handed to the check, not the
// scene's own. message_part need only appear somewhere in the refusal's text.
struct EntryCase {
    const char* name;
    std::function<void(EmbreeSceneManager&)> spoil;
    int num_bands;
    const char* message_part;
};

template <typename Exception>
void expect_refused(const EntryCase& c) {
    EmbreeSceneManager scene;
    build_valid(scene);
    c.spoil(scene);
    try {
        dorv::embree::check_simulation_entry(scene, c.num_bands);
        ADD_FAILURE() << c.name << ": accepted";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
}

// A placed material of a type that reads no rows, its offset at the end of the array.
void place_material_without_rows(EmbreeSceneManager& scene) {
    // Offset 4 is one past the end of the four-value array, which is harmless only while nothing
    // reads a row of this material.
    const int material = scene.add_material(static_cast<dorv::MaterialType>(7), 4, {0.0f, 0.0f, 300.0f});
    const int mesh = scene.add_mesh({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}}, {}, {{0, 1, 2}}, material);
    scene.add_instance(mesh, 0.0f, 0.0f, 0.0f, 1.0f);
    scene.build();
}

TEST(EntryCheck, ValidSceneAndEveryBandCountWithinTheScenePass) {
    EmbreeSceneManager scene;
    build_valid(scene);
    EXPECT_NO_THROW(dorv::embree::check_simulation_entry(scene, 1));
    EXPECT_NO_THROW(dorv::embree::check_simulation_entry(scene, 2));
    place_material_without_rows(scene); // reads nothing outside thermal mode
    EXPECT_NO_THROW(dorv::embree::check_simulation_entry(scene, 2));
}

// Each setting below is out of bounds for the full check: the sun at offset 100, thermal mode with
// no wavelengths, and one temperature where the second instance makes two primitives.
TEST(EntryCheck, SurfacesOnlyIgnoresLightSourcesThermalAndPerPrimitiveData) {
    EmbreeSceneManager scene;
    build_valid(scene);
    scene.set_emitter(dorv::EmitterType::Directional, {0, 0, 1}, 100);
    scene.set_thermal_mode(true, {});
    scene.set_primitive_temperatures({300.0f});
    scene.add_instance(0, 1.0f, 0.0f, 0.0f, 1.0f);
    scene.build();
    EXPECT_NO_THROW(dorv::embree::check_simulation_entry(scene, 2, dorv::embree::SceneInputs::SurfacesOnly));
    EXPECT_THROW(dorv::embree::check_simulation_entry(scene, 2), std::out_of_range);
    // Shrinking the array to one value breaks material 0's two rows, which SurfacesOnly still
    // checks. The rows follow the scene's two bands, not the count of 1 passed to the check.
    scene.upload_spectral_params({0.5f});
    EXPECT_THROW(dorv::embree::check_simulation_entry(scene, 1, dorv::embree::SceneInputs::SurfacesOnly),
                 std::out_of_range);
}

// A never-built scene is refused with runtime_error, a different type from the bounds and argument
// refusals below.
TEST(EntryCheck, UnbuiltScene) {
    EmbreeSceneManager scene;
    EXPECT_THROW(dorv::embree::check_simulation_entry(scene, 1), std::runtime_error);
}

TEST(EntryCheck, BandCountOutsideTheScene) {
    // With the scene at 2 bands, 0, 3 and -1 all fall outside [1, 2]. The spoiling step does
    // nothing.
    for (int bands : {0, 3, -1})
        expect_refused<std::invalid_argument>({"bands", [](EmbreeSceneManager&) {}, bands, "must lie in [1, 2]"});
    // A scene never has fewer than 1 band: the count is refused where it is given.
    EmbreeSceneManager scene;
    build_valid(scene);
    EXPECT_NO_THROW(dorv::embree::check_image_entry(scene));
    for (int bands : {0, -1}) {
        try {
            scene.set_num_bands(bands);
            ADD_FAILURE() << "set_num_bands(" << bands << ") accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "num_bands must be at least 1, got " + std::to_string(bands));
        }
    }
    // The refused set_num_bands calls leave the scene as it was, so it still passes.
    EXPECT_NO_THROW(dorv::embree::check_image_entry(scene));
}

TEST(EntryCheck, TablesAndRangesOutsideTheirBounds) {
    // Each case overruns by as little as the layout allows. With two bands, the sun at offset 3
    // reads [3, 5) of four values, and the isotropic sky at 3 does likewise. A single uploaded
    // value leaves material 0's rows [0, 2) short.
    const EntryCase out_of_range_cases[] = {
        {"material id", [](EmbreeSceneManager& s) {
             // Material id 5 is checked against a one-entry table. This mesh is the scene's
             // second, hence mesh 1 in the message.
             const int mesh = s.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {}, {{0, 1, 2}}, 5);
             s.add_instance(mesh, 0.0f, 0.0f, 1.0f, 1.0f);
             s.build();
         }, 2, "material id 5 of mesh 1 is outside the material table [0, 1)"},
        {"material rows", [](EmbreeSceneManager& s) { s.upload_spectral_params({0.5f}); }, 1,
         "material 0 reads spectral parameters [0, 2) outside the uploaded array of 1"},
        {"sun", [](EmbreeSceneManager& s) { s.set_emitter(dorv::EmitterType::Directional, {0, 0, 1}, 3); }, 2,
         "the sun spectrum reads spectral parameters [3, 5)"},
        {"directional sky", [](EmbreeSceneManager& s) { s.set_directional_sky(0); }, 1, "the directional sky table"},
        {"hosek-wilkie sky", [](EmbreeSceneManager& s) { s.set_hw_sky(0, {0, 0, 1}); }, 1, "the Hosek-Wilkie sky"},
        {"isotropic sky", [](EmbreeSceneManager& s) { s.set_sky(3); }, 2, "the isotropic sky"},
        // A thermal image reads row 0 of a material as emissivity even where its type has no rows.
        {"thermal row of a type without rows", [](EmbreeSceneManager& s) {
             // Once thermal mode is on, the material at offset 4 is read as emissivity, so its
             // rows [4, 6) fall outside the four values.
             place_material_without_rows(s);
             s.set_thermal_mode(true, {10000.0f, 11000.0f});
         }, 2, "material 1 reads spectral parameters [4, 6) outside the uploaded array of 4"},
    };
    for (const auto& c : out_of_range_cases)
        expect_refused<std::out_of_range>(c);
}

TEST(EntryCheck, ThermalAndPerPrimitiveData) {
    // One thermal wavelength against two bands is refused as an invalid argument rather than as
    // out of range.
    const EntryCase invalid_cases[] = {
        {"thermal wavelengths", [](EmbreeSceneManager& s) { s.set_thermal_mode(true, {10.0f}); }, 2,
         "thermal mode has 1 wavelengths"},
        {"temperatures after a new instance", [](EmbreeSceneManager& s) {
             // Temperatures are sized for one primitive, then a second instance of mesh 0 raises
             // the primitive count to 2.
             s.set_primitive_temperatures({300.0f});
             s.add_instance(0, 1.0f, 0.0f, 0.0f, 1.0f);
             s.build();
         }, 1, "primitive temperatures has 1 values but the scene needs 2"},
    };
    for (const auto& c : invalid_cases)
        expect_refused<std::invalid_argument>(c);
}

} // namespace
