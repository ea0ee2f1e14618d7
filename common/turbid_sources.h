#pragma once
// Where a leaf of a turbid medium reads its fluorescence in the source fields of its instance,
// and the black-body radiance of a leaf that is sunlit with some probability.
//
// Index order of the source fields, with k bands, I instances, S cells reserved per instance,
// T zenith bins and P azimuth bins; band-major like the per-instance spectra (b * I + i):
//   spatial       [b][i][cell]          (b * I + i) * S + cell
//   orientation   [b][i][t][p]          (b * I + i) * T * P + t * P + p
//   joint         [b][i][cell][t][p]    ((b * I + i) * S + cell) * T * P + t * P + p
//   direct joint  the same as joint
// cell = (iz * ny + iy) * nx + ix in the instance's grid (nx, ny, nz) over its box, x fastest;
// a leaf outside the box takes the nearest cell. t bins the zenith angle of the emission
// direction (from the leaf toward the viewer) over [0, 180] degrees in T equal steps, 0 looking
// straight up; p bins its azimuth, counter-clockwise from +x, over [0, 360) degrees in P steps.
#include <cmath>
#include <cstdint>

#include "common/camera_paths.h"
#include "common/dorv_hd.h"
#include "common/vec_math.h"
#include "common/vector_types.h"

namespace dorv::optics {

// The bin of x among n equal bins over [lo, hi], the end bins taking what lies beyond; -1 for a
// non-finite x. A box flat along the axis has one bin there.
DORV_HD inline std::int64_t grid_bin(float x, float lo, float hi, std::int32_t n) {
    if (!(x - x == 0.0f)) return -1;
    if (n <= 1 || !(hi > lo)) return 0;
    const float f = (x - lo) / (hi - lo) * float(n);
    if (!(f >= 0.0f)) return 0; // below the box (or an infinite box)
    if (!(f < float(n))) return std::int64_t(n) - 1;
    const std::int64_t bin = std::int64_t(f);
    return bin < n ? bin : std::int64_t(n) - 1;
}

// The cell of `position` in an instance's grid `dims` over the box [lo, hi]; -1 for a
// non-finite position or a grid without cells.
DORV_HD inline std::int64_t source_cell(float3 position, const float* lo, const float* hi, const std::int32_t* dims) {
    if (dims[0] < 1 || dims[1] < 1 || dims[2] < 1) return -1;
    const std::int64_t ix = grid_bin(position.x, lo[0], hi[0], dims[0]);
    const std::int64_t iy = grid_bin(position.y, lo[1], hi[1], dims[1]);
    const std::int64_t iz = grid_bin(position.z, lo[2], hi[2], dims[2]);
    if (ix < 0 || iy < 0 || iz < 0) return -1;
    return (iz * dims[1] + iy) * dims[0] + ix;
}

// The emission-direction bin t * P + p of the unit direction w; -1 for a non-finite one.
DORV_HD inline std::int64_t source_direction_bin(float3 w, std::int32_t theta_bins, std::int32_t phi_bins) {
    if (theta_bins < 1 || phi_bins < 1) return -1;
    const float zenith = acosf(clamp_to(w.z, -1.0f, 1.0f));
    float azimuth = atan2f(w.y, w.x);
    if (azimuth < 0.0f) azimuth += kTwoPi;
    const std::int64_t t = grid_bin(zenith, 0.0f, kPi, theta_bins);
    const std::int64_t p = grid_bin(azimuth, 0.0f, kTwoPi, phi_bins);
    if (t < 0 || p < 0) return -1;
    return t * phi_bins + p;
}

// Radiance of a black body at a temperature; a temperature that is not above 0 emits nothing,
// as a surface's does.
DORV_HD inline float black_body(double lambda, double lambda5, float temperature) {
    return temperature > 0.0f ? float(planck_radiance(lambda, lambda5, temperature)) : 0.0f;
}

// Mean black-body radiance of a leaf that is sunlit with probability `sunlit_probability`.
DORV_HD inline float leaf_black_body(double lambda, double lambda5, float sunlit, float shaded,
                                     float sunlit_probability) {
    const float lit = black_body(lambda, lambda5, sunlit);
    if (sunlit == shaded) return lit;
    return sunlit_probability * lit + (1.0f - sunlit_probability) * black_body(lambda, lambda5, shaded);
}

} // namespace dorv::optics
