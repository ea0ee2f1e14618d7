"""The scene managers' shared interface, once over every backend: the registered methods and their
parameters and docstrings, refused input with its exact message (and nothing changed by it),
counts, per-primitive tables and settings read back. Where the backends differ, a table row or
a per-backend expectation says what each one does.
The OptiX manager needs an NVIDIA driver to be built: here its class is checked, and its
instances are driven on the stand-in, from C++ (tests/cpp/test_optix_bindings.cpp)."""
import threading

import numpy as np
import pytest

from scene_helpers import (F32, NO_NORMALS, QUAD_TRIANGLES, QUAD_VERTICES, SCENE_BACKENDS, T, backend_param,
                           rotation_x, signature_parameters, trace, xform)

CLASSES = {"cpu": "EmbreeSceneManager", "vulkan": "VulkanSceneManager", "optix": "SceneManager"}
METHODS = {
    "cpu": [
        "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
        "refit_ias", "refit_instances", "set_num_bands", "add_material", "upload_spectral_params", "set_emitter",
        "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_thermal_mode",
        "set_repetitive", "build", "is_built", "has_gpu_meshes", "has_meshes", "clear_for_reuse", "build_reuse_gas",
        "build_reuse_geometry", "total_triangles", "num_instances", "max_height", "min_height", "aabb",
        "set_measurement_plane", "n_primitives", "is_populate_primitive_soa", "set_populate_primitive_soa",
        "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals", "primitive_geometry",
        "instance_triangle_counts", "get_instance_primitive_offsets", "set_primitive_emissivities",
        "get_primitive_emissivities", "set_primitive_temperatures", "clear_primitive_temperatures",
        "get_primitive_temperatures", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
        "set_sif_only_mode", "repetitive_config", "sensor_config", "trace_closest",
    ],
    "vulkan": [
        "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
        "refit_ias", "refit_instances", "set_num_bands", "add_material", "upload_spectral_params",
        "update_spectral_params", "set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
        "set_directional_sky", "set_hw_sky", "set_repetitive", "set_thermal_mode", "n_primitives",
        "instance_triangle_counts", "get_instance_primitive_offsets", "is_populate_primitive_soa",
        "set_populate_primitive_soa", "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
        "primitive_geometry", "set_primitive_emissivities", "get_primitive_emissivities", "repetitive_config",
        "set_primitive_temperatures", "clear_primitive_temperatures", "get_primitive_temperatures",
        "set_primitive_sif_spectra", "clear_primitive_sif_spectra", "set_sif_only_mode", "set_measurement_plane",
        "clear_for_reuse", "build_reuse_geometry", "build_reuse_gas", "build", "is_built", "has_meshes",
        "has_gpu_meshes", "num_instances", "total_triangles", "max_height", "min_height", "aabb", "sensor_config",
        "trace_closest", "simulate_backward", "simulate_flux", "simulate_forward_radiation",
        "run_energy_balance_gpu", "run_energy_balance_multiband_gpu", "run_microwave_wavefront",
    ],
    "optix": [
        "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
        "refit_ias", "refit_instances", "set_num_bands", "clear_for_reuse", "build_reuse_gas",
        "build_reuse_geometry", "has_gpu_meshes", "has_meshes", "add_material", "upload_spectral_params",
        "update_spectral_params", "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids",
        "set_emitter", "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky",
        "set_repetitive", "build", "is_built", "total_triangles", "num_instances", "max_height", "min_height",
        "aabb", "set_measurement_plane", "set_thermal_mode", "set_populate_primitive_soa",
        "is_populate_primitive_soa", "n_primitives", "get_instance_primitive_offsets", "get_primitive_areas",
        "get_primitive_normals", "get_primitive_mat_ids", "set_primitive_temperatures",
        "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_emissivities",
        "clear_primitive_emissivities", "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
        "set_primitive_sif_spectra", "clear_primitive_sif_spectra", "set_instance_sif_spectra",
        "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
        "instance_triangle_counts", "set_sif_only_mode",
    ],
}


def vulkan_own(others, vulkan):
    """The CPU and OptiX managers share a parameter list; Vulkan names its own."""
    return {"cpu": others, "optix": others, "vulkan": vulkan}


