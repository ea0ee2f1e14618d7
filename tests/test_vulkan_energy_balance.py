"""VulkanSceneManager energy balance: closed-form irradiances of plates under sun and sky,
shading and transmission between infinite (periodic) plates, the absorbed shortwave of a small
canopy against the CPU forward tracer's per-leaf absorption, determinism, the argument checks
and the result shapes."""
import math
import os
import re
import shutil
import warnings

import numpy as np
import pytest

F32 = np.float32
NO_NORMALS = np.zeros((0, 3), F32)
QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F32)  # unit square facing +z
QUAD_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def rotation_about_x(theta, x=0.0, z=0.0):
    c, s = math.cos(theta), math.sin(theta)
    return np.array([[1, 0, 0, x], [0, c, -s, 0], [0, s, c, z]], F32)


def manager(dorv, context, place):
    """A scene of unit quads, one instance per transform that place() returns."""
    scene = dorv.VulkanSceneManager(context, os.path.join(os.path.dirname(dorv.__file__), "trace.spv"))
    mesh = scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    for transform in place():
        scene.add_instance_xform(mesh, transform)
    return scene


def single(scene, sun=0.0, sky=0.0, direction=(0.0, 0.0, 1.0), two_sided=True, n_samples=64, band_type=0,
           lw_sky=0.0, albedos=np.zeros(0, F32)):
    return scene.run_energy_balance_gpu(band_type, n_samples, sun, sky, lw_sky, *direction, two_sided, albedos)


def faces(values):
    """Per-quad values: the two triangles of a quad share one irradiance."""
    return np.asarray(values).reshape(-1, 2)


def test_lone_plates_under_sun_and_sky(dorv, vulkan_context):
    # A flat plate at the origin and one tilted by 40 degrees far beside it: neither shades the other.
    theta = math.radians(40)
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0), rotation_about_x(theta, x=5.0)])
    scene.build()
    top, bot = single(scene, sun=1000.0)
    np.testing.assert_allclose(faces(top), [[1000, 1000], [1000 * math.cos(theta)] * 2], rtol=1e-6)
    assert not bot.any()
    # A long direction is a direction. (A negative or NaN sun is refused: see the argument checks.)
    np.testing.assert_array_equal(single(scene, sun=1000.0, direction=(0.0, 0.0, 1e30))[0], top)

    # An oblique sun on the flat plate, and from below: only the face it sees is lit.
    sun = (math.sin(0.6), 0.0, math.cos(0.6))
    top, bot = single(scene, sun=800.0, direction=sun)
    np.testing.assert_allclose(top[:2], 800 * math.cos(0.6), rtol=1e-6)
    with pytest.warns(RuntimeWarning, match="below the horizon"):
        top, bot = single(scene, sun=800.0, direction=(0.0, 0.0, -2.0))
    np.testing.assert_allclose(bot[:2], 800, rtol=1e-6)
    assert not top[:2].any()

    # Isotropic sky of radiance L over the upper hemisphere: pi L on the flat plate's top, nothing
    # below it; a plate tilted by theta sees the sky fraction (1 + cos theta) / 2 from its top and
    # (1 - cos theta) / 2 from its bottom.
    radiance, n = 100.0, 4096
    top, bot = single(scene, sky=radiance, n_samples=n)
    np.testing.assert_allclose(top[:2], math.pi * radiance, rtol=1e-5)  # a float sum of 4096 samples
    assert not bot[:2].any()
    for values, fraction in ((top[2:], (1 + math.cos(theta)) / 2), (bot[2:], (1 - math.cos(theta)) / 2)):
        # Each sample sees the sky or not: 4 binomial standard errors.
        sigma = math.pi * radiance * math.sqrt(fraction * (1 - fraction) / n)
        np.testing.assert_allclose(values, math.pi * radiance * fraction, atol=4 * sigma)

    # The same sky given as a directional table.
    table = np.full((1, 16, 32), radiance, F32)
    top, _ = scene.run_energy_balance_multiband_gpu(1, 64, [0.0], [0.0], 0.0, 0.0, 1.0, True,
                                                    sky_directional_table=table)
    np.testing.assert_allclose(top[0, :2], math.pi * radiance, rtol=1e-6)


