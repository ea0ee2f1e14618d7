"""VulkanSceneManager.simulate_flux and simulate_forward_radiation: the Lambertian plane's
identities and its agreement with simulate_flux_cpu and simulate_forward_cpu photon for photon
(also smooth-shaded), a canopy agreeing with the CPU tracers photon for photon with and without
the periodic tile and smooth shading, sums that pass the fixed-point range, batches and progress,
and the checks in order."""
import math
import os
import re
import time
import warnings

import numpy as np
import pytest

F32 = np.float32
QUAD_TRIANGLES = np.array([[0, 1, 2], [1, 3, 2]], np.int32)
UP = np.array([[0, 0, 1]] * 4, F32)


@pytest.fixture(scope="module")
def vulkan_context(dorv, vulkan_unavailable):
    if vulkan_unavailable is not None:
        pytest.skip(f"no Vulkan ray-query device: {vulkan_unavailable}")
    return dorv.VulkanContext(0)


@pytest.fixture
def dorv_vulkan_scene(dorv, vulkan_context):
    return lambda: dorv.VulkanSceneManager(vulkan_context, os.path.join(os.path.dirname(dorv.__file__), "trace.spv"))


@pytest.fixture
def vk(dorv_vulkan_scene):
    return dorv_vulkan_scene()


def unit(*components):
    v = np.array(components, np.float64)
    return (v / np.linalg.norm(v)).astype(F32)


def add_instance(scene, mesh_id, dorv):
    if isinstance(scene, dorv.VulkanSceneManager):
        return scene.add_instance(mesh_id, 0.0, 0.0, 0.0)
    return scene.add_instance(mesh_id)


# ---------------------------------------------------------------------------------------------
# A Lambertian plane filling a 2 x 1 tile, two bands, as in the CPU tracer's tests: every photon
# strikes it once, so the maps are exact sums.

PLANE_R = np.array([0.3, 0.6])
PLANE_SUN = np.array([2.0, 1.0])
PLANE_SKY = np.array([0.5, 0.25])
PLANE_W, PLANE_H = 2.0, 1.0
SUN_DIR = unit(math.sin(math.radians(50)) * math.cos(0.35), math.sin(math.radians(50)) * math.sin(0.35),
               math.cos(math.radians(50)))
SUN_POWER = PLANE_SUN * float(SUN_DIR[2]) * PLANE_W * PLANE_H  # S * s_z * W * H per band
SKY_POWER = math.pi * PLANE_SKY * PLANE_W * PLANE_H


