"""The camera conventions of docs/conventions.md on every manager Python can build: the camera
looks along its local -z, row 0 is its -y edge and column 0 its -x edge, a perspective fov is the
vertical angle, a pushbroom is equal-angle across track over fov and orthographic along track over
ortho_h and ignores ortho_w, the fisheye circle is inscribed in the image; and at max_depth 1 a
camera sees the sky it looks at but no sky light on the surfaces. Each image is read against the
ground point that the documented mapping gives each pixel's centre. The OptiX manager meets the
same checks on the stand-in (tests/cpp/test_optix_run_safety.cpp)."""
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

F32 = np.float32

HEIGHT = 10.0  # the camera's, looking straight down from (0, 0, HEIGHT)
FAR = 1000.0
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], F32)


def marked(x, y, a, b):
    """The ground's reflectance at (x, y): binary weights, so that each sum tells which of
    x > 0, |x| < a, y > 0 and |y| < b hold."""
    return 0.02 + 0.06 * (x > 0) + 0.12 * (abs(x) < a) + 0.24 * (y > 0) + 0.48 * (abs(y) < b)


def edges(bound):
    return sorted({-FAR, FAR, 0.0, *([-bound, bound] if bound < FAR else [])})


def ground_scene(new_manager, a, b, sensor):
    """Flat ground at z = 0 split at x = 0, +-a and y = 0, +-b, each piece of reflectance
    marked(...), under a sun of 1 at the zenith."""
    scene = new_manager()
    scene.set_num_bands(1)
    pieces = []
    xs, ys = edges(a), edges(b)
    for x0, x1 in zip(xs, xs[1:]):
        for y0, y1 in zip(ys, ys[1:]):
            pieces.append(((x0, x1, y0, y1), marked((x0 + x1) / 2, (y0 + y1) / 2, a, b)))
    scene.upload_spectral_params(np.array([r for _, r in pieces] + [1.0], F32))
    up = np.array([[0, 0, 1]] * 4, F32)
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    for k, ((x0, x1, y0, y1), _) in enumerate(pieces):
        material = scene.add_material(0, k)
        mesh = scene.add_mesh(np.array([[x0, y0, 0], [x1, y0, 0], [x1, y1, 0], [x0, y1, 0]], F32), up, quad, material)
        scene.add_instance_xform(mesh, IDENTITY)
    scene.set_emitter(0, np.array([0, 0, 1], F32), len(pieces))
    scene.set_sensor(*sensor)
    scene.build()
    return scene


def renderer(dorv):
    """render(scene, max_depth): a one-sample image of the scene's single band."""
    def render(scene, max_depth=1):
        if isinstance(scene, dorv.EmbreeSceneManager):
            return dorv.simulate_cpu(scene, spp=1, max_depth=max_depth)[:, :, 0]
        return scene.simulate_backward(1, max_depth)[:, :, 0]
    return render


LOOK_DOWN = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, HEIGHT, 0, 0, 0, 1], F32)


def centres(count):
    return (np.arange(count) + 0.5) / count - 0.5


# The fisheye lenses' off-axis angle at image radius r for half field h, from r(theta) as documented.
THETA = {
    0: lambda r, h: 2 * np.arcsin(np.minimum(1, 2 * r * np.sin(h / 2))),
    1: lambda r, h: 2 * r * h,
    2: lambda r, h: np.arcsin(np.minimum(1, 2 * r * np.sin(h))),
    3: lambda r, h: 2 * np.arctan(2 * r * np.tan(h / 2)),
}


def expected_ground(kind, width, height, ortho_w, ortho_h, fov, projection):
    """Where each pixel's centre meets the ground, by the documented mapping: (x, y), (height,
    width) each."""
    u, v = np.meshgrid(centres(width), centres(height))
    f = math.radians(fov)
    if kind == 0:
        return u * ortho_w, v * ortho_h
    if kind == 1:
        t = math.tan(f / 2)
        return HEIGHT * 2 * u * t * width / height, HEIGHT * 2 * v * t
    if kind == 3:
        return HEIGHT * np.tan(u * f), v * ortho_h
    theta, phi = THETA[projection](np.hypot(u, v), f / 2), np.arctan2(v, u)
    return HEIGHT * np.tan(theta) * np.cos(phi), HEIGHT * np.tan(theta) * np.sin(phi)


# (type, width, height, ortho_w, ortho_h, fov, projection_type), and the band half-widths a, b
# along x and y, each on pixel boundaries: any other mapping puts some pixel on another piece.
CASES = {
    "orthographic": ((0, 4, 6, 8.0, 12.0, 60.0, 0), 2.0, 4.0),
    # fov 90 down the 4 rows: y = +-5 and +-10 at their edges; across the 8 columns twice that.
    "perspective": ((1, 8, 4, 1.0, 1.0, 90.0, 0), 15.0, 5.0),
    # Columns at equal angles of 22.5 degrees, rows 1 m apart; ortho_w plays no part.
    "pushbroom": ((3, 4, 6, 1.0, 6.0, 90.0, 0), HEIGHT * math.tan(math.radians(22.5)), 1.0),
    "pushbroom, another ortho_w": ((3, 4, 6, 50.0, 6.0, 90.0, 0), HEIGHT * math.tan(math.radians(22.5)), 1.0),
    **{f"fisheye {p}": ((4, 8, 8, 1.0, 1.0, 120.0, p), FAR, FAR) for p in range(4)},
}


