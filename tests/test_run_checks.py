"""Checks a run makes before it starts, on the CPU and Vulkan: sky light under a sun too low for
the photon runs, a scene nothing lights, a band count changed under the spectra, the widest
stereographic fisheye, LiDAR return counts and the LiDAR range warning. (The OptiX runs share
these checks; their tests run on the stand-in, in C++.)"""
import itertools
import math
import re
import warnings

import numpy as np
import pytest

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.array([[0, 0, 1]] * 4, F32)
NO_NORMALS = np.zeros((0, 3), F32)
LOOK_DOWN = np.array([1, 0, 0, 1, 0, 1, 0, 0.5, 0, 0, 1, 10, 0, 0, 0, 1], F32)  # from 10 m over (1, 0.5)


def square(x0, x1, y0, y1, z=0.0):
    return np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)


def caught_warnings(call, *args, **kwargs):
    """The call's result and the texts of the RuntimeWarnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args, **kwargs)
    return result, [str(w.message) for w in caught if w.category is RuntimeWarning]


def is_vulkan(dorv, scene):
    return isinstance(scene, dorv.VulkanSceneManager)


def camera_run(dorv, scene):
    if is_vulkan(dorv, scene):
        return scene.simulate_backward(1, 2)
    return dorv.simulate_cpu(scene, 1, 2)


def flux_run(dorv, scene, photons=1000, bands=1, **kwargs):
    if is_vulkan(dorv, scene):
        return scene.simulate_flux(1, 1, photons, bands, **kwargs)
    return dorv.simulate_flux_cpu(scene, 1, 1, photons, bands, **kwargs)


def forward_run(dorv, scene, photons=1000, bands=1, **kwargs):
    if is_vulkan(dorv, scene):
        return scene.simulate_forward_radiation(1, 1, [-1.0, 1.0], photons, bands, **kwargs)
    return dorv.simulate_forward_cpu(scene, 1, 1, [-1.0, 1.0], photons, bands, **kwargs)


# The name each backend's run gives its warnings.
RUN_NAMES = {"camera": ("simulate_cpu", "simulate_backward"), "flux": ("simulate_flux_cpu", "simulate_flux"),
             "forward": ("simulate_forward_cpu", "simulate_forward_radiation")}
RUNS = {"camera": camera_run, "flux": flux_run, "forward": forward_run}


def run_name(dorv, scene, run):
    return RUN_NAMES[run][is_vulkan(dorv, scene)]


# ---------------------------------------------------------------------------------------------
# Sky light under a sun too low for the photon runs

PLANE_W, PLANE_H = 2.0, 1.0
PLANE_R = np.array([0.3, 0.6], F32)
SKY_L = np.array([0.5, 0.25], F32)
LOW_SUN = np.array([1.0, 0.0, 0.005], F32)  # 0.29 degrees above the horizon


def low_sun_plane(scene):
    """A Lambertian plane filling a 2 x 1 tile under an isotropic sky of radiance L and a sun
    0.29 degrees above the horizon. Grazing sky photons start far back along their lines: the
    repetitions leave them crossings to spare."""
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.concatenate([PLANE_R, [2.0, 1.0], SKY_L]).astype(F32))
    mesh = scene.add_mesh(square(0, PLANE_W, 0, PLANE_H), UP, QUAD, scene.add_material(0, 0))
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_emitter(0, LOW_SUN, 2)
    scene.set_sky(4)
    scene.set_repetitive(1000, PLANE_W, PLANE_H)
    scene.set_sensor(0, 4, 2, PLANE_W, PLANE_H, LOOK_DOWN, 60.0)
    scene.build()
    return scene


@pytest.mark.parametrize("run", ["flux", "forward"])
@pytest.mark.parametrize("prob_sun", [0.0, 0.5], ids=["sky only", "sun and sky"])
def test_a_sun_too_low_for_photons_leaves_the_sky_its_light(dorv, new_manager, run, prob_sun):
    # An isotropic sky of radiance L sends pi L per unit area onto a level plane: pi L W H arrive,
    # whatever the sun's height. The low sun's photons are dropped but counted among the n, so
    # that a sky photon, drawn with probability 1 - prob_sun, still carries A / (n (1 - prob_sun)).
    scene = low_sun_plane(new_manager())
    n = 20000
    result, caught = caught_warnings(RUNS[run], dorv, scene, photons=n, bands=2, prob_sun=prob_sun)
    sky_power = math.pi * SKY_L.astype(np.float64) * PLANE_W * PLANE_H
    expected = sky_power if run == "flux" else (1 - PLANE_R) * sky_power  # arriving, or absorbed
    tally = result["downwelling"] if run == "flux" else result["grid"]
    total = tally.reshape(-1, 2).sum(axis=0, dtype=np.float64)
    if prob_sun == 0.0:
        np.testing.assert_allclose(total, expected, rtol=1e-5)
        assert caught == []
    else:
        # Sky photons are binomial in number: 5 standard errors.
        sigma = expected * math.sqrt(prob_sun / (1 - prob_sun) / n)
        assert np.all(np.abs(total - expected) < 5 * sigma), (total, expected)
        assert caught == [f"{run_name(dorv, scene, run)}: the sun is 0.29 degrees above the horizon (sun z 0.0049999375 "
                          "< 0.01), too low to light a photon run: its photons are dropped, each still counted in "
                          "num_photons, so the results hold the sky's light alone"]


@pytest.mark.parametrize("sky", [-1, 4], ids=["no sky", "a sky at prob_sun 1"])
def test_a_sun_too_low_for_photons_and_no_sky_photons_warn_of_no_light(dorv, new_manager, sky):
    # At prob_sun 1, the default, no photon is the sky's: the sky lights no photon run either.
    scene = low_sun_plane(new_manager())
    scene.set_sky(sky)
    result, caught = caught_warnings(flux_run, dorv, scene, bands=2)
    assert not result["downwelling"].any()
    assert caught == [f"{run_name(dorv, scene, 'flux')}: the sun is 0.29 degrees above the horizon (sun z 0.0049999375 "
                      "< 0.01), too low to light a photon run: its photons are dropped, each still counted in "
                      "num_photons, so the results hold no light at all"]
    # The camera takes the sun at any height, and a sun just high enough lights the photon runs.
    _, caught = caught_warnings(camera_run, dorv, scene)
    assert caught == []
    scene.update_emitter_direction(np.array([1.0, 0.0, 0.0101], F32))
    result, caught = caught_warnings(flux_run, dorv, scene, bands=2)
    assert caught == [] and result["downwelling"].all()


# ---------------------------------------------------------------------------------------------
# A scene that nothing lights

NOTHING_LIGHTS = ("nothing lights the scene: {why} and no sky is on (set_sky, set_directional_sky, set_hw_sky), so "
                  "the run returns zeros")


def dark_plane(scene, sun):
    """A Lambertian plane of reflectance 0.5, with no sky; sun: None (never set), or its
    spectrum of 1 band."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, sun if sun is not None else 0.0, 0.4], F32))
    mesh = scene.add_mesh(square(0, 4, 0, 2), UP, QUAD, scene.add_material(0, 0))
    scene.add_instance(mesh, 0.0, 0.0, 0.0)
    if sun is not None:
        scene.set_emitter(0, np.array([0.0, 0.6, 0.8], F32), 1)
    scene.set_repetitive(2, 4.0, 2.0)
    scene.set_sensor(0, 4, 2, 4.0, 2.0, LOOK_DOWN, 60.0)
    scene.build()
    return scene


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("sun, why", [(None, "no sun is set (set_emitter)"),
                                      (0.0, "the sun spectrum is 0 in every band")], ids=["no sun", "dark sun"])