def plane_scene(scene, dorv, sky, normals=UP):
    scene.set_num_bands(2)
    vertices = np.array([[0, 0, 0], [PLANE_W, 0, 0], [0, PLANE_H, 0], [PLANE_W, PLANE_H, 0]], F32)
    add_instance(scene, scene.add_mesh(vertices, normals, QUAD_TRIANGLES, 0), dorv)
    scene.upload_spectral_params(np.concatenate([PLANE_R, PLANE_SUN, PLANE_SKY]).astype(F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, SUN_DIR, 2)
    if sky:
        # Grazing sky photons start just above the plane but far back along their lines, on a tile wall.
        scene.set_sky(4)
        scene.set_repetitive(1000, PLANE_W, PLANE_H)
    else:
        # The photons cross a measurement plane above the scene; many enter the tile through a wall.
        scene.set_repetitive(40, PLANE_W, PLANE_H)
        scene.set_measurement_plane(3.0)
    scene.build()
    return scene


def assert_close(actual, expected, rel):
    np.testing.assert_allclose(np.asarray(actual, np.float64), expected, rtol=rel, atol=0)


@pytest.mark.parametrize("source, prob_sun", [("sun", 1.0), ("sky", 0.0), ("sun and sky", 0.5)])
def test_lambertian_plane_identities_and_the_cpu_maps(dorv, vk, source, prob_sun):
    n = 40000
    sky = source != "sun"
    r = plane_scene(vk, dorv, sky).simulate_flux(4, 2, n, 2, prob_sun=prob_sun, decompose=True)
    assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
    assert all(v.shape == (2, 4, 2) and v.dtype == F32 for v in r.values())
    down = r["downwelling"].astype(np.float64)
    direct, diffuse = r["downwelling_direct"], r["downwelling_diffuse"]
    assert_close(r["upwelling"], PLANE_R * down, rel=1e-6)
    assert_close(direct + diffuse.astype(np.float64), down, rel=1e-6)
    if source == "sun":
        assert_close(down.sum(axis=(0, 1)), SUN_POWER, rel=1e-6)
        assert not diffuse.any()
    elif source == "sky":
        assert_close(down.sum(axis=(0, 1)), SKY_POWER, rel=1e-6)
        assert not direct.any()
    # The same photons as on the CPU, each in the same cell.
    cpu = dorv.simulate_flux_cpu(plane_scene(dorv.EmbreeSceneManager(), dorv, sky), 4, 2, n, 2, prob_sun=prob_sun,
                                 decompose=True)
    for key in r:
        assert_close(r[key], cpu[key].astype(np.float64), rel=1e-6)


@pytest.mark.parametrize("per_leaf, terrain", [(False, False), (True, False), (True, True)])
def test_lambertian_plane_absorbs_1_minus_r_of_the_sun(dorv, vk, per_leaf, terrain):
    n = 20000
    kwargs = dict(per_leaf=per_leaf, terrain_instance_id=0 if terrain else -1)
    r = plane_scene(vk, dorv, False).simulate_forward_radiation(4, 2, [-1.0, 0.5, 1.0], n, 2, **kwargs)
    assert list(r) == ["grid"] + (["leaf"] if per_leaf else []) + (["terrain"] if terrain else [])
    assert r["grid"].shape == (2, 2, 4, 2) and r["grid"].dtype == F32
    absorbed = (1 - PLANE_R) * SUN_POWER
    if terrain:
        assert_close(r["terrain"], absorbed, rel=1e-6)
        assert not r["grid"].any() and not r["leaf"].any()
    else:
        assert_close(r["grid"].sum(axis=(0, 1, 2)), absorbed, rel=1e-6)
        assert not r["grid"][1].any()  # the plane lies in the lower layer
        if per_leaf:
            assert r["leaf"].shape == (2, 2)
            assert_close(r["leaf"].sum(axis=0), absorbed, rel=1e-6)
    cpu = dorv.simulate_forward_cpu(plane_scene(dorv.EmbreeSceneManager(), dorv, False), 4, 2, [-1.0, 0.5, 1.0], n,
                                    2, **kwargs)
    for key in r:
        assert_close(r[key], cpu[key].astype(np.float64), rel=1e-6)


# The plane smooth-shaded with vertex normals leaning 60 degrees toward -x at x = 0 and toward +x
# at x = W: where the interpolated normal leans away from the sun it faces away from the arriving
# photons, yet every photon strikes the plane's top face and leaves from above it. The face's
# own normal decides that, on both backends, so the photons follow the CPU's paths exactly.
LEANING = np.array([unit(-math.sin(math.pi / 3), 0, 0.5), unit(math.sin(math.pi / 3), 0, 0.5)] * 2, F32)


def test_a_smooth_shaded_plane_takes_its_side_from_the_face_as_on_the_cpu(dorv, vk):
    n, heights = 40000, [-1.0, 0.5, 1.0]
    sun = np.array([np.dot(-SUN_DIR, v) for v in LEANING])
    assert (sun > 0).any() and (sun < 0).any()  # some vertex normals face away from the photons
    scene = plane_scene(vk, dorv, False, LEANING)
    cpu_scene = plane_scene(dorv.EmbreeSceneManager(), dorv, False, LEANING)
    maps = scene.simulate_flux(4, 2, n, 2, decompose=True)
    cpu = dorv.simulate_flux_cpu(cpu_scene, 4, 2, n, 2, decompose=True)
    assert_close(maps["downwelling"].sum(axis=(0, 1)), SUN_POWER, rel=1e-6)
    assert maps["upwelling"].sum() > 0.1 * PLANE_R.min() * SUN_POWER.min()
    for key in maps:
        assert_close(maps[key], cpu[key].astype(np.float64), rel=1e-5)
    field = scene.simulate_forward_radiation(4, 2, heights, n, 2, per_leaf=True)
    cpu = dorv.simulate_forward_cpu(cpu_scene, 4, 2, heights, n, 2, per_leaf=True)
    assert_close(field["grid"].sum(axis=(0, 1, 2)), (1 - PLANE_R) * SUN_POWER, rel=1e-6)
    for key in field:
        assert_close(field[key], cpu[key].astype(np.float64), rel=1e-5)


# ---------------------------------------------------------------------------------------------
# A canopy: a ground, a crown of two-sided leaves and a sheared RPV sphere in a 10 m tile,
# under the sun and an isotropic sky, five bands.

BANDS = 5
TILE = 10.0
CANOPY_SUN = unit(0.4, -0.3, 0.85)


def leaf_crown(rng, leaves=800, smooth=False):
    """Leaves with their faces' normals, or smooth-shaded: each vertex normal leaning up to about
    50 degrees off its face, sometimes to the other side of the leaf's plane."""
    centres = rng.normal(size=(leaves, 3))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    centres *= rng.uniform(0, 1, size=(leaves, 1)) ** (1 / 3)
    centres = centres * [3.5, 3.5, 1.5] + [TILE / 2, TILE / 2, 3.0]
    vertices = (centres[:, None, :] + rng.normal(size=(leaves, 3, 3)) * 0.3).astype(F32)
    faces = np.cross(vertices[:, 1] - vertices[:, 0], vertices[:, 2] - vertices[:, 0])
    faces /= np.linalg.norm(faces, axis=1, keepdims=True)
    normals = np.repeat(faces[:, None, :], 3, axis=1)
    if smooth:
        normals = normals + rng.normal(size=normals.shape) * 0.7
        normals /= np.linalg.norm(normals, axis=2, keepdims=True)
    return (vertices.reshape(-1, 3), normals.reshape(-1, 3).astype(F32),
            np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3))


