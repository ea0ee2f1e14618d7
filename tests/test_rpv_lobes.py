"""RPV lobes at their edges: the directional albedo A(mu) that the photon runs absorb by, for sharp
lobes and for lobes that differ in one parameter side by side in one run; energy closure of a sharp
backward lobe; the Henyey-Greenstein domain |Theta| < 1, refused outside; finite pixels for every
accepted row; and the warning for a negative rho0.

Every expected albedo is scipy's adaptive cubature of the lobe as docs/conventions.md writes it:
rho0 (mu_i mu_o)^(k - 1) F(cos) (1 + (1 - rho_c) / (1 + G)) / pi, clamped at 0, against mu_o."""
import math
import os
import re
import signal
import threading
import time
import warnings

import numpy as np
import pytest

from scene_helpers import interrupted_while_ticking

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.array([[0, 0, 1]] * 4, F32)
THETA_MAX = float(np.nextafter(F32(1), F32(0)))  # the largest float32 below 1


def reflectance_factor(rows, wo, wi):
    """The lobe's product for unit directions wo (..., 3) above the surface and wi (3,)."""
    rho0, k, asymmetry, rho_c = rows
    mu_o, mu_i = wo[..., 2], wi[2]
    hg = (1 - asymmetry**2) / (1 + asymmetry**2 + 2 * asymmetry * (wo @ wi)) ** 1.5
    sin_o, sin_i = np.sqrt(np.maximum(1 - mu_o**2, 0)), math.sqrt(1 - mu_i**2)
    tan_o, tan_i = sin_o / mu_o, sin_i / mu_i
    cos_phi = (wo[..., 0] * wi[0] + wo[..., 1] * wi[1]) / np.maximum(sin_o * sin_i, 1e-300)
    g = np.sqrt(np.maximum(tan_o**2 + tan_i**2 - 2 * tan_o * tan_i * cos_phi, 0))
    return np.maximum(rho0 * (mu_o * mu_i) ** (k - 1) * hg * (1 + (1 - rho_c) / (1 + g)), 0.0)


def weight_moment(rows, mu, power=1, rtol=1e-6):
    """The mean (power 1: the directional albedo A(mu)) or mean square of the weight pi f that a
    photon arriving at cosine mu carries away under cosine sampling: the integral of
    (pi f)^power mu_o / pi over the hemisphere. mu_o = s^2 takes the Minnaert factor's root at the
    horizon; the hot spot (s = sqrt(mu), phi = 0) is a corner of the cubature's first split."""
    from scipy.integrate import cubature
    wi = np.array([math.sqrt(1 - mu * mu), 0.0, mu])

    def integrand(x):
        s, phi = x[:, 0], x[:, 1]
        mu_o = s * s
        sin_o = np.sqrt(1 - mu_o**2)
        wo = np.stack([sin_o * np.cos(phi), sin_o * np.sin(phi), mu_o], axis=-1)
        return (reflectance_factor(rows, wo, wi)) ** power * mu_o * 2 * s  # even in phi: [0, pi] twice

    result = cubature(integrand, [0.0, 0.0], [1.0, math.pi], rule="gk21", rtol=rtol, atol=1e-9,
                      points=[np.array([math.sqrt(mu), 0.0])], max_subdivisions=100_000)
    assert result.status == "converged"
    return 2 * result.estimate / math.pi


def forward(dorv, scene, nx, photons, bands):
    if isinstance(scene, dorv.EmbreeSceneManager):
        return dorv.simulate_forward_cpu(scene, nx, 1, [-1.0, 1.0], photons, bands)["grid"]
    return scene.simulate_forward_radiation(nx, 1, [-1.0, 1.0], photons, bands)["grid"]


def flux(dorv, scene, photons, bands):
    if isinstance(scene, dorv.EmbreeSceneManager):
        return dorv.simulate_flux_cpu(scene, 1, 1, photons, bands)
    return scene.simulate_flux(1, 1, photons, bands)