# Parameters of every method that takes any, as "name" or "name=default". Float defaults are
# float32 constants widened to Python floats. A string holds for every backend with the method;
# a dict names each backend's own.
PARAMETERS = {
    "add_mesh": "vertices, normals, indices, material_id=0",
    "add_instance": vulkan_own("mesh_id, x=0, y=0, z=0, scale=1.0", "mesh_id, x, y, z, scale=1.0"),
    "add_instance_xform": vulkan_own("mesh_id, xform", "mesh_id, transform"),
    "add_instances_xform": vulkan_own("mesh_id, xforms", "mesh_id, transforms"),
    "update_instance_transform": vulkan_own("id, xform", "instance_id, transform"),
    "set_num_bands": "num_bands",
    "add_material": "type, offset, scalar_params=[]",
    "upload_spectral_params": "parameters",
    "update_spectral_params": "offset, parameters",
    "set_emitter": "type, direction, spectral_offset",
    "update_emitter_direction": "direction",
    "set_sensor": vulkan_own(*[f"type, width, height, ortho_w, ortho_h, {camera}, fov=60.0, projection_type=0, "
                               "terrain_following=False" for camera in ("cam_xform", "camera_transform")]),
    "set_sky": "spectral_offset",
    "set_directional_sky": "spectral_offset",
    "set_hw_sky": "spectral_offset, sun_x, sun_y, sun_z",
    "set_thermal_mode": "enabled, wavelengths",
    "set_repetitive": vulkan_own("num_repetitions, scene_x_size, scene_y_size", "count, scene_x_size, scene_y_size"),
    "set_measurement_plane": "height",
    "set_populate_primitive_soa": "enabled",
    "set_primitive_emissivities": "emissivities",
    "set_primitive_temperatures": "temperatures",
    "set_primitive_sif_spectra": "spectra, n_sif_bands",
    "set_sif_only_mode": "enabled",
    "trace_closest": "origins, directions, t_min=9.999999747378752e-05, t_max=1.0000000150474662e+30",
    "simulate_backward": "spp=16, max_depth=16",
    "run_energy_balance_gpu": "band_type, n_samples, sun_irradiance, sky_diffuse_radiance, sky_lw_radiance, "
                              "sun_dir_x, sun_dir_y, sun_dir_z, two_sided, sw_albedos=array([], dtype=float32)",
    "run_energy_balance_multiband_gpu": "n_bands, n_samples, sun_irradiance, sky_diffuse_radiance, sun_dir_x, "
                                        "sun_dir_y, sun_dir_z, two_sided, sw_albedos=array([], dtype=float32), "
                                        "sky_directional_table=None, max_depth=8, sw_reflectance=None, "
                                        "sw_back_reflectance=None, sw_transmittance=None",
    "simulate_flux": "nx, ny, num_photons, num_bands, prob_sun=1.0, max_bounces=0, max_depth=16, rr_depth=3, "
                     "decompose=False, progress=None",
    "simulate_forward_radiation": "nx, ny, layer_heights, num_photons, num_bands, per_leaf=False, prob_sun=1.0, "
                                  "max_depth=16, rr_depth=3, terrain_instance_id=-1, progress=None",
    "run_microwave_wavefront": "active_mode, max_depth, air_temperature, atmosphere_tau, soil_count, "
                               "vegetation_count, trunk_count, response_table_size, origins, directions, "
                               "material_map, passive_soil_table, active_soil_table, smooth_soil_table, "
                               "vegetation_parameters, trunk_parameters, trunk_response_table, "
                               "trunk_dihedral_scattering, dihedral_ground_table, lut_info, mueller_lut, "
                               "cosine_cdf, azimuth_cdf",
    "set_optical_turbid_media": "leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths, "
                                "material_medium_ids",
    "set_instance_turbid_thermal_state": "temperature_sunlit, temperature_shaded, sunlit_fraction, emissivity",
    "set_instance_sif_spectra": "spectra, n_sif_bands",
    "set_instance_sif_source_fields": "spatial_spectra, orientation_spectra, joint_spectra, direct_joint_spectra, "
                                      "bounds_min, bounds_max, grid_dims, n_sif_bands, spatial_cell_stride, "
                                      "orientation_theta_bins, orientation_phi_bins",
}


def expected_parameters(method, backend):
    entry = PARAMETERS.get(method, "")
    return entry[backend] if isinstance(entry, dict) else entry


def documented_parameters(method):
    """The parameters of a method's signature line, without self and the type hints."""
    return ", ".join(f"{name}={default}" if default else name
                     for name, _, default in signature_parameters(method)[1:])


@pytest.fixture(params=list(CLASSES))
def backend(request):
    return request.param


@pytest.fixture
def manager_class(dorv, backend):
    return getattr(dorv, CLASSES[backend])


def backend_of(manager):
    return next(backend for backend, name in CLASSES.items() if type(manager).__name__ == name)


def test_methods_are_registered_in_order_with_their_parameters(manager_class, backend):
    assert [n for n in vars(manager_class) if not n.startswith("_")] == METHODS[backend]
    assert {name: documented_parameters(getattr(manager_class, name)) for name in METHODS[backend]} == {
        name: expected_parameters(name, backend) for name in METHODS[backend]}


BATCH_DOC = ("Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
             "FIRST added instance.")
# What a method's docstring says below its signature line.
DOCSTRINGS = [
    ("cpu", "add_instances_xform", BATCH_DOC),
    ("optix", "add_instances_xform", BATCH_DOC),
    ("optix", "n_primitives", "Total triangle count across all instances (after build)."),
    ("optix", "get_primitive_areas", "Return per-primitive areas (m\u00b2) as a numpy array."),
    ("optix", "set_primitive_emissivities", "Upload per-primitive longwave emissivities, each in [0, 1]. Length "
     "must equal n_primitives(); an empty array clears them. Used by the EB reverse-RT kernel for \u03b5 in the "
     "Lambertian emission term \u03b5 \u03c3 T\u2074 / \u03c0."),
    ("optix", "set_sif_only_mode", "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF "
     "emission and suppresses optical reflectance (BSDF/NEE/sky)."),
]


@pytest.mark.parametrize("backend, method, doc", DOCSTRINGS, indirect=["backend"])
def test_docstrings(manager_class, method, doc):
    text = getattr(manager_class, method).__doc__.strip()
    assert text.split("\n\n", 1)[1].strip() == doc


SIGNATURES = [
    ("optix", "set_num_bands",
     "(self: dorv_gpu.SceneManager, num_bands: typing.SupportsInt | typing.SupportsIndex) -> None"),
    ("optix", "update_spectral_params", "(self: dorv_gpu.SceneManager, offset: typing.SupportsInt | "
     "typing.SupportsIndex, parameters: typing.Annotated[numpy.typing.ArrayLike, numpy.float32]) -> None"),
    ("optix", "add_instance", "(self: dorv_gpu.SceneManager, mesh_id: typing.SupportsInt | typing.SupportsIndex, "
     "x: typing.SupportsFloat | typing.SupportsIndex = 0, y: typing.SupportsFloat | typing.SupportsIndex = 0, "
     "z: typing.SupportsFloat | typing.SupportsIndex = 0, "
     "scale: typing.SupportsFloat | typing.SupportsIndex = 1.0) -> int"),
]


@pytest.mark.parametrize("backend, method, signature", SIGNATURES, indirect=["backend"])
def test_signatures(manager_class, method, signature):
    assert getattr(manager_class, method).__doc__.splitlines()[0] == method + signature


# ---------------------------------------------------------------------------------------------
# Managers Python can build here: refused input, counts and settings


def one_mesh(s):
    s.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)


def placed(s):
    one_mesh(s)
    s.add_instance(0, 0.0, 0.0, 0.0)


def built(s):
    placed(s)
    s.build()


