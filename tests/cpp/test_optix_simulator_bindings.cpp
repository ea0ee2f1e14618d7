// The Simulator binding on the stand-in: the module's own binding code registered into an
// embedded interpreter and driven from Python, with host functions in place of the
// ray-generation programs writing known tallies.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <gtest/gtest.h>

#include "common/console.h"
#include "embedded_python_fixture.h"
#include "emulator_device.h"
#include "module/registration.h"
#include "optix_simulator_fixture.h"

namespace py = pybind11;

// Makes the binding module importable by name inside the embedded interpreter, so the Python
// snippets below reach OptiXContext, SceneManager and Simulator through `import
// optix_simulator_bindings`, defined by the same registration functions the module itself calls.
PYBIND11_EMBEDDED_MODULE(optix_simulator_bindings, m) {
    dorv::module::register_optix_context(m);
    dorv::module::register_optix_scene_manager(m);
    dorv::module::register_simulator(m);
    dorv::module::register_device_info(m);
}

namespace dorv::optix_test {
namespace {

// Tally i holds the value i, so a band slice shows which values reached Python.
void fill_index(float* device_doubles, std::size_t count, double sign = 1.0) {
    // The output buffers are typed float* but hold doubles here, so the pointer is reread as
    // double and count is a count of doubles; the bindings hand these tallies to Python as
    // float32, and the tests compare them with small integers, which convert without loss.
    auto* values = reinterpret_cast<double*>(device_doubles);
    // A run that does not ask for an output leaves its pointer null; returning here lets the
    // programs below pass every output field without checking which ones the run enabled.
    if (values == nullptr)
        return;
    // The sign scales the whole ramp so that buffers filled in one launch stay distinguishable:
    // direct tallies read 2i, diffuse 3i and upwelling flux -i, which is how the tests tell which
    // buffer reached which Python key.
    for (std::size_t i = 0; i < count; ++i)
        values[i] = sign * static_cast<double>(i);
}

// Each test gets an embedded interpreter whose global scope is kept across its run() calls: SetUp
// registers host functions under the ray-generation program names, publishes ptx_dir, and defines
// the Python helpers and the shared ctx that the test bodies use.
class SimulatorBindingsTest : public EmbeddedPythonTest<SimulatorTest> {
protected:
    // The base SetUp comes first because the scope written to and the code run below depend on the
    // interpreter and the directory it prepares.
    void SetUp() override {
        EmbeddedPythonTest::SetUp();
        // Forward photon run: writes index ramps into every tally the launch parameters point at,
        // so each Python array can be checked element by element against its position.
        standin::register_program("__raygen__forward", [] {
            const LaunchParams& p = current_params();
            // Only the thread at launch index (0, 0) writes, so each tally is written once
            // whatever launch size the binding picks, and the values do not depend on the photon
            // count.
            if (standin::program_state().launch_index.x != 0 || standin::program_state().launch_index.y != 0)
                return;
            // ray_bands is the scene's band count even when the run asks for fewer; with
            // num_bands=1 on a two-band scene the binding keeps band 0 of each cell, so Python
            // sees 0, 2, 4, ... as ForwardDictKeysPerFlagCombination checks.
            const auto bands = static_cast<std::size_t>(p.ray_bands);
            // The grid holds nx * ny * nz cells of ray_bands tallies each; for nx = 3, ny = 2, two
            // layers and two bands that is 24 values, returned to Python as shape (2, 2, 3, 2).
            const auto grid = static_cast<std::size_t>(p.grid_nx * p.grid_ny * p.grid_nz) * bands;
            // The forward result carries grid_direct and grid_diffuse, read from the next two
            // buffers, only when decompose=True; otherwise those pointers are null and the calls
            // return at once.
            fill_index(p.fpar_grid, grid);
            fill_index(p.fpar_direct, grid, 2.0);
            fill_index(p.fpar_diffuse, grid, 3.0);
            // One row of tallies per leaf primitive: two instances of the two-triangle square give
            // 4 rows, the (4, 2) "leaf" array.
            fill_index(p.leaf_absorption, static_cast<std::size_t>(p.leaf_total_primitives) * bands);
            // Each requested BRF direction gets one row of band tallies, so two directions on two
            // bands give the (2, 2) "brf" array.
            fill_index(p.brf, static_cast<std::size_t>(p.num_brf_dirs) * bands);
            // These four outputs hold one value per band, so each reads 0, 1, ... up to the band
            // count.
            for (float* per_band : {p.albedo, p.terrain_absorption, p.escaped, p.incident})
                fill_index(per_band, bands);
        });
        // Flux-map run: fills the four flux maps once, from launch index (0, 0), with ramps signed
        // 1, -1, 2 and 3 so downwelling, upwelling, direct and diffuse can be told apart.
        standin::register_program("__raygen__flux", [] {
            const LaunchParams& p = current_params();
            if (standin::program_state().launch_index.x != 0 || standin::program_state().launch_index.y != 0)
                return;
            // The map size uses the scene's band count, not the run's: nx = 3, ny = 2 and two
            // scene bands give 12 values, and a run with num_bands=1 sees every second one,
            // arange(0, 12, 2).
            const auto n = static_cast<std::size_t>(p.flux_nx * p.flux_ny * p.scene.num_bands);
            fill_index(p.flux_down, n);
            fill_index(p.flux_up, n, -1.0);
            fill_index(p.flux_direct, n, 2.0);
            fill_index(p.flux_diffuse, n, 3.0);
        });
        // Camera run: every launch thread adds to its own pixel, so unlike the photon programs
        // above it is not limited to one thread.
        standin::register_program("__raygen__backward", [] {
            const LaunchParams& p = current_params();
            const uint3 idx = standin::program_state().launch_index;
            // tile_y0 offsets the launch row into the full image, so a launch over a band of rows
            // writes only the rows it covers; width is the image width in pixels.
            const int pixel = (p.tile_y0 + static_cast<int>(idx.y)) * p.width + static_cast<int>(idx.x);
            for (int b = 0; b < p.ray_bands; ++b)
                p.film[pixel * p.ray_bands + b] += static_cast<float>(pixel * p.ray_bands + b);
        });
        // Exposes the fixture's PTX directory to Python as the global ptx_dir, which every test
        // passes to ox.Simulator.
        scope["ptx_dir"] = ptx_dir;
        // Defines the shared helpers: raises matches a message prefix, so an empty text accepts
        // any message of that kind; make_scene builds a unit square of two triangles per instance,
        // instance i shifted by x = i, with one material, a sun and a width x height sensor, and
        // leaves the build to the caller when build=False so that tiles or media can be added
        // first.
        run(R"py(
import numpy as np
import optix_simulator_bindings as ox

def raises(kind, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as e:
        assert str(e).startswith(text), repr(str(e))
        return
    raise AssertionError(f"{call} did not raise {kind.__name__}")

def warns_before_running(text, call, *args, **kwargs):
    # As an error, the warning ends the call before any launch.
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        raises(RuntimeWarning, text, call, *args, **kwargs)

BELOW = (": the sun vector (0, 0, -1) has z <= 0, so the sun is at or below the horizon; "
         "the vector must point toward the sun (z is up), not along the light's travel")

TAU = "the optical depth tau (column 0) must be finite and at least 0, got "
OMEGA = "the single-scattering albedo omega (column 1) must be finite and lie in [0, 1], got "
VEGETATION_REFUSALS = [(-0.5, 0.1, TAU + "-0.5"), (float("nan"), 0.1, TAU + "nan"), (float("inf"), 0.1, TAU + "inf"),
                       (0.3, -0.1, OMEGA + "-0.1"), (0.3, 1.5, OMEGA + "1.5"), (0.3, float("nan"), OMEGA + "nan")]

ctx = ox.OptiXContext(0)

def make_scene(bands=2, width=4, height=3, instances=1, build=True):
    s = ox.SceneManager(ctx)
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
    s.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32))
    for i in range(instances):
        s.add_instance(0, x=float(i))
    s.set_num_bands(bands)
    s.upload_spectral_params(np.full(2 * bands, 0.5, np.float32))
    s.add_material(0, 0)
    s.set_emitter(0, np.array([0, 0, -1], np.float32), bands)
    s.set_sensor(0, width, height, 10.0, 20.0, np.eye(3, 4, dtype=np.float32).ravel())
    if build:
        s.build()
    return s
)py");
    }
};

// Checks the public method list, when the PTX directory is read, and that each simulator holds its
// context.
TEST_F(SimulatorBindingsTest, ConstructionAndInit) {
    // vars keeps the order in which the binding defines attributes, so the list comparison checks
    // names and order; a bad directory is reported only by init, the first point at which files
    // are opened, and the path may come as str, bytes or bytearray.
    run(R"py(
assert [n for n in vars(ox.Simulator) if not n.startswith("_")] == [
    "init", "simulate", "simulate_forward", "simulate_flux", "run_energy_balance", "run_energy_balance_multiband",
    "run_turbid_leaf_rrt", "simulate_lidar", "simulate_microwave", "simulate_active_microwave"]
ox.Simulator(context=ctx, ptx_dir=ptx_dir)  # by keyword too; nothing is read before init
missing = ox.Simulator(ctx, ptx_dir + "/absent")  # the directory is read at the first init or run
raises(RuntimeError, "Cannot open PTX: " + ptx_dir + "/absent/raygen_backward.ptx", missing.init)
for directory in (ptx_dir, ptx_dir.encode(), bytearray(ptx_dir.encode())):
    sim = ox.Simulator(ctx, directory)
    assert sim.init() is None
    sim.init()
del ctx
sim.init()  # the simulator keeps its context alive
)py");
    // Only the three simulators of the loop load modules: the keyword-constructed one never inits,
    // the one on the absent directory stops at its first file, and the count of 15 holds only if
    // calling init again, or after del ctx, loads nothing more.
    EXPECT_EQ(standin::modules().size(), 15u) << "three simulators, five modules each";
}

// Checks the camera image's shape, sample accumulation, progress callback and refusals.
TEST_F(SimulatorBindingsTest, CameraImage) {
    // The image is (height, width, bands) = (3, 4, 2); the callback runs once per sample with
    // (done, total, elapsed ms as a float), and an exception it raises ends the run after that
    // sample and reaches the caller unchanged, which "at 1" shows for spp=3.
    run(R"py(
s = make_scene(bands=2, width=4, height=3)
sim = ox.Simulator(ctx, ptx_dir)
seen = []
img = sim.simulate(s, spp=2, max_depth=4, progress=lambda done, total, ms: seen.append((done, total, type(ms))))
assert img.shape == (3, 4, 2) and img.dtype == np.float32, img.shape
assert np.array_equal(img.ravel(), 2 * np.arange(24, dtype=np.float32))
assert seen == [(1, 2, float), (2, 2, float)], seen
raises(ValueError, "spp must be at least 1, got 0", sim.simulate, s, 0)

class Stop(Exception):
    pass
def stop(done, total, ms):
    raise Stop("at %d" % done)
raises(Stop, "at 1", sim.simulate, s, 3, 4, stop)
raises(TypeError, "", sim.simulate, s, 1, 4, progress=3)
raises(RuntimeError, "Scene not built. Call scene.build() first.", sim.simulate, ox.SceneManager(ctx))
raises(RuntimeError, "", sim.simulate, None)
raises(RuntimeError, "", sim.simulate_flux, None, 1, 1, 10, 1)
raises(RuntimeError, "", ox.Simulator, None, ptx_dir)
)py");
}

// Checks that each run warns, before it launches, when the periodic tile leaves most of the scene
// outside it.
TEST_F(SimulatorBindingsTest, RunsWarnWhenMostOfTheSceneLiesOutsideTheTile) {
    // The scene's box is the unit square and the tile 0.4 x 0.4, so the tile covers 0.16 of it and
    // 1 - 0.16 = 84 % lies outside; each of the five runs raises the warning before launching,
    // while a 2 x 2 tile that covers the box stays silent even with warnings turned into errors.
    run(R"py(
import warnings
sim = ox.Simulator(ctx, ptx_dir)
OUTSIDE = ": 84 % of the scene's box x [0, 1] y [0, 1] lies outside the periodic tile x [0, 0.4] y [0, 0.4]"
outside = make_scene(build=False)
outside.set_repetitive(1, 0.4, 0.4)
outside.build()
for name, call in [("simulate", lambda: sim.simulate(outside, 1)),
                   ("simulate_flux", lambda: sim.simulate_flux(outside, 1, 1, 10, 2)),
                   ("simulate_forward", lambda: sim.simulate_forward(outside, layer_heights=[-1.0, 1.0], num_photons=10,
                                                                     num_bands=2)),
                   ("run_energy_balance", lambda: sim.run_energy_balance(outside)),
                   ("run_turbid_leaf_rrt", lambda: sim.run_turbid_leaf_rrt(outside, *[np.zeros(0, np.int32)] * 7,
                                                                           n_bands=1))]:
    warns_before_running(name + OUTSIDE, call)
inside = make_scene(build=False)
inside.set_repetitive(1, 2.0, 2.0)
inside.build()
with warnings.catch_warnings():
    warnings.simplefilter("error")
    sim.simulate_flux(inside, 1, 1, 10, 2)
)py");
}

// Checks which thermal images warn, once per run, about temperatures, emissivities and wavelengths
// they cannot honour.
TEST_F(SimulatorBindingsTest, ThermalImagesWarnOnceOfWhatTheyCannotHonour) {
    // The helper writes two zeros ahead of the material rows and puts the temperature in
    // scalar_params[2] by default; the "always" filter would show a repeated warning, so each
    // one-element list confirms one warning per call. For type 13 the rows are emissivity, back
    // reflectance and transmittance, two bands each, so 0.9 + 0.3 = 1.2 warns while 0.9 + 0.05
    // does not, and wavelengths must match the band count one for one.
    run(R"py(
import warnings
sim = ox.Simulator(ctx, ptx_dir)

def thermal(kind=0, rows=(0.9, 0.6), scalars=(0, 0, 300.0), wavelengths=(10000.0, 8000.0)):
    s = ox.SceneManager(ctx)
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    s.set_num_bands(2)
    s.upload_spectral_params(np.array([0.0, 0.0] + list(rows), np.float32))
    s.add_material(kind, 2, list(scalars))
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 0)
    s.set_sensor(0, 2, 2, 1.0, 1.0, np.eye(3, 4, dtype=np.float32).ravel())
    s.set_thermal_mode(True, list(wavelengths))
    s.build()
    return s

def warned(s):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        sim.simulate(s, 1, 1)
    return [str(w.message) for w in caught]

assert warned(thermal()) == []
assert warned(thermal(scalars=[0, 0, 0, 310.0, 290.0])) == []
NO_TEMPERATURE = ("simulate: material 0 has no temperature, so its surfaces emit nothing in this thermal image, as at "
                  "0 K: give a material its temperature in scalar_params[2] (for instance [0, 0, 295]), or a sunlit "
                  "and a shaded one in scalar_params[3] and [4], or set per-primitive temperatures")
assert warned(thermal(scalars=[300.0])) == [NO_TEMPERATURE]
per_primitive = thermal(scalars=[300.0])
per_primitive.set_primitive_temperatures(np.full(2, 300.0, np.float32))
assert warned(per_primitive) == []
per_primitive.set_primitive_emissivities(np.full(2, 0.5, np.float32))
assert warned(per_primitive) == [
    "simulate: the scene has per-primitive emissivities, which only the energy balance reads; a thermal image reads "
    "the materials' emissivities (docs/conventions.md)"]
# The leaves of a turbid medium emit at their instance's thermal state where one is set, whatever
# their material's temperature: the medium's material then needs none of its own.
turbid = thermal(scalars=[])
turbid.set_optical_turbid_media(np.ones(1, np.float32), np.zeros(1, np.int32), np.zeros(1, np.int32),
                                np.full(1, 0.05, np.float32), np.zeros(1, np.int32))
turbid.build()
assert warned(turbid) == [NO_TEMPERATURE]
turbid.set_instance_turbid_thermal_state(*(np.full(1, value, np.float32) for value in (310.0, 290.0, 0.5, 0.97)))
assert warned(turbid) == []
assert warned(thermal(wavelengths=(10.0, 12.0))) == [
    "simulate: no thermal band emits anything at the scene's temperatures (300 K at most) at wavelengths from 10 nm: "
    "thermal wavelengths are in nanometres (10 um is 10000 nm)"]
assert warned(thermal(13, rows=(0.9, 0.9, 0.5, 0.5, 0.3, 0.3))) == [
    "simulate: material 0, band 0: emissivity 0.9 + transmittance 0.3 is above 1, where its sides would reflect 1 - "
    "emissivity - transmittance (they reflect nothing), so the material gives out more light than a black body and "
    "the results do not conserve energy"]
# Thermal mode never reads a leaf's back reflectance (row 1): above 1, or NaN, it draws nothing.
assert warned(thermal(13, rows=(0.9, 0.9, 1.5, 1.5, 0.05, 0.05))) == []
assert warned(thermal(13, rows=(0.9, 0.9, float("nan"), float("nan"), 0.05, 0.05))) == []
assert warned(thermal(13, rows=(0.9, 0.9, 0.0, 0.0, 0.3, 0.3)))[0].startswith(
    "simulate: material 0, band 0: emissivity 0.9 + transmittance 0.3 is above 1")
# One thermal wavelength per band, no more and no fewer.
for wavelengths in ((10000.0, 8000.0, 9000.0), (10000.0,)):
    raises(RuntimeError, "thermal mode requires one wavelength per band: set_thermal_mode gave %d wavelengths for "
           "the scene's 2 bands" % len(wavelengths), sim.simulate, thermal(wavelengths=wavelengths))
# A material only an unplaced mesh uses draws no warning (this one has no temperature).
unplaced = thermal()
v = np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1]], np.float32)
unplaced.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2]], np.int32),
                  unplaced.add_material(0, 2, []))