def camera(dorv, scene, spp=2, depth=1):
    if isinstance(scene, dorv.EmbreeSceneManager):
        return dorv.simulate_cpu(scene, spp=spp, max_depth=depth)
    return scene.simulate_backward(spp, depth)


def strip_of_soils(scene, materials, sun, bands):
    """Unit squares side by side along x in a periodic tile of their size, one material each:
    materials is a list of (type, rows), rows one array per row, one value per band."""
    values, offsets = [], []
    for _, rows in materials:
        offsets.append(len(values))
        values += [float(v) for row in rows for v in np.broadcast_to(row, (bands,))]
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.array([*values, *[1.0] * bands], F32))
    for i, ((material_type, _), offset) in enumerate(zip(materials, offsets)):
        material = scene.add_material(material_type, offset)
        quad = np.array([[i, 0, 0], [i + 1, 0, 0], [i + 1, 1, 0], [i, 1, 0]], F32)
        scene.add_instance(scene.add_mesh(quad, UP, QUAD, material), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.asarray(sun, F32), len(values))
    scene.set_repetitive(5, float(len(materials)), 1.0)
    scene.build()
    return scene


# Pairs of lobes that differ in one parameter, each the lobe before it in the table unless named:
# the sharp backward lobe of the issue (Theta -0.95, its albedo at the zenith 0.721), sharp forward
# ones, k below and above 1, and a rho_c past 2 whose hot-spot factor turns negative, so that a
# negative rho0 reflects there.
LOBES = [("Theta -0.95", (0.1, 1.0, -0.95, 0.0)),
         ("rho0", (0.05, 1.0, -0.95, 0.0)),
         ("rho_c", (0.1, 1.0, -0.95, 0.5)),
         ("Theta", (0.1, 1.0, -0.8, 0.0)),
         ("k below 1", (0.1, 0.7, -0.8, 0.0)),
         ("rho_c past 2", (0.1, 1.0, -0.5, 3.0)),
         ("sign of rho0", (-0.1, 1.0, -0.5, 3.0)),
         ("sharp forward, k below 1", (0.05, 0.8, 0.95, 1.0)),
         ("forward, k above 1", (0.05, 1.2, 0.9, 0.5))]
# Table cosines (j + 0.5) / 128: the lowest a photon run still lights (the sun's own photons are
# dropped below z 0.01), one near 78 degrees, and the highest.
TABLE_COSINES = [(j + 0.5) / 128 for j in (2, 25, 127)]


@pytest.mark.parametrize("mu", TABLE_COSINES, ids=[f"mu {mu:.4f}" for mu in TABLE_COSINES])
def test_the_albedo_of_each_lobe_in_one_run_is_its_own(dorv, new_manager, mu):
    """Every lobe of the table is one material of one run; band 0 of each reflects nothing
    (rho0 0), so that the ratio of the two bands' absorbed power in a material's cell is 1 - A(mu)
    whatever number of photons reached it. A lobe that took another's albedo (a remembered integral
    keyed without one of its parameters) or a rule that misses a sharp lobe moves it off A. The run
    reads 2 of the scene's 3 bands (the CPU's table holds those alone): a row read with the wrong
    band count finds another band's lobe, a dim flat one."""
    materials = [(1, [[0.0, rho0, 0.05], [1.0, k, 1.0], [0.0, asymmetry, 0.0], [1.0, rho_c, 1.0]])
                 for _, (rho0, k, asymmetry, rho_c) in LOBES]
    scene = strip_of_soils(new_manager(), materials, [math.sqrt(1 - mu * mu), 0.0, mu], 3)
    with pytest.warns(RuntimeWarning) as caught:
        grid = forward(dorv, scene, len(LOBES), 20_000, 2)[0, 0].astype(np.float64)
    run = "simulate_forward_cpu" if isinstance(scene, dorv.EmbreeSceneManager) else "simulate_forward_radiation"
    assert [str(w.message) for w in caught] == [
        f"{run}: material 6, band 1: the RPV row rho0 -0.1 lies below 0, so the lobe, clamped at 0, reflects only "
        "where its hot-spot factor is negative too (nowhere unless rho_c > 2)"]
    assert np.all(grid[:, 0] > 0)
    found = 1 - grid[:, 1] / grid[:, 0]
    expected = np.array([weight_moment(rows, mu) for _, rows in LOBES])
    assert np.all(np.abs(found - expected) < 1e-3), dict(zip([name for name, _ in LOBES], zip(found, expected)))


