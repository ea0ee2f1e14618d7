#include "module/defaults.h"

#include <pybind11/gil_safe_call_once.h>

namespace py = pybind11;

namespace dorv::module {
namespace {

struct EmptyArrays {
    py::array_t<float> float32{py::ssize_t{0}};
    py::array_t<int> int32{py::ssize_t{0}};
};

// Stored once per process and never destroyed: the arrays must not be released after the
// interpreter has been finalised.
const EmptyArrays& empty_arrays() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<EmptyArrays> storage;
    return storage.call_once_and_store_result([] { return EmptyArrays{}; }).get_stored();
}

} // namespace

void BoundaryDefaults::create() { (void)empty_arrays(); }

const py::array_t<float>& BoundaryDefaults::empty_float_array() { return empty_arrays().float32; }

const py::array_t<int>& BoundaryDefaults::empty_int_array() { return empty_arrays().int32; }

} // namespace dorv::module
