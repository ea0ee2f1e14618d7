#pragma once
// The OptiX simulator: PTX modules read from a directory, the program groups and pipeline built
// on first use, shader binding tables rebuilt from the scene of each call, and the device
// buffers of the camera-image, flux and forward runs. It keeps no reference to a scene.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/backend_types.h"
#include "optix/context.h"
#include "optix/device_buffer.h"
#include "optix/energy_balance_runs.h"
#include "optix/entry_check.h"
#include "optix/launch_records.h"
#include "optix/microwave_params.h"
#include "optix/microwave_state.h"
#include "optix/optix_api.h"
#include "optix/optix_objects.h"
#include "optix/scene_manager.h"

namespace dorv {

// Rays per launch of the photon runs, and the largest tile of the camera image.
inline constexpr std::int64_t kMaxBatchPhotons = 2097152;
inline constexpr int kMaxTileRays = 4194304;

// With a progress callback or an interruption check, a photon batch is launched in slices of
// whole 1024-photon rows sized by time, as the CPU sizes its chunks: the first of
// kFirstSliceRows, each next one taking about kSliceMs at the rate of the one before, so that
// reports come several times a second and Ctrl-C is seen within about a second.
inline constexpr int kFirstSliceRows = 16;
inline constexpr float kSliceMs = 250.0f;
int next_slice_rows(int rows, float slice_ms);

// Rows per tile for an image of the given size: whole rows, at most kMaxTileRays rays, at
// least one row.
int camera_tile_rows(int width, int height);

// A photon batch: R per-ray slots (the first min(photons, kMaxBatchPhotons) rounded up to a
// multiple of 1024) launched as 1024 x rows.
struct PhotonBatching {
    int rays;
    int rows;
};
PhotonBatching photon_batching(std::int64_t num_photons);

// OptiX launches at most 2^30 indices (width x height x depth).
inline constexpr std::uint64_t kMaxLaunchIndices = std::uint64_t{1} << 30;

// One launch of a width x height x depth grid: the rows [first_row, first_row + rows) and
// layers [first_layer, first_layer + layers), each row at full width.
struct GridLaunch {
    std::uint32_t first_row, rows, first_layer, layers;
};
// The launches that cover a width x height x depth grid exactly once, each of at most `limit`
// indices: whole rows of every layer, and slices of the layers where all layers of one row are
// already too many. A row wider than the limit still makes one launch per row and layer.
std::vector<GridLaunch> grid_launches(std::uint32_t width, std::uint32_t height, std::uint32_t depth,
                                      std::uint64_t limit = kMaxLaunchIndices);

// A flux or forward run may return the first num_bands of the scene's bands, one at least; the
// device tallies always hold all of them.
void check_run_bands(const SceneManager& scene, int num_bands);

// What every run of this simulator checks before it touches the device: the scene is built
// (else not_built_message), has bands, and passes the OptiX run entry check for what it reads.
void check_run_start(const SceneManager& scene, const char* not_built_message,
                     RunInputs inputs = RunInputs::Everything);

class Simulator {
public:
    // A run's hold on its simulator and on its scene, for the whole run. While it lasts, another
    // run on this simulator raises std::runtime_error naming the run in progress, and a change of
    // the scene raises the scene-use guard's error: at once, never waiting, so a progress callback
    // that starts either (even on a thread it joins) cannot deadlock the run.
    class [[nodiscard]] RunHold {
    public:
        [[nodiscard]] RunHold(Simulator& simulator, const SceneManager& scene, const char* run);
        RunHold(const RunHold&) = delete;
        RunHold& operator=(const RunHold&) = delete;
        ~RunHold();

        // The simulator alone, for a call that needs no scene (init).
        struct Claim {
            [[nodiscard]] Claim(std::atomic<const char*>& running, const char* run);
            Claim(const Claim&) = delete;
            Claim& operator=(const Claim&) = delete;
            ~Claim() { running.store(nullptr, std::memory_order_release); }
            std::atomic<const char*>& running;
        };

    private:
        Claim claim_;
        SceneUseGuard::QueryScope query_;
    };

    struct FluxParams {
        int nx = 0;
        int ny = 0;
        std::int64_t num_photons = 0;
        float prob_sun = 1.0f;
        int max_bounces = 0;
        int max_depth = 16;
        int rr_depth = 3;
        bool decompose = false;
        std::optional<int> num_bands; // bands per cell of the results, the first of the scene's; unset: all
        ProgressCallback progress;
    };

    struct ForwardParams {
        int nx = 1;
        int ny = 1;
        std::vector<float> layer_heights;
        std::int64_t num_photons = 10000000;
        bool per_leaf = false;
        std::vector<float> brf_directions;
        int num_brf_dirs = 0;
        float prob_sun = 1.0f;
        bool decompose = false;
        int max_depth = 16;
        int terrain_instance_id = -1;
        std::optional<int> num_bands; // as in FluxParams
        ProgressCallback progress;
    };

