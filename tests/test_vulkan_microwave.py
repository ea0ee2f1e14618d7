"""Vulkan microwave wavefront: bare soil, vegetation over soil and a trunk over soil against the CPU
microwave evaluators and the closed forms built on them; the checks with their messages; fresh
per-ray state in every run; and the exact bindings and push constants a shader is given."""
import shutil
import subprocess

import numpy as np
import pytest

F32 = np.float32
I32 = np.int32
EMPTY = np.zeros(0, F32)

# Soil parameter vectors: sand, clay, moisture, h, n_V, n_H, Q, T_surface, T_deep, model id, s, unused.
SOILS = np.array([
    [0.4, 0.2, 0.25, 0.3, 1.0, 0.5, 0.10, 295.0, 290.0, 1.0, 0.010, 0.0],  # semi-empirical
    [0.2, 0.3, 0.15, 0.1, 2.0, 0.0, 0.00, 285.0, 280.0, 0.0, 0.020, 0.0],  # clay mixing
    [0.3, 0.3, 0.30, 0.5, 1.0, 1.0, 0.20, 300.0, 295.0, 2.0, 0.005, 0.0],  # Hallikainen when active
], F32)


def quad(x0, x1, y0, y1, z=0.0):
    vertices = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)
    return vertices, np.zeros((0, 3), F32), np.array([[0, 1, 2], [0, 2, 3]], I32)