@pytest.mark.parametrize("n_samples", [4096, 2**20, 2**22 + 17])
def test_a_lone_face_reads_its_closed_form_at_any_sample_count(dorv, vulkan_context, n_samples):
    # Every sample of a lone horizontal face sees the sun (E cos theta) and, along its path, the
    # sky (pi L): the mean is E cos theta + pi L whatever the count, and all that is left is the
    # rounding of the sums and of the float inputs: a few float steps. Plain float lane sums were
    # off by 1.5e-6 of it at 4,096 samples, 2.5e-5 at 2^20 and 1.1e-4 at 2^22 + 17.
    theta, sun, sky = 0.7, 900.0, 40.0
    expected = sun * math.cos(theta) + math.pi * sky
    rtol = 8 * np.finfo(F32).eps
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.build()
    direction = (math.sin(theta), 0.0, math.cos(theta))
    top, _ = single(scene, sun=sun, sky=sky, direction=direction, two_sided=False, n_samples=n_samples)
    np.testing.assert_allclose(top, expected, rtol=rtol)
    if n_samples == 2**20:  # the multiband run, in a second group of four bands too, sums alike
        bands = 6
        top, _ = scene.run_energy_balance_multiband_gpu(bands, n_samples, np.full(bands, sun, F32),
                                                        np.full(bands, sky, F32), *direction, False)
        np.testing.assert_allclose(top, expected, rtol=rtol)


def test_longwave_sky_and_emission(dorv, vulkan_context):
    # Two infinite plates (periodic tile): the lower one's top sees only the upper one's bottom,
    # which emits eps sigma T^4; the upper one's top sees the longwave sky.
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0), rotation_about_x(0.0, z=1.0)])
    scene.set_repetitive(50, 1.0, 1.0)
    scene.build()
    scene.set_primitive_temperatures(np.array([280, 280, 300, 300], F32))
    top, bot = single(scene, band_type=1, lw_sky=90.0, sky=1e6, sun=0.0)
    np.testing.assert_allclose(top, [0.97 * 5.670374419e-8 * 300**4] * 2 + [math.pi * 90.0] * 2, rtol=1e-5)
    np.testing.assert_allclose(bot[2:], 0.97 * 5.670374419e-8 * 280**4, rtol=1e-5)


def emitted(kelvin):
    return 0.97 * 5.670374419e-8 * kelvin**4


@pytest.mark.parametrize("scalars, lower, middle", [
    # One temperature: eps sigma T^4 = 445.5 W/m^2 at 300 K, never 0 K.
    ([0, 0, 300.0], emitted(300.0), emitted(300.0)),
    # Sunlit and shaded, chosen by the sun test at the struck point: the middle plate is in the
    # upper one's shade, the upper one in the sun.
    ([0, 0, 0, 320.0, 290.0], emitted(290.0), emitted(320.0)),
    (None, None, None),
])
def test_longwave_without_primitive_temperatures_takes_the_materials(dorv, vulkan_context, scalars, lower, middle):
    # Three plates at z = 0, 1, 2 on a periodic tile: the lower plate's top sees the middle
    # plate's bottom, the middle one's top the upper one's bottom; the temperatures come from the
    # material as in thermal images.
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0, z=z) for z in (0.0, 1.0, 2.0)])
    if scalars is not None:
        scene.add_material(0, 0, scalars)
    scene.set_repetitive(50, 1.0, 1.0)
    scene.build()
    if scalars is None:
        with pytest.raises(RuntimeError) as error:
            single(scene, band_type=1)
        assert str(error.value) == ("Vulkan energy balance: a longwave run (band_type 1) needs temperatures: set "
                                    "per-primitive temperatures, or give a material a temperature")
        return
    top, _ = single(scene, band_type=1)
    np.testing.assert_allclose(top[:4], [lower] * 2 + [middle] * 2, rtol=1e-5)


