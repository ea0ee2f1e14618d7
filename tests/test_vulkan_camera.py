"""VulkanSceneManager.simulate_backward: the Lambertian plane in closed form, agreement with the
CPU renderer (the reference) on a small canopy for every sensor, sky and mode, the band-count
classes seen through the shader files they read, more than 128 bands, and the error table."""
import os
import shutil

import numpy as np
import pytest

F32 = np.float32
QUAD_TRIANGLES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.array([[0, 0, 1]] * 4, F32)


def camera(position, look_down=True):
    """Camera-to-world matrix at position, looking straight down (its -z along world -z) or
    straight up."""
    m = np.eye(4, dtype=F32)
    if not look_down:
        m[1, 1] = m[2, 2] = -1.0
    m[:3, 3] = position
    return m.reshape(16)


def look_at(position, target):
    forward = np.asarray(target, F32) - np.asarray(position, F32)
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, [0, 0, 1])
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    m = np.eye(4, dtype=F32)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = right, up, -forward, position
    return m.reshape(16)


def unit(v):
    v = np.asarray(v, F32)
    return v / np.linalg.norm(v)


# ---------------------------------------------------------------------------------------------
# The Lambertian plane under the sun: R * E * cos(theta_s) / pi wherever the camera sees it.

PLANE_SUN = unit([0.3, -0.2, 0.9])

PLANE_SENSORS = {
    # type, ortho_w, ortho_h, camera, fov (degrees), projection, terrain following
    "orthographic": (0, 40.0, 30.0, camera([1, 2, 50]), 60.0, 0, False),
    "oblique orthographic following the terrain": (0, 40.0, 30.0, look_at([0, -30, 40], [0, 0, 0]), 0.0, 0, True),
    "perspective": (1, 0.0, 0.0, look_at([0, -40, 60], [0, 0, 0]), 50.0, 0, False),
    "pushbroom": (3, 0.0, 30.0, camera([0, 0, 50]), 40.0, 0, False),
    "fisheye equisolid": (4, 0.0, 0.0, camera([0, 0, 50]), 150.0, 0, False),
    "fisheye equidistant": (4, 0.0, 0.0, camera([0, 0, 50]), 150.0, 1, False),
    "fisheye orthographic": (4, 0.0, 0.0, camera([0, 0, 50]), 150.0, 2, False),
    "fisheye stereographic": (4, 0.0, 0.0, camera([0, 0, 50]), 150.0, 3, False),
}


def lambertian_plane(scene, bands, sensor="orthographic", width=12, height=10):
    """A 2000 m square of reflectance R_b under a sun of irradiance E_b, every sky off; returns
    the expected radiance R * E * cos(theta_s) / pi per band."""
    half = 1000.0
    vertices = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], F32)
    scene.add_mesh(vertices, UP, QUAD_TRIANGLES, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    reflectance = np.linspace(0.05, 0.6, bands).astype(F32)
    irradiance = np.linspace(900.0, 1600.0, bands).astype(F32)
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.concatenate([reflectance, irradiance]))
    scene.add_material(0, 0)
    scene.set_emitter(0, PLANE_SUN, bands)
    kind, ortho_w, ortho_h, matrix, fov, projection, follow = PLANE_SENSORS[sensor]
    scene.set_sensor(kind, width, height, ortho_w, ortho_h, matrix, fov, projection, follow)
    scene.build()
    return reflectance * irradiance * F32(PLANE_SUN[2]) / F32(np.pi)


def fully_inside_the_lens(height, width):
    """Fisheye pixels whose every corner lies within the image circle r <= 0.5."""
    u = np.arange(width + 1) / width - 0.5
    v = np.arange(height + 1) / height - 0.5
    corners = np.hypot(u[None, :], v[:, None]) < 0.5
    return corners[:-1, :-1] & corners[:-1, 1:] & corners[1:, :-1] & corners[1:, 1:]


