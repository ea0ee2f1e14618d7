"""Vulkan runs under misuse: a scene changed while a run uses it (from a callback or another
thread, for every run), shader files of the wrong kind, stale top levels, the photon runs' entry
check and arguments against the CPU's, band counts, the periodic tile, interruption and the
released interpreter lock, trapped microwave paths and wrong-shape arrays refused before they
are copied."""
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc

import numpy as np
import pytest

from scene_helpers import add_comb, comb_rays, interrupted_while_ticking, refuse_then_interrupt

F32 = np.float32
I32 = np.int32
UP = np.array([[0, 0, 1]] * 4, F32)
QUAD_TRIANGLES = np.array([[0, 1, 2], [1, 3, 2]], I32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)
CAMERA = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1], F32)  # 10 m up, looking down
GUARD = "{}: cannot change the scene while it is being traced (a trace_closest call or a simulation is running on it)"


def square(size):
    return np.array([[0, 0, 0], [size, 0, 0], [0, size, 0], [size, size, 0]], F32)


def plane(scene, dorv, bands=1, size=1.0, tile=(2, None), sensor=None, build=True):
    """A square of reflectance 0.5 + 0.1 b in band b under a sun of 1 + b straight above; the
    tile is (count, size) with size None for the square's own."""
    scene.set_num_bands(bands)
    mesh = scene.add_mesh(square(size), UP, QUAD_TRIANGLES, 0)
    if isinstance(scene, dorv.VulkanSceneManager):
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    else:
        scene.add_instance(mesh)
    b = np.arange(bands)
    scene.upload_spectral_params(np.concatenate([0.5 + 0.1 * b, 1.0 + b]).astype(F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), bands)
    count, tile_size = tile
    tile_size = size if tile_size is None else tile_size
    scene.set_repetitive(count, tile_size, tile_size)
    if sensor is not None:
        scene.set_sensor(0, 4, 4, sensor, sensor, CAMERA)
    if build:
        scene.build()
    return scene


# ---------------------------------------------------------------------------------------------
# The scene-use guard: a run holds its scene.

MUTATIONS = {
    "build": lambda s: s.build(),
    "refit_ias": lambda s: s.refit_ias(),
    "build_reuse_gas": lambda s: s.build_reuse_gas(),
    "clear_for_reuse": lambda s: s.clear_for_reuse(),
    "add_mesh": lambda s: s.add_mesh(square(1.0), UP, QUAD_TRIANGLES, 0),
    "add_instance": lambda s: s.add_instance(0, 0.0, 0.0, 1.0),
    "update_instance_transform": lambda s: s.update_instance_transform(0, IDENTITY),
    "add_material": lambda s: s.add_material(0, 0),
    "set_num_bands": lambda s: s.set_num_bands(1),
    "upload_spectral_params": lambda s: s.upload_spectral_params(np.zeros(2, F32)),
}


@pytest.mark.parametrize("name", MUTATIONS)
def test_a_progress_callback_cannot_change_the_scene_it_runs_on(dorv, vk, name):
    plane(vk, dorv)
    refusals = []

    def progress(*_):
        with pytest.raises(RuntimeError) as error:
            MUTATIONS[name](vk)
        refusals.append(str(error.value))

    r = vk.simulate_flux(1, 1, 1000, 1, progress=progress)
    assert refusals == [GUARD.format(name)]
    np.testing.assert_allclose(r["downwelling"].sum(), 1.0, rtol=1e-6)
    # Nothing changed, and the scene is free again once the run has ended.
    assert vk.is_built() and vk.n_primitives() == 2
    MUTATIONS[name](vk)


def test_a_callback_may_read_the_scene_and_start_other_runs_while_other_threads_may_not_change_it(dorv, vk):
    plane(vk, dorv)
    seen = []

    def change_on_another_thread():
        try:
            vk.build()
        except RuntimeError as error:
            seen.append(str(error))

    def progress(*_):
        hit = vk.trace_closest(np.array([[0.5, 0.5, 1]], F32), np.array([[0, 0, -1]], F32))["hit"][0]
        inner = vk.simulate_forward_radiation(1, 1, [-1.0, 1.0], 1000, 1)["grid"].sum()
        seen.append((vk.n_primitives(), bool(hit), round(float(inner), 5)))
        thread = threading.Thread(target=change_on_another_thread)
        thread.start()
        thread.join()

    vk.simulate_flux(1, 1, 1000, 1, progress=progress)
    assert seen == [(2, True, 0.5), GUARD.format("build")]


