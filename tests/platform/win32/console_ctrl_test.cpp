// Console control handlers: the newest handler first until one handles
// the control, a removed handler is not called, and a control no handler
// takes ends the process.
#include "qvwin/consoleapi.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace console_ctrl_test
{

namespace
{

// Declines adds 1 and Handles adds 10, so the sum tells who ran: 11 is both once, 10 is Handles
// alone. Atomic because a handler may run on another thread while the test polls.
std::atomic<int> g_calls{0};
std::atomic<DWORD> g_last{99};

BOOL Declines(DWORD type)
{
    g_calls += 1;
    g_last = type;
    return FALSE;
}

BOOL Handles(DWORD type)
{
    g_calls += 10;
    g_last = type;
    return TRUE;
}

// Polls every 5 ms for at most ten seconds and returns whether the sum was reached, so a handler
// that never runs fails the test instead of hanging it.
bool wait_for_calls(int n)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_calls < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return g_calls >= n;
}

TEST(SetConsoleCtrlHandler, RunsTheNewestHandlerFirstUntilOneHandlesIt)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(Handles, TRUE));
    // Added last, so it must run first. In the other order Handles would end the chain and the sum
    // would stay at 10.
    ASSERT_TRUE(SetConsoleCtrlHandler(Declines, TRUE));
    struct Case {
        int signal;
        DWORD type;
    } cases[] = {{SIGINT, CTRL_C_EVENT}, {SIGQUIT, CTRL_BREAK_EVENT}, {SIGHUP, CTRL_CLOSE_EVENT}};
    for (const Case &c : cases) {
        g_calls = 0;
        ASSERT_EQ(raise(c.signal), 0);
        EXPECT_TRUE(wait_for_calls(11)) << c.signal;
        EXPECT_EQ(g_calls, 11) << "the declining handler, then the one that handles it";
        EXPECT_EQ(g_last, c.type);
    }
    ASSERT_TRUE(SetConsoleCtrlHandler(Declines, FALSE));
    g_calls = 0;
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_TRUE(wait_for_calls(10));
    EXPECT_EQ(g_calls, 10) << "a removed handler is not called";
    EXPECT_FALSE(SetConsoleCtrlHandler(Declines, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The handlers belong to the whole process, and a forked child inherits them; one left here
    // would take the control in the next test.
    ASSERT_TRUE(SetConsoleCtrlHandler(Handles, FALSE));
}

TEST(SetConsoleCtrlHandler, AControlNoHandlerTakesEndsTheProcess)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetConsoleCtrlHandler(Declines, TRUE);
        raise(SIGINT);
        // Gives the control time to end the child. If it does not, the child exits with 0 and the
        // parent's check fails rather than waiting for good.
        sleep(10);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0x3A);
}

} // namespace

} // namespace console_ctrl_test