def canopy(scene, dorv, tile, smooth=False):
    rng = np.random.default_rng(5)
    b = np.arange(BANDS, dtype=F32)
    blocks = [0.1 + 0.05 * b,                                                             # ground
              np.concatenate([0.3 + 0.05 * b, 0.2 + 0.04 * b, 0.35 + 0.03 * b]),          # leaf
              # RPV with k >= 1: below 1 its Minnaert factor diverges at grazing angles, and the
              # few photons that graze the sphere would dominate every cell's variance.
              np.concatenate([0.25 + 0.03 * b, 1.0 + 0.1 * b, -0.2 + 0.05 * b, 0.5 + 0.1 * b]),
              1000.0 + 150.0 * b, 40.0 + 5.0 * b]                                          # sun, sky
    offsets = np.cumsum([0] + [len(x) for x in blocks])
    ground = np.array([[0, 0, 0], [TILE, 0, 0], [0, TILE, 0], [TILE, TILE, 0]], F32)
    scene.set_num_bands(BANDS)
    scene.add_mesh(ground, UP, QUAD_TRIANGLES, 0)
    scene.add_mesh(*leaf_crown(rng, smooth=smooth), 1)
    sphere = dorv.make_sphere(1.0, np.zeros(3, F32), 2)
    if smooth:
        scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 2)
    else:  # each triangle its own vertices, their normals the face's
        corners = sphere["vertices"][sphere["indices"]]
        faces = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
        faces /= np.linalg.norm(faces, axis=1, keepdims=True)
        scene.add_mesh(corners.reshape(-1, 3).astype(F32), np.repeat(faces, 3, axis=0).astype(F32),
                       np.arange(corners.shape[0] * 3, dtype=np.int32).reshape(-1, 3), 2)
    for mesh in range(2):
        add_instance(scene, mesh, dorv)
    scene.add_instance_xform(2, np.array([[1.2, 0.3, 0, 8.0], [0, 0.8, 0, 2.0], [0, 0.2, 0.6, 0.8]], F32).reshape(12))
    scene.upload_spectral_params(np.concatenate(blocks).astype(F32))
    scene.add_material(0, int(offsets[0]))
    scene.add_material(13, int(offsets[1]), [0.6, 0.4])
    scene.add_material(1, int(offsets[2]))
    scene.set_emitter(0, CANOPY_SUN, int(offsets[3]))
    scene.set_sky(int(offsets[4]))
    scene.set_sensor(0, 8, 8, TILE, TILE, np.eye(4, dtype=F32).reshape(16), 0.0, 0, False)
    if tile:
        scene.set_repetitive(4, TILE, TILE)
    scene.build()
    return scene