JOINED_RUN = textwrap.dedent("""
    import os
    import threading
    import numpy as np
    import dorv_gpu as dorv
    F32 = np.float32
    scene = dorv.VulkanSceneManager(dorv.VulkanContext(0), os.path.join(os.path.dirname(dorv.__file__), "trace.spv"))
    scene.set_num_bands(1)
    mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], F32), np.array([[0, 0, 1]] * 4, F32),
                          np.array([[0, 1, 2], [1, 3, 2]], np.int32), 0)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.upload_spectral_params(np.array([0.5, 1.0], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.set_repetitive(2, 1.0, 1.0)
    scene.build()
    inner = []

    def progress(*_):
        run = lambda: inner.append(float(scene.simulate_flux(1, 1, 1000, 1)["downwelling"].sum()))
        thread = threading.Thread(target=run)
        thread.start()
        thread.join()

    outer = float(scene.simulate_flux(1, 1, 1000, 1, progress=progress)["downwelling"].sum())
    print(repr((inner, outer)))
""")


def test_a_callback_may_wait_for_a_run_on_another_thread(dorv, vulkan_context):
    # The outer run lets go of the device while its callback runs, so the inner run can take it.
    # In a subprocess: a run that waited for its own callback would never end.
    done = subprocess.run([sys.executable, "-c", JOINED_RUN], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [os.path.dirname(dorv.__file__), os.environ.get("PYTHONPATH", "")])))
    assert done.returncode == 0, done.stderr
    inner, outer = eval(done.stdout.strip().splitlines()[-1])
    np.testing.assert_allclose(inner + [outer], [1.0, 1.0], rtol=1e-6)


# ---------------------------------------------------------------------------------------------
# Shader modules are checked before a pipeline is made from them.

def copy_shaders(dorv, tmp_path):
    folder = os.path.dirname(dorv.__file__)
    for name in os.listdir(folder):
        if name.endswith(".spv"):
            shutil.copy(os.path.join(folder, name), tmp_path / name)
    return tmp_path


@pytest.mark.parametrize("content, reason", [
    (b"\x00" * 1024, "it does not start with the SPIR-V magic number"),
    (bytes.fromhex("03022307") + b"\x00\x06\x01\x00" + b"\x00" * 1016,
     "its SPIR-V version 1.6 is newer than Vulkan 1.2 accepts (1.5)"),
    (bytes.fromhex("03022307") + b"\x00\x05\x01\x00" + bytes(range(256)) * 3 + b"\xff" * 248,
     "it is not a valid Vulkan 1.2 module"),
    ("forward_flux.spv", "it reads a storage buffer at set 0 binding 4"),
    ("energy_balance.spv", "its local size is 32 x 1 x 1, where the pipeline dispatches 64 x 1 x 1"),
    ("backward_optical_4.spv", "its local size is 8 x 8 x 1, where the pipeline dispatches 64 x 1 x 1"),
])
def test_a_trace_shader_of_the_wrong_kind_is_refused_at_build(dorv, vulkan_context, tmp_path, content, reason):
    folder = copy_shaders(dorv, tmp_path)
    path = folder / "claimed_trace.spv"
    path.write_bytes(content if isinstance(content, bytes) else (folder / content).read_bytes())
    scene = plane(dorv.VulkanSceneManager(vulkan_context, str(path)), dorv, build=False)
    with pytest.raises(RuntimeError) as error:
        scene.build()
    assert str(error.value).startswith(f"Vulkan shader {path} does not fit its pipeline: {reason}")
    assert not scene.is_built()


@pytest.mark.parametrize("sibling, run", [
    ("forward_flux.spv", lambda s: s.simulate_flux(1, 1, 100, 1)),
    ("backward_optical_4.spv", lambda s: s.simulate_backward(1, 1)),
    ("energy_balance.spv", lambda s: s.run_energy_balance_gpu(0, 4, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, True)),
])
def test_every_run_checks_its_own_shader(dorv, vulkan_context, tmp_path, sibling, run):
    folder = copy_shaders(dorv, tmp_path)
    shutil.copy(folder / "trace.spv", folder / sibling)  # a valid module of another kind
    scene = plane(dorv.VulkanSceneManager(vulkan_context, str(folder / "trace.spv")), dorv, sensor=1.0)
    with pytest.raises(RuntimeError, match=f"^Vulkan shader {folder / sibling} does not fit its pipeline: "):
        run(scene)


