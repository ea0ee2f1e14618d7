// OptiX stand-in: the function table the driver would hand out, served by a small CPU emulator.
// Acceleration structures become Embree scenes, launches run registered host programs, and
// trace selects their closest-hit and miss programs through the launch's SBT records.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "cpu/embree_device.h"
#include "cpu/embree_handles.h"
#include "cpu/scene_manager.h"
#include "launch_pool.h"
#include "ptx_frames.h"
#include "standin_internal.h"

namespace dorv::standin {
namespace detail {
namespace {

using embree::GeometryHandle;
using embree::SceneHandle;

// Written by optixSbtRecordPackHeader at the start of every record header.
constexpr std::uint64_t kHeaderMagic = 0x3054424e56524f44ull; // "DORVNBT0"

// Each object's heap address is the handle given to the caller, and find() matches a handle by
// comparing it with every object's address. Destroy calls only set a flag, so objects stay in
// their vectors until reset_optix assigns a fresh Emulator.
struct ContextObj {
    ContextRecord record;
};
struct ModuleObj {
    ModuleRecord record;
    // Filled by ptx::entry_frames when the module is created; frame_of looks entries up here to
    // give program groups their stack sizes, and an entry missing from the map counts as 0.
    std::map<std::string, std::uint64_t> frames; // local frame of each entry, from the PTX
    bool destroyed = false;
};
struct GroupObj {
    ProgramGroupRecord record;
    // group_create sets only the fields for the group's kind; continuation_needed takes the
    // largest value of each field over a pipeline's live groups.
    OptixStackSizes stack{}; // its programs' frames, as optixProgramGroupGetStackSize reports them
    bool destroyed = false;
};
struct PipelineObj {
    PipelineRecord record;
    bool destroyed = false;
};

// One triangle build input as copied out of device memory at build time, so later writes to the
// caller's vertex or index buffers do not reach traces.
struct TriangleGeometry {
    std::vector<float3> vertices;
    std::vector<std::uint32_t> indices;
    // Added to Embree's primID to give the primitive index a hit reports.
    unsigned int primitive_index_offset = 0;
    // Example: two inputs with 2 and 3 SBT records get bases 0 and 2, and a hit on the second
    // input with offset 1 reports sbt_gas_index 3.
    unsigned int sbt_base = 0;                 // SBT records of the inputs before this one
    std::vector<std::uint32_t> sbt_offsets;    // per triangle; empty: all 0
};

// The emulated form of one built structure, a GAS or an IAS, held through shared_ptr so an IAS
// keeps its child GASes alive after their buffers are freed or rebuilt.
struct Accel {
    bool instances = false;
    // The build's output buffer address, which is also its traversable handle and its key in
    // Emulator::accels.
    std::uintptr_t buffer = 0;
    // Kept so an update can demand ALLOW_UPDATE and exactly the flags of the original build.
    unsigned int build_flags = 0;
    std::vector<TriangleGeometry> geometries;      // a GAS: one per build input
    std::vector<OptixInstance> records;            // an IAS: one per instance
    std::vector<std::shared_ptr<Accel>> children;  // the GAS of each instance
    // An instance marked false here is attached disabled in every Embree scene made from this IAS.
    std::vector<bool> traceable;                   // per instance: transform Embree can invert
    // For a GAS, one triangle geometry per input whose geometry ID is the input's index; for an
    // IAS, one instance geometry per record built with mask 0xFF.
    SceneHandle scene;                             // every geometry or instance
    // Filled while launches trace, on any worker thread.
    std::mutex masked_lock;
    // Built on demand by scene_for and kept for the Accel's lifetime; masked_lock guards it
    // because several workers may ask for the same mask at once.
    std::map<unsigned int, SceneHandle> masked;    // IAS seen by a ray mask other than all-visible
    std::array<std::atomic<signed char>, 256> all_visible; // per ray mask: every instance seen (-1: not yet known)
    // Every mask starts unknown, so the first trace with a given mask works out its answer in
    // scene_for.
    Accel() {
        for (auto& a : all_visible)
            a.store(-1, std::memory_order_relaxed);
    }
};

// All emulator state, reached through emu(). The table entries take state().lock before touching
// it; trace and program_state run on launch workers without it while the launching thread holds
// that lock.
struct Emulator {
    std::vector<std::unique_ptr<ContextObj>> contexts;
    std::vector<std::unique_ptr<ModuleObj>> modules;
    std::vector<std::unique_ptr<GroupObj>> groups;
    std::vector<std::unique_ptr<PipelineObj>> pipelines;
    std::vector<BuildRecord> builds;
    // Appended in call order by accel_build and launch; builds() and launches() hand tests copies.
    std::vector<LaunchRecord> launches;
    // One Accel can sit under several keys after optixAccelCompact; on_device_free drops every key
    // inside a freed range.
    std::map<std::uintptr_t, std::shared_ptr<Accel>> accels; // by output buffer address
    // Host programs by entry name. A raygen entry missing here makes a launch record-only; a
    // missing closest-hit or miss entry makes run() fault.
    std::map<std::string, Program> programs;
    // When false, fill_table leaves optixGetErrorName and optixGetErrorString null in the tables
    // it fills.
    bool error_texts = true;
};

// Function-local static, built on first use; reset_optix assigns a fresh Emulator over it rather
// than making a new one.
Emulator& emu() {
    static Emulator e;
    return e;
}

// One Embree device for the process, made on first use; every scene and geometry here comes from
// it, and accel_build reads its error state.
RTCDevice embree_device() {
    static embree::DeviceHandle device(embree::new_device());
    return device.get();
}

// Formats addresses for fault texts; 4096 gives "0x1000".
std::string hex(std::uintptr_t p) {
    std::ostringstream out;
    out << "0x" << std::hex << p;
    return out.str();
}

// Linear search; each object pointer is cast to the handle type so it compares equal to the handle
// handed out at creation. Returns null for a handle no object has.
template <typename Obj, typename Handle>
Obj* find(std::vector<std::unique_ptr<Obj>>& objs, Handle h) {
    for (auto& o : objs)
        if (reinterpret_cast<Handle>(o.get()) == h)
            return o.get();
    return nullptr;
}

// Contexts keep their destroyed flag inside the record rather than on the object, so they need
// this helper instead of live().
ContextObj* live_context(OptixDeviceContext h) {
    ContextObj* c = find(emu().contexts, h);
    return c != nullptr && !c->record.destroyed ? c : nullptr;
}
template <typename Obj, typename Handle>
Obj* live(std::vector<std::unique_ptr<Obj>>& objs, Handle h) {
    Obj* o = find(objs, h);
    return o != nullptr && !o->destroyed ? o : nullptr;
}

// Device memory an OptiX call reads: must lie in one live block.
bool device_readable(const char* call, const char* what, CUdeviceptr p, std::size_t bytes) {
    // On failure the fault names the call, the buffer, its address and size, so test output points
    // at the offending pointer; callers turn false into an OptiX error code.
    if (live_block(static_cast<std::uintptr_t>(p), bytes) != nullptr)
        return true;
    fault(std::string(call) + ": " + what + " " + hex(p) + " (" + std::to_string(bytes) +
          " bytes) is not inside a live device block");
    return false;
}

// Copies as much text as fits, always NUL-terminated, then reports the full size needed. Example:
// *size 5 and an 11-character text copy 4 characters and a NUL and set *size to 12. A null log,
// null size or zero size writes nothing.
void log_to(char* log, std::size_t* size, const std::string& text) {
    if (log == nullptr || size == nullptr || *size == 0)
        return;
    std::size_t n = std::min(*size - 1, text.size());
    std::memcpy(log, text.data(), n);
    log[n] = '\0';
    *size = text.size() + 1;
}

// ---- Acceleration structures -----------------------------------------------------------------

std::size_t primitive_count(const OptixBuildInput* inputs, unsigned int count) {
    // The type of each input picks which union member is read: instances for instance inputs,
    // index triplets for triangle inputs.
    std::size_t n = 0;
    for (unsigned int i = 0; i < count; ++i)
        n += inputs[i].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES ? inputs[i].instanceArray.numInstances
                                                                : inputs[i].triangleArray.numIndexTriplets;
    return n;
}

// Sizes grow linearly with the primitive count. Example: 10 primitives give 896 output bytes, 288
// temporary bytes and, only with ALLOW_UPDATE, 144 update bytes. accel_build later demands these
// same numbers of the caller's buffers.
OptixAccelBufferSizes sizes_for(const OptixAccelBuildOptions& options, const OptixBuildInput* inputs,
                                unsigned int count) {
    const std::size_t n = primitive_count(inputs, count);
    OptixAccelBufferSizes sizes{};
    sizes.outputSizeInBytes = 256 + 64 * n;
    sizes.tempSizeInBytes = 128 + 16 * n;
    sizes.tempUpdateSizeInBytes = (options.buildFlags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) != 0 ? 64 + 8 * n : 0;
    return sizes;
}

// Reads one triangle input from device memory into `geometry` and `record`.
OptixResult read_triangles(const OptixBuildInputTriangleArray& in, TriangleGeometry& geometry,
                           TriangleInputRecord& record) {
    // `record` keeps the copied input for BuildRecord and `geometry` the same data for Embree;
    // both may be half filled when a check fails, and accel_build discards them then.
    const char* call = "optixAccelBuild";
    if (in.vertexFormat != OPTIX_VERTEX_FORMAT_FLOAT3 || in.transformFormat != OPTIX_TRANSFORM_FORMAT_NONE ||
        in.preTransform != 0) {
        fault("optixAccelBuild: the emulator reads float3 vertices without a pre-transform only");
        return OPTIX_ERROR_NOT_SUPPORTED;
    }
    // flags must hold one entry per SBT record; they are copied before any device buffer is read.
    if (in.numSbtRecords == 0 || in.flags == nullptr) {
        fault("optixAccelBuild: a triangle input needs numSbtRecords >= 1 and one flag per record");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    record.flags.assign(in.flags, in.flags + in.numSbtRecords);
    // A stride of 0 means tightly packed float3 values, 12 bytes apart.
    const std::size_t vstride = in.vertexStrideInBytes != 0 ? in.vertexStrideInBytes : sizeof(float3);
    if (in.numVertices != 0) {
        // The last vertex needs only 12 bytes rather than a full stride: 3 vertices at stride 16
        // need 2 * 16 + 12 = 44 readable bytes. With no vertices nothing is read.
        if (in.vertexBuffers == nullptr ||
            !device_readable(call, "vertex buffer", in.vertexBuffers[0], (in.numVertices - 1) * vstride + 12))
            return OPTIX_ERROR_INVALID_VALUE;
        const auto* base = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(in.vertexBuffers[0]));
        record.vertices.resize(in.numVertices);
        for (std::size_t v = 0; v < in.numVertices; ++v)
            std::memcpy(&record.vertices[v], base + v * vstride, sizeof(float3));
    }
    const std::size_t triangles = in.numIndexTriplets;
    record.indices.resize(3 * triangles);
    // Without indices, triangle t uses vertices 3t, 3t + 1 and 3t + 2, so the input needs at least
    // three vertices per triangle.
    if (in.indexFormat == OPTIX_INDICES_FORMAT_NONE) {
        if (triangles * 3 > in.numVertices) {
            fault("optixAccelBuild: non-indexed input with fewer than 3 vertices per triangle");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        for (std::size_t i = 0; i < 3 * triangles; ++i)
            record.indices[i] = static_cast<std::uint32_t>(i);
    } else {
        const bool shorts = in.indexFormat == OPTIX_INDICES_FORMAT_UNSIGNED_SHORT3;
        if (!shorts && in.indexFormat != OPTIX_INDICES_FORMAT_UNSIGNED_INT3) {
            fault("optixAccelBuild: unknown index format");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        const std::size_t element = shorts ? 2 : 4;
        // Index stride 0 means packed triplets: 6 bytes apart for 16-bit indices and 12 for 32-bit
        // ones. The readable range ends at the last triplet, not at a full stride past it.
        const std::size_t istride = in.indexStrideInBytes != 0 ? in.indexStrideInBytes : 3 * element;
        if (triangles != 0 &&
            !device_readable(call, "index buffer", in.indexBuffer, (triangles - 1) * istride + 3 * element))
            return OPTIX_ERROR_INVALID_VALUE;
        const auto* base = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(in.indexBuffer));
        for (std::size_t t = 0; t < triangles; ++t)
            for (std::size_t k = 0; k < 3; ++k) {
                std::uint32_t index = 0;
                if (shorts) {
                    std::uint16_t s = 0;
                    std::memcpy(&s, base + t * istride + k * 2, 2);
                    index = s;
                } else {
                    std::memcpy(&index, base + t * istride + k * 4, 4);
                }
                // Each index is checked against numVertices, so Embree never reads past the copied
                // vertex array.
                if (index >= in.numVertices) {
                    fault("optixAccelBuild: triangle " + std::to_string(t) + " references vertex " +
                          std::to_string(index) + " of " + std::to_string(in.numVertices));
                    return OPTIX_ERROR_INVALID_VALUE;
                }
                record.indices[3 * t + k] = index;
            }
    }
    // With one SBT record every triangle uses offset 0 and no offset buffer is read;
    // sbt_index_offsets stays empty, which closest() reads as all 0.
    if (in.numSbtRecords > 1) {
        const std::size_t size = in.sbtIndexOffsetSizeInBytes;
        const std::size_t stride = in.sbtIndexOffsetStrideInBytes != 0 ? in.sbtIndexOffsetStrideInBytes : size;
        // Offsets may be 1, 2 or 4 bytes wide; copying them into a zeroed 32-bit value gives their
        // value on a little-endian host.
        if ((size != 1 && size != 2 && size != 4) ||
            (triangles != 0 &&
             !device_readable(call, "SBT index offset buffer", in.sbtIndexOffsetBuffer, (triangles - 1) * stride + size)))
            return OPTIX_ERROR_INVALID_VALUE;
        const auto* base = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(in.sbtIndexOffsetBuffer));
        record.sbt_index_offsets.resize(triangles);
        for (std::size_t t = 0; t < triangles; ++t) {
            std::uint32_t offset = 0;
            std::memcpy(&offset, base + t * stride, size); // little-endian
            // Offsets count within this input's own records, so each must stay below
            // numSbtRecords; the input's sbt_base is added later in closest().
            if (offset >= in.numSbtRecords) {
                fault("optixAccelBuild: SBT index offset of triangle " + std::to_string(t) + " beyond the input's records");
                return OPTIX_ERROR_INVALID_VALUE;
            }
            record.sbt_index_offsets[t] = offset;
        }
    }
    geometry.vertices = record.vertices;
    geometry.indices = record.indices;
    geometry.primitive_index_offset = in.primitiveIndexOffset;
    geometry.sbt_offsets = record.sbt_index_offsets;
    return OPTIX_SUCCESS;
}

// Whether Embree can carry world rays into this instance's space (mirrors the CPU scene's
// test): finite, invertible, and not so close to singular that rays leave Embree's range.
bool transform_traceable(const float* m) {
    // Any NaN or infinity in the 3x4 matrix makes the instance untraceable.
    for (int i = 0; i < 12; ++i)
        if (!std::isfinite(m[i]))
            return false;
    // det is the determinant of the upper-left 3x3 block and norm its largest absolute row sum.
    // Example: diag(1, 1, 1e-7) has det 1e-7 and norm 1, so norm² / |det| is 1e7, not below 1e6,
    // and the instance is not traced; the identity passes with det 1 and norm 1.
    const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], k = m[10];
    const double det = a * (e * k - f * h) - b * (d * k - f * g) + c * (d * h - e * g);
    double norm = 0;
    for (int r = 0; r < 3; ++r)
        norm = std::max(norm, double(std::fabs(m[4 * r]) + std::fabs(m[4 * r + 1]) + std::fabs(m[4 * r + 2])));
    return det != 0.0 && std::fabs(det) >= 1e-12 * norm * norm * norm && norm * norm / std::fabs(det) < 1e6;
}

// Builds a fresh scene over the IAS's children. Each instance keeps its record index as geometry
// ID, so a hit's instID maps straight back to records and children. Instances whose mask shares no
// bit with `mask`, or whose transform is untraceable, are attached disabled rather than left out,
// which keeps those IDs in step.
SceneHandle instance_scene(const Accel& ias, unsigned int mask) {
    SceneHandle scene(rtcNewScene(embree_device()));
    for (std::size_t i = 0; i < ias.records.size(); ++i) {
        const OptixInstance& r = ias.records[i];
        GeometryHandle g(rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_INSTANCE));
        rtcSetGeometryInstancedScene(g.get(), ias.children[i]->scene.get());
        rtcSetGeometryTransform(g.get(), 0, RTC_FORMAT_FLOAT3X4_ROW_MAJOR, r.transform);
        if (!ias.traceable[i] || (r.visibilityMask & mask & 0xFFu) == 0)
            rtcDisableGeometry(g.get());
        rtcCommitGeometry(g.get());
        rtcAttachGeometryByID(scene.get(), g.get(), static_cast<unsigned int>(i));
    }
    rtcCommitScene(scene.get());
    return scene;
}

// Each input becomes one Embree triangle geometry with the input's index as its ID, which
// closest() uses to find the TriangleGeometry a hit came from.
SceneHandle triangle_scene(const std::vector<TriangleGeometry>& geometries) {
    SceneHandle scene(rtcNewScene(embree_device()));
    for (std::size_t i = 0; i < geometries.size(); ++i) {
        const TriangleGeometry& src = geometries[i];
        GeometryHandle g(rtcNewGeometry(embree_device(), RTC_GEOMETRY_TYPE_TRIANGLE));
        // The vertex buffer uses a 16-byte stride, so each float3 gets a zero fourth float; at
        // least one slot is allocated so an input without vertices still gets a buffer.
        auto* v = static_cast<float*>(rtcSetNewGeometryBuffer(g.get(), RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                                              sizeof(float) * 4, std::max<std::size_t>(src.vertices.size(), 1)));
        for (std::size_t k = 0; k < src.vertices.size(); ++k) {
            v[4 * k] = src.vertices[k].x;
            v[4 * k + 1] = src.vertices[k].y;
            v[4 * k + 2] = src.vertices[k].z;
            v[4 * k + 3] = 0.0f;
        }
        const std::size_t triangles = src.indices.size() / 3;
        auto* idx = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
            g.get(), RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t), triangles));
        if (triangles != 0)
            std::memcpy(idx, src.indices.data(), src.indices.size() * sizeof(std::uint32_t));
        rtcCommitGeometry(g.get());
        rtcAttachGeometryByID(scene.get(), g.get(), static_cast<unsigned int>(i));
    }
    rtcCommitScene(scene.get());
    return scene;
}

