"""Microwave soil and trunk evaluators: argument checks, closed forms, an independent
double-precision model of the soil permittivities, and NaN propagation."""
import re

import numpy as np
import pytest

F32 = np.float32


def soil(sand=0.3, clay=0.2, mv=0.25, h=0.1, n_v=1.0, n_h=2.0, q=0.1, t_surface=295.0, t_deep=290.0,
         model=1.0, rms=0.01):
    return np.array([sand, clay, mv, h, n_v, n_h, q, t_surface, t_deep, model, rms, 0.0], F32)


def trunk(radius=0.15, length=8.0, moisture=0.6, temperature=293.0, axis=(0.0, 0.0, 1.0)):
    return np.array([radius, length, moisture, temperature, *axis], F32)


def unit_rows(*rows):
    rows = np.asarray(rows, np.float64)
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(F32)


def nadir_reflectivity(eps):
    root = np.sqrt(complex(eps))
    return abs((1 - root) / (1 + root)) ** 2


# ---------------------------------------------------------------------------- bindings

COSINES = np.array([1.0, 0.5], F32)
DIRS = unit_rows((0.3, 0.2, -0.9), (0.1, -0.4, -0.8))
NORMALS = np.array([[0, 0, 1], [0, 0, 1]], F32)
SOIL_MSG = "soil parameters must be a 1D array with 12 values"
TRUNK_MSG = "trunk parameters must be a 1D array with 7 values"
COS_MSG = "cosines must be a 1D array"
DIR_MSG = "direction and normal arrays must all have shape (N, 3)"


def call(dorv, name, **overrides):
    base = {
        "_evaluate_microwave_soil": dict(parameters=soil(), cosines=COSINES),
        "_evaluate_microwave_soil_reflectivity": dict(parameters=soil(), cosines=COSINES),
        "_evaluate_microwave_trunk": dict(parameters=trunk(), cosines=COSINES),
        "_evaluate_microwave_trunk_ground": dict(soil_parameters=soil(), trunk_parameters=trunk(),
                                                 directions_to_trunk=DIRS, directions_to_ground=DIRS[:, [0, 1, 2]],
                                                 ground_normals=NORMALS),
    }[name]
    return getattr(dorv, name)(**{"frequency": 1.4e9, **base, **overrides})


SOIL_FUNCS = ["_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity"]


@pytest.mark.parametrize("name, overrides, message", [
    *[(f, dict(parameters=soil()[:11]), SOIL_MSG) for f in SOIL_FUNCS],
    *[(f, dict(parameters=soil()[None, :]), SOIL_MSG) for f in SOIL_FUNCS],
    *[(f, dict(cosines=COSINES[:, None]), COS_MSG) for f in SOIL_FUNCS],
    *[(f, dict(parameters=soil()[:3], cosines=COSINES[:, None]), SOIL_MSG) for f in SOIL_FUNCS],
    ("_evaluate_microwave_trunk", dict(parameters=trunk()[:6]), TRUNK_MSG),
    ("_evaluate_microwave_trunk", dict(parameters=trunk()[None, :]), TRUNK_MSG),
    ("_evaluate_microwave_trunk", dict(cosines=np.zeros((2, 2), F32)), COS_MSG),
    ("_evaluate_microwave_trunk_ground", dict(soil_parameters=soil()[:11]), SOIL_MSG),
    ("_evaluate_microwave_trunk_ground", dict(soil_parameters=soil()[:11], trunk_parameters=trunk()[:6]), SOIL_MSG),
    ("_evaluate_microwave_trunk_ground", dict(trunk_parameters=trunk()[:6]), TRUNK_MSG),
    ("_evaluate_microwave_trunk_ground", dict(trunk_parameters=trunk()[:6], ground_normals=NORMALS[:1]), TRUNK_MSG),
    ("_evaluate_microwave_trunk_ground", dict(ground_normals=NORMALS[:1]), DIR_MSG),
    ("_evaluate_microwave_trunk_ground", dict(directions_to_trunk=np.zeros((2, 4), F32)), DIR_MSG),
    ("_evaluate_microwave_trunk_ground", dict(directions_to_ground=np.zeros(6, F32)), DIR_MSG),
    ("_evaluate_microwave_trunk_ground", dict(directions_to_trunk=np.zeros(6, F32)), DIR_MSG),
    ("_evaluate_microwave_trunk_ground", dict(ground_normals=np.zeros((2, 3, 1), F32)), DIR_MSG),
    # A frequency with no wavelength: NaN soils, and trunks plausible but meaningless.
    *[(f, dict(frequency=frequency), f"frequency must be a positive finite number of Hz, got {shown}")
      for f in [*SOIL_FUNCS, "_evaluate_microwave_trunk", "_evaluate_microwave_trunk_ground"]
      for frequency, shown in [(0.0, "0"), (-1e9, "-1e+09"), (np.nan, "nan"), (np.inf, "inf")]],
])
def test_argument_checks(dorv, name, overrides, message):
    with pytest.raises(ValueError) as error:
        call(dorv, name, **overrides)
    assert str(error.value) == message