# ---------------------------------------------------------------------------------------------
# A top level that no longer places the instances is refused by every run.

STALE_RUNS = {
    "trace_closest": lambda s: s.trace_closest(np.array([[0.5, 0.5, 1]], F32), np.array([[0, 0, -1]], F32)),
    "simulate_flux": lambda s: s.simulate_flux(1, 1, 100, 1),
    "simulate_backward": lambda s: s.simulate_backward(1, 1),
    "run_energy_balance_gpu": lambda s: s.run_energy_balance_gpu(0, 4, 1000.0, 0.0, 0.0, 0.0, 0.0, 1.0, True),
    "run_energy_balance_multiband_gpu": lambda s: s.run_energy_balance_multiband_gpu(
        1, 4, np.array([1000.0], F32), np.zeros(1, F32), 0.0, 0.0, 1.0, True),
}


@pytest.mark.filterwarnings("ignore:.*outside the periodic tile:RuntimeWarning")  # the scenes sit off the tile
@pytest.mark.parametrize("change", ["add_instance", "update_instance_transform"])
@pytest.mark.parametrize("run", STALE_RUNS)
def test_runs_refuse_a_top_level_reused_after_the_instances_changed(dorv, vk, change, run):
    plane(vk, dorv, sensor=1.0)
    if change == "add_instance":
        vk.add_instance(0, 0.0, 0.0, 1.0)  # a roof above the ground
    else:
        vk.update_instance_transform(0, IDENTITY + np.array([0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0], F32))
    vk.build_reuse_gas()
    assert not vk.is_built()
    refusal = "scene changed since build(); call build() again" if change == "add_instance" else \
        "instances moved since build(); call refit_ias() or build()"
    with pytest.raises(RuntimeError, match=f"^{re.escape(refusal)}$"):
        STALE_RUNS[run](vk)
    vk.build()
    STALE_RUNS[run](vk)


# ---------------------------------------------------------------------------------------------
# The photon runs' entry check and arguments: the CPU's, with the CPU's messages.

ENTRY_CASES = {
    "material id outside the table": lambda s: s.add_mesh(square(1.0), UP, QUAD_TRIANGLES, 5),
    "material rows outside the array": lambda s: s.add_material(0, 3),
    "isotropic sky far past the end": lambda s: s.set_sky(10**6),
    "isotropic sky before the start": lambda s: s.set_sky(-7),
    "directional sky": lambda s: s.set_directional_sky(0),
    "Hosek-Wilkie sky": lambda s: s.set_hw_sky(0, 0.0, 0.0, 1.0),
    "sun outside the array": lambda s: s.set_emitter(0, np.array([0, 0, 1], F32), 2),
    "thermal mode without wavelengths": lambda s: s.set_thermal_mode(True, []),
}


def entry_case(scene, dorv, case):
    plane(scene, dorv, build=False)
    ENTRY_CASES[case](scene)
    if case == "material id outside the table":
        scene.add_instance(1, 2.0, 0.0, 0.0) if isinstance(scene, dorv.VulkanSceneManager) else scene.add_instance(1)
    if case == "material rows outside the array":
        scene.add_mesh(square(1.0), UP, QUAD_TRIANGLES, 1)
        scene.add_instance(1, 2.0, 0.0, 0.0) if isinstance(scene, dorv.VulkanSceneManager) else scene.add_instance(1)
    scene.build()
    return scene


def refusal(call):
    with pytest.raises(Exception) as error:
        call()
    return type(error.value), str(error.value)


@pytest.mark.filterwarnings("ignore:.*outside the periodic tile:RuntimeWarning")  # the scenes sit off the tile
@pytest.mark.parametrize("case", ENTRY_CASES)
def test_photon_runs_make_the_cpu_entry_check(dorv, vk, case):
    cpu = entry_case(dorv.EmbreeSceneManager(), dorv, case)
    expected = refusal(lambda: dorv.simulate_flux_cpu(cpu, 1, 1, 100, 1))
    entry_case(vk, dorv, case)
    assert refusal(lambda: vk.simulate_flux(1, 1, 100, 1)) == expected
    assert refusal(lambda: vk.simulate_forward_radiation(1, 1, [-1.0, 1.0], 100, 1)) == expected


