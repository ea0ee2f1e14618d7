// The OptiXContext and SceneManager bindings on the stand-in: the module's own binding code,
// registered into an embedded interpreter, driven from Python as a caller would.
#include <string>
#include <vector>

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <gtest/gtest.h>

#include "embedded_python_fixture.h"
#include "module/registration.h"
#include "optix_scene_fixture.h"

namespace py = pybind11;

// The embedded module registers the same functions the extension module uses. The prelude's
// `import optix_bindings` therefore reaches the real bindings of OptiXContext, SceneManager and
// device_info.
PYBIND11_EMBEDDED_MODULE(optix_bindings, m) {
    dorv::module::register_optix_context(m);
    dorv::module::register_optix_scene_manager(m);
    dorv::module::register_device_info(m);
}

namespace dorv::optix_test {
namespace {

class OptixBindingsTest : public EmbeddedPythonTest<OptixSceneTest> {
protected:
    void SetUp() override {
        // The base SetUp has to run first, because the prelude below is run through `run` and its
        // names must land in `scope`.
        EmbeddedPythonTest::SetUp();
        // The prelude shared by every test. raises checks the exception's kind and that its
        // message starts with `text`, so an empty text checks the kind alone. quad adds a unit
        // square of two triangles and returns its mesh id.
        run(R"py(
import numpy as np
import optix_bindings as ox

def raises(kind, text, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as e:
        assert str(e).startswith(text), repr(str(e))
        return
    raise AssertionError(f"{call} did not raise {kind.__name__}")

def quad(s, material=0):
    v = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
    return s.add_mesh(v, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), material)
)py");
    }
    // This reaches the C++ SceneManager held by a Python variable by reference, so checks read the
    // very object the bindings changed. The reference stays usable only while that variable still
    // holds it.
    SceneManager& scene(const char* name) { return scope[name].cast<SceneManager&>(); }
};

// Worked numbers. Instance 0 is mesh 0's triangle moved by (5, 6, 7), and instances 1 and 2 are
// quads at the origin, giving 3 instances and 1 + 2 + 2 = 5 triangles. The offsets [0, 1, 3, 5]
// are running sums of those counts. The moved triangle spans x 5..6, y 6..7, z 7, so the bounds
// are (0, 0, 0) to (6, 7, 7). Every triangle has area 0.5. An empty batch adds nothing and returns
// 1, the id its first instance would get.
TEST_F(OptixBindingsTest, MeshAndInstanceArguments) {
    run(R"py(
ctx = ox.OptiXContext(0)
s = ox.SceneManager(ctx)
v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
i = np.array([[0, 1, 2]], np.int32)
raises(ValueError, "vertices, normals, and indices must have shape (N, 3)", s.add_mesh, v, np.zeros(0, np.float32), i)
assert s.add_mesh(v, np.zeros((0, 3), np.float32), i) == 0
assert quad(s) == 1
raises(ValueError, "xform must have shape (12,)", s.add_instance_xform, 0, np.eye(3, 4, dtype=np.float32))
padded = np.zeros(24, np.float32)
padded[::2] = [1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7]
assert s.add_instance_xform(0, padded[::2]) == 0
assert s.add_instances_xform(1, np.zeros((0, 12), np.float32)) == 1
raises(RuntimeError, "add_instances_xform: expected (N, 12) float32 array", s.add_instances_xform, 1, np.zeros(12))
assert s.add_instances_xform(1, np.tile(np.eye(3, 4).ravel(), (2, 1))) == 1
raises(IndexError, "instance mesh id 2 is outside [0, 2)", s.add_instance, 2)
raises(ValueError, "xform must have shape (12,)", s.update_instance_transform, 0, np.zeros(11, np.float32))
raises(IndexError, "update_instance_transform: id 3 out of range [0, 3)", s.update_instance_transform, 3,
       np.zeros(12, np.float32))
raises(ValueError, "set_emitter: unknown emitter type 2; the known type is 0 (directional)", s.set_emitter, 2,
       np.array([0, 0, 1], np.float32), 0)
raises(ValueError, "set_repetitive: the repetition count must be at least 0 (0 turns the tile off), got -3",
       s.set_repetitive, -3, 1.0, 1.0)
assert s.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
assert s.get_instance_primitive_offsets().dtype == np.int32 and s.get_instance_primitive_offsets().size == 0
s.set_populate_primitive_soa(True)
s.build()
assert s.is_built() and s.has_meshes() and s.num_instances() == 3 and s.total_triangles() == 5
assert s.aabb() == ((0.0, 0.0, 0.0), (6.0, 7.0, 7.0)), s.aabb()
assert s.get_instance_primitive_offsets().tolist() == [0, 1, 3, 5]
assert s.n_primitives() == 5 and s.get_primitive_normals().shape == (5, 3)
assert s.get_primitive_areas().tolist() == [0.5] * 5
assert s.get_primitive_mat_ids().tolist() == [0] * 5
assert s.instance_triangle_counts() == [1, 2, 2]
del ctx
s.build()  # the scene keeps its context alive
)py");
}

// numpy's default int64, floats and lists give what int32 gives; a value that int32 cannot hold
// is refused, never wrapped into a plausible index.
TEST_F(OptixBindingsTest, IntegerArraysRefuseValuesTheyCannotHold) {
    // Each given form yields a 2 x 1 rectangle split into two triangles of area 1, so four meshes
    // give 8 triangles. The float form i + 0.75 gives the same indices as i. A refused value
    // leaves the triangle count and the medium ids as they were. For the broadcast view, 2^38 rows
    // of 3 at 4 bytes each is 3 * 2^40 bytes, which is 3.00 TiB.
    run(R"py(
s = ox.SceneManager(ox.OptiXContext(0))
v = np.array([[0, 0, 0], [2, 0, 0], [2, 1, 0], [0, 1, 0]], np.float32)
n = np.zeros((0, 3), np.float32)
i = np.array([[0, 1, 2], [0, 2, 3]])
for given in (i.astype(np.int32), i, i + 0.75, i.tolist()):
    s.add_instance(s.add_mesh(v, n, given))
for _ in range(3):
    s.add_material(0, 0)
s.set_optical_turbid_media(np.ones(1, np.float32), np.array([1]), np.array([0.0]), np.full(1, 0.1, np.float32),
                           np.array([0, -1, 0]))
assert s.material_medium_ids() == [0, -1, 0], s.material_medium_ids()
s.set_populate_primitive_soa(True)
s.build()
assert s.get_primitive_areas().tolist() == [1.0] * 8
assert (s.get_primitive_normals() == [0, 0, 1]).all()

range_text = "outside the int32 range [-2147483648, 2147483647]"
for value in (2**32, -2**31 - 1, float("nan"), float("inf"), 1e12):
    spoiled = i.astype(type(value))
    spoiled[1, 2] = value
    raises(ValueError, f"indices: entry (1, 2) is {value}, {range_text}", s.add_mesh, v, n, spoiled)
    raises(ValueError, f"material_medium_ids: entry 0 is {value}, {range_text}", s.set_optical_turbid_media,
           np.ones(1, np.float32), np.array([1]), np.array([0]), np.ones(1, np.float32), spoiled[1, 2:])
assert s.total_triangles() == 8 and s.material_medium_ids() == [0, -1, 0]
# A view the machine could not copy is refused by its rows and elements.
raises(MemoryError, "cannot allocate 3.00 TiB for a copy of indices (274877906944 rows of 3, 824633720832 elements)",
       s.add_mesh, v, n, np.broadcast_to(np.zeros(3, np.int64), (2**38, 3)))
)py");
}

// add_material(13, 5) is read back below as DiffuseTransmitting with scalar_params[0] equal to 0.
// The reversed arange is a negative-stride view, accepted as given. Writing 2 values at offset 5
// of a 6-value array is refused.
TEST_F(OptixBindingsTest, MaterialsSpectraSensorAndDirections) {
    run(R"py(
s = ox.SceneManager(ox.OptiXContext(0))
assert s.add_material(0, 0, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]) == 0
assert s.add_material(13, 5) == 1
raises(TypeError, "", s.add_material, 0, 0, (1.0,))
raises(RuntimeError, "", s.add_material, 0, 0, [1.0, "x"])
raises(TypeError, "", s.set_num_bands, n=4)
raises(TypeError, "", s.upload_spectral_params, values=np.zeros(2, np.float32))
s.set_emitter(type=0, direction=np.ones(3, np.float32), spectral_offset=0)  # every argument has its keyword
s.upload_spectral_params(np.arange(6, dtype=np.float32)[::-1])
raises(ValueError, "array has incorrect number of dimensions: 2; expected 1", s.upload_spectral_params,
       np.zeros((2, 2), np.float32))
raises(IndexError, "update_spectral_params: 2 values at offset 5", s.update_spectral_params, 5, np.zeros(2, np.float32))
s.set_sensor(0, 4, 3, 10.0, 20.0, np.arange(12, dtype=np.float32))
s.set_emitter(0, np.array([0, 0, 5, 99], np.float32), 3)
raises(ValueError, "set_emitter: direction must have 3 elements, got 2", s.set_emitter, 0, np.ones(2, np.float32), 3)
raises(ValueError, "direction must be a finite, non-zero direction", s.update_emitter_direction,
       np.array([0, np.nan, 1], np.float32))
raises(TypeError, "", s.set_thermal_mode, True, (8000.0,))
s.set_thermal_mode(True, [8000.0, 10000.0])
# Refused where they are given, leaving the sensor, wavelengths and bands as they were.
raises(ValueError, "set_sensor: fov must lie in (0, 180) degrees for a perspective sensor, got 180", s.set_sensor,
       1, 4, 3, 1.0, 1.0, np.eye(4, dtype=np.float32).ravel(), 180.0)
raises(ValueError, "set_sensor: cam_xform must be finite, but element 3 is nan", s.set_sensor, 0, 4, 3, 1.0, 1.0,
       np.array([1, 0, 0, np.nan], np.float32))
raises(ValueError, "set_thermal_mode: wavelengths[1] must be finite and above 0 (nm), got -1", s.set_thermal_mode,
       True, [8000.0, -1.0])
s.set_num_bands(3)
raises(ValueError, "num_bands must be at least 1, got 0", s.set_num_bands, 0)
assert not s.is_populate_primitive_soa()
raises(RuntimeError, "temperatures must be 1D", s.set_primitive_temperatures, np.zeros((1, 1), np.float32))
raises(RuntimeError, "emissivities must be 1D", s.set_primitive_emissivities, np.zeros((1, 1), np.float32))
raises(ValueError, "array has incorrect number of dimensions: 2; expected 1", s.set_optical_turbid_media,
       np.zeros((1, 1)), [0], [0], [0.1], [])
assert s.material_medium_ids() == []
s.set_optical_turbid_media([1.0], [5], [0], [0.1], [-1, 0])
assert s.num_optical_turbid_media() == 1 and s.material_medium_ids() == [-1, 0]
)py");
    // Every refused call above must have left the values set by the accepted calls before it,
    // which are read here.
    SceneManager& s = scene("s");
    ASSERT_EQ(s.materials().size(), 2u);
    EXPECT_EQ(s.materials()[0].scalar_params[7], 8.0f);
    EXPECT_EQ(s.materials()[1].type, MaterialType::DiffuseTransmitting);
    EXPECT_EQ(s.materials()[1].scalar_params[0], 0.0f);
    // The reversed view arrives on the device in its logical order, 5 down to 0.
    EXPECT_EQ(standin::read_device<float>(s.d_spectral_params.get(), 6), (std::vector<float>{5, 4, 3, 2, 1, 0}));
    // A 12-element cam_xform fills camera_to_world[0..11] only, so element 12 keeps its 0.
    EXPECT_EQ(s.sensor().camera_to_world[11], 11.0f);
    EXPECT_EQ(s.sensor().camera_to_world[12], 0.0f);
    EXPECT_EQ(s.sensor().ortho_height, 20.0f);
    // The 4-element direction (0, 0, 5, 99) is cut to its first three values, then stored
    // normalized, giving z = 1.
    EXPECT_EQ(s.emitter().direction.z, 1.0f);
    EXPECT_EQ(s.emitter().spectral_offset, 3);
    EXPECT_EQ(s.thermal_wavelengths(), (std::vector<float>{8000.0f, 10000.0f}));
    // set_num_bands(0) was refused, so the accepted 3 stands.
    EXPECT_EQ(s.num_bands(), 3);
}

// A fov given in degrees is stored as the float nearest fov * pi / 180, worked out here in double
// and rounded, as the CPU and Vulkan managers store it (tests/test_camera_conventions.py): the
// same angle gives every backend the same camera.
TEST_F(OptixBindingsTest, EveryIntegerFovIsStoredAsTheNearestFloatRadian) {
    // `nearest` is computed in double and only then rounded to float32. Rounding the radian value
    // of a float32 degree instead could differ in its last bit.
    run(R"py(
s = ox.SceneManager(ox.OptiXContext(0))
nearest = np.float32(np.deg2rad(np.arange(1, 360, dtype=np.float64)))
)py");
    // Sensor type 4 takes every integer fov from 1 to 359, so each one is set and checked in turn.
    for (int fov = 1; fov < 360; ++fov) {
        // A stereographic fisheye takes every fov in (0, 359].
        run(("s.set_sensor(4, 8, 8, 0.0, 0.0, np.eye(4, dtype=np.float32).ravel(), " + std::to_string(fov) + ", 3)")
                .c_str());
        // Subtracting 1 is needed because `nearest` starts at 1 degree: index 0 holds fov 1.
        EXPECT_EQ(scene("s").sensor().fov, scope["nearest"].attr("__getitem__")(fov - 1).cast<float>()) << fov;
    }
}

// An item's __float__ may change the list being converted; the conversion follows the list as
// it now is instead of reading storage the list has given up.
TEST_F(OptixBindingsTest, ListsChangedWhileTheirItemsConvert) {
    // Clears empties its list and returns 2.0, so the conversion stops there: material 0 gets 1, 2
    // and zeros, and the wavelengths get [1, 2]. Grows appends a thousand 5.0s, so material 1
    // continues 1, 2, 3, then the appended 5s.
    run(R"py(
class Clears:
    def __init__(self, items): self.items = items
    def __float__(self):
        self.items.clear()
        return 2.0

class Grows:
    def __init__(self, items): self.items = items
    def __float__(self):
        self.items.extend([5.0] * 1000)
        return 2.0

s = ox.SceneManager(ox.OptiXContext(0))
shrinking = [1.0]
shrinking += [Clears(shrinking), 3.0, 4.0]
assert s.add_material(0, 0, shrinking) == 0
growing = [1.0]
growing += [Grows(growing), 3.0]
assert s.add_material(0, 0, growing) == 1
wavelengths = [1.0]
wavelengths += [Clears(wavelengths), 3.0]
s.set_thermal_mode(True, wavelengths)
)py");
    SceneManager& s = scene("s");
    ASSERT_EQ(s.materials().size(), 2u);
    // Only the first eight scalar parameters are compared.
    EXPECT_EQ(std::vector<float>(s.materials()[0].scalar_params, s.materials()[0].scalar_params + 8),
              (std::vector<float>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<float>(s.materials()[1].scalar_params, s.materials()[1].scalar_params + 8),
              (std::vector<float>{1, 2, 3, 5, 5, 5, 5, 5}));
    EXPECT_EQ(s.thermal_wavelengths(), (std::vector<float>{1, 2}));
}

// device_info switches to the asked device, and this test checks it switches back afterwards.
// Device 1 has 8 << 30 bytes total and 1 << 30 free, which device_info reports in MiB as 8192 and
// 1024. Its capability is reported as "8.6".
TEST_F(OptixBindingsTest, DeviceInfoKeepsTheCurrentDevice) {
    standin::set_devices({{}, {"second", std::size_t{8} << 30, std::size_t{1} << 30, 8, 6}});
    // Device 0 is current before the Python code runs. The check at the end then shows that
    // device_info(1), and the failed switch to device 7 with only two devices, both left it
    // current.
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    run(R"py(
info = ox.device_info(1)
assert list(info) == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"], list(info)
assert info["name"] == "second" and info["total_vram_mb"] == 8192 and info["free_vram_mb"] == 1024
assert info["compute_capability"] == "8.6"
raises(RuntimeError, "Failed to set CUDA device: ", ox.device_info, device_id=7)
ctx = ox.OptiXContext(device_id=0)
assert ctx.device_name() == "DORV stand-in GPU" and ctx.total_vram_mb() == 8192
raises(RuntimeError, "", ox.SceneManager, None)
assert ox.SceneManager(context=ctx).num_instances() == 0
del ctx
)py");
    // The asserted 0 is the device made current before the run, so neither device_info(1) nor the
    // failed device_info(7) may have left another device current.
    EXPECT_EQ(standin::current_device(), 0);
}

} // namespace
} // namespace dorv::optix_test
