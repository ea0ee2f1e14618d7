"""The conventions of docs/conventions.md followed as a user would: reflectance factors from the
forward tallies of a bare Lambertian soil, the periodic tile from the origin, the weights of a
two-sided material, which choose a path's lobe and change no expected result on any backend, and
RPV soils: the flat lobe is the Lambertian of reflectance rho0, and a shaped one absorbs what it
does not scatter."""
import math
import os
import warnings

import numpy as np
import pytest

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
TILE_X, TILE_Y = 10.0, 8.0
THETA_S = math.radians(30)
SUN = np.array([math.sin(THETA_S) * math.cos(0.4), math.sin(THETA_S) * math.sin(0.4), math.cos(THETA_S)], F32)
E = np.array([1000.0, 1500.0])  # sun spectrum: irradiance on a plane facing the sun, per band


def view(theta_deg, phi):
    t = math.radians(theta_deg)
    return [math.sin(t) * math.cos(phi), math.sin(t) * math.sin(phi), math.cos(t)]


# Nadir, 20 degrees in the forward and 45 in the backward principal plane, as an (N, 3) array.
VIEWS = np.array([view(0, 0.4), view(20, 0.4), view(45, 0.4 + math.pi)], F32)


def quad(x0, x1, y0, y1, z):
    return np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)


def soil_scene(dorv, reflectance, offset, scene=None):
    """A bare Lambertian soil of the tile's size, its lower corner at (offset * size)."""
    scene = scene or dorv.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([reflectance, reflectance, *E], F32))
    soil = scene.add_material(0, 0)
    x0, y0 = offset * TILE_X, offset * TILE_Y
    up = np.array([[0, 0, 1]] * 4, F32)  # the Vulkan runs take one normal per vertex
    mesh = scene.add_mesh(quad(x0, x0 + TILE_X, y0, y0 + TILE_Y, 0.0), up, QUAD, soil)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_emitter(0, SUN, 2)
    scene.set_repetitive(5, TILE_X, TILE_Y)
    scene.build()
    return scene


def test_bare_lambertian_soil_gives_its_reflectance_as_brf_and_albedo(dorv):
    r = dorv.simulate_forward_cpu(soil_scene(dorv, 0.1, 0.0), layer_heights=[-1.0, 1.0], num_photons=20000,
                                  num_bands=2, brf_directions=VIEWS)
    incident = E * TILE_X * TILE_Y * math.cos(THETA_S)  # E * A * cos(theta_s), per band
    brf = math.pi * r["brf"] / (incident * VIEWS[:, 2:3])
    np.testing.assert_allclose(brf, 0.1, atol=1e-4)
    np.testing.assert_allclose(r["albedo"] / incident, 0.1, atol=1e-4)
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)) / incident, 0.9, atol=1e-4)


@pytest.mark.parametrize("max_depth", [1, 2])
def test_every_forward_product_counts_the_last_scattering_on_the_cpu(dorv, max_depth):
    # A flat soil scatters once: at any depth limit its BRF and albedo are its reflectance, and
    # what it absorbs and reflects is all that arrives.
    scene = soil_scene(dorv, 0.1, 0.0)
    r = dorv.simulate_forward_cpu(scene, layer_heights=[-1.0, 1.0], num_photons=5000, num_bands=2,
                                  brf_directions=VIEWS, max_depth=max_depth)
    incident = E * TILE_X * TILE_Y * math.cos(THETA_S)
    np.testing.assert_allclose(math.pi * r["brf"] / (incident * VIEWS[:, 2:3]), 0.1, atol=1e-4)
    np.testing.assert_allclose(r["albedo"] / incident, 0.1, atol=1e-4)
    np.testing.assert_allclose((r["grid"].sum(axis=(0, 1, 2)) + r["albedo"]) / incident, 1.0, atol=1e-4)
    f = dorv.simulate_flux_cpu(scene, 1, 1, 5000, 2, max_depth=max_depth)
    np.testing.assert_allclose(f["upwelling"].sum(axis=(0, 1)) / f["downwelling"].sum(axis=(0, 1)), 0.1, rtol=1e-4)


