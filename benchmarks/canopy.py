"""The benchmark scene: a canopy of about 200,000 leaf triangles over a ground plane, built
from a few crown meshes placed many times, with a batch of incoherent rays from above.
Deterministic for a given seed, so every case and its reference see the same scene."""
from dataclasses import dataclass, field, replace
import struct

import numpy as np

F32 = np.float32


@dataclass
class Canopy:
    meshes: list = field(default_factory=list)     # (vertices (V, 3) float32, triangles (T, 3) int32)
    instances: list = field(default_factory=list)  # (mesh id, 12-float row-major transform)
    origins: np.ndarray = None
    directions: np.ndarray = None
    t_min: float = 1e-4
    t_max: float = 1e30
    plot: float = 60.0  # side of the square plot, centred on the origin
    name: str = ""

    @property
    def primitives(self):
        return sum(len(self.meshes[m][1]) for m, _ in self.instances)

    def first_rays(self, count):
        """The same scene with only its first `count` rays."""
        return replace(self, origins=self.origins[:count], directions=self.directions[:count])

    def shift(self, dx, dy):
        """A copy with every instance moved by (dx, dy). The plot is made centred on the origin; a
        periodic tile spans [0, size] from the origin, so a plot meant to fill it moves by half its
        size."""
        moved = replace(self, instances=[(mesh_id, transform.copy()) for mesh_id, transform in self.instances])
        for _, transform in moved.instances:
            transform[3] += dx
            transform[7] += dy
        return moved

    def load_into(self, scene, leaf_material=0, ground_material=0):
        """Adds every mesh and instance to a scene manager of the module and builds it. The
        last mesh is the ground; the others are crowns of leaves."""
        for m, (vertices, triangles) in enumerate(self.meshes):
            material = ground_material if m == len(self.meshes) - 1 else leaf_material
            scene.add_mesh(vertices, np.zeros((0, 3), F32), triangles, material)
        for mesh_id, transform in self.instances:
            scene.add_instance_xform(mesh_id, transform)
        scene.build()

    def write(self, path):
        """The layout read by embree_raw_rate.cpp: little-endian counts, then raw arrays."""
        with open(path, "wb") as out:
            out.write(struct.pack("<Q", len(self.meshes)))
            for vertices, triangles in self.meshes:
                out.write(struct.pack("<QQ", len(vertices), len(triangles)))
                out.write(np.ascontiguousarray(vertices, "<f4").tobytes())
                out.write(np.ascontiguousarray(triangles, "<u4").tobytes())
            out.write(struct.pack("<Q", len(self.instances)))
            for mesh_id, transform in self.instances:
                out.write(struct.pack("<i", mesh_id))
                out.write(np.ascontiguousarray(transform, "<f4").tobytes())
            out.write(struct.pack("<Q", len(self.origins)))
            out.write(np.ascontiguousarray(self.origins, "<f4").tobytes())
            out.write(np.ascontiguousarray(self.directions, "<f4").tobytes())
            out.write(struct.pack("<ff", self.t_min, self.t_max))


def crown(rng, leaves, radius, height, leaf_size):
    """Leaf triangles of random orientation filling an ellipsoidal crown above a trunk."""
    centres = rng.normal(size=(leaves, 3))
    centres /= np.linalg.norm(centres, axis=1, keepdims=True)
    centres *= rng.uniform(0, 1, size=(leaves, 1)) ** (1 / 3)
    centres *= [radius, radius, height / 2]
    centres[:, 2] += height
    corners = rng.normal(size=(leaves, 3, 3)) * leaf_size
    vertices = (centres[:, None, :] + corners).reshape(-1, 3).astype(F32)
    triangles = np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)
    return vertices, triangles


def make_canopy(seed=1, crowns=4, leaves_per_crown=10_000, trees=20, plot=60.0, rays=2_000_000):
    rng = np.random.default_rng(seed)
    canopy = Canopy()
    for _ in range(crowns):
        canopy.meshes.append(crown(rng, leaves_per_crown, radius=3.0, height=6.0, leaf_size=0.12))
    half = plot / 2
    canopy.meshes.append(ground(plot))

    for tree in range(trees):
        angle = rng.uniform(0, 2 * np.pi)
        c, s = np.cos(angle), np.sin(angle)
        scale = rng.uniform(0.8, 1.2)
        x, y = rng.uniform(-half + 4, half - 4, size=2)
        transform = np.array([[c * scale, -s * scale, 0, x], [s * scale, c * scale, 0, y], [0, 0, scale, 0]], F32)
        canopy.instances.append((tree % crowns, transform.reshape(12)))
    canopy.instances.append((crowns, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)))

    canopy.plot = plot
    canopy.name = f"canopy of {canopy.primitives} triangles ({crowns} crowns x {trees // crowns} placements)"
    downward_rays(canopy, rng, rays)
    return canopy


def downward_rays(canopy, rng, rays, height=20.0):
    """Incoherent rays from random points above the plot into a 60-degree downward cone."""
    half = canopy.plot / 2
    canopy.origins = np.column_stack([rng.uniform(-half, half, size=(rays, 2)), np.full(rays, height)]).astype(F32)
    cos_theta = rng.uniform(np.cos(np.radians(60)), 1.0, size=rays)
    phi = rng.uniform(0, 2 * np.pi, size=rays)
    sin_theta = np.sqrt(1 - cos_theta**2)
    canopy.directions = np.column_stack([sin_theta * np.cos(phi), sin_theta * np.sin(phi), -cos_theta]).astype(F32)


