"""Every binding driven with random arguments: shapes, dtypes, NaN and infinities, huge and
negative counts, and random sequences of calls on one scene. Each call returns or raises one of
the documented exceptions; none crashes, hangs, or leaves the scene guarded.

The bindings are found by reading their signatures, so a new function or bound class is driven
as soon as it is registered (add the class to BOUND_CLASSES with a way to make one). Arguments
are drawn by type, except where a name says the value sizes the work of a run: those stay small
enough to run quickly (ARGUMENTS_BY_NAME), or huge enough to be refused on any machine.
"""
import faulthandler
import inspect
import re

import numpy as np
import pytest

from hypothesis import HealthCheck, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from scene_helpers import signature_parameters

F32 = np.float32
# Casting random values to float32 overflows and drops imaginary parts, as intended.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::numpy.exceptions.ComplexWarning")

DOCUMENTED = (ValueError, TypeError, IndexError, OverflowError, RuntimeError, MemoryError)
INT32_MAX, INT32_MIN = 2**31 - 1, -(2**31)
# A request for this many elements exceeds any machine; as a broadcast view it costs nothing.
VAST = 2**40


class StopFromProgress(Exception):
    """Raised by a progress callback: it must reach the caller unchanged."""


# ---------------------------------------------------------------------------------------------
# Argument strategies

SPECIAL_FLOATS = [float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 1e-30, -1e-30, 1e30, -1e30, 3.5e38, 1e300]
floats = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats(-100, 100), st.floats(0, 1))
ints = st.one_of(st.sampled_from([INT32_MIN, -1, 0, 1, 2, 3, INT32_MAX, 2**31, -(2**63), 2**64]),
                 st.integers(-3, 12))


def small_ints(low, high, huge=()):
    """Counts that size the work of a run: small, negative, or refusable whatever the machine."""
    return st.one_of(st.integers(low, high), st.sampled_from([INT32_MIN, -1, *huge]))


DTYPES = [np.float32, np.float64, np.int32, np.int64, np.bool_, np.uint8, np.complex64]


@st.composite
def arrays(draw):
    kind = draw(st.integers(0, 9))
    if kind == 0:  # not an array at all
        return draw(st.sampled_from([None, "text", 3.0, [1.0, "x"], object()]))
    if kind == 1:  # a broadcast view far larger than any machine, in a plausible shape
        return np.broadcast_to(F32(1.0), draw(st.sampled_from([(VAST,), (VAST, 3), (VAST, 12), (3, VAST)])))
    dtype = draw(st.sampled_from(DTYPES))
    # Shapes near the ones bindings expect ((N, 3), (12,), (N, 12), (16,)) come up often.
    shape = draw(st.one_of(hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5),
                           st.sampled_from([(3,), (12,), (16,), (2, 3), (4, 3), (1, 12), (2, 12), (7,)])))
    elements = (st.sampled_from(SPECIAL_FLOATS + [0.5, 1.0, -1.0, 2.0]) | st.floats(-10, 10)
                if np.issubdtype(dtype, np.floating) else None)
    array = draw(hnp.arrays(dtype, shape, elements=elements))
    if kind == 2 and array.ndim >= 1 and array.shape[0] > 1:
        array = array[::-1]  # not C-contiguous
    return array


@st.composite
def float_lists(draw):
    items = draw(st.lists(floats, max_size=10))
    if draw(st.integers(0, 9)) == 0:
        items.append("not a number")
    return items


def progress_callbacks(scene):
    def silent(done, total, ms):
        pass

    def stopping(done, total, ms):
        raise StopFromProgress

    def changing_the_scene(done, total, ms):
        scene.set_num_bands(2)  # refused while the scene is being traced

    return st.sampled_from([None, silent, stopping, changing_the_scene, 5])


