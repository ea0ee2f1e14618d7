#pragma once
// Beam, range-bin and pulse-kernel maths of the LiDAR, shared by the CPU simulator and the CUDA
// post-processing kernels. Plain functions on raw arrays: no exceptions, no allocation.
//
// Waveforms are laid out [pulse][bin][wavelength]; the functions here take a pointer to one
// pulse's block of num_bins x num_wavelengths floats. Return records are eight floats: x, y, z,
// intensity, return number (from 1), returns of its pulse, range, pulse index.
//
// Smoothing and peak picking take their single-precision arithmetic as a template argument:
// the CPU simulator uses the plain operators, the CUDA kernels (and their host twins) fused
// multiply-adds with denormals flushed to zero.
#include <cmath>
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/surface_frame.h"
#include "common/vec_math.h"

namespace dorv::lidar {

inline constexpr int kReturnStride = 8;

// The CPU's arithmetic: the operators as written.
struct PlainArithmetic {
    DORV_HD static float add(float a, float b) { return a + b; }
    DORV_HD static float mul_add(float a, float b, float c) { return a * b + c; }
    DORV_HD static bool greater(float a, float b) { return a > b; }
};

// The CUDA kernels' arithmetic (nvcc -ftz=true --fmad=false): every operand and result that is
// denormal counts as a zero of its sign, and multiply-adds are fused with one rounding. Written
// out so that the host gives the device's bits; on the device the flushes cost a compare.
struct FlushedFusedArithmetic {
    static constexpr float kSmallestNormal = 1.17549435e-38f;
    DORV_HD static float flush(float x) { return fabsf(x) < kSmallestNormal ? copysignf(0.0f, x) : x; }
    DORV_HD static float add(float a, float b) { return flush(flush(a) + flush(b)); }
    DORV_HD static float mul_add(float a, float b, float c) { return flush(fmaf(flush(a), flush(b), flush(c))); }
    DORV_HD static bool greater(float a, float b) { return flush(a) > flush(b); }
};

// Beam grid points are kept up to this squared radius, so the axis points of an even grid at
// radius 1 survive rounding.
inline constexpr float kBeamRadiusSqLimit = 1.0001f;
// 2 sigma^2 of the beam's Gaussian footprint over the unit disc (float bits 0x3F000ABD).
inline constexpr float kBeamWeightDivisor = 0.50016385f;

// Light travels 0.29979247 m per ns; the echo covers the range twice; FWHM = 2.35482 sigma.
inline constexpr float kMetresPerNs = 0.29979247f;
inline constexpr float kFwhmPerSigma = 2.35482f;

// Beam rays are traced over [optics::kRayTMin, optics::kRayTMax]: a surface nearer than
// kRayTMin to the pulse origin, such as the one the scanner sits on, gives no return.
// Grazing hits below this cosine return nothing measurable.
inline constexpr float kMinCosine = 1e-6f;

// Grid point (i, j) of an n x n beam grid, i and j in [0, n]: u = 2i/n - 1 (outer index),
// v = 2j/n - 1 (inner). Returns whether it lies in the beam disc and, if so, its unnormalised
// Gaussian weight. The caller guarantees n >= 1.
DORV_HD inline bool beam_grid_point(int n, int i, int j, float& v, float& u, float& weight) {
    u = 2.0f * float(i) / float(n) - 1.0f;
    v = 2.0f * float(j) / float(n) - 1.0f;
    const float r2 = v * v + u * u;
    if (r2 > kBeamRadiusSqLimit)
        return false;
    weight = expf((r2 * -0.5f) / kBeamWeightDivisor);
    return true;
}

// Direction of beam sample (v, u) around the unit pulse direction d: the sample's offset on the
// unit disc scaled by tan(half angle), along the T and B axes of the frame about d.
DORV_HD inline float3 beam_sample_direction(float3 d, const optics::ShadingFrame& frame,
                                            float tan_half_angle, float v, float u) {
    return normalize(d + tan_half_angle * (u * frame.t + v * frame.b));
}

// Range standard deviation in metres of a pulse of the given full width at half maximum.
DORV_HD inline float pulse_sigma_m(float fwhm_ns) {
    return fwhm_ns * kMetresPerNs * 0.5f / kFwhmPerSigma;
}

// 3 sigma in bins, before truncation; the kernel reaches one bin further.
DORV_HD inline float pulse_reach_bins(float sigma_m, float bin_width) {
    return sigma_m * 3.0f / bin_width;
}

// Unnormalised weight of tap offset m (in bins) of the pulse kernel. The centre tap is 1 even
// when sigma^2 underflows to 0, where every other tap is 0: the kernel becomes a delta.
DORV_HD inline float pulse_tap_weight(int m, float bin_width, float sigma_m) {
    if (m == 0)
        return 1.0f;
    const float x = float(m) * bin_width;
    return expf((-0.5f * x) * x / (sigma_m * sigma_m));
}

// Bin holding range r, or -1 when r lies outside [min_range, max_range] (NaN included) or the
// bin would fall outside [0, num_bins).
DORV_HD inline int range_bin(float r, float min_range, float max_range, float bin_width,
                             int num_bins) {
    if (!(r >= min_range && r <= max_range))
        return -1;
    const float k = (r - min_range) / bin_width;
    if (!(k >= 0.0f && k < float(num_bins)))
        return -1;
    const int bin = int(k);
    return bin < num_bins ? bin : -1;
}

// Centre of bin k, the range a return in that bin reports.
template <class Arith = PlainArithmetic>
DORV_HD inline float bin_centre_range(int k, float min_range, float bin_width) {
    return Arith::mul_add(Arith::add(float(k), 0.5f), bin_width, min_range);
}

// Energy that one beam sample of weight w returns from a Lambertian hit at range r with
// |cos| between ray and normal, before the surface reflectance: E w (A / r^2) cos / pi.
DORV_HD inline float beam_sample_return(float cos_incidence, float weight, float pulse_energy,
                                        float sensor_area, float r) {
    return cos_incidence * (weight * pulse_energy * (sensor_area / (r * r))) / kPi;
}

// Intensity of a direct-mode return: rho E A cos / (pi r^2).
DORV_HD inline float direct_return_intensity(float cos_incidence, float reflectance,
                                             float pulse_energy, float sensor_area, float r) {
    return cos_incidence * (reflectance * pulse_energy) * sensor_area / (kPi * r * r);
}

// Sum over wavelengths of one bin, in wavelength order.
template <class Arith = PlainArithmetic>
DORV_HD inline float summed_bin(const float* pulse_waveform, int bin, int num_wavelengths) {
    const float* values = pulse_waveform + std::int64_t(bin) * num_wavelengths;
    float sum = 0.0f;
    for (int w = 0; w < num_wavelengths; ++w)
        sum = Arith::add(sum, values[w]);
    return sum;
}

// First and last bin holding a positive value; (num_bins, -1) when there is none.
template <class Arith = PlainArithmetic>
DORV_HD inline void active_bin_range(const float* pulse_waveform, int num_bins, int num_wavelengths,
                                     int& first, int& last) {
    first = num_bins;
    last = -1;
    for (int b = 0; b < num_bins; ++b) {
        const float* values = pulse_waveform + std::int64_t(b) * num_wavelengths;
        for (int w = 0; w < num_wavelengths; ++w) {
            if (Arith::greater(values[w], 0.0f)) {
                if (b < first)
                    first = b;
                last = b;
                break;
            }
        }
    }
}

// Bins whose smoothed value can differ from 0: the active range widened by the half width
// (in 64 bits: a wide kernel on a long waveform reaches past the int range).
DORV_HD inline int smoothed_first_bin(int first, int half_width) {
    const std::int64_t begin = std::int64_t(first) - half_width;
    return begin > 0 ? int(begin) : 0;
}
DORV_HD inline int smoothed_last_bin(int last, int half_width, int num_bins) {
    const std::int64_t end = std::int64_t(last) + half_width;
    return end < num_bins - 1 ? int(end) : num_bins - 1;
}

// Smoothed value of bin b, wavelength w: the raw bins b - H .. b + H weighted by the 2H + 1
// kernel taps, in increasing offset; bins outside [0, num_bins) count as 0. A negative half
// width gives 0.
template <class Arith = PlainArithmetic>
DORV_HD inline float smoothed_bin_value(const float* pulse_raw, int num_bins, int num_wavelengths,
                                        int b, int w, const float* kernel, int half_width) {
    // Only the offsets that land inside the waveform, in the same increasing order.
    const int k_lo = -half_width > -b ? -half_width : -b;
    const int k_hi = half_width < num_bins - 1 - b ? half_width : num_bins - 1 - b;
    float sum = 0.0f;
    for (int k = k_lo; k <= k_hi; ++k)
        sum = Arith::mul_add(pulse_raw[std::int64_t(b + k) * num_wavelengths + w], kernel[k + half_width], sum);
    return sum;
}

// Strict local maximum of the wavelength-summed waveform above the threshold; bin b must have
// both neighbours. NaN never qualifies.
template <class Arith = PlainArithmetic>
DORV_HD inline bool is_peak(const float* pulse_smoothed, int b, int num_wavelengths, float threshold) {
    const float s = summed_bin<Arith>(pulse_smoothed, b, num_wavelengths);
    return Arith::greater(s, summed_bin<Arith>(pulse_smoothed, b - 1, num_wavelengths)) &&
           Arith::greater(s, summed_bin<Arith>(pulse_smoothed, b + 1, num_wavelengths)) &&
           Arith::greater(s, threshold);
}

// Where to look for peaks given the pulse's active raw range: bins 1 .. num_bins - 2 (a peak
// needs two neighbours), limited to where the smoothed waveform can be nonzero, which finds
// exactly the peaks of a full scan since the raw waveform holds no negative values.
// Returns false when the pulse cannot have a peak.
DORV_HD inline bool peak_search_bounds(int first, int last, int half_width, int num_bins, int& lo,
                                       int& hi) {
    if (last < first)
        return false;
    const std::int64_t begin = std::int64_t(first) - half_width;
    const std::int64_t end = std::int64_t(last) + half_width;
    lo = begin > 1 ? int(begin) : 1;
    hi = end < num_bins - 2 ? int(end) : num_bins - 2;
    return lo <= hi;
}

// Peaks of one smoothed pulse in bins [lo, hi], nearest first, at most max_returns: writes
// their return records to out (room for max_returns records, or for the count when out is
// null on a counting pass) and returns how many there are. Positions lie along the pulse's
// central direction at the bin-centre range.
template <class Arith = PlainArithmetic>
DORV_HD inline int extract_pulse_returns(const float* pulse_smoothed, int num_wavelengths, int lo,
                                         int hi, float threshold, int max_returns, float3 origin,
                                         float3 direction, float min_range, float bin_width,
                                         int pulse, float* out) {
    if (max_returns < 1 || num_wavelengths < 1)
        return 0;
    int count = 0;
    for (int b = lo; b <= hi && count < max_returns; ++b)
        if (is_peak<Arith>(pulse_smoothed, b, num_wavelengths, threshold))
            ++count;
    if (out == nullptr)
        return count;
    int written = 0;
    for (int b = lo; b <= hi && written < count; ++b) {
        if (!is_peak<Arith>(pulse_smoothed, b, num_wavelengths, threshold))
            continue;
        const float r = bin_centre_range<Arith>(b, min_range, bin_width);
        float* record = out + std::int64_t(written) * kReturnStride;
        record[0] = Arith::mul_add(r, direction.x, origin.x);
        record[1] = Arith::mul_add(r, direction.y, origin.y);
        record[2] = Arith::mul_add(r, direction.z, origin.z);
        record[3] = summed_bin<Arith>(pulse_smoothed, b, num_wavelengths);
        record[4] = float(written + 1);
        record[5] = float(count);
        record[6] = r;
        record[7] = float(pulse);
        ++written;
    }
    return count;
}

} // namespace dorv::lidar
