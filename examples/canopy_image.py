"""Renders a forest canopy of about 200,000 leaves on the CPU and saves a false-colour
composite (near infrared, red, green as red, green, blue) of its four-band image.

Usage: python examples/canopy_image.py [output.png] [--width N] [--spp N]
"""
import argparse
from pathlib import Path

import numpy as np
from PIL import Image
from tqdm import tqdm

import dorv_gpu
from canopy import add_plot, make_plot  # examples/canopy.py, beside this file

F32 = np.float32
TILE = 60.0  # m, the plot's size
BANDS = ("green", "red", "red edge", "near infrared")
SUN = np.array([0.35, 0.2, 0.915], F32) / np.linalg.norm([0.35, 0.2, 0.915])
# Per band: sun irradiance on a plane facing the sun in mW m-2 nm-1, and sky radiance in
# mW m-2 sr-1 nm-1. The image comes out in the sky's unit.
SUN_IRRADIANCE = np.array([1800, 1500, 1300, 1000], F32)
SKY_RADIANCE = np.array([45, 30, 22, 15], F32)


def spectra():
    """Leaf rows (front and back reflectance, transmittance), soil, sun and sky, band by band."""
    return {
        "leaf": np.array([[0.12, 0.05, 0.30, 0.48], [0.10, 0.05, 0.27, 0.42], [0.10, 0.03, 0.30, 0.45]], F32),
        "soil": np.array([0.12, 0.17, 0.21, 0.26], F32),
    }


def build_scene(width):
    scene = dorv_gpu.EmbreeSceneManager()
    scene.set_num_bands(len(BANDS))
    rows = spectra()
    params = np.concatenate([rows["leaf"].ravel(), rows["soil"], SUN_IRRADIANCE, SKY_RADIANCE])
    scene.upload_spectral_params(params)
    # Type 13 weights choose whether a scattered path reflects or transmits: they change only the
    # noise, never the expected result; the leaf rows hold how much light each lobe carries.
    leaf = scene.add_material(13, 0, [0.5, 0.5])
    soil = scene.add_material(0, 12)
    scene.set_emitter(0, SUN, 16)
    scene.set_sky(20)
    # The plot is made centred on the origin, but the periodic tile spans [0, 60] m from the
    # origin: add_plot moves it by half the tile to fill the tile, and the neighbouring tiles'
    # crowns shade its edges as in a forest.
    plot = make_plot(size=TILE)
    add_plot(scene, plot, leaf_material=leaf, soil_material=soil)
    scene.set_repetitive(8, TILE, TILE)
    # Looking straight down from 30 m above the tile's centre.
    nadir_from_30 = np.array([1, 0, 0, TILE / 2, 0, 1, 0, TILE / 2, 0, 0, 1, 30, 0, 0, 0, 1], F32)
    scene.set_sensor(0, width, width, TILE, TILE, nadir_from_30)
    scene.build()
    return scene, plot.triangles


def render(scene, spp):
    with tqdm(total=spp, unit="pass", desc="rendering") as bar:
        return dorv_gpu.simulate_cpu(scene, spp=spp, max_depth=8, progress=lambda done, total, ms: bar.update(1))


def false_colour(image):
    """Near infrared, red and green as red, green and blue, each as reflectance factor."""
    reflectance = image * np.pi / (SUN_IRRADIANCE * SUN[2] + np.pi * SKY_RADIANCE)
    composite = reflectance[::-1, :, [3, 1, 0]]  # image row 0 is the -y edge: put north up
    composite = composite / np.percentile(composite, 99.5)  # one scale keeps the colours
    return (np.clip(composite, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", nargs="?", default="examples/output/canopy.png")
    parser.add_argument("--width", type=int, default=448, help="image width and height in pixels")
    parser.add_argument("--spp", type=int, default=32, help="sample passes")
    args = parser.parse_args()
    scene, leaves = build_scene(args.width)
    image = render(scene, args.spp)
    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(false_colour(image)).save(output)
    print(f"dorv_gpu {dorv_gpu.__version__}: canopy of {leaves} triangles, image {image.shape} -> {output}")


if __name__ == "__main__":
    main()
