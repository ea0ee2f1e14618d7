// The parameter block of forward_flux.comp (vulkan/flux_pipeline.h, ForwardFluxParams) and
// where an invocation's photon and bands come from: the dispatch is (ceil(batch / 64), chunks, 1),
// x counting the batch's photons from photon_offset, y the chunks of `capacity` bands, the
// shader's band capacity (one chunk, all bands, unless there are more bands than any capacity).
#ifndef DORV_FORWARD_FLUX_PARAMS_GLSL
#define DORV_FORWARD_FLUX_PARAMS_GLSL

const uint kFluxMode = 0u;
const uint kRadiationMode = 1u;

// std430, 160 bytes; the reserved words pad the vec3s.
struct ForwardFluxParams {
    uint batch_photons;
    int num_bands;
    int nx;
    int ny;
    uint photon_offset;
    int max_depth;
    int rr_depth;
    int max_bounces;
    float grid_extent_x;
    float grid_extent_y;
    float measurement_plane;
    float area_per_photon;
    vec3 sun_direction;
    uint reserved0;
    vec3 hw_sky_sun_direction;
    uint reserved1;
    float repeat_extent_x;
    float repeat_extent_y;
    float scene_top;
    float repetitive_count;
    int sun_spectral_offset;
    int sky_offset;
    int hw_sky_offset;
    uint decompose;
    float prob_sun;
    float box_x_min; // the scene box; scene_top is its top
    float box_x_max;
    float box_y_min;
    uint mode;
    int num_layers;
    int terrain_instance_id;
    uint per_leaf;
    uint num_primitives;
    int directional_sky_offset_plus_one;
    float box_y_max;
    float box_z_min;
};

// The photon of this invocation and the first of its bands; false for an invocation beyond the
// batch (the last workgroup's spare lanes) or a chunk beyond num_bands.
bool flux_invocation(ForwardFluxParams params, uvec3 global_id, int capacity, out uint photon, out int first_band) {
    photon = params.photon_offset + global_id.x;
    first_band = int(global_id.y) * capacity;
    return global_id.x < params.batch_photons && first_band < params.num_bands;
}

#endif
