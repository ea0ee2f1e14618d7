"""CPU photon tracers: forward products (simulate_forward_cpu) and flux maps (simulate_flux_cpu).

The tallies are sums of photon powers: a photon stands for the area it is spread over divided
by the photon count, times the sun spectrum (or pi times the sky radiance). A Lambertian plane
that fills the periodic tile is struck once by every photon, so its tallies are exact sums,
checked to float precision; scenes with several bounces are checked to a stated number of
standard errors.
"""
import math
import os
import re

import numpy as np
import pytest

EMPTY_NORMALS = np.zeros((0, 3), np.float32)
QUAD_TRIANGLES = np.array([[0, 1, 2], [1, 3, 2]], np.int32)
IDENTITY = np.eye(4, dtype=np.float32).ravel()


def unit(*components):
    v = np.array(components, np.float64)
    return (v / np.linalg.norm(v)).astype(np.float32)


class SceneBuilder:
    """Scenes of horizontal squares and closed boxes; spectra are appended as they come."""

    def __init__(self, dorv, bands=1):
        self.scene = dorv.EmbreeSceneManager()
        self.scene.set_num_bands(bands)
        self.bands = bands
        self.params = []

    def spectrum(self, values):
        offset = len(self.params)
        self.params.extend(np.broadcast_to(np.asarray(values, np.float32), (self.bands,)).tolist())
        return offset

    def material(self, mtype, rows, scalars=()):
        offset = len(self.params)
        for row in rows:
            self.spectrum(row)
        return self.scene.add_material(mtype, offset, list(scalars))

    def mesh(self, vertices, triangles, material):
        mesh_id = self.scene.add_mesh(np.asarray(vertices, np.float32), EMPTY_NORMALS,
                                      np.asarray(triangles, np.int32), material)
        return self.scene.add_instance(mesh_id)

    def quad(self, x0, x1, y0, y1, z, material):
        """Horizontal square facing +z."""
        return self.mesh([[x0, y0, z], [x1, y0, z], [x0, y1, z], [x1, y1, z]], QUAD_TRIANGLES, material)

    def box(self, lo, hi, material):
        """Closed box with outward-facing triangles."""
        (x0, y0, z0), (x1, y1, z1) = lo, hi
        corners = [[x, y, z] for z in (z0, z1) for y in (y0, y1) for x in (x0, x1)]
        faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
        triangles = [t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))]
        return self.mesh(corners, triangles, material)

    def sun(self, direction, irradiance):
        self.scene.set_emitter(0, np.asarray(direction, np.float32), self.spectrum(irradiance))

    def sky(self, radiance):
        self.scene.set_sky(self.spectrum(radiance))

    def build(self):
        self.scene.upload_spectral_params(np.array(self.params, np.float32))
        self.scene.build()
        return self.scene


# Lambertian plane filling a 2 x 1 tile, two bands. The sun is oblique and the photons cross a
# measurement plane above the scene; many enter the tile through a wall, where they start.
PLANE_R = np.array([0.3, 0.6])
PLANE_SUN = np.array([2.0, 1.0])
PLANE_SKY = np.array([0.5, 0.25])
PLANE_W, PLANE_H = 2.0, 1.0
SUN_DIR = unit(math.sin(math.radians(50)) * math.cos(0.35), math.sin(math.radians(50)) * math.sin(0.35),
               math.cos(math.radians(50)))


def plane_scene(dorv, sky=False):
    b = SceneBuilder(dorv, bands=2)
    b.quad(0.0, PLANE_W, 0.0, PLANE_H, 0.0, b.material(0, [PLANE_R]))
    b.sun(SUN_DIR, PLANE_SUN)
    if sky:
        # Grazing sky photons start just above the plane but far back along their lines, on a tile
        # wall, with crossings to spare.
        b.sky(PLANE_SKY)
        b.scene.set_repetitive(1000, PLANE_W, PLANE_H)
    else:
        b.scene.set_repetitive(40, PLANE_W, PLANE_H)
        b.scene.set_measurement_plane(3.0)
    return b.build()


SUN_POWER = PLANE_SUN * float(SUN_DIR[2]) * PLANE_W * PLANE_H  # S * s_z * W * H per band
SKY_POWER = math.pi * PLANE_SKY * PLANE_W * PLANE_H


@pytest.fixture(scope="module")
def plane(dorv):
    return plane_scene(dorv)


@pytest.fixture(scope="module")
def sky_plane(dorv):
    return plane_scene(dorv, sky=True)


def assert_close(actual, expected, rel=2e-6):
    np.testing.assert_allclose(np.asarray(actual, np.float64), expected, rtol=rel, atol=0)


# ---------------------------------------------------------------------------------------------
# Forward products


VIEWS = np.stack([unit(0, 0, 1), unit(math.sin(0.7), 0, math.cos(0.7)), unit(0.2, 0.1, -1.0)])


@pytest.mark.parametrize("terrain", [False, True])
def test_lambertian_plane_forward_products(dorv, plane, terrain):
    r = dorv.simulate_forward_cpu(plane, nx=4, ny=2, layer_heights=[-1.0, 1.0], num_photons=20000,
                                  num_bands=2, per_leaf=True, brf_directions=VIEWS.ravel(), num_brf_dirs=3,
                                  terrain_instance_id=0 if terrain else -1)
    absorbed = (1 - PLANE_R) * SUN_POWER
    if terrain:
        assert list(r) == ["grid", "leaf", "brf", "albedo", "terrain"]
        assert_close(r["terrain"], absorbed)
        assert not r["grid"].any() and not r["leaf"].any()
    else:
        assert list(r) == ["grid", "leaf", "brf", "albedo"]
        assert_close(r["grid"].sum(axis=(0, 1, 2)), absorbed)
        assert_close(r["leaf"].sum(axis=0), absorbed)
    assert_close(r["albedo"], PLANE_R * SUN_POWER)
    # Radiant intensity toward v is R/pi * cos(v) * incident power, so the BRF is R.
    brf = math.pi * r["brf"][:2] / (SUN_POWER * VIEWS[:2, 2:3])
    assert_close(brf, np.broadcast_to(PLANE_R, (2, 2)))
    assert not r["brf"][2].any()  # a view direction below the horizon sees nothing


