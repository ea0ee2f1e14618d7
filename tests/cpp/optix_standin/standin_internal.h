#pragma once
// Shared state of the stand-in's CUDA and OptiX halves. One recursive lock guards it. A launch
// holds it on the launching thread until its last index has run, so that nothing changes
// what the workers running its programs read without it (entry_lock); the faults, which
// workers add, have a lock of their own.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin.h"

namespace dorv::standin::detail {

struct Block {
    std::uintptr_t address = 0;
    std::size_t bytes = 0;       // as requested
    std::size_t capacity = 0;    // as allocated (rounded up)
    std::uint64_t serial = 0;
};

struct State {
    std::recursive_mutex lock;
    std::vector<DeviceDescription> devices{DeviceDescription{}};
    std::map<std::uintptr_t, Block> live;      // by address
    std::size_t live_bytes = 0;                // sum of the live blocks' sizes
    std::map<std::uintptr_t, Block> freed;     // quarantined blocks, by address
    std::size_t quarantined_bytes = 0;
    std::uint64_t next_serial = 1;
    std::map<std::uintptr_t, int> streams;     // live streams (value: device)
    std::uintptr_t next_stream = 0x5000;
    std::mutex fault_lock;
    std::vector<std::string> faults;           // guarded by fault_lock
    std::map<std::string, std::uint64_t, std::less<>> call_counts;
    std::vector<std::string> call_log;
    std::map<std::string, std::map<std::uint64_t, int>, std::less<>> injections; // call number -> code
    int last_error = 0;
    CopyObserver copy_observer;
};

State& state();
// Thread-safe: programs on a launch's workers record faults too.
void fault(std::string text);
// Whether the calling thread is running a launch's programs.
bool in_launch();
// The lock for an entry that programs may call: none on a launch's worker, whose launching
// thread holds it for the whole launch.
inline std::unique_lock<std::recursive_mutex> entry_lock() {
    return in_launch() ? std::unique_lock<std::recursive_mutex>() : std::unique_lock(state().lock);
}
// Counts and logs a call; returns true with `code` set when an injected failure is due.
bool injected(std::string_view function, int& code);
// The live block holding [p, p + bytes), or null.
const Block* live_block(std::uintptr_t p, std::size_t bytes);
bool in_freed_block(std::uintptr_t p);
// Whether p points into a freed (quarantined) block: a pointer kept past its block's free.
bool stale_pointer(std::uintptr_t p);
// OptiX half: forget every object and record; retire structures whose buffer [p, p+n) is freed.
void reset_optix();
void on_device_free(std::uintptr_t address, std::size_t bytes);

} // namespace dorv::standin::detail