@pytest.mark.parametrize("sensor", PLANE_SENSORS)
def test_lambertian_plane_under_the_sun(dorv, vk, sensor):
    expected = lambertian_plane(vk, 3, sensor)
    cpu = dorv.EmbreeSceneManager()
    lambertian_plane(cpu, 3, sensor)
    # 17 samples: two passes (16 + 1), seeded as on the CPU, so fisheye pixels on the rim of the
    # lens hold the same fraction of their samples on both backends.
    image = vk.simulate_backward(17, 1)
    assert image.shape == (10, 12, 3) and image.dtype == F32
    full = fully_inside_the_lens(10, 12) if PLANE_SENSORS[sensor][0] == 4 else np.ones((10, 12), bool)
    assert full.sum() >= 40
    np.testing.assert_allclose(image[full], np.broadcast_to(expected, image[full].shape), rtol=2e-5)
    # A sample on the lens's edge (theta = fov / 2 to rounding) may fall either side of it.
    rim_samples = np.round(np.abs(image - dorv.simulate_cpu(cpu, 17, 1)) / (expected / 17))
    assert rim_samples[full].max() == 0 and rim_samples.max() <= 1
    # The array is the caller's: a later call with another sun does not touch it.
    kept = image.copy()
    vk.update_emitter_direction(unit([0, 0, 1]))
    vk.simulate_backward(1, 1)
    np.testing.assert_array_equal(image, kept)


@pytest.mark.parametrize("mirror", [1.0, -1.0], ids=["as-built", "mirrored"])
def test_a_mirrored_instance_keeps_its_windings_front(vk, mirror):
    # diag(1, 1, -1) leaves the plane's world triangles wound as before: the side the winding
    # faces (up) stays the front, and the view from above reads the front reflectance 0.6, not
    # the back one 0.1.
    half = 1000.0
    vertices = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], F32)
    vk.add_mesh(vertices, UP, QUAD_TRIANGLES, 0)
    vk.add_instance_xform(0, np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, mirror, 0]], F32))
    vk.set_num_bands(1)
    vk.upload_spectral_params(np.array([0.6, 0.1, 0.0, 1000.0], F32))
    vk.add_material(13, 0, [1.0, 0.0])
    vk.set_emitter(0, unit([0, 0, 1]), 3)
    vk.set_sensor(0, 4, 4, 10.0, 10.0, camera([0, 0, 10]), 60.0, 0, False)
    vk.build()
    np.testing.assert_allclose(vk.simulate_backward(2, 1), 0.6 * 1000.0 / np.pi, rtol=1e-5)


def test_more_than_128_bands_render_every_band_with_only_the_128_band_shader(dorv, vulkan_context, trace_shader,
                                                                              tmp_path):
    # Only the 128-band shader beside the trace shader: 200 bands need no other.
    shutil.copy(trace_shader, tmp_path / "trace.spv")
    shutil.copy(os.path.join(os.path.dirname(trace_shader), "backward_optical_128.spv"), tmp_path)
    scene = dorv.VulkanSceneManager(vulkan_context, str(tmp_path / "trace.spv"))
    expected = lambertian_plane(scene, 200, width=4, height=3)
    image = scene.simulate_backward(2, 1)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=2e-5)


def test_rows_are_dispatched_in_bands_within_the_budget(dorv, vk):
    # 8192 x 128 bands x 16 samples fills the budget with one row: four dispatches of one row.
    expected = lambertian_plane(vk, 128, width=8192, height=4)
    vk.set_sensor(0, 8192, 4, 40.0, 1.0, camera([0, 0, 50]))
    image = vk.simulate_backward(16, 1)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=2e-5)


def test_a_row_wider_than_the_device_allows_is_dispatched_in_chunks_of_columns(dorv, vk):
    # 4 x 4 tiles of the 128-band class: a row of more than 4 x 65535 pixels needs more
    # workgroups in x than lavapipe (and many GPUs) allow in one dispatch.
    width = 4 * 65535 + 8
    expected = lambertian_plane(vk, 65, width=width, height=1)
    vk.set_sensor(0, width, 1, 2000.0, 1.0, camera([0, 0, 50]))
    image = vk.simulate_backward(1, 1)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=2e-5)


# ---------------------------------------------------------------------------------------------
# Band-count classes: which shader file a band count reads, seen through its missing-file text.

@pytest.mark.parametrize("bands, shader", [(1, 4), (4, 4), (5, 8), (16, 16), (17, 32), (64, 64), (65, 128),
                                           (128, 128), (200, 128)])
def test_band_count_selects_its_shader_class(dorv, vulkan_context, trace_shader, tmp_path, bands, shader):
    shutil.copy(trace_shader, tmp_path / "trace.spv")
    scene = dorv.VulkanSceneManager(vulkan_context, str(tmp_path / "trace.spv"))
    lambertian_plane(scene, bands, width=2, height=2)
    with pytest.raises(RuntimeError) as error:
        scene.simulate_backward(1, 1)
    assert str(error.value) == f"Vulkan shader not found: {tmp_path}/backward_optical_{shader}.spv"


