// CUDA runtime stand-in: device memory is the host heap, kept in a ledger that checks every
// copy, memset and free; any call can be made to fail by its number.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>
#include <sstream>

#include "standin_internal.h"

// Freed blocks are poisoned for AddressSanitizer in the sanitized build (no-ops elsewhere), so
// that a program reading one is reported where it reads.
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without the sanitizer header these expand to expressions that only evaluate and discard their
// arguments, so the calls below compile unchanged in every build.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace dorv::standin {
namespace detail {

namespace {
// Every block's capacity is rounded up to a multiple of this and requested from aligned_alloc at
// this alignment, which also meets aligned_alloc's rule that the size be a multiple of the
// alignment.
constexpr std::size_t kAlignment = 256;
// cudaMalloc writes this byte over a whole new block, so a program reading memory it never wrote
// sees this pattern rather than leftover heap contents.
constexpr unsigned char kUninitialisedByte = 0xA5;
// Freed blocks stay reserved up to this many bytes, so stale pointers are recognised.
constexpr std::size_t kQuarantineBytes = std::size_t{256} << 20;

// Per thread, like the runtime's current device; -1 means cudaSetDevice has not succeeded on this
// thread, which the entry points read as device 0.
thread_local int t_current_device = -1;

// Formats an address as lowercase hex with a 0x prefix for fault texts.
std::string hex(std::uintptr_t p) {
    std::ostringstream out;
    out << "0x" << std::hex << p;
    return out.str();
}

// The region is unpoisoned before free, so free's own writes to it are not reported by
// AddressSanitizer.
void release_block(const Block& b) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(b.address), b.capacity);
    std::free(reinterpret_cast<void*>(b.address));
}

// A freed block's memory is kept allocated, so the heap cannot hand its addresses out again and
// later uses of them are recognised as freed. The cap counts capacity, padding included, not
// requested bytes.
void quarantine(const Block& b) {
    State& s = state();
    s.freed[b.address] = b;
    s.quarantined_bytes += b.capacity;
    // Oldest first out once the quarantine is full.
    while (s.quarantined_bytes > kQuarantineBytes && !s.freed.empty()) {
        // freed is ordered by address, so the oldest block, the one with the lowest serial, is
        // found by a linear scan. The block just added has the highest serial and goes last; if it
        // alone exceeds the cap, it is evicted too and the quarantine ends empty.
        auto oldest = s.freed.begin();
        for (auto it = s.freed.begin(); it != s.freed.end(); ++it)
            if (it->second.serial < oldest->second.serial)
                oldest = it;
        s.quarantined_bytes -= oldest->second.capacity;
        release_block(oldest->second);
        s.freed.erase(oldest);
    }
}
} // namespace

// A function-local static, so the ledger is built on first use from whichever call comes first,
// and its initialisation is thread-safe.
State& state() {
    static State s;
    return s;
}

// Guarded by fault_lock rather than lock, so a fault can be recorded from inside an entry point,
// which already holds lock, as well as from code that holds neither.
void fault(std::string text) {
    std::lock_guard guard(state().fault_lock);
    state().faults.push_back(std::move(text));
}

// Counts and logs the call before looking for an injection, so a failed call still counts as the
// nth. Each scheduled failure is erased once it fires, so it fires exactly once; later calls
// proceed normally.
bool injected(std::string_view function, int& code) {
    State& s = state();
    std::lock_guard guard(s.lock);
    std::uint64_t n = ++s.call_counts[std::string(function)];
    s.call_log.emplace_back(function);
    auto f = s.injections.find(function);
    if (f == s.injections.end())
        return false;
    auto hit = f->second.find(n);
    if (hit == f->second.end())
        return false;
    code = hit->second;
    f->second.erase(hit);
    return true;
}

