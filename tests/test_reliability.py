"""Reliability across the bindings: requests larger than the machine, objects whose __init__
never completed, arrays changed while a run reads them, exit while a query runs, and imports
in a subinterpreter."""
import re
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

F32 = np.float32
NO_NORMALS = np.zeros((0, 3), F32)
SIZE = r"\d+(\.\d+)? [KMGTPE]iB"


def plane_scene(dorv):
    """A unit Lambertian square (reflectance 0.5) filling a periodic tile, the sun at the zenith."""
    scene = dorv.EmbreeSceneManager()
    mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], F32), NO_NORMALS,
                          np.array([[0, 1, 2], [1, 3, 2]], np.int32), 0)
    scene.add_instance(mesh)
    scene.upload_spectral_params(np.array([0.5, 1.0], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.set_repetitive(1, 1.0, 1.0)
    scene.build()
    return scene


@pytest.fixture(scope="module")
def plane(dorv):
    return plane_scene(dorv)


# ---------------------------------------------------------------------------------------------
# Requests larger than the machine's memory are refused before anything is allocated.

HUGE = 2147483647
# Views of one float: copies would need 4 TiB and 3 TiB.
BROADCAST = np.broadcast_to(F32(1.0), (2**40,))
BROADCAST_ROWS = np.broadcast_to(F32(1.0), (2**38, 3))
PULSES = np.tile(np.array([0.5, 0.5, 5.0], F32), 1000), np.tile(np.array([0.0, 0.0, -1.0], F32), 1000)

TOO_LARGE = [
    (lambda d, s: d.simulate_flux_cpu(s, HUGE, 1, 1, 1), f"for a {HUGE} x 1 x 1 flux grid \\(nx x ny x num_bands\\)"),
    (lambda d, s: d.simulate_flux_cpu(s, 1, HUGE, 1, 1, decompose=True), f"for a 1 x {HUGE} x 1 flux grid"),
    (lambda d, s: d.simulate_forward_cpu(s, HUGE, 1, [0.0, 1.0], 1),
     f"for a {HUGE} x 1 x 1 x 1 absorption grid \\(nx x ny x layers x num_bands\\)"),
    (lambda d, s: d.simulate_forward_cpu(s, 1, 1, BROADCAST, 1),
     "for a copy of layer_heights \\(1099511627776 elements\\)"),
    # Only the directions a count asks for are copied.
    (lambda d, s: d.simulate_forward_cpu(s, 1, 1, [0.0, 1.0], 1, brf_directions=BROADCAST, num_brf_dirs=HUGE),
     "for a copy of brf_directions \\(6442450941 elements\\)"),
    (lambda d, s: s.add_mesh(BROADCAST_ROWS, NO_NORMALS, np.array([[0, 1, 2]], np.int32)),
     "for a copy of vertices \\(274877906944 rows of 3, 824633720832 elements\\)"),
    (lambda d, s: s.upload_spectral_params(BROADCAST), "for a copy of the spectral parameters"),
    (lambda d, s: d.simulate_lidar_cpu(s, *PULSES, 1000, range_resolution=0.15, max_range=3e8),
     "for LiDAR waveform of 1000 pulses x \\d{10} bins x 1 wavelengths"),
    (lambda d, s: d.make_ground_plane(1000.0, 1000.0, 0, 0.05),
     "for a ground plane of 40000 x 40000 cells \\(2 \\* half_w / max_tri_edge x 2 \\* half_h / max_tri_edge\\)"),
    (lambda d, s: d.make_cylinder(1.0, 1.0, 2**30 - 2), "for a cylinder of 1073741822 segments"),
]


@pytest.mark.parametrize("call, what", TOO_LARGE)
def test_requests_beyond_the_machine_raise_memory_error_naming_them(dorv, call, what):
    scene = plane_scene(dorv)
    with pytest.raises(MemoryError) as error:
        call(dorv, scene)
    assert re.fullmatch(f"cannot allocate {SIZE} {what}.*, more than the machine's {SIZE} of memory",
                        str(error.value)), str(error.value)
    # Nothing was changed: the scene still runs.
    assert dorv.simulate_flux_cpu(scene, 1, 1, 100, 1)["downwelling"].shape == (1, 1, 1)


def test_a_camera_image_beyond_the_machine_raises_memory_error(dorv, plane):
    scene = plane_scene(dorv)
    scene.set_sensor(0, 200000, 100000, 1.0, 1.0, np.eye(4, dtype=F32).ravel())
    with pytest.raises(MemoryError, match=f"^cannot allocate {SIZE} for a 100000 x 200000 x 1 image "):
        dorv.simulate_cpu(scene, 1)


# ---------------------------------------------------------------------------------------------
# Objects whose __init__ never completed, and a second __init__.

def public_methods(cls):
    return [name for name in vars(cls) if not name.startswith("_")]


# Run in a child: a bound class that does not refuse them reads unconstructed memory.
UNMADE_OBJECTS = """
    import sys
    import dorv_gpu

    cls = getattr(dorv_gpu, sys.argv[1])
    for name in [name for name in vars(cls) if not name.startswith("_")]:
        try:
            getattr(cls.__new__(cls), name)()
        except TypeError as error:
            expected = f"{cls.__name__}.{name}() called on an object whose __init__ never completed"
            if str(error) != expected:
                print(f"{name}: {error}")
        else:
            print(f"{name}: no TypeError")
"""


def bound_classes():
    import dorv_gpu
    return [name for name, value in vars(dorv_gpu).items() if isinstance(value, type)]


@pytest.mark.parametrize("name", bound_classes())
def test_every_bound_class_refuses_objects_never_initialised(name):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(UNMADE_OBJECTS), name], capture_output=True,
                          text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, ""), (
        f"{name}: apply refuse_incomplete_objects (module/construction_guard.h)\n{done.stdout}{done.stderr[-2000:]}")


