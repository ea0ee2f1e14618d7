// The CUDA LiDAR post-processing kernels, run as their host twins (the same per-thread bodies
// on the CPU): against a brute-force serial reference of the same single-precision arithmetic
// (fused multiply-adds, denormals flushed), against the CPU LiDAR's post-processing, and the
// launch sequence's refusals without a device.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "common/lidar_tables.h"
#include "cpu/lidar.h"
#include "optix/lidar_postprocess.h"
#include "optix/lidar_postprocess_bodies.h"

namespace {

using namespace dorv::lidar;

struct Settings {
    int pulses, bins, wavelengths;
    float fwhm_ns, bin_width, range0, threshold;
    int max_returns;
};

// Everything the three kernels read and write, laid out as the LiDAR run allocates it.
struct Buffers {
    std::vector<float> raw, convolved, taps, origins, directions, slots;
    std::vector<int> ranges, counts;
    int half_width = 0;

    Buffers(const Settings& s, std::vector<float> waveform, std::mt19937& rng)
        : raw(std::move(waveform)), convolved(raw.size(), 0.0f), origins(3 * s.pulses), directions(3 * s.pulses),
          slots(std::size_t(s.pulses) * std::max(s.max_returns, 0) * kReturnStride, -7.0f),
          ranges(2 * s.pulses, -99), counts(s.pulses, -99) {
        // The GPU run keeps every tap of the kernel, 2H + 1 of them.
        const PulseKernel kernel = build_pulse_kernel(s.fwhm_ns, s.bin_width, INT_MAX);
        taps = kernel.taps;
        half_width = kernel.half_width;
        std::uniform_real_distribution<float> any(-1.0f, 1.0f);
        for (float& v : origins) v = 10.0f * any(rng);
        for (int p = 0; p < s.pulses; ++p) {
            const float3 d = dorv::normalize(float3{any(rng), any(rng), any(rng) - 1.5f});
            directions[3 * p] = d.x, directions[3 * p + 1] = d.y, directions[3 * p + 2] = d.z;
        }
    }

    void run_twin(const Settings& s) {
        lidar_postprocess_host(raw.data(), convolved.data(), taps.data(), ranges.data(), origins.data(),
                               directions.data(), slots.data(), counts.data(), s.pulses, s.bins, s.wavelengths,
                               half_width, s.range0, s.bin_width, s.threshold, s.max_returns);
    }

