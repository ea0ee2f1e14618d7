// Ray generation of the passive microwave run: brightness temperatures per pixel.
#include "optix/device/microwave_device.h"

DORV_LAUNCH_PARAMS(dorv::MwLaunchParams)

DORV_PROGRAM(__raygen__passive_mw) { dorv::mw::device::render_pixel<false>(launch_params()); }