def test_a_sharp_backward_lobe_closes_energy(dorv, new_manager):
    """The issue's lobe (rho0 0.1, k 1, Theta -0.95, rho_c 0) under a sun at the zenith: what the
    forward run absorbs plus what the flux run sees leave is what arrived, within 5 standard
    errors of the scattered share (its spread from the weight's second moment); the sun's cosine 1
    lies beyond the table's last, whose albedo it is held at."""
    rows = (0.1, 1.0, -0.95, 0.0)
    albedo, last_albedo = weight_moment(rows, 1.0), weight_moment(rows, 127.5 / 128)
    n = 2_000_000  # the weight's spread is about 5.5: the peak of the lobe is 156 times rho0's
    sigma = math.sqrt((weight_moment(rows, 1.0, 2, rtol=1e-3) - albedo**2) / n)
    assert abs(albedo - 0.721) < 5e-4 and 5 * sigma < 0.02  # a table that missed the lobe closed at 1.03
    scene = strip_of_soils(new_manager(), [(1, [[v] for v in rows])], [0.0, 0.0, 1.0], 1)
    absorbed = forward(dorv, scene, 1, 20_000, 1).sum()  # of the 1 W that falls on the unit square
    maps = flux(dorv, scene, n, 1)
    scattered = maps["upwelling"].sum() / maps["downwelling"].sum()
    assert abs(absorbed - (1 - last_albedo)) < 1e-3
    assert abs(absorbed + scattered - 1) < 5 * sigma + abs(albedo - last_albedo), (absorbed, scattered, sigma)


RUNS = {"camera": camera, "forward": lambda dorv, scene: forward(dorv, scene, 1, 1000, 2),
        "flux": lambda dorv, scene: flux(dorv, scene, 1000, 2)}


def sensor_over(scene, target, view, footprint=0.01):
    """An orthographic 4 x 4 camera looking at target from the unit direction view."""
    view = np.asarray(view, float)
    x_axis = np.cross([0.0, 0.0, 1.0], view) if abs(view[2]) < 0.9 else np.array([1.0, 0.0, 0.0])
    x_axis /= np.linalg.norm(x_axis)
    matrix = np.eye(4)
    matrix[:3, 0], matrix[:3, 1], matrix[:3, 2] = x_axis, np.cross(view, x_axis), view
    matrix[:3, 3] = np.asarray(target) + 2.0 * view
    scene.set_sensor(0, 4, 4, footprint, footprint, matrix.astype(F32).ravel())


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("asymmetry", [-1.0, 1.0, -1.5, 2.0])
def test_theta_outside_the_open_interval_is_refused(dorv, new_manager, run, asymmetry):
    """At |Theta| = 1 the Henyey-Greenstein factor is 0 / 0 toward its axis (every pixel there read
    NaN), past it the factor changes sign. Refused before anything else is said, naming the
    material and the band; a value of the same row inside (-1, 1) runs."""
    materials = [(0, [[0.3, 0.3]]), (1, [[0.2, 0.2], [1.0, 1.0], [-0.3, asymmetry], [1.0, 1.0]])]
    scene = strip_of_soils(new_manager(), materials, [0.0, 0.0, 1.0], 2)
    sensor_over(scene, (1.5, 0.5, 0.0), (0.0, 0.0, 1.0))
    message = (f"material 1, band 1: the RPV row Theta {asymmetry:g} must lie inside (-1, 1), where the "
               "Henyey-Greenstein factor has a value")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            RUNS[run](dorv, scene)
        scene.upload_spectral_params(np.array([0.3, 0.3, 0.2, 0.2, 1, 1, -0.3, THETA_MAX, 1, 1, 1, 1], F32))
        result = RUNS[run](dorv, scene)
        assert np.isfinite(result["upwelling"] if run == "flux" else result).all()