    // The records of every pulse, pulse by pulse, as the LiDAR run gathers them.
    std::vector<float> points(const Settings& s) const {
        std::vector<float> all;
        for (int p = 0; p < s.pulses; ++p) {
            const float* first = slots.data() + std::size_t(p) * s.max_returns * kReturnStride;
            all.insert(all.end(), first, first + std::size_t(std::min(counts[p], s.max_returns)) * kReturnStride);
        }
        return all;
    }
};

// Non-negative waveforms with a few echoes per pulse; some pulses empty, some with echoes in
// the first and last bin. With `awkward`, also NaN beside an echo, denormal values (which the
// kernels read as zero) and values so small that their smoothed parts underflow.
std::vector<float> random_waveforms(const Settings& s, bool awkward, std::mt19937& rng) {
    std::vector<float> wave(std::size_t(s.pulses) * s.bins * s.wavelengths, 0.0f);
    std::uniform_int_distribution<int> echoes(0, 6), bin(0, s.bins - 1), wavelength(0, s.wavelengths - 1);
    std::uniform_real_distribution<float> energy(1e-7f, 1e-3f);
    auto at = [&](int p, int b, int w) -> float& { return wave[(std::size_t(p) * s.bins + b) * s.wavelengths + w]; };
    for (int p = 0; p < s.pulses; ++p) {
        const int n = echoes(rng);
        for (int e = 0; e < n; ++e) {
            const int b = p % 11 == 0 ? (e % 2 ? 0 : s.bins - 1) : bin(rng);
            for (int w = 0; w < s.wavelengths; ++w)
                at(p, b, w) += energy(rng);
        }
        if (!awkward)
            continue;
        // NaN between two echoes: the kernels smooth only around positive values, and a
        // simulated waveform holds nothing else.
        int first = s.bins, last = -1;
        for (int b = 0; b < s.bins; ++b)
            for (int w = 0; w < s.wavelengths; ++w)
                if (at(p, b, w) > 0.0f)
                    first = std::min(first, b), last = b;
        if (p % 3 == 1 && last - first >= 2)
            at(p, (first + last) / 2 + (first + last) % 2, wavelength(rng)) = NAN;
        if (p % 5 == 2)
            at(p, bin(rng), wavelength(rng)) = 3e-39f; // denormal
        if (p % 5 == 4)
            at(p, bin(rng), wavelength(rng)) = 2e-38f; // normal, but its smoothed tails are not
    }
    return wave;
}

// ---------------------------------------------------------------------------------------------
// Brute-force reference: every bin of every pulse smoothed with the whole kernel, every inner
// bin scanned, in the kernels' arithmetic.

float flushed(float x) {
    return std::fabs(x) < FLT_MIN ? std::copysign(0.0f, x) : x;
}
float fused(float a, float b, float c) {
    return flushed(std::fma(flushed(a), flushed(b), flushed(c)));
}

struct Reference {
    std::vector<float> convolved, points;
    std::vector<int> ranges, counts;
};

Reference brute_force(const Buffers& in, const Settings& s) {
    const int nb = s.bins, nw = s.wavelengths, h = in.half_width;
    Reference ref{std::vector<float>(in.raw.size(), 0.0f), {}, {}, {}};
    for (int p = 0; p < s.pulses; ++p) {
        const std::size_t base = std::size_t(p) * nb * nw;
        int first = nb, last = -1;
        for (int b = 0; b < nb; ++b)
            for (int w = 0; w < nw; ++w)
                if (flushed(in.raw[base + b * nw + w]) > 0.0f)
                    first = std::min(first, b), last = b;
        ref.ranges.insert(ref.ranges.end(), {first, last});

        float* conv = ref.convolved.data() + base;
        for (int b = 0; b < nb; ++b)
            for (int w = 0; w < nw; ++w) {
                float sum = 0.0f;
                for (int k = -h; k <= h; ++k)
                    if (b + k >= 0 && b + k < nb)
                        sum = fused(in.raw[base + (b + k) * nw + w], in.taps[k + h], sum);
                conv[b * nw + w] = sum;
            }
        auto summed = [&](int b) {
            float sum = 0.0f;
            for (int w = 0; w < nw; ++w)
                sum = flushed(sum + flushed(conv[b * nw + w]));
            return sum;
        };
        std::vector<int> peaks;
        for (int b = 1; b <= nb - 2; ++b)
            if (summed(b) > summed(b - 1) && summed(b) > summed(b + 1) && summed(b) > flushed(s.threshold))
                peaks.push_back(b);
        peaks.resize(std::min<std::size_t>(peaks.size(), std::max(s.max_returns, 0)));
        ref.counts.push_back(int(peaks.size()));
        const float* o = &in.origins[3 * p];
        const float* d = &in.directions[3 * p];
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            const float r = fused(float(peaks[i]) + 0.5f, s.bin_width, s.range0);
            ref.points.insert(ref.points.end(), {fused(r, d[0], o[0]), fused(r, d[1], o[1]), fused(r, d[2], o[2]),
                                                 summed(peaks[i]), float(i + 1), float(peaks.size()), r, float(p)});
        }
    }
    return ref;
}

// Bit for bit, any NaN equal to any NaN.
::testing::AssertionResult same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::isnan(a[i]) && std::isnan(b[i])) && std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
    return ::testing::AssertionSuccess();
}