def test_shading_and_transmission_between_infinite_plates(dorv, vulkan_context):
    # A plate at z = 1 over one at z = 0 on a periodic tile: the upper one shades the lower one
    # completely, whatever the sun's angle.
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0), rotation_about_x(0.0, z=1.0)])
    scene.set_repetitive(50, 1.0, 1.0)
    scene.build()
    sun = np.array([0.4, -0.3, 0.8])
    e = 1000.0 * sun[2] / np.linalg.norm(sun)  # on a horizontal face
    top, _ = single(scene, sun=1000.0, direction=sun)
    np.testing.assert_allclose(top, [0, 0, e, e], rtol=1e-6, atol=0)

    # A diffuse transmittance tau on the upper plate: tau E reaches the lower one, from one bounce.
    n = 4
    def optics(lower, upper):
        return np.array([[lower] * 2 + [upper] * 2], F32).reshape(1, n)
    tau = 0.3
    top, bot = scene.run_energy_balance_multiband_gpu(
        1, 64, [1000.0], [0.0], *sun, True, max_depth=2, sw_reflectance=optics(0, 0),
        sw_back_reflectance=optics(0, 0), sw_transmittance=optics(0, tau))
    np.testing.assert_allclose(top[0], [tau * e] * 2 + [e] * 2, rtol=1e-5)
    np.testing.assert_allclose(bot[0], [0, 0, 0, 0], atol=0)
    # max_depth 1 counts no light scattered by other faces.
    top, _ = scene.run_energy_balance_multiband_gpu(
        1, 64, [1000.0], [0.0], *sun, True, max_depth=1, sw_reflectance=optics(0, 0),
        sw_back_reflectance=optics(0, 0), sw_transmittance=optics(0, tau))
    assert not top[0, :2].any()

    # Light bouncing between the lower plate (reflectance r) and the upper one's bottom (r_b):
    # tau E / (1 - r r_b), a geometric series that the paths sample.
    r, rb, samples = 0.5, 0.4, 8192
    top, bot = scene.run_energy_balance_multiband_gpu(
        1, samples, [1000.0], [0.0], *sun, True, max_depth=64, sw_reflectance=optics(r, 0),
        sw_back_reflectance=optics(r, rb), sw_transmittance=optics(0, tau))
    expected = tau * e / (1 - r * rb)
    # Per sample the series is cut at a random bounce; its spread is below the mean: 4 sigma.
    np.testing.assert_allclose(top[0, :2], expected, rtol=4 / math.sqrt(samples))
    np.testing.assert_allclose(bot[0, 2:], r * expected, rtol=4 / math.sqrt(samples))


def canopy_leaves():
    rng = np.random.default_rng(11)
    centres = rng.uniform([0.0, 0.0, 0.3], [3.0, 3.0, 2.2], size=(90, 3))
    corners = centres[:, None, :] + rng.normal(scale=0.25, size=(90, 3, 3))
    corners[..., :2] = np.clip(corners[..., :2], 0.01, 2.99)
    return corners.reshape(-1, 3).astype(F32), np.arange(270, dtype=np.int32).reshape(90, 3)


# Ground and leaves on a 3 x 3 tile, two bands: reflectance of the ground; front and back
# reflectance and transmittance of the leaves.
GROUND_R = np.array([0.15, 0.3])
LEAF_R, LEAF_RB, LEAF_T = np.array([0.08, 0.4]), np.array([0.06, 0.3]), np.array([0.05, 0.4])
CANOPY_SUN = np.array([0.3, -0.4, 0.85])
CANOPY_E = np.array([1.0, 1.2])
CANOPY_SKY = np.array([0.05, 0.08])


def ground_grid(cells=6, size=3.0):
    """A ground of cells x cells squares, two triangles each, facing +z: triangles of about a
    leaf's size, so that one variance model serves the ground and the leaves."""
    ticks = np.linspace(0.0, size, cells + 1)
    vertices = np.array([[x, y, 0.0] for y in ticks for x in ticks], F32)
    corner = np.array([j * (cells + 1) + i for j in range(cells) for i in range(cells)])
    triangles = np.concatenate([np.stack([corner, corner + 1, corner + cells + 2], 1),
                                np.stack([corner, corner + cells + 2, corner + cells + 1], 1)])
    return vertices, triangles.astype(np.int32)


GROUND, GROUND_TRIANGLES = ground_grid()
G = len(GROUND_TRIANGLES)


def cpu_canopy(dorv):
    scene = dorv.EmbreeSceneManager()
    scene.set_num_bands(2)
    params = np.concatenate([GROUND_R, LEAF_R, LEAF_RB, LEAF_T, CANOPY_E, CANOPY_SKY]).astype(F32)
    ground = scene.add_material(0, 0, [])
    leaf = scene.add_material(13, 2, [0.3, 0.25])
    scene.add_instance(scene.add_mesh(GROUND, NO_NORMALS, GROUND_TRIANGLES, ground))
    vertices, triangles = canopy_leaves()
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, triangles, leaf))
    scene.set_emitter(0, CANOPY_SUN.astype(F32), 8)
    scene.set_sky(10)
    scene.set_repetitive(100, 3.0, 3.0)
    scene.upload_spectral_params(params)
    scene.build()
    return scene