# ---------------------------------------------------------------------------------------------
# Agreement with the CPU renderer on a small canopy: ground, a crown of two-sided leaves, an RPV
# sphere with smooth normals and a sheared copy of it, in a 10 m tile.

BANDS = 5
TILE = 10.0
CANOPY_SUN = unit([0.4, -0.3, 0.85])


def leaf_crown(rng, leaves=1500):
    centres = rng.normal(size=(leaves, 3))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    centres *= rng.uniform(0, 1, size=(leaves, 1)) ** (1 / 3)
    centres = centres * [3.5, 3.5, 1.5] + [TILE / 2, TILE / 2, 3.0]
    vertices = (centres[:, None, :] + rng.normal(size=(leaves, 3, 3)) * 0.25).astype(F32)
    normals = np.cross(vertices[:, 1] - vertices[:, 0], vertices[:, 2] - vertices[:, 0])
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return (vertices.reshape(-1, 3), np.repeat(normals, 3, axis=0).astype(F32),
            np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3))


def spectral_table():
    """Offsets and values of every block the canopy reads, band after band."""
    b = np.arange(BANDS, dtype=F32)
    zenith = np.arange(16, dtype=F32)[:, None] / 15
    azimuth = np.arange(32, dtype=F32)[None, :] * (2 * np.pi / 32)
    blocks = {
        "ground": 0.1 + 0.05 * b,                                                    # diffuse
        "leaf": np.concatenate([0.3 + 0.05 * b, 0.2 + 0.04 * b, 0.35 + 0.03 * b]),   # front, back, transmit
        "rpv": np.concatenate([0.25 + 0.03 * b, 0.8 + 0.1 * b, -0.2 + 0.05 * b, 0.5 + 0.1 * b]),
        "sun": 1000.0 + 150.0 * b,
        "sky": 40.0 + 5.0 * b,
        "hw_sky": np.concatenate([[-1.0, -0.3, 5.0, -2.5, 0.3, 0.2, -0.5, 0.1, 0.0, 40.0 + i] for i in b]),
        "directional_sky": np.concatenate([(30 + 10 * np.cos(azimuth) + 20 * zenith + i).reshape(-1) for i in b]),
    }
    offsets, values = {}, []
    for name, block in blocks.items():
        offsets[name] = sum(len(v) for v in values)
        values.append(np.asarray(block, F32))
    return offsets, np.concatenate(values)


def canopy(dorv, scene, sensor, sky="sky", mode="optical", tile=False):
    rng = np.random.default_rng(3)
    offsets, values = spectral_table()
    ground = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], F32)
    scene.add_mesh(ground, UP, QUAD_TRIANGLES, 0)
    scene.add_mesh(*leaf_crown(rng), 1)
    sphere = dorv.make_sphere(1.0, np.zeros(3, F32), 2)
    scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 2)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.add_instance(1, 0.0, 0.0, 0.0)
    scene.add_instance(2, 2.0, 8.0, 1.0)
    sheared = np.array([[1.2, 0.3, 0, 8.0], [0, 0.8, 0, 2.0], [0, 0.2, 0.6, 0.8]], F32).reshape(12)
    scene.add_instance_xform(2, sheared)
    scene.set_num_bands(BANDS)
    scene.upload_spectral_params(values)
    # Temperatures in kelvin: material, sunlit and shaded (scalar parameters 2, 3 and 4).
    scene.add_material(0, offsets["ground"], [0.0, 0.0, 300.0])
    scene.add_material(13, offsets["leaf"], [0.6, 0.4, 300.0, 306.0, 296.0])
    scene.add_material(1, offsets["rpv"], [0.0, 0.0, 310.0])
    scene.set_emitter(0, CANOPY_SUN, offsets["sun"])
    if sky == "sky":
        scene.set_sky(offsets["sky"])
    elif sky == "hw_sky":
        scene.set_hw_sky(offsets["hw_sky"], *unit([0.3, 0.1, 0.9]))
    elif sky == "directional_sky":
        scene.set_directional_sky(offsets["directional_sky"])
    kind, width, height, ortho_w, ortho_h, matrix, fov, projection, follow = CANOPY_SENSORS[sensor]
    scene.set_sensor(kind, width, height, ortho_w, ortho_h, matrix, fov, projection, follow)
    if tile:
        scene.set_repetitive(4, TILE, TILE)
    scene.build()
    primitives = scene.n_primitives()
    if mode in ("thermal", "thermal per primitive"):
        scene.set_thermal_mode(True, [8000.0 + 1000.0 * i for i in range(BANDS)])
    if mode == "thermal per primitive":
        scene.set_primitive_temperatures(np.linspace(280.0, 320.0, primitives).astype(F32))
    if mode == "fluorescence":
        scene.set_sif_only_mode(True)
        sif = np.outer(np.linspace(1.0, 3.0, BANDS), np.linspace(0.5, 1.5, primitives))
        scene.set_primitive_sif_spectra(sif.astype(F32).reshape(-1), BANDS)