def rpv_published(rho0, k, asymmetry, rho_c, theta_s, theta_v, phi):
    """Rahman, Pinty and Verstraete (1993) from angles: theta_s and theta_v the zenith angles
    toward the sun and the viewer, phi the azimuth between them, 0 when the viewer has the sun
    at its back. The phase angle g between the two directions is 0 at the hot spot, and
    F(g) = (1 - T^2) / (1 + T^2 - 2 T cos(pi - g))^1.5, so that T < 0 scatters back toward the
    sun. This system leaves out the (cos theta_s + cos theta_v)^(k - 1) factor and puts rho_c for
    rho0 in the hot-spot term. The product is a reflectance factor, the scattering function times pi."""
    cos_g = math.cos(theta_s) * math.cos(theta_v) + math.sin(theta_s) * math.sin(theta_v) * math.cos(phi)
    g = math.acos(min(max(cos_g, -1.0), 1.0))
    minnaert = (math.cos(theta_s) * math.cos(theta_v)) ** (k - 1)
    hg = (1 - asymmetry**2) / (1 + asymmetry**2 - 2 * asymmetry * math.cos(math.pi - g)) ** 1.5
    ts, tv = math.tan(theta_s), math.tan(theta_v)
    big_g = math.sqrt(max(ts * ts + tv * tv - 2 * ts * tv * math.cos(phi), 0.0))
    return rho0 * minnaert * hg * (1 + (1 - rho_c) / (1 + big_g))


def test_rpv_plane_is_brightest_toward_the_sun(dorv):
    """A backward-scattering RPV plane (Theta < 0; k = 1 and rho_c = 1 leave the lobe to the
    Henyey-Greenstein factor alone) seen at 30 degrees with the sun at 40 degrees behind the
    viewer and across from it: in the forward products' reflectance and in a camera image, by
    the published form's values, the side toward the sun the brighter."""
    rows, irradiance = (0.2, 1.0, -0.3, 1.0), 800.0
    theta_s, theta_v = math.radians(40), math.radians(30)
    sun = unit(math.sin(theta_s), 0, math.cos(theta_s))
    b = SceneBuilder(dorv)
    b.quad(0.0, PLANE_W, 0.0, PLANE_H, 0.0, b.material(1, rows))
    b.sun(sun, irradiance)
    b.scene.set_repetitive(40, PLANE_W, PLANE_H)
    b.scene.set_measurement_plane(3.0)
    scene = b.build()
    views = np.stack([unit(math.sin(theta_v), 0, math.cos(theta_v)), unit(-math.sin(theta_v), 0, math.cos(theta_v))])
    expected = np.array([rpv_published(*rows, theta_s, theta_v, phi) for phi in (0.0, math.pi)]) / math.pi
    assert expected[0] > 2 * expected[1]

    r = dorv.simulate_forward_cpu(scene, layer_heights=[-1.0, 1.0], num_photons=20000, num_bands=1,
                                  brf_directions=views.ravel(), num_brf_dirs=2)
    # Every photon strikes the plane once: radiant intensity f cos(v) times the incident power.
    incident = irradiance * float(sun[2]) * PLANE_W * PLANE_H
    assert_close(r["brf"][:, 0] / (incident * views[:, 2]), expected, rel=1e-5)

    for v, f in zip(views, expected):
        camera = np.eye(4)
        x_axis = np.array([v[2], 0.0, -v[0]])
        camera[:3, 0], camera[:3, 1], camera[:3, 2], camera[:3, 3] = x_axis, np.cross(v, x_axis), v, 10 * v
        scene.set_sensor(0, 4, 4, 1.0, 1.0, camera.astype(np.float32).ravel())
        image = dorv.simulate_cpu(scene, spp=2, max_depth=2)
        assert_close(image, np.full(image.shape, f * irradiance * float(sun[2])), rel=1e-5)


def test_forward_cells_share_the_plane_by_area(dorv, plane):
    r = dorv.simulate_forward_cpu(plane, nx=4, ny=2, layer_heights=[-1.0, 0.5, 1.0], num_photons=200000,
                                  num_bands=2)
    grid = r["grid"][..., 0].astype(np.float64)
    assert grid.shape == (2, 2, 4) and not grid[1].any()
    # Each photon lands in a cell with probability 1/8: binomial counts, 5 standard errors.
    share = (1 - PLANE_R[0]) * SUN_POWER[0] / 8
    assert np.all(np.abs(grid[0] - share) < 5 * share * math.sqrt(7 / 200000))


# ---------------------------------------------------------------------------------------------
# Flux maps


@pytest.mark.parametrize("source, prob_sun", [("sun", 1.0), ("sky", 0.0), ("sun and sky", 0.5)])
def test_lambertian_plane_flux(dorv, plane, sky_plane, source, prob_sun):
    n = 40000
    scene = plane if source == "sun" else sky_plane
    r = dorv.simulate_flux_cpu(scene, 4, 2, n, 2, prob_sun=prob_sun, decompose=True)
    assert list(r) == ["downwelling", "upwelling", "downwelling_direct", "downwelling_diffuse"]
    down, up = r["downwelling"].astype(np.float64), r["upwelling"].astype(np.float64)
    direct, diffuse = r["downwelling_direct"], r["downwelling_diffuse"]
    # Every photon leaves the plane from the column it struck: up = R * down, column by column.
    assert_close(up, PLANE_R * down, rel=1e-5)
    assert_close(direct + diffuse.astype(np.float64), down, rel=1e-5)
    if source == "sun":
        assert_close(down.sum(axis=(0, 1)), SUN_POWER)
        assert not diffuse.any()
    elif source == "sky":
        assert_close(down.sum(axis=(0, 1)), SKY_POWER)
        assert not direct.any()
    else:
        # The source draw is binomial: 5 standard errors of the totals.
        assert np.all(np.abs(down.sum(axis=(0, 1)) - SUN_POWER - SKY_POWER) < 5 * np.abs(SUN_POWER - SKY_POWER) / math.sqrt(n))
        assert np.all(np.abs(direct.sum(axis=(0, 1)) - SUN_POWER) < 5 * SUN_POWER / math.sqrt(n))