def vulkan_canopy(dorv, context):
    scene = dorv.VulkanSceneManager(context, os.path.join(os.path.dirname(dorv.__file__), "trace.spv"))
    scene.add_instance(scene.add_mesh(GROUND, NO_NORMALS, GROUND_TRIANGLES), 0.0, 0.0, 0.0)
    vertices, triangles = canopy_leaves()
    scene.add_instance(scene.add_mesh(vertices, NO_NORMALS, triangles), 0.0, 0.0, 0.0)
    scene.set_repetitive(100, 3.0, 3.0)
    scene.build()
    return scene


def test_canopy_absorption_matches_the_cpu_forward_tracer(dorv, vulkan_context):
    depth = 8
    cpu = cpu_canopy(dorv)
    n_photons = 400_000
    # Photon i follows the same path in every run, so the run of 2N photons holds the N-photon
    # run and an independent second half: their difference gives the per-leaf spread.
    halves = [dorv.simulate_forward_cpu(cpu, layer_heights=[0.0, 3.0], num_photons=k, num_bands=2, per_leaf=True,
                                        prob_sun=0.7, max_depth=depth)["leaf"].astype(np.float64)
              for k in (n_photons, 2 * n_photons)]
    cpu_leaf = halves[1]
    cpu_spread = 2 * halves[1] - 2 * halves[0]  # second half minus first half

    scene = vulkan_canopy(dorv, vulkan_context)
    n = scene.n_primitives()
    front = np.repeat(np.stack([GROUND_R, LEAF_R]), [G, n - G], axis=0).T.astype(F32)
    back = np.repeat(np.stack([GROUND_R, LEAF_RB]), [G, n - G], axis=0).T.astype(F32)
    trans = np.repeat(np.stack([np.zeros(2), LEAF_T]), [G, n - G], axis=0).T.astype(F32)
    areas = scene.get_primitive_areas().astype(np.float64)

    def absorbed(samples):
        top, bot = scene.run_energy_balance_multiband_gpu(
            2, samples, CANOPY_E.astype(F32), CANOPY_SKY.astype(F32), *CANOPY_SUN, True, max_depth=depth,
            sw_reflectance=front, sw_back_reflectance=back, sw_transmittance=trans)
        return ((1 - front - trans) * top + (1 - back - trans) * bot).T.astype(np.float64) * areas[:, None]

    samples = 1024
    vk_halves = [absorbed(samples), absorbed(2 * samples)]  # sample j is the same in both runs
    vk_leaf = vk_halves[1]
    vk_spread = 2 * vk_halves[1] - 2 * vk_halves[0]

    # Variances pooled over the primitives, as a multiple of a per-primitive scale: a photon count
    # gives each primitive a variance in proportion to its value; a mean over a primitive's own
    # samples, in proportion to its value times its area.
    def variance(leaf, spread, scale):
        live = leaf > 1e-6
        # Per band: var(half difference) = 4 var(2N estimate).
        c = [np.mean(spread[live[:, b], b] ** 2 / 4 / scale[live[:, b], b]) for b in range(leaf.shape[1])]
        return np.array(c) * scale

    sigma = np.sqrt(variance(cpu_leaf, cpu_spread, np.maximum(cpu_leaf, 0)) +
                    variance(vk_leaf, vk_spread, np.maximum(vk_leaf, 0) * areas[:, None]))
    assert cpu_leaf[G:].sum() > 0.2 * CANOPY_E.sum()  # the leaves absorb a good part of the light
    total_sigma = np.sqrt((sigma**2).sum(axis=0))
    for rows in (slice(None), slice(0, G), slice(G, None)):  # everything, the ground, the leaves
        assert np.all(np.abs(vk_leaf[rows].sum(axis=0) - cpu_leaf[rows].sum(axis=0)) <
                      4 * np.sqrt((sigma[rows] ** 2).sum(axis=0)))
    assert np.abs(total_sigma / cpu_leaf.sum(axis=0)).max() < 0.01  # a comparison at the 4 % level
    z = (vk_leaf - cpu_leaf) / np.maximum(sigma, 1e-12)
    assert np.abs(z).max() < 4.0, (np.abs(z).max(), np.unravel_index(np.abs(z).argmax(), z.shape))
    # The variance model holds: a model too generous would let any difference pass.
    assert np.all(np.abs(z.std(axis=0) - 1) < 0.3), z.std(axis=0)


