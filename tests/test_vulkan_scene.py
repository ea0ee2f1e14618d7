"""VulkanSceneManager: counts and per-primitive tables, builds and refits, closest hits against
hand-computed values and against the CPU backend, and the exact bytes and bindings the trace
shader is given. What every manager shares (registration, refused input, settings) is in
test_scene_api.py."""
import gc
import weakref
import shutil
import subprocess

import numpy as np
import pytest

from scene_helpers import F32, HIT_KEYS, MISS_T, NO_NORMALS, QUAD_TRIANGLES, QUAD_VERTICES, assert_traced, trace, xform


@pytest.fixture
def scene(vk):
    return vk


@pytest.fixture
def cpu_scene(dorv):
    return dorv.EmbreeSceneManager()


def test_the_vulkan_classes_are_registered_together(dorv):
    module_names = [n for n in vars(dorv) if not n.startswith("_")]
    assert module_names.index("VulkanContext") + 1 == module_names.index("VulkanSceneManager")
    assert module_names.index("VulkanSceneManager") + 1 == module_names.index("list_vulkan_devices")


def test_scene_keeps_its_context_alive(dorv, vulkan_context, trace_shader):
    context = dorv.VulkanContext(0)  # not the fixture's, which the test itself keeps alive
    watch = weakref.ref(context)
    scene = dorv.VulkanSceneManager(context, trace_shader)
    del context
    gc.collect()
    assert watch() is not None
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    scene.build()
    assert trace(scene, [0.25, 0.5, 1], [0, 0, -1])["hit"].tolist() == [True]
    del scene
    gc.collect()
    assert watch() is None


def placed(s):
    s.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    s.add_instance(0, 0.0, 0.0, 0.0)


def test_spectral_rows_are_stored_as_given_and_updated_in_place(scene):
    scene.upload_spectral_params(np.arange(6, dtype=F32).reshape(2, 3))
    scene.update_spectral_params(6, np.zeros(0, F32))  # empty, at the end: nothing changes
    scene.update_spectral_params(4, [9.0, 8.0])
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    scene.set_num_bands(2)
    assert scene.add_material(0, 4, [0.1, 0.2]) == 0
    scene.build()
    hit = trace(scene, [0.5, 0.25, 1], [0, 0, -1])
    assert hit["reflectance"].tolist() == [[9.0, 8.0]]


def test_build_places_every_mesh_once_and_sets_the_bounds(scene):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    scene.add_mesh(QUAD_VERTICES[:3] + F32(2), NO_NORMALS, QUAD_TRIANGLES[:1])
    scene.build()
    assert scene.is_built() and scene.num_instances() == 2
    assert scene.n_primitives() == scene.total_triangles() == 3
    assert scene.aabb() == ((0.0, 0.0, 0.0), (3.0, 3.0, 2.0))
    scene.build()
    assert scene.num_instances() == 2
    # Bounds of the unit triangle translated by (5, 0, 2).
    scene.add_instance(1, 3.0, -2.0, 0.0)
    assert not scene.is_built() and scene.aabb() == ((0.0, 0.0, 0.0), (3.0, 3.0, 2.0))
    scene.build()
    assert scene.aabb() == ((0.0, 0.0, 0.0), (6.0, 3.0, 2.0))


def test_refit_moves_hits_and_bounds(scene):
    placed(scene)
    scene.add_instance(0, 0.0, 0.0, 3.0)
    scene.build()
    down = ([0.25, 0.5, 10], [0, 0, -1])
    assert_traced(trace(scene, *down)["t"], [7.0])
    scene.update_instance_transform(1, xform(translation=(0, 0, 5)))
    assert not scene.is_built() and scene.max_height() == 3.0
    with pytest.raises(RuntimeError, match=r"^instances moved since build\(\); call refit_ias\(\) or build\(\)$"):
        trace(scene, *down)
    scene.refit_instances()
    assert scene.is_built() and scene.max_height() == 5.0
    hit = trace(scene, *down)
    assert (hit["instance_id"].tolist(), hit["global_primitive_id"].tolist()) == ([1], [3])
    assert_traced(hit["t"], [5.0])
    # A mesh added since the last build has no structure to refit into the top level.
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    scene.add_instance(1, 0.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=r"^refit_ias: meshes were added since build\(\); call build\(\) again$"):
        scene.refit_ias()
    scene.build()
    assert scene.is_built()