@pytest.mark.parametrize("max_depth", [1, 2])
def test_every_forward_product_counts_the_last_scattering_on_vulkan(dorv, vulkan_context, max_depth):
    shader = os.path.join(os.path.dirname(dorv.__file__), "trace.spv")
    scene = soil_scene(dorv, 0.1, 0.0, dorv.VulkanSceneManager(vulkan_context, shader))
    f = scene.simulate_flux(1, 1, 5000, 2, max_depth=max_depth)
    np.testing.assert_allclose(f["upwelling"].sum(axis=(0, 1)) / f["downwelling"].sum(axis=(0, 1)), 0.1, rtol=1e-4)
    r = scene.simulate_forward_radiation(1, 1, [-1.0, 1.0], 5000, 2, max_depth=max_depth)
    incident = E * TILE_X * TILE_Y * math.cos(THETA_S)
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)) / incident, 0.9, rtol=1e-4)


LEAF_R, LEAF_T, SOIL_R = 0.3, 0.4, 0.2


def leaf_over_soil(scene):
    """A Lambertian leaf sheet (reflectance LEAF_R, transmittance LEAF_T on both sides) 1 m above
    a soil of reflectance SOIL_R, both filling the tile, under a sun of 1 W/m^2, one band."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([SOIL_R, LEAF_R, LEAF_R, LEAF_T, 1.0], F32))
    up = np.array([[0, 0, 1]] * 4, F32)
    for z, material in ((0.0, scene.add_material(0, 0)), (1.0, scene.add_material(13, 1))):
        scene.add_instance(scene.add_mesh(quad(0.0, TILE_X, 0.0, TILE_Y, z), up, QUAD, material), 0.0, 0.0, 0.0)
    scene.set_emitter(0, SUN, 4)
    scene.set_repetitive(5, TILE_X, TILE_Y)
    scene.build()
    return scene


def leaf_over_soil_orders(max_depth):
    """Fractions of the incident light, summed over scattering orders up to the depth limit:
    (leaf absorbed, soil absorbed, escaped upward, arrivals at surfaces). Light goes leaf -> soil
    -> leaf bottom -> ...; after the max_depth-th scattering it only escapes or is dropped."""
    r, t, s = LEAF_R, LEAF_T, SOIL_R
    leaf, soil, up, arrivals = 1 - r - t, 0.0, r, 1.0
    if max_depth >= 2:
        soil, arrivals = t * (1 - s), arrivals + t
    if max_depth >= 3:
        leaf, up, arrivals = leaf + t * s * (1 - r - t), up + t * s * t, arrivals + t * s
    return leaf, soil, up, arrivals


@pytest.mark.parametrize("max_depth", [1, 2, 3])
def test_light_cut_by_the_depth_limit_is_dropped_at_the_next_surface(dorv, manager, max_depth):
    # Light the max_depth-th scattering sends down to the soil, or back up to the leaf, is neither
    # absorbed nor reflected there; what it sends out of the top is reflected. So the layers'
    # absorption, the albedo, the BRF (Lambertian: the albedo in every direction) and the flux
    # maps follow the orders summed above, and what they miss is the next order's arrival.
    scene = leaf_over_soil(manager)
    leaf, soil, up, arrivals = leaf_over_soil_orders(max_depth)
    incident = TILE_X * TILE_Y * math.cos(THETA_S)
    n, atol = 100_000, 0.006  # about 4 standard errors of the lobe choice at the leaf
    if isinstance(scene, dorv.EmbreeSceneManager):
        r = dorv.simulate_forward_cpu(scene, layer_heights=[-0.5, 0.5, 1.5], num_photons=n, num_bands=1,
                                      brf_directions=VIEWS, max_depth=max_depth)
        np.testing.assert_allclose(r["albedo"] / incident, up, atol=atol)
        np.testing.assert_allclose(math.pi * r["brf"][:, 0] / (incident * VIEWS[:, 2]), up, atol=atol)
        f = dorv.simulate_flux_cpu(scene, 1, 1, n, 1, max_depth=max_depth)
    else:
        r = scene.simulate_forward_radiation(1, 1, [-0.5, 0.5, 1.5], n, 1, max_depth=max_depth)
        f = scene.simulate_flux(1, 1, n, 1, max_depth=max_depth)
    np.testing.assert_allclose(r["grid"][:, 0, 0, 0] / incident, [soil, leaf], atol=atol)
    np.testing.assert_allclose(f["upwelling"].sum() / incident, up, atol=atol)
    np.testing.assert_allclose(f["downwelling"].sum() / incident, arrivals, atol=atol)


def test_a_scene_centred_on_the_origin_fills_a_quarter_of_the_tile(dorv):
    # The tile spans [0, sx] x [0, sy]: without the shift by half the tile, three quarters of the
    # light meets no soil.
    with pytest.warns(RuntimeWarning, match="outside the periodic tile"):
        r = dorv.simulate_forward_cpu(soil_scene(dorv, 0.1, -0.5), layer_heights=[-1.0, 1.0], num_photons=20000,
                                      num_bands=2, brf_directions=VIEWS[:1])
    incident = E * TILE_X * TILE_Y * math.cos(THETA_S)
    assert np.all(np.abs(r["albedo"] / incident - 0.025) < 0.003)


def tile_warnings(run):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run()
    return [str(w.message) for w in caught if "periodic tile" in str(w.message)]


# (offset of the soil's lower corner in tiles, the warning or None): a soil centred on the origin
# has 75 % of its box outside the tile; shifted by a fifth of the tile, 36 %, which is no warning.
OUTSIDE_TILE = [
    (-0.5, "75 % of the scene's box x [-5, 5] y [-4, 4] lies outside the periodic tile x [0, 10] y [0, 8]"),
    (-0.2, None),
    (0.0, None),
]


@pytest.mark.parametrize("offset, expected", OUTSIDE_TILE)
def test_a_scene_mostly_outside_its_tile_warns_once_per_run(dorv, manager, offset, expected):
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.1, 1000.0], F32))
    soil = manager.add_material(0, 0)
    x0, y0 = offset * TILE_X, offset * TILE_Y
    up = np.tile(np.array([0, 0, 1], F32), (4, 1))
    manager.add_instance(manager.add_mesh(quad(x0, x0 + TILE_X, y0, y0 + TILE_Y, 0.0), up, QUAD, soil), 0, 0, 0)
    manager.set_emitter(0, SUN, 1)
    manager.set_repetitive(5, TILE_X, TILE_Y)
    manager.set_sensor(0, 4, 4, TILE_X, TILE_Y, np.eye(4, dtype=F32).reshape(16))
    manager.build()
    if isinstance(manager, dorv.EmbreeSceneManager):
        runs = {"simulate_flux_cpu": lambda: dorv.simulate_flux_cpu(manager, 1, 1, 1000, 1),
                "simulate_cpu": lambda: dorv.simulate_cpu(manager, spp=1)}
    else:
        runs = {"simulate_flux": lambda: manager.simulate_flux(1, 1, 1000, 1)}
    for name, run in runs.items():
        found = tile_warnings(run)
        if expected is None:
            assert found == []
        else:
            assert len(found) == 1 and found[0].startswith(f"{name}: {expected}")
            # Turned into an error, the warning ends the call with it.
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                with pytest.raises(RuntimeWarning, match=f"^{name}: "):
                    run()


# ---------------------------------------------------------------------------------------------
# A lone two-sided leaf filling the tile, nothing below it: of the light arriving, it sends its front
# reflectance R up and its transmittance T down, whatever weights choose the lobes. Rows: front
# reflectance, back reflectance, transmittance (two bands).

LEAF_ROWS = np.array([[0.3, 0.05], [0.2, 0.04], [0.45, 0.02]])
LEAF_WEIGHTS = [[], [0.0, 0.0], [0.5, 0.5], [0.8, 0.2], [0.3, 0.45]]


def leaf_scene(scene, dorv, weights):
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.concatenate([LEAF_ROWS.ravel(), E]).astype(F32))
    leaf = scene.add_material(13, 0, weights)
    normals = np.array([[0, 0, 1]] * 4, F32)
    mesh = scene.add_mesh(quad(0.0, TILE_X, 0.0, TILE_Y, 1.0), normals, QUAD, leaf)
    if isinstance(scene, dorv.VulkanSceneManager):
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    else:
        scene.add_instance(mesh)
    scene.set_emitter(0, SUN, 6)
    scene.set_repetitive(5, TILE_X, TILE_Y)
    scene.build()
    return scene


def assert_within_error(ratio, weights, photons, reflected, transmitted=0.0):
    """Each photon carries R / p with probability p (reflection) and else T / (1 - p); ratio is
    the mean over the photons of what the tally counts of it."""
    w = np.array((list(weights) + [0, 0])[:2], float)
    p = w[0] / w.sum() if w.sum() > 0 else 0.5
    expected = reflected + transmitted
    variance = reflected**2 / p + transmitted**2 / (1 - p) - expected**2
    error = np.sqrt(variance / photons)
    assert np.all(np.abs(ratio - expected) < 5 * error + 1e-6), (ratio, expected, error)


@pytest.mark.parametrize("weights", LEAF_WEIGHTS, ids=str)
def test_two_sided_weights_change_no_expected_result_on_the_cpu(dorv, weights):
    n = 40000
    r = dorv.simulate_forward_cpu(leaf_scene(dorv.EmbreeSceneManager(), dorv, weights), layer_heights=[0.0, 2.0],
                                  num_photons=n, num_bands=2, brf_directions=VIEWS[:1])
    incident = E * TILE_X * TILE_Y * math.cos(THETA_S)
    assert_within_error(r["albedo"] / incident, weights, n, LEAF_ROWS[0])
    absorbed = 1 - LEAF_ROWS[0] - LEAF_ROWS[2]
    np.testing.assert_allclose(r["grid"].sum(axis=(0, 1, 2)) / incident, absorbed, rtol=1e-5)


@pytest.mark.parametrize("weights", LEAF_WEIGHTS, ids=str)
def test_two_sided_weights_change_no_expected_result_on_vulkan(dorv, vulkan_context, weights):
    n = 40000
    shader = os.path.join(os.path.dirname(dorv.__file__), "trace.spv")
    scene = leaf_scene(dorv.VulkanSceneManager(vulkan_context, shader), dorv, weights)
    maps = scene.simulate_flux(1, 1, n, 2)
    # The flux maps count as upwelling whatever leaves the scene after scattering, downward too.
    ratio = maps["upwelling"].sum(axis=(0, 1)) / maps["downwelling"].sum(axis=(0, 1))
    assert_within_error(ratio, weights, n, LEAF_ROWS[0], LEAF_ROWS[2])


# ---------------------------------------------------------------------------------------------
# RPV soils (type 1). The lobe's product is a reflectance factor, and the scattering function is it
# divided by pi, so k 1, Theta 0 and rho_c 1 make the Lambertian of reflectance rho0. A photon that
# strikes an RPV surface at incidence cosine mu leaves it 1 - A(mu), A the directional albedo.

def rpv_soil(scene, rows, sensor=False):
    """A bare soil of the tile's size under the sun, two bands; rows: the four rows (per band) of
    an RPV material, or one row of a Lambertian. With a sensor, an orthographic camera looks
    straight down at its middle."""
    rows = np.array([np.broadcast_to(np.asarray(row, float), (2,)) for row in rows])
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([*rows.ravel(), *E], F32))
    material = scene.add_material(1 if len(rows) == 4 else 0, 0)
    up = np.array([[0, 0, 1]] * 4, F32)
    scene.add_instance(scene.add_mesh(quad(0.0, TILE_X, 0.0, TILE_Y, 0.0), up, QUAD, material), 0.0, 0.0, 0.0)
    scene.set_emitter(0, SUN, rows.size)
    scene.set_repetitive(5, TILE_X, TILE_Y)
    if sensor:
        camera = np.eye(4, dtype=F32)
        camera[:3, 3] = [TILE_X / 2, TILE_Y / 2, 10.0]
        scene.set_sensor(0, 4, 3, 4.0, 3.0, camera.ravel())
    scene.build()
    return scene


def rpv_reflectance_factor(rows, wo, wi):
    """The lobe's product for unit directions above the surface, as the published form writes it
    with the hot-spot parameter rho_c and without the (mu_o + mu_i)^(k - 1) factor."""
    rho0, k, asymmetry, rho_c = rows
    mu_o, mu_i = wo[2], wi[2]
    cos_g = np.dot(wo, wi)  # cosine of the angle between them, 1 in the hot spot
    hg = (1 - asymmetry**2) / (1 + asymmetry**2 + 2 * asymmetry * cos_g) ** 1.5
    tan_o, tan_i = math.sqrt(1 - mu_o**2) / mu_o, math.sqrt(1 - mu_i**2) / mu_i
    cos_phi = (wo[0] * wi[0] + wo[1] * wi[1]) / max(math.sqrt((1 - mu_o**2) * (1 - mu_i**2)), 1e-300)
    g = math.sqrt(max(tan_o**2 + tan_i**2 - 2 * tan_o * tan_i * cos_phi, 0.0))
    return max(rho0 * (mu_o * mu_i) ** (k - 1) * hg * (1 + (1 - rho_c) / (1 + g)), 0.0)


def rpv_weight_moments(rows, mu):
    """The mean and mean square, by scipy's quadrature, of what a photon arriving at cosine mu
    carries away: cosine sampling (density mu_o / pi) gives it the weight f mu_o / pdf, which is
    the factor itself. The mean is the directional albedo A(mu), the integral of f cos."""
    from scipy import integrate
    wi = np.array([math.sqrt(1 - mu * mu), 0.0, mu])

    def mean(power):
        def integrand(phi, mu_o):  # the lobe is even in the azimuth: twice [0, pi]
            s = math.sqrt(1 - mu_o * mu_o)
            factor = rpv_reflectance_factor(rows, np.array([s * math.cos(phi), s * math.sin(phi), mu_o]), wi)
            return factor**power * mu_o
        value, _ = integrate.dblquad(integrand, 0.0, 1.0, 0.0, math.pi, epsabs=1e-10, epsrel=1e-8)
        return 2 * value / math.pi

    return mean(1), mean(2)


def rpv_runs(dorv, scene, photons):
    """What each backend's runs say of the soil, as fractions of the incident light per band:
    absorbed (forward grid), scattered (flux upwelling over downwelling) and the camera's radiance
    over E cos(theta_s); on the CPU also the forward albedo and the BRF toward VIEWS."""
    incident = E * TILE_X * TILE_Y * math.cos(THETA_S)
    if isinstance(scene, dorv.EmbreeSceneManager):
        forward = dorv.simulate_forward_cpu(scene, layer_heights=[-1.0, 1.0], num_photons=photons, num_bands=2,
                                            brf_directions=VIEWS)
        flux = dorv.simulate_flux_cpu(scene, 1, 1, photons, 2)
        image = dorv.simulate_cpu(scene, spp=2, max_depth=1) if scene.sensor_config()["width"] else None
        extra = {"albedo": forward["albedo"] / incident,
                 "brf": math.pi * forward["brf"] / (incident * VIEWS[:, 2:3])}
    else:
        forward = scene.simulate_forward_radiation(1, 1, [-1.0, 1.0], photons, 2)
        flux = scene.simulate_flux(1, 1, photons, 2)
        image = scene.simulate_backward(2, 1) if scene.sensor_config()["width"] else None
        extra = {}
    return {"absorbed": forward["grid"].sum(axis=(0, 1, 2)) / incident,
            "scattered": flux["upwelling"].sum(axis=(0, 1)) / flux["downwelling"].sum(axis=(0, 1)),
            **({"image": image / (E * math.cos(THETA_S))} if image is not None else {}), **extra}


RHO0 = np.array([0.1, 0.3])


def test_a_lambert_like_rpv_soil_is_the_lambertian_of_reflectance_rho0(dorv, new_manager):
    rpv = rpv_runs(dorv, rpv_soil(new_manager(), [RHO0, 1.0, 0.0, 1.0], sensor=True), 20000)
    lambertian = rpv_runs(dorv, rpv_soil(new_manager(), [RHO0], sensor=True), 20000)
    # One scattering, deterministic but for the directions drawn: closed forms to float precision.
    np.testing.assert_allclose(rpv["absorbed"], 1 - RHO0, rtol=1e-5)
    np.testing.assert_allclose(rpv["scattered"], RHO0, rtol=1e-5)
    np.testing.assert_allclose(rpv["image"], np.broadcast_to(RHO0 / math.pi, rpv["image"].shape), rtol=1e-5)
    for key in ("albedo", "brf"):
        if key in rpv:
            np.testing.assert_allclose(rpv[key], np.broadcast_to(RHO0, rpv[key].shape), rtol=1e-5)
    assert rpv.keys() == lambertian.keys()
    for key in rpv:
        np.testing.assert_allclose(rpv[key], lambertian[key], rtol=1e-5, err_msg=key)


# A backward lobe with k below 1, and a forward one with k above 1 and a hot spot; rows per band.
# (k below 1 lifts the albedo toward the horizon: rho0 0.3 would pass 1 there, and warn.)
SHAPED_RPV = {"k 0.7, Theta -0.2": [[0.1, 0.15], 0.7, -0.2, 1.0],
              "k 1.3, Theta 0.3, rho_c 0.4": [[0.2, 0.35], 1.3, 0.3, 0.4]}


@pytest.mark.parametrize("rows", list(SHAPED_RPV.values()), ids=list(SHAPED_RPV))
def test_an_rpv_soil_absorbs_what_its_lobe_does_not_scatter(dorv, new_manager, rows):
    n = 100_000
    moments = np.array([rpv_weight_moments([rows[0][b], *rows[1:]], math.cos(THETA_S)) for b in range(2)])
    albedo = moments[:, 0]
    sigma = np.sqrt((moments[:, 1] - albedo**2) / n)  # of the mean weight of n photons
    assert np.all(np.abs(albedo - RHO0) > 0.01)  # not the Lambertian's
    found = rpv_runs(dorv, rpv_soil(new_manager(), rows), n)
    # Every photon strikes the soil once, at the sun's incidence: what it keeps is the same for all,
    # 1 - A to the table's precision; what it scatters is a mean over the directions drawn.
    np.testing.assert_allclose(found["absorbed"], 1 - albedo, atol=2e-4)
    assert np.all(np.abs(found["scattered"] - albedo) < 5 * sigma), (found["scattered"], albedo, sigma)
    assert np.all(np.abs(found["absorbed"] + found["scattered"] - 1) < 5 * sigma + 2e-4)
    if "albedo" in found:
        assert np.all(np.abs(found["albedo"] - albedo) < 5 * sigma)


# ---------------------------------------------------------------------------------------------
# Skies: a camera ray that meets nothing reads the sky in its own direction, from the table cells
# and the formula that the Skies section gives, worked out here in float64.

SKY_BANDS = 2
SKY_TABLE = np.random.default_rng(57).uniform(0.5, 5.0, (SKY_BANDS, 16, 32)).astype(F32)
HW_COEFFICIENTS = np.array([[-1.0, -0.3, -1.5, -2.0, 0.6, 0.8, -1.2, 0.2, 0.1, 3.0],
                            [-0.5, -0.2, 0.5, -3.0, 0.3, 0.4, -0.7, 0.5, -0.2, 7.0]])
HW_SUN = np.array([0.3, -0.4, 0.8]) / np.linalg.norm([0.3, -0.4, 0.8])


def toward_sky(zenith_deg, azimuth_deg):
    """The direction at a zenith angle and at the table's azimuth atan2(x, -y)."""
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(t) * math.sin(p), -math.sin(t) * math.cos(p), math.cos(t)])


