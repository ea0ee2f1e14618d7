"""Wrong input to the CPU and Vulkan runs is refused or warned about, never silently taken: a
terrain instance that does not exist, malformed view directions, a sun below the horizon, a
camera no renderer can make, thermal wavelengths, band and photon counts and flux limits.
(The OptiX managers share these checks; their tests run on the stand-in, in C++.) Refused
materials and tiles are with the other scene-manager checks, in test_scene_api.py."""
import contextlib
import io
import math
import os
import re
import warnings

import numpy as np
import pytest

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.array([[0, 0, 1]] * 4, F32)
PLANE = np.array([[0, 0, 0], [4, 0, 0], [4, 2, 0], [0, 2, 0]], F32)


def plane_scene(scene, instances=1):
    """A Lambertian plane of reflectance 0.5 filling a 4 x 2 tile under a zenith sun of 1 W/m^2:
    8 W arrive. Further instances lie hidden below the first."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 1.0], F32))
    mesh = scene.add_mesh(PLANE, UP, QUAD, scene.add_material(0, 0))
    for i in range(instances):
        scene.add_instance(mesh, 0.0, 0.0, -0.5 * i)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.set_repetitive(2, 4.0, 2.0)
    scene.build()
    return scene


def forward(dorv, scene, **kwargs):
    if isinstance(scene, dorv.VulkanSceneManager):
        return scene.simulate_forward_radiation(2, 2, [-1.0, 1.0], 1000, 1, **kwargs)
    return dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], 1000, 1, **kwargs)


@pytest.mark.parametrize("terrain_instance_id", [2, 99, -2])
def test_a_terrain_instance_outside_the_scene_is_refused(dorv, new_manager, terrain_instance_id):
    scene = plane_scene(new_manager(), instances=2)
    lead = "Vulkan terrain instance id is invalid: " if isinstance(scene, dorv.VulkanSceneManager) else ""
    with pytest.raises(ValueError, match=re.escape(f"{lead}terrain_instance_id {terrain_instance_id} is outside "
                                                   "[-1, 2): -1 for none, or the id of one of the scene's instances")):
        forward(dorv, scene, terrain_instance_id=terrain_instance_id)
    assert "terrain" not in forward(dorv, scene, terrain_instance_id=-1)
    np.testing.assert_allclose(forward(dorv, scene, terrain_instance_id=0)["terrain"], 0.5 * 8, rtol=1e-6)
    assert not forward(dorv, scene, terrain_instance_id=1)["terrain"].any()


SLANT = np.array([[0, 0, 1], [0.6, 0, 0.8]], F32)


def test_view_directions_as_rows_or_flat_and_counted_by_the_array(dorv):
    scene = plane_scene(dorv.EmbreeSceneManager())

    def brf(directions, count):
        return dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], 2000, 1, brf_directions=directions,
                                         num_brf_dirs=count)["brf"]

    flat = brf(SLANT.ravel(), 2)
    # Intensity of a Lambertian plane of reflectance 0.5 lit by 8 W: 0.5 / pi * 8 * cos(view).
    np.testing.assert_allclose(flat[:, 0], 0.5 / math.pi * 8 * SLANT[:, 2], rtol=1e-5)
    # A direction's length is no part of it.
    for directions, count in [(SLANT, 0), (SLANT.ravel(), 0), (SLANT, 2), (SLANT.tolist(), 0), (2 * SLANT, 0)]:
        np.testing.assert_array_equal(brf(directions, count), flat)
    np.testing.assert_array_equal(brf(SLANT, 1), flat[:1])


@pytest.mark.parametrize("directions, count, message", [
    (np.zeros((2, 4)), 0, "brf_directions must be an (N, 3) array or a flat array of 3 * N values, got shape (2, 4)"),
    (np.zeros((2, 3, 1)), 2, "brf_directions must be an (N, 3) array or a flat array of 3 * N values, "
                             "got shape (2, 3, 1)"),
    (np.zeros(5), 0, "brf_directions holds 5 values, which are no whole number of (x, y, z) directions"),
    (np.zeros((1, 3)), 2, "brf_directions must hold 3 * num_brf_dirs = 6 floats, got 3"),
    (np.array([[0, 0, 1], [0, 0, 0]]), 0, "brf_directions row 1 must be a finite, non-zero direction"),
    ([math.nan, 0, 1, 7], 1, "brf_directions row 0 must be a finite, non-zero direction"),
])
def test_malformed_view_directions_name_the_argument(dorv, directions, count, message):
    scene = plane_scene(dorv.EmbreeSceneManager())
    with pytest.raises(ValueError, match=re.escape(message)):
        dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], 10, 1, brf_directions=directions, num_brf_dirs=count)


BELOW = "the vector must point toward the sun (z is up), not along the light's travel"


@pytest.mark.parametrize("call, sun", [
    (lambda s, d: s.set_emitter(0, np.array(d, F32), 1), "set_emitter"),
    (lambda s, d: s.update_emitter_direction(np.array(d, F32)), "update_emitter_direction"),
    (lambda s, d: s.set_hw_sky(1, *d), "set_hw_sky"),
])
def test_a_sun_below_the_horizon_warns_and_changes_nothing_else(dorv, new_manager, call, sun):
    scene = plane_scene(new_manager())
    for direction in ([0.3, 0.0, -1.0], [1.0, 0.0, 0.0]):
        with pytest.warns(RuntimeWarning, match=re.escape(BELOW)) as caught:
            call(scene, direction)
        assert str(caught[0].message).startswith(f"{sun}: the sun vector (")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        call(scene, [0.3, 0.0, 1.0])
        with pytest.raises(ValueError):  # a zero vector is refused, with no warning first
            call(scene, [0.0, 0.0, 0.0])
    if sun != "set_hw_sky":
        with pytest.warns(RuntimeWarning):
            call(scene, [0.0, 0.0, -1.0])
        # The sun still lights nothing from below: every tally is zero, as before.
        assert not forward(dorv, scene)["grid"].any()


# ---------------------------------------------------------------------------------------------
# Spectral rows: non-finite values are refused, rows that make light are warned about


def flux(dorv, scene, **kwargs):
    if isinstance(scene, dorv.VulkanSceneManager):
        return scene.simulate_flux(2, 2, 1000, 1, **kwargs)
    return dorv.simulate_flux_cpu(scene, 2, 2, 1000, 1, **kwargs)


RUNS = {"forward": (forward, "simulate_forward_cpu", "simulate_forward_radiation"),
        "flux": (flux, "simulate_flux_cpu", "simulate_flux")}

# Spectral values, the offset of an isotropic sky (None: no sky), and the refusal.
NON_FINITE = [
    ("material", [math.nan, 1.0], None, "material 0 reads spectral_params[0] = nan (its rows start at offset 0)"),
    ("sun", [0.5, math.inf], None, "the sun spectrum reads spectral_params[1] = inf (its rows start at offset 1)"),
    ("sky", [0.5, 1.0, -math.inf], 2,
     "the isotropic sky reads spectral_params[2] = -inf (its rows start at offset 2)"),
]


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("values, sky, refused", [c[1:] for c in NON_FINITE], ids=[c[0] for c in NON_FINITE])
def test_non_finite_spectral_values_a_run_reads_are_refused(dorv, new_manager, run, values, sky, refused):
    scene = plane_scene(new_manager())
    scene.upload_spectral_params(np.array(values, F32))
    if sky is not None:
        scene.set_sky(sky)
    message = refused + "; every spectral value a simulation reads must be finite"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        RUNS[run][0](dorv, scene)
    # A value that nothing reads is no fault.
    scene.upload_spectral_params(np.array([0.5, 1.0, 0.2, math.nan], F32))
    assert RUNS[run][0](dorv, scene)["grid" if run == "forward" else "downwelling"].any()


def one_material_scene(scene, material_type, rows, copies=1):
    """The 4 x 2 plane of plane_scene, each copy with its own material of the same rows."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([*rows, 1.0], F32))
    for _ in range(copies):
        mesh = scene.add_mesh(PLANE, UP, QUAD, scene.add_material(material_type, 0))
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), len(rows))
    scene.set_repetitive(2, 4.0, 2.0)
    scene.build()
    return scene


