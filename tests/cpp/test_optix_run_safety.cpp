// OptiX runs under misuse, driven from Python through the module's own binding code on the
// stand-in with the real device programs: a progress callback or another thread that changes
// the scene, or starts a second run on the same simulator, while a run uses them; Ctrl-C; and
// the interpreter lock released meanwhile. The emulator refuses a launch that holds a pointer
// into freed device memory, so a run that went on with freed tables fails the test loudly.
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <gtest/gtest.h>

#include "embedded_python_fixture.h"
#include "module/registration.h"
#include "optix/device/host_programs.h"
#include "optix_simulator_fixture.h"

namespace py = pybind11;

namespace {

// What a thread of the caller's met when it tried to change the scene during a run.
std::mutex change_mutex;
std::vector<std::string> changes_met;

// Before every copy a run makes (each after the run took its hold on the scene), another thread
// tries a change of the scene that would be harmless if it went through: its measurement plane
// set to what it is. A run that held nothing would let it through, and "changed" is recorded.
void watch_changes(dorv::SceneManager& scene) {
    changes_met.clear();
    dorv::standin::set_copy_observer([&scene](const void*, std::size_t, cudaMemcpyKind) {
        std::string met = "changed";
        std::thread other([&] {
            try {
                scene.set_measurement_plane(scene.measurement_plane_height());
            } catch (const std::runtime_error& error) {
                met = error.what();
            }
        });
        other.join();
        const std::lock_guard lock(change_mutex);
        changes_met.push_back(met);
    });
}

std::vector<std::string> stop_watching() {
    dorv::standin::set_copy_observer(nullptr);
    const std::lock_guard lock(change_mutex);
    return std::exchange(changes_met, {});
}

} // namespace

PYBIND11_EMBEDDED_MODULE(optix_run_safety, m) {
    dorv::module::register_optix_context(m);
    dorv::module::register_optix_scene_manager(m);
    dorv::module::register_simulator(m);
    m.def("watch_changes", &watch_changes, pybind11::arg("scene"));
    m.def("stop_watching", &stop_watching);
}

namespace dorv::optix_test {
namespace {

class RunSafetyTest : public EmbeddedPythonTest<SimulatorTest> {
protected:
    void SetUp() override {
        EmbeddedPythonTest::SetUp();
        device_host::register_all_modules();
        // The LiDAR, microwave and energy-balance pipelines' modules, beside the main ones.
        for (const char* module : {"raygen_lidar", "raygen_passive", "raygen_active", "closesthit_mw", "miss_mw",
                                   "raygen_eb_rrt"})
            std::ofstream(ptx_dir + "/" + module + ".ptx") << stand_in_ptx(module);
        scope["ptx_dir"] = ptx_dir;
        run(R"py(
import _thread, gc, threading, time
import numpy as np
import optix_run_safety as ox

F32, I32 = np.float32, np.int32
GUARD = "{}: cannot change the scene while it is being traced (a trace_closest call or a simulation is running on it)"
BUSY = "{}: this Simulator is already running {}; it runs one call at a time (use another Simulator for concurrent runs)"
UP = np.array([[0, 0, 1]] * 4, F32)
QUAD = np.array([[0, 1, 2], [0, 2, 3]], I32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)
ctx = ox.OptiXContext(0)

def plane(size=4.0, reflectance=0.3):
    """A size x size plane of the given reflectance under a sun of 1 straight above, seen by a
    size x size orthographic sensor."""
    s = ox.SceneManager(ctx)
    s.set_num_bands(1)
    s.add_mesh(np.array([[0, 0, 0], [size, 0, 0], [size, size, 0], [0, size, 0]], F32), UP, QUAD, 0)
    s.add_instance(0)
    s.upload_spectral_params(np.array([reflectance, 1.0], F32))
    s.add_material(0, 0)
    s.set_emitter(0, np.array([0, 0, 1], F32), 1)
    s.set_sensor(0, 4, 4, size, size, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1], F32))
    s.build()
    return s

# More photons than the first time slice: the callback runs while photons are still to come.
PHOTONS = 40000
RUNS = {
    "simulate_flux": lambda sim, s, progress=None: sim.simulate_flux(s, 2, 2, PHOTONS, 1, max_depth=4,
                                                                     progress=progress)["upwelling"],
    "simulate_forward": lambda sim, s, progress=None: sim.simulate_forward(s, 2, 2, [-1.0, 1.0], PHOTONS, 1,
                                                                           max_depth=4, progress=progress)["grid"],
    "simulate": lambda sim, s, progress=None: sim.simulate(s, 3, 2, progress=progress),
}

def refusal(call):
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return None

def on_a_thread(call):
    """call() on a new thread, joined; its result."""
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(call()))
    thread.start()
    thread.join()
    return outcome[0]
)py");
    }
};