// A traversable handle names the output buffer of its build; a freed buffer retires it.
std::shared_ptr<Accel> accel_of(OptixTraversableHandle handle) {
    // Only an exact key matches: a handle pointing inside a structure's buffer but not at its
    // start finds nothing.
    auto it = emu().accels.find(static_cast<std::uintptr_t>(handle));
    return it == emu().accels.end() ? nullptr : it->second;
}

OptixResult build_instances(const OptixBuildInput* inputs,
                            unsigned int count, BuildRecord& record, Accel& ias) {
    // First copies every instance record out of device memory into the BuildRecord, then resolves
    // each record's handle.
    for (unsigned int i = 0; i < count; ++i) {
        const OptixBuildInputInstanceArray& in = inputs[i].instanceArray;
        const std::size_t stride = in.instanceStride != 0 ? in.instanceStride : sizeof(OptixInstance);
        if (in.numInstances != 0 &&
            !device_readable("optixAccelBuild", "instance buffer", in.instances,
                             (in.numInstances - 1) * stride + sizeof(OptixInstance)))
            return OPTIX_ERROR_INVALID_VALUE;
        const auto* base = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(in.instances));
        for (std::size_t k = 0; k < in.numInstances; ++k) {
            OptixInstance r;
            std::memcpy(&r, base + k * stride, sizeof r);
            record.instances.push_back(r);
        }
    }
    for (std::size_t k = 0; k < record.instances.size(); ++k) {
        const OptixInstance& r = record.instances[k];
        std::shared_ptr<Accel> child = accel_of(r.traversableHandle);
        // Children must be live GASes: an IAS over another IAS is refused, which keeps every graph
        // at depth 1 or 2 as trace_admitted assumes.
        if (child == nullptr || child->instances) {
            fault("optixAccelBuild: instance " + std::to_string(k) + " references " + hex(r.traversableHandle) +
                  ", which is not a live geometry acceleration structure");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        // children and traceable are filled in record order, so index k in each matches
        // records[k].
        ias.children.push_back(child);
        ias.traceable.push_back(transform_traceable(r.transform));
    }
    ias.records = record.instances;
    return OPTIX_SUCCESS;
}

