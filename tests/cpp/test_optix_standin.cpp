// The CUDA/OptiX stand-in itself: the ledger, failure injection, the driver's entry point and
// the emulator's traversal and SBT selection, checked against the CPU backend's scene.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <optix_stack_size.h>

#include "cpu/scene_manager.h"
#include "emulator_device.h"
#include "optix/optix_api.h"
#include "standin_fixture.h"

extern "C" OptixResult dorv_standin_query_function_table(int abi, unsigned int, OptixQueryFunctionTableOptions*,
                                                         const void**, void* table, size_t size);

namespace {

using namespace dorv::standin;

// A device block owned for one test.
struct DeviceBuffer {
    // The raw device address, also handed to read_device and cudaMemcpy as a plain pointer.
    void* p = nullptr;
    std::size_t bytes = 0;
    // A failed allocation is reported through EXPECT and does not stop the test.
    explicit DeviceBuffer(std::size_t n) : bytes(n) { EXPECT_EQ(cudaMalloc(&p, n), cudaSuccess); }
    template <typename T>
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size() * sizeof(T)) {
        // Copies host.size() * sizeof(T) bytes, the size the delegated constructor allocated: a
        // vector of four float3 becomes a 48-byte block.
        EXPECT_EQ(cudaMemcpy(p, host.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
    }
    // Not copyable: a copy would call cudaFree on the same block again, which the ledger answers
    // with cudaErrorInvalidValue and a double-free fault.
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    // Freeing on destruction keeps each test balanced for the Emulator fixture's check that no
    // block outlives the scene.
    ~DeviceBuffer() { EXPECT_EQ(cudaFree(p), cudaSuccess); }
    // Goes through uintptr_t because CUdeviceptr is an integer, not a pointer.
    CUdeviceptr ptr() const { return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p)); }
    // Address of a byte inside the block, for touching part of it.
    unsigned char* bytes_at(std::size_t offset) const { return static_cast<unsigned char*>(p) + offset; }
};

class Ledger : public StandinTest {};

// The cases accept copies and memsets whose bytes lie inside one live block and whose kind matches
// which side is device memory, and refuse every other call; each refusal must also leave a fault.
TEST_F(Ledger, CopiesAndMemsetsAreCheckedAgainstTheBlockTheyTouch) {
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 64), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 32), cudaSuccess);
    // Allocated and freed at once, so its address names a freed block in the ledger rather than
    // unknown memory.
    void* stale = nullptr;
    ASSERT_EQ(cudaMalloc(&stale, 16), cudaSuccess);
    ASSERT_EQ(cudaFree(stale), cudaSuccess);
    // 128 host bytes, enough to be either end of any case, including the 8-byte copy from host
    // offset 64.
    std::vector<unsigned char> host(128, 7);
    auto at = [](void* p, std::size_t offset) { return static_cast<unsigned char*>(p) + offset; };

    struct Case {
        const char* name;
        std::function<cudaError_t()> call;
        bool ok;
    };
    // Worked bounds: a is 64 bytes and b is 32, so 60 + 4 = 64 fits exactly, 1 + 64 = 65 overruns
    // a by one, a 48-byte read of b overruns it by 16, and a 17-byte memset at b + 16 ends at byte
    // 33. With cudaMemcpyDefault the direction is inferred from which pointer is a device block,
    // and an unknown stream handle is refused like a bad pointer.
    const std::vector<Case> cases = {
        {"whole block in", [&] { return cudaMemcpy(a, host.data(), 64, cudaMemcpyHostToDevice); }, true},
        {"tail of the block", [&] { return cudaMemcpy(at(a, 60), host.data(), 4, cudaMemcpyHostToDevice); }, true},
        {"one byte past the end", [&] { return cudaMemcpy(at(a, 1), host.data(), 64, cudaMemcpyHostToDevice); }, false},
        {"device to host past the end", [&] { return cudaMemcpy(host.data(), b, 33, cudaMemcpyDeviceToHost); }, false},
        {"device to device", [&] { return cudaMemcpy(a, b, 32, cudaMemcpyDeviceToDevice); }, true},
        {"device to device, source too short", [&] { return cudaMemcpy(a, b, 48, cudaMemcpyDeviceToDevice); }, false},
        {"freed source", [&] { return cudaMemcpy(host.data(), stale, 4, cudaMemcpyDeviceToHost); }, false},
        {"host pointer as device destination", [&] { return cudaMemcpy(host.data(), host.data() + 64, 8, cudaMemcpyHostToDevice); }, false},
        {"device pointer as host source", [&] { return cudaMemcpy(a, b, 8, cudaMemcpyHostToDevice); }, false},
        {"default kind, inferred", [&] { return cudaMemcpy(b, host.data(), 32, cudaMemcpyDefault); }, true},
        {"default kind, past the end", [&] { return cudaMemcpy(host.data(), b, 40, cudaMemcpyDefault); }, false},
        {"async on the legacy stream", [&] { return cudaMemcpyAsync(a, host.data(), 8, cudaMemcpyHostToDevice, nullptr); }, true},
        {"async on an unknown stream",
         [&] { return cudaMemcpyAsync(a, host.data(), 8, cudaMemcpyHostToDevice, reinterpret_cast<cudaStream_t>(0x40)); }, false},
        {"memset inside", [&] { return cudaMemset(a, 0, 64); }, true},
        {"memset past the end", [&] { return cudaMemset(at(b, 16), 0, 17); }, false},
        {"memset of freed memory", [&] { return cudaMemsetAsync(stale, 0, 1, nullptr); }, false},
    };
    // Faults are cleared before each call so the check after it sees only that call's faults: a
    // refused call must return an error and leave a fault, an accepted one neither.
    for (const Case& c : cases) {
        clear_faults();
        const cudaError_t err = c.call();
        EXPECT_EQ(err == cudaSuccess, c.ok) << c.name;
        EXPECT_EQ(faults().empty(), c.ok) << c.name;
    }
    // Drops the refused cases' faults before the two frees.
    clear_faults();
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST_F(Ledger, FailedCopyChangesNothing) {
    DeviceBuffer d(8);
    std::vector<unsigned char> zeros(8, 0), big(16, 9);
    // Fresh device memory holds a fill byte, so the block is first set to known zeros; the check
    // after the failing copy then shows whether any byte changed.
    ASSERT_EQ(cudaMemcpy(d.p, zeros.data(), 8, cudaMemcpyHostToDevice), cudaSuccess);
    // 16 bytes into an 8-byte block: refused whole, with not even the first 8 bytes written.
    EXPECT_EQ(cudaMemcpy(d.p, big.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(read_device<unsigned char>(d.p, 8), zeros);
    // Clears the fault the refused copy recorded.
    clear_faults();
}

TEST_F(Ledger, CountsLeaksAndCatchesDoubleAndForeignFrees) {
    void* p[3] = {};
    // Blocks of 100, 200 and 300 bytes, so 600 bytes are live, then 400 once the 200-byte block is
    // freed.
    for (std::size_t i = 0; i < 3; ++i)
        ASSERT_EQ(cudaMalloc(&p[i], 100 * (i + 1)), cudaSuccess);
    // Device memory is not zeroed.
    EXPECT_EQ(read_device<unsigned char>(p[0], 1)[0], 0xA5);
    EXPECT_EQ(live_allocation_count(), 3u);
    EXPECT_EQ(live_bytes(), 600u);
    ASSERT_EQ(cudaFree(p[1]), cudaSuccess);
    EXPECT_EQ(live_allocation_count(), 2u);
    EXPECT_EQ(live_bytes(), 400u);
    // Of the two blocks still live, the later one, 300 bytes, is last in the list.
    EXPECT_EQ(live_allocations().back().bytes, 300u);
    EXPECT_TRUE(faults().empty());

    // Freeing the same block again returns an error, records one fault naming a double free, and
    // changes no count.
    EXPECT_EQ(cudaFree(p[1]), cudaErrorInvalidValue);
    ASSERT_EQ(faults().size(), 1u);
    EXPECT_NE(faults()[0].find("double free"), std::string::npos) << faults()[0];
    EXPECT_EQ(cudaFree(static_cast<char*>(p[0]) + 8), cudaErrorInvalidValue); // not a block start
    EXPECT_EQ(faults().size(), 2u);
    EXPECT_EQ(live_allocation_count(), 2u);
    // Freeing null is accepted and records nothing, as the CUDA runtime does.
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);

    // Streams are counted like blocks: one live after create, none after destroy, and a second
    // destroy of the same handle is refused with cudaErrorInvalidResourceHandle.
    cudaStream_t s = nullptr;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(live_stream_count(), 1u);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(live_stream_count(), 0u);
    // Clears the double-free, interior-free and stream faults before the remaining two blocks are
    // freed.
    clear_faults();
    cudaFree(p[0]);
    cudaFree(p[2]);
    EXPECT_EQ(live_allocation_count(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// In the sanitized build a freed block is poisoned: whatever reads one is reported where it reads.
TEST_F(Ledger, AFreedBlockIsPoisonedForAddressSanitizer) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    // Before the free the block reads as the fill byte.
    EXPECT_EQ(read_device<unsigned char>(p, 1)[0], 0xA5);
    ASSERT_EQ(cudaFree(p), cudaSuccess);
    // The load goes through a volatile pointer so it cannot be dropped; EXPECT_DEATH runs it in a
    // child process, which the sanitizer's report ends.
    EXPECT_DEATH(static_cast<void>(*static_cast<volatile unsigned char*>(p)), "use-after-poison");
}
#endif

TEST_F(Ledger, DevicesAndErrorTextsFollowTheRuntime) {
    // Each description gives a name, total bytes, the free bytes cudaMemGetInfo reports, and the
    // compute capability's major and minor numbers, as the checks below read them: A has 8 GiB and
    // capability 7.5, B 1 GiB with 200 bytes free.
    set_devices({DeviceDescription{"A", std::size_t{8589934592}, 100, 7, 5},
                 DeviceDescription{"B", std::size_t{1} << 30, 200, 8, 6}});
    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 2);
    // No device is current until a cudaSetDevice succeeds; -1 says so.
    EXPECT_EQ(current_device(), -1);
    // Ordinal 2 is one past the two devices, so it is refused and kept as the last error.
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidDevice), "invalid device ordinal");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
    // cudaGetLastError hands back the kept error once and then resets it, so the second call sees
    // cudaSuccess.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(current_device(), 1);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    EXPECT_STREQ(prop.name, "A");
    EXPECT_EQ(prop.totalGlobalMem, 8589934592u);
    EXPECT_EQ(prop.major * 10 + prop.minor, 75);
    std::size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess); // of the current device, B
    EXPECT_EQ(free, 200u);
    EXPECT_EQ(total, std::size_t{1} << 30);
    // Allocations come out of the current device's free memory.
    void* p = nullptr;
    void* q = nullptr;
    // Worked on B's 200 free bytes: 201 is refused, 150 succeeds and leaves 50, so 51 is refused
    // and 50 accepted; the largest size_t is refused rather than wrapping the count.
    EXPECT_EQ(cudaMalloc(&p, 201), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p, 150), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&q, 51), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&q, ~std::size_t{0}), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&q, 50), cudaSuccess);
    cudaFree(p);
    cudaFree(q);
}

