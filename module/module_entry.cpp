// The extension's only Python entry point. Multi-phase initialisation: the create step
// hands back a module already initialised in this interpreter, the exec step runs the
// body once per interpreter and caches the finished module under its spec name.
#include <Python.h>

#include <pybind11/pybind11.h>

#include "module/registration.h"
#include "module/version_check.h"

namespace py = pybind11;

namespace {

constexpr const char* kModuleCacheKey = "__pybind11_module_cache";

// Borrowed reference to this interpreter's module cache, or null if none exists yet.
PyObject* cached_module(PyObject* name) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr)
        return nullptr;
    PyObject* cache = PyDict_GetItemString(state, kModuleCacheKey);
    if (cache == nullptr || !PyDict_Check(cache))
        return nullptr;
    return PyDict_GetItemWithError(cache, name);
}

void cache_module(const py::object& module, const py::str& name) {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr)
        throw std::runtime_error("interpreter state dictionary unavailable");
    auto state_dict = py::reinterpret_borrow<py::dict>(state);
    if (!state_dict.contains(kModuleCacheKey))
        state_dict[kModuleCacheKey] = py::dict();
    py::dict cache = state_dict[kModuleCacheKey];
    cache[name] = module;
}

// pybind11's state (registered types, translators) is shared by all interpreters of the
// process, and its first use in a subinterpreter waits forever on the main interpreter's
// lock. Imports outside the main interpreter are refused before anything touches it.
bool refuse_subinterpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main())
        return false;
    PyErr_SetString(PyExc_ImportError,
                    "dorv_gpu supports only the main interpreter; it cannot be imported in a subinterpreter");
    return true;
}

// Turns the exception being handled into the pending ImportError of a failed import.
void set_import_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error during initialization");
    }
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (refuse_subinterpreter())
        return nullptr;
    try {
        auto name = py::getattr(py::reinterpret_borrow<py::object>(spec), "name", py::none());
        if (name.is_none()) {
            PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
            return nullptr;
        }
        py::str key(name);
        if (PyObject* module = cached_module(key.ptr())) {
            Py_INCREF(module);
            return module;
        }
        if (PyErr_Occurred())
            throw py::error_already_set();
        return PyModule_NewObject(key.ptr());
    } catch (...) {
        set_import_error();
    }
    return nullptr;
}

int exec_module(PyObject* module_object) {
    try {
        py::detail::get_internals();
        auto module = py::reinterpret_borrow<py::module_>(module_object);
        py::str key(module.attr("__spec__").attr("name"));
        if (cached_module(key.ptr()) != nullptr)
            return 0;
        if (PyErr_Occurred())
            throw py::error_already_set();
        dorv::module::pybind11_init_dorv_gpu(module);
        cache_module(module, key);
        return 0;
    } catch (...) {
        set_import_error();
    }
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "dorv_gpu", // m_name
    nullptr,    // m_doc: the body sets __doc__
    0,          // m_size
    nullptr,    // m_methods
    g_slots,
    nullptr, // m_traverse
    nullptr, // m_clear
    nullptr, // m_free
};

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_dorv_gpu() {
    if (auto mismatch = dorv::module::python_version_mismatch(Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, mismatch->c_str());
        return nullptr;
    }
    if (refuse_subinterpreter())
        return nullptr;
    try {
        py::detail::get_internals();
        return PyModuleDef_Init(&g_definition);
    } catch (...) {
        set_import_error();
    }
    return nullptr;
}