CANOPY_SENSORS = {
    # type, width, height, ortho_w, ortho_h, camera, fov (degrees), projection, terrain following
    "orthographic": (0, 32, 32, TILE, TILE, camera([TILE / 2, TILE / 2, 20]), 0.0, 0, False),
    "orthographic over tiles": (0, 32, 32, 3 * TILE, 3 * TILE, camera([TILE / 2, TILE / 2, 20]), 0.0, 0, False),
    "orthographic following the terrain": (0, 32, 32, TILE, TILE, camera([TILE / 2, TILE / 2, 20]), 0.0, 0, True),
    "perspective": (1, 32, 24, 0.0, 0.0, look_at([TILE / 2, -6, 12], [TILE / 2, TILE / 2, 1]), 60.0, 0, False),
    "pushbroom": (3, 32, 32, 0.0, TILE, camera([TILE / 2, TILE / 2, 20]), 40.0, 0, False),
    "fisheye equisolid": (4, 32, 32, 0.0, 0.0, camera([TILE / 2, TILE / 2, 0.3], False), 170.0, 0, False),
    "fisheye equidistant": (4, 32, 32, 0.0, 0.0, camera([TILE / 2, TILE / 2, 0.3], False), 170.0, 1, False),
    "fisheye orthographic": (4, 32, 32, 0.0, 0.0, camera([3.0, 3.0, 0.3], False), 120.0, 2, False),
    "fisheye stereographic": (4, 32, 32, 0.0, 0.0, camera([TILE / 2, TILE / 2, 0.3], False), 170.0, 3, False),
}

AGREEMENT_CASES = [
    # sensor, sky, mode, periodic tile
    ("orthographic", "sky", "optical", False),
    ("perspective", "directional_sky", "optical", False),
    ("pushbroom", "hw_sky", "optical", False),
    ("fisheye equisolid", "sky", "optical", False),
    ("fisheye equidistant", "directional_sky", "optical", False),
    ("fisheye orthographic", "hw_sky", "optical", False),
    ("fisheye stereographic", "sky", "optical", True),
    ("orthographic over tiles", "sky", "optical", True),
    ("orthographic following the terrain", "sky", "optical", False),
    ("perspective", "hw_sky", "optical", True),
    ("orthographic", "sky", "thermal", False),
    ("perspective", "none", "thermal per primitive", True),
    ("orthographic", "none", "fluorescence", False),
]

SPP = 32