# The device traces the CPU's photons, every band on one path with the CPU's roulette, so the maps
# agree photon for photon. Float rounding differs (the device has no doubles, and its arithmetic
# contracts otherwise): now and then a photon grazing a leaf's edge takes the other side of it,
# and its path parts from the CPU's. A cell then differs by that photon's power at each of its
# hits there. Roulette follows a photon's weights relative to its start and restores a survivor's
# brightest band to its start, so each such hit brings up to a whole sun photon, not the
# thousandth it had kept after a few leaves: six of them, a few thousandths of a cell's photons
# at most, where the Monte Carlo error is some hundredths.
def assert_photon_for_photon(ours, cpu, n, what):
    photon = (1000.0 + 150.0 * (BANDS - 1)) * TILE * TILE / n  # the most a sun photon brings, before scattering
    for key, value in ours.items():
        reference = np.asarray(cpu[key], np.float64)
        assert reference.sum() > 0, key
        difference = np.abs(value - reference)
        assert np.all(difference <= 6.0 * photon + 1e-5 * np.abs(reference)), (
            f"{what} {key}: largest difference {difference.max() / photon:.2f} photons")
        assert_close(value.sum(axis=tuple(range(value.ndim - 1))),
                     reference.sum(axis=tuple(range(value.ndim - 1))), rel=1e-3)


# Smooth shading: the sphere with its own smooth vertex normals and leaves whose vertex normals
# lean off their faces; a hit's side still comes from the face.
@pytest.mark.parametrize("tile, max_bounces, rr_depth, smooth",
                         [(tile, bounces, rr, False) for tile in (False, True) for bounces, rr in ((0, 3), (2, 3), (0, 0))]
                         + [(False, 0, 3, True), (True, 0, 3, True), (True, 2, 0, True)])
def test_canopy_agrees_with_the_cpu_tracer_photon_for_photon(dorv, vk, tile, max_bounces, rr_depth, smooth):
    n, nx = 20000, 4
    args = dict(prob_sun=0.7, max_bounces=max_bounces, rr_depth=rr_depth, decompose=True)
    maps = canopy(vk, dorv, tile, smooth).simulate_flux(nx, nx, n, BANDS, **args)
    cpu = dorv.simulate_flux_cpu(canopy(dorv.EmbreeSceneManager(), dorv, tile, smooth), nx, nx, n, BANDS, **args)
    # Light that has not scattered yet follows the same path on both backends.
    np.testing.assert_allclose(maps["downwelling_direct"], cpu["downwelling_direct"], rtol=1e-5, atol=1e-3)
    if not tile and not smooth:  # no photon grazes its way off the CPU's path here
        for key in maps:
            assert_close(maps[key], cpu[key].astype(np.float64), rel=1e-5)
    assert_photon_for_photon(maps, cpu, n, "flux")


@pytest.mark.parametrize("tile", [False, True])
@pytest.mark.parametrize("smooth", [False, True])
def test_canopy_radiation_field_agrees_with_the_cpu_tracer_photon_for_photon(dorv, vk, tile, smooth):
    n, nx, heights = 20000, 3, [0.0, 0.05, 2.5, 6.0]
    args = dict(per_leaf=True, prob_sun=0.7)  # the CPU tracer's roulette starts at depth 3, the default
    scene = canopy(vk, dorv, tile, smooth)
    field = scene.simulate_forward_radiation(nx, nx, heights, n, BANDS, **args)
    ground = scene.simulate_forward_radiation(nx, nx, heights, n, BANDS, terrain_instance_id=0, **args)
    cpu_scene = canopy(dorv.EmbreeSceneManager(), dorv, tile, smooth)
    cpu = dorv.simulate_forward_cpu(cpu_scene, nx, nx, heights, n, BANDS, **args)
    cpu_ground = dorv.simulate_forward_cpu(cpu_scene, nx, nx, heights, n, BANDS, terrain_instance_id=0, **args)
    assert_photon_for_photon(field, cpu, n, "radiation field")
    assert_photon_for_photon({"terrain": ground["terrain"]}, cpu_ground, n, "radiation field")


