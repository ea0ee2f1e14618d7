"""Nearly level rays in a periodic tile. A ray's height follows its line however slowly it climbs,
never stalling on float steps, and its walk through the walls ends after (sx + sy) / 1e-4 + 3
crossings whatever the count: a target on its line within that many crossings is met, one beyond
it is not, and every case ends at once at the count 2^31 - 1."""
import math
import os
import signal
import threading
import time

import numpy as np
import pytest

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
HUGE_COUNT = 2**31 - 1
SKY_L = 30.0
TILE = 1.0
# The crossings a ray's walk may make in the 1 x 1 tile, from the tracers' margin of 1e-4 m.
CROSSINGS = (TILE + TILE) / 1e-4 + 3


def aim_one_pixel(scene, camera_at, forward, tile=TILE):
    """Aims a 1 x 1 orthographic camera at camera_at along forward, a unit vector whose z is
    carried exactly in float32 (cam_y is up, so no rounding of a rotation moves it), in a
    periodic tile of side `tile` at the count 2^31 - 1, and builds the scene."""
    forward = np.asarray(forward, np.float64)
    cam_z = -forward
    cam_y = np.array([-forward[0] * forward[2], -forward[1] * forward[2], 1.0 - forward[2] ** 2])
    cam_y /= np.linalg.norm(cam_y)
    cam_x = np.cross(cam_y, cam_z)
    matrix = np.eye(4)
    matrix[:3, :3] = np.stack([cam_x, cam_y, cam_z], axis=1)
    matrix[:3, 3] = camera_at
    scene.set_sensor(0, 1, 1, 1e-6, 1e-6, matrix.astype(F32).ravel())  # a footprint of a micrometre
    scene.set_repetitive(HUGE_COUNT, tile, tile)
    scene.build()


def render_one_pixel(dorv, scene, camera_at, forward):
    """The radiance such a camera sees in the unit tile."""
    aim_one_pixel(scene, camera_at, forward)
    if isinstance(scene, dorv.VulkanSceneManager):
        return float(scene.simulate_backward(1, 2)[0, 0, 0])
    return float(dorv.simulate_cpu(scene, spp=1, max_depth=2)[0, 0, 0])