@pytest.mark.parametrize("prob_sun", [math.nan, math.inf, -math.inf, 2.0, -1.0, 1.0000001])
def test_prob_sun_must_lie_in_0_1_as_on_the_cpu(dorv, vk, prob_sun):
    expected = refusal(lambda: dorv.simulate_flux_cpu(plane(dorv.EmbreeSceneManager(), dorv), 1, 1, 100, 1,
                                                      prob_sun=prob_sun))
    assert expected[0] is ValueError
    plane(vk, dorv)
    assert refusal(lambda: vk.simulate_flux(1, 1, 100, 1, prob_sun=prob_sun)) == expected
    assert refusal(lambda: vk.simulate_forward_radiation(1, 1, [-1.0, 1.0], 100, 1, prob_sun=prob_sun)) == expected


def test_fewer_bands_than_the_scene_return_its_first_bands(dorv, vk):
    plane(vk, dorv, bands=3, size=2.0)
    flux = lambda bands: vk.simulate_flux(2, 2, 5000, bands, max_depth=4, decompose=True)
    forward = lambda bands: vk.simulate_forward_radiation(2, 2, [-1.0, 0.5, 1.0], 5000, bands, per_leaf=True,
                                                          terrain_instance_id=0)
    for run in (flux, forward):
        every = run(3)
        for bands in (1, 2):
            first = run(bands)
            assert list(first) == list(every)
            for key in every:
                np.testing.assert_array_equal(first[key], every[key][..., :bands])
    # The sun's irradiance is 1 + b: the first band's map is the one-band scene's.
    np.testing.assert_allclose(flux(1)["downwelling"].sum(), 4.0, rtol=1e-6)
    for bands in (0, 4, -1):
        message = f"num_bands={bands} must lie in [1, 3], the scene's band count (set by set_num_bands)"
        with pytest.raises(ValueError, match=f"^{re_escape(message)}$"):
            vk.simulate_flux(1, 1, 100, bands)
        with pytest.raises(ValueError, match=f"^{re_escape(message)}$"):
            vk.simulate_forward_radiation(1, 1, [-1.0, 1.0], 100, bands)


def re_escape(text):
    return re.escape(text)


@pytest.mark.parametrize("bands, error, message", [
    (0, ValueError, "num_bands must be at least 1, got 0"),
    (-1, ValueError, "num_bands must be at least 1, got -1"),
    (2**31 - 1, MemoryError, "cannot allocate 64.0 GiB for 2147483647 bands of one ray, pixel or flux cell "
                             "(num_bands), more than the machine's"),
])
def test_set_num_bands_refuses_counts_below_1_and_beyond_memory(vk, bands, error, message):
    with pytest.raises(error) as raised:
        vk.set_num_bands(bands)
    assert str(raised.value).startswith(message)
    # Nothing changed: a trace still returns one reflectance per band of the count before.
    vk.add_mesh(square(1.0), UP, QUAD_TRIANGLES, 0)
    vk.build()
    assert vk.trace_closest(np.array([[0.5, 0.5, 1]], F32), np.array([[0, 0, -1]], F32))["reflectance"].shape == (1, 1)


def test_trace_closest_refuses_results_beyond_memory_before_allocating(vk):
    vk.add_mesh(square(1.0), UP, QUAD_TRIANGLES, 0)
    vk.set_num_bands(2**28)
    vk.build()
    rays = 1000
    with pytest.raises(MemoryError, match=f"^cannot allocate .* for the hit columns of {rays} rays and 268435456 "
                                          "bands, more than the machine's"):
        vk.trace_closest(np.zeros((rays, 3), F32), np.tile(np.array([0, 0, -1], F32), (rays, 1)))


