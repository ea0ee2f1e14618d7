// LiDAR run: the device traces each pulse's beam samples into range bins (waveform mode) or
// appends one discrete return per pulse (direct mode); the module's own kernels then find the
// active bins, smooth them with the pulse shape and pick the returns. Beam, bin and kernel
// tables come from the headers the CPU LiDAR uses, so both backends bin alike.
#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/checked_size.h"
#include "common/entry_check.h"
#include "common/lidar_tables.h"
#include "common/validation.h"
#include "optix/checks.h"
#include "optix/int32_count.h"
#include "optix/lidar_postprocess.h"
#include "optix/simulator.h"

namespace dorv {

namespace {


// Everything the run derives on the host before it touches the device.
struct LidarSetup {
    int pulses = 0;
    std::vector<float> directions; // unit vectors
    lidar::BeamTable beam;
    // The range bins span min_range to max_range in steps of range_resolution, as counted by
    // lidar::bin_count.
    int bins = 0;
    int wavelengths = 0;
    lidar::PulseKernel kernel;
    int rays = 0;                  // pulses x beam samples (direct: pulses)
    int return_slots = 0;          // pulses x max returns (0 when no return is asked for)
    // Holds np x bins x wavelengths floats for each of the raw and convolved waveforms, and stays
    // 0 in direct mode.
    std::size_t waveform_values = 0;
};

// Each pulse needs three floats, so 10 pulses need 30. Longer vectors pass, and only the first 3 x
// num_pulses floats are uploaded.
void check_pulse_floats(const std::vector<float>& values, const char* name, int num_pulses) {
    const std::size_t needed = 3 * static_cast<std::size_t>(num_pulses);
    if (values.size() < needed)
        throw std::invalid_argument(std::string(name) + " holds " + std::to_string(values.size()) +
                                    " floats; num_pulses = " + std::to_string(num_pulses) + " needs at least " +
                                    std::to_string(needed) + " (x, y, z per pulse)");
}

// The checks the CPU LiDAR makes, in its order, then the 32-bit limits of the device fields.
LidarSetup lidar_setup(const SceneManager& scene, const Simulator::LiDARLaunchParams& params) {
    // simulate_lidar rejects num_pulses <= 0 before calling this, so the sizes below come from a
    // positive count.
    const int np = params.num_pulses;
    check_pulse_floats(params.pulse_origins, "pulse_origins", np);
    check_pulse_floats(params.pulse_directions, "pulse_directions", np);
    // The beam grid spacing is 2 / beam_samples_per_dim.
    if (params.beam_samples_per_dim < 1)
        throw std::invalid_argument("beam_samples_per_dim must be at least 1, got " +
                                    std::to_string(params.beam_samples_per_dim));
    LidarSetup setup;
    setup.pulses = np;
    // The directions are normalized here, and the normalized rows are what the device gets. The
    // origins are uploaded as given.
    setup.directions =
        backend::unit_direction_rows(params.pulse_directions.data(), static_cast<std::size_t>(np), "pulse_directions");
    lidar::check_bin_width(params.range_resolution);
    lidar::check_pulse_width(params.pulse_fwhm_ns);
    lidar::check_beam_half_angle(params.beam_half_angle_rad);
    lidar::check_echo_scale(params.pulse_energy, params.sensor_area);
    lidar::check_peak_threshold(params.peak_threshold);
    lidar::check_max_returns(params.max_returns_per_pulse);
    setup.bins = lidar::bin_count(params.min_range, params.max_range, params.range_resolution);
    // The device reads one reflectance per wavelength from the scene's band rows.
    if (params.num_wavelengths < 1 || params.num_wavelengths > scene.num_bands())
        throw std::runtime_error(band_count_refusal("num_wavelengths", params.num_wavelengths, scene.num_bands()));
    setup.wavelengths = params.num_wavelengths;
    // The kernel's reach is bounded with the bin count, and the taps are built for exactly that
    // reach.
    const int reach = lidar::pulse_kernel_half_width(params.pulse_fwhm_ns, params.range_resolution, setup.bins);
    // The kernels index taps by offset up to the full half width: every tap is stored.
    setup.kernel = lidar::build_pulse_kernel(params.pulse_fwhm_ns, params.range_resolution, reach);
    // Direct mode builds the table from 0 rather than from beam_samples_per_dim, though that value
    // was still validated above.
    setup.beam = params.direct_mode ? lidar::build_beam_table(0) : lidar::build_beam_table(params.beam_samples_per_dim);
    // The product is formed in 64 bits before int32_count. For example, 100000 pulses x 400
    // samples = 40000000 fits, while 1000000 x 4096 = 4096000000 throws.
    setup.rays = int32_count(std::int64_t{np} * setup.beam.count(), "LiDAR ray count (num_pulses x beam samples)");
    if (!params.direct_mode) {
        // A max_returns_per_pulse below 0 counts as 0 here, which gives zero return slots.
        setup.return_slots = int32_count(std::int64_t{np} * std::max(params.max_returns_per_pulse, 0),
                                         "LiDAR return slots (num_pulses x max_returns_per_pulse)");
        // checked_buffer_size guards the np x bins x wavelengths product against overflow.
        setup.waveform_values = checked_buffer_size<float>({np, setup.bins, setup.wavelengths}, "LiDAR waveform");
    }
    return setup;
}

template <typename T>
std::size_t bytes_of(std::size_t count) {
    return count * sizeof(T);
}

} // namespace

// The buffer grows to at least one and a half times its old capacity and is kept when it is
// already big enough. A 1000-byte buffer asked to hold 1200 becomes 1500, and one asked for 2000
// becomes 2000. Contents are not carried over, so every caller uploads or zeroes afterwards. The
// new buffer is allocated before the move, so a failed allocation leaves the old one in place.
void Simulator::ensure_lidar_buffer(DeviceBuffer& buffer, std::size_t bytes, const char* label) {
    if (buffer && buffer.bytes() >= bytes)
        return;
    const std::size_t capacity = buffer.bytes();
    DeviceBuffer grown;
    grown.allocate(std::max(bytes, capacity + capacity / 2), label);
    buffer = std::move(grown);
}

void Simulator::release_lidar_programs() noexcept {
    // Clearing the flag first makes the next LiDAR run relink. The raygen record was packed from
    // group_lidar, so both are dropped together with the module.
    lidar_pipeline = false;
    sbt_raygen_lidar.reset();
    group_lidar.reset();
    module_lidar.reset();
}

void Simulator::ensure_lidar_pipeline() {
    // The pipeline is linked once and kept until release_lidar_programs clears the flag.
    if (lidar_pipeline)
        return;
    // The module and group are built only when missing, so a retry after a failed link reuses
    // them.
    if (!module_lidar)
        module_lidar = create_module(read_ptx("raygen_lidar"), "raygen_lidar");
    if (!group_lidar) {
        OptixProgramGroupDesc desc{};
        desc.kind = OPTIX_PROGRAM_GROUP_KIND_RAYGEN;
        desc.raygen.module = module_lidar.get();
        desc.raygen.entryFunctionName = "__raygen__lidar";
        group_lidar = create_group(desc, "pg_lidar");
    }
    // The ten groups are the nine of the shared pipeline plus group_lidar.
    const std::array<OptixProgramGroup, 10> linked = {
        group(RaygenBackward), group(RaygenBackwardTurbid), group(RaygenForward), group(RaygenForwardTurbid),
        group(RaygenFlux),     group_lidar.get(),           group(MissRadiance),  group(MissShadow),
        group(HitRadiance),    group(HitShadow)};
    PipelineHandle relinked = link_pipeline(linked.data(), linked.size(), 2, "pipeline+lidar", "stack");
    // The nine-group pipeline stays in use until its successor is complete, so a failure here
    // leaves every run a live pipeline and the next LiDAR run tries again.
    pipeline = std::move(relinked);
    lidar_pipeline = true;
}

backend::LiDARResult Simulator::simulate_lidar(SceneManager& scene, const LiDARLaunchParams& params) {
    const RunHold hold(*this, scene, "simulate_lidar");
    check_run_start(scene, "Scene not built.");
    // This is checked before lidar_setup, whose size arithmetic relies on a positive pulse count.
    if (params.num_pulses <= 0)
        throw std::runtime_error("No pulses to simulate.");
    // Every parameter check ends here, before init and the pipeline link touch the device.
    const LidarSetup setup = lidar_setup(scene, params);
    init();
    ensure_lidar_pipeline();

    const int np = setup.pulses;
    const bool direct = params.direct_mode;
    const int samples = setup.beam.count();
    const std::size_t pulse_bytes = bytes_of<float>(3 * static_cast<std::size_t>(np));
    // The LiDAR buffers persist across runs and only grow; each run uploads over the part it
    // needs.
    ensure_lidar_buffer(lidar_origins, pulse_bytes, "lidar pulse origins");
    ensure_lidar_buffer(lidar_directions, pulse_bytes, "lidar pulse directions");
    lidar_origins.upload(params.pulse_origins.data(), pulse_bytes, "up_ori");
    lidar_directions.upload(setup.directions.data(), pulse_bytes, "up_dir");

    const int bands = scene.get_scene_data().num_bands;
    // The per-ray buffers are rebuilt only when they hold too few rays or do not exist yet.
    if (ray_count < setup.rays || !hits)
        allocate_buffers(setup.rays, bands);
    if (!d_params)
        d_params.allocate(sizeof(LaunchParams), "params");
    const std::size_t beam_count = static_cast<std::size_t>(samples);
    ensure_lidar_buffer(lidar_beam_xy, bytes_of<float>(2 * beam_count), "lidar beam xy");
    ensure_lidar_buffer(lidar_beam_weights, bytes_of<float>(beam_count), "lidar beam weights");
    const std::size_t waveform_bytes = bytes_of<float>(setup.waveform_values);
    // This is return_slots x kReturnStride floats, and 0 when no return is asked for.
    const std::size_t slot_bytes = bytes_of<float>(static_cast<std::size_t>(setup.return_slots) * lidar::kReturnStride);
    const std::size_t taps = setup.kernel.taps.size();
    if (direct) {
        ensure_lidar_buffer(lidar_direct_points, bytes_of<float>(6 * static_cast<std::size_t>(np)),
                            "lidar direct points");
        ensure_lidar_buffer(lidar_direct_count, sizeof(std::int32_t), "lidar direct count");
        // The count is zeroed every run because the device counts the direct records it appends
        // here.
        check_cuda(cudaMemset(lidar_direct_count.get(), 0, sizeof(std::int32_t)), "zero_dcnt");
    } else {
        ensure_lidar_buffer(lidar_raw, waveform_bytes, "lidar raw waveform");
        ensure_lidar_buffer(lidar_convolved, waveform_bytes, "lidar convolved waveform");
        ensure_lidar_buffer(lidar_kernel, bytes_of<float>(taps), "lidar convolution kernel");
        ensure_lidar_buffer(lidar_ranges, bytes_of<std::int32_t>(2 * static_cast<std::size_t>(np)),
                            "lidar active ranges");
        // No slot is written when no return is asked for; the kernels still get a buffer.
        ensure_lidar_buffer(lidar_slots, std::max<std::size_t>(slot_bytes, 1), "lidar return slots");
        ensure_lidar_buffer(lidar_counts, bytes_of<std::int32_t>(static_cast<std::size_t>(np)), "lidar peak counts");
    }
    lidar_beam_xy.upload(setup.beam.vu.data(), bytes_of<float>(2 * beam_count), "up_beam");
    lidar_beam_weights.upload(setup.beam.weights.data(), bytes_of<float>(beam_count), "up_bw");
    if (!direct) {
        lidar_kernel.upload(setup.kernel.taps.data(), bytes_of<float>(taps), "up_conv_kernel");
        // Reused buffers still hold the previous run's values, so both waveforms are cleared
        // before the launch.
        check_cuda(cudaMemset(lidar_raw.get(), 0, waveform_bytes), "zero_wf");
        check_cuda(cudaMemset(lidar_convolved.get(), 0, waveform_bytes), "zero_convolved_wf");
    }

    ensure_sbt(scene);
    // The record is packed and uploaded once, and kept until release_lidar_programs drops it along
    // with the group.
    if (!sbt_raygen_lidar) {
        RayGenRecord record{};
        check_optix(optixSbtRecordPackHeader(group_lidar.get(), record.header), "sbt_lidar");
        DeviceBuffer uploaded;
        uploaded.allocate(sizeof record, "sbt_lidar");
        uploaded.upload(&record, sizeof record, "sbt_lidar_up");
        sbt_raygen_lidar = std::move(uploaded);
    }
    // This is a copy of the shared table with the LiDAR raygen record swapped in.
    OptixShaderBindingTable table = sbt;
    table.raygenRecord = sbt_raygen_lidar.address();

    const int half_width = setup.kernel.half_width;
    LaunchParams lp;
    // Zeroing leaves the pointers of the mode not in use null.
    std::memset(&lp, 0, sizeof lp);
    lp.scene = scene.get_scene_data();
    lp.hits = hits.get();
    lp.num_rays = setup.rays;
    lp.ray_bands = bands;
    lp.max_depth = 1;
    lp.rr_depth = 999;
    lp.pulse_origins = lidar_origins.as<float>();
    lp.pulse_directions = lidar_directions.as<float>();
    lp.num_pulses = np;
    lp.beam_xy = lidar_beam_xy.as<float>();
    lp.beam_weights = lidar_beam_weights.as<float>();
    lp.num_beam_samples = samples;
    lp.beam_half_angle_rad = params.beam_half_angle_rad;
    lp.pulse_energy = params.pulse_energy;
    lp.sensor_area = params.sensor_area;
    lp.range_resolution = params.range_resolution;
    lp.min_range = params.min_range;
    lp.max_range = params.max_range;
    lp.num_bins = setup.bins;
    lp.num_wavelengths = setup.wavelengths;
    lp.lidar_flag = 1;
    lp.direct_mode = direct ? 1 : 0;
    if (direct) {
        lp.direct_points = lidar_direct_points.as<float>();
        lp.direct_count = lidar_direct_count.as<std::int32_t>();
        // At most one record per pulse fits in lidar_direct_points.
        lp.direct_capacity = np;
    } else {
        lp.raw_waveform = lidar_raw.as<float>();
        lp.convolved_waveform = lidar_convolved.as<float>();
        lp.return_slots = lidar_slots.as<float>();
        lp.num_return_slots = setup.return_slots;
        lp.conv_kernel = lidar_kernel.as<float>();
        lp.conv_kernel_size = static_cast<std::int32_t>(taps);
        lp.conv_half_width = half_width;
        lp.peak_threshold = params.peak_threshold;
        lp.max_returns = params.max_returns_per_pulse;
    }
    // The default stream, which also waits for the context stream's work; the synchronous
    // copies below wait for the launches. Each launch holds whole pulses, and all have run
    // before the post-processing reads a waveform.
    launch_grid(pipeline.get(), nullptr, table, lp, static_cast<std::uint32_t>(samples), static_cast<std::uint32_t>(np),
                1, "simulate_lidar: the beam samples per pulse", "params_up", "lidar_launch");

    backend::LiDARResult result;
    result.num_bins = setup.bins;
    if (direct) {
        std::int32_t counter = 0;
        check_cuda(cudaMemcpy(&counter, lidar_direct_count.get(), sizeof counter, cudaMemcpyDeviceToHost),
                   "dl_dcnt");
        // The counter is clamped to the np rows the buffer holds. A counter of 120 with 100 pulses
        // reads 100 records, and a negative one reads none.
        const int found = std::clamp(counter, 0, np);
        if (found > 0) {
            std::vector<float> records(6 * static_cast<std::size_t>(found));
            check_cuda(cudaMemcpy(records.data(), lidar_direct_points.get(), bytes_of<float>(records.size()),
                                  cudaMemcpyDeviceToHost),
                       "dl_dpts");
            // The device appends records in whatever order its threads finish; returns come in
            // pulse order (then by the record's other fields, in IEEE total order, for pulse
            // indices a float does not hold exactly), the same from run to run.
            std::vector<std::size_t> order(static_cast<std::size_t>(found));
            for (std::size_t r = 0; r < order.size(); ++r)
                order[r] = r;
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                const float* x = records.data() + 6 * a;
                const float* y = records.data() + 6 * b;
                // Fields 4 and 5 are pulse and range, followed by x, y, z and intensity.
                // std::strong_order ranks every float bit pattern, NaN included, so the comparator
                // stays a strict order for any data.
                for (int field : {4, 5, 0, 1, 2, 3})
                    if (const auto c = std::strong_order(x[field], y[field]); c != 0)
                        return c < 0;
                return false;
            });
            result.points.reserve(static_cast<std::size_t>(found) * lidar::kReturnStride);
            for (const std::size_t r : order) {
                const float* d = records.data() + 6 * r;
                // Record (x, y, z, intensity, pulse, range) -> point (x, y, z, intensity,
                // return 1 of 1, range, pulse).
                result.points.insert(result.points.end(), {d[0], d[1], d[2], d[3], 1.0f, 1.0f, d[5], d[4]});
            }
        }
        // In direct mode each return is return 1 of 1, so the return count equals the number of
        // records found.
        result.num_returns = found;
        return result;
    }

    // This runs on the default stream after the trace. Its launch error is checked here, and the
    // synchronous copies below wait for it to finish.
    check_cuda(launch_lidar_postprocess(lidar_raw.as<float>(), lidar_convolved.as<float>(), lidar_kernel.as<float>(),
                                        lidar_ranges.as<int>(), lidar_origins.as<float>(),
                                        lidar_directions.as<float>(), lidar_slots.as<float>(), lidar_counts.as<int>(),
                                        np, setup.bins, setup.wavelengths, half_width, params.min_range,
                                        params.range_resolution, params.peak_threshold,
                                        params.max_returns_per_pulse, nullptr),
               "lidar postprocess launch");
    // The result carries the convolved waveform of np x bins x wavelengths floats; the raw
    // waveform stays on the device.
    result.waveform.resize(setup.waveform_values);
    check_cuda(cudaMemcpy(result.waveform.data(), lidar_convolved.get(), waveform_bytes, cudaMemcpyDeviceToHost),
               "dl_convolved_wf");
    std::vector<std::int32_t> counts(static_cast<std::size_t>(np));
    check_cuda(cudaMemcpy(counts.data(), lidar_counts.get(), bytes_of<std::int32_t>(counts.size()),
                          cudaMemcpyDeviceToHost),
               "dl_peak_counts");
    // Counts are clamped to the per-pulse slot block. With max_returns 3, a device count of 5
    // copies 3 returns, so no copy runs into the next pulse's block.
    const int max_returns = std::max(params.max_returns_per_pulse, 0);
    std::int64_t total = 0;
    for (std::int32_t& c : counts) {
        c = std::clamp(c, 0, max_returns);
        total += c;
    }
    // The slots are downloaded only when some pulse has a return.
    if (total > 0) {
        std::vector<float> slots(static_cast<std::size_t>(setup.return_slots) * lidar::kReturnStride);
        check_cuda(cudaMemcpy(slots.data(), lidar_slots.get(), slot_bytes, cudaMemcpyDeviceToHost),
                   "dl_return_slots");
        result.points.reserve(static_cast<std::size_t>(total) * lidar::kReturnStride);
        for (std::size_t p = 0; p < counts.size(); ++p) {
            // Pulse p's block starts at p x max_returns x kReturnStride. Its counts[p] returns are
            // packed end to end into points, in pulse order.
            const auto first = slots.begin() + static_cast<std::ptrdiff_t>(p * static_cast<std::size_t>(max_returns) *
                                                                           lidar::kReturnStride);
            result.points.insert(result.points.end(), first, first + counts[p] * lidar::kReturnStride);
        }
    }
    // total is at most np x max_returns, which already passed int32_count as return_slots, so the
    // cast can't wrap.
    result.num_returns = static_cast<std::int32_t>(total);
    return result;
}

} // namespace dorv
