#pragma once
// Volume scattering of a microwave vegetation layer by its phase-matrix table: the table's
// layout, drawing a scattered direction from its two cumulative tables, the Mueller arithmetic
// of the path weights, and the free flights inside the layer. Host C++ and CUDA device code
// compile it; vulkan/shaders/volume_scattering.glsl mirrors it function for function.
//
// The table of one material (n_cti x n_cts x n_dphi entries, cell-centred bins):
//   incidence bin i:  |mu_i| in [i, i + 1) / n_cti, the cosine between the direction of travel
//                     and the layer's normal;
//   scattered bin k:  mu_s in -1 + 2 [k, k + 1) / n_cts, the scattered direction's cosine to the
//                     same axis, signed so that mu_s > 0 goes on through the layer (forward
//                     hemisphere) and mu_s < 0 turns back;
//   azimuth bin l:    dphi = phi_s - phi_i in 2 pi [l, l + 1) / n_dphi, about the direction of
//                     travel's side of the normal, right-handed;
//   mueller[(i n_cts + k) n_dphi + l][16]: the 4 x 4 phase matrix at the bin's centre, row-major,
//                     on Stokes vectors (I, Q, U, V) with Q = I_V - I_H (the trunks' specular
//                     tables use the same basis). It is normalised to 4 pi: over the sphere of
//                     scattered directions its first row integrates to (4 pi, 0, 0, 0), for each
//                     incidence. The layer's optical depth tau and single-scattering albedo omega
//                     carry the magnitudes; the table carries only the shape, so that
//                     omega * M / (4 pi) is the scattered radiance per steradian per unit
//                     extinguished flux;
//   cdf_cts[i n_cts + k]: cumulative over the scattered bins for incidence bin i;
//   cdf_dphi[(i n_cts + k) n_dphi + l]: cumulative over the azimuth bins for the pair (i, k).
// The cumulative tables only steer the sampling: the weight is M / (4 pi pdf), so any tables
// that give every bin where M is not zero a chance keep the estimate unbiased, and tables that
// follow M00 keep its variance low. A cumulative table need not end at 1 (it is read relative
// to its last value); one that is not increasing, or ends at or below 0, is drawn uniformly.
//
// A trunk's table has the same layout and normalisation, with the cosines to the trunk's normal.
// It spreads the trunk's reflection over directions: the reflectivities (of its specular table,
// else of its Fresnel model) give the magnitude, the table the shape.
//
// The layer is a slab along its surface's normal: optical depth x runs from 0 at the face a
// path entered by to tau at the other face. A path in it flies, collides, scatters, and leaves
// through one of the two faces at the point where it met the surface.
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::microwave {

inline constexpr float kFourPi = 4.0f * kPi;
// Cosines of flights are kept off 0, as the layer's transmissivity is.
inline constexpr float kFlightCosineFloor = 0.01f;
// The largest float below 1.
inline constexpr float kLastDraw = 0.99999994f;

struct PhaseTable {
    const float* mueller;
    const float* cdf_cts;
    const float* cdf_dphi;
    std::int32_t n_cti, n_cts, n_dphi;
};

DORV_HD inline bool table_usable(const PhaseTable& t) {
    return t.mueller != nullptr && t.cdf_cts != nullptr && t.cdf_dphi != nullptr && t.n_cti > 0 && t.n_cts > 0 &&
           t.n_dphi > 0;
}

// The bin of x in [0, 1) among n bins; values outside (and NaN) land in the end bins.
DORV_HD inline std::int32_t bin_of(float x, std::int32_t n) {
    const float f = x * static_cast<float>(n);
    if (!(f >= 1.0f))
        return 0;
    return f >= static_cast<float>(n - 1) ? n - 1 : static_cast<std::int32_t>(f);
}

struct BinDraw {
    std::int32_t bin;
    float probability;
};

// A bin drawn with u in [0, 1) from the n values of a cumulative table.
DORV_HD inline BinDraw draw_bin(const float* cdf, std::int32_t n, float u) {
    const float total = cdf[n - 1];
    bool ordered = total > 0.0f && total < 3.0e38f;
    for (std::int32_t k = 1; ordered && k < n; ++k)
        ordered = cdf[k] >= cdf[k - 1];
    if (!ordered || !(cdf[0] >= 0.0f))
        return {bin_of(u, n), 1.0f / static_cast<float>(n)};
    const float target = u * total;
    std::int32_t lo = 0, hi = n - 1; // the first bin whose cumulative value exceeds target
    while (lo < hi) {
        const std::int32_t mid = (lo + hi) / 2;
        if (cdf[mid] > target)
            hi = mid;
        else
            lo = mid + 1;
    }
    const float below = lo > 0 ? cdf[lo - 1] : 0.0f;
    return {lo, (cdf[lo] - below) / total};
}

struct ScatterDraw {
    float cosine;       // to the direction of travel's side of the normal
    float azimuth;      // from the incident direction's azimuth
    float pdf;          // per steradian
    std::int64_t entry; // of the Mueller table
};

// A scattered direction for a path arriving at |incidence| to the normal; u1..u4 uniform in
// [0, 1). pdf 0 marks a draw of a bin the tables give no chance.
DORV_HD inline ScatterDraw draw_scatter(const PhaseTable& t, float incidence, float u1, float u2, float u3, float u4) {
    const std::int32_t i = bin_of(fabsf(incidence), t.n_cti);
    // Draws lie in [0, 1]: a draw of 1 would land beyond the last bin with any chance.
    const BinDraw k = draw_bin(t.cdf_cts + std::int64_t(i) * t.n_cts, t.n_cts, at_most(u1, kLastDraw));
    const std::int64_t pair = std::int64_t(i) * t.n_cts + k.bin;
    const BinDraw l = draw_bin(t.cdf_dphi + pair * t.n_dphi, t.n_dphi, at_most(u2, kLastDraw));
    const float cosine_width = 2.0f / static_cast<float>(t.n_cts);
    const float azimuth_width = kTwoPi / static_cast<float>(t.n_dphi);
    ScatterDraw d;
    d.cosine = clamp_to(-1.0f + (static_cast<float>(k.bin) + u3) * cosine_width, -1.0f, 1.0f);
    d.azimuth = (static_cast<float>(l.bin) + u4) * azimuth_width;
    d.pdf = k.probability * l.probability / (cosine_width * azimuth_width);
    d.entry = pair * t.n_dphi + l.bin;
    return d;
}

// A surface (a trunk) scatters back only: a draw into the forward half is mirrored off the
// surface, so that a trunk's table has its two halves added.
DORV_HD inline float surface_cosine(float cosine) { return -fabsf(cosine); }

// The entry of the table for a scattered cosine and azimuth difference (radians, any turn).
DORV_HD inline std::int64_t table_entry(const PhaseTable& t, float incidence, float cosine, float azimuth) {
    const std::int32_t i = bin_of(fabsf(incidence), t.n_cti);
    const std::int32_t k = bin_of(0.5f * (cosine + 1.0f), t.n_cts);
    float turns = azimuth / kTwoPi;
    turns -= floorf(turns);
    const std::int32_t l = bin_of(turns, t.n_dphi);
    return (std::int64_t(i) * t.n_cts + k) * t.n_dphi + l;
}

// ---------------------------------------------------------------- directions

// The frame of a scattering event: axis is the normal on the side the path travels toward,
// e1 the horizontal part of the incident direction (any horizontal when it has none).
struct ScatterFrame {
    float3 axis, e1, e2;
};

DORV_HD inline ScatterFrame scatter_frame(float3 direction, float3 normal) {
    const float3 axis = dot(direction, normal) < 0.0f ? -normal : normal;
    const float3 horizontal = direction - dot(direction, axis) * axis;
    const float h = length(horizontal);
    ScatterFrame f;
    f.axis = axis;
    f.e1 = h > 1e-6f ? horizontal * (1.0f / h) : optics::local_frame(axis).b;
    f.e2 = cross(axis, f.e1);
    return f;
}

DORV_HD inline float3 scattered_direction(const ScatterFrame& f, float cosine, float azimuth) {
    const float sine = sqrtf(at_least(1.0f - cosine * cosine, 0.0f));
    return normalize(cosine * f.axis + (sine * cosf(azimuth)) * f.e1 + (sine * sinf(azimuth)) * f.e2);
}

// Cosine to the frame's axis and azimuth from e1 of a direction.
DORV_HD inline float frame_cosine(const ScatterFrame& f, float3 d) { return dot(d, f.axis); }
DORV_HD inline float frame_azimuth(const ScatterFrame& f, float3 d) { return atan2f(dot(d, f.e2), dot(d, f.e1)); }

// ---------------------------------------------------------------- Mueller arithmetic

// 4 x 4 matrices, row-major, on modified Stokes vectors (I_H, I_V, U, V): the basis of the
// weights, in which the output channels H and V are components.
struct Mueller {
    float m[16];
};

DORV_HD inline Mueller mueller_identity() {
    Mueller a{};
    for (int i = 0; i < 16; ++i)
        a.m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    return a;
}

DORV_HD inline Mueller mueller_product(const Mueller& a, const Mueller& b) {
    Mueller c;
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k)
                s += a.m[4 * r + k] * b.m[4 * k + col];
            c.m[4 * r + col] = s;
        }
    return c;
}

