#pragma once
// Phase-matrix tables for the microwave scattering tests, laid out as
// microwave/volume_scattering.h reads them: a matrix function of (incidence cosine, scattered
// cosine, azimuth difference) at the bin centres, normalised so that M00 averages to 1 over
// the scattered directions of each incidence bin, and cumulative tables that follow M00 (or are
// flat, to exercise the weights).
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace dorv::test_tables {

struct PhaseTables {
    std::vector<float> mueller, cdf_cts, cdf_dphi;
    int n_cti = 0, n_cts = 0, n_dphi = 0;
};

// Fills m[16] (I, Q, U, V basis) for incidence cosine mu_i, scattered cosine mu_s (signed to
// the direction of travel) and azimuth difference dphi.
using MatrixOf = std::function<void(double mu_i, double mu_s, double dphi, double m[16])>;

inline PhaseTables make_tables(int n_cti, int n_cts, int n_dphi, const MatrixOf& matrix, bool flat_cdf = false) {
    PhaseTables t;
    t.n_cti = n_cti;
    t.n_cts = n_cts;
    t.n_dphi = n_dphi;
    const std::size_t entries = std::size_t(n_cti) * n_cts * n_dphi;
    t.mueller.resize(16 * entries);
    t.cdf_cts.resize(std::size_t(n_cti) * n_cts);
    t.cdf_dphi.resize(entries);
    const double pi = 3.141592653589793;
    for (int i = 0; i < n_cti; ++i) {
        const double mu_i = (i + 0.5) / n_cti;
        std::vector<double> m(16 * std::size_t(n_cts) * n_dphi);
        double mean = 0.0;
        for (int k = 0; k < n_cts; ++k)
            for (int l = 0; l < n_dphi; ++l) {
                double* e = &m[16 * (std::size_t(k) * n_dphi + l)];
                matrix(mu_i, -1.0 + 2.0 * (k + 0.5) / n_cts, 2.0 * pi * (l + 0.5) / n_dphi, e);
                mean += e[0];
            }
        mean /= double(n_cts) * n_dphi;
        double cts = 0.0;
        for (int k = 0; k < n_cts; ++k) {
            double row = 0.0;
            for (int l = 0; l < n_dphi; ++l) {
                const std::size_t local = std::size_t(k) * n_dphi + l;
                const std::size_t entry = std::size_t(i) * n_cts * n_dphi + local;
                for (int c = 0; c < 16; ++c)
                    t.mueller[16 * entry + c] = static_cast<float>(m[16 * local + c] / mean);
                row += flat_cdf ? 1.0 : m[16 * local];
                t.cdf_dphi[entry] = static_cast<float>(row);
            }
            for (int l = 0; l < n_dphi; ++l) {
                const std::size_t entry = (std::size_t(i) * n_cts + k) * n_dphi + l;
                t.cdf_dphi[entry] = row > 0.0 ? static_cast<float>(t.cdf_dphi[entry] / row) : 0.0f;
            }
            cts += row;
            t.cdf_cts[std::size_t(i) * n_cts + k] = static_cast<float>(cts);
        }
        for (int k = 0; k < n_cts; ++k)
            t.cdf_cts[std::size_t(i) * n_cts + k] = static_cast<float>(t.cdf_cts[std::size_t(i) * n_cts + k] / cts);
    }
    return t;
}

// Polarisation-keeping isotropic scattering: the identity everywhere.
inline void isotropic(double, double, double, double m[16]) {
    for (int c = 0; c < 16; ++c)
        m[c] = c % 5 == 0 ? 1.0 : 0.0;
}

// Isotropic scattering that keeps the field's components perpendicular and parallel to the
// scattering plane, in the H, V frames of the incident and scattered directions (vertical
// axis the direction of travel's side of the normal, h = z x k / |z x k|, v = h x k).
inline void scattering_plane_isotropic(double mu_i, double mu_s, double dphi, double m[16]) {
    using V3 = std::array<double, 3>;
    const auto cross = [](V3 a, V3 b) {
        return V3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    const auto dot = [](V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const auto unit = [&](V3 a) {
        const double n = std::sqrt(dot(a, a));
        return V3{a[0] / n, a[1] / n, a[2] / n};
    };
    const double si = std::sqrt(1 - mu_i * mu_i), ss = std::sqrt(1 - mu_s * mu_s);
    const V3 ki{si, 0, mu_i}, ks{ss * std::cos(dphi), ss * std::sin(dphi), mu_s};
    const V3 z{0, 0, 1};
    const V3 hi = unit(cross(z, ki)), vi = cross(hi, ki), hs = unit(cross(z, ks)), vs = cross(hs, ks);
    V3 perp = cross(ki, ks);
    perp = dot(perp, perp) > 1e-24 ? unit(perp) : hi;
    const V3 par_i = cross(perp, ki), par_s = cross(perp, ks);
    // Amplitudes: rows scattered (v, h), columns incident (v, h).
    const auto amplitude = [&](V3 p, V3 q) { return dot(p, perp) * dot(perp, q) + dot(p, par_s) * dot(par_i, q); };
    const double vv = amplitude(vs, vi), vh = amplitude(vs, hi), hv = amplitude(hs, vi), hh = amplitude(hs, hi);
    // Modified Mueller on (I_v, I_h, U, V) of a real amplitude matrix, then (I, Q, U, V) with
    // Q = I_v - I_h: rows I = v + h, Q = v - h; columns through I_v = (I + Q) / 2, I_h = (I - Q) / 2.
    const double a[4][4] = {{vv * vv, vh * vh, vv * vh, 0},
                            {hv * hv, hh * hh, hv * hh, 0},
                            {2 * vv * hv, 2 * vh * hh, vv * hh + vh * hv, 0},
                            {0, 0, 0, vv * hh - vh * hv}};
    double rows[4][4];
    for (int c = 0; c < 4; ++c) {
        rows[0][c] = a[0][c] + a[1][c];
        rows[1][c] = a[0][c] - a[1][c];
        rows[2][c] = a[2][c];
        rows[3][c] = a[3][c];
    }
    for (int r = 0; r < 4; ++r) {
        m[4 * r + 0] = 0.5 * (rows[r][0] + rows[r][1]);
        m[4 * r + 1] = 0.5 * (rows[r][0] - rows[r][1]);
        m[4 * r + 2] = rows[r][2];
        m[4 * r + 3] = rows[r][3];
    }
}

// Henyey-Greenstein in M00 and the diagonal, with asymmetry g.
inline MatrixOf henyey_greenstein(double g) {
    return [g](double mu_i, double mu_s, double dphi, double m[16]) {
        const double c = mu_i * mu_s + std::sqrt((1 - mu_i * mu_i) * (1 - mu_s * mu_s)) * std::cos(dphi);
        const double p = (1 - g * g) / std::pow(1 + g * g - 2 * g * c, 1.5);
        for (int k = 0; k < 16; ++k)
            m[k] = k % 5 == 0 ? p : 0.0;
    };
}

// A polarising table whose first row still integrates to (4 pi, 0, 0, 0): Q couples to I with
// cos(2 dphi) (HH and VV differ), Q is partly depolarised (HV appears), U and V are damped.
inline void polarising(double mu_i, double mu_s, double dphi, double m[16]) {
    const double p = 1.0 + 0.5 * mu_i * mu_s;
    const double a = 0.4 * std::cos(2.0 * dphi);
    const double values[16] = {p, a * p, 0, 0, a * p, 0.8 * p, 0, 0, 0, 0, 0.7 * p, 0.1 * p, 0, 0, -0.1 * p, 0.7 * p};
    for (int k = 0; k < 16; ++k)
        m[k] = values[k];
}

} // namespace dorv::test_tables
