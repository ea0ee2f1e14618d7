"""Microwave soils at the edges of their dielectric models: every soil vector either gives finite
rows or is refused with the slot and the model's range. A sweep over every slot, frequency and
model id against the ranges restated from docs/microwave.md; the issue's sandy, cold and hot soils;
one formerly NaN soil against its dielectric restated from the published mixing formula; soils
beyond their models' fitted bands, which compute as before; and the Vulkan run against the
evaluators for them."""
import itertools

import numpy as np
import pytest

from test_microwave import (NODE_1_4, NODE_4, clay_mixing, fresnel, hallikainen_polynomial, semi_empirical,
                            soil)
from test_vulkan_microwave import arguments, downward, make_scene, quad, rays_to, soil_tables

F32 = np.float32
GHZ = 1e9


# ---------------------------------------------------------------------------- the documented ranges

# The microwave band every model takes, in Hz.
BAND = (1e6, 300 * GHZ)
# Per dielectric model: both soil temperatures (K), and whether sand + clay <= 1.
REACH = {
    "clay mixing": (0.0, np.inf, False),
    "hallikainen": (0.0, np.inf, False),
    "semi-empirical": (273.15, 313.15, True),
}


def model_of(model_id, admit_hallikainen):
    id_ = np.trunc(model_id)
    return "clay mixing" if id_ == 0 else "hallikainen" if id_ == 2 and admit_hallikainen else "semi-empirical"


def documented_acceptance(frequency, p, admit_hallikainen):
    """Whether the docs accept this frequency and float32 vector for that evaluator."""
    sand, clay, mv, h, n_v, n_h, q, t_s, t_d, model_id, rms = (float(v) for v in p[:11])
    if not (0 <= sand <= 1 and 0 <= clay <= 1 and 0 <= mv <= 1 and np.isfinite(h) and h >= 0):
        return False
    if not all(np.isfinite([n_v, n_h, q, rms])) or not (0 < t_s < np.inf and 0 < t_d < np.inf):
        return False
    if not (-2.0 ** 31 <= model_id < 2.0 ** 31):
        return False
    # The bounds as the float32 values they are compared in.
    low, high = (F32(v) for v in BAND)
    cold, hot = (F32(v) for v in REACH[model_of(model_id, admit_hallikainen)][:2])
    if REACH[model_of(model_id, admit_hallikainen)][2] and F32(p[0]) + F32(p[1]) > F32(1 + 1e-6):
        return False
    return cold <= F32(t_s) <= hot and cold <= F32(t_d) <= hot and low <= F32(frequency) <= high


NORMALS = np.array([[0, 0, 1]] * 3, F32)
TO_TRUNK = np.array([[0.6, 0.0, -0.8], [0.0, 0.28, -0.96], [0.8, 0.0, -0.6]], F32)
TO_GROUND = TO_TRUNK * np.array([-1, -1, 1], F32)
TRUNK = np.array([0.15, 8.0, 0.6, 293.0, 0.0, 0.0, 1.0], F32)
COSINES = np.array([-1.0, -0.3, 0.0, 1e-6, 0.001, 0.01, 0.2, 0.5, 0.866, 1.0], F32)

# (evaluator, whether it admits the Hallikainen model for id 2)
EVALUATORS = [
    (lambda d, f, p: d._evaluate_microwave_soil(f, p, COSINES), False),
    (lambda d, f, p: d._evaluate_microwave_soil(f, p, COSINES, active=True), True),
    (lambda d, f, p: d._evaluate_microwave_soil_reflectivity(f, p, COSINES), False),
    (lambda d, f, p: d._evaluate_microwave_soil_reflectivity(f, p, COSINES, allow_hallikainen=True), True),
    (lambda d, f, p: d._evaluate_microwave_trunk_ground(f, p, TRUNK, TO_TRUNK, TO_GROUND, NORMALS), True),
]