# Values of these parameters size the work or the memory of a run. Anything not named here is
# drawn by its type.
ARGUMENTS_BY_NAME = {
    "spp": small_ints(0, 2),
    "max_depth": small_ints(0, 6),
    "rr_depth": small_ints(0, 4),
    "max_bounces": small_ints(0, 3),
    "num_photons": small_ints(0, 300),
    "num_pulses": small_ints(0, 4, huge=[INT32_MAX]),
    "beam_samples_per_dim": small_ints(0, 3, huge=[INT32_MAX]),
    "max_returns_per_pulse": small_ints(0, 5, huge=[INT32_MAX]),
    "num_wavelengths": small_ints(0, 3),
    "num_bands": small_ints(0, 4, huge=[INT32_MAX]),
    "n_sif_bands": small_ints(0, 4, huge=[INT32_MAX]),
    "nx": small_ints(0, 4, huge=[INT32_MAX]),
    "ny": small_ints(0, 4, huge=[INT32_MAX]),
    "num_brf_dirs": small_ints(0, 3, huge=[INT32_MAX]),
    "num_repetitions": small_ints(0, 4),
    "subdivisions": small_ints(0, 5, huge=[INT32_MAX]),
    "segments": small_ints(0, 40, huge=[INT32_MAX]),
    "width": st.sampled_from([-1, 0, 1, 2, 5, INT32_MAX]),
    "height": st.sampled_from([-1, 0, 1, 2, 5, INT32_MAX]),
    # Ground-plane cells are (2 half_w / max_tri_edge) x (2 half_h / max_tri_edge).
    "half_w": st.sampled_from([float("nan"), float("inf"), -1.0, 0.0, 1.0, 10.0]),
    "half_h": st.sampled_from([float("nan"), float("inf"), -1.0, 0.0, 1.0, 10.0]),
    "max_tri_edge": st.sampled_from([float("nan"), float("inf"), -1.0, 0.0, 1e-30, 0.5, 100.0]),
    # Range bins are (max_range - min_range) / range_resolution.
    "range_resolution": st.sampled_from([float("nan"), float("inf"), -1.0, 0.0, 1e-30, 0.1, 1.0]),
    "min_range": st.sampled_from([float("nan"), -float("inf"), -1.0, 0.0, 5.0]),
    "max_range": st.sampled_from([float("nan"), float("inf"), -1.0, 0.0, 20.0]),
}


def strategy_for(name, annotation, scene):
    if name in ARGUMENTS_BY_NAME:
        return ARGUMENTS_BY_NAME[name]
    if "ArrayLike" in annotation:
        return arrays()
    if annotation.startswith("typing.SupportsInt"):
        return ints
    if annotation.startswith("typing.SupportsFloat"):
        return floats
    if annotation == "bool":
        return st.sampled_from([True, False, None, 2])
    if annotation == "list":
        return float_lists()
    if annotation == "object":
        return progress_callbacks(scene)
    if annotation in BOUND_CLASSES:
        # Mostly the scene under test; sometimes another, unbuilt one, or one never made.
        cls = BOUND_CLASSES[annotation].cls
        return st.sampled_from([scene] * 6 + [BOUND_CLASSES[annotation].make(), cls.__new__(cls), None])
    if annotation.startswith("dorv_gpu."):
        # A class not in BOUND_CLASSES yet: only objects never made, and None.
        cls = getattr(dorv_gpu, annotation.split(".", 1)[1])
        return st.sampled_from([cls.__new__(cls), None])
    if annotation == "str":
        return st.one_of(st.text(max_size=12), st.just("/nonexistent/dorv/file"))
    return st.one_of(st.none(), ints, floats, arrays())  # a type not seen before


# ---------------------------------------------------------------------------------------------
# The bindings, read from their signatures


def parameters(function):
    """(name, annotation, has_default) of each parameter in the first signature line."""
    return [(name, annotation, bool(default)) for name, annotation, default in signature_parameters(function)]


class Bound:
    def __init__(self, cls, make):
        self.cls, self.make = cls, make


