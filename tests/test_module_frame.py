"""Import, attributes, registration order and the boundary conventions."""
import importlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

REGISTERED_SO_FAR = [
    "__version__",
    "HAS_VULKAN",
    "HAS_OPTIX",
    "make_ground_plane",
    "make_sphere",
    "make_cylinder",
    "HAS_EMBREE",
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
    for required in REGISTERED_SO_FAR:
        assert required in names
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


def test_missing_numpy_becomes_import_error_with_cause():
    result = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        try:
            import dorv_gpu
        except ImportError as e:
            print(type(e).__name__, str(e), type(e.__cause__).__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ImportError initialization failed ModuleNotFoundError"


def test_arguments_convert_and_refuse_like_the_boundary_says(dorv):
    with pytest.raises(TypeError):
        dorv.make_cylinder(1.0, 2.0, segments=8.0)
    with pytest.raises(TypeError):
        dorv.make_cylinder(1.0)
    with pytest.raises(TypeError):
        dorv.make_sphere(1.0, [0, 0, 0], bogus=1)
    column_major = np.asfortranarray(np.array([[1.0, 2.0], [3.0, 4.0]], dtype=np.float64))[:, 0]
    before = column_major.copy()
    dorv.make_sphere(1.0, np.array([1.0, 2.0, 3.0], dtype=np.float64), 0)
    dorv.make_sphere(1.0, np.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], dtype=np.float32)[::2], 0)
    np.testing.assert_array_equal(column_major, before)


def test_generators_have_no_docstring_beyond_the_signature(dorv):
    assert dorv.make_ground_plane.__doc__.startswith("make_ground_plane(half_w: ")
    assert "= 50.0" in dorv.make_ground_plane.__doc__
    assert dorv.make_cylinder.__doc__.rstrip().endswith("-> dict")