# Accepted rows at their edges, one per band: the Lambertian of 0.3 as an anchor, Theta a float step
# inside +-1 (a peak near 6e14), k -20 and k -5 (a Minnaert factor past the float range toward the
# horizon, warned as reflecting without bound), and rho_c 2 with k 0.3, whose hot-spot factor is 0
# at the hot spot itself.
EDGE_ROWS = np.array([[0.3, 1.0, 0.0, 1.0], [0.1, 1.0, -THETA_MAX, 1.0], [0.1, 1.0, THETA_MAX, 1.0],
                      [0.1, -20.0, 0.0, 1.0], [0.5, -5.0, 0.0, 1.0], [0.1, 0.3, -0.9, 2.0]])
GRAZING = math.sqrt(1 - 0.02**2)
# (sun, view, bounces): one bounce on a level plane, or four in a V groove of two planes at 45
# degrees along y, where each bounce off a k <= 0 face toward the other face's grazing directions
# multiplies the path's weight by up to the largest reflectance factor again.
GEOMETRIES = {"sun and view at the zenith": ((0, 0, 1), (0, 0, 1), 1),
              "grazing hot spot": ((GRAZING, 0, 0.02), (GRAZING, 0, 0.02), 1),
              "grazing, forward": ((GRAZING, 0, 0.02), (-GRAZING, 0, 0.02), 1),
              "V groove, four bounces": ((0, 0.3, 1), (0, 0, 1), 4)}
LEVEL = np.array([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]], F32)
GROOVE = [(np.array([[0, -50, 0], [50, -50, 50], [50, 50, 50], [0, 50, 0]], F32), (-1, 0, 1)),
          (np.array([[-50, -50, 50], [0, -50, 0], [0, 50, 0], [-50, 50, 50]], F32), (1, 0, 1))]


@pytest.mark.parametrize("sun, view, bounces", list(GEOMETRIES.values()), ids=list(GEOMETRIES))
def test_every_accepted_row_gives_finite_pixels(dorv, new_manager, sun, view, bounces):
    bands = len(EDGE_ROWS)
    scene = new_manager()
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.array([*EDGE_ROWS.T.ravel(), *[1000.0] * bands], F32))
    material = scene.add_material(1, 0)
    for vertices, normal in [(LEVEL, (0, 0, 1))] if bounces == 1 else GROOVE:
        normals = np.array([normal] * 4, F32) / np.linalg.norm(normal)
        scene.add_instance(scene.add_mesh(vertices, normals, QUAD, material), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array(sun, F32), EDGE_ROWS.size)
    sensor_over(scene, (0.0, 0.0, 0.0), view, footprint=0.01 if bounces == 1 else 2.0)
    scene.build()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # k <= 0 reflects without bound toward the horizon
        image = np.asarray(camera(dorv, scene, spp=2 if bounces == 1 else 64, depth=bounces), np.float64)
    assert np.isfinite(image).all() and (image >= 0).all(), image.reshape(-1, bands).max(axis=0)
    if bounces > 1:
        # Every band is lit, and the Lambertian sees its direct light (both faces meet the sun at
        # cosine 1 / (sqrt 2 |sun|)) plus at most a geometric series of 0.3 for what the other
        # face sends it, holding the clamp off the surface that reflects less than arrives.
        assert (image.reshape(-1, bands).max(axis=0) > 0).all()
        direct = 0.3 / math.pi * 1000.0 / (math.sqrt(2) * np.linalg.norm(sun))
        assert image[..., 0].min() >= direct * (1 - 1e-4) and image[..., 0].mean() <= direct / 0.7
        return
    # The anchor is the Lambertian: radiance 0.3 / pi times the irradiance on the soil.
    sun_z = float(np.array(sun, F32)[2] / np.linalg.norm(np.array(sun, F32)))
    np.testing.assert_allclose(image[..., 0], 0.3 / math.pi * 1000.0 * sun_z, rtol=1e-4)
    if view == sun:  # the sharp backward lobe in its hot spot far outshines the Lambertian
        assert (image[..., 1] > 1e3 * image[..., 0]).all()