def test_runs_are_deterministic_and_a_smaller_run_reads_nothing_stale(dorv, vulkan_context):
    def place():
        return [rotation_about_x(0.0), rotation_about_x(0.5, z=0.6), rotation_about_x(-0.3, x=0.2, z=1.2)]
    used = manager(dorv, vulkan_context, place)
    used.set_repetitive(10, 1.5, 1.5)
    used.build()
    n = used.n_primitives()
    rng = np.random.default_rng(3)
    # A large run first: six bands, directional sky, split optics, two-sided.
    big = dict(sky_directional_table=rng.uniform(0, 50, (6, 16, 32)).astype(F32), max_depth=6,
               sw_reflectance=rng.uniform(0, 0.4, (6, n)), sw_back_reflectance=rng.uniform(0, 0.4, (6, n)),
               sw_transmittance=rng.uniform(0, 0.3, (6, n)))
    first = used.run_energy_balance_multiband_gpu(6, 96, rng.uniform(100, 900, 6), np.zeros(6), 0.2, 0.1, 0.9, True,
                                                  **big)
    assert first[0].shape == first[1].shape == (6, n) and (first[0] > 0).all()
    # The same call twice gives the same bits.
    small = dict(n_bands=1, n_samples=32, sun_irradiance=[700.0], sky_diffuse_radiance=[20.0], sun_dir_x=0.1,
                 sun_dir_y=0.0, sun_dir_z=1.0, two_sided=False, sw_albedos=np.full(n, 0.3, F32), max_depth=3)
    after_big = used.run_energy_balance_multiband_gpu(**small)
    np.testing.assert_array_equal(after_big[0], used.run_energy_balance_multiband_gpu(**small)[0])
    fresh = manager(dorv, vulkan_context, place)
    fresh.set_repetitive(10, 1.5, 1.5)
    fresh.build()
    result = fresh.run_energy_balance_multiband_gpu(**small)
    np.testing.assert_array_equal(after_big[0], result[0])
    assert after_big[1].shape == result[1].shape == (0, 0)
    assert result[0].shape == (1, n) and (result[0] > 0).all()


def test_band_chunks_join_band_major(dorv, vulkan_context):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.build()
    for bands in (32, 33, 70):
        sun = np.arange(1, bands + 1, dtype=F32) * 10
        top, bot = scene.run_energy_balance_multiband_gpu(bands, 4, sun, np.zeros(bands, F32), 0.0, 0.0, 1.0, True)
        assert top.shape == bot.shape == (bands, 2)
        np.testing.assert_allclose(top, np.repeat(sun[:, None], 2, axis=1), rtol=1e-6)
        assert not bot.any()


def test_result_shapes(dorv, vulkan_context):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.build()
    p = scene.n_primitives()
    for two_sided, bot_shape in ((False, (0,)), (True, (p,))):
        top, bot = single(scene, sun=1.0, two_sided=two_sided)
        assert (top.shape, bot.shape, top.dtype, bot.dtype) == ((p,), bot_shape, F32, F32)
    # A (1, P) albedo array is taken as P values.
    np.testing.assert_array_equal(single(scene, sun=1.0, albedos=np.full((1, p), 0.5, F32))[0],
                                  single(scene, sun=1.0, albedos=np.full(p, 0.5, F32))[0])
    top, bot = scene.run_energy_balance_multiband_gpu(3, 4, np.ones(3, F32), np.zeros(3, F32), 0.0, 0.0, 1.0, False)
    assert (top.shape, bot.shape) == ((3, p), (0, 0))


def test_a_non_finite_vertex_never_reaches_the_run(dorv, vulkan_context):
    scene = dorv.VulkanSceneManager(vulkan_context, os.path.join(os.path.dirname(dorv.__file__), "trace.spv"))
    vertices = np.vstack([QUAD_VERTICES, [[np.nan, 0.5, 0.0]]]).astype(F32)
    with pytest.raises(ValueError, match="^mesh vertex 4 is not finite$"):
        scene.add_mesh(vertices, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 4]], np.int32))
    assert not scene.has_meshes()