def test_methods_of_an_object_never_initialised_raise_type_error(dorv):
    cls = dorv.EmbreeSceneManager
    unmade = cls.__new__(cls)
    for name in public_methods(cls):
        with pytest.raises(TypeError, match=f"^EmbreeSceneManager.{name}\\(\\) called on an object whose "
                                            "__init__ never completed$"):
            getattr(unmade, name)()
    # Functions that take the object refuse it too, by position or by keyword.
    with pytest.raises(TypeError, match=r"^simulate_cpu\(\): argument 1 \(EmbreeSceneManager\) is an object whose"):
        dorv.simulate_cpu(unmade)
    with pytest.raises(TypeError, match=r"^simulate_flux_cpu\(\): argument 'scene' \(EmbreeSceneManager\)"):
        dorv.simulate_flux_cpu(scene=unmade, nx=1, ny=1, num_photons=1, num_bands=1)
    # The object can still be made, once.
    unmade.__init__()
    assert unmade.is_built() is False and unmade.num_instances() == 0
    with pytest.raises(TypeError, match=r"^EmbreeSceneManager.__init__\(\) called on an object that is already"):
        unmade.__init__()


def test_a_second_init_leaves_the_scene_as_it_was(dorv):
    scene = plane_scene(dorv)
    with pytest.raises(TypeError, match="already initialised"):
        scene.__init__()
    assert scene.is_built() and scene.num_instances() == 1
    # Wrong arguments still get pybind11's own message, and a foreign self is refused.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        scene.add_instance("not an id")
    with pytest.raises(TypeError):
        dorv.EmbreeSceneManager.is_built(object())


# ---------------------------------------------------------------------------------------------
# Arrays the workers read are copied before they start.

def test_a_progress_callback_cannot_change_the_view_directions_of_a_run(dorv, plane):
    # Progress comes about once a second and at the end, so the directions are also rewritten by
    # another thread while the workers run (the run releases the interpreter lock).
    def forward(changing=False):
        directions = np.array([0.0, 0.0, 1.0], F32)
        times = {}

        def look_below_the_horizon(*_):
            directions[:] = [0.0, 0.0, -1.0]
            times.setdefault("written", time.perf_counter())

        def report(*_):
            times["last report"] = time.perf_counter()
            if changing:
                look_below_the_horizon()

        writer = threading.Timer(0.01, look_below_the_horizon)
        if changing:
            writer.start()
        r = dorv.simulate_forward_cpu(plane, 1, 1, [-1.0, 1.0], 2_000_000, brf_directions=directions,
                                      num_brf_dirs=1, progress=report)
        if changing:
            writer.join()
        return r["brf"], times

    unchanged, _ = forward()
    changed, times = forward(changing=True)
    assert times["written"] < times["last report"]  # while the workers ran
    np.testing.assert_allclose(changed, unchanged, rtol=1e-5)
    # The plane sends 0.5/pi of the sun's unit power straight up.
    np.testing.assert_allclose(unchanged, [[0.5 / np.pi]], rtol=1e-5)


# ---------------------------------------------------------------------------------------------
# Exit while a query runs, and imports in a subinterpreter: each in a child process.

# A sanitizer's report in a child. One met while the interpreter exits may not change the
# child's exit code (the exit can win the race with the report's abort), so its text is looked for.
SANITIZER_REPORT = re.compile(r"runtime error:|ERROR: \w+Sanitizer|WARNING: ThreadSanitizer")


def run_child(code, timeout=120):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    report = SANITIZER_REPORT.search(done.stderr)
    assert report is None, done.stderr[max(report.start() - 500, 0):report.start() + 3000]
    return done


