"""EmbreeSceneManager: transforms, closest hits, per-primitive tables, bounds, refits, rays and
instances Embree cannot trace, and the guard that keeps a traced scene from being changed. What
every manager shares (refused input, counts, settings) is in test_scene_api.py."""
import subprocess
import sys
import threading

import numpy as np
import pytest

from scene_helpers import (F32, HIT_KEYS, MISS_T, NO_NORMALS, QUAD_TRIANGLES, QUAD_VERTICES, T, TRACE_STEPS,
                           assert_traced, rotation_x, trace, xform)


def unit(v):
    v = np.asarray(v, np.float64)
    return v / np.linalg.norm(v)


@pytest.fixture
def scene(dorv):
    return dorv.EmbreeSceneManager()


@pytest.fixture
def quad_scene(scene):
    """The quad (material 3) placed twice: instance 0 at z = 0, instance 1 at z = 10."""
    mesh = scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES, 3)
    scene.add_instance(mesh)
    scene.add_instance(mesh, 0, 0, 10)
    scene.build()
    return scene


def placed(s):
    s.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    s.add_instance(0)


# Rays and instances that would make Embree abort the process. Each case runs in its own
# interpreter, so that an abort fails the case instead of ending the test run. The scene
# holds one triangle around the origin; probe() traces one ray down the z axis from z = 5.
ISOLATED_PRELUDE = """
import sys
import numpy as np
import dorv_gpu

F32 = np.float32
nan, inf = float("nan"), float("inf")
scene = dorv_gpu.EmbreeSceneManager()
mesh = scene.add_mesh(np.array([[-1, -1, 0], [1, -1, 0], [0, 1, 0]], F32), np.zeros((0, 3), F32),
                      np.array([[0, 1, 2]], np.int32))


def xform(linear=np.eye(3), translation=(0, 0, 0)):
    return np.hstack([np.asarray(linear, F32), np.asarray(translation, F32).reshape(3, 1)]).reshape(12)


def trace(origins, directions, **kwargs):
    return scene.trace_closest(np.array(origins, F32), np.array(directions, F32), **kwargs)


def probe():
    # The hit distance is shown as the whole number it is meant to be when within STEPS float32
    # steps of it: the CPU's vector kernels round it differently in the last bits.
    r = trace([[0, 0, 5]], [[0, 0, -1]])
    t = r["t"][0]
    whole = F32(round(float(t)))
    print(f"instance {r['instance_id'][0]} at t = {whole if abs(t - whole) <= STEPS * np.spacing(whole) else t}")


STEPS = int(sys.argv[2])
try:
    exec(sys.argv[1])
except ValueError as error:
    print("ValueError:", error)
"""
PLACED = "scene.add_instance(mesh); scene.build(); "
# The instance under test is instance 0; instance 1 lies 1 below it and takes the ray when
# instance 0 is invisible, keeping its own id.
WITH_BACKSTOP = "scene.add_instance(mesh, 0, 0, -1); scene.build(); probe()"
HIDDEN, SEEN = "instance 1 at t = 6.0", "instance 0 at t = 5.0"


def bad_row(argument, shown):
    return (f"ValueError: trace_closest: {argument} row 1 is ({shown}); "
            "every component must be finite and within [-1e+10, 1e+10]")


def interval_error(message):
    return f"ValueError: trace_closest: {message}"