def ground(plot):
    half = plot / 2
    vertices = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], F32)
    return vertices, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def equilateral_leaves(rng, centres, side):
    """Equilateral triangles of the given side around `centres`, facing random directions; each
    leaf its own three vertices."""
    normals = rng.normal(size=centres.shape)
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    helper = np.where(np.abs(normals[:, :1]) < 0.9, [[1.0, 0, 0]], [[0, 1.0, 0]])
    t1 = np.cross(normals, helper)
    t1 /= np.linalg.norm(t1, axis=1, keepdims=True)
    t2 = np.cross(normals, t1)
    angles = rng.uniform(0, 2 * np.pi, size=(len(centres), 1)) + np.array([0, 2, 4]) * np.pi / 3
    radius = side / np.sqrt(3)
    corners = centres[:, None, :] + radius * (np.cos(angles)[..., None] * t1[:, None, :] +
                                              np.sin(angles)[..., None] * t2[:, None, :])
    return corners.reshape(-1, 3).astype(F32), np.arange(3 * len(centres), dtype=np.int32).reshape(-1, 3)


def morton_sorted(vertices, triangles):
    """The triangles along the Morton curve of their centroids (10 bits per axis), the plain way."""
    centres = vertices[triangles].mean(axis=1)
    low, high = centres.min(axis=0), centres.max(axis=0)
    cells = np.clip(((centres - low) / np.maximum(high - low, 1e-30) * 1024).astype(np.int64), 0, 1023)
    code = np.zeros(len(cells), np.int64)
    for bit in range(10):
        for axis in range(3):
            code |= ((cells[:, axis] >> bit) & 1) << (3 * bit + axis)
    return triangles[np.argsort(code, kind="stable")]


def make_leaf_canopy(seed=3, leaves=69_282, plot=5.0, side=0.05, rays=200_000, order="random"):
    """A homogeneous canopy of `leaves` equilateral leaves of the given side between 0.5 and 2.5 m
    over a plot x plot soil, in one mesh (LAI 3 with the defaults): in the random order they were
    made in ("random") or sorted along the Morton curve of their centres ("sorted")."""
    rng = np.random.default_rng(seed)
    half = plot / 2
    centres = rng.uniform([-half, -half, 0.5], [half, half, 2.5], size=(leaves, 3))
    vertices, triangles = equilateral_leaves(rng, centres, side)
    if order == "sorted":
        triangles = morton_sorted(vertices, triangles)
    canopy = Canopy(plot=plot, name=f"{leaves} leaves in {order} order in one mesh")
    canopy.meshes = [(vertices, triangles), ground(plot)]
    identity = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)
    canopy.instances = [(0, identity.copy()), (1, identity.copy())]
    downward_rays(canopy, rng, rays, height=5.0)
    return canopy


def make_clump_field(seed=4, side=40, leaves=40, spacing=1.5, rays=200_000, order="grid"):
    """One clump of `leaves` leaves placed side x side times on a square grid, turned at random,
    over soil: in row-major grid order ("grid") or shuffled ("random")."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=0.25, size=(leaves, 3)) + [0, 0, 1.0]
    plot = side * spacing
    canopy = Canopy(plot=plot, name=f"{side * side} clumps of {leaves} leaves in {order} order")
    canopy.meshes = [equilateral_leaves(rng, centres, 0.1), ground(plot)]
    angles = rng.uniform(0, 2 * np.pi, size=side * side)
    cells = np.arange(side * side)
    if order == "random":
        cells = rng.permutation(cells)
    for cell in cells:
        c, s = np.cos(angles[cell]), np.sin(angles[cell])
        x, y = (cell % side + 0.5) * spacing - plot / 2, (cell // side + 0.5) * spacing - plot / 2
        canopy.instances.append((0, np.array([c, -s, 0, x, s, c, 0, y, 0, 0, 1, 0], F32)))
    canopy.instances.append((1, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)))
    downward_rays(canopy, np.random.default_rng(seed + 1), rays, height=5.0)
    return canopy


def make_forest(seed=2, leaves=200_000, instances=5_000, plot=1_000.0):
    """One crown of `leaves` triangles placed `instances` times at random over a square plot,
    turned and scaled at random: the instanced forest whose build is timed. No rays."""
    rng = np.random.default_rng(seed)
    forest = Canopy()
    forest.meshes.append(crown(rng, leaves, radius=3.0, height=6.0, leaf_size=0.12))
    half = plot / 2
    for _ in range(instances):
        angle = rng.uniform(0, 2 * np.pi)
        c, s = np.cos(angle), np.sin(angle)
        scale = rng.uniform(0.8, 1.2)
        x, y = rng.uniform(-half, half, size=2)
        transform = np.array([[c * scale, -s * scale, 0, x], [s * scale, c * scale, 0, y], [0, 0, scale, 0]], F32)
        forest.instances.append((0, transform.reshape(12)))
    forest.origins = np.zeros((0, 3), F32)
    forest.directions = np.zeros((0, 3), F32)
    return forest