def mesh_error(vertices, normals, triangles):
    return lambda s: s.add_mesh(np.asarray(vertices, F32).reshape(-1, 3), np.asarray(normals, F32).reshape(-1, 3),
                                np.asarray(triangles, np.int32).reshape(-1, 3))


def each(cpu, vulkan):
    return {"cpu": cpu, "vulkan": vulkan}


def named(exception, text):
    """A message each backend opens with its own tracer's name."""
    return each((exception, "Embree " + text), (exception, "Vulkan " + text))


ACCEPTED = "accepted"


def bad_row(argument, shown):
    return f"trace_closest: {argument} is ({shown}); every component must be finite and within [-1e+10, 1e+10]"


# (setup, call, outcome): an outcome is (exception, exact message, or None for the dependency's
# own text), the same on every backend, or a dict of each backend's own. A backend left out of
# the dict lacks the method; ACCEPTED means that backend takes the input.
BAD_INPUT = [
    (None, mesh_error([], [], []), (ValueError, "mesh must contain at least one vertex")),
    (None, mesh_error(QUAD_VERTICES, [], []), (ValueError, "mesh must contain at least one triangle")),
    (None, mesh_error(QUAD_VERTICES, [[0, 0, 1]], QUAD_TRIANGLES),
     (ValueError, "mesh normals must be empty or have one entry per vertex")),
    # The normals check comes before the triangle check.
    (None, mesh_error(QUAD_VERTICES, [[0, 0, 1]], [[0, 1, 9]]),
     (ValueError, "mesh normals must be empty or have one entry per vertex")),
    *[(None, mesh_error(vertices, [], triangles),
       (ValueError, f"mesh triangle {bad} references a vertex outside the vertex buffer"))
      for vertices, triangles, bad in [(QUAD_VERTICES[:3], [[0, 1, 3]], 0), (QUAD_VERTICES, [[-1, 1, 2]], 0),
                                       (QUAD_VERTICES, [[0, 1, 2], [0, -1, 2]], 1),
                                       (QUAD_VERTICES, [[0, 1, 2], [0, 4, 2]], 1)]],
    # A vertex that is not finite would corrupt the acceleration structure around it.
    (None, mesh_error(np.vstack([QUAD_VERTICES, [[0, 0, np.nan]]]), [], QUAD_TRIANGLES),
     (ValueError, "mesh vertex 4 is not finite")),
    (None, mesh_error([[0, 0, 0], [-np.inf, 0, 0], [0, 1, 0]], [], [[0, 1, 2]]),
     (ValueError, "mesh vertex 1 is not finite")),
    (None, lambda s: s.add_mesh(QUAD_VERTICES, np.zeros(0, F32), QUAD_TRIANGLES),
     (ValueError, "vertices, normals, and indices must have shape (N, 3)")),
    (None, lambda s: s.add_mesh(QUAD_VERTICES[:, :2], NO_NORMALS, QUAD_TRIANGLES),
     (ValueError, "vertices, normals, and indices must have shape (N, 3)")),
    # Instances of a mesh that does not exist, or placed where no number is.
    # Vulkan's add_instance has no default position.
    (one_mesh, lambda s: s.add_instance(1),
     each((IndexError, "instance mesh id 1 is outside [0, 1)"), (TypeError, None))),
    (one_mesh, lambda s: s.add_instance(0), each(ACCEPTED, (TypeError, None))),
    (one_mesh, lambda s: s.add_instance(2, 0.0, 0.0, 0.0), (IndexError, "instance mesh id 2 is outside [0, 1)")),
    (one_mesh, lambda s: s.add_instance_xform(1, xform()), (IndexError, "instance mesh id 1 is outside [0, 1)")),
    (one_mesh, lambda s: s.add_instance_xform(-1, xform()), (IndexError, "instance mesh id -1 is outside [0, 1)")),
    (one_mesh, lambda s: s.add_instances_xform(7, np.zeros((2, 12), F32)),
     (IndexError, "instance mesh id 7 is outside [0, 1)")),
    (one_mesh, lambda s: s.add_instances_xform(-1, np.zeros((2, 12), F32)),
     (IndexError, "instance mesh id -1 is outside [0, 1)")),
    (one_mesh, lambda s: s.add_instance(0, 1.0, np.nan, 0.0, np.inf),
     (ValueError, "instance x, y, z and scale must be finite, got 1, nan, 0 and inf")),
    (one_mesh, lambda s: s.add_instance_xform(0, xform(translation=(0, 0, np.nan))),
     (ValueError, "instance transform must be finite, but element 11 is nan")),
    (one_mesh, lambda s: s.add_instances_xform(0, np.stack([xform(), xform(np.diag([np.inf, 1, 1]))])),
     (ValueError, "instance transform 1 must be finite, but element 0 is inf")),
    (placed, lambda s: s.update_instance_transform(0, xform(translation=(-np.inf, 0, 0))),
     (ValueError, "instance transform must be finite, but element 3 is -inf")),
    # Transforms of the wrong size, and instances that do not exist.
    (one_mesh, lambda s: s.add_instance_xform(0, np.zeros((3, 4), F32)),
     each((ValueError, "xform must have shape (12,)"), ACCEPTED)),
    *[(setup, call, each((ValueError, "xform must have shape (12,)"), (ValueError, "transform must contain 12 floats")))
      for setup, call in [(one_mesh, lambda s: s.add_instance_xform(0, np.zeros(11, F32))),
                          (one_mesh, lambda s: s.add_instance_xform(0, np.zeros((4, 4), F32))),
                          (one_mesh, lambda s: s.add_instance_xform(0, np.float32(1))),
                          (placed, lambda s: s.update_instance_transform(0, np.zeros(11, F32))),
                          (placed, lambda s: s.update_instance_transform(0, np.zeros(13, F32)))]],
    *[(one_mesh, lambda s, transforms=transforms: s.add_instances_xform(0, transforms),
       each((RuntimeError, "add_instances_xform: expected (N, 12) float32 array"),
            (ValueError, "transforms must have shape (N, 12)")))
      for transforms in (np.zeros((2, 16), F32), np.zeros(12, F32))],
    *[(placed, lambda s, instance=instance: s.update_instance_transform(instance, xform()),
       (IndexError, f"update_instance_transform: id {instance} out of range [0, 1)"))
      for instance in (1, -1)],
    # Calls that need a build first.
    *[(placed, call, each((RuntimeError, "refit_ias: scene not built. Call build() first."),
                          (RuntimeError, "Vulkan: build the scene before updating instance transforms")))
      for call in (lambda s: s.refit_ias(), lambda s: s.refit_instances())],
    (placed, lambda s: trace(s, np.zeros((0, 3)), np.zeros((0, 3))),
     each((RuntimeError, "Embree: build the scene before tracing rays"),
          (RuntimeError, "Vulkan: build the scene before tracing rays"))),
    (None, lambda s: s.build(), each(ACCEPTED, (RuntimeError, "Vulkan: cannot build an empty scene"))),
    (placed, lambda s: s.build_reuse_geometry(),
     each(ACCEPTED, (RuntimeError, "Vulkan: no acceleration structures to reuse; call build first"))),
    # Rays.
    (None, lambda s: s.trace_closest(np.zeros((4, 3), F32), np.zeros((5, 3), F32)),
     (ValueError, "origins and directions must have matching shape (N, 3)")),
    (None, lambda s: s.trace_closest(np.zeros((4, 2), F32), np.zeros((4, 2), F32)),
     (ValueError, "origins and directions must have matching shape (N, 3)")),
    (None, lambda s: s.trace_closest(np.zeros((4, 3), F32), np.zeros((4, 4), F32)),
     (ValueError, "origins and directions must have matching shape (N, 3)")),
    (built, lambda s: trace(s, [[0, 0, np.nan]], [[0, 0, -1]]), (ValueError, bad_row("origins row 0", "0, 0, nan"))),
    (built, lambda s: trace(s, [[0, 0, 1], [0, 0, 1]], [[0, 0, -1], [np.inf, 0, 0]]),
     (ValueError, bad_row("directions row 1", "inf, 0, 0"))),
    (built, lambda s: trace(s, [[0, 0, 1]], [[0, 0, -1]], t_min=-1.0),
     (ValueError, "trace_closest: t_min must be at least 0, got -1")),
    (built, lambda s: trace(s, [[0, 0, 1]], [[0, 0, -1]], t_min=2.0, t_max=1.0),
     (ValueError, "trace_closest: t_max must be at least t_min (2), got 1")),
    (built, lambda s: trace(s, [[0, 0, 1]], [[0, 0, -1]], t_max=np.nan),
     (ValueError, "trace_closest: t_max must be at least t_min (0.0001), got nan")),
    # Per-primitive tables.
    (placed, lambda s: s.set_primitive_emissivities(np.ones(3, F32)),
     named(ValueError, "primitive emissivity count must equal n_primitives()")),
    (placed, lambda s: s.set_primitive_temperatures(np.ones(1, F32)),
     named(ValueError, "primitive temperature count must equal n_primitives()")),
    (None, lambda s: s.set_primitive_sif_spectra(np.zeros(0, F32), 0),
     named(ValueError, "SIF band count must be positive")),
    (placed, lambda s: s.set_primitive_sif_spectra(np.ones(T, F32), 0),
     named(ValueError, "SIF band count must be positive")),
    (placed, lambda s: s.set_primitive_sif_spectra(np.ones(T, F32), 2),
     named(ValueError, "primitive SIF spectrum size must equal bands * n_primitives()")),
    *[(setup, lambda s: s.set_primitive_emissivities(np.ones((1, 2), F32)), (ValueError, "emissivities must be 1D"))
      for setup in (None, placed)],
    *[(setup, lambda s: s.set_primitive_temperatures(np.ones((2, 1), F32)), (ValueError, "temperatures must be 1D"))
      for setup in (None, placed)],
    # Spectra, sensor, sun and sky.
    (None, lambda s: s.upload_spectral_params(np.zeros((2, 2), F32)),
     each((ValueError, "array has incorrect number of dimensions: 2; expected 1"), ACCEPTED)),
    (lambda s: s.upload_spectral_params(np.zeros(4, F32)), lambda s: s.update_spectral_params(3, np.ones(2, F32)),
     {"vulkan": (IndexError, "Vulkan spectral update is outside the buffer")}),
    (None, lambda s: s.update_spectral_params(-1, np.ones(0, F32)),
     {"vulkan": (IndexError, "Vulkan spectral update is outside the buffer")}),
    (None, lambda s: s.set_sensor(0, 4, 4, 1.0, 1.0, np.eye(4, dtype=F32)),
     (ValueError, "array has incorrect number of dimensions: 2; expected 1")),
    (None, lambda s: s.set_emitter(0, np.array([0, 0], F32), 0),
     (ValueError, "set_emitter: direction must have 3 elements, got 2")),
    (None, lambda s: s.update_emitter_direction(np.array([1], F32)),
     (ValueError, "update_emitter_direction: direction must have 3 elements, got 1")),
    (None, lambda s: s.set_emitter(0, np.zeros((1, 3), F32), 0),
     (ValueError, "array has incorrect number of dimensions: 2; expected 1")),
    (None, lambda s: s.update_emitter_direction(np.zeros((3, 1), F32)),
     (ValueError, "array has incorrect number of dimensions: 2; expected 1")),
    # Directions are used as unit vectors: one without a direction is refused.
    (None, lambda s: s.set_emitter(0, np.zeros(3, F32), 0),
     each((ValueError, "set_emitter: direction must be a finite, non-zero direction"),
          (ValueError, "emitter direction must be a finite, non-zero direction"))),
    *[(None, lambda s, d=d: s.update_emitter_direction(np.array(d, F32)),
       each((ValueError, "update_emitter_direction: direction must be a finite, non-zero direction"),
            (ValueError, "emitter direction must be a finite, non-zero direction")))
      for d in ([0, np.nan, 1], [np.nan, 0, 1])],
    *[(None, lambda s, sun=sun: s.set_hw_sky(0, *sun),
       each((ValueError, "set_hw_sky: (sun_x, sun_y, sun_z) must be a finite, non-zero direction"),
            (ValueError, "Hosek-Wilkie sun direction must be a finite, non-zero direction")))
      for sun in ((0.0, 0.0, 0.0), (0.0, np.inf, 1.0))],
    *[(None, lambda s, count=count, x=x, y=y: s.set_repetitive(count, x, y),
       (ValueError, f"set_repetitive: {name} must be finite and above 0 when the repetition count is above 0, "
                    f"got {shown}"))
      for count, x, y, name, shown in [(1, 0.0, 10.0, "scene_x_size", "0"), (3, 10.0, -2.0, "scene_y_size", "-2"),
                                       (3, np.nan, 10.0, "scene_x_size", "nan"),
                                       (3, 10.0, np.inf, "scene_y_size", "inf")]],
    (None, lambda s: s.set_emitter(1, np.array([0, 0, 1], F32), 0),
     (ValueError, "set_emitter: unknown emitter type 1; the known type is 0 (directional)")),
    (None, lambda s: s.set_repetitive(-1, 10.0, 10.0),
     (ValueError, "set_repetitive: the repetition count must be at least 0 (0 turns the tile off), got -1")),
    # Arguments of the wrong type.
    (None, lambda s: s.set_thermal_mode(True, (500.0,)), (TypeError, None)),
    (None, lambda s: s.set_thermal_mode(True, [1.0, None]), (RuntimeError, None)),
    (None, lambda s: s.add_instance(0, 0.0, scale="big"), (TypeError, None)),
    (None, lambda s: setattr(s, "some_attribute", 1), (AttributeError, None)),
]