def test_a_scene_nothing_lights_warns_once(dorv, new_manager, run, sun, why):
    scene = dark_plane(new_manager(), sun)
    result, caught = caught_warnings(RUNS[run], dorv, scene)
    assert caught == [f"{run_name(dorv, scene, run)}: " + NOTHING_LIGHTS.format(why=why)]
    assert not any(np.asarray(v).any() for v in (result.values() if isinstance(result, dict) else [result]))


# What lights a scene, in every band a run reads: (id, sun spectrum or None for no sun, sky,
# prob_sun, mode, warning reasons of the camera, of the photon runs). A sky is (kind, per-band
# radiance): "isotropic", "directional" (the table's every cell) or "hw" (the zenith radiance of a
# Hosek-Wilkie sky whose shape is flat). Mode: None, "thermal" or "SIF only".
NO_SUN = "no sun is set (set_emitter)"
NO_SKY = "no sky is on (set_sky, set_directional_sky, set_hw_sky)"
DARK_SUN = "the sun spectrum is 0 in every band"
NO_SKY_PHOTONS = "the sky takes no photons at prob_sun 1 (the default; give prob_sun below 1 for the sky's light)"
NO_SUN_PHOTONS = "at prob_sun 0 the sun takes no photons"
DARK_SKY = {"isotropic": "the sky (set_sky) is 0 in every band",
            "directional": "the directional sky table (set_directional_sky) is 0 in every band",
            "hw": "the Hosek-Wilkie sky (set_hw_sky) has a zenith radiance of 0 in every band"}