# ---------------------------------------------------------------------------------------------
# Many bands, and sums beyond the fixed-point range.


def many_band_plane(scene, dorv, bands):
    scene.set_num_bands(bands)
    b = np.arange(bands, dtype=F32)
    scene.upload_spectral_params(np.concatenate([0.1 + 0.8 * b / bands, 1.0 + b]).astype(F32))
    vertices = np.array([[0, 0, 0], [PLANE_W, 0, 0], [0, PLANE_H, 0], [PLANE_W, PLANE_H, 0]], F32)
    add_instance(scene, scene.add_mesh(vertices, UP, QUAD_TRIANGLES, 0), dorv)
    scene.add_material(0, 0)
    scene.set_emitter(0, SUN_DIR, bands)
    scene.set_repetitive(40, PLANE_W, PLANE_H)
    scene.build()
    return scene


# 130 bands pass the largest band capacity (128): the last two go on a path of their own.
def test_bands_beyond_one_path_agree_with_the_cpu(dorv, vk):
    n, bands = 20000, 130
    maps = many_band_plane(vk, dorv, bands).simulate_flux(2, 2, n, bands, decompose=True)
    cpu = dorv.simulate_flux_cpu(many_band_plane(dorv.EmbreeSceneManager(), dorv, bands), 2, 2, n, bands,
                                 decompose=True)
    assert_close(maps["downwelling"].sum(axis=(0, 1)), (1.0 + np.arange(bands)) * SUN_DIR[2] * PLANE_W * PLANE_H,
                 rel=1e-6)
    for key in maps:
        assert_close(maps[key], cpu[key].astype(np.float64), rel=1e-6)


def bright_plane(scene, dorv, sun):
    """A 20 m plane filling its tile under a nadir sun of `sun`, one band."""
    scene.set_num_bands(1)
    vertices = np.array([[0, 0, 0], [20, 0, 0], [0, 20, 0], [20, 20, 0]], F32)
    add_instance(scene, scene.add_mesh(vertices, UP, QUAD_TRIANGLES, 0), dorv)
    scene.upload_spectral_params(np.array([0.3, sun], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, unit(0, 0, 1), 1)
    scene.set_repetitive(1, 20.0, 20.0)
    scene.build()
    return scene


def gain_slots(scene, dorv, floor=0.5):
    """Slots 1 m wide and 50 m deep, repeated in a 1 m tile: a wall of reflectance 4 at x = 0.5
    over a floor of reflectance `floor`, the sun at the zenith, one band. Every photon falls to a
    slot's floor and bounces between the walls, four times stronger at each bounce off them,
    long before it finds the way out."""
    scene.set_num_bands(1)
    normals = np.array([[1, 0, 0]] * 4, F32)
    floor_mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], F32), UP, QUAD_TRIANGLES, 0)
    wall = np.array([[0.5, 0, 0], [0.5, 1, 0], [0.5, 0, 50], [0.5, 1, 50]], F32)
    add_instance(scene, floor_mesh, dorv)
    add_instance(scene, scene.add_mesh(wall, normals, QUAD_TRIANGLES, 1), dorv)
    scene.upload_spectral_params(np.array([floor, 4.0, 1.0], F32))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    scene.set_emitter(0, unit(0, 0, 1), 2)
    scene.set_repetitive(10**6, 1.0, 1.0)
    scene.build()
    return scene


LIMIT = "the 32.32 fixed-point limit: 2^32 units of 2^"


def flux_or_field(scene, run, photons):
    """The run's sums: the flux maps, the absorption grid, or the terrain (the floor, instance 0)."""
    if run == "flux":
        return scene.simulate_flux(1, 1, photons, 1, max_depth=100, rr_depth=50)["downwelling"]
    terrain = 0 if run == "terrain" else -1
    return scene.simulate_forward_radiation(1, 1, [-1.0, -0.5, 60.0], photons, 1, max_depth=100, rr_depth=50,
                                            terrain_instance_id=terrain)["terrain" if terrain == 0 else "grid"]


