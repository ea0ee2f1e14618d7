// Waveform post-processing of the CPU LiDAR: the parallel pass that smooths only where a pulse
// has energy gives, bit for bit, what a plain serial smoothing of every bin and a scan of every
// bin give, whatever the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/lidar_tables.h"
#include "cpu/lidar.h"

namespace {

using dorv::embree::ReturnPicking;
using dorv::embree::smooth_and_pick_returns;

// pulses and bins set the waveform grid, wavelengths the number of values per bin, and fwhm_ns the
// pulse width the smoothing kernel is built from.
struct Case {
    int pulses, bins, wavelengths;
    float fwhm_ns;
};

// Sparse non-negative waveforms: most pulses have a few echoes, some none, some touch the edges.
std::vector<float> random_waveforms(const Case& c, std::mt19937& rng) {
    // The layout is pulse by pulse, then bin, then wavelength, so value (p, b, w) sits at (p *
    // bins + b) * wavelengths + w.
    std::vector<float> wave(std::size_t(c.pulses) * c.bins * c.wavelengths, 0.0f);
    std::uniform_int_distribution<int> echoes(0, 4), bin(0, c.bins - 1);
    // Energies run from below the 1e-6 peak threshold the test uses to well above it, so some
    // echoes are too weak to be reported.
    std::uniform_real_distribution<float> energy(1e-7f, 1e-3f);
    for (int p = 0; p < c.pulses; ++p) {
        // From 0 to 4 echoes, so some pulses stay all zero and give no returns. Adding with +=
        // lets two echoes share a bin.
        const int n = echoes(rng);
        for (int e = 0; e < n; ++e) {
            // Every 17th pulse puts its echoes in the first and last bins. There the kernel is cut
            // off, and the scan, which skips both end bins, cannot report a peak.
            const int b = p % 17 == 0 ? (e % 2 ? 0 : c.bins - 1) : bin(rng);
            for (int w = 0; w < c.wavelengths; ++w)
                wave[(std::size_t(p) * c.bins + b) * c.wavelengths + w] += energy(rng);
        }
    }
    return wave;
}

// The plain algorithm: every bin smoothed over the whole kernel, every inner bin scanned.
std::vector<float> reference(std::vector<float>& wave, const std::vector<float>& origins,
                             const std::vector<float>& directions, const Case& c, const dorv::lidar::PulseKernel& kernel,
                             const ReturnPicking& picking) {
    // kernel.taps has 2h + 1 entries, and tap j - b + h weights bin j when bin b is smoothed.
    const int h = kernel.half_width, nw = c.wavelengths;
    std::vector<float> points;
    for (int p = 0; p < c.pulses; ++p) {
        float* block = wave.data() + std::size_t(p) * c.bins * nw;
        // Smoothing reads this copy because the block is overwritten bin by bin. Reading the block
        // itself would mix in values that are already smoothed.
        const std::vector<float> raw(block, block + std::size_t(c.bins) * nw);
        for (int b = 0; b < c.bins; ++b) {
            for (int w = 0; w < nw; ++w) {
                float s = 0.0f;
                // Taps that fall before bin 0 or past the last bin are dropped, not renormalised,
                // so edge bins lose part of their weight.
                for (int j = b - h; j <= b + h; ++j)
                    if (j >= 0 && j < c.bins)
                        s += raw[std::size_t(j) * nw + w] * kernel.taps[j - b + h];
                block[std::size_t(b) * nw + w] = s;
            }
        }
        auto summed = [&](int b) {
            float s = 0.0f;
            for (int w = 0; w < nw; ++w)
                s += block[std::size_t(b) * nw + w];
            return s;
        };
        std::vector<int> peaks;
        // Only bins 1 to bins - 2 are scanned, and scanning stops once max_returns_per_pulse peaks
        // are found. The strict comparisons mean a flat top of two equal bins gives no peak.
        for (int b = 1; b <= c.bins - 2 && int(peaks.size()) < picking.max_returns_per_pulse; ++b)
            if (summed(b) > summed(b - 1) && summed(b) > summed(b + 1) && summed(b) > picking.peak_threshold)
                peaks.push_back(b);
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            // This is the range of the bin's centre: a peak in bin 10 lies 10.5 bin widths beyond
            // min_range.
            const float r = (peaks[i] + 0.5f) * picking.bin_width + picking.min_range;
            const float* o = &origins[3 * p];
            const float* d = &directions[3 * p];
            // Each return takes eight floats: its position along the pulse's ray, the summed
            // energy, its 1-based rank, the pulse's return count, the range and the pulse index.
            points.insert(points.end(), {o[0] + r * d[0], o[1] + r * d[1], o[2] + r * d[2], summed(peaks[i]),
                                         float(i + 1), float(peaks.size()), r, float(p)});
        }
    }
    return points;
}

// The comparison is bitwise: exact equality, with no tolerance for a different summation order.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(LidarPostprocessing, MatchesThePlainSerialAlgorithmForAnyThreadCount) {
    // The 9-bin waveform and the 40 ns pulse push the kernel against the waveform's length.
    const Case cases[] = {{1000, 200, 3, 4.0f}, {700, 667, 1, 4.0f}, {300, 9, 2, 4.0f}, {513, 50, 1, 40.0f}};
    // The fixed seed gives the same waveforms on every run.
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        std::vector<float> origins(3 * c.pulses), directions(3 * c.pulses);
        std::uniform_real_distribution<float> any(-1.0f, 1.0f);
        for (float& v : origins) v = 10.0f * any(rng);
        for (float& v : directions) v = any(rng);
        // The half width is capped at bins - 1, so the kernel never reaches past both ends of a
        // waveform.
        const dorv::lidar::PulseKernel kernel = dorv::lidar::build_pulse_kernel(
            c.fwhm_ns, 0.15f, std::min(dorv::lidar::pulse_kernel_half_width(c.fwhm_ns, 0.15f, c.bins), c.bins - 1));
        const ReturnPicking picking{2.0f, 0.15f, 1e-6f, 3};
        const std::vector<float> raw = random_waveforms(c, rng);

        std::vector<float> expected_wave = raw;
        const std::vector<float> expected_points = reference(expected_wave, origins, directions, c, kernel, picking);
        // This guards against a pass in which no waveform yields any return.
        ASSERT_FALSE(expected_points.empty());
        for (int threads : {1, 3, 8}) {
            // Each thread count gets a fresh copy, since the waveform is smoothed in place.
            std::vector<float> wave = raw;
            const std::vector<float> points = smooth_and_pick_returns(
                wave, origins.data(), directions.data(), c.pulses, c.bins, c.wavelengths, kernel, picking, threads);
            EXPECT_TRUE(same_bits(wave, expected_wave)) << c.pulses << " pulses, " << threads << " threads";
            EXPECT_TRUE(same_bits(points, expected_points)) << c.pulses << " pulses, " << threads << " threads";
        }
    }
}

TEST(LidarPostprocessing, ShortWaveformIsRefused) {
    // Two pulses of ten bins with one wavelength need twenty values, but only ten are given.
    std::vector<float> wave(10);
    const float xyz[6] = {};
    const auto kernel = dorv::lidar::build_pulse_kernel(4.0f, 0.15f, 6);
    EXPECT_THROW(smooth_and_pick_returns(wave, xyz, xyz, 2, 10, 1, kernel, ReturnPicking{}, 2), std::invalid_argument);
}

} // namespace
