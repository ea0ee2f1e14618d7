"""The OptiX classes on a machine without an NVIDIA driver: registration and the device errors."""
import subprocess
import sys

import pytest

SCENE_METHODS = [
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry",
    "has_gpu_meshes", "has_meshes", "add_material", "upload_spectral_params", "update_spectral_params",
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_repetitive",
    "build", "is_built", "total_triangles", "num_instances", "max_height", "min_height", "aabb",
    "set_measurement_plane", "set_thermal_mode", "set_populate_primitive_soa", "is_populate_primitive_soa",
    "n_primitives", "get_instance_primitive_offsets", "get_primitive_areas", "get_primitive_normals",
    "get_primitive_mat_ids", "set_primitive_temperatures", "clear_primitive_temperatures",
    "get_primitive_temperatures", "set_primitive_emissivities", "clear_primitive_emissivities",
    "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state", "set_primitive_sif_spectra",
    "clear_primitive_sif_spectra", "set_instance_sif_spectra", "clear_instance_sif_spectra",
    "set_instance_sif_source_fields", "clear_instance_sif_source_fields", "instance_triangle_counts",
    "set_sif_only_mode",
]


def registered_methods(cls):
    return [n for n in vars(cls) if not n.startswith("_")]


def test_methods_in_registration_order(dorv):
    assert registered_methods(dorv.OptiXContext) == ["device_name", "total_vram_mb", "free_vram_mb"]
    assert registered_methods(dorv.SceneManager) == SCENE_METHODS


@pytest.mark.parametrize(
    "method, doc",
    [
        ("n_primitives", "Total triangle count across all instances (after build)."),
        ("get_primitive_areas", "Return per-primitive areas (m\u00b2) as a numpy array."),
        ("set_primitive_emissivities", "Upload per-primitive longwave emissivities. Length must equal "
         "n_primitives(). Used by the EB reverse-RT kernel for \u03b5 in the Lambertian emission term "
         "\u03b5 \u03c3 T\u2074 / \u03c0."),
        ("set_sif_only_mode", "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF "
         "emission and suppresses optical reflectance (BSDF/NEE/sky)."),
    ],
)
def test_docstrings(dorv, method, doc):
    assert getattr(dorv.SceneManager, method).__doc__.split("\n\n", 1)[1].strip() == doc


def test_methods_without_docstring_have_only_their_signature(dorv):
    for method in ("build", "add_mesh", "clear_instance_sif_spectra", "set_instance_sif_source_fields"):
        assert "\n\n" not in getattr(dorv.SceneManager, method).__doc__.strip()
    assert "\n\n" not in dorv.device_info.__doc__.strip()


@pytest.mark.parametrize(
    "method, signature",
    [
        ("set_num_bands", "(self: dorv_gpu.SceneManager, arg0: typing.SupportsInt | typing.SupportsIndex) -> None"),
        ("update_spectral_params", "(self: dorv_gpu.SceneManager, arg0: typing.SupportsInt | typing.SupportsIndex, "
         "arg1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None"),
        ("add_instance", "(self: dorv_gpu.SceneManager, mesh_id: typing.SupportsInt | typing.SupportsIndex, "
         "x: typing.SupportsFloat | typing.SupportsIndex = 0, y: typing.SupportsFloat | typing.SupportsIndex = 0, "
         "z: typing.SupportsFloat | typing.SupportsIndex = 0, "
         "scale: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> int"),
    ],
)
def test_signatures(dorv, method, signature):
    assert getattr(dorv.SceneManager, method).__doc__.splitlines()[0] == method + signature


@pytest.mark.parametrize("call", ["OptiXContext", "device_info"])
def test_no_driver_fails_at_device_selection(dorv, call):
    with pytest.raises(RuntimeError, match=r"^Failed to set CUDA device: \S"):
        getattr(dorv, call)(0)


def test_scene_manager_needs_a_context(dorv):
    with pytest.raises(RuntimeError, match=r"^$"):
        dorv.SceneManager(None)
    with pytest.raises(TypeError):
        dorv.SceneManager(context=None)


def test_import_loads_no_cuda_or_optix_library():
    # The CUDA runtime is linked statically and the OptiX library is opened by the context
    # constructor, so importing the module maps neither a CUDA library nor the driver.
    code = "import dorv_gpu; print(open('/proc/self/maps').read())"
    maps = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "dorv_gpu" in maps
    for library in ("libcudart", "libcuda.so", "libnvoptix"):
        assert library not in maps
