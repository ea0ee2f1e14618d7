"""Change sequences after build() and what each scene manager makes of them, shared by the CPU and
Vulkan tests (test_changed_scene.py) and the OptiX ones on the stand-in
(tests/cpp/test_optix_run_safety.cpp), so that all three are held to one table.

The scene: a soil of reflectance 0.3 at z = 0 and a roof of reflectance 0.6 at z = -1, both
10 m squares, under a sun of 1 at the zenith, seen by a 2 x 2 orthographic camera from z = 10.
Every later instance is another roof. The highest placed square is what the camera sees: the
closest hit straight down is at t = 10 - its height, and the image reads its reflectance / pi.
It is also all that a forward photon run lights: the sun's photons enter through the top of the
scene's box, all 10 m x 10 m of it, and meet it first; it absorbs 1 - its reflectance of them and
sends the rest up, where nothing is. A box left where the squares were would start them under a
square moved up, on a lower one."""
import math

import numpy as np

F32 = np.float32
SOIL, ROOF = 0.3, 0.6
SIDE = 10.0
CAMERA_HEIGHT = 10.0
PHOTONS = 1000
CHANGED = "scene changed since build(); call build() again"
MOVED = "instances moved since build(); call refit_ias() or build()"
REFIT_AFTER_ADD = "refit_ias: meshes or instances were added since build(); call build() again"
REFIT_AFTER_MESH = "refit_ias: meshes were added since build(); call build() again"

# What the geometry did since it was last placed, the larger the more it takes to place again.
NONE, MOVE, ADD, MESH = range(4)

# Per manager: the largest change each fix-up places, and refit_ias's refusal of a larger one.
# build() places everything; build_reuse_gas() places everything on the CPU, which builds what
# it cannot reuse, and nothing on the GPU managers, which keep their structures; the Vulkan
# refit_ias() makes its top level anew, so it places added instances of built meshes too.
PLACES = {
    "cpu": {"build": MESH, "build_reuse_gas": MESH, "refit_ias": MOVE},
    "vulkan": {"build": MESH, "build_reuse_gas": NONE, "refit_ias": ADD},
    "optix": {"build": MESH, "build_reuse_gas": NONE, "refit_ias": MOVE},
}
REFIT_REFUSAL = {"cpu": REFIT_AFTER_ADD, "vulkan": REFIT_AFTER_MESH, "optix": REFIT_AFTER_ADD}

# Steps: ("add_mesh",) adds a mesh that nothing places, ("add", z) a roof instance at height z,
# ("move", k, z) moves instance k to height z, and ("build",) or ("refit_ias",) places the scene.
SEQUENCES = {
    "add_mesh": [("add_mesh",)],
    "add": [("add", 1.0)],
    "move": [("move", 1, 2.0)],
    "add then move": [("add", -2.0), ("move", 2, 3.0)],
    "move then add": [("move", 1, 2.0), ("add", 3.0)],
    "add, move, add_mesh": [("add", -2.0), ("move", 1, 2.0), ("add_mesh",)],
    "add, build, move": [("add", 1.0), ("build",), ("move", 2, 4.0)],
    "move, refit, add": [("move", 1, 2.0), ("refit_ias",), ("add", 3.0)],
}
FIXUPS = ["nothing", "build_reuse_gas", "refit_ias", "build"]


def lifted(z):
    return np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, z], F32)


def square(z=0.0):
    return np.array([[0, 0, z], [SIDE, 0, z], [SIDE, SIDE, z], [0, SIDE, z]], F32)


UP = np.array([[0, 0, 1]] * 4, F32)
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def soil_and_roof(scene):
    """The scene, built; the heights of its instances."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([SOIL, ROOF, 1.0], F32))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    soil = scene.add_mesh(square(), UP, QUAD, 0)
    roof = scene.add_mesh(square(), UP, QUAD, 1)
    scene.add_instance_xform(soil, lifted(0.0))
    scene.add_instance_xform(roof, lifted(-1.0))
    scene.set_emitter(0, np.array([0, 0, 1], F32), 2)
    camera = np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, CAMERA_HEIGHT, 0, 0, 0, 1], F32)
    scene.set_sensor(0, 2, 2, 2.0, 2.0, camera)
    scene.build()
    return [0.0, -1.0]


def seen(heights):
    """What a run sees of the placed instances: the closest hit's t straight down from the camera,
    and the reflectance the image reads."""
    top = max(heights)
    return CAMERA_HEIGHT - top, SOIL if heights.index(top) == 0 else ROOF


def outcome(call):
    """None when call() returns, else the RuntimeError's text."""
    try:
        call()
    except RuntimeError as error:
        return str(error)
    return None


def check(scene, manager, steps, fixup, run):
    """Applies steps and then the fix-up to a scene made by soil_and_roof, and checks is_built(),
    the fix-up's refusal, and the runs: run(scene) returns (t, image reflectance, photon
    reflectance) (t None where the manager has no closest-hit query) or raises RuntimeError.
    Returns a list of what differed."""
    current = soil_and_roof(scene)
    pending = NONE
    faults = []
    for step in steps:
        if step[0] == "add_mesh":
            scene.add_mesh(square(5.0), UP, QUAD, 1)  # never placed: it would hide everything
            pending = max(pending, MESH)
        elif step[0] == "add":
            scene.add_instance_xform(1, lifted(step[1]))
            current.append(step[1])
            pending = max(pending, ADD)
        elif step[0] == "move":
            scene.update_instance_transform(step[1], lifted(step[2]))
            current[step[1]] = step[2]
            pending = max(pending, MOVE)
        else:
            assert pending <= PLACES[manager][step[0]], (steps, step)
            getattr(scene, step[0])()
            pending = NONE
    if fixup != "nothing":
        refused = pending > PLACES[manager][fixup]
        expected = REFIT_REFUSAL[manager] if refused and fixup == "refit_ias" else None
        got = outcome(getattr(scene, fixup))
        if got != expected:
            faults.append(f"{fixup}() gave {got!r}, expected {expected!r}")
        if not refused:
            pending = NONE
    if scene.is_built() != (pending == NONE):
        faults.append(f"is_built() is {scene.is_built()} with the change {pending} pending")
    try:
        t, reflectance, photon_reflectance = run(scene)
    except RuntimeError as error:
        expected = None if pending == NONE else MOVED if pending == MOVE else CHANGED
        if str(error) != expected:
            faults.append(f"the run refused with {str(error)!r}, expected {expected!r}")
        return faults
    if pending != NONE:
        faults.append("the run traced a scene whose change is pending")
    # Whatever a run traces must be the geometry as it is now.
    want_t, want_reflectance = seen(current)
    if t is not None and abs(t - want_t) > 1e-5:
        faults.append(f"the closest hit is at t = {t}, expected {want_t}")
    for what, got in (("the image", reflectance), ("the photon run", photon_reflectance)):
        if abs(got - want_reflectance) > 1e-5:
            faults.append(f"{what} reads reflectance {got}, expected {want_reflectance}")
    return faults


def reflectance(image):
    """The reflectance an image of the sunlit square reads: pi L / E, with E = 1."""
    return float(np.mean(image)) * math.pi


def photon_reflectance(forward):
    """The reflectance a forward run's per-triangle absorption reads: 1 - absorbed / incident, the
    incident power being E = 1 over the box top."""
    return 1.0 - float(np.sum(forward["leaf"])) / (SIDE * SIDE)