// Every change of the scene, from a run's progress callback, raises the scene-use guard's error
// and changes nothing: the run ends with the clean run's numbers, and the scene is free again after.
TEST_F(RunSafetyTest, ACallbackCannotChangeTheSceneARunUses) {
    run(R"py(
MUTATIONS = {
    "update_spectral_params": lambda s: s.update_spectral_params(0, np.array([0.6], F32)),
    "upload_spectral_params": lambda s: s.upload_spectral_params(np.array([0.3, 1.0], F32)),
    "build": lambda s: s.build(),
    "build_reuse_gas": lambda s: s.build_reuse_gas(),
    "refit_ias": lambda s: s.refit_ias(),
    "clear_for_reuse": lambda s: s.clear_for_reuse(),
    "add_mesh": lambda s: s.add_mesh(np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], F32), UP, QUAD, 0),
    "add_instance": lambda s: s.add_instance(0, z=1.0),
    "update_instance_transform": lambda s: s.update_instance_transform(0, IDENTITY),
    "add_material": lambda s: s.add_material(0, 0),
    "set_num_bands": lambda s: s.set_num_bands(1),
    "set_emitter": lambda s: s.set_emitter(0, np.array([0, 0, 1], F32), 1),
    "update_emitter_direction": lambda s: s.update_emitter_direction(np.array([0, 0.6, 0.8], F32)),
    "set_sky": lambda s: s.set_sky(1),
    "set_sensor": lambda s: s.set_sensor(0, 2, 2, 4.0, 4.0, np.eye(4, dtype=F32).ravel()),
    "set_repetitive": lambda s: s.set_repetitive(1, 4.0, 4.0),
    "set_thermal_mode": lambda s: s.set_thermal_mode(False, []),
    "set_measurement_plane": lambda s: s.set_measurement_plane(1.0),
    "set_populate_primitive_soa": lambda s: s.set_populate_primitive_soa(True),
    "set_primitive_temperatures": lambda s: s.set_primitive_temperatures(np.full(2, 300, F32)),
    "clear_primitive_temperatures": lambda s: s.clear_primitive_temperatures(),
    "set_primitive_emissivities": lambda s: s.set_primitive_emissivities(np.ones(2, F32)),
    "set_primitive_sif_spectra": lambda s: s.set_primitive_sif_spectra(np.zeros(2, F32), 1),
    "clear_primitive_sif_spectra": lambda s: s.clear_primitive_sif_spectra(),
    "set_instance_sif_spectra": lambda s: s.set_instance_sif_spectra(np.zeros(1, F32), 1),
    "clear_instance_sif_spectra": lambda s: s.clear_instance_sif_spectra(),
    "set_sif_only_mode": lambda s: s.set_sif_only_mode(True),
    "set_optical_turbid_media": lambda s: s.set_optical_turbid_media(
        np.ones(1, F32), np.zeros(1, I32), np.zeros(1, I32), np.full(1, 0.1, F32), np.zeros(1, I32)),
    "set_instance_turbid_thermal_state": lambda s: s.set_instance_turbid_thermal_state(*[np.ones(1, F32)] * 4),
    "clear_instance_turbid_thermal_state": lambda s: s.clear_instance_turbid_thermal_state(),
    "clear_instance_sif_source_fields": lambda s: s.clear_instance_sif_source_fields(),
}
s = plane()
clean = {run: RUNS[run](ox.Simulator(ctx, ptx_dir), s) for run in RUNS}
for run in RUNS:
    for name, mutate in MUTATIONS.items():
        sim = ox.Simulator(ctx, ptx_dir)
        refusals = []
        result = RUNS[run](sim, s, lambda *_: refusals.append(refusal(lambda: mutate(s))))
        assert len(refusals) >= 2 and set(refusals) == {GUARD.format(name)}, (run, name, refusals)
        np.testing.assert_allclose(result, clean[run], rtol=1e-6, err_msg=run + " " + name)
        assert s.is_built() and s.num_instances() == 1, (run, name)
