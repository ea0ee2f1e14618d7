#pragma once
// The one way this code opens an Embree device, so that every device honours
// DORV_EMBREE_CONFIG (docs/cpu.md).
#include "cpu/embree_handles.h"

namespace dorv::embree {

// A new Embree device, configured by the environment variable DORV_EMBREE_CONFIG when it is
// set and not empty (for instance "isa=avx2" or "verbose=1"); throws std::runtime_error,
// naming the variable and its value, when Embree refuses the device.
DeviceHandle new_device();

// The enumerator's name, for messages ("RTC_ERROR_INVALID_ARGUMENT").
const char* error_name(RTCError code);

} // namespace dorv::embree
