#pragma once
// The RuntimeWarning every run and setter gives for input that is valid but likely not meant.
// A warning filter set to "error" turns it into the exception it raises here, so that the call
// ends before it changes anything.
#include <string>

#include <pybind11/pybind11.h>

namespace dorv::module {

inline void warn_runtime(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0)
        throw pybind11::error_already_set();
}

} // namespace dorv::module