ENERGY_CREATING = [
    (0, [1.2], "reflectance 1.2 lies outside [0, 1]"),
    (0, [-0.1], "reflectance -0.1 lies outside [0, 1]"),
    (13, [0.3, 0.3, 1.5], "transmittance 1.5 lies outside [0, 1]"),
    (13, [0.6, 0.3, 0.5], "front reflectance 0.6 + transmittance 0.5 is above 1"),
    (13, [0.3, 0.6, 0.5], "back reflectance 0.6 + transmittance 0.5 is above 1"),
    # RPV rows rho0, k, Theta, rho_c. Without Theta and rho_c the directional albedo is
    # A(mu) = 2 rho0 mu^(k - 1) / (k + 1), checked at the cosines (j + 0.5) / 128: at the lowest
    # for k < 1, 2 * 0.3 * 256^0.5 / 1.5 = 6.4; at the highest for k > 1, 2 * 1.5 * (255/256)^0.2 / 2.2.
    (1, [0.3, 0.5, 0.0, 1.0], "the RPV rows rho0 0.3, k 0.5, Theta 0, rho_c 1 reflect "
     f"{2 * 0.3 * 256**0.5 / 1.5:.3g} times the light arriving at incidence cosine 0.00390625"),
    (1, [1.5, 1.2, 0.0, 1.0], "the RPV rows rho0 1.5, k 1.2, Theta 0, rho_c 1 reflect "
     f"{2 * 1.5 * (255 / 256)**0.2 / 2.2:.3g} times the light arriving at incidence cosine 0.99609375"),
    # k at or below -1: the albedo's integral diverges at every incidence.
    (1, [0.3, -5.0, 0.0, 1.0], "the RPV rows rho0 0.3, k -5, Theta 0, rho_c 1 reflect without bound the light "
     "arriving at incidence cosine 0.00390625"),
    # k at or below 0: A grows as mu^(k - 1) toward the horizon, past 1 however small rho0, even where
    # the table's lowest cosine still gives 2 * 1e-4 * 256 = 0.05.
    (1, [1e-4, 0.0, 0.0, 1.0], "the RPV rows rho0 0.0001, k 0, Theta 0, rho_c 1 reflect without bound the light "
     "arriving near the horizon (k <= 0)"),
]


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("material_type, rows, fault", ENERGY_CREATING)
def test_rows_that_make_light_warn_once_per_run(dorv, new_manager, run, material_type, rows, fault):
    scene = one_material_scene(new_manager(), material_type, rows, copies=2)
    call, cpu_name, vulkan_name = RUNS[run]
    name = vulkan_name if isinstance(scene, dorv.VulkanSceneManager) else cpu_name
    with pytest.warns(RuntimeWarning) as caught:
        try:
            call(dorv, scene)
        except OverflowError as error:
            # Vulkan's fixed-point sums hold 65536 times the power the run's light brings in; a
            # row reflecting without bound lets one photon of 1000 grow to 1e10 times its start,
            # past that: the run refuses rather than wrap, after the same warning.
            assert isinstance(scene, dorv.VulkanSceneManager) and "without bound" in fault, error
            assert "reached the 32.32 fixed-point limit" in str(error)
    assert [str(w.message) for w in caught] == [
        f"{name}: material 0, band 0: {fault}, so the material scatters more light than arrives and the results do "
        "not conserve energy"]