THERMAL_OPTICAL = ("the scene is in thermal mode, which applies to camera images only: this run is optical, lit by the "
                   "sun and sky alone, and reads row 0 of each material as a reflectance, not an emissivity")
LIT = None
LIGHTING = [
    ("no sun, no sky", None, None, 1.0, None, (NO_SUN, NO_SKY), (NO_SUN, NO_SKY)),
    ("a sun dark in both bands", (0.0, 0.0), None, 1.0, None, (DARK_SUN, NO_SKY), (DARK_SUN, NO_SKY)),
    ("a sun dark in band 0 only", (0.0, 2.0), None, 1.0, None, LIT, LIT),
    ("a sky at the default prob_sun", None, ("isotropic", (0.3, 0.3)), 1.0, None, LIT, (NO_SUN, NO_SKY_PHOTONS)),
    ("a sky at prob_sun 0.5", None, ("isotropic", (0.3, 0.3)), 0.5, None, LIT, LIT),
]
LIGHTING += [(f"a {kind} sky dark in band 0 only", None, (kind, (0.0, 0.3)), 0.5, None, LIT, LIT) for kind in DARK_SKY]
LIGHTING += [(f"a dark {kind} sky", None, (kind, (0.0, 0.0)), 0.5, None, (NO_SUN, DARK_SKY[kind]),
              (NO_SUN, DARK_SKY[kind])) for kind in DARK_SKY]
LIGHTING += [
    ("a sun and a dark sky at prob_sun 0", (1.0, 1.0), ("isotropic", (0.0, 0.0)), 0.0, None, LIT,
     (NO_SUN_PHOTONS, DARK_SKY["isotropic"])),
    ("thermal mode, no sun, no sky", None, None, 1.0, "thermal", LIT, (NO_SUN, NO_SKY)),
    ("thermal mode and a sun", (1.0, 1.0), None, 1.0, "thermal", LIT, LIT),
    ("SIF only, no sun, no sky", None, None, 1.0, "SIF only", LIT, (NO_SUN, NO_SKY)),
]
SUN_DIRECTION = np.array([0.0, 0.6, 0.8], F32)


def lit_plane(scene, sun, sky, mode):
    """A Lambertian plane of reflectance 0.5 filling a 4 x 2 tile, 2 bands, at 300 K, under `sun`
    and `sky` as LIGHTING gives them; a camera looks down on it."""
    scene.set_num_bands(2)
    params = [0.5, 0.5] + list(sun or (0.0, 0.0))
    scene.add_instance(scene.add_mesh(square(0, 4, 0, 2), UP, QUAD, scene.add_material(0, 0, [0.0, 0.0, 300.0])),
                       0.0, 0.0, 0.0)
    if sun is not None:
        scene.set_emitter(0, SUN_DIRECTION, 2)
    if sky is not None:
        kind, radiance = sky
        if kind == "isotropic":
            scene.set_sky(len(params))
            params += list(radiance)
        elif kind == "directional":
            scene.set_directional_sky(len(params))
            params += list(np.repeat(F32(radiance), 16 * 32))
        else:
            scene.set_hw_sky(len(params), 0.0, 0.6, 0.8)
            params += [v for r in radiance for v in [0.0] * 9 + [r]]
    scene.upload_spectral_params(np.array(params, F32))
    if mode == "thermal":
        scene.set_thermal_mode(True, [10000.0, 11000.0])
    elif mode == "SIF only":
        scene.set_sif_only_mode(True)
    scene.set_repetitive(2, 4.0, 2.0)
    scene.set_sensor(0, 4, 2, 4.0, 2.0, LOOK_DOWN, 60.0)
    scene.build()
    return scene


