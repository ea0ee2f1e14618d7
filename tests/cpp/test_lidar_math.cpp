// LiDAR beam samples, range bins, pulse kernel, smoothing and peak picking.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/lidar_tables.h"

namespace {

using namespace dorv::lidar;

// ---------------------------------------------------------------------------------------------
// Beam samples

TEST(BeamTable, OneSamplePerDimIsTheCentreAndTwoGiveTheCentreAndFourAxisPoints) {
    // The 1 x 1 grid has only its four corners, all outside the beam disc: the beam falls back
    // to its central ray rather than to no sample at all.
    for (int n : {1, 0, -3}) {
        const BeamTable single = build_beam_table(n);
        ASSERT_EQ(single.count(), 1) << n;
        EXPECT_EQ(single.vu, (std::vector<float>{0.0f, 0.0f}));
        EXPECT_EQ(single.weights[0], 1.0f);
    }

    const BeamTable five = build_beam_table(2);
    ASSERT_EQ(five.count(), 5);
    // (v, u) in generation order: u outer, v inner.
    EXPECT_EQ(five.vu, (std::vector<float>{0, -1, -1, 0, 0, 0, 1, 0, 0, 1}));
    const double axis = std::exp(-0.5 / double(0.50016385f));
    const double sum = 1.0 + 4.0 * axis;
    EXPECT_NEAR(five.weights[2], 1.0 / sum, 1e-7);
    for (int s : {0, 1, 3, 4})
        EXPECT_NEAR(five.weights[s], axis / sum, 1e-7);
}

TEST(BeamTable, LargerGridsKeepTheDiscWithUnitWeightAndNoBias) {
    for (int n : {3, 10, 25}) {
        const BeamTable table = build_beam_table(n);
        // Grid points (2i - n, 2j - n) / n inside the unit disc, counted in integers.
        int expected = 0;
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n; ++j)
                expected += (2 * i - n) * (2 * i - n) + (2 * j - n) * (2 * j - n) <= n * n;
        EXPECT_EQ(table.count(), expected) << n;
        double total = 0.0, mean_v = 0.0, mean_u = 0.0;
        for (int s = 0; s < table.count(); ++s) {
            total += table.weights[s];
            mean_v += table.weights[s] * table.vu[2 * s];
            mean_u += table.weights[s] * table.vu[2 * s + 1];
        }
        EXPECT_NEAR(total, 1.0, 1e-6);
        EXPECT_NEAR(mean_v, 0.0, 1e-7);
        EXPECT_NEAR(mean_u, 0.0, 1e-7);
    }
}

TEST(BeamTable, GridBeyondInt32IsRefused) {
    // 46341^2 grid points is the first count past int32.
    EXPECT_THROW(build_beam_table(46340), std::overflow_error);
    EXPECT_THROW(build_beam_table(std::numeric_limits<int>::max()), std::overflow_error);
}

TEST(BeamTable, SampleDirectionsFillTheConeAboutThePulse) {
    const float3 d = dorv::normalize(float3{0.3f, -0.2f, -0.9f});
    const auto frame = dorv::optics::local_frame(d);
    const float half_angle = 0.05f;
    const float t = std::tan(half_angle);
    const float3 centre = beam_sample_direction(d, frame, t, 0.0f, 0.0f);
    EXPECT_NEAR(dorv::dot(centre, d), 1.0f, 1e-6f);
    for (const auto [v, u] : {std::pair{1.0f, 0.0f}, {0.0f, -1.0f}, {0.6f, 0.8f}}) {
        const float3 w = beam_sample_direction(d, frame, t, v, u);
        EXPECT_NEAR(dorv::length(w), 1.0f, 1e-6f);
        EXPECT_NEAR(std::acos(std::min(1.0f, dorv::dot(w, d))), half_angle, 1e-4f);
    }
}

// ---------------------------------------------------------------------------------------------
// Bins and kernel