# An RPV row of albedo 1 (the Lambertian of reflectance 1), and a lobe whose albedo stays below 1.
@pytest.mark.parametrize("material_type, rows", [(0, [1.0]), (0, [0.0]), (13, [0.5, 0.2, 0.5]), (13, [0.0, 0.0, 1.0]),
                                                 (1, [1.0, 1.0, 0.0, 1.0]), (1, [0.1, 0.7, -0.2, 1.0])])
def test_rows_at_the_bounds_make_no_warning(dorv, new_manager, material_type, rows):
    scene = one_material_scene(new_manager(), material_type, rows)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        forward(dorv, scene)
        flux(dorv, scene)


# ---------------------------------------------------------------------------------------------
# Progress and console lines of the CPU photon tracers


def test_progress_reports_change_no_result(dorv):
    # Each photon is seeded by its index, and reports change how the run is shared out no more
    # than the thread count does.
    scene = plane_scene(dorv.EmbreeSceneManager())
    scene.set_sky(1)
    n = 300_000
    calls = []
    sliced = dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], n, 1, brf_directions=SLANT, prob_sun=0.5,
                                       progress=lambda done, total, ms: calls.append(done))
    plain = dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], n, 1, brf_directions=SLANT, prob_sun=0.5)
    assert calls[-1:] == [n]
    for key in plain:
        np.testing.assert_allclose(sliced[key], plain[key], rtol=1e-6)