def table_radiance(d, band):
    if d[2] <= 0.0:
        return 0.0
    u = math.degrees(math.acos(min(d[2], 1.0))) / 6.0
    a = (math.degrees(math.atan2(d[0], -d[1])) % 360.0) / 11.25
    i, c = min(int(u), 14), int(a)
    cells = SKY_TABLE[band].astype(np.float64)

    def row(r):
        return cells[r, c % 32] + (cells[r, (c + 1) % 32] - cells[r, c % 32]) * (a - c)

    return max(row(i) + (row(i + 1) - row(i)) * (u - i), 0.0)


def hw_radiance(d, band):
    p = HW_COEFFICIENTS[band]

    def shape(cos_theta, gamma):
        return (1 + p[0] * math.exp(p[1] / cos_theta)) * (
            1 + p[2] * math.exp(p[3] * gamma) + p[4] * math.cos(gamma) ** 2 + p[5] * math.exp(p[6] * gamma**2)
            + p[7] * math.sqrt(cos_theta) + p[8])

    gamma = math.acos(float(np.clip(np.dot(d, HW_SUN), -1.0, 1.0)))
    zenith = shape(1.0, math.acos(min(max(HW_SUN[2], 0.0), 1.0)))
    return max(p[9] * shape(max(d[2], 0.001), gamma) / max(zenith, 0.001), 0.0)