TEST(RangeBins, CountAndEdges) {
    EXPECT_EQ(bin_count(0.0f, 100.0f, 0.15f), 667);
    EXPECT_EQ(bin_count(5.0f, 5.0f, 0.15f), 1);
    // A hit exactly at max_range falls into the last bin; one below min_range into none.
    EXPECT_EQ(range_bin(100.0f, 0.0f, 100.0f, 0.15f, 667), 666);
    EXPECT_EQ(range_bin(0.0f, 0.0f, 100.0f, 0.15f, 667), 0);
    EXPECT_EQ(range_bin(10.0f, 0.0f, 100.0f, 0.15f, 667), 66);
    EXPECT_EQ(range_bin(-1e-3f, 0.0f, 100.0f, 0.15f, 667), -1);
    EXPECT_EQ(range_bin(100.01f, 0.0f, 100.0f, 0.15f, 667), -1);
    EXPECT_EQ(range_bin(NAN, 0.0f, 100.0f, 0.15f, 667), -1);
    EXPECT_FLOAT_EQ(bin_centre_range(66, 0.0f, 0.15f), 9.975f);
}

TEST(RangeBins, BadSettingsAreRefused) {
    for (float width : {0.0f, -0.15f, NAN, INFINITY})
        EXPECT_THROW(check_bin_width(width), std::invalid_argument) << width;
    EXPECT_THROW(bin_count(10.0f, 5.0f, 0.15f), std::invalid_argument);
    EXPECT_THROW(bin_count(NAN, 5.0f, 0.15f), std::invalid_argument);
    EXPECT_THROW(bin_count(0.0f, INFINITY, 0.15f), std::invalid_argument);
    EXPECT_THROW(bin_count(0.0f, 1e30f, 1e-3f), std::overflow_error);
}

// The kernel the CPU simulator uses: only the taps that can meet one of num_bins bins.
PulseKernel cpu_kernel(float fwhm_ns, float bin_width, int num_bins) {
    return build_pulse_kernel(fwhm_ns, bin_width, std::min(pulse_kernel_half_width(fwhm_ns, bin_width, num_bins),
                                                           num_bins - 1));
}

double tap_sum(const PulseKernel& kernel) {
    double sum = 0.0;
    for (float tap : kernel.taps)
        sum += tap;
    return sum;
}

TEST(PulseKernel, DefaultPulseHasThirteenNormalisedGaussianTaps) {
    const float sigma = pulse_sigma_m(4.0f);
    EXPECT_NEAR(sigma, 4.0 * 0.29979247 * 0.5 / 2.35482, 1e-6);
    EXPECT_EQ(pulse_kernel_half_width(4.0f, 0.15f, 667), 6);
    const PulseKernel kernel = cpu_kernel(4.0f, 0.15f, 667);
    EXPECT_EQ(kernel.full_half_width, 6);
    EXPECT_EQ(kernel.half_width, 6);
    ASSERT_EQ(kernel.taps.size(), 13u);
    EXPECT_NEAR(tap_sum(kernel), 1.0, 1e-6);
    for (int m = 1; m <= 6; ++m) {
        EXPECT_EQ(kernel.taps[6 + m], kernel.taps[6 - m]);
        const double x = m * 0.15;
        EXPECT_NEAR(kernel.taps[6 + m] / kernel.taps[6], std::exp(-0.5 * x * x / (double(sigma) * sigma)), 1e-6);
    }
}

TEST(PulseKernel, StoredTapsShareTheFullKernelsNormalisation) {
    // A device host stores all 2H + 1 taps, the CPU only those within num_bins - 1.
    const PulseKernel full = build_pulse_kernel(4.0f, 0.15f, 6);
    const PulseKernel narrow = cpu_kernel(4.0f, 0.15f, 3);
    EXPECT_EQ(narrow.full_half_width, 6);
    EXPECT_EQ(narrow.half_width, 2);
    ASSERT_EQ(narrow.taps.size(), 5u);
    for (int m = -2; m <= 2; ++m)
        EXPECT_EQ(narrow.taps[2 + m], full.taps[6 + m]) << m;
    // The stored width is clamped to [0, H].
    EXPECT_EQ(build_pulse_kernel(4.0f, 0.15f, 1000).taps, full.taps);
    EXPECT_EQ(build_pulse_kernel(4.0f, 0.15f, -3).taps, std::vector<float>{full.taps[6]});
}

TEST(PulseKernel, ExtremePulseWidths) {
    // So short that sigma^2 underflows: a delta, never NaN.
    const PulseKernel delta = cpu_kernel(1e-30f, 0.15f, 667);
    EXPECT_EQ(delta.taps, (std::vector<float>{0.0f, 1.0f, 0.0f}));
    for (float width : {0.0f, -4.0f, NAN, INFINITY})
        EXPECT_THROW(check_pulse_width(width), std::invalid_argument) << width;
    EXPECT_THROW(pulse_kernel_half_width(1e30f, 0.15f, 667), std::overflow_error);
    EXPECT_THROW(build_pulse_kernel(1e30f, 0.15f, 0), std::overflow_error);
    // Longer than the waveform: only num_bins - 1 offsets each way are kept.
    const PulseKernel wide = cpu_kernel(2000.0f, 0.15f, 10);
    EXPECT_GT(wide.full_half_width, 1000);
    EXPECT_EQ(wide.taps.size(), 19u);
}