def test_run_banners_go_through_sys_stdout(dorv, capfd, monkeypatch):
    scene = plane_scene(dorv.EmbreeSceneManager())
    monkeypatch.setenv("DORV_MAX_DEPTH", "3")
    threads = len(os.sched_getaffinity(0))
    caught = io.StringIO()
    with contextlib.redirect_stdout(caught):
        dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], 1000, 1)
        dorv.simulate_flux_cpu(scene, 2, 2, 1000, 1, max_bounces=3)
    assert caught.getvalue() == (
        "[CPU fwd] DORV_MAX_DEPTH=3\n"
        f"Forward fPAR (CPU): 1000 photons, grid 2x2x1, 1 bands, {threads} threads\n"
        "[CPU flux] DORV_MAX_DEPTH=3\n"
        f"Forward flux (CPU): 1000 photons, grid 2x2, 1 bands, max_bounces_record=3, {threads} threads\n")
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------------------------
# Camera sensors, thermal wavelengths, band counts and run counts: refused where they are given,
# naming the argument, on every backend

LOOK_DOWN = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1], F32)


def matrix_name(dorv, scene):
    return "camera_transform" if isinstance(scene, dorv.VulkanSceneManager) else "cam_xform"


# (type, ortho_w, ortho_h, fov, projection_type, a matrix element and its value), the refusal.
BAD_SENSORS = [
    ((2, 1.0, 1.0, 60.0, 0, None), "unknown sensor type 2; the known types are 0 (orthographic), 1 (perspective), "
                                   "3 (pushbroom) and 4 (fisheye)"),
    ((-1, 1.0, 1.0, 60.0, 0, None), "unknown sensor type -1; the known types are"),
    ((0, 0.0, 1.0, 60.0, 0, None), "ortho_w must be finite and above 0 for an orthographic sensor, got 0"),
    ((0, 1.0, -2.0, 60.0, 0, None), "ortho_h must be finite and above 0 for an orthographic sensor, got -2"),
    ((0, math.inf, 1.0, 60.0, 0, None), "ortho_w must be finite and above 0 for an orthographic sensor, got inf"),
    ((1, 1.0, math.nan, 60.0, 0, None), "ortho_h must be finite, got nan"),
    ((0, 1.0, math.nan, 60.0, 0, None), "ortho_h must be finite and above 0 for an orthographic sensor, got nan"),
    ((1, 1.0, 1.0, math.nan, 0, None), "fov must lie in (0, 180) degrees for a perspective sensor, got nan"),
    ((1, 1.0, 1.0, 200.0, 0, None), "fov must lie in (0, 180) degrees for a perspective sensor, got 200"),
    ((1, 1.0, 1.0, 180.0, 0, None), "fov must lie in (0, 180) degrees for a perspective sensor, got 180"),
    ((3, 1.0, 1.0, 0.0, 0, None), "fov must lie in (0, 180) degrees for a pushbroom sensor, got 0"),
    ((4, 1.0, 1.0, 360.5, 1, None), "fov must lie in (0, 360] degrees for a fisheye sensor, got 360.5"),
    ((4, 1.0, 1.0, -90.0, 0, None), "fov must lie in (0, 360] degrees for a fisheye sensor, got -90"),
    ((4, 0.0, 0.0, math.nan, 0, None), "fov must lie in (0, 360] degrees for a fisheye sensor, got nan"),
    # Past a hemisphere sin(theta) falls again: the lens would fold the view back into one.
    ((4, 1.0, 1.0, 200.0, 2, None), "fov must lie in (0, 180] degrees for an orthographic fisheye (projection_type "
                                    "2), got 200"),
    ((4, 1.0, 1.0, 90.0, 4, None), "unknown fisheye projection_type 4; the known ones are 0 (equisolid-angle), "
                                   "1 (equidistant), 2 (orthographic) and 3 (stereographic)"),
    ((1, 1.0, 1.0, 60.0, 0, (7, math.nan)), "{matrix} must be finite, but element 7 is nan"),
    ((0, 1.0, 1.0, 60.0, 0, (15, -math.inf)), "{matrix} must be finite, but element 15 is -inf"),
]