DORV_HD inline Mueller mueller_scaled(const Mueller& a, float s) {
    Mueller c;
    for (int i = 0; i < 16; ++i)
        c.m[i] = a.m[i] * s;
    return c;
}

// A table entry (I, Q, U, V basis) in the weights' basis: C M C^-1 with (I_H, I_V) =
// ((I - Q) / 2, (I + Q) / 2). adjoint: the matrix that carries radiance back along a path
// traced from the sensor, by reciprocity diag(1, 1, -1, 1) M^T diag(1, 1, -1, 1).
DORV_HD inline Mueller modified_mueller(const float* classic, bool adjoint) {
    float a[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const float sign = ((r == 2) != (c == 2)) ? -1.0f : 1.0f;
            a[4 * r + c] = adjoint ? sign * classic[4 * c + r] : classic[4 * r + c];
        }
    // Columns: M C^-1, C^-1 = [[1, 1], [-1, 1]] on (I, Q) and the identity on (U, V).
    float b[16];
    for (int r = 0; r < 4; ++r) {
        b[4 * r + 0] = a[4 * r + 0] - a[4 * r + 1];
        b[4 * r + 1] = a[4 * r + 0] + a[4 * r + 1];
        b[4 * r + 2] = a[4 * r + 2];
        b[4 * r + 3] = a[4 * r + 3];
    }
    // Rows: C (M C^-1), C = [[1/2, -1/2], [1/2, 1/2]] on (I, Q).
    Mueller out;
    for (int c = 0; c < 4; ++c) {
        out.m[c] = 0.5f * (b[c] - b[4 + c]);
        out.m[4 + c] = 0.5f * (b[c] + b[4 + c]);
        out.m[8 + c] = b[8 + c];
        out.m[12 + c] = b[12 + c];
    }
    return out;
}

