#version 460
// Scatters one photon, all its bands, per case with scatter_photon of photon_transport.glsl; with
// the push constant transport set, carries it through its whole life with transport_photon
// instead, over the ground z = 0 (the case's material) and a two-sided leaf (material 2) over
// [2, 5] x [2, 5] at z = 1, in a tile of 10 by 8 that repeats twice, the scene's heights 0 to 1.
layout(local_size_x = 64) in;

const int kPhotonBandCapacity = 4;

struct EngineCase {
    float position[3];
    float geometric_normal[3]; // unit, facing the arriving ray
    float shading_normal[3];   // unit, on the geometric normal's side
    float direction[3];        // arriving
    float weights[4];
    float power_scale;
    uint rng[4];               // state low, high, inc low, high
    int material;
    int bands;
    int scene_bands;
    int rr_depth;
    int scatter_count;         // with transport: the depth limit
    uint back_face;
};

struct EngineResult {
    float origin[3];
    float direction[3];
    float weights[4];
    uint continues;
    uint rng_state[2];
    int scatter_count;
    int hits;      // transport: hits filed and whether the photon escaped
    int reentries; // and the tile walls it crossed
};

layout(set = 0, binding = 0, std430) readonly buffer Cases { EngineCase cases[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Results { EngineResult results[]; };
layout(set = 0, binding = 3, std430) readonly buffer Spectral { float spectral[]; };
layout(push_constant) uniform Push { uint count; uint transport; } push;

float spectral_param(int index) { return spectral[index]; }
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) { return false; }

#include "photon_transport.glsl"

layout(set = 0, binding = 2, std430) readonly buffer Materials { MaterialRecord materials[]; };

// The transport's hooks.
int ground_material;
int hits = 0;
bool escaped = false;
MaterialRecord material_of(int id) { return materials[id]; }
PhotonHit trace_photon(vec3 origin, vec3 direction, float t_min, float t_max) {
    PhotonHit nearest = PhotonHit(false, origin, direction, direction, -1, false, -1, -1);
    float nearest_t = t_max;
    for (int plane = 0; plane < 2; ++plane) {
        const float t = (float(plane) - origin.z) / direction.z;
        const vec3 p = origin + t * direction;
        const bool on_leaf = p.x >= 2.0 && p.x <= 5.0 && p.y >= 2.0 && p.y <= 5.0;
        if (!(t >= t_min && t <= nearest_t) || (plane == 1 && !on_leaf)) continue;
        const vec3 facing = vec3(0.0, 0.0, direction.z < 0.0 ? 1.0 : -1.0);
        nearest = PhotonHit(true, p, facing, facing, plane == 1 ? 2 : ground_material, direction.z > 0.0, plane, -1);
        nearest_t = t;
    }
    return nearest;
}
// The third hit ends the photon, as a hit hook may.
bool on_photon_hit(PhotonHit hit, ShadingFrame frame, vec3 wo, PhotonState photon) { return ++hits < 3; }
void on_photon_escape(PhotonState photon) { escaped = true; }

vec3 vec3_of(float v[3]) { return vec3(v[0], v[1], v[2]); }

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    const EngineCase c = cases[i];
    PhotonState photon;
    photon.origin = vec3(0.0);
    photon.direction = vec3_of(c.direction);
    photon.first_band = 0;
    photon.bands = c.bands;
    for (int b = 0; b < kPhotonBandCapacity; ++b) photon_weights[b] = c.weights[b];
    photon.power_scale = c.power_scale;
    photon.rng = Pcg32(uvec2(c.rng[0], c.rng[1]), uvec2(c.rng[2], c.rng[3]));
    photon.scatter_count = c.scatter_count;
    photon.reentries = 0;
    photon.source = 0;
    bool continues;
    if (push.transport != 0u) {
        photon.origin = vec3_of(c.position);
        ground_material = c.material;
        transport_photon(PeriodicTile(2, 10.0, 8.0), SceneHeights(0.0, 1.0), c.scatter_count, c.rr_depth,
                         c.scene_bands, photon);
        continues = escaped;
    } else {
        const ShadingFrame frame = local_frame(vec3_of(c.shading_normal));
        const vec3 wo = to_local(frame, -photon.direction);
        continues = scatter_photon(material_of(c.material), vec3_of(c.position), vec3_of(c.geometric_normal),
                                   c.back_face != 0u, frame, wo, c.rr_depth, c.scene_bands, photon);
    }
    results[i].origin = float[3](photon.origin.x, photon.origin.y, photon.origin.z);
    results[i].direction = float[3](photon.direction.x, photon.direction.y, photon.direction.z);
    for (int b = 0; b < kPhotonBandCapacity; ++b) results[i].weights[b] = photon_weights[b];
    results[i].continues = continues ? 1u : 0u;
    results[i].rng_state = uint[2](photon.rng.state.x, photon.rng.state.y);
    results[i].scatter_count = photon.scatter_count;
    results[i].hits = hits;
    results[i].reentries = photon.reentries;
}