TEST(PulseKernel, WideKernelsAreNormalisedInDoubleAndAbsurdOnesRefused) {
    // 3 sigma of about 2.9 million bins: a float sum of the taps would be off by ~1e-5.
    const int reach = pulse_kernel_half_width(15e6f, 1.0f, 50000);
    EXPECT_GT(reach, 2800000);
    EXPECT_NEAR(tap_sum(build_pulse_kernel(15e6f, 1.0f, reach)), 1.0, 1e-6);
    // The kernel may reach 64 times the bin count, or 2^16 bins whatever the waveform.
    EXPECT_THROW(pulse_kernel_half_width(15e6f, 1.0f, reach / 64 - 1), std::invalid_argument);
    EXPECT_EQ(pulse_kernel_half_width(15e6f, 1.0f, reach / 64 + 1), reach);
    const int below_floor = pulse_kernel_half_width(50000.0f, 0.15f, 1);
    EXPECT_GT(below_floor, 60000);
    EXPECT_LE(below_floor, 65536);
    EXPECT_THROW(pulse_kernel_half_width(52000.0f, 0.15f, 1), std::invalid_argument);
    EXPECT_GT(pulse_kernel_half_width(52000.0f, 0.15f, 1100), 65536);
}

// ---------------------------------------------------------------------------------------------
// Smoothing and peaks

std::vector<float> smooth(const std::vector<float>& raw, int bins, int wavelengths, const PulseKernel& kernel) {
    std::vector<float> out(raw.size(), 0.0f);
    for (int b = 0; b < bins; ++b)
        for (int w = 0; w < wavelengths; ++w)
            out[b * wavelengths + w] =
                smoothed_bin_value(raw.data(), bins, wavelengths, b, w, kernel.taps.data(), kernel.half_width);
    return out;
}

TEST(Smoothing, SpikeBecomesTheKernelAndTotalIsKeptAwayFromTheEdges) {
    const PulseKernel kernel = cpu_kernel(4.0f, 0.15f, 40);
    std::vector<float> raw(40 * 2, 0.0f);
    raw[20 * 2 + 0] = 3.0f;
    raw[21 * 2 + 1] = 1.0f;
    const std::vector<float> smoothed = smooth(raw, 40, 2, kernel);
    double total = 0.0;
    for (int b = 0; b < 40; ++b) {
        const int m = b - 20;
        const float expected = std::abs(m) <= 6 ? 3.0f * kernel.taps[m + 6] : 0.0f;
        EXPECT_FLOAT_EQ(smoothed[b * 2], expected) << b;
        total += smoothed[b * 2] + smoothed[b * 2 + 1];
    }
    EXPECT_NEAR(total, 4.0, 4e-6);

    // Next to an edge the kernel's far side falls off the waveform: energy is lost, not folded.
    std::vector<float> edge(40, 0.0f);
    edge[1] = 1.0f;
    double edge_total = 0.0;
    for (float value : smooth(edge, 40, 1, kernel))
        edge_total += value;
    EXPECT_LT(edge_total, 0.9);
}

TEST(ActiveRange, FirstAndLastPositiveBin) {
    std::vector<float> wave(10 * 2, 0.0f);
    int first, last;
    active_bin_range(wave.data(), 10, 2, first, last);
    EXPECT_EQ(first, 10);
    EXPECT_EQ(last, -1);
    int lo, hi;
    EXPECT_FALSE(peak_search_bounds(first, last, 6, 10, lo, hi));
    wave[3 * 2 + 1] = 0.5f;
    wave[7 * 2] = -1.0f; // not positive: not active
    wave[6 * 2] = 0.1f;
    active_bin_range(wave.data(), 10, 2, first, last);
    EXPECT_EQ(first, 3);
    EXPECT_EQ(last, 6);
    ASSERT_TRUE(peak_search_bounds(first, last, 1, 10, lo, hi));
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 7);
    ASSERT_TRUE(peak_search_bounds(first, last, 6, 10, lo, hi));
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 8);
}

