#pragma once
// The Vulkan scene: host copies of everything a caller sets, one bottom-level acceleration
// structure per mesh and a top level over the instances, and the closest-hit query.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "common/backend_types.h"
#include "common/entry_check.h"
#include "common/scene_description.h"
#include "common/scene_types.h"
#include "vulkan/context.h"
#include "vulkan/flux_pipeline.h"
#include "vulkan/handles.h"
#include "vulkan/shaders/shader_records.h"
#include "vulkan/submission_pacer.h"

namespace dorv::vulkan {

class VulkanContext;
class Buffer;
struct OpticalState;
struct ForwardFluxParams;
struct EnergyBalanceBuffers;
struct EnergyBalanceResult;
struct MicrowaveWavefrontRequest;
struct MicrowavePipeline;
struct MicrowaveBuffers;

// The file contents as SPIR-V words; std::runtime_error for a missing, empty, unreadable or
// not word-sized file.
std::vector<std::uint32_t> read_spirv(const std::string& path);

// Where every shader but the trace shader is read from: beside the trace shader.
std::string sibling_shader_path(const std::string& trace_shader_path, const std::string& file_name);

// Rays per trace dispatch: the shader's workgroup width.
inline constexpr std::uint32_t kTraceWorkgroupSize = 64;
// The trace shader's bindings: the top level, the rays, the hits and the triangle order.
inline constexpr std::uint32_t kTraceBindings = 4;

// Rays that one dispatch of the trace shader may cover, under the device's workgroup-count
// and storage-buffer limits (at least one ray).
std::uint64_t trace_chunk_limit(std::uint32_t max_workgroup_count_x, std::uint64_t max_storage_buffer_range);

// Ray capacity for a batch of n rays: doubled from max(current, 64) until it holds n, then
// capped at the per-dispatch limit (the batch is then traced in chunks).
std::uint64_t grown_trace_capacity(std::uint64_t current, std::uint64_t n, std::uint64_t chunk_limit);

// A batch query's submissions are paced by SubmissionPacer, the first holding kFirstTraceSlice
// rays (fewer under the dispatch limit), each a whole number of workgroups but the last. The
// hits do not depend on it.
inline constexpr std::uint64_t kFirstTraceSlice = 16384;

class VulkanSceneManager : public SceneDescription {
public:
    class AccelerationStructure {
    public:
        explicit AccelerationStructure(VulkanContext& context);
        AccelerationStructure(const AccelerationStructure&) = delete;
        AccelerationStructure& operator=(const AccelerationStructure&) = delete;
        ~AccelerationStructure();

        VulkanContext* context = nullptr;
        std::unique_ptr<Buffer> buffer;
        VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
        VkDeviceAddress device_address = 0;
    };

    VulkanSceneManager(VulkanContext& context, std::string trace_shader_path);
    VulkanSceneManager(const VulkanSceneManager&) = delete;
    VulkanSceneManager& operator=(const VulkanSceneManager&) = delete;
    ~VulkanSceneManager();

    // set_num_bands takes at least 1, and few enough that one ray's or pixel's per-band arrays
    // fit in memory (check_change).
    void set_populate_primitive_soa(bool) {} // the per-primitive tables are always computed

    // Building.
    void build();
    void refit_ias();
    void build_reuse_geometry();
    void destroy_acceleration_structures();

    // Queries.
    std::vector<backend::HitRecord> trace_closest(const std::vector<backend::Ray>& rays);
    // The same with at most max_chunk_rays rays per dispatch (fewer when the device's limits
    // say so); the result does not depend on the chunking.
    std::vector<backend::HitRecord> trace_closest(const std::vector<backend::Ray>& rays, std::uint64_t max_chunk_rays);
    // The same query without the two intermediate vectors: ray_at(i) returns ray i and
    // store(i, hit) takes its closest hit, each called in ray order on the calling thread.
    template <typename RayAt, typename Store>
    void trace_batch(std::size_t count, const RayAt& ray_at, const Store& store,
                     std::uint64_t max_chunk_rays = ~std::uint64_t{0});
    // The scene as the shared simulation entry check reads it (common/entry_check.h).
    EntryScene entry_scene() const;
    // The first `bands` values a LiDAR hit reflects with, or null for a material id outside the table.
    const float* lidar_reflectance(int material, bool back_face, int bands) const;

    // Items (rays, photons, paths) in every submission of every run but the camera's (which takes
    // slice_groups) when above 0, instead of submissions sized by time: slices a test fixes, which
    // change no result.
    std::int64_t test_slice_work = 0;

