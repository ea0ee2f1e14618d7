#pragma once
// Turns a Python `progress` argument into the ProgressCallback that simulations call after
// each unit of work with (done, total, elapsed milliseconds).
#include <pybind11/pybind11.h>

#include "common/backend_types.h"
#include "module/interpreter_lock.h"

namespace dorv::module {

// Points at the binding's own argument, which outlives the native call. Takes the
// interpreter lock, so it is also correct on a thread that does not hold it, even one that
// the interpreter's exit ends meanwhile.
struct LockingProgressInvoker {
    const pybind11::object* callable;
    void operator()(long done, long total, float elapsed_ms) const {
        const InterpreterLock lock;
        PyObject* result = parked_at_exit([&] {
            return PyObject_CallFunction(callable->ptr(), "llf", done, total, double(elapsed_ms));
        });
        if (result == nullptr)
            throw pybind11::error_already_set();
        Py_DECREF(result);
    }
};

// None gives an empty callback. Callability is not tested here: a non-callable object
// raises TypeError at the first progress call.
inline ProgressCallback wrap_progress(const pybind11::object& progress) {
    if (progress.is_none())
        return {};
    return LockingProgressInvoker{&progress};
}
// The callback keeps a pointer to its argument: a temporary would leave it dangling.
ProgressCallback wrap_progress(pybind11::object&&) = delete;

} // namespace dorv::module