ISOLATED_CASES = [
    # Rays are refused up front, naming the argument, the row and the bounds.
    (PLACED + "trace([[0, 0, 5], [0.5, nan, 5]], [[0, 0, -1]] * 2)", bad_row("origins", "0.5, nan, 5")),
    (PLACED + "trace([[0, 0, 5], [inf, 0, 5]], [[0, 0, -1]] * 2)", bad_row("origins", "inf, 0, 5")),
    (PLACED + "trace([[0, 0, 5], [0, 0, 2e18]], [[0, 0, -1]] * 2)", bad_row("origins", "0, 0, 2e+18")),
    (PLACED + "trace([[0, 0, 5], [0, 0, 1.5e10]], [[0, 0, -1]] * 2)", bad_row("origins", "0, 0, 1.5e+10")),
    (PLACED + "trace([[0, 0, 5]] * 2, [[0, 0, -1], [0, 0, nan]])", bad_row("directions", "0, 0, nan")),
    (PLACED + "trace([[0, 0, 5]] * 2, [[0, 0, -1], [-inf, 0, -1]])", bad_row("directions", "-inf, 0, -1")),
    (PLACED + "trace([[0, 0, 5]] * 2, [[0, 0, -1], [0, 0, -1e19]])", bad_row("directions", "0, 0, -1e+19")),
    (PLACED + "trace([[0, 0, 5]], [[0, 0, -1]], t_min=-1.0)", interval_error("t_min must be at least 0, got -1")),
    (PLACED + "trace([[0, 0, 5]], [[0, 0, -1]], t_min=-inf)", interval_error("t_min must be at least 0, got -inf")),
    (PLACED + "trace([[0, 0, 5]], [[0, 0, -1]], t_min=nan)", interval_error("t_min must be at least 0, got nan")),
    (PLACED + "trace([[0, 0, 5]], [[0, 0, -1]], t_max=nan)",
     interval_error("t_max must be at least t_min (0.0001), got nan")),
    (PLACED + "trace([[0, 0, 5]], [[0, 0, -1]], t_min=2.0, t_max=1.0)",
     interval_error("t_max must be at least t_min (2), got 1")),
    # Transforms that are not finite are refused.
    ("scene.add_instance(mesh, 0, 0, 0, inf)",
     "ValueError: instance x, y, z and scale must be finite, got 0, 0, 0 and inf"),
    ("scene.add_instance(mesh, nan)", "ValueError: instance x, y, z and scale must be finite, got nan, 0, 0 and 1"),
    ("scene.add_instance_xform(mesh, xform(translation=(0, nan, 0)))",
     "ValueError: instance transform must be finite, but element 7 is nan"),
    ("scene.add_instances_xform(mesh, np.stack([xform(), xform(np.diag([inf, 1, 1]))]))",
     "ValueError: instance transform 1 must be finite, but element 0 is inf"),
    (PLACED + "scene.update_instance_transform(0, xform(np.diag([1, 1, -inf])))",
     "ValueError: instance transform must be finite, but element 10 is -inf"),
    # Instances Embree cannot invert safely stay in place but no ray sees them.
    ("scene.add_instance(mesh, 0, 0, 0, 0.0); " + WITH_BACKSTOP, HIDDEN),
    ("scene.add_instance(mesh, 0, 0, 0, 1e-19); " + WITH_BACKSTOP, HIDDEN),
    ("scene.add_instance_xform(mesh, xform(np.diag([1, 1, 0]))); " + WITH_BACKSTOP, HIDDEN),
    ("scene.add_instance(mesh, 0, 0, 1e17, 0.01); " + WITH_BACKSTOP, HIDDEN),  # far away and small
    ("scene.add_instance(mesh); " + WITH_BACKSTOP + "; scene.update_instance_transform(0, xform(np.zeros((3, 3)))); "
     "scene.refit_ias(); probe(); scene.update_instance_transform(0, xform()); scene.refit_ias(); probe()",
     "\n".join([SEEN, HIDDEN, SEEN])),
    # Small and strongly stretched instances that Embree handles stay visible.
    ("scene.add_instance(mesh, 0, 0, 0, 1e-6); " + WITH_BACKSTOP, SEEN),
    ("scene.add_instance_xform(mesh, xform(np.diag([1e-6, 1e6, 1]))); " + WITH_BACKSTOP, SEEN),
]