    struct LiDARLaunchParams {
        std::vector<float> pulse_origins;
        std::vector<float> pulse_directions;
        int num_pulses = 0;
        float beam_half_angle_rad = 0.0005f;
        int beam_samples_per_dim = 10;
        float pulse_energy = 1.0f;
        float sensor_area = 0.1f;
        float range_resolution = 0.15f;
        float min_range = 0.0f;
        float max_range = 100.0f;
        int num_wavelengths = 1;
        float pulse_fwhm_ns = 4.0f;
        float peak_threshold = 1e-8f;
        int max_returns_per_pulse = 5;
        bool direct_mode = false;
    };

    struct MicrowaveParams {
        float frequency = 0.0f; // Hz
        int n_channels = 0;
        int spp = 0;
        int max_depth = 0;
        float air_temperature = 0.0f; // K
        float atm_tau = 0.0f;         // nadir optical depth, 0: no atmosphere
        bool include_atmosphere = true;
        std::vector<mw::MwMaterialParams> materials;
        std::vector<int> material_map; // per optical material id: microwave material, -1 for none
        ProgressCallback progress;
    };
    using EnergyBalanceParams = dorv::EnergyBalanceParams;
    using EnergyBalanceMultibandParams = dorv::EnergyBalanceMultibandParams;
    using TurbidLeafRRTParams = dorv::TurbidLeafRRTParams;

    Simulator(OptiXContext& ctx, std::string ptx_dir);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    void init();
    // init() for callers outside a run: refused like a second run while one is in progress,
    // whose programs it would otherwise build a second time under it.
    void init_when_idle();
    std::string read_ptx(const std::string& name) const;
    ModuleHandle create_module(const std::string& ptx, const char* name);
    void build_pipeline();
    void build_sbt(const SceneManager& scene);
    void allocate_buffers(int rays, int bands);
    void allocate_film(int pixels, int bands);
    void free_buffers() noexcept;
    void cleanup() noexcept;

    std::vector<float> simulate(SceneManager& scene, int spp, int max_depth, const ProgressCallback& progress);
    void simulate_flux(SceneManager& scene, const FluxParams& params, std::vector<float>& down,
                       std::vector<float>& up, std::vector<float>* direct, std::vector<float>* diffuse);
    std::vector<float> simulate_forward(SceneManager& scene, const ForwardParams& params, std::vector<float>* leaf,
                                        std::vector<float>* brf, std::vector<float>* albedo,
                                        std::vector<float>* terrain, std::vector<float>* escaped,
                                        std::vector<float>* incident, std::vector<float>* grid_direct,
                                        std::vector<float>* grid_diffuse);
    backend::LiDARResult simulate_lidar(SceneManager& scene, const LiDARLaunchParams& params);

    void init_mw_pipeline();
    void init_mw_active_pipeline();
    void build_sbt_mw(const SceneManager& scene);
    void build_sbt_mw_active(const SceneManager& scene);
    std::vector<float> simulate_microwave(SceneManager& scene, const MicrowaveParams& params);
    std::vector<float> simulate_active_microwave(SceneManager& scene, const MicrowaveParams& params);
    // Energy balance and turbid leaves (run_energy_balance.cpp, run_turbid_leaf.cpp).
    void init_eb_pipeline();
    void init_eb_mb_pipeline();
    void init_tvl_pipeline();
    void build_sbt_eb(const SceneManager& scene);
    void build_sbt_eb_mb(const SceneManager& scene);
    void build_sbt_tvl(const SceneManager& scene);
    void run_energy_balance(SceneManager& scene, const EnergyBalanceParams& params, std::vector<float>& top,
                            std::vector<float>& bot);
    void run_energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                      std::vector<float>& top, std::vector<float>& bot,
                                      std::vector<float>& sunlit_fraction);
    void run_turbid_leaf_rrt(SceneManager& scene, const TurbidLeafRRTParams& params, std::vector<float>& top,
                             std::vector<float>& bot, std::vector<float>& direct_top, std::vector<float>& direct_bot,
                             std::vector<float>& sunlit_probability);

    // LiDAR buffers only grow: kept while they hold `bytes`, else replaced by one of
    // max(bytes, 1.5 x the old size). A failed growth keeps the old buffer.
    static void ensure_lidar_buffer(DeviceBuffer& buffer, std::size_t bytes, const char* label);

    bool is_initialized() const { return initialized; }
    // The run in progress on this simulator, or null.
    const char* running_run() const { return running.load(std::memory_order_acquire); }

    OptiXContext& context;
    std::string ptx_dir;
    bool initialized = false;
    // The most indices one launch may have: the device's limit (tests lower it to see grids
    // launched in pieces).
    std::uint64_t max_launch_indices = kMaxLaunchIndices;

    // Main pipeline, in creation order; destroyed pipeline first, then groups, then modules.
    OptixPipelineCompileOptions pipeline_compile_options{};
    ModuleHandle module_backward, module_closesthit, module_miss, module_forward, module_flux;
    enum Group : int {
        RaygenBackward,
        RaygenBackwardTurbid,
        RaygenForward,
        RaygenForwardTurbid,
        RaygenFlux,
        MissRadiance,
        MissShadow,
        HitRadiance,
        HitShadow,
        GroupCount
    };
    std::array<ProgramGroupHandle, GroupCount> groups;
    PipelineHandle pipeline;

