"""What the scene-manager tests of every backend build on: a unit quad, transforms, ray batches,
the backends' test parameters and the parameters of a binding's signature line."""
import os
import signal
import threading
import time

import numpy as np
import pytest

F32 = np.float32
NO_NORMALS = np.zeros((0, 3), F32)
MISS_T = float(F32(1e30))
# Unit square in the z = 0 plane, facing +z. Triangle 0 covers y <= x, triangle 1 y >= x.
QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F32)
QUAD_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
T = len(QUAD_TRIANGLES)
HIT_KEYS = ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
            "geometric_normal", "material_id"]

# Embree and lavapipe trace in float32 with the host CPU's vector kernels, whose roundings differ
# in the last bits between CPUs (SSE, AVX2, AVX-512): a hit 5 m straight below reads 5.0 with
# Embree's AVX-512 kernels and 4.9999995, one float32 step less, with its SSE to AVX2 ones. A traced
# float (a hit distance or position, a pixel or tally that follows from one) is compared within
# TRACE_STEPS float32 steps of its expected value: four, as GoogleTest's EXPECT_FLOAT_EQ allows,
# leave a margin over the one step seen for rays less plain than straight down.
TRACE_STEPS = 4


def assert_traced(actual, expected, steps=TRACE_STEPS, err_msg=""):
    """Every element of `actual` within `steps` float32 steps of `expected` (broadcast), the step
    being np.spacing of the expected float32 value."""
    actual = np.asarray(actual, np.float64)
    expected = np.broadcast_to(np.asarray(expected, F32), actual.shape)
    bound = steps * np.spacing(np.abs(expected)).astype(np.float64)
    off = ~(np.abs(actual - expected) <= bound)
    where = f"{err_msg}: " if err_msg else ""
    assert not off.any(), (f"{where}traced {actual[off].tolist()} where {expected[off].tolist()} was expected, "
                           f"beyond {steps} float32 steps of it")


# The scene managers Python can build on any machine. The OptiX one needs an NVIDIA driver; its
# bindings run on the stand-in, from C++ (tests/cpp/test_optix_bindings.cpp).
SCENE_BACKENDS = ["cpu", "vulkan"]


def backend_param(backend, *values, **kwargs):
    """A test parameter for one backend; the Vulkan one carries the vulkan marker, so that
    DORV_REQUIRE_VULKAN=1 fails it rather than let it skip."""
    return pytest.param(backend, *values, marks=pytest.mark.vulkan if backend == "vulkan" else (), **kwargs)


def xform(linear=np.eye(3), translation=(0, 0, 0)):
    return np.hstack([np.asarray(linear, F32), np.asarray(translation, F32).reshape(3, 1)]).reshape(12)


def rotation_x(degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def trace(scene, origins, directions, **kwargs):
    return scene.trace_closest(np.asarray(origins, F32).reshape(-1, 3), np.asarray(directions, F32).reshape(-1, 3),
                               **kwargs)


def signature_parameters(function):
    """(name, annotation, default or "") of each parameter in the first signature line of a
    pybind11 docstring, self included."""
    signature = function.__doc__.split(") -> ")[0].split("(", 1)[1]
    found, depth, start = [], 0, 0
    for i, char in enumerate(signature + ","):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth == 0:
            name, _, rest = signature[start:i].strip().partition(": ")
            annotation, _, default = rest.partition(" = ")
            found.append((name, annotation, default))
            start = i + 1
    return found


# A comb of upright teeth along x in [0, 20) m, 1 to 2 m under a ground at z = 0: a level ray
# along it crosses every tooth's box and meets no tooth, so tracing it takes long, while no
# photon, camera ray or pulse from above the ground reaches it.
COMB_TEETH = 2000


def add_comb(scene):
    tooth = scene.add_mesh(np.array([[0, 0, -2], [0, 1, -2], [0, 0, -1]], F32), np.array([[1, 0, 0]] * 3, F32),
                           np.array([[0, 1, 2]], np.int32), 0)
    teeth = np.tile(xform(), (COMB_TEETH, 1))
    teeth[:, 3] = np.arange(COMB_TEETH) * (20.0 / COMB_TEETH)
    scene.add_instances_xform(tooth, teeth)


def comb_rays(count):
    """count level rays along the comb, each missing every tooth: (origins, directions)."""
    return (np.tile(np.array([[-1, 0.9, -1.1]], F32), (count, 1)), np.tile(np.array([[1, 0, 0]], F32), (count, 1)))


def refuse_then_interrupt(change, running, refusals, sent, settle=0.0):
    """For a timer thread while the main thread runs: change() until the run's hold refuses it (a
    loaded machine may start the run late, and until the run holds its scene the change goes
    through), then, `settle` seconds on, Ctrl-C, if the run is still running: one that ended by
    itself fails its test without an interrupt escaping it. The refusals' texts go to `refusals`,
    the times refused and interrupted to `sent`."""
    deadline = time.monotonic() + 10
    while not refusals and time.monotonic() < deadline:
        try:
            change()
            time.sleep(0.02)
        except RuntimeError as error:
            refusals.append(str(error))
    refused = time.monotonic()
    time.sleep(settle)
    sent.extend([refused, time.monotonic()])
    if running.is_set():
        os.kill(os.getpid(), signal.SIGINT)


def interrupted_while_ticking(run, timer, running=None):
    """run() on this thread until the Ctrl-C that `timer` (a threading.Timer, not yet started) sends
    ends it with KeyboardInterrupt, while another Python thread ticks about every 10 ms; `running`,
    when given, is set while run() runs. Returns the ticks' times and the time run() ended."""
    ticks, stop = [], threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    if running is not None:
        running.set()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                run()
            finally:
                if running is not None:
                    running.clear()
        return ticks, time.monotonic()
    finally:
        timer.cancel()
        timer.join()
        stop.set()
        ticker.join()
