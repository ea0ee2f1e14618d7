"""Trunks the microwave models can take: every accepted trunk vector gives finite rows, and the
rest are refused naming the slot. The cylinder series of the trunk-ground bounce sums up to a
size parameter k*a*cos(alpha) = 2000; cos(alpha) reaches 1 for a wave normal to the axis, so a
trunk is taken up to k*a = 2*pi*f*a/c = 2000 (c = 2.998e8 m/s) and refused beyond."""
import re

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

F32 = np.float32
C = 2.998e8
SOIL = np.array([0.3, 0.2, 0.25, 0.1, 1.0, 2.0, 0.1, 295.0, 290.0, 1.0, 0.0, 0.0], F32)  # a smooth ground
UP = np.array([[0.0, 0.0, 1.0]] * 2, F32)


def trunk(radius=0.15, length=8.0, moisture=0.6, temperature=293.0, axis=(0.0, 0.0, 1.0)):
    return np.array([radius, length, moisture, temperature, *axis], F32)


def size_parameter(frequency, radius):
    return 2.0 * np.pi * float(F32(frequency)) * float(F32(radius)) / C


def largest_radius(frequency):
    """The largest float32 radius with k*a <= 2000, and the exact bound k*a = 2000."""
    bound = 2000.0 * C / (2.0 * np.pi * float(F32(frequency)))
    radius = F32(bound)
    while size_parameter(frequency, radius) > 2000.0:
        radius = np.nextafter(radius, F32(0))
    return radius, bound


def normal_incidence():
    """A vertical trunk met by a level wave (cos(alpha) = 1, the series' largest argument) and
    by one 0.3 rad below level, which the ground under the trunk then reflects."""
    to_trunk = np.array([[1.0, 0.0, 0.0], [np.cos(0.3), 0.0, -np.sin(0.3)]], F32)
    to_ground = np.array([[-1.0, 0.0, 0.0], [-np.cos(0.3), 0.0, -np.sin(0.3)]], F32)
    return to_trunk, to_ground


def trunk_ground(dorv, frequency, parameters, to_trunk=None, to_ground=None, normals=UP):
    if to_trunk is None:
        to_trunk, to_ground = normal_incidence()
    return dorv._evaluate_microwave_trunk_ground(frequency, SOIL, parameters, to_trunk, to_ground, normals)


RADIUS_REFUSAL = re.compile(
    r"trunk parameters: the trunk radius \(parameter 0\) must be at most (\S+) m at the frequency (\S+) Hz, where "
    r"k\*a = 2\*pi\*frequency\*radius/c reaches 2000 \(c = 2\.998e8 m/s\), the largest the cylinder series sums; "
    r"got (\S+)$")


def assert_radius_refused(dorv, frequency, radius):
    with pytest.raises(ValueError) as refused:
        trunk_ground(dorv, frequency, trunk(radius=radius))
    match = RADIUS_REFUSAL.match(str(refused.value))
    assert match, str(refused.value)
    largest, named_frequency, named_radius = (F32(float(v)) for v in match.groups())
    assert largest == largest_radius(frequency)[0]
    assert named_frequency == F32(frequency) and named_radius == F32(radius)
    return largest


# The bounce at 1.4, 18, 37, 183 and 300 GHz: the largest float32 radius inside k*a = 2000 sums
# the series to its last order and stays finite; the next float beyond is refused, and so are the
# trunks that gave NaN rows (10 m at 18 GHz, 4 m at 37 GHz, 1 m at 183 GHz, 0.5 m at 300 GHz).
@pytest.mark.parametrize("frequency, thick", [(1.4e9, 100.0), (18e9, 10.0), (37e9, 4.0), (183e9, 1.0),
                                              (300e9, 0.5)])
def test_trunk_radius_bound_from_the_size_parameter(dorv, frequency, thick):
    inside, bound = largest_radius(frequency)
    assert abs(inside / bound - 1.0) < 1e-6
    rows = trunk_ground(dorv, frequency, trunk(radius=inside))
    assert np.all(np.isfinite(rows)) and np.all(rows >= 0.0), rows
    assert np.all(rows[1] > 0.0), rows
    for radius in (np.nextafter(inside, F32(np.inf)), thick):
        assert size_parameter(frequency, radius) > 2000.0
        assert_radius_refused(dorv, frequency, radius)
    # The trunk's emission sums no series: any thickness has one.
    emission = dorv._evaluate_microwave_trunk(frequency, trunk(radius=thick), np.array([1.0, 0.3], F32))
    assert np.all(np.isfinite(emission))