SKY_VIEWS = {
    # the zenith, whose azimuth atan2(0, -0) is 180 degrees: row 0, column 16
    "zenith": np.array([0.0, 0.0, 1.0]),
    "row 5, column 8 (toward +x)": toward_sky(30.0, 90.0),
    "row 3, column 0 (toward -y)": toward_sky(18.0, 0.0),
    "row 10, column 24 (toward -x)": toward_sky(60.0, 270.0),
    "between columns 31 and 0, rows 7 and 8": toward_sky(45.0, 357.0),
    "between rows 14 and 15": toward_sky(87.0, 200.0),
    "inside a cell": toward_sky(40.3, 123.4),
    "below the horizon": np.array([0.5, 0.5, -0.2]) / np.linalg.norm([0.5, 0.5, -0.2]),
    "toward the Hosek-Wilkie sun": HW_SUN,
}


def sky_images(dorv, scene, sky):
    """One 1 x 1 orthographic pixel 1 mm wide per view, its rays parallel along the view."""
    scene.set_num_bands(SKY_BANDS)
    material = scene.add_material(0, 0)
    sky_values = SKY_TABLE.ravel() if sky == "directional" else HW_COEFFICIENTS.ravel()
    scene.upload_spectral_params(np.concatenate([[0.5, 0.5], sky_values]).astype(F32))
    far = np.array([[1000, 1000, -50], [1001, 1000, -50], [1000, 1001, -50]], F32)  # never in view
    mesh = scene.add_mesh(far, np.array([[0, 0, 1]] * 3, F32), np.array([[0, 1, 2]], np.int32), material)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    if sky == "directional":
        scene.set_directional_sky(2)
    else:
        scene.set_hw_sky(2, *HW_SUN)
    images = []
    for d in SKY_VIEWS.values():
        camera_z = -d  # the camera looks along its local -z
        camera_x = np.cross([0.3, 0.5, 0.8], camera_z)
        camera_x /= np.linalg.norm(camera_x)
        matrix = np.eye(4)
        matrix[:3, :3] = np.column_stack([camera_x, np.cross(camera_z, camera_x), camera_z])
        scene.set_sensor(0, 1, 1, 1e-3, 1e-3, matrix.astype(F32).ravel())
        scene.build()
        if isinstance(scene, dorv.EmbreeSceneManager):
            images.append(dorv.simulate_cpu(scene, spp=1, max_depth=1).ravel())
        else:
            images.append(scene.simulate_backward(1, 1).ravel())
    return np.array(images)


@pytest.mark.parametrize("sky", ["directional", "hosek-wilkie"])
def test_the_sky_a_camera_sees_is_the_one_the_conventions_describe(dorv, manager, sky):
    radiance = table_radiance if sky == "directional" else hw_radiance
    expected = np.array([[radiance(d / np.linalg.norm(d), b) for b in range(SKY_BANDS)] for d in SKY_VIEWS.values()])
    found = sky_images(dorv, manager, sky)
    step = np.finfo(F32).eps
    if sky == "directional":
        # The cell coordinates (below 32) carry a few float32 steps of 32, each moving the value by
        # at most the largest difference between neighbouring cells.
        largest = max(np.abs(np.diff(SKY_TABLE, axis=1)).max(), np.abs(np.diff(SKY_TABLE, axis=2)).max())
        tolerance = dict(atol=8 * 32 * step * largest, rtol=4 * step)
    else:
        tolerance = dict(atol=0.0, rtol=32 * step)  # a few float32 steps through some twenty operations
    for name, row, value in zip(SKY_VIEWS, found, expected):
        np.testing.assert_allclose(row, value, err_msg=name, **tolerance)
    assert expected[list(SKY_VIEWS).index("below the horizon")].any() == (sky == "hosek-wilkie")