const Settings kCases[] = {
    // pulses, bins, wavelengths, fwhm, bin width, range0, threshold, max returns
    {300, 667, 1, 4.0f, 0.15f, 0.0f, 1e-8f, 5},   // the defaults: H = 6, 13 taps
    {200, 120, 3, 4.0f, 0.15f, 2.0f, 1e-8f, 2},   // more peaks than slots
    {150, 9, 2, 4.0f, 0.15f, 0.0f, 0.0f, 3},      // kernel wider than the waveform
    {64, 5, 1, 40.0f, 0.15f, 1.0f, 1e-8f, 5},     // H = 51 on five bins
    {40, 3, 2, 4.0f, 0.5f, 0.0f, 1e-8f, 4},       // one searchable bin
    {20, 1, 2, 4.0f, 0.15f, 0.0f, 1e-8f, 4},      // no searchable bin
    {30, 60, 1, 4.0f, 0.15f, 0.0f, 1e-8f, 0},     // no return slots
    {80, 300, 4, 1.0f, 0.05f, 3.0f, 1e-6f, 8},    // above-threshold peaks only
};

TEST(LidarKernelTwins, MatchTheBruteForceReferenceBitForBit) {
    std::mt19937 rng(18);
    for (const Settings& s : kCases) {
        for (bool awkward : {false, true}) {
            Buffers twin(s, random_waveforms(s, awkward, rng), rng);
            const Reference ref = brute_force(twin, s);
            twin.run_twin(s);
            const std::string what = std::to_string(s.pulses) + " pulses x " + std::to_string(s.bins) + " bins x " +
                                     std::to_string(s.wavelengths) + (awkward ? ", awkward values" : "");
            EXPECT_EQ(twin.ranges, ref.ranges) << what;
            EXPECT_TRUE(same_floats(twin.convolved, ref.convolved)) << what;
            EXPECT_EQ(twin.counts, ref.counts) << what;
            EXPECT_TRUE(same_floats(twin.points(s), ref.points)) << what;
            if (s.max_returns >= 4 && s.bins >= 60)
                EXPECT_FALSE(ref.points.empty()) << what << ": a case with nothing to find";
        }
    }
}

TEST(LidarKernelTwins, EmptyPulsesFlushedInputAndSlotLayout) {
    // Pulse 0 all zero; pulse 1 only a denormal, which the device reads as zero; pulse 2 one echo.
    const Settings s{3, 40, 2, 4.0f, 0.15f, 5.0f, 1e-8f, 2};
    std::mt19937 rng(1);
    std::vector<float> wave(3 * 40 * 2, 0.0f);
    wave[(1 * 40 + 20) * 2 + 1] = 1e-40f;
    wave[(2 * 40 + 17) * 2 + 0] = 0.25f;
    wave[(2 * 40 + 17) * 2 + 1] = 0.5f;
    Buffers b(s, wave, rng);
    b.run_twin(s);

    EXPECT_EQ(b.ranges, (std::vector<int>{40, -1, 40, -1, 17, 17}));
    EXPECT_EQ(b.counts, (std::vector<int>{0, 0, 1}));
    ASSERT_EQ(b.half_width, 6);
    for (int bin = 0; bin < 40; ++bin) {
        for (int w = 0; w < 2; ++w) {
            EXPECT_EQ(b.convolved[(0 * 40 + bin) * 2 + w], 0.0f);
            EXPECT_EQ(b.convolved[(1 * 40 + bin) * 2 + w], 0.0f);
            const int m = bin - 17;
            const float raw = w == 0 ? 0.25f : 0.5f;
            EXPECT_EQ(b.convolved[(2 * 40 + bin) * 2 + w], std::abs(m) <= 6 ? raw * b.taps[m + 6] : 0.0f) << bin;
        }
    }
    // Pulse 2's one return sits in its own first slot; the slots of the empty pulses and its
    // second slot are not written.
    const float* slot = &b.slots[2 * 2 * kReturnStride];
    const float range = std::fma(17.5f, 0.15f, 5.0f);
    const float* o = &b.origins[6];
    const float* d = &b.directions[6];
    const float expected[8] = {std::fma(range, d[0], o[0]), std::fma(range, d[1], o[1]), std::fma(range, d[2], o[2]),
                               0.25f * b.taps[6] + 0.5f * b.taps[6], 1.0f, 1.0f, range, 2.0f};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(slot[i], expected[i]) << i;
    for (std::size_t i = 0; i < b.slots.size(); ++i)
        if (i < 4 * kReturnStride || i >= 5 * kReturnStride)
            EXPECT_EQ(b.slots[i], -7.0f) << i;
}