FLOOR = np.array([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]], F32)
CEILING = FLOOR[::-1] + F32([0, 0, 4])


def test_a_camera_between_facing_planes_of_reflectance_4_sees_finite_pixels(dorv, new_manager):
    """Lambertian rows, the lobe the CPU camera keeps in a table, that reflect four times what
    arrives: between a floor and a ceiling 4 m apart (100 m wide), lit by a sky of 1, each bounce
    multiplies a path's weight by 4, past the float range after 64 bounces (every CPU pixel read
    inf before the table's loop held it). Held at 1e10 of its start, a path brings at most
    1e10 / 0.95 (roulette's boost) times the sky when it escapes, once; each of a pixel's 64 paths
    escapes before roulette ends it with a chance of about a third, so every pixel is lit."""
    scene = new_manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([4.0, 0.0, 1.0], F32))  # reflectance, a dark sun, the sky
    material = scene.add_material(0, 0)
    for vertices, normal in ((FLOOR, (0, 0, 1)), (CEILING, (0, 0, -1))):
        scene.add_instance(scene.add_mesh(vertices, np.array([normal] * 4, F32), QUAD, material), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0], F32), 1)
    scene.set_sky(2)
    sensor_over(scene, (0.0, 0.0, 0.0), (0.0, 0.0, 1.0), footprint=1.0)  # from 2 m up, looking down
    scene.build()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a reflectance above 1 is warned
        image = np.asarray(camera(dorv, scene, spp=64, depth=400), np.float64)
    assert np.isfinite(image).all(), image
    assert (image > 0).all() and (image <= 1e10 / 0.95 * (1 + 1e-6)).all(), image


def test_photons_in_a_groove_of_unbounded_rows_keep_finite_tallies(dorv, new_manager):
    """Photons multiply their weights bounce after bounce as camera paths do: in the V groove of
    k -20 and k -5 faces the CPU's flux tallies stay finite (before the weights were held they read
    inf), and the Vulkan run's fixed-point sums refuse such light with their OverflowError."""
    scene = new_manager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.1, 0.5, -20.0, -5.0, 0.0, 0.0, 1.0, 1.0, 1e-3, 1e-3], F32))
    material = scene.add_material(1, 0)
    for vertices, normal in GROOVE:  # centred in a 100 m tile
        normals = np.array([normal] * 4, F32) / np.linalg.norm(normal)
        scene.add_instance(scene.add_mesh(vertices, normals, QUAD, material), 50.0, 50.0, 0.0)
    scene.set_emitter(0, np.array([0.2, 0.3, 1.0], F32), 8)
    scene.set_repetitive(1, 100.0, 100.0)
    scene.build()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # k <= 0 reflects without bound toward the horizon
        if not isinstance(scene, dorv.EmbreeSceneManager):
            with pytest.raises(OverflowError, match="fixed-point limit"):
                flux(dorv, scene, 20000, 2)
            return
        result = flux(dorv, scene, 20000, 2)
    for key in ("upwelling", "downwelling"):
        assert np.isfinite(result[key]).all() and (np.asarray(result[key]) >= 0).all(), result[key]