def expect(outcome, call):
    """Calls and checks the outcome; True where the call was refused."""
    if outcome == ACCEPTED:
        call()
        return False
    exception, message = outcome
    with pytest.raises(exception) as error:
        call()
    if message is not None:
        assert str(error.value) == message
    return True


def backend_cases(table):
    """One test parameter per row and backend, with that backend's outcome."""
    cases = []
    for row, (*arguments, outcome) in enumerate(table):
        outcomes = outcome if isinstance(outcome, dict) else dict.fromkeys(SCENE_BACKENDS, outcome)
        for backend, expected in outcomes.items():
            cases.append(backend_param(backend, *arguments, expected, id=f"{backend}-{row}"))
    return cases


def scene_state(s):
    return (s.num_instances(), s.n_primitives(), s.is_built(), s.total_triangles(), s.sensor_config()["type"],
            s.repetitive_config())


@pytest.mark.parametrize("new_manager, setup, call, outcome", backend_cases(BAD_INPUT), indirect=["new_manager"])
def test_bad_input_is_refused_with_its_message_and_changes_nothing(manager, setup, call, outcome):
    if setup is not None:
        setup(manager)
    before = scene_state(manager)
    if expect(outcome, lambda: call(manager)):
        assert scene_state(manager) == before


KNOWN_TYPES = "the known types are 0 (Lambertian), 1 (RPV) and 13 (two-sided, reflecting and transmitting)"
REFUSED_MATERIALS = [
    *[((material_type, 0), ValueError, f"unknown material type {material_type}; {KNOWN_TYPES}")
      for material_type in (99, 2, 7, 12, -1)],
    *[((13, 0, weights), ValueError, message) for weights, message in [
        ([-0.1, 0.5], "the reflection weight (scalar_params[0]) of a type 13 material must be finite and not "
                      "negative, got -0.1"),
        ([0.5, float("nan")], "the transmission weight (scalar_params[1]) of a type 13 material must be finite and "
                              "not negative, got nan"),
        ([float("inf"), 0.5], "the reflection weight (scalar_params[0]) of a type 13 material must be finite and "
                              "not negative, got inf"),
        ([0.8], "a type 13 material takes both weights (reflection, transmission) or none, got the one value 0.8"),
    ]],
    ((0, 0, [0.1, "x"]), RuntimeError, None),
    ((0, 5, [0.1, "x"]), RuntimeError, None),
]