@pytest.mark.parametrize("code, expected", ISOLATED_CASES)
def test_rays_and_instances_embree_cannot_trace_never_crash(code, expected):
    done = subprocess.run([sys.executable, "-c", ISOLATED_PRELUDE, code, str(TRACE_STEPS)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == expected


@pytest.mark.parametrize("bad_origins, bad_directions, named", [
    ([4100, 2050, 9000], [], "origins row 2050"),
    ([7000], [3, 5000], "origins row 7000"),  # origins are named before directions
    ([], [6500, 1030], "directions row 1030"),
])
def test_the_first_refused_row_is_named_across_worker_chunks(quad_scene, bad_origins, bad_directions, named):
    origins = np.tile(F32([0.5, 0.25, 5]), (10_000, 1))
    directions = np.tile(F32([0, 0, -1]), (10_000, 1))
    origins[bad_origins, 1] = np.nan
    directions[bad_directions, 0] = np.inf
    with pytest.raises(ValueError, match=f"^trace_closest: {named} is "):
        quad_scene.trace_closest(origins, directions)
    origins[bad_origins], directions[bad_directions] = F32([0.5, 0.25, 5]), F32([0, 0, -1])
    assert quad_scene.trace_closest(origins, directions)["hit"].all()


def test_rows_read_in_place_match_converted_and_strided_input(quad_scene):
    """Rays are read from the caller's float32 rows without a copy; other layouts and types
    are converted first. Each gives the same hits."""
    rng = np.random.default_rng(3)
    origins = np.column_stack([rng.uniform(-0.2, 1.2, (300, 2)), np.full(300, 5.0)]).astype(F32)
    directions = np.tile(F32([0, 0, -1]), (300, 1))
    expected = quad_scene.trace_closest(origins, directions)
    assert 0 < expected["hit"].sum() < 300
    wide = np.zeros((300, 6), F32)
    wide[:, ::2] = origins
    for o, d in [(origins.astype(np.float64), directions), (wide[:, ::2], directions),
                 (np.asfortranarray(origins), np.asfortranarray(directions))]:
        got = quad_scene.trace_closest(o, d)
        for key, column in expected.items():
            np.testing.assert_array_equal(got[key], column, err_msg=key)


def test_closest_hits_match_hand_computed_values(quad_scene):
    origins = [[0.25, 0.75, 20], [0.75, 0.25, 5], [0.75, 0.25, -1], [5, 5, 5]]
    directions = [[0, 0, -2], [0, 0, 1], [0, 0, 1], [0, 0, 1]]  # the first is not unit length
    r = trace(quad_scene, origins, directions)
    assert list(r) == HIT_KEYS
    assert_traced(r["t"], [5, 5, 1, MISS_T])
    np.testing.assert_array_equal(r["hit"], [True, True, True, False])
    np.testing.assert_array_equal(r["instance_id"], [1, 1, 0, -1])
    np.testing.assert_array_equal(r["primitive_id"], [1, 0, 0, -1])
    np.testing.assert_array_equal(r["global_primitive_id"], [T + 1, T + 0, 0, -1])
    np.testing.assert_array_equal(r["material_id"], [3, 3, 3, -1])
    np.testing.assert_array_equal(r["is_back_face"], [False, True, True, False])
    np.testing.assert_array_equal(r["geometric_normal"], [[0, 0, 1], [0, 0, -1], [0, 0, -1], [0, 0, 1]])
    np.testing.assert_array_equal(r["normal"], r["geometric_normal"])  # no vertex normals
    assert r["t"].dtype == F32 and r["hit"].dtype == bool and r["instance_id"].dtype == np.int32
    # The columns are the caller's own: writable, contiguous, alive after the scene traces again.
    assert all(column.flags.writeable and column.flags.c_contiguous for column in r.values())
    trace(quad_scene, origins, directions)
    r["t"][0] = -1.0
    np.testing.assert_array_equal(r["instance_id"], [1, 1, 0, -1])

    # The interval [t_min, t_max] of the call decides what counts as a hit; a miss reads t_max.
    down = trace(quad_scene, [[0.5, 0.25, 20]], [[0, 0, -1]], t_max=5.0)
    assert not down["hit"][0] and down["t"][0] == 5.0 and down["instance_id"][0] == -1
    past_first = trace(quad_scene, [[0.25, 0.75, 10]], [[0, 0, -1]], t_min=1.0)
    assert past_first["instance_id"][0] == 0
    assert_traced(past_first["t"], 10.0)

    empty = trace(quad_scene, np.zeros((0, 3)), np.zeros((0, 3)))
    assert list(empty) == HIT_KEYS
    assert empty["t"].shape == (0,) and empty["normal"].shape == (0, 3)


def test_shading_normals_are_interpolated_rotated_and_turned_with_the_face(scene):
    # One triangle in z = 0 whose vertex normals lean toward +x by different amounts.
    vertices = np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0]], F32)
    normals = np.array([unit([0, 0, 1]), unit([1, 0, 1]), unit([-1, 0, 1])], F32)
    mesh = scene.add_mesh(vertices, normals, np.array([[0, 1, 2]], np.int32))
    scene.add_instance_xform(mesh, xform(rotation_x(90)))  # +z in mesh space becomes -y
    scene.build()
    # Mesh point (0.5, 0.25) has barycentrics u = 0.25, v = 0.125; in world space it is (0.5, 0, 0.25).
    interpolated = 0.625 * normals[0] + 0.25 * normals[1] + 0.125 * normals[2]
    expected = unit(rotation_x(90) @ interpolated)
    front = trace(scene, [[0.5, -3, 0.25]], [[0, 1, 0]])
    np.testing.assert_allclose(front["geometric_normal"][0], [0, -1, 0], atol=1e-6)
    np.testing.assert_allclose(front["normal"][0], expected, rtol=1e-6, atol=1e-6)
    back = trace(scene, [[0.5, 3, 0.25]], [[0, -1, 0]])
    assert back["is_back_face"][0]
    np.testing.assert_allclose(back["geometric_normal"][0], [0, 1, 0], atol=1e-6)
    np.testing.assert_allclose(back["normal"][0], -expected, rtol=1e-6, atol=1e-6)