class Injection : public StandinTest {};

TEST_F(Injection, TheNthCallFromNowFailsAndDoesNothing) {
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 8), cudaSuccess); // counted before the injection
    // Counting starts here, so the second cudaMalloc from now fails: q[0] succeeds, q[1] fails,
    // and q[2] succeeds again because only that one call is affected.
    fail_call("cudaMalloc", 2, cudaErrorMemoryAllocation);
    void* q[3] = {};
    EXPECT_EQ(cudaMalloc(&q[0], 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&q[1], 8), cudaErrorMemoryAllocation);
    // The failed call leaves its output null and allocates nothing, so three blocks are live: p,
    // q[0] and q[2].
    EXPECT_EQ(q[1], nullptr);
    EXPECT_EQ(cudaMalloc(&q[2], 8), cudaSuccess);
    EXPECT_EQ(live_allocation_count(), 3u);
    // call_count counts every call: the one before the injection and the failed one included.
    EXPECT_EQ(call_count("cudaMalloc"), 4u);

    // The next cudaMemcpy fails; the destination byte keeps its 0xA5 fill, so the injected failure
    // copied nothing.
    fail_call("cudaMemcpy", 1, cudaErrorIllegalAddress);
    unsigned char byte = 1;
    EXPECT_EQ(cudaMemcpy(p, &byte, 1, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
    EXPECT_EQ(read_device<unsigned char>(p, 1)[0], 0xA5);
    // The call log names each runtime call in order, the failed ones included; the test's device
    // read does not appear in it.
    const std::vector<std::string> expected = {"cudaMalloc", "cudaMalloc", "cudaMalloc", "cudaMalloc", "cudaMemcpy"};
    EXPECT_EQ(call_log(), expected);
    for (void* r : {p, q[0], q[2]})
        cudaFree(r);
    // Neither injected failure recorded a fault.
    EXPECT_TRUE(faults().empty());
}

TEST_F(Injection, OptixCallsFailByNumberAndCompileFailuresLeaveALog) {
    // optixInit loads the function table; a context also needs a current device, set next.
    ASSERT_EQ(optixInit(), 0);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    OptixDeviceContext ctx = nullptr;
    ASSERT_EQ(optixDeviceContextCreate(nullptr, nullptr, &ctx), OPTIX_SUCCESS);
    OptixModuleCompileOptions mo{};
    OptixPipelineCompileOptions po{};
    po.numAttributeValues = 2;
    // Six characters, passed below without the terminating null.
    const char ptx[] = "// ptx";
    // The second optixModuleCreate from now fails with the given result.
    fail_call("optixModuleCreate", 2, OPTIX_ERROR_INVALID_INPUT);
    OptixModule first = nullptr, second = nullptr;
    // The log starts as "untouched" so the check below shows that the failed call wrote its
    // message into it.
    char log[64] = "untouched";
    size_t log_size = sizeof log;
    EXPECT_EQ(optixModuleCreate(ctx, &mo, &po, ptx, 6, log, &log_size, &first), OPTIX_SUCCESS);
    // log_size is an in/out argument, so it is reset to the buffer's size before each call.
    log_size = sizeof log;
    EXPECT_EQ(optixModuleCreate(ctx, &mo, &po, ptx, 6, log, &log_size, &second), OPTIX_ERROR_INVALID_INPUT);
    EXPECT_STREQ(log, "stand-in: injected failure of optixModuleCreate");
    EXPECT_EQ(second, nullptr);
    // Only the created module is recorded, with its PTX text kept as given.
    EXPECT_EQ(modules().size(), 1u);
    EXPECT_EQ(modules()[0].ptx, "// ptx");
    EXPECT_EQ(optixModuleDestroy(first), OPTIX_SUCCESS);
    EXPECT_EQ(optixDeviceContextDestroy(ctx), OPTIX_SUCCESS);
    // With the module and its context destroyed, no OptiX object is live.
    EXPECT_EQ(live_optix_object_count(), 0u);
}

// ---- The driver's entry point and the table -----------------------------------------------------

class DriverEntry : public StandinTest {};

TEST_F(DriverEntry, LoaderFindsTheShimAndTheQueryChecksAbiAndSize) {
    ASSERT_EQ(optixInit(), 0);
    // After loading, table entries point at the emulator's functions, including the error-name
    // text.
    EXPECT_NE(g_optixFunctionTable_118.optixAccelBuild, nullptr);
    EXPECT_NE(g_optixFunctionTable_118.optixLaunch, nullptr);
    EXPECT_STREQ(g_optixFunctionTable_118.optixGetErrorName(OPTIX_ERROR_LIBRARY_NOT_FOUND),
                 "OPTIX_ERROR_LIBRARY_NOT_FOUND");

    // 480 bytes, pointer-aligned, large enough for either size passed below.
    alignas(8) unsigned char table[480];
    // Called directly, the query refuses ABI 117 and also ABI 118 with a 472-byte table, each with
    // its own code.
    EXPECT_EQ(dorv_standin_query_function_table(117, 0, nullptr, nullptr, table, 480), 7801);
    EXPECT_EQ(dorv_standin_query_function_table(118, 0, nullptr, nullptr, table, 472), 7802);

    // An injected result is what the loader returns; without texts the two entries stay null.
    for (int code : {7801, 7802, 7052, 7400, 7803, 1234}) {
        // An injected result for the next query is exactly what optixInit returns, whether or not
        // it is a known OptiX result such as 1234.
        fail_call("optixQueryFunctionTable", 1, code);
        EXPECT_EQ(optixInit(), code);
    }
    // Without error texts the table still loads and fills its other entries; only
    // optixGetErrorName and optixGetErrorString stay null.
    set_error_texts_in_table(false);
    EXPECT_EQ(optixInit(), 0);
    EXPECT_EQ(g_optixFunctionTable_118.optixGetErrorName, nullptr);
    EXPECT_EQ(g_optixFunctionTable_118.optixGetErrorString, nullptr);
    EXPECT_NE(g_optixFunctionTable_118.optixDeviceContextCreate, nullptr);
}

TEST_F(DriverEntry, ContextNeedsACurrentDeviceAndLogsUpToItsLevel) {
    ASSERT_EQ(optixInit(), 0);
    OptixDeviceContext ctx = nullptr;
    // Before any cudaSetDevice there is no current device, so context creation is refused.
    EXPECT_EQ(optixDeviceContextCreate(nullptr, nullptr, &ctx), OPTIX_ERROR_CUDA_NOT_INITIALIZED);
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);

    // Static because the callback is a capture-less lambda converted to a function pointer; it can
    // reach the list only without a capture.
    static std::vector<std::string> seen;
    seen.clear();
    OptixDeviceContextOptions options{};
    options.logCallbackFunction = [](unsigned int level, const char* tag, const char* message, void*) {
        // Each line joins level, tag and message, so emit_log(2, "T", "m") yields "2Tm".
        seen.push_back(std::to_string(level) + tag + message);
    };
    // Messages up to level 3 reach the callback: level 2 is kept and level 4 dropped.
    options.logCallbackLevel = 3;
    ASSERT_EQ(optixDeviceContextCreate(nullptr, &options, &ctx), OPTIX_SUCCESS);
    EXPECT_EQ(live_optix_object_count(), 1u);
    emit_log(2, "T", "m");
    emit_log(4, "T", "dropped");
    EXPECT_EQ(seen, std::vector<std::string>{"2Tm"});
    EXPECT_EQ(optixDeviceContextDestroy(ctx), OPTIX_SUCCESS);
    EXPECT_EQ(live_optix_object_count(), 0u);
    // A context's record, with the options it was created with, outlives its destruction.
    EXPECT_EQ(contexts().size(), 1u);
    EXPECT_EQ(contexts()[0].options.logCallbackLevel, 3);

    // The injected failure leaves ctx holding the handle destroyed above, so the destroy below
    // meets an already-destroyed context.
    fail_call("optixDeviceContextCreate", 1, OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(optixDeviceContextCreate(nullptr, &options, &ctx), OPTIX_ERROR_INVALID_VALUE);
    EXPECT_EQ(optixDeviceContextDestroy(ctx), OPTIX_ERROR_INVALID_DEVICE_CONTEXT); // destroyed already
    // Only the second destroy recorded a fault; the injected creation failure recorded none.
    ASSERT_EQ(faults().size(), 1u);
    clear_faults();
}

// ---- Emulated scenes ---------------------------------------------------------------------------

struct Mesh {
    // Positions; triangles index into them three at a time.
    std::vector<float3> vertices;
    std::vector<int3> triangles;
};

// A unit square of two triangles in z = 0, counter-clockwise seen from +z, and a tetrahedron.
Mesh square() { return {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 2, 3}}}; }
// Face 0, (0, 2, 1), lies in z = 0 and face 3, (1, 2, 3), in the slanted plane x + y + z = 1.
Mesh tetrahedron() {
    return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
}

struct Placement {
    // Index into the scene's mesh list; picks both the GAS and the SBT offset 2 * mesh.
    int mesh;
    // Row-major 3x4 object-to-world transform, copied into the instance record unchanged.
    float transform[12];
    // A ray reaches the instance only when its own mask shares a bit with this one.
    unsigned int mask = 0xFF;
};