@pytest.mark.parametrize("name, overrides, shape", [
    ("_evaluate_microwave_soil", dict(cosines=np.zeros(0, F32)), (0, 4)),
    ("_evaluate_microwave_soil", dict(cosines=np.zeros(0, F32), active=True), (0, 4)),
    ("_evaluate_microwave_soil_reflectivity", dict(cosines=[]), (0, 2)),
    ("_evaluate_microwave_trunk", dict(cosines=np.zeros(0, F32)), (0, 4)),
    ("_evaluate_microwave_trunk_ground", dict(directions_to_trunk=np.zeros((0, 3), F32),
                                              directions_to_ground=np.zeros((0, 3), F32),
                                              ground_normals=np.zeros((0, 3), F32)), (0, 2)),
    ("_evaluate_microwave_soil", {}, (2, 4)),
    ("_evaluate_microwave_soil_reflectivity", {}, (2, 2)),
    ("_evaluate_microwave_trunk", {}, (2, 4)),
    ("_evaluate_microwave_trunk_ground", {}, (2, 2)),
])
def test_result_shapes(dorv, name, overrides, shape):
    result = call(dorv, name, **overrides)
    assert result.dtype == np.float32 and result.shape == shape and result.flags.c_contiguous


def test_conversions_and_defaults(dorv):
    reference = dorv._evaluate_microwave_soil(1400000000.0, soil(), COSINES, False)
    # int frequency, float64 and longer parameter vectors, list cosines, the default flag.
    same = dorv._evaluate_microwave_soil(1400000000, np.append(soil(), 7.0).astype(np.float64), [1.0, 0.5])
    np.testing.assert_array_equal(same, reference)
    hallikainen = soil(model=2.0)
    np.testing.assert_array_equal(dorv._evaluate_microwave_soil_reflectivity(1.4e9, hallikainen, COSINES),
                                  dorv._evaluate_microwave_soil_reflectivity(1.4e9, hallikainen, COSINES, False))
    integer_trunk = np.array([1, 10, 0, 300, 0, 0, 1], np.int64)
    np.testing.assert_array_equal(dorv._evaluate_microwave_trunk(1.4e9, integer_trunk, COSINES),
                                  dorv._evaluate_microwave_trunk(1.4e9, integer_trunk.astype(F32), COSINES))


# ---------------------------------------------------------------------------- closed forms

def test_dry_wood_is_real_1_5_with_nadir_fresnel_and_brewster(dorv):
    temperature = 300.0
    cos_brewster = 1.0 / np.sqrt(2.5)  # tan(theta_B) = sqrt(1.5)
    rows = dorv._evaluate_microwave_trunk(5.4e9, trunk(moisture=0.0, temperature=temperature),
                                          np.array([1.0, cos_brewster, cos_brewster + 0.05], F32))
    gamma = nadir_reflectivity(1.5)
    np.testing.assert_allclose(rows[0], [(1 - gamma) * temperature, (1 - gamma) * temperature, gamma, gamma],
                               rtol=2e-6)
    assert rows[1, 3] < 1e-9 < rows[2, 3]
    assert rows[1, 2] > 0.03


# Hallikainen rows at sand = clay = mv = 0: every loss at and above 5 GHz comes out negative
# and is floored at 0, so the permittivity is the real constant term a0 of the row.
@pytest.mark.parametrize("ghz, eps", [
    (5.0, (2.927 + 1.993) / 2), (6.0, 1.993), (8.0, 1.997), (17.0, (2.237 + 1.912) / 2), (18.0, 1.912),
    (20.0, 1.912),
])
def test_hallikainen_dry_rows_give_real_permittivity(dorv, ghz, eps):
    parameters = soil(sand=0.0, clay=0.0, mv=0.0, model=2.0)
    rows = dorv._evaluate_microwave_soil_reflectivity(ghz * 1e9, parameters, [1.0], allow_hallikainen=True)
    np.testing.assert_allclose(rows[0], [nadir_reflectivity(eps)] * 2, rtol=2e-6)


# a0 a1 a2 b0 b1 b2 c0 c1 c2 of the 1.4 and 4 GHz nodes (real, imaginary).
NODE_1_4 = ([2.862, -0.012, 0.001, 3.803, 0.462, -0.341, 119.006, -0.5, 0.633],
            [0.356, -0.003, -0.008, 5.507, 0.044, -0.002, 17.753, -0.313, 0.206])