def test_shading_normals_that_cancel_fall_back_to_the_geometric_normal(scene):
    # At mesh point (0.5, 1) the barycentric weights are 0.25, 0.25, 0.5: the normals sum to zero.
    normals = np.array([[0, 0, 1], [0, 0, -1], [0, 0, 0]], F32)
    scene.add_mesh(np.array([[0, 0, 0], [2, 0, 0], [0, 2, 0]], F32), normals, np.array([[0, 1, 2]], np.int32))
    scene.add_instance(0)
    scene.build()
    r = trace(scene, [[0.5, 1, 1]], [[0, 0, -1]])
    np.testing.assert_array_equal(r["normal"][0], [0, 0, 1])


def test_normals_under_non_uniform_scale_stay_perpendicular_to_the_surface(scene):
    # A triangle in the plane x + z = 0, stretched by 2 along x: the world plane is x + 2z = 0,
    # whose normal is (1, 0, 2)/sqrt(5). The linear part alone would give (2, 0, 1)/sqrt(5).
    vertices = np.array([[-1, -1, 1], [1, -1, -1], [0, 1, 0]], F32)
    normals = np.tile(unit([1, 0, 1]), (3, 1)).astype(F32)
    mesh = scene.add_mesh(vertices, normals, np.array([[0, 1, 2]], np.int32))
    scene.add_instance_xform(mesh, xform(np.diag([2, 1, 1])))
    scene.build()
    surface_normal = unit([1, 0, 2])
    np.testing.assert_allclose(scene.get_primitive_normals()[0], surface_normal, rtol=1e-6)

    # Both rays reach the origin from the front; the second grazes the surface, where the
    # stretched linear part would report the back face.
    r = trace(scene, [[0, 0, 5], [-3, 0, 1.8]], [[0, 0, -1], [1, 0, -0.6]])
    np.testing.assert_array_equal(r["hit"], [True, True])
    np.testing.assert_array_equal(r["is_back_face"], [False, False])
    for key in ("geometric_normal", "normal"):
        np.testing.assert_allclose(r[key], [surface_normal, surface_normal], rtol=1e-6, atol=1e-7)