@pytest.mark.parametrize("sensor, refusal", BAD_SENSORS)
def test_a_sensor_no_camera_can_be_is_refused(dorv, manager, sensor, refusal):
    kind, ortho_w, ortho_h, fov, projection, element = sensor
    matrix = LOOK_DOWN.copy()
    if element is not None:
        matrix[element[0]] = element[1]
    manager.set_sensor(1, 4, 4, 1.0, 1.0, LOOK_DOWN, 45.0)
    before = manager.sensor_config()
    message = "set_sensor: " + refusal.format(matrix=matrix_name(dorv, manager))
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        manager.set_sensor(kind, 4, 4, ortho_w, ortho_h, matrix, fov, projection)
    after = manager.sensor_config()
    assert after.keys() == before.keys() and all(np.array_equal(after[k], before[k]) for k in before)


def sunlit_ground(scene, sensor):
    """A Lambertian ground of reflectance 0.5, 200 km wide, under a sun of 2 W/m^2 30 degrees off
    the zenith, seen by `sensor` 10 m above it: every point of it reads 0.5 * 2 * cos 30 / pi."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 2.0], F32))
    ground = np.array([[-1e5, -1e5, 0], [1e5, -1e5, 0], [1e5, 1e5, 0], [-1e5, 1e5, 0]], F32)
    scene.add_instance(scene.add_mesh(ground, UP, QUAD, scene.add_material(0, 0)), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array([0.5, 0, math.sqrt(0.75)], F32), 1)
    scene.set_sensor(*sensor)
    scene.build()
    return 0.5 * 2.0 * math.sqrt(0.75) / math.pi


def camera_image(dorv, scene):
    if isinstance(scene, dorv.VulkanSceneManager):
        return scene.simulate_backward(1, 1)[:, :, 0]
    return dorv.simulate_cpu(scene, spp=1, max_depth=1)[:, :, 0]


@pytest.mark.parametrize("kind, fov", [(1, 179.9), (3, 179.9)], ids=["perspective", "pushbroom"])
def test_the_widest_perspective_and_pushbroom_still_see_the_ground(dorv, manager, kind, fov):
    # Every ray of a field of view just short of 180 degrees still descends to the ground.
    radiance = sunlit_ground(manager, (kind, 6, 4, 1.0, 1.0, LOOK_DOWN, fov))
    np.testing.assert_allclose(camera_image(dorv, manager), radiance, rtol=1e-5)


def test_a_fisheye_of_360_degrees_sees_the_whole_sphere(dorv, manager):
    # Equidistant: the angle from the camera's axis (straight down) is 2 pi r at image radius r.
    # Within r = 1/4 the rays descend to the ground; beyond it they climb into an empty sky, and
    # beyond r = 1/2 the lens has no angle.
    width = 12
    radiance = sunlit_ground(manager, (4, width, width, 1.0, 1.0, LOOK_DOWN, 360.0, 1))
    edges = np.arange(width + 1) / width - 0.5
    near = np.minimum(np.abs(edges[:-1]), np.abs(edges[1:]))
    far = np.maximum(np.abs(edges[:-1]), np.abs(edges[1:]))
    r_lo, r_hi = np.hypot(near[:, None], near[None, :]), np.hypot(far[:, None], far[None, :])
    image = camera_image(dorv, manager)
    down, up = r_hi < 0.24, r_lo > 0.26
    assert down.sum() == 16 and up.sum() == 100
    np.testing.assert_allclose(image[down], radiance, rtol=1e-5)
    assert not image[up].any()


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance in W m^-2 sr^-1 nm^-1."""
    h, c, k = 6.62607015e-34, 299792458.0, 1.380649e-23
    metres = wavelength_nm * 1e-9
    return 2 * h * c**2 / metres**5 / math.expm1(h * c / (metres * k * temperature)) * 1e-9


