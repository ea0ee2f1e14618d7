"""simulate_lidar_cpu: first-surface returns of a pulsed LiDAR over Lambertian targets, in
direct mode (one ray per pulse) and waveform mode (a beam cone binned by range, smoothed with
the pulse shape, returns picked as peaks)."""
import math
import os
import warnings

import numpy as np
import pytest

F32 = np.float32
NO_NORMALS = np.zeros((0, 3), F32)
RHO, ENERGY, AREA = 0.4, 2.0, 0.1
BIN = 0.15
DOWN = (0.0, 0.0, -1.0)
# Weight of an axis point of the 2 x 2 beam grid relative to the centre.
AXIS_WEIGHT = math.exp(-0.5 / float(F32(0.50016385)))


def plane(half=500.0, z=0.0):
    vertices = np.array([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], F32)
    return vertices, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def xform(linear=np.eye(3), translation=(0, 0, 0)):
    return np.hstack([np.asarray(linear, F32), np.asarray(translation, F32).reshape(3, 1)]).reshape(12)


def rotation_x(degrees):
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def make_scene(dorv, surfaces, bands=1, spectra=((RHO,),), material_type=0):
    """surfaces: (vertices, triangles, 12-float transform, material id); one material for each spectrum,
    each spectrum holding its rows one after another, `bands` values per row."""
    scene = dorv.EmbreeSceneManager()
    scene.set_num_bands(bands)
    params, offset = [], 0
    for spectrum in spectra:
        scene.add_material(material_type, offset)
        params.extend(spectrum)
        offset += len(spectrum)
    scene.upload_spectral_params(np.array(params, F32))
    for vertices, triangles, transform, material in surfaces:
        mesh = scene.add_mesh(vertices, NO_NORMALS, triangles, material)
        scene.add_instance_xform(mesh, transform)
    scene.build()
    return scene


@pytest.fixture
def ground(dorv):
    """A flat Lambertian plane z = 0 of reflectance RHO."""
    return make_scene(dorv, [(*plane(), xform(), 0)])


def pulses(origins, directions):
    origins = np.asarray(origins, F32).reshape(-1, 3)
    directions = np.broadcast_to(np.asarray(directions, F32), origins.shape)
    return origins.reshape(-1), np.ascontiguousarray(directions).reshape(-1), len(origins)


def run(dorv, scene, origins, directions, **kwargs):
    o, d, n = pulses(origins, directions)
    kwargs.setdefault("pulse_energy", ENERGY)
    kwargs.setdefault("sensor_area", AREA)
    return dorv.simulate_lidar_cpu(scene, o, d, n, **kwargs)


def lambertian(distance, cos_theta=1.0, rho=RHO):
    return rho * ENERGY * AREA * cos_theta / (math.pi * distance**2)


# ---------------------------------------------------------------------------------------------
# Direct mode


