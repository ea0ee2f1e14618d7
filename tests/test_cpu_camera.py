"""CPU camera images (simulate_cpu): closed-form radiances, camera models, the periodic tile,
thermal emission, progress reports and input checks."""
import threading

import numpy as np
import pytest
from scipy import constants

F32 = np.float32
NO_NORMALS = np.zeros((0, 3), F32)
LOOK_DOWN_FROM_10 = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]
LOOK_UP = [1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1]  # camera -z along world +z
SUN_DISC_SR = 6.794e-05


def unit(v):
    v = np.asarray(v, np.float64)
    return (v / np.linalg.norm(v)).astype(F32)


def quad(x0, x1, y0, y1, z=0.0):
    vertices = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)
    return vertices, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def cube(half):
    corners = np.array([[x, y, z] for z in (-half, half) for y in (-half, half) for x in (-half, half)], F32)
    faces = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
    triangles = [t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))]
    return corners, np.array(triangles, np.int32)


class SceneBuilder:
    """A scene with one spectral array that grows as spectra are added; offsets are returned."""

    def __init__(self, dorv, bands):
        self.scene = dorv.EmbreeSceneManager()
        self.scene.set_num_bands(bands)
        self.bands = bands
        self.params = []

    def spectrum(self, *values):
        offset = len(self.params)
        self.params.extend(float(v) for v in values)
        return offset

    def material(self, kind, rows, scalars=()):
        return self.scene.add_material(kind, self.spectrum(*np.ravel(rows)), list(scalars))

    def mesh(self, geometry, material, transforms=(None,)):
        vertices, triangles = geometry
        mesh = self.scene.add_mesh(vertices, NO_NORMALS, triangles, material)
        for xform in transforms:
            if xform is None:
                self.scene.add_instance(mesh)
            else:
                self.scene.add_instance_xform(mesh, np.asarray(xform, F32))
        return mesh

    def sun(self, direction, irradiance):
        self.scene.set_emitter(0, unit(direction), self.spectrum(*irradiance))

    def no_sun(self, n_bands):
        # A sun below the horizon turns direct sunlight off; the scene warns, as it would a
        # caller who meant the light's travel.
        with pytest.warns(RuntimeWarning, match="below the horizon"):
            self.sun((0, 0, -1), [0.0] * n_bands)

    def camera(self, kind=0, width=8, height=6, ortho=(10.0, 10.0), matrix=LOOK_DOWN_FROM_10, fov=60.0,
               projection=0, terrain_following=False):
        self.scene.set_sensor(kind, width, height, ortho[0], ortho[1], np.asarray(matrix, F32), fov, projection,
                              terrain_following)

    def build(self):
        self.scene.upload_spectral_params(np.array(self.params, F32))
        self.scene.build()
        return self.scene


def translation(x, y, z=0.0):
    return [1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z]


def look_along(position, direction):
    """camera_to_world of a camera at `position` whose -z axis points along `direction`."""
    back = -unit(direction).astype(np.float64)
    side = np.cross([0.0, 1.0, 0.0] if abs(back[2]) > 0.99 else [0.0, 0.0, 1.0], back)
    side /= np.linalg.norm(side)
    matrix = np.eye(4)
    matrix[:3, 0], matrix[:3, 1], matrix[:3, 2], matrix[:3, 3] = side, np.cross(back, side), back, position
    return matrix.ravel().astype(F32)


def sunlit_plane(dorv, reflectance=(0.3, 0.6), irradiance=(1000.0, 500.0), sun=(0.5, 0.2, 0.8), height=0.0,
                 tilt=0.0, **camera):
    """A plane turned by `tilt` degrees about x and raised to `height`, and its radiance."""
    b = SceneBuilder(dorv, len(reflectance))
    c, s = np.cos(np.radians(tilt)), np.sin(np.radians(tilt))
    b.mesh(quad(-500, 500, -500, 500), b.material(0, reflectance), [[1, 0, 0, 0, 0, c, -s, 0, 0, s, c, height]])
    b.sun(sun, irradiance)
    b.camera(**camera)
    cos_sun = np.dot([0, -s, c], unit(sun))
    expected = np.asarray(reflectance, F32) * np.asarray(irradiance, F32) * cos_sun / np.pi
    return b, expected


# ---------------------------------------------------------------------------------------
# Closed-form radiances


@pytest.mark.parametrize("spp", [1, 5])
@pytest.mark.parametrize("max_depth", [1, 2, 7])
@pytest.mark.parametrize("height, tilt", [(0.0, 0.0), (6000.0, 25.0)])
def test_lambertian_plane_in_sunlight(dorv, spp, max_depth, height, tilt):
    # Later bounces leave the plane and see nothing, so every pixel is exactly R E cos / pi;
    # a shadow ray or a bounce that hits the plane it starts on would darken or brighten it.
    # On a tilted plane 6000 m up, hit points round off the plane by more than the rays'
    # 1e-4 start distance: only the offset of their origins keeps them clear.
    matrix = np.array(LOOK_DOWN_FROM_10, F32)
    matrix[11] += height
    b, expected = sunlit_plane(dorv, height=height, tilt=tilt, matrix=matrix)
    image = dorv.simulate_cpu(b.build(), spp=spp, max_depth=max_depth)
    assert image.dtype == F32 and image.shape == (6, 8, 2)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-6)


@pytest.mark.parametrize(
    "camera",
    [
        dict(kind=0),
        dict(kind=1, fov=50.0),
        dict(kind=3, fov=40.0),
    ],
    ids=["orthographic", "perspective", "pushbroom"],
)
def test_every_sensor_sees_the_sunlit_plane(dorv, camera):
    b, expected = sunlit_plane(dorv, **camera)
    image = dorv.simulate_cpu(b.build(), spp=2, max_depth=3)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-6)