@pytest.mark.parametrize("cls", ["EmbreeSceneManager", "VulkanSceneManager", "SceneManager"])
def test_thermal_help_gives_nanometres(dorv, cls):
    doc = getattr(dorv, cls).set_thermal_mode.__doc__
    assert "nanometres (e.g. [10000.0] for 10 micrometres" in doc and "in metres" not in doc


def test_a_thermal_image_made_as_the_help_says_is_the_black_body(dorv, manager):
    # The help's own example wavelength, as a user would copy it: a black ground at 300 K reads
    # Planck's radiance at that wavelength in every pixel.
    example = re.search(r"e\.g\. (\[[^\]]*\])", manager.set_thermal_mode.__doc__).group(1)
    wavelengths = [float(w) for w in example.strip("[]").split(",")]
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([1.0, 1.0], F32))
    ground = np.array([[-50, -50, 0], [50, -50, 0], [50, 50, 0], [-50, 50, 0]], F32)
    manager.add_instance(manager.add_mesh(ground, UP, QUAD, manager.add_material(0, 0, [0, 0, 300.0])), 0.0, 0.0,
                         0.0)
    manager.set_emitter(0, np.array([0, 0, 1], F32), 1)
    manager.set_sensor(0, 4, 4, 10.0, 10.0, LOOK_DOWN)
    manager.set_thermal_mode(True, wavelengths)
    manager.build()
    np.testing.assert_allclose(camera_image(dorv, manager), planck(wavelengths[0], 300.0), rtol=1e-4)


@pytest.mark.parametrize("wavelengths, index, value", [([0.0], 0, "0"), ([10000.0, -5.0], 1, "-5"),
                                                       ([math.nan], 0, "nan"), ([10000.0, math.inf], 1, "inf")])
def test_a_thermal_wavelength_that_is_no_wavelength_is_refused(manager, wavelengths, index, value):
    with pytest.raises(ValueError, match="^" + re.escape(f"set_thermal_mode: wavelengths[{index}] must be finite "
                                                         f"and above 0 (nm), got {value}") + "$"):
        manager.set_thermal_mode(True, wavelengths)


@pytest.mark.parametrize("bands", [0, -1])
def test_a_band_count_below_1_is_refused_at_the_call(dorv, manager, bands):
    scene = plane_scene(manager)
    with pytest.raises(ValueError, match=f"^num_bands must be at least 1, got {bands}$"):
        scene.set_num_bands(bands)
    # The count stays 1: a run of that band goes on.
    assert flux(dorv, scene)["downwelling"].shape == (2, 2, 1)


# Every backend names the count alike, whichever run refuses it.
PHOTON_COUNT = "num_photons must be at least 1, got {n}"


def photon_run(dorv, scene, run, n):
    vulkan = isinstance(scene, dorv.VulkanSceneManager)
    if run == "forward":
        if vulkan:
            return scene.simulate_forward_radiation(2, 2, [-1.0, 1.0], n, 1)["grid"]
        return dorv.simulate_forward_cpu(scene, 2, 2, [-1.0, 1.0], n, 1)["grid"]
    return (scene.simulate_flux(2, 2, n, 1) if vulkan else dorv.simulate_flux_cpu(scene, 2, 2, n, 1))["downwelling"]


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("n", [0, -3])
def test_a_photon_count_below_1_is_refused(dorv, manager, run, n):
    scene = plane_scene(manager)
    message = PHOTON_COUNT.format(n=n)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        photon_run(dorv, scene, run, n)
    # One photon is a run: it brings all 8 W onto the plane, which absorbs half.
    np.testing.assert_allclose(photon_run(dorv, scene, run, 1).sum(), 4.0 if run == "forward" else 8.0, rtol=1e-6)


@pytest.mark.parametrize("limits, refusal", [(dict(max_bounces=-1), "max_bounces must not be negative, got -1"),
                                             (dict(rr_depth=-2), "rr_depth must not be negative, got -2")])
def test_negative_flux_limits_are_refused(dorv, manager, limits, refusal):
    scene = plane_scene(manager)
    with pytest.raises(ValueError, match=f"^{refusal}$"):
        flux(dorv, scene, **limits)
    # A record limit of 1 and roulette from the start still take each photon's first hit: all 8 W.
    np.testing.assert_allclose(flux(dorv, scene, max_bounces=1, rr_depth=0)["downwelling"].sum(), 8, rtol=1e-5)
