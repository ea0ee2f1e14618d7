// Mirrors microwave/volume_scattering.h function for function: the phase-matrix table's
// layout, drawing a scattered direction from its two cumulative tables, the Mueller arithmetic
// of the path weights and the free flights inside a layer. The table layout, the basis and the
// normalisation are described there.
//
// A table is read from three buffers the including shader declares: mueller_lut[] (16 floats
// per entry), cosine_cdf[] and azimuth_cdf[]; a PhaseTable holds offsets into them, which the
// host has checked to lie inside the data it uploaded.
#ifndef DORV_VOLUME_SCATTERING_GLSL
#define DORV_VOLUME_SCATTERING_GLSL

#include "surface_frame.glsl"

const float kFourPi = 12.566370614359172;
const float kFlightCosineFloor = 0.01;
// The largest float below 1.
const float kLastDraw = 0.99999994;

struct PhaseTable {
    uint mueller;  // first entry (of 16 floats) in mueller_lut
    uint cdf_cts;  // first value in cosine_cdf
    uint cdf_dphi; // first value in azimuth_cdf
    int n_cti;
    int n_cts;
    int n_dphi;
};

bool table_usable(PhaseTable t) { return t.n_cti > 0 && t.n_cts > 0 && t.n_dphi > 0; }

// The bin of x in [0, 1) among n bins; values outside (and NaN) land in the end bins.
int bin_of(float x, int n) {
    const float f = x * float(n);
    if (!(f >= 1.0))
        return 0;
    return f >= float(n - 1) ? n - 1 : int(f);
}

struct BinDraw {
    int bin;
    float probability;
};

// A bin drawn with u in [0, 1) from the n values of a cumulative table. azimuth: read
// azimuth_cdf, else cosine_cdf, from index first.
float cdf_value(bool azimuth, uint first, int k) {
    return azimuth ? azimuth_cdf[first + uint(k)] : cosine_cdf[first + uint(k)];
}

BinDraw draw_bin(bool azimuth, uint first, int n, float u) {
    const float total = cdf_value(azimuth, first, n - 1);
    bool ordered = total > 0.0 && total < 3.0e38;
    for (int k = 1; ordered && k < n; ++k)
        ordered = cdf_value(azimuth, first, k) >= cdf_value(azimuth, first, k - 1);
    if (!ordered || !(cdf_value(azimuth, first, 0) >= 0.0))
        return BinDraw(bin_of(u, n), 1.0 / float(n));
    const float target = u * total;
    int lo = 0;
    int hi = n - 1; // the first bin whose cumulative value exceeds target
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (cdf_value(azimuth, first, mid) > target)
            hi = mid;
        else
            lo = mid + 1;
    }
    const float below = lo > 0 ? cdf_value(azimuth, first, lo - 1) : 0.0;
    return BinDraw(lo, (cdf_value(azimuth, first, lo) - below) / total);
}

struct ScatterDraw {
    float cosine;  // to the direction of travel's side of the normal
    float azimuth; // from the incident direction's azimuth
    float pdf;     // per steradian
    uint entry;    // of the Mueller table, from its first entry
};

ScatterDraw draw_scatter(PhaseTable t, float incidence, float u1, float u2, float u3, float u4) {
    const int i = bin_of(abs(incidence), t.n_cti);
    // Draws lie in [0, 1]: a draw of 1 would land beyond the last bin with any chance.
    const BinDraw k = draw_bin(false, t.cdf_cts + uint(i * t.n_cts), t.n_cts, min(u1, kLastDraw));
    const uint pair = uint(i * t.n_cts + k.bin);
    const BinDraw l = draw_bin(true, t.cdf_dphi + pair * uint(t.n_dphi), t.n_dphi, min(u2, kLastDraw));
    const float cosine_width = 2.0 / float(t.n_cts);
    const float azimuth_width = 6.28318530717958647692 / float(t.n_dphi);
    ScatterDraw d;
    d.cosine = clamp(-1.0 + (float(k.bin) + u3) * cosine_width, -1.0, 1.0);
    d.azimuth = (float(l.bin) + u4) * azimuth_width;
    d.pdf = k.probability * l.probability / (cosine_width * azimuth_width);
    d.entry = pair * uint(t.n_dphi) + uint(l.bin);
    return d;
}

float surface_cosine(float cosine) { return -abs(cosine); }