@pytest.mark.parametrize("tile", [(5, 10.0), (0, 0.0), (0, 6.0)])
def test_the_periodic_tile_is_the_one_set_repetitive_gave_as_on_the_cpu(dorv, vk, tile):
    # A 10 m plane seen by a 4 m sensor: the photons enter over the tile, or without a
    # repeating tile through the scene box, never through the sensor's footprint.
    run = lambda scene, flux: flux(scene, 4, 4, 20000, 1, max_depth=1)
    cpu = run(plane(dorv.EmbreeSceneManager(), dorv, size=10.0, tile=tile, sensor=4.0), dorv.simulate_flux_cpu)
    gpu = run(plane(vk, dorv, size=10.0, tile=tile, sensor=4.0), type(vk).simulate_flux)
    for key in cpu:
        np.testing.assert_allclose(gpu[key], cpu[key], rtol=1e-5, atol=0)


# ---------------------------------------------------------------------------------------------
# The interpreter lock is released, and Ctrl-C stops a run.

def canopy(scene, dorv, bands=1):
    """Many small tilted leaves over a ground: paths of several bounces."""
    plane(scene, dorv, bands=bands, size=20.0, tile=(50, 20.0), sensor=20.0, build=False)
    rng = np.random.default_rng(5)
    leaf = np.array([[0, 0, 0], [0.3, 0, 0.1], [0, 0.3, 0.1], [0.3, 0.3, 0.2]], F32)
    mesh = scene.add_mesh(leaf, UP, QUAD_TRIANGLES, 0)
    for x, y, z in rng.uniform([0, 0, 0.5], [20, 20, 3], (400, 3)):
        scene.add_instance(mesh, float(x), float(y), float(z))
    add_comb(scene)  # out of the runs' sight, for a long trace_closest
    scene.build()
    return scene


def soil_trap(scene, reflectivity):
    """Two facing 100 m soils 1 m apart; returns the microwave arguments of rays between them
    (emission 100 K, the given reflectivity)."""
    quad = np.array([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]], F32)
    for z in (0.0, 1.0):
        scene.add_instance(scene.add_mesh(quad, np.zeros((0, 3), F32), np.array([[0, 1, 2], [0, 2, 3]], I32), 0),
                           0.0, 0.0, z)
    scene.build()
    row = [100.0, 100.0, reflectivity, reflectivity]
    empty = np.zeros(0, F32)
    return lambda rays: scene.run_microwave_wavefront(
        False, 2**31 - 1, 0.0, 0.0, 1, 0, 0, 2, np.tile(np.array([[0.1, 0.2, 0.5, 0]], F32), (rays, 1)),
        np.tile(np.array([[0, 0, -1, 0]], F32), (rays, 1)), np.zeros(1, I32), np.array(row * 2, F32),
        np.zeros(8, F32), np.full(4, reflectivity, F32), empty, empty, empty, empty, np.zeros(4, F32),
        np.zeros(0, np.uint32), empty, empty, empty)


