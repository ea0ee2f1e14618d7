#pragma once
// The one include of every device-program source. Under nvcc it gives NVIDIA's optix_device.h
// (through optix/optix_api.h) and the program macros below; compiled as host C++ (tests only)
// the same sources run on the stand-in's emulator, whose host versions of those device
// functions answer under the same names.
//
//   DORV_LAUNCH_PARAMS(dorv::LaunchParams)   once per module: its "params" and launch_params()
//   DORV_PROGRAM(__raygen__x) { ... }        an entry function of the module
//   DORV_DEVICE float helper(...)            a function only programs call
#include <cstdint>

#include "common/dorv_hd.h"
#include "common/vector_types.h"
#include "optix/optix_api.h"

#if defined(__CUDACC__)

#define DORV_DEVICE static __forceinline__ __device__
#define DORV_DEVICE_MEMBER __forceinline__ __device__

// The launch-parameter variable the pipeline names "params", one per module. Its storage is
// raw bytes of the record's size and alignment: the records carry default member
// initialisers, which a __constant__ variable may not run.
#define DORV_LAUNCH_PARAMS(Type)                                                                           \
    extern "C" {                                                                                           \
    __constant__ alignas(alignof(Type)) unsigned char params[sizeof(Type)];                               \
    }                                                                                                      \
    [[maybe_unused]] DORV_DEVICE const Type& launch_params() { return *reinterpret_cast<const Type*>(params); }

#define DORV_PROGRAM(entry) extern "C" __global__ void entry()

#else // host C++ on the emulator

#include "emulator_device.h"
#include "optix/device/host_programs.h"

#define DORV_DEVICE static inline
#define DORV_DEVICE_MEMBER

using namespace dorv::emu;

#ifndef DORV_PTX_MODULE
#error "DORV_PTX_MODULE must name the module this source belongs to"
#endif

#define DORV_LAUNCH_PARAMS(Type)                                                                           \
    [[maybe_unused]] DORV_DEVICE const Type& launch_params() { return ::dorv::emu::launch_params<Type>(); }

#define DORV_PROGRAM(entry)                                                                                \
    static void entry();                                                                                   \
    static const ::dorv::device_host::EntryRegistrar dorv_registrar_##entry{DORV_PTX_MODULE, #entry, &entry}; \
    static void entry()

#endif

namespace dorv::device {

// A 64-bit address carried in two 32-bit payload values.
DORV_HD inline void split_pointer(const void* pointer, unsigned int& low, unsigned int& high) {
    const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
    low = static_cast<unsigned int>(bits);
    high = static_cast<unsigned int>(bits >> 32);
}
template <typename T>
DORV_HD inline T* join_pointer(unsigned int low, unsigned int high) {
    const std::uint64_t bits = (static_cast<std::uint64_t>(high) << 32) | low;
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(bits));
}

// The record of the current hit group (or miss) program, after its header.
template <typename T>
DORV_DEVICE const T& sbt_data() {
    return *reinterpret_cast<const T*>(static_cast<std::uintptr_t>(optixGetSbtDataPointer()));
}

} // namespace dorv::device