    OptixShaderBindingTable sbt{};
    OptixShaderBindingTable sbt_turbid{};
    DeviceBuffer sbt_raygen, sbt_raygen_turbid, sbt_miss, sbt_hitgroup;
    // What `sbt` was last built from, kept by build_sbt itself so that a run which reuses the
    // table sees every rebuild, whichever run made it. Cleared while no complete table exists.
    std::vector<HitGroupRecord> sbt_hit_records;
    bool sbt_current = false;

    // LiDAR: its module and ray-generation group, created once; the main pipeline relinked
    // with them (lidar_pipeline) and the run's raygen record and buffers, which only grow.
    ModuleHandle module_lidar;
    ProgramGroupHandle group_lidar;
    bool lidar_pipeline = false;
    DeviceBuffer sbt_raygen_lidar;
    DeviceBuffer lidar_origins, lidar_directions, lidar_beam_xy, lidar_beam_weights, lidar_raw, lidar_convolved,
        lidar_kernel, lidar_ranges, lidar_slots, lidar_counts, lidar_direct_points, lidar_direct_count;

    // Microwave runs: their pipelines and tables, and the buffers they reuse.
    MicrowavePrograms mw_programs;
    MicrowaveBuffers mw_buffers;
    EnergyBalancePrograms eb;
    EnergyBalanceBuffers eb_buffers;
    TurbidLeafBuffers tvl_buffers;

    // Per-ray buffers with the counts they hold; a count is 0 while its buffers are absent.
    DeviceBuffer hits, rngs, throughput, radiance;
    int ray_count = 0;
    int ray_bands = 0;
    DeviceBuffer film;
    int film_pixels = 0;
    int film_bands = 0;
    DeviceBuffer d_params;

    // Kept by the flux run until the next one.
    DeviceBuffer flux_raygen, flux_down, flux_up, flux_direct, flux_diffuse;

    // Kept by the forward run until the next one reaches them.
    DeviceBuffer forward_raygen, fpar_grid, fpar_direct, fpar_diffuse, fpar_layers, leaf_absorption, leaf_offsets,
        terrain_absorption;

private:
    std::atomic<const char*> running{nullptr};

    OptixProgramGroup group(Group g) const { return groups[static_cast<std::size_t>(g)].get(); }
    ProgramGroupHandle create_group(const OptixProgramGroupDesc& desc, const char* label);
    // Links `count` program groups into a pipeline with the simulator's compile options, and
    // gives it the continuation stack its programs' frames need at that trace depth
    // (optixUtilComputeStackSizes) and a traversable graph depth of 2: every scene is an instance
    // structure over triangle structures.
    PipelineHandle link_pipeline(const OptixProgramGroup* linked, std::size_t count, unsigned int max_trace_depth,
                                 const char* label, const char* stack_label);
    std::vector<HitGroupRecord> hit_records(const SceneManager& scene) const;
    void build_sbt_from(std::vector<HitGroupRecord> hit);
    // Rebuilds `sbt` unless it already holds exactly this scene's hit records.
    void ensure_sbt(const SceneManager& scene);
    void ensure_lidar_pipeline();
    PipelineHandle link_eb_pipeline(OptixProgramGroup raygen, const char* label, const char* stack_label);
    // Launches a width x height x depth grid in pieces of at most max_launch_indices indices;
    // each piece's first row goes into lp.first_row and its first layer into lp.frame_index.
    // A grid whose rows alone pass the limit is refused, naming `width_name`.
    void launch_grid(OptixPipeline pipeline, CUstream stream, const OptixShaderBindingTable& sbt, LaunchParams& lp,
                     std::uint32_t width, std::uint32_t height, std::uint32_t depth, const char* width_name,
                     const char* params_label, const char* launch_label);
    void ensure_params_buffer(const SceneManager& scene);
    // run_energy_balance_multiband under the run's hold, in launches of at most kMaxLaunchBands bands.
    void energy_balance_multiband(SceneManager& scene, const EnergyBalanceMultibandParams& params,
                                  std::vector<float>& top, std::vector<float>& bot,
                                  std::vector<float>& sunlit_fraction);
    void release_lidar_programs() noexcept;
    PipelineHandle link_mw_pipeline(OptixProgramGroup raygen, const char* label, const char* stack_label);
    std::vector<float> run_microwave(SceneManager& scene, const MicrowaveParams& params, bool active);
    void upload_raygen_record(DeviceBuffer& record, Group g, const char* alloc_label, const char* upload_label);
    // Launches the photon batches of one run on `table`, each whole or, when paced, in slices
    // (kSliceMs), one cudaDeviceSynchronize, progress report and interruption check after each.
    int run_photon_batches(LaunchParams& lp, const OptixShaderBindingTable& table, std::int64_t num_photons,
                           std::chrono::steady_clock::time_point start, const ProgressCallback& progress,
                           const char* params_label, const char* launch_label, const char* sync_label);
};

} // namespace dorv
