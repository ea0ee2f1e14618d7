#pragma once
// Turns a Python `progress` argument into the ProgressCallback that simulations call after
// each unit of work with (done, total, elapsed milliseconds).
#include <pybind11/pybind11.h>

#include "common/backend_types.h"

namespace dorv::module {

// Points at the binding's own argument, which outlives the native call. Takes the
// interpreter lock, so it is also correct on a thread that does not hold it.
struct LockingProgressInvoker {
    const pybind11::object* callable;
    void operator()(long done, long total, float elapsed_ms) const {
        pybind11::gil_scoped_acquire lock;
        (*callable)(done, total, elapsed_ms);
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