@pytest.mark.parametrize("arguments, exception, message", REFUSED_MATERIALS)
def test_a_refused_material_takes_no_id(manager, arguments, exception, message):
    with pytest.raises(exception) as error:
        manager.add_material(*arguments)
    if message is not None:
        assert str(error.value) == "add_material: " + message
    assert manager.add_material(0, 0) == 0


def test_materials_with_usable_or_no_weights_are_taken(manager):
    # Weights are read for type 13 only; the other types keep their scalars as given.
    taken = [(13, []), (13, [0.0, 0.0]), (13, [1.0, 0.0]), (0, [-1.0]), (1, [])]
    assert [manager.add_material(material_type, 0, scalars) for material_type, scalars in taken] == [0, 1, 2, 3, 4]


def test_every_parameter_takes_its_keyword(manager):
    manager.set_num_bands(num_bands=1)
    manager.upload_spectral_params(parameters=np.array([0.5, 1.0], F32))
    manager.set_emitter(type=0, direction=np.array([0, 0, 1], F32), spectral_offset=1)
    manager.update_emitter_direction(direction=np.array([0, 1, 1], F32))
    manager.set_measurement_plane(height=0.5)
    manager.set_populate_primitive_soa(enabled=False)


def test_list_items_that_change_their_list_convert_only_what_the_list_still_holds(manager):
    # An item's __float__ empties the list: the items after it, kept alive here so that a read
    # of the storage the list gave up would find them, are never converted.
    converted = []

    class Item:
        def __init__(self, value, items=None):
            self.value, self.items = value, items

        def __float__(self):
            if self.items is not None:
                self.items.clear()
            converted.append(self.value)
            return self.value

    later = [Item(3.0), Item(4.0)]
    for call in (lambda items: manager.add_material(0, 0, items),
                 lambda items: manager.set_thermal_mode(True, items)):
        converted.clear()
        items = [Item(1.0)]
        items += [Item(2.0, items), *later]
        call(items)
        assert converted == [1.0, 2.0]