@pytest.mark.parametrize("sun, sky, prob_sun, mode, camera_why, photons_why", [c[1:] for c in LIGHTING],
                         ids=[c[0] for c in LIGHTING])
def test_each_run_warns_when_nothing_it_reads_lights_the_scene(dorv, new_manager, sun, sky, prob_sun, mode,
                                                               camera_why, photons_why):
    """Every run that can return only zeros warns once that nothing lights the scene, looking at every
    band it reads; the photon runs see no sky at prob_sun 1 and no sun at prob_sun 0, and read a scene
    in thermal mode or SIF-only mode as an optical one (which a thermal scene is told)."""
    scene = lit_plane(new_manager(), sun, sky, mode)
    for run in RUNS:
        why = camera_why if run == "camera" else photons_why
        expected = [] if why is None else [
            f"{run_name(dorv, scene, run)}: nothing lights the scene: {why[0]} and {why[1]}, so the run returns zeros"]
        if run != "camera" and mode == "thermal":
            expected.insert(0, f"{run_name(dorv, scene, run)}: {THERMAL_OPTICAL}")
        kwargs = {} if run == "camera" else {"bands": 2, "prob_sun": prob_sun, "photons": 4000}
        result, caught = caught_warnings(RUNS[run], dorv, scene, **kwargs)
        assert caught == expected, run
        values = np.concatenate([np.ravel(v) for v in (result.values() if isinstance(result, dict) else [result])])
        if why is not None:
            assert not values.any(), run
        elif mode is None:
            assert values.any(), run


@pytest.mark.parametrize("run", ["flux", "forward"])
def test_a_sun_dark_in_the_band_a_run_reads_warns_and_bright_in_another_lights_it(dorv, new_manager, run):
    """A sun of 0 in band 0 and E in band 1: a photon run reading band 0 alone is dark and says so; one
    reading both finds E cos(theta) A arriving on (flux), or (1 - 0.5) of it absorbed by (forward), the
    plane in band 1, and nothing in band 0. The camera sees 0.5 E cos(theta) / pi in band 1."""
    e, area, cos_sun = 2.0, 4.0 * 2.0, float(SUN_DIRECTION[2])
    scene = lit_plane(new_manager(), (0.0, e), None, None)
    result, caught = caught_warnings(RUNS[run], dorv, scene, bands=1)
    assert caught == [f"{run_name(dorv, scene, run)}: " + NOTHING_LIGHTS.format(why=DARK_SUN)]
    result, caught = caught_warnings(RUNS[run], dorv, scene, bands=2, photons=4000)
    assert caught == []
    arriving = e * cos_sun * area
    total = (result["downwelling"] if run == "flux" else result["grid"]).reshape(-1, 2).sum(axis=0)
    expected = np.array([0.0, arriving if run == "flux" else 0.5 * arriving])
    np.testing.assert_allclose(total, expected, rtol=1e-5, atol=0)
    image, caught = caught_warnings(camera_run, dorv, scene)
    assert caught == []
    np.testing.assert_allclose(image[..., 1], 0.5 * e * cos_sun / math.pi, rtol=1e-5)
    assert not image[..., 0].any()


# ---------------------------------------------------------------------------------------------
# The run warnings look at what the run reads: the materials placed meshes use, in its bands