def finite_or_refused(dorv, frequency, parameters):
    """Asserts, per evaluator, that the vector is refused exactly where the docs refuse it and
    gives finite rows elsewhere. Returns how many evaluations computed."""
    computed = 0
    for evaluate, admit in EVALUATORS:
        accepted = documented_acceptance(frequency, parameters, admit)
        what = f"f={frequency:g} params={parameters.tolist()} hallikainen={admit}"
        try:
            rows = evaluate(dorv, frequency, parameters)
        except ValueError as error:
            assert not accepted, f"{what}: refused although documented as accepted: {error}"
            continue
        assert accepted, f"{what}: computed although out of the documented ranges"
        assert np.all(np.isfinite(rows)), f"{what}: {rows}"
        computed += 1
    return computed


# The band's bounds and a step outside each, the models' fitted bands and beyond them (37 and
# 89 GHz), and frequencies far outside the band.
FREQUENCIES = [F32(v) for v in [1e-30, 1.4, 0.99e6, 1e6, 0.045e9, 0.3e9, 0.99e9, 1.4e9, 18e9, 18.01e9, 26.6e9,
                                37e9, 89e9, 300e9, 301e9, 3e38]]
TEXTURES = [(0.0, 0.0), (1.0, 0.0), (0.0, 1.0), (0.7, 0.3), (0.8, 0.2), (0.6, 0.5), (1.0, 1.0)]
MOISTURES = [0.0, 1e-45, 1e-7, 0.3, 1.0]
TEMPERATURES = [(200.0, 200.0), (273.15, 273.15), (273.1, 290.0), (313.15, 313.15), (290.0, 313.2), (400.0, 400.0),
                (1e-30, 1e30)]
MODEL_IDS = [0.0, -0.5, 1.0, 2.0, 7.0, np.nan]


def test_dielectric_slots_are_finite_or_refused_by_the_documented_reach(dorv):
    computed = 0
    for frequency, (sand, clay), mv, (t_s, t_d), model in itertools.product(
            FREQUENCIES, TEXTURES, MOISTURES, TEMPERATURES, MODEL_IDS):
        p = soil(sand=sand, clay=clay, mv=mv, t_surface=t_s, t_deep=t_d, model=model)
        computed += finite_or_refused(dorv, frequency, p)
    assert computed > 4000  # the sweep is not all refusals


# The slots of the rough-surface and radar models, at their extremes over each dielectric model.
ROUGHNESS = [0.0, 1e-30, 0.3, 1e30, -1e-30, np.nan, np.inf]
EXPONENTS = [-1e30, -100.0, 0.0, 2.0, 100.0, 1e30, np.nan]
MIXING = [-1e30, 0.0, 0.5, 1.0, 1e30, -np.inf]
HEIGHTS = [-1e30, -0.01, 0.0, 1e-30, 0.01, 1e30, np.nan]


def test_roughness_slots_are_finite_or_refused(dorv):
    computed = 0
    for model, h, n, q, s in itertools.product([0.0, 1.0, 2.0], ROUGHNESS, EXPONENTS, MIXING, HEIGHTS):
        for n_v, n_h in [(n, 1.0), (1.0, n)]:
            p = soil(mv=0.3, h=h, n_v=n_v, n_h=n_h, q=q, rms=s, model=model)
            computed += finite_or_refused(dorv, F32(5.4e9), p)
    assert computed > 1500


# ---------------------------------------------------------------------------- the issue's soils

SEMI = "the semi-empirical mixing dielectric model"


@pytest.mark.parametrize("sand, clay", [(0.7, 0.3), (0.8, 0.2), (1.0, 0.0)])
@pytest.mark.parametrize("model", [1.0, 2.0])
def test_sandy_soils_give_finite_rows(dorv, sand, clay, model):
    # Gave NaN rows with the semi-empirical model (id 1, and id 2 where it falls back to it).
    cosines = np.linspace(-1, 1, 21).astype(F32)
    # Id 2 is the Hallikainen fit in the radar evaluator, which starts at 1 GHz.
    for frequency in (0.3e9, 1.4e9, 5.4e9, 18e9)[1 if model == 2.0 else 0:]:
        for mv in (0.0, 0.02, 0.25, 0.5):
            for t in (273.15, 295.0, 313.15):
                p = soil(sand=sand, clay=clay, mv=mv, t_surface=t, t_deep=t, model=model)
                for rows in (dorv._evaluate_microwave_soil(frequency, p, cosines),
                             dorv._evaluate_microwave_soil(frequency, p, cosines, active=True),
                             dorv._evaluate_microwave_soil_reflectivity(frequency, p, cosines)):
                    assert np.all(np.isfinite(rows)), (frequency, mv, t)


