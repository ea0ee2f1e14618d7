// Sends the runs' console lines through Python's sys.stdout and sys.stderr.
#include <string>

#include <pybind11/pybind11.h>

#include "common/console.h"
#include "module/interpreter_lock.h"
#include "module/registration.h"

namespace py = pybind11;

namespace dorv::module {
namespace {

// The line written and flushed through `file`; false when it fails.
bool write_and_flush(PyObject* file, const std::string& text) {
    PyObject* line = PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    if (line == nullptr)
        return false;
    PyObject* written = PyObject_CallMethod(file, "write", "O", line);
    Py_DECREF(line);
    if (written == nullptr)
        return false;
    Py_DECREF(written);
    if (!PyObject_HasAttrString(file, "flush"))
        return true;
    PyObject* flushed = PyObject_CallMethod(file, "flush", nullptr);
    Py_XDECREF(flushed);
    return flushed != nullptr;
}

// The line written through sys.stdout or sys.stderr; false when the stream is missing (None
// under pythonw) or fails. Raw references only: Python code runs here, and a thread ended in it
// must leave nothing to release (see parked_at_exit). The stream is held for the whole line: its
// write may run code that replaces it, and sys's reference may have been the last.
bool write_to_stream(console::Stream stream, const std::string& text) {
    PyObject* file = PySys_GetObject(stream == console::Stream::Out ? "stdout" : "stderr");
    if (file == nullptr || file == Py_None)
        return false;
    Py_INCREF(file);
    const bool written = write_and_flush(file, text);
    Py_DECREF(file);
    return written;
}

// Called on whichever thread prints, with or without the interpreter lock. A stream that is
// missing or fails to write leaves the line to the C stream, and the failure goes no further:
// a line of output must not end a run.
void write_to_python(console::Stream stream, const std::string& line) {
    const InterpreterLock lock;
    // The run's own pending error, if any, is kept aside while the stream writes.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    const bool written = parked_at_exit([&] { return write_to_stream(stream, line + "\n"); });
    if (!written && PyErr_Occurred()) {
        // Ctrl-C met while the stream wrote: left pending for the run's next check, which
        // would otherwise never see it.
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
        if (interrupted)
            PyErr_SetInterrupt();
    }
    PyErr_Restore(type, value, trace);
    if (!written)
        console::write_c_stream(stream, line);
}

} // namespace

void route_console_to_python() { console::sink.store(&write_to_python, std::memory_order_release); }

} // namespace dorv::module
