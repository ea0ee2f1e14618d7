#version 460
// Files one hit per case with absorb_at_hit of photon_recorders.glsl into the absorption sums
// (grid, per-leaf rows, terrain) and writes is_direct of the case's photon. The flux maps, which
// this probe leaves alone, share one buffer.
layout(local_size_x = 64) in;

const int kPhotonBandCapacity = 4;

struct RecorderCase {
    float position[3];
    int material;
    int instance_id;
    int global_primitive_id;
    uint back_face;
    float weights[4];
    float power_scale;
    int source;
    int scatter_count;
    uint dither;
    float wo_z;
};

#include "forward_flux_params.glsl"

layout(set = 0, binding = 0, std430) readonly buffer Cases { RecorderCase cases[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Direct { uint direct[]; };
layout(set = 0, binding = 3, std430) readonly buffer Spectral { float spectral[]; };
layout(set = 0, binding = 4, std430) readonly buffer Heights { float heights[]; };
layout(set = 0, binding = 5, std430) readonly buffer Params { ForwardFluxParams params; };
layout(set = 0, binding = 6, std430) buffer GridAbsorption { uint grid_words[]; };
layout(set = 0, binding = 7, std430) buffer LeafAbsorption { uint leaf_words[]; };
layout(set = 0, binding = 8, std430) buffer TerrainAbsorption { uint terrain_words[]; };
layout(set = 0, binding = 9, std430) buffer FluxMaps { uint flux_words[]; };
layout(set = 0, binding = 10, std430) readonly buffer AlbedoFirstRows { int albedo_first_rows[]; };
layout(set = 0, binding = 11, std430) readonly buffer AlbedoValues { float albedo_values[]; };
#define down_words flux_words
#define up_words flux_words
#define direct_words flux_words
#define diffuse_words flux_words
layout(push_constant) uniform Push { uint count; float dx; float dy; } push;

float spectral_param(int index) { return spectral[index]; }
float layer_height(int k) { return heights[k]; }
float albedo_value(int index) { return albedo_values[index]; }
int albedo_first_row(int id) { return albedo_first_rows[id]; }
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) { return false; }
void report_fixed_point_overflow(uint quantity, int entry) {}

#include "photon_recorders.glsl"

layout(set = 0, binding = 2, std430) readonly buffer Materials { MaterialRecord materials[]; };

// The transport's hooks, which this probe never runs.
MaterialRecord material_of(int id) { return materials[id]; }
PhotonHit trace_photon(vec3 origin, vec3 direction, float t_min, float t_max) {
    return PhotonHit(false, origin, direction, direction, -1, false, -1, -1);
}
bool on_photon_hit(PhotonHit hit, ShadingFrame frame, vec3 wo, PhotonState photon) { return false; }
void on_photon_escape(PhotonState photon) {}

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    const RecorderCase c = cases[i];
    PhotonState photon;
    photon.origin = vec3(0.0);
    photon.direction = vec3(0.0, 0.0, -1.0);
    photon.first_band = 0;
    photon.bands = params.num_bands;
    for (int b = 0; b < kPhotonBandCapacity; ++b) photon_weights[b] = c.weights[b];
    photon.power_scale = c.power_scale;
    photon.rng = Pcg32(uvec2(0u), uvec2(0u));
    photon.scatter_count = c.scatter_count;
    photon.reentries = 0;
    photon.source = c.source;
    const vec3 p = vec3(c.position[0], c.position[1], c.position[2]);
    const PhotonHit hit = PhotonHit(true, p, vec3(0.0, 0.0, 1.0), vec3(0.0, 0.0, 1.0), c.material, c.back_face != 0u,
                                    c.instance_id, c.global_primitive_id);
    direct[i] = is_direct(photon) ? 1u : 0u;
    absorb_at_hit(materials[c.material], hit, vec3(0.0, 0.0, c.wo_z), push.dx, push.dy, photon, c.dither);
}
