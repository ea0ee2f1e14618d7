"""Benchmark runner: one line per case with its throughput and its ratio to a reference
measured in the same run on the same scene. Run by hand, never by the tests:

    .venv/bin/python benchmarks/run.py [--repeats N] [--rays N]
"""
import argparse
import contextlib
import copy
import ctypes
import dataclasses
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import warnings

# Idle BLAS threads spin for a while after numpy's linear algebra and take cores from the work
# being timed (lavapipe runs its dispatches on worker threads): one BLAS thread is enough here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))

from canopy import make_canopy, make_clump_field, make_forest, make_leaf_canopy  # noqa: E402

BUILD_DIR = ROOT / "build" / "py"


def build_tool(target):
    """Builds a helper executable in the module's own build tree (made by scripts/setup.sh)."""
    cmake = ROOT / ".venv" / "bin" / "cmake"
    subprocess.run([str(cmake if cmake.exists() else "cmake"), "--build", str(BUILD_DIR), "--target", target],
                   check=True, stdout=subprocess.DEVNULL)
    return BUILD_DIR / "benchmarks" / target


class EmbreeRawRate:
    """Bare rtcIntersect1 and rtcOccluded1 on every CPU, on the same scene and rays, in a helper
    process: closest-hit rays per second, thread count, the hit count as a check on the scene,
    and occlusion rays per second, medians over the helper's repeats."""

    def __init__(self, canopy, scratch):
        self.tool = build_tool("embree_raw_rate")
        self.scene_file = pathlib.Path(scratch) / "canopy.bin"
        canopy.write(self.scene_file)

    def measure(self, repeats):
        output = subprocess.run([str(self.tool), str(self.scene_file), str(repeats)], check=True,
                                capture_output=True, text=True).stdout.split()
        return float(output[0]), int(output[1]), int(output[2]), float(output[3])


def median_rate(work, count, repeats):
    rates = []
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        rates.append(count / (time.perf_counter() - start))
    return statistics.median(rates)


def report(case, rate, unit, reference, reference_name, ratio=None):
    ratio = rate / reference if ratio is None else ratio
    print(f"{case}: {rate / 1e6:.2f} M{unit}/s, {ratio:.2f} x {reference_name} "
          f"({reference / 1e6:.2f} M{unit}/s)", flush=True)


def case_trace_closest(dorv, canopy, raw, repeats, rounds=5):
    """The module's trace_closest against bare rtcIntersect1 on the same rays, the two measured
    alternately; the ratio is the median of the rounds' ratios."""
    scene = dorv.EmbreeSceneManager()
    canopy.load_into(scene)
    hits = int(scene.trace_closest(canopy.origins, canopy.directions)["hit"].sum())
    rates, references, ratios = [], [], []
    for _ in range(rounds):
        raw_rate, threads, raw_hits, _ = raw.measure(repeats)
        if raw_hits != hits:
            raise RuntimeError(f"reference traced another scene: {raw_hits} hits against {hits}")
        rates.append(median_rate(lambda: scene.trace_closest(canopy.origins, canopy.directions),
                                 len(canopy.origins), repeats))
        references.append(raw_rate)
        ratios.append(rates[-1] / raw_rate)
    report(f"trace_closest, canopy of {canopy.primitives} triangles, {len(canopy.origins)} rays",
           statistics.median(rates), "rays", statistics.median(references),
           f"Embree raw rtcIntersect1 ({threads} threads; target at least 0.90; median of {rounds} alternating rounds)",
           statistics.median(ratios))


def case_camera_image(dorv, canopy, raw, repeats, width=256, spp=16, max_depth=4):
    """render_backward on the canopy (orthographic, 4 bands) against bare single-ray Embree on the
    render's own rays: every closest-hit and sun query of the render, logged from an untimed run
    and traced one rtcIntersect1 or rtcOccluded1 call each, in the render's order (work item by
    work item) over the same workers, alternating with the render round by round (medians).
    Also the speed-up from one thread to all."""
    tool = build_tool("camera_render_rate")
    output = subprocess.run([str(tool), str(raw.scene_file), str(width), str(spp), str(max_depth),
                             str(max(repeats, 5))], check=True, capture_output=True, text=True).stdout.split()
    closest, shadow = int(output[0]), int(output[1])
    render, bare, ratio, speedup = map(float, output[2:6])
    threads = int(output[6])
    case = f"camera image {width}x{width}, 4 bands, {spp} spp, depth {max_depth}, canopy of {canopy.primitives} triangles"
    rays = closest + shadow
    report(case, rays / render, " rays", rays / bare,
           f"bare single-ray Embree on the render's own {closest} closest-hit and {shadow} sun rays in its order "
           f"({threads} threads; target at least 1.00; median of {max(repeats, 5)} alternating rounds)", ratio)
    print(f"{case}: speed-up from 1 to {threads} threads {speedup:.2f}, {speedup / threads:.2f} x thread count",
          flush=True)


def case_forward_photons(dorv, canopy, raw, repeats, photons=500_000):
    """render_forward on the canopy (periodic tile, 4 bands, 30 x 30 x 10 grid, nadir
    reflectance): photons per second from one thread to all, against the one-thread rate, and
    the cost of the per-leaf tally against the same run without it. Every configuration runs
    once per round, interleaved; medians over the rounds."""
    tool = build_tool("photon_forward_rate")
    output = subprocess.run([str(tool), str(raw.scene_file), str(photons), str(repeats)], check=True,
                            capture_output=True, text=True).stdout.splitlines()
    seconds = {}
    for line in output:
        if line.startswith("rate "):
            threads, per_leaf, median, triangles = line.split()[1:]
            seconds[int(threads), per_leaf == "1"] = float(median)
    case = f"forward photons, canopy of {triangles} triangles"
    for (threads, per_leaf), median in sorted(seconds.items()):
        tally = "per-leaf on" if per_leaf else "per-leaf off"
        rate, one_thread = photons / median, photons / seconds[1, per_leaf]
        speedup = rate / one_thread
        print(f"{case}, {tally}, {threads} threads: {rate / 1e6:.3f} Mphotons/s, speed-up {speedup:.2f} "
              f"= {speedup / threads:.2f} x thread count", flush=True)
        if per_leaf:
            without = photons / seconds[threads, False]
            print(f"{case}, per-leaf tally cost on {threads} threads: {rate / without:.2f} x the rate without it "
                  f"({(1 - rate / without) * 100:.1f} % slower)", flush=True)