def test_a_missing_shader_fails_the_run_until_it_appears(dorv, vulkan_context, tmp_path):
    installed = os.path.dirname(dorv.__file__)
    shutil.copy(os.path.join(installed, "trace.spv"), tmp_path)
    scene = dorv.VulkanSceneManager(vulkan_context, str(tmp_path / "trace.spv"))
    scene.add_instance(scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES), 0.0, 0.0, 0.0)
    scene.build()
    missing = tmp_path / "energy_balance.spv"
    with pytest.raises(RuntimeError, match=f"^Vulkan shader not found: {missing}$"):
        single(scene, sun=1.0)
    shutil.copy(os.path.join(installed, "energy_balance.spv"), tmp_path)
    np.testing.assert_array_equal(single(scene, sun=2.0)[0], [2.0, 2.0])


def test_unbuilt_scene_is_refused(dorv, vulkan_context):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before energy-balance transport$"):
        single(scene, sun=1.0)


P = 2  # primitives of the one-quad scene
GOOD = dict(n_bands=2, n_samples=4, sun_irradiance=np.ones(2, F32), sky_diffuse_radiance=np.zeros(2, F32),
            sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True)


@pytest.mark.parametrize("call, error, message", [
    (("single", dict(band_type=2)), ValueError, "Vulkan energy balance band_type must be 0 or 1"),
    (("single", dict(band_type=-1)), ValueError, "Vulkan energy balance band_type must be 0 or 1"),
    (("single", dict(n_samples=0)), ValueError, "Vulkan energy balance n_samples must be positive"),
    (("single", dict(direction=(0.0, 0.0, 0.0))), ValueError, "Vulkan energy balance sun direction must be non-zero"),
    (("single", dict(direction=(float("nan"), 0.0, 1.0))), ValueError,
     "Vulkan energy balance sun direction must be non-zero"),
    (("single", dict(direction=(float("inf"), 0.0, 1.0))), ValueError,
     "Vulkan energy balance sun direction must be finite"),
    (("single", dict(albedos=np.ones(3, F32))), ValueError,
     "Vulkan energy balance albedos must have bands \\* n_primitives values"),
    (("multi", dict(n_bands=0, sun_irradiance=[], sky_diffuse_radiance=[])), ValueError,
     "Vulkan energy balance n_bands must be positive"),
    (("multi", dict(max_depth=0)), ValueError, "Vulkan energy balance max_depth must be positive"),
    (("multi", dict(n_samples=-3)), ValueError, "Vulkan energy balance n_samples must be positive"),
    (("multi", dict(sun_irradiance=np.ones(3, F32))), ValueError,
     "Vulkan energy balance sun and sky arrays must match n_bands"),
    (("multi", dict(sky_diffuse_radiance=np.ones(1, F32))), ValueError,
     "Vulkan energy balance sun and sky arrays must match n_bands"),
    (("multi", dict(sw_albedos=np.ones(2 * P + 1, F32))), ValueError,
     "Vulkan energy balance albedos must have bands \\* n_primitives values"),
    *[(("multi", tables), ValueError, re.escape(
        "Vulkan split optics need sw_reflectance, sw_back_reflectance and sw_transmittance together, each of "
        f"bands * n_primitives = 4 values: {faults}")) for tables, faults in [
        (dict(sw_reflectance=np.ones((2, P), F32)), "sw_back_reflectance is missing, sw_transmittance is missing"),
        (dict(sw_back_reflectance=np.ones(4, F32)), "sw_reflectance is missing, sw_transmittance is missing"),
        (dict(sw_reflectance=np.ones(4), sw_back_reflectance=np.ones(4), sw_transmittance=np.ones(5)),
         "sw_transmittance has 5"),
    ]],
    (("multi", dict(sky_directional_table=np.ones((2, 32, 16), F32))), ValueError,
     "sky_directional_table must have shape \\[n_bands, 16, 32\\]"),
    (("multi", dict(sky_directional_table=np.ones((32, 32), F32))), ValueError,
     "sky_directional_table must have shape \\[n_bands, 16, 32\\]"),
    (("multi", dict(sky_directional_table="sky")), ValueError, "could not convert"),
    (("multi", dict(n_samples="many")), TypeError, "incompatible function arguments"),
    # Light is never negative: a negative sun acted as none, a negative sky was subtracted, and a
    # NaN reached half the faces.
    *[(call, ValueError, "^" + re.escape(f"Vulkan energy balance {name} must be finite and at least 0, got {shown}")
       + "$") for call, name, shown in [
        (("single", dict(sun=-1000.0)), "sun_irradiance", "-1000"),
        (("single", dict(sun=float("nan"))), "sun_irradiance", "nan"),
        (("single", dict(sky=-5.0)), "sky_diffuse_radiance", "-5"),
        (("single", dict(band_type=1, lw_sky=float("inf"))), "sky_lw_radiance", "inf"),
        (("multi", dict(sun_irradiance=np.array([1.0, -1.0], F32))), "sun_irradiance[1]", "-1"),
        (("multi", dict(sky_diffuse_radiance=np.array([np.nan, 0.0], F32))), "sky_diffuse_radiance[0]", "nan"),
        (("multi", dict(sky_directional_table=np.where(np.arange(1024) == 612, -0.5, 1.0).reshape(2, 16, 32))),
         "sky_directional_table[612]", "-0.5"),
    ]],
])
def test_argument_checks(dorv, vulkan_context, call, error, message):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.build()
    kind, arguments = call
    with pytest.raises(error, match=message):
        if kind == "single":
            single(scene, **arguments)
        else:
            scene.run_energy_balance_multiband_gpu(**{**GOOD, **arguments})


