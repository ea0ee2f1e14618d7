"""The periodic tile's count is a cap, not a loop: light from a measurement plane far above the scene
reaches it whatever the count, and a level ray that meets nothing ends as soon as its track over the
tile retraces itself, so a huge count costs no time and changes no image."""
import math

import numpy as np
import pytest

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.array([[0, 0, 1]] * 4, F32)
HUGE_COUNT = 2**31 - 1


def quad(x0, x1, y0, y1, z):
    return np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)


def is_vulkan(dorv, scene):
    return isinstance(scene, dorv.VulkanSceneManager)


def place(dorv, scene, vertices, material):
    mesh = scene.add_mesh(vertices, UP, QUAD, material)
    scene.add_instance(mesh, 0.0, 0.0, 0.0)


# ---------------------------------------------------------------------------------------------
# A flat soil filling a 10 x 8 tile under a sun 30 degrees off zenith, or under an isotropic sky:
# every photon meets the soil, so the downwelling light is the incident light, wherever the
# measurement plane lies and however few crossings the count allows.

TILE_X, TILE_Y = 10.0, 8.0
SOIL_R = 0.2
SUN_E = 1000.0  # on a plane facing the sun
SKY_L = 30.0
SUN = np.array([math.sin(math.radians(30)) * math.cos(0.4), math.sin(math.radians(30)) * math.sin(0.4),
                math.cos(math.radians(30))], F32)
INCIDENT = {"sun": SUN_E * float(SUN[2]) * TILE_X * TILE_Y, "sky": math.pi * SKY_L * TILE_X * TILE_Y}


def soil_under_a_high_plane(dorv, scene, height, count):
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([SOIL_R, SUN_E, SKY_L], F32))
    place(dorv, scene, quad(0, TILE_X, 0, TILE_Y, 0.0), scene.add_material(0, 0))
    scene.set_emitter(0, SUN, 1)
    scene.set_sky(2)
    scene.set_repetitive(count, TILE_X, TILE_Y)
    scene.set_measurement_plane(height)
    scene.build()
    return scene


def downwelling_and_absorbed(dorv, scene, prob_sun, n):
    if is_vulkan(dorv, scene):
        flux = scene.simulate_flux(2, 2, n, 1, prob_sun=prob_sun)
        forward = scene.simulate_forward_radiation(2, 2, [-1.0, 1.0], n, 1, prob_sun=prob_sun)
    else:
        flux = dorv.simulate_flux_cpu(scene, 2, 2, n, 1, prob_sun=prob_sun)
        forward = dorv.simulate_forward_cpu(scene, 2, 2, layer_heights=[-1.0, 1.0], num_photons=n, num_bands=1,
                                            prob_sun=prob_sun)
    grid = forward["grid"] if "grid" in forward else forward["absorbed"]
    return float(flux["downwelling"].sum()), float(grid.sum())


# Grazing sky photons included: each reaches the soil inside the tile on its first trace.
@pytest.mark.parametrize("source, prob_sun", [("sun", 1.0), ("sky", 0.0)])
@pytest.mark.parametrize("height, count", [(100.0, 4), (30.0, 1), (1e5, 1), (0.0, 1)])
def test_light_from_a_plane_high_above_the_scene_all_reaches_it(dorv, manager, height, count, source, prob_sun):
    scene = soil_under_a_high_plane(dorv, manager, height, count)
    down, absorbed = downwelling_and_absorbed(dorv, scene, prob_sun, 20000)
    incident = INCIDENT[source]
    np.testing.assert_allclose(down / incident, 1.0, rtol=1e-5)
    np.testing.assert_allclose(absorbed / incident, 1.0 - SOIL_R, rtol=1e-5)