def test_refit_moves_a_hit_only_once_it_runs(quad_scene):
    probe = ([[0.5, 0.25, 5]], [[0, 0, -1]])
    quad_scene.update_instance_transform(0, xform(translation=(0, 0, 2)))
    # The traced scene would still place the quad at z = 0: refused until a refit.
    assert not quad_scene.is_built()
    with pytest.raises(RuntimeError, match=MOVED):
        trace(quad_scene, *probe)
    quad_scene.refit_ias()
    r = trace(quad_scene, *probe)
    assert r["instance_id"][0] == 0
    assert_traced(r["t"], 3.0)
    assert quad_scene.min_height() == 2.0  # the box follows the refit: photon runs enter through it
    quad_scene.update_instance_transform(0, xform(np.diag([1, 1, -1]), (0, 0, 4)))  # mirrored, z = 4
    quad_scene.refit_instances()
    r = trace(quad_scene, *probe)
    # Facing follows the world triangle's winding, which the mirror leaves facing +z: a ray from
    # +z meets the front, as on every backend and in every program.
    assert not r["is_back_face"][0]
    assert_traced(r["t"], 1.0)
    np.testing.assert_array_equal(r["geometric_normal"][0], [0, 0, 1])
    quad_scene.build_reuse_gas()
    assert quad_scene.min_height() == 4.0


# A 10 m soil of reflectance 0.3 under a sun of 1 straight above, seen from 10 m up, and a black
# roof of the same size either 1 m above it, where it takes all the light, or 1 m below, where no
# light reaches it. Every CPU run reads the scene: each must refuse one whose geometry changed
# since its build, until it is built again.
SOIL_REFLECTANCE = 0.3
ROOF_ABOVE, ROOF_BELOW = xform(translation=(0, 0, 1)), xform(translation=(0, 0, -1))
CHANGED = r"^scene changed since build\(\); call build\(\) again$"
MOVED = r"^instances moved since build\(\); call refit_ias\(\) or build\(\)$"
STALE_RUNS = {
    "simulate_cpu": lambda d, s: d.simulate_cpu(s, 4, 2),
    "simulate_forward_cpu": lambda d, s: d.simulate_forward_cpu(s, 1, 1, [-5.0, 5.0], 10000, 1),
    "simulate_flux_cpu": lambda d, s: d.simulate_flux_cpu(s, 1, 1, 10000, 1),
    "simulate_lidar_cpu": lambda d, s: d.simulate_lidar_cpu(s, np.array([5, 5, 8], F32), np.array([0, 0, -1], F32),
                                                            1, max_range=20.0),
    "trace_closest": lambda d, s: trace(s, [[5, 5, 8]], [[0, 0, -1]]),
}


def soil_and_roof(scene, roof):
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([SOIL_REFLECTANCE, 0.0, 1.0], F32))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    square = QUAD_VERTICES * 10
    scene.add_instance(scene.add_mesh(square, NO_NORMALS, QUAD_TRIANGLES, 0))
    roof_mesh = scene.add_mesh(square, NO_NORMALS, QUAD_TRIANGLES, 1)
    if roof is not None:
        scene.add_instance_xform(roof_mesh, roof)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 2)
    scene.set_sensor(0, 4, 4, 10.0, 10.0, np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 10, 0, 0, 0, 1], F32))
    scene.set_repetitive(1, 10.0, 10.0)
    scene.build()
    return roof_mesh


