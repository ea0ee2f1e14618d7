"""Integer array arguments (int32 and uint32): numpy's default int64, and floats, pass when every
value fits and give what the target dtype gives; a value the argument cannot hold is refused with
ValueError naming the argument and entry, never wrapped into a plausible id. The OptiX arguments
are driven on the stand-in, in tests/cpp/test_optix_bindings.cpp and test_optix_simulator_bindings.cpp."""
import os
import re

import numpy as np
import pytest

F32 = np.float32
VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], F32)
NO_NORMALS = np.zeros((0, 3), F32)
INDICES = np.array([[0, 1, 2], [0, 2, 3]])  # int64, numpy's default
RANGES = {"int32": (-2**31, 2**31 - 1), "uint32": (0, 2**32 - 1)}
UNFIT = {"int32": [2**32, -2**31 - 1, float("nan"), float("inf"), 1e12],
         "uint32": [-1, 2**32, float("nan"), -float("inf"), 1e12]}


def cpu_mesh(request, indices):
    scene = request.getfixturevalue("dorv").EmbreeSceneManager()
    scene.add_instance(scene.add_mesh(VERTICES, NO_NORMALS, indices))
    scene.build()
    return scene.primitive_geometry()["vertices"]


def vulkan_scene(request):
    dorv = request.getfixturevalue("dorv")
    shader = os.path.join(os.path.dirname(dorv.__file__), "trace.spv")
    return dorv.VulkanSceneManager(request.getfixturevalue("vulkan_context"), shader)


def vulkan_mesh(request, indices):
    scene = vulkan_scene(request)
    scene.add_instance(scene.add_mesh(VERTICES, NO_NORMALS, indices), 0.0, 0.0, 0.0)
    scene.build()
    return scene.primitive_geometry()["vertices"]


def vulkan_microwave(request, material_map=np.array([-1, -1, -1, 0]), lut_info=np.zeros(0, np.int64)):
    """One ray down onto a soil quad of material 3, which the map sends to soil 0."""
    scene = vulkan_scene(request)
    scene.add_instance(scene.add_mesh(10 * VERTICES - 5, NO_NORMALS, INDICES.astype(np.int32), 3), 0.0, 0.0, 0.0)
    scene.build()
    empty = np.zeros(0, F32)
    return scene.run_microwave_wavefront(
        active_mode=False, max_depth=4, air_temperature=0.0, atmosphere_tau=0.0, soil_count=1, vegetation_count=0,
        trunk_count=0, response_table_size=2, origins=np.array([[0, 0, 5, 0]], F32),
        directions=np.array([[0, 0, -1, 0]], F32), material_map=material_map,
        passive_soil_table=np.full(8, 0.5, F32), active_soil_table=np.zeros(8, F32),
        smooth_soil_table=np.zeros(4, F32), vegetation_parameters=empty, trunk_parameters=empty,
        trunk_response_table=empty, trunk_dihedral_scattering=empty, dihedral_ground_table=np.zeros(4, F32),
        lut_info=lut_info, mueller_lut=empty, cosine_cdf=empty, azimuth_cdf=empty)


def vulkan_material_map(request, material_map):
    return vulkan_microwave(request, material_map=material_map)


def vulkan_lut_info(request, lut_info):
    return vulkan_microwave(request, lut_info=lut_info)


VULKAN = pytest.mark.vulkan
# (run, argument, a value that fits as int64, an array and entry to spoil, target dtype)
CASES = [
    pytest.param(cpu_mesh, "indices", INDICES, INDICES, (1, 0), "int32", id="cpu-indices"),
    pytest.param(vulkan_mesh, "indices", INDICES, INDICES, (1, 2), "int32", id="vulkan-indices", marks=VULKAN),
    pytest.param(vulkan_material_map, "material_map", np.array([-1, -1, -1, 0]), np.array([-1, -1, -1, 0]), 3,
                 "int32", id="vulkan-material_map", marks=VULKAN),
    # A run refuses any lut_info of a scene without vegetation or trunks, so only an empty one fits.
    pytest.param(vulkan_lut_info, "lut_info", np.zeros(0, np.int64), np.zeros(3, np.int64), 1, "uint32",
                 id="vulkan-lut_info", marks=VULKAN),
]


@pytest.mark.parametrize("run, argument, fits, spoilable, entry, target", CASES)
def test_values_that_fit_give_what_the_target_dtype_gives(request, run, argument, fits, spoilable, entry, target):
    expected = run(request, fits.astype(target))
    # Fractions are truncated toward zero, as a cast does.
    truncated = np.where(fits >= 0, fits + 0.75, fits - 0.75)
    for given in (fits, fits.astype(np.float64), truncated, fits.tolist()):
        np.testing.assert_array_equal(run(request, given), expected)


@pytest.mark.parametrize("run, argument, fits, spoilable, entry, target", CASES)
def test_values_the_argument_cannot_hold_are_refused(request, run, argument, fits, spoilable, entry, target):
    low, high = RANGES[target]
    for value in UNFIT[target]:
        spoiled = spoilable.astype(np.float64 if isinstance(value, float) else np.int64)
        spoiled[entry] = value
        with pytest.raises(ValueError) as raised:
            run(request, spoiled)
        assert str(raised.value) == (f"{argument}: entry {entry} is {value}, outside the {target} range "
                                     f"[{low}, {high}]")