def half_plate_trap(scene):
    """Two stacks of 16 coincident plates of reflectance 0.95, 1 m apart over y > 0, and a camera
    between them looking down: the image rows over y < 0 (the first) see nothing, those over
    y > 0 paths of some 20 bounces (the roulette keeps 0.95 of them at each), each query meeting
    16 plates at once. Returns a run of 16 samples of 256 x 1024 pixels: one sample pass of
    4194304 paths, which the dispatch budget leaves whole, some 5 to 20 s on lavapipe. Narrow
    rather than square: a slice is whole workgroup rows, and one of these must stay well within
    the bound on a loaded 2-core machine."""
    quad = np.array([[-100, 0, 0], [100, 0, 0], [-100, 100, 0], [100, 100, 0]], F32)
    mesh = scene.add_mesh(quad, UP, QUAD_TRIANGLES, 0)
    for z in (0.0, 1.0):
        for _ in range(16):
            scene.add_instance(mesh, 0.0, 0.0, z)
    scene.upload_spectral_params(np.array([0.95, 1.0], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.build()
    between = CAMERA.copy()
    between[11] = 0.5
    scene.set_sensor(0, 8, 8, 20.0, 20.0, between)
    scene.simulate_backward(1, 1)  # the pipeline is made before the timed run
    scene.set_sensor(0, 256, 1024, 20.0, 20.0, between)
    return lambda: scene.simulate_backward(16, 10000)


# Each takes the size of its long run by default; a size of 1 makes the same run brief.
LONG_RUNS = {
    "trace_closest": lambda s, n=2**20: s.trace_closest(*comb_rays(n)),
    "simulate_flux": lambda s, n=4294967295: s.simulate_flux(8, 8, n, 1, rr_depth=50),
    "simulate_forward_radiation": lambda s, n=4294967295: s.simulate_forward_radiation(8, 8, [0.0, 4.0], n, 1,
                                                                                       rr_depth=50),
    "simulate_backward": lambda s, n=2**20: s.simulate_backward(n, 16),
    # One pass, its first rows cheap: slices sized by their rate must not meet the costly rows
    # all at once (half_plate_trap).
    "simulate_backward_sky_first": None,
    # Rays that leave the canopy escape at once rather than crossing the tile 50 times. 2^18
    # samples make one primitive seconds of work on lavapipe: its samples must be sliced too.
    "run_energy_balance_gpu": lambda s, n=2**18: s.run_energy_balance_gpu(0, n, 1000.0, 100.0, 0.0, 0.0, 0.0, 1.0,
                                                                           True),
    "run_energy_balance_multiband_gpu": lambda s, n=2**18: s.run_energy_balance_multiband_gpu(
        1, n, np.array([1000.0], F32), np.array([100.0], F32), 0.0, 0.0, 1.0, True),
    # One triangle of 2^27 samples, some 10 s: a lone primitive's samples are sliced as well.
    "run_energy_balance_gpu_one_triangle": None,
    # Paths of about 320 bounces (weights 0.95^k) for 2^19 rays.
    "run_microwave_wavefront": None,
}


@pytest.mark.parametrize("run", LONG_RUNS)
def test_ctrl_c_stops_a_run_soon_while_other_threads_run_and_cannot_change_its_scene(dorv, vk, run):
    if run == "run_microwave_wavefront":
        trapped = soil_trap(vk, 0.95)
        # The pipeline is made before the timed run: lavapipe compiles the large shader in one
        # driver call, seconds on a loaded machine, that no submission can cut short.
        trapped(1)
        long_run = lambda: trapped(2**19)
    elif run == "simulate_backward_sky_first":
        long_run = half_plate_trap(vk)
    elif run == "run_energy_balance_gpu_one_triangle":
        triangle = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0]], F32)
        vk.add_instance(vk.add_mesh(triangle, UP[:3], np.array([[0, 1, 2]], np.int32), 0), 0.0, 0.0, 0.0)
        vk.upload_spectral_params(np.array([0.5, 1.0], F32))
        vk.add_material(0, 0)
        vk.build()
        long_run = lambda n=2**27: LONG_RUNS["run_energy_balance_gpu"](vk, n)
        long_run(1)
    else:
        canopy(vk, dorv)
        vk.set_sensor(0, 64, 64, 20.0, 20.0, CAMERA)
        # Run briefly first, as the microwave case does: with no shader cache, lavapipe compiles
        # a pipeline in one driver call that no submission can cut short (10-20 s on 2 loaded cores).
        LONG_RUNS[run](vk, 1)
        long_run = lambda: LONG_RUNS[run](vk)
    refusals, sent, running = [], [], threading.Event()
    timer = threading.Timer(1.0, refuse_then_interrupt, (vk.build, running, refusals, sent))
    ticks, stopped = interrupted_while_ticking(long_run, timer, running)
    assert refusals == [GUARD.format("build")]
    interrupted = sent[1]
    assert stopped - interrupted < 3.0  # within about a second, with room for a loaded machine
    assert sum(t < interrupted for t in ticks) > 20  # the other thread ran about every 10 ms
    # Nothing is left held: the scene changes and runs again.
    vk.build()
    assert vk.trace_closest(np.array([[0.5, 0.5, 5]], F32), np.array([[0, 0, -1]], F32))["hit"].all()


# ---------------------------------------------------------------------------------------------
# A microwave path trapped between two facing soils ends once its weight cannot matter.

TRAPPED = textwrap.dedent("""
    import os, sys, numpy as np, dorv_gpu as dorv
    F32 = np.float32
    context = dorv.VulkanContext(0)
    scene = dorv.VulkanSceneManager(context, os.path.join(os.path.dirname(dorv.__file__), "trace.spv"))
    quad = np.array([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]], F32)
    triangles = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    for z in (0.0, 1.0):
        scene.add_instance(scene.add_mesh(quad, np.zeros((0, 3), F32), triangles, 0), 0.0, 0.0, z)
    scene.build()
    emission, reflectivity = 100.0, 0.5
    row = [emission, emission, reflectivity, reflectivity]
    empty = np.zeros(0, F32)
    out = scene.run_microwave_wavefront(
        False, 2**31 - 1, 0.0, 0.0, 1, 0, 0, 2, np.array([[0.1, 0.2, 0.5, 0]], F32),
        np.array([[0, 0, -1, 0]], F32), np.zeros(1, np.int32), np.array(row * 2, F32), np.zeros(8, F32),
        np.full(4, reflectivity, F32), empty, empty, empty, empty, np.zeros(4, F32), np.zeros(0, np.uint32), empty,
        empty, empty)
    print(repr(out[0].tolist()))
""")


