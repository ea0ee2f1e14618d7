"""Vulkan microwave vegetation and trunks scattering by phase-matrix tables: thermodynamic
equilibrium, the tau-omega limit, the first-order radar and radiometer forms, the symmetry of
isotropic tables, a forward-peaked table against an isotropic one, trunks' specular and Mueller
tables, independent samples from the origins' fourth value, and the checks of the LUT-info
records."""
import numpy as np
import pytest

from test_vulkan_microwave import EMPTY, F32, I32, arguments, make_scene, quad

U32 = np.uint32


def make_tables(n_cti, n_cts, n_dphi, matrix, flat_cdf=False):
    """(mueller, cosine_cdf, azimuth_cdf) at the bin centres, M00 averaging to 1 for each incidence bin;
    matrix(mu_i, mu_s, dphi) returns (..., 4, 4) in the (I, Q, U, V) basis."""
    mu_i = (np.arange(n_cti) + 0.5) / n_cti
    mu_s = -1 + 2 * (np.arange(n_cts) + 0.5) / n_cts
    dphi = 2 * np.pi * (np.arange(n_dphi) + 0.5) / n_dphi
    m = matrix(*np.meshgrid(mu_i, mu_s, dphi, indexing="ij"))
    m = m / m[..., 0, 0].mean(axis=(1, 2))[:, None, None, None, None]
    weight = np.ones_like(m[..., 0, 0]) if flat_cdf else m[..., 0, 0]
    row = weight.sum(axis=2)
    cdf_dphi = np.cumsum(weight, axis=2) / np.where(row > 0, row, 1)[..., None]  # an empty row stays 0
    cdf_cts = np.cumsum(row, axis=1) / row.sum(axis=1)[:, None]
    return m.astype(F32), cdf_cts.astype(F32), cdf_dphi.astype(F32)


def isotropic(mu_i, mu_s, dphi):
    return np.broadcast_to(np.eye(4), mu_i.shape + (4, 4)).copy()


def henyey_greenstein(g):
    def matrix(mu_i, mu_s, dphi):
        c = mu_i * mu_s + np.sqrt((1 - mu_i ** 2) * (1 - mu_s ** 2)) * np.cos(dphi)
        p = (1 - g * g) / (1 + g * g - 2 * g * c) ** 1.5
        return p[..., None, None] * np.eye(4)
    return matrix