def two_layer_scene(dorv):
    """Ground of reflectance 0.3 under a transmitting leaf layer over half of a 2 x 2 tile.
    Re-entries to spare: every photon that leaves the scene leaves it upward."""
    b = SceneBuilder(dorv)
    b.quad(0.0, 2.0, 0.0, 2.0, 0.0, b.material(0, [0.3]))
    b.quad(0.0, 1.0, 0.0, 2.0, 1.0, b.material(13, [0.3, 0.3, 0.4], [0.3, 0.4]))
    b.sun(unit(0.1, 0.05, 1.0), 1.0)
    b.scene.set_repetitive(1000, 2.0, 2.0)
    b.scene.set_measurement_plane(1.5)
    return b.build()


def test_sun_direction_counts_by_its_direction_only(dorv):
    # Absorbed and arriving power follow the sun's direction, not the length of the vector
    # passed: scaled by powers of two it normalises to the very same unit vector.
    scene = two_layer_scene(dorv)

    def products():
        forward = dorv.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=[-1.0, 0.5, 2.0], num_photons=5000,
                                            brf_directions=[0.0, 0.0, 1.0], num_brf_dirs=1)
        flux = dorv.simulate_flux_cpu(scene, 2, 2, 5000, 1)
        return [forward["grid"], forward["albedo"], flux["downwelling"], flux["upwelling"]]

    reference = products()
    for scale in (2.0, 2.0**-20, 2.0**40):
        scene.update_emitter_direction(unit(0.1, 0.05, 1.0) * np.float32(scale))
        for got, expected in zip(products(), reference):
            np.testing.assert_array_equal(got, expected)


def test_max_bounces_table(dorv):
    scene = two_layer_scene(dorv)
    n = 20000
    incident = 4.0 * float(unit(0.1, 0.05, 1.0)[2])
    down, up = {}, {}
    for max_bounces in (0, 1, 2):
        r = dorv.simulate_flux_cpu(scene, 2, 2, n, 1, max_bounces=max_bounces, decompose=True)
        down[max_bounces] = float(r["downwelling"].sum())
        up[max_bounces] = r["upwelling"].astype(np.float64)
        # Direct light is each sun photon's first hit; all the later hits are diffuse.
        assert r["downwelling_direct"].sum() == pytest.approx(incident, rel=1e-5)
        assert_close(r["downwelling_direct"] + r["downwelling_diffuse"].astype(np.float64), r["downwelling"],
                     rel=1e-5)
    assert down[1] == pytest.approx(incident, rel=1e-5)  # only each photon's first hit
    assert incident < down[2] < down[0]  # more recorded hits, more arrivals

    # On a 1 x 1 map no power passes from one column to another: upwelling is the escapes alone,
    # the forward albedo of the same photons.
    albedo = dorv.simulate_forward_cpu(scene, nx=2, ny=2, layer_heights=[-1.0, 2.0], num_photons=n,
                                       brf_directions=[0.0, 0.0, 1.0], num_brf_dirs=1)["albedo"]
    escaped = float(dorv.simulate_flux_cpu(scene, 1, 1, n, 1)["upwelling"].sum())
    assert escaped == pytest.approx(float(albedo[0]), rel=1e-5)
    # Recording every hit adds the power passed from one column to another.
    assert up[0].sum() > 1.1 * escaped
    # With one recorded hit a photon ends at its next hit: of the escapes only those straight
    # after the first hit remain.
    assert up[1].sum() < 0.9 * escaped


def roofed_scene(dorv, roof_reflectance):
    """A 2 x 1 tile under a vertical sun of irradiance 1: a floor of reflectance FLOOR_R and,
    over grid column 1 only, a roof at height 1 (diffuse on both faces)."""
    b = SceneBuilder(dorv)
    b.quad(0.0, 2.0, 0.0, 1.0, 0.0, b.material(0, [FLOOR_R]))
    b.quad(1.0, 2.0, 0.0, 1.0, 1.0, b.material(0, [roof_reflectance]))
    b.sun([0.0, 0.0, 1.0], 1.0)
    b.scene.set_repetitive(1000, 2.0, 1.0)
    return b.build()


FLOOR_R = 0.8


def test_flux_passed_between_columns_and_the_stop_at_the_next_hit(dorv):
    n = 20000
    # Black roof, every hit recorded. What the floor of column 0 reflects either escapes or
    # arrives under the roof, in column 1: both leave column 0, so up = R * down there. Nothing
    # leaves column 1.
    black = dorv.simulate_flux_cpu(roofed_scene(dorv, 0.0), 2, 1, n, 1, max_bounces=0)
    down0, up0 = black["downwelling"][0, :, 0].astype(np.float64), black["upwelling"][0, :, 0].astype(np.float64)
    assert_close(up0[0], FLOOR_R * down0[0], rel=1e-5)
    assert up0[1] == 0.0
    assert down0.sum() > 2.0  # the roof's underside receives light from the floor too

    # Reflective roof, one recorded hit per photon: only first hits arrive. The roof's top sends
    # all it reflects to the sky; what the floor sends under the roof ends there, unrecorded.
    shiny = dorv.simulate_flux_cpu(roofed_scene(dorv, 0.5), 2, 1, n, 1, max_bounces=1)
    down1, up1 = shiny["downwelling"][0, :, 0].astype(np.float64), shiny["upwelling"][0, :, 0].astype(np.float64)
    assert_close(down1.sum(), 2.0)
    assert_close(up1[1], 0.5 * down1[1], rel=1e-5)
    # The same photons up to there: what column 0 lost to the roof's underside in the first run
    # is what the roof received from below.
    assert_close(up0[0] - up1[0], down0[1] - down1[1], rel=1e-5)
    assert up1[0] < 0.9 * FLOOR_R * down1[0]