@contextlib.contextmanager
def quiet_stdout():
    """Sends the simulations' own console lines (written by native code) to /dev/null."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
        try:
            yield
        finally:
            os.dup2(saved, 1)
            os.close(saved)


def case_lidar(dorv, canopy, raw, repeats, waveform_pulses=50_000):
    """simulate_lidar_cpu over the canopy with its default beam (81 samples) and bins, the pulses
    being the benchmark's rays. In a helper process, the native run alternates round by round
    with bare Embree tracing the same beam rays (the same directions from the same origins, one
    rtcIntersect1 each, pulse after pulse over the same workers): the ratio is the median of the
    rounds' ratios, with the share of the run spent smoothing and picking returns. The pulses per
    second of the Python call, as a user sees it, are given beside."""
    scene = dorv.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([0.4], np.float32))
    scene.add_material(0, 0)
    canopy.load_into(scene)
    tool = build_tool("lidar_phases")
    rounds = max(repeats, 5)
    for mode, pulses in (("waveform", min(waveform_pulses, len(canopy.origins))), ("direct", len(canopy.origins))):
        origins = np.ascontiguousarray(canopy.origins[:pulses]).reshape(-1)
        directions = np.ascontiguousarray(canopy.directions[:pulses]).reshape(-1)
        with quiet_stdout():
            python_rate = median_rate(lambda: dorv.simulate_lidar_cpu(scene, origins, directions, pulses,
                                                                      direct_mode=mode == "direct"), pulses, repeats)
        output = subprocess.run([str(tool), str(raw.scene_file), str(pulses), str(rounds), mode], check=True,
                                capture_output=True, text=True).stdout.split()
        rate, share, bare, ratio, samples = float(output[0]), float(output[1]), float(output[3]), float(output[4]), \
            int(output[5])
        rays = rate * samples
        print(f"simulate_lidar_cpu {mode} mode, canopy of {canopy.primitives} triangles, {pulses} pulses x "
              f"{samples} beam samples: {rate / 1e3:.1f} k pulses/s = {rays / 1e6:.2f} M rays/s, {ratio:.2f} x bare "
              f"single-ray Embree on the same beam rays ({bare / 1e6:.2f} M rays/s; "
              + ("target at least 1.00; " if mode == "waveform" else "")
              + f"median of {rounds} alternating rounds); "
              + (f"post-processing {100 * share:.1f}% of the run; " if mode == "waveform" else "")
              + f"from Python {python_rate / 1e3:.1f} k pulses/s", flush=True)


def case_progress_callback(dorv, canopy, raw, repeats, passes=100_000):
    """simulate_cpu of a 3 x 3 image of a sunlit plane at many passes with a progress callback,
    against the same render without one plus the callback's own calls (as many plain calls of
    the same Python function as the render made); alternating, medians over the rounds."""
    f32 = np.float32
    scene = dorv.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 1000.0, 100.0], f32))
    scene.add_material(0, 0)
    plane = np.array([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]], f32)
    scene.add_mesh(plane, np.zeros((0, 3), f32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0)
    scene.add_instance(0)
    scene.set_emitter(0, np.array([0.3, 0.2, 0.93], f32), 1)
    scene.set_sky(2)
    scene.set_sensor(0, 3, 3, 10.0, 10.0, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1])
    scene.build()
    calls = [0]

    def callback(done, total, ms):
        calls[0] += 1

    def timed(work):
        start = time.perf_counter()
        work()
        return time.perf_counter() - start

    ratios, with_callback, plain = [], [], []
    for _ in range(max(repeats, 5)):
        calls[0] = 0
        with_callback.append(timed(lambda: dorv.simulate_cpu(scene, spp=passes, max_depth=3, progress=callback)))
        made = calls[0]
        plain.append(timed(lambda: dorv.simulate_cpu(scene, spp=passes, max_depth=3)) +
                     timed(lambda: [callback(k, passes, 0.0) for k in range(made)]))
        ratios.append(with_callback[-1] / plain[-1])
    print(f"progress callback on a 3x3 image at {passes} passes: {statistics.median(with_callback):.3f} s, "
          f"{statistics.median(ratios):.2f} x the same render without it plus the callback's own {made} calls "
          f"({statistics.median(plain):.3f} s; median of {len(ratios)} alternating rounds)", flush=True)


def case_python_calls(dorv, canopy, raw, repeats, rounds=None):
    """Every CPU run called from Python as a user calls it, on the main thread (where Ctrl-C is
    checked), on another thread, and, where the run takes one, on the main thread with a no-op
    progress callback, against the same work through its C++ entry on the same scene
    (cpu_entry_rate.cpp, loaded into this process and called with the interpreter lock released,
    as the bindings run): camera 256 x 256 at 16 passes and depth 8 over the
    canopy; flux and forward photons, a million in a periodic 60 m tile; 20,000 LiDAR waveform
    pulses; trace_closest of every ray. After two untimed runs of each, each round pairs every
    Python variant with a run of the C++ entry on the same kind of thread (the main thread, or a
    new one), the entry first in even rounds and second in odd ones: a call right after the other
    copy of the code finds its own colder, so each side takes that place equally often. A ratio is the entry's time over the variant's in one pair, and the
    median of the pairs' ratios is given (4 x repeats + 1 rounds). A call is timed until it
    returns, its result released after the clock stops, as the C++ entry releases its own. The
    sums of the results must agree."""
    rounds = rounds or 4 * repeats + 1
    library = ctypes.CDLL(str(build_tool("cpu_entry_rate").with_suffix(".so")))
    library.cpu_entry_load.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    library.cpu_entry_run.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_double)]
    library.cpu_entry_run.restype = ctypes.c_double
    tiled = copy.deepcopy(canopy).shift(30.0, 30.0)
    heights = np.arange(11, dtype=np.float32)
    nadir = np.eye(4, dtype=np.float32)
    nadir[2, 3] = 30.0

    def lit(source, **setup):
        scene = dorv.EmbreeSceneManager()
        load_with_normals(source, scene, normals=False)
        if "sensor" in setup:
            scene.set_sensor(0, 256, 256, 60.0, 60.0, setup["sensor"])
        if "tile" in setup:
            scene.set_repetitive(5, 60.0, 60.0)
        scene.build()
        if "tile" in setup:
            scene.set_measurement_plane(scene.max_height())
        return scene

    def reflecting():
        scene = dorv.EmbreeSceneManager()
        scene.upload_spectral_params(np.array([0.4], np.float32))
        scene.add_material(0, 0)
        canopy.load_into(scene)
        return scene

    total = lambda result: sum(float(np.sum(v, dtype=np.float64)) for v in result.values())
    pulses, photon_count = 20_000, 1_000_000
    origins = np.ascontiguousarray(canopy.origins[:pulses]).reshape(-1)
    directions = np.ascontiguousarray(canopy.directions[:pulses]).reshape(-1)
    camera, photons, lidar = lit(canopy, sensor=nadir.reshape(16)), lit(tiled, tile=True), reflecting()
    runs = {
        "camera": ("simulate_cpu 256x256, 16 spp, depth 8",
                   lambda **kw: dorv.simulate_cpu(camera, spp=16, max_depth=8, **kw),
                   lambda image: float(np.sum(image, dtype=np.float64)), True),
        "flux": ("simulate_flux_cpu 20x20, 1 M photons",
                 lambda **kw: dorv.simulate_flux_cpu(photons, 20, 20, photon_count, 4, prob_sun=0.8, decompose=True,
                                                     **kw), total, True),
        "forward": ("simulate_forward_cpu 30x30x10, 1 M photons",
                    lambda **kw: dorv.simulate_forward_cpu(photons, 30, 30, heights, photon_count, 4,
                                                           brf_directions=np.array([0, 0, 1], np.float32),
                                                           num_brf_dirs=1, prob_sun=0.8, **kw),
                    lambda r: total({k: r[k] for k in ("grid", "brf", "albedo")}), True),
        "lidar": (f"simulate_lidar_cpu, {pulses} waveform pulses",
                  lambda: dorv.simulate_lidar_cpu(lidar, origins, directions, pulses),
                  lambda r: total({k: r[k] for k in ("points", "waveform")}), False),
        "trace": (f"trace_closest, {len(canopy.origins)} rays",
                  lambda: lidar.trace_closest(canopy.origins, canopy.directions),
                  lambda r: float(r["hit"].sum()), False),
    }

    def seconds(work):
        start = time.perf_counter()
        result = work()  # noqa: F841 - released after the clock stops, as the C++ entry's is
        return time.perf_counter() - start

    def on_another_thread(measure):
        out = []
        thread = threading.Thread(target=lambda: out.append(measure()))
        thread.start()
        thread.join()
        return out[0]

    for name, (label, call, checksum, reports) in runs.items():
        # Each variant with its reference: the C++ entry on a thread of the same kind, since
        # workers started from a new thread begin placed worse, whoever starts them.
        variants = {"main thread": (lambda: seconds(call), lambda: entry()),
                    "another thread": (lambda: on_another_thread(lambda: seconds(call)),
                                       lambda: on_another_thread(entry))}
        if reports:
            variants["main thread, no-op progress"] = (lambda: seconds(lambda: call(progress=lambda *a: None)),
                                                       lambda: entry())
        ratios = {v: [] for v in variants}
        times = {v: [] for v in variants}
        references = {v: [] for v in variants}
        if library.cpu_entry_load(str(raw.scene_file).encode(), name.encode()) != 0:
            raise RuntimeError(f"{name}: the C++ entry could not load the scene")

        def entry():
            theirs = ctypes.c_double()
            seconds_taken = library.cpu_entry_run(name.encode(), ctypes.byref(theirs))
            if seconds_taken < 0:
                raise RuntimeError(f"{name}: the C++ entry failed")
            if abs(ours - theirs.value) > 1e-5 * max(abs(theirs.value), 1.0):
                raise RuntimeError(f"{name}: the C++ entry did other work ({theirs.value} against {ours})")
            return seconds_taken

        with quiet_stdout():
            ours = checksum(call())  # the untimed runs
            ours = checksum(call())
            entry()
            entry()
            for round_index in range(rounds):
                for variant, (measure, reference_measure) in variants.items():
                    if round_index % 2 == 0:
                        reference = reference_measure()
                        taken = measure()
                    else:
                        taken = measure()
                        reference = reference_measure()
                    references[variant].append(reference)
                    times[variant].append(taken)
                    ratios[variant].append(reference / taken)
        for variant in variants:
            print(f"{label}, from Python, {variant}: {statistics.median(times[variant]):.3f} s, "
                  f"{statistics.median(ratios[variant]):.3f} x the C++ entry on the same kind of thread "
                  f"({statistics.median(references[variant]):.3f} s; quartiles of the pairs' ratios "
                  f"{np.percentile(ratios[variant], 25):.3f}-{np.percentile(ratios[variant], 75):.3f}; "
                  f"target at least {'0.97' if 'progress' in variant else '0.98'})", flush=True)


def case_instance_build(dorv, canopy, raw, repeats, rounds=7):
    """build() of a forest of 5,000 instances of one 200,000-triangle crown, against Embree's own
    build of the same instance scene (shared buffers, the same transforms), alternating round by
    round in one helper process, medians over the rounds; and the resident memory of the built
    scene per unique triangle (the crown placed once) and per further instance."""
    tool = build_tool("instance_build_rate")
    forest = make_forest()
    scene_file = pathlib.Path(raw.scene_file).with_name("forest.bin")
    forest.write(scene_file)
    output = subprocess.run([str(tool), str(scene_file), str(max(rounds, repeats))], check=True,
                            capture_output=True, text=True).stdout.split()
    ours, embree, per_triangle, per_instance = map(float, output[:4])
    unique, instances = int(output[4]), int(output[5])
    print(f"build of {instances} instances of a {unique}-triangle crown: {ours * 1e3:.1f} ms (target under 100 ms), "
          f"{ours / embree:.2f} x Embree's own build of the same instance scene ({embree * 1e3:.1f} ms; "
          f"target at most 2.00), medians of {max(rounds, repeats)} alternating rounds", flush=True)
    print(f"memory of the built forest: {per_triangle:.0f} bytes per unique triangle (target at most 130), "
          f"{per_instance:.0f} bytes per further instance", flush=True)


def case_rpv_albedo_table(dorv, canopy, raw, repeats, rounds=5, materials=4, bands=32):
    """The RPV albedo table a photon run builds at its start, for 4 RPV materials whose 32 bands
    are each a lobe of their own (128 lobes): a CPU forward run of 1,000 photons over them, less the
    same run again, whose lobes the process remembers. Each round's lobes are new (rho_c moves by a
    float step or more), so that every round integrates all of them; median over the rounds."""
    seconds = []
    for round_ in range(max(rounds, repeats)):
        scene = dorv.EmbreeSceneManager()
        scene.set_num_bands(bands)
        b = np.arange(bands)
        values = []
        for m in range(materials):
            rows = [0.1 + 0.001 * b, 0.6 + 0.02 * b + 0.1 * m, -0.6 + 0.035 * b,
                    np.full(bands, 0.3 + 0.01 * m + 1e-4 * round_)]
            values += [float(v) for row in rows for v in row]
        scene.upload_spectral_params(np.array(values + [1.0] * bands, np.float32))
        up = np.array([[0, 0, 1]] * 4, np.float32)
        for m in range(materials):
            quad = np.array([[m, 0, 0], [m + 1, 0, 0], [m + 1, 1, 0], [m, 1, 0]], np.float32)
            mesh = scene.add_mesh(quad, up, np.array([[0, 1, 2], [0, 2, 3]], np.int32),
                                  scene.add_material(1, m * 4 * bands))
            scene.add_instance(mesh, 0.0, 0.0, 0.0)
        scene.set_emitter(0, np.array([0.3, 0.0, 0.95], np.float32), len(values))
        scene.set_repetitive(1, float(materials), 1.0)
        scene.build()
        times = []
        with quiet_stdout(), warnings.catch_warnings():
            warnings.simplefilter("ignore")  # rows whose albedo passes 1 near the horizon
            for _ in range(2):
                start = time.perf_counter()
                dorv.simulate_forward_cpu(scene, 1, 1, [-1.0, 1.0], 1000, bands)
                times.append(time.perf_counter() - start)
        seconds.append(times[0] - times[1])
    print(f"RPV albedo table of {materials} materials x {bands} bands ({materials * bands} lobes): "
          f"{statistics.median(seconds) * 1e3:.0f} ms at a photon run's start, median of {len(seconds)} rounds "
          f"on {os.cpu_count()} CPUs", flush=True)


def case_rpv_lobe_cache(dorv, canopy, raw, repeats, rounds=3, bands=2100, photons=2000):
    """A hyperspectral canopy whose leaves and soil are RPV materials with a lobe of their own in
    each of 2,100 bands (4,200 lobes, more than the 4,096 the process keeps that no run holds): a
    CPU forward run after the first, against the same run on the same canopy whose two materials
    have one lobe each in every band, integrated before the timing, which builds a table of the
    same size from lobes the process has. The two alternate round by round; the ratio is the
    median of the rounds' ratios. The first run, which integrates the 4,200 lobes, is timed once."""
    placed = canopy.shift(canopy.plot / 2, canopy.plot / 2)
    b = np.arange(bands)
    fresh = float(np.random.default_rng().uniform(0.0, 0.01))  # lobes no earlier case met

    def scene_of(own_lobes):
        step = b if own_lobes else np.zeros(bands)
        rows = [[np.full(bands, 0.1), 0.8 + 0.0002 * step, -0.3 + 0.0002 * step, np.full(bands, 0.3 + 0.1 * m + fresh)]
                for m in range(2)]
        scene = dorv.EmbreeSceneManager()
        scene.set_num_bands(bands)
        scene.upload_spectral_params(np.concatenate([v for r in rows for v in r] + [np.ones(bands)]).astype(np.float32))
        leaf, soil = scene.add_material(1, 0), scene.add_material(1, 4 * bands)
        scene.set_emitter(0, np.array([0.35, 0.2, 0.915], np.float32), 8 * bands)
        scene.set_repetitive(8, placed.plot, placed.plot)
        placed.load_into(scene, leaf, soil)
        return scene

    def run(scene):
        start = time.perf_counter()
        dorv.simulate_forward_cpu(scene, 10, 10, [0.0, 5.0, 20.0], photons, bands)
        return time.perf_counter() - start

    own, shared = scene_of(True), scene_of(False)
    with quiet_stdout(), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # rows whose albedo passes 1 near the horizon
        first = run(own)
        run(shared)
        seconds, references = [], []
        for _ in range(max(rounds, 1)):
            seconds.append(run(own))
            references.append(run(shared))
    print(f"RPV lobe cache: CPU forward run over a canopy of {placed.primitives} triangles, 2 RPV materials x {bands} bands "
          f"({2 * bands} lobes) after its first run: {statistics.median(seconds):.2f} s, "
          f"{ratio_text(seconds, references):.2f} x the same run over lobes integrated before "
          f"({statistics.median(references):.2f} s; median of {len(seconds)} rounds); the first run "
          f"{first:.1f} s on {len(os.sched_getaffinity(0))} CPUs", flush=True)


