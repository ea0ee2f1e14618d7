#pragma once
// A stand-in fixture driven from Python: the module's binding code registered into an embedded
// interpreter (one per process, seeing the build environment's numpy), with a scope of globals
// for each test. The console lines of what the code runs are captured, not looked at.
#include <string>

#include <pybind11/embed.h>

#include <gtest/gtest.h>

namespace dorv::optix_test {

template <class Base>
class EmbeddedPythonTest : public Base {
protected:
    void SetUp() override {
        static pybind11::scoped_interpreter interpreter;
        static const bool path_set = [] {
            pybind11::module_::import("sys").attr("path").attr("insert")(0, DORV_PYTHON_SITE_PACKAGES);
            return true;
        }();
        static_cast<void>(path_set);
        Base::SetUp();
        scope = pybind11::dict();
    }
    void TearDown() override {
        if (scope) // a SetUp that failed early leaves none
            scope.attr("clear")();
        scope = pybind11::object();
        pybind11::module_::import("gc").attr("collect")();
        Base::TearDown();
    }

    // Runs `code` in the test's scope; a Python exception fails the test with its text.
    void run(const char* code) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string error;
        try {
            pybind11::exec(code, scope);
        } catch (const pybind11::error_already_set& e) {
            error = e.what();
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        if (!error.empty())
            ADD_FAILURE() << error;
    }

    pybind11::object scope; // the test's globals; created once the interpreter runs
};

} // namespace dorv::optix_test