// What a path weight passes on of unpolarised radiance in its H and V rows: the Russian
// roulette's measure of a weight.
DORV_HD inline float mueller_throughput(const Mueller& w) {
    return at_least(fabsf(w.m[0]) + fabsf(w.m[1]), fabsf(w.m[4]) + fabsf(w.m[5]));
}

// Paths whose weight falls below this survive with probability weight / threshold.
inline constexpr float kRouletteThreshold = 0.1f;

// Survival probability of a path of this throughput (1 above the threshold).
DORV_HD inline float roulette_survival(float throughput) {
    return throughput >= kRouletteThreshold ? 1.0f : at_least(throughput, 0.0f) / kRouletteThreshold;
}

// ---------------------------------------------------------------- flights in the layer

// Probability that a flight from depth x along a direction whose cosine to the entry axis is c
// leaves the layer without colliding.
DORV_HD inline float flight_escape(float tau, float x, float c) {
    const float path = c > 0.0f ? tau - x : x;
    return expf(-at_least(path, 0.0f) / at_least(fabsf(c), kFlightCosineFloor));
}

// Depth of the collision of a flight known to collide, drawn with u in [0, 1).
DORV_HD inline float collision_depth(float tau, float x, float c, float escape, float u) {
    const float optical_path = -logf(at_least(1.0f - u * (1.0f - escape), 1e-30f));
    const float mu = at_least(fabsf(c), kFlightCosineFloor);
    return clamp_to(x + (c > 0.0f ? mu : -mu) * optical_path, 0.0f, tau);
}

} // namespace dorv::microwave
