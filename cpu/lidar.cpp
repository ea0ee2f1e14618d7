#include "cpu/lidar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/checked_size.h"
#include "common/console.h"
#include "common/lidar_beam.h"
#include "common/lidar_math.h"
#include "common/scene_types.h"
#include "common/spectral.h"
#include "common/surface_frame.h"
#include "common/validation.h"
#include "cpu/entry_check.h"
#include "cpu/parallel_chunks.h"
#include "cpu/run_clock.h"
#include "cpu/scene_manager.h"
#include "cpu/workers.h"

namespace dorv::embree {
namespace {

// Pulses per work item: enough rays per item to keep the shared counter cold, few enough
// that the last items still spread over all workers. A waveform pulse traces a whole beam.
constexpr int kWaveformPulsesPerChunk = 32;
constexpr int kDirectPulsesPerChunk = 1024;
constexpr int kPostPulsesPerChunk = 256;

struct Pulses {
    const float* origins;
    const float* directions;
    int count;

    float3 origin(std::size_t p) const { return at(origins, p); }
    float3 direction(std::size_t p) const { return at(directions, p); }

private:
    static float3 at(const float* xyz, std::size_t p) {
        const float* v = xyz + p * 3;
        return {v[0], v[1], v[2]};
    }
};

// Slots for the per-chunk outputs of parallel_chunks over `items` in chunks of `per_chunk`;
// a chunk starting at item `begin` owns slot begin / per_chunk.
std::size_t chunk_count(int items, int per_chunk) {
    return static_cast<std::size_t>((std::int64_t(items) + per_chunk - 1) / per_chunk);
}

std::vector<float> concatenate(std::vector<std::vector<float>>& parts) {
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    std::vector<float> all;
    all.reserve(total);
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
        std::vector<float>().swap(part);
    }
    return all;
}

// The reflectance rows of a run that reads num_wavelengths values of each. A row that would lie
// outside the spectral array (only possible for a type the optics do not know, whose rows the
// entry check cannot size) returns nothing.
struct ReflectanceRows {
    const EmbreeSceneManager& scene;
    int num_wavelengths;

    const float* operator()(int material_id, bool back_face) const {
        const std::vector<MaterialData>& materials = scene.materials();
        const std::vector<float>& params = scene.spectral_params();
        const auto inside = [&](const MaterialData&, int, std::int64_t first) {
            return spectral::range_inside(first, num_wavelengths, static_cast<std::int64_t>(params.size()));
        };
        return lidar::reflectance_row(materials.data(), static_cast<int>(materials.size()), params.data(),
                                      scene.num_bands(), material_id, back_face, inside);
    }
};

// The bins of a pulse's raw block that binning wrote to; first > last when none.
struct BinSpan {
    int first = std::numeric_limits<int>::max();
    int last = -1;
    static BinSpan all() { return {0, std::numeric_limits<int>::max()}; }
};

// Smoothing and return picking of one pulse at a time.
class PulsePostprocess {
public:
    PulsePostprocess(int num_bins, int num_wavelengths, const lidar::PulseKernel& kernel, const ReturnPicking& picking)
        : num_bins_(num_bins), num_wavelengths_(num_wavelengths), kernel_(kernel), picking_(picking),
          raw_(static_cast<std::size_t>(std::int64_t(num_bins) * num_wavelengths), 0.0f) {}