# The largest radius the refusal names is one the bounce takes, read back as float32 the way a
# user passes it: at 1 MHz, 10, 37 and 89 GHz the exact bound rounds to the float just beyond.
@pytest.mark.parametrize("frequency", [1e6, 1.4e9, 5.4e9, 10e9, 18e9, 37e9, 89e9, 150e9, 183e9, 300e9])
def test_the_largest_radius_a_refusal_names_is_taken(dorv, frequency):
    named = assert_radius_refused(dorv, frequency, 2.0 * largest_radius(frequency)[1])
    assert size_parameter(frequency, named) <= 2000.0 < size_parameter(frequency, np.nextafter(named, F32(np.inf)))
    rows = trunk_ground(dorv, frequency, trunk(radius=named))
    assert np.all(np.isfinite(rows)) and np.all(rows >= 0.0), rows
    assert_radius_refused(dorv, frequency, np.nextafter(named, F32(np.inf)))


# Soils and trunks read the same liquid-water fits and take the same band, 1 MHz to 300 GHz: the
# wood gave NaN rows from about 1e38 Hz and meaningless ones far below. Every evaluator refuses
# a frequency exactly where the soil evaluator does, with its text.
BAND = (F32(1e6), F32(3e11))
EDGE_FREQUENCIES = [1e-30, np.nextafter(BAND[0], F32(0)), BAND[0], BAND[1], np.nextafter(BAND[1], F32(np.inf)),
                    1e25, 1e38, np.inf, np.nan]


def refusal_of(call):
    try:
        call()
    except ValueError as refused:
        return str(refused)
    return None


@pytest.mark.parametrize("frequency", EDGE_FREQUENCIES, ids=lambda f: repr(float(f)))
def test_every_evaluator_refuses_the_frequencies_the_soil_evaluator_refuses(dorv, frequency):
    cosines = np.array([1.0, 0.3], F32)
    thin = trunk(radius=0.01)  # inside the cylinder series' reach at every frequency of the band
    calls = {
        "passive soil": lambda: dorv._evaluate_microwave_soil(frequency, SOIL, cosines),
        "active soil": lambda: dorv._evaluate_microwave_soil(frequency, SOIL, cosines, active=True),
        "reflectivity": lambda: dorv._evaluate_microwave_soil_reflectivity(frequency, SOIL, cosines),
        "trunk": lambda: dorv._evaluate_microwave_trunk(frequency, thin, cosines),
        "trunk-ground": lambda: trunk_ground(dorv, frequency, thin),
    }
    soil = refusal_of(calls["passive soil"])
    value = F32(frequency)
    if BAND[0] <= value <= BAND[1]:
        assert soil is None
        for name, call in calls.items():
            assert np.all(np.isfinite(call())), name
        return
    if np.isfinite(value) and value > 0:
        lead = ("the frequency must lie in [1e+06, 3e+11] Hz (1 MHz to 300 GHz) for every soil dielectric model "
                "and the wood permittivity model, got ")
    else:
        lead = "frequency must be a positive finite number of Hz, got "
    assert soil is not None and soil.startswith(lead), soil
    shown = F32(float(soil[len(lead):]))
    assert shown == value or (np.isnan(shown) and np.isnan(value))
    for name, call in calls.items():
        assert refusal_of(call) == soil, name