def sky_plane(dorv, reflectance, sky_kind, radiance):
    b = SceneBuilder(dorv, len(radiance))
    b.mesh(quad(-500, 500, -500, 500), b.material(0, reflectance))
    b.no_sun(len(radiance))
    b.camera()
    radiance = np.asarray(radiance, F32)
    if sky_kind == "isotropic":
        b.scene.set_sky(b.spectrum(*radiance))
    elif sky_kind == "directional":
        b.scene.set_directional_sky(b.spectrum(*np.repeat(radiance, 512)))
    elif sky_kind == "hosek-wilkie":
        # Without shape parameters the sky is flat at its zenith radiance.
        coefficients = np.zeros((len(radiance), 10), F32)
        coefficients[:, 9] = radiance
        b.scene.set_hw_sky(b.spectrum(*coefficients.ravel()), 0.3, 0.0, 0.9)
    elif sky_kind == "directional-over-isotropic":
        b.scene.set_sky(b.spectrum(*(radiance * 7)))
        b.scene.set_directional_sky(b.spectrum(*np.repeat(radiance, 512)))
    elif sky_kind == "hosek-wilkie-over-isotropic":
        b.scene.set_sky(b.spectrum(*(radiance * 7)))
        coefficients = np.zeros((len(radiance), 10), F32)
        coefficients[:, 9] = radiance
        b.scene.set_hw_sky(b.spectrum(*coefficients.ravel()), 0.3, 0.0, 0.9)
    return b


@pytest.mark.parametrize("sky_kind", ["isotropic", "directional", "hosek-wilkie", "directional-over-isotropic",
                                      "hosek-wilkie-over-isotropic"])
def test_constant_sky_over_lambertian_plane(dorv, sky_kind):
    reflectance, radiance = (0.25, 0.7), (40.0, 12.0)
    scene = sky_plane(dorv, reflectance, sky_kind, radiance).build()
    image = dorv.simulate_cpu(scene, spp=3, max_depth=2)
    expected = np.asarray(reflectance, F32) * np.asarray(radiance, F32)
    np.testing.assert_allclose(image, np.broadcast_to(expected, image.shape), rtol=1e-6)
    # The direction sampled at the last interaction is never traced.
    assert not dorv.simulate_cpu(scene, spp=2, max_depth=1).any()


def test_sun_and_sky_sun_count_by_their_direction_only(dorv):
    # A scaled direction is the same direction: the sunlit plane keeps R E cos / pi and the
    # Hosek-Wilkie sky (bright toward its sun through the cos^2 term) keeps its shape. A
    # refused direction leaves the scene as it was.
    b, _ = sunlit_plane(dorv)
    sky = np.zeros((2, 10), F32)
    sky[:, 4], sky[:, 9] = 2.0, (30.0, 10.0)
    offset = b.spectrum(*sky.ravel())
    sun, sky_sun = unit((0.5, 0.2, 0.8)), np.array([0.3, 0.0, 0.9], F32)
    b.scene.set_hw_sky(offset, *sky_sun)
    scene = b.build()
    reference = dorv.simulate_cpu(scene, spp=2, max_depth=2)
    for scale in (4.0, 1e-3, 3e20):
        scene.update_emitter_direction(sun * F32(scale))
        scene.set_hw_sky(offset, *(sky_sun * F32(scale)))
        np.testing.assert_allclose(dorv.simulate_cpu(scene, spp=2, max_depth=2), reference, rtol=1e-6)
    with pytest.raises(ValueError, match="direction must be a finite, non-zero direction"):
        scene.update_emitter_direction(np.zeros(3, F32))
    with pytest.raises(ValueError, match=r"\(sun_x, sun_y, sun_z\) must be a finite, non-zero direction"):
        scene.set_hw_sky(offset, np.nan, 0.0, 1.0)
    np.testing.assert_allclose(dorv.simulate_cpu(scene, spp=2, max_depth=2), reference, rtol=1e-6)


def sun_overhead(dorv, mode):
    b = SceneBuilder(dorv, 2)
    b.mesh(quad(-5, 5, -5, 5, z=-100), b.material(0, (0.5, 0.5)))
    b.sun((0, 0, 1), (900.0, 300.0))
    b.scene.set_sky(b.spectrum(20.0, 30.0))
    b.camera(matrix=LOOK_UP)
    if mode == "thermal":
        b.scene.set_thermal_mode(True, [10000.0, 11000.0])
    elif mode == "fluorescence":
        b.scene.set_sif_only_mode(True)
    return b.build()


@pytest.mark.parametrize(
    "mode, expected",
    [
        ("optical", np.array([900.0, 300.0]) / SUN_DISC_SR),  # the disc, and no sky beside it
        ("thermal", [20.0, 30.0]),  # the sun disc is not seen in thermal images
        ("fluorescence", [0.0, 0.0]),
    ],
)
def test_looking_into_the_sun(dorv, mode, expected):
    image = dorv.simulate_cpu(sun_overhead(dorv, mode), spp=2, max_depth=3)
    np.testing.assert_allclose(image, np.broadcast_to(np.asarray(expected, F32), image.shape), rtol=1e-6)


LEAF_ROWS = {"front": (0.12, 0.4), "back": (0.08, 0.35), "transmittance": (0.05, 0.45)}