OptixResult accel_build(const OptixAccelBuildOptions* options, const OptixBuildInput* inputs, unsigned int count,
                        CUstream stream, CUdeviceptr temp, std::size_t temp_bytes, CUdeviceptr output,
                        std::size_t output_bytes, OptixTraversableHandle* handle) {
    // Checks run in order: arguments, stream, input kinds, operation, buffer sizes, buffer
    // readability, then the update's match with the structure already in the output buffer.
    // Nothing is registered until Embree has built the scene, so a failed build leaves
    // emu().accels as it was.
    const char* call = "optixAccelBuild";
    if (options == nullptr || inputs == nullptr || count == 0 || handle == nullptr) {
        fault("optixAccelBuild: null options, inputs or handle, or no input");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    const auto stream_key = reinterpret_cast<std::uintptr_t>(stream);
    if (stream_key != 0 && state().streams.count(stream_key) == 0) {
        fault("optixAccelBuild: unknown stream " + hex(stream_key));
        return OPTIX_ERROR_INVALID_VALUE;
    }
    const bool instances = inputs[0].type == OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    // Allowed: exactly one instance input, or one or more triangle inputs; mixed kinds, other
    // input types or several instance inputs are refused.
    for (unsigned int i = 0; i < count; ++i)
        if (inputs[i].type != inputs[0].type ||
            (inputs[i].type != OPTIX_BUILD_INPUT_TYPE_TRIANGLES && inputs[i].type != OPTIX_BUILD_INPUT_TYPE_INSTANCES) ||
            (instances && count != 1)) {
            fault("optixAccelBuild: the emulator builds one instance input or triangle inputs of one kind");
            return OPTIX_ERROR_INVALID_VALUE;
        }
    const bool update = options->operation == OPTIX_BUILD_OPERATION_UPDATE;
    if (!update && options->operation != OPTIX_BUILD_OPERATION_BUILD) {
        fault("optixAccelBuild: unknown build operation");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    const OptixAccelBufferSizes need = sizes_for(*options, inputs, count);
    // An update is measured against tempUpdateSizeInBytes, which is 0 for a structure without
    // ALLOW_UPDATE; a build needs tempSizeInBytes.
    const std::size_t temp_need = update ? need.tempUpdateSizeInBytes : need.tempSizeInBytes;
    if (temp_bytes < temp_need || output_bytes < need.outputSizeInBytes) {
        fault("optixAccelBuild: temporary or output buffer smaller than optixAccelComputeMemoryUsage asked for");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if (!device_readable(call, "temporary buffer", temp, temp_bytes) ||
        !device_readable(call, "output buffer", output, output_bytes))
        return OPTIX_ERROR_INVALID_VALUE;

    (void)rtcGetDeviceError(embree_device()); // start from a clear error state
    // An update reads the structure keyed by the same output buffer; a plain build into a buffer
    // that already held one simply replaces it at the end.
    std::shared_ptr<Accel> previous = accel_of(output);
    if (update) {
        if (previous == nullptr || previous->instances != instances ||
            (previous->build_flags & OPTIX_BUILD_FLAG_ALLOW_UPDATE) == 0) {
            fault("optixAccelBuild: update of a buffer that holds no structure built with ALLOW_UPDATE");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        if (options->buildFlags != previous->build_flags) {
            fault("optixAccelBuild: update with build flags other than the build's");
            return OPTIX_ERROR_INVALID_VALUE;
        }
    }

    // The record is pushed to emu().builds only on success, so a refused build leaves no trace in
    // builds().
    BuildRecord record;
    record.options = *options;
    record.inputs.assign(inputs, inputs + count);
    record.stream = stream;
    record.temp = temp;
    record.temp_bytes = temp_bytes;
    record.output = output;
    record.output_bytes = output_bytes;

    auto accel = std::make_shared<Accel>();
    accel->instances = instances;
    accel->buffer = static_cast<std::uintptr_t>(output);
    accel->build_flags = options->buildFlags;
    // An update makes a whole new Accel and scene rather than refitting the old one; only the
    // instance or input count is compared with the previous structure.
    if (instances) {
        if (OptixResult r = build_instances(inputs, count, record, *accel); r != OPTIX_SUCCESS)
            return r;
        if (update && accel->records.size() != previous->records.size()) {
            fault("optixAccelBuild: update changes the number of instances");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        accel->scene = instance_scene(*accel, 0xFF);
    } else {
        // Running total of SBT records over the inputs read so far, giving each input its
        // sbt_base.
        unsigned int sbt_base = 0;
        for (unsigned int i = 0; i < count; ++i) {
            TriangleGeometry geometry;
            TriangleInputRecord input;
            if (OptixResult r = read_triangles(inputs[i].triangleArray, geometry, input); r != OPTIX_SUCCESS)
                return r;
            geometry.sbt_base = sbt_base;
            sbt_base += inputs[i].triangleArray.numSbtRecords;
            accel->geometries.push_back(std::move(geometry));
            record.triangles.push_back(std::move(input));
        }
        if (update && accel->geometries.size() != previous->geometries.size()) {
            fault("optixAccelBuild: update changes the number of inputs");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        accel->scene = triangle_scene(accel->geometries);
    }
    // Embree reports failures through the device error, cleared before the build, so an error here
    // came from this build's scenes.
    if (const RTCError err = rtcGetDeviceError(embree_device()); err != RTC_ERROR_NONE) {
        fault("optixAccelBuild: Embree refused the emulated structure (error " + std::to_string(int(err)) + ")");
        return OPTIX_ERROR_INTERNAL_ERROR;
    }
    // The build overwrites its output buffer; the bytes there mean nothing to the host.
    std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(output)), 0x5A, need.outputSizeInBytes);
    // Replacing the entry drops the old Accel for this buffer from lookups, while an IAS that
    // holds it as a child keeps it alive; closest() notices that mismatch when the instance is
    // hit.
    emu().accels[accel->buffer] = accel;
    *handle = static_cast<OptixTraversableHandle>(accel->buffer);
    record.handle = *handle;
    emu().builds.push_back(std::move(record));
    return OPTIX_SUCCESS;
}

// ---- Tracing ---------------------------------------------------------------------------------

struct Frame {
    // The ray and hit live on trace's stack for the program's run, payload is the caller's array,
    // and sbt_data points just past the record header.
    const Ray* ray = nullptr;
    const Hit* hit = nullptr;
    unsigned int* payload = nullptr;
    unsigned int payload_count = 0;
    const void* sbt_data = nullptr;
};

// Workers each get a copy: sbt and pipeline are shared, while state and depth change as programs
// nest.
struct LaunchContext {
    const OptixShaderBindingTable* sbt = nullptr;
    const PipelineObj* pipeline = nullptr;
    ProgramState state;
    // Number of traces active on this thread; trace compares it with maxTraceDepth.
    unsigned int depth = 0;
};

// Set by run_indices around each block and restored after it, so trace and program_state see the
// launch of the thread they run on; null outside any launch.
thread_local LaunchContext* t_launch = nullptr;

// A mask that sees every instance uses the IAS's own scene; any other mask gets a scene with the
// hidden instances disabled, built once per mask and reused. Example: instances with masks 0x01
// and 0x02 traced with ray mask 0x01 get a scene with the second disabled.
SceneHandle& scene_for(Accel& ias, unsigned int mask) {
    // Only the low 8 bits count, the width of an instance visibility mask, so ray masks 0x101 and
    // 0x01 share one entry.
    mask &= 0xFFu;
    // Whether a mask sees every instance follows from the records alone: workers that work it
    // out at once store the same answer.
    signed char all = ias.all_visible[mask].load(std::memory_order_relaxed);
    if (all < 0) {
        bool every = true;
        for (const OptixInstance& r : ias.records)
            every = every && (r.visibilityMask & mask) != 0;
        all = every ? 1 : 0;
        ias.all_visible[mask].store(all, std::memory_order_relaxed);
    }
    if (all != 0)
        return ias.scene;
    // The reference handed back stays valid after the lock is released because std::map nodes do
    // not move and masked is never erased while the Accel lives.
    std::lock_guard guard(ias.masked_lock);
    auto it = ias.masked.find(mask);
    if (it == ias.masked.end())
        it = ias.masked.emplace(mask, instance_scene(ias, mask)).first;
    return it->second;
}

// Applies a row-major 3x4 affine matrix, the layout OptixInstance::transform uses.
void transform_point(const float* m, const float3& p, float3& out) {
    out.x = m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3];
    out.y = m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7];
    out.z = m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11];
}

// Front face: counter-clockwise seen from the ray, judged in object space as OptiX does.
unsigned int hit_kind(const TriangleGeometry& g, unsigned int prim, const float* m, const float3& dir,
                      unsigned int instance_flags) {
    // Vertices go through the instance matrix, and the normal is the cross product of the edges
    // from vertex 0; a negative dot with the ray direction counts as front facing. A negative
    // determinant mirrors the winding, so the sign is flipped back, and FLIP_TRIANGLE_FACING flips
    // it once more.
    const std::uint32_t* t = &g.indices[3 * prim];
    float3 w[3];
    for (int k = 0; k < 3; ++k)
        transform_point(m, g.vertices[t[k]], w[k]);
    const float ax = w[1].x - w[0].x, ay = w[1].y - w[0].y, az = w[1].z - w[0].z;
    const float bx = w[2].x - w[0].x, by = w[2].y - w[0].y, bz = w[2].z - w[0].z;
    // Products are taken in double to reduce rounding in the sign that decides the face.
    const double nx = double(ay) * bz - double(az) * by;
    const double ny = double(az) * bx - double(ax) * bz;
    const double nz = double(ax) * by - double(ay) * bx;
    const double det = double(m[0]) * (double(m[5]) * m[10] - double(m[6]) * m[9]) -
                       double(m[1]) * (double(m[4]) * m[10] - double(m[6]) * m[8]) +
                       double(m[2]) * (double(m[4]) * m[9] - double(m[5]) * m[8]);
    double facing = (nx * dir.x + ny * dir.y + nz * dir.z) * (det < 0 ? -1.0 : 1.0);
    if ((instance_flags & OPTIX_INSTANCE_FLAG_FLIP_TRIANGLE_FACING) != 0)
        facing = -facing;
    return facing < 0 ? OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE : OPTIX_HIT_KIND_TRIANGLE_BACK_FACE;
}

// The object-to-world matrix of a GAS traced directly, without an instance.
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

Hit closest(OptixTraversableHandle handle, const Ray& ray) {
    // A default Hit reports no hit; handle 0 hands it back without a fault, so the caller runs the
    // miss program.
    Hit hit;
    if (handle == 0)
        return hit;
    std::shared_ptr<Accel> accel = accel_of(handle);
    if (accel == nullptr) {
        fault("trace: handle " + hex(handle) + " names no live acceleration structure");
        return hit;
    }
    // A ray Embree cannot take (NaN, infinite or huge) hits nothing, as on the device.
    if (!embree::ray_traceable(ray.origin, ray.direction, ray.tmin, ray.tmax))
        return hit;
    // A GAS traced on its own has no instance mask to test the ray's against.
    RTCScene scene = accel->instances ? scene_for(*accel, ray.visibility_mask).get() : accel->scene.get();
    // Face culling is done here, not by Embree: each hit is classified with hit_kind and a culled
    // one is stepped past by restarting the ray just beyond it.
    const bool cull_back = (ray.ray_flags & OPTIX_RAY_FLAG_CULL_BACK_FACING_TRIANGLES) != 0;
    const bool cull_front = (ray.ray_flags & OPTIX_RAY_FLAG_CULL_FRONT_FACING_TRIANGLES) != 0;
    float tmin = ray.tmin;
    // Culled faces are stepped over; the loop ends at the first face kept or at a miss.
    for (int attempt = 0; attempt < 4096; ++attempt) {
        RTCRayHit rh{};
        rh.ray.org_x = ray.origin.x;
        rh.ray.org_y = ray.origin.y;
        rh.ray.org_z = ray.origin.z;
        rh.ray.dir_x = ray.direction.x;
        rh.ray.dir_y = ray.direction.y;
        rh.ray.dir_z = ray.direction.z;
        rh.ray.tnear = tmin;
        rh.ray.tfar = ray.tmax;
        // No motion: every time sees the same scene, and Embree takes times in [0, 1] only.
        rh.ray.time = ray.time >= 0.0f && ray.time <= 1.0f ? ray.time : 0.0f;
        // Every Embree mask passes; instance visibility was already applied by the choice of scene
        // in scene_for.
        rh.ray.mask = 0xFFFFFFFFu;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
        embree::adapter::intersect1(scene, rh);
        if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
            return Hit{};
        // For an IAS, instID is the record index because instance_scene attached each instance
        // under its record index.
        const unsigned int inst = accel->instances ? rh.hit.instID[0] : 0;
        // The device would read whatever now lies where the instance's GAS was.
        if (accel->instances && accel_of(accel->records[inst].traversableHandle) != accel->children[inst])
            fault("trace: instance " + std::to_string(inst) + " hit a GAS freed or rebuilt after the IAS build");
        const Accel& gas = accel->instances ? *accel->children[inst] : *accel;
        const TriangleGeometry& g = gas.geometries[rh.hit.geomID];
        const float* m = accel->instances ? accel->records[inst].transform : kIdentity;
        const unsigned int flags = accel->instances ? accel->records[inst].flags : 0;
        hit.hit = true;
        hit.t = rh.ray.tfar;
        hit.u = rh.hit.u;
        hit.v = rh.hit.v;
        hit.primitive_index = rh.hit.primID + g.primitive_index_offset;
        // Example: a triangle of an input with sbt_base 2 and per-triangle offset 1 gives
        // sbt_gas_index 3; the instance's sbtOffset is kept separately in instance_sbt_offset.
        hit.sbt_gas_index = g.sbt_base + (g.sbt_offsets.empty() ? 0 : g.sbt_offsets[rh.hit.primID]);
        hit.instance_index = inst;
        hit.instance_id = accel->instances ? accel->records[inst].instanceId : 0;
        hit.instance_sbt_offset = accel->instances ? accel->records[inst].sbtOffset : 0;
        hit.hit_kind = hit_kind(g, rh.hit.primID, m, ray.direction, flags);
        std::memcpy(hit.object_to_world, m, sizeof hit.object_to_world);
        // DISABLE_TRIANGLE_FACE_CULLING on the instance keeps every face whatever the ray flags
        // ask.
        const bool no_cull = (flags & OPTIX_INSTANCE_FLAG_DISABLE_TRIANGLE_FACE_CULLING) != 0;
        const bool front = hit.hit_kind == OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE;
        if (no_cull || !((cull_back && !front) || (cull_front && front)))
            return hit;
        // The next attempt starts at the next float above the culled hit's t, so the same triangle
        // is not found again; after 4096 culled faces in a row the trace counts as a miss.
        tmin = std::nextafter(hit.t, INFINITY);
    }
    return Hit{};
}

// The record `index` of an SBT table, or null (with a fault) when the table does not hold it.
const unsigned char* sbt_record(CUdeviceptr base, unsigned int stride, unsigned int count, unsigned int index,
                                const char* table) {
    // Record `index` starts at base + index * stride, e.g. stride 64 and index 2 give base + 128;
    // only its header is checked readable, since the size of the data after it is not known here.
    if (index >= count) {
        fault(std::string("trace: ") + table + " record " + std::to_string(index) + " beyond the SBT's " +
              std::to_string(count));
        return nullptr;
    }
    const CUdeviceptr address = base + static_cast<CUdeviceptr>(index) * stride;
    if (!device_readable("trace", table, address, OPTIX_SBT_RECORD_HEADER_SIZE))
        return nullptr;
    return reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(address));
}

