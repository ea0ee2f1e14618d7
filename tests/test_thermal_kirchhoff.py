"""Thermal images close energy (Kirchhoff): each face emits exactly what it does not scatter toward
the viewer, so an isothermal scene under a sky of the same temperature reads the black body in
every pixel, whatever its materials; and what a thermal image cannot honour warns once per run."""
import math
import re
import warnings

import numpy as np
import pytest
from scipy import constants

from scene_helpers import SCENE_BACKENDS, backend_param

F32 = np.float32
UP = np.tile(F32([0, 0, 1]), (4, 1))
WAVELENGTHS = [10000.0, 8000.0]  # nm
KELVIN = 300.0
LOOK_DOWN_FROM_10 = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 10, 0, 0, 0, 1]
RUN_NAMES = {"cpu": "simulate_cpu", "vulkan": "simulate_backward"}


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance, W m^-2 sr^-1 nm^-1, from h, c and k."""
    lam = np.asarray(wavelength_nm, np.float64) * 1e-9
    h, c, k = constants.h, constants.c, constants.k
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * temperature)) * 1e-9


def looking_down_at(degrees):
    """camera_to_world of a camera 10 m above the origin, tilted `degrees` about x."""
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return [1, 0, 0, 0, 0, c, -s, -10 * s, 0, s, c, 10 * c, 0, 0, 0, 1]


@pytest.fixture(params=[backend_param(b, id=b) for b in SCENE_BACKENDS])
def backend(request, dorv):
    """(backend name, new empty scene, render(scene, spp, max_depth))."""
    if request.param == "cpu":
        return "cpu", dorv.EmbreeSceneManager, lambda s, spp, depth: dorv.simulate_cpu(s, spp, depth)
    context, shader = request.getfixturevalue("vulkan_context"), request.getfixturevalue("trace_shader")
    return "vulkan", lambda: dorv.VulkanSceneManager(context, shader), lambda s, spp, depth: s.simulate_backward(
        spp, depth)


def thermal_scene(new_scene, soil, leaves=None, sky=True, wavelengths=WAVELENGTHS, matrix=LOOK_DOWN_FROM_10,
                  size=4):
    """A wide soil at z = 0 under, optionally, a wide sheet of leaves at z = 1, at KELVIN, under an
    isotropic sky of the black body's radiance; soil and leaves are (type, rows [row][band],
    scalar_params). Seen by a size x size orthographic camera."""
    bands = len(wavelengths)
    scene = new_scene()
    scene.set_num_bands(bands)
    params = [0.0] * bands + (list(planck(wavelengths, KELVIN)) if sky else [0.0] * bands)  # no sun; the sky
    for kind, rows, scalars in [soil] + ([leaves] if leaves else []):
        scene.add_material(kind, len(params), list(scalars))
        params += list(np.ravel(rows))
    vertices = np.array([[-500, -500, 0], [500, -500, 0], [500, 500, 0], [-500, 500, 0]], F32)
    triangles = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    scene.add_instance(scene.add_mesh(vertices, UP, triangles, 0), 0.0, 0.0, 0.0)
    if leaves:
        scene.add_instance(scene.add_mesh(vertices, UP, triangles, 1), 0.0, 0.0, 1.0)
    scene.upload_spectral_params(np.array(params, F32))
    scene.set_emitter(0, np.array([0, 0, 1], F32), 0)
    if sky:
        scene.set_sky(bands)
    scene.set_sensor(0, size, size, 2.0, 2.0, np.asarray(matrix, F32), 60.0, 0, False)
    scene.set_thermal_mode(True, list(wavelengths))
    scene.build()
    return scene


def assert_reads(image, expected, sigmas=4.0, rtol=1e-5):
    """The band means over the pixels lie within `sigmas` standard errors (from the pixels' spread)
    and rtol of expected; a deterministic image must then match to float precision."""
    pixels = image.reshape(-1, image.shape[-1]).astype(np.float64)
    assert np.all(np.isfinite(pixels))
    error = pixels.std(axis=0) / np.sqrt(len(pixels))
    mean = pixels.mean(axis=0)
    assert np.all(np.abs(mean - expected) <= sigmas * error + rtol * np.asarray(expected)), (mean / expected, error)


SOIL = (0, [[0.9, 0.6]], [0, 0, KELVIN])
RPV_SOIL = (1, [[0.1] * 2, [0.8] * 2, [-0.2] * 2, [0.5] * 2], [0, 0, KELVIN])
THERMAL_LEAF = (13, [[0.97] * 2, [0.97] * 2, [0.01] * 2], [0, 0, KELVIN])  # rows 0 and 2: e and T
OPTICAL_LEAF = (13, [[0.02] * 2, [0.02] * 2, [0.01] * 2], [0.97, 0.01, KELVIN])

# (id, soil, leaves, camera tilt, spp, max_depth, rtol): rtol covers the RPV albedo table's
# quadrature and interpolation, which the emission reads and the paths' own bounce does not.
ISOTHERMAL = [
    ("lambertian soil", SOIL, None, 0, 2, 2, 1e-5),  # e B + (1 - e) B on every path
    ("soil under leaves 0.97 0.97 0.01", SOIL, THERMAL_LEAF, 0, 8, 40, 1e-4),
    ("soil under optical leaves 0.02 0.02 0.01", SOIL, OPTICAL_LEAF, 0, 8, 40, 1e-4),
    ("rpv soil at nadir", RPV_SOIL, None, 0, 32, 2, 3e-3),
    ("rpv soil at 60 degrees", RPV_SOIL, None, 60, 32, 2, 3e-3),
]


@pytest.mark.parametrize("soil, leaves, tilt, spp, depth, rtol", [c[1:] for c in ISOTHERMAL],
                         ids=[c[0] for c in ISOTHERMAL])
def test_isothermal_scene_reads_the_black_body(backend, soil, leaves, tilt, spp, depth, rtol):
    _, new_scene, render = backend
    scene = thermal_scene(new_scene, soil, leaves, matrix=looking_down_at(tilt), size=8)
    assert_reads(render(scene, spp, depth), planck(WAVELENGTHS, KELVIN), rtol=rtol)


def test_a_leaf_whose_emissivity_and_transmittance_pass_one_reflects_nothing(backend):
    # Rows 0.9 and 0.3: the leaf emits 0.9 B and transmits 0.3 of what reaches it, and reflects
    # nothing (its lobe weights never sample reflection). From above: the leaf, then through it
    # the soil (e 0.9), then the leaf's back and through it the sky.
    name, new_scene, render = backend
    soil_e, leaf_e, leaf_t = 0.9, 0.9, 0.3
    leaf = (13, [[leaf_e] * 2, [0.5] * 2, [leaf_t] * 2], [0, 1, KELVIN])
    scene = thermal_scene(new_scene, (0, [[soil_e] * 2], [0, 0, KELVIN]), leaf)
    with pytest.warns(RuntimeWarning) as caught:
        image = render(scene, 2, 4)
    assert [str(w.message) for w in caught] == [
        f"{RUN_NAMES[name]}: material 1, band 0: emissivity 0.9 + transmittance 0.3 is above 1, where its sides would "
        "reflect 1 - emissivity - transmittance (they reflect nothing), so the material gives out more light than a "
        "black body and the results do not conserve energy"]
    seen = leaf_e + leaf_t * (soil_e + (1 - soil_e) * (leaf_e + leaf_t))
    np.testing.assert_allclose(image, np.broadcast_to(seen * planck(WAVELENGTHS, KELVIN), image.shape), rtol=1e-5)


# What a thermal image cannot honour, each once per run: (id, soil, scene change, wavelengths,
# message after "<run>: ").
NO_TEMPERATURE = ("material 0 has no temperature, so its surfaces emit nothing in this thermal image, as at 0 K: "
                  "give a material its temperature in scalar_params[2] (for instance [0, 0, 295]), or a sunlit and a "
                  "shaded one in scalar_params[3] and [4], or set per-primitive temperatures")
EMISSIVITIES = ("the scene has per-primitive emissivities, which only the energy balance reads; a thermal image reads "
                "the materials' emissivities (docs/conventions.md)")
NANOMETRES = ("no thermal band emits anything at the scene's temperatures (300 K at most) at wavelengths from 10 nm: "
              "thermal wavelengths are in nanometres (10 um is 10000 nm)")
WARNINGS = [
    ("temperature in the wrong slot", (0, [[0.9, 0.6]], [KELVIN]), None, WAVELENGTHS, NO_TEMPERATURE),
    ("per-primitive emissivities", SOIL, lambda s: s.set_primitive_emissivities(np.full(2, 0.5, F32)), WAVELENGTHS,
     EMISSIVITIES),
    ("wavelengths in micrometres", SOIL, None, [10.0, 12.0], NANOMETRES),
]


@pytest.mark.parametrize("soil, change, wavelengths, message", [c[1:] for c in WARNINGS], ids=[c[0] for c in WARNINGS])
def test_what_a_thermal_image_cannot_honour_warns_once(backend, soil, change, wavelengths, message):
    name, new_scene, render = backend
    scene = thermal_scene(new_scene, soil, sky=False, wavelengths=wavelengths)
    if change:
        change(scene)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        image = render(scene, 1, 1)
    assert [str(w.message) for w in caught] == [f"{RUN_NAMES[name]}: {message}"]
    if message is NO_TEMPERATURE:
        assert np.all(image == 0.0)  # emitting as at 0 K


def test_a_scene_with_temperatures_from_every_source_warns_nothing(backend):
    _, new_scene, render = backend
    # Per-primitive temperatures stand in for the material's; a sunlit and shaded pair is one too.
    scene = thermal_scene(new_scene, (0, [[0.9, 0.6]], []), sky=False)
    scene.set_primitive_temperatures(np.full(2, KELVIN, F32))
    paired = thermal_scene(new_scene, (0, [[0.9, 0.6]], [0, 0, 0, 310.0, 290.0]), sky=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        render(scene, 1, 1)
        render(paired, 1, 1)


# ---------------------------------------------------------------------------------------------
# Temperatures no surface can have, refused by the run that reads them, naming the material

MATERIAL_RULE = "; a material's temperatures (scalar_params[2] to [4], K) must be finite and at least 0 K"
REFUSED_MATERIAL_TEMPERATURES = [
    ("infinite", [0, 0, np.inf], "scalar_params[2] of material 0 is inf" + MATERIAL_RULE),
    ("NaN sunlit", [0, 0, 0, np.nan, 290.0], "scalar_params[3] of material 0 is nan" + MATERIAL_RULE),
    ("negative", [0, 0, -5.0], "scalar_params[2] of material 0 is -5" + MATERIAL_RULE),
]


@pytest.mark.filterwarnings("ignore:.*has no temperature:RuntimeWarning")  # -5 K is none
@pytest.mark.parametrize("scalars, message", [c[1:] for c in REFUSED_MATERIAL_TEMPERATURES],
                         ids=[c[0] for c in REFUSED_MATERIAL_TEMPERATURES])
def test_a_material_temperature_that_is_no_temperature_is_refused_by_the_image(backend, scalars, message):
    _, new_scene, render = backend
    scene = thermal_scene(new_scene, (0, [[0.9, 0.6]], scalars), sky=False)
    with pytest.raises(ValueError) as error:
        render(scene, 1, 1)
    assert str(error.value) == message


def test_a_hot_surface_is_imaged_until_its_emission_would_leave_float32(backend):
    # At these temperatures Planck's law grows as T: 1e30 K emits 8.3e26 W m^-2 sr^-1 nm^-1 at
    # 10 um, which the image reads (as inf before: exp(x) - 1 of a tiny x was 0). 1e38 K would emit
    # 8.3e34, beyond the 2^-32 of float32's range that a run leaves for its sums: refused.
    _, new_scene, render = backend
    emissivity = np.array([0.9, 0.6])
    scene = thermal_scene(new_scene, (0, [emissivity], [0, 0, 1e30]), sky=False)
    image = render(scene, 1, 1)
    np.testing.assert_allclose(image, np.broadcast_to(emissivity * planck(WAVELENGTHS, 1e30), image.shape), rtol=1e-5)
    # 3e4 K: hc / (lambda k T) of 0.05 to 0.06, where the shader takes exp(x) - 1 from its series.
    scene.set_primitive_temperatures(np.full(2, 3e4, F32))
    image = render(scene, 1, 1)
    np.testing.assert_allclose(image, np.broadcast_to(emissivity * planck(WAVELENGTHS, 3e4), image.shape), rtol=1e-5)
    scene.set_primitive_temperatures(np.array([KELVIN, 1e38], F32))  # finite: taken
    with pytest.raises(ValueError) as error:
        render(scene, 1, 1)
    prefix = "temperatures[1]: a black body at 1e+38 K emits "
    text = str(error.value)
    assert text.startswith(prefix), text
    emitted, rest = text[len(prefix):].split(" ", 1)
    assert float(emitted) == pytest.approx(planck(WAVELENGTHS[0], 1e38), rel=1e-6)
    limit = str(F32(np.finfo(F32).max / 2.0**32))  # float32 text, as the message gives it
    assert rest == f"W m^-2 sr^-1 nm^-1 at 10000 nm, beyond the {limit} that a float32 image can sum"


# hc / (lambda k T) of each band: the series below 0.5 (its tail and just under the switch), just
# above the switch, where exp(x) - 1 of float loses its digits, and ordinary thermal bands.
PLANCK_X = [1e-8, 1e-3, 0.099, 0.102, 0.3, 0.49, 0.51, 1.0, 3.0, 6.0, 20.0]


def test_planck_radiance_holds_a_few_float_steps_from_small_to_large_x(backend):
    # One band per x at 1e4 K, emissivity 1, no sky: every pixel reads B(lambda, T). A few float
    # steps for the arithmetic, plus x of them, as rounding x by a step moves exp(x) by x steps.
    _, new_scene, render = backend
    kelvin = 1e4
    x = np.array(PLANCK_X)
    wavelengths = constants.h * constants.c / (constants.k * kelvin * x) * 1e9  # nm
    bands = len(x)
    scene = thermal_scene(new_scene, (0, [[1.0] * bands], [0, 0, kelvin]), sky=False, wavelengths=list(wavelengths))
    image = render(scene, 1, 1).reshape(-1, bands)
    expected = planck(F32(wavelengths), kelvin)  # at the wavelengths the scene holds
    steps = (4.0 + 2.0 * x) * np.finfo(F32).eps
    deviation = np.abs(image / expected - 1.0)
    assert np.all(deviation <= steps), dict(zip(PLANCK_X, deviation.max(axis=0) / np.finfo(F32).eps))


def test_refused_values_and_dropped_emissivities_leave_the_isothermal_scene_reading_the_black_body(backend):
    _, new_scene, render = backend
    scene = thermal_scene(new_scene, SOIL)
    scene.set_primitive_temperatures(np.full(2, KELVIN, F32))
    with pytest.raises(ValueError):
        scene.set_primitive_temperatures(np.array([KELVIN, np.nan], F32))
    with pytest.raises(ValueError):
        scene.set_primitive_emissivities(np.array([0.5, np.nan], F32))
    # Emissivities set, then dropped by an empty array: no warning of them any more.
    scene.set_primitive_emissivities(np.full(2, 0.5, F32))
    scene.set_primitive_emissivities(np.zeros(0, F32))
    assert scene.get_primitive_emissivities().shape == (0,)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image = render(scene, 2, 2)
    assert_reads(image, planck(WAVELENGTHS, KELVIN))


# A two-sided leaf in thermal mode reads row 0 as its emissivity and row 2 as its transmittance;
# its back reflectance (row 1) is never read: (id, row 1, row 2, whether e + T passes 1).
LEAF_ROWS = [
    ("back reflectance above 1, e + T below 1", 1.5, 0.05, False),
    ("back reflectance 0, e + T above 1", 0.0, 0.3, True),
]


@pytest.mark.parametrize("back, transmittance, warns", [c[1:] for c in LEAF_ROWS], ids=[c[0] for c in LEAF_ROWS])
def test_the_leaf_warning_reads_emissivity_and_transmittance(backend, back, transmittance, warns):
    name, new_scene, render = backend
    leaf = (13, [[0.9] * 2, [back] * 2, [transmittance] * 2], [0, 1, KELVIN])
    scene = thermal_scene(new_scene, SOIL, leaf, sky=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        render(scene, 1, 1)
    assert [str(w.message) for w in caught] == ([
        f"{RUN_NAMES[name]}: material 1, band 0: emissivity 0.9 + transmittance {transmittance} is above 1, where its "
        "sides would reflect 1 - emissivity - transmittance (they reflect nothing), so the material gives out more "
        "light than a black body and the results do not conserve energy"] if warns else [])


def test_a_nan_back_reflectance_is_read_only_by_optical_images(backend):
    """A thermal image never reads a leaf's row 1: a NaN there changes nothing in it. An optical image
    reads it for the leaf's back face, and refuses it."""
    name, new_scene, render = backend
    images = []
    for back in (0.4, float("nan")):
        leaf = (13, [[0.6] * 2, [back] * 2, [0.2] * 2], [0, 1, KELVIN])
        scene = thermal_scene(new_scene, SOIL, leaf)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            images.append(render(scene, 2, 4))
    assert np.all(np.isfinite(images[1]))
    np.testing.assert_array_equal(images[1], images[0])
    scene.set_thermal_mode(False, [])
    scene.build()
    offset = 3 * len(WAVELENGTHS)  # after the sun, the sky and the soil's row
    with pytest.raises(ValueError, match=re.escape(f"material 1 reads spectral_params[{offset + 2}] = nan (its rows "
                                                   f"start at offset {offset}); every spectral value a simulation "
                                                   "reads must be finite")):
        render(scene, 1, 1)


@pytest.mark.parametrize("wavelengths", [[10000.0, 8000.0, 9000.0], [10000.0]], ids=["one more", "one fewer"])
def test_a_thermal_image_takes_one_wavelength_per_band(backend, wavelengths):
    _, new_scene, render = backend
    scene = thermal_scene(new_scene, SOIL)
    scene.set_thermal_mode(True, wavelengths)
    scene.build()
    with pytest.raises(ValueError, match="^" + re.escape(
            f"thermal mode requires one wavelength per band: set_thermal_mode gave {len(wavelengths)} "
            "wavelengths for the scene's 2 bands") + "$"):
        render(scene, 1, 1)


# An RPV surface emits 1 - A_b(mu) of the black body in each band b, A_b its own band's directional
# albedo toward the view; rows that differ by band, seen at two view angles.
RPV_BY_BAND = (1, [[0.1, 0.4], [0.8, 1.0], [-0.2, 0.1], [0.5, 0.9]], [0, 0, KELVIN])


@pytest.mark.parametrize("tilt", [0, 50])
def test_rpv_emission_in_each_band_is_one_minus_its_own_albedo(backend, tilt):
    from test_rpv_lobes import weight_moment
    _, new_scene, render = backend
    mu = math.cos(math.radians(tilt))
    rows = np.array(RPV_BY_BAND[1])
    emissivity = np.array([1 - weight_moment(rows[:, b], mu) for b in range(len(WAVELENGTHS))])
    assert abs(emissivity[1] - emissivity[0]) > 0.1  # band 0's albedo in both bands would not pass
    scene = thermal_scene(new_scene, RPV_BY_BAND, sky=False, matrix=looking_down_at(tilt))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image = render(scene, 1, 1)
    # The albedo table's quadrature and its interpolation between cosines (2.4e-4 at 50 degrees).
    np.testing.assert_allclose(image / planck(WAVELENGTHS, KELVIN), np.broadcast_to(emissivity, image.shape),
                               rtol=0, atol=5e-4)