def test_direct_mode_on_a_flat_target_follows_the_lidar_equation_and_inverse_square(dorv, ground):
    heights = np.array([2.0, 5.0, 10.0, 40.0])
    origins = np.column_stack([np.linspace(-3, 3, 4), np.linspace(1, -1, 4), heights])
    # Oblique pulses too: range h / cos, intensity with the cosine of incidence.
    slant = np.array([0.6, 0.0, -0.8])
    result = run(dorv, ground, np.vstack([origins, origins]), np.vstack([np.tile(DOWN, (4, 1)), np.tile(slant, (4, 1))]),
                 direct_mode=True)
    assert list(result) == ["waveform", "points", "num_bins", "num_returns"]
    assert result["num_returns"] == 8 and result["num_bins"] == 667
    assert result["waveform"].shape == (8, 0, 1) and result["waveform"].dtype == F32
    points = result["points"]
    assert points.shape == (8, 8) and points.dtype == F32
    distances = np.concatenate([heights, heights / 0.8])
    cosines = np.repeat([1.0, 0.8], 4)
    directions = np.vstack([np.tile(DOWN, (4, 1)), np.tile(slant, (4, 1))])
    expected_xyz = np.vstack([origins, origins]) + distances[:, None] * directions
    np.testing.assert_allclose(points[:, :3], expected_xyz, rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(points[:, 3], [lambertian(D, c) for D, c in zip(distances, cosines)], rtol=2e-6)
    np.testing.assert_array_equal(points[:, 4:6], 1.0)
    np.testing.assert_allclose(points[:, 6], distances, rtol=1e-6)
    np.testing.assert_array_equal(points[:, 7], np.arange(8))
    # Inverse square: intensity x D^2 is the same at every range.
    np.testing.assert_allclose(points[:4, 3] * distances[:4] ** 2, lambertian(1.0), rtol=2e-6)


@pytest.mark.parametrize("direct_mode", [True, False])
def test_pulse_directions_count_by_their_direction_only(dorv, ground, direct_mode):
    # Ranges, return positions and intensities are those of the unit vectors; a zero or
    # non-finite direction is refused, naming its row.
    origins = [(0.0, 0.0, 10.0), (1.0, 2.0, 20.0)]
    slant = np.array([0.6, 0.0, -0.8], F32)
    unit_run = run(dorv, ground, origins, [DOWN, slant], direct_mode=direct_mode)
    scaled = run(dorv, ground, origins, [np.array(DOWN, F32) * 1e-3, slant * 7.0], direct_mode=direct_mode)
    assert scaled["num_returns"] == unit_run["num_returns"] == 2
    np.testing.assert_allclose(scaled["points"], unit_run["points"], rtol=1e-6, atol=1e-5)
    np.testing.assert_allclose(scaled["waveform"], unit_run["waveform"], rtol=1e-5, atol=1e-12)
    for bad in ([0.0, 0.0, 0.0], [0.0, np.nan, -1.0], [np.inf, 0.0, -1.0]):
        with pytest.raises(ValueError, match="^pulse_directions row 1 must be a finite, non-zero direction$"):
            run(dorv, ground, origins, [DOWN, bad], direct_mode=direct_mode)


@pytest.mark.parametrize("tilt", [0.0, 30.0, 60.0])
def test_direct_mode_on_a_tilted_target_scales_with_the_cosine(dorv, tilt):
    scene = make_scene(dorv, [(*plane(), xform(rotation_x(tilt), (0, 0, 1.0)), 0)])
    result = run(dorv, scene, [(0.0, 0.0, 9.0)], DOWN, direct_mode=True)
    point = result["points"][0]
    assert point[6] == pytest.approx(8.0, rel=1e-6)
    assert point[3] == pytest.approx(lambertian(8.0, math.cos(math.radians(tilt))), rel=2e-6)


def test_direct_mode_reports_hits_in_the_range_window_in_pulse_order(dorv, ground):
    # Pulse 0 and 3 point away from the plane, pulse 2 is nearer than min_range, pulse 4 beyond
    # max_range, pulse 5 exactly at max_range.
    origins = [(0, 0, 10), (1, 0, 10), (2, 0, 0.5), (3, 0, 10), (4, 0, 30), (5, 0, 20), (6, 0, 7)]
    directions = [(0, 0, 1), DOWN, DOWN, (1, 0, 0), DOWN, DOWN, DOWN]
    result = run(dorv, ground, origins, directions, direct_mode=True, min_range=1.0, max_range=20.0)
    np.testing.assert_array_equal(result["points"][:, 7], [1, 5, 6])
    np.testing.assert_allclose(result["points"][:, 6], [10, 20, 7], rtol=1e-6)
    # Many pulses over the worker threads still come back in pulse order.
    many = np.column_stack([np.zeros(5000), np.zeros(5000), np.linspace(1, 50, 5000)])
    result = run(dorv, ground, many, DOWN, direct_mode=True)
    np.testing.assert_array_equal(result["points"][:, 7], np.arange(5000))


@pytest.mark.parametrize("direct_mode", [False, True])
def test_pulses_that_hit_nothing_return_no_points(dorv, ground, direct_mode):
    result = run(dorv, ground, [(0, 0, 10), (0, 0, 200)], [(0, 0, 1), DOWN], direct_mode=direct_mode,
                 num_wavelengths=1)
    assert result["num_returns"] == 0
    assert result["points"].shape == (0, 8) and result["points"].dtype == F32
    assert result["num_bins"] == 667
    assert result["waveform"].shape == ((2, 0, 1) if direct_mode else (2, 667, 1))
    assert not result["waveform"].any()


# ---------------------------------------------------------------------------------------------
# Waveform mode


def test_waveform_peak_lands_in_the_bin_that_holds_the_range(dorv, ground):
    # Ranges inside bins 66, 134 and 253 (bin k covers [k, k + 1) x 0.15 m).
    heights = [10.0, 20.13, 38.0]
    origins = [(1.0, -2.0, h) for h in heights]
    result = run(dorv, ground, origins, DOWN)
    waveform, points = result["waveform"], result["points"]
    assert waveform.shape == (3, 667, 1)
    assert result["num_returns"] == 3
    for p, h in enumerate(heights):
        k = int(h / BIN)
        assert np.argmax(waveform[p, :, 0]) == k
        r = (k + 0.5) * BIN
        np.testing.assert_allclose(points[p], [1.0, -2.0, h - r, waveform[p, k, 0], 1, 1, r, p], rtol=1e-6, atol=1e-5)
    # The beam is narrow: the smoothed waveform holds the Lambertian return of the pulse.
    np.testing.assert_allclose(waveform.sum(axis=(1, 2)), [lambertian(h) for h in heights], rtol=1e-5)


def test_smoothing_keeps_the_total_away_from_the_edges_and_loses_it_at_an_edge(dorv, ground):
    # One beam sample: the raw waveform is one bin holding exactly the Lambertian return.
    inside = run(dorv, ground, [(0, 0, 10.0)], DOWN, beam_samples_per_dim=1)["waveform"]
    assert inside.sum() == pytest.approx(lambertian(10.0), rel=2e-6)
    spread = np.count_nonzero(inside)
    assert spread == 13  # the default pulse kernel: 2 x 6 + 1 bins
    # The same return in the first bin: the near half of the pulse falls before min_range.
    edge = run(dorv, ground, [(0, 0, 10.0)], DOWN, beam_samples_per_dim=1, min_range=9.95)["waveform"]
    assert edge.sum() < 0.8 * lambertian(10.0)
    assert edge[0, 0, 0] == edge.max()


def test_a_wide_pulse_kernel_keeps_the_total(dorv, ground):
    # 2000 ns reaches 2547 bins each way: its taps sum to about 2122, where a float sum of them
    # is off by ~2e-6. The return at 600 m lies 4000 bins in, the whole kernel on the waveform.
    settings = {"beam_samples_per_dim": 1, "max_range": 1200.0}
    wide = run(dorv, ground, [(0, 0, 600.0)], DOWN, pulse_fwhm_ns=2000.0, **settings)["waveform"]
    # So short a pulse that its kernel is a single tap: the raw waveform.
    raw = run(dorv, ground, [(0, 0, 600.0)], DOWN, pulse_fwhm_ns=1e-3, **settings)["waveform"]
    assert np.count_nonzero(raw) == 1 and np.count_nonzero(wide) == 2 * 2547 + 1
    assert wide.sum(dtype=np.float64) / raw.sum(dtype=np.float64) == pytest.approx(1.0, rel=3e-7)


def test_beam_of_one_and_two_samples_per_dimension(dorv, ground, capfd):
    # 1: the central ray alone; 2: the centre and four axis points on the beam's edge.
    half_angle = 0.1
    result = run(dorv, ground, [(0, 0, 10.0)], DOWN, beam_samples_per_dim=2, beam_half_angle_rad=half_angle,
                 max_returns_per_pulse=1)
    edge_cos = math.cos(half_angle)
    # An edge sample travels 10 / cos to the plane and meets it at incidence cos.
    expected = lambertian(10.0) * (1 + 4 * AXIS_WEIGHT * edge_cos**3) / (1 + 4 * AXIS_WEIGHT)
    assert result["waveform"].sum() == pytest.approx(expected, rel=1e-5)
    assert result["num_returns"] == 1
    run(dorv, ground, [(0, 0, 10.0)] * 3, DOWN, beam_samples_per_dim=1)
    run(dorv, ground, [(0, 0, 10.0)], DOWN, beam_samples_per_dim=10)
    run(dorv, ground, [(0, 0, 10.0)], DOWN, direct_mode=True)
    lines = capfd.readouterr().out.splitlines()
    # 81 points of the 11 x 11 grid lie in the disc; one worker per CPU the process may use.
    threads = len(os.sched_getaffinity(0))
    assert lines == [f"LiDAR (CPU): 1 pulses, 5 beam samples, waveform mode, {threads} threads",
                     f"LiDAR (CPU): 3 pulses, 1 beam samples, waveform mode, {threads} threads",
                     f"LiDAR (CPU): 1 pulses, 81 beam samples, waveform mode, {threads} threads",
                     f"LiDAR (CPU): 1 pulses, 1 beam samples, direct mode, {threads} threads"]


def documented_beam_counts():
    """The table of rays per pulse in docs/lidar.md, as {n: rays}."""
    text = open(os.path.join(os.path.dirname(__file__), "..", "docs", "lidar.md"), encoding="utf-8").read()
    rows = {line.split("|")[1].strip(): line.split("|")[2:-1] for line in text.splitlines() if line.startswith("| ")}
    n_values = [int(cell.split()[0]) for cell in rows["n"]]
    return dict(zip(n_values, (int(cell) for cell in rows["rays per pulse"])))


def test_documented_beam_sample_counts_are_the_runs(dorv, ground, capfd):
    # The grid points (2i/n - 1, 2j/n - 1) on the unit disc: (2i - n)^2 + (2j - n)^2 <= n^2 in
    # integers, or the central ray alone when there are none; beyond n = 100 the 1.0001 tolerance
    # also keeps a few rim points, as the docs say of n = 101.
    documented = documented_beam_counts()
    assert documented[10] == 81 and len(documented) >= 8
    for n, rays in documented.items():
        on_disc = sum((2 * i - n) ** 2 + (2 * j - n) ** 2 <= n * n for i in range(n + 1) for j in range(n + 1))
        assert rays == max(on_disc, 1), n
    threads = len(os.sched_getaffinity(0))
    for n in [*documented, 101]:
        run(dorv, ground, [(0, 0, 10.0)], DOWN, beam_samples_per_dim=n)
    lines = capfd.readouterr().out.splitlines()
    assert lines == [f"LiDAR (CPU): 1 pulses, {rays} beam samples, waveform mode, {threads} threads"
                     for rays in [*documented.values(), 8008]]


def test_worker_count_follows_the_affinity_mask(dorv, ground, capfd):
    # Pinned as taskset or a batch system would pin it, the run starts one worker per allowed CPU.
    allowed = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(0, {min(allowed)})
        pinned = run(dorv, ground, [(0, 0, 10.0)] * 40, DOWN)
    finally:
        os.sched_setaffinity(0, allowed)
    free = run(dorv, ground, [(0, 0, 10.0)] * 40, DOWN)
    assert capfd.readouterr().out.splitlines() == [
        "LiDAR (CPU): 40 pulses, 81 beam samples, waveform mode, 1 threads",
        f"LiDAR (CPU): 40 pulses, 81 beam samples, waveform mode, {len(allowed)} threads"]
    np.testing.assert_array_equal(pinned["waveform"], free["waveform"])


@pytest.fixture
def step(dorv):
    """Ground at z = 0 for x < 0, a ledge at z = 2.05 for x > 0."""
    ground_half = np.array([[-50, -50, 0], [0, -50, 0], [0, 50, 0], [-50, 50, 0]], F32)
    ledge = np.array([[0, -50, 2.05], [50, -50, 2.05], [50, 50, 2.05], [0, 50, 2.05]], F32)
    triangles = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    return make_scene(dorv, [(ground_half, triangles, xform(), 0), (ledge, triangles, xform(), 0)])


def test_a_beam_straddling_a_step_gives_two_returns_nearest_first(dorv, step):
    # At 20 m a 0.05 rad beam is 2 m wide; an odd grid puts no sample on the step's edge, so
    # half of the beam's weight lands on each level.
    beam = {"beam_half_angle_rad": 0.05, "beam_samples_per_dim": 9}
    result = run(dorv, step, [(0, 0, 20.0)], DOWN, **beam)
    points = result["points"]
    assert result["num_returns"] == 2
    np.testing.assert_array_equal(points[:, 4], [1, 2])
    np.testing.assert_array_equal(points[:, 5], [2, 2])
    np.testing.assert_allclose(points[:, 6], [(int(17.95 / BIN) + 0.5) * BIN, (int(20 / BIN) + 0.5) * BIN], rtol=1e-6)
    # The nearer ledge returns more, by the inverse square of the ranges.
    assert points[0, 3] / points[1, 3] == pytest.approx((20 / 17.95) ** 2, rel=0.01)
    nearest = run(dorv, step, [(0, 0, 20.0)], DOWN, max_returns_per_pulse=1, **beam)["points"]
    expected = points[:1].copy()
    expected[0, 5] = 1
    np.testing.assert_array_equal(nearest, expected)
    # Above the peak intensities nothing qualifies.
    assert run(dorv, step, [(0, 0, 20.0)], DOWN, peak_threshold=1.0, **beam)["num_returns"] == 0


def test_wavelengths_read_the_bands_and_a_two_sided_back_face_its_back_row(dorv):
    # Two-sided material: front (0.2, 0.6), back (0.5, 0.1), transmittance (0, 0).
    spectrum = (0.2, 0.6, 0.5, 0.1, 0.0, 0.0)
    scene = make_scene(dorv, [(*plane(), xform(), 0)], bands=2, spectra=(spectrum,), material_type=13)
    from_above = run(dorv, scene, [(0, 0, 10.0)], DOWN, num_wavelengths=2, beam_samples_per_dim=1)
    from_below = run(dorv, scene, [(0, 0, -10.0)], (0, 0, 1), num_wavelengths=2, beam_samples_per_dim=1)
    np.testing.assert_allclose(from_above["waveform"].sum(axis=(0, 1)), [lambertian(10, rho=r) for r in (0.2, 0.6)],
                               rtol=2e-6)
    np.testing.assert_allclose(from_below["waveform"].sum(axis=(0, 1)), [lambertian(10, rho=r) for r in (0.5, 0.1)],
                               rtol=2e-6)
    # A return's intensity is the bin summed over wavelengths.
    point = from_above["points"][0]
    assert point[3] == pytest.approx(from_above["waveform"][0, int(10 / BIN)].sum(), rel=1e-6)
    one_band = run(dorv, scene, [(0, 0, 10.0)], DOWN, num_wavelengths=1, beam_samples_per_dim=1)
    assert one_band["waveform"].shape == (1, 667, 1)
    np.testing.assert_array_equal(one_band["waveform"][..., 0], from_above["waveform"][..., 0])
    # One wavelength still finds the back row a whole band count (2) further on.
    one_band_below = run(dorv, scene, [(0, 0, -10.0)], (0, 0, 1), num_wavelengths=1, beam_samples_per_dim=1)
    np.testing.assert_array_equal(one_band_below["waveform"][..., 0], from_below["waveform"][..., 0])
    # Direct mode reads band 0 of the front row, from either side.
    direct = run(dorv, scene, [(0, 0, -10.0)], (0, 0, 1), direct_mode=True, num_wavelengths=2)
    assert direct["points"][0, 3] == pytest.approx(lambertian(10, rho=0.2), rel=2e-6)


def test_waveforms_and_returns_repeat_exactly(dorv, step):
    rng = np.random.default_rng(3)
    origins = np.column_stack([rng.uniform(-5, 5, (600, 2)), rng.uniform(5, 60, 600)])
    first = run(dorv, step, origins, DOWN, beam_half_angle_rad=0.02, max_range=80.0)
    second = run(dorv, step, origins, DOWN, beam_half_angle_rad=0.02, max_range=80.0)
    assert first["num_returns"] >= 600
    np.testing.assert_array_equal(first["waveform"], second["waveform"])
    np.testing.assert_array_equal(first["points"], second["points"])
    np.testing.assert_array_equal(first["points"][:, 7], np.sort(first["points"][:, 7]))


@pytest.mark.parametrize("direct_mode", [False, True])
def test_pulses_that_are_no_rays_return_nothing(dorv, ground, direct_mode):
    # NaN origin, an origin too far out to trace; pulse 2 is sound. (A NaN or zero direction is
    # refused before any pulse is traced.)
    origins = [(math.nan, 0, 10), (1e19, 0, 10), (0, 0, 10)]
    directions = [DOWN, DOWN, DOWN]
    result = run(dorv, ground, origins, directions, direct_mode=direct_mode)
    np.testing.assert_array_equal(result["points"][:, 7], [2])
    assert not np.isnan(result["waveform"]).any()


def test_no_pulses_and_converted_pulse_arrays(dorv, ground):
    empty = dorv.simulate_lidar_cpu(ground, np.zeros(0, F32), np.zeros(0, F32), 0)
    assert empty["waveform"].shape == (0, 667, 1) and empty["points"].shape == (0, 8)
    # float64 lists and strided arrays are converted; extra floats beyond num_pulses x 3 are ignored.
    origins = np.zeros(12, np.float64)[::2]
    origins[2] = 10.0
    result = dorv.simulate_lidar_cpu(ground, origins, [0, 0, -1, 7, 7, 7], 1, direct_mode=True)
    assert result["points"][0, 6] == pytest.approx(10.0)


# ---------------------------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize("change, error, text", [
    ({"beam_samples_per_dim": 0}, ValueError, "beam_samples_per_dim must be at least 1, got 0"),
    ({"beam_samples_per_dim": -2}, ValueError, "beam_samples_per_dim must be at least 1, got -2"),
    ({"beam_samples_per_dim": 50000}, OverflowError, "beam_samples_per_dim = 50000"),
    ({"pulse_fwhm_ns": 0.0}, ValueError, "pulse_fwhm_ns must be positive and finite, got 0"),
    ({"pulse_fwhm_ns": -4.0}, ValueError, "pulse_fwhm_ns must be positive and finite, got -4"),
    ({"pulse_fwhm_ns": math.nan}, ValueError, "pulse_fwhm_ns must be positive and finite, got nan"),
    ({"pulse_fwhm_ns": 1e30}, OverflowError, "pulse kernel"),
    # A pulse 300 km long over a 20 m window.
    ({"pulse_fwhm_ns": 1e6, "range_resolution": 1e-3, "max_range": 20.0}, ValueError,
     "pulse_fwhm_ns = 1e+06 and range_resolution = 0.001 give a pulse kernel reaching"),
    ({"range_resolution": 0.0}, ValueError, "range_resolution must be positive and finite, got 0"),
    ({"range_resolution": -0.15}, ValueError, "range_resolution must be positive and finite"),
    ({"range_resolution": math.inf}, ValueError, "range_resolution must be positive and finite, got inf"),
    ({"range_resolution": 1e-3, "max_range": 1e30}, OverflowError, "range bins, more than int32 can count"),
    ({"min_range": 10.0, "max_range": 5.0}, ValueError, "min_range <= max_range, got [10, 5]"),
    ({"max_range": math.nan}, ValueError, "min_range and max_range must be finite"),
    ({"num_wavelengths": 0}, ValueError, "num_wavelengths=0 must lie in [1, 1]"),
    ({"num_wavelengths": 2}, ValueError, "num_wavelengths=2 must lie in [1, 1]"),
    ({"num_pulses": 3}, ValueError, "pulse_origins holds 6 floats; num_pulses = 3 needs at least 9"),
    ({"pulse_directions": np.zeros(5, F32)}, ValueError, "pulse_directions holds 5 floats"),
    ({"pulse_origins": np.zeros((2, 3), F32)}, ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ({"num_pulses": -1}, ValueError, "num_pulses must not be negative, got -1"),
    # A NaN angle would make every beam sample a NaN direction, and no pulse would return.
    *[({"beam_half_angle_rad": angle, "direct_mode": direct}, ValueError,
       f"beam_half_angle_rad must lie in [0, pi/2), got {shown}")
      for angle, shown in [(math.nan, "nan"), (-0.01, "-0.01"), (1.6, "1.6"), (math.inf, "inf")]
      for direct in (False, True)],
    # Energy and area scale every echo: none at 0 or below, NaN waveforms from a NaN. A NaN or
    # infinite threshold would hide every return.
    *[({name: value, "direct_mode": direct}, ValueError, f"{name} must be positive and finite, got {shown}")
      for name in ("pulse_energy", "sensor_area")
      for value, shown in [(0.0, "0"), (-2.0, "-2"), (math.nan, "nan"), (math.inf, "inf")]
      for direct in (False, True)],
    *[({"peak_threshold": value}, ValueError, f"peak_threshold must be finite, got {shown}")
      for value, shown in [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]],
])
def test_bad_input_is_refused(dorv, ground, change, error, text):
    kwargs = {"pulse_origins": np.array([0, 0, 10, 1, 1, 10], F32), "pulse_directions": np.array(DOWN * 2, F32),
              "num_pulses": 2, **change}
    with pytest.raises(error) as caught:
        dorv.simulate_lidar_cpu(ground, **kwargs)
    assert text in str(caught.value)