def leaf_scene(dorv, sun, camera_matrix, sky=None, weights=()):
    """A horizontal two-sided leaf at z = 5 (front face up) across the view, lit by the sun
    alone or with an isotropic sky."""
    b = SceneBuilder(dorv, 2)
    rows = [LEAF_ROWS["front"], LEAF_ROWS["back"], LEAF_ROWS["transmittance"]]
    b.mesh(quad(-500, 500, -500, 500, z=5.0), b.material(13, rows, weights))
    b.sun(sun, (800.0, 600.0))
    if sky is not None:
        b.scene.set_sky(b.spectrum(*sky))
    b.camera(matrix=camera_matrix)
    return b.build()


SKY = np.array([30.0, 20.0])
E = np.array([800.0, 600.0])
SUN_COS = unit((0.3, -0.2, 0.9))[2]


@pytest.mark.parametrize(
    "sun, camera, sky, max_depth, expected",
    [
        # Seen from below, sunlight comes through the leaf: T E cos / pi.
        ((0.3, -0.2, 0.9), LOOK_UP, None, 1, np.multiply(LEAF_ROWS["transmittance"], E) * SUN_COS / np.pi),
        # With both lobe weights 0 a path reflects or transmits with equal probability, so the
        # bounce adds (R + T) times the sky, which a camera path sees in every direction, on
        # average: the reflectance toward the viewer's side, the transmittance through the leaf.
        ((0, 0, 1), LOOK_DOWN_FROM_10, SKY, 1, np.multiply(LEAF_ROWS["front"], E) / np.pi),
        ((0, 0, 1), LOOK_DOWN_FROM_10, SKY, 2, np.multiply(LEAF_ROWS["front"], E) / np.pi
         + np.multiply(np.add(LEAF_ROWS["front"], LEAF_ROWS["transmittance"]), SKY)),
        ((0, 0, 1), LOOK_UP, SKY, 2, np.multiply(LEAF_ROWS["transmittance"], E) / np.pi
         + np.multiply(np.add(LEAF_ROWS["back"], LEAF_ROWS["transmittance"]), SKY)),
    ],
    ids=["through-the-leaf", "weightless-depth-1", "weightless-depth-2", "weightless-from-below"],
)
def test_two_sided_leaf_in_sunlight(dorv, sun, camera, sky, max_depth, expected):
    image = dorv.simulate_cpu(leaf_scene(dorv, sun, camera, sky), spp=3, max_depth=max_depth)
    if max_depth == 1:
        np.testing.assert_allclose(image, np.broadcast_to(F32(expected), image.shape), rtol=1e-6)
        return
    # A bounce picks its lobe at random: the pixels agree with the expectation on average.
    pixels = image.reshape(-1, 2)
    error = pixels.std(axis=0) / np.sqrt(len(pixels))
    assert np.all(np.abs(pixels.mean(axis=0) - expected) < 5 * error + 1e-6 * expected), (pixels.mean(axis=0), error)


@pytest.mark.parametrize("transform", [translation(0, 0), [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 10]],
                         ids=["as-built", "mirrored"])