// A scene built through the OptiX table the way the backend builds it: one GAS per mesh, one
// IAS with sbtOffset = 2 * mesh id.
class Scene {
public:
    // The order is required: optixInit fills the table, a current device must exist before the
    // context, and each GAS must be built before the IAS records name its handle. Every device
    // block, inputs and outputs alike, stays in `buffers` until the scene is destroyed.
    explicit Scene(const std::vector<Mesh>& meshes, const std::vector<Placement>& placements) {
        // Without the table every call below would go through a null pointer: fail instead.
        if (const int loaded = optixInit(); loaded != 0)
            throw std::runtime_error("the stand-in driver library did not load (code " + std::to_string(loaded) + ")");
        EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
        EXPECT_EQ(optixDeviceContextCreate(nullptr, nullptr, &ctx), OPTIX_SUCCESS);
        for (const Mesh& m : meshes) {
            // The vertex and index blocks of one mesh, filled from the host vectors.
            DeviceBuffer* v = buffers.emplace_back(std::make_unique<DeviceBuffer>(m.vertices)).get();
            DeviceBuffer* i = buffers.emplace_back(std::make_unique<DeviceBuffer>(m.triangles)).get();
            // The build input points at this element; the build in this same iteration reads it
            // before the next push_back can move the vector's storage.
            vertex_pointers.push_back(v->ptr());
            OptixBuildInput in{};
            in.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
            in.triangleArray.vertexBuffers = &vertex_pointers.back();
            in.triangleArray.numVertices = static_cast<unsigned int>(m.vertices.size());
            in.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
            // Three floats per vertex.
            in.triangleArray.vertexStrideInBytes = 12;
            in.triangleArray.indexBuffer = i->ptr();
            in.triangleArray.numIndexTriplets = static_cast<unsigned int>(m.triangles.size());
            in.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
            // Three 4-byte indices per triangle; int3 matches UNSIGNED_INT3 here because every
            // index is nonnegative.
            in.triangleArray.indexStrideInBytes = 12;
            // The flags pointer names numSbtRecords entries; a static constant outlives the build.
            in.triangleArray.flags = &kFlags;
            in.triangleArray.numSbtRecords = 1;
            gas.push_back(build({in}, OPTIX_BUILD_FLAG_PREFER_FAST_TRACE));
        }
        std::vector<OptixInstance> records;
        for (std::size_t k = 0; k < placements.size(); ++k) {
            OptixInstance r{};
            std::memcpy(r.transform, placements[k].transform, sizeof r.transform);
            // Ids start at 100 so a hit's id and its instance index differ: placement 2 gets id
            // 102.
            r.instanceId = static_cast<unsigned int>(100 + k);
            // Two hit-group records per mesh: the square (mesh 0) starts at record 0, the
            // tetrahedron (mesh 1) at record 2.
            r.sbtOffset = 2u * static_cast<unsigned int>(placements[k].mesh);
            r.visibilityMask = placements[k].mask;
            r.traversableHandle = gas[static_cast<std::size_t>(placements[k].mesh)];
            records.push_back(r);
        }
        // Instance records must be device memory for the IAS build; the block is kept so a later
        // test can rewrite a record and refit.
        DeviceBuffer* inst = buffers.emplace_back(std::make_unique<DeviceBuffer>(records)).get();
        OptixBuildInput in{};
        in.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
        in.instanceArray.instances = inst->ptr();
        in.instanceArray.numInstances = static_cast<unsigned int>(records.size());
        // ALLOW_UPDATE lets the IAS be updated in place later; the GAS builds leave it out.
        ias = build({in}, OPTIX_BUILD_FLAG_PREFER_FAST_TRACE | OPTIX_BUILD_FLAG_ALLOW_UPDATE);
    }
    // Destroys the context; the DeviceBuffers in `buffers` are freed afterwards as the members are
    // destroyed.
    ~Scene() { optixDeviceContextDestroy(ctx); }

    // Sizes come from optixAccelComputeMemoryUsage; the temporary block is freed on return, the
    // output block is kept by the scene. Failures are EXPECTs, so a failed build returns handle 0
    // and the test goes on.
    OptixTraversableHandle build(const std::vector<OptixBuildInput>& inputs, unsigned int flags) {
        OptixAccelBuildOptions options{};
        options.buildFlags = flags;
        options.operation = OPTIX_BUILD_OPERATION_BUILD;
        OptixAccelBufferSizes sizes{};
        EXPECT_EQ(optixAccelComputeMemoryUsage(ctx, &options, inputs.data(), static_cast<unsigned int>(inputs.size()), &sizes),
                  OPTIX_SUCCESS);
        DeviceBuffer temp(sizes.tempSizeInBytes);
        DeviceBuffer* out = buffers.emplace_back(std::make_unique<DeviceBuffer>(sizes.outputSizeInBytes)).get();
        OptixTraversableHandle handle = 0;
        EXPECT_EQ(optixAccelBuild(ctx, nullptr, &options, inputs.data(), static_cast<unsigned int>(inputs.size()),
                                  temp.ptr(), temp.bytes, out->ptr(), out->bytes, &handle, nullptr, 0),
                  OPTIX_SUCCESS);
        return handle;
    }

    static constexpr unsigned int kFlags = OPTIX_GEOMETRY_FLAG_NONE;
    OptixDeviceContext ctx = nullptr;
    std::vector<std::unique_ptr<DeviceBuffer>> buffers;
    std::vector<CUdeviceptr> vertex_pointers = std::vector<CUdeviceptr>();
    // Per-mesh GAS handles, indexed by mesh id when the instance records are filled.
    std::vector<OptixTraversableHandle> gas;
    OptixTraversableHandle ias = 0;
};

// Row-major 3x4 transforms: a shifted square, a scaled and rotated tetrahedron, a mirrored square.
const std::vector<Placement> kPlacements = {
    {0, {2, 0, 0, -1, 0, 2, 0, -1, 0, 0, 1, 0}},
    {1, {0, -0.5f, 0, 0.2f, 0.5f, 0, 0, 0.1f, 0, 0, 0.5f, 0.5f}},
    {0, {1, 0, 0, 3, 0, 1, 0, 0, 0, 0, -1, 1}},
};

class Emulator : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        scene = std::make_unique<Scene>(std::vector<Mesh>{square(), tetrahedron()}, kPlacements);
    }
    void TearDown() override {
        // The scene goes first so its blocks and context are gone before the count; a test may
        // already have reset it, as the refit test does.
        scene.reset();
        EXPECT_EQ(live_allocation_count(), 0u);
        StandinTest::TearDown();
    }
    std::unique_ptr<Scene> scene;
};

// Compares the emulator's traversal with the CPU backend on the same meshes and transforms. The
// first square is scaled by 2 and shifted by (-1, -1), covering x and y in [-1, 1] at z = 0; the
// tetrahedron is turned a quarter turn, halved and moved so its corners land at (0.2, 0.1, 0.5),
// (0.2, 0.6, 0.5), (-0.3, 0.1, 0.5) and (0.2, 0.1, 1); the third square sits at x in [3, 4], z =
// 1, with z negated.
TEST_F(Emulator, TracesWhatTheCpuSceneHits) {
    dorv::embree::EmbreeSceneManager cpu;
    // Meshes are added as square, then tetrahedron, matching the mesh indices of kPlacements.
    for (const Mesh& m : {square(), tetrahedron()})
        cpu.add_mesh(m.vertices, {}, m.triangles, 0);
    for (const Placement& p : kPlacements)
        cpu.add_instance(p.mesh, p.transform);
    cpu.build();

    std::vector<dorv::backend::Ray> rays;
    // 24 by 12 = 288 rays from z = 2; origins span x from -1.3 to 3.53 and y from -1.2 to 1.33, so
    // rays reach all three placements and the gaps between them.
    for (int i = 0; i < 24; ++i)
        for (int j = 0; j < 12; ++j) {
            dorv::backend::Ray r;
            r.origin = {-1.3f + 0.21f * float(i), -1.2f + 0.23f * float(j), 2.0f};
            // Tilts cycle with i % 5 and j % 3: dx is -0.1, -0.05, 0, 0.05 or 0.1 and dy -0.04, 0
            // or 0.04, then the direction is normalized.
            const float dx = 0.05f * float((i % 5) - 2), dy = 0.04f * float((j % 3) - 1);
            const float n = std::sqrt(dx * dx + dy * dy + 1.0f);
            r.direction = {dx / n, dy / n, -1.0f / n};
            r.t_min = 1e-4f;
            r.t_max = 1e30f;
            rays.push_back(r);
        }
    const auto expected = cpu.trace_closest(rays);
    int hits = 0, back = 0;
    for (std::size_t k = 0; k < rays.size(); ++k) {
        // The emulator's Ray names its bounds tmin and tmax where the backend uses t_min and
        // t_max, so the fields are copied one by one.
        Ray ray;
        ray.origin = rays[k].origin;
        ray.direction = rays[k].direction;
        ray.tmin = rays[k].t_min;
        ray.tmax = rays[k].t_max;
        const Hit hit = intersect(scene->ias, ray);
        ASSERT_EQ(hit.hit, expected[k].hit) << "ray " << k;
        if (!hit.hit)
            continue;
        ++hits;
        // Distances must agree within a tolerance proportional to the distance itself.
        EXPECT_NEAR(hit.t, expected[k].t, 1e-5f * expected[k].t) << "ray " << k;
        EXPECT_EQ(static_cast<int>(hit.primitive_index), expected[k].primitive_id) << "ray " << k;
        // The instance index is the position in the IAS's instance array, the number the CPU scene
        // reports for the instance.
        EXPECT_EQ(static_cast<int>(hit.instance_index), expected[k].instance_id) << "ray " << k;
        EXPECT_EQ(hit.instance_id, 100u + hit.instance_index);
        // OptiX's hit kind follows the winding in the instance's own space; the tracers' face side
        // follows the world triangle's winding, which the mirroring third placement turns over.
        const bool mirrored = hit.instance_index == 2;
        // The back-face kind must match the CPU's face side on every placement except the mirrored
        // one, where the two are opposite.
        EXPECT_EQ(hit.hit_kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE, expected[k].is_back_face != mirrored) << "ray " << k;
        back += hit.hit_kind == OPTIX_HIT_KIND_TRIANGLE_BACK_FACE ? 1 : 0;
    }
    // The scene is hit on front faces (the squares from above) and back faces (the mirrored one).
    EXPECT_GT(hits, 100);
    EXPECT_GT(back, 5);
}

