#include "qvsvc_workers.h"

#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

struct Attempt {
    uint32_t cmd;
    Clock::time_point at;
};
std::mutex g_lock;
std::vector<Attempt> g_attempts;
int g_failures; // Gets still to fail with errNo set

// Command 0 is the get, which fails while g_failures lasts; other commands succeed at once. A
// failure fills errStatus and errNo as well as returning -1.
int scripted(qvmp_InBuf_t *in, const qvmp_pvtHostRegInfo_t *, qvmp_pvtHostRegInfo_t *result, qvmp_OutBuf_t *,
             qvmp_StatusMsg_t *status)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_attempts.push_back({in->cmd, Clock::now()});
    memset(status, 0, sizeof *status);
    if (in->cmd == 0 && g_failures > 0) {
        --g_failures;
        status->errStatus = -2;
        status->errNo = 5;
        return -1;
    }
    memset(result, 0, sizeof *result);
    strcpy(result->hostName, "ZARVOHOST");
    return 0;
}

struct Registration {
    // The list, hook, pause, flag and timer are all in place before the thread starts, since it
    // may make its first attempt at once.
    explicit Registration(int failures, uint32_t retryMs = 300)
    {
        g_attempts.clear();
        g_failures = failures;
        real = QvsvcHostRegCall;
        QvsvcHostRegCall = scripted;
        QvsvcWorker.hostRegRetryMs = retryMs;
        QvsvcWorker.hostRegStop = 0;
        QvsvcWorker.hostRegTimer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, HostRegistrationThread, nullptr, 0, nullptr);
    }
    ~Registration()
    {
        // The flag goes up before the timer fires, so the woken thread finds it set. The real call
        // comes back and the timer is closed only after the thread has ended, as it uses both
        // until then.
        QvsvcWorker.hostRegStop = 1;
        LARGE_INTEGER now;
        now.QuadPart = -1;
        SetWaitableTimer(QvsvcWorker.hostRegTimer, &now, 0, nullptr, nullptr, FALSE);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CloseHandle(QvsvcWorker.hostRegTimer);
        QvsvcHostRegCall = real;
    }
    std::vector<Attempt> after(std::chrono::milliseconds wait)
    {
        // Waiting on the thread serves as a sleep that ends early if the thread does.
        WaitForSingleObject(thread, static_cast<DWORD>(wait.count()));
        std::lock_guard<std::mutex> hold(g_lock);
        return g_attempts;
    }
    HANDLE thread;
    QvsvcHostRegFn real;
};

TEST(HostRegistrationThread, AFailedGetIsRetriedOnceAfterItsPauseThenTheTimerRules)
{
    // One failure gives get, get, then command 1. With three, the retry fails too and the thread
    // turns to the timer: 900 ms would have room for another 300 ms pause, yet no third get comes.
    struct Case {
        int failures;
        std::vector<uint32_t> cmds; // the attempts' commands before the timer
    } cases[] = {{0, {0, 1}}, {1, {0, 0, 1}}, {3, {0, 0}}};
    for (const Case &c : cases) {
        Registration run(c.failures);
        std::vector<Attempt> attempts = run.after(std::chrono::milliseconds(900));
        ASSERT_EQ(attempts.size(), c.cmds.size()) << c.failures;
        for (size_t i = 0; i < attempts.size(); ++i)
            EXPECT_EQ(attempts[i].cmd, c.cmds[i]) << c.failures << " #" << i;
        if (c.failures > 0) {
            // The bound is 10 ms under the pause of 300 to allow for timer precision.
            EXPECT_GE(attempts[1].at - attempts[0].at, std::chrono::milliseconds(290));
        }
    }
}

// The stop sequence fires the timer: a thread pausing before its retry
// ends at once instead of after the pause.
TEST(HostRegistrationThread, AStopEndsTheRetryPause)
{
    Clock::time_point stopped;
    {
        Registration run(1, 30000);
        std::vector<Attempt> attempts = run.after(std::chrono::milliseconds(300));
        // A single attempt after 300 ms means the thread is inside its 30-second pause when the
        // stop comes.
        ASSERT_EQ(attempts.size(), 1u);
        // Taken just before the scope closes, so the time measured below is that of the
        // destructor, which waits for the thread to end.
        stopped = Clock::now();
    }
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(5));
}

} // namespace