def test_a_run_whose_pulses_cannot_reach_the_scene_within_the_range_window_warns_once(dorv, ground):
    # The ground's box is z = 0 over [-500, 500]^2: a pulse at height h is h from it, and an echo
    # needs h <= max_range (100 m by default).
    def warnings_of(scene, origins, direction=DOWN, **settings):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = run(dorv, scene, origins, direction, direct_mode=True, **settings)
        return [str(w.message) for w in caught if w.category is RuntimeWarning], result

    window = "simulate_lidar_cpu: no pulse can have an echo within [min_range, max_range] = "
    ending = ", so the run returns nothing (docs/lidar.md)"
    caught, result = warnings_of(ground, [(0, 0, 800.0), (3, 0, 500.0)] * 50)
    assert caught == [window + "[0, 100] m: the scene's box lies 500 m from the nearest pulse origin, beyond max_range"
                      + ending]
    assert result["num_returns"] == 0
    # One pulse in reach silences it, and a window that holds the range gives the return.
    assert warnings_of(ground, [(0, 0, 800.0), (0, 0, 99.0)])[0] == []
    caught, result = warnings_of(ground, [(0, 0, 500.0)], max_range=600.0)
    assert caught == [] and result["points"][0, 6] == pytest.approx(500.0)
    # Too near: a 2 m square seen from 3 m above its centre lies within sqrt(11) m of the sensor.
    small = make_scene(dorv, [(*plane(half=1.0), xform(), 0)])
    caught, _ = warnings_of(small, [(0, 0, 3.0)], min_range=5.0)
    within = np.format_float_positional(F32(math.sqrt(11)))
    assert caught == [window + f"[5, 100] m: the scene's box lies within {within} m of every pulse origin, nearer "
                      "than min_range" + ending]
    # A box nearer than min_range at one point and beyond it at another may still echo: from 10 m
    # up, a pulse 1/3 off the vertical meets the ground at 30 m, inside [20, 100].
    caught, result = warnings_of(ground, [(0, 0, 10.0)], (math.sqrt(8) / 3, 0.0, -1 / 3), min_range=20.0)
    assert caught == [] and result["points"][0, 6] == pytest.approx(30.0)
    # Pulses that are no rays say nothing about the range.
    assert warnings_of(ground, [(math.nan, 0, 10)])[0] == []