TEST_F(Emulator, SbtIndexComesFromInputRecordsPerPrimitiveOffsetsAndStride) {
    // One GAS of two inputs: the square (one SBT record) and the square moved to x + 2 with two
    // records, chosen per triangle through an 8-bit offset buffer, and primitive indices from 10.
    Mesh moved = square();
    // The copy moves 2 along x, so its triangles cover x in [2, 3].
    for (float3& v : moved.vertices)
        v.x += 2.0f;
    DeviceBuffer v0(square().vertices), i0(square().triangles), v1(moved.vertices), i1(moved.triangles);
    // One byte per triangle of the second input: triangle 0 uses its record 1, triangle 1 its
    // record 0.
    DeviceBuffer offsets(std::vector<std::uint8_t>{1, 0});
    // Both inputs point into this array, which stays live through the build.
    const CUdeviceptr vp[2] = {v0.ptr(), v1.ptr()};
    const unsigned int flags[2] = {0, 0};
    OptixBuildInput in[2] = {};
    for (int k = 0; k < 2; ++k) {
        in[k].type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
        auto& t = in[k].triangleArray;
        t.vertexBuffers = &vp[k];
        t.numVertices = 4;
        t.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
        t.indexBuffer = (k == 0 ? i0 : i1).ptr();
        t.numIndexTriplets = 2;
        t.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
        t.flags = flags;
        t.numSbtRecords = 1;
    }
    // Only the second input has two records, so only it needs the offset buffer.
    in[1].triangleArray.numSbtRecords = 2;
    in[1].triangleArray.sbtIndexOffsetBuffer = offsets.ptr();
    in[1].triangleArray.sbtIndexOffsetSizeInBytes = 1;
    // The second input's primitives are numbered from 10, so its triangles report 10 and 11.
    in[1].triangleArray.primitiveIndexOffset = 10;
    // Built through the scene's helper so the output block is owned, and freed, with the scene.
    const OptixTraversableHandle gas = scene->build({in[0], in[1]}, OPTIX_BUILD_FLAG_PREFER_FAST_TRACE);
    OptixInstance r{};
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    std::memcpy(r.transform, identity, sizeof identity);
    // The instance adds 4 to every record index computed on the IAS path.
    r.sbtOffset = 4;
    r.visibilityMask = 0xFF;
    r.traversableHandle = gas;
    DeviceBuffer records(std::vector<OptixInstance>{r});
    OptixBuildInput ias_input{};
    ias_input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    ias_input.instanceArray.instances = records.ptr();
    ias_input.instanceArray.numInstances = 1;
    const OptixTraversableHandle ias = scene->build({ias_input}, OPTIX_BUILD_FLAG_PREFER_FAST_TRACE);

    struct Case {
        float x, y;
        unsigned int primitive, gas_index;
    };
    Ray ray;
    ray.direction = {0, 0, -1};
    // Record index = instance offset + ray offset 1 + stride 3 * the hit's SBT index within the
    // GAS.
    ray.sbt_offset = 1;
    ray.sbt_stride = 3;
    // Worked: (0.7, 0.2) is the first input's triangle 0, GAS index 0, record 0 + 1 + 3 * 0 = 1.
    // (2.7, 0.2) is the moved square's triangle 0, primitive 10, whose offset byte 1 picks its
    // record 1; that input's records follow the first input's single record, so its GAS index is 1
    // + 1 = 2 and the record through the IAS is 4 + 1 + 3 * 2 = 11.
    for (const Case& c : {Case{0.7f, 0.2f, 0, 0}, Case{0.2f, 0.7f, 1, 0}, Case{2.7f, 0.2f, 10, 2}, Case{2.2f, 0.7f, 11, 1}}) {
        ray.origin = {c.x, c.y, 1.0f};
        // The same cases are traced into the GAS directly and through the IAS; only the instance
        // offset differs.
        for (OptixTraversableHandle h : {gas, ias}) {
            const Hit hit = intersect(h, ray);
            ASSERT_TRUE(hit.hit);
            EXPECT_EQ(hit.primitive_index, c.primitive) << c.x << ", " << c.y;
            EXPECT_EQ(hit.sbt_gas_index, c.gas_index) << c.x << ", " << c.y;
            const unsigned int instance_offset = h == ias ? 4 : 0;
            EXPECT_EQ(hitgroup_record_index(hit, ray), instance_offset + 3 * c.gas_index + 1);
        }
    }
}

// The input names an index format but has no index buffer and zero index triplets, and the build
// still yields a nonzero handle.
TEST_F(Emulator, AnInputWithoutTrianglesBuildsAStructureNothingHits) {
    DeviceBuffer v(square().vertices);
    const CUdeviceptr vp = v.ptr();
    OptixBuildInput in{};
    in.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    in.triangleArray.vertexBuffers = &vp;
    in.triangleArray.numVertices = 4;
    in.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    in.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    in.triangleArray.flags = &Scene::kFlags;
    in.triangleArray.numSbtRecords = 1;
    const OptixTraversableHandle gas = scene->build({in}, OPTIX_BUILD_FLAG_NONE);
    ASSERT_NE(gas, 0u);
    Ray ray;
    ray.origin = {0.5f, 0.5f, 1.0f};
    ray.direction = {0, 0, -1};
    // The ray also carries a NaN time; the result expected is still a plain miss.
    ray.time = NAN;
    EXPECT_FALSE(intersect(gas, ray).hit);
}

TEST_F(Emulator, VisibilityMasksAndNullHandles) {
    // Straight down onto the first square, which hides nothing below: then through it when
    // the ray's mask excludes it.
    Ray ray;
    ray.origin = {0.5f, 0.5f, 2.0f};
    ray.direction = {0, 0, -1};
    // In the main scene this ray lands on the first square at (0.5, 0.5), clear of the
    // tetrahedron, which spans x from -0.3 to 0.2.
    EXPECT_TRUE(intersect(scene->ias, ray).hit);
    // Two unit squares at the same x and y: instance 0 at z = 1 with mask 0x01, instance 1 at z =
    // 0 with mask 0x02. A ray from z = 2 meets instance 0 first whenever its mask lets it.
    Scene masked({square(), tetrahedron()}, {{0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1}, 0x01},
                                              {0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 0x02}});
    struct Case {
        unsigned int mask;
        bool hit;
        unsigned int instance;
    };
    // 0xFF and 0x01 see the upper square, 0x02 only the lower one, 0x04 shares no bit with either,
    // and 0x100 has only a bit above the instances' 8 mask bits, so it misses too.
    for (const Case& c : {Case{0xFF, true, 0}, Case{0x01, true, 0}, Case{0x02, true, 1}, Case{0x04, false, 0},
                          Case{0x100, false, 0}}) {
        ray.visibility_mask = c.mask;
        const Hit hit = intersect(masked.ias, ray);
        EXPECT_EQ(hit.hit, c.hit) << "mask " << c.mask;
        if (c.hit)
            EXPECT_EQ(hit.instance_index, c.instance) << "mask " << c.mask;
    }
    // The null handle traces as a miss.
    EXPECT_FALSE(intersect(0, ray).hit);
    // A NaN ray hits nothing rather than reaching Embree.
    ray.visibility_mask = 0xFF;
    ray.direction.x = NAN;
    // A NaN direction component makes the trace a miss.
    EXPECT_FALSE(intersect(masked.ias, ray).hit);
}

// Launch parameters of the SBT test: one traced ray per launch index.
struct Probe {
    float3 origin;
    // The SBT offset, stride and miss index passed to optixTrace, and the ray's visibility mask.
    unsigned int sbt_offset, sbt_stride, miss_index, mask;
};
struct Params {
    // The traversable traced by the raygen; launch() sets the scene's IAS.
    OptixTraversableHandle handle;
    // One Probe per launch index, in device memory.
    const Probe* probes;
    unsigned int* out; // 4 words per launch index
    unsigned long long* hits; // closest-hit calls of the probe programs
};

class Programs : public Emulator {
protected:
    // Hit groups write their record's tag, the instance id, the primitive and the hit kind;
    // misses their tag and the ray's tmax. The raygen traces with a payload of 2 values.
    void SetUp() override {
        Emulator::SetUp();
        // Programs are registered by entry name before make_pipeline picks one; a test may
        // register a name again to replace its body.
        register_program("__raygen__probe", [] {
            using namespace dorv::emu;
            const Params& p = launch_params<Params>();
            const unsigned int i = optixGetLaunchIndex().x;
            const Probe& probe = p.probes[i];
            // a starts at 7 so a probe whose trace reached no program shows 7 in its first output
            // word.
            unsigned int a = 7, b = 0;
            optixTrace(p.handle, probe.origin, float3{0, 0, -1}, 0.0f, 1e30f, 0.0f, probe.mask,
                       OPTIX_RAY_FLAG_NONE, probe.sbt_offset, probe.sbt_stride, probe.miss_index, a, b);
            // The payload comes back through a and b, as set by whichever hit or miss program ran.
            p.out[4 * i] = a;
            p.out[4 * i + 1] = b;
        });
        // Both closest-hit entries share this body, so the record tag put into payload 0 is what
        // tells which record was chosen.
        auto hit_program = [] {
            using namespace dorv::emu;
            const Params& p = launch_params<Params>();
            optixSetPayload_0(tag()); // the raygen's 7 is overwritten
            optixSetPayload_1(optixGetInstanceId());
            const unsigned int i = optixGetLaunchIndex().x;
            p.out[4 * i + 2] = optixGetPrimitiveIndex();
            p.out[4 * i + 3] = optixGetHitKind();
            // Counts closest-hit calls; the atomic add keeps the count right when indices run on
            // several threads.
            atomicAdd(p.hits, 1ull);
        };
        register_program("__closesthit__a", hit_program);
        register_program("__closesthit__b", hit_program);
        register_program("__miss__m", [] {
            using namespace dorv::emu;
            optixSetPayload_0(tag());
            // Reports whether tmax is still the 1e30 the raygen passed.
            optixSetPayload_1(optixGetRayTmax() > 1e29f ? 1u : 0u);
        });
    }
    void TearDown() override {
        // The pipeline objects go before Emulator::TearDown resets the scene, whose context they
        // were made in.
        destroy_pipeline();
        EXPECT_EQ(live_optix_object_count(), 1u); // the scene's context
        Emulator::TearDown();
    }

    // Destroys in the reverse of creation: pipeline, then its groups, then the module. The record
    // blocks are freed in any case, so none is live at the teardown check; once pipeline is null,
    // a second call only resets empty pointers.
    void destroy_pipeline() {
        if (pipeline != nullptr) {
            optixPipelineDestroy(pipeline);
            for (OptixProgramGroup g : {rg, ms, ha, hb})
                optixProgramGroupDestroy(g);
            optixModuleDestroy(module);
            pipeline = nullptr;
        }
        rg_record.reset();
        miss_records.reset();
        hit_records.reset();
    }