@pytest.mark.parametrize("sensor, a, b", CASES.values(), ids=CASES.keys())
def test_each_pixel_sees_the_ground_the_documented_mapping_gives_it(dorv, new_manager, sensor, a, b):
    check_mapping(renderer(dorv), new_manager, sensor, a, b)


def check_mapping(render, new_manager, sensor, a, b):
    kind, width, height, ortho_w, ortho_h, fov, projection = sensor
    image = render(ground_scene(new_manager, a, b, (kind, width, height, ortho_w, ortho_h, LOOK_DOWN, fov,
                                                    projection)))
    x, y = expected_ground(*sensor)
    expected = np.vectorize(marked)(x, y, a, b) / math.pi
    if kind == 4:
        # Pixels whole within the inscribed circle read the ground; those whole outside it, nothing.
        u, v = np.abs(centres(width))[None, :], np.abs(centres(height))[:, None]
        inside = np.hypot(u + 0.5 / width, v + 0.5 / height) <= 0.5
        outside = np.hypot(u - 0.5 / width, v - 0.5 / height) > 0.5
        assert inside.sum() == 32 and outside.sum() == 4 and not image[outside].any()
        image, expected = image[inside], expected[inside]
    np.testing.assert_allclose(image, expected, rtol=1e-5)


def test_at_max_depth_1_a_camera_sees_the_sky_but_not_its_light_on_surfaces(dorv, new_manager):
    check_sky_at_depth_1(renderer(dorv), new_manager)


def check_sky_at_depth_1(render, new_manager):
    # A soil of reflectance 0.4 under a sky of radiance 2 and a sun of 0: looking up, every pixel
    # reads the sky at any depth; looking down, the soil reflects the sky only from max_depth 2 on,
    # and then exactly 0.4 * 2 (each scattered ray escapes to the sky, weighted by the reflectance).
    scene = new_manager()
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.4, 2.0, 0.0], F32))
    scene.add_material(0, 0)
    far = np.array([[-FAR, -FAR, 0], [FAR, -FAR, 0], [FAR, FAR, 0], [-FAR, FAR, 0]], F32)
    scene.add_instance_xform(scene.add_mesh(far, np.array([[0, 0, 1]] * 4, F32), np.array([[0, 1, 2], [0, 2, 3]],
                                                                                          np.int32), 0), IDENTITY)
    scene.set_emitter(0, np.array([0, 0, 1], F32), 2)
    scene.set_sky(1)
    look_up = np.array([1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, HEIGHT, 0, 0, 0, 1], F32)
    seen = {}
    for name, matrix in (("up", look_up), ("down", LOOK_DOWN)):
        scene.set_sensor(1, 4, 4, 1.0, 1.0, matrix, 60.0)
        scene.build()
        seen[name] = [render(scene, depth) for depth in (1, 2)]
    np.testing.assert_array_equal(seen["up"][0], np.full((4, 4), 2.0, F32))
    np.testing.assert_array_equal(seen["up"][1], seen["up"][0])
    np.testing.assert_array_equal(seen["down"][0], 0.0)
    np.testing.assert_allclose(seen["down"][1], 0.4 * 2.0, rtol=1e-6)


def test_every_integer_fov_is_stored_as_the_nearest_float_radian(manager):
    """fov is given in degrees and kept in radians as a float: the float nearest fov * pi / 180,
    worked out here in double and rounded, on every backend alike (the OptiX manager in
    tests/cpp/test_optix_bindings.cpp), so that one angle makes one camera everywhere."""
    fovs = np.arange(1, 360)
    nearest = np.deg2rad(fovs.astype(np.float64)).astype(F32)
    # Each is the nearest float, checked in exact fractions against pi to 40 digits (a double
    # product could round to the wrong side of a float midpoint): no neighbour lies closer.
    pi = Fraction(Decimal("3.141592653589793238462643383279502884197"))
    for fov, value in zip(fovs, nearest):
        exact = Fraction(int(fov)) * pi / 180
        error = abs(Fraction(float(value)) - exact)
        for neighbour in (np.nextafter(value, F32(0)), np.nextafter(value, F32(7))):
            assert error < abs(Fraction(float(neighbour)) - exact), fov
    stored = []
    for fov in fovs:
        # A stereographic fisheye takes every fov in (0, 359].
        manager.set_sensor(4, 8, 8, 0.0, 0.0, np.eye(4, dtype=F32).ravel(), float(fov), 3)
        stored.append(manager.sensor_config()["fov"])
    np.testing.assert_array_equal(np.array(stored, F32), nearest)