def vulkan_scenes(canopy, rays):
    """The scenes every Vulkan case runs on: the small canopy of about 2,000 triangles the Vulkan
    cases were first measured on, the 200,000-triangle canopy of the CPU cases (its first `rays`
    rays) and a homogeneous canopy of 69,282 leaves in random order in one mesh (LAI 3 on 5 m)."""
    small = make_canopy(seed=2, crowns=2, leaves_per_crown=100, rays=rays)
    small.name = f"small canopy of {small.primitives} triangles"
    return [small, canopy.first_rays(rays), make_leaf_canopy(rays=rays)]


class BareDispatch:
    """A bare dispatch of the trace shader on a scene's own rays, on the same device
    (vulkan_raw_rate.cpp, in a helper process): rays per second and the hit count."""

    def __init__(self, dorv, scene, file_name):
        self.tool = build_tool("vulkan_raw_rate")
        self.shader = str(pathlib.Path(dorv.__file__).parent / "trace.spv")
        self.file = pathlib.Path(tempfile.gettempdir()) / f"dorv_{os.getpid()}_{file_name}.bin"
        scene.write(self.file)

    def measure(self, repeats):
        output = subprocess.run([str(self.tool), str(self.file), self.shader, str(repeats)], check=True,
                                capture_output=True, text=True).stdout.split()
        return float(output[0]), int(output[1])

    def close(self):
        self.file.unlink(missing_ok=True)


