"""Builds a small tree stand from the mesh generators and saves a shaded picture of it.

Usage: python examples/scene_preview.py [output.png]
"""
import sys
from pathlib import Path

import numpy as np
from PIL import Image

import dorv_gpu

WIDTH, HEIGHT = 640, 400
LIGHT = np.array([0.4, -0.5, 0.75]) / np.linalg.norm([0.4, -0.5, 0.75])


def stand(seed=7, n_trees=14):
    """Ground, trunks and crowns as (vertices, triangles, colour) in world space."""
    rng = np.random.default_rng(seed)
    parts = []
    ground = dorv_gpu.make_ground_plane(half_w=20.0, half_h=20.0, max_tri_edge=5.0)
    parts.append((ground["vertices"], ground["indices"], (0.55, 0.45, 0.3)))
    for x, y in rng.uniform(-16, 16, size=(n_trees, 2)):
        height = rng.uniform(4.0, 7.0)
        trunk = dorv_gpu.make_cylinder(radius=0.25, height=height, segments=10)
        parts.append((trunk["vertices"] + [x, y, 0], trunk["indices"], (0.4, 0.28, 0.18)))
        crown = dorv_gpu.make_sphere(radius=rng.uniform(1.8, 2.8), center=[x, y, height], subdivisions=2)
        parts.append((crown["vertices"], crown["indices"], (0.2, 0.55, 0.2)))
    return parts


def view_transform(points):
    """Oblique orthographic view from the south-east, looking down 35 degrees."""
    yaw, pitch = np.radians(-35.0), np.radians(35.0)
    rot_z = np.array([[np.cos(yaw), -np.sin(yaw), 0], [np.sin(yaw), np.cos(yaw), 0], [0, 0, 1]])
    rot_x = np.array([[1, 0, 0], [0, np.sin(pitch), np.cos(pitch)], [0, -np.cos(pitch), np.sin(pitch)]])
    return points @ (rot_x @ rot_z).T  # x right, y up on screen, z toward the viewer


def rasterise(parts):
    image = np.full((HEIGHT, WIDTH, 3), (0.75, 0.85, 0.95))
    depth = np.full((HEIGHT, WIDTH), -np.inf)
    screen_all = view_transform(np.concatenate([v for v, _, _ in parts]))
    lo, hi = screen_all[:, :2].min(axis=0), screen_all[:, :2].max(axis=0)
    scale = 0.95 * min(WIDTH / (hi[0] - lo[0]), HEIGHT / (hi[1] - lo[1]))
    offset = np.array([WIDTH, HEIGHT]) / 2 - scale * (lo + hi) / 2
    for vertices, triangles, colour in parts:
        screen = view_transform(vertices.astype(np.float64))
        pixels = screen[:, :2] * scale + offset
        for tri in triangles:
            a, b, c = vertices[tri].astype(np.float64)
            normal = np.cross(b - a, c - a)
            length = np.linalg.norm(normal)
            if length == 0:
                continue
            shade = 0.35 + 0.65 * abs(normal @ LIGHT) / length
            draw_triangle(image, depth, pixels[tri], screen[tri, 2], np.array(colour) * shade)
    return image[::-1]  # screen y grows upward


def draw_triangle(image, depth, p, z, colour):
    x0, y0 = np.floor(p.min(axis=0)).astype(int)
    x1, y1 = np.ceil(p.max(axis=0)).astype(int)
    x0, y0, x1, y1 = max(x0, 0), max(y0, 0), min(x1, WIDTH - 1), min(y1, HEIGHT - 1)
    if x0 > x1 or y0 > y1:
        return
    ys, xs = np.mgrid[y0 : y1 + 1, x0 : x1 + 1] + 0.5
    (ax, ay), (bx, by), (cx, cy) = p
    area = (bx - ax) * (cy - ay) - (by - ay) * (cx - ax)
    if area == 0:
        return
    w1 = ((xs - ax) * (cy - ay) - (ys - ay) * (cx - ax)) / area
    w2 = ((bx - ax) * (ys - ay) - (by - ay) * (xs - ax)) / area
    w0 = 1 - w1 - w2
    inside = (w0 >= 0) & (w1 >= 0) & (w2 >= 0)
    zz = w0 * z[0] + w1 * z[1] + w2 * z[2]
    region = depth[y0 : y1 + 1, x0 : x1 + 1]
    nearer = inside & (zz > region)
    region[nearer] = zz[nearer]
    image[y0 : y1 + 1, x0 : x1 + 1][nearer] = colour


def main():
    output = Path(sys.argv[1]) if len(sys.argv) > 1 else Path("examples/output/scene_preview.png")
    output.parent.mkdir(parents=True, exist_ok=True)
    parts = stand()
    n_triangles = sum(len(t) for _, t, _ in parts)
    picture = rasterise(parts)
    Image.fromarray((np.clip(picture, 0, 1) * 255).astype(np.uint8)).save(output)
    print(f"dorv_gpu {dorv_gpu.__version__}: {len(parts)} meshes, {n_triangles} triangles -> {output}")


if __name__ == "__main__":
    main()
