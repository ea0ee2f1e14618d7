"""Benchmark runner: one line per case with its throughput and its ratio to a reference
measured in the same run on the same scene. Run by hand, never by the tests:

    .venv/bin/python benchmarks/run.py [--repeats N] [--rays N]
"""
import argparse
import collections
import contextlib
import os
import pathlib
import subprocess
import sys
import tempfile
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


CameraRates = collections.namedtuple("CameraRates", "closest threads hits occlusion camera bounce shadow")


class EmbreeRawRate:
    """Bare rtcIntersect1 and rtcOccluded1 on all hardware threads, on the same scene and rays,
    in a helper process: closest-hit rays per second, thread count, the hit count as a check
    on the scene, and occlusion rays per second. measure_camera adds the rates of rays drawn
    like the camera benchmark's: camera rays straight down from the view, and bounces and
    shadow rays from the surfaces the rays from above hit (see embree_raw_rate.cpp)."""

    def __init__(self, canopy, scratch):
        self.tool = build_tool("embree_raw_rate")
        self.scene_file = pathlib.Path(scratch) / "canopy.bin"
        canopy.write(self.scene_file)

    def measure(self, repeats):
        output = subprocess.run([str(self.tool), str(self.scene_file), str(repeats)], check=True,
                                capture_output=True, text=True).stdout.split()
        return float(output[0]), int(output[1]), int(output[2]), float(output[3])

    def measure_camera(self, repeats):
        output = subprocess.run([str(self.tool), str(self.scene_file), str(repeats), "camera"], check=True,
                                capture_output=True, text=True).stdout.split()
        return CameraRates(float(output[0]), int(output[1]), int(output[2]), *map(float, output[3:7]))


def best_rate(work, count, repeats):
    best = 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        work()
        best = max(best, count / (time.perf_counter() - start))
    return best


def report(case, rate, unit, reference, reference_name):
    print(f"{case}: {rate / 1e6:.2f} M{unit}/s, {rate / reference:.2f} x {reference_name} "
          f"({reference / 1e6:.2f} M{unit}/s)", flush=True)


def case_trace_closest(dorv, canopy, raw, repeats, rounds=3):
    scene = dorv.EmbreeSceneManager()
    canopy.load_into(scene)
    hits = int(scene.trace_closest(canopy.origins, canopy.directions)["hit"].sum())
    # Alternate the two measurements so that a busy spell of the machine hits both alike.
    rate = reference = 0.0
    for _ in range(rounds):
        raw_rate, threads, raw_hits, _ = raw.measure(repeats)
        if raw_hits != hits:
            raise RuntimeError(f"reference traced another scene: {raw_hits} hits against {hits}")
        reference = max(reference, raw_rate)
        rate = max(rate, best_rate(lambda: scene.trace_closest(canopy.origins, canopy.directions),
                                   len(canopy.origins), repeats))
    report(f"trace_closest, canopy of {canopy.primitives} triangles, {len(canopy.origins)} rays", rate, "rays",
           reference, f"Embree raw rtcIntersect1 ({threads} threads)")


def case_camera_image(dorv, canopy, raw, repeats, rounds=3, width=512, spp=16, max_depth=4):
    """render_backward on the canopy (orthographic, 4 bands). Its closest-hit and shadow rays
    are counted apart: a shadow (occlusion) ray costs Embree less than a closest hit, so the
    shadow rays are converted to closest-hit equivalents by the ratio of Embree's raw rates
    before the total is set against the raw closest-hit rate. That ratio is the share of the
    render's time that the same rays would take in bare Embree calls, if they cost Embree what
    the rays from above do. Most of the render's rays start on the leaves and the ground
    instead, and cost it more, so the same share is also given with rays drawn like the
    render's. Also the speed-up from one thread to all."""
    tool = build_tool("camera_render_rate")
    best = None
    speedup = 0.0
    reference = None
    for _ in range(rounds):
        rates = raw.measure_camera(repeats)
        reference = rates if reference is None else CameraRates(*map(max, reference, rates))
        output = subprocess.run([str(tool), str(raw.scene_file), str(width), str(spp), str(max_depth), str(repeats)],
                                check=True, capture_output=True, text=True).stdout.split()
        closest, shadow = int(output[0]), int(output[1])
        one_thread, all_threads = float(output[2]), float(output[3])
        best = all_threads if best is None else min(best, all_threads)
        speedup = max(speedup, one_thread / all_threads)
    threads = reference.threads
    case = f"camera image {width}x{width}, 4 bands, {spp} spp, depth {max_depth}, canopy of {canopy.primitives} triangles"
    print(f"{case}: {closest / best / 1e6:.2f} M closest-hit rays/s and {shadow / best / 1e6:.2f} M shadow rays/s "
          f"({shadow / closest:.2f} shadow rays per closest hit); Embree raw rtcOccluded1 "
          f"{reference.occlusion / 1e6:.2f} M rays/s, {reference.occlusion / reference.closest:.2f} x rtcIntersect1",
          flush=True)
    equivalent = (closest + shadow * reference.closest / reference.occlusion) / best
    report(case, equivalent, " closest-hit-equivalent rays", reference.closest,
           f"Embree raw rtcIntersect1 ({threads} threads)")
    # One camera ray per sample (orthographic, no terrain following); every other closest hit
    # is a bounce.
    camera = width * width * spp
    if closest < camera:
        raise RuntimeError(f"the render counted {closest} closest hits for {camera} camera rays")
    embree_seconds = camera / reference.camera + (closest - camera) / reference.bounce + shadow / reference.shadow
    print(f"{case}: {embree_seconds / best:.2f} x Embree raw on rays drawn like the render's ({threads} threads: "
          f"{reference.camera / 1e6:.2f} M camera, {reference.bounce / 1e6:.2f} M bounce and "
          f"{reference.shadow / 1e6:.2f} M shadow rays/s): bare Embree calls would trace its {camera} camera, "
          f"{closest - camera} bounce and {shadow} shadow rays in {embree_seconds:.3f} s, the render takes "
          f"{best:.3f} s", flush=True)
    print(f"{case}: speed-up from 1 to {threads} threads {speedup:.2f}, {speedup / threads:.2f} x thread count",
          flush=True)


