// Mirrors common/photon_source.h: where the sun and sky photons of the forward tracers enter the
// scene and what each carries. The power and weight scales are float here (double on the CPU):
// the shaders have no 64-bit floats, and both stay within a few float ulps of the CPU's values.
// Photon indices are 32-bit (a Vulkan run has fewer than 2^32 photons); the seeding widens them
// to the CPU's 64-bit arithmetic, so photon i starts from the same generator state as on the CPU.
// The including shader defines bool occluded(vec3, vec3, float, float) first (periodic_tile.glsl).
#ifndef DORV_PHOTON_SOURCE_GLSL
#define DORV_PHOTON_SOURCE_GLSL

#include "pcg32.glsl"
#include "periodic_tile.glsl"
#include "scene_types.glsl"
#include "surface_frame.glsl"
#include "vec_math.glsl"

// Fixed for one simulation.
struct PhotonDomain {
    PeriodicTile tile;        // periodic mode when tile_is_periodic(tile)
    float width;              // W: tile size, else the sensor's orthographic footprint
    float height;             // H
    int nx;                   // grid columns along x and y, cells measured from x = y = 0
    int ny;
    float dx;
    float dy;
    float photon_area;        // A: the area one photon stands for
    vec3 sun;                 // toward the sun, unit length as the scene stores it
    float measurement_height; // periodic photons cross this height uniformly over the tile
    SceneBox box;
};

// The area box-mode photons stand for: the box's top face, or for a box without one (a lone
// vertical wall) its larger side face.
float box_reference_area(SceneBox box) {
    const float ex = box.x_max - box.x_min;
    const float ey = box.y_max - box.y_min;
    const float ez = box.z_max - box.z_min;
    const float top = ex * ey;
    if (top > 0.0) return top;
    const float side = at_least(ey * ez, ex * ez);
    return side > 0.0 ? side : 0.0;
}

const int kPhotonSourceSun = 0;
const int kPhotonSourceSky = 1;

// A freshly emitted photon. Its band weight is weight_scale times the sun spectrum (sun) or
// times the sky radiance arriving from -direction (sky).
struct PhotonLaunch {
    vec3 origin;
    vec3 direction;
    float power_scale;
    float weight_scale;
    int source;
};

const float kStartLift = 0.1; // photons start this far outside what they enter

// Periodic photons start just above the scene top, on the line that crosses the measurement
// plane at its sampled point: a plane high above the scene costs no wall crossings.
float periodic_start_height(PhotonDomain domain) {
    return domain.box.z_max + kStartLift;
}

// How much of a step d from v in [0, size] stays in [0, size].
float part_in_tile(float v, float d, float size) {
    if (d > 0.0 && v + d > size) return (size - v) / d;
    if (d < 0.0 && v + d < 0.0) return v / -d;
    return 1.0;
}

// The start of a photon that reaches the scene top (to_x, to_y) on from (qx, qy), moved into the
// tile, and back from there along its line, but no further than the wall the line enters the tile
// through (a start beside it would spend two crossings on its first miss), unless that is within
// twice kRayTMin of the top (see common/photon_source.h).
vec3 start_over_tile(PeriodicTile tile, float qx, float qy, float to_x, float to_y, float back_x, float back_y,
                     float back_length, float z) {
    const float top_x = wrap_into_tile(qx + wrap_into_tile(to_x, tile.size_x), tile.size_x);
    const float top_y = wrap_into_tile(qy + wrap_into_tile(to_y, tile.size_y), tile.size_y);
    const float part = at_most(part_in_tile(top_x, back_x, tile.size_x), part_in_tile(top_y, back_y, tile.size_y));
    if (part >= 1.0 || part * back_length <= 2.0 * kRayTMin) return vec3(top_x + back_x, top_y + back_y, z);
    return vec3(at_most(at_least(top_x + part * back_x, 0.0), tile.size_x),
                at_most(at_least(top_y + part * back_y, 0.0), tile.size_y), z - (1.0 - part) * kStartLift);
}