TEST(ActiveRange, WideningByAWideKernelStaysInsideTheWaveform) {
    // last + H and first - H pass the int range on a long waveform with a wide kernel.
    constexpr int kMax = std::numeric_limits<int>::max();
    EXPECT_EQ(smoothed_last_bin(kMax - 10, 1 << 30, kMax), kMax - 1);
    EXPECT_EQ(smoothed_first_bin(-2, kMax), 0);
    int lo, hi;
    ASSERT_TRUE(peak_search_bounds(kMax - 10, kMax - 2, 1 << 30, kMax, lo, hi));
    EXPECT_EQ(lo, kMax - 10 - (1 << 30));
    EXPECT_EQ(hi, kMax - 2);
}

struct PeakCase {
    const char* name;
    std::vector<float> summed; // one wavelength
    float threshold;
    int max_returns;
    std::vector<int> bins; // expected peak bins, nearest first
};

TEST(Peaks, TableOfShapes) {
    const PeakCase cases[] = {
        {"single", {0, 1, 3, 1, 0}, 1e-8f, 5, {2}},
        {"edges only", {5, 1, 0, 1, 5}, 1e-8f, 5, {}},
        {"plateau", {0, 2, 2, 0, 0}, 1e-8f, 5, {}},
        {"at threshold", {0, 1, 2, 1, 0}, 2.0f, 5, {}},
        {"above threshold", {0, 1, 2, 1, 0}, 1.99f, 5, {2}},
        {"three peaks, two slots", {0, 2, 0, 3, 0, 4, 0}, 1e-8f, 2, {1, 3}},
        {"no slots", {0, 2, 0, 3, 0}, 1e-8f, 0, {}},
        {"NaN", {0, NAN, 0, 2, 0}, 1e-8f, 5, {3}},
        {"two bins", {0, 1}, 1e-8f, 5, {}},
    };
    const float3 origin{1.0f, 2.0f, 30.0f};
    const float3 direction{0.0f, 0.6f, -0.8f};
    for (const PeakCase& c : cases) {
        const int bins = static_cast<int>(c.summed.size());
        std::vector<float> records(8 * 8, -7.0f);
        int lo = 1, hi = bins - 2;
        const int count = extract_pulse_returns(c.summed.data(), 1, lo, hi, c.threshold, c.max_returns, origin,
                                                direction, 2.0f, 0.5f, 9, records.data());
        ASSERT_EQ(count, static_cast<int>(c.bins.size())) << c.name;
        EXPECT_EQ(extract_pulse_returns(c.summed.data(), 1, lo, hi, c.threshold, c.max_returns, origin, direction,
                                        2.0f, 0.5f, 9, nullptr),
                  count)
            << c.name;
        for (int i = 0; i < count; ++i) {
            const float* r = &records[8 * i];
            const float range = (c.bins[i] + 0.5f) * 0.5f + 2.0f;
            EXPECT_FLOAT_EQ(r[0], origin.x + range * direction.x) << c.name;
            EXPECT_FLOAT_EQ(r[1], origin.y + range * direction.y) << c.name;
            EXPECT_FLOAT_EQ(r[2], origin.z + range * direction.z) << c.name;
            EXPECT_EQ(r[3], c.summed[c.bins[i]]) << c.name;
            EXPECT_EQ(r[4], float(i + 1)) << c.name;
            EXPECT_EQ(r[5], float(count)) << c.name;
            EXPECT_FLOAT_EQ(r[6], range) << c.name;
            EXPECT_EQ(r[7], 9.0f) << c.name;
        }
        EXPECT_EQ(records[8 * count], -7.0f) << c.name << ": wrote past its returns";
    }
}

TEST(Peaks, WavelengthsAreSummedBeforeComparing) {
    // [bin][wavelength]: wavelength 0 peaks in bin 1, wavelength 1 in bin 2; their sum only in bin 2.
    const std::vector<float> wave = {0, 0, 2, 0, 1, 3, 0, 0, 0, 0};
    std::vector<float> records(16);
    const int count =
        extract_pulse_returns(wave.data(), 2, 1, 3, 1e-8f, 5, {0, 0, 0}, {0, 0, 1}, 0.0f, 1.0f, 0, records.data());
    ASSERT_EQ(count, 1);
    EXPECT_EQ(records[3], 4.0f);
    EXPECT_EQ(records[6], 2.5f);
}

} // namespace