def trace_shader(dorv):
    return str(pathlib.Path(dorv.__file__).parent / "trace.spv")


def ratio_text(rates, references):
    return float(np.median(np.array(rates) / np.array(references)))


def case_vulkan_trace_closest(dorv, canopy, raw, repeats, rounds=5, rays=200_000):
    """VulkanSceneManager.trace_closest on each Vulkan scene, against the CPU backend's
    trace_closest on the same scene and rays over the same CPUs (where lavapipe traces too), and
    against a bare dispatch of the same trace shader on the same device, scene and rays. The three
    alternate round by round; each ratio is the median of the rounds' ratios."""
    context = dorv.VulkanContext(0)
    threads = len(os.sched_getaffinity(0))
    for data in vulkan_scenes(canopy, rays):
        scene = dorv.VulkanSceneManager(context, trace_shader(dorv))
        data.load_into(scene)
        cpu = dorv.EmbreeSceneManager()
        data.load_into(cpu)
        bare = BareDispatch(dorv, data, "vulkan_trace")
        hits = int(scene.trace_closest(data.origins, data.directions)["hit"].sum())
        cpu_hits = int(cpu.trace_closest(data.origins, data.directions)["hit"].sum())
        rates, cpu_rates, bare_rates = [], [], []
        for _ in range(rounds):
            bare_rate, bare_hits = bare.measure(repeats)
            # A ray grazing an edge may hit on one backend and miss on the other.
            if bare_hits != hits or abs(cpu_hits - hits) > 1e-4 * rays:
                raise RuntimeError(f"another scene was traced: {hits} hits, {bare_hits} bare, {cpu_hits} on the CPU")
            bare_rates.append(bare_rate)
            rates.append(median_rate(lambda: scene.trace_closest(data.origins, data.directions), rays, repeats))
            cpu_rates.append(median_rate(lambda: cpu.trace_closest(data.origins, data.directions), rays, repeats))
        bare.close()
        print(f"VulkanSceneManager.trace_closest, {data.name}, {rays} rays on {context.device_name()}: "
              f"{np.median(rates) / 1e6:.3f} M rays/s, {ratio_text(rates, cpu_rates):.3f} x the CPU backend on the same "
              f"rays ({np.median(cpu_rates) / 1e6:.2f} M rays/s, {threads} threads), "
              f"{ratio_text(rates, bare_rates):.2f} x a bare ray-query dispatch ({np.median(bare_rates) / 1e6:.3f} M "
              f"rays/s); medians of {rounds} alternating rounds", flush=True)