def test_reuse_keeps_the_structures_and_drops_the_materials(scene):
    placed(scene)
    scene.upload_spectral_params(np.ones(4, F32))
    scene.add_material(0, 0)
    scene.set_emitter(0, np.array([0, 0, 2], F32), 1)
    scene.set_hw_sky(0, 0.0, 3.0, 4.0)
    scene.build()
    scene.clear_for_reuse()
    assert not scene.is_built()
    scene.build_reuse_gas()
    assert scene.is_built() and scene.num_instances() == 1
    # The material is gone: hits report its id but no reflectance rows.
    assert trace(scene, [0.25, 0.5, 1], [0, 0, -1])["reflectance"].tolist() == [[0.0]]


def test_a_reflectance_row_outside_the_array_is_refused(scene):
    # Two-sided, front row [3, 5) inside the 6 values, back row [5, 7) not: only the back is refused.
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.arange(6, dtype=F32))
    scene.add_material(13, 3, [0.5, 0.5])
    scene.build()
    assert trace(scene, [0.5, 0.25, 1], [0, 0, -1])["reflectance"].tolist() == [[3.0, 4.0]]
    with pytest.raises(IndexError, match="^Vulkan LiDAR material spectrum is invalid$"):
        trace(scene, [0.5, 0.25, -1], [0, 0, 1])


def test_reuse_after_instance_changes_refuses_the_stale_top_level(scene):
    # build_reuse_gas keeps the structures, so instances changed since their build are not in
    # them: the scene stays unbuilt, and a query refuses rather than miss the new instance or
    # shade with the new transform.
    placed(scene)
    scene.build()
    down = ([0.25, 0.5, 10], [0, 0, -1])
    for change, refusal, rebuild in [
            (lambda: scene.add_instance(0, 0.0, 0.0, 3.0), r"^scene changed since build\(\); call build\(\) again$",
             scene.build),
            (lambda: scene.update_instance_transform(1, xform(translation=(0, 0, 5))),
             r"^instances moved since build\(\); call refit_ias\(\) or build\(\)$", scene.refit_ias)]:
        change()
        scene.build_reuse_gas()
        assert not scene.is_built()
        with pytest.raises(RuntimeError, match=refusal):
            trace(scene, *down)
        rebuild()
        assert trace(scene, *down)["instance_id"].tolist() == [1]
    assert_traced(trace(scene, *down)["t"], [5.0])


def test_closest_hits_match_hand_computed_values(scene):
    """Two quads (material 3, no normals) at z = 0 and, scaled by 2 and turned upside down, at z = 2;
    a third mesh with per-vertex normals."""
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES, 3)
    normals = np.array([[0, 0, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]], F32)
    scene.add_mesh(QUAD_VERTICES, normals, QUAD_TRIANGLES, 0)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.add_instance_xform(0, xform(np.diag([2, -2, -1]), (0, 2, 2)))  # covers [0,2] x [0,2], faces -z
    scene.add_instance(1, 5.0, 0.0, 0.0)
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], F32))
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.add_material(13, 0)  # material 3: two-sided, back rows at offset 2
    scene.build()
    origins = [[0.75, 0.25, 1], [0.25, 0.75, 1], [0.25, 0.75, -1], [1.5, 1.5, 5], [5.75, 0.5, 1], [9, 9, 1],
               [0.5, 0.5, 1]]
    directions = [[0, 0, -1], [0, 0, -2], [0, 0, 1], [0, 0, -1], [0, 0, -1], [0, 0, -1], [1, 0, 0]]
    hits = trace(scene, origins, directions)
    assert list(hits) == HIT_KEYS + ["reflectance"]
    assert hits["hit"].tolist() == [True, True, True, True, True, False, False]
    assert_traced(hits["t"], [1.0, 0.5, 1.0, 3.0, 1.0, MISS_T, MISS_T])
    assert hits["instance_id"].tolist() == [0, 0, 0, 1, 2, -1, -1]
    assert hits["primitive_id"].tolist()[:5] == [0, 1, 1, 0, 0] and hits["primitive_id"][5:].tolist() == [-1, -1]
    assert hits["global_primitive_id"].tolist() == [0, 1, 1, 2, 4, -1, -1]
    assert hits["material_id"].tolist() == [3, 3, 3, 3, 0, -1, -1]
    # From below, the quad at z = 0 is seen from its back; so is the turned quad at z = 2 from above.
    assert hits["is_back_face"].tolist() == [False, False, True, True, False, False, False]
    np.testing.assert_array_equal(hits["geometric_normal"][:4], [[0, 0, 1], [0, 0, 1], [0, 0, -1], [0, 0, 1]])
    np.testing.assert_array_equal(hits["normal"][:4], hits["geometric_normal"][:4])
    # Interpolated at (0.75, 0.5), barycentrics u = 0.25, v = 0.5 of triangle 0: (0,0,1)/4 + (1,0,1)/4 + (1,1,1)/2 = (0.75, 0.5, 1).
    np.testing.assert_allclose(hits["normal"][4], np.array([0.75, 0.5, 1]) / np.linalg.norm([0.75, 0.5, 1]),
                               rtol=1e-6)
    np.testing.assert_array_equal(hits["geometric_normal"][4], [0, 0, 1])
    np.testing.assert_array_equal(hits["normal"][5:], [[0, 0, 1]] * 2)
    np.testing.assert_array_equal(hits["geometric_normal"][5:], [[0, 0, 1]] * 2)
    np.testing.assert_allclose(hits["reflectance"],
                               [[0.1, 0.2], [0.1, 0.2], [0.3, 0.4], [0.3, 0.4], [0.1, 0.2], [0, 0], [0, 0]])
    # t_min and t_max bound the hit; a miss reads t_max.
    above_both = ([0.75, 0.25, 5], [0, 0, -1])
    assert_traced(trace(scene, *above_both)["t"], [3.0])
    assert trace(scene, *above_both, t_max=2.5)["hit"].tolist() == [False]
    assert trace(scene, *above_both, t_max=2.5)["t"].tolist() == [2.5]
    assert_traced(trace(scene, *above_both, t_min=3.5)["t"], [5.0])