// Takes the live block with the greatest start not above p, then requires [p, p + bytes) to lie
// inside its requested bytes, not its padded capacity. The tests are written as subtractions so p
// + bytes never overflows. Example: a 100-byte block at A admits p = A + 60 with 40 bytes but not
// with 41, since 41 > 100 - 60; a zero-byte range at A + 100 passes.
const Block* live_block(std::uintptr_t p, std::size_t bytes) {
    const State& s = state();
    auto it = s.live.upper_bound(p);
    if (it == s.live.begin())
        return nullptr;
    --it;
    const Block& b = it->second;
    if (p < b.address || p - b.address > b.bytes || bytes > b.bytes - (p - b.address))
        return nullptr;
    return &b;
}

// The same lookup over quarantined blocks, but here the whole capacity counts, padding included.
bool in_freed_block(std::uintptr_t p) {
    const State& s = state();
    auto it = s.freed.upper_bound(p);
    if (it == s.freed.begin())
        return false;
    --it;
    return p >= it->second.address && p < it->second.address + it->second.capacity;
}

// Measured against requested bytes, at least one, so a pointer into a live block's padding lies in
// no live block.
bool in_any_live_block(std::uintptr_t p) {
    const State& s = state();
    auto it = s.live.upper_bound(p);
    if (it == s.live.begin())
        return false;
    --it;
    return p >= it->second.address && p < it->second.address + std::max<std::size_t>(it->second.bytes, 1);
}

// True when p falls in a quarantined block and in no live one.
bool stale_pointer(std::uintptr_t p) { return in_freed_block(p) && !in_any_live_block(p); }

// Whether p is device memory at all (live or freed).
bool is_device_pointer(std::uintptr_t p) { return in_any_live_block(p) || in_freed_block(p); }

// The ledger's check of one side of a copy; records a fault and returns false on misuse.
bool check_device_side(const char* call, const char* side, std::uintptr_t p, std::size_t bytes) {
    // A range that fits in one live block is accepted; otherwise the fault names the first
    // matching cause, checked in the order freed, overrun, unknown.
    if (live_block(p, bytes) != nullptr)
        return true;
    if (in_freed_block(p))
        fault(std::string(call) + ": " + side + " " + hex(p) + " is freed device memory");
    else if (in_any_live_block(p))
        fault(std::string(call) + ": " + side + " " + hex(p) + " + " + std::to_string(bytes) +
              " bytes runs past the end of its device block");
    else
        fault(std::string(call) + ": " + side + " " + hex(p) + " is not device memory");
    return false;
}

bool check_host_side(const char* call, const char* side, std::uintptr_t p, std::size_t bytes) {
    // Null is a fault only when bytes would be touched.
    if (p == 0 && bytes != 0) {
        fault(std::string(call) + ": " + side + " is null");
        return false;
    }
    // Only addresses the ledger knows as device memory, live or freed, are refused; any other
    // address passes as host memory.
    if (is_device_pointer(p)) {
        fault(std::string(call) + ": " + side + " " + hex(p) + " is device memory, copy kind says host");
        return false;
    }
    return true;
}

// Stream 0, the default stream, is always accepted; any other handle must be one create_stream
// issued and cudaStreamDestroy has not yet removed.
bool check_stream(const char* call, cudaStream_t stream) {
    auto key = reinterpret_cast<std::uintptr_t>(stream);
    if (key == 0 || state().streams.count(key) != 0)
        return true;
    fault(std::string(call) + ": unknown stream " + hex(key));
    return false;
}

// Failures become the last error, and success does not clear it, so an error stays until
// cudaGetLastError reads it.
cudaError_t finish(cudaError_t err) {
    if (err != cudaSuccess)
        state().last_error = err;
    return err;
}

