// Sends the runs' console lines through Python's sys.stdout and sys.stderr.
#include <string>

#include <pybind11/pybind11.h>

#include "common/console.h"
#include "module/registration.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// Called on whichever thread prints, with or without the interpreter lock. A stream that is
// missing (None under pythonw) or fails to write leaves the line to the C stream, and the
// failure goes no further: a line of output must not end a run.
void write_to_python(console::Stream stream, const std::string& line) {
    py::gil_scoped_acquire lock;
    // The run's own pending error, if any, is kept aside while the stream writes.
    py::error_scope keep_pending_error;
    try {
        const py::object sys = py::module_::import("sys");
        const py::object file = sys.attr(stream == console::Stream::Out ? "stdout" : "stderr");
        if (!file.is_none()) {
            file.attr("write")(line + "\n");
            if (py::hasattr(file, "flush"))
                file.attr("flush")();
            return;
        }
    } catch (py::error_already_set& error) {
        // Ctrl-C met while the stream wrote: left pending for the run's next check, which
        // would otherwise never see it.
        if (error.matches(PyExc_KeyboardInterrupt))
            PyErr_SetInterrupt();
    }
    console::write_c_stream(stream, line);
}

} // namespace

void route_console_to_python() { console::sink.store(&write_to_python, std::memory_order_release); }

} // namespace dorv::module
