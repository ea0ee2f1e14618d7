// Mirrors the absorption tallies of cpu/render_forward.cpp for one band: at every hit the share
// the surface keeps goes to the terrain tally (a hit on the terrain instance), or else to the
// cell of the layered grid and, on request, to the struck triangle's row. Included by
// forward_flux.comp after its accumulators (grid_words, leaf_words, terrain_words) and params.
#ifndef DORV_RENDER_FORWARD_GLSL
#define DORV_RENDER_FORWARD_GLSL

#include "fixed_point.glsl"
#include "photon_engine.glsl"
#include "photon_tally.glsl"

void forward_absorb(MaterialRecord material, vec3 position, bool is_back_face, int instance_id, int primitive,
                    float dx, float dy, int band, PhotonState photon, uint dither) {
    const float absorbed = absorptance(material, band, params.num_bands, is_back_face) * photon_power(photon);
    if (!(absorbed > 0.0)) return;
    const uvec2 share = fixed_point_split(absorbed, dither);
    if (params.terrain_instance_id >= 0 && instance_id == params.terrain_instance_id) {
        FIXED_POINT_ADD(terrain_words, band, share);
        return;
    }
    const int cell = grid_cell_element(position.x, position.y, position.z, dx, dy, params.nx, params.ny,
                                       params.num_layers, params.num_bands);
    FIXED_POINT_ADD(grid_words, cell + band, share);
    if (params.per_leaf != 0u && primitive >= 0 && uint(primitive) < params.num_primitives) {
        FIXED_POINT_ADD(leaf_words, primitive * params.num_bands + band, share);
    }
}

#endif