def scattering_plane_isotropic(mu_i, mu_s, dphi):
    """Isotropic scattering that keeps the field's components perpendicular and parallel to the
    scattering plane, in the H, V frames of the incident and scattered directions."""
    si, ss = np.sqrt(1 - mu_i ** 2), np.sqrt(1 - mu_s ** 2)
    ki = np.stack([si, np.zeros_like(si), mu_i], -1)
    ks = np.stack([ss * np.cos(dphi), ss * np.sin(dphi), mu_s], -1)
    unit = lambda a: a / np.linalg.norm(a, axis=-1, keepdims=True)
    z = np.array([0.0, 0.0, 1.0])
    hi, hs = unit(np.cross(z, ki)), unit(np.cross(z, ks))
    vi, vs = np.cross(hi, ki), np.cross(hs, ks)
    perp = np.cross(ki, ks)
    perp = np.where(np.linalg.norm(perp, axis=-1, keepdims=True) > 1e-12, perp, hi)
    perp = unit(perp)
    par_i, par_s = np.cross(perp, ki), np.cross(perp, ks)
    dot = lambda a, b: (a * b).sum(-1)
    amplitude = lambda p, q: dot(p, perp) * dot(perp, q) + dot(p, par_s) * dot(par_i, q)
    vv, vh, hv, hh = amplitude(vs, vi), amplitude(vs, hi), amplitude(hs, vi), amplitude(hs, hi)
    zero = np.zeros_like(vv)
    # Modified Mueller on (I_v, I_h, U, V) of the real amplitudes, then (I, Q, U, V), Q = I_v - I_h.
    a = np.stack([np.stack([vv * vv, vh * vh, vv * vh, zero], -1), np.stack([hv * hv, hh * hh, hv * hh, zero], -1),
                  np.stack([2 * vv * hv, 2 * vh * hh, vv * hh + vh * hv, zero], -1),
                  np.stack([zero, zero, zero, vv * hh - vh * hv], -1)], -2)
    to_classic = np.array([[1, 1, 0, 0], [1, -1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], float)
    return to_classic @ a @ np.linalg.inv(to_classic)


def polarising(mu_i, mu_s, dphi):
    p = 1 + 0.5 * mu_i * mu_s
    a = 0.4 * np.cos(2 * dphi)
    m = np.zeros(mu_i.shape + (4, 4))
    m[..., 0, 0], m[..., 1, 1] = p, 0.8 * p
    m[..., 0, 1] = m[..., 1, 0] = a * p
    m[..., 2, 2] = m[..., 3, 3] = 0.7 * p
    m[..., 2, 3], m[..., 3, 2] = 0.1 * p, -0.1 * p
    return m


def lut_records(tables, specular=None):
    """LUT-info records and the three concatenated buffers for a list of tables (None: no table);
    specular: {record: (n, 4, 4) table} for trunk records."""
    records, mueller, cts, dphi = [], [], [], []
    entries = values = azimuths = 0
    for table in tables:
        record = [0] * 8
        if table is not None:
            m, c, d = table
            record[:6] = [entries, values, azimuths, *m.shape[:3]]
            mueller.append(m.ravel()); cts.append(c.ravel()); dphi.append(d.ravel())
            entries += m.shape[0] * m.shape[1] * m.shape[2]
            values += c.size
            azimuths += d.size
        records.append(record)
    for r, table in (specular or {}).items():
        records[r][6:] = [entries, len(table)]
        mueller.append(np.asarray(table, F32).ravel())
        entries += len(table)
    cat = lambda parts: np.concatenate(parts).astype(F32) if parts else EMPTY
    return dict(lut_info=np.array(records, U32).ravel(), mueller_lut=cat(mueller), cosine_cdf=cat(cts),
                azimuth_cdf=cat(dphi))


def rays(n, cosine, height=10.0, seed=0.0):
    """n rays at the given cosine toward points spread over the origin's neighbourhood, each with
    its own generator (the origins' fourth value varies with seed)."""
    s = np.sqrt(1 - cosine ** 2)
    d = np.tile([0.0, s, -cosine], (n, 1))
    i = np.arange(n)
    points = np.stack([(i % 97) * 0.01, (i // 97) * 0.01, np.zeros(n)], axis=1)
    origins = points - height / cosine * d
    pad = lambda a, w: np.hstack([a, np.full((n, 1), w)]).astype(F32)
    return pad(origins, seed), pad(d, 0.0)


def vegetation_row(tau, omega, temperature, a=0.0, cross=0.0):
    return [tau, omega, temperature, a, cross, 0, 0, 0]


def constant_rows(count, size, row):
    return np.tile(np.asarray(row, F32), (count, size, 1))


def mean_and_error(values):
    return values.mean(axis=0), values.std(axis=0, ddof=1) / np.sqrt(len(values))


@pytest.fixture
def layer_over_ground(dorv, vulkan_context, trace_shader):
    """Optical material 0: ground at z = 0; 1: a layer at z = 2; 2: a second layer at z = 3; 3: a lid at
    z = 30."""
    return make_scene(dorv, vulkan_context, trace_shader, [(*quad(-2000, 2000, -2000, 2000, z), m)
                                                           for z, m in ((0.0, 0), (2.0, 1), (3.0, 2), (30.0, 3))])


@pytest.mark.parametrize("table, omega", [
    (make_tables(4, 16, 16, isotropic), 0.5),
    (make_tables(8, 48, 48, henyey_greenstein(0.8)), 0.95),
    (make_tables(4, 16, 16, polarising, flat_cdf=True), 0.7),
], ids=["isotropic", "forward-peaked", "polarising-flat-cdf"])
def test_equilibrium_gives_the_common_temperature_for_any_table(layer_over_ground, table, omega):
    # Soil, both layers, the lid (a trunk material, spreading its reflection by the same table) and
    # the air at one temperature; a layer without a table drops its scattered part, so the second
    # layer has albedo 0.
    t, size = 287.0, 2
    rows = lambda r: constant_rows(1, size, [(1 - r) * t, (1 - r) * t, r, r])
    out = layer_over_ground.run_microwave_wavefront(**arguments(
        max_depth=200, air_temperature=t, atmosphere_tau=0.2, soil_count=1, vegetation_count=2, trunk_count=1,
        response_table_size=size, material_map=np.array([0, 1, 2, 3], I32), passive_soil_table=rows(0.3),
        active_soil_table=constant_rows(1, size, [0, 0, 0, 0]), smooth_soil_table=np.zeros(2 * size, F32),
        dihedral_ground_table=np.zeros(2 * size, F32),
        vegetation_parameters=np.array(vegetation_row(1.0, omega, t) + vegetation_row(0.2, 0.0, t), F32),
        trunk_parameters=np.array([0.2, 6, 0.5, t, 0, 0, 1, 0], F32), trunk_response_table=rows(0.6),
        trunk_dihedral_scattering=np.zeros(257 * 512, F32), **lut_records([table, None, table]),
        **dict(zip(("origins", "directions"), rays(8192, 0.7)))))
    mean, error = mean_and_error(out[:, :2].astype(np.float64))
    assert np.all(np.abs(mean - t) < 4 * error + 0.02), (mean, error)


def test_albedo_zero_or_no_table_is_the_tau_omega_crossing(dorv, layer_over_ground):
    table = make_tables(4, 8, 8, isotropic)
    frequency, size = 1.4e9, 11
    soil = np.array([0.4, 0.2, 0.25, 0.3, 1.0, 0.5, 0.10, 295.0, 290.0, 1.0, 0.010, 0.0], F32)
    nodes = np.linspace(0, 1, size).astype(F32)
    soil_rows = dict(
        soil_count=1, response_table_size=size,
        passive_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=False)[None],
        active_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=True)[None],
        smooth_soil_table=np.zeros(2 * size, F32), dihedral_ground_table=np.full(2 * size, 0.2, F32))
    origins, directions = rays(256, 0.7)
    for active in (False, True):
        run = lambda omega, given: layer_over_ground.run_microwave_wavefront(**arguments(
            active_mode=active, max_depth=6, vegetation_count=1, material_map=np.array([0, 1, -1, -1], I32),
            vegetation_parameters=np.array(vegetation_row(0.3, omega, 297.0, 0.12, 0.25), F32),
            origins=origins, directions=directions, **soil_rows, **lut_records([given])))
        np.testing.assert_array_equal(run(0.0, table), run(0.0, None))
        assert not np.array_equal(run(0.3, table), run(0.3, None))


def test_radar_first_order_form_and_symmetry_of_an_isotropic_table(dorv, vulkan_context, trace_shader):
    # A thin isotropic layer with nothing below; max_depth 1 keeps each path to its first
    # collision, whose expectation is mu omega M (1 - gamma^2) / 2.
    scene = make_scene(dorv, vulkan_context, trace_shader, [(*quad(-500, 500, -500, 500, 2.0), 0)])
    cosine, tau, omega = 0.8, 0.3, 0.4
    origins, directions = rays(16384, cosine)
    out = scene.run_microwave_wavefront(**arguments(
        active_mode=True, max_depth=1, vegetation_count=1, material_map=np.array([0], I32),
        vegetation_parameters=np.array(vegetation_row(tau, omega, 290.0), F32),
        origins=origins, directions=directions, **lut_records([make_tables(4, 16, 16, isotropic)])))
    gamma = np.exp(-tau / cosine)
    expected = cosine * omega * (1 - gamma ** 2) / 2
    mean, error = mean_and_error(out[:, 0].astype(np.float64))
    assert abs(mean - expected) < 4 * error and error < 0.02 * expected, (mean, error, expected)
    np.testing.assert_array_equal(out[:, 3], out[:, 0])
    np.testing.assert_array_equal(out[:, 1:3], 0)


def passive_first_order(tau, omega, t_layer, mu0, n=400):
    """First-order brightness of a thin isotropic layer at t_layer over a black ground at 0 K with
    nothing above: its zeroth-order emission, plus omega times the mean over the sphere of the
    zeroth-order field at each depth, attenuated to the top."""
    t = tau * (np.arange(n) + 0.5) / n
    mu = (np.arange(n) + 0.5) / n
    down, up = np.exp(-t[:, None] / mu[None, :]), np.exp(-(tau - t[:, None]) / mu[None, :])
    j = 0.5 * ((1 - omega) * t_layer * ((1 - down) + (1 - up))).mean(axis=1)
    scattered = (omega * j * np.exp(-t / mu0) / mu0).mean() * tau
    return (1 - omega) * (1 - np.exp(-tau / mu0)) * t_layer + scattered


def test_radiometer_first_order_form_over_a_black_ground(dorv, vulkan_context, trace_shader):
    scene = make_scene(dorv, vulkan_context, trace_shader, [(*quad(-500, 500, -500, 500, z), m)
                                                            for z, m in ((0.0, 1), (2.0, 0))])
    cosine, tau, omega, t_layer = 0.8, 0.05, 0.1, 300.0
    origins, directions = rays(65536, cosine)
    out = scene.run_microwave_wavefront(**arguments(
        max_depth=20, vegetation_count=1, trunk_count=1, material_map=np.array([0, 1], I32),
        vegetation_parameters=np.array(vegetation_row(tau, omega, t_layer), F32),
        trunk_parameters=np.array([0.2, 6, 0.5, 0.0, 0, 0, 1, 0], F32), trunk_response_table=np.zeros(8, F32),
        trunk_dihedral_scattering=np.zeros(257 * 512, F32), origins=origins, directions=directions,
        **lut_records([make_tables(4, 32, 16, isotropic), None])))
    expected = passive_first_order(tau, omega, t_layer, cosine)
    zeroth = (1 - omega) * (1 - np.exp(-tau / cosine)) * t_layer
    mean, error = mean_and_error(out[:, :2].astype(np.float64))
    # Orders above the first add about omega (1 - e) of the scattered part.
    assert np.all(np.abs(mean - expected) < 4 * error + 0.03 * (expected - zeroth)), (mean, error, expected)
    assert np.all(4 * error < 0.2 * (expected - zeroth))


def test_nadir_radiometer_sees_equal_h_and_v(dorv, layer_over_ground):
    # An isotropic table that keeps polarisation in the scattering plane, over soil seen at nadir.
    # (The identity in the table's H, V frames would not do: at nadir it keeps an arbitrary
    # azimuth's H apart from its V.)
    frequency, size = 1.4e9, 101
    soil = np.array([0.4, 0.2, 0.25, 0.3, 1.0, 0.5, 0.10, 295.0, 290.0, 1.0, 0.010, 0.0], F32)
    nodes = np.linspace(0, 1, size).astype(F32)
    origins, directions = rays(16384, 1.0)
    out = layer_over_ground.run_microwave_wavefront(**arguments(
        max_depth=30, soil_count=1, vegetation_count=1, response_table_size=size,
        material_map=np.array([0, 1, -1, -1], I32),
        passive_soil_table=dorv._evaluate_microwave_soil(frequency, soil, nodes, active=False)[None],
        active_soil_table=np.zeros(4 * size, F32), smooth_soil_table=np.zeros(2 * size, F32),
        dihedral_ground_table=np.zeros(2 * size, F32),
        vegetation_parameters=np.array(vegetation_row(0.5, 0.5, 290.0), F32), origins=origins, directions=directions,
        **lut_records([make_tables(8, 32, 32, scattering_plane_isotropic)])))
    difference, error = mean_and_error(out[:, 0].astype(np.float64) - out[:, 1])
    assert abs(difference) < 4 * error + 1e-3, (difference, error)


def test_a_forward_peaked_table_transmits_more_and_backscatters_less(dorv, vulkan_context, trace_shader):
    # Nadir rays through a layer over a black ground (a trunk material that reflects nothing, at
    # T_g). The extra transmission of the forward-peaked table is the two-stream estimate
    # omega (1 - gamma) (beta_iso - beta_hg), beta the backward fraction, within 25 %; the
    # backscatter (first order, max_depth 1) falls by the ratio of the backward entries.
    scene = make_scene(dorv, vulkan_context, trace_shader, [(*quad(-500, 500, -500, 500, z), m)
                                                            for z, m in ((0.0, 1), (2.0, 0))])
    tau, omega, t_ground = 0.3, 0.5, 1000.0
    iso = make_tables(8, 64, 32, isotropic)
    hg = make_tables(8, 64, 32, henyey_greenstein(0.8))
    backward = lambda t: t[0][-1, :32, :, 0, 0].sum() / t[0][-1, :, :, 0, 0].sum()
    origins, directions = rays(16384, 1.0)
    ground = dict(trunk_count=1, trunk_parameters=np.array([0.2, 6, 0.5, t_ground, 0, 0, 1, 0], F32),
                  trunk_response_table=constant_rows(1, 2, [t_ground, t_ground, 0, 0]),
                  trunk_dihedral_scattering=np.zeros(257 * 512, F32))

    def run(table, active):
        return scene.run_microwave_wavefront(**arguments(
            active_mode=active, max_depth=1 if active else 30, vegetation_count=1,
            material_map=np.array([0, 1], I32), vegetation_parameters=np.array(vegetation_row(tau, omega, 0.0), F32),
            origins=origins, directions=directions, **ground, **lut_records([table, None])))

    t_iso, e_iso = mean_and_error(run(iso, False)[:, 0].astype(np.float64) / t_ground)
    t_hg, e_hg = mean_and_error(run(hg, False)[:, 0].astype(np.float64) / t_ground)
    predicted = omega * (1 - np.exp(-tau)) * (backward(iso) - backward(hg))
    assert predicted > 0.05
    assert abs((t_hg - t_iso) - predicted) < 0.25 * predicted + 4 * np.hypot(e_iso, e_hg), (t_hg, t_iso, predicted)

    b_iso, f_iso = mean_and_error(run(iso, True)[:, 0].astype(np.float64))
    b_hg, f_hg = mean_and_error(run(hg, True)[:, 0].astype(np.float64))
    ratio = hg[0][-1, 0, 0, 0, 0] / iso[0][-1, 0, 0, 0, 0]
    assert ratio < 0.1
    assert abs(b_hg / b_iso - ratio) < 4 * (f_hg / b_hg + f_iso / b_iso) * ratio


def test_a_trunk_specular_table_sets_its_reflectivities(dorv, vulkan_context, trace_shader):
    # Level rays on a wall facing +x at cosine 0.8 reflect into open sky: the trunk emits
    # (1 - r) T with r_H = M00 - M01, r_V = M00 + M01 of its table (entries at cosines 0, 0.5, 1).
    wall = (np.array([[0, -5, 0], [0, 5, 0], [0, 5, 10], [0, -5, 10]], F32), np.zeros((0, 3), F32),
            np.array([[0, 1, 2], [0, 2, 3]], I32), 0)
    scene = make_scene(dorv, vulkan_context, trace_shader, [wall])
    specular = np.zeros((3, 4, 4), F32)
    specular[:, 0, 0] = [0.3, 0.4, 0.5]
    specular[:, 0, 1] = 0.05
    origins = np.array([[5.0, 0.0, 5.0, 0.0]], F32)
    directions = np.array([[-0.8, 0.6, 0.0, 0.0]], F32)
    out = scene.run_microwave_wavefront(**arguments(
        trunk_count=1, response_table_size=2, material_map=np.array([0], I32),
        trunk_parameters=np.array([0.2, 6.0, 0.5, 291.0, 0, 0, 1, 0], F32),
        trunk_response_table=constant_rows(1, 2, [1, 2, 3, 4]), trunk_dihedral_scattering=np.zeros(257 * 512, F32),
        origins=origins, directions=directions, **lut_records([None], specular={0: specular})))
    r = np.array([0.41, 0.51])
    np.testing.assert_allclose(out[0], [*((1 - r) * 291.0), *r], rtol=2e-5)


def back_half_isotropic(mu_i, mu_s, dphi):
    """Isotropic in the half of directions that turn back, nothing in the half that goes on: a trunk
    table equal to the identity once its two halves are added."""
    return isotropic(mu_i, mu_s, dphi) * (mu_s < 0)[..., None, None]


@pytest.mark.parametrize("matrix", [isotropic, back_half_isotropic], ids=["isotropic", "back-half"])
def test_a_trunk_table_spreads_the_trunks_reflection(dorv, vulkan_context, trace_shader, matrix):
    # A wall facing -y met at cosine 0.8 by rays going down at 0.6: the radiometer sees the trunk's
    # emission plus its reflectivity times the mean sky over the half of directions in front of the
    # wall (|d_z| uniform there); a radar gets mu r (M toward it + M of its mirror image) back, 2 mu r
    # for the identity, exactly. A table with its forward half moved onto its back half is the same trunk.
    wall = (np.array([[-50, -1, -50], [50, -1, -50], [50, -1, 50], [-50, -1, 50]], F32), np.zeros((0, 3), F32),
            np.array([[0, 1, 2], [0, 2, 3]], I32), 0)
    scene = make_scene(dorv, vulkan_context, trace_shader, [wall])
    t_trunk, r, air, tau = 291.0, np.array([0.3, 0.2]), 260.0, 0.3
    origins, directions = rays(8192, 0.6, height=5.0)
    origins[:, 1] -= 5.0
    common = dict(trunk_count=1, response_table_size=2, material_map=np.array([0], I32),
                  trunk_parameters=np.array([0.2, 6.0, 0.5, t_trunk, 0, 0, 1, 0], F32),
                  trunk_response_table=constant_rows(1, 2, [*((1 - r) * t_trunk), *r]),
                  trunk_dihedral_scattering=np.zeros(257 * 512, F32), origins=origins, directions=directions,
                  **lut_records([make_tables(4, 32, 16, matrix)]))
    out = scene.run_microwave_wavefront(**arguments(max_depth=4, air_temperature=air, atmosphere_tau=tau, **common))
    mu = np.maximum((np.arange(2000) + 0.5) / 2000, 0.01)
    sky = (air * (1 - np.exp(-tau / mu))).mean()
    t0 = np.exp(-tau / 0.6)
    expected = ((1 - r) * t_trunk + r * sky) * t0 + air * (1 - t0)
    mean, error = mean_and_error(out[:, :2].astype(np.float64))
    assert np.all(np.abs(mean - expected) < 4 * error + 1e-4 * expected), (mean, error, expected)

    radar = scene.run_microwave_wavefront(**arguments(active_mode=True, max_depth=1, **common))
    np.testing.assert_allclose(radar[:, [0, 3]], np.tile(2 * 0.6 * r, (len(radar), 1)), rtol=1e-5)
    np.testing.assert_array_equal(radar[:, 1:3], 0)


def test_the_fourth_origin_value_seeds_independent_samples(layer_over_ground):
    common = dict(max_depth=8, vegetation_count=1, material_map=np.array([-1, 0, -1, -1], I32),
                  vegetation_parameters=np.array(vegetation_row(1.0, 0.8, 290.0), F32),
                  **lut_records([make_tables(4, 8, 8, isotropic)]))
    origins, directions = rays(64, 0.7, seed=1.0)
    first = layer_over_ground.run_microwave_wavefront(**arguments(origins=origins, directions=directions, **common))
    again = layer_over_ground.run_microwave_wavefront(**arguments(origins=origins, directions=directions, **common))
    np.testing.assert_array_equal(first, again)
    origins[:, 3] = 2.0
    other = layer_over_ground.run_microwave_wavefront(**arguments(origins=origins, directions=directions, **common))
    assert not np.array_equal(first, other)


def test_lut_info_records_must_lie_inside_their_tables(layer_over_ground):
    m, c, d = make_tables(2, 4, 4, isotropic)
    good = lut_records([(m, c, d)])
    common = dict(vegetation_count=1, material_map=np.array([-1, 0, -1, -1], I32),
                  vegetation_parameters=np.array(vegetation_row(1.0, 0.5, 290.0), F32),
                  origins=np.array([[0, 0, 5, 0]], F32), directions=np.array([[0, 0, -1, 0]], F32))
    layer_over_ground.run_microwave_wavefront(**arguments(**common, **good))
    cases = [
        (dict(mueller_lut=good["mueller_lut"][:-1]), "record 0 reaches beyond mueller_lut (511 values)"),
        (dict(cosine_cdf=good["cosine_cdf"][:-1]), "record 0 reaches beyond cosine_cdf (7 values)"),
        (dict(azimuth_cdf=good["azimuth_cdf"][:-1]), "record 0 reaches beyond azimuth_cdf (31 values)"),
        (dict(lut_info=np.array([0, 0, 0, 2, 0, 4, 0, 0], U32)), "record 0 has a zero table dimension"),
        (dict(lut_info=np.array([0, 0, 0, 0, 0, 0, 31, 2], U32)), "record 0 reaches beyond mueller_lut"),
    ]
    for change, message in cases:
        with pytest.raises(ValueError, match="^Vulkan microwave lut_info " + message.replace("(", r"\(")
                           .replace(")", r"\)")):
            layer_over_ground.run_microwave_wavefront(**arguments(**common, **{**good, **change}))
