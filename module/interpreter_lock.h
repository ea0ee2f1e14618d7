#pragma once
// Runs native work with the interpreter lock released, for calls that other Python threads
// may overlap (batch queries). Unlike pybind11::gil_scoped_release, the lock is taken back
// outside any destructor: a forced unwind that met the noexcept destructor would abort the
// whole process at exit (see reacquire_interpreter).
#include <Python.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace dorv::module {

// Holds the thread still until the process exits. Only for a thread that must not touch the
// interpreter again: it owns no lock and frees nothing, so shutdown proceeds around it.
[[noreturn]] inline void park_thread_for_exit() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Whether the exception a catch (...) handler is handling is the forced unwind by which the
// runtime ends this thread. That unwind carries no C++ object: a handler that names its type
// binds a reference to null, and it has no exception_ptr either, which is how it is told apart.
// Its handler must park the thread or rethrow: leaving it otherwise aborts the process.
inline bool handling_forced_unwind() { return !std::current_exception(); }

// Takes the interpreter lock back for `state`. CPython ends a thread that comes back while
// another thread finalises the interpreter, by a forced unwind out of PyEval_RestoreThread
// (having dropped the lock again). Such a thread is parked instead: unwinding it would run
// destructors that release Python objects without the lock.
inline void reacquire_interpreter(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        if (handling_forced_unwind()) park_thread_for_exit();
        throw;
    }
}

// Python's exit runs the atexit hooks, then ends the threads left (daemon threads) where they
// next take the lock, and at last frees the state PyGILState_Ensure reads: a thread asking for
// the lock after that would crash. close_exit_gate, an atexit hook, parks the threads that ask
// after it (the exiting thread excepted) and lets those already asking through first.
namespace exit_gate {
inline std::atomic<bool> closed{false};
inline std::atomic<unsigned long> exiting_thread{0};
inline std::atomic<int> entering{0};
} // namespace exit_gate

inline void close_exit_gate() {
    exit_gate::exiting_thread = PyThread_get_thread_ident();
    exit_gate::closed = true;
    while (exit_gate::entering.load() != 0) {
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
}

// Whether this thread holds the lock already (a run that keeps it, called by a daemon thread
// that took it after the gate closed): parked, it would keep the exit from ever taking it. Reads
// only the runtime's own words, which stay readable while another thread finalises.
inline bool holds_interpreter_lock() {
    const PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

// The interpreter lock for native code on any thread, as pybind11::gil_scoped_acquire, except
// that a thread the interpreter's exit would end is parked instead (see reacquire_interpreter).
class InterpreterLock {
public:
    [[nodiscard]] InterpreterLock() {
        ++exit_gate::entering;
        if (exit_gate::closed && PyThread_get_thread_ident() != exit_gate::exiting_thread &&
            !holds_interpreter_lock()) {
            --exit_gate::entering;
            park_thread_for_exit();
        }
        try {
            state_ = PyGILState_Ensure();
        } catch (...) {
            if (handling_forced_unwind()) park_thread_for_exit();
            throw;
        }
        --exit_gate::entering;
    }
    InterpreterLock(const InterpreterLock&) = delete;
    InterpreterLock& operator=(const InterpreterLock&) = delete;
    ~InterpreterLock() { PyGILState_Release(state_); }

private:
    PyGILState_STATE state_;
};

// Runs Python code from native code, under an InterpreterLock. Python code may hand the lock
// to a finalising interpreter, which ends this thread there; it is parked instead. call() must
// hold Python objects by raw pointers only: an owner's destructor would not run, and one run
// by an unwind would release its object without the lock.
template <class Call>
auto parked_at_exit(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        if (handling_forced_unwind()) park_thread_for_exit();
        throw;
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
        // A second forced unwind, met while taking the lock back here, could not be caught.
        if (handling_forced_unwind()) park_thread_for_exit();
        reacquire_interpreter(state);
        throw;
    }
    reacquire_interpreter(state);
}

} // namespace dorv::module
