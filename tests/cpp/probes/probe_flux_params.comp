#version 460
// Reads the parameter block through forward_flux_params.glsl: invocation 0 writes every field
// back at its byte offset / 4, and every invocation files its photon and first band, for the
// band capacity given as the push constant.
layout(local_size_x = 64) in;

#include "forward_flux_params.glsl"

layout(set = 0, binding = 0, std430) readonly buffer Params { ForwardFluxParams params; };
layout(set = 0, binding = 1, std430) writeonly buffer Fields { uint fields[40]; };
layout(set = 0, binding = 2, std430) buffer Visits { uint visits[]; };
layout(set = 0, binding = 3, std430) writeonly buffer Photons { uvec2 photons[]; };
layout(push_constant) uniform Push { int capacity; } push;

void main() {
    if (gl_GlobalInvocationID == uvec3(0u)) {
        const ForwardFluxParams p = params;
        fields[0] = p.batch_photons;
        fields[1] = uint(p.num_bands);
        fields[2] = uint(p.nx);
        fields[3] = uint(p.ny);
        fields[4] = p.photon_offset;
        fields[5] = uint(p.max_depth);
        fields[6] = uint(p.rr_depth);
        fields[7] = uint(p.max_bounces);
        fields[8] = floatBitsToUint(p.grid_extent_x);
        fields[9] = floatBitsToUint(p.grid_extent_y);
        fields[10] = floatBitsToUint(p.measurement_plane);
        fields[11] = floatBitsToUint(p.area_per_photon);
        fields[12] = floatBitsToUint(p.sun_direction.x);
        fields[13] = floatBitsToUint(p.sun_direction.y);
        fields[14] = floatBitsToUint(p.sun_direction.z);
        fields[16] = floatBitsToUint(p.hw_sky_sun_direction.x);
        fields[17] = floatBitsToUint(p.hw_sky_sun_direction.y);
        fields[18] = floatBitsToUint(p.hw_sky_sun_direction.z);
        fields[20] = floatBitsToUint(p.repeat_extent_x);
        fields[21] = floatBitsToUint(p.repeat_extent_y);
        fields[22] = floatBitsToUint(p.scene_top);
        fields[23] = floatBitsToUint(p.repetitive_count);
        fields[24] = uint(p.sun_spectral_offset);
        fields[25] = uint(p.sky_offset);
        fields[26] = uint(p.hw_sky_offset);
        fields[27] = p.decompose;
        fields[28] = floatBitsToUint(p.prob_sun);
        fields[29] = floatBitsToUint(p.box_x_min);
        fields[30] = floatBitsToUint(p.box_x_max);
        fields[31] = floatBitsToUint(p.box_y_min);
        fields[32] = p.mode;
        fields[33] = uint(p.num_layers);
        fields[34] = uint(p.terrain_instance_id);
        fields[35] = p.per_leaf;
        fields[36] = p.num_primitives;
        fields[37] = uint(p.directional_sky_offset_plus_one);
        fields[38] = floatBitsToUint(p.box_y_max);
        fields[39] = floatBitsToUint(p.box_z_min);
    }
    uint photon;
    int first_band;
    if (!flux_invocation(params, gl_GlobalInvocationID, push.capacity, photon, first_band)) return;
    const uint slot = gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
    atomicAdd(visits[slot], 1u);
    photons[slot] = uvec2(photon, uint(first_band));
}
