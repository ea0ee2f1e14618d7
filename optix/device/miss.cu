// Miss programs of the main pipeline (conventions in surface_hit.h).
#include "optix/device/surface_hit.h"

DORV_LAUNCH_PARAMS(dorv::LaunchParams)

DORV_PROGRAM(__miss__radiance) {
    dorv::device::SurfaceHit& hit = dorv::device::current_surface_hit();
    hit.hit = 0;
    hit.t = optixGetRayTmax();
}

DORV_PROGRAM(__miss__shadow) { optixSetPayload_0(0u); }