def test_a_mirrored_instance_keeps_its_windings_front(dorv, transform):
    # diag(1, 1, -1) and a shift put the leaf back at z = 5 with its world triangles wound as
    # before: the side the winding faces (up) stays the front, and the view from above reads
    # the front reflectance.
    b = SceneBuilder(dorv, 2)
    rows = [LEAF_ROWS["front"], LEAF_ROWS["back"], (0.0, 0.0)]
    b.mesh(quad(-500, 500, -500, 500, z=5.0), b.material(13, rows, (1.0, 0.0)), [transform])
    b.sun((0, 0, 1), (800.0, 600.0))
    b.camera(matrix=LOOK_DOWN_FROM_10)
    image = dorv.simulate_cpu(b.build(), spp=2, max_depth=1)
    expected = np.multiply(LEAF_ROWS["front"], E) / np.pi
    np.testing.assert_allclose(image, np.broadcast_to(F32(expected), image.shape), rtol=1e-6)


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance in W m^-2 sr^-1 nm^-1."""
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9


def isothermal_box(dorv, emissivity, temperature, wavelengths):
    b = SceneBuilder(dorv, len(emissivity))
    # Diffuse rows are read as emissivity in thermal mode; the surfaces reflect 1 - e.
    material = b.material(0, emissivity, scalars=[0, 0, temperature])
    b.mesh(cube(5.0), material)
    b.camera(kind=1, width=10, height=10, fov=80.0, matrix=[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1])
    b.scene.set_thermal_mode(True, list(wavelengths))
    scene = b.build()
    # The per-primitive emissivities play no part in the image.
    scene.set_primitive_emissivities(np.full(scene.n_primitives(), 0.01, F32))
    return scene


def test_isothermal_closed_box(dorv):
    emissivity, wavelengths, temperature = np.array([0.6, 0.3]), [10000.0, 4000.0], 300.0
    scene = isothermal_box(dorv, emissivity, temperature, wavelengths)
    black = planck(wavelengths, temperature)

    # Two interactions: e B + (1 - e) e B, whatever direction was sampled.
    image = dorv.simulate_cpu(scene, spp=2, max_depth=2)
    np.testing.assert_allclose(image, np.broadcast_to(black * (1 - (1 - emissivity) ** 2), image.shape), rtol=1e-5)

    # Deep paths with Russian roulette converge to the black body: a closed isothermal cavity.
    image = dorv.simulate_cpu(scene, spp=64, max_depth=60).reshape(-1, 2)
    error = image.std(axis=0) / np.sqrt(len(image))
    expected = black * (1 - (1 - emissivity) ** 60)
    assert np.all(np.abs(image.mean(axis=0) - expected) < 4 * error + 1e-6 * expected)

    # Per-primitive temperatures take over from the material's.
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), 320.0, F32))
    image = dorv.simulate_cpu(scene, spp=1, max_depth=1)
    np.testing.assert_allclose(image, np.broadcast_to(emissivity * planck(wavelengths, 320.0), image.shape),
                               rtol=1e-5)


def half_shaded_ground(dorv, temperatures):
    """Thermal view of ground at x in [-4, 4] whose left half (x < 0) lies in the shadow of a
    roof out of view; the ground's material temperature, sunlit and shaded temperatures are
    `temperatures`."""
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(-50, 50, -50, 50), b.material(0, (0.7,), scalars=[0, 0, *temperatures]))
    b.mesh(quad(-30, -10, -50, 50, z=10.0), b.material(0, (1.0,)))  # no temperature: no emission
    b.sun((-1, 0, 1), (1000.0,))  # the roof shades x in [-20, 0]
    b.camera(width=8, height=2, ortho=(8.0, 2.0), matrix=[1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 20, 0, 0, 0, 1])
    b.scene.set_thermal_mode(True, [10000.0])
    return b.build()


@pytest.mark.parametrize(
    "temperatures, per_primitive, shaded, sunlit",
    [
        ((300, 310, 290), None, 290, 310),  # sunlit and shaded both given: the sun test picks
        ((300, 310, 0), None, 300, 300),  # one of them missing: the material temperature
        ((300, 310, 290), 320, 320, 320),  # per-primitive temperatures take over
        ((300, 310, 290), 0, 0, 0),  # a per-primitive temperature of 0 emits nothing
    ],
)
def test_thermal_temperature_choice(dorv, temperatures, per_primitive, shaded, sunlit):
    scene = half_shaded_ground(dorv, temperatures)
    if per_primitive is not None:
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), per_primitive, F32))
    image = dorv.simulate_cpu(scene, spp=2, max_depth=1)[:, :, 0]
    expected = [0.7 * planck(10000.0, t) if t > 0 else 0.0 for t in [shaded] * 4 + [sunlit] * 4]
    np.testing.assert_allclose(image, np.broadcast_to(F32(expected), image.shape), rtol=1e-5)


def test_fluorescence_image_reads_per_primitive_spectra(dorv):
    b, _ = sunlit_plane(dorv)
    scene = b.build()
    scene.set_sif_only_mode(True)
    n = scene.n_primitives()
    spectra = np.array([[1.5] * n, [0.25] * n], F32)  # band-major
    scene.set_primitive_sif_spectra(spectra.ravel(), 2)
    # Only fluorescence counts: the sun and any sky are ignored.
    image = dorv.simulate_cpu(scene, spp=2, max_depth=1)
    np.testing.assert_allclose(image, np.broadcast_to(F32([1.5, 0.25]), image.shape), rtol=1e-6)


# ---------------------------------------------------------------------------------------
# Camera models: a sky whose radiance equals the zenith angle (in 6-degree rows) shows the
# view angle of every pixel.


def zenith_sky_camera(dorv, width, height=None, **camera):
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(-1, 1, -1, 1, z=-1000), b.material(0, (0.5,)))
    b.no_sun(1)
    rows = np.repeat(np.arange(16, dtype=F32), 32)
    b.scene.set_directional_sky(b.spectrum(*rows))
    b.camera(width=width, height=height or width, matrix=LOOK_UP, **camera)
    return b.build()


def offset_range(pixels):
    """Smallest and largest |u| over each pixel of a row of `pixels` (u in [-0.5, 0.5))."""
    edges = np.arange(pixels + 1) / pixels - 0.5
    lo = np.minimum(np.abs(edges[:-1]), np.abs(edges[1:]))
    lo[(edges[:-1] < 0) & (edges[1:] > 0)] = 0.0
    return lo, np.maximum(np.abs(edges[:-1]), np.abs(edges[1:]))


def pixel_radius_range(width):
    lo_u, hi_u = offset_range(width)
    r_lo = np.hypot(lo_u[:, None], lo_u[None, :])
    r_hi = np.hypot(hi_u[:, None], hi_u[None, :])
    return r_lo, r_hi


def arcsin_or_nan(s):
    return np.where(s <= 1, np.arcsin(np.minimum(s, 1)), np.nan)


# Off-axis angle at image radius r for half field of view h; NaN where the lens has none.
FISHEYE = {
    0: lambda r, h: 2 * arcsin_or_nan(2 * r * np.sin(h / 2)),
    1: lambda r, h: 2 * r * h,
    2: lambda r, h: arcsin_or_nan(2 * r * np.sin(h)),
    3: lambda r, h: 2 * np.arctan(2 * r * np.tan(h / 2)),
}


@pytest.mark.parametrize(
    "projection, fov",
    [(0, 120.0), (1, 120.0), (2, 120.0), (3, 120.0), (0, 230.0), (2, 180.0)],
    ids=["equisolid", "equidistant", "orthographic", "stereo", "equisolid-230", "orthographic-180"],
)
def test_fisheye_view_angles(dorv, projection, fov):
    # A sample is dark where the lens has no angle (an arcsine's argument above 1) or one
    # beyond half the field of view: outside the circle r = 0.5 (set_sensor refuses the
    # orthographic lens wider than a hemisphere, which would keep angles beyond it). The wide
    # lenses also look below the horizon, where nothing is hit and the sky is 0.
    width = 24
    image = dorv.simulate_cpu(zenith_sky_camera(dorv, width, kind=4, fov=fov, projection=projection), spp=1,
                              max_depth=1)[:, :, 0]
    theta = image * np.radians(6.0)
    r_lo, r_hi = pixel_radius_range(width)
    half = np.radians(fov) / 2
    view = FISHEYE[projection]
    assert np.isfinite(image).all() and not image[r_lo > 0.5].any()
    dark = ~(view(r_lo, half) <= half) | (view(r_lo, half) > np.pi / 2)
    assert not image[dark].any()
    inside = (view(r_hi, half) <= half) & (view(r_hi, half) < np.pi / 2)
    slack = 2e-3  # radians: the zenith row is read through acos near 1
    assert np.all(theta[inside] >= view(r_lo[inside], half) - slack)
    assert np.all(theta[inside] <= view(r_hi[inside], half) + slack)


def test_perspective_and_pushbroom_view_angles(dorv):
    # A non-square image: the perspective spreads its columns by width / height.
    width, height, fov = 16, 10, 70.0
    t = np.tan(np.radians(fov) / 2)
    lo_x, hi_x = offset_range(width)
    lo_y, hi_y = offset_range(height)

    image = dorv.simulate_cpu(zenith_sky_camera(dorv, width, height, kind=1, fov=fov), spp=1, max_depth=1)[:, :, 0]
    theta = image * np.radians(6.0)
    aspect = width / height
    tan_lo = 2 * t * np.hypot(lo_y[:, None], aspect * lo_x[None, :])
    tan_hi = 2 * t * np.hypot(hi_y[:, None], aspect * hi_x[None, :])
    assert np.all(theta >= np.arctan(tan_lo) - 2e-3) and np.all(theta <= np.arctan(tan_hi) + 2e-3)

    image = dorv.simulate_cpu(zenith_sky_camera(dorv, width, height, kind=3, fov=fov), spp=1, max_depth=1)[:, :, 0]
    theta = image * np.radians(6.0)  # a pushbroom's view angle follows the column only
    assert np.all(theta >= lo_x[None, :] * np.radians(fov) - 2e-3)
    assert np.all(theta <= hi_x[None, :] * np.radians(fov) + 2e-3)


@pytest.mark.parametrize("kind", [0, 1, 3, 4], ids=["orthographic", "perspective", "pushbroom", "fisheye"])
@pytest.mark.parametrize("matrix", [[0.0] * 16], ids=["zero"])
def test_degenerate_camera_matrix_sees_nothing(dorv, kind, matrix):
    # The sky would light any ray that is traced; a matrix that leaves no direction traces none.
    b, _ = sunlit_plane(dorv, kind=kind, matrix=matrix)
    b.scene.set_sky(b.spectrum(50.0, 60.0))
    image = dorv.simulate_cpu(b.build(), spp=2, max_depth=2)
    assert np.isfinite(image).all() and not image.any()


def test_pixel_spread_falls_as_one_over_the_passes(dorv):
    # Every pixel of a plane under a sky that brightens toward the horizon is an independent
    # estimate of one value, if each pass draws fresh numbers: the variance across pixels
    # falls as 1 / spp (within about 5 standard errors of the variance here).
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(-500, 500, -500, 500), b.material(0, (0.5,)))
    b.no_sun(1)
    b.scene.set_directional_sky(b.spectrum(*np.repeat(np.arange(16, dtype=F32), 32)))
    b.camera(width=48, height=48)
    scene = b.build()
    variance = {spp: dorv.simulate_cpu(scene, spp=spp, max_depth=2).astype(np.float64).var() for spp in (1, 4, 16)}
    assert variance[1] > 1.0
    assert 0.8 < variance[1] / (4 * variance[4]) < 1.25
    assert 0.8 < variance[1] / (16 * variance[16]) < 1.25


def split_plateau(dorv, height, terrain_following):
    """Ground at `height`, dark for x < 0.3 and bright beyond; an oblique orthographic view."""
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(-100, 0.3, -100, 100, z=height), b.material(0, (0.2,)))
    b.mesh(quad(0.3, 100, -100, 100, z=height), b.material(0, (0.8,)))
    b.sun((0, 0, 1), (np.pi,))
    c, s = np.cos(np.radians(40)), np.sin(np.radians(40))
    matrix = [c, 0, s, 20 * s, 0, 1, 0, 0, -s, 0, c, 20 * c, 0, 0, 0, 1]  # tilted about y, looking at the origin
    b.camera(width=40, height=4, ortho=(8.0, 8.0), matrix=matrix, terrain_following=terrain_following)
    return b.build()


def test_terrain_following_sees_the_ground_above_the_zero_plane_crossing(dorv):
    flat = dorv.simulate_cpu(split_plateau(dorv, 0.0, False), spp=1, max_depth=1)
    raised = dorv.simulate_cpu(split_plateau(dorv, 6.0, False), spp=1, max_depth=1)
    followed = dorv.simulate_cpu(split_plateau(dorv, 6.0, True), spp=1, max_depth=1)
    assert (raised != flat).sum() >= 4  # without following, the raised edge shifts in the image
    assert (followed != flat).sum() <= 4  # with it, at most the edge pixels differ by rounding


def test_terrain_following_of_a_horizontal_view(dorv):
    b = SceneBuilder(dorv, 1)
    wall = quad(-50, 50, -50, 50)  # a wall in the plane x = -20, facing +x
    b.mesh((wall[0][:, [2, 0, 1]] + F32([-20, 0, 0]), wall[1]), b.material(0, (0.5,)))
    b.sun((1, 0, 0.2), (100.0,))
    look_along_minus_x = [0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 5, 0, 0, 0, 1]
    b.camera(matrix=look_along_minus_x, terrain_following=True)
    scene = b.build()
    followed = dorv.simulate_cpu(scene, spp=1, max_depth=1)
    b.camera(matrix=look_along_minus_x, terrain_following=False)
    assert np.isfinite(followed).all() and followed.min() > 0
    np.testing.assert_array_equal(followed, dorv.simulate_cpu(scene, spp=1, max_depth=1))


def leafy_canopy(dorv, terrain_following):
    """300 Lambertian leaves over flat ground at z = 0, sunlit from aside, seen from straight above."""
    rng = np.random.default_rng(5)
    leaves = 300
    centres = rng.uniform([1, 1, 2], [9, 9, 5], size=(leaves, 3))
    vertices = (centres[:, None, :] + rng.normal(size=(leaves, 3, 3)) * 0.5).astype(F32).reshape(-1, 3)
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(-5, 15, -5, 15), b.material(0, (0.2,)))
    b.mesh((vertices, np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)), b.material(0, (0.9,)))
    b.sun((0.4, -0.3, 0.85), (1000.0,))
    b.camera(width=64, height=64, ortho=(10.0, 10.0), matrix=[1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 1, 20, 0, 0, 0, 1],
             terrain_following=terrain_following)
    return b.build()


def test_terrain_following_over_flat_ground_leaves_a_canopy_image_unchanged(dorv):
    # Over ground at z = 0 a nadir ray that follows the terrain keeps its line, so it meets
    # the same leaf at the same point. Started far back along that line, its float32 hit
    # point falls millimetres off the leaf and the leaf shadows itself.
    plain = dorv.simulate_cpu(leafy_canopy(dorv, False), spp=1, max_depth=1)
    followed = dorv.simulate_cpu(leafy_canopy(dorv, True), spp=1, max_depth=1)
    sunlit_ground = 0.2 * 1000.0 * unit((0.4, -0.3, 0.85))[2] / np.pi
    assert (plain > 1.1 * sunlit_ground).mean() > 0.1  # brighter than any ground: leaves in the sun
    assert (followed != plain).mean() <= 0.002, f"{(followed != plain).mean():.1%} of the pixels differ"


# ---------------------------------------------------------------------------------------
# The periodic tile


def tile_scene(dorv, copies, camera_offset=(0.0, 0.0), repetitions=0, camera=None):
    """A 10 x 10 tile: ground and a 2 x 2 x 1.5 block, either repeated by the tracer or copied.
    The camera looks down from above the tile's centre unless `camera` gives another."""
    b = SceneBuilder(dorv, 1)
    ground = b.material(0, (0.3,))
    block = b.material(0, (0.6,))
    shifts = [translation(10.0 * i, 10.0 * j) for i in range(-copies, copies + 1) for j in range(-copies, copies + 1)]
    b.mesh(quad(0, 10, 0, 10), ground, shifts)
    top = quad(4, 6, 4, 6, z=1.5)
    corners = np.concatenate([top[0], top[0] * F32([1, 1, 0])])
    sides = [(0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]
    triangles = np.concatenate([top[1], [t for a, bb, c, d in sides for t in ((a, bb, c), (a, c, d))]])
    b.mesh((corners, np.asarray(triangles, np.int32)), block, shifts)
    b.sun((0.7, 0.6, 0.2), (1000.0,))  # long shadows that cross the tile walls
    b.scene.set_sky(b.spectrum(80.0))
    x, y = 5.0 + camera_offset[0], 5.0 + camera_offset[1]
    b.camera(**(camera or dict(width=40, height=40, matrix=[1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 10, 0, 0, 0, 1])))
    scene = b.build()
    if repetitions:
        scene.set_repetitive(repetitions, 10.0, 10.0)
    return scene


# An oblique perspective camera outside the tile: its rays are moved into the tile first.
OBLIQUE_OUTSIDE = dict(kind=1, width=40, height=30, fov=60.0, matrix=look_along((-15.0, 3.0, 8.0), (1, 0.3, -1)))


@pytest.mark.parametrize("camera", [None, OBLIQUE_OUTSIDE], ids=["nadir-inside", "oblique-outside"])
def test_periodic_tile_agrees_with_explicit_copies(dorv, camera):
    periodic = tile_scene(dorv, copies=0, repetitions=2, camera=camera)
    copied = tile_scene(dorv, copies=2, camera=camera)

    # Direct sunlight: the shadow test through the walls finds the neighbours' shadows.
    a = dorv.simulate_cpu(periodic, spp=1, max_depth=1)
    e = dorv.simulate_cpu(copied, spp=1, max_depth=1)
    alone = dorv.simulate_cpu(tile_scene(dorv, copies=0, camera=camera), spp=1, max_depth=1)
    assert np.mean(a != e) < 0.01  # rounding at shadow edges only
    assert np.mean(alone != e) > 0.02  # without the tiling the neighbours' shadows are missing

    # Multiple scattering with sky light. Both renders draw the same numbers per pixel, so
    # their difference is noise only where paths part: it must average out.
    a = dorv.simulate_cpu(periodic, spp=8, max_depth=4).ravel().astype(np.float64)
    e = dorv.simulate_cpu(copied, spp=8, max_depth=4).ravel().astype(np.float64)
    difference = a - e
    assert abs(difference.mean()) <= 4 * difference.std() / np.sqrt(a.size) + 1e-6 * e.mean()


def shallow_view(dorv, height, direction, material, rows, repetitions, ortho=(0.01, 0.01)):
    """A small orthographic view from (0.5, 5, height) along `direction` through a 10 x 10
    tile holding one horizontal quad across it at z = 0 and, out of the way, a post 3 high
    (so that the view starts inside the scene box); overhead sun, no sky."""
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(0, 10, 0, 10), b.material(material, rows))
    b.mesh((F32([[9.5, 9.5, 0], [9.6, 9.5, 0], [9.5, 9.5, 3]]), np.array([[0, 1, 2]], np.int32)), 0)
    b.sun((0, 0, 1), (500.0,))
    b.camera(width=2, height=2, ortho=ortho, matrix=look_along((0.5, 5.0, height), direction))
    scene = b.build()
    scene.set_repetitive(repetitions, 10.0, 10.0)
    return scene