// The program group a record's packed header names, or null (with a fault).
const GroupObj* group_of(const unsigned char* record, const char* table) {
    // Reads back what pack_header wrote: the magic in the first 8 bytes and the group's address
    // after it. A header never packed, or packed for a group since destroyed, fails here.
    std::uint64_t magic = 0;
    GroupObj* group = nullptr;
    std::memcpy(&magic, record, 8);
    std::memcpy(&group, record + 8, sizeof group);
    if (magic != kHeaderMagic || live(emu().groups, reinterpret_cast<OptixProgramGroup>(group)) == nullptr) {
        fault(std::string(table) + " record at " + hex(reinterpret_cast<std::uintptr_t>(record)) +
              " has no header packed by optixSbtRecordPackHeader for a live program group");
        return nullptr;
    }
    return group;
}

// What a device refuses of a trace call: a traversable graph deeper than the pipeline allows
// (or of a shape its compile options rule out), or more payload values than it was compiled for.
bool trace_admitted(OptixTraversableHandle handle, unsigned int payload_count) {
    // Runs before trace raises the depth or reads the SBT, so a refused trace runs no program and
    // leaves the payload untouched.
    const PipelineRecord& pipeline = t_launch->pipeline->record;
    // A negative numPayloadValues counts as 0, so any payload then faults.
    const unsigned int allowed_payload = static_cast<unsigned int>(std::max(0, pipeline.compile_options.numPayloadValues));
    if (payload_count > allowed_payload) {
        fault("trace: " + std::to_string(payload_count) + " payload values, but the pipeline was compiled for " +
              std::to_string(allowed_payload));
        return false;
    }
    const std::shared_ptr<Accel> accel = handle != 0 ? accel_of(handle) : nullptr;
    if (accel == nullptr)
        return true; // nothing to traverse: the miss program runs (or closest() reports the handle)
    // 1 for a GAS traced alone, 2 for an IAS over GASes; build_instances refuses anything deeper.
    const unsigned int graph_depth = accel->instances ? 2 : 1;
    // Without optixPipelineSetStackSize the driver's default allows an instance over geometry.
    const unsigned int max_depth = pipeline.stack_size_set ? pipeline.max_graph_depth : 2;
    if (graph_depth > max_depth) {
        fault("trace: traversable graph of depth " + std::to_string(graph_depth) +
              " beyond the pipeline's maxTraversableGraphDepth " + std::to_string(max_depth));
        return false;
    }
    // ALLOW_ANY accepts both shapes; otherwise the bit for the shape actually traced must be set.
    const unsigned int flags = pipeline.compile_options.traversableGraphFlags;
    const bool shape_allowed = flags == OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY ||
                               (accel->instances ? (flags & OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_LEVEL_INSTANCING)
                                                 : (flags & OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_SINGLE_GAS)) != 0;
    if (!shape_allowed) {
        fault(std::string("trace: ") + (accel->instances ? "an instance structure" : "a geometry structure") +
              " where the pipeline's traversableGraphFlags " + std::to_string(flags) + " do not allow one");
        return false;
    }
    return true;
}

// An empty entry, as for a hit group without a closest-hit program or a miss group without a
// program, runs nothing. ProgramState is saved and put back around the call, so a program that
// traced again returns to its own ray, hit and payload.
void run(const std::string& entry, const Frame& frame) {
    if (entry.empty())
        return;
    auto it = emu().programs.find(entry);
    if (it == emu().programs.end()) {
        fault("trace: no host program registered for " + entry);
        return;
    }
    ProgramState& s = t_launch->state;
    const ProgramState saved = s;
    s.ray = frame.ray;
    s.hit = frame.hit;
    s.payload = frame.payload;
    s.payload_count = frame.payload_count;
    s.sbt_data = frame.sbt_data;
    it->second();
    s = saved;
}

} // namespace

// Drops every object, build, launch, structure and registered program, and returns the launch
// thread count to its default.
void reset_optix() {
    Emulator& e = emu();
    e = Emulator{};
    set_launch_thread_count(0);
}

// True only on a thread running a launch's programs, the calling thread included while it works on
// blocks.
bool in_launch() { return t_launch != nullptr; }

// Erases every structure keyed inside [address, address + bytes); a zero-byte free still erases a
// key exactly at address. Example: freeing 256 bytes at 0x1000 drops keys 0x1000 through 0x10FF.
// An IAS holding an erased GAS as a child keeps it alive.
void on_device_free(std::uintptr_t address, std::size_t bytes) {
    auto& accels = emu().accels;
    for (auto it = accels.lower_bound(address); it != accels.end() && it->first < address + std::max<std::size_t>(bytes, 1);)
        it = accels.erase(it);
}

} // namespace detail

using namespace detail;

// ---- Records ---------------------------------------------------------------------------------

void set_error_texts_in_table(bool present) {
    // Only tables filled after the change see it; a table the caller already holds keeps its
    // pointers.
    std::lock_guard guard(state().lock);
    emu().error_texts = present;
}

// These record accessors take the lock and return copies, so tests can inspect them while later
// calls change the emulator.
std::vector<ContextRecord> contexts() {
    std::lock_guard guard(state().lock);
    std::vector<ContextRecord> out;
    for (auto& c : emu().contexts)
        out.push_back(c->record);
    return out;
}
std::vector<ModuleRecord> modules() {
    std::lock_guard guard(state().lock);
    std::vector<ModuleRecord> out;
    for (auto& m : emu().modules)
        out.push_back(m->record);
    return out;
}
std::vector<ProgramGroupRecord> program_groups() {
    std::lock_guard guard(state().lock);
    std::vector<ProgramGroupRecord> out;
    for (auto& g : emu().groups)
        out.push_back(g->record);
    return out;
}
std::vector<PipelineRecord> pipelines() {
    std::lock_guard guard(state().lock);
    std::vector<PipelineRecord> out;
    for (auto& p : emu().pipelines)
        out.push_back(p->record);
    return out;
}
std::vector<BuildRecord> builds() {
    std::lock_guard guard(state().lock);
    return emu().builds;
}
std::vector<LaunchRecord> launches() {
    std::lock_guard guard(state().lock);
    return emu().launches;
}