def sky_table_scene(dorv, rows):
    """A black floor filling a 2 x 1 tile under a directional sky whose radiance varies with
    the zenith angle only (`rows`: zenith to horizon, 6 degrees apart)."""
    b = SceneBuilder(dorv)
    b.quad(0.0, 2.0, 0.0, 1.0, 0.0, b.material(0, [0.0]))
    b.sun([0.0, 0.0, 1.0], 1.0)
    offset = len(b.params)
    b.params.extend(np.repeat(np.asarray(rows, np.float32), 32).tolist())
    b.scene.set_directional_sky(offset)
    b.scene.set_repetitive(1000, 2.0, 1.0)
    return b.build()


def test_sky_photons_follow_the_sky_radiance(dorv):
    """Downwelling = W * H * integral of L(theta) cos(theta) over the sky: sky photons must leave
    cosine-distributed and carry pi times the radiance arriving from where they come from."""
    rows = 0.2 + 0.05 * np.arange(16)  # brighter toward the horizon
    n = 40000
    r = dorv.simulate_flux_cpu(sky_table_scene(dorv, rows), 2, 1, n, 1, prob_sun=0.0)
    theta = np.linspace(0.0, math.pi / 2, 200001)
    radiance = np.interp(theta, np.radians(6.0 * np.arange(16)), rows)
    density = 2.0 * np.sin(theta) * np.cos(theta)  # of theta, for cosine-distributed directions
    mean = np.trapezoid(radiance * density, theta)
    spread = math.sqrt(np.trapezoid(radiance ** 2 * density, theta) - mean ** 2)
    # Each photon carries pi * L * W * H / n: 5 standard errors.
    expected = 2.0 * math.pi * mean
    assert abs(float(r["downwelling"].sum()) - expected) < 5 * 2.0 * math.pi * spread / math.sqrt(n)
    assert not r["upwelling"].any()


# ---------------------------------------------------------------------------------------------
# Photons entering the scene box (no periodic tile)


BOX_LO, BOX_HI = (1.0, 0.5, 0.0), (3.0, 1.5, 0.5)
BOX_SUN = unit(0.5, -0.3, 0.8)


def black_box_scene(dorv, sky):
    b = SceneBuilder(dorv)
    b.box(BOX_LO, BOX_HI, b.material(0, [0.0]))
    b.sun(BOX_SUN, 3.0)
    if sky:
        b.sky(0.2)
    # The grid spans the sensor footprint, larger than the box: it sizes cells, not photons.
    b.scene.set_sensor(0, 8, 8, 6.0, 4.0, IDENTITY)
    return b.build()


def box_areas():
    ex, ey, ez = (np.array(BOX_HI) - np.array(BOX_LO)).tolist()
    s = BOX_SUN.astype(np.float64)
    projected = abs(s[0]) * ey * ez + abs(s[1]) * ex * ez + abs(s[2]) * ex * ey
    return projected, ex * ey + 2 * ey * ez + 2 * ex * ez


@pytest.mark.parametrize("sky, prob_sun, source", [
    (False, 1.0, "sun"),
    (False, 0.25, "sun"),  # without a sky every photon is a sun photon of full power
    (True, 1.0, "sun"),    # no sky photon at all, whatever the draw
    (True, 0.0, "sky"),
])
def test_black_box_absorbs_what_enters_it(dorv, sky, prob_sun, source):
    scene = black_box_scene(dorv, sky)
    r = dorv.simulate_forward_cpu(scene, nx=4, ny=4, layer_heights=[0.0, 1.0], num_photons=20000,
                                  prob_sun=prob_sun)
    projected, open_area = box_areas()
    expected = 3.0 * projected if source == "sun" else math.pi * 0.2 * open_area
    assert_close(r["grid"].sum(), expected, rel=1e-5)


def test_black_box_flux_counts_each_photon_once(dorv):
    scene = black_box_scene(dorv, sky=True)
    n = 40000
    r = dorv.simulate_flux_cpu(scene, 4, 4, n, 1, prob_sun=0.5, decompose=True)
    projected, open_area = box_areas()
    sun, sky = 3.0 * projected, math.pi * 0.2 * open_area
    assert abs(r["downwelling"].sum() - sun - sky) < 5 * abs(sun - sky) / math.sqrt(n)
    assert abs(r["downwelling_direct"].sum() - sun) < 5 * sun / math.sqrt(n)
    assert not r["upwelling"].any()  # black: nothing leaves


# ---------------------------------------------------------------------------------------------
# Energy conservation in a canopy


def canopy_scene(dorv):
    """Diffuse and transmitting leaves around heights 0.3 to 2.7 over a ground on a 3 x 3 tile.
    Every leaf lies inside the tile: a leaf across a wall would have no copy beyond the other."""
    rng = np.random.default_rng(7)
    b = SceneBuilder(dorv, bands=2)
    ground = b.quad(0.0, 3.0, 0.0, 3.0, 0.0, b.material(0, [[0.15, 0.3]]))
    kinds = [b.material(0, [[0.1, 0.45]]),
             b.material(13, [[0.08, 0.4], [0.06, 0.35], [0.05, 0.45]], [0.4, 0.45])]
    for kind in kinds:
        centres = rng.uniform([0.0, 0.0, 0.3], [3.0, 3.0, 2.7], size=(60, 3))
        corners = centres[:, None, :] + rng.normal(scale=0.25, size=(60, 3, 3))
        corners[..., :2] = np.clip(corners[..., :2], 0.01, 2.99)
        b.mesh(corners.reshape(-1, 3), np.arange(180).reshape(60, 3), kind)
    b.sun(unit(0.3, -0.4, 0.85), [1.0, 1.2])
    b.sky([0.05, 0.08])
    b.scene.set_repetitive(100, 3.0, 3.0)
    # The measurement plane stays at its default height 0, inside the canopy: photons must
    # still enter from above it.
    return b.build(), ground


