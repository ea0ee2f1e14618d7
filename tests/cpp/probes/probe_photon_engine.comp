#version 460
// Scatters one photon in one band per case with scatter_photon of photon_engine.glsl.
layout(local_size_x = 64) in;

struct EngineCase {
    float position[3];
    float geometric_normal[3]; // unit, facing the arriving ray
    float shading_normal[3];   // unit, on the geometric normal's side
    float direction[3];        // arriving
    float weight;
    float power_scale;
    uint rng[4];               // state low, high, inc low, high
    int material;
    int band;
    int scene_bands;
    int rr_depth;
    int scatter_count;
    uint back_face;
};

struct EngineResult {
    float origin[3];
    float direction[3];
    float weight;
    uint continues;
    uint rng_state[2];
    int scatter_count;
    uint padding;
};

layout(set = 0, binding = 0, std430) readonly buffer Cases { EngineCase cases[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Results { EngineResult results[]; };
layout(set = 0, binding = 3, std430) readonly buffer Spectral { float spectral[]; };
layout(push_constant) uniform Push { uint count; } push;

float spectral_param(int index) { return spectral[index]; }

#include "photon_engine.glsl"

layout(set = 0, binding = 2, std430) readonly buffer Materials { MaterialRecord materials[]; };

vec3 vec3_of(float v[3]) { return vec3(v[0], v[1], v[2]); }

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    const EngineCase c = cases[i];
    PhotonState photon;
    photon.origin = vec3(0.0);
    photon.direction = vec3_of(c.direction);
    photon.weight = c.weight;
    photon.power_scale = c.power_scale;
    photon.rng = Pcg32(uvec2(c.rng[0], c.rng[1]), uvec2(c.rng[2], c.rng[3]));
    photon.scatter_count = c.scatter_count;
    photon.reentries = 0;
    photon.source = 0;
    const ShadingFrame frame = local_frame(vec3_of(c.shading_normal));
    const vec3 wo = to_local(frame, -photon.direction);
    const bool continues = scatter_photon(materials[c.material], vec3_of(c.position), vec3_of(c.geometric_normal),
                                          c.back_face != 0u, frame, wo, c.rr_depth, c.band, c.scene_bands, photon);
    results[i].origin = float[3](photon.origin.x, photon.origin.y, photon.origin.z);
    results[i].direction = float[3](photon.direction.x, photon.direction.y, photon.direction.z);
    results[i].weight = photon.weight;
    results[i].continues = continues ? 1u : 0u;
    results[i].rng_state = uint[2](photon.rng.state.x, photon.rng.state.y);
    results[i].scatter_count = photon.scatter_count;
}