    // Smooths the raw block of pulse p in place and appends its return records to points.
    // Only bins [bins.first, bins.last] can hold anything (the whole waveform by default).
    void operator()(float* block, float3 o, float3 d, int p, std::vector<float>& points,
                    BinSpan bins = BinSpan::all()) {
        const int nw = num_wavelengths_;
        const int h = kernel_.half_width;
        bins.last = std::min(bins.last, num_bins_ - 1);
        if (bins.last < bins.first)
            return; // nothing binned: the smoothed waveform is 0 too, and has no peak
        int first, last;
        lidar::active_bin_range(block + std::int64_t(bins.first) * nw, bins.last - bins.first + 1, nw, first, last);
        if (last < first)
            return;
        first += bins.first;
        last += bins.first;
        const std::int64_t active_begin = std::int64_t(first) * nw;
        const std::int64_t active_end = std::int64_t(last + 1) * nw;
        std::copy(block + active_begin, block + active_end, raw_.data() + active_begin);
        // The bins that hold anything, in increasing order: a beam fills few of them.
        binned_.clear();
        for (int b = first; b <= last; ++b)
            for (int w = 0; w < nw; ++w)
                if (raw_[std::size_t(std::int64_t(b) * nw + w)] > 0.0f) {
                    binned_.push_back(b);
                    break;
                }
        // Each smoothed bin sums the products of lidar::smoothed_bin_value in the same increasing
        // order, leaving out those of empty bins: raw values are never negative, so a product
        // left out is +0, which changes no sum. Bins further than the half width from every raw
        // value stay 0.
        const float* taps = kernel_.taps.data();
        std::size_t near = 0, far = 0; // binned_[near, far) lie within the half width of b
        for (int b = lidar::smoothed_first_bin(first, h); b <= lidar::smoothed_last_bin(last, h, num_bins_); ++b) {
            while (near < binned_.size() && binned_[near] < b - h) ++near;
            while (far < binned_.size() && binned_[far] <= b + h) ++far;
            for (int w = 0; w < nw; ++w) {
                float sum = 0.0f;
                for (std::size_t i = near; i < far; ++i)
                    sum += raw_[std::size_t(std::int64_t(binned_[i]) * nw + w)] * taps[binned_[i] - b + h];
                block[std::int64_t(b) * nw + w] = sum;
            }
        }
        std::fill(raw_.data() + active_begin, raw_.data() + active_end, 0.0f);

        int lo, hi;
        if (!lidar::peak_search_bounds(first, last, h, num_bins_, lo, hi))
            return;
        auto extract = [&](float* out) {
            return lidar::extract_pulse_returns(block, nw, lo, hi, picking_.peak_threshold,
                                                picking_.max_returns_per_pulse, o, d, picking_.min_range,
                                                picking_.bin_width, p, out);
        };
        const int count = extract(nullptr);
        if (count == 0)
            return;
        const std::size_t at = points.size();
        points.resize(at + std::size_t(count) * lidar::kReturnStride);
        extract(points.data() + at);
    }

private:
    int num_bins_;
    int num_wavelengths_;
    const lidar::PulseKernel& kernel_;
    const ReturnPicking& picking_;
    // The raw pulse, kept zero outside the bins being smoothed between pulses.
    std::vector<float> raw_;
    std::vector<int> binned_;
};

struct WaveformSetup {
    lidar::BeamTable beam;
    float tan_half_angle;
    lidar::Binning binning;
};

lidar::SurfaceHit surface_hit(const backend::HitRecord& hit) {
    return {hit.hit, hit.position, hit.normal, hit.material_id, hit.is_back_face};
}

// Bins the first-surface returns of one pulse's beam samples into its zeroed waveform block;
// returns the bins written, so that finding the pulse's echoes need not scan the whole block.
BinSpan trace_pulse_waveform(const EmbreeSceneManager& scene, const ReflectanceRows& reflectance,
                             const WaveformSetup& setup, float3 o, float3 d, float* block) {
    const optics::ShadingFrame frame = optics::local_frame(d);
    float* lowest = nullptr;
    float* highest = nullptr;
    const auto add = [&](float* cell, float v) {
        *cell += v;
        if (lowest == nullptr || cell < lowest) lowest = cell;
        if (highest == nullptr || cell > highest) highest = cell;
    };
    // The samples leave one point in a narrow cone: traced a packet at a time, then binned in
    // sample order, one by one, as before.
    constexpr int kWidth = EmbreeSceneManager::kPacketWidth;
    float3 origins[kWidth];
    std::fill(origins, origins + kWidth, o);
    float3 directions[kWidth];
    backend::HitRecord hits[kWidth];
    for (int s = 0; s < setup.beam.count(); ++s) {
        const int lane = s % kWidth;
        if (lane == 0) {
            const int lanes = std::min(kWidth, setup.beam.count() - s);
            for (int k = 0; k < lanes; ++k)
                directions[k] = lidar::beam_sample_direction(d, frame, setup.tan_half_angle, setup.beam.vu[2 * (s + k)],
                                                             setup.beam.vu[2 * (s + k) + 1]);
            scene.trace_packet(lanes, origins, directions, optics::kRayTMin, optics::kRayTMax, hits);
        }
        lidar::bin_beam_sample_hit(surface_hit(hits[lane]), reflectance, o, directions[lane], setup.beam.weights[s],
                                   setup.binning, block, add);
    }
    if (lowest == nullptr) return {};
    const int nw = setup.binning.num_wavelengths;
    return {int((lowest - block) / nw), int((highest - block) / nw)};
}

void run_waveform_mode(const EmbreeSceneManager& scene, const Pulses& pulses, const WaveformSetup& setup,
                       const lidar::PulseKernel& kernel, const ReturnPicking& picking, WorkerPool& pool,
                       backend::LiDARResult& result, LidarPhaseTimes& times) {
    const RunClock trace_clock;
    const int num_bins = setup.binning.num_bins;
    const int num_wavelengths = setup.binning.num_wavelengths;
    const std::int64_t pulse_stride = std::int64_t(num_bins) * num_wavelengths;
    // Left unset here: each chunk zeroes its own pulses' blocks, on its own worker.
    result.waveform.resize(checked_buffer_size<float>(
        {pulses.count, num_bins, num_wavelengths},
        "LiDAR waveform of " + std::to_string(pulses.count) + " pulses x " + std::to_string(num_bins) +
            " bins x " + std::to_string(num_wavelengths) + " wavelengths"));
    const ReflectanceRows reflectance{scene, num_wavelengths};
    float* waveform = result.waveform.data();
    std::vector<std::vector<float>> chunk_points(chunk_count(pulses.count, kWaveformPulsesPerChunk));
    // One per worker, made at its first chunk: its raw-pulse buffer serves all its pulses. Each
    // on a pair of cache lines of its own (the pair a core prefetches together), since its bin
    // list's header changes at every binned bin.
    struct alignas(kWorkerStateSpacing) WorkerPostprocess {
        std::optional<PulsePostprocess> postprocess;
        double ms = 0.0;
    };
    std::vector<WorkerPostprocess> postprocessors(static_cast<std::size_t>(pool.size()));
    // Each pulse owns its block of the waveform, so workers never write the same memory. A
    // chunk's pulses are smoothed and their returns picked as soon as they are binned, while
    // their blocks are still in the worker's cache, exactly as smooth_and_pick_returns does.
    auto chunk = [&](int worker, std::size_t begin, std::size_t end) {
        std::fill(waveform + begin * pulse_stride, waveform + end * pulse_stride, 0.0f);
        // A lone worker gets every pulse as one chunk.
        std::vector<BinSpan> written(end - begin);
        for (std::size_t p = begin; p < end; ++p)
            written[p - begin] = trace_pulse_waveform(scene, reflectance, setup, pulses.origin(p),
                                                      pulses.direction(p), waveform + p * pulse_stride);
        const RunClock postprocess_clock;
        WorkerPostprocess& mine = postprocessors[static_cast<std::size_t>(worker)];
        if (!mine.postprocess) mine.postprocess.emplace(num_bins, num_wavelengths, kernel, picking);
        PulsePostprocess& postprocess = *mine.postprocess;
        std::vector<float> points;
        for (std::size_t p = begin; p < end; ++p)
            postprocess(waveform + p * pulse_stride, pulses.origin(p), pulses.direction(p), static_cast<int>(p),
                        points, written[p - begin]);
        chunk_points[begin / kWaveformPulsesPerChunk] = std::move(points);
        mine.ms += postprocess_clock.elapsed_ms();
    };
    interruptible_chunks(pool, static_cast<std::size_t>(pulses.count), kWaveformPulsesPerChunk, chunk);
    result.points = concatenate(chunk_points);
    // The post-processing's share of the workers' time, as a share of the run's.
    const double run_ms = trace_clock.elapsed_ms();
    double busy_ms = 0.0;
    for (const WorkerPostprocess& worker : postprocessors) busy_ms += worker.ms;
    const int workers = parallel_chunk_workers(static_cast<std::size_t>(pulses.count), kWaveformPulsesPerChunk,
                                               pool.size());
    times.postprocess_ms = busy_ms / workers;
    times.trace_ms = run_ms - times.postprocess_ms;
}

struct DirectSetup {
    float pulse_energy;
    float sensor_area;
    float min_range;
    float max_range;
};

// Appends the return of pulse p when its central ray hits inside the range window.
void append_direct_return(const EmbreeSceneManager& scene, const ReflectanceRows& reflectance,
                          const DirectSetup& setup, float3 o, float3 d, std::size_t p, std::vector<float>& points) {
    const auto trace = [&](float3 origin, float3 direction) {
        return surface_hit(scene.trace_ray(origin, direction, optics::kRayTMin, optics::kRayTMax));
    };
    // A surface whose reflectance cannot be read returns nothing, as in waveform mode.
    lidar::DirectReturn ret;
    if (!lidar::trace_direct_return(trace, reflectance, o, d, setup.pulse_energy, setup.sensor_area, setup.min_range,
                                    setup.max_range, ret))
        return;
    points.insert(points.end(),
                  {ret.position.x, ret.position.y, ret.position.z, ret.intensity, 1.0f, 1.0f, ret.range, float(p)});
}

// One record per pulse whose central ray hits inside the range window, in pulse order.
void run_direct_mode(const EmbreeSceneManager& scene, const Pulses& pulses, const DirectSetup& setup,
                     WorkerPool& pool, backend::LiDARResult& result) {
    // Band 0 of row 0 on either side, whatever the type.
    const ReflectanceRows reflectance{scene, 1};
    std::vector<std::vector<float>> chunk_points(chunk_count(pulses.count, kDirectPulsesPerChunk));
    auto chunk = [&](std::size_t begin, std::size_t end) {
        // Filled locally: neighbouring chunks' vector headers share cache lines.
        std::vector<float> points;
        for (std::size_t p = begin; p < end; ++p)
            append_direct_return(scene, reflectance, setup, pulses.origin(p), pulses.direction(p), p, points);
        chunk_points[begin / kDirectPulsesPerChunk] = std::move(points);
    };
    interruptible_chunks(pool, static_cast<std::size_t>(pulses.count), kDirectPulsesPerChunk, chunk);
    result.points = concatenate(chunk_points);
}


std::vector<float> smooth_and_pick_returns(WorkerPool& pool, std::span<float> waveform, const Pulses& pulses,
                                           int num_bins, int num_wavelengths, const lidar::PulseKernel& kernel,
                                           const ReturnPicking& picking) {
    if (pulses.count <= 0 || num_bins <= 0 || num_wavelengths <= 0)
        return {};
    const std::int64_t stride = std::int64_t(num_bins) * num_wavelengths;
    if (static_cast<std::int64_t>(waveform.size()) / stride < pulses.count)
        throw std::invalid_argument("smooth_and_pick_returns: waveform holds fewer than num_pulses x num_bins x "
                                    "num_wavelengths values");
    std::vector<std::vector<float>> chunk_points(chunk_count(pulses.count, kPostPulsesPerChunk));
    auto chunk = [&](std::size_t begin, std::size_t end) {
        PulsePostprocess postprocess(num_bins, num_wavelengths, kernel, picking);
        std::vector<float> points;
        for (std::size_t p = begin; p < end; ++p)
            postprocess(waveform.data() + p * stride, pulses.origin(p), pulses.direction(p), static_cast<int>(p),
                        points);
        chunk_points[begin / kPostPulsesPerChunk] = std::move(points);
    };
    interruptible_chunks(pool, static_cast<std::size_t>(pulses.count), kPostPulsesPerChunk, chunk);
    return concatenate(chunk_points);
}

void check_pulse_settings(const float* pulse_origins, const float* pulse_directions, int num_pulses,
                          int beam_samples_per_dim) {
    if (num_pulses < 0)
        throw std::invalid_argument("num_pulses must not be negative, got " + std::to_string(num_pulses));
    if (num_pulses > 0 && (pulse_origins == nullptr || pulse_directions == nullptr))
        throw std::invalid_argument("pulse_origins and pulse_directions must not be null");
    // The beam grid spacing is 2 / beam_samples_per_dim.
    if (beam_samples_per_dim < 1)
        throw std::invalid_argument("beam_samples_per_dim must be at least 1, got " +
                                    std::to_string(beam_samples_per_dim));
}

} // namespace