def reflectance_seen(dorv, scene):
    """The reflectance each run sees: the flux albedo, the image's radiance times pi, one minus the
    absorbed share of the 100 W of sunlight, and whether the ray down hits the soil."""
    run = lambda name: STALE_RUNS[name](dorv, scene)
    flux = run("simulate_flux_cpu")
    return [flux["upwelling"].sum() / flux["downwelling"].sum(), run("simulate_cpu").mean() * np.pi,
            1.0 - run("simulate_forward_cpu")["grid"].sum() / 100.0,
            SOIL_REFLECTANCE * (run("trace_closest")["material_id"][0] == 0)]


@pytest.mark.parametrize("roof, change, settle, reflectance, refusal", [
    (None, lambda s, mesh: s.add_instance_xform(mesh, ROOF_ABOVE), "build", 0.0, CHANGED),
    (None, lambda s, mesh: s.add_instances_xform(mesh, ROOF_ABOVE[None]), "build", 0.0, CHANGED),
    (ROOF_BELOW, lambda s, mesh: s.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES, 1), "build", SOIL_REFLECTANCE,
     CHANGED),
    (ROOF_ABOVE, lambda s, mesh: s.update_instance_transform(1, ROOF_BELOW), "build", SOIL_REFLECTANCE, MOVED),
    (ROOF_ABOVE, lambda s, mesh: s.update_instance_transform(1, ROOF_BELOW), "refit_ias", SOIL_REFLECTANCE, MOVED),
], ids=["add_instance_xform", "add_instances_xform", "add_mesh", "moved then build", "moved then refit_ias"])
def test_every_run_refuses_a_scene_whose_geometry_changed_since_its_build(dorv, scene, roof, change, settle,
                                                                           reflectance, refusal):
    roof_mesh = soil_and_roof(scene, roof)
    before = SOIL_REFLECTANCE if roof is not ROOF_ABOVE else 0.0
    np.testing.assert_allclose(reflectance_seen(dorv, scene), [before] * 4, rtol=1e-5, atol=1e-7)
    change(scene, roof_mesh)
    assert not scene.is_built()
    for name in STALE_RUNS:
        with pytest.raises(RuntimeError, match=refusal):
            STALE_RUNS[name](dorv, scene)
    getattr(scene, settle)()
    assert scene.is_built()
    np.testing.assert_allclose(reflectance_seen(dorv, scene), [reflectance] * 4, rtol=1e-5, atol=1e-7)


# Materials, spectra and the light are read by each run, not placed by the build: such a change
# keeps the scene built, and the next run sees it at once.
@pytest.mark.parametrize("change, reflectance", [
    (lambda s: s.upload_spectral_params(np.array([0.6, 0.0, 1.0], F32)), 0.6),
    (lambda s: s.add_material(0, 0), SOIL_REFLECTANCE),
    (lambda s: s.set_emitter(0, np.array([0, 0, 1], F32), 2), SOIL_REFLECTANCE),
    (lambda s: s.update_emitter_direction(np.array([0, 0, 1], F32)), SOIL_REFLECTANCE),
    (lambda s: s.set_num_bands(1), SOIL_REFLECTANCE),
], ids=["upload_spectral_params", "add_material", "set_emitter", "update_emitter_direction",
        "set_num_bands"])
def test_a_change_of_no_geometry_leaves_the_scene_built(dorv, scene, change, reflectance):
    soil_and_roof(scene, ROOF_BELOW)
    change(scene)
    assert scene.is_built()
    # The last value is whether trace_closest still hits the soil, at its first reflectance.
    np.testing.assert_allclose(reflectance_seen(dorv, scene), [reflectance] * 3 + [SOIL_REFLECTANCE], rtol=1e-5,
                               atol=1e-7)