// A zero-byte copy succeeds before any check, so null or freed pointers pass when count is zero.
cudaError_t copy(const char* call, void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    auto d = reinterpret_cast<std::uintptr_t>(dst);
    auto s = reinterpret_cast<std::uintptr_t>(src);
    if (count == 0)
        return cudaSuccess;
    bool ok = true;
    switch (kind) {
    case cudaMemcpyHostToHost:
        // The && stops at the first failing side, so each call records at most one fault,
        // destination checked first.
        ok = check_host_side(call, "destination", d, count) && check_host_side(call, "source", s, count);
        break;
    case cudaMemcpyHostToDevice:
        ok = check_device_side(call, "destination", d, count) && check_host_side(call, "source", s, count);
        break;
    case cudaMemcpyDeviceToHost:
        ok = check_host_side(call, "destination", d, count) && check_device_side(call, "source", s, count);
        break;
    case cudaMemcpyDeviceToDevice:
        ok = check_device_side(call, "destination", d, count) && check_device_side(call, "source", s, count);
        break;
    // Each side's check is chosen by whether the ledger knows the address as device memory; a
    // freed pointer therefore takes the device check and is reported as freed.
    case cudaMemcpyDefault:
        ok = (is_device_pointer(d) ? check_device_side(call, "destination", d, count)
                                   : check_host_side(call, "destination", d, count)) &&
             (is_device_pointer(s) ? check_device_side(call, "source", s, count)
                                   : check_host_side(call, "source", s, count));
        break;
    default:
        fault(std::string(call) + ": invalid copy kind " + std::to_string(static_cast<int>(kind)));
        return finish(cudaErrorInvalidMemcpyDirection);
    }
    if (!ok)
        return finish(cudaErrorInvalidValue);
    // The observer sees the source before the bytes move, and only for copies that passed every
    // check.
    if (state().copy_observer)
        state().copy_observer(src, count, kind);
    // memmove rather than memcpy, so overlapping ranges, such as two parts of one device block,
    // copy correctly.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

// Only a device destination is accepted; memset stores value converted to unsigned char, so only
// its low byte is used.
cudaError_t fill(const char* call, void* dst, int value, std::size_t count) {
    if (count == 0)
        return cudaSuccess;
    if (!check_device_side(call, "destination", reinterpret_cast<std::uintptr_t>(dst), count))
        return finish(cudaErrorInvalidValue);
    std::memset(dst, value, count);
    return cudaSuccess;
}

// Returns every live and quarantined block to the heap and empties the ledger; reset calls this
// with lock held. Only the calling thread's current device returns to -1, since that variable is
// thread_local. next_stream is left as it is, so stream handles keep counting up across resets.
void reset_cuda() {
    State& s = state();
    for (auto& [address, b] : s.live)
        release_block(b);
    for (auto& [address, b] : s.freed)
        release_block(b);
    s.live.clear();
    s.live_bytes = 0;
    s.freed.clear();
    s.quarantined_bytes = 0;
    // Serials restart at 1, so allocation order after a reset is numbered afresh.
    s.next_serial = 1;
    s.streams.clear();
    {
        std::lock_guard guard(s.fault_lock);
        s.faults.clear();
    }
    s.call_counts.clear();
    s.call_log.clear();
    s.injections.clear();
    s.last_error = 0;
    s.copy_observer = nullptr;
    // Leaves exactly one device with a default description.
    s.devices = {DeviceDescription{}};
    t_current_device = -1;
}

int thread_device() { return t_current_device; }

} // namespace detail

using namespace detail;

// lock is held across both resets, so no entry point runs while the ledger is torn down.
void reset() {
    std::lock_guard guard(state().lock);
    reset_optix();
    reset_cuda();
}

void set_devices(std::vector<DeviceDescription> devices) {
    std::lock_guard guard(state().lock);
    state().devices = std::move(devices);
}

// Reports the raw per-thread value, -1 before cudaSetDevice, unlike cudaGetDevice, which reports
// 0.
int current_device() { return thread_device(); }

void set_copy_observer(CopyObserver observer) {
    std::lock_guard guard(state().lock);
    state().copy_observer = std::move(observer);
}

std::size_t live_allocation_count() {
    std::lock_guard guard(state().lock);
    return state().live.size();
}

std::size_t live_bytes() {
    std::lock_guard guard(state().lock);
    return state().live_bytes;
}