def case_vulkan_primitive_order(dorv, canopy, raw, repeats, rounds=5, rays=200_000):
    """What the order of a caller's primitives costs: trace_closest of the same rays on the canopy
    of 69,282 leaves given in random order against the same leaves given sorted along a Morton
    curve, and on 1,600 clumps placed in random order against the same placements in grid order
    (targets: at least 0.8 each). Alternating round by round, medians of the rounds' ratios."""
    context = dorv.VulkanContext(0)
    pairs = [(make_leaf_canopy(rays=rays, order="random"), make_leaf_canopy(rays=rays, order="sorted")),
             (make_clump_field(rays=rays, order="random"), make_clump_field(rays=rays, order="grid"))]
    for given, ordered in pairs:
        scenes = []
        for data in (given, ordered):
            scene = dorv.VulkanSceneManager(context, trace_shader(dorv))
            data.load_into(scene)
            scenes.append(scene)
        hits = [int(s.trace_closest(given.origins, given.directions)["hit"].sum()) for s in scenes]
        if hits[0] != hits[1]:
            raise RuntimeError(f"the two orders traced other scenes: {hits[0]} hits against {hits[1]}")
        rates = {0: [], 1: []}
        for _ in range(rounds):
            for k, s in enumerate(scenes):
                rates[k].append(median_rate(lambda: s.trace_closest(given.origins, given.directions), rays, repeats))
        print(f"VulkanSceneManager.trace_closest, {given.name}: {np.median(rates[0]) / 1e6:.3f} M rays/s, "
              f"{ratio_text(rates[0], rates[1]):.2f} x {ordered.name} ({np.median(rates[1]) / 1e6:.3f} M rays/s; "
              f"target at least 0.80; median of {rounds} alternating rounds)", flush=True)