@pytest.mark.parametrize("repetitions, seen", [(3, False), (4, True), (9, True)])
def test_reentries_per_path_are_limited(dorv, repetitions, seen):
    # Descending 1 in 20 from z = 2, the ray meets the ground at x = 40.5: past four walls.
    scene = shallow_view(dorv, 2.0, (1, 0, -0.05), 0, (0.4,), repetitions)
    image = dorv.simulate_cpu(scene, spp=2, max_depth=1)
    np.testing.assert_allclose(image, np.full(image.shape, 0.4 * 500 / np.pi if seen else 0.0, F32), rtol=1e-6)


def test_ray_reentering_just_above_the_ground_meets_it(dorv):
    # Descending 1 in 20 from 2e-6 above z = 0.475, the ray passes 2e-6 over the ground's far
    # edge at the wall x = 10 and meets the ground 4e-5 along its continuation: nearer than the
    # margin a trace from a surface keeps. The view is 1e-7 high, so every pixel does the same.
    scene = shallow_view(dorv, 0.475 + 2e-6, (1, 0, -0.05), 0, (0.4,), repetitions=1, ortho=(0.01, 1e-7))
    image = dorv.simulate_cpu(scene, spp=2, max_depth=1)
    np.testing.assert_allclose(image, np.full(image.shape, 0.4 * 500 / np.pi, F32), rtol=1e-6)


