// Mirrors common/spectral.h: addressing into the spectral parameter array. The host has
// checked every block a shader reads against the array, so the indices fit an int.
#ifndef DORV_SPECTRAL_GLSL
#define DORV_SPECTRAL_GLSL

const int kSkyZenithRows = 16;     // 6 degrees apart, zenith to horizon
const int kSkyAzimuthColumns = 32; // full circle
const int kSkyTablePerBand = kSkyZenithRows * kSkyAzimuthColumns;
const int kHosekWilkieCoefficients = 10; // nine shape parameters, then zenith radiance

// Row r, band b of a material whose rows start at offset.
int material_index(int offset, int row, int n_bands, int band) { return offset + row * n_bands + band; }

// Sun spectrum and isotropic sky radiance: one value per band.
int band_index(int offset, int band) { return offset + band; }

int directional_sky_index(int offset, int band, int zenith_row, int azimuth_column) {
    return offset + kSkyTablePerBand * band + kSkyAzimuthColumns * zenith_row + azimuth_column;
}

int hosek_wilkie_index(int offset, int band, int coefficient) {
    return offset + kHosekWilkieCoefficients * band + coefficient;
}

#endif
