// Miss program of the microwave pipelines: the ray left the scene; what lies beyond the
// atmosphere is the background of the miss record (the cosmic background).
#include "optix/device/microwave_device.h"
#include "optix/launch_records.h"

DORV_LAUNCH_PARAMS(dorv::MwLaunchParams)

DORV_PROGRAM(__miss__mw_radiance) {
    dorv::MwHitRecord& hit = dorv::mw::device::current_hit();
    hit.hit = 0;
    hit.material_id = -1;
    hit.background = dorv::device::sbt_data<dorv::MissData>().background[0];
}
