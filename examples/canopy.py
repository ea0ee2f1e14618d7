"""The examples' forest: crowns of flat leaf triangles over a square soil, as plain numpy arrays
that any scene manager takes.

A plot is made as survey data usually come, centred on the origin. A periodic tile spans
[0, size] x [0, size] from the origin (docs/conventions.md), so `add_plot` moves every instance by
half the plot to fill the tile:

    scene = dorv_gpu.EmbreeSceneManager()
    ...                                    # bands, spectra, materials, sun (see the examples)
    plot = make_plot(size=60.0, trees=20)
    ground = add_plot(scene, plot, leaf_material=leaf, soil_material=soil)
    scene.set_repetitive(8, 60.0, 60.0)
    scene.build()

Every mesh has one normal per vertex (a leaf's own normal on its three corners), as the Vulkan
camera and photon runs require.
"""
from dataclasses import dataclass, field

import numpy as np

F32 = np.float32


@dataclass
class Plot:
    size: float                                    # m, the side of the square plot
    meshes: list = field(default_factory=list)     # (vertices (V, 3), normals (V, 3), triangles (T, 3))
    instances: list = field(default_factory=list)  # (mesh index, 3 x 4 row-major transform)

    @property
    def triangles(self):
        return sum(len(self.meshes[m][2]) for m, _ in self.instances)


def leaf_crown(rng, leaves, radius, depth, leaf_size):
    """`leaves` triangles of random orientation, their centres uniform in an ellipsoid of the
    given radius (m) and vertical depth whose centre lies `depth` above the mesh's origin."""
    direction = rng.normal(size=(leaves, 3))
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    centres = direction * rng.uniform(0, 1, size=(leaves, 1)) ** (1 / 3) * [radius, radius, depth / 2]
    centres[:, 2] += depth
    corners = centres[:, None, :] + rng.normal(size=(leaves, 3, 3)) * leaf_size
    face = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    face /= np.linalg.norm(face, axis=1, keepdims=True)
    vertices = corners.reshape(-1, 3).astype(F32)
    normals = np.repeat(face, 3, axis=0).astype(F32)
    return vertices, normals, np.arange(3 * leaves, dtype=np.int32).reshape(-1, 3)


def make_plot(size=60.0, trees=20, crowns=4, leaves_per_crown=10_000, seed=1):
    """A square plot of `trees` crowns (instances of `crowns` crown meshes, turned and scaled at
    random) over a soil square, centred on the origin. The soil is the last mesh and instance."""
    rng = np.random.default_rng(seed)
    plot = Plot(size)
    for _ in range(crowns):
        plot.meshes.append(leaf_crown(rng, leaves_per_crown, radius=3.0, depth=6.0, leaf_size=0.12))
    half = size / 2
    for tree in range(trees):
        angle, scale = rng.uniform(0, 2 * np.pi), rng.uniform(0.8, 1.2)
        c, s = np.cos(angle) * scale, np.sin(angle) * scale
        x, y = rng.uniform(-half + 4, half - 4, size=2)
        plot.instances.append((tree % crowns, np.array([[c, -s, 0, x], [s, c, 0, y], [0, 0, scale, 0]], F32)))
    soil = np.array([[-half, -half, 0], [half, -half, 0], [half, half, 0], [-half, half, 0]], F32)
    plot.meshes.append((soil, np.tile(np.array([0, 0, 1], F32), (4, 1)), np.array([[0, 1, 2], [0, 2, 3]], np.int32)))
    plot.instances.append((crowns, np.hstack([np.eye(3), np.zeros((3, 1))]).astype(F32)))
    return plot


def add_plot(scene, plot, leaf_material, soil_material):
    """Adds the plot's meshes and instances to a scene manager, moved by half the plot so that it
    fills the periodic tile [0, size] x [0, size]. Returns the soil's instance id."""
    for m, (vertices, normals, triangles) in enumerate(plot.meshes):
        material = soil_material if m == len(plot.meshes) - 1 else leaf_material
        scene.add_mesh(vertices, normals, triangles, material)
    for mesh_id, transform in plot.instances:
        moved = transform.copy()
        moved[:2, 3] += plot.size / 2  # the x and y translation
        ground = scene.add_instance_xform(mesh_id, moved.reshape(12))
    return ground