@pytest.mark.parametrize("kelvin", [200.0, 400.0, 273.1, 313.2])
@pytest.mark.parametrize("slot, name", [(7, "soil surface temperature"), (8, "deep soil temperature")])
def test_soil_temperatures_beyond_liquid_water_are_refused_by_the_semi_empirical_model(dorv, kelvin, slot, name):
    p = soil()
    p[slot] = kelvin
    message = (f"soil parameters: the {name} (parameter {slot}) must lie in [273.15, 313.15] K for {SEMI} "
               f"(model id 1), got {kelvin:g}")
    for evaluate, _ in EVALUATORS:
        with pytest.raises(ValueError) as error:
            evaluate(dorv, 1.4e9, p)
        assert str(error.value) == message
    # Model 0 reads no temperature: it gives numbers for the same vector, emitting at T_eff.
    p[9] = 0.0
    for evaluate, _ in EVALUATORS:
        assert np.all(np.isfinite(evaluate(dorv, 1.4e9, p)))


BEYOND_THE_BAND = ("the frequency must lie in [1e+06, 3e+11] Hz (1 MHz to 300 GHz) for every soil dielectric "
                   "model and the wood permittivity model, got ")


# A frequency beyond the band is the evaluator's argument, refused before the soil vector is read.
@pytest.mark.parametrize("frequency, parameters, message", [
    (1.4e9, soil(sand=0.8, clay=0.3), "soil parameters: the sand and clay fractions (parameters 0 and 1) must sum "
     f"to at most 1 for {SEMI} (model id 1), got 1.1"),
    # L band given in GHz, and a frequency beyond the band, for each model.
    (1.4, soil(model=7.0), BEYOND_THE_BAND + "1.4"),
    (301e9, soil(model=-0.5), BEYOND_THE_BAND + "3.01e+11"),
    (0.5e6, soil(model=2.0), BEYOND_THE_BAND + "500000"),
    (1.4e9, soil(model=np.nan), "soil parameters: the soil dielectric model id (parameter 9) must be a finite "
     "number within the int range, got nan"),
    (1.4e9, soil(h=-0.1), "soil parameters: the roughness h (parameter 3) must be finite and at least 0, got -0.1"),
    (1.4e9, soil(n_h=np.inf), "soil parameters: the angular exponent n_H (parameter 5) must be finite, got inf"),
    (1.4e9, soil(rms=np.nan), "soil parameters: the RMS surface height (parameter 10) must be finite, got nan"),
])
def test_refusals_name_the_slot_and_the_models_range(dorv, frequency, parameters, message):
    with pytest.raises(ValueError) as error:
        dorv._evaluate_microwave_soil(frequency, parameters, COSINES, active=True)
    assert str(error.value) == message


# ---------------------------------------------------------------------------- an independent value

def test_formerly_nan_sandy_soil_matches_the_mixing_formula_and_emits_what_it_does_not_reflect(dorv):
    # Sand 0.7 / clay 0.3 at L band: the fitted conductivity is 0.83692 - 1.5792 + 0.4782 < 0.
    sand, clay, mv, kelvin, frequency = 0.7, 0.3, 0.2, 295.0, F32(1.4e9)
    p = soil(sand=sand, clay=clay, mv=mv, h=0.0, q=0.0, t_surface=kelvin, t_deep=kelvin, model=1.0)
    eps = semi_empirical(float(frequency), *(float(v) for v in p[:3]), kelvin)
    assert eps.imag > 0 and eps.real > 1
    cosines = np.array([1.0, 0.8, 0.5, 0.2], F32)
    expected = np.array([fresnel(float(c), eps) for c in cosines])
    gamma = dorv._evaluate_microwave_soil_reflectivity(frequency, p, cosines)
    np.testing.assert_allclose(gamma, expected, rtol=1e-4)
    assert np.all((gamma >= 0) & (gamma <= 1))
    # A smooth soil at one temperature emits (1 - Gamma) T: Kirchhoff, with nothing left over.
    rows = dorv._evaluate_microwave_soil(frequency, p, cosines)
    np.testing.assert_allclose(rows[:, 2:], expected, rtol=1e-4)
    np.testing.assert_allclose(rows[:, :2], (1 - expected) * kelvin, rtol=1e-5)