NODE_4 = ([2.927, -0.012, -0.001, 5.505, 0.371, 0.062, 114.826, -0.389, -0.547],
          [0.004, 0.001, 0.002, 0.951, 0.005, -0.01, 16.759, 0.192, 0.29])


def hallikainen_polynomial(k, sand, clay, mv):
    s, c = 100 * sand, 100 * clay
    return (k[0] + k[1] * s + k[2] * c) + (k[3] + k[4] * s + k[5] * c) * mv + (k[6] + k[7] * s + k[8] * c) * mv ** 2


@pytest.mark.parametrize("ghz, weight_4", [(1.4, 0.0), (4.0, 1.0), (2.7, 0.5), (1.0, -0.4 / 2.6)])
def test_hallikainen_interpolation_and_extrapolation(dorv, ghz, weight_4):
    sand, clay, mv = 0.4, 0.25, 0.2
    coefficients = [(1 - weight_4) * np.array(a) + weight_4 * np.array(b) for a, b in zip(NODE_1_4, NODE_4)]
    eps = complex(hallikainen_polynomial(coefficients[0], sand, clay, mv),
                  max(0.0, hallikainen_polynomial(coefficients[1], sand, clay, mv)))
    rows = dorv._evaluate_microwave_soil_reflectivity(ghz * 1e9, soil(sand=sand, clay=clay, mv=mv, model=2.0), [1.0],
                                                      allow_hallikainen=True)
    np.testing.assert_allclose(rows[0], [nadir_reflectivity(eps)] * 2, rtol=1e-5)


@pytest.mark.parametrize("clay", [0.0, 0.3, 0.7])
def test_clay_mixing_dry_soil(dorv, clay):
    n = 1.634 - 0.539 * clay + 0.2748 * clay ** 2
    kappa = 0.03952 - 0.04038 * clay
    eps = complex(n * n - kappa * kappa, 2 * n * kappa)
    rows = dorv._evaluate_microwave_soil_reflectivity(1.4e9, soil(clay=clay, mv=0.0, model=0.0), [1.0])
    np.testing.assert_allclose(rows[0], [nadir_reflectivity(eps)] * 2, rtol=2e-6)


def test_clay_mixing_branches_meet_at_bound_water_limit(dorv):
    clay = 0.3
    mv_t = F32(0.02863) + F32(0.30673) * F32(clay)
    below, above = (dorv._evaluate_microwave_soil_reflectivity(5e9, soil(clay=clay, mv=mv, model=0.0), [1.0, 0.4])
                    for mv in (mv_t, np.nextafter(mv_t, F32(1))))
    np.testing.assert_allclose(below, above, rtol=1e-5)


def test_active_nadir_and_cross_polarisation(dorv):
    rows = dorv._evaluate_microwave_soil(5.4e9, soil(), np.array([1.0, 0.7], F32), active=True)
    # At nadir the co-polarised ratio sqrt(p) is clamped to 0.99.
    np.testing.assert_allclose(rows[0, 0], F32(0.9801) * rows[0, 3], rtol=1e-6)
    np.testing.assert_array_equal(rows[:, 1], rows[:, 2])
    assert np.all(rows > 0)


@pytest.mark.parametrize("mv, expected", [(0.0, 280.0), (0.3, 300.0), (0.45, 300.0)])
def test_effective_temperature(dorv, mv, expected):
    rows = dorv._evaluate_microwave_soil(1.4e9, soil(mv=mv, t_surface=300.0, t_deep=280.0, model=0.0),
                                         np.array([0.9, 0.3], F32))
    np.testing.assert_allclose(rows[:, 0] / (1 - rows[:, 2]), expected, rtol=1e-5)
    np.testing.assert_allclose(rows[:, 1] / (1 - rows[:, 3]), expected, rtol=1e-5)


def test_cosine_floor_and_magnitude(dorv):
    cosines = np.array([0.0, 0.001, -0.5, 0.5], F32)
    for result in (dorv._evaluate_microwave_soil(1.4e9, soil(), cosines),
                   dorv._evaluate_microwave_soil(1.4e9, soil(), cosines, active=True),
                   dorv._evaluate_microwave_soil_reflectivity(1.4e9, soil(), cosines),
                   dorv._evaluate_microwave_trunk(1.4e9, trunk(), cosines)):
        np.testing.assert_array_equal(result[0], result[1])
        np.testing.assert_array_equal(result[2], result[3])


# ---------------------------------------------------------------------------- model selection

def reflectivities(dorv, model, allow=False, freq=5.4e9):
    return dorv._evaluate_microwave_soil_reflectivity(freq, soil(model=model), COSINES, allow_hallikainen=allow)