def test_path_climbing_through_the_walls_finds_a_leaf_moved_up_by_refit(dorv):
    # Climbing 1 in 20 from z = 1, the ray meets the leaf raised to z = 5 past eight walls,
    # far above the scene box of the build: every trace up to there must still be made, and the
    # box follows the refit.
    rows = [(0.1,), (0.2,), (0.3,)]  # front, back, transmittance
    scene = shallow_view(dorv, 1.0, (1, 0, 0.05), 13, rows, repetitions=8)
    scene.update_instance_transform(0, F32(translation(0, 0, 5.0)))
    scene.refit_ias()
    assert scene.max_height() == 5.0
    image = dorv.simulate_cpu(scene, spp=2, max_depth=1)
    np.testing.assert_allclose(image, np.full(image.shape, 0.3 * 500 / np.pi, F32), rtol=1e-6)
    scene.set_repetitive(7, 10.0, 10.0)
    assert not dorv.simulate_cpu(scene, spp=2, max_depth=1).any()


@pytest.mark.parametrize("box_y, lit", [(5.2, False), (4.2, True)], ids=["box-in-the-sun", "box-aside"])
def test_overhang_beyond_the_wall_is_shaded_by_the_neighbouring_copy(dorv, box_y, lit):
    # A floor at z = 0 over x in [8, 12] overhangs the wall x = 10; the view meets it at
    # (11, 5, 0), beyond the wall. The sun ray from there heads back into the tile: past
    # x = 10.5, y = 5.5, z = 0.5, where the neighbouring copy holds a black box (x in
    # [0.2, 0.8] in the tile), unless the box stands aside at y in [4.2, 4.8].
    sun = (-1.0, 1.0, 1.0)
    b = SceneBuilder(dorv, 1)
    b.mesh(quad(8, 12, 0, 10), b.material(0, (0.4,)))
    b.mesh(cube(0.5), b.material(0, (0.0,)), [[0.6, 0, 0, 0.5, 0, 0.6, 0, box_y + 0.3, 0, 0, 1.8, 1.1]])
    b.sun(sun, (500.0,))
    b.camera(width=2, height=2, ortho=(0.01, 0.01), matrix=look_along((8.0, 5.0, 3.0), (1, 0, -1)))
    scene = b.build()
    scene.set_repetitive(2, 10.0, 10.0)
    image = dorv.simulate_cpu(scene, spp=2, max_depth=1)
    expected = 0.4 * 500 * float(unit(sun)[2]) / np.pi if lit else 0.0
    np.testing.assert_allclose(image, np.full(image.shape, expected, F32), rtol=1e-6)