@pytest.mark.parametrize("kind, name", [("single", "run_energy_balance_gpu"),
                                        ("multi", "run_energy_balance_multiband_gpu")])
def test_a_sun_below_the_horizon_warns_before_the_run(dorv, vulkan_context, kind, name):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.build()

    def run(z):
        if kind == "single":
            return single(scene, sun=1.0, direction=(0.0, 0.0, z))
        return scene.run_energy_balance_multiband_gpu(**{**GOOD, "sun_dir_z": z})

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        run(1.0)
        with pytest.raises(RuntimeWarning, match="^" + re.escape(
                f"{name}: the sun vector (0, 0, -2) has z <= 0, so the sun is at or below the horizon; "
                "the vector must point toward the sun (z is up), not along the light's travel") + "$"):
            run(-2.0)


def test_stored_per_primitive_arrays_must_still_fit(dorv, vulkan_context):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.set_primitive_temperatures(np.full(2, 290, F32))
    scene.add_instance(0, 3.0, 0.0, 0.0)
    scene.build()
    with pytest.raises(RuntimeError, match="^Vulkan primitive temperatures have an invalid length$"):
        single(scene, sun=1.0)
    scene.clear_primitive_temperatures()
    scene.set_primitive_emissivities(np.full(4, 0.9, F32))
    scene.add_instance(0, 6.0, 0.0, 0.0)
    scene.build()
    with pytest.raises(RuntimeError, match="^Vulkan primitive emissivities have an invalid length$"):
        single(scene, sun=1.0)


RULE = "; a material's temperatures (scalar_params[2] to [4], K) must be finite and at least 0 K"


@pytest.mark.parametrize("scalars, per_primitive, message", [
    ([0, 0, float("inf")], None, "scalar_params[2] of material 0 is inf" + RULE),
    ([0, 0, 0, float("nan"), 290.0], None, "scalar_params[3] of material 0 is nan" + RULE),
    ([0, 0, -5.0], None, "scalar_params[2] of material 0 is -5" + RULE),
    # sigma T^4 / pi of 1e10 K is 1.8e32, beyond the 2^-32 of float32's range left for the sums.
    ([0, 0, 300.0], [300.0, 1e10], "temperatures[1]: a black body at 1e+10 K emits "),
], ids=["infinite", "NaN sunlit", "negative", "beyond float32"])
def test_longwave_refuses_temperatures_no_surface_can_have(dorv, vulkan_context, scalars, per_primitive, message):
    scene = manager(dorv, vulkan_context, lambda: [rotation_about_x(0.0)])
    scene.add_material(0, 0, scalars)
    scene.build()
    if per_primitive is not None:
        scene.set_primitive_temperatures(np.array(per_primitive, F32))
    with pytest.raises(ValueError) as error:
        single(scene, band_type=1)
    text = str(error.value)
    if per_primitive is None:
        assert text == "Vulkan energy balance: " + message
        return
    emitted_text, rest = text[len("Vulkan energy balance: " + message):].split(" ", 1)
    assert text.startswith("Vulkan energy balance: " + message)
    assert float(emitted_text) == pytest.approx(5.670374419e-8 * 1e10**4 / math.pi, rel=1e-6)
    limit = str(F32(np.finfo(F32).max / 2.0**32))  # float32 text, as the message gives it
    assert rest == f"W m^-2 sr^-1 (sigma T^4 / pi), beyond the {limit} that the energy balance can sum in float32"