    // The first word of the current record's data.
    static unsigned int tag() {
        unsigned int t = 0;
        // The data pointer starts after the 32-byte record header, so its first word is the tag
        // records() writes at byte 32.
        std::memcpy(&t, reinterpret_cast<const void*>(dorv::emu::optixGetSbtDataPointer()), 4);
        return t;
    }

    OptixProgramGroup group(OptixProgramGroupKind kind, const char* entry) {
        OptixProgramGroupDesc d{};
        d.kind = kind;
        // Raygen and miss groups share the single-module layout in the descriptor's union, so the
        // raygen member serves the miss group too; hit groups name only a closest-hit program.
        if (kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
            d.hitgroup.moduleCH = module;
            d.hitgroup.entryFunctionNameCH = entry;
        } else {
            d.raygen.module = module;
            d.raygen.entryFunctionName = entry;
        }
        OptixProgramGroupOptions options{};
        OptixProgramGroup g = nullptr;
        EXPECT_EQ(optixProgramGroupCreate(scene->ctx, &d, 1, &options, nullptr, nullptr, &g), OPTIX_SUCCESS);
        return g;
    }

    // Records of 48 bytes: a packed header and a tag word.
    std::vector<unsigned char> records(const std::vector<std::pair<OptixProgramGroup, unsigned int>>& entries) {
        // 48 bytes each: the 32-byte header from optixSbtRecordPackHeader, the tag at byte 32, the
        // rest zero. 48 is a multiple of 16, the alignment the launch requires of record bases.
        std::vector<unsigned char> bytes(48 * entries.size(), 0);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            EXPECT_EQ(optixSbtRecordPackHeader(entries[k].first, &bytes[48 * k]), OPTIX_SUCCESS);
            std::memcpy(&bytes[48 * k + 32], &entries[k].second, 4);
        }
        return bytes;
    }

    // One pipeline of the raygen `entry`, the miss group and the two hit groups; hit records
    // tagged 10 + index, two per mesh and ray type; miss records tagged 50, 51.
    void make_pipeline(const char* entry, unsigned int max_trace_depth, const std::string& ptx = "// ptx",
                       int payload_values = 2) {
        OptixModuleCompileOptions mo{};
        OptixPipelineCompileOptions po{};
        // Two payload values by default, as many as the probe raygen passes; the stack test lowers
        // it to provoke a refusal.
        po.numPayloadValues = payload_values;
        po.numAttributeValues = 2;
        po.pipelineLaunchParamsVariableName = "params";
        // Module and pipeline get the same compile options; the link test later compares other
        // options against these.
        ASSERT_EQ(optixModuleCreate(scene->ctx, &mo, &po, ptx.data(), ptx.size(), nullptr, nullptr, &module),
                  OPTIX_SUCCESS);
        rg = group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, entry);
        ms = group(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__m");
        ha = group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "__closesthit__a");
        hb = group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, "__closesthit__b");
        OptixProgramGroup all[] = {rg, ms, ha, hb};
        OptixPipelineLinkOptions link{};
        link.maxTraceDepth = max_trace_depth;
        // A maxTraceDepth of 1 allows only the raygen's trace; a closest hit that traces again
        // needs 2.
        ASSERT_EQ(optixPipelineCreate(scene->ctx, &po, &link, all, 4, nullptr, nullptr, &pipeline), OPTIX_SUCCESS);
        rg_record = std::make_unique<DeviceBuffer>(records({{rg, 0}}));
        miss_records = std::make_unique<DeviceBuffer>(records({{ms, 50}, {ms, 51}}));
        // Record k is tagged 10 + k, with ha on even and hb on odd records, so ray offset 0
        // reaches ha and 1 reaches hb. With stride 2 the square uses records 0 and 1, the
        // tetrahedron 2 and 3 through its instance offset 2; records 4 and 5 keep offsets up to 5
        // inside the table.
        hit_records = std::make_unique<DeviceBuffer>(records({{ha, 10}, {hb, 11}, {ha, 12}, {hb, 13}, {ha, 14}, {hb, 15}}));
        sbt = OptixShaderBindingTable{};
        sbt.raygenRecord = rg_record->ptr();
        sbt.missRecordBase = miss_records->ptr();
        sbt.missRecordStrideInBytes = 48;
        sbt.missRecordCount = 2;
        sbt.hitgroupRecordBase = hit_records->ptr();
        sbt.hitgroupRecordStrideInBytes = 48;
        sbt.hitgroupRecordCount = 6;
    }

    // Launches one index per probe and returns the four output words of each.
    std::vector<unsigned int> launch(const std::vector<Probe>& probes) {
        // All launch blocks are local and freed on return, after the results are read.
        DeviceBuffer d_probes(probes);
        DeviceBuffer d_out(std::vector<unsigned int>(4 * probes.size(), 0));
        DeviceBuffer d_hits(std::vector<unsigned long long>{0});
        // Kept in the fixture so a test can compare it with the copy the launch recorded.
        params = Params{scene->ias, static_cast<const Probe*>(d_probes.p), static_cast<unsigned int*>(d_out.p),
                        static_cast<unsigned long long*>(d_hits.p)};
        DeviceBuffer d_params(std::vector<Params>{params});
        // One launch index per probe along x; height and depth are 1.
        EXPECT_EQ(optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt,
                              static_cast<unsigned int>(probes.size()), 1, 1),
                  OPTIX_SUCCESS);
        hits = read_device<unsigned long long>(d_hits.p, 1)[0];
        return read_device<unsigned int>(d_out.p, 4 * probes.size());
    }

    OptixModule module = nullptr;
    OptixProgramGroup rg = nullptr, ms = nullptr, ha = nullptr, hb = nullptr;
    OptixPipeline pipeline = nullptr;
    std::unique_ptr<DeviceBuffer> rg_record, miss_records, hit_records;
    OptixShaderBindingTable sbt{};
    Params params{};
    unsigned long long hits = 0;
};

TEST_F(Programs, TraceSelectsRecordsByInstanceOffsetRayOffsetAndStride) {
    make_pipeline("__raygen__probe", 1);
    // Each case pairs a probe with the expected tag, instance id, primitive and hit kind. Worked:
    // (-0.5, -0.7) lands on instance 0 at local (0.25, 0.15), below the diagonal, so primitive 0
    // and record 0 + 0 + 2 * 0 = 0 (tag 10). (0, 0.3) meets the tetrahedron's slanted face 3 at
    // world z = 0.6, record 2 (tag 12). (3.7, 0.2) hits the mirrored square, whose flipped z turns
    // the ray toward +z in instance space, so it sees the back face.
    struct Case {
        Probe probe;
        unsigned int tag, instance_id, primitive, hit_kind;
    };
    // Instance 0 (square, sbtOffset 0) around (0, 0); instance 1 (tetrahedron, sbtOffset 2)
    // near (0.1, 0.3); instance 2 (mirrored square, sbtOffset 0) at x in [3, 4].
    const std::vector<Case> cases = {
        {{{-0.5f, -0.7f, 2}, 0, 2, 0, 0xFF}, 10, 100, 0, OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE},
        {{{-0.5f, -0.7f, 2}, 1, 2, 0, 0xFF}, 11, 100, 0, OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE},
        {{{0.0f, 0.3f, 2}, 0, 2, 0, 0xFF}, 12, 101, 3, OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE},
        {{{0.0f, 0.3f, 2}, 1, 2, 0, 0xFF}, 13, 101, 3, OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE},
        // Stride only multiplies the GAS's own SBT index (0 here): no effect.
        {{{0.0f, 0.3f, 2}, 0, 5, 0, 0xFF}, 12, 101, 3, OPTIX_HIT_KIND_TRIANGLE_FRONT_FACE},
        {{{3.7f, 0.2f, 2}, 0, 2, 0, 0xFF}, 10, 102, 0, OPTIX_HIT_KIND_TRIANGLE_BACK_FACE},
        {{{3.2f, 0.7f, 2}, 0, 2, 0, 0xFF}, 10, 102, 1, OPTIX_HIT_KIND_TRIANGLE_BACK_FACE},
        {{{9.0f, 9.0f, 2}, 0, 2, 0, 0xFF}, 50, 1, 0, 0},
        {{{9.0f, 9.0f, 2}, 0, 2, 1, 0xFF}, 51, 1, 0, 0},
        {{{-0.5f, -0.7f, 2}, 0, 2, 1, 0x00}, 51, 1, 0, 0},
    };
    // The three misses write their miss tag and 1 for an untouched tmax; their primitive and
    // hit-kind words stay at the 0 launch() filled in, and the mask-0x00 probe hits nothing and
    // uses miss 1.
    std::vector<Probe> probes;
    for (const Case& c : cases)
        probes.push_back(c.probe);
    const auto out = launch(probes);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(out[4 * k], cases[k].tag) << "case " << k;
        EXPECT_EQ(out[4 * k + 1], cases[k].instance_id) << "case " << k;
        EXPECT_EQ(out[4 * k + 2], cases[k].primitive) << "case " << k;
        EXPECT_EQ(out[4 * k + 3], cases[k].hit_kind) << "case " << k;
    }
    // Seven probes reach a closest hit; the other three go to miss programs.
    EXPECT_EQ(hits, 7u);

    // The launch is recorded with a copy of its parameter block and records.
    const std::vector<LaunchRecord> recorded = launches();
    ASSERT_EQ(recorded.size(), 1u);
    const LaunchRecord& rec = recorded[0];
    // The width counts launch indices, one per probe.
    EXPECT_EQ(rec.width, cases.size());
    ASSERT_EQ(rec.params.size(), sizeof(Params));
    EXPECT_EQ(std::memcmp(rec.params.data(), &params, sizeof(Params)), 0);
    EXPECT_EQ(rec.hitgroup_records.size(), 6u * 48u);
    unsigned int tag = 0;
    // Record 5 starts at 5 * 48 = 240, so its tag is at byte 272 of the copy.
    std::memcpy(&tag, &rec.hitgroup_records[5 * 48 + 32], 4);
    EXPECT_EQ(tag, 15u);

    // A record index beyond the table is a fault, not a read past it.
    probes.resize(1);
    // Probe 0 hits instance 0 with GAS index 0, so offset 6 gives record 0 + 6 + 2 * 0 = 6, one
    // past the last of six. The launch itself still returns success, as launch() expects; the
    // overrun is recorded as a fault.
    probes[0].sbt_offset = 6;
    launch(probes);
    ASSERT_EQ(faults().size(), 1u);
    EXPECT_NE(faults()[0].find("hit group record 6 beyond the SBT's 6"), std::string::npos) << faults()[0];
    clear_faults();
}

