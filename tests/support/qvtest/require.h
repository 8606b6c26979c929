// Tests that need what the machine or the user running them may lack (root,
// most often) say so: QV_REQUIRE skips the test with "needs ..." and marks the
// program, whose exit status then tells CTest that it was skipped
// (kSkippedExit, the tests' SKIP_RETURN_CODE) rather than passed. A failure
// of any test still makes the program fail.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

namespace qvtest
{

inline constexpr int kSkippedExit = 77;

// Records that a test was skipped for want of something it needs.
void note_unmet_requirement();
// True once a test has been.
bool requirement_unmet();

// True when the tests run as root, the administrator of the machines they
// make and of the product's devices, sessions and event log.
inline bool is_root()
{
    return ::geteuid() == 0;
}

} // namespace qvtest

// Skips the current test unless `condition` holds; `what` is streamed after
// "needs ". A skip in SetUpTestSuite does not reach the suite's tests (they
// still run), so a suite whose machine needs root starts nothing without it
// (qvtest::is_root()) and each test's SetUp requires it.
#define QV_REQUIRE(condition, what)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            ::qvtest::note_unmet_requirement();                                                              \
            GTEST_SKIP() << "needs " << what;                                                                \
        }                                                                                                    \
    } while (0)

#define QV_REQUIRE_ROOT(why) QV_REQUIRE(::qvtest::is_root(), "root: " << why)