ROWS_WARNING = {
    "reflectance": "material 0, band 1: reflectance 1.5 lies outside [0, 1], so the material scatters more light than "
                   "arrives and the results do not conserve energy",
    "emissivity": "material 0, band 1: emissivity 1.5 lies outside [0, 1], so the material gives out more light than "
                  "a black body and the results do not conserve energy",
    "rho0": "material 1, band 0: the RPV row rho0 -0.2 lies below 0, so the lobe, clamped at 0, reflects only where "
            "its hot-spot factor is negative too (nowhere unless rho_c > 2)",
    "temperature": "material 1 has no temperature, so its surfaces emit nothing in this thermal image, as at 0 K: give "
                   "a material its temperature in scalar_params[2] (for instance [0, 0, 295]), or a sunlit and a "
                   "shaded one in scalar_params[3] and [4], or set per-primitive temperatures",
}
# (id, run, bands it reads, thermal mode, whether an instance places material 1's mesh, warnings).
# Material 0 (placed) reflects 1.5 in band 1 only; material 1 (an RPV of rho0 -0.2 in band 0, with no
# temperature) is used by a second mesh.
READ_CASES = [
    ("flux of band 0", "flux", 1, False, False, []),
    ("forward of band 0", "forward", 1, False, False, []),
    ("flux of both bands", "flux", 2, False, False, ["reflectance"]),
    ("camera", "camera", 2, False, False, ["reflectance"]),
    ("thermal camera", "camera", 2, True, False, ["emissivity"]),
    ("flux of band 0, second mesh placed", "flux", 1, False, True, ["rho0"]),
    ("thermal camera, second mesh placed", "camera", 2, True, True, ["emissivity", "rho0", "temperature"]),
]


@pytest.mark.parametrize("run, bands, thermal, placed, keys", [c[1:] for c in READ_CASES],
                         ids=[c[0] for c in READ_CASES])
def test_run_warnings_name_only_the_materials_and_bands_the_run_reads(dorv, new_manager, run, bands, thermal, placed,
                                                                     keys):
    scene = new_manager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.5, 1.5, 1.0, 1.0, -0.2, 0.2, 1, 1, 0, 0, 1, 1], F32))
    scene.add_instance(scene.add_mesh(square(0, 4, 0, 2), UP, QUAD, scene.add_material(0, 0, [0.0, 0.0, 300.0])),
                       0.0, 0.0, 0.0)
    mesh = scene.add_mesh(square(0, 4, 0, 2, 1.0), UP, QUAD, scene.add_material(1, 4))
    if placed:
        scene.add_instance(mesh, 0.0, 0.0, 0.0)
    scene.set_emitter(0, SUN_DIRECTION, 2)
    if thermal:
        scene.set_thermal_mode(True, [10000.0, 11000.0])
    scene.set_sensor(0, 4, 2, 4.0, 2.0, LOOK_DOWN, 60.0)
    scene.build()
    kwargs = {} if run == "camera" else {"bands": bands}
    _, caught = caught_warnings(RUNS[run], dorv, scene, **kwargs)
    assert caught == [f"{run_name(dorv, scene, run)}: {ROWS_WARNING[key]}" for key in keys]


def test_a_gpu_scene_without_instances_warns_of_the_meshes_its_build_places(dorv, new_manager):
    """Without instances the Vulkan build places every mesh once, and the CPU build none: the warnings
    follow what each traces."""
    scene = new_manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([1.5, 1.0], F32))
    scene.add_mesh(square(0, 4, 0, 2), UP, QUAD, scene.add_material(0, 0))
    scene.set_emitter(0, SUN_DIRECTION, 1)
    scene.set_repetitive(2, 4.0, 2.0)
    scene.build()
    _, caught = caught_warnings(flux_run, dorv, scene)
    assert caught == ([] if isinstance(scene, dorv.EmbreeSceneManager) else [
        "simulate_flux: material 0, band 0: reflectance 1.5 lies outside [0, 1], so the material scatters more light "
        "than arrives and the results do not conserve energy"])


# ---------------------------------------------------------------------------------------------
# A band count changed under the spectra: the refusal comes before any warning


@pytest.mark.parametrize("run", list(RUNS))
def test_a_band_count_changed_after_the_spectra_is_refused_before_any_warning(dorv, new_manager, run):
    # Rows for one band: reflectance 0.5, sun 1000. Read as two bands, the material's row is
    # [0.5, 1000] (a reflectance that makes light) and the sun's [1000, past the array's end].
    scene = new_manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5, 1000.0], F32))
    scene.add_instance(scene.add_mesh(square(0, 4, 0, 2), UP, QUAD, scene.add_material(0, 0)), 0.0, 0.0, 0.0)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 1)
    scene.set_sensor(0, 4, 2, 4.0, 2.0, LOOK_DOWN, 60.0)
    scene.build()
    scene.set_num_bands(2)
    args = {} if run == "camera" else {"bands": 2}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # The Vulkan camera words it its own way: "Vulkan: sun spectrum is outside the spectral
        # parameter buffer".
        with pytest.raises(IndexError, match="sun spectrum"):
            RUNS[run](dorv, scene, **args)


