"""The OptiX classes on a machine without an NVIDIA driver: registration and the device errors.
The scene manager's methods, parameters and docstrings are checked with the other backends' in
test_scene_api.py."""
import subprocess
import sys

import pytest


def test_context_methods_in_registration_order(dorv):
    assert [n for n in vars(dorv.OptiXContext) if not n.startswith("_")] == [
        "device_name", "total_vram_mb", "free_vram_mb"]


@pytest.mark.parametrize("call", ["OptiXContext", "device_info"])
def test_no_driver_fails_at_device_selection(dorv, call):
    with pytest.raises(RuntimeError, match=r"^Failed to set CUDA device: \S"):
        getattr(dorv, call)(0)


def test_scene_manager_needs_a_context(dorv):
    for call in (lambda: dorv.SceneManager(None), lambda: dorv.SceneManager(context=None)):
        with pytest.raises(RuntimeError, match=r"^$"):
            call()


def test_import_loads_no_cuda_or_optix_library():
    # The CUDA runtime is linked statically and the OptiX library is opened by the context
    # constructor, so importing the module maps neither a CUDA library nor the driver.
    code = "import dorv_gpu; print(open('/proc/self/maps').read())"
    maps = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "dorv_gpu" in maps
    for library in ("libcudart", "libcuda.so", "libnvoptix"):
        assert library not in maps