def blocks(image):
    """Means over 8 x 8 pixel blocks, per band."""
    h, w, b = image.shape
    return image[: h // 8 * 8, : w // 8 * 8].reshape(h // 8, 8, w // 8, 8, b).mean(axis=(1, 3))


@pytest.mark.parametrize("sensor, sky, mode, tile", AGREEMENT_CASES)
def test_canopy_agrees_with_the_cpu_renderer(dorv, vk, sensor, sky, mode, tile):
    canopy(dorv, vk, sensor, sky, mode, tile)
    cpu = dorv.EmbreeSceneManager()
    canopy(dorv, cpu, sensor, sky, mode, tile)
    image = vk.simulate_backward(SPP, 16)
    first = dorv.simulate_cpu(cpu, SPP, 16)
    # Both backends seed sample s of a pixel alike; samples SPP .. 2 SPP - 1 of the CPU are an
    # independent estimate, and the two CPU halves give each block's standard error.
    second = 2.0 * dorv.simulate_cpu(cpu, 2 * SPP, 16) - first
    block_variance = blocks((first - second) ** 2 / 2.0) / 64.0
    standard_error = np.sqrt(2.0 * block_variance)  # of the difference of two block means
    difference = np.abs(blocks(image) - blocks(first))
    assert blocks(first).max() > 0
    assert np.all(difference <= 4.0 * standard_error + 1e-5 * np.abs(blocks(first)) + 1e-6), (
        f"largest difference in standard errors: {np.max(difference / (standard_error + 1e-30)):.2f}")


# ---------------------------------------------------------------------------------------------
# Thermal emission in closed form, and what a later call must not read from the kept buffers.

def planck(wavelength_nm, temperature):
    """Black-body spectral radiance, W m^-2 sr^-1 nm^-1."""
    wavelength = np.asarray(wavelength_nm, np.float64) * 1e-9
    return 1.1910429723971884e-16 / (wavelength**5 * np.expm1(0.014387768775039337 / (wavelength * temperature))) * 1e-9


def test_thermal_plane_emits_planck_radiance_and_forgets_cleared_data(vk):
    # Every sky off, so a plane seen at depth 1 shows only its own emission e_b * B(lambda_b, T).
    lambertian_plane(vk, 3)
    emissivity = np.array([0.9, 0.95, 0.98], F32)
    vk.update_spectral_params(0, emissivity)  # row 0 of the material reads as emissivity
    wavelengths = [8000.0, 10000.0, 12000.0]
    vk.set_thermal_mode(True, wavelengths)
    vk.set_primitive_temperatures(np.array([320.0, 320.0], F32))
    hot = vk.simulate_backward(2, 1)
    np.testing.assert_allclose(hot, np.broadcast_to(emissivity * planck(wavelengths, 320.0), hot.shape), rtol=1e-4)
    # Cleared, the material's own temperature (0 K: none) holds; the kept buffer still holds
    # 320 K and must not be read.
    vk.clear_primitive_temperatures()
    assert np.all(vk.simulate_backward(2, 1) == 0.0)

    # Fluorescence only: each primitive's spectrum, and nothing once it is cleared.
    vk.set_thermal_mode(False, [])
    vk.set_sif_only_mode(True)
    sif = np.array([[1.0, 1.0], [2.0, 2.0], [3.0, 3.0]], F32)  # [band][primitive]
    vk.set_primitive_sif_spectra(sif.reshape(-1), 3)
    glowing = vk.simulate_backward(2, 1)
    np.testing.assert_allclose(glowing, np.broadcast_to([1.0, 2.0, 3.0], glowing.shape), rtol=1e-6)
    vk.clear_primitive_sif_spectra()
    assert np.all(vk.simulate_backward(2, 1) == 0.0)


# ---------------------------------------------------------------------------------------------
# The checks, in the order callers meet them. The base scene: 3 bands, 6 spectral values
# (reflectance, then the sun), one diffuse material, built.

NAN = float("nan")


def add_unused_mesh(normals, material_id):
    def setup(s):
        vertices = np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], F32)
        s.add_mesh(vertices, UP if normals else np.zeros((0, 3), F32), QUAD_TRIANGLES, material_id)
        s.build()
    return setup


def with_material(kind, offset):
    def setup(s):
        s.add_material(kind, offset)
        add_unused_mesh(True, 1)(s)
    return setup


def sensor(kind, width, height, ortho_w, ortho_h, fov):
    return lambda s: s.set_sensor(kind, width, height, ortho_w, ortho_h, camera([0, 0, 50]), fov)


def stale_temperatures(s):
    s.set_primitive_temperatures(np.full(2, 300.0, F32))
    s.add_instance(0, 5.0, 0.0, 0.0)
    s.build()


CLEARED_FOR_REUSE = ("Vulkan: build the scene before simulating an image; after clear_for_reuse(), call "
                     "build_reuse_gas() to use its acceleration structures again, or build()")

