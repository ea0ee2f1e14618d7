// Mirrors common/photon_tally.h: where the forward tracers file what a photon leaves behind,
// the share a surface absorbs, the cell of the layered absorption grid and the column of the
// flux maps. Grid cells are measured from world x = 0 and y = 0 in steps of dx and dy. The
// including shader defines float spectral_param(int index) and float layer_height(int k), its
// reads of the spectral parameter array and the layer heights, and what rpv_albedo.glsl needs,
// first; each keeps its index inside the bound data. Indices are int:
// the host refuses tallies larger than a storage buffer can hold, and those hold fewer than 2^31
// entries.
#ifndef DORV_PHOTON_TALLY_GLSL
#define DORV_PHOTON_TALLY_GLSL

#include "bsdf.glsl"
#include "rpv_albedo.glsl"
#include "spectral.glsl"
#include "vec_math.glsl"

// Share of the arriving power that a surface keeps in one band: 1 - what the side struck
// reflects, less the transmittance where the material transmits. A Lambertian side reflects its
// reflectance row; an RPV surface its directional albedo at the incidence, `albedo` (which other
// types ignore). A type that scatters nothing keeps everything. Rows are addressed with the
// scene's band count.
float absorptance(MaterialRecord material, int band, int scene_bands, bool back_face, float albedo) {
    if (material_row_count(material.type) == 0) return 1.0;
    if (material.type == kMaterialRPV) return 1.0 - albedo;
    const int offset = material.spectral_offset;
    const int reflected = reflected_row(material.type, back_face);
    const float reflectance = spectral_param(material_index(offset, reflected, scene_bands, band));
    const int transmitted = transmitted_row(material.type);
    if (transmitted < 0) return 1.0 - reflectance;
    return 1.0 - (reflectance + spectral_param(material_index(offset, transmitted, scene_bands, band)));
}

// The CPU compares q with count in double precision. Without doubles: for 0 <= q < 2^31 and an
// integer count, q < count exactly when trunc(q) < count, so count is never rounded to float.
const float kIntLimit = 2147483648.0;

// Column of the layered grid along one axis: the cell count truncated toward zero, clamped to
// the edge columns, so that every absorption lands in some cell. A non-finite quotient (for
// instance a cell size of 0) goes to the nearer edge, NaN to column 0.
int clamped_column(float coordinate, float cell_size, int count) {
    const float q = coordinate / cell_size;
    if (!(q >= 1.0)) return 0;
    if (!(q < kIntLimit)) return count - 1;
    const int column = int(q);
    return column >= count ? count - 1 : column;
}

// First layer k with heights[k] <= z < heights[k + 1]; below the lowest boundary layer 0,
// anywhere else (above the top, or a height no layer holds) the top layer.
int layer_index(float z, int n_layers) {
    for (int k = 0; k < n_layers; ++k) {
        if (layer_height(k) <= z && z < layer_height(k + 1)) return k;
    }
    return z < layer_height(0) ? 0 : n_layers - 1;
}

// Element of band 0 of the cell holding (x, y, z), in a grid laid out [nz][ny][nx][bands].
int grid_cell_element(float x, float y, float z, float dx, float dy, int nx, int ny, int n_layers, int bands) {
    const int ix = clamped_column(x, dx, nx);
    const int iy = clamped_column(y, dy, ny);
    const int iz = layer_index(z, n_layers);
    return ((iz * ny + iy) * nx + ix) * bands;
}

// Index along one axis of the flux maps, truncated toward zero, or -1 outside [0, count):
// points within one cell below 0 truncate to column 0 and count.
int flux_axis_index(float coordinate, float cell_size, int count) {
    const float q = coordinate / cell_size;
    if (!(q > -1.0 && q < kIntLimit)) return -1;
    const int column = int(q);
    // A q in (-1, 0) lies below every count from 0 up.
    const bool inside = q < 0.0 ? count >= 0 : column < count;
    return inside ? column : -1;
}

// Column iy * nx + ix of the flux maps holding (x, y), or -1 outside the grid.
int flux_column(float x, float y, float dx, float dy, int nx, int ny) {
    const int ix = flux_axis_index(x, dx, nx);
    const int iy = flux_axis_index(y, dy, ny);
    if (ix < 0 || iy < 0) return -1;
    return iy * nx + ix;
}

#endif