def test_a_new_manager_is_empty(manager):
    assert (manager.is_built(), manager.has_meshes(), manager.has_gpu_meshes()) == (False, False, False)
    assert (manager.num_instances(), manager.total_triangles(), manager.n_primitives()) == (0, 0, 0)
    assert manager.instance_triangle_counts() == [] and manager.get_instance_primitive_offsets() == [0]
    assert manager.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert manager.repetitive_config() == (0, 0.0, 0.0)
    temperatures = manager.get_primitive_temperatures()
    assert temperatures.dtype == F32 and temperatures.shape == (0,)
    geometry = manager.primitive_geometry()
    assert list(geometry) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert [a.shape for a in geometry.values()] == [(0, 3, 3), (0, 3), (0,), (0,), (0,), (0,)]
    config = manager.sensor_config()
    assert list(config) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                            "camera_to_world"]
    assert config["camera_to_world"].tolist() == [0.0] * 16
    # The primitive tables are always kept.
    assert manager.is_populate_primitive_soa() is True
    manager.set_num_bands(3)
    manager.set_populate_primitive_soa(False)
    assert manager.is_populate_primitive_soa() is True


def test_settings_read_back(manager):
    manager.set_sensor(1, 640, 480, 2.0, 3.0, np.arange(12, dtype=F32), fov=90.0, projection_type=2,
                       terrain_following=True)
    config = manager.sensor_config()
    assert (config["type"], config["width"], config["height"], config["projection_type"]) == (1, 640, 480, 2)
    assert (config["ortho_width"], config["ortho_height"]) == (2.0, 3.0)
    assert config["fov"] == float(F32(F32(90.0) * F32(3.1415927)) / F32(180.0))
    np.testing.assert_array_equal(config["camera_to_world"], np.r_[np.arange(12), np.zeros(4)])
    # Sixteen floats or more: the first sixteen, a whole 4 x 4 matrix; the default field of view.
    manager.set_sensor(1, 64, 48, 0.0, 0.0, np.arange(20, dtype=F32))
    config = manager.sensor_config()
    assert (config["type"], config["width"], config["height"]) == (1, 64, 48)
    assert config["fov"] == 1.0471975803375244
    assert config["camera_to_world"].tolist() == list(range(16))
    manager.set_sensor(4, 8, 8, 2.0, 3.0, np.arange(12, dtype=F32)[::-1], fov=90.0, projection_type=2)
    config = manager.sensor_config()
    assert config["fov"] == 1.5707963705062866
    assert config["camera_to_world"].tolist() == list(range(11, -1, -1)) + [0.0] * 4
    assert (config["ortho_width"], config["ortho_height"], config["projection_type"]) == (2.0, 3.0, 2)
    for count, x_size, y_size in [(3, 10.5, 20.25), (3, 10.0, 20.0), (0, 0.0, 0.0), (2, 3.0, 4.0)]:
        manager.set_repetitive(count, x_size, y_size)  # no tile needs no size
        assert manager.repetitive_config() == (count, x_size, y_size)


def test_a_nan_vertex_normal_gives_a_nan_shading_normal(manager):
    # Never a plausible direction made up from bad input: every backend reports NaN.
    normals = np.array([[0, 0, 1], [0, 0, 1], [np.nan, 0, 1]], F32)
    manager.add_mesh(QUAD_VERTICES[:3], normals, QUAD_TRIANGLES[:1])
    manager.add_instance_xform(0, xform())
    manager.build()
    hit = trace(manager, [0.75, 0.25, 1], [0, 0, -1])
    assert hit["hit"].tolist() == [True] and hit["geometric_normal"].tolist() == [[0, 0, 1]]
    assert np.isnan(hit["normal"]).all()


def test_transforms_and_instance_ids(manager):
    mesh = manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES)
    assert manager.add_instance(mesh, 0, 0, 0) == 0
    assert manager.add_instance(mesh, 2, 3, 4, 0.5) == 1
    row_major = xform(rotation_x(90), (1, 2, 3))
    strided = np.repeat(row_major, 2)[::2]  # a non-contiguous view, read in index order
    assert manager.add_instance_xform(mesh, strided) == 2
    assert manager.add_instances_xform(mesh, np.zeros((0, 12), F32)) == 3
    assert manager.add_instances_xform(7, np.zeros((0, 12), F32)) == 3  # no instance, no test
    batch = np.stack([xform(translation=(0, 0, z)) for z in (5, 6)]).astype(np.float64)
    assert manager.add_instances_xform(mesh, batch) == 3
    assert manager.num_instances() == 5
    assert manager.instance_triangle_counts() == [T] * 5

    world = manager.primitive_geometry()["vertices"].reshape(5, T, 3, 3)
    corners = QUAD_VERTICES[QUAD_TRIANGLES]  # (T, 3, 3) mesh-space corners
    expected = [
        corners,
        corners * 0.5 + [2, 3, 4],
        corners @ rotation_x(90).T + [1, 2, 3],
        corners + [0, 0, 5],
        corners + [0, 0, 6],
    ]
    for instance, want in enumerate(expected):
        np.testing.assert_allclose(world[instance], want, atol=1e-6)
    np.testing.assert_array_equal(manager.primitive_geometry()["instance_ids"], np.repeat(np.arange(5), T))


