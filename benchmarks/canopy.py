"""The benchmark scene: a canopy of about 200,000 leaf triangles over a ground plane, built
from a few crown meshes placed many times, with a batch of incoherent rays from above.
Deterministic for a given seed, so every case and its reference see the same scene."""
from dataclasses import dataclass, field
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

    @property
    def primitives(self):
        return sum(len(self.meshes[m][1]) for m, _ in self.instances)

    def shift(self, dx, dy):
        """Moves every instance by (dx, dy). The plot is made centred on the origin; a periodic
        tile spans [0, size] from the origin, so a plot meant to fill it moves by half its size."""
        for _, transform in self.instances:
            transform[3] += dx
            transform[7] += dy
        return self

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
    ground = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], F32)
    canopy.meshes.append((ground, np.array([[0, 1, 2], [0, 2, 3]], np.int32)))

    for tree in range(trees):
        angle = rng.uniform(0, 2 * np.pi)
        c, s = np.cos(angle), np.sin(angle)
        scale = rng.uniform(0.8, 1.2)
        x, y = rng.uniform(-half + 4, half - 4, size=2)
        transform = np.array([[c * scale, -s * scale, 0, x], [s * scale, c * scale, 0, y], [0, 0, scale, 0]], F32)
        canopy.instances.append((tree % crowns, transform.reshape(12)))
    canopy.instances.append((crowns, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)))

    # Incoherent rays from random points above the canopy into a 60-degree downward cone.
    canopy.origins = np.column_stack([rng.uniform(-half, half, size=(rays, 2)), np.full(rays, 20.0)]).astype(F32)
    cos_theta = rng.uniform(np.cos(np.radians(60)), 1.0, size=rays)
    phi = rng.uniform(0, 2 * np.pi, size=rays)
    sin_theta = np.sqrt(1 - cos_theta**2)
    canopy.directions = np.column_stack([sin_theta * np.cos(phi), sin_theta * np.sin(phi), -cos_theta]).astype(F32)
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