// Counts contexts, modules, program groups and pipelines not yet destroyed; structures and
// launches are not counted.
std::size_t live_optix_object_count() {
    std::lock_guard guard(state().lock);
    std::size_t n = 0;
    for (auto& c : emu().contexts)
        n += c->record.destroyed ? 0 : 1;
    for (auto& m : emu().modules)
        n += m->destroyed ? 0 : 1;
    for (auto& g : emu().groups)
        n += g->destroyed ? 0 : 1;
    for (auto& p : emu().pipelines)
        n += p->destroyed ? 0 : 1;
    return n;
}

// Contexts are collected under the lock and their callbacks run after it is released. A context
// gets the message when its callback is set and the level is at most its logCallbackLevel: level 2
// reaches a context set to 3 but not one set to 1.
void emit_log(unsigned int level, const char* tag, const char* message) {
    std::vector<OptixDeviceContextOptions> targets;
    {
        std::lock_guard guard(state().lock);
        for (auto& c : emu().contexts)
            if (!c->record.destroyed && c->record.options.logCallbackFunction != nullptr &&
                static_cast<int>(level) <= c->record.options.logCallbackLevel)
                targets.push_back(c->record.options);
    }
    for (auto& o : targets)
        o.logCallbackFunction(level, tag, message, o.logCallbackData);
}

void set_launch_threads(unsigned int threads) { set_launch_thread_count(threads); }
unsigned int launch_threads() { return launch_thread_count(); }

// A later registration under the same name replaces the earlier program.
void register_program(const std::string& entry, Program program) {
    std::lock_guard guard(state().lock);
    emu().programs[entry] = std::move(program);
}

// Traces outside any launch, for tests, without the pipeline, depth or SBT checks that trace
// makes.
Hit intersect(OptixTraversableHandle handle, const Ray& ray) {
    const auto guard = entry_lock();
    return closest(handle, ray);
}

// Runs on a launch's worker threads: it reads what the launching thread's lock keeps still.
void trace(OptixTraversableHandle handle, const Ray& ray, unsigned int* payload, unsigned int payload_count) {
    // Depth, pipeline and SBT all come from t_launch, so a trace outside a launch faults and does
    // nothing.
    if (t_launch == nullptr) {
        fault("trace: called outside a launch");
        return;
    }
    const unsigned int max_depth = t_launch->pipeline->record.link_options.maxTraceDepth;
    // depth counts traces already active on this thread: with maxTraceDepth 2, the raygen's trace
    // runs at 0, a trace from its closest-hit program at 1, and a third nested trace faults.
    if (t_launch->depth >= max_depth) {
        fault("trace: depth " + std::to_string(t_launch->depth + 1) + " exceeds the pipeline's maxTraceDepth " +
              std::to_string(max_depth));
        return;
    }
    if (!trace_admitted(handle, payload_count))
        return;
    // Raises depth for the programs this trace runs and lowers it on every way out, early returns
    // included.
    struct Depth {
        [[nodiscard]] Depth() { ++t_launch->depth; }
        ~Depth() { --t_launch->depth; }
    } depth;
    const OptixShaderBindingTable& sbt = *t_launch->sbt;
    const Hit hit = closest(handle, ray);
    Frame frame{&ray, &hit, payload, payload_count, nullptr};
    if (hit.hit) {
        // With DISABLE_CLOSESTHIT a hit runs nothing, and the payload keeps what the caller put
        // in.
        if ((ray.ray_flags & OPTIX_RAY_FLAG_DISABLE_CLOSESTHIT) != 0)
            return;
        // A hit's record index comes from hitgroup_record_index; a miss uses the ray's miss index
        // directly. In both cases an index past the table, an unreadable record or an unpacked
        // header faults and runs no program.
        const unsigned char* record = sbt_record(sbt.hitgroupRecordBase, sbt.hitgroupRecordStrideInBytes,
                                                 sbt.hitgroupRecordCount, hitgroup_record_index(hit, ray), "hit group");
        const GroupObj* group = record != nullptr ? group_of(record, "hit group") : nullptr;
        if (group == nullptr)
            return;
        frame.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
        run(group->record.entry, frame);
    } else {
        const unsigned char* record = sbt_record(sbt.missRecordBase, sbt.missRecordStrideInBytes,
                                                 sbt.missRecordCount, ray.miss_index, "miss");
        const GroupObj* group = record != nullptr ? group_of(record, "miss") : nullptr;
        if (group == nullptr)
            return;
        frame.sbt_data = record + OPTIX_SBT_RECORD_HEADER_SIZE;
        run(group->record.entry, frame);
    }
}

// Outside a launch programs read a default-constructed state, so calling this from a test thread
// is not an error.
const ProgramState& program_state() {
    static const ProgramState none;
    return t_launch != nullptr ? t_launch->state : none;
}

} // namespace dorv::standin

// ---- The function table ----------------------------------------------------------------------

using namespace dorv::standin;
using namespace dorv::standin::detail;