    // Camera image (camera_pipeline.cpp). slice_groups > 0 submits slices of that many workgroup
    // rows instead of slices sized by time (camera_pipeline.h); the image is the same either way.
    backend::ImageResult simulate_backward(int spp, int max_depth, int slice_groups = 0);
    void create_optical_pipeline(std::size_t index);
    // Energy balance: irradiance on the top and bottom face of every primitive, band-major.
    EnergyBalanceResult run_energy_balance_gpu(int band_type, int n_samples, float sun_irradiance,
                                               float sky_diffuse_radiance, float sky_lw_radiance, float sun_dir_x,
                                               float sun_dir_y, float sun_dir_z, bool two_sided,
                                               const std::vector<float>& sw_albedos);
    EnergyBalanceResult run_energy_balance_multiband_gpu(
        int n_bands, int n_samples, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);
    EnergyBalanceResult run_energy_balance_gpu_impl(
        int band_type, int n_samples, int n_bands, int max_depth, const std::vector<float>& sun_irradiance,
        const std::vector<float>& sky_diffuse_radiance, const std::vector<float>& sky_directional_table,
        float sun_dir_x, float sun_dir_y, float sun_dir_z, bool two_sided, const std::vector<float>& sw_albedos,
        const std::vector<float>& sw_reflectance, const std::vector<float>& sw_back_reflectance,
        const std::vector<float>& sw_transmittance);
    // Byte sizes of the thirteen persistent energy-balance buffers (0 for a slot without one).
    std::vector<std::uint64_t> energy_balance_buffer_sizes() const;
    // Microwave wavefront (microwave_wavefront.cpp): four floats per ray.
    std::vector<float> run_microwave_wavefront(const MicrowaveWavefrontRequest& request);
    // Slot `slot` of the microwave buffer set, grown to at least `bytes`.
    Buffer& ensure_buffer_capacity(std::size_t slot, std::uint64_t bytes);
    // The slot's buffer, or null before the first run needed it.
    const Buffer* microwave_buffer(std::size_t slot) const;

    // Flux maps (flux_pipeline.cpp).
    backend::FluxResult simulate_flux(int nx, int ny, std::int64_t num_photons, int num_bands, float prob_sun,
                                      int max_bounces, int max_depth, int rr_depth, bool decompose,
                                      const ProgressCallback& progress);
    backend::ForwardResult simulate_forward_radiation(int nx, int ny, const std::vector<float>& layer_heights,
                                                      std::int64_t num_photons, int num_bands, bool per_leaf,
                                                      float prob_sun, int max_depth, int rr_depth,
                                                      int terrain_instance_id, const ProgressCallback& progress);
    // The flux pipeline of one band class (flux_pipeline.h), with the layouts all classes share.
    void create_flux_pipeline(std::size_t band_class);
    bool has_flux_pipeline() const {
        return std::any_of(std::begin(flux_pipelines), std::end(flux_pipelines),
                           [](const PipelineHandle& p) { return p != VK_NULL_HANDLE; });
    }

    // Built, and the geometry placed as it is: an instance added or moved since needs build() or
    // refit_ias(), a mesh added needs build(), and every run refuses the scene meanwhile.
    bool is_built() const { return built && geometry_change() == GeometryChange::None; }
    // Why a run must refuse the scene although a top level exists, or null.
    const char* change_refusal() const { return tlas ? geometry_change_refusal(geometry_change()) : nullptr; }
    // The refusal of a run (named by `operation`, as in "tracing rays") of a scene that is not
    // built: the change since the build, or "Vulkan: build the scene before <operation>" (naming
    // build_reuse_gas() after clear_for_reuse()).
    void require_built(const char* operation) const;
    float max_height() const { return aabb_max.z; }
    float min_height() const { return aabb_min.z; }
    bool is_populate_primitive_soa() const { return true; }
    float3 bounds_min() const { return aabb_min; }
    float3 bounds_max() const { return aabb_max; }
    std::uint64_t trace_ray_capacity() const { return trace_capacity; }
    VkAccelerationStructureKHR top_level() const { return tlas ? tlas->handle : VK_NULL_HANDLE; }
    // The table through which every shader turns the driver's triangle numbers into the
    // caller's (primitive_order.glsl); null before the first build.
    const Buffer* triangle_order() const { return triangle_order_buffer.get(); }
    const std::string& trace_shader() const { return trace_shader_path; }

private:
    struct TracePipeline {
        DescriptorSetLayoutHandle set_layout;
        PipelineLayoutHandle pipeline_layout;
        PipelineHandle pipeline;
        DescriptorPoolHandle descriptor_pool;
        VkDescriptorSet descriptor_set = VK_NULL_HANDLE; // freed with its pool
    };

    // What a build makes, held apart until the whole build has succeeded.
    struct MeshStructures {
        std::unique_ptr<Buffer> vertex_buffer;
        std::unique_ptr<Buffer> index_buffer;
        std::unique_ptr<AccelerationStructure> blas;
    };
    struct TopLevel {
        std::unique_ptr<Buffer> instance_buffer;
        std::unique_ptr<AccelerationStructure> tlas;
    };
    // Each mesh's triangles in spatial order and the table the shaders read them back through.
    struct MeshOrders {
        std::vector<std::vector<std::uint32_t>> by_mesh;
        std::unique_ptr<Buffer> table;
    };
    MeshOrders order_meshes() const;