def case_vulkan_build(dorv, canopy, raw, repeats, rounds=5):
    """VulkanSceneManager.build() of the 200,000-triangle canopy, of the canopy of 69,282 leaves in
    one mesh and of the forest of 5,000 instances of a 200,000-triangle crown, and the part of it
    that puts every mesh's triangles and the instances in spatial order (the same ordering run
    alone, alternating with the build; vulkan_raw_rate.cpp)."""
    tool = build_tool("vulkan_raw_rate")
    forest = make_forest()
    forest.name = "forest of 5000 instances of one 200000-triangle crown"
    # lavapipe takes many seconds over the forest's build: one round of it.
    for data, count in ((canopy, max(rounds, repeats)), (make_leaf_canopy(rays=1), max(rounds, repeats)), (forest, 1)):
        file = pathlib.Path(tempfile.gettempdir()) / f"dorv_{os.getpid()}_vulkan_build.bin"
        data.write(file)
        output = subprocess.run([str(tool), str(file), trace_shader(dorv), str(count), "build"], check=True,
                                capture_output=True, text=True).stdout.split()
        file.unlink()
        build, ordering = float(output[0]), float(output[1])
        print(f"VulkanSceneManager.build(), {data.name} ({output[2]} unique triangles, {output[3]} instances): "
              f"{build * 1e3:.1f} ms, of which the spatial order {ordering * 1e3:.1f} ms ({ordering / build:.3f} of "
              f"the build; medians of {count} alternating rounds)", flush=True)


