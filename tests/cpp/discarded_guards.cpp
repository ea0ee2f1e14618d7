// A scope guard dropped as a temporary: built once per guard by the discarded-guard checks in
// tests/cpp/CMakeLists.txt, with DROPPED naming the guard, and each build must fail. Never part of
// a test binary. A guard of one argument is dropped with braces: `ChangeScope(guard);` would
// declare a variable named guard instead.
#include <atomic>
#include <functional>

#include "common/interruption.h"
#include "common/rpv_lobe_cache.h"
#include "common/scene_use_guard.h"
#include "module/interpreter_lock.h"
#include "optix/simulator.h"

#define DORV_GUARD_QueryScope 1
#define DORV_GUARD_ChangeScope 2
#define DORV_GUARD_InterruptionScope 3
#define DORV_GUARD_RunHold 4
#define DORV_GUARD_Claim 5
#define DORV_GUARD_InterpreterLock 6
#define DORV_GUARD_LobeHold 7
#define DORV_GUARD_SELECTED_(name) DORV_GUARD_##name
#define DORV_GUARD_SELECTED(name) DORV_GUARD_SELECTED_(name)

void drop_a_guard(dorv::SceneUseGuard& guard, dorv::Simulator& simulator, const dorv::SceneManager& scene,
                  std::atomic<const char*>& running, const std::function<void()>& check) {
#if DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_QueryScope
    dorv::SceneUseGuard::QueryScope{&guard};
#elif DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_ChangeScope
    dorv::SceneUseGuard::ChangeScope{guard};
#elif DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_InterruptionScope
    dorv::InterruptionScope{check};
#elif DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_RunHold
    dorv::Simulator::RunHold(simulator, scene, "simulate_lidar");
#elif DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_Claim
    dorv::Simulator::RunHold::Claim(running, "init");
#elif DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_InterpreterLock
    dorv::module::InterpreterLock();
#elif DORV_GUARD_SELECTED(DROPPED) == DORV_GUARD_LobeHold
    dorv::photons::LobeHold();
#else
#error "DROPPED names no guard"
#endif
    (void)guard, (void)simulator, (void)scene, (void)running, (void)check;
}
