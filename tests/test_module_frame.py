"""Import, attributes, registration order and the boundary conventions."""
import importlib
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

# Every name the module registers today, in registration order; extend as backends are bound.
REGISTERED_NOW = [
    "__version__",
    "_evaluate_microwave_soil",
    "_evaluate_microwave_soil_reflectivity",
    "_evaluate_microwave_trunk_ground",
    "_evaluate_microwave_trunk",
    "HAS_VULKAN",
    "VulkanContext",
    "VulkanSceneManager",
    "list_vulkan_devices",
    "HAS_OPTIX",
    "OptiXContext",
    "SceneManager",
    "Simulator",
    "device_info",
    "make_ground_plane",
    "make_sphere",
    "make_cylinder",
    "HAS_EMBREE",
    "EmbreeSceneManager",
    "simulate_cpu",
    "simulate_forward_cpu",
    "simulate_flux_cpu",
    "simulate_lidar_cpu",
]

# The full registration order; names not built yet are skipped, the relative order is fixed.
REGISTRATION_ORDER = [
    "__version__",
    "_evaluate_microwave_soil",
    "_evaluate_microwave_soil_reflectivity",
    "_evaluate_microwave_trunk_ground",
    "_evaluate_microwave_trunk",
    "HAS_VULKAN",
    "VulkanContext",
    "VulkanSceneManager",
    "list_vulkan_devices",
    "HAS_OPTIX",
    "OptiXContext",
    "SceneManager",
    "Simulator",
    "device_info",
    "make_ground_plane",
    "make_sphere",
    "make_cylinder",
    "HAS_EMBREE",
    "EmbreeSceneManager",
    "simulate_cpu",
    "simulate_forward_cpu",
    "simulate_flux_cpu",
    "simulate_lidar_cpu",
]


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)


def test_attributes(dorv):
    assert dorv.__doc__ == "DORV - multi-backend 3D Radiative Transfer Model"
    assert dorv.__version__ == "0.5.0"
    assert dorv.HAS_VULKAN is True and dorv.HAS_OPTIX is True and dorv.HAS_EMBREE is True


def test_names_follow_registration_order(dorv):
    interpreter_names = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}
    names = [n for n in vars(dorv) if n not in interpreter_names]
    assert names == REGISTERED_NOW
    assert names == [n for n in REGISTRATION_ORDER if n in names]


def test_reimport_and_reload_return_the_same_module(dorv):
    generator = dorv.make_sphere
    assert importlib.import_module("dorv_gpu") is dorv
    assert importlib.reload(dorv) is dorv
    assert dorv.make_sphere is generator


def test_reimport_after_dropping_from_sys_modules_uses_the_cache():
    result = run_python(
        """
        import sys, dorv_gpu
        first = dorv_gpu
        del sys.modules["dorv_gpu"]
        import dorv_gpu
        assert dorv_gpu is first
        print("same")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "same"


def test_missing_numpy_becomes_import_error_with_cause_and_is_not_cached():
    # The failure comes before the first class is registered, so once numpy is back a second
    # import runs the body again and succeeds.
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        try:
            import dorv_gpu
        except ImportError as e:
            print(type(e).__name__, str(e), type(e.__cause__).__name__)
        assert "dorv_gpu" not in sys.modules
        del sys.modules["numpy"]
        import dorv_gpu
        print(dorv_gpu.make_sphere(1.0, [0, 0, 0], 0)["vertices"].shape)
        print(type(dorv_gpu.EmbreeSceneManager()).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ImportError initialization failed ModuleNotFoundError",
        "(12, 3)",
        "EmbreeSceneManager",
    ]


def test_arguments_convert_and_refuse_like_the_boundary_says(dorv):
    with pytest.raises(TypeError):
        dorv.make_cylinder(1.0, 2.0, segments=8.0)
    with pytest.raises(TypeError):
        dorv.make_cylinder(1.0)
    with pytest.raises(TypeError):
        dorv.make_sphere(1.0, [0, 0, 0], bogus=1)


@pytest.mark.parametrize(
    "center, expected",
    [
        (np.array([1.0, 2.0, 3.0], dtype=np.float64), (1, 2, 3)),
        (np.arange(1, 7, dtype=np.float32)[::2], (1, 3, 5)),
        (np.asfortranarray(np.arange(1, 10, dtype=np.float64).reshape(3, 3))[1, :], (4, 5, 6)),
    ],
    ids=["float64", "strided", "column-major"],
)
def test_sphere_center_in_any_dtype_and_layout(dorv, center, expected):
    before = center.copy()
    mesh = dorv.make_sphere(2.0, center, 0)
    expected = np.array(expected, np.float32)
    np.testing.assert_allclose(mesh["vertices"], expected + np.float32(2) * mesh["normals"], rtol=1e-6)
    np.testing.assert_array_equal(center, before)
    assert center.dtype == before.dtype


def test_generator_signatures(dorv):
    assert dorv.make_ground_plane.__doc__.startswith("make_ground_plane(half_w: ")
    assert "= 50.0" in dorv.make_ground_plane.__doc__
    assert dorv.make_cylinder.__doc__.splitlines()[0].endswith("-> dict")


def public_callables(dorv):
    """(name, object) of every class, method and function help() shows: the module's public
    names, each class's own public methods and its constructor."""
    for name in dir(dorv):
        value = getattr(dorv, name)
        if name.startswith("_") or not callable(value):
            continue
        yield name, value
        if isinstance(value, type):
            for method in vars(value):
                if not method.startswith("_") or method == "__init__":
                    yield f"{name}.{method}", getattr(value, method)


def test_help_names_every_argument_and_explains_every_call(dorv):
    undocumented, unnamed = [], []
    for name, value in public_callables(dorv):
        doc = value.__doc__ or ""
        # pybind11 writes each signature first; what follows a blank line is the docstring.
        text = doc if isinstance(value, type) else doc.partition("\n\n")[2]
        # A constructor is explained by its class's docstring.
        if not text.strip() and not name.endswith(".__init__"):
            undocumented.append(name)
        if re.search(r"\barg\d+\b", doc):
            unnamed.append(name)
    assert unnamed == []
    assert undocumented == []