def test_periodic_camera_shifted_by_whole_tiles(dorv):
    here = dorv.simulate_cpu(tile_scene(dorv, copies=0, repetitions=2), spp=2, max_depth=3)
    there = dorv.simulate_cpu(tile_scene(dorv, copies=0, camera_offset=(30.0, -20.0), repetitions=2), spp=2,
                              max_depth=3)
    assert np.mean(np.abs(here - there) > 1e-3 * here.max()) < 0.02


# ---------------------------------------------------------------------------------------
# Runs, progress and input checks


def test_progress_reports_the_last_pass_once_at_the_end(dorv):
    # A short run reports only at its end (a long one about once a second as it goes).
    scene = tile_scene(dorv, copies=0, repetitions=2)
    calls, callers = [], set()
    image = dorv.simulate_cpu(scene, spp=4, max_depth=3,
                              progress=lambda *a: callers.add(threading.get_ident()) or calls.append(a) or False)
    assert [(done, total) for done, total, _ in calls] == [(4, 4)]
    assert callers == {threading.get_ident()}  # on the calling thread, never a worker
    assert all(type(done) is int and type(total) is int and type(ms) is float for done, total, ms in calls)
    elapsed = [ms for _, _, ms in calls]
    assert elapsed == sorted(elapsed) and elapsed[0] >= 0
    # Reports do not change the image: the same paths are summed in the same order.
    np.testing.assert_array_equal(image, dorv.simulate_cpu(scene, spp=4, max_depth=3))
    np.testing.assert_array_equal(image, dorv.simulate_cpu(scene, spp=4, max_depth=3, progress=None))