BAD_SLOTS = [
    (dict(radius=-0.1), "the trunk radius (parameter 0) must be a finite number of metres, at least 0, got -0.1"),
    (dict(radius=np.nan), "the trunk radius (parameter 0) must be a finite number of metres, at least 0, got nan"),
    (dict(radius=np.inf), "the trunk radius (parameter 0) must be a finite number of metres, at least 0, got inf"),
    (dict(length=-8.0), "the trunk length (parameter 1) must be a finite number of metres, at least 0, got -8"),
    (dict(length=np.inf), "the trunk length (parameter 1) must be a finite number of metres, at least 0, got inf"),
    (dict(moisture=np.nan), "the trunk moisture (parameter 2) must lie in [0, 1], got nan"),
    (dict(moisture=-0.1), "the trunk moisture (parameter 2) must lie in [0, 1], got -0.1"),
    (dict(moisture=1.5), "the trunk moisture (parameter 2) must lie in [0, 1], got 1.5"),
    (dict(temperature=-1.0), "the trunk temperature (parameter 3) must be a finite number of kelvin, at least 0, "
                             "got -1"),
    (dict(temperature=np.nan), "the trunk temperature (parameter 3) must be a finite number of kelvin, at least 0, "
                               "got nan"),
    # The wood's free-water relaxation time turns negative near 75 C; at 1e4 K and 1 MHz a
    # saturated trunk's permittivity was past the cylinder series' reach, NaN at 1e7 K.
    (dict(temperature=343.2), "the trunk temperature (parameter 3) must lie in [0, 343.15] K for the wood "
                              "permittivity model, got 343.2"),
    (dict(temperature=1e4), "the trunk temperature (parameter 3) must lie in [0, 343.15] K for the wood "
                            "permittivity model, got 10000"),
    (dict(axis=(0.0, 0.0, 0.0)), "the trunk axis (parameters 4 to 6) must be a finite direction other than 0, got "
                                 "(0, 0, 0)"),
    (dict(axis=(np.nan, 0.0, 1.0)), "the trunk axis (parameters 4 to 6) must be a finite direction other than 0, "
                                    "got (nan, 0, 1)"),
    (dict(axis=(0.0, -np.inf, 1.0)), "the trunk axis (parameters 4 to 6) must be a finite direction other than 0, "
                                     "got (0, -inf, 1)"),
]


@pytest.mark.parametrize("slot, message", BAD_SLOTS)
def test_trunk_slots_refused_by_both_evaluators(dorv, slot, message):
    parameters = trunk(**slot)
    with pytest.raises(ValueError) as refused:
        trunk_ground(dorv, 5.4e9, parameters)
    assert str(refused.value) == "trunk parameters: " + message
    with pytest.raises(ValueError) as refused:
        dorv._evaluate_microwave_trunk(5.4e9, parameters, np.array([0.5], F32))
    assert str(refused.value) == "trunk parameters: " + message


def finite_floats(low, high):
    return st.floats(float(F32(low)), float(F32(high)), allow_nan=False, allow_infinity=False, width=32)


directions = st.tuples(*[finite_floats(-1.0, 1.0)] * 3).filter(lambda v: any(v))


@st.composite
def accepted_trunks(draw):
    frequency = F32(10.0 ** draw(st.floats(6.0, np.log10(3e11))))
    largest = largest_radius(frequency)[0]
    radius = draw(st.one_of(st.sampled_from([0.0, 1e-30, 1e-6, float(largest)]),
                            finite_floats(0.0, float(largest))))
    axis = draw(st.tuples(*[finite_floats(-10.0, 10.0)] * 3).filter(lambda v: any(v)))
    parameters = np.array([radius, draw(st.sampled_from([0.0, 1e-30, 30.0, 1e4]) | finite_floats(0.0, 1e4)),
                           draw(st.sampled_from([0.0, 0.24, 1.0]) | finite_floats(0.0, 1.0)),
                           draw(st.sampled_from([0.0, 1e-30, 1.0, 343.15]) | finite_floats(0.0, 343.15)), *axis], F32)
    rows = np.array([draw(directions) for _ in range(2)], F32)
    return frequency, parameters, rows


# Every trunk vector inside the bounds, at any accepted frequency and geometry, gives finite
# rows: radius 0 or tiny, zero or long trunks, dry or saturated wood, any axis, directions of any
# length along or across it.
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
@given(accepted_trunks(), st.tuples(directions, directions, directions))
def test_accepted_trunks_give_finite_rows(dorv, drawn, geometry):
    frequency, parameters, to_trunk = drawn
    to_ground = np.array([geometry[0], geometry[1]], F32)
    normals = np.array([geometry[2], geometry[2]], F32)
    rows = trunk_ground(dorv, frequency, parameters, to_trunk, to_ground, normals)
    assert np.all(np.isfinite(rows)) and np.all(rows >= 0.0), (frequency, parameters, to_trunk, to_ground, rows)
    emission = dorv._evaluate_microwave_trunk(frequency, parameters, np.array([1.0, 0.0, -0.4], F32))
    assert np.all(np.isfinite(emission)), (frequency, parameters, emission)