EXIT_DURING_QUERY = """
    import threading
    import numpy as np
    import dorv_gpu

    F32 = np.float32
    scene = dorv_gpu.EmbreeSceneManager()
    mesh = scene.add_mesh(np.array([[-1, -1, 0], [1, -1, 0], [0, 1, 0]], F32), np.zeros((0, 3), F32),
                          np.array([[0, 1, 2]], np.int32))
    scene.add_instance(mesh)
    scene.build()
    origins = np.tile(np.array([[0, 0, 5]], F32), (200_000, 1))
    directions = np.tile(np.array([[0, 0, -1]], F32), (200_000, 1))
    started = threading.Event()

    def query_forever():
        while True:
            scene.trace_closest(origins, directions)
            started.set()

    for _ in range(4):
        threading.Thread(target=query_forever, daemon=True).start()
    started.wait()
    print("exiting")
"""


# One Lambertian triangle under the sun, in a child.
CHILD_PLANE = """
    import sys
    import threading
    import numpy as np
    import dorv_gpu

    F32 = np.float32
    scene = dorv_gpu.EmbreeSceneManager()
    mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], F32), np.zeros((0, 3), F32),
                          np.array([[0, 1, 2]], np.int32))
    scene.add_instance(mesh)
    scene.upload_spectral_params(np.array([0.5, 1.0], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.build()
"""


# Runs that report progress and print their console lines through sys.stdout take the lock
# back while the interpreter exits.
EXIT_DURING_REPORTING_RUN = CHILD_PLANE + """
    started = threading.Event()

    def run_forever():
        while True:
            dorv_gpu.simulate_flux_cpu(scene, 4, 4, 200_000, 1, progress=lambda *_: started.set())

    for _ in range(4):
        threading.Thread(target=run_forever, daemon=True).start()
    started.wait()
    # One write: print() writes the line and its end apart, and a run line may come between.
    sys.stdout.write("exiting\\n")
"""


RUN_LINE = r"(Forward flux \(CPU\): .*\n)"


@pytest.mark.parametrize("code, output", [(EXIT_DURING_QUERY, "exiting\n"),
                                          (EXIT_DURING_REPORTING_RUN, f"{RUN_LINE}+exiting\n{RUN_LINE}*")],
                         ids=["query", "reporting_run"])
def test_exit_while_daemon_threads_run(dorv, code, output):
    # The faults this guards against need an unlucky interleaving: children run side by side,
    # each loading the machine for the others, so that more of them meet one.
    with ThreadPoolExecutor(4) as pool:
        for done in pool.map(lambda _: run_child(code), range(12)):
            assert done.returncode == 0 and re.fullmatch(output, done.stdout), done.stderr[-2000:]


# A stream whose write hands sys.stdout back, letting go of the last reference to itself.
STREAM_LET_GO_IN_WRITE = CHILD_PLANE + """
    class OneLine:
        def write(self, text):
            sys.stdout = sys.__stdout__
            return len(text)

        def flush(self):
            pass

    for _ in range(20):
        sys.stdout = OneLine()
        dorv_gpu.simulate_flux_cpu(scene, 4, 4, 100, 1)
    sys.stdout.write("done\\n")
"""


# atexit hooks run by hand end no thread: a run on another thread still reports and prints.
ATEXIT_HOOKS_RUN_BY_HAND = CHILD_PLANE + """
    import atexit

    atexit._run_exitfuncs()
    thread = threading.Thread(target=dorv_gpu.simulate_flux_cpu, args=(scene, 4, 4, 1000, 1),
                              kwargs={"progress": lambda *_: None}, daemon=True)
    thread.start()
    thread.join(30)
    sys.stdout.write("parked\\n" if thread.is_alive() else "done\\n")
"""


@pytest.mark.parametrize("code, output", [(STREAM_LET_GO_IN_WRITE, "done\n"),
                                          (ATEXIT_HOOKS_RUN_BY_HAND, f"{RUN_LINE}done\n")],
                         ids=["stream_let_go_in_write", "atexit_hooks_run_by_hand"])
def test_runs_outlast_the_python_code_around_them(dorv, code, output):
    done = run_child(code)
    assert done.returncode == 0 and re.fullmatch(output, done.stdout), (done.stdout, done.stderr[-2000:])


SUBINTERPRETER = """
    import _xxsubinterpreters as interpreters

    def import_in_subinterpreter():
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import dorv_gpu")
        except interpreters.RunFailedError as error:
            print(error)
        finally:
            interpreters.destroy(interpreter)

    import_in_subinterpreter()
    import dorv_gpu
    import_in_subinterpreter()
    print(dorv_gpu.EmbreeSceneManager().num_instances())
"""


def test_import_in_a_subinterpreter_is_refused_without_hanging(dorv):
    done = run_child(SUBINTERPRETER, timeout=60)
    refusal = ("<class 'ImportError'>: dorv_gpu supports only the main interpreter; "
               "it cannot be imported in a subinterpreter")
    assert (done.returncode, done.stdout.splitlines()) == (0, [refusal, refusal, "0"]), done.stderr[-2000:]