TEST_F(Programs, ClosestHitTracesAgainAndGetsItsOwnStateBack) {
    // The outer closest hit traces a shadow-type ray (SBT offset 1, miss 1) straight down from
    // its hit point, then reports the inner result beside its own primitive and instance.
    register_program("__raygen__nested", [] {
        using namespace dorv::emu;
        const Params& p = launch_params<Params>();
        const unsigned int i = optixGetLaunchIndex().x;
        unsigned int a = 0, b = 0;
        // Ray offset 0, stride 2 and miss 0: the primary ray type.
        optixTrace(p.handle, p.probes[i].origin, float3{0, 0, -1}, 0.0f, 1e30f, 0.0f, 0xFF, OPTIX_RAY_FLAG_NONE,
                   0, 2, 0, a, b);
        p.out[4 * i] = a;
        p.out[4 * i + 1] = b;
    });
    register_program("__closesthit__a", [] {
        using namespace dorv::emu;
        const Params& p = launch_params<Params>();
        const float3 o = optixGetWorldRayOrigin();
        const float t = optixGetRayTmax();
        unsigned int inner = 0, unused = 0;
        // From the hit point o + t * (0, 0, -1) straight down; tmin 1e-3 keeps the surface just
        // hit from being met again, and ray offset 1 with miss 1 picks the shadow-type records.
        optixTrace(p.handle, float3{o.x, o.y, o.z - t}, float3{0, 0, -1}, 1e-3f, 1e30f, 0.0f, 0xFF,
                   OPTIX_RAY_FLAG_NONE, 1, 2, 1, inner, unused);
        optixSetPayload_0(inner);
        // Primitive and instance id in one word: primitive 3 on instance 101 gives 3101.
        optixSetPayload_1(optixGetPrimitiveIndex() * 1000 + optixGetInstanceId());
        // Stores the float's bits; the test reads them back with memcpy.
        p.out[4 * optixGetLaunchIndex().x + 2] = __float_as_uint(t);
    });
    register_program("__closesthit__b", [] {
        using namespace dorv::emu;
        // The inner hit's tag plus 100 per primitive; the tetrahedron's bottom face is primitive
        // 0, so 13 comes out unchanged.
        optixSetPayload_0(tag() + 100 * optixGetPrimitiveIndex());
    });
    struct Case {
        float3 origin;
        unsigned int inner, outer;
        float t;
    };
    // Onto the square: nothing below, miss record 1. Onto the tetrahedron's slanted face at
    // z = 0.6: below it its bottom face, record 2 + 1 = 3 (tag 13).
    const std::vector<Case> cases = {{{-0.5f, -0.7f, 2}, 51, 100, 2.0f}, {{0.0f, 0.3f, 2}, 13, 3101, 1.4f}};
    std::vector<Probe> probes;
    for (const Case& c : cases)
        probes.push_back(Probe{c.origin, 0, 0, 0, 0xFF});

    // Depth 2 covers the raygen's trace and one more from the closest hit; the programs registered
    // above are in place before the pipeline is made.
    make_pipeline("__raygen__nested", 2);
    auto out = launch(probes);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        EXPECT_EQ(out[4 * k], cases[k].inner) << "case " << k;
        EXPECT_EQ(out[4 * k + 1], cases[k].outer) << "case " << k;
        float t = 0;
        std::memcpy(&t, &out[4 * k + 2], 4);
        EXPECT_NEAR(t, cases[k].t, 1e-6f) << "case " << k;
    }
    EXPECT_TRUE(faults().empty());

    // With a maximum trace depth of 1 the inner trace is refused.
    destroy_pipeline();
    make_pipeline("__raygen__nested", 1);
    out = launch(probes);
    // With the inner trace refused, inner keeps its initial 0, while the outer program still
    // writes 0 * 1000 + 100.
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 100u);
    // One fault per probe, since both reach __closesthit__a and try to trace again.
    ASSERT_EQ(faults().size(), cases.size());
    EXPECT_NE(faults()[0].find("exceeds the pipeline's maxTraceDepth 1"), std::string::npos) << faults()[0];
    clear_faults();
}

// Writes a pointer as 0x followed by lowercase hex, the form the fault texts below use for
// addresses.
std::string hex_of(const void* p) {
    std::ostringstream out;
    out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(p);
    return out.str();
}

TEST_F(Programs, LaunchMisuseIsRefusedAndRecorded) {
    make_pipeline("__raygen__probe", 1);
    // Zero parameters of sizeof(Params) bytes, shared by the cases.
    DeviceBuffer d_params(std::vector<Params>{Params{}});
    void* freed = nullptr;
    // Allocated and freed, so its address lies inside a freed block.
    ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
    ASSERT_EQ(cudaFree(freed), cudaSuccess);
    // Worked limits: 2^16 * 2^15 = 2^31 indices is twice 2^30; 1416 bytes run past the parameter
    // block; a base moved 8 bytes from a 16-aligned block is no longer a multiple of 16; a 16-byte
    // stride cannot hold the 32-byte header.
    struct Case {
        const char* name;
        std::function<OptixResult()> call;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"more than 2^30 indices", [&] { return optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt, 1u << 16, 1u << 15, 1); },
         "exceeds 2^30 launch indices"},
        {"parameter block past its buffer", [&] { return optixLaunch(pipeline, nullptr, d_params.ptr(), 1416, &sbt, 1, 1, 1); },
         "parameter block"},
        {"misaligned hit-group base",
         [&] {
             OptixShaderBindingTable shifted = sbt;
             shifted.hitgroupRecordBase += 8;
             return optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &shifted, 1, 1, 1);
         },
         "not aligned to 16 bytes"},
        {"record without a packed header",
         [&] {
             OptixShaderBindingTable raw = sbt;
             raw.raygenRecord = d_params.ptr(); // 24 bytes of parameters, no header
             return optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &raw, 1, 1, 1);
         },
         "raygen record"},
        {"hit-group stride shorter than a header",
         [&] {
             OptixShaderBindingTable short_stride = sbt;
             short_stride.hitgroupRecordStrideInBytes = 16;
             return optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &short_stride, 1, 1, 1);
         },
         "smaller than the 32-byte record header"},
        // A device would read and write freed memory through these; the emulator refuses them.
        {"parameters pointing into a freed block",
         [&] {
             // The probes pointer is the freed address plus one 28-byte Probe, still inside the
             // 64-byte freed block, and sits at byte 8 of Params, after the 8-byte handle.
             DeviceBuffer stale(std::vector<Params>{Params{scene->ias, static_cast<const Probe*>(freed) + 1}});
             return optixLaunch(pipeline, nullptr, stale.ptr(), sizeof(Params), &sbt, 1, 1, 1);
         },
         "byte 8 of the parameter block holds " + hex_of(static_cast<const Probe*>(freed) + 1) +
             ", inside a freed device block"},
        {"a record pointing into a freed block",
         [&] {
             std::vector<unsigned char> bytes = records({{ha, 10}, {hb, 11}});
             // Byte 88 is 48 + 40: in the second record, 8 bytes past its tag word.
             std::memcpy(&bytes[48 + 40], &freed, sizeof freed);
             DeviceBuffer stale(bytes);
             OptixShaderBindingTable table = sbt;
             table.hitgroupRecordBase = stale.ptr();
             table.hitgroupRecordCount = 2;
             return optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &table, 1, 1, 1);
         },
         "byte 88 of the hit-group records holds " + hex_of(freed) + ", inside a freed device block"},
    };
    // Every case must return INVALID_VALUE and record exactly one fault whose text names the
    // problem.
    for (const Case& c : cases) {
        clear_faults();
        EXPECT_EQ(c.call(), OPTIX_ERROR_INVALID_VALUE) << c.name;
        ASSERT_EQ(faults().size(), 1u) << c.name;
        EXPECT_NE(faults()[0].find(c.fault), std::string::npos) << c.name << ": " << faults()[0];
    }
    clear_faults();
    // Refused launches are not recorded.
    EXPECT_TRUE(launches().empty());
}

