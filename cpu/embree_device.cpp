/*
 * Creates Embree devices with an optional configuration string from DORV_EMBREE_CONFIG and turns
 * Embree error codes into names; new_device uses error_name to explain a refused device.
 */
#include "cpu/embree_device.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace dorv::embree {

DeviceHandle new_device() {
    const char* config = std::getenv("DORV_EMBREE_CONFIG");
    // An empty value counts as unset: both cases pass nullptr, Embree's default configuration.
    const bool configured = config != nullptr && config[0] != '\0';
    DeviceHandle device(rtcNewDevice(configured ? config : nullptr));
    // A null handle means Embree refused the device; the owner then holds nothing to release.
    if (device)
        return device;
    // Without a device Embree reports the failure through the null device.
    const std::string reason = error_name(rtcGetDeviceError(nullptr));
    // The variable is named only when it was used, so a failure with no configuration is not
    // blamed on it.
    if (!configured)
        throw std::runtime_error("Failed to create Embree device (" + reason + ")");
    throw std::runtime_error("Failed to create Embree device with DORV_EMBREE_CONFIG='" + std::string(config) +
                             "' (" + reason +
                             "): set it to a configuration Embree accepts, such as 'isa=avx2', or unset it");
}

// Any code outside the six listed maps to RTC_ERROR_UNKNOWN, so the result is never null.
const char* error_name(RTCError code) {
    switch (code) {
    case RTC_ERROR_NONE: return "RTC_ERROR_NONE";
    case RTC_ERROR_INVALID_ARGUMENT: return "RTC_ERROR_INVALID_ARGUMENT";
    case RTC_ERROR_INVALID_OPERATION: return "RTC_ERROR_INVALID_OPERATION";
    case RTC_ERROR_OUT_OF_MEMORY: return "RTC_ERROR_OUT_OF_MEMORY";
    case RTC_ERROR_UNSUPPORTED_CPU: return "RTC_ERROR_UNSUPPORTED_CPU";
    case RTC_ERROR_CANCELLED: return "RTC_ERROR_CANCELLED";
    default: return "RTC_ERROR_UNKNOWN";
    }
}

} // namespace dorv::embree