// live is ordered by address, so the copy is re-sorted by serial to give allocation order.
std::vector<Allocation> live_allocations() {
    std::lock_guard guard(state().lock);
    std::vector<Allocation> out;
    for (auto& [address, b] : state().live)
        out.push_back({b.address, b.bytes, b.serial});
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.serial < b.serial; });
    return out;
}

std::size_t live_stream_count() {
    std::lock_guard guard(state().lock);
    return state().streams.size();
}

std::vector<std::string> faults() {
    std::lock_guard guard(state().fault_lock);
    return state().faults;
}

void record_fault(const std::string& text) { fault(text); }

void clear_faults() {
    std::lock_guard guard(state().fault_lock);
    state().faults.clear();
}

// True only when the whole range lies within one live block's requested bytes.
bool is_device_range(const void* p, std::size_t bytes) {
    const auto guard = entry_lock();
    return live_block(reinterpret_cast<std::uintptr_t>(p), bytes) != nullptr;
}

// nth counts from the calls made so far: after three cudaMalloc calls, fail_call("cudaMalloc", 2,
// code) makes the fifth call return code. Scheduling the same call again replaces the earlier
// code.
void fail_call(std::string_view function, std::uint64_t nth, int code) {
    std::lock_guard guard(state().lock);
    State& s = state();
    std::uint64_t done = 0;
    if (auto it = s.call_counts.find(function); it != s.call_counts.end())
        done = it->second;
    s.injections[std::string(function)][done + nth] = code;
}

std::uint64_t call_count(std::string_view function) {
    std::lock_guard guard(state().lock);
    auto it = state().call_counts.find(function);
    return it == state().call_counts.end() ? 0 : it->second;
}

std::vector<std::string> call_log() {
    std::lock_guard guard(state().lock);
    return state().call_log;
}

} // namespace dorv::standin

// ---- The CUDA runtime entry points -----------------------------------------------------------

using namespace dorv::standin;
using namespace dorv::standin::detail;

