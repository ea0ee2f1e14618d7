"""The module's own CUDA device code: the LiDAR post-processing kernels in its fat binary,
registered at load with the statically linked CUDA runtime, without any driver."""
import importlib.util
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

KERNELS = {
    "dorv::(anonymous namespace)::extract_peak_slots(float const*, int const*, float const*, float const*, "
    "float*, int*, int, int, int, int, float, float, float, int)",
    "dorv::(anonymous namespace)::convolve_active_waveform(float const*, float*, float const*, int const*, "
    "unsigned long, int, int, int)",
    "dorv::(anonymous namespace)::find_active_ranges(float const*, int*, int, int, int)",
}


@pytest.fixture(scope="module")
def module_file():
    return pathlib.Path(importlib.util.find_spec("dorv_gpu").origin)


def tool_output(*command):
    return subprocess.run(command, capture_output=True, text=True, errors="replace", check=True).stdout


def cuobjdump():
    """The pip-installed cuobjdump (scripts/requirements.txt), else one on PATH or in the toolkit."""
    spec = importlib.util.find_spec("nvidia")
    for root in spec.submodule_search_locations if spec else []:
        found = sorted(pathlib.Path(root).glob("*/bin/cuobjdump"))
        if found:
            return str(found[0])
    found = shutil.which("cuobjdump") or shutil.which("cuobjdump", path="/usr/local/cuda/bin")
    assert found, "cuobjdump not found: run scripts/setup.sh (pip package nvidia-cuda-cuobjdump)"
    return found


def demangle(names):
    return set(tool_output("c++filt", *names).splitlines())


def test_import_opens_no_driver_and_exit_is_clean():
    # The scene manager is still alive at exit: finalisation destroys it before the fat binary
    # is unregistered.
    code = """
        import dorv_gpu
        scene = dorv_gpu.EmbreeSceneManager()
        with open("/proc/self/maps") as maps:
            mapped = maps.read()
        print([name for name in ("libcuda.so", "libnvidia", "libnvoptix", "libcudart") if name in mapped])
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, "[]\n", "")


def test_module_needs_no_cuda_library_and_exports_no_runtime(module_file):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", tool_output("readelf", "-d", str(module_file)))
    assert needed and not [lib for lib in needed if "cuda" in lib or "nvidia" in lib]
    # The static runtime's entries stay inside the module, so another CUDA runtime in the
    # process can neither interpose on them nor be interposed on.
    exported = tool_output("nm", "-D", "--defined-only", str(module_file)).split()
    assert not [name for name in exported if "cuda" in name.lower()]


def test_fat_binary_holds_the_three_kernels_for_compute_75(module_file):
    tool = cuobjdump()
    listing = tool_output(tool, str(module_file))
    images = re.findall(r"Fatbin (ptx|elf) code:\s*=+\s*arch = (\w+)", listing)
    assert sorted(images) == [("elf", "sm_75"), ("ptx", "sm_75")]

    entries = [line.split()[-1] for line in tool_output(tool, "-symbols", str(module_file)).splitlines()
               if " ENTRY " in line]
    assert demangle(entries) == KERNELS
    # The host side registers each kernel under the device function's own mangled name.
    host_strings = tool_output("readelf", "-p", ".rodata", str(module_file))
    assert [name for name in entries if name in host_strings] == entries


def test_leaf_projection_is_read_from_its_table_in_one_place():
    # Three hand-written interpolations of G(theta) once disagreed on a NaN direction; every
    # program must go through the one shared function.
    root = pathlib.Path(__file__).resolve().parents[1]
    readers = sorted(str(path.relative_to(root)) for folder in ("common", "optix", "cpu", "vulkan", "microwave")
                     for path in (root / folder).rglob("*")
                     if path.suffix in {".h", ".cu", ".cpp", ".glsl", ".comp"}
                     and re.search(r"g_function\[(?!91\])", path.read_text(errors="replace")))
    assert readers == ["common/turbid_media.h"]
