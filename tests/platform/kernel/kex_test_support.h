// Shared by the executive's tests: polling with a deadline, and the death-test
// style that is safe with the executive's service threads running.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kex_test
{

// Death tests re-execute the test binary, since the executive's service
// threads may already be running when a death test forks.
class ThreadsafeDeathTests : public ::testing::Environment
{
public:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

inline ::testing::Environment *const threadsafe_death_tests =
    ::testing::AddGlobalTestEnvironment(new ThreadsafeDeathTests);

// Polls Condition until it holds or Limit passes; returns its last value.
template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// 100 ns units of a relative kernel time-out.
constexpr long long relative_ms(long long ms)
{
    return -ms * 10000;
}

} // namespace kex_test