def test_raising_progress_ends_the_run(dorv):
    b, _ = sunlit_plane(dorv)
    scene = b.build()
    calls = []

    def stop(done, total, ms):
        calls.append(done)
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        dorv.simulate_cpu(scene, spp=5, progress=stop)
    assert calls == [5]
    with pytest.raises(TypeError):
        dorv.simulate_cpu(scene, spp=2, progress=5)


def test_progress_cannot_change_the_scene_mid_run(dorv):
    b, _ = sunlit_plane(dorv)
    scene = b.build()
    with pytest.raises(RuntimeError, match=r"^upload_spectral_params: cannot change the scene while it is being traced"):
        dorv.simulate_cpu(scene, spp=3, progress=lambda *a: scene.upload_spectral_params(np.zeros(1, F32)))
    # Refused, so the scene still renders as before.
    assert dorv.simulate_cpu(scene, spp=1, max_depth=1).all()


@pytest.mark.parametrize("value, depth_used", [("1", 1), ("3", 3), ("0", None), ("-2", None), ("deep", None)])
def test_max_depth_override(dorv, monkeypatch, capfd, value, depth_used):
    scene = sky_plane(dorv, (0.5,), "isotropic", (10.0,)).build()
    monkeypatch.setenv("DORV_MAX_DEPTH", value)
    image = dorv.simulate_cpu(scene, spp=1, max_depth=2)
    out = capfd.readouterr().out
    if depth_used is None:
        assert out == "" and image.all()  # the depth passed, 2, reaches the sky
    else:
        assert out == f"[CPU bwd] DORV_MAX_DEPTH={depth_used}\n"
        assert image.all() == (depth_used >= 2)


def unbuilt(dorv):
    b, _ = sunlit_plane(dorv)
    b.scene.upload_spectral_params(np.array(b.params, F32))
    return b.scene


def plane_of_material(offset):
    def make(dorv):
        b = SceneBuilder(dorv, 2)
        b.spectrum(0.5, 0.5, 1.0, 1.0)
        b.mesh(quad(-5, 5, -5, 5), b.scene.add_material(0, offset))
        b.sun((0, 0, 1), (1.0, 1.0))
        b.camera()
        return b.build()

    return make


def thermal_material_without_rows(dorv):
    # A material whose emissivity row lies past the end of the array.
    b = SceneBuilder(dorv, 1)
    b.sun((0, 0, 1), (1.0,))
    b.mesh(quad(-5, 5, -5, 5), b.scene.add_material(0, len(b.params) + 1, [0, 0, 300]))
    b.camera()
    b.scene.set_thermal_mode(True, [10000.0])
    return b.build()


def with_change(change):
    def make(dorv):
        b, _ = sunlit_plane(dorv)
        scene = b.build()
        change(scene)
        return scene

    return make


BAD_INPUTS = [
    ("unbuilt scene", unbuilt, {}, RuntimeError, "build"),
    ("material rows past the array", plane_of_material(5), {}, IndexError, "material 0"),
    ("negative material offset", plane_of_material(-1), {}, IndexError, "material 0"),
    ("sun offset past the array", with_change(lambda s: s.set_emitter(0, F32([0, 0, 1]), 3)), {}, IndexError, "sun"),
    ("sky offset past the array", with_change(lambda s: s.set_sky(3)), {}, IndexError, "sky"),
    ("directional sky past the array", with_change(lambda s: s.set_directional_sky(0)), {}, IndexError, "sky"),
    ("hosek-wilkie sky past the array", with_change(lambda s: s.set_hw_sky(0, 0.0, 0.0, 1.0)), {}, IndexError,
     "sky"),
    ("too few thermal wavelengths", with_change(lambda s: s.set_thermal_mode(True, [10000.0])), {}, ValueError,
     "wavelengths"),
    ("thermal emissivity outside the array", thermal_material_without_rows, {}, IndexError,
     r"material 0 reads spectral parameters \[2, 3\) outside the uploaded array of 1 values"),
    ("more bands than the materials hold", with_change(lambda s: s.set_num_bands(3)), {}, IndexError,
     "spectral parameters"),
    ("sensor never set", with_change(lambda s: s.set_sensor(0, 0, 0, 1.0, 1.0, F32([]))), {}, ValueError,
     "sensor width and height"),
    ("negative sensor height", with_change(lambda s: s.set_sensor(0, 4, -3, 1.0, 1.0, F32(LOOK_DOWN_FROM_10))), {},
     ValueError, "4 x -3"),
    *[(f"{name} {value}", with_change(lambda s: None), {name: value}, ValueError,
       f"^{name} must be at least 1, got {value}$") for name, value in [("spp", -1), ("spp", 0), ("max_depth", 0),
                                                                        ("max_depth", -4)]],
    ("non-finite material row", with_change(lambda s: s.upload_spectral_params(F32([np.nan, 0.6, 1000, 500]))), {}, ValueError,
     r"^material 0 reads spectral_params\[0\] = nan \(its rows start at offset 0\); every spectral value a "
     "simulation reads must be finite$"),
]


# With three bands the material's rows run into the sun's 1000 and 500, which the run warns about
# before its entry check refuses it.
@pytest.mark.filterwarnings("ignore:simulate_cpu. material 0, band 2:RuntimeWarning")
@pytest.mark.parametrize("make, kwargs, error, words", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_bad_inputs_are_refused(dorv, make, kwargs, error, words):
    scene = make(dorv)
    with pytest.raises(error, match=words):
        dorv.simulate_cpu(scene, **kwargs)


def test_scene_argument_must_be_a_cpu_scene(dorv):
    with pytest.raises(TypeError):
        dorv.simulate_cpu(object())