def test_unbuilt_scene_and_wrong_scene_type_are_refused(dorv):
    o, d, n = pulses([(0, 0, 10)], DOWN)
    with pytest.raises(RuntimeError, match="scene is not built"):
        dorv.simulate_lidar_cpu(dorv.EmbreeSceneManager(), o, d, n)
    with pytest.raises(TypeError):
        dorv.simulate_lidar_cpu(42, o, d, n)


# ---------------------------------------------------------------------------------------------
# The periodic tile: pulses see the scene as built


TILE = 10.0
SKY = 50.0
TILE_TEXT = ("simulate_lidar_cpu: LiDAR pulses see the scene as built, without the periodic tile's repetition "
             "(set_repetitive(3, 10, 10)): a pulse that leaves the tile's walls is not wrapped and meets nothing "
             "from the repeated tiles (docs/lidar.md)")


def plate_filling_the_tile(dorv, count):
    """A Lambertian plate of reflectance RHO over the tile [0, 10]^2 at z = 0, under an isotropic sky
    of radiance SKY, with a 2 x 2 orthographic camera 1 m wide looking down from (15, 5, 10): over
    the next tile in x."""
    scene = dorv.EmbreeSceneManager()
    scene.set_num_bands(1)
    scene.add_material(0, 0)
    scene.upload_spectral_params(np.array([RHO, SKY], F32))
    vertices = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], F32)
    scene.add_instance_xform(scene.add_mesh(vertices, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0),
                             xform())
    scene.set_sky(1)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (15.0, 5.0, 10.0)
    scene.set_sensor(0, 2, 2, 1.0, 1.0, camera.ravel())
    scene.set_repetitive(count, TILE, TILE)
    scene.build()
    return scene


