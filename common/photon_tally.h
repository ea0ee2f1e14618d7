#pragma once
// Where the forward tracers file what a photon leaves behind: the share a surface absorbs,
// the cell of the layered absorption grid and the column of the flux maps. Grid cells are
// measured from world x = 0 and y = 0 in steps of dx and dy.
#include <cstdint>

#include "common/bsdf.h"
#include "common/dorv_hd.h"
#include "common/rpv_albedo.h"
#include "common/scene_types.h"
#include "common/spectral.h"
#include "common/vec_math.h"

namespace dorv::photons {

// Share of the arriving power that a surface keeps in one band: 1 - what the side struck
// reflects, less the transmittance where the material transmits. A Lambertian side reflects its
// reflectance row; an RPV surface its directional albedo at the incidence, `albedo` (which other
// types ignore). A type that scatters nothing keeps everything. Rows are addressed with the
// scene's band count.
DORV_HD inline double absorptance(const MaterialData& material, int band, int scene_bands,
                                  const float* params, bool back_face, float albedo) {
    auto row = [&](int r) {
        return params[spectral::material_index(material.spectral_offset, r, scene_bands, band)];
    };
    if (optics::material_row_count(material.type) == 0) return 1.0;
    if (material.type == MaterialType::RPV) return 1.0 - double(albedo);
    const float reflectance = row(optics::reflected_row(material.type, back_face));
    const int transmitted = optics::transmitted_row(material.type);
    return transmitted < 0 ? 1.0 - double(reflectance) : 1.0 - double(reflectance + row(transmitted));
}

// Column of the layered grid along one axis: the cell count truncated toward zero, clamped
// to the edge columns, so that every absorption lands in some cell. A non-finite quotient
// (for instance a cell size of 0) goes to the nearer edge, NaN to column 0.
DORV_HD inline int clamped_column(float coordinate, float cell_size, int count) {
    const float q = coordinate / cell_size;
    if (!(q >= 1.0f)) return 0;
    if (double(q) >= double(count)) return count - 1;
    return int(q);
}

// First layer k with heights[k] <= z < heights[k + 1]; below the lowest boundary layer 0,
// anywhere else (above the top, or a height no layer holds) the top layer.
DORV_HD inline int layer_index(float z, const float* heights, int n_layers) {
    for (int k = 0; k < n_layers; ++k) {
        if (heights[k] <= z && z < heights[k + 1]) return k;
    }
    return z < heights[0] ? 0 : n_layers - 1;
}

// Element of band 0 of the cell holding (x, y, z), in a grid laid out [nz][ny][nx][bands].
DORV_HD inline std::int64_t grid_cell_element(float x, float y, float z, float dx, float dy, int nx,
                                              int ny, const float* heights, int n_layers,
                                              int bands) {
    const std::int64_t ix = clamped_column(x, dx, nx);
    const std::int64_t iy = clamped_column(y, dy, ny);
    const std::int64_t iz = layer_index(z, heights, n_layers);
    return ((iz * ny + iy) * nx + ix) * bands;
}

// Index along one axis of the flux maps, truncated toward zero, or -1 outside [0, count):
// points within one cell below 0 truncate to column 0 and count.
DORV_HD inline int flux_axis_index(float coordinate, float cell_size, int count) {
    const float q = coordinate / cell_size;
    if (!(q > -1.0f && double(q) < double(count))) return -1;
    return int(q);
}

// Column iy * nx + ix of the flux maps holding (x, y), or -1 outside the grid.
DORV_HD inline std::int64_t flux_column(float x, float y, float dx, float dy, int nx, int ny) {
    const int ix = flux_axis_index(x, dx, nx);
    const int iy = flux_axis_index(y, dy, ny);
    if (ix < 0 || iy < 0) return -1;
    return std::int64_t(iy) * nx + ix;
}

} // namespace dorv::photons