bool emit_sun_periodic(PhotonDomain domain, inout Pcg32 rng, inout PhotonLaunch launch) {
    const float ua = pcg32_next_float(rng);
    const float ub = pcg32_next_float(rng);
    const vec3 s = domain.sun;
    const float qx = ua * (domain.dx * float(domain.nx));
    const float qy = ub * (domain.dy * float(domain.ny));
    const float to_top = (domain.box.z_max - domain.measurement_height) / s.z;
    const float lift = kStartLift / s.z;
    launch.origin = start_over_tile(domain.tile, qx, qy, to_top * s.x, to_top * s.y, lift * s.x, lift * s.y, lift,
                                    periodic_start_height(domain));
    launch.weight_scale = abs(s.z);
    return true;
}

// The box faces the sun sees, chosen in proportion to their projected areas.
bool emit_sun_box(PhotonDomain domain, inout Pcg32 rng, inout PhotonLaunch launch) {
    const float ua = pcg32_next_float(rng);
    const float ub = pcg32_next_float(rng);
    const float uc = pcg32_next_float(rng);
    const SceneBox b = domain.box;
    const vec3 s = domain.sun;
    const float ex = b.x_max - b.x_min;
    const float ey = b.y_max - b.y_min;
    const float ez = b.z_max - b.z_min;
    const float top = abs(s.z) * ex * ey;
    const float side_x = abs(s.x) * ey * ez;
    const float side_y = abs(s.y) * ex * ez;
    const float total = top + side_x + side_y;
    const float v = uc * total;
    int face = (v < top || total <= 0.0) ? 0 : (v < top + side_x ? 1 : 2);
    if (face == 2 && !(side_y > 0.0)) face = side_x > 0.0 ? 1 : 0; // a draw of exactly 1.0
    // kStartLift outside the face, back along the sun direction, so that the photon crosses the
    // face at the sampled point.
    if (face == 0) {
        const vec3 on_face = vec3(b.x_min + ex * ub, b.y_min + ey * ua, b.z_max);
        launch.origin = on_face + (kStartLift / s.z) * s;
    } else if (face == 1) {
        const vec3 on_face = vec3(s.x > 0.0 ? b.x_max : b.x_min, b.y_min + ey * ub, b.z_min + ez * ua);
        launch.origin = on_face + (kStartLift / abs(s.x)) * s;
    } else {
        const vec3 on_face = vec3(b.x_min + ex * ub, s.y > 0.0 ? b.y_max : b.y_min, b.z_min + ez * ua);
        launch.origin = on_face + (kStartLift / abs(s.y)) * s;
    }
    const float reference = box_reference_area(b);
    launch.weight_scale = reference > 0.0 ? total / reference : 0.0;
    return true;
}

void emit_sky_periodic(PhotonDomain domain, inout Pcg32 rng, inout PhotonLaunch launch) {
    const float u2 = pcg32_next_float(rng);
    const float u3 = pcg32_next_float(rng);
    const float u4 = pcg32_next_float(rng);
    const float u5 = pcg32_next_float(rng);
    const float sin_theta = sqrt(u2);
    const float phi = kTwoPi * u3;
    const float x = sin_theta * cos(phi);
    const float y = sin_theta * sin(phi);
    const float cos_theta = sqrt(at_least(1.0 - x * x - y * y, 0.0));
    launch.direction = vec3(x, y, -cos_theta);
    const float qx = u4 * (domain.dx * float(domain.nx));
    const float qy = u5 * (domain.dy * float(domain.ny));
    // A grazing photon never crosses the plane; it starts above its sampled point instead.
    const float to_top = cos_theta > 0.0 ? (domain.box.z_max - domain.measurement_height) / cos_theta : 0.0;
    const float lift = cos_theta > 0.0 ? kStartLift / cos_theta : 0.0;
    launch.origin = start_over_tile(domain.tile, qx, qy, -to_top * x, -to_top * y, -lift * x, -lift * y, lift,
                                    periodic_start_height(domain));
    launch.weight_scale = kPi;
}