def load_with_normals(canopy, scene, bands=4, normals=True):
    """The canopy in a Vulkan scene, lit as camera_render_rate.cpp lights it (canopy_scene.h:
    two-sided leaves, soil, sun and sky in four bands; more bands repeat each of the four). The
    camera pipeline needs vertex normals: each leaf's own face normal, the ground's +z, which
    shade exactly as the CPU's geometric normals do. Without normals, the CPU scene of
    canopy_scene.h itself."""
    four = np.array([0.05, 0.08, 0.45, 0.30, 0.04, 0.07, 0.40, 0.28, 0.02, 0.06, 0.45, 0.35,
                     0.10, 0.15, 0.25, 0.30, 1500, 1800, 1000, 250, 60, 40, 20, 5], np.float32)
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.repeat(four.reshape(-1, 4), bands // 4, axis=1).reshape(-1))
    leaf = scene.add_material(13, 0, [0.5, 0.5])
    soil = scene.add_material(0, 3 * bands)
    scene.set_emitter(0, np.array([0.35, 0.2, 0.915], np.float32), 4 * bands)
    scene.set_sky(5 * bands)
    for m, (vertices, triangles) in enumerate(canopy.meshes):
        corners = vertices[triangles]
        faces = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        faces /= np.linalg.norm(faces, axis=1, keepdims=True)
        vertex_normals = np.zeros_like(vertices)
        vertex_normals[triangles.reshape(-1)] = np.repeat(faces, 3, axis=0)  # leaves share no vertices
        ground = m == len(canopy.meshes) - 1
        scene.add_mesh(vertices, vertex_normals.astype(np.float32) if normals else np.zeros((0, 3), np.float32),
                       triangles, soil if ground else leaf)
    for mesh_id, transform in canopy.instances:
        scene.add_instance_xform(mesh_id, transform)


def case_vulkan_camera_image(dorv, canopy, raw, repeats, rounds=3, width=128, spp=4, max_depth=4):
    """VulkanSceneManager.simulate_backward on each Vulkan scene, in the view (the whole plot) and
    light of the CPU camera case, against the CPU renderer's same image on the same CPUs and a
    bare ray-query dispatch on the same device and scene. The device reports no ray counts: the
    CPU renderer traces the same paths (both seed each sample alike), so its closest-hit and
    shadow ray counts for the same image (camera_render_rate.cpp, which also times the CPU
    render) are the render's. The three alternate round by round; ratios are medians."""
    context = dorv.VulkanContext(0)
    tool = build_tool("camera_render_rate")
    for data in vulkan_scenes(canopy, 200_000):
        bare = BareDispatch(dorv, data, "vulkan_camera")
        command = [str(tool), str(bare.file), str(width), str(spp), str(max_depth), "1", str(data.plot)]
        counts = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
        rays = int(counts[0]) + int(counts[1])
        scene = dorv.VulkanSceneManager(context, trace_shader(dorv))
        load_with_normals(data, scene)
        nadir = np.eye(4, dtype=np.float32)
        nadir[2, 3] = 30.0
        scene.set_sensor(0, width, width, data.plot, data.plot, nadir.reshape(16))
        scene.build()
        scene.simulate_backward(1, 1)  # the pipeline is made (and compiled) once, outside the timing
        rates, cpu_rates, bare_rates = [], [], []
        for _ in range(rounds):
            bare_rates.append(bare.measure(repeats)[0])
            rates.append(median_rate(lambda: scene.simulate_backward(spp, max_depth), rays, repeats))
            cpu = subprocess.run(command, check=True, capture_output=True, text=True).stdout.split()
            cpu_rates.append(rays / float(cpu[2]))
        bare.close()
        print(f"VulkanSceneManager.simulate_backward {width}x{width}, 4 bands, {spp} spp, depth {max_depth}, "
              f"{data.name} on {context.device_name()}: {np.median(rates) / 1e6:.3f} M rays/s ({counts[0]} closest-hit "
              f"and {counts[1]} shadow rays), {ratio_text(rates, cpu_rates):.3f} x the CPU renderer "
              f"({np.median(cpu_rates) / 1e6:.2f} M rays/s, {counts[6]} threads), {ratio_text(rates, bare_rates):.2f} x "
              f"a bare ray-query dispatch ({np.median(bare_rates) / 1e6:.3f} M rays/s); medians of {rounds} alternating "
              f"rounds", flush=True)


def case_vulkan_flux(dorv, canopy, raw, repeats, rounds=3, photons=1_000_000, band_counts=(4, 32),
                     large_photons=250_000):
    """VulkanSceneManager.simulate_flux (20 x 20 cells, direct/diffuse split) and
    simulate_forward_radiation (20 x 20 x 4 cells, per-leaf on) on each Vulkan scene in a periodic
    tile of its plot, sun and sky in 4 bands (and 32 on the small canopy), against the CPU tracers
    (simulate_flux_cpu, simulate_forward_cpu) on the same scene with the same photons (the device
    traces the CPU's photons, each on one path carrying every band), on all CPUs of the affinity
    mask, which is also where lavapipe traces. The forward reference also tallies nadir
    reflectance and albedo. Beside, the photon rate over a bare dispatch's ray rate on the scene's
    own rays. Alternating round by round; ratios are medians of the rounds' ratios."""
    context = dorv.VulkanContext(0)
    threads = len(os.sched_getaffinity(0))
    for index, data in enumerate(vulkan_scenes(canopy, 200_000)):
        bare = BareDispatch(dorv, data, "vulkan_flux")
        # The plot is made centred on the origin: moved into the tile, which spans [0, plot].
        placed = data.shift(data.plot / 2, data.plot / 2)
        heights = [0.0, 1.0, 3.0, 5.0, 8.0]
        count = photons if index == 0 else large_photons
        for bands in band_counts if index == 0 else band_counts[:1]:
            scenes = []
            for scene in (dorv.VulkanSceneManager(context, trace_shader(dorv)), dorv.EmbreeSceneManager()):
                load_with_normals(placed, scene, bands)
                scene.set_repetitive(8, data.plot, data.plot)
                scene.build()
                scenes.append(scene)
            device, cpu = scenes
            runs = {
                "simulate_flux": (
                    lambda: device.simulate_flux(20, 20, count, bands, prob_sun=0.8, decompose=True),
                    lambda: dorv.simulate_flux_cpu(cpu, 20, 20, count, bands, prob_sun=0.8, decompose=True)),
                "simulate_forward_radiation": (
                    lambda: device.simulate_forward_radiation(20, 20, heights, count, bands, per_leaf=True,
                                                              prob_sun=0.8),
                    lambda: dorv.simulate_forward_cpu(cpu, 20, 20, heights, count, bands, per_leaf=True,
                                                      prob_sun=0.8)),
            }
            device.simulate_flux(1, 1, 64, bands)  # the pipeline is made (and compiled) once, outside the timing
            for name, (ours, reference) in runs.items():
                rates, references, bare_rates = [], [], []
                for _ in range(rounds):
                    bare_rates.append(bare.measure(repeats)[0])
                    with quiet_stdout():
                        rates.append(median_rate(ours, count, repeats))
                        references.append(median_rate(reference, count, repeats))
                print(f"VulkanSceneManager.{name}, {data.name}, {count} photons x {bands} bands on "
                      f"{context.device_name()}: {np.median(rates) / 1e6:.3f} M photons/s, "
                      f"{ratio_text(rates, references):.3f} x the CPU tracer on the same scene and photons "
                      f"({np.median(references) / 1e6:.3f} M photons/s, {threads} threads), "
                      f"{ratio_text(rates, bare_rates):.3f} photons per ray of a bare ray-query dispatch "
                      f"({np.median(bare_rates) / 1e6:.3f} M rays/s); medians of {rounds} alternating rounds",
                      flush=True)
        bare.close()


def case_vulkan_energy_balance(dorv, canopy, raw, repeats, rounds=3, samples=(64, 2, 4), lone_samples=2**20):
    """VulkanSceneManager.run_energy_balance_gpu (one shortwave band, sun and sky, both faces) and
    run_energy_balance_multiband_gpu (8 bands, albedo 0.3, max_depth 4) on each Vulkan scene, and
    the single band on a lone two-triangle plate of 2^20 samples, where every path escapes and the
    sums weigh most, against a bare ray-query dispatch on the scene's own rays (the plate: the
    small canopy's). The device reports no ray counts: rates are sampled faces (primitives x
    faces x samples) per second. Alternating round by round; ratios are medians of the rounds'."""
    context = dorv.VulkanContext(0)
    scenes = vulkan_scenes(canopy, 200_000)
    plate = dataclasses.replace(scenes[0], name="a lone plate",
                                meshes=[(np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32),
                                         np.array([[0, 1, 2], [0, 2, 3]], np.int32))],
                                instances=[(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))])
    sun = (0.35, 0.2, 0.915)
    for data, count, ray_source in [(d, n, d) for d, n in zip(scenes, samples)] + [(plate, lone_samples, scenes[0])]:
        bare = BareDispatch(dorv, ray_source, "vulkan_energy_balance")
        scene = dorv.VulkanSceneManager(context, trace_shader(dorv))
        data.load_into(scene)
        n = scene.n_primitives()
        albedos = np.full(8 * n, 0.3, np.float32)
        runs = {"run_energy_balance_gpu": lambda: scene.run_energy_balance_gpu(0, count, 900.0, 60.0, 0.0, *sun, True)}
        if data is not plate:
            runs["run_energy_balance_multiband_gpu"] = lambda: scene.run_energy_balance_multiband_gpu(
                8, count, np.full(8, 900.0, np.float32), np.full(8, 60.0, np.float32), *sun, True, albedos, max_depth=4)
        scene.run_energy_balance_gpu(0, 1, 900.0, 60.0, 0.0, *sun, True)  # the pipeline is made once, untimed
        for name, run in runs.items():
            rates, bare_rates = [], []
            for _ in range(rounds):
                bare_rates.append(bare.measure(repeats)[0])
                rates.append(median_rate(run, 2 * n * count, repeats))
            print(f"VulkanSceneManager.{name}, {data.name}, {count} samples x {n} primitives x 2 faces on "
                  f"{context.device_name()}: {np.median(rates) / 1e6:.3f} M face samples/s, "
                  f"{ratio_text(rates, bare_rates):.3f} face samples per ray of a bare ray-query dispatch "
                  f"({np.median(bare_rates) / 1e6:.3f} M rays/s); medians of {rounds} alternating rounds", flush=True)
        bare.close()