# Free again once the run has ended.
MUTATIONS["update_spectral_params"](s)
s.build()
)py");
}

// Every run refuses a change of its scene made on another thread while it runs: the run's hold
// covers all of it, from its checks to its last copy back.
TEST_F(RunSafetyTest, EveryRunRefusesAChangeFromAnotherThreadWhileItRuns) {
    run(R"py(
SOIL = np.array([[0.3, 0.2, 0.2, 0.1, 0, 0, 0, 290, 290, 1, 0.01, 0, 0]], F32)
LEAVES = dict(positions=np.full((2, 3), 2.0), normals=np.tile([0.0, 0.0, 1.0], (2, 1)),
              medium_ids=np.zeros(2, I32), instance_ids=np.zeros(2, I32), active_medium_offsets=np.zeros(3, I32),
              active_medium_ids=np.zeros(0, I32), active_instance_ids=np.zeros(0, I32), n_bands=1,
              rays_per_sample=4, sun_irradiance=np.ones(1), sky_diffuse_radiance=np.ones(1),
              medium_reflectance=np.full((1, 1), 0.1), medium_back_reflectance=np.full((1, 1), 0.1),
              medium_transmittance=np.full((1, 1), 0.1))
EVERY_RUN = {
    **RUNS,
    "simulate_lidar": lambda sim, s: sim.simulate_lidar(s, np.array([2, 2, 5], F32), np.array([0, 0, -1], F32), 1),
    "simulate_microwave": lambda sim, s: sim.simulate_microwave(s, spp=2, mw_soil_params=SOIL, material_map=[0]),
    "simulate_active_microwave": lambda sim, s: sim.simulate_active_microwave(s, spp=2, mw_soil_params=SOIL,
                                                                              material_map=[0]),
    "run_energy_balance": lambda sim, s: sim.run_energy_balance(s, n_samples=4),
    "run_energy_balance_multiband": lambda sim, s: sim.run_energy_balance_multiband(
        s, 1, n_samples=4, sun_irradiance=np.ones(1, F32), sky_diffuse_radiance=np.ones(1, F32)),
    "run_turbid_leaf_rrt": lambda sim, s: sim.run_turbid_leaf_rrt(s, **LEAVES),
}
assert set(EVERY_RUN) == {name for name in dir(ox.Simulator) if name.startswith(("simulate", "run_"))}, dir(ox.Simulator)
s = plane()
s.set_populate_primitive_soa(True)  # the energy balances' per-primitive tables
s.build()
leafy = plane()
leafy.set_optical_turbid_media(np.array([1.0], F32), np.array([0], I32), np.zeros(1, I32), np.full(1, 0.1, F32),
                               np.zeros(1, I32))
leafy.build()
for name, call in EVERY_RUN.items():
    scene = leafy if name == "run_turbid_leaf_rrt" else s
    ox.watch_changes(scene)
    try:
        call(ox.Simulator(ctx, ptx_dir), scene)
    finally:
        met = ox.stop_watching()
    assert met and set(met) == {GUARD.format("set_measurement_plane")}, (name, met)
)py");
}