def test_shading_normals_that_cancel_give_the_geometric_normal(scene):
    # Vertex normals +z, -z, -z: their interpolation vanishes where the first weight is 1/2.
    normals = np.array([[0, 0, 1], [0, 0, -1], [0, 0, -1]], F32)
    scene.add_mesh(QUAD_VERTICES[:3], normals, QUAD_TRIANGLES[:1])
    scene.build()
    hits = trace(scene, [[0.5, 0.25, 1], [0.75, 0.25, 1]], [[0, 0, -1], [0, 0, -1]])
    assert hits["hit"].all()
    np.testing.assert_array_equal(hits["normal"], [[0, 0, 1], [0, 0, 1]])
    np.testing.assert_array_equal(hits["geometric_normal"], [[0, 0, 1], [0, 0, 1]])


def test_a_singular_instance_builds_but_its_shading_normal_cannot_be_mapped(scene):
    normals = np.tile(F32([0, 0, 1]), (4, 1))
    scene.add_mesh(QUAD_VERTICES, normals, QUAD_TRIANGLES)
    scene.add_instance(0, 0.0, 0.0, 0.0, 0.01)   # det 1e-6: invertible
    scene.add_instance(0, 5.0, 0.0, 0.0, 0.001)  # det 1e-9: singular in float
    scene.build()
    assert trace(scene, [0.005, 0.0025, 1], [0, 0, -1])["normal"].tolist() == [[0, 0, 1]]
    with pytest.raises(ValueError, match="^Vulkan: instance transform has a singular linear component$"):
        trace(scene, [5.0005, 0.00025, 1], [0, 0, -1])


def test_empty_batches_and_shader_file_errors(dorv, vulkan_context, tmp_path, scene):
    placed(scene)
    scene.set_num_bands(3)
    scene.build()
    hits = trace(scene, np.zeros((0, 3)), np.zeros((0, 3)))
    assert list(hits) == HIT_KEYS + ["reflectance"]
    assert [a.shape[0] for a in hits.values()] == [0] * 10 and hits["reflectance"].shape == (0, 3)
    for name, content, message in [("missing.spv", None, "Vulkan shader not found: "),
                                   ("six.spv", b"abcdef", "Invalid SPIR-V shader: "),
                                   ("empty.spv", b"", "Invalid SPIR-V shader: ")]:
        path = tmp_path / name
        if content is not None:
            path.write_bytes(content)
        broken = dorv.VulkanSceneManager(vulkan_context, str(path))
        placed(broken)
        with pytest.raises(RuntimeError) as error:
            broken.build()
        assert str(error.value) == message + str(path)
        assert not broken.is_built()
        with pytest.raises(RuntimeError, match="build the scene before tracing rays"):
            trace(broken, [0, 0, 1], [0, 0, -1])