def isotropic_phase_tables(n_cti=4, n_cts=16, n_dphi=16):
    """An isotropic phase-matrix table that keeps polarisation (the identity), with its cumulative
    tables, in the layout docs/microwave.md gives; its one LUT-info record first."""
    mueller = np.broadcast_to(np.eye(4, dtype=np.float32), (n_cti, n_cts, n_dphi, 4, 4)).ravel()
    cosine_cdf = np.tile((np.arange(1, n_cts + 1) / n_cts).astype(np.float32), n_cti)
    azimuth_cdf = np.tile((np.arange(1, n_dphi + 1) / n_dphi).astype(np.float32), n_cti * n_cts)
    return np.array([0, 0, 0, n_cti, n_cts, n_dphi, 0, 0], np.uint32), mueller, cosine_cdf, azimuth_cdf


def case_vulkan_microwave(dorv, canopy, raw, repeats, rounds=3, rays=100_000):
    """VulkanSceneManager.run_microwave_wavefront, passive and active, on each Vulkan scene: every
    leaf a vegetation layer (tau 0.05, albedo 0.5), the ground a soil; rays at 40 degrees from
    above, aimed into the plot. Each run once with the leaves as tau-omega crossings (no table)
    and once scattering by an isotropic phase-matrix table, against a bare ray-query dispatch of
    the same first rays on the same device and scene (vulkan_raw_rate.cpp). The CPU backend has
    no microwave wavefront to compare with. Rates are microwave rays (whole paths) per second;
    the ratios are medians over rounds."""
    context = dorv.VulkanContext(0)
    size = 64
    nodes = np.linspace(0, 1, size).astype(np.float32)
    soil = np.array([0.4, 0.2, 0.25, 0.3, 1.0, 0.5, 0.10, 295.0, 290.0, 1.0, 0.010, 0.0], np.float32)
    frequency = 1.4e9
    pad = lambda a: np.hstack([a, np.zeros((rays, 1), np.float32)])
    lut_info, mueller, cosine_cdf, azimuth_cdf = isotropic_phase_tables()
    tables = {"no table": dict(lut_info=np.zeros(8, np.uint32), mueller_lut=np.zeros(0, np.float32),
                               cosine_cdf=np.zeros(0, np.float32), azimuth_cdf=np.zeros(0, np.float32)),
              "isotropic table": dict(lut_info=lut_info, mueller_lut=mueller, cosine_cdf=cosine_cdf,
                                      azimuth_cdf=azimuth_cdf)}
    for data in vulkan_scenes(canopy, 1):
        rng = np.random.default_rng(7)
        cosine, sine = np.cos(np.radians(40)), np.sin(np.radians(40))
        half, height = data.plot * 25 / 60, max(data.plot / 3, 5.0)  # above every crown
        data.directions = np.tile(np.array([0.0, sine, -cosine], np.float32), (rays, 1))
        data.origins = np.column_stack([rng.uniform(-half, half, size=(rays, 2)),
                                        np.full(rays, height)]).astype(np.float32)
        data.origins[:, 1] -= height * sine / cosine
        bare = BareDispatch(dorv, data, "vulkan_microwave")
        scene = dorv.VulkanSceneManager(context, trace_shader(dorv))
        data.load_into(scene, leaf_material=1, ground_material=0)
        common = dict(
            air_temperature=270.0, atmosphere_tau=0.02, soil_count=1, vegetation_count=1, trunk_count=0,
            response_table_size=size, origins=pad(data.origins), directions=pad(data.directions),
            material_map=np.array([0, 1], np.int32),
            passive_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=False),
            active_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=True),
            smooth_soil_table=dorv._evaluate_microwave_soil_reflectivity(frequency, soil, nodes),
            dihedral_ground_table=dorv._evaluate_microwave_soil_reflectivity(frequency, soil, nodes,
                                                                             allow_hallikainen=True),
            vegetation_parameters=np.array([0.05, 0.5, 290.0, 0.1, 0.2, 0, 0, 0], np.float32),
            trunk_parameters=np.zeros(0, np.float32), trunk_response_table=np.zeros(0, np.float32),
            trunk_dihedral_scattering=np.zeros(0, np.float32))
        runs = {(mode, name): (lambda mode=mode, t=t: scene.run_microwave_wavefront(
                    active_mode=mode == "active", max_depth=8 if mode == "passive" else 4, **common, **t))
                for mode in ("passive", "active") for name, t in tables.items()}
        for run in runs.values():
            run()  # the pipeline is made (and compiled) once, outside the timing
        rates = {key: [] for key in runs}
        references = []
        for _ in range(rounds):
            references.append(bare.measure(repeats)[0])
            for key, run in runs.items():
                rates[key].append(median_rate(run, rays, repeats))
        bare.close()
        for (mode, name), values in rates.items():
            print(f"VulkanSceneManager.run_microwave_wavefront {mode}, leaves {name}, {data.name}, {rays} rays on "
                  f"{context.device_name()}: {np.median(values) / 1e6:.4f} M rays/s, "
                  f"{ratio_text(values, references):.3f} x a bare ray-query dispatch of the same first rays "
                  f"({np.median(references) / 1e6:.3f} M rays/s; median of {rounds} rounds)", flush=True)


CASES = [case_trace_closest, case_camera_image, case_forward_photons, case_lidar, case_instance_build,
         case_rpv_albedo_table, case_rpv_lobe_cache, case_progress_callback, case_python_calls,
         case_vulkan_trace_closest, case_vulkan_primitive_order, case_vulkan_build, case_vulkan_camera_image,
         case_vulkan_flux, case_vulkan_energy_balance, case_vulkan_microwave]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per round; medians are reported")
    parser.add_argument("--rays", type=int, default=2_000_000, help="rays per batch")
    parser.add_argument("--cases", nargs="*", metavar="NAME",
                        help="run only these cases: " + ", ".join(c.__name__[len("case_"):] for c in CASES))
    args = parser.parse_args()
    cases = [c for c in CASES if not args.cases or c.__name__[len("case_"):] in args.cases]
    import dorv_gpu

    canopy = make_canopy(rays=args.rays)
    with tempfile.TemporaryDirectory() as scratch:
        raw = EmbreeRawRate(canopy, scratch)
        for case in cases:
            case(dorv_gpu, canopy, raw, args.repeats)


if __name__ == "__main__":
    main()
