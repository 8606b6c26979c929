// Thread message queues: posting by thread id, filters, WM_QUIT.
#include "qvcom/message_queue.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace message_queue_test
{

// Posts messages to threads by id and reads them back with GetMessageA and PeekMessageA. A thread
// must have made its queue, which its first peek does, before others post to it; messages then
// come out in posting order unless a filter picks a later one.
TEST(MessageQueue, ALoopSeesPostedMessagesInOrderUntilQuit)
{
    std::atomic<DWORD> id{0};
    std::vector<UINT> seen;
    std::thread loop([&] {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE); // makes the queue
        // Published only after the queue exists, because the main thread starts posting as soon as
        // it sees a non-zero id.
        id = GetCurrentThreadId();
        while (GetMessageA(&msg, nullptr, 0, 0)) {
            seen.push_back(msg.message);
            EXPECT_EQ(msg.wParam, WPARAM(msg.message - WM_USER));
            DispatchMessageA(&msg);
        }
        // WM_QUIT makes GetMessageA return 0 and end the loop, but msg is still filled in, so it
        // can be recorded.
        seen.push_back(msg.message);
    });
    while (id == 0)
        std::this_thread::yield();
    for (UINT i = 0; i < 3; ++i)
        ASSERT_TRUE(PostThreadMessageA(id, WM_USER + i, i, 0));
    ASSERT_TRUE(PostThreadMessageA(id, WM_QUIT, 0, 0));
    loop.join();
    EXPECT_EQ(seen, (std::vector<UINT>{WM_USER, WM_USER + 1, WM_USER + 2, WM_QUIT}));
    // The thread and its queue are gone.
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
}

TEST(MessageQueue, FiltersPeeksAndRefusals)
{
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)); // empty (and now made)
    DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageA(self, WM_USER, 1, 0));
    ASSERT_TRUE(PostThreadMessageA(self, WM_APP, 2, 0));
    // The range from WM_APP to WM_APP passes over the older WM_USER message. PM_NOREMOVE leaves
    // the match queued, so the next peek finds it again.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(msg.message, UINT(WM_APP));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, UINT(WM_USER));
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    // An error is -1, which a plain truth test would take for a message.
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
    EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(1), 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostThreadMessageA(0, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_THREAD_ID));
}

} // namespace message_queue_test
