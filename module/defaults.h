#pragma once
// Default objects shared by every call that omits the parameter. Created once, while the
// module body registers the callables; never modified.
#include <pybind11/numpy.h>

namespace dorv::module {

class BoundaryDefaults {
public:
    static void create();
    static const pybind11::array_t<float>& empty_float_array();
    static const pybind11::array_t<int>& empty_int_array();
};

} // namespace dorv::module