def test_canopy_conserves_energy(dorv):
    scene, ground = canopy_scene(dorv)
    n = 200000
    r = dorv.simulate_forward_cpu(scene, nx=3, ny=3, layer_heights=[0.0, 1.0, 2.0, 3.0], num_photons=n,
                                  num_bands=2, per_leaf=True, brf_directions=[0.0, 0.0, 1.0], num_brf_dirs=1,
                                  prob_sun=0.7, max_depth=200, terrain_instance_id=ground)
    incident = (np.array([1.0, 1.2]) * float(unit(0.3, -0.4, 0.85)[2]) + math.pi * np.array([0.05, 0.08])) * 9.0
    total = r["grid"].sum(axis=(0, 1, 2)) + r["terrain"] + r["albedo"]
    # A photon deposits all it carries, up to roulette. Its deposit scatters by the sun/sky
    # draw (sun photons carry 1.2 and sky photons 0.5 times the mean: SD 0.32 of the mean)
    # and by roulette: 5 standard errors with a per-photon SD of at most half the mean.
    assert np.all(np.abs(total - incident) < 5 * 0.5 * incident / math.sqrt(n))
    assert_close(r["leaf"].sum(axis=0), r["grid"].sum(axis=(0, 1, 2)), rel=1e-5)
    assert r["leaf"].shape == (scene.n_primitives(), 2) and not r["leaf"][:2].any()  # ground rows


def test_forward_reflectance_matches_the_camera_image(dorv):
    """Two independent estimators of the canopy's radiance toward a view direction v: photons
    scattered toward v (radiant intensity I, so L = I / (W * H * v_z)) and the mean of an
    orthographic image along -v whose footprint on the ground is exactly one tile."""
    scene, _ = canopy_scene(dorv)
    n, width = 200000, 96
    views = [unit(0, 0, 1), unit(math.sin(0.6), 0, math.cos(0.6))]  # x-z plane: footprint a whole tile
    r = dorv.simulate_forward_cpu(scene, layer_heights=[0.0, 3.0], num_photons=n, num_bands=2,
                                  brf_directions=np.concatenate(views), num_brf_dirs=2, prob_sun=0.7)
    for j, v in enumerate(views):
        from_photons = r["brf"][j].astype(np.float64) / (9.0 * float(v[2]))
        # Camera axes x = (v_z, 0, -v_x) and y: a W v_z x W view covers a W x W ground rectangle.
        x_axis = np.array([v[2], 0.0, -v[0]])
        camera = np.eye(4)
        camera[:3, 0], camera[:3, 1], camera[:3, 2], camera[:3, 3] = x_axis, np.cross(v, x_axis), v, [1.5, 1.5, 1.5] + 10 * v
        scene.set_sensor(0, width, width, 3.0 * float(v[2]), 3.0, camera.astype(np.float32).ravel())
        image = dorv.simulate_cpu(scene, spp=16).astype(np.float64)
        from_camera = image.mean(axis=(0, 1))
        # Pixel values are independent: their spread (which includes the scene's own
        # contrast) bounds the image's standard error. A photon's contribution scatters by at
        # most 1.5 times the mean.
        se = np.hypot(image.std(axis=(0, 1)) / width, 1.5 * from_photons / math.sqrt(n))
        assert np.all(np.abs(from_photons - from_camera) < 4 * se), (v, from_photons, from_camera, se)


# ---------------------------------------------------------------------------------------------
# Where a hit is filed: one black 0.2 x 0.2 patch under a vertical sun, cells 1 x 1 over a
# 4 x 2 footprint, layers [0, 1) and [1, 2).


def patch_scene(dorv, x, y, z):
    b = SceneBuilder(dorv)
    b.quad(x - 0.1, x + 0.1, y - 0.1, y + 0.1, z, b.material(0, [0.0]))  # black: keeps it all
    b.sun([0.0, 0.0, 1.0], 1.0)
    b.scene.set_sensor(0, 8, 8, 4.0, 2.0, IDENTITY)
    return b.build()


@pytest.mark.parametrize("x, y, z, cell", [
    (0.5, 0.5, 0.5, (0, 0, 0)),
    (3.5, 1.5, 1.5, (1, 1, 3)),
    (-0.5, 0.5, 0.5, (0, 0, 0)),   # left of the footprint: first column
    (4.5, 0.5, 0.5, (0, 0, 3)),    # right of it: last column
    (1.5, 2.5, 0.5, (0, 1, 1)),    # beyond the last row
    (1.5, -7.0, 0.5, (0, 0, 1)),
    (1.5, 0.5, -0.5, (0, 0, 1)),   # below the lowest boundary: first layer
    (1.5, 0.5, 2.5, (1, 0, 1)),    # above the highest: top layer
])
def test_forward_cell_of_a_hit(dorv, x, y, z, cell):
    r = dorv.simulate_forward_cpu(patch_scene(dorv, x, y, z), nx=4, ny=2, layer_heights=[0.0, 1.0, 2.0],
                                  num_photons=2000)
    expected = np.zeros((2, 2, 4, 1))
    expected[cell] = 0.04
    assert_close(r["grid"], expected, rel=1e-5)


@pytest.mark.parametrize("x, y, column", [
    (0.5, 0.5, (0, 0)),
    (3.5, 1.5, (1, 3)),
    (-0.5, 0.5, (0, 0)),   # within one cell below 0: truncates into column 0
    (1.5, -0.5, (0, 1)),
    (-1.5, 0.5, None),     # outside the grid: not recorded
    (4.5, 0.5, None),
    (0.5, 2.5, None),
])
def test_flux_column_of_a_hit(dorv, x, y, column):
    r = dorv.simulate_flux_cpu(patch_scene(dorv, x, y, 0.5), 4, 2, 2000, 1)
    expected = np.zeros((2, 4, 1))
    if column is not None:
        expected[column] = 0.04
    assert_close(r["downwelling"], expected, rel=1e-5)


# ---------------------------------------------------------------------------------------------
# Progress, console lines, the depth override