# The sums count units of the run's own light: a sun of 2e7 on 400 m^2 (8e9, past the 2^32 that
# units of 1 held) and one of 1e20 (photons m-2 s-1 are about 1e21) are summed whole.
@pytest.mark.parametrize("run", ["flux", "field", "terrain"])
@pytest.mark.parametrize("sun", [2e7, 1e20])
def test_sums_hold_a_bright_sun_whole(dorv, dorv_vulkan_scene, run, sun):
    total = float(np.asarray(flux_or_field(bright_plane(dorv_vulkan_scene(), dorv, sun), run, 1000), np.float64).sum())
    assert_close(total, sun * 400.0 * (1.0 if run == "flux" else 0.7), rel=1e-6)


# Only light grown bounce after bounce on rows reflecting more than they receive passes the range,
# 65536 times the power that comes in: many photons' sum wraps, or one photon alone brings more
# than the range (a single photon stands for the whole tile).
@pytest.mark.parametrize("run, photons, message", [
    ("flux", 1000, r"the (down|up)welling sum of cell \(ix 0, iy 0\), band 0, reached "),
    ("flux", 1, r"the (down|up)welling sum of cell \(ix 0, iy 0\), band 0, reached "),
    ("field", 1000, re.escape("the absorption grid sum of cell (ix 0, iy 0, layer 1), band 0, reached ")),
    ("terrain", 1000, re.escape("the terrain absorption sum of the terrain instance, band 0, reached ")),
])
def test_a_sum_past_the_fixed_point_range_raises_overflow_error(dorv, dorv_vulkan_scene, run, photons, message):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a reflectance above 1 is warned
        with pytest.raises(OverflowError, match=message + re.escape(LIMIT)):
            flux_or_field(gain_slots(dorv_vulkan_scene(), dorv), run, photons)


def test_photon_weights_are_held_in_slots_of_reflectance_4(dorv, vk):
    """The slots over a floor that keeps 2^-24 of what arrives (reflectance 1 - 2^-24): a photon
    grows fourfold at each wall, past the float range within 64 walls, and files only that sliver
    of itself at the floor. Held at 1e10 of its start, each of its at most 300 hits files at most
    2^-24 * 1e10 / 0.95 (roulette's boost) of its power, so the sums stay finite, in range and
    below that bound; unheld, a photon's infinite power reaches the floor and the run refuses."""
    n, depth = 2000, 300
    floor = float(F32(1.0) - F32(2.0**-24))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a reflectance above 1 is warned
        grid = gain_slots(vk, dorv, floor).simulate_forward_radiation(
            1, 1, [-1.0, 0.5, 60.0], n, 1, max_depth=depth, rr_depth=depth)["grid"]
    absorbed = float(np.asarray(grid, np.float64).sum())
    incident = 1.0  # S cos(theta) W H: S 1 at the zenith on the 1 m tile
    assert np.isfinite(grid).all()
    assert 0.0 < absorbed <= depth * 2.0**-24 * 1e10 / 0.95 * incident


# ---------------------------------------------------------------------------------------------
# Batches, progress, options and the checks.


