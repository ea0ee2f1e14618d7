#pragma once
// The directional albedo of the RPV materials by cosine, as the tracers read it from the table the
// host fills once per run (common/rpv_albedo_table.h): the forward tracers for what a photon
// leaves at an RPV hit, the thermal cameras for what an RPV surface emits (1 minus its albedo at
// the view cosine).
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/vec_math.h"

namespace dorv::photons {

// The directional albedo of the RPV materials, the share of the light arriving at cosine mu that
// their lobe scatters: tabulated by the host once per run (common/rpv_albedo_table.h) at the
// cosines (j + 0.5) / kAlbedoCosines, one row of them per material and band.
inline constexpr int kAlbedoCosines = 128;

struct AlbedoTable {
    const std::int32_t* first_rows = nullptr; // per material id: the row of its band 0, -1 for none
    std::int32_t materials = 0;
    const float* values = nullptr; // kAlbedoCosines per row
};

// A row's albedo at cosine mu, linear between the tabulated cosines and held beyond the outer
// ones. Nothing is reflected at or below the horizon; NaN passes through.
DORV_HD inline float interpolated_albedo(const float* row, float mu) {
    if (!(mu > 0.0f)) return mu != mu ? mu : 0.0f;
    const float x = at_most(mu, 1.0f) * float(kAlbedoCosines) - 0.5f;
    if (x <= 0.0f) return row[0];
    if (x >= float(kAlbedoCosines - 1)) return row[kAlbedoCosines - 1];
    const int j = int(x);
    return row[j] + (row[j + 1] - row[j]) * (x - float(j));
}

// The albedo of material_id in one band at cosine mu; 0 for a material the table has no row for.
DORV_HD inline float rpv_albedo(const AlbedoTable& table, std::int32_t material_id, int band, float mu) {
    if (table.first_rows == nullptr || material_id < 0 || material_id >= table.materials) return 0.0f;
    const std::int32_t first = table.first_rows[material_id];
    if (first < 0) return 0.0f;
    return interpolated_albedo(table.values + (std::int64_t(first) + band) * kAlbedoCosines, mu);
}

} // namespace dorv::photons