// Each entry point using this holds lock for its whole body and is counted, logged and possibly
// failed before its arguments are examined; an injected code passes through finish, so it also
// becomes the last error.
#define DORV_CUDA_ENTRY(name)                                                                      \
    std::lock_guard guard_(state().lock);                                                          \
    if (int code_ = 0; injected(#name, code_))                                                      \
        return finish(static_cast<cudaError_t>(code_));

extern "C" {

DORV_STANDIN_API cudaError_t cudaSetDevice(int device) {
    DORV_CUDA_ENTRY(cudaSetDevice)
    if (device < 0 || static_cast<std::size_t>(device) >= state().devices.size())
        return finish(cudaErrorInvalidDevice);
    t_current_device = device;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaGetDevice(int* device) {
    DORV_CUDA_ENTRY(cudaGetDevice)
    if (device == nullptr)
        return finish(cudaErrorInvalidValue);
    *device = t_current_device < 0 ? 0 : t_current_device;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaGetDeviceCount(int* count) {
    DORV_CUDA_ENTRY(cudaGetDeviceCount)
    if (count == nullptr)
        return finish(cudaErrorInvalidValue);
    *count = static_cast<int>(state().devices.size());
    // The count is written even when it is zero, and the call then reports cudaErrorNoDevice.
    return state().devices.empty() ? finish(cudaErrorNoDevice) : cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    DORV_CUDA_ENTRY(cudaGetDeviceProperties)
    if (prop == nullptr)
        return finish(cudaErrorInvalidValue);
    if (device < 0 || static_cast<std::size_t>(device) >= state().devices.size())
        return finish(cudaErrorInvalidDevice);
    const DeviceDescription& d = state().devices[static_cast<std::size_t>(device)];
    // Zeroing first leaves the name's last byte zero, so copying at most size - 1 bytes always
    // leaves it terminated; every field not set below stays zero.
    std::memset(prop, 0, sizeof(*prop));
    std::strncpy(prop->name, d.name.c_str(), sizeof(prop->name) - 1);
    prop->totalGlobalMem = d.total_global_mem;
    prop->major = d.major;
    prop->minor = d.minor;
    // These values are the same for every described device.
    prop->multiProcessorCount = 1;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaMemGetInfo(size_t* free, size_t* total) {
    DORV_CUDA_ENTRY(cudaMemGetInfo)
    if (free == nullptr || total == nullptr)
        return finish(cudaErrorInvalidValue);
    // Reports free_mem as described; live allocations do not lower it.
    int d = t_current_device < 0 ? 0 : t_current_device;
    if (static_cast<std::size_t>(d) >= state().devices.size())
        return finish(cudaErrorInvalidDevice);
    *free = state().devices[static_cast<std::size_t>(d)].free_mem;
    *total = state().devices[static_cast<std::size_t>(d)].total_global_mem;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaDriverGetVersion(int* version) {
    DORV_CUDA_ENTRY(cudaDriverGetVersion)
    if (version == nullptr)
        return finish(cudaErrorInvalidValue);
    *version = CUDART_VERSION;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaRuntimeGetVersion(int* version) {
    DORV_CUDA_ENTRY(cudaRuntimeGetVersion)
    if (version == nullptr)
        return finish(cudaErrorInvalidValue);
    *version = CUDART_VERSION;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaMalloc(void** ptr, size_t size) {
    DORV_CUDA_ENTRY(cudaMalloc)
    if (ptr == nullptr)
        return finish(cudaErrorInvalidValue);
    *ptr = nullptr;
    // A zero-byte request succeeds with a null pointer and adds no block.
    if (size == 0)
        return cudaSuccess;
    // Like a device, the stand-in has only its free memory to give.
    const int d = t_current_device < 0 ? 0 : t_current_device;
    const std::size_t free_mem =
        static_cast<std::size_t>(d) < state().devices.size() ? state().devices[static_cast<std::size_t>(d)].free_mem : 0;
    // The same test as live_bytes + size > free_mem, without overflow. Example: free_mem 1000,
    // live_bytes 700, size 400: 400 is within 1000 but 700 > 600, so the request fails. Only
    // requested bytes count, not padding.
    if (size > free_mem || state().live_bytes > free_mem - size)
        return finish(cudaErrorMemoryAllocation);
    // Rounds up to a multiple of the alignment: 300 bytes become 512, 256 stays 256.
    std::size_t capacity = (size + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, capacity);
    if (p == nullptr)
        return finish(cudaErrorMemoryAllocation);
    std::memset(p, kUninitialisedByte, capacity);
    auto address = reinterpret_cast<std::uintptr_t>(p);
    // Keyed by start address; bytes is what was asked for, capacity what was allocated.
    state().live[address] = Block{address, size, capacity, state().next_serial++};
    state().live_bytes += size;
    *ptr = p;
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaFree(void* ptr) {
    DORV_CUDA_ENTRY(cudaFree)
    if (ptr == nullptr)
        return cudaSuccess;
    auto address = reinterpret_cast<std::uintptr_t>(ptr);
    auto it = state().live.find(address);
    // Only an exact block start is accepted. A double free is recognised only while the block is
    // still quarantined; once evicted, its address reads as not a block start.
    if (it == state().live.end()) {
        if (state().freed.count(address) != 0)
            fault("cudaFree: double free of " + hex(address));
        else
            fault("cudaFree: " + hex(address) + " is not the start of a device block");
        return finish(cudaErrorInvalidValue);
    }
    Block b = it->second;
    state().live.erase(it);
    state().live_bytes -= b.bytes;
    on_device_free(b.address, b.bytes);
    // The whole capacity is overwritten before poisoning, since a write into poisoned memory would
    // itself be reported.
    std::memset(ptr, 0xDD, b.capacity);
    ASAN_POISON_MEMORY_REGION(ptr, b.capacity);
    quarantine(b);
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    DORV_CUDA_ENTRY(cudaMemcpy)
    return copy("cudaMemcpy", dst, src, count, kind);
}

DORV_STANDIN_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                                             cudaStream_t stream) {
    DORV_CUDA_ENTRY(cudaMemcpyAsync)
    if (!check_stream("cudaMemcpyAsync", stream))
        return finish(cudaErrorInvalidResourceHandle);
    return copy("cudaMemcpyAsync", dst, src, count, kind);
}

DORV_STANDIN_API cudaError_t cudaMemset(void* dst, int value, size_t count) {
    DORV_CUDA_ENTRY(cudaMemset)
    return fill("cudaMemset", dst, value, count);
}

DORV_STANDIN_API cudaError_t cudaMemsetAsync(void* dst, int value, size_t count, cudaStream_t stream) {
    DORV_CUDA_ENTRY(cudaMemsetAsync)
    if (!check_stream("cudaMemsetAsync", stream))
        return finish(cudaErrorInvalidResourceHandle);
    return fill("cudaMemsetAsync", dst, value, count);
}

namespace {
// Handles are counters stepped by 0x10, not real pointers; each maps to the creating thread's
// current device, -1 if none was set. The flags of cudaStreamCreateWithFlags are ignored.
cudaError_t create_stream(cudaStream_t* stream) {
    if (stream == nullptr)
        return finish(cudaErrorInvalidValue);
    std::uintptr_t key = state().next_stream;
    state().next_stream += 0x10;
    state().streams[key] = t_current_device;
    *stream = reinterpret_cast<cudaStream_t>(key);
    return cudaSuccess;
}
} // namespace

DORV_STANDIN_API cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    DORV_CUDA_ENTRY(cudaStreamCreate)
    return create_stream(stream);
}

DORV_STANDIN_API cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int) {
    DORV_CUDA_ENTRY(cudaStreamCreateWithFlags)
    return create_stream(stream);
}

DORV_STANDIN_API cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    DORV_CUDA_ENTRY(cudaStreamDestroy)
    auto key = reinterpret_cast<std::uintptr_t>(stream);
    // Erasing and testing in one step means a second destroy of the same handle is reported as
    // unknown.
    if (state().streams.erase(key) == 0) {
        fault("cudaStreamDestroy: unknown stream " + hex(key));
        return finish(cudaErrorInvalidResourceHandle);
    }
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    DORV_CUDA_ENTRY(cudaStreamSynchronize)
    if (!check_stream("cudaStreamSynchronize", stream))
        return finish(cudaErrorInvalidResourceHandle);
    // Copies and fills finish before their calls return, so there is nothing pending; only the
    // handle is checked.
    return cudaSuccess;
}

DORV_STANDIN_API cudaError_t cudaDeviceSynchronize(void) {
    DORV_CUDA_ENTRY(cudaDeviceSynchronize)
    return cudaSuccess;
}

// Not an entry point, so it is neither counted, logged nor injectable. Returns the stored error
// and resets it to success.
DORV_STANDIN_API cudaError_t cudaGetLastError(void) {
    std::lock_guard guard(state().lock);
    return static_cast<cudaError_t>(std::exchange(state().last_error, 0));
}

// Like cudaGetLastError, but the stored error stays.
DORV_STANDIN_API cudaError_t cudaPeekAtLastError(void) {
    std::lock_guard guard(state().lock);
    return static_cast<cudaError_t>(state().last_error);
}

// The runtime's own texts for the codes the backend can meet.
DORV_STANDIN_API const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorInvalidResourceHandle: return "invalid resource handle";
    case cudaErrorNotReady: return "device not ready";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorUnknown: return "unknown error";
    // Every code not listed here gets this one text.
    default: return "unrecognized error code";
    }
}

DORV_STANDIN_API const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
    case cudaErrorNotReady: return "cudaErrorNotReady";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorUnknown: return "cudaErrorUnknown";
    default: return "unrecognized error code";
    }
}

} // extern "C"
