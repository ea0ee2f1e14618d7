#version 460
// Camera image, one invocation per pixel of a slice of a dispatch's rows: each traces the pass's
// samples of its pixel by backward path tracing and adds their share of the pixel's final value
// to the accumulator. Compiled once per band capacity BAND_CAPACITY (4, 8, 16, 32, 64, 128); the host
// renders more bands than that in chunks of BAND_CAPACITY bands starting at first_band.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require

#ifndef BAND_CAPACITY
#error "BAND_CAPACITY must be defined (4, 8, 16, 32, 64 or 128)"
#endif

#if BAND_CAPACITY <= 32
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
#elif BAND_CAPACITY <= 64
layout(local_size_x = 8, local_size_y = 4, local_size_z = 1) in;
#else
layout(local_size_x = 4, local_size_y = 4, local_size_z = 1) in;
#endif

#include "shader_records.h"

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;
layout(std430, set = 0, binding = 1) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { ivec4 triangles[]; };
// first_vertex, first_normal, first_triangle, material_id
layout(std430, set = 0, binding = 4) readonly buffer Meshes { ivec4 meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { InstanceRecord instances[]; };
layout(std430, set = 0, binding = 7) readonly buffer Spectral { float spectral[]; };
layout(std430, set = 0, binding = 8) buffer Image { float image[]; };
layout(std430, row_major, set = 0, binding = 9) readonly buffer OpticalParamsBlock { OpticalParams params; };
layout(std430, set = 0, binding = 10) readonly buffer InstanceOffsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = 11) readonly buffer Temperatures { float temperatures[]; };
layout(std430, set = 0, binding = 12) readonly buffer SifSpectra { float sif_spectra[]; };
layout(std430, set = 0, binding = 13) readonly buffer TriangleOrder { uint triangle_order[]; };
// What the RPV materials reflect by cosine (thermal images; a single -1 row otherwise).
layout(std430, set = 0, binding = 14) readonly buffer AlbedoFirstRows { int albedo_first_rows[]; };
layout(std430, set = 0, binding = 15) readonly buffer AlbedoValues { float albedo_values[]; };

float spectral_param(int index) { return spectral[index]; }
float albedo_value(int index) { return index >= 0 && index < albedo_values.length() ? albedo_values[index] : 0.0; }
int albedo_first_row(int id) { return id >= 0 && id < albedo_first_rows.length() ? albedo_first_rows[id] : -1; }
#include "rpv_albedo.glsl"

// The backend's occlusion query: any hit over [t_min, t_max]; a ray outside the traceable
// limits hides nothing, as on the CPU.
#include "ray_validity.glsl"
bool occluded(vec3 origin, vec3 dir, float t_min, float t_max) {
    if (!ray_traceable(origin, dir, t_min, t_max)) return false;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin,
                          t_min, dir, t_max);
    while (rayQueryProceedEXT(query)) {
    }
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

#include "optics.glsl"

layout(std430, set = 0, binding = 6) readonly buffer Materials { MaterialRecord materials[]; };

#include "primitive_order.glsl"
#include "render_backward.glsl"

void main() {
    // The slice's workgroup rows, in the dispatch's spread order; the host keeps a dispatch to
    // at most 65535 of them, so that the product below stays within 32 bits.
    const uint group_rows = (uint(params.row_count) + gl_WorkGroupSize.y - 1u) / gl_WorkGroupSize.y;
    const uint order = (uint(params.slice_first_group) + gl_WorkGroupID.y) % group_rows;
    const uint group = order * uint(params.group_step) % group_rows;
    const int x = params.first_column + int(gl_GlobalInvocationID.x);
    const int local_row = int(group * gl_WorkGroupSize.y + gl_LocalInvocationID.y);
    if (x >= params.width || local_row >= params.row_count) return;
    const int y = params.first_row + local_row;

    const int chunk_bands = min(BAND_CAPACITY, params.num_bands - params.first_band);
    for (int b = 0; b < chunk_bands; ++b) pixel_sum[b] = 0.0;
    for (int s = 0; s < params.pass_samples; ++s) trace_backward_pixel(x, y, params.pass_first_sample + s, chunk_bands);

    // The host neither scales nor averages: each pass adds its share of the mean.
    const float share = 1.0 / float(params.spp);
    const uint first = (uint(y) * uint(params.width) + uint(x)) * uint(params.num_bands) + uint(params.first_band);
    for (int b = 0; b < chunk_bands; ++b) image[first + uint(b)] += pixel_sum[b] * share;
}