def test_a_refit_cannot_place_instances_added_since_the_build(dorv, scene):
    roof_mesh = soil_and_roof(scene, ROOF_ABOVE)
    scene.update_instance_transform(1, ROOF_BELOW)
    scene.add_instance_xform(roof_mesh, ROOF_ABOVE)
    with pytest.raises(RuntimeError, match=r"^refit_ias: meshes or instances were added since build\(\); call "
                                           r"build\(\) again$"):
        scene.refit_ias()
    with pytest.raises(RuntimeError, match=CHANGED):
        STALE_RUNS["trace_closest"](dorv, scene)
    scene.build_reuse_gas()  # builds what it cannot reuse
    np.testing.assert_allclose(reflectance_seen(dorv, scene), [0.0] * 4, atol=1e-7)


def test_transform_update_before_any_build_reaches_the_first_build(scene):
    placed(scene)
    scene.update_instance_transform(0, xform(translation=(0, 0, 7)))
    scene.build()
    assert_traced(trace(scene, [[0.5, 0.25, 10]], [[0, 0, -1]])["t"], 3.0)


def test_bounds(scene):
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    mesh = scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    scene.add_mesh(QUAD_VERTICES * 100, NO_NORMALS, QUAD_TRIANGLES)  # never placed
    scene.build()
    assert scene.is_built() and scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    miss = trace(scene, [[0.5, 0.5, 1]], [[0, 0, -1]], t_max=50.0)
    assert not miss["hit"][0] and miss["t"][0] == 50.0

    scene.add_instance_xform(mesh, xform(rotation_x(90), (1, 2, 3)))  # spans y = 2, z in [3, 4]
    scene.add_instance(mesh, -5, 0, -1, 2.0)                          # x in [-5, -3], y in [0, 2]
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))         # until the next build
    scene.build()
    assert scene.aabb() == ((-5.0, 0.0, -1.0), (2.0, 2.0, 4.0))
    assert (scene.min_height(), scene.max_height()) == (-1.0, 4.0)


def test_bounds_of_thousands_of_instances_over_several_meshes(scene):
    # Exact in float32: whole-number offsets and scales of a quad and a taller box-shaped mesh.
    tall = np.array([[0, 0, 0], [2, 0, 0], [2, 3, 5], [0, 3, 5]], F32)
    quad, box = scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES), scene.add_mesh(tall, NO_NORMALS,
                                                                                           QUAD_TRIANGLES)
    rng = np.random.default_rng(5)
    placements = []
    for mesh, vertices in ((quad, QUAD_VERTICES), (box, tall)):
        scales = rng.integers(1, 4, size=2500).astype(F32)
        offsets = rng.integers(-400, 400, size=(2500, 3)).astype(F32)
        xforms = np.zeros((2500, 12), F32)
        xforms[:, [0, 5, 10]] = scales[:, None]
        xforms[:, [3, 7, 11]] = offsets
        scene.add_instances_xform(mesh, xforms)
        placements.append(vertices[None] * scales[:, None, None] + offsets[:, None, :])
    scene.build()
    points = np.concatenate(placements).reshape(-1, 3)
    assert scene.aabb() == (tuple(points.min(axis=0)), tuple(points.max(axis=0)))


def test_meshes_added_after_a_build_leave_the_built_geometry_intact(quad_scene):
    # Embree and the hit records read the manager's own mesh arrays (vertices, triangles, vertex
    # normals): storing more meshes must not move them.
    leaning = quad_scene.add_mesh(QUAD_VERTICES, np.array([unit([1, 0, 1])] * 4, F32), QUAD_TRIANGLES, 5)
    quad_scene.add_instance(leaning, 0, 0, 20)
    quad_scene.build()
    probe = ([[0.5, 0.25, 5], [0.25, 0.5, 15], [0.75, 0.25, 25]], [[0, 0, -1]] * 3)
    before = trace(quad_scene, *probe)
    np.testing.assert_allclose(before["normal"][2], unit([1, 0, 1]), rtol=1e-6)
    for k in range(200):
        quad_scene.add_mesh(QUAD_VERTICES + k, NO_NORMALS, QUAD_TRIANGLES)
    with pytest.raises(RuntimeError, match=r"^scene changed since build\(\); call build\(\) again$"):
        trace(quad_scene, *probe)
    quad_scene.build()
    for key in HIT_KEYS:  # the same rays on the same machine: bit for bit
        np.testing.assert_array_equal(trace(quad_scene, *probe)[key], before[key])
    assert list(before["primitive_id"]) == [0, 1, 0]
    assert_traced(before["t"], 5.0)


