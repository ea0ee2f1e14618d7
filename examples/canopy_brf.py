"""Traces sunlight through a periodic forest canopy of sixty crowns on the CPU, plots its
bidirectional reflectance factor (BRF) in the principal plane for red and near infrared with the
albedo, and reports where the light went (canopy, soil, sky) and how well the energy closes.

The plot is made centred on the origin; the periodic tile spans [0, 60] m from
the origin, so the plot is moved by half the tile to fill it. The normalisations follow
docs/conventions.md: BRF = pi * I / (E * A * cos(sun zenith) * cos(view zenith)) and
albedo = reflected power / (E * A * cos(sun zenith)), with A the tile's area.

Usage: python examples/canopy_brf.py [output.png] [--photons N]
"""
import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from tqdm import tqdm  # noqa: E402

import dorv_gpu  # noqa: E402
from canopy import add_plot, make_plot  # noqa: E402  (examples/canopy.py, beside this file)

F32 = np.float32
TILE = 60.0  # m
BANDS = ("red", "near infrared")
SUN_ZENITH = np.radians(30.0)
SUN = np.array([np.sin(SUN_ZENITH), 0.0, np.cos(SUN_ZENITH)], F32)  # toward the sun, in the x-z plane
# Sun irradiance on a plane facing the sun, W m-2 nm-1, per band.
SUN_IRRADIANCE = np.array([1.5, 1.0])
# Leaf rows (front reflectance, back reflectance, transmittance) and soil reflectance, per band.
LEAF = np.array([[0.05, 0.48], [0.05, 0.42], [0.03, 0.45]])
SOIL = np.array([0.17, 0.26])
# View zenith angles in the principal plane: positive toward the sun (backscatter, the hot spot
# at +30), negative away from it (forward scatter).
VIEW_ZENITHS = np.arange(-75, 76, 5)


def view_directions():
    theta = np.radians(np.abs(VIEW_ZENITHS))
    toward_sun = np.where(VIEW_ZENITHS >= 0, 1.0, -1.0)  # the sun lies at azimuth 0 (+x)
    return np.column_stack([toward_sun * np.sin(theta), np.zeros_like(theta), np.cos(theta)]).astype(F32)


def build_scene():
    scene = dorv_gpu.EmbreeSceneManager()
    scene.set_num_bands(len(BANDS))
    scene.upload_spectral_params(np.concatenate([LEAF.ravel(), SOIL, SUN_IRRADIANCE]).astype(F32))
    # Type 13 weights choose whether a scattered path reflects or transmits: they change only the
    # noise, never the expected result; the rows above hold how much light each lobe carries.
    leaf = scene.add_material(13, 0, [0.5, 0.5])
    soil = scene.add_material(0, 6)
    scene.set_emitter(0, SUN, 8)
    plot = make_plot(size=TILE, trees=60, crowns=4, leaves_per_crown=2_500, seed=3)
    ground = add_plot(scene, plot, leaf_material=leaf, soil_material=soil)  # from [-30, 30] into [0, 60]
    scene.set_repetitive(20, TILE, TILE)
    scene.build()
    return scene, ground, plot.triangles


def trace(scene, ground, photons):
    with tqdm(total=photons, unit="photon", unit_scale=True, desc="tracing") as bar:
        def progress(done, total, ms):
            bar.update(done - bar.n)

        return dorv_gpu.simulate_forward_cpu(scene, layer_heights=[-1.0, 0.5, 20.0], num_photons=photons,
                                             num_bands=len(BANDS), brf_directions=view_directions(),
                                             max_depth=16, terrain_instance_id=ground, progress=progress)


def plot(brf, albedo, output):
    fig, ax = plt.subplots(figsize=(6.4, 4.2), dpi=100)
    for b, (name, colour) in enumerate(zip(BANDS, ("tab:red", "tab:purple"))):
        ax.plot(VIEW_ZENITHS, brf[:, b], "o-", color=colour, markersize=3.5, label=f"BRF, {name}")
        ax.axhline(albedo[b], color=colour, linestyle="--", linewidth=1, label=f"albedo, {name}: {albedo[b]:.3f}")
    ax.axvline(np.degrees(SUN_ZENITH), color="grey", linestyle=":", linewidth=1)
    ax.text(np.degrees(SUN_ZENITH) + 1, ax.get_ylim()[1] * 0.92, "sun", color="grey")
    ax.set_xlabel("view zenith angle in the principal plane (deg; + toward the sun)")
    ax.set_ylabel("reflectance factor")
    ax.set_title("Periodic canopy of sixty crowns, sun zenith 30 deg")
    ax.set_xlim(-80, 80)
    ax.set_ylim(0, None)
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8, loc="center left")  # in the gap between the bands
    fig.tight_layout()
    fig.savefig(output)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output", nargs="?", default="examples/output/canopy_brf.png")
    parser.add_argument("--photons", type=int, default=400_000, help="photons to trace")
    args = parser.parse_args()

    scene, ground, leaves = build_scene()
    r = trace(scene, ground, args.photons)

    incident = SUN_IRRADIANCE * TILE * TILE * np.cos(SUN_ZENITH)  # E * A * cos(sun zenith), W nm-1
    views = view_directions()
    brf = np.pi * r["brf"] / (incident * views[:, 2:3])
    albedo = r["albedo"] / incident
    canopy = r["grid"].sum(axis=(0, 1, 2)) / incident  # absorbed by the leaves
    soil = r["terrain"] / incident  # absorbed by the ground
    closure = albedo + canopy + soil

    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    plot(brf, albedo, output)

    print(f"dorv_gpu {dorv_gpu.__version__}: canopy of {leaves} triangles in a {TILE:.0f} m periodic tile, "
          f"{args.photons} photons")
    print(f"{'band':>14} {'nadir BRF':>10} {'albedo':>8} {'canopy':>8} {'soil':>8} {'closure':>8}")
    nadir = int(np.flatnonzero(VIEW_ZENITHS == 0)[0])
    for b, name in enumerate(BANDS):
        print(f"{name:>14} {brf[nadir, b]:10.4f} {albedo[b]:8.4f} {canopy[b]:8.4f} {soil[b]:8.4f} "
              f"{closure[b]:8.4f}")
    print("closure = albedo + canopy + soil absorption, as fractions of the incident light; "
          f"what is missing from 1 is what the depth limit cut. Plot -> {output}")


if __name__ == "__main__":
    main()