def comparison_scene(dorv, s):
    """A sphere with vertex normals over a ground plane, a mirrored and sheared copy of the sphere,
    and a two-sided quad; material ids 0 to 2."""
    ground = dorv.make_ground_plane(4.0, 4.0, 1, 2.0)
    sphere = dorv.make_sphere(1.0, np.array([0, 0, 0], F32), 2)
    s.add_mesh(ground["vertices"], ground["normals"], ground["indices"], 1)
    s.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 0)
    s.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES, 2)
    s.add_instance_xform(0, xform())
    s.add_instance_xform(1, xform(translation=(0, 0, 1.5)))
    s.add_instance_xform(1, xform([[-0.8, 0.3, 0], [0, 0.6, 0], [0, 0, 0.5]], (2.5, 2.5, 1)))
    s.add_instance_xform(2, xform(np.eye(3) * 1.5, (-3, -3, 0.7)))
    s.build()


def test_closest_hits_agree_with_the_cpu_backend(dorv, scene, cpu_scene):
    comparison_scene(dorv, scene)
    comparison_scene(dorv, cpu_scene)
    rng = np.random.default_rng(7)
    # Aim at triangle centroids from random points around the scene, so no ray grazes an edge, and
    # not within 3 degrees of a triangle's plane: there t is ill-conditioned, and the backends
    # turn the shading normal toward the ray (Vulkan) or toward the geometric normal (CPU).
    geometry = cpu_scene.primitive_geometry()
    aimed = rng.integers(0, len(geometry["areas"]), 4000)
    origins = rng.uniform([-6, -6, -2], [6, 6, 6], (4000, 3)).astype(F32)
    directions = (geometry["vertices"].mean(axis=1)[aimed] - origins).astype(F32)
    cosines = np.abs((geometry["normals"][aimed] * directions).sum(axis=1)) / np.linalg.norm(directions, axis=1)
    origins, directions = origins[cosines > 0.05][:3000], directions[cosines > 0.05][:3000]
    # Rays that leave the scene upwards.
    origins = np.vstack([origins, np.tile(F32([0, 0, 20]), (200, 1))])
    directions = np.vstack([directions, np.abs(rng.normal(size=(200, 3))).astype(F32)])
    gpu = trace(scene, origins, directions)
    cpu = trace(cpu_scene, origins, directions)
    assert gpu["hit"][:3000].all() and not gpu["hit"][3000:].any()
    for key in ["hit", "is_back_face", "instance_id", "primitive_id", "global_primitive_id", "material_id"]:
        np.testing.assert_array_equal(gpu[key], cpu[key], err_msg=key)
    np.testing.assert_allclose(gpu["t"], cpu["t"], rtol=2e-5)
    np.testing.assert_allclose(gpu["geometric_normal"], cpu["geometric_normal"], atol=2e-5)
    # Interpolated normals also carry each tracer's own barycentrics.
    np.testing.assert_allclose(gpu["normal"], cpu["normal"], atol=2e-4)


