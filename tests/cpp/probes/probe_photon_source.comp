#version 460
// Calls a function of photon_source.glsl once per case: emit_photon (function 0), one of its
// four emitters from a generator seeded with the index (1 to 4: sun periodic, sun box, sky
// periodic, sky box), or the domain's helpers (5); or emit_photon of photon_transport.glsl (6),
// which weights two bands by the sun spectrum at 0 or the isotropic sky at 2 of the spectral
// array, the sky present when the case has one.
layout(local_size_x = 64) in;

const int kPhotonBandCapacity = 2;

struct SourceCase {
    int repetitions;
    float size_x;
    float size_y;
    float width;
    float height;
    int nx;
    int ny;
    float dx;
    float dy;
    float photon_area;
    float sun[3];
    float measurement_height;
    float box[6];
    uint index;
    float prob_sun;
    uint any_sky;
    uint function;
};

struct SourceResult {
    float origin[3];
    float direction[3];
    float power_scale;
    float weight_scale;
    int source;
    uint emitted;
    float weights[2];
};

layout(set = 0, binding = 0, std430) readonly buffer Cases { SourceCase cases[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Results { SourceResult results[]; };
layout(set = 0, binding = 2, std430) readonly buffer Spectral { float spectral[]; };
layout(push_constant) uniform Push { uint count; } push;

float spectral_param(int index) { return spectral[index]; }
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) { return false; }

#include "photon_transport.glsl"

// The transport's other hooks, which this probe never runs.
MaterialRecord material_of(int id) { return MaterialRecord(-1, 0, 0, 0, float[8](0, 0, 0, 0, 0, 0, 0, 0)); }
PhotonHit trace_photon(vec3 origin, vec3 direction, float t_min, float t_max) {
    return PhotonHit(false, origin, direction, direction, -1, false, -1, -1);
}
bool on_photon_hit(PhotonHit hit, ShadingFrame frame, vec3 wo, PhotonState photon) { return false; }
void on_photon_escape(PhotonState photon) {}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    const SourceCase c = cases[i];
    PhotonDomain domain;
    domain.tile = PeriodicTile(c.repetitions, c.size_x, c.size_y);
    domain.width = c.width;
    domain.height = c.height;
    domain.nx = c.nx;
    domain.ny = c.ny;
    domain.dx = c.dx;
    domain.dy = c.dy;
    domain.photon_area = c.photon_area;
    domain.sun = vec3(c.sun[0], c.sun[1], c.sun[2]);
    domain.measurement_height = c.measurement_height;
    domain.box = SceneBox(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);

    Pcg32 rng = pcg32_seed(uvec2(c.index, 0u), uvec2(2u * c.index + 1u, 0u));
    PhotonLaunch launch = PhotonLaunch(vec3(0.0), vec3(0.0, 0.0, -1.0), 0.0, 0.0, kPhotonSourceSun);
    bool emitted = true;
    if (c.function == 0u) {
        emitted = emit_photon(domain, c.any_sky != 0u, c.index, c.prob_sun, rng, launch);
    } else if (c.function == 1u) {
        emitted = emit_sun_periodic(domain, rng, launch);
    } else if (c.function == 2u) {
        emitted = emit_sun_box(domain, rng, launch);
    } else if (c.function == 3u) {
        emit_sky_periodic(domain, rng, launch);
    } else if (c.function == 4u) {
        emit_sky_box(domain, rng, launch);
    } else if (c.function == 6u) {
        PhotonState photon;
        photon.first_band = 0;
        photon.bands = 2;
        const SkyLookup sky = SkyLookup(-1, -1, c.any_sky != 0u ? 2 : -1, vec3(0.0, 0.0, 1.0));
        emitted = emit_photon(domain, sky, 0, c.index, c.prob_sun, photon);
        launch = PhotonLaunch(photon.origin, photon.direction, photon.power_scale, 0.0, photon.source);
        results[i].weights = float[2](photon_weights[0], photon_weights[1]);
    } else { // the box's reference area, the periodic start height, a start over the tile, parts in the tile
        launch.power_scale = box_reference_area(domain.box);
        launch.direction = vec3(part_in_tile(9.0, 3.0 * c.sun[0] + 1.5, 10.0), part_in_tile(1.0, -4.0 * c.sun[2], 8.0),
                                part_in_tile(5.0, c.sun[1], 10.0));
        launch.weight_scale = periodic_start_height(domain);
        launch.origin = start_over_tile(domain.tile, 3.0 * c.sun[2], 2.5, 37.0 * c.sun[0], -23.0 * c.sun[1],
                                        0.5 * c.sun[1], -0.25 * c.sun[0], 1.0, c.sun[2]);
    }
    results[i].origin = float[3](launch.origin.x, launch.origin.y, launch.origin.z);
    results[i].direction = float[3](launch.direction.x, launch.direction.y, launch.direction.z);
    results[i].power_scale = launch.power_scale;
    results[i].weight_scale = launch.weight_scale;
    results[i].source = launch.source;
    results[i].emitted = emitted ? 1u : 0u;
}