uint table_entry(PhaseTable t, float incidence, float cosine, float azimuth) {
    const int i = bin_of(abs(incidence), t.n_cti);
    const int k = bin_of(0.5 * (cosine + 1.0), t.n_cts);
    float turns = azimuth / 6.28318530717958647692;
    turns -= floor(turns);
    const int l = bin_of(turns, t.n_dphi);
    return uint((i * t.n_cts + k) * t.n_dphi + l);
}

// ---------------------------------------------------------------- directions

struct ScatterFrame {
    vec3 axis;
    vec3 e1;
    vec3 e2;
};

ScatterFrame scatter_frame(vec3 direction, vec3 normal) {
    const vec3 axis = dot(direction, normal) < 0.0 ? -normal : normal;
    const vec3 horizontal = direction - dot(direction, axis) * axis;
    const float h = length(horizontal);
    ScatterFrame f;
    f.axis = axis;
    f.e1 = h > 1e-6 ? horizontal * (1.0 / h) : local_frame(axis).b;
    f.e2 = cross(axis, f.e1);
    return f;
}

vec3 scattered_direction(ScatterFrame f, float cosine, float azimuth) {
    const float sine = sqrt(max(1.0 - cosine * cosine, 0.0));
    return normalize(cosine * f.axis + (sine * cos(azimuth)) * f.e1 + (sine * sin(azimuth)) * f.e2);
}

float frame_cosine(ScatterFrame f, vec3 d) { return dot(d, f.axis); }
float frame_azimuth(ScatterFrame f, vec3 d) { return atan(dot(d, f.e2), dot(d, f.e1)); }

// ---------------------------------------------------------------- Mueller arithmetic

struct Mueller {
    float m[16];
};

Mueller mueller_identity() {
    Mueller a;
    for (int i = 0; i < 16; ++i)
        a.m[i] = (i % 5 == 0) ? 1.0 : 0.0;
    return a;
}

Mueller mueller_product(Mueller a, Mueller b) {
    Mueller c;
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) {
            float s = 0.0;
            for (int k = 0; k < 4; ++k)
                s += a.m[4 * r + k] * b.m[4 * k + col];
            c.m[4 * r + col] = s;
        }
    return c;
}

Mueller mueller_scaled(Mueller a, float s) {
    Mueller c;
    for (int i = 0; i < 16; ++i)
        c.m[i] = a.m[i] * s;
    return c;
}

// Entry `entry` of mueller_lut in the weights' basis; adjoint for paths traced from a radiometer.
Mueller modified_mueller(uint entry, bool adjoint) {
    float a[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const float sign = ((r == 2) != (c == 2)) ? -1.0 : 1.0;
            a[4 * r + c] = adjoint ? sign * mueller_lut[16u * entry + uint(4 * c + r)]
                                   : mueller_lut[16u * entry + uint(4 * r + c)];
        }
    float b[16];
    for (int r = 0; r < 4; ++r) {
        b[4 * r + 0] = a[4 * r + 0] - a[4 * r + 1];
        b[4 * r + 1] = a[4 * r + 0] + a[4 * r + 1];
        b[4 * r + 2] = a[4 * r + 2];
        b[4 * r + 3] = a[4 * r + 3];
    }
    Mueller outm;
    for (int c = 0; c < 4; ++c) {
        outm.m[c] = 0.5 * (b[c] - b[4 + c]);
        outm.m[4 + c] = 0.5 * (b[c] + b[4 + c]);
        outm.m[8 + c] = b[8 + c];
        outm.m[12 + c] = b[12 + c];
    }
    return outm;
}

float mueller_throughput(Mueller w) {
    return max(abs(w.m[0]) + abs(w.m[1]), abs(w.m[4]) + abs(w.m[5]));
}

const float kRouletteThreshold = 0.1;

float roulette_survival(float throughput) {
    return throughput >= kRouletteThreshold ? 1.0 : max(throughput, 0.0) / kRouletteThreshold;
}

// ---------------------------------------------------------------- flights in the layer

float flight_escape(float tau, float x, float c) {
    const float path = c > 0.0 ? tau - x : x;
    return exp(-max(path, 0.0) / max(abs(c), kFlightCosineFloor));
}

float collision_depth(float tau, float x, float c, float escape, float u) {
    const float optical_path = -log(max(1.0 - u * (1.0 - escape), 1e-30));
    const float mu = max(abs(c), kFlightCosineFloor);
    return clamp(x + (c > 0.0 ? mu : -mu) * optical_path, 0.0, tau);
}

#endif
