// Mirrors common/spectral.h: addressing of the directional sky table.
#ifndef DORV_SPECTRAL_GLSL
#define DORV_SPECTRAL_GLSL

const int kSkyZenithRows = 16;     // 6 degrees apart, zenith to horizon
const int kSkyAzimuthColumns = 32; // full circle
const int kSkyTablePerBand = kSkyZenithRows * kSkyAzimuthColumns;

int directional_sky_index(int offset, int band, int zenith_row, int azimuth_column) {
    return offset + kSkyTablePerBand * band + kSkyAzimuthColumns * zenith_row + azimuth_column;
}

#endif