// The limits a device holds a launch to, each shown by the setting that breaks it: a
// continuation stack below the programs' frames (read from the PTX's .local depots), a
// traversable graph deeper than the pipeline allows, more payload values than it was compiled for.
TEST_F(Programs, LaunchesHoldTheDevicesStackGraphDepthAndPayloadLimits) {
    // The raygen has a 3000-byte depot and calls helper, whose depot is 96 bytes; the closest hit
    // has 400; the miss has none.
    const std::string ptx = ".visible .entry __raygen__probe()\n{\n\t.local .align 8 .b8 \t__local_depot0[3000];\n"
                            "\tcall.uni helper, ();\n\tret;\n}\n"
                            ".func helper()\n{\n\t.local .align 8 .b8 \t__local_depot1[96];\n\tret;\n}\n"
                            ".visible .entry __closesthit__a()\n{\n\t.local .align 4 .b8 \t__local_depot2[400];\n}\n"
                            ".visible .entry __miss__m()\n{\n\tret;\n}\n";
    const std::vector<Probe> probe = {Probe{{-0.5f, -0.7f, 2}, 0, 2, 0, 0xFF}};
    struct Case {
        const char* name;
        unsigned int continuation; // 0: the utilities' value from the programs' frames
        unsigned int graph_depth;
        int payload_values;
        const char* fault; // null: the launch runs
    };
    const std::vector<Case> cases = {
        {"stack from the frames", 0, 2, 2, nullptr},
        {"the fixed stack of old", 2048, 2, 2, "continuation stack of 2048 bytes, but the pipeline's programs need 3496"},
        {"graph depth 1 under an instance structure", 0, 1, 2, "traversable graph of depth 2 beyond the pipeline's "
                                                               "maxTraversableGraphDepth 1"},
        {"fewer payload values than the trace passes", 0, 2, 1, "2 payload values, but the pipeline was compiled for 1"},
    };
    // 2048 bytes is below the 3496 needed; depth 1 cannot hold an IAS over a GAS, a graph of depth
    // 2; a pipeline compiled for one payload value gets a trace passing two.
    for (const Case& c : cases) {
        make_pipeline("__raygen__probe", 1, ptx, c.payload_values);
        OptixStackSizes sizes{};
        for (OptixProgramGroup g : {rg, ms, ha, hb})
            ASSERT_EQ(optixUtilAccumulateStackSizes(g, &sizes, pipeline), OPTIX_SUCCESS);
        EXPECT_EQ(sizes.cssRG, 3096u) << c.name; // its own depot and the deepest function it calls
        EXPECT_EQ(sizes.cssCH, 400u) << c.name;
        EXPECT_EQ(sizes.cssMS, 0u) << c.name;
        unsigned int dc_traversal = 0, dc_state = 0, continuation = 0;
        ASSERT_EQ(optixUtilComputeStackSizes(&sizes, 1, 0, 0, &dc_traversal, &dc_state, &continuation), OPTIX_SUCCESS);
        // Worked: with trace depth 1 and no callables, the continuation stack is cssRG +
        // max(cssCH, cssMS) = 3096 + 400 = 3496.
        EXPECT_EQ(continuation, 3496u) << c.name;
        // The case's fixed size when it gives one, else the computed one, with the case's graph
        // depth.
        ASSERT_EQ(optixPipelineSetStackSize(pipeline, dc_traversal, dc_state,
                                            c.continuation != 0 ? c.continuation : continuation, c.graph_depth),
                  OPTIX_SUCCESS);
        DeviceBuffer d_probes(probe);
        DeviceBuffer d_out(std::vector<unsigned int>(4, 0));
        DeviceBuffer d_hits(std::vector<unsigned long long>{0});
        DeviceBuffer d_params(std::vector<Params>{Params{scene->ias, static_cast<const Probe*>(d_probes.p),
                                                         static_cast<unsigned int*>(d_out.p),
                                                         static_cast<unsigned long long*>(d_hits.p)}});
        const OptixResult result = optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt, 1, 1, 1);
        if (c.fault == nullptr) {
            EXPECT_EQ(result, OPTIX_SUCCESS) << c.name;
            EXPECT_EQ(read_device<unsigned int>(d_out.p, 1)[0], 10u) << c.name; // the hit group's tag
            EXPECT_TRUE(faults().empty()) << c.name;
        } else {
            ASSERT_EQ(faults().size(), 1u) << c.name;
            EXPECT_NE(faults()[0].find(c.fault), std::string::npos) << c.name << ": " << faults()[0];
            // The stack refusal stops the launch before the raygen runs, so the word stays 0; the
            // graph-depth and payload refusals come at the trace, after which the raygen writes
            // back its untouched 7.
            EXPECT_EQ(read_device<unsigned int>(d_out.p, 1)[0], c.continuation != 0 ? 0u : 7u) << c.name;
        }
        clear_faults();
        // Each case makes and destroys its own pipeline, since the payload count is fixed when the
        // module is compiled.
        destroy_pipeline();
    }
}

// What a driver refuses when modules are compiled or linked: payload and attribute counts it
// cannot carry, and modules compiled with other pipeline options than the pipeline's. Fewer
// than 2 attribute values it raises to 2 (optix_types.h), which it accepts.
TEST_F(Programs, CompileAndLinkRefuseOptionsADriverRefuses) {
    OptixModuleCompileOptions mo{};
    const char ptx[] = "// ptx";
    char log[256] = {};
    struct Case {
        const char* name;
        int payload, attributes;
        const char* log; // null: the module compiles
    };
    // 33 payload values is one above the allowed 32 and 9 attribute values one above 8; 0
    // attribute values is raised and compiles.
    for (const Case& c : std::vector<Case>{{"33 payload values", 33, 2, "numPayloadValues 33 outside [0, 32]"},
                                           {"9 attribute values", 2, 9, "numAttributeValues 9 above 8"},
                                           {"no attribute values: raised to 2", 2, 0, nullptr}}) {
        OptixPipelineCompileOptions po{};
        po.numPayloadValues = c.payload;
        po.numAttributeValues = c.attributes;
        std::size_t log_size = sizeof log;
        OptixModule m = nullptr;
        const OptixResult result = optixModuleCreate(scene->ctx, &mo, &po, ptx, 6, log, &log_size, &m);
        if (c.log == nullptr) {
            EXPECT_EQ(result, OPTIX_SUCCESS) << c.name << ": " << log;
            EXPECT_EQ(optixModuleDestroy(m), OPTIX_SUCCESS);
            continue;
        }
        EXPECT_EQ(result, OPTIX_ERROR_INVALID_VALUE) << c.name;
        // The reason for the refusal is written into the log buffer.
        EXPECT_NE(std::string(log).find(c.log), std::string::npos) << c.name << ": " << log;
    }
    make_pipeline("__raygen__probe", 1); // compiled with 2 attribute values
    OptixPipelineCompileOptions other{};
    other.numPayloadValues = 2;
    other.numAttributeValues = 1; // raised to 2: the same options
    other.pipelineLaunchParamsVariableName = "params";
    OptixPipelineLinkOptions link{};
    link.maxTraceDepth = 1;
    // Links only make_pipeline's raygen and miss groups, compiled with 2 payload and 2 attribute
    // values.
    OptixProgramGroup all[] = {rg, ms};
    OptixPipeline linked = nullptr;
    std::size_t log_size = sizeof log;
    EXPECT_EQ(optixPipelineCreate(scene->ctx, &other, &link, all, 2, log, &log_size, &linked), OPTIX_SUCCESS) << log;
    EXPECT_EQ(optixPipelineDestroy(linked), OPTIX_SUCCESS);
    // Three payload values differ from the module's two, so linking is refused and the log names
    // the mismatch.
    other.numPayloadValues = 3;
    OptixPipeline mixed = nullptr;
    log_size = sizeof log;
    EXPECT_EQ(optixPipelineCreate(scene->ctx, &other, &link, all, 2, log, &log_size, &mixed),
              OPTIX_ERROR_PIPELINE_LINK_ERROR);
    EXPECT_NE(std::string(log).find("compiled with other pipeline compile options"), std::string::npos) << log;
}

TEST_F(Programs, IntrinsicsAskedOutOfPlaceAreFaultsNotCrashes) {
    // Each misuse returns a default value and records a fault rather than ending the program; the
    // throw then ends the launch.
    register_program("__raygen__misuse", [] {
        using namespace dorv::emu;
        EXPECT_EQ(optixGetPrimitiveIndex(), 0u); // no hit in a ray-generation program
        EXPECT_EQ(optixGetWorldRayDirection().z, 1.0f);
        optixSetPayload_0(5); // no trace call
        throw std::runtime_error("program failure");
    });
    make_pipeline("__raygen__misuse", 1);
    DeviceBuffer d_params(std::vector<Params>{Params{}});
    EXPECT_EQ(optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt, 1, 1, 1), OPTIX_ERROR_LAUNCH_FAILURE);
    // The faults keep the order of the misuse, the throw last; each is checked only by how it
    // starts, via rfind at position 0.
    const std::vector<std::string> expected_starts = {"optixGetPrimitiveIndex outside a closest-hit program",
                                                      "optixGetWorldRayDirection outside", "payload 0 beyond",
                                                      "optixLaunch: program __raygen__misuse threw: program failure"};
    const auto seen = faults();
    ASSERT_EQ(seen.size(), expected_starts.size());
    for (std::size_t k = 0; k < seen.size(); ++k)
        EXPECT_EQ(seen[k].rfind(expected_starts[k], 0), 0u) << seen[k];
    clear_faults();
    EXPECT_THROW(dorv::emu::launch_params<Params>(), std::logic_error); // outside any launch
}

// A device runs a launch's indices at once and in no set order; so does the emulator, unless
// told to use one thread.
TEST_F(Programs, IndicesRunOnceEachOnSeveralThreadsInAnOrderThatChanges) {
    // 64 * 16 * 4 = 4096 launch indices.
    constexpr unsigned int kWidth = 64, kHeight = 16, kDepth = 4, kCount = kWidth * kHeight * kDepth;
    // runs counts how often each index ran; position records the order in which each started, from
    // the shared counter.
    std::vector<unsigned int> runs(kCount), position(kCount);
    std::atomic<unsigned int> next{0};
    std::mutex threads_lock;
    std::set<std::thread::id> threads;
    bool wait_for_another = true;
    register_program("__raygen__order", [&] {
        using namespace dorv::emu;
        const uint3 i = optixGetLaunchIndex();
        const uint3 n = optixGetLaunchDimensions();
        // Linear index with x fastest: index (1, 2, 3) in 64 by 16 is (3 * 16 + 2) * 64 + 1 =
        // 3201.
        const unsigned int k = (i.z * n.y + i.y) * n.x + i.x;
        // The emulated atomicAdd works on host memory, which several indices may touch at once.
        atomicAdd(&runs[k], 1u);
        position[k] = next.fetch_add(1);
        const auto seen = [&] {
            std::lock_guard guard(threads_lock);
            threads.insert(std::this_thread::get_id());
            return threads.size();
        };
        // Index 0 waits for a second thread, so a busy machine cannot leave the launch to one.
        const auto start = std::chrono::steady_clock::now();
        // Only index 0 waits, for at most 20 seconds, and not in the one-thread run, where a
        // second thread never appears.
        while (k == 0 && wait_for_another && seen() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Every index records the thread it ran on.
        seen();
    });
    make_pipeline("__raygen__order", 1);
    DeviceBuffer d_params(std::vector<Params>{Params{}});
    // Resets the counters and thread set, launches, and requires every index to have run exactly
    // once.
    const auto launch_all = [&] {
        std::fill(runs.begin(), runs.end(), 0u);
        next = 0;
        threads.clear();
        EXPECT_EQ(optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt, kWidth, kHeight, kDepth),
                  OPTIX_SUCCESS);
        EXPECT_EQ(runs, std::vector<unsigned int>(kCount, 1u));
        return position;
    };
    std::vector<unsigned int> in_order(kCount);
    std::iota(in_order.begin(), in_order.end(), 0u);

    // Up to four worker threads; the check below allows 2 to 4.
    set_launch_threads(4);
    EXPECT_EQ(launch_threads(), 4u);
    const std::vector<unsigned int> first = launch_all();
    EXPECT_GE(threads.size(), 2u);
    EXPECT_LE(threads.size(), 4u);
    // With several threads the order is expected to differ from 0, 1, 2, ..., and a second
    // launch's order from the first's.
    EXPECT_NE(first, in_order);
    EXPECT_NE(launch_all(), first);

    // One thread: in order, x fastest, on the calling thread.
    set_launch_threads(1);
    // One thread never meets a second, so index 0 must not wait.
    wait_for_another = false;
    EXPECT_EQ(launch_all(), in_order);
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

    // The first index that throws ends the launch; the others stop taking work.
    set_launch_threads(4);
    // Replaces the program under the same name; the pipeline made earlier runs the new body.
    register_program("__raygen__order", [] {
        if (dorv::emu::optixGetLaunchIndex().x == 7)
            throw std::runtime_error("index 7");
    });
    // 64 * 16 indices, so index 7 throws on each of the 16 rows.
    EXPECT_EQ(optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt, kWidth, kHeight, 1),
              OPTIX_ERROR_LAUNCH_FAILURE);
    ASSERT_FALSE(faults().empty());
    // The first fault names the program and the exception's text.
    EXPECT_EQ(faults()[0], "optixLaunch: program __raygen__order threw: index 7");
    clear_faults();
}