namespace {

// Opens each table entry: holds state().lock until the entry returns, and when injected() reports
// a failure for this call's name, returns that code before any argument is looked at.
#define DORV_OPTIX_ENTRY(name)                                                                     \
    std::lock_guard guard_(state().lock);                                                          \
    if (int code_ = 0; injected(#name, code_))                                                      \
        return static_cast<OptixResult>(code_);

// The same for calls that write a compile or link log: an injected failure leaves a log too.
#define DORV_OPTIX_ENTRY_WITH_LOG(name, log, log_size)                                             \
    std::lock_guard guard_(state().lock);                                                          \
    if (int code_ = 0; injected(#name, code_)) {                                                    \
        log_to(log, log_size, "stand-in: injected failure of " #name);                             \
        return static_cast<OptixResult>(code_);                                                    \
    }

// Names each OptixResult by its enumerator's spelling through the stringising macro; codes not
// listed get the default text.
const char* error_name(OptixResult r) {
    switch (r) {
#define DORV_NAME(code) \
    case code: return #code;
        DORV_NAME(OPTIX_SUCCESS)
        DORV_NAME(OPTIX_ERROR_INVALID_VALUE)
        DORV_NAME(OPTIX_ERROR_HOST_OUT_OF_MEMORY)
        DORV_NAME(OPTIX_ERROR_INVALID_OPERATION)
        DORV_NAME(OPTIX_ERROR_LAUNCH_FAILURE)
        DORV_NAME(OPTIX_ERROR_INVALID_DEVICE_CONTEXT)
        DORV_NAME(OPTIX_ERROR_CUDA_NOT_INITIALIZED)
        DORV_NAME(OPTIX_ERROR_INVALID_INPUT)
        DORV_NAME(OPTIX_ERROR_PIPELINE_LINK_ERROR)
        DORV_NAME(OPTIX_ERROR_INTERNAL_COMPILER_ERROR)
        DORV_NAME(OPTIX_ERROR_NOT_COMPATIBLE)
        DORV_NAME(OPTIX_ERROR_NOT_SUPPORTED)
        DORV_NAME(OPTIX_ERROR_UNSUPPORTED_ABI_VERSION)
        DORV_NAME(OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH)
        DORV_NAME(OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS)
        DORV_NAME(OPTIX_ERROR_LIBRARY_NOT_FOUND)
        DORV_NAME(OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND)
        DORV_NAME(OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE)
        DORV_NAME(OPTIX_ERROR_DEVICE_OUT_OF_MEMORY)
        DORV_NAME(OPTIX_ERROR_CUDA_ERROR)
        DORV_NAME(OPTIX_ERROR_INTERNAL_ERROR)
        DORV_NAME(OPTIX_ERROR_UNKNOWN)
#undef DORV_NAME
    default: return "Unknown OptixResult code";
    }
}

// The stand-in's own descriptions; a driver words them its own way.
const char* error_string(OptixResult r) {
    // Some codes that error_name knows, such as OPTIX_ERROR_INVALID_INPUT, have no text here and
    // get the default.
    switch (r) {
    case OPTIX_SUCCESS: return "Success";
    case OPTIX_ERROR_INVALID_VALUE: return "Invalid value";
    case OPTIX_ERROR_HOST_OUT_OF_MEMORY: return "Host is out of memory";
    case OPTIX_ERROR_INVALID_OPERATION: return "Invalid operation";
    case OPTIX_ERROR_LAUNCH_FAILURE: return "Launch failure";
    case OPTIX_ERROR_INVALID_DEVICE_CONTEXT: return "Invalid device context";
    case OPTIX_ERROR_CUDA_NOT_INITIALIZED: return "CUDA is not initialized";
    case OPTIX_ERROR_NOT_COMPATIBLE: return "Not compatible";
    case OPTIX_ERROR_NOT_SUPPORTED: return "Not supported";
    case OPTIX_ERROR_DEVICE_OUT_OF_MEMORY: return "Device is out of memory";
    case OPTIX_ERROR_INTERNAL_ERROR: return "Internal error";
    default: return "Unknown OptixResult code";
    }
}

OptixResult context_create(CUcontext from, const OptixDeviceContextOptions* options, OptixDeviceContext* context) {
    DORV_OPTIX_ENTRY(optixDeviceContextCreate)
    if (context == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    // Context 0 means the calling thread's current device, which must have been selected.
    if (from == nullptr && current_device() < 0)
        return OPTIX_ERROR_CUDA_NOT_INITIALIZED;
    // The ContextObj's address becomes the handle, and the record notes the device current on the
    // calling thread whatever `from` names.
    auto obj = std::make_unique<ContextObj>();
    obj->record.handle = reinterpret_cast<OptixDeviceContext>(obj.get());
    obj->record.device = current_device();
    // Without options the record keeps default-initialised options, so no log callback is set
    // until optixDeviceContextSetLogCallback.
    if (options != nullptr)
        obj->record.options = *options;
    *context = obj->record.handle;
    emu().contexts.push_back(std::move(obj));
    return OPTIX_SUCCESS;
}

OptixResult context_destroy(OptixDeviceContext context) {
    DORV_OPTIX_ENTRY(optixDeviceContextDestroy)
    ContextObj* c = live_context(context);
    if (c == nullptr) {
        fault("optixDeviceContextDestroy: not a live context");
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    }
    // Only flagged: later calls with this handle fail live_context, and emit_log skips it.
    c->record.destroyed = true;
    return OPTIX_SUCCESS;
}

OptixResult context_get_property(OptixDeviceContext context, OptixDeviceProperty property, void* value,
                                 size_t size) {
    DORV_OPTIX_ENTRY(optixDeviceContextGetProperty)
    if (live_context(context) == nullptr || value == nullptr || size != sizeof(unsigned int))
        return OPTIX_ERROR_INVALID_VALUE;
    // Every property is a 4-byte unsigned value and properties not listed read as 0. The trace
    // depth of 31 matches the limit pipeline_create enforces, and the graph depth of 2 the deepest
    // graph build_instances allows.
    unsigned int v = 0;
    switch (property) {
    case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRACE_DEPTH: v = 31; break;
    case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_TRAVERSABLE_GRAPH_DEPTH: v = 2; break;
    case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_PRIMITIVES_PER_GAS: v = 1u << 29; break;
    case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCES_PER_IAS: v = 1u << 24; break;
    case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_INSTANCE_ID: v = (1u << 28) - 1; break;
    case OPTIX_DEVICE_PROPERTY_LIMIT_NUM_BITS_INSTANCE_VISIBILITY_MASK: v = 8; break;
    case OPTIX_DEVICE_PROPERTY_LIMIT_MAX_SBT_OFFSET: v = (1u << 28) - 1; break;
    default: v = 0;
    }
    std::memcpy(value, &v, sizeof v);
    return OPTIX_SUCCESS;
}

OptixResult context_set_log_callback(OptixDeviceContext context, OptixLogCallback callback, void* data,
                                     unsigned int level) {
    DORV_OPTIX_ENTRY(optixDeviceContextSetLogCallback)
    ContextObj* c = live_context(context);
    // Levels above 4 are refused; emit_log compares each message's level with the stored one.
    if (c == nullptr || level > 4)
        return OPTIX_ERROR_INVALID_VALUE;
    c->record.options.logCallbackFunction = callback;
    c->record.options.logCallbackData = data;
    c->record.options.logCallbackLevel = static_cast<int>(level);
    return OPTIX_SUCCESS;
}

// The attribute values a driver makes room for: fewer than 2 become 2 (a triangle hit reports
// its two barycentrics as attributes), as optix_types.h documents.
int attribute_values(const OptixPipelineCompileOptions& o) { return std::max(o.numAttributeValues, 2); }

// The payload and attribute counts a driver accepts: at most 32 payload values and at most 8
// attribute values.
std::string compile_options_problem(const OptixPipelineCompileOptions& o) {
    // A numAttributeValues below 2, even negative, is accepted; attribute_values raises it to 2
    // when modules and pipelines are compared.
    if (o.numPayloadValues < 0 || o.numPayloadValues > 32)
        return "numPayloadValues " + std::to_string(o.numPayloadValues) + " outside [0, 32]";
    if (o.numAttributeValues > 8)
        return "numAttributeValues " + std::to_string(o.numAttributeValues) + " above 8";
    return "";
}

// A driver links only modules compiled with the pipeline's own compile options.
bool same_compile_options(const OptixPipelineCompileOptions& a, const OptixPipelineCompileOptions& b) {
    // Launch parameter names compare as strings with null read as empty, so two modules naming the
    // same variable through different pointers still match.
    const auto name = [](const char* n) { return std::string(n != nullptr ? n : ""); };
    return a.usesMotionBlur == b.usesMotionBlur && a.traversableGraphFlags == b.traversableGraphFlags &&
           a.numPayloadValues == b.numPayloadValues && attribute_values(a) == attribute_values(b) &&
           a.exceptionFlags == b.exceptionFlags &&
           name(a.pipelineLaunchParamsVariableName) == name(b.pipelineLaunchParamsVariableName) &&
           a.usesPrimitiveTypeFlags == b.usesPrimitiveTypeFlags;
}

// The local frame of `entry` in `module` (0 for no entry or a module without PTX frames).
unsigned int frame_of(OptixModule module, const std::string& entry) {
    const ModuleObj* m = live(emu().modules, module);
    // Program groups call this only after module_ok passed, so a missing module here means a group
    // entry with no module, which gets a frame of 0.
    if (m == nullptr || entry.empty())
        return 0;
    const auto it = m->frames.find(entry);
    return it == m->frames.end() ? 0u : static_cast<unsigned int>(it->second);
}

OptixResult module_create(OptixDeviceContext context, const OptixModuleCompileOptions* module_options,
                          const OptixPipelineCompileOptions* pipeline_options, const char* input, size_t input_size,
                          char* log, size_t* log_size, OptixModule* module) {
    // The PTX is copied and scanned for entry frames; nothing is compiled. The log gets the
    // problem text on failure and an empty string on success.
    DORV_OPTIX_ENTRY_WITH_LOG(optixModuleCreate, log, log_size)
    if (live_context(context) == nullptr || module_options == nullptr || pipeline_options == nullptr ||
        input == nullptr || module == nullptr) {
        log_to(log, log_size, "invalid arguments to optixModuleCreate");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if (const std::string problem = compile_options_problem(*pipeline_options); !problem.empty()) {
        log_to(log, log_size, problem);
        return OPTIX_ERROR_INVALID_VALUE;
    }
    auto obj = std::make_unique<ModuleObj>();
    obj->record.handle = reinterpret_cast<OptixModule>(obj.get());
    obj->record.ptx.assign(input, input_size);
    obj->record.module_options = *module_options;
    obj->record.pipeline_options = *pipeline_options;
    if (pipeline_options->pipelineLaunchParamsVariableName != nullptr)
        obj->record.params_variable = pipeline_options->pipelineLaunchParamsVariableName;
    obj->frames = dorv::ptx::entry_frames(obj->record.ptx);
    log_to(log, log_size, "");
    *module = obj->record.handle;
    emu().modules.push_back(std::move(obj));
    return OPTIX_SUCCESS;
}

OptixResult module_destroy(OptixModule module) {
    DORV_OPTIX_ENTRY(optixModuleDestroy)
    ModuleObj* m = live(emu().modules, module);
    if (m == nullptr) {
        fault("optixModuleDestroy: not a live module");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    m->destroyed = true;
    return OPTIX_SUCCESS;
}

// A program entry must name a live module, or none at all.
bool module_ok(OptixModule module, const char* entry) {
    // A null module with a null entry is accepted, a slot with no program; a null module with a
    // name, or a name in a destroyed module, is refused.
    if (module == nullptr)
        return entry == nullptr;
    return entry != nullptr && live(emu().modules, module) != nullptr;
}

OptixResult group_create(OptixDeviceContext context, const OptixProgramGroupDesc* descs, unsigned int count,
                         const OptixProgramGroupOptions*, char* log, size_t* log_size, OptixProgramGroup* groups) {
    DORV_OPTIX_ENTRY_WITH_LOG(optixProgramGroupCreate, log, log_size)
    if (live_context(context) == nullptr || descs == nullptr || groups == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    // Groups are built into `made` first and published only after every desc passes, so a failure
    // changes neither emu().groups nor `groups`. A count of 0 succeeds and writes nothing.
    std::vector<std::unique_ptr<GroupObj>> made;
    for (unsigned int i = 0; i < count; ++i) {
        const OptixProgramGroupDesc& d = descs[i];
        auto obj = std::make_unique<GroupObj>();
        ProgramGroupRecord& r = obj->record;
        r.handle = reinterpret_cast<OptixProgramGroup>(obj.get());
        r.kind = d.kind;
        bool ok = true;
        switch (d.kind) {
        case OPTIX_PROGRAM_GROUP_KIND_RAYGEN:
        case OPTIX_PROGRAM_GROUP_KIND_MISS:
        case OPTIX_PROGRAM_GROUP_KIND_EXCEPTION:
            // Raygen, miss and exception descs are all read through the raygen member, whose
            // layout the miss and exception members share. A raygen group must name a module; miss
            // and exception groups may have none.
            ok = module_ok(d.raygen.module, d.raygen.entryFunctionName) &&
                 (d.kind != OPTIX_PROGRAM_GROUP_KIND_RAYGEN || d.raygen.module != nullptr);
            r.module = d.raygen.module;
            r.entry = d.raygen.entryFunctionName != nullptr ? d.raygen.entryFunctionName : "";
            // Only raygen and miss frames are recorded; an exception group's stack sizes stay 0.
            if (ok && d.kind == OPTIX_PROGRAM_GROUP_KIND_RAYGEN)
                obj->stack.cssRG = frame_of(r.module, r.entry);
            else if (ok && d.kind == OPTIX_PROGRAM_GROUP_KIND_MISS)
                obj->stack.cssMS = frame_of(r.module, r.entry);
            break;
        case OPTIX_PROGRAM_GROUP_KIND_HITGROUP:
            ok = module_ok(d.hitgroup.moduleCH, d.hitgroup.entryFunctionNameCH) &&
                 module_ok(d.hitgroup.moduleAH, d.hitgroup.entryFunctionNameAH) &&
                 module_ok(d.hitgroup.moduleIS, d.hitgroup.entryFunctionNameIS);
            // The closest-hit module and entry serve as the group's module and entry, which
            // pipeline_create checks and trace runs; the any-hit and intersection names are
            // recorded but trace runs neither.
            r.module = d.hitgroup.moduleCH;
            r.entry = d.hitgroup.entryFunctionNameCH != nullptr ? d.hitgroup.entryFunctionNameCH : "";
            r.any_hit = d.hitgroup.entryFunctionNameAH != nullptr ? d.hitgroup.entryFunctionNameAH : "";
            r.intersection = d.hitgroup.entryFunctionNameIS != nullptr ? d.hitgroup.entryFunctionNameIS : "";
            if (ok) {
                obj->stack.cssCH = frame_of(d.hitgroup.moduleCH, r.entry);
                obj->stack.cssAH = frame_of(d.hitgroup.moduleAH, r.any_hit);
                obj->stack.cssIS = frame_of(d.hitgroup.moduleIS, r.intersection);
            }
            break;
        default:
            ok = false;
        }
        if (!ok) {
            log_to(log, log_size, "program group " + std::to_string(i) + ": invalid kind, module or entry name");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        made.push_back(std::move(obj));
    }
    for (unsigned int i = 0; i < count; ++i) {
        groups[i] = made[i]->record.handle;
        emu().groups.push_back(std::move(made[i]));
    }
    log_to(log, log_size, "");
    return OPTIX_SUCCESS;
}

OptixResult group_destroy(OptixProgramGroup group) {
    DORV_OPTIX_ENTRY(optixProgramGroupDestroy)
    GroupObj* g = live(emu().groups, group);
    if (g == nullptr) {
        fault("optixProgramGroupDestroy: not a live program group");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    g->destroyed = true;
    return OPTIX_SUCCESS;
}

// The pipeline argument is ignored; the sizes are the frames found when the group was created.
OptixResult group_get_stack_size(OptixProgramGroup group, OptixStackSizes* sizes, OptixPipeline) {
    DORV_OPTIX_ENTRY(optixProgramGroupGetStackSize)
    const GroupObj* g = live(emu().groups, group);
    if (g == nullptr || sizes == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    *sizes = g->stack;
    return OPTIX_SUCCESS;
}

OptixResult pipeline_create(OptixDeviceContext context, const OptixPipelineCompileOptions* compile_options,
                            const OptixPipelineLinkOptions* link_options, const OptixProgramGroup* groups,
                            unsigned int count, char* log, size_t* log_size, OptixPipeline* pipeline) {
    DORV_OPTIX_ENTRY_WITH_LOG(optixPipelineCreate, log, log_size)
    if (live_context(context) == nullptr || compile_options == nullptr || link_options == nullptr ||
        groups == nullptr || pipeline == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    // maxTraceDepth is capped at the 31 that context_get_property reports for MAX_TRACE_DEPTH.
    if (link_options->maxTraceDepth > 31) {
        log_to(log, log_size, "maxTraceDepth " + std::to_string(link_options->maxTraceDepth) + " above the device's 31");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    auto obj = std::make_unique<PipelineObj>();
    for (unsigned int i = 0; i < count; ++i) {
        const GroupObj* g = live(emu().groups, groups[i]);
        if (g == nullptr) {
            log_to(log, log_size, "program group " + std::to_string(i) + " is not live");
            return OPTIX_ERROR_INVALID_VALUE;
        }
        // Only the group's recorded module, the closest-hit one for hit groups, is compared; a
        // group with no module passes.
        const ModuleObj* m = live(emu().modules, g->record.module);
        if (m != nullptr && !same_compile_options(m->record.pipeline_options, *compile_options)) {
            log_to(log, log_size, "program group " + std::to_string(i) + " (" + g->record.entry +
                                      ") comes from a module compiled with other pipeline compile options");
            return OPTIX_ERROR_PIPELINE_LINK_ERROR;
        }
        // Handles are kept in order; continuation_needed later looks each up and skips groups
        // destroyed since.
        obj->record.groups.push_back(groups[i]);
    }
    obj->record.handle = reinterpret_cast<OptixPipeline>(obj.get());
    obj->record.compile_options = *compile_options;
    obj->record.link_options = *link_options;
    log_to(log, log_size, "");
    *pipeline = obj->record.handle;
    emu().pipelines.push_back(std::move(obj));
    return OPTIX_SUCCESS;
}

OptixResult pipeline_destroy(OptixPipeline pipeline) {
    DORV_OPTIX_ENTRY(optixPipelineDestroy)
    PipelineObj* p = live(emu().pipelines, pipeline);
    if (p == nullptr) {
        fault("optixPipelineDestroy: not a live pipeline");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    p->destroyed = true;
    return OPTIX_SUCCESS;
}

OptixResult pipeline_set_stack_size(OptixPipeline pipeline, unsigned int dc_traversal, unsigned int dc_state,
                                    unsigned int continuation, unsigned int max_depth) {
    DORV_OPTIX_ENTRY(optixPipelineSetStackSize)
    PipelineObj* p = live(emu().pipelines, pipeline);
    if (p == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    // The values are recorded, not allocated. stack_size_set makes trace_admitted use
    // max_graph_depth and lets stack_holds_programs check continuation.
    p->record.dc_from_traversal = dc_traversal;
    p->record.dc_from_state = dc_state;
    p->record.continuation = continuation;
    p->record.max_graph_depth = max_depth;
    p->record.stack_size_set = true;
    return OPTIX_SUCCESS;
}

OptixResult accel_compute_memory_usage(OptixDeviceContext context, const OptixAccelBuildOptions* options,
                                       const OptixBuildInput* inputs, unsigned int count,
                                       OptixAccelBufferSizes* sizes) {
    // Reports the same sizes accel_build later demands of the buffers passed to it.
    DORV_OPTIX_ENTRY(optixAccelComputeMemoryUsage)
    if (live_context(context) == nullptr || options == nullptr || inputs == nullptr || sizes == nullptr || count == 0)
        return OPTIX_ERROR_INVALID_VALUE;
    *sizes = sizes_for(*options, inputs, count);
    return OPTIX_SUCCESS;
}

OptixResult accel_build_entry(OptixDeviceContext context, CUstream stream, const OptixAccelBuildOptions* options,
                              const OptixBuildInput* inputs, unsigned int count, CUdeviceptr temp, size_t temp_bytes,
                              CUdeviceptr output, size_t output_bytes, OptixTraversableHandle* handle,
                              const OptixAccelEmitDesc* emitted, unsigned int num_emitted) {
    DORV_OPTIX_ENTRY(optixAccelBuild)
    if (live_context(context) == nullptr)
        return OPTIX_ERROR_INVALID_DEVICE_CONTEXT;
    // Only compacted-size requests are answered; other property types are skipped, as are results
    // in memory no live block holds.
    if (num_emitted != 0 && emitted == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    OptixResult r = accel_build(options, inputs, count, stream, temp, temp_bytes, output, output_bytes, handle);
    if (r == OPTIX_SUCCESS)
        for (unsigned int i = 0; i < num_emitted; ++i)
            if (emitted[i].type == OPTIX_PROPERTY_TYPE_COMPACTED_SIZE &&
                device_readable("optixAccelBuild", "emitted property", emitted[i].result, 8)) {
                // The size reported is the whole output buffer, so compaction never shrinks
                // anything here.
                const std::uint64_t size = output_bytes;
                std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(emitted[i].result)), &size, 8);
            }
    return r;
}

OptixResult accel_compact(OptixDeviceContext context, CUstream, OptixTraversableHandle input, CUdeviceptr output,
                          size_t output_bytes, OptixTraversableHandle* handle) {
    DORV_OPTIX_ENTRY(optixAccelCompact)
    std::shared_ptr<Accel> source = accel_of(input);
    // Compaction copies nothing: the output address becomes a second key for the same Accel and
    // serves as its handle. Freeing the source buffer later leaves the compacted key in place.
    if (live_context(context) == nullptr || source == nullptr || handle == nullptr ||
        !device_readable("optixAccelCompact", "output buffer", output, output_bytes))
        return OPTIX_ERROR_INVALID_VALUE;
    emu().accels[static_cast<std::uintptr_t>(output)] = source;
    *handle = output;
    return OPTIX_SUCCESS;
}

OptixResult convert_pointer(OptixDeviceContext, CUdeviceptr, OptixTraversableType, OptixTraversableHandle*) {
    DORV_OPTIX_ENTRY(optixConvertPointerToTraversableHandle)
    fault("optixConvertPointerToTraversableHandle: transform traversables are not emulated");
    return OPTIX_ERROR_NOT_SUPPORTED;
}

OptixResult pack_header(OptixProgramGroup group, void* header) {
    DORV_OPTIX_ENTRY(optixSbtRecordPackHeader)
    if (live(emu().groups, group) == nullptr || header == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    auto* bytes = static_cast<unsigned char*>(header);
    // The whole header is zeroed first, then the magic and the group's address are written where
    // group_of reads them back.
    std::memset(bytes, 0, OPTIX_SBT_RECORD_HEADER_SIZE);
    std::memcpy(bytes, &kHeaderMagic, 8);
    std::memcpy(bytes + 8, &group, sizeof group);
    return OPTIX_SUCCESS;
}

std::vector<unsigned char> copy_table(CUdeviceptr base, unsigned int stride, unsigned int count, const char* what,
                                      bool& ok) {
    // Returns the table's bytes for the LaunchRecord. On failure it sets ok to false, and once ok
    // is false later tables are skipped and come back empty. Example: stride 64 and 3 records need
    // 160 readable bytes and copy 192 when all full strides lie in device memory.
    std::vector<unsigned char> out;
    if (count == 0 || !ok)
        return out;
    const std::size_t bytes = std::size_t{stride} * (count - 1) + OPTIX_SBT_RECORD_HEADER_SIZE;
    const std::size_t full = std::size_t{stride} * count;
    // The last record may end before a full stride; its header must be there.
    if (!device_readable("optixLaunch", what, base, bytes)) {
        ok = false;
        return out;
    }
    const std::size_t take = dorv::standin::is_device_range(reinterpret_cast<const void*>(base), full) ? full : bytes;
    out.resize(take);
    std::memcpy(out.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(base)), take);
    return out;
}

// A device would read and write freed memory through a pointer that a launch's parameter block
// or records hold into a freed block; the emulator refuses the launch instead. Pointers sit on
// 8-byte boundaries in every launch structure.
bool holds_no_stale_pointer(const std::vector<unsigned char>& bytes, std::size_t first, const char* what) {
    // Starts at `first` and steps one std::uintptr_t at a time; a tail shorter than a word is not
    // scanned, and zero words are skipped because null is a valid pointer value.
    for (std::size_t at = first; at + sizeof(std::uintptr_t) <= bytes.size(); at += sizeof(std::uintptr_t)) {
        std::uintptr_t word = 0;
        std::memcpy(&word, bytes.data() + at, sizeof word);
        if (word != 0 && stale_pointer(word)) {
            fault("optixLaunch: byte " + std::to_string(at) + " of the " + what + " holds " + hex(word) +
                  ", inside a freed device block");
            return false;
        }
    }
    return true;
}

// The continuation stack a pipeline needs for its programs' frames and its trace depth, as
// optixUtilComputeStackSizes works it out (no callables here).
unsigned int continuation_needed(const PipelineRecord& pipeline) {
    // Only live groups of the pipeline count; each stack field is the largest over them.
    OptixStackSizes s{};
    for (OptixProgramGroup handle : pipeline.groups)
        if (const GroupObj* g = live(emu().groups, handle)) {
            s.cssRG = std::max(s.cssRG, g->stack.cssRG);
            s.cssMS = std::max(s.cssMS, g->stack.cssMS);
            s.cssCH = std::max(s.cssCH, g->stack.cssCH);
            s.cssAH = std::max(s.cssAH, g->stack.cssAH);
            s.cssIS = std::max(s.cssIS, g->stack.cssIS);
        }
    const unsigned int depth = pipeline.link_options.maxTraceDepth;
    const unsigned int ch_or_ms = std::max(s.cssCH, s.cssMS);
    // Example: cssRG 100, cssCH 40, cssMS 20, cssIS and cssAH 0 and maxTraceDepth 3 give 100 + 2 *
    // 40 + 1 * 40 = 220; maxTraceDepth 0 gives just 100.
    return s.cssRG + (std::max(depth, 1u) - 1) * ch_or_ms + std::min(depth, 1u) * std::max(ch_or_ms, s.cssIS + s.cssAH);
}

// A device overflows a continuation stack smaller than its programs need; the emulator refuses
// the launch instead. A pipeline whose stack size was never set gets the driver's own estimate.
bool stack_holds_programs(const PipelineRecord& pipeline) {
    // Without optixPipelineSetStackSize there is no size to check against, so the launch goes
    // ahead.
    if (!pipeline.stack_size_set)
        return true;
    const unsigned int needed = continuation_needed(pipeline);
    if (pipeline.continuation >= needed)
        return true;
    fault("optixLaunch: continuation stack of " + std::to_string(pipeline.continuation) +
          " bytes, but the pipeline's programs need " + std::to_string(needed) + " at trace depth " +
          std::to_string(pipeline.link_options.maxTraceDepth));
    return false;
}

// Runs the ray-generation program once per launch index on the launch's worker threads,
// each with its own copy of the launch context. The calling thread holds the stand-in's lock
// throughout, so the ledger, the structures and the programs stay as they are while the
// workers read them without it. The first program that throws ends the launch.
OptixResult run_indices(const LaunchContext& base, const Program& program, const std::string& entry) {
    const LaunchPlan plan = next_launch_plan();
    // One context per thread, indexed by worker number, so workers never share depth or program
    // state.
    std::vector<LaunchContext> contexts(plan.threads, base);
    std::atomic<bool> failed{false};
    const std::uint64_t width = base.state.launch_dims.x, height = base.state.launch_dims.y;
    const auto run_range = [&](unsigned int worker, std::uint64_t first, std::uint64_t last) {
        LaunchContext& ctx = contexts[worker];
        // t_launch is swapped in for the block and restored afterwards, so worker 0, the calling
        // thread, gets back its previous value.
        LaunchContext* outer = std::exchange(t_launch, &ctx);
        try {
            for (std::uint64_t i = first; i < last && !failed.load(std::memory_order_relaxed); ++i) {
                // Indices run x fastest: with width 4 and height 3, i = 17 gives x 1, y 1, z 1.
                ctx.state.launch_index = uint3{static_cast<unsigned int>(i % width),
                                               static_cast<unsigned int>(i / width % height),
                                               static_cast<unsigned int>(i / (width * height))};
                program();
            }
        } catch (const std::exception& e) {
            // After the first throw the flag ends this block's loop, the loops of other workers at
            // their next index, and run_blocks' dealing of further blocks.
            failed = true;
            fault("optixLaunch: program " + entry + " threw: " + e.what());
        } catch (...) {
            failed = true;
            fault("optixLaunch: program " + entry + " threw");
        }
        t_launch = outer;
    };
    run_blocks(plan, width * height * base.state.launch_dims.z, run_range,
               [&] { return failed.load(std::memory_order_relaxed); });
    return failed ? OPTIX_ERROR_LAUNCH_FAILURE : OPTIX_SUCCESS;
}

OptixResult launch(OptixPipeline pipeline, CUstream stream, CUdeviceptr params, size_t params_size,
                   const OptixShaderBindingTable* sbt, unsigned int width, unsigned int height, unsigned int depth) {
    // Checks run in order: pipeline and SBT present, stream known, parameter block readable, SBT
    // alignment and strides, index count, record tables, stale pointers, raygen header, stack
    // size. Only after all pass is the launch recorded.
    DORV_OPTIX_ENTRY(optixLaunch)
    PipelineObj* p = live(emu().pipelines, pipeline);
    if (p == nullptr || sbt == nullptr) {
        fault("optixLaunch: not a live pipeline, or no SBT");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    const auto stream_key = reinterpret_cast<std::uintptr_t>(stream);
    if (stream_key != 0 && state().streams.count(stream_key) == 0) {
        fault("optixLaunch: unknown stream " + hex(stream_key));
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if (params_size != 0 && !device_readable("optixLaunch", "parameter block", params, params_size))
        return OPTIX_ERROR_INVALID_VALUE;
    // Strides are checked only for tables that hold records; every base must be aligned, even that
    // of an empty table.
    if ((sbt->missRecordCount != 0 && sbt->missRecordStrideInBytes % OPTIX_SBT_RECORD_ALIGNMENT != 0) ||
        (sbt->hitgroupRecordCount != 0 && sbt->hitgroupRecordStrideInBytes % OPTIX_SBT_RECORD_ALIGNMENT != 0) ||
        sbt->raygenRecord % OPTIX_SBT_RECORD_ALIGNMENT != 0 || sbt->missRecordBase % OPTIX_SBT_RECORD_ALIGNMENT != 0 ||
        sbt->hitgroupRecordBase % OPTIX_SBT_RECORD_ALIGNMENT != 0) {
        fault("optixLaunch: SBT record or stride not aligned to 16 bytes");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if ((sbt->missRecordCount != 0 && sbt->missRecordStrideInBytes < OPTIX_SBT_RECORD_HEADER_SIZE) ||
        (sbt->hitgroupRecordCount != 0 && sbt->hitgroupRecordStrideInBytes < OPTIX_SBT_RECORD_HEADER_SIZE)) {
        fault("optixLaunch: SBT stride smaller than the 32-byte record header");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    // OptiX launches at most 2^30 indices.
    if (std::uint64_t{width} * height * depth > (std::uint64_t{1} << 30)) {
        fault("optixLaunch: " + std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(depth) +
              " exceeds 2^30 launch indices");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    LaunchRecord record;
    record.pipeline = pipeline;
    record.stream = stream;
    record.params_address = params;
    record.sbt = *sbt;
    record.width = width;
    record.height = height;
    record.depth = depth;
    if (params_size != 0) {
        // The record keeps a copy of the parameter block, while programs read the block in place
        // through state.params.
        record.params.resize(params_size);
        std::memcpy(record.params.data(), reinterpret_cast<const void*>(static_cast<std::uintptr_t>(params)), params_size);
    }
    bool ok = true;
    // The raygen record is copied as a single header-sized record.
    record.raygen_record = copy_table(sbt->raygenRecord, OPTIX_SBT_RECORD_HEADER_SIZE, 1, "raygen record", ok);
    record.miss_records = copy_table(sbt->missRecordBase, sbt->missRecordStrideInBytes, sbt->missRecordCount,
                                     "miss records", ok);
    record.hitgroup_records = copy_table(sbt->hitgroupRecordBase, sbt->hitgroupRecordStrideInBytes,
                                         sbt->hitgroupRecordCount, "hit-group records", ok);
    // A null raygen record gets a fault of its own; a copy failure has already faulted in
    // device_readable.
    if (!ok || sbt->raygenRecord == 0) {
        if (sbt->raygenRecord == 0)
            fault("optixLaunch: no raygen record");
        return OPTIX_ERROR_INVALID_VALUE;
    }
    if (!holds_no_stale_pointer(record.params, 0, "parameter block") ||
        !holds_no_stale_pointer(record.raygen_record, OPTIX_SBT_RECORD_HEADER_SIZE, "raygen record") ||
        !holds_no_stale_pointer(record.miss_records, 0, "miss records") ||
        !holds_no_stale_pointer(record.hitgroup_records, 0, "hit-group records"))
        return OPTIX_ERROR_INVALID_VALUE;
    // Programs read the SBT in place, not the record's copies, so they see the records as they are
    // during the launch.
    const auto* raygen = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(sbt->raygenRecord));
    const GroupObj* group = group_of(raygen, "raygen");
    if (group == nullptr)
        return OPTIX_ERROR_INVALID_VALUE;
    if (!stack_holds_programs(p->record))
        return OPTIX_ERROR_INVALID_VALUE;
    // The launch is recorded before it runs, so a launch that fails in a program still shows in
    // launches().
    emu().launches.push_back(std::move(record));

    auto program = emu().programs.find(group->record.entry);
    if (program == emu().programs.end())
        return OPTIX_SUCCESS; // no host program for this entry yet: the launch is only recorded

    // The raygen program gets the raygen record's data through sbt_data; ray and hit stay null
    // until a trace sets them.
    LaunchContext ctx;
    ctx.sbt = sbt;
    ctx.pipeline = p;
    ctx.state.launch_dims = uint3{width, height, depth};
    ctx.state.params = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(params));
    ctx.state.sbt_data = raygen + OPTIX_SBT_RECORD_HEADER_SIZE;
    return run_indices(ctx, program->second, group->record.entry);
}

void fill_table(OptixFunctionTable& t) {
    // Zeroed first, so every table entry not set below is null.
    std::memset(&t, 0, sizeof t);
    if (emu().error_texts) {
        t.optixGetErrorName = error_name;
        t.optixGetErrorString = error_string;
    }
    t.optixDeviceContextCreate = context_create;
    t.optixDeviceContextDestroy = context_destroy;
    t.optixDeviceContextGetProperty = context_get_property;
    t.optixDeviceContextSetLogCallback = context_set_log_callback;
    t.optixModuleCreate = module_create;
    t.optixModuleDestroy = module_destroy;
    t.optixProgramGroupCreate = group_create;
    t.optixProgramGroupDestroy = group_destroy;
    t.optixProgramGroupGetStackSize = group_get_stack_size;
    t.optixPipelineCreate = pipeline_create;
    t.optixPipelineDestroy = pipeline_destroy;
    t.optixPipelineSetStackSize = pipeline_set_stack_size;
    t.optixAccelComputeMemoryUsage = accel_compute_memory_usage;
    t.optixAccelBuild = accel_build_entry;
    t.optixAccelCompact = accel_compact;
    t.optixConvertPointerToTraversableHandle = convert_pointer;
    t.optixSbtRecordPackHeader = pack_header;
    t.optixLaunch = launch;
}

} // namespace

// The driver's entry point; the shim libnvoptix.so.1 forwards to it.
extern "C" DORV_STANDIN_API OptixResult dorv_standin_query_function_table(int abi, unsigned int, OptixQueryFunctionTableOptions*,
                                                                          const void**, void* table, size_t size) {
    // The ABI version and table size must match the OptiX headers this code is built with; the
    // option keys and values are ignored.
    DORV_OPTIX_ENTRY(optixQueryFunctionTable)
    if (abi != OPTIX_ABI_VERSION)
        return OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
    if (size != sizeof(OptixFunctionTable) || table == nullptr)
        return OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH;
    fill_table(*static_cast<OptixFunctionTable*>(table));
    return OPTIX_SUCCESS;
}