def horizon_scene(dorv):
    """A sun at the horizon emits no photon, so millions of photons cost almost nothing. Its
    runs warn that the sun gives them no light (HORIZON_WARNING)."""
    b = SceneBuilder(dorv)
    b.quad(0.0, 1.0, 0.0, 1.0, 0.0, b.material(0, [0.5]))
    b.sun([1.0, 0.0, 0.005], 1.0)
    b.scene.set_repetitive(1, 1.0, 1.0)
    return b.build()


def run(dorv, which, scene, n, **kwargs):
    if which == "forward":
        return dorv.simulate_forward_cpu(scene, layer_heights=[0.0, 1.0], num_photons=n, **kwargs)
    return dorv.simulate_flux_cpu(scene, 1, 1, n, 1, **kwargs)


HORIZON_WARNING = pytest.mark.filterwarnings("ignore:.*too low to light a photon run:RuntimeWarning")


@HORIZON_WARNING
@pytest.mark.parametrize("which", ["forward", "flux"])
@pytest.mark.parametrize("n", [1, 1_000, 2_500_000])
def test_progress_while_the_run_goes_on_and_at_the_end(dorv, which, n):
    # Reports come about once a second while the workers go on, and the last one at the end.
    calls = []
    r = run(dorv, which, horizon_scene(dorv), n, progress=lambda *a: calls.append(a))
    done = [d for d, _, _ in calls]
    assert done == sorted(set(done)) and done[-1:] == ([n] if n else [])
    assert all(total == n and type(d) is int and type(total) is int for d, total, _ in calls)
    elapsed = [ms for _, _, ms in calls]
    assert elapsed == sorted(elapsed) and all(isinstance(ms, float) for ms in elapsed)
    assert not any(v.any() for v in r.values())


@HORIZON_WARNING
@pytest.mark.parametrize("which", ["forward", "flux"])
def test_progress_exceptions_end_the_run(dorv, which):
    scene = horizon_scene(dorv)
    calls = []

    def stop(done, total, ms):
        calls.append(done)
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        run(dorv, which, scene, 300_000, progress=stop)
    assert calls == [300_000]
    with pytest.raises(TypeError):
        run(dorv, which, scene, 1_000_000, progress=5)


@HORIZON_WARNING
def test_progress_callback_cannot_change_the_scene(dorv):
    scene = horizon_scene(dorv)
    with pytest.raises(RuntimeError, match="upload_spectral_params"):
        run(dorv, "forward", scene, 2_000_000,
            progress=lambda *a: scene.upload_spectral_params(np.zeros(4, np.float32)))
    scene.upload_spectral_params(np.array([0.5, 1.0], np.float32))  # free again after the run


def test_console_lines_and_depth_override(dorv, plane, capfd, monkeypatch):
    import os
    threads = len(os.sched_getaffinity(0))
    monkeypatch.setenv("DORV_MAX_DEPTH", "2")
    r = dorv.simulate_forward_cpu(plane, nx=4, ny=2, layer_heights=[-1.0, 1.0], num_photons=1000, num_bands=2,
                                  max_depth=0)
    f = dorv.simulate_flux_cpu(plane, 4, 2, 1000, 2, max_bounces=3, max_depth=0)
    assert capfd.readouterr().out == (
        "[CPU fwd] DORV_MAX_DEPTH=2\n"
        f"Forward fPAR (CPU): 1000 photons, grid 4x2x1, 2 bands, {threads} threads\n"
        "[CPU flux] DORV_MAX_DEPTH=2\n"
        f"Forward flux (CPU): 1000 photons, grid 4x2, 2 bands, max_bounces_record=3, {threads} threads\n")
    assert r["grid"].any() and f["downwelling"].any()  # the override, not max_depth 0, was used
    monkeypatch.delenv("DORV_MAX_DEPTH")
    with pytest.raises(ValueError, match="^max_depth must be at least 1, got 0$"):  # no override: the argument counts
        dorv.simulate_forward_cpu(plane, layer_heights=[-1.0, 1.0], num_photons=1000, num_bands=2, max_depth=0)


# ---------------------------------------------------------------------------------------------
# Arguments


@HORIZON_WARNING
def test_defaults_and_shapes(dorv):
    scene = horizon_scene(dorv)
    r = dorv.simulate_forward_cpu(scene, layer_heights=[0.0, 1.0, 2.0])
    assert list(r) == ["grid"] and r["grid"].shape == (2, 1, 1, 1) and r["grid"].dtype == np.float32
    # Directions without a count are counted by the array itself.
    r = dorv.simulate_forward_cpu(scene, 3, 2, [0.0, 1.0], 10, brf_directions=np.ones((2, 3)), num_brf_dirs=0,
                                  per_leaf=False)
    assert {k: v.shape for k, v in r.items()} == {"grid": (1, 2, 3, 1), "brf": (2, 1), "albedo": (1,)}
    r = dorv.simulate_forward_cpu(scene, 3, 2, [0.0, 1.0], 10, num_bands=1, per_leaf=True,
                                  brf_directions=np.ones(6), num_brf_dirs=2, terrain_instance_id=0)
    assert {k: v.shape for k, v in r.items()} == {"grid": (1, 2, 3, 1), "leaf": (2, 1), "brf": (2, 1),
                                                  "albedo": (1,), "terrain": (1,)}
    r = dorv.simulate_flux_cpu(scene, 3, 2, 10, 1)
    assert list(r) == ["downwelling", "upwelling"] and r["upwelling"].shape == (2, 3, 1)
    # A mesh placed by no instance has no primitive: no leaf rows at all.
    bare = SceneBuilder(dorv)
    bare.scene.add_mesh(np.eye(3, dtype=np.float32), EMPTY_NORMALS, np.array([[0, 1, 2]], np.int32),
                        bare.material(0, [0.5]))
    bare.sun([0.0, 0.0, 1.0], 1.0)
    r = dorv.simulate_forward_cpu(bare.build(), layer_heights=[0.0, 1.0], num_photons=10, per_leaf=True)
    assert list(r) == ["grid"]


