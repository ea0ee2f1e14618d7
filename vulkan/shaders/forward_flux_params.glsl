// The parameter block of forward_flux.comp (ForwardFluxParams, shader_records.h) and
// where an invocation's photon and bands come from: the dispatch is (ceil(batch / 64), chunks, 1),
// x counting the batch's photons from photon_offset, y the chunks of `capacity` bands, the
// shader's band capacity (one chunk, all bands, unless there are more bands than any capacity).
#ifndef DORV_FORWARD_FLUX_PARAMS_GLSL
#define DORV_FORWARD_FLUX_PARAMS_GLSL

#include "shader_records.h"

// The photon of this invocation and the first of its bands; false for an invocation beyond the
// batch (the last workgroup's spare lanes) or a chunk beyond num_bands.
bool flux_invocation(ForwardFluxParams params, uvec3 global_id, int capacity, out uint photon, out int first_band) {
    photon = params.photon_offset + global_id.x;
    first_band = int(global_id.y) * capacity;
    return global_id.x < params.batch_photons && first_band < params.num_bands;
}

#endif