ERRORS = {
    "instance added since the build": (lambda s: s.add_instance(0, 1.0, 0.0, 0.0), RuntimeError,
                                       "scene changed since build(); call build() again"),
    "cleared for reuse": (lambda s: s.clear_for_reuse(), RuntimeError, CLEARED_FOR_REUSE),
    "reused without materials": (lambda s: (s.clear_for_reuse(), s.build_reuse_geometry()), RuntimeError,
                                 "Vulkan: scene has no optical materials"),
    "zero width": (sensor(1, 0, 4, 1.0, 1.0, 60.0), ValueError, "Vulkan: sensor image dimensions must be positive"),
    "negative height": (sensor(4, 4, -1, 1.0, 1.0, 60.0), ValueError,
                        "Vulkan: sensor image dimensions must be positive"),
    "no samples": (lambda s: "spp", ValueError, "spp must be at least 1, got 0"),
    "no depth": (lambda s: "max_depth", ValueError, "max_depth must be at least 1, got 0"),
    "empty spectral array": (lambda s: s.upload_spectral_params(np.zeros(0, F32)), RuntimeError,
                             "Vulkan: spectral parameter buffer is empty"),
    "two wavelengths for three bands": (lambda s: s.set_thermal_mode(True, [8000.0, 9000.0]), ValueError,
                                        "thermal mode requires one wavelength per band: set_thermal_mode "
                                        "gave 2 wavelengths for the scene's 3 bands"),
    "fluorescence of two bands": (lambda s: (s.set_sif_only_mode(True), s.set_primitive_sif_spectra(np.ones(4, F32), 2)),
                                  ValueError, "Vulkan: primitive SIF band count must match the simulation bands: the "
                                  "spectra have 2 (n_sif_bands), the scene 3"),
    "sun past the end": (lambda s: s.set_emitter(0, PLANE_SUN, 4), IndexError,
                         "Vulkan: sun spectrum is outside the spectral parameter buffer"),
    "sun before the start": (lambda s: s.set_emitter(0, PLANE_SUN, -2), IndexError,
                             "Vulkan: sun spectrum is outside the spectral parameter buffer"),
    "sky past the end": (lambda s: s.set_sky(4), IndexError,
                         "Vulkan: sky spectrum is outside the spectral parameter buffer"),
    "Hosek-Wilkie sky": (lambda s: s.set_hw_sky(0, 0.0, 0.0, 1.0), IndexError,
                         "Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer"),
    "directional sky": (lambda s: s.set_directional_sky(0), IndexError,
                        "Vulkan: directional sky table is outside the spectral parameter buffer"),
    "NaN reflectance": (lambda s: s.update_spectral_params(1, np.array([NAN], F32)), ValueError,
                        "material 0 reads spectral_params[1] = nan (its rows start at offset 0); every spectral "
                        "value a simulation reads must be finite"),
    "infinite sun": (lambda s: s.update_spectral_params(5, np.array([np.inf], F32)), ValueError,
                     "the sun spectrum reads spectral_params[5] = inf (its rows start at offset 3); every spectral "
                     "value a simulation reads must be finite"),
    "a mesh without normals, before its material": (add_unused_mesh(False, 7), RuntimeError,
                                                    "Vulkan optical prototype requires one normal per vertex"),
    "a mesh's material id": (add_unused_mesh(True, 7), IndexError,
                             "Vulkan: mesh material id is outside the material table"),
    "RPV rows past the end": (with_material(1, 0), IndexError,
                              "Vulkan: material spectrum is outside the spectral parameter buffer"),
    "two-sided rows before the start": (with_material(13, -1), IndexError,
                                        "Vulkan: material spectrum is outside the spectral parameter buffer"),
    "singular instance": (lambda s: (s.add_instance_xform(0, np.zeros(12, F32)), s.build()), ValueError,
                          "Vulkan: instance transform has a singular linear component"),
    "temperatures set before an instance was added": (
        stale_temperatures, ValueError,
        "Vulkan: primitive temperatures has 2 values but the scene needs 4; set it again after adding instances"),
}


@pytest.mark.parametrize("case", ERRORS)
def test_checks_raise_in_order(vk, case):
    setup, exception, message = ERRORS[case]
    lambertian_plane(vk, 3, width=2, height=2)
    argument = setup(vk)
    spp, max_depth = (0 if argument == "spp" else 1), (0 if argument == "max_depth" else 1)
    with pytest.raises(exception) as error:
        vk.simulate_backward(spp, max_depth)
    assert str(error.value) == message