// ---------------------------------------------------------------------------------------------
// Against the CPU LiDAR: the same waveforms give the same returns; only the rounding of the
// multiply-adds differs.

TEST(LidarKernelTwins, AgreeWithTheCpuPostprocessing) {
    std::mt19937 rng(7);
    for (const Settings& s : kCases) {
        Buffers twin(s, random_waveforms(s, false, rng), rng);
        std::vector<float> cpu_wave = twin.raw;
        twin.run_twin(s);
        const PulseKernel cpu_kernel = build_pulse_kernel(
            s.fwhm_ns, s.bin_width, std::min(pulse_kernel_half_width(s.fwhm_ns, s.bin_width, s.bins), s.bins - 1));
        const std::vector<float> cpu_points = dorv::embree::smooth_and_pick_returns(
            cpu_wave, twin.origins.data(), twin.directions.data(), s.pulses, s.bins, s.wavelengths, cpu_kernel,
            {s.range0, s.bin_width, s.threshold, s.max_returns}, 4);
        const std::string what = std::to_string(s.pulses) + " pulses x " + std::to_string(s.bins) + " bins";

        ASSERT_EQ(cpu_wave.size(), twin.convolved.size());
        for (std::size_t i = 0; i < cpu_wave.size(); ++i)
            ASSERT_NEAR(twin.convolved[i], cpu_wave[i], 4e-6f * cpu_wave[i]) << what << ", value " << i;
        const std::vector<float> points = twin.points(s);
        ASSERT_EQ(points.size(), cpu_points.size()) << what;
        for (std::size_t r = 0; r < points.size(); r += kReturnStride) {
            const float* g = &points[r];
            const float* c = &cpu_points[r];
            for (int i : {4, 5, 7})
                EXPECT_EQ(g[i], c[i]) << what << ", return " << r / kReturnStride;
            EXPECT_NEAR(g[6], c[6], 1e-6f * c[6]);
            EXPECT_NEAR(g[3], c[3], 4e-6f * c[3]);
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(g[i], c[i], 2e-6f * (std::fabs(twin.origins[3 * int(c[7]) + i]) + c[6]));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The launch sequence (nothing here has a GPU).

TEST(LidarPostprocessLaunch, RefusesEmptyAndOversizedGridsAndReportsAMissingDevice) {
    auto launch = [](int pulses, int bins) {
        return dorv::launch_lidar_postprocess(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              pulses, bins, 1, 6, 0.0f, 0.15f, 1e-8f, 5, nullptr);
    };
    // A zero or negative count would become an empty or, cast to unsigned, an enormous grid;
    // NB x NP beyond the grid limit would be cut short.
    for (const auto [pulses, bins] : {std::pair{0, 10}, {-300, 10}, {10, 0}, {10, -1}})
        EXPECT_EQ(launch(pulses, bins), cudaErrorInvalidValue) << pulses << " pulses, " << bins << " bins";
    EXPECT_EQ(launch(INT_MAX, INT_MAX), cudaErrorInvalidConfiguration);
    EXPECT_EQ(launch(INT_MAX, 257), cudaErrorInvalidConfiguration); // 2^31 - 1 + 2^23 blocks

    int devices = 0;
    if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0)
        EXPECT_NE(launch(10, 10), cudaSuccess) << "a launch without a device must report an error";
}

} // namespace