def random_order_scene(s, rng):
    """Leaves in random spatial order: one mesh of 3,000 over a 20 m square, and a clump of 12 placed
    on a 12 x 12 grid in shuffled order, turned at random; material ids 3 and 5. The build hands
    the driver both in spatial order, and every id must still be the caller's."""
    def leaves(count, extent, size):
        centres = rng.uniform([-extent, -extent, 0.5], [extent, extent, 3.0], (count, 3))
        corners = centres[:, None, :] + rng.normal(scale=size, size=(count, 3, 3))
        return corners.reshape(-1, 3).astype(F32), np.arange(3 * count, dtype=np.int32).reshape(-1, 3)

    clump_vertices, clump_triangles = leaves(12, 0.4, 0.15)
    big_vertices, big_triangles = leaves(3000, 10.0, 0.2)
    s.add_mesh(clump_vertices, NO_NORMALS, clump_triangles, 5)
    s.add_mesh(big_vertices, NO_NORMALS, big_triangles, 3)
    s.add_instance(1, 0.0, 0.0, 0.0)
    for k in rng.permutation(144):
        angle = rng.uniform(0, 2 * np.pi)
        c, si = np.cos(angle), np.sin(angle)
        s.add_instance_xform(0, xform([[c, -si, 0], [si, c, 0], [0, 0, 1]], (k % 12 * 1.6 - 9, k // 12 * 1.6 - 9, 1)))
    s.build()


def test_random_order_meshes_and_instances_keep_the_callers_ids(dorv, scene, cpu_scene):
    for s in (scene, cpu_scene):
        random_order_scene(s, np.random.default_rng(4))
    rng = np.random.default_rng(9)
    geometry = cpu_scene.primitive_geometry()
    aimed = rng.integers(0, len(geometry["areas"]), 6000)
    origins = np.column_stack([rng.uniform(-12, 12, (6000, 2)), np.full(6000, 8.0)]).astype(F32)
    directions = (geometry["vertices"].mean(axis=1)[aimed] - origins).astype(F32)
    gpu = trace(scene, origins, directions)
    cpu = trace(cpu_scene, origins, directions)
    assert gpu["hit"].mean() > 0.95 and len(np.unique(gpu["instance_id"])) > 100
    for key in ["hit", "is_back_face", "instance_id", "primitive_id", "global_primitive_id", "material_id"]:
        np.testing.assert_array_equal(gpu[key], cpu[key], err_msg=key)
    # Within 3 degrees of a leaf's plane t is ill-conditioned.
    cosines = np.abs((cpu["geometric_normal"] * directions).sum(axis=1)) / np.linalg.norm(directions, axis=1)
    np.testing.assert_allclose(gpu["t"][cosines > 0.05], cpu["t"][cosines > 0.05], rtol=2e-5)


# Writes, for ray i, what the host gave it: t = t_min + t_max * count, ids and front face from the
# origin, barycentrics from the direction. Binding 0 must be the scene's top level.
PROBE_SHADER = """#version 460
#extension GL_EXT_ray_query : require
layout(local_size_x = 64) in;
struct TraceRay { vec3 origin; float t_min; vec3 direction; float t_max; };
struct TraceHit { float t; int instance_index; int primitive_index; uint hit; float u; float v; uint front_face;
                  uint reserved; };
layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer RayBuffer { TraceRay rays[]; };
layout(std430, set = 0, binding = 2) writeonly buffer HitBuffer { TraceHit hits[]; };
layout(push_constant) uniform TraceConstants { uint ray_count; };
void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= ray_count) return;
    const TraceRay ray = rays[i];
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, vec3(0.5, 0.25, 1), 0.0, vec3(0, 0, -1), 10.0);
    while (rayQueryProceedEXT(query)) {}
    const bool scene_bound = rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
    hits[i] = TraceHit(ray.t_min + ray.t_max * float(ray_count), int(ray.origin.x), int(ray.origin.y),
                       scene_bound ? 1u : 0u, ray.direction.x, ray.direction.y, uint(ray.origin.z), 0u);
}
"""


def test_trace_shader_gets_the_exact_bytes_and_bindings(dorv, vulkan_context, trace_shader, tmp_path):
    source = tmp_path / "probe.comp"
    source.write_text(PROBE_SHADER)
    probe = tmp_path / "probe.spv"
    subprocess.run(["glslc", "--target-env=vulkan1.2", str(source), "-o", str(probe)], check=True)
    shutil.copy(trace_shader, tmp_path / "trace.spv")
    scene = dorv.VulkanSceneManager(vulkan_context, str(probe))
    # Mesh 0 with normals (1,0,0), (0,1,0), (0,0,1): the shading normal shows (1 - u - v, u, v).
    scene.add_mesh(QUAD_VERTICES[:3], np.eye(3, dtype=F32), QUAD_TRIANGLES[:1], 7)
    for k in range(3):
        scene.add_instance(0, 0.0, 0.0, float(k))
    scene.build()
    n = 70  # two workgroups, the second partly empty
    i = np.arange(n)
    origins = np.stack([i % 4, i % 2, i % 2], axis=1).astype(F32)  # instance 3 is outside the scene
    u, v = (i % 5) / 10.0, (i % 3 + 1) / 10.0  # v > 0 keeps the normal facing the ray
    directions = np.stack([u, v, np.full(n, -10.0)], axis=1).astype(F32)
    hits = scene.trace_closest(origins, directions, t_min=0.25, t_max=2.0)
    assert hits["hit"].all()
    assert hits["t"].tolist() == [0.25 + 2.0 * n] * n
    assert hits["instance_id"].tolist() == (i % 4).tolist()
    assert hits["primitive_id"].tolist() == (i % 2).tolist()
    assert hits["is_back_face"].tolist() == (i % 2 == 0).tolist()
    inside = (i % 4 < 3)
    assert hits["global_primitive_id"].tolist() == np.where(inside, i % 4 + i % 2, -1).tolist()
    assert hits["material_id"].tolist() == np.where(inside, 7, -1).tolist()
    # Primitive 1 is outside the one-triangle mesh: no normals for it.
    shaded = inside & (i % 2 == 0)
    expected = np.stack([1 - u - v, u, v], axis=1)
    expected /= np.linalg.norm(expected, axis=1, keepdims=True)
    np.testing.assert_allclose(hits["normal"][shaded], expected[shaded], rtol=1e-6)
    np.testing.assert_array_equal(hits["normal"][~shaded], [[0, 0, 1]] * int((~shaded).sum()))