def plane_scene(dorv):
    scene = dorv.EmbreeSceneManager()
    mesh = scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], F32), np.zeros((0, 3), F32),
                          np.array([[0, 1, 2], [1, 3, 2]], np.int32), 0)
    scene.add_instance(mesh)
    scene.upload_spectral_params(np.array([0.5, 1.0, 0.2, 0.1], F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0.3, 0.2, 1.0], F32), 1)
    scene.set_sensor(0, 3, 2, 1.0, 1.0, np.eye(4, dtype=F32).ravel())
    scene.build()
    return scene


import dorv_gpu  # noqa: E402  (the tables below are built at import)

# "annotation as the signatures write it" -> the class and a way to make a fresh one.
BOUND_CLASSES = {
    "dorv_gpu.EmbreeSceneManager": Bound(dorv_gpu.EmbreeSceneManager, dorv_gpu.EmbreeSceneManager),
}
# Each bound class's methods are called on the scene under test of that class.
SCENES = {"dorv_gpu.EmbreeSceneManager": lambda: plane_scene(dorv_gpu)}


def bindings():
    """(label, function, parameters, self annotation or None) of every function and method."""
    found = []
    for name, value in vars(dorv_gpu).items():
        if inspect.isbuiltin(value) and value.__doc__:
            found.append((name, value, parameters(value), None))
    for annotation, bound in BOUND_CLASSES.items():
        for name in vars(bound.cls):
            if not name.startswith("_"):
                method = getattr(bound.cls, name)
                found.append((f"{bound.cls.__name__}.{name}", method, parameters(method)[1:], annotation))
    return found


BINDINGS = bindings()


# ---------------------------------------------------------------------------------------------
# The properties

GUARD_MESSAGES = re.compile(r"being traced|being changed on another thread")


@st.composite
def calls(draw, scene, scene_class):
    label, function, params, self_class = draw(st.sampled_from(
        [b for b in BINDINGS if b[3] in (None, scene_class)]))
    args, kwargs = [], {}
    positional = True  # until a parameter is left out or passed by keyword
    for name, annotation, has_default in params:
        if has_default and draw(st.integers(0, 3)) == 0:
            positional = False  # left at its default
            continue
        value = draw(strategy_for(name, annotation, scene))
        positional = positional and (name.startswith("arg") or draw(st.booleans()))
        if positional:
            args.append(value)
        else:
            kwargs[name] = value
    if self_class is not None:
        cls = BOUND_CLASSES[self_class].cls
        args.insert(0, draw(st.sampled_from([scene] * 9 + [cls.__new__(cls)])))
    return label, function, args, kwargs


def call_once(label, function, args, kwargs):
    try:
        function(*args, **kwargs)
    except StopFromProgress:
        pass
    except DOCUMENTED as error:
        changing = any(getattr(a, "__name__", "") == "changing_the_scene" for a in [*args, *kwargs.values()])
        if not changing:
            assert not GUARD_MESSAGES.search(str(error)), f"{label}: scene guard left held: {error}"


@pytest.fixture(autouse=True)
def watchdog():
    """A hang ends the run with every thread's traceback instead of stalling it."""
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


RANDOM = settings(max_examples=120, deadline=None, derandomize=True, database=None,
                  suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@pytest.mark.parametrize("scene_class", list(SCENES))
@RANDOM
@given(data=st.data())
def test_random_call_sequences_on_one_scene(scene_class, data):
    scene = SCENES[scene_class]()
    for _ in range(data.draw(st.integers(1, 25), label="calls")):
        label, function, args, kwargs = data.draw(calls(scene, scene_class), label="call")
        call_once(label, function, args, kwargs)
    # Whatever happened, nothing holds the scene: it can still be changed.
    scene.clear_for_reuse()


@pytest.mark.parametrize("label, function, params, self_class", BINDINGS, ids=[b[0] for b in BINDINGS])
@settings(max_examples=25, deadline=None, derandomize=True, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.data())
def test_each_binding_takes_any_arguments(label, function, params, self_class, data):
    scene = SCENES.get(self_class or "dorv_gpu.EmbreeSceneManager")()
    args = [data.draw(strategy_for(name, annotation, scene), label=name) for name, annotation, _ in params]
    if self_class is not None:
        args.insert(0, scene)
    call_once(label, function, args, {})