def case_forward_photons(dorv, canopy, raw, repeats, photons=500_000):
    """render_forward on the canopy (periodic tile, 4 bands, 30 x 30 x 10 grid, nadir
    reflectance): photons per second from one thread to all, against the one-thread rate, and
    the cost of the per-leaf tally against the same run without it."""
    tool = build_tool("photon_forward_rate")
    output = subprocess.run([str(tool), str(raw.scene_file), str(photons), str(repeats)], check=True,
                            capture_output=True, text=True).stdout.splitlines()
    seconds = {}
    for line in output:
        if line.startswith("rate "):
            threads, per_leaf, best, triangles = line.split()[1:]
            seconds[int(threads), per_leaf == "1"] = float(best)
    case = f"forward photons, canopy of {triangles} triangles"
    for (threads, per_leaf), best in sorted(seconds.items()):
        tally = "per-leaf on" if per_leaf else "per-leaf off"
        rate, one_thread = photons / best, photons / seconds[1, per_leaf]
        speedup = rate / one_thread
        print(f"{case}, {tally}, {threads} threads: {rate / 1e6:.3f} Mphotons/s, speed-up {speedup:.2f} "
              f"= {speedup / threads:.2f} x thread count", flush=True)
        if per_leaf:
            without = photons / seconds[threads, False]
            print(f"{case}, per-leaf tally cost on {threads} threads: {rate / without:.2f} x the rate without it "
                  f"({(1 - rate / without) * 100:.1f} % slower)", flush=True)


class LidarPhases:
    """The share of a native LiDAR run spent smoothing waveforms and picking returns, on the same
    scene file, from the run's own phase clocks."""

    def __init__(self, raw):
        self.tool = build_tool("lidar_phases")
        self.scene_file = raw.scene_file

    def measure(self, pulses, repeats, mode):
        output = subprocess.run([str(self.tool), str(self.scene_file), str(pulses), str(repeats), mode], check=True,
                                capture_output=True, text=True).stdout.split()
        return float(output[0]), float(output[1]), int(output[2])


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


def case_lidar(dorv, canopy, raw, repeats, rounds=3, waveform_pulses=50_000):
    """simulate_lidar_cpu over the canopy with its default beam (81 samples) and bins, the pulses
    being the benchmark's rays: pulses per second, beam rays per second against the raw rate, and
    the share of the run spent smoothing and picking returns."""
    scene = dorv.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([0.4], np.float32))
    scene.add_material(0, 0)
    canopy.load_into(scene)
    phases = LidarPhases(raw)
    for mode, pulses, samples in (("waveform", min(waveform_pulses, len(canopy.origins)), 81),
                                  ("direct", len(canopy.origins), 1)):
        origins = np.ascontiguousarray(canopy.origins[:pulses]).reshape(-1)
        directions = np.ascontiguousarray(canopy.directions[:pulses]).reshape(-1)
        rate = reference = 0.0
        shares = []
        # Alternate the measurements so that a busy spell of the machine hits all alike.
        for _ in range(rounds):
            raw_rate, threads, _, _ = raw.measure(repeats)
            reference = max(reference, raw_rate)
            with quiet_stdout():
                rate = max(rate, best_rate(lambda: dorv.simulate_lidar_cpu(scene, origins, directions, pulses,
                                                                           direct_mode=mode == "direct"),
                                           pulses, repeats))
            if mode == "waveform":
                shares.append(phases.measure(pulses, repeats, mode)[1])
        rays = rate * samples
        print(f"simulate_lidar_cpu {mode} mode, canopy of {canopy.primitives} triangles, {pulses} pulses x "
              f"{samples} beam samples: {rate / 1e3:.1f} k pulses/s = {rays / 1e6:.2f} M rays/s, "
              f"{rays / reference:.2f} x Embree raw rtcIntersect1 ({threads} threads, {reference / 1e6:.2f} M rays/s); "
              + (f"post-processing {100 * min(shares):.1f}-{100 * max(shares):.1f}% of the run" if mode == "waveform"
                 else "no post-processing"), flush=True)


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
        rates.append(best_rate(lambda: scene.trace_closest(small.origins, small.directions), len(small.origins),
                               repeats))
    ratio = float(np.median(np.array(rates) / np.array(references)))
    rate, reference = float(np.median(rates)), float(np.median(references))
    print(f"VulkanSceneManager.trace_closest, canopy of {small.primitives} triangles, {rays} rays on "
          f"{context.device_name()}: {rate / 1e6:.3f} M rays/s, {ratio:.2f} x a bare ray-query dispatch "
          f"({reference / 1e6:.3f} M rays/s; median of {rounds} rounds)", flush=True)


CASES = [case_trace_closest, case_camera_image, case_forward_photons, case_lidar, case_instance_build,
         case_vulkan_trace_closest]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5, help="timed runs per case; the best is reported")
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