def test_a_microwave_path_trapped_between_two_soils_ends_as_its_weight_vanishes(dorv, vulkan_context):
    # In a subprocess: before paths ended this way the run took max_depth bounces (minutes).
    done = subprocess.run([sys.executable, "-c", TRAPPED], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                              [os.path.dirname(dorv.__file__), os.environ.get("PYTHONPATH", "")])))
    assert done.returncode == 0, done.stderr
    th, tv, wh, wv = eval(done.stdout.strip().splitlines()[-1])
    # Emission e at every bounce, weighted by r^k: e / (1 - r); the weight left is below 2^-24.
    np.testing.assert_allclose([th, tv], [200.0, 200.0], rtol=1e-6)
    assert 0.0 <= wh < 2**-24 and 0.0 <= wv < 2**-24


# ---------------------------------------------------------------------------------------------
# Wrong-shape arrays are refused before they are copied.

def broadcast_rows(rows, columns):
    """A float64 view of `rows` rows of one row of zeros; `columns` an int, or the shape of a row."""
    row = (columns,) if isinstance(columns, int) else columns
    return np.broadcast_to(np.zeros(row), (rows,) + row)


SHAPE_CASES = {
    "trace_closest origins": (lambda s, a: s.trace_closest(a, a), 12,
                              "origins and directions must have matching shape (N, 3)"),
    "add_mesh vertices": (lambda s, a: s.add_mesh(a, a, QUAD_TRIANGLES, 0), 4,
                          "vertices, normals, and indices must have shape (N, 3)"),
    "add_instances_xform transforms": (lambda s, a: s.add_instances_xform(0, a), 13,
                                       "transforms must have shape (N, 12)"),
    "simulate_forward_radiation layer_heights": (
        lambda s, a: s.simulate_forward_radiation(1, 1, a, 100, 1), 2, "layer_heights must be 1D"),
    "run_microwave_wavefront origins": (
        lambda s, a: s.run_microwave_wavefront(False, 4, 0.0, 0.0, 0, 0, 0, 2, a, a, np.zeros(0, I32),
                                               *[np.zeros(0, F32)] * 8, np.zeros(0, np.uint32),
                                               *[np.zeros(0, F32)] * 3), 5,
        "origins and directions must have shape (N, 4)"),
    "run_energy_balance_multiband_gpu sky_directional_table": (
        lambda s, a: s.run_energy_balance_multiband_gpu(1, 4, np.ones(1, F32), np.ones(1, F32), 0.0, 0.0, 1.0, True,
                                                        sky_directional_table=a), (16, 32),
        "sky_directional_table must have shape [n_bands, 16, 32]"),
}


CPU_SHAPE_CASES = {
    "CPU trace_closest origins": SHAPE_CASES["trace_closest origins"],
    "CPU add_mesh vertices": SHAPE_CASES["add_mesh vertices"],
    "CPU add_instances_xform transforms": (lambda s, a: s.add_instances_xform(0, a), 13,
                                           "add_instances_xform: expected (N, 12) float32 array"),
}


@pytest.mark.parametrize("case", list(SHAPE_CASES) + list(CPU_SHAPE_CASES))
def test_wrong_shapes_are_refused_before_any_copy(dorv, vk, case):
    call, columns, message = {**SHAPE_CASES, **CPU_SHAPE_CASES}[case]
    scene = plane(dorv.EmbreeSceneManager() if case.startswith("CPU") else vk, dorv)
    view = broadcast_rows(2**23 if isinstance(columns, int) else 2**14, columns)  # 32 MiB and more as float32
    tracemalloc.start()
    try:
        with pytest.raises((ValueError, RuntimeError), match=f"^{re_escape(message)}$"):  # each its own type
            call(scene, view)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**20
