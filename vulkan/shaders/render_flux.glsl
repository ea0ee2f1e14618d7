// Mirrors cpu/render_flux.cpp for one band: the flux recorder that follows a photon's recorded
// hits. Included by forward_flux.comp after its accumulators (down_words, up_words,
// direct_words, diffuse_words) and params.
#ifndef DORV_RENDER_FLUX_GLSL
#define DORV_RENDER_FLUX_GLSL

#include "fixed_point.glsl"
#include "photon_engine.glsl"
#include "photon_source.glsl"
#include "photon_tally.glsl"

// The column of the last hit (-1 for none), how many hits were recorded, and whether the
// record limit has been reached.
struct FluxRecorder {
    int last_column;
    int recorded;
    bool stopped;
    uint dither; // the photon's rounding word for the fixed-point sums
};

int flux_entry(int column, int band) { return column * params.num_bands + band; }

uvec2 photon_share(PhotonState photon, uint dither) { return fixed_point_split(photon_power(photon), dither); }

// The power that has just arrived at column; what arrives from elsewhere left the previous column.
void record_arrival(inout FluxRecorder recorder, int column, int band, PhotonState photon) {
    const uvec2 share = photon_share(photon, recorder.dither);
    FIXED_POINT_ADD(down_words, flux_entry(column, band), share);
    if (params.decompose != 0u) {
        const bool direct = photon.source == kPhotonSourceSun && photon.scatter_count == 0;
        if (direct) {
            FIXED_POINT_ADD(direct_words, flux_entry(column, band), share);
        } else {
            FIXED_POINT_ADD(diffuse_words, flux_entry(column, band), share);
        }
    }
    if (recorder.last_column >= 0 && recorder.last_column != column) {
        FIXED_POINT_ADD(up_words, flux_entry(recorder.last_column, band), share);
    }
}

bool flux_on_hit(inout FluxRecorder recorder, vec3 position, float dx, float dy, int band, PhotonState photon) {
    if (recorder.stopped) return false;
    const int column = flux_column(position.x, position.y, dx, dy, params.nx, params.ny);
    if (column < 0) {
        recorder.last_column = -1; // an unrecorded hit breaks the chain of columns
        return true;
    }
    if (params.max_bounces == 0 || params.max_bounces > recorder.recorded) {
        record_arrival(recorder, column, band, photon);
        ++recorder.recorded;
    }
    recorder.last_column = column;
    recorder.stopped = params.max_bounces > 0 && recorder.recorded >= params.max_bounces;
    return true;
}

// Whatever leaves the scene after a scattering leaves from the column of the last hit.
void flux_on_escape(FluxRecorder recorder, int band, PhotonState photon) {
    if (photon.scatter_count >= 1 && recorder.last_column >= 0) {
        FIXED_POINT_ADD(up_words, flux_entry(recorder.last_column, band), photon_share(photon, recorder.dither));
    }
}

#endif
