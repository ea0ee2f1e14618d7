"""CPU runs release the interpreter lock: Ctrl-C stops them soon, other Python threads run
meanwhile, a failing progress callback ends them with its own exception, and the scene a run
(every run, trace_closest too) uses cannot be changed until it ends."""
import contextlib
import io
import os
import signal
import threading
import time

import numpy as np
import pytest

from scene_helpers import add_comb, comb_rays, interrupted_while_ticking, refuse_then_interrupt

F32 = np.float32
UP = np.array([[0, 0, 1]] * 4, F32)
QUAD_TRIANGLES = np.array([[0, 1, 2], [1, 3, 2]], np.int32)
CAMERA = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1], F32)  # 10 m up, looking down
GUARD = "build: cannot change the scene while it is being traced (a trace_closest call or a simulation is running on it)"


@pytest.fixture
def canopy(dorv):
    """Small tilted leaves over a 20 m ground of reflectance 0.5, sun straight above: paths of
    several bounces."""
    scene = dorv.EmbreeSceneManager()
    scene.set_num_bands(1)
    ground = np.array([[0, 0, 0], [20, 0, 0], [0, 20, 0], [20, 20, 0]], F32)
    scene.add_instance(scene.add_mesh(ground, UP, QUAD_TRIANGLES, 0))
    leaf = np.array([[0, 0, 0], [0.3, 0, 0.1], [0, 0.3, 0.1], [0.3, 0.3, 0.2]], F32)
    mesh = scene.add_mesh(leaf, UP, QUAD_TRIANGLES, 0)
    for x, y, z in np.random.default_rng(5).uniform([0, 0, 0.5], [20, 20, 3], (400, 3)):
        scene.add_instance(mesh, float(x), float(y), float(z))
    scene.upload_spectral_params(np.array([0.5, 1.0], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.set_repetitive(50, 20.0, 20.0)
    scene.set_sensor(0, 64, 64, 20.0, 20.0, CAMERA)
    add_comb(scene)  # out of the runs' sight, for a long trace_closest
    scene.build()
    return scene


def pulses(count):
    origins = np.tile(np.array([10, 10, 8], F32), count)
    return origins, np.tile(np.array([0, 0, -1], F32), count)


# Each far longer than a test may take, unless stopped.
LONG_RUNS = {
    "simulate_cpu": lambda d, s, **kw: d.simulate_cpu(s, spp=2**30, **kw),
    "simulate_forward_cpu": lambda d, s, **kw: d.simulate_forward_cpu(s, 8, 8, [0.0, 4.0], 10**12, 1, **kw),
    "simulate_flux_cpu": lambda d, s, **kw: d.simulate_flux_cpu(s, 8, 8, 10**12, 1, rr_depth=50, **kw),
    # 900 beam rays a pulse; ten range bins keep the waveform small.
    "simulate_lidar_cpu": lambda d, s: d.simulate_lidar_cpu(s, *pulses(2**20), 2**20, beam_half_angle_rad=0.05,
                                                            beam_samples_per_dim=30, range_resolution=1.0,
                                                            max_range=10.0),
    "trace_closest": lambda d, s: s.trace_closest(*comb_rays(2**20)),
}
WITH_PROGRESS = [name for name in LONG_RUNS if name not in ("simulate_lidar_cpu", "trace_closest")]


class Enough(Exception):
    pass


@pytest.mark.realtime
@pytest.mark.parametrize("run", LONG_RUNS)
def test_ctrl_c_stops_a_run_soon_while_other_threads_run_and_cannot_change_its_scene(dorv, canopy, run):
    refusals, sent, running = [], [], threading.Event()
    # 0.3 s between the refusal and Ctrl-C: the run goes on holding the scene, the ticker runs meanwhile.
    timer = threading.Timer(0.2, refuse_then_interrupt, (canopy.build, running, refusals, sent, 0.3))
    ticks, stopped = interrupted_while_ticking(lambda: LONG_RUNS[run](dorv, canopy), timer, running)
    assert refusals == [GUARD]
    refused, interrupted = sent
    assert stopped - interrupted < 2.0  # within about a second, with room for a loaded machine
    # The other thread ran while the run held the scene: about 30 ticks, a few on a loaded machine.
    assert sum(refused < t < interrupted for t in ticks) > 5
    # Nothing is left held: the scene changes and runs again.
    canopy.build()
    assert canopy.trace_closest(np.array([[10.5, 10.5, 9]], F32), np.array([[0, 0, -1]], F32))["hit"].all()
    assert dorv.simulate_flux_cpu(canopy, 1, 1, 1000, 1)["downwelling"].sum() > 0


@pytest.mark.parametrize("run", WITH_PROGRESS)
def test_a_progress_callback_that_raises_ends_the_run_with_its_own_exception(dorv, canopy, run):
    error = LookupError("stop here")
    calls = []

    def progress(*args):
        calls.append(args)
        raise error

    with pytest.raises(LookupError) as raised:
        LONG_RUNS[run](dorv, canopy, progress=progress)
    assert raised.value is error and len(calls) == 1


@pytest.mark.realtime
@pytest.mark.parametrize("run", WITH_PROGRESS)
def test_a_long_run_reports_about_once_a_second_on_the_calling_thread(dorv, canopy, run):
    calls = []

    def progress(*args):
        calls.append((threading.get_ident(), *args))
        if len(calls) == 2:
            raise Enough

    with pytest.raises(Enough):
        LONG_RUNS[run](dorv, canopy, progress=progress)
    (caller1, done1, total1, ms1), (caller2, done2, total2, ms2) = calls
    assert caller1 == caller2 == threading.get_ident()
    assert 0 < done1 < done2 < total1 == total2 and type(done1) is int and type(total1) is int
    assert ms2 - ms1 > 500.0  # a second apart, as the clock allows


@pytest.mark.realtime
def test_ctrl_c_that_meets_a_console_line_still_stops_the_run(dorv, canopy):
    class InterruptingStream(io.StringIO):
        def write(self, text):
            os.kill(os.getpid(), signal.SIGINT)  # raised here, inside the stream's write
            return super().write(text)

    backstop = threading.Timer(5.0, os.kill, (os.getpid(), signal.SIGINT))
    backstop.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt), contextlib.redirect_stdout(InterruptingStream()):
            LONG_RUNS["simulate_forward_cpu"](dorv, canopy)
    finally:
        backstop.cancel()
        backstop.join()
    assert time.monotonic() - started < 4.0  # stopped by the first signal, not the backstop


@pytest.mark.parametrize("run", WITH_PROGRESS)
def test_build_from_a_progress_callback_or_another_thread_is_refused(dorv, canopy, run):
    refusals = []

    def build():
        try:
            canopy.build()
        except RuntimeError as error:
            refusals.append(str(error))

    def progress(*_):
        build()
        thread = threading.Thread(target=build)
        thread.start()
        thread.join()
        raise Enough  # one report is enough

    with pytest.raises(Enough):
        LONG_RUNS[run](dorv, canopy, progress=progress)
    assert refusals == [GUARD, GUARD]
    canopy.build()  # free again once the run has ended
