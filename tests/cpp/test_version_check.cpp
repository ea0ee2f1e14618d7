/*
 * Checks python_version_mismatch on a table of runtime version strings. A string is accepted only
 * when it starts with "3.11" and the next character, if there is one, is not a digit. A refused
 * string, the empty one included, gets a message that quotes it whole.
 */
#include <gtest/gtest.h>

#include "module/version_check.h"

namespace {

struct VersionCase {
    const char* runtime;
    bool accepted;
};

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, AcceptsOnly311FollowedByNonDigit) {
    const auto& c = GetParam();
    const auto mismatch = dorv::module::python_version_mismatch(c.runtime);
    // An accepted string returns no message at all.
    EXPECT_EQ(!mismatch.has_value(), c.accepted) << c.runtime;
    if (mismatch) {
        EXPECT_EQ(*mismatch, std::string("Python version mismatch: module was compiled for Python 3.11, "
                                         "but the interpreter version is incompatible: ") +
                                 c.runtime + ".");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionCheck,
    ::testing::Values(VersionCase{"3.11.0 (main, Jan 1 2024) [GCC 12.2.0]", true}, VersionCase{"3.11.9+", true},
                      VersionCase{"3.11", true}, VersionCase{"3.11 (tags/v3.11)", true},
                      VersionCase{"3.12.0 (main)", false}, VersionCase{"3.110.1", false},
                      VersionCase{"3.1", false}, VersionCase{"2.7.18", false}, VersionCase{"", false}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
        // Test names come from the case index and outcome, like case0_accepted, because the
        // version strings themselves contain characters that test names cannot hold.
        return "case" + std::to_string(info.index) + (info.param.accepted ? "_accepted" : "_refused");
    });

} // namespace
