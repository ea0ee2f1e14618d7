#pragma once
// Addressing into the spectral parameter array. Offsets are int32 as stored; the index
// arithmetic is widened to 64 bits so that a large table cannot wrap.
#include <cstdint>

#include "common/dorv_hd.h"

namespace dorv::spectral {

inline constexpr int kSkyZenithRows = 16;    // 6 degrees apart, zenith to horizon
inline constexpr int kSkyAzimuthColumns = 32; // full circle
inline constexpr int kSkyTablePerBand = kSkyZenithRows * kSkyAzimuthColumns;
inline constexpr int kHosekWilkieCoefficients = 10; // nine shape parameters, then zenith radiance

// Row r, band b of a material whose rows start at offset.
DORV_HD inline std::int64_t material_index(std::int32_t offset, int row, int n_bands, int band) {
    return std::int64_t(offset) + std::int64_t(row) * n_bands + band;
}

// Sun spectrum and isotropic sky radiance: one value per band.
DORV_HD inline std::int64_t band_index(std::int32_t offset, int band) {
    return std::int64_t(offset) + band;
}

DORV_HD inline std::int64_t directional_sky_index(std::int32_t offset, int band, int zenith_row,
                                                  int azimuth_column) {
    return std::int64_t(offset) + std::int64_t(kSkyTablePerBand) * band +
           kSkyAzimuthColumns * zenith_row + azimuth_column;
}

DORV_HD inline std::int64_t hosek_wilkie_index(std::int32_t offset, int band, int coefficient) {
    return std::int64_t(offset) + std::int64_t(kHosekWilkieCoefficients) * band + coefficient;
}

// Elements [first, first + count) lie inside an array of the given size.
DORV_HD inline bool range_inside(std::int64_t first, std::int64_t count, std::int64_t size) {
    return first >= 0 && count >= 0 && first <= size && count <= size - first;
}

} // namespace dorv::spectral