// A callback may read the scene, and run another simulator on it; a second run on the running
// simulator, from the callback or from a thread the callback joins, raises at once naming the
// run in progress, and a change from that thread raises the guard's error: nothing waits.
TEST_F(RunSafetyTest, OneRunAtATimeOnASimulatorWhileOthersShareTheScene) {
    run(R"py(
s = plane()
sim, other = ox.Simulator(ctx, ptx_dir), ox.Simulator(ctx, ptx_dir)
clean = RUNS["simulate_flux"](sim, s)
seen = []

def progress(*_):
    if seen:
        return
    seen.append((s.n_primitives(), s.is_built(), s.aabb()))
    seen.append(refusal(lambda: sim.simulate_flux(s, 1, 1, 100, 1)))
    seen.append(refusal(lambda: sim.simulate(s, 1, 2)))
    seen.append(refusal(sim.init))
    seen.append(on_a_thread(lambda: refusal(lambda: sim.simulate_flux(s, 1, 1, 100, 1))))
    seen.append(on_a_thread(lambda: refusal(s.build)))
    seen.append(float(RUNS["simulate_flux"](other, s).sum()))

np.testing.assert_allclose(RUNS["simulate_flux"](sim, s, progress), clean, rtol=1e-6)
assert seen[:6] == [(0, True, ((0.0, 0.0, 0.0), (4.0, 4.0, 0.0))), BUSY.format("simulate_flux", "simulate_flux"),
                    BUSY.format("simulate", "simulate_flux"), BUSY.format("init", "simulate_flux"),
                    BUSY.format("simulate_flux", "simulate_flux"), GUARD.format("build")], seen
assert abs(seen[6] - clean.sum()) <= 1e-5 * clean.sum(), (seen[6], clean.sum())
# The simulator runs again once the run has ended.
np.testing.assert_allclose(RUNS["simulate_flux"](sim, s), clean, rtol=1e-6)

# Two threads on one simulator: the second finds the first running.
started, answered, outcome = threading.Event(), threading.Event(), []
def first_progress(*_):
    started.set()
    answered.wait(30)
first = threading.Thread(target=lambda: RUNS["simulate_flux"](sim, s, first_progress))
first.start()
assert started.wait(30)
outcome.append(refusal(lambda: sim.simulate_flux(s, 2, 2, 100, 1)))
answered.set()
first.join()
assert outcome == [BUSY.format("simulate_flux", "simulate_flux")], outcome
)py");
}

// Two simulators on one scene give the same numbers, whichever runs first; a simulator outlives
// a scene it ran on; and time slicing changes no photon.
TEST_F(RunSafetyTest, SimulatorsShareScenesAndSlicingChangesNoPhoton) {
    run(R"py(
s = plane()
one, two = ox.Simulator(ctx, ptx_dir), ox.Simulator(ctx, ptx_dir)
a = RUNS["simulate_flux"](one, s)
b = RUNS["simulate_flux"](two, s)
assert np.array_equal(a, b) and np.array_equal(RUNS["simulate_flux"](one, s), b)
# Off the main thread and without a callback a batch is one launch; here it is sliced, and each
# photon is still the same photon: the tallies agree bit for bit.
for run in ("simulate_flux", "simulate_forward"):
    whole = on_a_thread(lambda: RUNS[run](one, s))
    assert np.array_equal(RUNS[run](one, s), whole), run
    assert np.array_equal(RUNS[run](one, s, lambda *_: None), whole), run
# The upwelling over the 4 x 4 m plane is its reflectance times the 16 W of sunlight.
np.testing.assert_allclose(a.sum(), 0.3 * 16.0, rtol=1e-6)
gone = plane(reflectance=0.6)
RUNS["simulate_flux"](one, gone)
del gone
gc.collect()
assert np.array_equal(RUNS["simulate_flux"](one, s), a)
)py");
}

// build() releases the interpreter lock: a reader on another thread meanwhile either raises the
// guard's error or reads the scene as built, never a table being remade.
TEST_F(RunSafetyTest, ReadersOnAnotherThreadThanABuildReadTheBuiltSceneOrRaise) {
    run(R"py(
READERS = ["is_built", "has_gpu_meshes", "num_instances", "n_primitives", "total_triangles",
           "instance_triangle_counts", "get_instance_primitive_offsets", "aabb", "max_height", "min_height",
           "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals", "get_primitive_temperatures",
           "num_optical_turbid_media", "material_medium_ids", "is_populate_primitive_soa"]
n = 16
x, y = np.meshgrid(np.arange(n + 1, dtype=F32), np.arange(n + 1, dtype=F32))
vertices = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, F32)], axis=1)
corner = (np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]).ravel()
triangles = np.concatenate([np.stack([corner, corner + 1, corner + n + 2], axis=1),
                            np.stack([corner, corner + n + 2, corner + n + 1], axis=1)]).astype(I32)
s = ox.SceneManager(ctx)
s.set_num_bands(1)
# Thermal mode remakes the primitive offsets at each build; the per-primitive tables of
# populate_primitive_soa are filled by OpenMP threads that ThreadSanitizer cannot follow.
s.set_thermal_mode(True, [10000.0])
s.add_mesh(vertices, np.zeros((0, 3), F32), triangles, 0)
s.add_instances_xform(0, np.tile(IDENTITY, (40, 1)))
s.build()
expected = {name: getattr(s, name)() for name in READERS}
same = lambda a, b: np.array_equal(np.asarray(a), np.asarray(b))