def black_target(dorv, scene, *quads):
    """Black quads under an isotropic sky of SKY_L: a camera ray reads 0 if it meets one, SKY_L
    if it escapes."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 0.0, SKY_L], F32))
    material = scene.add_material(0, 0)
    for vertices in quads:
        normals = np.tile(np.cross(vertices[1] - vertices[0], vertices[2] - vertices[0]), (4, 1)).astype(F32)
        mesh = scene.add_mesh(np.asarray(vertices, F32), normals / np.linalg.norm(normals[0]), QUAD, material)
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_sky(2)


# A ray along the x walls from (0.5, 0.5, 0.75), climbing (or sinking) dz per metre of its line,
# under (or over) a black plate that spans x in [-0.5, 10.5] and y in [0.25, 0.75]: the k-th
# re-entry starts its trace at x = 0 on height 0.75 + (k - 0.5) dz and runs on under the plate's
# whole length (a trace starts on a float height, 6e-8 apart here: the plate spans several of
# them along one trace). The plate lies at 0.75 + f * CROSSINGS * dz: within the walk for
# f = 0.5, beyond it for f = 1.1. A climb of 2e-8 per crossing is lost to rounding at 0.75, and
# one of 4.37e-8 (a float32 quarter turn, cos(float32(pi / 2))) counts as 6e-8, reaching
# f = 1.1 at 0.8 of the walk, unless the height follows the line. 5e-5 is within the trace
# offset of level over a chord.
@pytest.mark.filterwarnings("ignore:.*lies outside the periodic tile")  # the plate's far end, on purpose
@pytest.mark.parametrize("dz", [4.37e-8, -4.37e-8, 2e-8, 1e-7, 1e-6, 5e-5], ids=lambda dz: f"dz{dz:+g}")
@pytest.mark.parametrize("share_of_walk", [0.5, 1.1])
def test_a_slowly_climbing_ray_meets_what_its_line_meets_within_the_walk(dorv, new_manager, dz, share_of_walk):
    forward = np.array([math.sqrt(1.0 - dz * dz), 0.0, dz])
    z0 = 0.75
    z_plate = float(F32(z0 + share_of_walk * CROSSINGS * float(F32(dz)) / float(F32(forward[0]))))
    scene = new_manager()
    plate = np.array([[-0.5, 0.25, z_plate], [10.5, 0.25, z_plate], [10.5, 0.75, z_plate], [-0.5, 0.75, z_plate]],
                     F32)
    black_target(dorv, scene, plate if dz > 0 else plate[::-1])
    seen = render_one_pixel(dorv, scene, (0.5, 0.5, z0), forward)
    assert seen == pytest.approx(0.0 if share_of_walk < 1.0 else SKY_L, rel=1e-6, abs=1e-6)


# A level ray from (0.6, 0.05, 0.5) at a heading whose y climbs s = 8e-5 per x crossing meets the
# plane x = 0.5 at its k-th re-entry on y = 0.05 + (k - 0.1) s. A black wall in that plane over
# y in [0.75, 0.85] lies on the track from k = 8751 on, well inside the walk of 20,003 crossings
# and well past a tenth of it: the track over the torus is followed until it has retraced
# itself, not cut short.
def test_a_level_ray_over_the_torus_meets_a_wall_far_along_its_track(dorv, new_manager):
    s = 8e-5
    forward = np.array([1.0, s, 0.0]) / math.hypot(1.0, s)
    x_entries_to_wall = (0.75 - 0.05) / s
    assert CROSSINGS / 10 < x_entries_to_wall < CROSSINGS / 2
    scene = new_manager()
    black_target(dorv, scene, np.array([[0.5, 0.75, 0.0], [0.5, 0.85, 0.0], [0.5, 0.85, 1.0], [0.5, 0.75, 1.0]], F32))
    assert render_one_pixel(dorv, scene, (0.6, 0.05, 0.5), forward) == pytest.approx(0.0, abs=1e-6)


def quad_at(z, x0, x1, y0, y1):
    return np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)


def nearly_level_rays_beyond_a_plate(dorv, scene):
    """The 1 x 1 tile's ray climbing 4.37e-8 per metre under a plate beyond its walk: each of its
    CROSSINGS traces is made, a few milliseconds a ray."""
    dz = 4.37e-8
    black_target(dorv, scene, quad_at(float(F32(0.75 + 1.1 * CROSSINGS * dz)), -0.5, 10.5, 0.25, 0.75))
    return (0.5, 0.5, 0.75), [math.sqrt(1.0 - dz * dz), 0.0, dz], TILE


def a_level_ray_over_a_wide_tile(dorv, scene):
    """A level ray at 30 degrees over a ground filling a 5000 m tile, between it and a speck at
    z = 1 in a corner: inside the scene's heights, it meets nothing along its whole walk of
    (5000 + 5000) / 1e-4 + 3 = 10^8 crossings, which takes seconds to a minute."""
    tile = 5000.0
    black_target(dorv, scene, quad_at(0.0, 0.0, tile, 0.0, tile), quad_at(1.0, tile - 0.1, tile, tile - 0.1, tile))
    return (0.5, 0.5, 0.5), [math.cos(math.pi / 6), math.sin(math.pi / 6), 0.0], tile


def seconds_to_stop(run):
    """Seconds from a Ctrl-C sent half a second into run() until KeyboardInterrupt ends it; a
    backstop signal at 60 s keeps a run that ignores the first from hanging the suite."""
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.5, interrupt)
    backstop = threading.Timer(60.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    backstop.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run()
        stopped = time.monotonic()
    finally:
        timer.cancel()
        backstop.cancel()
        timer.join()
        backstop.join()
    return stopped - sent[0]


# Ctrl-C stops a CPU camera within a couple of seconds of the signal, even on a loaded machine,
# whether its rays are many short walks (before the bound, one of them took about 100 s) or
# single walks of tens of seconds, which a worker leaves as soon as the run stops.
@pytest.mark.filterwarnings("ignore:.*lies outside the periodic tile")
@pytest.mark.parametrize("rays", [nearly_level_rays_beyond_a_plate, a_level_ray_over_a_wide_tile],
                         ids=["many short walks", "one long walk each"])
def test_ctrl_c_stops_a_cpu_camera_of_level_rays_soon(dorv, rays):
    scene = dorv.EmbreeSceneManager()
    camera_at, forward, tile = rays(dorv, scene)
    aim_one_pixel(scene, camera_at, forward, tile)
    if tile == TILE:
        assert dorv.simulate_cpu(scene, spp=1, max_depth=2)[0, 0, 0] == SKY_L  # every crossing made
    assert seconds_to_stop(lambda: dorv.simulate_cpu(scene, spp=1_000_000, max_depth=2)) < 2.0


def a_sun_photon_descending_a_tall_tile(dorv, scene):
    """A sun 1.15 degrees above the horizon over a 5000 m tile whose scene spans heights 0 to 1e10
    (a speck at each, in a corner): each photon descends 100 m a crossing, meets nothing, and
    walks until its (5000 + 5000) / 1e-4 + 3 = 10^8 crossings are spent, seconds to a minute."""
    tile, top = 5000.0, 1e10
    black_target(dorv, scene, quad_at(0.0, 0.0, 0.1, 0.0, 0.1), quad_at(top, 0.0, 0.1, 0.0, 0.1))
    scene.upload_spectral_params(np.array([0.0, 1.0, 0.0], F32))  # the black quads' row, a sun, no sky
    scene.set_emitter(0, np.array([math.sqrt(1 - 0.02**2), 0.0, 0.02], F32), 1)
    scene.set_repetitive(HUGE_COUNT, tile, tile)
    scene.build()


# Four photons, too few to share out: the calling thread walks them one after another, seconds each.
PHOTON_RUNS = {"forward": lambda dorv, scene: dorv.simulate_forward_cpu(scene, 1, 1, [-1.0, 1.0], 4, 1),
               "flux": lambda dorv, scene: dorv.simulate_flux_cpu(scene, 1, 1, 4, 1)}


# Ctrl-C stops the CPU photon runs within a couple of seconds too, while the worker is inside one
# photon's walk of seconds to a minute: the walks look at the stop flag as the camera's do (a
# run whose walks did not would end only after its four walks).
@pytest.mark.realtime
@pytest.mark.parametrize("run", PHOTON_RUNS)
def test_ctrl_c_stops_cpu_photons_in_long_walks_soon(dorv, run):
    scene = dorv.EmbreeSceneManager()
    a_sun_photon_descending_a_tall_tile(dorv, scene)
    assert seconds_to_stop(lambda: PHOTON_RUNS[run](dorv, scene)) < 2.0