def test_view_directions_are_read_in_index_order(dorv, plane):
    strided = np.zeros(12, np.float32)
    strided[::2] = np.concatenate([VIEWS[1], VIEWS[0]])
    r = dorv.simulate_forward_cpu(plane, layer_heights=[-1.0, 1.0], num_photons=2000, num_bands=2,
                                  brf_directions=strided[::2], num_brf_dirs=2)
    brf = math.pi * r["brf"] / (SUN_POWER * np.array([[VIEWS[1, 2]], [VIEWS[0, 2]]]))
    assert_close(brf, np.broadcast_to(PLANE_R, (2, 2)))


def test_view_directions_beyond_num_brf_dirs_are_ignored(dorv, plane):
    def forward(directions):
        return dorv.simulate_forward_cpu(plane, layer_heights=[-1.0, 1.0], num_photons=2000, num_bands=2,
                                         brf_directions=directions, num_brf_dirs=2)

    exact = forward(VIEWS[:2].ravel())
    longer = forward(np.concatenate([VIEWS[:2].ravel(), [np.nan, 0.0, 1.0, 7.0]]))
    assert longer["brf"].shape == (2, 2)
    for key in ("grid", "brf", "albedo"):
        np.testing.assert_array_equal(longer[key], exact[key])


FORWARD_ERRORS = [
    (dict(nx=0), ValueError, "nx must be at least 1, got 0"),
    (dict(ny=-2), ValueError, "ny must be at least 1, got -2"),
    (dict(num_photons=-1), ValueError, "num_photons must be at least 1, got -1"),
    (dict(num_brf_dirs=-1), ValueError, "num_brf_dirs must not be negative, got -1"),
    (dict(num_brf_dirs=2, brf_directions=[0.0, 0.0, 1.0]), ValueError,
     r"brf_directions must hold 3 \* num_brf_dirs = 6 floats, got 3"),
    (dict(num_brf_dirs=1), ValueError, r"brf_directions must hold 3 \* num_brf_dirs = 3 floats, got 0"),
    (dict(num_brf_dirs=1, brf_directions=np.zeros((1, 3, 1))), ValueError,
     r"brf_directions must be an \(N, 3\) array or a flat array of 3 \* N values, got shape \(1, 3, 1\)"),
    (dict(layer_heights=np.zeros((3, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(layer_heights=[0.0]), RuntimeError, "layer_heights must have at least 2 entries"),
    (dict(prob_sun=1.5), ValueError, r"prob_sun must lie in \[0, 1\], got 1.5"),
    (dict(prob_sun=-0.25), ValueError, r"prob_sun must lie in \[0, 1\]"),
    (dict(prob_sun=float("nan")), ValueError, r"prob_sun must lie in \[0, 1\], got nan"),
    (dict(num_bands=0), ValueError, "num_bands"),
    (dict(num_bands=2), ValueError, "num_bands"),
    (dict(max_depth=0), ValueError, "^max_depth must be at least 1, got 0$"),
    (dict(max_depth=-1), ValueError, "^max_depth must be at least 1, got -1$"),
    *[(dict(layer_heights=heights), ValueError, re.escape(f"layer_heights must increase strictly, got {refused}"))
      for heights, refused in [([0.0, 1.0, 1.0], "layer_heights[2]=1 after layer_heights[1]=1"),
                               ([1.0, 0.0], "layer_heights[1]=0 after layer_heights[0]=1"),
                               ([0.0, float("nan")], "layer_heights[1]=nan after layer_heights[0]=0")]],
]

FLUX_ERRORS = [
    (dict(nx=0), ValueError, "nx must be at least 1, got 0"),
    (dict(ny=0), ValueError, "ny must be at least 1, got 0"),
    (dict(num_photons=-5), ValueError, "num_photons must be at least 1, got -5"),
    (dict(prob_sun=2.0), ValueError, r"prob_sun must lie in \[0, 1\], got 2"),
    (dict(num_bands=3), ValueError, "num_bands"),
    (dict(max_depth=0), ValueError, "^max_depth must be at least 1, got 0$"),
]


@HORIZON_WARNING
@pytest.mark.parametrize("changes, error, message", FORWARD_ERRORS)
def test_forward_rejects_bad_input(dorv, changes, error, message, capfd):
    scene = horizon_scene(dorv)
    kwargs = dict(scene=scene, layer_heights=[0.0, 1.0], num_photons=10) | changes
    with pytest.raises(error, match=message):
        dorv.simulate_forward_cpu(**kwargs)
    assert "Forward" not in capfd.readouterr().out  # refused before the run starts


@HORIZON_WARNING
@pytest.mark.parametrize("changes, error, message", FLUX_ERRORS)
def test_flux_rejects_bad_input(dorv, changes, error, message, capfd):
    scene = horizon_scene(dorv)
    kwargs = dict(scene=scene, nx=1, ny=1, num_photons=10, num_bands=1) | changes
    with pytest.raises(error, match=message):
        dorv.simulate_flux_cpu(**kwargs)
    assert "Forward" not in capfd.readouterr().out


def test_unbuilt_scene_and_wrong_scene_type(dorv):
    with pytest.raises(RuntimeError, match=r"^scene is not built; call build\(\) first$"):
        dorv.simulate_forward_cpu(dorv.EmbreeSceneManager(), layer_heights=[0.0, 1.0], num_photons=10)
    with pytest.raises(RuntimeError, match=r"^scene is not built; call build\(\) first$"):
        dorv.simulate_flux_cpu(dorv.EmbreeSceneManager(), 1, 1, 10, 1)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        dorv.simulate_flux_cpu(object(), 1, 1, 10, 1)


# ---------------------------------------------------------------------------------------------
# Light in any units. A photon's weights are held relative to what it started with, and the
# Vulkan sums count units of the run's own light, so spectra in W m-2 and in photons m-2 s-1
# (about 1e21) give the same ratios, on every backend that has the run.

UNITS_TILE = 10.0
UNITS_SUN = unit(math.sin(math.radians(30)), 0.0, math.cos(math.radians(30)))  # 30 degrees off zenith
UNITS_SUN_SPECTRUM = np.array([1.0, 2.0])
# pi L = S cos(theta): at prob_sun 0.5 sun and sky photons carry the same power, so the light
# that enters, 2 S cos(theta) W H, is exact whatever the draws.
UNITS_SKY = UNITS_SUN_SPECTRUM * float(UNITS_SUN[2]) / math.pi
UNITS_SOIL = np.array([0.3, 0.6])
UNITS_LEAF = [[0.45, 0.05], [0.4, 0.06], [0.45, 0.04]]  # front and back reflectance, transmittance


def quad_mesh(scene, vertices, material):
    vertices = np.asarray(vertices, np.float32)
    normal = np.cross(vertices[1] - vertices[0], vertices[2] - vertices[0])
    normals = np.tile(normal / np.linalg.norm(normal), (len(vertices), 1)).astype(np.float32)
    triangles = QUAD_TRIANGLES if len(vertices) == 4 else np.array([[0, 1, 2]], np.int32)
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, material), 0.0, 0.0, 0.0)


def scene_in_units(new_manager, scale, canopy):
    """A soil of reflectance 0.3 (band 0) and 0.6 (band 1) filling a 10 m tile, under 60 leaves
    (canopy) or none, lit by a sun and a sky whose spectra are multiplied by scale."""
    scene = new_manager()
    scene.set_num_bands(2)
    leaf_rows = np.ravel(UNITS_LEAF)
    scene.upload_spectral_params(np.concatenate(
        [UNITS_SOIL, leaf_rows, UNITS_SUN_SPECTRUM * scale, UNITS_SKY * scale]).astype(np.float32))
    soil, leaf = scene.add_material(0, 0), scene.add_material(13, 2)
    quad_mesh(scene, [[0, 0, 0], [UNITS_TILE, 0, 0], [0, UNITS_TILE, 0], [UNITS_TILE, UNITS_TILE, 0]], soil)
    if canopy:
        rng = np.random.default_rng(11)
        for centre in rng.uniform([1, 1, 0.5], [9, 9, 3], (60, 3)):
            quad_mesh(scene, centre + rng.uniform(-0.8, 0.8, (3, 3)), leaf)
    scene.set_emitter(0, UNITS_SUN, 8)
    scene.set_sky(10)
    scene.set_repetitive(10**6, UNITS_TILE, UNITS_TILE)  # crossings to spare for grazing sky photons
    scene.build()
    return scene


def ratios_in_units(dorv, scene, scale, n):
    """What the forward and flux runs give as shares of the light that arrives (the flux run's
    downwelling; the runs trace the same photons), and what arrives as a share of what enters."""
    incident = 2.0 * UNITS_SUN_SPECTRUM * float(UNITS_SUN[2]) * UNITS_TILE**2 * scale
    heights = [-1.0, 5.0]
    if isinstance(scene, dorv.EmbreeSceneManager):
        forward = dorv.simulate_forward_cpu(scene, 2, 2, heights, n, 2, prob_sun=0.5)
        flux = dorv.simulate_flux_cpu(scene, 2, 2, n, 2, prob_sun=0.5)
    else:
        forward = scene.simulate_forward_radiation(2, 2, heights, n, 2, prob_sun=0.5)
        flux = scene.simulate_flux(2, 2, n, 2, prob_sun=0.5)
    down = np.asarray(flux["downwelling"], np.float64).sum(axis=(0, 1))
    up = np.asarray(flux["upwelling"], np.float64).sum(axis=(0, 1))
    ratios = {"absorbed": np.asarray(forward["grid"], np.float64).sum(axis=(0, 1, 2)) / down,
              "upwelling / downwelling": up / down, "downwelling": down / incident}
    if "albedo" in forward:
        ratios["albedo"] = np.asarray(forward["albedo"], np.float64) / incident
    return ratios


@pytest.mark.parametrize("scale", [1.0, 1e20])
def test_a_flat_soil_gives_its_reflectance_in_any_units_of_light(dorv, new_manager, scale):
    """Every photon strikes the soil once and leaves with 0.3 (0.6) of what it brought: albedo and
    upwelling over downwelling are the reflectance, the absorbed share its complement, to float
    precision. With the weights held at 1e10 in the light's own units a sun of 1e11 read 0.1155.
    All that enters arrives, but for one photon of the 4000 (index 2319) that Vulkan loses at any
    scale, a loss older than these units."""
    ratios = ratios_in_units(dorv, scene_in_units(new_manager, scale, canopy=False), scale, 4000)
    assert_close(ratios["downwelling"], 1.0, rel=2.5e-4 * 1.01)
    assert_close(ratios["absorbed"], 1.0 - UNITS_SOIL, rel=1e-5)
    assert_close(ratios["upwelling / downwelling"], UNITS_SOIL, rel=1e-5)
    if "albedo" in ratios:
        assert_close(ratios["albedo"] / ratios["downwelling"], UNITS_SOIL, rel=1e-5)


def test_a_canopy_gives_the_same_shares_in_any_units_of_light(dorv, new_manager):
    """Leaves over a soil, sun and sky at 1 and at 1e20: a photon's every decision (roulette, the
    hold, the end of a dark photon) reads its weights relative to its start, so both runs trace
    the same paths and give the same shares. Rounding may turn one decision of a few photons:
    each photon carries 1 / 5000 of the light that enters, so 1e-3 allows five. The canopy
    absorbs about a third of the light; with the weights held in the light's own units, 0.13."""
    n = 5000
    unit_light, bright = (ratios_in_units(dorv, scene_in_units(new_manager, scale, canopy=True), scale, n)
                          for scale in (1.0, 1e20))
    assert unit_light["absorbed"][0] > 0.25
    for name, value in unit_light.items():
        np.testing.assert_allclose(bright[name], value, rtol=1e-3, atol=0, err_msg=name)