# A 1 x 1 tile of soil under a speck at z = 2, the sun 60 degrees off zenith along x: from where it
# reaches the top, each photon travels d = 2 tan(60 deg) across before it meets the soil, ceil(d - u)
# crossings from u across the tile, so a count c lets the fraction c + 1 - d (at most 1) arrive. A
# photon whose line enters the tile through a wall above the scene starts on that wall: started beside
# the tile, a miss would spend crossings above the scene getting back to where its line entered.
@pytest.mark.parametrize("count", [3, 4])
def test_photons_reaching_the_top_near_a_wall_spend_no_crossings_above_the_scene(dorv, manager, count):
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([SOIL_R, SUN_E, SKY_L], F32))
    soil = manager.add_material(0, 0)
    place(dorv, manager, quad(0, 1, 0, 1, 0.0), soil)
    place(dorv, manager, quad(0.5, 0.5005, 0.5, 0.5005, 2.0), soil)
    zenith = math.radians(60)
    sun = np.array([math.sin(zenith), 0.0, math.cos(zenith)], F32)
    manager.set_emitter(0, sun, 1)
    manager.set_repetitive(count, 1.0, 1.0)
    manager.build()
    n = 40000
    if is_vulkan(dorv, manager):
        down = manager.simulate_flux(2, 2, n, 1)["downwelling"].sum()
    else:
        down = dorv.simulate_flux_cpu(manager, 2, 2, n, 1)["downwelling"].sum()
    arriving = min(count + 1 - 2 * math.tan(zenith), 1.0)
    np.testing.assert_allclose(down / (SUN_E * float(sun[2])), arriving, atol=0.01 if arriving < 1 else 1e-3)


@pytest.mark.parametrize("height", [math.nan, math.inf, -math.inf, 1e39])
def test_a_measurement_plane_that_is_not_a_finite_height_is_refused(manager, height):
    with pytest.raises(ValueError, match="measurement plane height must be finite"):
        manager.set_measurement_plane(height)
    manager.set_measurement_plane(-3.0)  # below the scene: a height like any other


# ---------------------------------------------------------------------------------------------
# Level rays. A 2 x 2 tile with a ground at z = 0 and a speck at z = 2 in one corner: rays level at
# heights between them meet nothing, however often they cross the walls, and escape into the sky.

LEVEL_TILE = 2.0


def level_scene(dorv, scene, count, heading_deg):
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.3, 500.0, SKY_L], F32))
    soil = scene.add_material(0, 0)
    place(dorv, scene, quad(0, LEVEL_TILE, 0, LEVEL_TILE, 0.0), soil)
    place(dorv, scene, quad(1.9, 2.0, 1.9, 2.0, 2.0), soil)
    scene.set_emitter(0, SUN, 1)
    scene.set_sky(2)
    scene.set_repetitive(count, LEVEL_TILE, LEVEL_TILE)
    # An orthographic camera at (0.5, 1, 1) looking level along the heading: its 4 x 4 pixels
    # span heights 0.5 to 1.5.
    h = math.radians(heading_deg)
    forward = np.array([math.cos(h), math.sin(h), 0.0])
    cam_y = np.array([0.0, 0.0, 1.0])
    cam_z = -forward
    cam_x = np.cross(cam_y, cam_z)
    matrix = np.eye(4)
    matrix[:3, :3] = np.stack([cam_x, cam_y, cam_z], axis=1)
    matrix[:3, 3] = [0.5, 1.0, 1.0]
    scene.set_sensor(0, 4, 4, 1.0, 1.0, matrix.astype(F32).ravel())
    scene.build()
    return scene


def render(dorv, scene):
    if is_vulkan(dorv, scene):
        return scene.simulate_backward(2, 3)
    return dorv.simulate_cpu(scene, spp=2, max_depth=3)


# Along a wall pair the track is one chord; at 30 degrees it is a line over the whole torus.
@pytest.mark.parametrize("heading_deg", [0.0, 180.0, 90.0, 30.0])
def test_a_level_camera_ray_that_meets_nothing_sees_the_sky_whatever_the_count(dorv, new_manager, heading_deg):
    images = [render(dorv, level_scene(dorv, new_manager(), count, heading_deg)) for count in (3, HUGE_COUNT)]
    for image in images:
        assert image.shape == (4, 4, 1)
        np.testing.assert_allclose(image, SKY_L, rtol=1e-6)
    np.testing.assert_array_equal(images[0], images[1])
