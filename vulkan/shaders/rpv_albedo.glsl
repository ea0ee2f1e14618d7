// Mirrors common/rpv_albedo.h: the directional albedo of the RPV materials by cosine, as the
// tracers read it from the table the host fills once per run. The including shader defines float
// albedo_value(int index) and int albedo_first_row(int material_id), its reads of the table,
// first; each keeps its index inside the bound data (the last gives -1 for an id outside the
// table).
#ifndef DORV_RPV_ALBEDO_GLSL
#define DORV_RPV_ALBEDO_GLSL

#include "vec_math.glsl"

// The directional albedo of the RPV materials, the share of the light arriving at cosine mu that
// their lobe scatters: tabulated by the host once per run at the cosines (j + 0.5) /
// kAlbedoCosines, one row of them per material and band.
const int kAlbedoCosines = 128;

// A row's albedo at cosine mu, linear between the tabulated cosines and held beyond the outer
// ones. Nothing is reflected at or below the horizon; NaN passes through.
float interpolated_albedo(int row, float mu) {
    if (!(mu > 0.0)) return isnan(mu) ? mu : 0.0;
    const int first = row * kAlbedoCosines;
    const float x = at_most(mu, 1.0) * float(kAlbedoCosines) - 0.5;
    if (x <= 0.0) return albedo_value(first);
    if (x >= float(kAlbedoCosines - 1)) return albedo_value(first + kAlbedoCosines - 1);
    const int j = int(x);
    const float below = albedo_value(first + j);
    return below + (albedo_value(first + j + 1) - below) * (x - float(j));
}

// The albedo of material_id in one band at cosine mu; 0 for a material the table has no row for.
float rpv_albedo(int material_id, int band, float mu) {
    const int first = albedo_first_row(material_id);
    if (first < 0) return 0.0;
    return interpolated_albedo(first + band, mu);
}

#endif
