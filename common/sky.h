#pragma once
// Sky radiance of a ray leaving the scene, read from the spectral parameter array. The caller
// has checked once, before tracing, that each sky block lies inside the array.
#include <cmath>
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/spectral.h"
#include "common/vec_math.h"

namespace dorv::optics {

// Extended Perez form normalised by its own zenith value: p9 is the band's zenith radiance and
// p0..p8 shape the sky. dir is the unit world direction of the escaping ray; sun is the unit
// direction the scene stores.
DORV_HD inline float eval_hw_sky(const float* params, std::int32_t offset, float3 dir, int band,
                                 float3 sun) {
    float p[spectral::kHosekWilkieCoefficients];
    for (int i = 0; i < spectral::kHosekWilkieCoefficients; ++i) {
        p[i] = params[spectral::hosek_wilkie_index(offset, band, i)];
    }
    if (p[9] <= 0.0f) return 0.0f;

    const float cos_theta = at_least(dir.z, 0.001f); // below the horizon: as at grazing view
    const float cos_gamma = clamp_to(dot(dir, sun), -1.0f, 1.0f);
    const float gamma = acosf(cos_gamma);
    const float shape = (1.0f + p[0] * expf(p[1] / cos_theta)) *
                        (1.0f + p[2] * expf(p[3] * gamma) + p[4] * cos_gamma * cos_gamma +
                         p[5] * expf(p[6] * gamma * gamma) + p[7] * sqrtf(cos_theta) + p[8]);

    // Zenith view: theta = 0 and the sun angle is the sun's zenith angle (horizon at most).
    const float cos_sun = clamp_to(sun.z, 0.0f, 1.0f);
    const float theta_sun = acosf(cos_sun);
    const float zenith = (1.0f + p[0] * expf(p[1])) *
                         (1.0f + p[2] * expf(p[3] * theta_sun) + p[4] * cos_sun * cos_sun +
                          p[5] * expf(p[6] * theta_sun * theta_sun) + p[7] + p[8]);

    const float radiance = p[9] * shape / at_least(zenith, 0.001f);
    return radiance < 0.0f ? 0.0f : radiance;
}

// Bilinear lookup in the [band][16 zenith rows][32 azimuth columns] table: rows 6 degrees
// apart from the zenith, columns 11.25 degrees apart from -y toward +x (azimuth atan2(x, -y),
// counterclockwise seen from above).
DORV_HD inline float eval_directional_sky(const float* params, std::int32_t offset, float3 dir,
                                          int band) {
    if (offset < 0 || dir.z <= 0.0f) return 0.0f; // nothing below or on the horizon

    constexpr int rows = spectral::kSkyZenithRows;
    constexpr int columns = spectral::kSkyAzimuthColumns;
    const float theta = acosf(clamp_to(dir.z, 0.0f, 1.0f));
    const float u = theta * (2.0f / kPi) * float(rows - 1);
    float phi = atan2f(dir.x, -dir.y);
    if (phi < 0.0f) phi += kTwoPi;
    const float a = phi * (float(columns) / kTwoPi);
    // A non-finite direction has no table cell; NaN is returned rather than a made-up value.
    if (!(u >= 0.0f && a >= 0.0f && a <= float(columns))) {
        return NAN;
    }

    const int i = int(clamp_to(u, 0.0f, float(rows - 2)));
    const float tz = u - float(i);
    const float j = floorf(a);
    const float ta = a - j;
    const int j0 = int(j) % columns;
    const int j1 = (j0 + 1) % columns; // the last column interpolates toward column 0

    auto value = [&](int row, int column) {
        return params[spectral::directional_sky_index(offset, band, row, column)];
    };
    const float low = value(i, j0) + (value(i, j1) - value(i, j0)) * ta;
    const float high = value(i + 1, j0) + (value(i + 1, j1) - value(i + 1, j0)) * ta;
    const float radiance = low + (high - low) * tz;
    return radiance < 0.0f ? 0.0f : radiance;
}

// The sky that lights the scene: the directional table first, else the Hosek-Wilkie sky,
// else the isotropic spectrum; an offset of -1 switches that sky off.
struct SkyLookup {
    const float* params = nullptr;
    std::int32_t directional_offset = -1;
    std::int32_t hw_offset = -1;
    std::int32_t isotropic_offset = -1;
    float3 hw_sun = {0.0f, 0.0f, 1.0f};

    DORV_HD bool any() const {
        return directional_offset >= 0 || hw_offset >= 0 || isotropic_offset >= 0;
    }
};

// Radiance of band b arriving from the unit direction toward_sky.
DORV_HD inline float sky_radiance(const SkyLookup& sky, float3 toward_sky, int band) {
    if (sky.directional_offset >= 0)
        return eval_directional_sky(sky.params, sky.directional_offset, toward_sky, band);
    if (sky.hw_offset >= 0)
        return eval_hw_sky(sky.params, sky.hw_offset, toward_sky, band, sky.hw_sun);
    if (sky.isotropic_offset >= 0)
        return sky.params[spectral::band_index(sky.isotropic_offset, band)];
    return 0.0f;
}

} // namespace dorv::optics