def test_offsets_areas_normals_and_material_ids(manager):
    quad = manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES, 3)
    unplaced = manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES[:1], 9)
    sliver = manager.add_mesh(np.array([[0, 0, 0], [1, 1, 1], [1, 1, 1]], F32), NO_NORMALS,
                              np.array([[0, 1, 2]], np.int32), 5)
    manager.add_instance(quad, 0, 0, 0, 0.5)
    manager.add_instance_xform(quad, xform(np.diag([2, 1, 3]) @ rotation_x(90)))  # area x 6
    manager.add_instance(sliver, 0, 0, 0)
    assert unplaced == 1
    assert manager.total_triangles() == T + 1 + 1
    assert manager.n_primitives() == 2 * T + 1
    assert manager.get_instance_primitive_offsets() == [0, T, 2 * T, 2 * T + 1]

    np.testing.assert_allclose(manager.get_primitive_areas(), [0.125, 0.125, 3.0, 3.0, 0.0], rtol=1e-6)
    # Rotating +z by 90 degrees about x gives -y; scaling x and z keeps it along -y.
    np.testing.assert_allclose(manager.get_primitive_normals(),
                               [[0, 0, 1], [0, 0, 1], [0, -1, 0], [0, -1, 0], [0, 0, 1]], atol=1e-6)
    np.testing.assert_array_equal(manager.get_primitive_mat_ids(), [3, 3, 3, 3, 5])
    geometry = manager.primitive_geometry()
    assert list(geometry) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert geometry["vertices"].shape == (5, 3, 3)
    np.testing.assert_array_equal(geometry["primitive_ids"], [0, 1, 0, 1, 0])
    np.testing.assert_array_equal(geometry["normals"], manager.get_primitive_normals())


def test_counts_and_primitive_tables_follow_the_instances(manager):
    manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_TRIANGLES, 4)
    assert manager.has_meshes() and manager.n_primitives() == 0 and manager.get_primitive_areas().shape == (0,)
    manager.add_instance(0, 0.0, 0.0, 0.0)
    stretched = xform(np.diag([2, 1, 1]), (0, 0, 5))
    # Vulkan reads any 12 floats in row-major order, a (3, 4) matrix too; the CPU takes 12 in a row.
    manager.add_instance_xform(0, stretched.reshape(3, 4) if backend_of(manager) == "vulkan" else stretched)
    assert manager.add_instances_xform(0, np.zeros((0, 12), F32)) == 2
    assert manager.add_instances_xform(0, xform(translation=(1, 2, 3)).reshape(1, 12)) == 2
    assert (manager.total_triangles(), manager.n_primitives()) == (2, 6)
    assert manager.instance_triangle_counts() == [2, 2, 2]
    assert manager.get_instance_primitive_offsets() == [0, 2, 4, 6]
    geometry = manager.primitive_geometry()
    assert geometry["instance_ids"].tolist() == [0, 0, 1, 1, 2, 2]
    assert geometry["primitive_ids"].tolist() == [0, 1, 0, 1, 0, 1]
    assert geometry["material_ids"].tolist() == [4] * 6
    np.testing.assert_array_equal(geometry["areas"], [0.5, 0.5, 1.0, 1.0, 0.5, 0.5])
    np.testing.assert_array_equal(manager.get_primitive_areas(), geometry["areas"])
    np.testing.assert_array_equal(manager.get_primitive_mat_ids(), geometry["material_ids"])
    np.testing.assert_array_equal(manager.get_primitive_normals(), np.tile([0, 0, 1], (6, 1)))
    # Instance 2's triangle 0 in world space: the quad's (0,0,0), (1,0,0), (1,1,0) moved by (1, 2, 3).
    np.testing.assert_array_equal(geometry["vertices"][4], [[1, 2, 3], [2, 2, 3], [2, 3, 3]])
    np.testing.assert_array_equal(geometry["vertices"][2], [[0, 0, 5], [2, 0, 5], [2, 1, 5]])
    # A degenerate triangle has no direction: (0, 0, 1) and no area.
    manager.add_mesh(np.zeros((3, 3), F32), NO_NORMALS, np.array([[0, 1, 2]], np.int32))
    manager.add_instance(1, 0.0, 0.0, 0.0)
    assert manager.get_primitive_normals()[6].tolist() == [0, 0, 1] and manager.get_primitive_areas()[6] == 0
    # Per-primitive arrays are checked when set, not when instances come later.
    manager.set_primitive_emissivities(np.full(7, 0.9, F32))
    manager.set_primitive_temperatures(np.arange(7, dtype=F32))
    manager.add_instance(0, 0.0, 0.0, 0.0)
    assert manager.get_primitive_emissivities().tolist() == pytest.approx([0.9] * 7)
    assert manager.get_primitive_temperatures().tolist() == list(range(7))
    manager.clear_primitive_temperatures()
    assert manager.get_primitive_temperatures().shape == (0,)


def test_per_primitive_arrays_follow_the_primitive_count(manager):
    assert manager.get_primitive_emissivities().shape == (0,)
    placed(manager)
    manager.set_primitive_temperatures(np.full(T, 300, F32))
    manager.set_primitive_emissivities([0.9, 0.95])
    manager.set_primitive_sif_spectra(np.ones((3, T), F32), 3)
    np.testing.assert_array_equal(manager.get_primitive_temperatures(), [300, 300])
    np.testing.assert_array_equal(manager.get_primitive_emissivities(), F32([0.9, 0.95]))
    manager.add_instance(0, 0.0, 0.0, 0.0)
    with pytest.raises(ValueError):
        manager.set_primitive_temperatures(np.full(T, 300, F32))
    manager.clear_primitive_temperatures()
    assert manager.get_primitive_temperatures().shape == (0,)


# Values no surface can emit with, refused where they are set with the first bad index and its
# value (the OptiX manager's table is tests/cpp/test_optix_primitives.cpp): (setter, bad, good,
# message). SIF spectra are set with 2 bands.
TEMPERATURE_RULE = "; primitive temperatures must be finite and at least 0 K"
EMISSIVITY_RULE = "; primitive emissivities must lie in [0, 1]"
SIF_RULE = "; primitive SIF spectra must be finite"
BAD_VALUES = [
    ("set_primitive_temperatures", [300, np.nan], [290, 310], "temperatures[1] is nan" + TEMPERATURE_RULE),
    ("set_primitive_temperatures", [-5, 300], [290, 310], "temperatures[0] is -5" + TEMPERATURE_RULE),
    ("set_primitive_temperatures", [np.inf, 300], [290, 310], "temperatures[0] is inf" + TEMPERATURE_RULE),
    ("set_primitive_emissivities", [0.9, -1], [0, 1], "emissivities[1] is -1" + EMISSIVITY_RULE),
    ("set_primitive_emissivities", [2, 0.9], [0, 1], "emissivities[0] is 2" + EMISSIVITY_RULE),
    ("set_primitive_emissivities", [np.nan, 0.9], [0, 1], "emissivities[0] is nan" + EMISSIVITY_RULE),
    ("set_primitive_sif_spectra", [1, 1, np.nan, 1], [0.5, 1, 1.5, 2], "spectra[2] is nan" + SIF_RULE),
    ("set_primitive_sif_spectra", [1, -np.inf, 1, 1], [0.5, 1, 1.5, 2], "spectra[1] is -inf" + SIF_RULE),
]
GETTERS = {"set_primitive_temperatures": "get_primitive_temperatures",
           "set_primitive_emissivities": "get_primitive_emissivities"}