unplaced.build()
assert warned(unplaced) == []
)py");
}

// What a camera image cannot emit with is refused before it starts, with the CPU's and Vulkan's
// ValueError and texts (the energy balance's: test_optix_eb_programs.cpp): a material temperature that is no
// temperature, one whose emission would leave float32, and fluorescence of another band count
// than the scene's in SIF-only mode.
TEST_F(SimulatorBindingsTest, RunsRefuseWhatNoSurfaceCanEmitWith) {
    // refusal turns a ValueError into its text and fails if the call returns, with warnings
    // ignored so only the refusal is seen; each bad temperature is named by its scalar_params
    // slot, a per-primitive 1e38 K is refused for the radiance it would give, and SIF spectra need
    // one value per primitive and band, 2 x 2 = 4 here, before the run proceeds.
    run(R"py(
import warnings
sim = ox.Simulator(ctx, ptx_dir)

def plate(scalars, thermal=True):
    s = ox.SceneManager(ctx)
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
    s.add_instance(s.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    s.set_num_bands(2)
    s.upload_spectral_params(np.array([0.0, 0.0, 0.9, 0.6], np.float32))
    s.add_material(0, 2, list(scalars))
    s.set_emitter(0, np.array([0, 0, 1], np.float32), 0)
    s.set_sensor(0, 2, 2, 1.0, 1.0, np.eye(3, 4, dtype=np.float32).ravel())
    s.set_thermal_mode(thermal, [10000.0, 8000.0])
    s.build()
    return s

def refusal(call):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            call()
    except ValueError as e:
        return str(e)
    raise AssertionError("not refused")

RULE = "; a material's temperatures (scalar_params[2] to [4], K) must be finite and at least 0 K"
for scalars, text in [([0, 0, float("inf")], "scalar_params[2] of material 0 is inf" + RULE),
                      ([0, 0, 0, float("nan"), 290.0], "scalar_params[3] of material 0 is nan" + RULE),
                      ([0, 0, -5.0], "scalar_params[2] of material 0 is -5" + RULE)]:
    s = plate(scalars)
    assert refusal(lambda: sim.simulate(s, 1, 1)) == text

hot = plate([0, 0, 300.0])
hot.set_primitive_temperatures(np.array([300.0, 1e38], np.float32))
text = refusal(lambda: sim.simulate(hot, 1, 1))
assert text.startswith("temperatures[1]: a black body at 1e+38 K emits ") and text.endswith(
    " W m^-2 sr^-1 nm^-1 at 10000 nm, beyond the 7.922816e+28 that a float32 image can sum"), text

glow = plate([0, 0, 300.0], thermal=False)
glow.set_sif_only_mode(True)
glow.build()
glow.set_primitive_sif_spectra(np.ones(2, np.float32), 1)
assert refusal(lambda: sim.simulate(glow, 1, 1)) == (
    "primitive SIF band count must match the simulation bands: the spectra have 1 (n_sif_bands), the scene 2")
glow.set_primitive_sif_spectra(np.full(4, 0.5, np.float32), 2)
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    sim.simulate(glow, 1, 1)
)py");
}

// Checks which result keys each forward flag adds, their order, shapes and values.
TEST_F(SimulatorBindingsTest, ForwardDictKeysPerFlagCombination) {
    // simulate_forward(s, 3, 2, h) asks for nx = 3, ny = 2 and, from three heights, two layers, so
    // the grid is (2, 2, 3, 2) as (layers, ny, nx, bands); the expected values follow the fill
    // signs, 2 for grid_direct, 3 for grid_diffuse, 1 otherwise, and leaving nx and ny out gives a
    // 1 x 1 grid.
    run(R"py(
s = make_scene(bands=2, instances=2)
sim = ox.Simulator(ctx, ptx_dir)
h = np.array([0, 1, 2], np.float32)
dirs = np.array([0, 0, 1, 0, 0.6, 0.8], np.float32)
cases = [
    ({}, ["grid", "escaped"]),
    ({"per_leaf": True}, ["grid", "leaf", "escaped"]),
    ({"num_brf_dirs": 2, "brf_directions": dirs}, ["grid", "brf", "albedo", "escaped"]),
    ({"terrain_instance_id": 1}, ["grid", "terrain", "escaped"]),
    ({"track_incident": True}, ["grid", "escaped", "incident"]),
    ({"decompose": True}, ["grid", "grid_direct", "grid_diffuse", "escaped"]),
    ({"per_leaf": True, "num_brf_dirs": 2, "brf_directions": dirs, "terrain_instance_id": 0,
      "track_incident": True, "decompose": True},
     ["grid", "grid_direct", "grid_diffuse", "leaf", "brf", "albedo", "terrain", "escaped", "incident"]),
]
shapes = {"grid": (2, 2, 3, 2), "grid_direct": (2, 2, 3, 2), "grid_diffuse": (2, 2, 3, 2), "leaf": (4, 2),
          "brf": (2, 2), "albedo": (2,), "terrain": (2,), "escaped": (2,), "incident": (2,)}
for kwargs, keys in cases:
    r = sim.simulate_forward(s, 3, 2, h, num_photons=100, num_bands=2, **kwargs)
    assert list(r) == keys, (kwargs, list(r))
    for key, value in r.items():
        assert value.shape == shapes[key] and value.dtype == np.float32, (key, value.shape)
        assert np.array_equal(value.ravel(), (2 if key == "grid_direct" else 3 if key == "grid_diffuse" else 1)
                              * np.arange(value.size, dtype=np.float32)), key

# Fewer bands than the scene's: the first bands of every cell.
r = sim.simulate_forward(s, 3, 2, h, num_photons=100, num_bands=1, per_leaf=True, num_brf_dirs=2,
                         brf_directions=dirs, track_incident=True)
assert r["grid"].shape == (2, 2, 3, 1) and np.array_equal(r["grid"].ravel(), np.arange(0, 24, 2))
assert r["leaf"].shape == (4, 1) and np.array_equal(r["leaf"].ravel(), np.arange(0, 8, 2))
assert r["brf"].shape == (2, 1) and np.array_equal(r["brf"].ravel(), [0, 2])
assert r["albedo"].tolist() == [0] and r["incident"].tolist() == [0]

r = sim.simulate_forward(s, layer_heights=h, num_photons=10, num_bands=2)
assert r["grid"].shape == (2, 1, 1, 2)
)py");
}

// Checks the forward run's argument refusals and how brf_directions and num_brf_dirs combine.
TEST_F(SimulatorBindingsTest, ForwardRefusals) {
    // Passing h second fills nx, an int, hence the TypeError; with num_brf_dirs 0 the direction
    // count comes from the array, six values or two rows giving two, while a count of 2 takes the
    // first two of nine values; with one instance the only valid terrain ids are -1 and 0.
    run(R"py(
s = make_scene(bands=2)
sim = ox.Simulator(ctx, ptx_dir)
h = np.array([0, 1, 2], np.float32)
for bands in (0, 3):
    raises(RuntimeError, "num_bands=%d must lie in [1, 2], the scene's band count (set by set_num_bands)" % bands,
           sim.simulate_forward, s, layer_heights=h, num_photons=10, num_bands=bands)
raises(TypeError, "", sim.simulate_forward, s, h)
raises(ValueError, "array has incorrect number of dimensions: 2; expected 1", sim.simulate_forward, s,
       layer_heights=h.reshape(1, 3), num_bands=2)
raises(ValueError, "brf_directions must be an (N, 3) array or a flat array of 3 * N values, got shape (2, 3, 1)",
       sim.simulate_forward, s, layer_heights=h, num_bands=2, brf_directions=np.zeros((2, 3, 1)), num_brf_dirs=2)
raises(ValueError, "brf_directions holds 4 values, which are no whole number of (x, y, z) directions",
       sim.simulate_forward, s, layer_heights=h, num_bands=2, brf_directions=np.zeros(4))
raises(RuntimeError, "simulate_forward: brf_directions holds 3 values but num_brf_dirs=2 needs 6",
       sim.simulate_forward, s, layer_heights=h, num_bands=2, brf_directions=[0, 0, 1], num_brf_dirs=2)
raises(ValueError, "simulate_forward: num_photons must be > 0", sim.simulate_forward, s, layer_heights=h,
       num_bands=2, num_photons=0)
raises(RuntimeError, "layer_heights needs at least 2 values", sim.simulate_forward, s, layer_heights=[1.0],
       num_bands=2)
raises(ValueError, "prob_sun must lie in [0, 1], got -0.5", sim.simulate_forward, s, layer_heights=h, num_bands=2,
       prob_sun=-0.5)
# Directions given without a count are counted by the array, as rows or flat; a count takes the first ones.
for directions, count in ((np.ones((2, 3)), 0), (np.ones(6), 0), (np.ones((2, 3)), 2), (np.ones(9), 2)):
    r = sim.simulate_forward(s, layer_heights=h, num_bands=2, num_photons=10, brf_directions=directions,
                             num_brf_dirs=count)
    assert list(r) == ["grid", "brf", "albedo", "escaped"] and r["brf"].shape == (2, 2), (directions.shape, count)
raises(ValueError, "brf_directions row 1 must be a finite, non-zero direction", sim.simulate_forward, s,
       layer_heights=h, num_bands=2, brf_directions=[0, 0, 1, 0, 0, 0])
r = sim.simulate_forward(s, layer_heights=h, num_bands=2, num_photons=10)
assert list(r) == ["grid", "escaped"]
for terrain in (1, 99, -2):
    raises(ValueError, "terrain_instance_id %d is outside [-1, 1): -1 for none, or the id of one of the scene's "
           "instances" % terrain, sim.simulate_forward, s, layer_heights=h, num_bands=2, terrain_instance_id=terrain)
)py");
}

// Checks that the runs' console lines reach Python's sys.stdout and sys.stderr.
TEST_F(SimulatorBindingsTest, RunLinesGoThroughSysStdoutAndStderr) {
    // As the module does at import: notebooks and redirect_stdout then see the lines.
    dorv::module::route_console_to_python();
    // Under redirect_stdout the flux run's two lines and the forward run's one line are captured
    // in that order, and the forward run's step trace goes to the redirected stderr.
    run(R"py(
import contextlib, io
s = make_scene(bands=2)
sim = ox.Simulator(ctx, ptx_dir)
out, err = io.StringIO(), io.StringIO()
with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
    sim.simulate_flux(s, 3, 2, 100, 2)
    sim.simulate_forward(s, layer_heights=[0.0, 1.0], num_photons=100, num_bands=2)
lines = out.getvalue().splitlines()
assert len(lines) == 3, lines
assert lines[0] == "Forward flux (GPU): 100 photons, grid 3x2, 2 bands, max_bounces_record=-1", lines
assert lines[1].startswith("Forward flux (GPU): 100 photons (1 batches) = ") and lines[1].endswith(" ms"), lines
assert lines[2].startswith("Forward: 100 photons (1 batches), 1x1x1 grid, 2 bands = "), lines
assert "[fwd] enter simulate_forward\n" in err.getvalue()  # the forward run's step trace
)py");
    // The console sink is process-wide, so it is reset after the run to keep later tests from
    // writing their lines through this test's interpreter objects.
    dorv::console::sink.store(nullptr);
}

// Checks refusals and warnings raised while a scene is set up and before each run starts.
TEST_F(SimulatorBindingsTest, SceneInputRefusalsAndWarnings) {
    // Each sun setter warns once for a downward vector and not for (0, 0.6, 0.8); a 1.5
    // reflectance in band 1 warns only runs reading band 1; after set_num_bands(2) a two-value
    // upload is too short for the sun's [1, 3) read, refused before any warning; the dark scene's
    // sky sits at offsets 0 and 1 of its array, as the updates show, so zeroing them darkens it
    // and lighting offset 1 lights band-1 runs only, and the sky lights photon runs only with
    // prob_sun below 1.
    run(R"py(
import math, warnings
s = ox.SceneManager(ctx)
known = "the known types are 0 (Lambertian), 1 (RPV) and 13 (two-sided, reflecting and transmitting)"
for material_type in (99, 2, -1):
    raises(ValueError, "add_material: unknown material type %d; %s" % (material_type, known), s.add_material,
           material_type, 0)
for weights, which, shown in (([-1.0, 1.0], "reflection weight (scalar_params[0])", "-1"),
                              ([1.0, math.nan], "transmission weight (scalar_params[1])", "nan")):
    raises(ValueError, "add_material: the %s of a type 13 material must be finite and not negative, got %s"
           % (which, shown), s.add_material, 13, 0, weights)
assert [s.add_material(13, 0, w) for w in ([], [0.0, 0.0], [0.8, 0.2])] == [0, 1, 2]

for count, x, y, name, shown in ((1, 0.0, 5.0, "scene_x_size", "0"), (2, 5.0, -1.0, "scene_y_size", "-1"),
                                 (2, math.inf, 5.0, "scene_x_size", "inf")):
    raises(ValueError, "set_repetitive: %s must be finite and above 0 when the repetition count is above 0, got %s"
           % (name, shown), s.set_repetitive, count, x, y)
s.set_repetitive(0, 0.0, 0.0)

for call, name in ((lambda d: s.set_emitter(0, np.array(d, np.float32), 0), "set_emitter"),
                   (lambda d: s.update_emitter_direction(np.array(d, np.float32)), "update_emitter_direction"),
                   (lambda d: s.set_hw_sky(0, *d), "set_hw_sky")):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call([0.0, 0.0, -1.0])
        call([0.0, 0.6, 0.8])
    assert len(caught) == 1 and caught[0].category is RuntimeWarning, caught
    assert str(caught[0].message) == (name + ": the sun vector (0, 0, -1) has z <= 0, so the sun is at or below the "
        "horizon; the vector must point toward the sun (z is up), not along the light's travel")

# A reflectance above 1 makes light: each run warns before it starts.
sim = ox.Simulator(ctx, ptx_dir)
bright = make_scene()
bright.update_spectral_params(1, np.array([1.5], np.float32))
fault = (": material 0, band 1: reflectance 1.5 lies outside [0, 1], so the material scatters more light than "
         "arrives and the results do not conserve energy")
warns_before_running("simulate" + fault, sim.simulate, bright)
warns_before_running("simulate_flux" + fault, sim.simulate_flux, bright, 1, 1, 10, 2)
warns_before_running("simulate_forward" + fault, sim.simulate_forward, bright, layer_heights=[0.0, 1.0],
                     num_bands=2)
# A run that reads band 0 alone does not read the fault.
with warnings.catch_warnings():
    warnings.simplefilter("error")
    sim.simulate_forward(bright, layer_heights=[0.0, 1.0])
    sim.simulate_flux(bright, 1, 1, 10, 1)

# set_num_bands after the upload: the run refuses the sun's read past the array's end before any
# warning of the rows it would read in the new layout (material 0's [0.5, 1000]).
for call, args, kwargs in ((sim.simulate, (), {}), (sim.simulate_flux, (1, 1, 10, 2), {}),
                           (sim.simulate_forward, (), {"layer_heights": [0.0, 1.0], "num_bands": 2})):
    shifted = make_scene(bands=1)
    shifted.upload_spectral_params(np.array([0.5, 1000.0], np.float32))  # reflectance 0.5, sun 1000
    shifted.set_num_bands(2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        raises(RuntimeError, "the sun spectrum reads spectral parameters [1, 3) outside the uploaded array of 2 values",
               call, shifted, *args, **kwargs)

# A scene with no sun and no sky: each optical run warns that nothing lights it, and a sky or a
# thermal scene silences it.
dark = make_scene()
dark.clear_for_reuse()
dark.upload_spectral_params(np.full(4, 0.5, np.float32))
dark.add_material(0, 0)
dark.build_reuse_gas()
dark_fault = (": nothing lights the scene: no sun is set (set_emitter) and no sky is on (set_sky, "
              "set_directional_sky, set_hw_sky), so the run returns zeros")
warns_before_running("simulate" + dark_fault, sim.simulate, dark)
warns_before_running("simulate_flux" + dark_fault, sim.simulate_flux, dark, 1, 1, 10, 2)
warns_before_running("simulate_forward" + dark_fault, sim.simulate_forward, dark, layer_heights=[0.0, 1.0])
# A sky lights the photon runs only where prob_sun draws its photons, and only if it is not dark.
dark.set_sky(0)
warns_before_running("simulate_flux: nothing lights the scene: no sun is set (set_emitter) and the sky takes no "
                     "photons at prob_sun 1 (the default; give prob_sun below 1 for the sky's light), so the run "
                     "returns zeros", sim.simulate_flux, dark, 1, 1, 10, 2)
with warnings.catch_warnings():
    warnings.simplefilter("error")
    sim.simulate_flux(dark, 1, 1, 10, 2, prob_sun=0.5)
dark.update_spectral_params(0, np.array([0.0, 0.0], np.float32))
dark_sky = ": nothing lights the scene: no sun is set (set_emitter) and the sky (set_sky) is 0 in every band, so the run returns zeros"
warns_before_running("simulate" + dark_sky, sim.simulate, dark)
warns_before_running("simulate_forward" + dark_sky, sim.simulate_forward, dark, layer_heights=[0.0, 1.0],
                     prob_sun=0.5)
# A sky bright in band 1 lights a run that reads band 1, not one that reads band 0 alone.
dark.update_spectral_params(1, np.array([0.5], np.float32))
warns_before_running("simulate_flux" + dark_sky, sim.simulate_flux, dark, 1, 1, 10, 1, prob_sun=0.5)
with warnings.catch_warnings():
    warnings.simplefilter("error")
    sim.simulate_flux(dark, 1, 1, 10, 2, prob_sun=0.5)

# A photon run reads a scene in thermal mode as an optical one, and says so once.
thermal = make_scene()
thermal.set_thermal_mode(True, [10000.0, 11000.0])
thermal.build()
optical = (": the scene is in thermal mode, which applies to camera images only: this run is optical, lit by the sun "
           "and sky alone, and reads row 0 of each material as a reflectance, not an emissivity")
for name, call, args, kwargs in (("simulate_flux", sim.simulate_flux, (1, 1, 10, 2), {}),
                                 ("simulate_forward", sim.simulate_forward, (), {"layer_heights": [0.0, 1.0]})):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call(thermal, *args, **kwargs)
    assert [str(w.message) for w in caught] == [name + optical], caught

# A sun 0.29 degrees above the horizon lights no photon run.
low = make_scene()
low.update_emitter_direction(np.array([1.0, 0.0, 0.005], np.float32))
low_fault = (": the sun is 0.29 degrees above the horizon (sun z 0.0049999375 < 0.01), too low to light a photon "
             "run: its photons are dropped, each still counted in num_photons, so the results hold no light at all")
warns_before_running("simulate_flux" + low_fault, sim.simulate_flux, low, 1, 1, 10, 2)
warns_before_running("simulate_forward" + low_fault, sim.simulate_forward, low, layer_heights=[0.0, 1.0])
)py");
}

// Checks flux map keys, shapes, band slicing, progress and refusals.
TEST_F(SimulatorBindingsTest, FluxMaps) {
    // simulate_flux(s, 3, 2, 100, 2) means nx = 3, ny = 2, 100 photons and 2 bands, so each map is
    // (ny, nx, bands) = (2, 3, 2); progress is called once with (100, 100), and a grid too large
    // to allocate is refused as MemoryError before any launch.
    run(R"py(
s = make_scene(bands=2)
sim = ox.Simulator(ctx, ptx_dir)
r = sim.simulate_flux(s, 3, 2, 100, 2)
assert list(r) == ["downwelling", "upwelling"]
assert r["downwelling"].shape == (2, 3, 2) and r["downwelling"].dtype == np.float32
assert np.array_equal(r["upwelling"].ravel(), -np.arange(12, dtype=np.float32))

seen = []
r = sim.simulate_flux(s, 3, 2, 100, 1, decompose=True, progress=lambda d, t, ms: seen.append((d, t)))
assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
assert all(v.shape == (2, 3, 1) for v in r.values())
assert np.array_equal(r["downwelling"].ravel(), np.arange(0, 12, 2))
assert np.array_equal(r["downwelling_diffuse"].ravel(), 3 * np.arange(0, 12, 2))
assert seen == [(100, 100)]

for bands in (0, 3):
    raises(RuntimeError, "num_bands=%d must lie in [1, 2], the scene's band count (set by set_num_bands)" % bands,
           sim.simulate_flux, s, 3, 2, 100, bands)
raises(RuntimeError, "simulate_flux: nx and ny must be > 0", sim.simulate_flux, s, 0, 2, 100, 2)
raises(ValueError, "prob_sun must lie in [0, 1], got 2", sim.simulate_flux, s, 3, 2, 100, 2, prob_sun=2.0)
raises(MemoryError, "cannot allocate 16.0 EiB for a 2147483647 x 2147483647 x 2 flux grid", sim.simulate_flux, s,
       2**31 - 1, 2**31 - 1, 100, 2)

class Stop(Exception):
    pass
def stop(done, total, ms):
    raise Stop("flux")
raises(Stop, "flux", sim.simulate_flux, s, 3, 2, 100, 2, progress=stop)
)py");
}

// Checks the lidar waveform and point results in both modes and the lidar refusals and warnings.
TEST_F(SimulatorBindingsTest, SimulateLidar) {
    // Writes the lidar module's file into ptx_dir so that the run can load its programs from it.
    std::ofstream(ptx_dir + "/raygen_lidar.ptx") << stand_in_ptx("raygen_lidar");
    // Pulse 1 echoes at bin 40 of its waveform and, in direct mode, returns once.
    standin::register_program("__raygen__lidar", [] {
        const LaunchParams& p = current_params();
        const uint3 idx = standin::program_state().launch_index;
        // launch_index.y selects the pulse and x the beam sample; only pulse 1 writes, so pulse
        // 0's waveform stays zero.
        if (idx.y != 1)
            return;
        // In direct mode each pulse-1 thread appends one six-float record at the slot the counter
        // gives and then increments it; one beam sample gives one return.
        if (p.direct_mode) {
            // Python sees this record as [1, 2, 3, 0.25, 1, 1, 7.5, 1]: the binding widens the six
            // floats to eight columns.
            const float record[6] = {1, 2, 3, 0.25f, 1, 7.5f};
            std::copy(record, record + 6, p.direct_points + 6 * (*p.direct_count)++);
            return;
        }
        // Each beam sample adds its weight to bin 40 of pulse 1, whose waveform starts at row
        // num_bins; with 60 bins and two wavelengths that is elements 200 and 201. Several samples
        // hit the same bin, hence atomicAdd.
        for (int w = 0; w < p.num_wavelengths; ++w)
            emu::atomicAdd(&p.raw_waveform[(std::int64_t(p.num_bins) + 40) * p.num_wavelengths + w],
                           p.beam_weights[idx.x]);
    });
    // With max_range 9 m the waveform has 60 bins, 0.15 m each as the expected point shows, and
    // the default 100 m gives ceil(100 / 0.15) = 667; the echo at bin 40 lies at its centre, 40.5
    // * 0.15 m down pulse 1's direction from (1, 0, 10). Eight origin floats cover two pulses of
    // three, and a one-pulse run never launches pulse 1, so it has no returns.
    run(R"py(
s = make_scene(bands=2)
sim = ox.Simulator(ctx, ptx_dir)
o = np.array([0, 0, 10, 1, 0, 10, 9, 9], np.float32)
d = np.array([[0, 0, -1], [0, 0, -2]], np.float32).ravel()
r = sim.simulate_lidar(s, o, d, 2, num_wavelengths=2, max_range=9.0)
assert list(r) == ["waveform", "points", "num_bins", "num_returns"], list(r)
assert r["num_bins"] == 60 and r["num_returns"] == 1
assert r["waveform"].dtype == np.float32 and r["waveform"].shape == (2, 60, 2)
assert r["waveform"][0].max() == 0 and r["waveform"][1, 40, 0] == r["waveform"][1].max()
assert r["points"].dtype == np.float32 and r["points"].shape == (1, 8)
np.testing.assert_allclose(r["points"][0], [1, 0, 10 - 40.5 * 0.15, r["points"][0, 3], 1, 1, 40.5 * 0.15, 1],
                           rtol=1e-6)

r = sim.simulate_lidar(s, o, d, 2, direct_mode=True)
assert r["waveform"].shape == (2, 0, 1) and r["num_bins"] == 667
assert r["points"].tolist() == [[1, 2, 3, 0.25, 1, 1, 7.5, 1]]
r = sim.simulate_lidar(s, o, d, 1, direct_mode=True)
assert r["points"].shape == (0, 8) and r["num_returns"] == 0

raises(ValueError, "pulse_origins holds 8 floats; num_pulses = 3 needs at least 9", sim.simulate_lidar, s, o, d, 3)
raises(ValueError, "array has incorrect number of dimensions: 2; expected 1", sim.simulate_lidar, s,
       o[:6].reshape(2, 3), d, 2)
raises(ValueError, "beam_samples_per_dim must be at least 1, got 0", sim.simulate_lidar, s, o, d, 2,
       beam_samples_per_dim=0)
for name, value, shown in [("pulse_energy", 0.0, "0"), ("sensor_area", -0.1, "-0.1"), ("pulse_energy", np.nan, "nan")]:
    raises(ValueError, f"{name} must be positive and finite, got {shown}", sim.simulate_lidar, s, o, d, 2,
           **{name: value})
raises(ValueError, "peak_threshold must be finite, got inf", sim.simulate_lidar, s, o, d, 2, peak_threshold=np.inf)
for direct_mode in (False, True):
    raises(ValueError, "max_returns_per_pulse must be at least 1, got 0", sim.simulate_lidar, s, o, d, 2,
           max_returns_per_pulse=0, direct_mode=direct_mode)
# The scene's box is the unit square at z = 0: pulses 500 m and more above it cannot echo within
# the default window of [0, 100] m.
warns_before_running("simulate_lidar: no pulse can have an echo within [min_range, max_range] = [0, 100] m: the "
                     "scene's box lies 500 m from the nearest pulse origin, beyond max_range, so the run returns "
                     "nothing (docs/lidar.md)", sim.simulate_lidar, s, np.array([0, 0, 500, 1, 1, 600], np.float32),
                     d, 2)
raises(RuntimeError, "No pulses to simulate.", sim.simulate_lidar, s, o, d, 0)
# The pulses see the scene as built: a run on a scene with a tile says so once, whatever its
# pulse count; a scene without one says nothing.
import warnings
tiled = make_scene(build=False)
tiled.set_repetitive(3, 2.0, 2.0)
tiled.build()
for scene, expected in ((tiled, ["simulate_lidar: LiDAR pulses see the scene as built, without the periodic "
                                 "tile's repetition (set_repetitive(3, 2, 2)): a pulse that leaves the tile's "
                                 "walls is not wrapped and meets nothing from the repeated tiles (docs/lidar.md)"]),
                        (s, [])):
    for direct_mode in (False, True):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sim.simulate_lidar(scene, o, d, 2, direct_mode=direct_mode)
        assert [str(w.message) for w in caught] == expected, [str(w.message) for w in caught]
raises(RuntimeError, "", sim.simulate_lidar, None, o, d, 2)
# Strided views are read as the floats they show.
r = sim.simulate_lidar(s, np.repeat(o, 2)[::2], d, 2, direct_mode=True)
assert r["num_returns"] == 1
)py");
}

// Checks how microwave material tables reach the launch and which arguments are refused.
TEST_F(SimulatorBindingsTest, MicrowavePackingAndRefusals) {
    // Writes the four microwave modules' files so that init finds them.
    for (const char* module : {"raygen_passive", "raygen_active", "closesthit_mw", "miss_mw"})
        std::ofstream(ptx_dir + "/" + module + ".ptx") << stand_in_ptx(module);
    // On the never-built scene an accepted call ends in NB, so each NB result proves acceptance; M
    // is (n_cti, n_cts, n_dphi, 4, 4) = (2, 3, 4, 4, 4), cts holds n_cti x n_cts = 6 cosines and
    // dphi 2 x 3 x 4 = 24 azimuths, so M[..., :3, :3] has 24 x 9 = 216 values against the 24 x 16
    // = 384 needed. The final run maps material 5, the trunk, and material 0.
    run(R"py(
f32 = np.float32
u = ox.SceneManager(ctx)  # never built: a call the binding accepts ends at the run's first check
sim = ox.Simulator(ctx, ptx_dir)
NB = "Scene not built. Call scene.build() first."
veg = np.arange(18, dtype=f32).reshape(3, 6)
veg[:, 1] = 0.5  # albedos lie in [0, 1]
trunk = np.arange(7, dtype=f32).reshape(1, 7)
trunk[0, 2] = 0.5  # moistures lie in [0, 1]
M = np.arange(2 * 3 * 4 * 16, dtype=f32).reshape(2, 3, 4, 4, 4)
cts = np.arange(6, dtype=f32).reshape(2, 3)
dphi = np.arange(24, dtype=f32)
rank = "array has incorrect number of dimensions: "
for method in (sim.simulate_microwave, sim.simulate_active_microwave):
    raises(RuntimeError, NB, method, u)  # all defaults: nothing refused by the binding
    raises(RuntimeError, NB, method, u, mw_trunk_params=np.zeros((0, 6), f32))  # empty tables are not read
    raises(ValueError, rank + "1; expected 2", method, u, mw_soil_params=np.ones(10, f32))
    raises(ValueError, rank + "3; expected 2", method, u, mw_veg_params=np.ones((1, 6, 1), f32))
    raises(ValueError, rank + "2; expected 1", method, u, material_map=np.zeros((1, 2), np.int32))
    raises(ValueError, "mw_soil_params has 9 columns; at least 10 are needed", method, u,
           mw_soil_params=np.ones((1, 9), f32))
    raises(ValueError, "mw_veg_params has 5 columns; at least 6 are needed", method, u,
           mw_veg_params=np.ones((1, 5), f32))
    for tau, omega, refused in VEGETATION_REFUSALS:
        raises(ValueError, "mw_veg_params row 1: " + refused, method, u,
               mw_veg_params=np.array([[0, 1, 0, 0, 0, 0], [tau, omega, 0, 0, 0, 0]], f32))
    raises(RuntimeError, NB, method, u, mw_veg_params=np.array([[0, 1, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0]], f32))
    raises(TypeError, "", method, u, mw_veg_mueller_luts=(None,))
    raises(TypeError, "", method, u, mw_veg_params=veg, mw_veg_mueller_luts=[3])
    raises(IndexError, "", method, u, mw_veg_params=veg, mw_veg_mueller_luts=[(M, cts)])
    raises(ValueError, "mueller_lut holds 216 values; (2, 3, 4) entries of 4 x 4 need 384", method, u,
           mw_veg_params=veg, mw_veg_mueller_luts=[(M[..., :3, :3], cts, dphi)])
    raises(ValueError, "mueller_lut holds 600 values; (2, 3, 4) entries of 4 x 4 need 384", method, u,
           mw_trunk_params=trunk, mw_trunk_mueller_luts=[(np.zeros((2, 3, 4, 5, 5), f32), cts, dphi)])
    raises(ValueError, "the cosine table holds 5 values; n_cti x n_cts need 6", method, u,
           mw_veg_params=veg, mw_veg_mueller_luts=[(M, cts.ravel()[:5], dphi)])
    raises(ValueError, "the azimuth table holds 23 values", method, u,
           mw_veg_params=veg, mw_veg_mueller_luts=[(M, cts, dphi[:23])])
    raises(RuntimeError, "trunk specular_mueller must be 3-D (n_cos, 4, 4)", method, u, mw_trunk_params=trunk,
           mw_trunk_mueller_luts=[(M, cts, dphi, np.zeros((2, 3, 3), f32))])
    # A list item works like a tuple; items past the table and a missing specular table are fine.
    raises(RuntimeError, NB, method, u, mw_veg_params=veg, mw_trunk_params=trunk,
           mw_veg_mueller_luts=[[M, cts, dphi], None, None, (M,)], mw_trunk_mueller_luts=[(M, cts, dphi, None)])
raises(RuntimeError, "mw_trunk_params must have 7 columns (radius, length, moisture, temperature, ax_x, ax_y, ax_z)",
       sim.simulate_microwave, u, mw_trunk_params=np.ones((1, 6), f32))
raises(RuntimeError, "mw_trunk_params must have 7 columns (active path)", sim.simulate_active_microwave, u,
       mw_trunk_params=np.ones((1, 6), f32))
raises(RuntimeError, "mueller_lut must be 5-D (cti,cts,dphi,4,4)", sim.simulate_microwave, u, mw_veg_params=veg,
       mw_veg_mueller_luts=[(M[0], cts, dphi)])
raises(RuntimeError, "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)", sim.simulate_microwave, u,
       mw_trunk_params=trunk, mw_trunk_mueller_luts=[(M[0], cts, dphi)])
raises(IndexError, "invalid axis: 2 (ndim = 2)", sim.simulate_active_microwave, u, mw_veg_params=veg,
       mw_veg_mueller_luts=[(np.zeros((2, 3), f32), cts, dphi)])
# The active method takes a Mueller table of any rank of at least 3 that holds the values.
raises(RuntimeError, NB, sim.simulate_active_microwave, u, mw_veg_params=veg,
       mw_veg_mueller_luts=[(M.reshape(2, 3, 4, 16), cts, dphi)])

s = make_scene(width=4, height=3)
soil = np.arange(20, dtype=f32).reshape(2, 10) / 100
raises(ValueError, "simulate_microwave: n_channels must be 1 (total), 2 (H and V) or 4 (full Stokes), got 0",
       sim.simulate_microwave, s, n_channels=0, mw_soil_params=soil, material_map=[0])
raises(ValueError, "simulate_microwave: frequency must be a positive finite number of Hz, got 0",
       sim.simulate_microwave, s, frequency=0.0, mw_soil_params=soil, material_map=[0])
raises(ValueError, "simulate_active_microwave: no microwave materials given", sim.simulate_active_microwave, s)
raises(ValueError, "simulate_microwave: material_map is empty", sim.simulate_microwave, s, mw_soil_params=soil)
img = sim.simulate_microwave(s, mw_soil_params=soil, mw_veg_params=veg, mw_trunk_params=trunk,
                             material_map=np.array([5, 0], np.int32), mw_veg_mueller_luts=[[M, cts, dphi]],
                             mw_trunk_mueller_luts=[(M, cts, dphi, M[0, 0])], include_atmosphere=False)
assert img.shape == (3, 4, 2) and img.dtype == np.float32 and not img.any(), img.shape
)py");
    // Every refused call stops before a launch, so the one launch recorded is the successful
    // simulate_microwave.
    ASSERT_EQ(standin::launches().size(), 1u);
    MwLaunchParams lp;
    // The recorded launch keeps the parameter block as raw bytes; copying them into an
    // MwLaunchParams gives typed access.
    std::memcpy(&lp, standin::launches()[0].params.data(), sizeof lp);
    EXPECT_EQ(lp.atm_tau, 0.0f) << "include_atmosphere=False";
    // material_map [5, 0] has two entries.
    EXPECT_EQ(lp.material_map_size, 2);
    // Soil rows 0-1, vegetation 2-4, the trunk 5.
    const auto d = standin::read_device<mw::MwMaterialData>(lp.materials, 6);
    const int kinds[] = {1, 1, 2, 2, 2, 3};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(d[static_cast<std::size_t>(i)].kind, kinds[i]) << i;
    // Soil row 1 is arange(10, 20) / 100, so column 0 is 0.1, column 8 is 0.18 and column 9, 0.19,
    // becomes model_id 0 when truncated to an integer.
    EXPECT_EQ(d[1].params[0], 0.1f);
    EXPECT_EQ(d[1].soil.param8, 0.18f);
    EXPECT_EQ(d[1].soil.model_id, 0) << "0.19 truncated";
    EXPECT_EQ(d[1].soil.rms_height, 0.008f);
    EXPECT_EQ(d[1].soil.param11, 0.04f);
    // Vegetation with six columns: slots 6 and 7 repeat column 0; only row 0 has a table.
    EXPECT_EQ(d[3].params[5], 11.0f);
    EXPECT_EQ(d[3].params[6], 6.0f);
    EXPECT_EQ(d[3].params[7], 6.0f);
    // Only the first vegetation row receives a table, from the one-item list: its sizes are M's,
    // and the azimuth table arrives unchanged, 23 at index 23.
    EXPECT_EQ(d[2].table.n_cti, 2);
    EXPECT_EQ(d[2].table.n_dphi, 4);
    EXPECT_EQ(standin::read_device<float>(d[2].table.cdf_dphi, 24)[23], 23.0f);
    // Rows past the list get no table: a null Mueller pointer and zero sizes.
    EXPECT_EQ(d[3].table.mueller_lut, nullptr);
    EXPECT_EQ(d[4].table.n_cts, 0);
    // The trunk row is 0..6 with column 2 at 0.5, so params[6] is 6; its specular table M[0, 0] is
    // (4, 4, 4), giving n_specular 4 and 64 values, the last 63.
    EXPECT_EQ(d[5].params[6], 6.0f);
    EXPECT_EQ(d[5].table.n_specular, 4);
    EXPECT_EQ(standin::read_device<float>(d[5].table.specular_lut, 64)[63], 63.0f);
    // A soil row of 13 columns is accepted, the active run takes one channel, and a map entry of
    // -1 is passed through.
    run(R"py(
wide = np.array([[0.3, 0.2, 0.25, 0.1, 1, 1, 0.1, 290, 290, 1, 0.01, 0.04, 99]], f32)  # a 13th column is ignored
img = sim.simulate_active_microwave(s, n_channels=1, mw_soil_params=wide, material_map=[0, -1])
assert img.shape == (3, 4, 1), img.shape
)py");
    // The second launch is the active run; with include_atmosphere left at its default, atm_tau is
    // no longer 0.
    ASSERT_EQ(standin::launches().size(), 2u);
    std::memcpy(&lp, standin::launches()[1].params.data(), sizeof lp);
    // num_materials counts the single soil row.
    EXPECT_EQ(lp.num_materials, 1);
    EXPECT_EQ(lp.atm_tau, 0.005f);
}

// Integer arrays from numpy's default int64 or from floats reach the device as int32 gives
// them; a value that int32 cannot hold is refused, never wrapped into a plausible id.
TEST_F(SimulatorBindingsTest, IntegerArraysRefuseValuesTheyCannotHold) {
    // The energy balance module is added because run_turbid_leaf_rrt launches from it.
    for (const char* module : {"raygen_passive", "raygen_active", "closesthit_mw", "miss_mw", "raygen_eb_rrt"})
        std::ofstream(ptx_dir + "/" + module + ".ptx") << stand_in_ptx(module);
    // What each launch's programs read: the material map, and the leaves' medium and instance ids.
    std::vector<std::vector<std::int32_t>> maps, leaf_ids;
    // Records the material map the passive program reads, once per launch from index (0, 0, 0);
    // the vectors are captured by reference and outlive the Python run, so the C++ checks after it
    // can read them.
    standin::register_program("__raygen__passive_mw", [&maps] {
        const auto& lp = *static_cast<const MwLaunchParams*>(standin::program_state().params);
        const uint3 index = standin::program_state().launch_index;
        if (index.x == 0 && index.y == 0 && index.z == 0)
            maps.emplace_back(lp.material_map, lp.material_map + lp.material_map_size);
    });
    // Records each turbid run's medium ids followed by its instance ids, once per launch.
    standin::register_program("__raygen__turbid_leaf_rrt", [&leaf_ids] {
        const LaunchParams& p = current_params();
        const uint3 index = standin::program_state().launch_index;
        if (index.x != 0 || index.y != 0 || index.z != 0)
            return;
        std::vector<std::int32_t> ids(p.tvl_medium_ids, p.tvl_medium_ids + p.tvl_n_samples);
        ids.insert(ids.end(), p.tvl_instance_ids, p.tvl_instance_ids + p.tvl_n_samples);
        leaf_ids.push_back(ids);
    });
    // The three map forms are int32, numpy's default int64 and floats, which truncate to [1, 0];
    // the turbid run takes its five id arrays as int32 and as int64. Each spoiled array holds, in
    // entry 2, a value int32 cannot hold (2**32, -2**31 - 1, 1e12, NaN or infinity), refused with
    // that entry's index.
    run(R"py(
sim = ox.Simulator(ctx, ptx_dir)
s = make_scene(instances=2, build=False)
s.set_optical_turbid_media(np.array([0.5, 1.0], np.float32), np.array([0, 1], np.int32), np.zeros(2, np.int32),
                           np.full(2, 0.1, np.float32), np.zeros(1, np.int32))
s.build()
soil = np.full((2, 10), 0.1, np.float32)
for material_map in (np.array([1, 0], np.int32), np.array([1, 0]), [1.5, 0.25]):
    sim.simulate_microwave(s, mw_soil_params=soil, material_map=material_map)
leaves = dict(positions=np.zeros((3, 3)), normals=np.zeros((3, 3)), medium_ids=np.array([1, 0, 1], np.int32),
              instance_ids=np.array([1, 1, 0], np.int32), active_medium_offsets=np.zeros(4, np.int32),
              active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=2,
              sun_irradiance=np.ones(2), sky_diffuse_radiance=np.ones(2), medium_reflectance=np.ones((2, 2)),
              medium_back_reflectance=np.ones((2, 2)), medium_transmittance=np.ones((2, 2)))
ids = ("medium_ids", "instance_ids", "active_medium_offsets", "active_medium_ids", "active_instance_ids")
sim.run_turbid_leaf_rrt(s, **leaves)
sim.run_turbid_leaf_rrt(s, **{**leaves, **{name: leaves[name].astype(np.int64) for name in ids}})

range_text = "outside the int32 range [-2147483648, 2147483647]"
for value in (2**32, -2**31 - 1, float("nan"), float("inf"), 1e12):
    spoiled = np.array([1, 0, 1], type(value))
    spoiled[2] = value
    raises(ValueError, f"material_map: entry 2 is {value}, {range_text}", sim.simulate_active_microwave, s,
           mw_soil_params=soil, material_map=spoiled)
    for name in ids:
        raises(ValueError, f"{name}: entry 2 is {value}, {range_text}", sim.run_turbid_leaf_rrt, s,
               **{**leaves, name: spoiled})
)py");
    // Three passive runs reach the device with the same map, the float one truncated; the refused
    // calls use the active run or stop before launching, so they add no entry.
    EXPECT_EQ(maps, std::vector<std::vector<std::int32_t>>(3, {1, 0}));
    // Two turbid runs, each giving medium ids [1, 0, 1] then instance ids [1, 1, 0].
    EXPECT_EQ(leaf_ids, std::vector<std::vector<std::int32_t>>(2, {1, 0, 1, 1, 1, 0}));
}

// Checks the energy balance runs' argument refusals, result shapes and horizon warning.
TEST_F(SimulatorBindingsTest, EnergyBalanceArguments) {
    // Writes the energy balance module's file into ptx_dir.
    std::ofstream(ptx_dir + "/raygen_eb_rrt.ptx") << stand_in_ptx("raygen_eb_rrt");
    // On the unbuilt scene shape errors come before NOT_BUILT, so a case ending in NOT_BUILT shows
    // its arguments passed every check; the built scene has two instances of two triangles, 4
    // primitives, so sw_albedos needs 4 values, three-band split optics need 3 x 4 = 12, and
    // two_sided=False returns an empty bottom array.
    run(R"py(
NOT_BUILT = "Scene not built. Call scene.build() first."
sim = ox.Simulator(ctx, ptx_dir)
unbuilt = make_scene(build=False)
raises(RuntimeError, "sw_albedos must be 1D", sim.run_energy_balance, unbuilt, sw_albedos=np.zeros((2, 3)))
raises(RuntimeError, NOT_BUILT, sim.run_energy_balance, unbuilt, sw_albedos=[0.5, 0.5])
raises(RuntimeError, "", sim.run_energy_balance, None)

split = "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"
cases = [
    ({"sun_irradiance": np.ones(3)}, "sun_irradiance must be 1D with length n_bands"),
    ({"sun_irradiance": np.array(1.0)}, "sun_irradiance must be 1D with length n_bands"),
    ({"sky_diffuse_radiance": np.ones((2, 1))}, "sky_diffuse_radiance must be 1D with length n_bands"),
    ({"sw_albedos": np.ones((2, 4))}, "sw_albedos must be 1D (flattened [n_bands * n_prims])"),
    ({"sw_back_reflectance": np.ones(0)}, split),
    ({"sw_reflectance": np.ones(0), "sw_transmittance": np.ones(0)}, split),
    ({"sw_reflectance": np.ones((2, 0)), "sw_back_reflectance": np.ones((2, 0)), "sw_transmittance": np.ones((2, 0))},
     "split Mesh optics must be flattened arrays with n_bands * n_primitives values"),
    ({"sun_irradiance": [1, 2], "sky_diffuse_radiance": np.ones(2, np.float64), "sky_directional_table": np.ones((2, 16, 32)),
      "sw_albedos": np.ones(0), "sw_reflectance": np.ones(0), "sw_back_reflectance": np.ones(0),
      "sw_transmittance": np.ones(0)}, NOT_BUILT),
]
for kwargs, message in cases:
    raises(RuntimeError, message, sim.run_energy_balance_multiband, unbuilt, 2, **kwargs)
raises(ValueError, "sky_directional_table must have shape [n_bands, 16, 32]", sim.run_energy_balance_multiband,
       unbuilt, 2, sky_directional_table=np.ones((2, 32, 16)))

s = make_scene(instances=2, build=False)
s.set_populate_primitive_soa(True)
s.build()
top, bot = sim.run_energy_balance(s, n_samples=2, two_sided=False, sw_albedos=np.full(4, 0.2))
assert top.dtype == np.float32 and top.shape == (4,) and bot.shape == (0,), (top.shape, bot.shape)
raises(RuntimeError, "run_energy_balance: sw_albedos must have n_primitives = 4 values, got 3",
       sim.run_energy_balance, s, sw_albedos=np.ones(3))
top, bot, sunlit = sim.run_energy_balance_multiband(s, 3, 2)
assert top.shape == (3, 4) and bot.shape == (3, 4) and sunlit.shape == (4,), (top.shape, bot.shape, sunlit.shape)
top, bot, sunlit = sim.run_energy_balance_multiband(s, 3, two_sided=False, sw_reflectance=np.ones(12),
                                                    sw_back_reflectance=np.ones(12), sw_transmittance=np.ones(12))
assert top.shape == (3, 4) and bot.shape == (0, 0) and bot.dtype == np.float32
warns_before_running("run_energy_balance" + BELOW, sim.run_energy_balance, s, sun_dir_z=-1.0)
warns_before_running("run_energy_balance_multiband" + BELOW, sim.run_energy_balance_multiband, s, 3, sun_dir_z=-1.0)
)py");
}

// Checks the turbid-leaf run's argument shapes, media checks and result shapes.
TEST_F(SimulatorBindingsTest, TurbidLeafArguments) {
    // Writes the energy balance module's file, from which this run launches.
    std::ofstream(ptx_dir + "/raygen_eb_rrt.ptx") << stand_in_ptx("raygen_eb_rrt");
    // base describes three leaf samples, so active_medium_offsets holds 3 + 1 = 4 values, with two
    // media, two bands and two instances for the thermal arrays; each case changes one argument
    // and must fail with its message, or reach NOT_BUILT when the change is not read. The result
    // is four (bands, samples) = (2, 3) arrays and one of length 3.
    run(R"py(
NOT_BUILT = "Scene not built. Call scene.build() first."
sim = ox.Simulator(ctx, ptx_dir)

def with_media(build):
    s = make_scene(instances=2, build=False)
    s.set_optical_turbid_media(np.array([0.5, 1.0], np.float32), np.array([0, 1], np.int32),
                               np.zeros(2, np.int32), np.full(2, 0.1, np.float32), np.zeros(1, np.int32))
    if build:
        s.build()
    return s

base = dict(positions=np.zeros((3, 3)), normals=np.zeros((3, 3)), medium_ids=np.zeros(3, np.int32),
            instance_ids=np.zeros(3, np.int32), active_medium_offsets=np.zeros(4, np.int32),
            active_medium_ids=np.zeros(0, np.int32), active_instance_ids=np.zeros(0, np.int32), n_bands=2,
            sun_irradiance=np.ones(2), sky_diffuse_radiance=np.ones(2), medium_reflectance=np.ones((2, 2)),
            medium_back_reflectance=np.ones((2, 2)), medium_transmittance=np.ones((2, 2)), thermal_mode=True,
            instance_lw_radiance=np.ones(2), instance_emissivity=np.ones(2))
one_row = np.ones((1, 2))
cases = [
    ({"positions": np.zeros((3, 2))}, "positions must have shape [n_leaf_samples, 3]"),
    ({"normals": np.zeros((2, 3))}, "normals must have the same [n_leaf_samples, 3] shape"),
    ({"medium_ids": np.zeros((3, 1))}, "medium_ids must have shape [n_leaf_samples]"),
    ({"instance_ids": np.zeros(4)}, "instance_ids must have shape [n_leaf_samples]"),
    ({"active_medium_offsets": np.zeros(3)}, "active_medium_offsets must have shape [n_leaf_samples + 1]"),
    ({"active_instance_ids": np.zeros(1)}, "active medium and instance arrays must be matching 1D arrays"),
    ({"n_bands": 0}, "n_bands must be positive"),
    ({"sun_irradiance": np.ones(3)}, "sun_irradiance must have shape [n_bands]"),
    ({"sky_diffuse_radiance": np.ones(1)}, "sky_diffuse_radiance must have shape [n_bands]"),
    ({"medium_reflectance": np.ones((2, 3))}, "medium_reflectance must have shape [n_media, n_bands]"),
    ({"medium_back_reflectance": one_row}, "medium_back_reflectance must match medium_reflectance"),
    ({"medium_transmittance": np.ones(4)}, "medium_transmittance must match medium_reflectance"),
    ({"medium_reflectance": one_row, "medium_back_reflectance": one_row, "medium_transmittance": one_row},
     "medium optics row count must match scene media"),
    ({"instance_lw_radiance": np.ones(3)}, "thermal instance arrays must match num_instances"),
    ({"instance_emissivity": np.ones(3), "thermal_mode": False}, NOT_BUILT),  # not passed without thermal mode
    ({"sky_directional_table": np.ones((2, 16, 32))}, NOT_BUILT),
]
unbuilt = with_media(False)
for change, message in cases:
    raises(RuntimeError, message, sim.run_turbid_leaf_rrt, unbuilt, **{**base, **change})
raises(ValueError, "sky_directional_table must have shape [n_bands, 16, 32]", sim.run_turbid_leaf_rrt, unbuilt,
       **{**base, "sky_directional_table": np.ones((2, 16, 31))})
raises(RuntimeError, "", sim.run_turbid_leaf_rrt, None, **base)

no_media = make_scene(instances=2)
zero_rows = np.zeros((0, 2))
raises(RuntimeError, "run_turbid_leaf_rrt: scene has no optical turbid media", sim.run_turbid_leaf_rrt, no_media,
       **{**base, "medium_reflectance": zero_rows, "medium_back_reflectance": zero_rows,
          "medium_transmittance": zero_rows})

s = with_media(True)
raises(RuntimeError, "run_turbid_leaf_rrt: medium_ids[2] = 2 is outside [0, 2)", sim.run_turbid_leaf_rrt, s,
       **{**base, "medium_ids": np.array([0, 1, 2], np.int32)})
result = sim.run_turbid_leaf_rrt(s, **base)
assert [r.shape for r in result] == [(2, 3)] * 4 + [(3,)], [r.shape for r in result]
assert all(r.dtype == np.float32 for r in result)
warns_before_running("run_turbid_leaf_rrt" + BELOW, sim.run_turbid_leaf_rrt, s, **base, sun_dir_z=-1.0)
)py");
}

} // namespace
} // namespace dorv::optix_test
