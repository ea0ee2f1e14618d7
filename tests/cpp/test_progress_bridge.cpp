#include <gtest/gtest.h>

#include <pybind11/embed.h>

#include "module/progress.h"

namespace py = pybind11;

namespace {

py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter guard;
    return guard;
}

py::object recorder() {
    py::dict scope;
    py::exec(R"(
calls = []
def record(done, total, elapsed):
    calls.append((done, total, elapsed))
    return False
)",
             scope, scope);
    return scope;
}

TEST(ProgressBridge, NoneGivesEmptyCallback) {
    interpreter();
    const py::object none = py::none();
    EXPECT_FALSE(dorv::module::wrap_progress(none));
    EXPECT_FALSE(dorv::module::wrap_progress_owned(py::none()));
}

TEST(ProgressBridge, BothFormsPassIntsAndFloat) {
    interpreter();
    py::dict scope = recorder();
    py::object record = scope["record"];
    dorv::module::wrap_progress(record)(1, 4, 2.5f);
    dorv::module::wrap_progress_owned(record)(2, 4, 3.0f);
    py::list calls = scope["calls"];
    ASSERT_EQ(calls.size(), 2u);
    auto first = calls[0].cast<py::tuple>();
    EXPECT_TRUE(py::isinstance<py::int_>(first[0]));
    EXPECT_TRUE(py::isinstance<py::float_>(first[2]));
    EXPECT_EQ(first[0].cast<long>(), 1);
    EXPECT_EQ(first[1].cast<long>(), 4);
    EXPECT_FLOAT_EQ(first[2].cast<float>(), 2.5f);
}

TEST(ProgressBridge, LockingFormWorksWithoutTheLock) {
    interpreter();
    py::dict scope = recorder();
    py::object record = scope["record"];
    auto callback = dorv::module::wrap_progress(record);
    {
        py::gil_scoped_release released;
        callback(3, 3, 1.0f);
    }
    EXPECT_EQ(py::len(scope["calls"]), 1u);
}

TEST(ProgressBridge, PythonErrorsPropagate) {
    interpreter();
    py::dict scope;
    py::exec("def fail(done, total, elapsed):\n    raise ValueError('stop at ' + str(done))\n", scope, scope);
    py::object fail = scope["fail"];
    try {
        dorv::module::wrap_progress(fail)(2, 4, 0.0f);
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
        EXPECT_NE(std::string(e.what()).find("stop at 2"), std::string::npos);
    }
    py::object not_callable = py::int_(5);
    try {
        dorv::module::wrap_progress(not_callable)(1, 1, 0.0f);
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
}

} // namespace
