"""Benchmark runner: one line per case with its throughput and its ratio to a reference
measured in the same run on the same scene. Run by hand, never by the tests:

    .venv/bin/python benchmarks/run.py [--repeats N] [--rays N]
"""
import argparse
import contextlib
import copy
import ctypes
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Idle BLAS threads spin for a while after numpy's linear algebra and take cores from the work
# being timed (lavapipe runs its dispatches on worker threads): one BLAS thread is enough here.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))

from canopy import make_canopy, make_forest  # noqa: E402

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
    pulses; trace_closest of every ray. After two untimed runs of each, each round runs the C++
    entry once and each Python variant once, the C++ entry first in odd rounds and last in even
    ones; a ratio is the C++ entry's time over the variant's, and the median of the rounds' ratios
    is given (4 x repeats + 1 rounds). The sums of the results must agree."""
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
        work()
        return time.perf_counter() - start

    def on_another_thread(work):
        out = []
        thread = threading.Thread(target=lambda: out.append(seconds(work)))
        thread.start()
        thread.join()
        return out[0]

    for name, (label, call, checksum, reports) in runs.items():
        variants = {"main thread": lambda: seconds(call), "another thread": lambda: on_another_thread(call)}
        if reports:
            variants["main thread, no-op progress"] = lambda: seconds(lambda: call(progress=lambda *a: None))
        ratios = {v: [] for v in variants}
        times = {v: [] for v in variants}
        references = []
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
                if round_index % 2 == 0:
                    references.append(entry())
                for variant, measure in variants.items():
                    times[variant].append(measure())
                if round_index % 2 == 1:
                    references.append(entry())
                for variant in variants:
                    ratios[variant].append(references[-1] / times[variant][-1])
        for variant in variants:
            print(f"{label}, from Python on the {variant}: {statistics.median(times[variant]):.3f} s, "
                  f"{statistics.median(ratios[variant]):.3f} x the C++ entry "
                  f"({statistics.median(references):.3f} s; quartiles of the rounds' ratios "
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


def case_vulkan_trace_closest(dorv, canopy, raw, repeats, rounds=5, rays=200_000):
    """VulkanSceneManager.trace_closest on a canopy of about 2,000 triangles (lavapipe's ray-query
    cost grows with the triangle count), against a bare dispatch of the same trace shader on the
    same device, scene and rays (vulkan_raw_rate.cpp). The ratio is the median over rounds."""
    small = make_canopy(seed=2, crowns=2, leaves_per_crown=100, rays=rays)
    scene_file = pathlib.Path(raw.scene_file).parent / "vulkan_canopy.bin"
    small.write(scene_file)
    shader = str(pathlib.Path(dorv.__file__).parent / "trace.spv")
    tool = build_tool("vulkan_raw_rate")
    context = dorv.VulkanContext(0)
    scene = dorv.VulkanSceneManager(context, shader)
    small.load_into(scene)
    hits = int(scene.trace_closest(small.origins, small.directions)["hit"].sum())
    rates, references = [], []
    for _ in range(rounds):
        output = subprocess.run([str(tool), str(scene_file), shader, str(repeats)], check=True, capture_output=True,
                                text=True).stdout.split()
        if int(output[1]) != hits:
            raise RuntimeError(f"reference traced another scene: {output[1]} hits against {hits}")
        references.append(float(output[0]))
        rates.append(median_rate(lambda: scene.trace_closest(small.origins, small.directions), len(small.origins),
                               repeats))
    ratio = float(np.median(np.array(rates) / np.array(references)))
    rate, reference = float(np.median(rates)), float(np.median(references))
    print(f"VulkanSceneManager.trace_closest, canopy of {small.primitives} triangles, {rays} rays on "
          f"{context.device_name()}: {rate / 1e6:.3f} M rays/s, {ratio:.2f} x a bare ray-query dispatch "
          f"({reference / 1e6:.3f} M rays/s; median of {rounds} rounds)", flush=True)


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
    with_normals = normals
    for m, (vertices, triangles) in enumerate(canopy.meshes):
        corners = vertices[triangles]
        faces = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        faces /= np.linalg.norm(faces, axis=1, keepdims=True)
        normals = np.zeros_like(vertices)
        normals[triangles.reshape(-1)] = np.repeat(faces, 3, axis=0)  # leaves share no vertices
        ground = m == len(canopy.meshes) - 1
        scene.add_mesh(vertices, normals.astype(np.float32) if with_normals else np.zeros((0, 3), np.float32),
                       triangles, soil if ground else leaf)
    for mesh_id, transform in canopy.instances:
        scene.add_instance_xform(mesh_id, transform)


def case_vulkan_camera_image(dorv, canopy, raw, repeats, rounds=3, width=128, spp=4, max_depth=4):
    """VulkanSceneManager.simulate_backward on the canopy of about 2,000 triangles of the Vulkan
    trace case, in the view and light of the CPU camera case, against a bare ray-query dispatch
    on the same device and scene (vulkan_raw_rate.cpp). The device reports no ray counts: the CPU
    renderer traces the same paths (both seed each sample alike), so its closest-hit and shadow
    ray counts for the same image (camera_render_rate.cpp) are the render's. The ratio is the
    median over rounds."""
    small = make_canopy(seed=2, crowns=2, leaves_per_crown=100, rays=200_000)
    scene_file = pathlib.Path(raw.scene_file).parent / "vulkan_canopy.bin"
    small.write(scene_file)
    shader = str(pathlib.Path(dorv.__file__).parent / "trace.spv")
    counts = subprocess.run([str(build_tool("camera_render_rate")), str(scene_file), str(width), str(spp),
                             str(max_depth), "1"], check=True, capture_output=True, text=True).stdout.split()
    rays = int(counts[0]) + int(counts[1])
    raw_tool = build_tool("vulkan_raw_rate")
    context = dorv.VulkanContext(0)
    scene = dorv.VulkanSceneManager(context, shader)
    load_with_normals(small, scene)
    nadir = np.eye(4, dtype=np.float32)
    nadir[2, 3] = 30.0
    scene.set_sensor(0, width, width, 60.0, 60.0, nadir.reshape(16))
    scene.build()
    scene.simulate_backward(1, 1)  # the pipeline is made (and compiled) once, outside the timing
    rates, references = [], []
    for _ in range(rounds):
        output = subprocess.run([str(raw_tool), str(scene_file), shader, str(repeats)], check=True,
                                capture_output=True, text=True).stdout.split()
        references.append(float(output[0]))
        rates.append(median_rate(lambda: scene.simulate_backward(spp, max_depth), rays, repeats))
    ratio = float(np.median(np.array(rates) / np.array(references)))
    rate, reference = float(np.median(rates)), float(np.median(references))
    print(f"VulkanSceneManager.simulate_backward {width}x{width}, 4 bands, {spp} spp, depth {max_depth}, canopy of "
          f"{small.primitives} triangles on {context.device_name()}: {rate / 1e6:.3f} M rays/s ({counts[0]} closest-hit "
          f"and {counts[1]} shadow rays), {ratio:.2f} x a bare ray-query dispatch ({reference / 1e6:.3f} M rays/s; "
          f"median of {rounds} rounds)", flush=True)


def case_vulkan_flux(dorv, canopy, raw, repeats, rounds=3, photons=1_000_000, band_counts=(4, 32)):
    """VulkanSceneManager.simulate_flux (20 x 20 cells, direct/diffuse split) and
    simulate_forward_radiation (20 x 20 x 4 cells, per-leaf on) on the canopy of about 2,000
    triangles of the Vulkan trace case in a periodic 60 m tile, sun and sky in 4 and in 32 bands,
    against the CPU tracers (simulate_flux_cpu, simulate_forward_cpu) on the same scene with the
    same photons (the device traces the CPU's photons, each on one path carrying every band), on
    all CPUs of the affinity mask, which is also where lavapipe traces. The forward reference also
    tallies nadir reflectance and albedo. The two alternate round by round; the ratio is the
    median of the rounds' ratios."""
    # The plot is made centred on the origin: moved into the tile, which spans [0, 60] m.
    small = make_canopy(seed=2, crowns=2, leaves_per_crown=100, rays=1).shift(30.0, 30.0)
    shader = str(pathlib.Path(dorv.__file__).parent / "trace.spv")
    context = dorv.VulkanContext(0)
    threads = len(os.sched_getaffinity(0))
    heights = [0.0, 1.0, 3.0, 5.0, 8.0]
    for bands in band_counts:
        scenes = []
        for scene in (dorv.VulkanSceneManager(context, shader), dorv.EmbreeSceneManager()):
            load_with_normals(small, scene, bands)
            scene.set_repetitive(8, 60.0, 60.0)
            scene.build()
            scenes.append(scene)
        device, cpu = scenes
        runs = {
            "simulate_flux": (
                lambda: device.simulate_flux(20, 20, photons, bands, prob_sun=0.8, decompose=True),
                lambda: dorv.simulate_flux_cpu(cpu, 20, 20, photons, bands, prob_sun=0.8, decompose=True)),
            "simulate_forward_radiation": (
                lambda: device.simulate_forward_radiation(20, 20, heights, photons, bands, per_leaf=True,
                                                          prob_sun=0.8),
                lambda: dorv.simulate_forward_cpu(cpu, 20, 20, heights, photons, bands, per_leaf=True,
                                                  prob_sun=0.8)),
        }
        device.simulate_flux(1, 1, 64, bands)  # the pipeline is made (and compiled) once, outside the timing
        for name, (ours, reference) in runs.items():
            rates, references = [], []
            with quiet_stdout():
                for _ in range(rounds):
                    rates.append(median_rate(ours, photons, repeats))
                    references.append(median_rate(reference, photons, repeats))
            ratio = float(np.median(np.array(rates) / np.array(references)))
            rate, reference_rate = float(np.median(rates)), float(np.median(references))
            print(f"VulkanSceneManager.{name}, canopy of {small.primitives} triangles, {photons} photons x {bands} "
                  f"bands on {context.device_name()}: {rate / 1e6:.3f} M photons/s, {ratio:.2f} x the CPU tracer on "
                  f"the same scene and photons ({reference_rate / 1e6:.3f} M photons/s, {threads} threads; median of "
                  f"{rounds} alternating rounds)", flush=True)


def isotropic_phase_tables(n_cti=4, n_cts=16, n_dphi=16):
    """An isotropic phase-matrix table that keeps polarisation (the identity), with its cumulative
    tables, in the layout docs/microwave.md gives; its one LUT-info record first."""
    mueller = np.broadcast_to(np.eye(4, dtype=np.float32), (n_cti, n_cts, n_dphi, 4, 4)).ravel()
    cosine_cdf = np.tile((np.arange(1, n_cts + 1) / n_cts).astype(np.float32), n_cti)
    azimuth_cdf = np.tile((np.arange(1, n_dphi + 1) / n_dphi).astype(np.float32), n_cti * n_cts)
    return np.array([0, 0, 0, n_cti, n_cts, n_dphi, 0, 0], np.uint32), mueller, cosine_cdf, azimuth_cdf


def case_vulkan_microwave(dorv, canopy, raw, repeats, rounds=3, rays=100_000):
    """VulkanSceneManager.run_microwave_wavefront, passive and active, on the canopy of about 2,000
    triangles of the Vulkan trace case: every leaf a vegetation layer (tau 0.05, albedo 0.5), the
    ground a soil; rays at 40 degrees from above. Each run once with the leaves as tau-omega
    crossings (no table) and once scattering by an isotropic phase-matrix table, against a bare
    ray-query dispatch of the same first rays on the same device and scene (vulkan_raw_rate.cpp).
    Rates are microwave rays (whole paths) per second; the ratios are medians over rounds."""
    small = make_canopy(seed=2, crowns=2, leaves_per_crown=100, rays=1)
    rng = np.random.default_rng(7)
    cosine, sine = np.cos(np.radians(40)), np.sin(np.radians(40))
    small.directions = np.tile(np.array([0.0, sine, -cosine], np.float32), (rays, 1))
    small.origins = np.column_stack([rng.uniform(-25, 25, size=(rays, 2)), np.full(rays, 20.0)]).astype(np.float32)
    small.origins[:, 1] -= 20.0 * sine / cosine
    scene_file = pathlib.Path(raw.scene_file).parent / "vulkan_microwave.bin"
    small.write(scene_file)
    shader = str(pathlib.Path(dorv.__file__).parent / "trace.spv")
    context = dorv.VulkanContext(0)
    scene = dorv.VulkanSceneManager(context, shader)
    small.load_into(scene, leaf_material=1, ground_material=0)
    size = 64
    nodes = np.linspace(0, 1, size).astype(np.float32)
    soil = np.array([0.4, 0.2, 0.25, 0.3, 1.0, 0.5, 0.10, 295.0, 290.0, 1.0, 0.010, 0.0], np.float32)
    frequency = 1.4e9
    pad = lambda a: np.hstack([a, np.zeros((rays, 1), np.float32)])
    lut_info, mueller, cosine_cdf, azimuth_cdf = isotropic_phase_tables()
    common = dict(
        air_temperature=270.0, atmosphere_tau=0.02, soil_count=1, vegetation_count=1, trunk_count=0,
        response_table_size=size, origins=pad(small.origins), directions=pad(small.directions),
        material_map=np.array([0, 1], np.int32),
        passive_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=False),
        active_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=True),
        smooth_soil_table=dorv._evaluate_microwave_soil_reflectivity(frequency, soil, nodes),
        dihedral_ground_table=dorv._evaluate_microwave_soil_reflectivity(frequency, soil, nodes,
                                                                         allow_hallikainen=True),
        vegetation_parameters=np.array([0.05, 0.5, 290.0, 0.1, 0.2, 0, 0, 0], np.float32),
        trunk_parameters=np.zeros(0, np.float32), trunk_response_table=np.zeros(0, np.float32),
        trunk_dihedral_scattering=np.zeros(0, np.float32))
    tables = {"no table": dict(lut_info=np.zeros(8, np.uint32), mueller_lut=np.zeros(0, np.float32),
                               cosine_cdf=np.zeros(0, np.float32), azimuth_cdf=np.zeros(0, np.float32)),
              "isotropic table": dict(lut_info=lut_info, mueller_lut=mueller, cosine_cdf=cosine_cdf,
                                      azimuth_cdf=azimuth_cdf)}
    runs = {(mode, name): (lambda mode=mode, t=t: scene.run_microwave_wavefront(
                active_mode=mode == "active", max_depth=8 if mode == "passive" else 4, **common, **t))
            for mode in ("passive", "active") for name, t in tables.items()}
    for run in runs.values():
        run()  # the pipeline is made (and compiled) once, outside the timing
    raw_tool = build_tool("vulkan_raw_rate")
    rates = {key: [] for key in runs}
    references = []
    for _ in range(rounds):
        output = subprocess.run([str(raw_tool), str(scene_file), shader, str(repeats)], check=True,
                                capture_output=True, text=True).stdout.split()
        references.append(float(output[0]))
        for key, run in runs.items():
            rates[key].append(median_rate(run, rays, repeats))
    for (mode, name), values in rates.items():
        ratio = float(np.median(np.array(values) / np.array(references)))
        print(f"VulkanSceneManager.run_microwave_wavefront {mode}, leaves {name}, canopy of {small.primitives} "
              f"triangles, {rays} rays on {context.device_name()}: {np.median(values) / 1e6:.4f} M rays/s, "
              f"{ratio:.3f} x a bare ray-query dispatch of the same first rays "
              f"({np.median(references) / 1e6:.3f} M rays/s; median of {rounds} rounds)", flush=True)


CASES = [case_trace_closest, case_camera_image, case_forward_photons, case_lidar, case_instance_build,
         case_progress_callback, case_python_calls, case_vulkan_trace_closest, case_vulkan_camera_image, case_vulkan_flux,
         case_vulkan_microwave]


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