std::vector<float> smooth_and_pick_returns(std::span<float> waveform, const float* pulse_origins,
                                           const float* pulse_directions, int num_pulses, int num_bins,
                                           int num_wavelengths, const lidar::PulseKernel& kernel,
                                           const ReturnPicking& picking, int threads) {
    if (num_pulses <= 0 || num_bins <= 0 || num_wavelengths <= 0)
        return {};
    WorkerPool pool(parallel_chunk_workers(static_cast<std::size_t>(num_pulses), kPostPulsesPerChunk, threads));
    return smooth_and_pick_returns(pool, waveform, Pulses{pulse_origins, pulse_directions, num_pulses}, num_bins,
                                   num_wavelengths, kernel, picking);
}

backend::LiDARResult simulate_lidar(const EmbreeSceneManager& scene, const float* pulse_origins,
                                    const float* pulse_directions, int num_pulses, float beam_half_angle_rad,
                                    int beam_samples_per_dim, float pulse_energy, float sensor_area,
                                    float range_resolution, float min_range, float max_range, int num_wavelengths,
                                    float pulse_fwhm_ns, float peak_threshold, int max_returns_per_pulse,
                                    bool direct_mode, int threads, const ProgressCallback& progress,
                                    LidarPhaseTimes* phase_times) {
    // Held for the whole run, from the first read of the scene on (the band count, below): the
    // scene cannot be changed or freed under the workers, nor by other threads meanwhile.
    const auto in_use = scene.begin_query("simulate_lidar_cpu");
    check_pulse_settings(pulse_origins, pulse_directions, num_pulses, beam_samples_per_dim);
    // Ranges, return positions and the direct-mode cosine all take the directions as unit vectors.
    const std::vector<float> unit_directions =
        backend::unit_direction_rows(pulse_directions, static_cast<std::size_t>(num_pulses), "pulse_directions");
    lidar::check_bin_width(range_resolution);
    lidar::check_pulse_width(pulse_fwhm_ns);
    lidar::check_beam_half_angle(beam_half_angle_rad);
    lidar::check_echo_scale(pulse_energy, sensor_area);
    lidar::check_peak_threshold(peak_threshold);
    lidar::check_max_returns(max_returns_per_pulse);
    const int num_bins = lidar::bin_count(min_range, max_range, range_resolution);
    if (num_wavelengths < 1 || num_wavelengths > scene.num_bands())
        throw std::invalid_argument(band_count_refusal("num_wavelengths", num_wavelengths, scene.num_bands()));
    // Offsets of num_bins or more never meet a bin: only the taps within num_bins - 1 are kept.
    const int kernel_reach = lidar::pulse_kernel_half_width(pulse_fwhm_ns, range_resolution, num_bins);
    const lidar::PulseKernel kernel =
        lidar::build_pulse_kernel(pulse_fwhm_ns, range_resolution, std::min(kernel_reach, num_bins - 1));
    check_simulation_entry(scene, num_wavelengths, SceneInputs::SurfacesOnly);

    WaveformSetup setup{
        lidar::build_beam_table(beam_samples_per_dim),
        lidar::beam_tan_half_angle(beam_half_angle_rad),
        lidar::Binning{pulse_energy, sensor_area, min_range, max_range, range_resolution, num_bins, num_wavelengths}};
    const int workers = resolve_thread_count(threads);
    console::out_format("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads", num_pulses,
                        direct_mode ? 1 : setup.beam.count(), direct_mode ? "direct" : "waveform", workers);

    const RunClock clock;
    backend::LiDARResult result;
    result.num_bins = num_bins;
    const Pulses pulses{pulse_origins, unit_directions.data(), num_pulses};
    LidarPhaseTimes times;
    // One set of threads for the tracing and the post-processing.
    WorkerPool pool(workers);
    if (direct_mode) {
        run_direct_mode(scene, pulses, DirectSetup{pulse_energy, sensor_area, min_range, max_range}, pool, result);
        times.trace_ms = clock.elapsed_ms();
    } else {
        run_waveform_mode(scene, pulses, setup, kernel,
                          ReturnPicking{min_range, range_resolution, peak_threshold, max_returns_per_pulse}, pool,
                          result, times);
    }
    if (phase_times != nullptr)
        *phase_times = times;
    const std::int64_t returns = static_cast<std::int64_t>(result.points.size()) / lidar::kReturnStride;
    if (returns > std::numeric_limits<std::int32_t>::max())
        throw std::overflow_error("LiDAR run found " + std::to_string(returns) + " returns, more than int32 can count");
    result.num_returns = static_cast<std::int32_t>(returns);
    if (progress)
        progress(num_pulses, num_pulses, clock.elapsed_ms());
    return result;
}

} // namespace dorv::embree