// The host's device atomics under contention: integer results exact, and float sums exact where
// every order gives the same sum.
TEST_F(Programs, DeviceAtomicsHoldUnderContention) {
    constexpr unsigned int kCount = 1u << 14;
    struct Cells {
        int count = 0;
        // Each field starts where its check expects: down at kCount, min at the largest unsigned
        // value.
        unsigned int down = kCount, wrap = 0, exchanged = 0, max = 0, min = ~0u, cas = 0;
        unsigned long long sum = 0, exchanged_sum = 0;
        float ones = 0.0f;
        double halves = 0.0;
    } cells;
    register_program("__raygen__atomics", [&cells] {
        using namespace dorv::emu;
        const unsigned int k = optixGetLaunchIndex().x;
        atomicAdd(&cells.count, 1);
        atomicSub(&cells.down, 1u);
        // atomicInc returns to 0 once the old value reaches 9, cycling 0..9, so after 16384 calls
        // wrap is 16384 % 10 = 4.
        atomicInc(&cells.wrap, 9u);
        // Each exchange returns the value before it, starting from 0, so every stored index but
        // the last appears once in the sum and the last stays in the cell.
        atomicAdd(&cells.exchanged_sum, static_cast<unsigned long long>(atomicExch(&cells.exchanged, k)));
        atomicMax(&cells.max, k);
        atomicMin(&cells.min, k);
        // Retries with the observed value as the next guess until one increment lands, so cas ends
        // at kCount.
        for (unsigned int guess = 0, old = 0; (old = atomicCAS(&cells.cas, guess, guess + 1)) != guess;)
            guess = old;
        atomicAdd(&cells.sum, static_cast<unsigned long long>(k));
        atomicAdd(&cells.ones, 1.0f);
        atomicAdd(&cells.halves, 0.5);
    });
    make_pipeline("__raygen__atomics", 1);
    DeviceBuffer d_params(std::vector<Params>{Params{}});
    set_launch_threads(4);
    ASSERT_EQ(optixLaunch(pipeline, nullptr, d_params.ptr(), sizeof(Params), &sbt, kCount, 1, 1), OPTIX_SUCCESS);
    // 16384 * 16383 / 2 = 134209536, the sum of all indices.
    const unsigned long long all = 1ull * kCount * (kCount - 1) / 2;
    EXPECT_EQ(cells.count, int(kCount));
    EXPECT_EQ(cells.down, 0u);
    EXPECT_EQ(cells.wrap, kCount % 10);
    EXPECT_EQ(cells.exchanged_sum + cells.exchanged, all); // every index's value came out once, 0 first
    EXPECT_EQ(cells.max, kCount - 1);
    EXPECT_EQ(cells.min, 0u);
    EXPECT_EQ(cells.cas, kCount);
    EXPECT_EQ(cells.sum, all);
    // Every partial sum of ones is an integer below 2^24, exact in float in any order; 16384
    // halves sum to 8192, exact in double.
    EXPECT_EQ(cells.ones, float(kCount));
    EXPECT_EQ(cells.halves, 0.5 * kCount);
}

TEST_F(Emulator, BuildMisuseIsRefusedAndRecorded) {
    const Mesh m = square();
    DeviceBuffer v(m.vertices);
    std::vector<int3> bad = m.triangles;
    bad[1].z = 4; // one past the last vertex
    DeviceBuffer i(bad);
    const CUdeviceptr vp = v.ptr();
    OptixBuildInput in{};
    in.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    in.triangleArray.vertexBuffers = &vp;
    in.triangleArray.numVertices = 4;
    in.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    in.triangleArray.indexBuffer = i.ptr();
    in.triangleArray.numIndexTriplets = 2;
    in.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    in.triangleArray.flags = &Scene::kFlags;
    in.triangleArray.numSbtRecords = 1;
    // Build flags, build operation, and zeroed motion options.
    OptixAccelBuildOptions options{OPTIX_BUILD_FLAG_PREFER_FAST_TRACE, OPTIX_BUILD_OPERATION_BUILD, {}};
    OptixAccelBufferSizes sizes{};
    ASSERT_EQ(optixAccelComputeMemoryUsage(scene->ctx, &options, &in, 1, &sizes), OPTIX_SUCCESS);
    EXPECT_EQ(sizes.tempUpdateSizeInBytes, 0u); // no update scratch without ALLOW_UPDATE
    DeviceBuffer temp(sizes.tempSizeInBytes), out(sizes.outputSizeInBytes);
    OptixTraversableHandle h = 0;
    // The causes: index 4 with only 4 vertices, an output one byte short of the computed size, and
    // an update on gas[0], built with PREFER_FAST_TRACE only.
    struct Case {
        const char* name;
        std::function<OptixResult()> call;
        const char* fault;
    };
    const std::vector<Case> cases = {
        {"index past the vertices",
         [&] { return optixAccelBuild(scene->ctx, nullptr, &options, &in, 1, temp.ptr(), temp.bytes, out.ptr(), out.bytes, &h, nullptr, 0); },
         "references vertex 4 of 4"},
        {"output smaller than asked for",
         [&] { return optixAccelBuild(scene->ctx, nullptr, &options, &in, 1, temp.ptr(), temp.bytes, out.ptr(), out.bytes - 1, &h, nullptr, 0); },
         "smaller than optixAccelComputeMemoryUsage"},
        {"update of a structure built without ALLOW_UPDATE",
         [&] {
             OptixAccelBuildOptions update = options;
             update.operation = OPTIX_BUILD_OPERATION_UPDATE;
             return optixAccelBuild(scene->ctx, nullptr, &update, &in, 1, temp.ptr(), temp.bytes,
                                    static_cast<CUdeviceptr>(scene->gas[0]), sizes.outputSizeInBytes, &h, nullptr, 0);
         },
         "built with ALLOW_UPDATE"},
    };
    for (const Case& c : cases) {
        clear_faults();
        // Each must fail and record exactly one fault naming the cause.
        EXPECT_NE(c.call(), OPTIX_SUCCESS) << c.name;
        ASSERT_EQ(faults().size(), 1u) << c.name;
        EXPECT_NE(faults()[0].find(c.fault), std::string::npos) << c.name << ": " << faults()[0];
    }
    clear_faults();
    EXPECT_TRUE(builds().size() == 3u); // only the scene's two GAS and its IAS
}

TEST_F(Emulator, RefitMovesInstancesAndAFreedStructureIsRetired) {
    Ray ray;
    ray.origin = {3.5f, 0.5f, 2.0f};
    ray.direction = {0, 0, -1};
    // The ray at (3.5, 0.5) hits instance 2, the mirrored square at z = 1.
    ASSERT_TRUE(intersect(scene->ias, ray).hit);
    EXPECT_EQ(intersect(scene->ias, ray).instance_index, 2u);

    // Move instance 2 away through its device record, then update the IAS in place.
    const BuildRecord ias_build = builds().back();
    const CUdeviceptr records = ias_build.inputs[0].instanceArray.instances;
    float moved[12] = {1, 0, 0, 30, 0, 1, 0, 0, 0, 0, -1, 1};
    // Each OptixInstance is 80 bytes with its 12-float transform first, so instance 2's transform
    // is the 48 bytes from byte 160; the new one shifts x by 30 instead of 3.
    ASSERT_EQ(cudaMemcpy(reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(records)) + 2 * 80, moved,
                         48, cudaMemcpyHostToDevice),
              cudaSuccess);
    EXPECT_TRUE(intersect(scene->ias, ray).hit); // not before the update
    OptixAccelBuildOptions update = ias_build.options;
    update.operation = OPTIX_BUILD_OPERATION_UPDATE;
    OptixAccelBufferSizes sizes{};
    // The recorded options include ALLOW_UPDATE, so an update needs scratch.
    ASSERT_EQ(optixAccelComputeMemoryUsage(scene->ctx, &update, ias_build.inputs.data(), 1, &sizes), OPTIX_SUCCESS);
    ASSERT_GT(sizes.tempUpdateSizeInBytes, 0u);
    DeviceBuffer scratch(sizes.tempUpdateSizeInBytes);
    OptixTraversableHandle h = 0;
    // Updates into the same output block from the same inputs, re-reading the rewritten instance
    // record.
    ASSERT_EQ(optixAccelBuild(scene->ctx, nullptr, &update, ias_build.inputs.data(), 1, scratch.ptr(), scratch.bytes,
                              ias_build.output, ias_build.output_bytes, &h, nullptr, 0),
              OPTIX_SUCCESS);
    // An in-place update keeps the handle.
    EXPECT_EQ(h, scene->ias);
    EXPECT_FALSE(intersect(scene->ias, ray).hit);
    // At x = 30.5 the ray meets the square at its new place, x in [30, 31].
    ray.origin.x = 30.5f;
    EXPECT_EQ(intersect(scene->ias, ray).instance_index, 2u);

    // Freeing the output buffer retires the handle: tracing it is a fault and a miss.
    const OptixTraversableHandle ias = scene->ias;
    // Resetting the scene frees every block it owns, the IAS output included; TearDown then finds
    // no scene to reset.
    scene.reset();
    EXPECT_FALSE(intersect(ias, ray).hit);
    ASSERT_EQ(faults().size(), 1u);
    EXPECT_NE(faults()[0].find("names no live acceleration structure"), std::string::npos);
    clear_faults();
}

} // namespace