@pytest.mark.filterwarnings("error")  # a refused value is not cast first, so numpy never warns
def test_other_inputs_on_the_way_to_an_int32_array(dorv):
    scene = dorv.EmbreeSceneManager()
    for dtype in (np.float16, np.float32, np.longdouble):
        with pytest.raises(ValueError, match=r"^indices: entry \(1, 1\) is nan, outside the int32 range"):
            scene.add_mesh(VERTICES, NO_NORMALS, np.array([[0, 1, 2], [0, np.nan, 3]], dtype))
    # Lists go through the same check; the first unfit entry in row-major order is named.
    with pytest.raises(ValueError, match=r"^indices: entry \(0, 2\) is 4294967296, outside the int32 range"):
        scene.add_mesh(VERTICES, NO_NORMALS, [[0, 1, 2**32], [2**33, 0, 0]])
    with pytest.raises(ValueError, match=r"^indices: entry \(1, 0\) is -9223372036854775808,"):
        scene.add_mesh(VERTICES, NO_NORMALS, np.array([[0, 1, 2], [-2**63, 0, 0]]))
    with pytest.raises(ValueError, match=r"^indices: entry \(0, 1\) is 18446744073709551615,"):
        scene.add_mesh(VERTICES, NO_NORMALS, np.array([[0, 2**64 - 1, 2]], np.uint64))
    # Complex values would lose their imaginary part, objects that are not numbers their checks:
    # neither is converted. Objects that are numbers are checked as numbers.
    for values in (INDICES.astype(np.complex64), np.array([[0, 1, "2"]], object)):
        with pytest.raises(TypeError, match=f"^indices: expected an array of integers, got dtype {values.dtype}$"):
            scene.add_mesh(VERTICES, NO_NORMALS, values)
    with pytest.raises(ValueError, match=r"^indices: entry \(0, 2\) is 4294967296, outside the int32 range"):
        scene.add_mesh(VERTICES, NO_NORMALS, np.array([[0, 1, 2**32]], object))
    # A broadcast view whose copy no machine could hold is refused before it is scanned.
    with pytest.raises(MemoryError, match="^cannot allocate .* for a copy of indices"):
        scene.add_mesh(VERTICES, NO_NORMALS, np.broadcast_to(F32(1.0), (2**40, 3)))
    # Booleans always fit, object arrays of small ints as before; nothing refused above was added.
    assert scene.add_mesh(VERTICES, NO_NORMALS, INDICES.astype(bool)) == 0
    assert scene.add_mesh(VERTICES, NO_NORMALS, INDICES.astype(object)) == 1


def test_values_numpy_would_hide_from_the_check_are_refused(dorv):
    """A masked entry is still read by the cast, and an int wider than 64 bits stays a Python object."""
    scene = dorv.EmbreeSceneManager()
    masked = np.ma.array([[0, 1, 2], [0, 2, 2**32 + 3]], mask=[[0, 0, 0], [0, 0, 1]])
    for given, entry, value in ((masked, "(1, 2)", 2**32 + 3), ([[0, 1, 2**70]], "(0, 2)", 2**70),
                                (np.array([[0, 1, 2], [0, -2**70, 3]], object), "(1, 1)", -2**70)):
        with pytest.raises(ValueError, match=rf"^indices: entry {re.escape(entry)} is {value}, outside the int32"):
            scene.add_mesh(VERTICES, NO_NORMALS, given)
    assert scene.add_mesh(VERTICES, NO_NORMALS, np.ma.array(INDICES, mask=INDICES > 1)) == 0


def test_signatures_show_the_target_dtype(dorv):
    assert "indices: typing.Annotated[numpy.typing.ArrayLike, numpy.int32]" in dorv.EmbreeSceneManager.add_mesh.__doc__
    assert ("lut_info: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32]"
            in dorv.VulkanSceneManager.run_microwave_wavefront.__doc__)


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32])
@pytest.mark.parametrize("argument", ["indices", "vertices"])
def test_a_copy_too_large_counts_its_rows_and_elements(manager, argument, dtype):
    # A broadcast view of 2^38 rows of three: 3 * 2^38 elements of 4 bytes, 3 TiB, whichever
    # backend and dtype take it.
    rows = 2**38
    vast = np.broadcast_to(np.zeros(3, dtype), (rows, 3))
    vertices, indices = (VERTICES, vast) if argument == "indices" else (vast, INDICES)
    with pytest.raises(MemoryError) as error:
        manager.add_mesh(vertices, NO_NORMALS, indices, 0)
    size = f"{3 * rows * 4 / 2**40:.2f} TiB"
    assert str(error.value).startswith(
        f"cannot allocate {size} for a copy of {argument} ({rows} rows of 3, {3 * rows} elements), more than the "
        "machine's")
    assert manager.num_instances() == 0 and not manager.has_meshes()
