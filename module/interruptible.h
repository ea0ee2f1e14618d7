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
// a thread that took the lock back to check could meet the interpreter shutting down. Asked at
// each call (a few lookups): a cached answer would need a static whose first initialisation
// runs Python code, which may hand the lock to a thread that then waits on that static.
inline bool on_main_thread() {
    const pybind11::object main_thread = pybind11::module_::import("threading").attr("main_thread")();
    return PyThread_get_thread_ident() == main_thread.attr("ident").cast<unsigned long>();
}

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

// Ctrl-C only, for work that keeps the lock because nothing keeps other threads off the objects
// it uses: its checks run Python's signal handlers on this thread.
template <class Work>
void run_checking_signals(Work&& work) {
    const InterruptionScope interruption(signal_check());
    std::forward<Work>(work)();
}

} // namespace dorv::module