def test_model_id_truncation(dorv):
    np.testing.assert_array_equal(reflectivities(dorv, 2.9, True), reflectivities(dorv, 2.0, True))
    np.testing.assert_array_equal(reflectivities(dorv, -0.5), reflectivities(dorv, 0.0))
    assert not np.array_equal(reflectivities(dorv, 2.0, True), reflectivities(dorv, 1.0, True))
    assert not np.array_equal(reflectivities(dorv, 0.0), reflectivities(dorv, 1.0))
    # Ids other than 0 and an admitted 2, up to the ends of the int range, select the
    # semi-empirical model.
    for model in (2.0, 3.0, -7.0, 2147483520.0, -2147483648.0):
        np.testing.assert_array_equal(reflectivities(dorv, model), reflectivities(dorv, 1.0))


def test_passive_soil_never_uses_hallikainen_active_does(dorv):
    def rows(model, active):
        return dorv._evaluate_microwave_soil(5.4e9, soil(model=model), COSINES, active=active)
    np.testing.assert_array_equal(rows(2.0, False), rows(1.0, False))
    assert not np.array_equal(rows(2.0, True), rows(1.0, True))


# Not an int: non-finite or outside the int range (2^31 is the first float beyond it). Such an id
# selects no model, and every evaluator refuses it as the OptiX runs do.
@pytest.mark.parametrize("model, shown", [
    (np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf"), (2147483648.0, "2.1474836e+09"), (3e9, "3e+09"),
    (1e10, "1e+10"), (-2147483904.0, "-2.147484e+09"), (-3e38, "-3e+38")])
def test_invalid_model_id_is_refused(dorv, model, shown):
    for name in SOIL_TAKERS:
        with pytest.raises(ValueError) as error:
            call(dorv, name, **soil_argument(name, soil(model=model)))
        assert str(error.value) == ("soil parameters: the soil dielectric model id (parameter 9) must be a finite "
                                    "number within the int range, got " + shown)


# ---------------------------------------------------------------------------- physical ranges

SOIL_TAKERS = [*SOIL_FUNCS, "_evaluate_microwave_trunk_ground"]
COSINE_TAKERS = [*SOIL_FUNCS, "_evaluate_microwave_trunk"]


def soil_argument(name, parameters):
    return {"soil_parameters" if name == "_evaluate_microwave_trunk_ground" else "parameters": parameters}


FRACTION = "must lie in [0, 1], got "
KELVIN = "must be a finite number of kelvin above 0, got "
SOIL_RANGES = [
    # A moisture of 25 gave 5 K, and a surface at -290 K gave -212 K.
    (dict(sand=1.5), "the sand fraction (parameter 0) " + FRACTION + "1.5"),
    (dict(sand=-0.1), "the sand fraction (parameter 0) " + FRACTION + "-0.1"),
    (dict(sand=np.nan), "the sand fraction (parameter 0) " + FRACTION + "nan"),
    (dict(clay=2.0), "the clay fraction (parameter 1) " + FRACTION + "2"),
    (dict(clay=-np.inf), "the clay fraction (parameter 1) " + FRACTION + "-inf"),
    (dict(mv=25.0), "the volumetric moisture (parameter 2) " + FRACTION + "25"),
    (dict(mv=-1e-30), "the volumetric moisture (parameter 2) " + FRACTION + "-1e-30"),
    (dict(mv=np.nan), "the volumetric moisture (parameter 2) " + FRACTION + "nan"),
    (dict(t_surface=-290.0), "the soil surface temperature (parameter 7) " + KELVIN + "-290"),
    (dict(t_surface=np.inf), "the soil surface temperature (parameter 7) " + KELVIN + "inf"),
    (dict(t_deep=0.0), "the deep soil temperature (parameter 8) " + KELVIN + "0"),
    (dict(t_deep=np.nan), "the deep soil temperature (parameter 8) " + KELVIN + "nan"),
    # The rough-surface slots: finite, and a roughness h at least 0 (a NaN gave NaN rows; a
    # negative h amplifies the reflectivity, to infinity at a steep exponent).
    (dict(h=np.nan), "the roughness h (parameter 3) must be finite and at least 0, got nan"),
    (dict(h=-0.5), "the roughness h (parameter 3) must be finite and at least 0, got -0.5"),
    (dict(n_v=np.nan), "the angular exponent n_V (parameter 4) must be finite, got nan"),
    (dict(n_h=-np.inf), "the angular exponent n_H (parameter 5) must be finite, got -inf"),
    (dict(q=np.nan), "the polarisation mixing Q (parameter 6) must be finite, got nan"),
    (dict(rms=np.inf), "the RMS surface height (parameter 10) must be finite, got inf"),
    # Checked in slot order: the first slot out of range is the one named.
    (dict(mv=3.0, t_surface=0.0), "the volumetric moisture (parameter 2) " + FRACTION + "3"),
]
COSINE_RANGES = [
    ([0.5, 1.5], "cosines[1] must be finite and lie in [-1, 1], got 1.5"),
    ([-1.0001, 0.5], "cosines[0] must be finite and lie in [-1, 1], got -1.0001"),
    ([0.2, 0.3, np.nan], "cosines[2] must be finite and lie in [-1, 1], got nan"),
    ([np.inf], "cosines[0] must be finite and lie in [-1, 1], got inf"),
]


@pytest.mark.parametrize("name, overrides, message", [
    *[(f, soil_argument(f, soil(**bad)), "soil parameters: " + text) for f in SOIL_TAKERS for bad, text in SOIL_RANGES],
    *[(f, dict(cosines=np.array(bad, F32)), text) for f in COSINE_TAKERS for bad, text in COSINE_RANGES],
    # The frequency, then the soil vector, then the cosines.
    ("_evaluate_microwave_soil", dict(frequency=0.0, parameters=soil(mv=2.0)),
     "frequency must be a positive finite number of Hz, got 0"),
    ("_evaluate_microwave_soil", dict(parameters=soil(mv=2.0), cosines=np.array([2.0], F32)),
     "soil parameters: the volumetric moisture (parameter 2) " + FRACTION + "2"),
])
def test_values_outside_their_physical_range_are_refused(dorv, name, overrides, message):
    with pytest.raises(ValueError) as error:
        call(dorv, name, **overrides)
    assert str(error.value) == message


def test_range_bounds_are_accepted_with_their_closed_forms(dorv):
    # Dry semi-empirical soil at nadir (and at cosine -1, read by magnitude): eps is the dry limit
    # 1.833173^(1/0.65), real, so Gamma = ((1 - sqrt(eps)) / (1 + sqrt(eps)))^2 for both
    # polarisations; a smooth soil (h = 0, Q = 0) keeps it, and at mv = 0 it emits at the deep
    # temperature.
    root = np.sqrt(1.833173 ** (1 / 0.65))
    gamma = ((1 - root) / (1 + root)) ** 2
    ends = np.array([1.0, -1.0], F32)
    for sand, clay in [(0.0, 0.0), (0.0, 1.0)]:
        dry = soil(sand=sand, clay=clay, mv=0.0, h=0.0, q=0.0, t_surface=300.0, t_deep=280.0, model=1.0)
        np.testing.assert_allclose(dorv._evaluate_microwave_soil_reflectivity(1.4e9, dry, ends), gamma, rtol=1e-5)
        np.testing.assert_allclose(dorv._evaluate_microwave_soil(1.4e9, dry, ends),
                                   [[(1 - gamma) * 280.0, (1 - gamma) * 280.0, gamma, gamma]] * 2, rtol=1e-5)
    # Saturated clay-mixing soil (which reads no sand, so sand 1 is only accepted): the
    # double-precision model at mv = 1, emitting at the surface temperature (mv >= 0.3).
    wet = soil(sand=1.0, clay=0.0, mv=1.0, h=0.0, q=0.0, t_surface=300.0, t_deep=280.0, model=0.0)
    expected = fresnel(1.0, clay_mixing(F32(1.4e9), 0.0, 1.0))
    np.testing.assert_allclose(dorv._evaluate_microwave_soil_reflectivity(1.4e9, wet, ends), [expected] * 2, rtol=1e-4)
    rows = dorv._evaluate_microwave_soil(1.4e9, wet, ends)
    np.testing.assert_allclose(rows[:, :2], (1 - rows[:, 2:]) * 300.0, rtol=1e-6)
    assert np.all(np.isfinite(dorv._evaluate_microwave_soil(1.4e9, wet, ends, active=True)))


# ---------------------------------------------------------------------------- independent soil models

def semi_empirical(frequency, sand, clay, mv, temperature):
    t = temperature - 273.15
    a = 1 + 1.613e-5 * t * 0.65 - 0.0023764 + 1.35622495e-5 - 1.16221294e-7
    b = 1 + 2.282e-5 * t * 0.65 - 0.00049646996 - 3.2785997e-6 + 3.034606e-9
    delta = (87.134 - 0.1949 * t - 0.01276 * t ** 2 + 2.491e-4 * t ** 3) * a - 4.9
    x = (1.1109e-10 - 3.824e-12 * t + 6.938e-14 * t ** 2 - 5.096e-16 * t ** 3) * b * frequency
    sigma = max(0.0, 0.83692 - 2.256 * sand + 1.594 * clay)  # a conductivity is never negative
    water = complex(4.9 + delta / (1 + x * x),
                    x * delta / (1 + x * x) + sigma * 1.38 / (8.854e-12 * 2 * np.pi * frequency * 2.66 * mv))
    beta_r = 1.275 - 0.519 * sand - 0.152 * clay
    beta_i = 1.338 - 0.603 * sand - 0.166 * clay
    alpha = 0.65
    with np.errstate(invalid="ignore"):
        real = np.power(mv ** beta_r * (water.real ** alpha - 1) + 1.833173 - mv, 1 / alpha)
        loss = np.power(mv ** beta_i * np.power(water.imag, alpha), 1 / alpha)
    return complex(real, loss)


def clay_mixing(frequency, clay, mv):
    omega = 2 * np.pi * frequency
    n_d = 1.634 - 0.539 * clay + 0.2748 * clay ** 2
    k_d = 0.03952 - 0.04038 * clay
    mv_t = 0.02863 + 0.30673 * clay
    delta_b = 79.8 - 85.4 * clay + 32.7 * clay ** 2 - 4.9
    x_b = (1.062e-11 + 3.45e-12 * clay) * omega
    bound = complex(4.9 + delta_b / (1 + x_b ** 2),
                    x_b * delta_b / (1 + x_b ** 2) + (0.3112 + 0.467 * clay) / (8.854e-12 * omega))
    x_u = 8.837e-12 * omega
    free = complex(4.9 + 95.1 / (1 + x_u ** 2), 95.1 * x_u / (1 + x_u ** 2))
    n_b, k_b = np.sqrt(bound).real, np.sqrt(bound).imag
    n_u, k_u = np.sqrt(free).real, np.sqrt(free).imag
    if mv <= mv_t:
        n, k = n_d + (n_b - 1) * mv, k_d + k_b * mv
    else:
        n = n_d + (n_b - 1) * mv_t + (n_u - 1) * (mv - mv_t)
        k = k_d + k_b * mv_t + k_u * (mv - mv_t)
    return complex(n * n - k * k, 2 * n * k)


def fresnel(cosine, eps):
    c = max(abs(cosine), 0.001)
    w = np.sqrt(eps - (1 - c * c))
    return abs((c - w) / (c + w)) ** 2, abs((eps * c - w) / (eps * c + w)) ** 2


SOIL_GRID = [(s, c, mv) for s in (0.05, 0.4, 0.8) for c in (0.05, 0.3, 0.6) if s + c <= 1
             for mv in (0.02, 0.1, 0.25, 0.45)]
GRID_FREQUENCIES = [0.5e9, 1.4e9, 5.4e9, 9.6e9, 18e9]
GRID_COSINES = np.array([1.0, 0.85, 0.5, 0.2, 0.01], F32)


@pytest.mark.parametrize("model", [0.0, 1.0])
def test_permittivity_models_match_double_precision(dorv, model):
    compared = 0
    for sand, clay, mv in SOIL_GRID:
        for temperature in (275.0, 300.0):
            parameters = soil(sand=sand, clay=clay, mv=mv, t_surface=temperature, model=model)
            for frequency in GRID_FREQUENCIES:
                rows = dorv._evaluate_microwave_soil_reflectivity(frequency, parameters, GRID_COSINES)
                p = parameters.astype(np.float64)
                eps = (clay_mixing(F32(frequency), p[1], p[2]) if model == 0.0
                       else semi_empirical(F32(frequency), p[0], p[1], p[2], p[7]))
                expected = np.array([fresnel(float(c), eps) for c in GRID_COSINES])
                # Reflectivities near the Brewster minimum are limited by float cancellation.
                np.testing.assert_allclose(rows, expected, rtol=1e-4, atol=1e-6,
                                           err_msg=str((sand, clay, mv, temperature, frequency)))
                compared += 1
    assert compared == len(SOIL_GRID) * 2 * len(GRID_FREQUENCIES)


def rough_soil_rows(frequency, parameters, cosines):
    """Passive and active rows of the rough-soil evaluator over the clay-mixing permittivity."""
    sand, clay, mv, h, n_v, n_h, q, t_surface, t_deep, _, s = parameters.astype(np.float64)[:11]
    t_eff = t_deep + (t_surface - t_deep) * min(min(mv / 0.3, 10) ** 0.3, 1)
    eps = clay_mixing(frequency, clay, mv)
    nadir = fresnel(1.0, eps)
    gamma0 = max(sum(nadir) / 2, 0.001)
    ks = np.clip(2 * np.pi * frequency / 2.998e8 * s, 0.1, 6)
    passive, active = [], []
    for cosine in cosines:
        x = max(abs(cosine), 0.001)
        gamma_h, gamma_v = fresnel(x, eps)
        c = max(x, 0.01)
        r_h = np.clip(((1 - q) * gamma_h + q * gamma_v) * np.exp(-h * c ** n_h), 0, 1)
        r_v = np.clip(((1 - q) * gamma_v + q * gamma_h) * np.exp(-h * c ** n_v), 0, 1)
        passive.append([(1 - r_h) * t_eff, (1 - r_v) * t_eff, r_h, r_v])
        sqrt_p = np.clip(1 - (2 * np.arccos(x) / np.pi) ** (1 / (3 * gamma0)) * np.exp(-ks), 0.05, 0.99)
        q_ratio = np.clip(0.23 * np.sqrt(gamma0) * (1 - np.exp(-ks)), 0, 0.5)
        g = 0.7 * (1 - np.exp(-0.65 * ks ** 1.8))
        vv = max(x ** 4 * g * (gamma_h + gamma_v) / sqrt_p, 0)
        active.append([sqrt_p ** 2 * vv, q_ratio * vv, q_ratio * vv, vv])
    return np.array(passive), np.array(active)


@pytest.mark.parametrize("frequency, parameters", [
    (1.4e9, soil(clay=0.2, mv=0.25, h=0.3, n_v=0.5, n_h=2.0, q=0.15, rms=0.01, model=0.0)),
    (5.4e9, soil(clay=0.45, mv=0.08, h=0.6, n_v=1.5, n_h=1.0, q=0.3, rms=0.004, t_deep=285.0, model=0.0)),
])
def test_rough_soil_rows_match_double_precision(dorv, frequency, parameters):
    cosines = np.array([1.0, 0.9, 0.6, 0.3, 0.05, 0.004], F32)
    passive, active = rough_soil_rows(F32(frequency), parameters, cosines.astype(np.float64))
    # As for the permittivities, the float Fresnel terms limit the agreement to about 1e-5.
    np.testing.assert_allclose(dorv._evaluate_microwave_soil(frequency, parameters, cosines), passive, rtol=1e-4)
    np.testing.assert_allclose(dorv._evaluate_microwave_soil(frequency, parameters, cosines, active=True), active,
                               rtol=1e-4)


def test_sandy_semi_empirical_soil_holds_its_conductivity_at_zero(dorv):
    # Sandy dry soil at L band: the fitted conductivity 0.83692 - 2.256 * 0.9 + 1.594 * 0.02 is
    # negative, which once made the free-water loss negative and every row NaN.
    parameters = soil(sand=0.9, clay=0.02, mv=0.05, model=1.0)
    eps = semi_empirical(F32(1.4e9), *parameters.astype(np.float64)[:3], 295.0)
    assert eps.imag > 0
    np.testing.assert_allclose(dorv._evaluate_microwave_soil_reflectivity(1.4e9, parameters, GRID_COSINES),
                               [fresnel(float(c), eps) for c in GRID_COSINES], rtol=1e-4, atol=1e-6)
    for active in (False, True):
        assert np.all(np.isfinite(dorv._evaluate_microwave_soil(1.4e9, parameters, GRID_COSINES, active=active)))


def test_semi_empirical_dry_soil_takes_the_dry_limit(dorv):
    # At mv = 0, eps = 1.833173^(1/0.65) + 0i, whatever the frequency and texture (sandy soil,
    # whose conductivity is held at 0, included), and the rows at a trace of moisture approach it.
    # (Negative moisture is refused: see the range checks.)
    dry = complex(1.833173 ** (1 / 0.65), 0.0)
    for frequency, sand, clay in [(1.4e9, 0.3, 0.2), (5.4e9, 0.05, 0.6), (9.6e9, 0.0, 0.0), (0.5e9, 0.35, 0.0),
                                  (1.4e9, 0.9, 0.02), (0.3e9, 1.0, 0.0)]:
        rows = dorv._evaluate_microwave_soil_reflectivity(frequency, soil(sand, clay, mv=0.0, model=1.0), GRID_COSINES)
        np.testing.assert_allclose(rows, [fresnel(float(c), dry) for c in GRID_COSINES], rtol=1e-5, atol=1e-7)
        moist = dorv._evaluate_microwave_soil_reflectivity(frequency, soil(sand, clay, mv=1e-7, model=1.0),
                                                           GRID_COSINES)
        np.testing.assert_allclose(moist, rows, rtol=1e-3)
        for active in (False, True):
            assert np.all(np.isfinite(dorv._evaluate_microwave_soil(frequency, soil(sand, clay, mv=0.0, model=1.0),
                                                                    GRID_COSINES, active=active)))


# ---------------------------------------------------------------------------- trunk-ground

def bounce_geometry(tilt=0.0):
    """Radar looking down at 40 degrees; the wave meets the trunk, then heads for the ground."""
    to_trunk = unit_rows((0.0, np.sin(0.7), -np.cos(0.7)), (0.3, np.sin(0.9), -np.cos(0.9)))
    to_ground = unit_rows((0.0, np.sin(0.7), -np.cos(0.7)), (-0.2, -np.sin(1.1), -np.cos(1.1)))
    normals = unit_rows((0, 0, 1), (0.05, -0.1, 1))
    return to_trunk, to_ground, normals, (np.sin(tilt), 0.0, np.cos(tilt))


def trunk_ground(dorv, soil_parameters, trunk_parameters, to_trunk, to_ground, normals, frequency=5.4e9):
    return dorv._evaluate_microwave_trunk_ground(frequency, soil_parameters, trunk_parameters, to_trunk, to_ground,
                                                 normals)


def test_trunk_ground_coherent_factor(dorv):
    to_trunk, to_ground, normals, axis = bounce_geometry(0.1)
    smooth = trunk_ground(dorv, soil(rms=0.0), trunk(axis=axis), to_trunk, to_ground, normals)
    rough = trunk_ground(dorv, soil(rms=0.01), trunk(axis=axis), to_trunk, to_ground, normals)
    k = 2 * np.pi * 5.4e9 / 2.998e8
    cos_g = np.abs(np.sum(to_ground.astype(np.float64) * normals, axis=1))
    expected = np.exp(-(2 * k * 0.01 * cos_g) ** 2)
    np.testing.assert_allclose(rough / smooth, np.stack([expected, expected], axis=1), rtol=1e-5)
    assert np.all(smooth > 0)


def test_trunk_ground_mirror_symmetry(dorv):
    # Mirroring the whole scene in the x-z plane flips the scattering azimuth; the
    # co-polarised returns stay the same.
    to_trunk, to_ground, normals, axis = bounce_geometry(0.3)
    tilted = trunk(axis=(0.25, 0.1, 0.96))
    mirror = np.array([1, -1, 1], F32)
    rows = trunk_ground(dorv, soil(), tilted, to_trunk, to_ground, normals)
    mirrored = trunk_ground(dorv, soil(), trunk(axis=(0.25, -0.1, 0.96)), to_trunk * mirror, to_ground * mirror,
                            normals * mirror)
    np.testing.assert_allclose(mirrored, rows, rtol=1e-5)


def test_trunk_ground_along_the_axis_and_nan_rows(dorv):
    to_trunk = unit_rows((0, 0, -1), (0, 0, 1), (0.0, 0.6, -0.8), (0.0, 0.6, -0.8), (0.0, 0.6, -0.8))
    to_ground = unit_rows((0, 0.6, -0.8), (0, 0.6, -0.8), (0, 0, -1), (0.0, 0.6, -0.8), (0.0, 0.6, -0.8))
    to_ground[4, 0] = np.nan
    normals = np.array([[0, 0, 1]] * 5, F32)
    rows = trunk_ground(dorv, soil(), trunk(), to_trunk, to_ground, normals)
    # Propagation along a vertical trunk's axis: the cylinder does not scatter it, and a wave
    # scattered along the axis carries a vanishing finite-length factor; never NaN.
    np.testing.assert_array_equal(rows[:2], np.zeros((2, 2), F32))
    assert np.all(rows[2] >= 0) and np.all(rows[2] < 1e-12 * rows[3])
    assert np.all(np.isfinite(rows[3])) and np.all(rows[3] > 0)
    assert np.all(np.isnan(rows[4]))


def test_trunk_ground_thin_and_thick_trunks(dorv):
    to_trunk, to_ground, normals, axis = bounce_geometry(0.05)
    # A trunk of zero length scatters nothing, off the specular cone too (sinc tends to 1).
    for radius, length, frequency in ((1e-3, 8.0, 0.4e9), (0.05, 8.0, 1.4e9), (0.5, 8.0, 9.6e9), (1.0, 8.0, 18e9),
                                      (0.15, 0.0, 5.4e9)):
        rows = trunk_ground(dorv, soil(), trunk(radius=radius, length=length, axis=axis), to_trunk, to_ground,
                            normals, frequency)
        assert np.all(np.isfinite(rows)) and np.all(rows >= 0), (radius, length, frequency)


def test_trunk_nan_moisture_is_refused(dorv):
    # It gave NaN rows; every trunk slot is now checked (tests/test_microwave_trunk_reach.py).
    message = "trunk parameters: the trunk moisture (parameter 2) must lie in [0, 1], got nan"
    with pytest.raises(ValueError, match=re.escape(message)):
        dorv._evaluate_microwave_trunk(5.4e9, trunk(moisture=np.nan), COSINES)
    to_trunk, to_ground, normals, axis = bounce_geometry()
    with pytest.raises(ValueError, match=re.escape(message)):
        trunk_ground(dorv, soil(), trunk(moisture=np.nan), to_trunk, to_ground, normals)