@pytest.mark.parametrize("setter, bad, good, message", BAD_VALUES,
                         ids=[f"{setter[14:]}-{message.split(';')[0]}" for setter, _, _, message in BAD_VALUES])
def test_values_no_surface_can_emit_with_are_refused_where_set(manager, setter, bad, good, message):
    placed(manager)
    extra = (2,) if setter == "set_primitive_sif_spectra" else ()
    set_values = getattr(manager, setter)
    set_values(np.array(good, F32), *extra)
    with pytest.raises(ValueError) as error:
        set_values(np.array(bad, F32), *extra)
    assert str(error.value) == message
    if setter in GETTERS:  # the scene keeps what it had, and takes good values again
        read = getattr(manager, GETTERS[setter])
        np.testing.assert_array_equal(read(), F32(good))
        set_values(np.array(good[::-1], F32), *extra)
        np.testing.assert_array_equal(read(), F32(good[::-1]))
    else:
        set_values(np.array(good[::-1], F32), *extra)


def test_counts_beyond_int32_are_refused(manager):
    built(manager)
    # 2^16 triangles placed 2^15 times: 2^31 primitives, more than int32 holds.
    big = manager.add_mesh(QUAD_VERTICES, NO_NORMALS, np.tile(QUAD_TRIANGLES[:1], (1 << 16, 1)))
    manager.add_instances_xform(big, np.tile(xform(), (1 << 15, 1)))
    assert manager.total_triangles() == T + (1 << 16) and manager.instance_triangle_counts()[-1] == 1 << 16
    too_many = each((OverflowError, "n_primitives() is 2147483650, beyond the int32 range (at most 2147483647)"),
                    (OverflowError, "Vulkan primitive count exceeds int range"))
    steps = [(query, too_many) for query in (
        manager.n_primitives, manager.get_instance_primitive_offsets, manager.get_primitive_mat_ids,
        manager.get_primitive_areas, manager.get_primitive_normals, manager.primitive_geometry)]
    # The CPU compares a table's length with the count; Vulkan refuses the count itself.
    steps += [(lambda: manager.set_primitive_temperatures(np.ones(3, F32)),
               each((ValueError, "Embree primitive temperature count must equal n_primitives()"), too_many["vulkan"])),
              (lambda: manager.set_primitive_sif_spectra(np.ones(3, F32), 1),
               each((ValueError, "Embree primitive SIF spectrum size must equal bands * n_primitives()"),
                    too_many["vulkan"]))]
    # The CPU refuses to build such a scene; Vulkan builds it and refuses to trace it.
    steps += [(manager.build, each((OverflowError, None), ACCEPTED)),
              (lambda: trace(manager, [[0, 0, 1]], [[0, 0, -1]]),
               each((RuntimeError, "Embree: build the scene before tracing rays"), too_many["vulkan"])),
              (manager.refit_ias, each((RuntimeError, "refit_ias: scene not built. Call build() first."), ACCEPTED))]
    backend = backend_of(manager)
    for call, outcome in steps:
        expect(outcome[backend], call)
    assert manager.is_built() == (backend == "vulkan")


# ---------------------------------------------------------------------------------------------
# Readers while another thread builds

# Every bound reader of what a build may change.
READERS = ["is_built", "has_meshes", "num_instances", "n_primitives", "total_triangles", "instance_triangle_counts",
           "get_instance_primitive_offsets", "aabb", "max_height", "min_height", "get_primitive_mat_ids",
           "get_primitive_areas", "get_primitive_normals", "primitive_geometry", "get_primitive_emissivities",
           "get_primitive_temperatures", "sensor_config", "repetitive_config"]


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return np.array_equal(np.asarray(a), np.asarray(b))


def test_readers_on_another_thread_than_a_build_read_the_built_scene_or_raise(manager):
    """build() releases the interpreter lock: a reader meanwhile either raises the guard's error or
    reads the scene as built, never a table being remade."""
    n = 64
    x, y = np.meshgrid(np.arange(n + 1, dtype=F32), np.arange(n + 1, dtype=F32))
    vertices = np.stack([x.ravel(), y.ravel(), np.zeros(x.size, F32)], axis=1)
    corner = (np.arange(n)[:, None] * (n + 1) + np.arange(n)[None, :]).ravel()
    triangles = np.concatenate([np.stack([corner, corner + 1, corner + n + 2], axis=1),
                                np.stack([corner, corner + n + 2, corner + n + 1], axis=1)]).astype(np.int32)
    mesh = manager.add_mesh(vertices, NO_NORMALS, triangles)
    manager.add_instances_xform(mesh, np.tile(xform(), (40, 1)))
    manager.build()
    expected = {name: getattr(manager, name)() for name in READERS}
    builds, outcomes = 20, []

    def build_again():
        for _ in range(builds):
            manager.build()

    builder = threading.Thread(target=build_again)
    builder.start()
    while builder.is_alive():
        for name in READERS:
            try:
                value = getattr(manager, name)()
            except RuntimeError as error:
                assert str(error) == name + ": the scene is being changed on another thread"
                outcomes.append("refused")
            else:
                assert same(value, expected[name]), name
                outcomes.append("read")
    builder.join()
    assert all(same(getattr(manager, name)(), expected[name]) for name in READERS)
