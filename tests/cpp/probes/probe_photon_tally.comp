#version 460
// Calls the functions of photon_tally.glsl once per case.
layout(local_size_x = 64) in;

struct TallyCase {
    float x;
    float y;
    float z;
    float dx;
    float dy;
    int nx;
    int ny;
    int n_layers;
    int bands;
    int material;
    int band;
    uint back_face;
    float mu;
};

struct TallyResult {
    int clamped_column;
    int layer_index;
    int grid_cell_element;
    int flux_axis_index;
    int flux_column;
    float absorptance;
    float interpolated_albedo;
    float rpv_albedo;
};

layout(set = 0, binding = 0, std430) readonly buffer Cases { TallyCase cases[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Results { TallyResult results[]; };
layout(set = 0, binding = 3, std430) readonly buffer Spectral { float spectral[]; };
layout(set = 0, binding = 4, std430) readonly buffer Heights { float heights[]; };
layout(set = 0, binding = 5, std430) readonly buffer AlbedoFirstRows { int albedo_first_rows[]; };
layout(set = 0, binding = 6, std430) readonly buffer AlbedoValues { float albedo_values[]; };
layout(push_constant) uniform Push { uint count; } push;

float spectral_param(int index) { return spectral[index]; }
float layer_height(int k) { return heights[k]; }
float albedo_value(int index) { return albedo_values[index]; }
int albedo_first_row(int id) { return albedo_first_rows[id]; }

#include "photon_tally.glsl"

layout(set = 0, binding = 2, std430) readonly buffer Materials { MaterialRecord materials[]; };

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i >= push.count) return;
    const TallyCase c = cases[i];
    results[i].clamped_column = clamped_column(c.x, c.dx, c.nx);
    results[i].layer_index = layer_index(c.z, c.n_layers);
    results[i].grid_cell_element = grid_cell_element(c.x, c.y, c.z, c.dx, c.dy, c.nx, c.ny, c.n_layers, c.bands);
    results[i].flux_axis_index = flux_axis_index(c.x, c.dx, c.nx);
    results[i].flux_column = flux_column(c.x, c.y, c.dx, c.dy, c.nx, c.ny);
    // The table's rows are the bands of its one RPV material, which starts at row 0.
    results[i].interpolated_albedo = interpolated_albedo(c.band, c.mu);
    results[i].rpv_albedo = rpv_albedo(c.material, c.band, c.mu);
    results[i].absorptance =
        absorptance(materials[c.material], c.band, c.bands, c.back_face != 0u, results[i].rpv_albedo);
}
