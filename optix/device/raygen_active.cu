// Ray generation of the active microwave run: monostatic backscatter per pixel.
#include "optix/device/microwave_device.h"

DORV_LAUNCH_PARAMS(dorv::MwLaunchParams)

DORV_PROGRAM(__raygen__active_mw) { dorv::mw::device::render_pixel<true>(launch_params()); }
