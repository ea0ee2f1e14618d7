/*
 * Tests that wrap_progress turns a Python object into a C++ progress callback. None gives an empty
 * callback, and each call hands the callable two ints and a float. The callback can also be
 * invoked with the interpreter lock released, Python errors come back as py::error_already_set,
 * and a thread holding the lock still reports after the exit gate closes. Every test first calls
 * interpreter(), so one embedded interpreter serves them all, while recorder() gives each test its
 * own calls list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <pybind11/embed.h>

#include "module/progress.h"

namespace py = pybind11;

namespace {

// The static guard starts the embedded interpreter on the first call and keeps it for the rest of
// the process, so tests share it whatever order they run in.
py::scoped_interpreter& interpreter() {
    static py::scoped_interpreter guard;
    return guard;
}

// Returns the namespace dict rather than the function, so a test can fetch record to wrap and
// later read calls to see what arrived; record returns False each time.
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
}

TEST(ProgressBridge, PassesIntsAndFloatOfEveryCall) {
    interpreter();
    py::dict scope = recorder();
    py::object record = scope["record"];
    const auto callback = dorv::module::wrap_progress(record);
    callback(1, 4, 2.5f);
    callback(2, 4, 3.0f);
    py::list calls = scope["calls"];
    ASSERT_EQ(calls.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto call = calls[i].cast<py::tuple>();
        EXPECT_TRUE(py::isinstance<py::int_>(call[0]) && py::isinstance<py::int_>(call[1]));
        EXPECT_TRUE(py::isinstance<py::float_>(call[2]));
        EXPECT_EQ(call[0].cast<long>(), long(i) + 1);
        EXPECT_EQ(call[1].cast<long>(), 4);
        EXPECT_FLOAT_EQ(call[2].cast<float>(), i == 0 ? 2.5f : 3.0f);
    }
}

TEST(ProgressBridge, LockingFormWorksWithoutTheLock) {
    interpreter();
    py::dict scope = recorder();
    py::object record = scope["record"];
    auto callback = dorv::module::wrap_progress(record);
    {
        // The test thread gives up the lock, so the callback runs with no lock held and must take
        // it itself before calling Python; the one recorded call shows it did.
        py::gil_scoped_release released;
        callback(3, 3, 1.0f);
    }
    EXPECT_EQ(py::len(scope["calls"]), 1u);
}

TEST(ProgressBridge, PythonErrorsPropagate) {
    interpreter();
    py::dict scope;
    // The message carries done, so finding "stop at 2" proves the argument reached Python.
    py::exec("def fail(done, total, elapsed):\n    raise ValueError('stop at ' + str(done))\n", scope, scope);
    py::object fail = scope["fail"];
    try {
        dorv::module::wrap_progress(fail)(2, 4, 0.0f);
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
        EXPECT_NE(std::string(e.what()).find("stop at 2"), std::string::npos);
    }
    // An int is wrapped and called; the TypeError that Python raises must also come back as
    // error_already_set.
    py::object not_callable = py::int_(5);
    try {
        dorv::module::wrap_progress(not_callable)(1, 1, 0.0f);
        ADD_FAILURE() << "no exception";
    } catch (py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_TypeError));
    }
}

// A daemon thread may take the lock after the exit closed the gate (in a later atexit hook) and
// report from a run that keeps it: parked there, it would hold the lock and the exit would hang.
TEST(ProgressBridge, ThreadHoldingTheLockReportsAfterTheGateCloses) {
    interpreter();
    py::dict scope = recorder();
    py::object record = scope["record"];
    const auto callback = dorv::module::wrap_progress(record);
    namespace gate = dorv::module::exit_gate;
    // Marks this thread as the exiting one and closes the gate, as an exit in progress would,
    // before another thread reports.
    gate::exiting_thread = PyThread_get_thread_ident();
    gate::closed = true;
    std::packaged_task<void()> report([&] {
        py::gil_scoped_acquire held;
        callback(1, 1, 0.0f);
    });
    std::future<void> reported = report.get_future();
    std::thread daemon(std::move(report));
    {
        // The lock is released so the daemon can take it, and the wait is bounded so a parked
        // daemon fails the test instead of hanging it.
        py::gil_scoped_release released;
        if (reported.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the thread was parked holding the interpreter lock";
            // std::_Exit ends the process without atexit handlers or destructors, which would need
            // the lock.
            std::_Exit(1); // the lock never comes back: nothing else can run
        }
    }
    // Reopens the gate before joining so later tests find it open.
    gate::closed = false;
    daemon.join();
    EXPECT_EQ(py::len(scope["calls"]), 1u);
}

} // namespace
