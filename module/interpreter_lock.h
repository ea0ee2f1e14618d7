#pragma once
// Runs native work with the interpreter lock released, for calls that other Python threads
// may overlap (batch queries). Unlike pybind11::gil_scoped_release, the lock is taken back
// outside any destructor: a forced unwind that met the noexcept destructor would abort the
// whole process at exit (see reacquire_interpreter).
#include <Python.h>

#include <chrono>
#include <cxxabi.h>
#include <thread>
#include <utility>

namespace dorv::module {

// Holds the thread still until the process exits. Only for a thread that must not touch the
// interpreter again: it owns no lock and frees nothing, so shutdown proceeds around it.
[[noreturn]] inline void park_thread_for_exit() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Takes the interpreter lock back for `state`. CPython ends a thread that comes back while
// another thread finalises the interpreter, by a forced unwind out of PyEval_RestoreThread
// (having dropped the lock again). Such a thread is parked instead: unwinding it would run
// destructors that release Python objects without the lock.
inline void reacquire_interpreter(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Leaving this handler without rethrowing would abort the process.
        park_thread_for_exit();
    }
}

// Runs work() (which must not touch Python objects) with the lock released; an exception
// from it reaches the caller with the lock held again.
template <class Work>
void without_interpreter_lock(Work&& work) {
    PyThreadState* state = PyEval_SaveThread();
    try {
        std::forward<Work>(work)();
    } catch (...) {
        reacquire_interpreter(state);
        throw;
    }
    reacquire_interpreter(state);
}

} // namespace dorv::module
