"""Exact vertex and triangle orders of the mesh generators, and their refusals."""
import numpy as np
import pytest

PHI = np.float32(1.6180339887498949)
BASE_TRIANGLES = [
    (0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
    (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
    (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1),
]


def check_layout(mesh, n_vertices, n_triangles):
    assert list(mesh) == ["vertices", "normals", "indices"]
    assert mesh["vertices"].dtype == np.float32 and mesh["vertices"].shape == (n_vertices, 3)
    assert mesh["normals"].dtype == np.float32 and mesh["normals"].shape == (n_vertices, 3)
    assert mesh["indices"].dtype == np.int32 and mesh["indices"].shape == (n_triangles, 3)


def unit(v):
    v = np.asarray(v, dtype=np.float32)
    return v / np.sqrt(np.float32((v * v).sum(dtype=np.float32)))


@pytest.mark.parametrize("subdivisions", [0, -3])
def test_sphere_base_icosahedron(dorv, subdivisions):
    mesh = dorv.make_sphere(1.0, [0, 0, 0], subdivisions)
    check_layout(mesh, 12, 20)
    np.testing.assert_array_equal(mesh["vertices"], mesh["normals"])
    np.testing.assert_allclose(np.linalg.norm(mesh["vertices"], axis=1), 1.0, rtol=1e-6)
    norm = np.sqrt(np.float32(1) + PHI * PHI)
    np.testing.assert_array_equal(mesh["vertices"][0], np.array([-1, PHI, 0], np.float32) / norm)
    np.testing.assert_array_equal(mesh["vertices"][11], np.array([-PHI, 0, 1], np.float32) / norm)
    np.testing.assert_array_equal(mesh["indices"], BASE_TRIANGLES)


def test_sphere_one_pass_midpoints_and_order(dorv):
    base = dorv.make_sphere(1.0, [0, 0, 0], 0)["vertices"]
    mesh = dorv.make_sphere(2.0, [1, 2, 3], 1)
    check_layout(mesh, 72, 80)
    center = np.array([1, 2, 3], np.float32)
    for vertex, (a, b) in zip((12, 13, 14), ((0, 11), (11, 5), (5, 0))):
        expected = center + np.float32(2) * unit((base[a] + base[b]) * np.float32(0.5))
        np.testing.assert_allclose(mesh["vertices"][vertex], expected, rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(mesh["indices"][:4], [(0, 12, 14), (11, 13, 12), (5, 14, 13), (12, 13, 14)])


def test_sphere_counts_and_default_subdivisions(dorv):
    check_layout(dorv.make_sphere(1.0, [0, 0, 0]), 312, 320)


def test_sphere_negative_radius_mirrors_positions_not_normals(dorv):
    pos = dorv.make_sphere(1.5, [1, 1, 1], 1)
    neg = dorv.make_sphere(-1.5, [1, 1, 1], 1)
    np.testing.assert_allclose(neg["vertices"] - 1, -(pos["vertices"] - 1), atol=1e-6)
    np.testing.assert_array_equal(neg["normals"], pos["normals"])


def test_cylinder_vertices_triangles_and_seam(dorv):
    segments, radius, height = 5, np.float32(1.5), np.float32(2)
    mesh = dorv.make_cylinder(radius, height, segments)
    check_layout(mesh, 2 * (segments + 1), 2 * segments)
    check_layout(dorv.make_cylinder(1, 2), 18, 16)
    # Column i sits at a single-precision angle; cos and sin are rounded from double.
    angle = np.arange(segments + 1, dtype=np.float32) * np.float32(6.2831855) / np.float32(segments)
    ring = np.stack([np.cos(angle.astype(np.float64)), np.sin(angle.astype(np.float64))], axis=1).astype(np.float32)
    v, n = mesh["vertices"], mesh["normals"]
    for name, rows in (("bottom", slice(0, None, 2)), ("top", slice(1, None, 2))):
        np.testing.assert_array_max_ulp(n[rows, :2], ring, maxulp=1)
        np.testing.assert_array_equal(n[rows, 2], 0, err_msg=name)
        np.testing.assert_array_equal(v[rows, :2], radius * n[rows, :2], err_msg=name)
    np.testing.assert_array_equal(v[0::2, 2], 0)
    np.testing.assert_array_equal(v[1::2, 2], height)
    # The seam column is duplicated: the last quad uses its own pair, not vertices 0 and 1.
    np.testing.assert_allclose(v[-2:], v[:2], atol=1e-6)
    expected = []
    for j in range(0, 2 * segments, 2):
        expected += [(j, j + 2, j + 1), (j + 1, j + 2, j + 3)]
    np.testing.assert_array_equal(mesh["indices"], expected)


def test_cylinder_triangles_face_outward(dorv):
    mesh = dorv.make_cylinder(1.0, 2.0, 6)
    v, t = mesh["vertices"], mesh["indices"]
    normals = np.cross(v[t[:, 1]] - v[t[:, 0]], v[t[:, 2]] - v[t[:, 0]])
    radial = v[t].mean(axis=1) * np.array([1, 1, 0], np.float32)
    assert np.all((normals * radial).sum(axis=1) > 0)


def test_cylinder_negative_segments_is_empty(dorv):
    check_layout(dorv.make_cylinder(1, 2, -1), 0, 0)


def test_ground_plane_defaults(dorv):
    mesh = dorv.make_ground_plane()
    check_layout(mesh, 4, 2)
    np.testing.assert_array_equal(mesh["vertices"], [(-50, -50, 0), (50, -50, 0), (-50, 50, 0), (50, 50, 0)])
    np.testing.assert_array_equal(mesh["indices"], [(0, 1, 2), (1, 3, 2)])
    np.testing.assert_array_equal(mesh["normals"], [(0, 0, 1)] * 4)


def test_ground_plane_grid_and_material_id(dorv):
    mesh = dorv.make_ground_plane(10, 5, 7, 3)
    check_layout(mesh, 40, 56)
    other = dorv.make_ground_plane(10, 5, 0, 3)
    for key in mesh:
        np.testing.assert_array_equal(mesh[key], other[key])
    # Row-major: vertex (i, j) at i * (nx + 1) + j, nx = 7, ny = 4.
    np.testing.assert_allclose(mesh["vertices"][8], (-10, -5 + 2.5, 0))
    np.testing.assert_array_equal(mesh["indices"][:2], [(0, 1, 8), (1, 9, 8)])


def test_ground_plane_negative_edge_gives_one_cell(dorv):
    check_layout(dorv.make_ground_plane(5, 5, 0, -1.0), 4, 2)


@pytest.mark.parametrize(
    "call, exception, match",
    [
        (lambda d: d.make_sphere(1.0, [0, 0]), ValueError, "center must have 3 elements"),
        (lambda d: d.make_sphere(1.0, [[0, 0, 0]]), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (lambda d: d.make_sphere(1.0, [0, 0, 0], 14), ValueError, "subdivisions=14"),
        (lambda d: d.make_cylinder(1.0, 2.0, 0), ValueError, "segments must be at least 1"),
        (lambda d: d.make_cylinder(1.0, 2.0, 2**31 - 1), ValueError, "int32"),
        (lambda d: d.make_ground_plane(10, 10, 0, 0.0), ValueError, r"nan cells, outside|inf cells, outside"),
        (lambda d: d.make_ground_plane(0, 0, 0, 0.0), ValueError, r"nan cells, outside|inf cells, outside"),
        (lambda d: d.make_ground_plane(float("nan"), 1, 0, 1), ValueError, "must be finite"),
        (lambda d: d.make_ground_plane(float("inf"), 1, 0, 1), ValueError, "must be finite"),
        (lambda d: d.make_ground_plane(1e30, 1, 0, 1), ValueError, r"outside \[1, 2147483647\]"),
        (lambda d: d.make_ground_plane(2**30, 1, 0, 1), ValueError, r"= 2\.14748\d*e\+09 cells, outside"),
        (lambda d: d.make_ground_plane(1e5, 1e5, 0, 1), ValueError, "int32"),
    ],
)
def test_refused_arguments(dorv, call, exception, match):
    with pytest.raises(exception, match=match):
        call(dorv)