    void check_change(const SceneEdit& edit) const override;
    void scene_changed(const SceneEdit& edit) override;
    // The mesh's structure over its triangles in `order` (the caller's numbers, driver's order).
    MeshStructures build_mesh(const backend::MeshGeometry& mesh, const std::vector<std::uint32_t>& order);
    TopLevel build_top_level(const std::vector<backend::SceneInstance>& placed,
                             const std::vector<VkDeviceAddress>& blas_addresses);
    void compute_bounds();
    void create_trace_pipeline();
    // The batches of a flux or radiation-field run over the 18 bound buffers (binding 0, the
    // top level, and the triangle order are taken from the scene, and the overflow record is
    // the run's own); `mode`
    // names the run in Vulkan failure labels. std::overflow_error when a sum passes its range.
    // Progress comes about once a second (ProgressPacer), with `device_work`, the run's hold on
    // the device, let go for the call.
    void run_flux_batches(ForwardFluxParams& params, Buffer& params_buffer, const Buffer* const* bound,
                          std::int64_t num_photons, const ProgressCallback& progress, DeviceWorkLock& device_work,
                          const char* mode);
    ForwardFluxParams flux_params(int nx, int ny, int num_bands, int max_depth, int rr_depth, float extent_x,
                                  float extent_y, std::int64_t num_photons, float prob_sun) const;
    // Checks the scene, sizes the trace buffers for `count` rays and binds them; returns the
    // rays per dispatch.
    std::uint64_t begin_trace(std::size_t count, std::uint64_t max_chunk_rays);
    std::uint64_t trace_chunk_rays() const;
    void ensure_trace_capacity(std::uint64_t n, std::uint64_t chunk_limit);
    // Traces the first `count` records of trace_rays_ into trace_hits_.
    void trace_staged(std::uint32_t count);
    void dispatch_trace(std::uint32_t count);
    void create_energy_balance_pipeline();
    backend::HitRecord to_hit_record(const backend::Ray& ray, const TraceHitRecord& raw) const;
    void create_microwave_pipeline();

    VulkanContext& context;
    std::string trace_shader_path;
    std::vector<MeshStructures> mesh_structures; // one per mesh, once built
    std::unique_ptr<AccelerationStructure> tlas;
    std::unique_ptr<Buffer> instance_buffer;
    std::unique_ptr<Buffer> triangle_order_buffer;
    std::unique_ptr<Buffer> trace_ray_buffer;
    std::unique_ptr<Buffer> trace_hit_buffer;
    std::uint64_t trace_capacity = 0;
    // Host copies of one chunk of ray and hit records, kept like the device buffers, and the
    // first global primitive id of each instance during a query.
    std::vector<TraceRayRecord> trace_rays_;
    std::vector<TraceHitRecord> trace_hits_;
    std::vector<std::int64_t> trace_offsets_;
    float3 aabb_min = {0.0f, 0.0f, 0.0f};
    float3 aabb_max = {0.0f, 0.0f, 0.0f};
    std::unique_ptr<TracePipeline> trace;
    std::unique_ptr<OpticalState> optical; // pipelines and buffers of the camera image, kept between calls
    // The flux pipelines, one per band class (flux_pipeline.h), each made by the first flux run
    // that needs it and kept.
    DescriptorSetLayoutHandle flux_set_layout;
    PipelineLayoutHandle flux_pipeline_layout;
    PipelineHandle flux_pipelines[kFluxBandClasses];
    DescriptorSetLayoutHandle energy_balance_set_layout;
    PipelineLayoutHandle energy_balance_pipeline_layout;
    PipelineHandle energy_balance_pipeline;
    std::unique_ptr<EnergyBalanceBuffers> energy_balance_buffers;
    // Structures made and not cleared since (clear_for_reuse); whether they place the geometry
    // as it is now is the description's geometry_change().
    bool built = false;
    // clear_for_reuse() unset `built` over structures that build_reuse_gas() can take back: the
    // refusal of a run says so.
    bool cleared_for_reuse = false;
    std::unique_ptr<MicrowavePipeline> microwave_pipeline;
    std::unique_ptr<MicrowaveBuffers> microwave_buffers;
};

template <typename RayAt, typename Store>
void VulkanSceneManager::trace_batch(std::size_t count, const RayAt& ray_at, const Store& store,
                                     std::uint64_t max_chunk_rays) {
    const auto query = begin_query("trace_closest");
    const auto device_work = context.lock_device_work();
    const std::uint64_t chunk = begin_trace(count, max_chunk_rays);
    SubmissionPacer pacer{std::int64_t(kFirstTraceSlice), test_slice_work};
    for (std::size_t first = 0; first < count;) {
        const auto rays = static_cast<std::uint32_t>(std::min(pacer.grouped_items(kTraceWorkgroupSize, count - first), chunk));
        pacer.submit(rays, [&] {
            for (std::uint32_t i = 0; i < rays; ++i) {
                const backend::Ray ray = ray_at(first + i);
                trace_rays_[i] = {{ray.origin.x, ray.origin.y, ray.origin.z},
                                  ray.t_min,
                                  {ray.direction.x, ray.direction.y, ray.direction.z},
                                  ray.t_max};
            }
            trace_staged(rays);
            for (std::uint32_t i = 0; i < rays; ++i)
                store(first + i, to_hit_record(ray_at(first + i), trace_hits_[i]));
        });
        first += rays;
    }
}

} // namespace dorv::vulkan
