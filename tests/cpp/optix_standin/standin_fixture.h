#pragma once
// A GoogleTest fixture on the stand-in: a fresh stand-in for every test, and no test may
// leave a fault of the ledger or the emulator behind.
#include <gtest/gtest.h>

#include "standin.h"

namespace dorv::standin {

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        for (const std::string& f : faults())
            ADD_FAILURE() << "stand-in fault: " << f;
        reset();
    }
};

} // namespace dorv::standin
