#pragma once
// Runs native work with the interpreter lock released and Ctrl-C honoured: the work calls
// dorv::check_interruption() between its units, which takes the lock back only to run
// Python's signal handlers; a KeyboardInterrupt (or any exception a handler raises) ends the
// work there and reaches the caller.
#include <functional>

#include <pybind11/pybind11.h>

#include "common/interruption.h"
#include "module/interpreter_lock.h"

namespace dorv::module {

inline void raise_pending_signals() {
    pybind11::gil_scoped_acquire lock;
    if (PyErr_CheckSignals() != 0)
        throw pybind11::error_already_set();
}

inline const std::function<void()>& signal_check() {
    static const std::function<void()> check = raise_pending_signals;
    return check;
}

// Python runs signal handlers on the main thread only: elsewhere there is nothing to check, and
// a thread that took the lock back to check could meet the interpreter shutting down. Asked of
// the runtime without running Python code: code run here could hand the lock to a finalising
// interpreter, which ends this thread by an unwind that releases the binding's objects without
// the lock.
inline bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

// work() must not touch Python objects, except through callbacks that take the lock.
template <class Work>
void run_interruptible(Work&& work) {
    if (!on_main_thread()) {
        without_interpreter_lock(std::forward<Work>(work));
        return;
    }
    const InterruptionScope interruption(signal_check());
    without_interpreter_lock(std::forward<Work>(work));
}

// A method of no arguments that waits for a device (a build), run as above: a run on another
// thread needs the lock for its progress callback meanwhile.
template <auto Method, class Object>
void device_call(Object& object) {
    run_interruptible([&] { (object.*Method)(); });
}

// Ctrl-C only, for work that keeps the lock because nothing keeps other threads off the objects
// it uses: its checks run Python's signal handlers on this thread.
template <class Work>
void run_checking_signals(Work&& work) {
    const InterruptionScope interruption(signal_check());
    std::forward<Work>(work)();
}

} // namespace dorv::module