# ---------------------------------------------------------------------------- beyond the fitted bands

# a0 a1 a2 b0 b1 b2 c0 c1 c2 of the Hallikainen fit's 18 GHz node (real, imaginary).
NODE_18 = ([1.912, 0.007, 0.021, 29.123, -0.19, -0.545, 6.96, 0.822, 1.195],
           [-0.071, 0.0, 0.003, 6.938, 0.029, -0.128, 29.945, 0.275, 0.377])


@pytest.mark.parametrize("ghz", [0.1, 0.435, 26.6, 37.0, 89.0, 300.0])
def test_frequencies_beyond_the_fitted_bands_compute_as_the_formulas_stand(dorv, ghz):
    # Radiometer channels at 37 and 89 GHz and P band computed before any model had a reach; each
    # model goes on extrapolating its formula there, as it did.
    frequency = F32(ghz * GHZ)
    cosines = np.array([1.0, 0.8, 0.5, 0.2], F32)
    for model in (0.0, 1.0):
        p = soil(sand=0.3, clay=0.2, mv=0.25, t_surface=295.0, model=model)
        sand, clay, mv = (float(v) for v in p[:3])
        eps = clay_mixing(float(frequency), clay, mv) if model == 0.0 else semi_empirical(float(frequency), sand,
                                                                                          clay, mv, 295.0)
        np.testing.assert_allclose(dorv._evaluate_microwave_soil_reflectivity(frequency, p, cosines),
                                   [fresnel(float(c), eps) for c in cosines], rtol=1e-4, atol=1e-6)
    # The Hallikainen fit: its 18 GHz row above 18 GHz, its first segment continued below 1.4 GHz.
    if ghz > 18.0:
        real, imag = NODE_18
    else:
        weight_4 = (float(frequency) / GHZ - 1.4) / 2.6
        real, imag = ((1 - weight_4) * np.array(a) + weight_4 * np.array(b) for a, b in zip(NODE_1_4, NODE_4))
    eps = complex(hallikainen_polynomial(real, 0.4, 0.25, 0.2), max(0.0, hallikainen_polynomial(imag, 0.4, 0.25, 0.2)))
    rows = dorv._evaluate_microwave_soil_reflectivity(frequency, soil(sand=0.4, clay=0.25, mv=0.2, model=2.0), cosines,
                                                      allow_hallikainen=True)
    np.testing.assert_allclose(rows, [fresnel(float(c), eps) for c in cosines], rtol=1e-4)


# ---------------------------------------------------------------------------- the Vulkan run

ISSUE_SOILS = np.stack([soil(sand=s, clay=c, mv=0.15, t_surface=300.0, t_deep=295.0, model=m, rms=0.01)
                        for (s, c), m in [((0.7, 0.3), 1.0), ((0.8, 0.2), 2.0), ((1.0, 0.0), 1.0)]])


@pytest.mark.parametrize("active", [False, True])
def test_vulkan_run_over_formerly_nan_soils_gives_the_evaluator_rows(dorv, vulkan_context, trace_shader, active):
    strips = make_scene(dorv, vulkan_context, trace_shader,
                        [(*quad(-30, 30, 20 * k - 30, 20 * k - 10), k) for k in range(3)])
    frequency = 1.4e9
    cosines = np.array([0.25, 0.5, 0.75, 1.0], F32)  # on the nodes of a 5-row table
    soils = np.repeat(np.arange(3), len(cosines))
    c = np.tile(cosines, 3)
    origins, directions = rays_to(np.stack([np.zeros_like(c), 20.0 * soils - 20, np.zeros_like(c)], axis=1),
                                  downward(c))
    out = strips.run_microwave_wavefront(**arguments(
        active_mode=active, origins=origins, directions=directions, material_map=np.arange(3, dtype=np.int32),
        **soil_tables(dorv, frequency, ISSUE_SOILS, 5)))
    expected = np.concatenate([dorv._evaluate_microwave_soil(frequency, s, cosines, active=active)
                               for s in ISSUE_SOILS])
    assert np.all(np.isfinite(expected))
    np.testing.assert_allclose(out, expected, rtol=2e-5)