def test_a_scene_cleared_for_reuse_names_build_reuse_gas_which_brings_it_back(dorv, vk, vulkan_context,
                                                                               trace_shader):
    expected = lambertian_plane(vk, 3, width=2, height=2)
    bands = expected.size
    vk.clear_for_reuse()
    for _ in range(2):  # a second clear leaves the same advice
        with pytest.raises(RuntimeError) as error:
            vk.simulate_backward(1, 1)
        assert str(error.value) == CLEARED_FOR_REUSE
        vk.clear_for_reuse()
    # Its materials, spectra and sun went with the clear; the geometry stays for build_reuse_gas().
    vk.upload_spectral_params(np.concatenate([np.linspace(0.05, 0.6, bands), np.linspace(900.0, 1600.0, bands)]
                                             ).astype(F32))
    vk.add_material(0, 0)
    vk.set_emitter(0, PLANE_SUN, bands)
    vk.build_reuse_gas()
    np.testing.assert_allclose(vk.simulate_backward(1, 1), np.broadcast_to(expected, (2, 2, bands)), rtol=2e-5)
    # A scene never built is told to build, with no word of reuse.
    fresh = dorv.VulkanSceneManager(vulkan_context, trace_shader)
    fresh.clear_for_reuse()
    with pytest.raises(RuntimeError) as error:
        fresh.simulate_backward(1, 1)
    assert str(error.value) == "Vulkan: build the scene before simulating an image"


@pytest.mark.filterwarnings("ignore:.*nothing lights the scene:RuntimeWarning")  # no light on purpose
def test_unused_materials_and_an_unset_emitter_pass_the_checks(dorv, vk):
    # Rows outside the array are refused only when a mesh uses the material; an emitter never set
    # has sun offset 0, inside an array of at least one value per band.
    vk.set_num_bands(2)
    vk.upload_spectral_params(np.array([0.5, 0.5], F32))
    vk.add_material(0, 0)
    vk.add_material(1, 99)
    vertices = np.array([[-9, -9, 0], [9, -9, 0], [9, 9, 0], [-9, 9, 0]], F32)
    vk.add_mesh(vertices, UP, QUAD_TRIANGLES, 0)
    vk.set_sensor(0, 2, 2, 1.0, 1.0, camera([0, 0, 5]))
    vk.build()
    assert vk.simulate_backward(1, 2).shape == (2, 2, 2)


def test_kept_buffers_follow_every_later_change_without_a_rebuild(vk):
    expected = lambertian_plane(vk, 3, width=4, height=4)
    np.testing.assert_allclose(vk.simulate_backward(1, 1), np.broadcast_to(expected, (4, 4, 3)), rtol=2e-5)
    # A larger image, new reflectances and a second band-count class on the same manager, then
    # a smaller image again: each call sees only its own data.
    vk.set_sensor(0, 64, 48, 40.0, 30.0, camera([1, 2, 50]))
    vk.set_num_bands(5)
    reflectance = np.array([0.1, 0.2, 0.3, 0.4, 0.5], F32)
    irradiance = np.full(5, 1000.0, F32)
    vk.upload_spectral_params(np.concatenate([reflectance, irradiance]))
    vk.set_emitter(0, PLANE_SUN, 5)
    expected = reflectance * irradiance * F32(PLANE_SUN[2]) / F32(np.pi)
    np.testing.assert_allclose(vk.simulate_backward(3, 1), np.broadcast_to(expected, (48, 64, 5)), rtol=2e-5)
    vk.set_sensor(0, 3, 2, 40.0, 30.0, camera([1, 2, 50]))
    vk.update_spectral_params(0, reflectance[::-1].copy())
    expected = reflectance[::-1] * irradiance * F32(PLANE_SUN[2]) / F32(np.pi)
    np.testing.assert_allclose(vk.simulate_backward(1, 1), np.broadcast_to(expected, (2, 3, 5)), rtol=2e-5)


def test_an_image_beyond_the_storage_buffer_range_is_refused(vk):
    # lavapipe's range is 128 MiB; no device offers 4 GiB to one storage buffer.
    lambertian_plane(vk, 4, width=2, height=2)
    vk.set_sensor(0, 65536, 4096, 40.0, 30.0, camera([0, 0, 50]))
    with pytest.raises(RuntimeError, match=r"^Vulkan: the image needs 4294967296 bytes, more than the device's "
                                           r"storage-buffer range of \d+ bytes$"):
        vk.simulate_backward(1, 1)
    # Nothing was kept of the refused call: a small image still renders.
    vk.set_sensor(0, 2, 2, 40.0, 30.0, camera([0, 0, 50]))
    assert vk.simulate_backward(1, 1).shape == (2, 2, 4)