// One of the five open box faces (top and four sides) in proportion to its area, and a
// cosine-distributed direction about the face's inward normal.
void emit_sky_box(PhotonDomain domain, inout Pcg32 rng, inout PhotonLaunch launch) {
    const float u2 = pcg32_next_float(rng);
    const float u3 = pcg32_next_float(rng);
    const float ua = pcg32_next_float(rng);
    const float uc = pcg32_next_float(rng);
    const float ub = pcg32_next_float(rng);
    const SceneBox b = domain.box;
    const float ex = b.x_max - b.x_min;
    const float ey = b.y_max - b.y_min;
    const float ez = b.z_max - b.z_min;
    const float areas[5] = float[5](ex * ey, ey * ez, ey * ez, ex * ez, ex * ez);
    const float total = areas[0] + areas[1] + areas[2] + areas[3] + areas[4];

    int face = 0;
    if (total > 0.0) {
        const float v = ub * total;
        float running = 0.0;
        int last_open = 0;
        face = -1;
        for (int f = 0; f < 5 && face < 0; ++f) {
            running += areas[f];
            if (areas[f] > 0.0) last_open = f;
            if (running > v) face = f;
        }
        if (face < 0) face = last_open; // a draw of exactly 1.0 stays on an open face
    }

    vec3 on_face;
    vec3 normal; // inward
    if (face == 0) {
        on_face = vec3(b.x_min + ex * uc, b.y_min + ey * ua, b.z_max);
        normal = vec3(0.0, 0.0, -1.0);
    } else if (face == 1 || face == 2) {
        on_face = vec3(face == 1 ? b.x_min : b.x_max, b.y_min + ey * uc, b.z_min + ez * ua);
        normal = vec3(face == 1 ? 1.0 : -1.0, 0.0, 0.0);
    } else {
        on_face = vec3(b.x_min + ex * uc, face == 3 ? b.y_min : b.y_max, b.z_min + ez * ua);
        normal = vec3(0.0, face == 3 ? 1.0 : -1.0, 0.0);
    }

    const float sin_theta = sqrt(u3);
    const float phi = kTwoPi * u2;
    const vec3 local = vec3(sin_theta * cos(phi), sin_theta * sin(phi),
                            sqrt(at_least(1.0 - sin_theta * sin_theta, 0.0)));
    launch.direction = normalize_vec(to_world(local_frame(normal), local));
    // kStartLift outside the face, back along the direction; a grazing photon starts on the face.
    const float cos_in = dot(launch.direction, normal);
    launch.origin = cos_in > 0.0 ? on_face - (kStartLift / cos_in) * launch.direction : on_face;
    const float reference = box_reference_area(b);
    launch.weight_scale = reference > 0.0 ? kPi * (total / reference) : 0.0;
}

// The lowest sun height whose photons are traced (see common/photon_source.h); the sky's
// photons never depend on it.
const float kLowestSunZ = 0.01;

// Emits photon `index`: seeds rng from the index, as the CPU does in 64 bits, and fills launch.
// False when this photon brings no light: a sun photon with the sun below kLowestSunZ, which
// still counts in the run's photon count. prob_sun lies in [0, 1]; at 1 no sky photon is
// emitted, so its power never divides by 0.
bool emit_photon(PhotonDomain domain, bool any_sky, uint index, float prob_sun, out Pcg32 rng,
                 out PhotonLaunch launch) {
    launch = PhotonLaunch(vec3(0.0), vec3(0.0, 0.0, -1.0), 0.0, 0.0, kPhotonSourceSun);
    const vec3 s = domain.sun;
    rng = pcg32_seed(u64_add(uvec2(index, 0u), uvec2(1000003u, 0u)),
                     u64_add(u64_from_product(index, 7919u), uvec2(1u, 0u)));

    bool sun = true;
    if (any_sky) {
        const float u = pcg32_next_float(rng);
        sun = prob_sun >= 1.0 || u < prob_sun;
    }
    const bool periodic = tile_is_periodic(domain.tile);

    if (sun) {
        if (!(s.z >= kLowestSunZ)) return false;
        launch.source = kPhotonSourceSun;
        launch.direction = -s;
        // Without a sky every photon is a sun photon: its probability is 1.
        launch.power_scale = any_sky ? domain.photon_area / prob_sun : domain.photon_area;
        return periodic ? emit_sun_periodic(domain, rng, launch) : emit_sun_box(domain, rng, launch);
    }

    launch.source = kPhotonSourceSky;
    launch.power_scale = domain.photon_area / (1.0 - prob_sun);
    if (periodic) {
        emit_sky_periodic(domain, rng, launch);
    } else {
        emit_sky_box(domain, rng, launch);
    }
    return true;
}

#endif