def build_again():
    for _ in range(10):
        s.build()

builder = threading.Thread(target=build_again)
builder.start()
while builder.is_alive():
    for name in READERS:
        try:
            value = getattr(s, name)()
        except RuntimeError as e:
            assert str(e) == name + ": the scene is being changed on another thread", str(e)
        else:
            assert same(value, expected[name]), name
builder.join()
assert all(same(getattr(s, name)(), expected[name]) for name in READERS)
)py");
}

// The interpreter runs other threads while a run works, and Ctrl-C stops the run soon, leaving
// the scene free and the simulator usable.
TEST_F(RunSafetyTest, CtrlCStopsARunWhileOtherThreadsRun) {
    run(R"py(
s = plane()
sim = ox.Simulator(ctx, ptx_dir)
LONG = {
    "simulate_flux": lambda: sim.simulate_flux(s, 2, 2, 10**12, 1),
    "simulate_forward": lambda: sim.simulate_forward(s, 2, 2, [-1.0, 1.0], 10**12, 1),
    "simulate": lambda: sim.simulate(s, 2**30, 2),
}
for name, call in LONG.items():
    ticks, stop, sent = [], threading.Event(), []
    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)
    ticker = threading.Thread(target=tick)
    ticker.start()
    timer = threading.Timer(1.0, lambda: (sent.append(time.monotonic()), _thread.interrupt_main()))
    timer.start()
    try:
        try:
            call()
            raise AssertionError(name + " was not interrupted")
        except KeyboardInterrupt:
            stopped = time.monotonic()
    finally:
        timer.cancel()
        stop.set()
        ticker.join()
    assert sent and stopped - sent[0] < 3.0, (name, stopped - sent[0])
    # About 100 ticks when the machine is idle; with the lock held through the run, one at most.
    assert sum(t < sent[0] for t in ticks) > 5, (name, sum(t < sent[0] for t in ticks))
    s.build()
    RUNS["simulate_flux"](sim, s)
)py");
}

// A scene changed after build(): is_built() is False exactly while runs refuse it, the refusal
// names the change, and what a fix-up accepts is traced where the geometry now is. The table is
// the one the CPU and Vulkan managers meet (tests/changed_scene_cases.py).
TEST_F(RunSafetyTest, IsBuiltIsFalseExactlyWhileRunsRefuseTheChangedScene) {
    scope["tests_dir"] = DORV_PYTHON_TESTS;
    run(R"py(
import sys
sys.path.insert(0, tests_dir)
import changed_scene_cases as cases

def run(scene):
    simulator = ox.Simulator(ctx, ptx_dir)
    image = simulator.simulate(scene, 1, 1)
    forward = simulator.simulate_forward(scene, 1, 1, [-10.0, 10.0], cases.PHOTONS, per_leaf=True)
    return None, cases.reflectance(image), cases.photon_reflectance(forward)

faults = {}
for name, steps in cases.SEQUENCES.items():
    for fixup in cases.FIXUPS:
        found = cases.check(ox.SceneManager(ctx), "optix", steps, fixup, run)
        if found:
            faults[(name, fixup)] = found
assert not faults, faults
)py");
}

// The camera conventions the CPU and Vulkan managers meet (tests/test_camera_conventions.py):
// each pixel sees the ground that the documented mapping gives it, and at max_depth 1 a camera
// sees the sky it looks at but no sky light on the surfaces.
TEST_F(RunSafetyTest, CamerasFollowTheDocumentedConventions) {
    scope["tests_dir"] = DORV_PYTHON_TESTS;
    run(R"py(
import sys
sys.path.insert(0, tests_dir)
import test_camera_conventions as conventions

def render(scene, max_depth=1):
    return ox.Simulator(ctx, ptx_dir).simulate(scene, 1, max_depth)[:, :, 0]

new_manager = lambda: ox.SceneManager(ctx)
for sensor, a, b in conventions.CASES.values():
    conventions.check_mapping(render, new_manager, sensor, a, b)
conventions.check_sky_at_depth_1(render, new_manager)
)py");
}

} // namespace
} // namespace dorv::optix_test