def lidar_warnings(dorv, scene, origins, directions, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run(dorv, scene, origins, directions, **kwargs)
    return [str(w.message) for w in caught if w.category is RuntimeWarning], result


def test_pulses_over_a_periodic_tile_see_the_scene_as_built_and_each_run_warns_once(dorv):
    tiled = plate_filling_the_tile(dorv, 3)
    # The camera over the next tile sees the repeated plate: a Lambertian plate under a sky of
    # radiance L and nothing else reflects rho L.
    np.testing.assert_allclose(dorv.simulate_cpu(tiled, spp=4, max_depth=2), RHO * SKY, rtol=1e-5)
    # Pulses from the camera's point, and at 45 degrees across the x wall from (9, 5, 2), meet
    # nothing; the same pulses aimed into the built plate (from (5, 5, 10) down, and from (9, 5, 2) at
    # 45 degrees toward -x) return at their ranges, 10 m and 2 sqrt(2) m, with rho E A cos / (pi r^2).
    s = math.sqrt(0.5)
    origins = [(15.0, 5.0, 10.0), (9.0, 5.0, 2.0), (5.0, 5.0, 10.0), (9.0, 5.0, 2.0)]
    directions = np.array([DOWN, (s, 0.0, -s), DOWN, (-s, 0.0, -s)], F32)
    for count, expected_warnings in ((3, [TILE_TEXT]), (0, [])):
        scene = tiled if count else plate_filling_the_tile(dorv, 0)
        caught, direct = lidar_warnings(dorv, scene, origins, directions, direct_mode=True)
        assert caught == expected_warnings
        points = direct["points"]
        assert points[:, 7].tolist() == [2, 3]
        for point, distance, cosine in zip(points, (10.0, 2.0 * math.sqrt(2.0)), (1.0, s)):
            assert point[6] == pytest.approx(distance, rel=1e-6)
            assert point[3] == pytest.approx(lambertian(distance, cosine), rel=1e-5)
        caught, waveform = lidar_warnings(dorv, scene, origins, directions, beam_samples_per_dim=2,
                                          beam_half_angle_rad=1e-4)
        assert caught == expected_warnings
        assert not waveform["waveform"][:2].any()
        totals = waveform["waveform"][2:].sum(axis=(1, 2))
        np.testing.assert_allclose(totals, [lambertian(10.0), lambertian(2.0 * math.sqrt(2.0), s)], rtol=1e-5)
