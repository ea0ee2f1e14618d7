// Mirrors common/photon_recorders.h: what the forward tracers file at a photon's hits and escape,
// the flux maps (downwelling, upwelling and the direct/diffuse split) and the absorption tallies
// (layered grid, per-leaf rows, terrain), every band the photon carries at once, into the 32.32
// fixed-point accumulators. Included by forward_flux.comp after its accumulators (down_words,
// up_words, direct_words, diffuse_words, grid_words, leaf_words, terrain_words) and params.
#ifndef DORV_PHOTON_RECORDERS_GLSL
#define DORV_PHOTON_RECORDERS_GLSL

#include "fixed_point.glsl"
#include "photon_tally.glsl"
#include "photon_transport.glsl"
#include "shader_records.h" // the sums an overflow report names

// Direct light is the first recorded hit of a sun photon that has not yet scattered; everything
// else, sky photons included, is diffuse.
bool is_direct(PhotonState photon) { return photon.source == kPhotonSourceSun && photon.scatter_count == 0; }

// Follows one photon's recorded hits: the column of the last hit (-1 for none), how many hits were
// recorded, and whether the record limit has been reached.
struct FluxRecorder {
    int last_column;
    int recorded;
    bool stopped;
    uint dither; // the photon's rounding word for the fixed-point sums
};

int flux_entry(int column, int band) { return column * params.num_bands + band; }

uvec2 photon_share(PhotonState photon, int b, uint dither) {
    return fixed_point_split(photon_power(photon, b), dither);
}

// The power that has just arrived at column; what arrives from elsewhere left the previous column.
void record_arrival(FluxRecorder recorder, int column, PhotonState photon) {
    const bool direct = is_direct(photon);
    const bool left_elsewhere = recorder.last_column >= 0 && recorder.last_column != column;
    for (int b = 0; b < photon.bands; ++b) {
        const uvec2 share = photon_share(photon, b, recorder.dither);
        if (share == uvec2(0u)) continue;
        const int band = photon.first_band + b;
        FIXED_POINT_ADD(down_words, kDownwellingSum, flux_entry(column, band), share);
        if (params.decompose != 0u) {
            if (direct) {
                FIXED_POINT_ADD(direct_words, kDirectSum, flux_entry(column, band), share);
            } else {
                FIXED_POINT_ADD(diffuse_words, kDiffuseSum, flux_entry(column, band), share);
            }
        }
        if (left_elsewhere) FIXED_POINT_ADD(up_words, kUpwellingSum, flux_entry(recorder.last_column, band), share);
    }
}

bool flux_on_hit(inout FluxRecorder recorder, vec3 position, float dx, float dy, PhotonState photon) {
    if (recorder.stopped) return false;
    const int column = flux_column(position.x, position.y, dx, dy, params.nx, params.ny);
    if (column < 0) {
        recorder.last_column = -1; // an unrecorded hit breaks the chain of columns
        return true;
    }
    if (params.max_bounces == 0 || params.max_bounces > recorder.recorded) {
        record_arrival(recorder, column, photon);
        ++recorder.recorded;
    }
    recorder.last_column = column;
    recorder.stopped = params.max_bounces > 0 && recorder.recorded >= params.max_bounces;
    return true;
}

// Whatever leaves the scene after a scattering leaves from the column of the last hit.
void flux_on_escape(FluxRecorder recorder, PhotonState photon) {
    if (photon.scatter_count >= 1 && recorder.last_column >= 0) {
        for (int b = 0; b < photon.bands; ++b) {
            const uvec2 share = photon_share(photon, b, recorder.dither);
            if (share == uvec2(0u)) continue;
            FIXED_POINT_ADD(up_words, kUpwellingSum, flux_entry(recorder.last_column, photon.first_band + b), share);
        }
    }
}

// Files the share of the photon's power that the surface keeps (wo, toward where the photon came
// from, in the hit's shading frame): a hit on the terrain instance goes to the terrain tally; any
// other to the cell of the layered grid and, on request, to the struck triangle's row.
void absorb_at_hit(MaterialRecord material, PhotonHit hit, vec3 wo, float dx, float dy, PhotonState photon,
                   uint dither) {
    const bool terrain = params.terrain_instance_id >= 0 && hit.instance_id == params.terrain_instance_id;
    const int cell = terrain ? 0
                             : grid_cell_element(hit.position.x, hit.position.y, hit.position.z, dx, dy, params.nx,
                                                 params.ny, params.num_layers, params.num_bands);
    const int primitive = params.per_leaf != 0u && hit.global_primitive_id >= 0 &&
                                  uint(hit.global_primitive_id) < params.num_primitives
                              ? hit.global_primitive_id
                              : -1;
    for (int b = 0; b < photon.bands; ++b) {
        const int band = photon.first_band + b;
        const float albedo = material.type == kMaterialRPV ? rpv_albedo(hit.material_id, band, wo.z) : 0.0;
        const float absorbed =
            absorptance(material, band, params.num_bands, hit.is_back_face, albedo) * photon_power(photon, b);
        const uvec2 share = fixed_point_split(absorbed, dither);
        if (share == uvec2(0u)) continue;
        if (terrain) {
            FIXED_POINT_ADD(terrain_words, kTerrainSum, band, share);
            continue;
        }
        FIXED_POINT_ADD(grid_words, kGridSum, cell + band, share);
        if (primitive >= 0) FIXED_POINT_ADD(leaf_words, kLeafSum, primitive * params.num_bands + band, share);
    }
}

#endif
