#include "module/construction_guard.h"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace dorv::module {

namespace {

// pybind11's own interop hook must keep working on any object.
constexpr const char* kInteropHook = "_pybind11_conduit_v1_";
// pybind11 treats any function named __init__ as a constructor and silently skips it on an
// object that is already initialised, before the guard could refuse the call.
constexpr const char* kGuardedInitName = "initialise";

// The C++ function behind a method of the class's own dictionary, or null for anything else
// (static methods, plain attributes, methods a Python subclass defines).
PyObject* bound_function(py::handle entry) {
    if (!PyInstanceMethod_Check(entry.ptr()))
        return nullptr;
    PyObject* function = PyInstanceMethod_GET_FUNCTION(entry.ptr());
    return PyCFunction_Check(function) ? function : nullptr;
}

bool is_bound_instance(py::handle value) {
    return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base));
}

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// A bound object passed to a call (a scene to a simulation, say) must be complete as well.
void require_complete_arguments(const std::string& qualified_name, const py::args& args, const py::kwargs& kwargs,
                                std::size_t first) {
    for (std::size_t i = first; i < args.size(); ++i)
        if (is_bound_instance(args[i]) && !is_fully_constructed(args[i]))
            throw py::type_error(qualified_name + "(): argument " + std::to_string(i + 1 - first) + " (" +
                                 type_name(args[i]) + ") is an object whose __init__ never completed");
    for (const auto& [key, value] : kwargs)
        if (is_bound_instance(value) && !is_fully_constructed(value))
            throw py::type_error(qualified_name + "(): argument '" + py::str(key).cast<std::string>() + "' (" +
                                 type_name(value) + ") is an object whose __init__ never completed");
}

// Calls `original` after checking what `self` must be: constructed for a method, not yet
// constructed for __init__. A foreign self is left to the original, which names the type.
py::object guarded_method_call(const py::object& cls, const std::string& qualified_name, bool is_init,
                               const py::object& original, const py::args& args, const py::kwargs& kwargs) {
    if (!args.empty() && py::isinstance(args[0], cls)) {
        const bool constructed = is_fully_constructed(args[0]);
        if (is_init && constructed)
            throw py::type_error(qualified_name + "() called on an object that is already initialised; create a "
                                                  "new object instead");
        if (!is_init && !constructed)
            throw py::type_error(qualified_name + "() called on an object whose __init__ never completed");
    }
    require_complete_arguments(qualified_name, args, kwargs, 1);
    return original(*args, **kwargs);
}

std::string doc_of(const py::object& function) {
    const py::object doc = function.attr("__doc__");
    return doc.is_none() ? std::string() : doc.cast<std::string>();
}

void guard_method(const py::object& cls, const std::string& name, const py::object& original) {
    const std::string qualified_name = py::str(cls.attr("__name__")).cast<std::string>() + "." + name;
    const bool is_init = name == "__init__";
    const std::string doc = doc_of(original);
    // The original's docstring already starts with its signature: it is kept as it is.
    py::options options;
    options.disable_function_signatures();
    py::cpp_function guarded(
        [cls, qualified_name, is_init, original](const py::args& args, const py::kwargs& kwargs) {
            return guarded_method_call(cls, qualified_name, is_init, original, args, kwargs);
        },
        py::name(is_init ? kGuardedInitName : name.c_str()), py::is_method(cls), py::doc(doc.c_str()));
    py::setattr(cls, name.c_str(), guarded);
}

void guard_function(py::module_& m, const std::string& name, const py::object& original) {
    const std::string doc = doc_of(original);
    py::options options;
    options.disable_function_signatures();
    py::cpp_function guarded(
        [name, original](const py::args& args, const py::kwargs& kwargs) {
            require_complete_arguments(name, args, kwargs, 0);
            return original(*args, **kwargs);
        },
        py::name(name.c_str()), py::scope(m), py::doc(doc.c_str()));
    py::setattr(m, name.c_str(), guarded);
}

} // namespace

bool is_fully_constructed(py::handle self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    for (const auto& value_and_holder : py::detail::values_and_holders(instance))
        if (!value_and_holder.holder_constructed())
            return false;
    return true;
}

void refuse_incomplete_objects(const py::object& cls) {
    std::vector<std::pair<std::string, py::object>> methods;
    for (const auto& [key, entry] : py::dict(cls.attr("__dict__"))) {
        const auto name = py::str(key).cast<std::string>();
        if (name == kInteropHook)
            continue;
        if (PyObject* function = bound_function(entry))
            methods.emplace_back(name, py::reinterpret_borrow<py::object>(function));
    }
    for (const auto& [name, function] : methods)
        guard_method(cls, name, function);
}

void refuse_incomplete_arguments(py::module_& m) {
    std::vector<std::pair<std::string, py::object>> functions;
    for (const auto& [key, entry] : py::dict(m.attr("__dict__")))
        if (PyCFunction_Check(entry.ptr()) && py::hasattr(entry, "__module__") &&
            py::str(entry.attr("__module__")).equal(m.attr("__name__")))
            functions.emplace_back(py::str(key).cast<std::string>(), py::reinterpret_borrow<py::object>(entry));
    for (const auto& [name, function] : functions)
        guard_function(m, name, function);
}

} // namespace dorv::module