@pytest.mark.parametrize("run", list(RUNS))
def test_a_negative_rho0_warns_once_per_run(dorv, new_manager, run):
    """rho0 below 0 is no surface's: warned as a Lambertian reflectance outside [0, 1] is, naming
    the first such material and band. With rho_c 1 its clamped lobe reflects nothing, so the
    camera sees a black soil."""
    materials = [(1, [[0.2, 0.2], [1.0, 1.0], [-0.2, -0.2], [1.0, 1.0]]),
                 (1, [[0.2, -0.3], [1.0, 1.0], [-0.5, -0.5], [1.0, 1.0]])]
    scene = strip_of_soils(new_manager(), materials, [0.0, 0.0, 1.0], 2)
    sensor_over(scene, (1.5, 0.5, 0.0), (0.0, 0.0, 1.0))
    with pytest.warns(RuntimeWarning) as caught:
        result = RUNS[run](dorv, scene)
    names = {"camera": ("simulate_cpu", "simulate_backward"), "forward": ("simulate_forward_cpu",
             "simulate_forward_radiation"), "flux": ("simulate_flux_cpu", "simulate_flux")}[run]
    name = names[0] if isinstance(scene, dorv.EmbreeSceneManager) else names[1]
    assert [str(w.message) for w in caught] == [
        f"{name}: material 1, band 1: the RPV row rho0 -0.3 lies below 0, so the lobe, clamped at 0, reflects only "
        "where its hot-spot factor is negative too (nowhere unless rho_c > 2)"]
    if run == "camera":
        assert not np.asarray(result)[..., 1].any() and np.asarray(result)[..., 0].all()


def test_the_docs_example_reads_as_stated(dorv, new_manager):
    """docs/conventions.md: (0.1, 0.7, -0.2, 0.5) seen at nadir with the sun 30 degrees from the
    zenith reads a reflectance factor of 0.2285, and 0.1895 with the published model's
    (mu_i + mu_o)^(k - 1) factor, which this system leaves out."""
    rows = (0.1, 0.7, -0.2, 0.5)
    theta = math.radians(30)
    wi, wo = np.array([math.sin(theta), 0.0, math.cos(theta)]), np.array([0.0, 0.0, 1.0])
    here = float(reflectance_factor(rows, wo, wi))
    assert round(here, 4) == 0.2285 and round(here * (wi[2] + wo[2]) ** (rows[1] - 1), 4) == 0.1895
    scene = strip_of_soils(new_manager(), [(1, [[v] for v in rows])], wi, 1)
    sensor_over(scene, (0.5, 0.5, 0.0), wo)
    image = np.asarray(camera(dorv, scene), np.float64)
    sun_z = float(np.array(wi, F32)[2] / np.linalg.norm(np.array(wi, F32)))
    np.testing.assert_allclose(math.pi * image / sun_z, here, rtol=1e-5)


@pytest.mark.realtime
def test_ctrl_c_stops_the_albedo_integration_of_many_new_lobes_soon_and_other_threads_run(dorv):
    """16 materials x 64 bands of lobes the process has not met (rho_c drawn afresh): tabulating their
    albedos, before the forward run starts, takes seconds. Meanwhile another Python thread runs, and
    Ctrl-C 0.3 s in ends the call with KeyboardInterrupt within about a second."""
    materials, bands = 16, 64
    scene = dorv.EmbreeSceneManager()
    b = np.arange(bands)
    fresh = np.random.default_rng().uniform(0.0, 0.1)
    rows = [[0.1 + 0.001 * b, 0.6 + 0.01 * b + 0.02 * m, -0.9 + 0.02 * b, 0.2 + 0.05 * m + fresh + 0 * b]
            for m in range(materials)]
    scene = strip_of_soils(scene, [(1, r) for r in rows], [0.3, 0.0, 0.95], bands)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # rows whose albedo passes 1 near the horizon
            forward(dorv, scene, materials, 1000, bands)

    started = time.monotonic()
    ticks, stopped = interrupted_while_ticking(run, threading.Timer(0.3, interrupt))
    assert stopped - sent[0] < 2.0  # within about a second, with room for a loaded machine
    assert sum(started < t < sent[0] for t in ticks) > 5  # about 30 ticks, a few on a loaded machine
