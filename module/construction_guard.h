#pragma once
// Objects that are only half made. `Cls.__new__(Cls)` gives an instance whose C++ object was
// never constructed, and pybind11 quietly ignores a second `__init__` on a live one. Every
// bound class therefore goes through refuse_incomplete_objects once, after its last .def:
//
//     auto cls = py::class_<VulkanSceneManager>(m, "VulkanSceneManager").def(...)...;
//     refuse_incomplete_objects(cls);
//
// Each method then raises TypeError on an object whose __init__ never completed (it would
// otherwise read unconstructed memory), and __init__ raises TypeError on an object that is
// already initialised. A failed __init__ leaves the object unmade, so it may be retried.
// Module functions that take bound objects (simulations taking a scene) are covered once for
// the whole module by refuse_incomplete_arguments, at the end of the module's registration:
// a call with such an argument raises TypeError as well. Docstrings and signatures are kept;
// a call costs one extra dispatch.
#include <pybind11/pybind11.h>

namespace dorv::module {

// True when every C++ part of `self` has been constructed by its __init__.
bool is_fully_constructed(pybind11::handle self);

void refuse_incomplete_objects(const pybind11::object& cls);

// Wraps every function of the module; methods check their arguments through
// refuse_incomplete_objects.
void refuse_incomplete_arguments(pybind11::module_& m);

} // namespace dorv::module