def one_band_plane(scene, dorv):
    scene.set_num_bands(1)
    vertices = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], F32)
    add_instance(scene, scene.add_mesh(vertices, UP, QUAD_TRIANGLES, 0), dorv)
    scene.upload_spectral_params(np.array([0.5, 1.0], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, unit(0, 0, 1), 1)
    scene.set_repetitive(2, 1.0, 1.0)
    scene.build()
    return scene


FIRST_SUBMISSION = 32768  # photons of a run's first submission, where it may first stop and report


def test_batches_of_2097152_photons_report_progress_from_the_first_submission_to_the_end(dorv, vk):
    calls = []
    r = one_band_plane(vk, dorv).simulate_flux(1, 1, 2097153, 1, max_depth=1, progress=lambda *a: calls.append(a))
    done = [d for d, _, _ in calls]
    assert done[0] == FIRST_SUBMISSION and done[-1] == 2097153 and done == sorted(set(done))
    assert all(total == 2097153 and type(d) is int and type(ms) is float for d, total, ms in calls)
    elapsed = [ms for _, _, ms in calls]
    assert 0.0 <= elapsed[0] and elapsed == sorted(elapsed)
    # Both batches land: every photon strikes the plane once.
    assert list(r) == ["downwelling", "upwelling"]
    assert_close(r["downwelling"].sum(), 1.0, rel=1e-6)
    assert_close(r["upwelling"].sum(), 0.5, rel=1e-6)  # max_depth 1 counts the plane's one scattering


@pytest.mark.parametrize("run", ["flux", "radiation field"])
def test_progress_comes_a_second_after_the_last_report_began(dorv, vk, run):
    # A callback that takes a second itself makes every next submission due: one report each,
    # where a run reported once per batch of 2097152 before. Submissions are sized by time, each
    # at most twice the one before and a tail under half a slice joining it: a report left out
    # would show as a step of more than three times the one before.
    scene = one_band_plane(vk, dorv)
    n = 15 * FIRST_SUBMISSION + 1
    done = []

    def slow(d, total, ms):
        done.append(d)
        if d < total:
            time.sleep(1.0)

    if run == "flux":
        r = scene.simulate_flux(1, 1, n, 1, max_depth=1, progress=slow)["downwelling"]
    else:
        r = scene.simulate_forward_radiation(1, 1, [-1.0, 1.0], n, 1, max_depth=1, progress=slow)["grid"]
    steps = np.diff([0] + done)
    assert done[0] == FIRST_SUBMISSION and done[-1] == n and len(done) >= 3
    assert all(0 < later <= 3 * earlier for earlier, later in zip(steps, steps[1:])), done
    # The slices change nothing: every photon strikes the plane once, and half its light stays.
    assert_close(r.sum(), 1.0 if run == "flux" else 0.5, rel=1e-6)


@pytest.mark.parametrize("progress, error", [(lambda *a: 1 / 0, ZeroDivisionError), (7, TypeError)])
def test_a_failing_progress_call_ends_the_run_after_the_first_submission(dorv, vk, progress, error):
    scene = one_band_plane(vk, dorv)
    with pytest.raises(error):
        scene.simulate_flux(1, 1, 2097153, 1, max_depth=1, progress=progress)
    # The scene is still usable.
    assert_close(scene.simulate_flux(1, 1, 1000, 1)["downwelling"].sum(), 1.0, rel=1e-6)


def flux_check_cases():
    def unbuilt(s, dorv):
        s.set_num_bands(1)

    def built(s, dorv):
        one_band_plane(s, dorv)

    def no_extent(s, dorv):
        one_band_plane(s, dorv)
        s.set_repetitive(0, 0.0, 0.0)

    def stale_top_level(s, dorv):
        one_band_plane(s, dorv)
        s.add_instance(0, 0.0, 0.0, 1.0)
        s.build_reuse_gas()

    def sun_outside(s, dorv):
        one_band_plane(s, dorv)
        s.set_emitter(0, unit(0, 0, 1), 2)

    def no_normals(s, dorv):
        s.set_num_bands(1)
        s.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], F32), np.zeros((0, 3), F32),
                   np.array([[0, 1, 2]], np.int32), 0)
        s.add_instance(0, 0.0, 0.0, 0.0)
        s.upload_spectral_params(np.array([0.5, 1.0], F32))
        s.add_material(0, 0)
        s.set_emitter(0, unit(0, 0, 1), 1)
        s.set_repetitive(2, 1.0, 1.0)
        s.build()

    ok = dict(nx=2, ny=2, num_photons=100, num_bands=1)
    return [
        (unbuilt, ok, RuntimeError, "Vulkan: build the scene before simulating flux"),
        (stale_top_level, ok, RuntimeError, "scene changed since build(); call build() again"),
        (built, dict(ok, nx=0), ValueError, "Vulkan flux grid dimensions must be positive"),
        (built, dict(ok, num_photons=0), ValueError, "num_photons must be at least 1, got 0"),
        (built, dict(ok, num_photons=2**32), ValueError, "Vulkan flux currently supports at most 2^32-1 photons per run"),
        (built, dict(ok, num_bands=2), ValueError,
         "num_bands=2 must lie in [1, 1], the scene's band count (set by set_num_bands)"),
        (built, dict(ok, max_depth=0), ValueError, "max_depth must be at least 1, got 0"),
        (built, dict(ok, rr_depth=-1), ValueError, "rr_depth must not be negative, got -1"),
        (sun_outside, ok, IndexError,
         "the sun spectrum reads spectral parameters [2, 3) outside the uploaded array of 2 values"),
        (no_extent, ok, RuntimeError, "Vulkan flux scene extent is unknown"),
        (no_normals, ok, RuntimeError, "Vulkan flux requires one normal per vertex"),
        (built, dict(ok, nx=2**30, ny=2**30), RuntimeError, "storage-buffer range"),
    ]


