#pragma once
// The test stand-in for the CUDA runtime and the OptiX driver: device memory on the heap with
// a ledger, failure injection by call number, and a CPU emulator behind the OptiX function
// table (see README.md next to this file).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <cuda_runtime_api.h>

#include "common/vector_types.h"
#include "optix/optix_api.h"

#define DORV_STANDIN_API __attribute__((visibility("default")))

namespace dorv::standin {

// ---- State ---------------------------------------------------------------------------------

// Frees every block, stream and OptiX object, forgets records, faults, injections, programs
// and call counts, and restores the default device list.
DORV_STANDIN_API void reset();

// ---- Devices -------------------------------------------------------------------------------

struct DeviceDescription {
    std::string name = "DORV stand-in GPU";
    std::size_t total_global_mem = std::size_t{8} << 30;
    std::size_t free_mem = std::size_t{6} << 30;
    int major = 8;
    int minor = 6;
};

DORV_STANDIN_API void set_devices(std::vector<DeviceDescription> devices);
// The calling thread's current device; -1 before its first successful cudaSetDevice.
DORV_STANDIN_API int current_device();

// ---- Ledger --------------------------------------------------------------------------------

struct Allocation {
    std::uintptr_t address = 0;
    std::size_t bytes = 0;
    std::uint64_t serial = 0; // allocation order since reset(), from 1
};

DORV_STANDIN_API std::size_t live_allocation_count();
DORV_STANDIN_API std::size_t live_bytes();
DORV_STANDIN_API std::vector<Allocation> live_allocations();
DORV_STANDIN_API std::size_t live_stream_count();
// Contexts, modules, program groups and pipelines not yet destroyed.
DORV_STANDIN_API std::size_t live_optix_object_count();

// Misuse seen since reset() or the last clear_faults(), one line each.
DORV_STANDIN_API std::vector<std::string> faults();
DORV_STANDIN_API void clear_faults();
// Adds a fault (the intrinsic layer reports misuse by programs this way).
DORV_STANDIN_API void record_fault(const std::string& text);

// True when [p, p + bytes) lies inside one live block.
DORV_STANDIN_API bool is_device_range(const void* p, std::size_t bytes);

template <typename T>
std::vector<T> read_device(const void* p, std::size_t count) {
    if (!is_device_range(p, count * sizeof(T)))
        throw std::out_of_range("read_device: range outside the live device blocks");
    std::vector<T> out(count);
    if (count != 0)
        std::memcpy(out.data(), p, count * sizeof(T));
    return out;
}
template <typename T>
std::vector<T> read_device(CUdeviceptr p, std::size_t count) {
    return read_device<T>(reinterpret_cast<const void*>(static_cast<std::uintptr_t>(p)), count);
}

// ---- Failure injection and call log ----------------------------------------------------------

// The nth call (1-based, counted from now) of `function` returns `code` and does nothing else.
DORV_STANDIN_API void fail_call(std::string_view function, std::uint64_t nth, int code);
DORV_STANDIN_API std::uint64_t call_count(std::string_view function);
DORV_STANDIN_API std::vector<std::string> call_log();
// Called before each copy of cudaMemcpy and cudaMemcpyAsync, with its source: a test acts there
// as another thread of the caller's could at that moment. Empty to stop (never from inside the
// observer); reset() stops it too.
using CopyObserver = std::function<void(const void* source, std::size_t bytes, cudaMemcpyKind kind)>;
DORV_STANDIN_API void set_copy_observer(CopyObserver observer);

// ---- OptiX records ---------------------------------------------------------------------------

// false: optixQueryFunctionTable leaves optixGetErrorName and optixGetErrorString null.
DORV_STANDIN_API void set_error_texts_in_table(bool present);

struct ContextRecord {
    OptixDeviceContext handle = nullptr;
    int device = -1;
    OptixDeviceContextOptions options{};
    bool destroyed = false;
};

struct ModuleRecord {
    OptixModule handle = nullptr;
    std::string ptx;
    OptixModuleCompileOptions module_options{};
    OptixPipelineCompileOptions pipeline_options{};
    std::string params_variable; // pipelineLaunchParamsVariableName
};

struct ProgramGroupRecord {
    OptixProgramGroup handle = nullptr;
    OptixProgramGroupKind kind{};
    std::string entry;          // raygen, miss, exception: the entry; hit group: closest hit
    std::string any_hit;        // hit groups only
    std::string intersection;   // hit groups only
    OptixModule module = nullptr; // raygen, miss, exception; moduleCH of a hit group
};

struct PipelineRecord {
    OptixPipeline handle = nullptr;
    std::vector<OptixProgramGroup> groups;
    OptixPipelineCompileOptions compile_options{};
    OptixPipelineLinkOptions link_options{};
    unsigned int dc_from_traversal = 0, dc_from_state = 0, continuation = 0, max_graph_depth = 0;
    bool stack_size_set = false;
};

struct TriangleInputRecord {
    std::vector<float3> vertices;               // as read from the vertex buffer
    std::vector<std::uint32_t> indices;         // three per triangle
    std::vector<unsigned int> flags;            // one per SBT record
    std::vector<std::uint32_t> sbt_index_offsets; // per triangle, when numSbtRecords > 1
};

struct BuildRecord {
    OptixAccelBuildOptions options{};
    std::vector<OptixBuildInput> inputs;      // as passed (pointers are the caller's)
    std::vector<TriangleInputRecord> triangles; // per triangle input, in input order
    std::vector<OptixInstance> instances;     // all instance inputs, in order
    CUstream stream = nullptr;
    CUdeviceptr temp = 0, output = 0;
    std::size_t temp_bytes = 0, output_bytes = 0;
    OptixTraversableHandle handle = 0;
};

struct LaunchRecord {
    OptixPipeline pipeline = nullptr;
    CUstream stream = nullptr;
    CUdeviceptr params_address = 0;
    std::vector<unsigned char> params; // copy of the parameter block at launch
    OptixShaderBindingTable sbt{};
    std::vector<unsigned char> raygen_record, miss_records, hitgroup_records;
    unsigned int width = 0, height = 0, depth = 0;
};

DORV_STANDIN_API std::vector<ContextRecord> contexts();
DORV_STANDIN_API std::vector<ModuleRecord> modules();
DORV_STANDIN_API std::vector<ProgramGroupRecord> program_groups();
DORV_STANDIN_API std::vector<PipelineRecord> pipelines();
DORV_STANDIN_API std::vector<BuildRecord> builds();
DORV_STANDIN_API std::vector<LaunchRecord> launches();

// Calls the log callback of every live context whose level admits `level`.
DORV_STANDIN_API void emit_log(unsigned int level, const char* tag, const char* message);

// ---- Emulator --------------------------------------------------------------------------------

using Program = std::function<void()>;
// The host function run for a program entry ("__raygen__...", "__closesthit__...", "__miss__...").
DORV_STANDIN_API void register_program(const std::string& entry, Program program);

// Worker threads that run a launch's indices, in shuffled blocks (README.md); 1 runs them in
// order on the calling thread, 0 restores the default, which reset() restores too.
DORV_STANDIN_API void set_launch_threads(unsigned int threads);
DORV_STANDIN_API unsigned int launch_threads();

struct Ray {
    float3 origin{0, 0, 0};
    float3 direction{0, 0, 1};
    float tmin = 0.0f;
    float tmax = 1e30f;
    float time = 0.0f;
    unsigned int visibility_mask = 0xFF;
    unsigned int ray_flags = OPTIX_RAY_FLAG_NONE;
    unsigned int sbt_offset = 0;
    unsigned int sbt_stride = 1;
    unsigned int miss_index = 0;
};

struct Hit {
    bool hit = false;
    float t = 0.0f;
    float u = 0.0f, v = 0.0f;             // barycentrics of vertices 1 and 2
    unsigned int primitive_index = 0;     // with the input's primitiveIndexOffset
    unsigned int sbt_gas_index = 0;
    unsigned int instance_index = 0;      // position in the instance input
    unsigned int instance_id = 0;         // OptixInstance::instanceId
    unsigned int instance_sbt_offset = 0;
    unsigned int hit_kind = 0;            // OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE or _BACK_FACE
    float object_to_world[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
};

// Closest hit of `ray` in the structure behind `handle` (0: nothing), no programs run.
DORV_STANDIN_API Hit intersect(OptixTraversableHandle handle, const Ray& ray);
// The hit-group record index a hit selects for a ray: OptiX's SBT arithmetic.
inline unsigned int hitgroup_record_index(const Hit& hit, const Ray& ray) {
    return hit.instance_sbt_offset + hit.sbt_gas_index * ray.sbt_stride + ray.sbt_offset;
}
// optixTrace: traversal, then the closest-hit or miss program of the current launch's SBT, with
// `payload` as the payload registers. Only valid inside a launch.
DORV_STANDIN_API void trace(OptixTraversableHandle handle, const Ray& ray, unsigned int* payload,
                            unsigned int payload_count);

// What a running program may ask (the intrinsic layer of emulator_device.h reads this).
struct ProgramState {
    uint3 launch_index{0, 0, 0};
    uint3 launch_dims{0, 0, 0};
    const void* params = nullptr;
    // Current trace call; null in a ray-generation program outside any trace.
    const Ray* ray = nullptr;
    const Hit* hit = nullptr;
    unsigned int* payload = nullptr;
    unsigned int payload_count = 0;
    const void* sbt_data = nullptr; // the current record's data, after its 32-byte header
};
DORV_STANDIN_API const ProgramState& program_state();

} // namespace dorv::standin