# ---------------------------------------------------------------------------------------------
# The widest fisheye lenses

HORIZONTAL = np.array([0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1], F32)  # looks along -x; image +v is up
WIDEST_FISHEYE = {"equisolid": (0, 360.0), "equidistant": (1, 360.0), "orthographic": (2, 180.0),
                  "stereographic": (3, 359.0)}


def zenith_sky_fisheye(scene, projection, fov, width):
    """A horizontal fisheye under a directional sky whose radiance is the zenith angle over 6
    degrees (the table's row index), 0 below the horizon; nothing else in view."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.concatenate([[0.5, 0.0], np.repeat(np.arange(16, dtype=F32), 32)]).astype(F32))
    scene.add_instance(scene.add_mesh(square(-1, 1, -1, 1, -1000.0), UP, QUAD, scene.add_material(0, 0)), 0.0, 0.0,
                       0.0)
    scene.set_directional_sky(2)
    scene.set_sensor(4, width, width, 0.0, 0.0, HORIZONTAL, fov, projection)
    scene.build()
    return scene


@pytest.mark.vulkan
@pytest.mark.parametrize("lens", list(WIDEST_FISHEYE))
def test_the_widest_fisheye_lenses_agree_on_the_cpu_and_vulkan(dorv, vk, lens):
    projection, fov = WIDEST_FISHEYE[lens]
    width = 32
    cpu = dorv.simulate_cpu(zenith_sky_fisheye(dorv.EmbreeSceneManager(), projection, fov, width), 1, 1)[:, :, 0]
    vulkan = zenith_sky_fisheye(vk, projection, fov, width).simulate_backward(1, 1)[:, :, 0]
    # Each lens covers its circle, r <= 1/2: in it the upper half of the image (v > 0, row 0 is
    # the -v edge) looks above the horizon, the lower half below it.
    edges = np.arange(width + 1) / width - 0.5
    corner_r = np.hypot(edges[:, None], edges[None, :])
    inside = (corner_r[:-1, :-1] < 0.5) & (corner_r[:-1, 1:] < 0.5) & (corner_r[1:, :-1] < 0.5) & (corner_r[1:, 1:] < 0.5)
    outside = (corner_r[:-1, :-1] > 0.5) & (corner_r[:-1, 1:] > 0.5) & (corner_r[1:, :-1] > 0.5) & (corner_r[1:, 1:] > 0.5)
    upper = np.zeros((width, width), bool)
    upper[width // 2:] = True
    for image in (cpu, vulkan):
        assert np.all(image[inside & upper] > 0) and not image[inside & ~upper].any() and not image[outside].any()
    # The lens's own mapping: each pixel's one sample reads the sky somewhere in the pixel, so its
    # value lies within what the lens formula gives over the pixel.
    low, high = lens_sky_range(projection, fov, width)
    for image in (cpu, vulkan):
        assert np.all((image >= low - 2e-3) & (image <= high + 2e-3) | ~inside)
    # Ray angles agree to about 1e-5 rad: the zenith-angle sky reads 15 / (pi / 2) per radian.
    np.testing.assert_allclose(vulkan, cpu, rtol=0, atol=1e-3)


def lens_sky_range(projection, fov, width, steps=24):
    """Smallest and largest radiance of zenith_sky_fisheye's sky that each pixel of a square
    image can see: the off-axis angle from each lens's r(theta) (docs/conventions.md), inverted
    here, over a grid of points of the pixel."""
    half = math.radians(fov) / 2
    offsets = (np.arange(width)[:, None] + np.linspace(0, 1, steps + 1)[None, :]) / width - 0.5  # pixel, point
    v, u = offsets[:, None, :, None], offsets[None, :, None, :]  # row (v), column (u), their points
    r = np.maximum(np.hypot(u, v), 1e-12)
    theta = [lambda: 2 * np.arcsin(np.minimum(2 * r * math.sin(half / 2), 1)), lambda: 2 * r * half,
             lambda: np.arcsin(np.minimum(2 * r * math.sin(half), 1)), lambda: 2 * np.arctan(2 * r * math.tan(half / 2))][
        projection]()
    up = np.sin(theta) * v / r  # the camera's +v is world up; it looks along -x
    radiance = np.where(up > 0, np.arccos(np.clip(up, -1, 1)) * 15 / (math.pi / 2), 0.0)
    return radiance.min(axis=(2, 3)), radiance.max(axis=(2, 3))


@pytest.mark.parametrize("fov", [359.5, 359.9999, 360.0])
def test_a_stereographic_fisheye_past_359_degrees_is_refused(manager, fov):
    manager.set_sensor(4, 4, 4, 0.0, 0.0, HORIZONTAL, 359.0, 3)
    shown = np.format_float_positional(F32(fov), trim="-")
    with pytest.raises(ValueError, match="^" + re.escape("set_sensor: fov must lie in (0, 359] degrees for a "
                                                         f"stereographic fisheye (projection_type 3), got {shown}")):
        manager.set_sensor(4, 4, 4, 0.0, 0.0, HORIZONTAL, fov, 3)
    manager.set_sensor(4, 4, 4, 0.0, 0.0, HORIZONTAL, fov, 1)  # the equidistant lens maps it


# ---------------------------------------------------------------------------------------------
# LiDAR: return counts and the range warning

RHO = 0.4


def lidar_ground(dorv, half):
    """A Lambertian square of reflectance RHO, side 2 half, at z = 0."""
    scene = dorv.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([RHO], F32))
    scene.add_instance(scene.add_mesh(square(-half, half, -half, half), NO_NORMALS, QUAD, scene.add_material(0, 0)),
                       0.0, 0.0, 0.0)
    scene.build()
    return scene


def lidar(dorv, scene, origins, directions, **kwargs):
    origins = np.asarray(origins, F32).reshape(-1, 3)
    directions = np.asarray(directions, F32).reshape(-1, 3)
    return dorv.simulate_lidar_cpu(scene, origins.ravel(), directions.ravel(), len(origins), **kwargs)


@pytest.mark.parametrize("direct_mode", [False, True], ids=["waveform", "direct"])
@pytest.mark.parametrize("count", [0, -1])
def test_room_for_no_return_is_refused(dorv, direct_mode, count):
    scene = lidar_ground(dorv, 10.0)
    with pytest.raises(ValueError, match=f"^max_returns_per_pulse must be at least 1, got {count}$"):
        lidar(dorv, scene, [0, 0, 10], [0, 0, -1], max_returns_per_pulse=count, direct_mode=direct_mode)
    assert lidar(dorv, scene, [0, 0, 10], [0, 0, -1], max_returns_per_pulse=1, direct_mode=direct_mode)[
        "num_returns"] == 1


LIDAR_HALF = 1.0  # the ground square [-1, 1]^2 at z = 0
# Pulses (origins, points on the ground they aim at) and the range window. The expected warning
# comes from the box's corners, below; pulses off the box's centre tell its far corner from the
# nearest of each axis's two faces.
RANGE_CASES = {
    "centred, all of the box nearer than min_range": ([(0, 0, 3)], [(0.5, 0.5, 0)], 5.0, 100.0),
    "centred, echoing": ([(0, 0, 3)], [(0.9, 0.9, 0)], 3.2, 100.0),
    "off-centre, echoing from the far corner": ([(0.5, 0.25, 3)], [(-0.9, -0.9, 0)], 3.3, 100.0),
    "off-centre, all of the box nearer than min_range": ([(0.5, 0.25, 3)], [(-0.9, -0.9, 0)], 3.6, 100.0),
    "beside the box, echoing from its far side": ([(4, 0, 1)], [(-0.9, 0.5, 0)], 4.0, 100.0),
    "beside the box, beyond max_range": ([(4, 0, 1)], [(-0.9, 0.5, 0)], 0.0, 3.0),
    "one pulse too near, one echoing": ([(0, 0, 3), (0.5, 0.25, 3)], [(0, 0, 0), (-0.9, -0.9, 0)], 3.4, 100.0),
    "one too near, one too far": ([(0, 0, 3), (0, 0, 150)], [(0, 0, 0), (0, 0, 0)], 3.4, 100.0),
}


def box_distances(origin):
    """Nearest and farthest distances from origin to the ground square's box, the farthest
    taken over its corners."""
    lo, hi = np.array([-LIDAR_HALF, -LIDAR_HALF, 0.0]), np.array([LIDAR_HALF, LIDAR_HALF, 0.0])
    origin = np.asarray(origin, np.float64)
    nearest = np.linalg.norm(np.clip(origin, lo, hi) - origin)
    corners = np.array(list(itertools.product(*zip(lo, hi))))
    return nearest, np.linalg.norm(corners - origin, axis=1).max()


def expected_range_warning(origins, min_range, max_range):
    near = [box_distances(o)[1] for o in origins if box_distances(o)[1] < min_range]
    far = [box_distances(o)[0] for o in origins if box_distances(o)[0] > max_range]
    if len(near) + len(far) < len(origins):
        return None
    window = (f"simulate_lidar_cpu: no pulse can have an echo within [min_range, max_range] = "
              f"[{min_range:g}, {max_range:g}] m: ")
    if not far:
        where = (f"the scene's box lies within {np.format_float_positional(F32(max(near)), trim='-')} m of every pulse "
                 "origin, nearer than min_range")
    elif not near:
        where = (f"the scene's box lies {np.format_float_positional(F32(min(far)), trim='-')} m from the nearest "
                 "pulse origin, beyond max_range")
    else:
        where = "each pulse origin lies beyond max_range from the scene's box or has all of it within min_range"
    return window + where + ", so the run returns nothing (docs/lidar.md)"


@pytest.mark.parametrize("case", list(RANGE_CASES))
def test_the_range_warning_follows_the_boxs_far_corner(dorv, case):
    origins, targets, min_range, max_range = RANGE_CASES[case]
    directions = [np.subtract(t, o) for o, t in zip(origins, targets)]
    scene = lidar_ground(dorv, LIDAR_HALF)
    result, caught = caught_warnings(lidar, dorv, scene, origins, directions, min_range=min_range,
                                     max_range=max_range, direct_mode=True)
    expected = expected_range_warning(origins, min_range, max_range)
    assert caught == ([] if expected is None else [expected])
    # Each pulse returns where its aim lies within the window: nothing when warned.
    ranges = [np.linalg.norm(d) for d in directions]
    echoing = [r for r in ranges if min_range <= r <= max_range]
    assert (expected is None) == bool(echoing)
    np.testing.assert_allclose(np.sort(result["points"][:, 6]), np.sort(echoing), rtol=1e-5)


# ---------------------------------------------------------------------------------------------
# Fluorescence of another band count than the scene's, which a SIF-only image would read as nothing


@pytest.mark.parametrize("sif_only", [True, False], ids=["SIF only", "optical"])
def test_fluorescence_of_another_band_count_is_refused_where_it_is_read(dorv, new_manager, sif_only):
    scene = dark_plane(new_manager(), 1.0)  # one band; the plate fills the periodic tile
    scene.set_sif_only_mode(sif_only)
    scene.set_primitive_sif_spectra(np.ones(2 * scene.n_primitives(), F32), 2)
    if not sif_only:  # an optical image never reads the spectra
        assert camera_run(dorv, scene).any()
        return
    with pytest.raises(ValueError) as error:
        camera_run(dorv, scene)
    assert str(error.value) == ("Vulkan: " if is_vulkan(dorv, scene) else "") + (
        "primitive SIF band count must match the simulation bands: the spectra have 2 (n_sif_bands), the scene 1")
    # With the scene's band count, every pixel sees the plate's own fluorescence and nothing else:
    # what it scatters upward leaves the tile, where no sun or sky adds anything in SIF-only mode.
    scene.set_primitive_sif_spectra(np.full(scene.n_primitives(), 0.75, F32), 1)
    image = camera_run(dorv, scene)
    np.testing.assert_allclose(image, np.full(image.shape, 0.75), rtol=1e-6)
