// Mirrors common/sky.h: sky radiance of a ray leaving the scene. The including shader defines
// float spectral_param(int index), its read of the spectral parameter array, before this file.
#ifndef DORV_SKY_GLSL
#define DORV_SKY_GLSL

#include "spectral.glsl"
#include "vec_math.glsl"

// Extended Perez form normalised by its own zenith value: p9 is the band's zenith radiance and
// p0..p8 shape the sky. dir is the unit world direction of the escaping ray; sun is used as
// stored, without normalisation.
float eval_hw_sky(int offset, vec3 dir, int band, vec3 sun) {
    float p[kHosekWilkieCoefficients];
    for (int i = 0; i < kHosekWilkieCoefficients; ++i) {
        p[i] = spectral_param(hosek_wilkie_index(offset, band, i));
    }
    if (p[9] <= 0.0) return 0.0;

    const float cos_theta = at_least(dir.z, 0.001); // below the horizon: as at grazing view
    const float cos_gamma = clamp_to(dot(dir, sun), -1.0, 1.0);
    const float gamma = acos_c(cos_gamma);
    const float shape = (1.0 + p[0] * exp(p[1] / cos_theta)) *
                        (1.0 + p[2] * exp(p[3] * gamma) + p[4] * cos_gamma * cos_gamma +
                         p[5] * exp(p[6] * gamma * gamma) + p[7] * sqrt(cos_theta) + p[8]);

    // Zenith view: theta = 0 and the sun angle is the sun's zenith angle (horizon at most).
    const float cos_sun = clamp_to(sun.z, 0.0, 1.0);
    const float theta_sun = acos_c(cos_sun);
    const float zenith = (1.0 + p[0] * exp(p[1])) *
                         (1.0 + p[2] * exp(p[3] * theta_sun) + p[4] * cos_sun * cos_sun +
                          p[5] * exp(p[6] * theta_sun * theta_sun) + p[7] + p[8]);

    const float radiance = p[9] * shape / at_least(zenith, 0.001);
    return radiance < 0.0 ? 0.0 : radiance;
}

// Bilinear lookup in the [band][16 zenith rows][32 azimuth columns] table: rows 6 degrees
// apart from the zenith, columns 11.25 degrees apart from -y toward +x (azimuth atan2(x, -y),
// counterclockwise seen from above).
float eval_directional_sky(int offset, vec3 dir, int band) {
    if (offset < 0 || dir.z <= 0.0) return 0.0; // nothing below or on the horizon

    const int rows = kSkyZenithRows;
    const int columns = kSkyAzimuthColumns;
    const float theta = acos_c(clamp_to(dir.z, 0.0, 1.0));
    const float u = theta * (2.0 / kPi) * float(rows - 1);
    float phi = atan2_c(dir.x, -dir.y);
    if (phi < 0.0) phi += kTwoPi;
    const float a = phi * (float(columns) / kTwoPi);
    // A non-finite direction has no table cell; NaN is returned rather than a made-up value.
    if (!(u >= 0.0 && a >= 0.0 && a <= float(columns))) {
        return quiet_nan();
    }

    const int i = int(clamp_to(u, 0.0, float(rows - 2)));
    const float tz = u - float(i);
    const float j = floor(a);
    const float ta = a - j;
    const int j0 = int(j) % columns;
    const int j1 = (j0 + 1) % columns; // the last column interpolates toward column 0

    const float v00 = spectral_param(directional_sky_index(offset, band, i, j0));
    const float v01 = spectral_param(directional_sky_index(offset, band, i, j1));
    const float v10 = spectral_param(directional_sky_index(offset, band, i + 1, j0));
    const float v11 = spectral_param(directional_sky_index(offset, band, i + 1, j1));
    const float low = v00 + (v01 - v00) * ta;
    const float high = v10 + (v11 - v10) * ta;
    const float radiance = low + (high - low) * tz;
    return radiance < 0.0 ? 0.0 : radiance;
}

// The sky that lights the scene: the directional table first, else the Hosek-Wilkie sky,
// else the isotropic spectrum; an offset of -1 switches that sky off.
struct SkyLookup {
    int directional_offset;
    int hw_offset;
    int isotropic_offset;
    vec3 hw_sun;
};

bool sky_any(SkyLookup sky) {
    return sky.directional_offset >= 0 || sky.hw_offset >= 0 || sky.isotropic_offset >= 0;
}

// Radiance of band b arriving from the unit direction toward_sky.
float sky_radiance(SkyLookup sky, vec3 toward_sky, int band) {
    if (sky.directional_offset >= 0) return eval_directional_sky(sky.directional_offset, toward_sky, band);
    if (sky.hw_offset >= 0) return eval_hw_sky(sky.hw_offset, toward_sky, band, sky.hw_sun);
    if (sky.isotropic_offset >= 0) return spectral_param(band_index(sky.isotropic_offset, band));
    return 0.0;
}

#endif