def test_clear_for_reuse_keeps_the_built_geometry(quad_scene):
    quad_scene.clear_for_reuse()
    assert quad_scene.is_built()
    assert trace(quad_scene, [[0.5, 0.25, 5]], [[0, 0, -1]])["hit"][0]
    quad_scene.refit_ias()
    quad_scene.build_reuse_geometry()
    assert quad_scene.is_built() and quad_scene.max_height() == 10.0


def test_reusing_geometry_that_was_never_built_builds_it(scene):
    placed(scene)
    scene.build_reuse_gas()
    assert scene.is_built()
    assert_traced(trace(scene, [[0.5, 0.25, 5]], [[0, 0, -1]])["t"], 5.0)


def test_embree_takes_its_device_configuration_from_the_environment(dorv, monkeypatch, capfd):
    # verbose=1 makes Embree describe itself on standard output as the device opens.
    monkeypatch.setenv("DORV_EMBREE_CONFIG", "verbose=1")
    dorv.EmbreeSceneManager()
    assert "Embree Ray Tracing Kernels" in capfd.readouterr().out
    monkeypatch.setenv("DORV_EMBREE_CONFIG", "")  # empty: Embree's own choice, as when unset
    placed(scene := dorv.EmbreeSceneManager())
    scene.build()
    assert trace(scene, [[0.5, 0.25, 5]], [[0, 0, -1]])["hit"][0]
    monkeypatch.setenv("DORV_EMBREE_CONFIG", "threads=many")
    with pytest.raises(RuntimeError, match=r"^Failed to create Embree device with DORV_EMBREE_CONFIG='threads=many' "
                                           r"\(RTC_ERROR_UNKNOWN\): set it to a configuration Embree accepts, such "
                                           r"as 'isa=avx2', or unset it$"):
        dorv.EmbreeSceneManager()


def test_a_scene_being_traced_cannot_be_changed_from_another_thread(dorv):
    scene = dorv.EmbreeSceneManager()
    sphere = dorv.make_sphere(1.0, [0, 0, 0], 4)
    scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"])
    scene.add_instance(0)
    scene.build()
    rng = np.random.default_rng(7)
    n = 1_000_000
    origins = np.zeros((n, 3), F32)
    directions = rng.normal(size=(n, 3)).astype(F32)
    expected = scene.trace_closest(origins[:1000], directions[:1000])

    results = {}
    started = threading.Event()

    def tracer():
        started.set()
        try:
            results["hits"] = scene.trace_closest(origins, directions)
        except BaseException as error:  # reported below, on the main thread
            results["error"] = error

    worker = threading.Thread(target=tracer)
    worker.start()
    started.wait()
    refused = []
    while worker.is_alive():
        try:
            scene.build()
        except RuntimeError as error:
            refused.append(str(error))
    worker.join()

    assert "error" not in results
    assert refused, "no build ran while the batch was being traced"
    assert set(refused) == {"build: cannot change the scene while it is being traced "
                            "(a trace_closest call or a simulation is running on it)"}
    hits = results.pop("hits")
    assert hits["hit"].all()
    for key in HIT_KEYS:
        np.testing.assert_array_equal(hits[key][:1000], expected[key])