def make_scene(dorv, context, shader, meshes):
    """meshes: (vertices, normals, indices, material_id); each placed once."""
    scene = dorv.VulkanSceneManager(context, shader)
    for vertices, normals, indices, material in meshes:
        scene.add_instance(scene.add_mesh(vertices, normals, indices, material), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def arguments(**given):
    base = dict(active_mode=False, max_depth=4, air_temperature=0.0, atmosphere_tau=0.0, soil_count=0,
                vegetation_count=0, trunk_count=0, response_table_size=2, origins=np.zeros((0, 4), F32),
                directions=np.zeros((0, 4), F32), material_map=np.zeros(0, I32), passive_soil_table=EMPTY,
                active_soil_table=EMPTY, smooth_soil_table=EMPTY, vegetation_parameters=EMPTY,
                trunk_parameters=EMPTY, trunk_response_table=EMPTY, trunk_dihedral_scattering=EMPTY,
                dihedral_ground_table=EMPTY, lut_info=np.zeros(0, np.uint32), mueller_lut=EMPTY, cosine_cdf=EMPTY,
                azimuth_cdf=EMPTY)
    base.update(given)
    return base


def soil_tables(dorv, frequency, soils, size):
    """The four soil tables at the cosines j / (size - 1), as the evaluators give them."""
    nodes = np.linspace(0.0, 1.0, size).astype(F32)
    rows = lambda f: np.stack([f(soil) for soil in soils])
    ground = rows(lambda s: dorv._evaluate_microwave_soil_reflectivity(frequency, s, nodes, allow_hallikainen=True))
    k = 2 * np.pi * frequency / 2.998e8
    coherent = ground * np.exp(-(2 * k * soils[:, 10, None, None] * nodes[None, :, None]) ** 2)
    return dict(soil_count=len(soils), response_table_size=size,
                passive_soil_table=rows(lambda s: dorv._evaluate_microwave_soil(frequency, s, nodes, active=False)),
                active_soil_table=rows(lambda s: dorv._evaluate_microwave_soil(frequency, s, nodes, active=True)),
                smooth_soil_table=rows(lambda s: dorv._evaluate_microwave_soil_reflectivity(frequency, s, nodes)),
                dihedral_ground_table=coherent.astype(F32))


def downward(cosines, azimuths=None):
    c = np.asarray(cosines, np.float64)
    phi = np.zeros_like(c) if azimuths is None else np.asarray(azimuths, np.float64)
    s = np.sqrt(1 - c * c)
    return np.stack([s * np.cos(phi), s * np.sin(phi), -c], axis=1)


def rays_to(points, directions, distance=10.0):
    """Rays of shape (N, 4) that reach the points along the directions."""
    d = np.asarray(directions, np.float64)
    origins = np.asarray(points, np.float64) - distance * d
    pad = lambda a: np.hstack([a, np.zeros((len(a), 1))]).astype(F32)
    return pad(origins), pad(d)


@pytest.fixture
def soil_strips(dorv, vulkan_context, trace_shader):
    """Three soils side by side: strip k covers y in [20 k - 30, 20 k - 10]."""
    return make_scene(dorv, vulkan_context, trace_shader,
                      [(*quad(-30, 30, 20 * k - 30, 20 * k - 10), k) for k in range(3)])


@pytest.mark.parametrize("active", [False, True])
def test_bare_soil_gives_the_soil_evaluator(dorv, soil_strips, active):
    frequency = 5.4e9 if active else 1.4e9
    tables = soil_tables(dorv, frequency, SOILS, 401)  # nodes every 0.0025 in cosine
    on_node = [0.2, 0.5, 0.9, 1.0]
    off_node = [0.3337, 0.7071]
    cosines = np.array(on_node + off_node, F32)
    soil = np.repeat(np.arange(3), len(cosines))
    c = np.tile(cosines, 3)
    origins, directions = rays_to(np.stack([np.zeros_like(c), 20.0 * soil - 20, np.zeros_like(c)], axis=1),
                                  downward(c))
    out = soil_strips.run_microwave_wavefront(**arguments(active_mode=active, origins=origins, directions=directions,
                                                          material_map=np.arange(3, dtype=I32), **tables))
    expected = np.concatenate([dorv._evaluate_microwave_soil(frequency, SOILS[k], cosines, active=active)
                               for k in range(3)])
    assert out.shape == (len(c), 4) and out.dtype == F32
    exact = np.isin(c, np.array(on_node, F32))
    np.testing.assert_allclose(out[exact], expected[exact], rtol=2e-5)
    np.testing.assert_allclose(out[~exact], expected[~exact], rtol=2e-3)  # linear in cosine between nodes

    # Through an atmosphere: attenuated on the way up, its own emission added, and in passive
    # mode its downwelling brightness reflected by the soil as well.
    tau, t_air = 0.05, 260.0
    hazy = soil_strips.run_microwave_wavefront(**arguments(
        active_mode=active, air_temperature=t_air, atmosphere_tau=tau, origins=origins, directions=directions,
        material_map=np.arange(3, dtype=I32), **tables))
    t = np.exp(-tau / c)[:, None]
    if active:
        np.testing.assert_allclose(hazy, out * t * t, rtol=2e-5)
    else:
        sky = t_air * (1 - t)
        np.testing.assert_allclose(hazy[:, :2], (out[:, :2] + out[:, 2:] * sky) * t + sky, rtol=2e-5)
        np.testing.assert_allclose(hazy[:, 2:], out[:, 2:], rtol=1e-6)


def test_tilted_facets_in_random_order_each_answer_with_their_own_cosine(dorv, vulkan_context, trace_shader):
    # One soil mesh of small facets on a shuffled 12 x 12 grid, each tilted its own way by up to
    # 35 degrees (a vertical ray's mirror image still climbs clear of its neighbours). The build
    # reorders the facets; a vertical ray on a facet must see that facet's cosine.
    rng = np.random.default_rng(5)
    cells = rng.permutation(144)
    centres = np.column_stack([cells % 12 * 2.0 - 11, cells // 12 * 2.0 - 11, np.zeros(144)])
    tilt, turn = np.radians(rng.uniform(0, 35, 144)), rng.uniform(0, 2 * np.pi, 144)
    normals = np.column_stack([np.sin(tilt) * np.cos(turn), np.sin(tilt) * np.sin(turn), np.cos(tilt)])
    along = np.cross(normals, [0.0, 1.0, 0.0])
    along /= np.linalg.norm(along, axis=1, keepdims=True)
    across = np.cross(normals, along)
    corners = centres[:, None] + 0.3 * np.stack([along, -0.5 * along + across, -0.5 * along - across], axis=1)
    triangles = np.arange(3 * 144, dtype=I32).reshape(-1, 3)
    scene = make_scene(dorv, vulkan_context, trace_shader,
                       [(corners.reshape(-1, 3).astype(F32), np.zeros((0, 3), F32), triangles, 0)])
    frequency = 1.4e9
    origins, directions = rays_to(corners.mean(axis=1), downward(np.ones(144)))
    out = scene.run_microwave_wavefront(**arguments(origins=origins, directions=directions,
                                                    material_map=np.zeros(1, I32),
                                                    **soil_tables(dorv, frequency, SOILS[:1], 401)))
    expected = dorv._evaluate_microwave_soil(frequency, SOILS[0], normals[:, 2].astype(F32), active=False)
    np.testing.assert_allclose(out, expected, rtol=2e-3)  # linear in cosine between nodes


def test_vegetation_layer_over_soil_gives_the_tau_omega_and_water_cloud_forms(dorv, vulkan_context, trace_shader):
    scene = make_scene(dorv, vulkan_context, trace_shader, [(*quad(-30, 30, -30, 30), 0),
                                                            (*quad(-30, 30, -30, 30, z=2.0), 1)])
    frequency = 1.4e9
    tables = soil_tables(dorv, frequency, SOILS[:1], 11)
    tau, omega, t_canopy, a_vv, cross = 0.3, 0.05, 297.0, 0.12, 0.25
    vegetation = np.array([tau, omega, t_canopy, a_vv, cross, 0, 0, 0], F32)
    c = np.array([0.4, 0.7, 1.0], F32)
    origins, directions = rays_to(np.zeros((3, 3)), downward(c))
    common = dict(material_map=np.array([0, 1], I32), vegetation_count=1, vegetation_parameters=vegetation,
                  lut_info=np.zeros(8, np.uint32), origins=origins, directions=directions, max_depth=3, **tables)
    gamma = np.exp(-tau / c.astype(np.float64))[:, None]
    emission = (1 - omega) * (1 - gamma) * t_canopy

    soil = dorv._evaluate_microwave_soil(frequency, SOILS[0], c, active=False).astype(np.float64)
    passive = scene.run_microwave_wavefront(**arguments(active_mode=False, **common))
    r = soil[:, 2:]
    np.testing.assert_allclose(passive[:, :2], emission * (1 + gamma * r) + gamma * soil[:, :2], rtol=2e-5)
    np.testing.assert_allclose(passive[:, 2:], gamma ** 2 * r, rtol=2e-5)

    soil = dorv._evaluate_microwave_soil(frequency, SOILS[0], c, active=True).astype(np.float64)
    active = scene.run_microwave_wavefront(**arguments(active_mode=True, **common))
    volume = a_vv * c[:, None] * (1 - gamma ** 2) * np.array([1, cross, cross, 1])
    np.testing.assert_allclose(active, volume + gamma ** 2 * soil, rtol=2e-5)


def test_trunk_wall_emits_and_reflects_as_the_trunk_evaluator(dorv, vulkan_context, trace_shader):
    # A wall facing +x with a trunk material, met by level rays that reflect into open sky.
    wall = (np.array([[0, -5, 0], [0, 5, 0], [0, 5, 10], [0, -5, 10]], F32), np.zeros((0, 3), F32),
            np.array([[0, 1, 2], [0, 2, 3]], I32), 0)
    scene = make_scene(dorv, vulkan_context, trace_shader, [wall])
    frequency, size = 1.4e9, 11
    trunk = np.array([0.2, 6.0, 0.5, 291.0, 0, 0, 1, 0], F32)
    nodes = np.linspace(0.0, 1.0, size).astype(F32)
    c = np.array([0.3, 0.6, 1.0], F32)
    s = np.sqrt(1 - c.astype(np.float64) ** 2)
    origins, directions = rays_to(np.tile([0.0, 0.0, 5.0], (3, 1)), np.stack([-c, s, np.zeros(3)], axis=1))
    out = scene.run_microwave_wavefront(**arguments(
        trunk_count=1, response_table_size=size, material_map=np.array([0], I32), trunk_parameters=trunk,
        trunk_response_table=dorv._evaluate_microwave_trunk(frequency, trunk, nodes),
        trunk_dihedral_scattering=np.zeros(257 * 512, F32), lut_info=np.zeros(8, np.uint32),
        origins=origins, directions=directions))
    np.testing.assert_allclose(out, dorv._evaluate_microwave_trunk(frequency, trunk, c), rtol=2e-5)


def test_trunk_over_soil_gives_the_trunk_ground_evaluator(dorv, vulkan_context, trace_shader):
    cylinder = dorv.make_cylinder(0.5, 6.0, 32)
    scene = make_scene(dorv, vulkan_context, trace_shader, [
        (*quad(-60, 60, -60, 60), 0), (cylinder["vertices"], cylinder["normals"], cylinder["indices"], 1)])
    frequency = 1.25e9
    soil = SOILS[2].copy()
    soil[10] = 0.01
    tables = soil_tables(dorv, frequency, soil[None], 2049)
    axis = np.array([0.2, 0.1, 0.97])
    axis = (axis / np.linalg.norm(axis)).astype(F32)
    trunk = np.array([0.25, 8.0, 0.6, 293.0, *axis, 0.0], F32)
    psi = np.arctan2(axis[1], axis[0])
    # The dihedral table is filled only around the nodes the rays look up: a wrong node reads 0.
    nodes = [(128, 0), (180, 64), (200, 190), (150, 255)]
    table = np.zeros((257, 256, 2), F32)

    def to_ground(d):
        return 2 * (d @ axis)[:, None] * axis[None, :] - d

    def evaluator(d):
        dg = to_ground(d)
        normals = np.tile(np.array([0, 0, 1], F32), (len(d), 1))
        return dorv._evaluate_microwave_trunk_ground(frequency, soil, trunk, d.astype(F32), dg.astype(F32), normals)

    def coherent(d):
        cg = np.abs(to_ground(d)[:, 2]).astype(F32)
        k = 2 * np.pi * frequency / 2.998e8
        gamma = dorv._evaluate_microwave_soil_reflectivity(frequency, soil, cg, allow_hallikainen=True)
        return gamma * np.exp(-(2 * k * soil[10] * cg) ** 2)[:, None]

    for i, j in nodes:
        around = [(ii, jj % 256) for ii in (i - 1, i, i + 1) for jj in (j - 1, j, j + 1)]
        d = downward([ii / 256 for ii, _ in around], [psi + 2 * np.pi * jj / 256 for _, jj in around])
        for (ii, jj), value in zip(around, evaluator(d) / coherent(d)):
            table[ii, jj] = value

    d = downward([i / 256 for i, _ in nodes], [psi + 2 * np.pi * j / 256 for _, j in nodes])
    heights = np.array([3.0, 2.5, 2.0, 3.5])
    origins, directions = rays_to(np.stack([np.zeros(4), np.zeros(4), heights], axis=1), d, distance=20.0)
    out = scene.run_microwave_wavefront(**arguments(
        active_mode=True, material_map=np.array([0, 1], I32), trunk_count=1, trunk_parameters=trunk,
        trunk_response_table=np.zeros(2049 * 4, F32), trunk_dihedral_scattering=table,
        lut_info=np.zeros(8, np.uint32), origins=origins, directions=directions, max_depth=2, **tables))
    expected = evaluator(directions[:, :3].astype(np.float64) / np.linalg.norm(directions[:, :3], axis=1)[:, None])
    assert (expected > 0).all()
    np.testing.assert_allclose(out[:, [0, 3]], expected, rtol=2e-3)
    np.testing.assert_array_equal(out[:, 1:3], 0)


TAU = "the optical depth tau (column 0) must be finite and at least 0, got "
OMEGA = "the single-scattering albedo omega (column 1) must be finite and lie in [0, 1], got "
VEGETATION_REFUSALS = [(-0.5, 0.1, TAU + "-0.5"), (np.nan, 0.1, TAU + "nan"), (np.inf, 0.1, TAU + "inf"),
                       (0.3, -0.1, OMEGA + "-0.1"), (0.3, 1.5, OMEGA + "1.5"), (0.3, np.nan, OMEGA + "nan")]


def vegetation(tau, omega):
    """Two vegetation rows, the first at the bounds (tau 0, omega 1), the second as given."""
    rows = np.array([[0.0, 1.0, 290.0, 0, 0, 0, 0, 0], [tau, omega, 290.0, 0, 0, 0, 0, 0]], F32)
    return dict(vegetation_count=2, vegetation_parameters=rows.ravel(), lut_info=np.zeros(16, np.uint32))


def trunk_record(temperature=291.0, axis=(0.0, 0.0, 1.0)):
    """One trunk with its tables (zeros) and a record as given."""
    record = np.array([0.2, 6.0, 0.5, temperature, *axis, 0.0], F32)
    return dict(trunk_count=1, trunk_parameters=record, trunk_response_table=np.zeros(8, F32),
                trunk_dihedral_scattering=np.zeros(257 * 512, F32), lut_info=np.zeros(8, np.uint32))


def test_checks_in_order_with_their_messages(dorv, vulkan_context, trace_shader):
    scene = make_scene(dorv, vulkan_context, trace_shader, [(*quad(-5, 5, -5, 5), 3)])
    one_ray = dict(origins=np.array([[0, 0, 5, 0]], F32), directions=np.array([[0, 0, -1, 0]], F32))
    tables = dict(soil_count=1, response_table_size=2, material_map=np.array([-1, -1, -1, 0], I32),
                  passive_soil_table=np.zeros(8, F32), active_soil_table=np.zeros(8, F32),
                  smooth_soil_table=np.zeros(4, F32), dihedral_ground_table=np.zeros(4, F32))
    good = arguments(**one_ray, **tables)
    assert scene.run_microwave_wavefront(**good).shape == (1, 4)
    assert scene.run_microwave_wavefront(**{**good, **vegetation(0.0, 0.0)}).shape == (1, 4)
    assert scene.run_microwave_wavefront(**{**good, **trunk_record()}).shape == (1, 4)

    depth = "Vulkan microwave max_depth must be at least 1, got 0"
    shape = "origins and directions must have shape (N, 4)"
    short = np.zeros(3, F32)

    def sizes(table, length, needs):
        return f"Vulkan microwave {table} has {length} values but needs {needs}"

    soil_rows = "soil_count * response_table_size"
    cases = [
        (dict(max_depth=0), ValueError, depth),
        (dict(response_table_size=1), ValueError, "Vulkan microwave response_table_size must be at least 2, got 1"),
        *[(dict(**{count: -1}), ValueError, f"Vulkan microwave {count} must be at least 0, got -1")
          for count in ("soil_count", "vegetation_count", "trunk_count")],
        *[(dict(air_temperature=kelvin), ValueError,
           f"Vulkan microwave air_temperature must be a finite number of kelvin, at least 0, got {shown}")
          for kelvin, shown in [(np.nan, "nan"), (-1.0, "-1"), (-np.inf, "-inf")]],
        # A negative depth makes the atmosphere amplify: tau = -0.5 gave -1067 K.
        *[(dict(atmosphere_tau=tau), ValueError,
           f"Vulkan microwave atmosphere_tau must be a finite optical depth >= 0, got {shown}")
          for tau, shown in [(-0.5, "-0.5"), (np.nan, "nan"), (np.inf, "inf")]],
        (dict(max_depth=0, origins=np.zeros((1, 3), F32)), ValueError, shape),  # the binding's check first
        (dict(directions=np.zeros((2, 4), F32)), ValueError, shape),
        (dict(origins=np.zeros(4, F32)), ValueError, shape),
        (dict(passive_soil_table=short), ValueError, sizes("passive_soil_table", 3, f"{soil_rows} * 4 = 8")),
        (dict(active_soil_table=short), ValueError, sizes("active_soil_table", 3, f"{soil_rows} * 4 = 8")),
        (dict(smooth_soil_table=short), ValueError, sizes("smooth_soil_table", 3, f"{soil_rows} * 2 = 4")),
        (dict(smooth_soil_table=short, vegetation_parameters=short), ValueError,
         sizes("smooth_soil_table", 3, f"{soil_rows} * 2 = 4")),
        (dict(vegetation_parameters=short), ValueError, sizes("vegetation_parameters", 3, "vegetation_count * 8 = 0")),
        (dict(trunk_parameters=short), ValueError, sizes("trunk_parameters", 3, "trunk_count * 8 = 0")),
        (dict(trunk_response_table=short), ValueError,
         sizes("trunk_response_table", 3, "response_table_size * trunk_count * 4 = 0")),
        (dict(trunk_dihedral_scattering=short), ValueError,
         sizes("trunk_dihedral_scattering", 3, "trunk_count * 257 * 512 = 0")),
        (dict(dihedral_ground_table=short), ValueError, sizes("dihedral_ground_table", 3, f"{soil_rows} * 2 = 4")),
        (dict(lut_info=np.zeros(8, np.uint32)), ValueError,
         sizes("lut_info", 8, "(vegetation_count + trunk_count) * 8 = 0")),
        (dict(trunk_count=1, trunk_parameters=np.zeros(8, F32), trunk_response_table=np.zeros(8, F32),
              trunk_dihedral_scattering=np.zeros(257 * 512 - 1, F32), lut_info=np.zeros(8, np.uint32)),
         ValueError, sizes("trunk_dihedral_scattering", 257 * 512 - 1, "trunk_count * 257 * 512 = 131584")),
        *[(dict(mueller_lut=np.where(np.arange(32) == 21, bad, 0.5).astype(F32)), ValueError,
           f"Vulkan microwave mueller_lut[21] (matrix 1, element 5) is {shown}; a Mueller table must be finite")
          for bad, shown in [(np.nan, "nan"), (np.inf, "inf")]],
        (dict(material_map=np.array([0, 0, 0], I32)), ValueError,
         "Vulkan microwave material map does not cover scene materials"),
        *[(vegetation(tau, omega), ValueError, "vegetation_parameters row 1: " + refused)
          for tau, omega, refused in VEGETATION_REFUSALS],
        # The shader reads a trunk's temperature and axis: a zero axis gave a NaN ground direction.
        (trunk_record(axis=(0.0, 0.0, 0.0)), ValueError, "Vulkan microwave trunk_parameters row 0: the trunk axis "
         "(parameters 4 to 6) must be a finite direction other than 0, got (0, 0, 0)"),
        (trunk_record(temperature=np.nan), ValueError, "Vulkan microwave trunk_parameters row 0: the trunk "
         "temperature (parameter 3) must be a finite number of kelvin, at least 0, got nan"),
    ]
    for given, error, message in cases:
        with pytest.raises(error) as raised:
            scene.run_microwave_wavefront(**{**good, **given})
        assert str(raised.value) == message, given

    # No rays: an empty result whatever the tables.
    none = dict(origins=np.zeros((0, 4), F32), directions=np.zeros((0, 4), F32), passive_soil_table=short,
                material_map=np.zeros(0, I32))
    empty = scene.run_microwave_wavefront(**{**good, **none})
    assert empty.shape == (0, 4) and empty.dtype == F32
    with pytest.raises(ValueError, match=depth):
        scene.run_microwave_wavefront(**{**good, **none, "max_depth": 0})

    # Array-likes of other types are converted: a float material map, a list for lut_info.
    converted = scene.run_microwave_wavefront(**{**good, "material_map": [-1.0, -1.0, -1.0, 0.0], "lut_info": []})
    np.testing.assert_array_equal(converted, scene.run_microwave_wavefront(**good))

    unbuilt = dorv.VulkanSceneManager(vulkan_context, trace_shader)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before microwave transport$"):
        unbuilt.run_microwave_wavefront(**good)
    scene.add_instance(0, 20.0, 0.0, 0.0)
    scene.build_reuse_gas()
    with pytest.raises(RuntimeError, match=r"^scene changed since build\(\); call build\(\) again$"):
        scene.run_microwave_wavefront(**good)


def test_runs_are_deterministic_and_a_smaller_run_starts_afresh(dorv, vulkan_context, trace_shader):
    scene = make_scene(dorv, vulkan_context, trace_shader, [(*quad(-30, 30, -30, 30), 0)])
    tables = soil_tables(dorv, 1.4e9, SOILS[:1], 11)
    n = 130  # three workgroups
    i = np.arange(n)
    points = np.stack([0.3 * (i % 40) - 6, 0.2 * (i % 30) - 3, np.zeros(n)], axis=1)
    origins, directions = rays_to(points, downward(0.3 + 0.7 * (i % 8) / 7))
    common = dict(material_map=np.array([0], I32), max_depth=2, **tables)
    first = scene.run_microwave_wavefront(**arguments(origins=origins, directions=directions, **common))
    again = scene.run_microwave_wavefront(**arguments(origins=origins, directions=directions, **common))
    np.testing.assert_array_equal(first, again)
    assert (first[:, 0] > 100).all()

    # Three rays that meet nothing and one that is not a number: open sky, weight 1, or NaN;
    # never the larger run's values.
    up = np.array([[0, 0, 1, 0], [0.3, 0, 0.9, 0], [0, -0.5, 0.5, 0], [0, 0, 1, 0]], F32)
    starts = np.array([[0, 0, 1, 0], [1, 1, 1, 0], [2, 2, 2, 0], [np.nan, 0, 1, 0]], F32)
    small = scene.run_microwave_wavefront(**arguments(origins=starts, directions=up, **common))
    np.testing.assert_array_equal(small[:3], [[0, 0, 1, 1]] * 3)
    assert np.isnan(small[3]).all()


PROBE = r"""
#version 460
#extension GL_EXT_ray_query : require
layout(local_size_x = 64) in;
layout(push_constant) uniform Push { uint words[19]; } pc;
layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
%BUFFERS%
layout(std430, set = 0, binding = 18) buffer State { uint state[]; };
layout(std430, set = 0, binding = 19) buffer Output { uvec4 outputs[]; };
uint first_word(uint b) {
    switch (b) {
%CASES%
    }
    return 0xFFFFFFFFu;
}
void main() {
    const uint i = (gl_WorkGroupID.y * pc.words[9] + gl_WorkGroupID.x) * 64u + gl_LocalInvocationID.x;
    if (i >= pc.words[0]) return;
    const uint trail = pc.words[1] == 0u ? 1u : state[40u * i] * 10u + pc.words[1] + 1u;
    state[40u * i] = trail;
    if (pc.words[1] != 2u) return;
    outputs[i] = uvec4(i < 17u ? first_word(i + 1u) : b1[4u * i + 3u], i < 19u ? pc.words[i] : 0u, trail,
                       b2[4u * i + 3u]);
}
"""


def test_probe_sees_every_binding_and_push_constant(dorv, vulkan_context, trace_shader, tmp_path):
    buffers = "\n".join(f"layout(std430, set = 0, binding = {b}) readonly buffer B{b} {{ uint b{b}[]; }};"
                        for b in range(1, 18))
    cases = "\n".join(f"    case {b}u: return b{b}[0];" for b in range(1, 18))
    source = tmp_path / "microwave_wavefront.comp"
    source.write_text(PROBE.replace("%BUFFERS%", buffers).replace("%CASES%", cases))
    subprocess.run(["glslc", "--target-env=vulkan1.2", str(source), "-o", str(tmp_path / "microwave_wavefront.spv")],
                   check=True)
    shutil.copy(trace_shader, tmp_path / "trace.spv")
    scene = dorv.VulkanSceneManager(vulkan_context, str(tmp_path / "trace.spv"))
    # Two instances of a one-triangle mesh with material 1: primitive records and offsets (0, 1).
    vertices, normals, indices = quad(0, 1, 0, 1)
    scene.add_mesh(vertices, normals, indices[:1], 1)
    scene.add_instance(0, 0.0, 0.0, 0.0)
    scene.add_instance(0, 5.0, 0.0, 2.5)  # the scene's heights: 0 to 2.5; its extent: x = 6
    scene.set_repetitive(3, 7.5, 8.5)
    scene.build()

    n = 70
    i = np.arange(n, dtype=F32)
    origins = np.stack([i, i, i, 1000 + i], axis=1).astype(F32)
    directions = np.stack([i, i, -np.ones(n), 2000 + i], axis=1).astype(F32)
    s, v, k, r = 1, 1, 1, 2
    f = lambda first, count: np.concatenate([[first], np.zeros(count - 1)]).astype(F32)
    trunk_record = f(15, 8 * k)
    trunk_record[6] = 1.0  # a vertical axis: a zero one is refused
    tagged = dict(
        active_mode=True, max_depth=7, air_temperature=250.5, atmosphere_tau=0.125, soil_count=s,
        vegetation_count=v, trunk_count=k, response_table_size=r, origins=origins, directions=directions,
        material_map=np.array([-1, 9], I32), passive_soil_table=f(6, s * r * 4), active_soil_table=f(7, s * r * 4),
        smooth_soil_table=f(8, s * r * 2), vegetation_parameters=f(9, 8 * v), trunk_parameters=trunk_record,
        trunk_response_table=f(14, k * r * 4), trunk_dihedral_scattering=f(16, k * 257 * 512),
        dihedral_ground_table=f(17, s * r * 2), lut_info=np.array([10] + [0] * 15, np.uint32),
        mueller_lut=f(11, 3), cosine_cdf=f(12, 2), azimuth_cdf=f(13, 5))
    out = scene.run_microwave_wavefront(**tagged)
    words = out.view(np.uint32)
    as_bits = lambda x: int(np.array(x, F32).view(np.uint32))
    # Binding b holds a first value tagged b (as float bits, except the int and uint tables);
    # binding 3 starts with primitive 0's normal x, 4 with instance 0's offset, 5 with map[0].
    first = [0, 0, 0, 0, 0xFFFFFFFF] + [as_bits(b) for b in range(6, 10)] + [10] + [as_bits(b) for b in range(11, 18)]
    assert words[:17, 0].tolist() == first
    assert words[17:, 0].tolist() == [as_bits(1000 + x) for x in range(17, n)]  # origin w unchanged
    assert words[:, 3].tolist() == [as_bits(2000 + x) for x in range(n)]  # direction w unchanged
    expected_push = [n, 2, 1, 7, s, v, r, 0, 3, 2, k, 2, as_bits(250.5), as_bits(0.125), as_bits(7.5), as_bits(8.5),
                     as_bits(0.0), as_bits(2.5), as_bits(6.0)]
    assert words[:19, 1].tolist() == expected_push
    assert (words[:, 2] == 123).all()  # phases 0, 1, 2 in order, each over every ray

    # Then S = V = K = 0 and every table empty: the shader gets a single 0 or an all-zero record
    # in each of them, over the tagged values (a built scene has primitives, so the map is never
    # empty here).
    out = scene.run_microwave_wavefront(**arguments(origins=origins[:20], directions=directions[:20], max_depth=1,
                                                   material_map=np.array([-1, -1], I32)))
    assert out.view(np.uint32)[5:17, 0].tolist() == [0] * 12


@pytest.mark.parametrize("active", [False, True])
def test_periodic_tile_carries_a_ray_through_its_walls_while_repetitions_last(dorv, vulkan_context, trace_shader,
                                                                              active):
    # A unit tile of soil. Each ray starts 1 above the tile and needs this many wall crossings
    # to reach the ground: out through x = 1 twice; out through y = 0 once; from beside the tile
    # (wrapped in first) then through x = 1 twice. A speck in a corner at the rays' height puts
    # their starts inside the scene's heights, where every wall a ray crosses counts (a ray from
    # above them starts where it reaches them).
    frequency = 5.4e9 if active else 1.4e9
    tables = soil_tables(dorv, frequency, SOILS[:1], 401)
    starts = np.array([[0.5, 0.5, 1, 0], [0.5, 0.5, 1, 0], [7.5, 0.5, 1, 0]], F32)
    directions = np.array([[2, 0, -1, 0], [0, -1, -1, 0], [2, 0, -1, 0]], F32)
    crossings = np.array([2, 1, 3])
    c = np.array([1 / np.sqrt(5), 1 / np.sqrt(2), 1 / np.sqrt(5)], F32)
    soil = dorv._evaluate_microwave_soil(frequency, SOILS[0], c, active=active)
    sky = np.zeros(4, F32) if active else np.array([0, 0, 1, 1], F32)  # no atmosphere: 0 K, weight 1
    for repetitions in (0, 1, 3):
        scene = dorv.VulkanSceneManager(vulkan_context, trace_shader)
        scene.add_instance(scene.add_mesh(*quad(0, 1, 0, 1), 0), 0.0, 0.0, 0.0)
        scene.add_instance(scene.add_mesh(*quad(0.99, 1, 0.99, 1, z=1.0), 0), 0.0, 0.0, 0.0)
        scene.set_repetitive(repetitions, 1.0, 1.0)
        scene.build()
        out = scene.run_microwave_wavefront(**arguments(active_mode=active, origins=starts, directions=directions,
                                                        material_map=np.array([0], I32), **tables))
        expected = np.where((crossings <= repetitions)[:, None], soil, sky)
        np.testing.assert_allclose(out, expected, rtol=2e-3, atol=1e-7, err_msg=f"repetitions {repetitions}")


@pytest.mark.parametrize("active", [False, True])
def test_soil_seen_from_far_below_gives_the_soil_evaluator(dorv, soil_strips, active):
    # Rays from 700 m below start just short of the scene's bottom, the soils themselves: started
    # inside it, they would miss the soils and see the sky. The normal turns toward the ray, and
    # the specular direction, downward, sees the sky (0 K, weight 1, without an atmosphere).
    frequency = 5.4e9 if active else 1.4e9
    tables = soil_tables(dorv, frequency, SOILS, 401)
    cosines = np.array([0.5, 0.9, 1.0], F32)
    soil = np.repeat(np.arange(3), len(cosines))
    c = np.tile(cosines, 3)
    upward = downward(c) * [1, 1, -1]
    origins, directions = rays_to(np.stack([np.zeros_like(c), 20.0 * soil - 20, np.zeros_like(c)], axis=1), upward,
                                  distance=(700.0 / c)[:, None])
    out = soil_strips.run_microwave_wavefront(**arguments(active_mode=active, origins=origins, directions=directions,
                                                          material_map=np.arange(3, dtype=I32), **tables))
    expected = np.concatenate([dorv._evaluate_microwave_soil(frequency, SOILS[k], cosines, active=active)
                               for k in range(3)])
    np.testing.assert_allclose(out, expected, rtol=2e-5)


@pytest.mark.parametrize("heading, dz", [(0.0, 0.0), (np.pi / 2, 0.0), (np.pi / 6, 0.0), (0.0, 4.37e-8),
                                         (np.pi / 2, -2e-8), (np.pi / 6, 1e-7), (0.0, 1e-6)])
def test_a_level_or_nearly_level_ray_that_meets_nothing_sees_the_sky_whatever_the_repetition_count(
        dorv, vulkan_context, trace_shader, heading, dz):
    # A unit tile of soil and a speck at z = 1 in a corner: a ray level at z = 0.5 meets nothing,
    # however often it crosses the walls. Along a wall pair its track is one chord; at 30 degrees a
    # line over the whole torus. Either way it escapes, and a count of 2^31 - 1 costs no time. A
    # ray climbing or sinking dz per metre stays within 0.03 m of z = 0.5 over the 20,003
    # crossings its walk may make in this tile: it too meets nothing, and ends there.
    tables = soil_tables(dorv, 1.4e9, SOILS[:1], 2)
    starts = np.array([[0.3, 0.6, 0.5, 0]], F32)
    directions = np.array([[np.cos(heading), np.sin(heading), dz, 0]], F32)
    for repetitions in (3, 2**31 - 1):
        scene = dorv.VulkanSceneManager(vulkan_context, trace_shader)
        scene.add_instance(scene.add_mesh(*quad(0, 1, 0, 1), 0), 0.0, 0.0, 0.0)
        scene.add_instance(scene.add_mesh(*quad(0.99, 1, 0.99, 1, z=1.0), 0), 0.0, 0.0, 0.0)
        scene.set_repetitive(repetitions, 1.0, 1.0)
        scene.build()
        out = scene.run_microwave_wavefront(**arguments(origins=starts, directions=directions,
                                                        material_map=np.array([0], I32), **tables))
        np.testing.assert_array_equal(out, [[0, 0, 1, 1]], err_msg=f"repetitions {repetitions}")