@pytest.mark.parametrize("setup, kwargs, error, message", flux_check_cases())
def test_checks_raise_in_order(dorv, vk, setup, kwargs, error, message):
    setup(vk, dorv)
    with pytest.raises(error, match=re.escape(message)):
        vk.simulate_flux(**kwargs)


def test_options_every_run_accepts(dorv, vk):
    scene = one_band_plane(vk, dorv)
    # One recorded hit is every hit on a lone plane; a later run reuses the pipeline.
    for kwargs in (dict(max_bounces=1), dict(prob_sun=0.0), dict(prob_sun=1.0)):
        r = scene.simulate_flux(2, 2, 1000, 1, **kwargs)
        assert list(r) == ["downwelling", "upwelling"] and r["downwelling"].shape == (2, 2, 1)
        assert_close(r["downwelling"].sum(), 1.0, rel=1e-6)


def radiation_check_cases():
    def unbuilt(s, dorv):
        s.set_num_bands(1)

    def built(s, dorv):
        one_band_plane(s, dorv)

    def no_extent(s, dorv):
        one_band_plane(s, dorv)
        s.set_repetitive(0, 0.0, 0.0)

    def stale_top_level(s, dorv):
        one_band_plane(s, dorv)
        s.add_instance(0, 0.0, 0.0, 1.0)
        s.build_reuse_gas()

    ok = dict(nx=2, ny=2, layer_heights=[0.0, 1.0], num_photons=100, num_bands=1)
    return [
        (unbuilt, ok, RuntimeError, "Vulkan: build the scene before simulating a radiation field"),
        (stale_top_level, ok, RuntimeError, "scene changed since build(); call build() again"),
        (built, dict(ok, layer_heights=np.zeros((1, 3), F32)), ValueError, "layer_heights must be 1D"),
        (built, dict(ok, ny=0), ValueError, "Vulkan radiation-field grid is invalid"),
        (built, dict(ok, layer_heights=[0.5]), ValueError, "Vulkan radiation-field grid is invalid"),
        (built, dict(ok, layer_heights=[0.0, 0.0]), ValueError,
         "layer_heights must increase strictly, got layer_heights[1]=0 after layer_heights[0]=0"),
        (built, dict(ok, layer_heights=[0.0, float("nan")]), ValueError,
         "layer_heights must increase strictly, got layer_heights[1]=nan after layer_heights[0]=0"),
        (built, dict(ok, num_photons=2**32), ValueError, "Vulkan radiation-field photon count must be in [1, 2^32-1]"),
        (built, dict(ok, num_bands=3), ValueError,
         "num_bands=3 must lie in [1, 1], the scene's band count (set by set_num_bands)"),
        (built, dict(ok, max_depth=0), ValueError, "max_depth must be at least 1, got 0"),
        (built, dict(ok, terrain_instance_id=1), ValueError, "Vulkan terrain instance id is invalid"),
        (no_extent, ok, RuntimeError, "Vulkan radiation-field scene extent is unknown"),
        (built, dict(ok, nx=2**20, ny=2**20), RuntimeError, "storage-buffer range"),
    ]


@pytest.mark.parametrize("setup, kwargs, error, message", radiation_check_cases())
def test_radiation_field_checks_raise_in_order(dorv, vk, setup, kwargs, error, message):
    setup(vk, dorv)
    with pytest.raises(error, match=re.escape(message)):
        vk.simulate_forward_radiation(**kwargs)


def test_radiation_field_options(dorv, vk):
    scene = one_band_plane(vk, dorv)
    # Three layers from a list; terrain id -1 is none.
    r = scene.simulate_forward_radiation(2, 2, [0, 1, 3], 1000, 1, terrain_instance_id=-1)
    assert list(r) == ["grid"] and r["grid"].shape == (2, 2, 2, 1)
    assert_close(r["grid"].sum(), 0.5, rel=1e-6)
