// Mirrors common/sky.h. The including shader defines DORV_SKY_PARAM(index), the read of the
// float array that holds the table (GLSL functions cannot take a buffer as an argument).
#ifndef DORV_SKY_GLSL
#define DORV_SKY_GLSL

#include "bsdf.glsl"
#include "spectral.glsl"

// Bilinear lookup in the [band][16 zenith rows][32 azimuth columns] table: rows 6 degrees
// apart from the zenith, columns 11.25 degrees apart clockwise from -y (azimuth atan2(x, -y)).
float eval_directional_sky(int offset, vec3 dir, int band) {
    if (offset < 0 || dir.z <= 0.0)
        return 0.0; // nothing below or on the horizon
    const int rows = kSkyZenithRows;
    const int columns = kSkyAzimuthColumns;
    const float theta = acos(clamp(dir.z, 0.0, 1.0));
    const float u = theta * (2.0 / kPi) * float(rows - 1);
    float phi = atan(dir.x, -dir.y);
    if (phi < 0.0)
        phi += kTwoPi;
    const float a = phi * (float(columns) / kTwoPi);
    // A non-finite direction has no table cell.
    if (!(u >= 0.0 && a >= 0.0 && a <= float(columns)))
        return uintBitsToFloat(0x7fc00000u);

    const int i = int(clamp(u, 0.0, float(rows - 2)));
    const float tz = u - float(i);
    const float j = floor(a);
    const float ta = a - j;
    const int j0 = int(j) % columns;
    const int j1 = (j0 + 1) % columns; // the last column interpolates toward column 0

    const float v00 = DORV_SKY_PARAM(directional_sky_index(offset, band, i, j0));
    const float v01 = DORV_SKY_PARAM(directional_sky_index(offset, band, i, j1));
    const float v10 = DORV_SKY_PARAM(directional_sky_index(offset, band, i + 1, j0));
    const float v11 = DORV_SKY_PARAM(directional_sky_index(offset, band, i + 1, j1));
    const float low = v00 + (v01 - v00) * ta;
    const float high = v10 + (v11 - v10) * ta;
    const float radiance = low + (high - low) * tz;
    return radiance < 0.0 ? 0.0 : radiance;
}

#endif
