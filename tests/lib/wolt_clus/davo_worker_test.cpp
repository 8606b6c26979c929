#include "davo_harness.h"

#include <algorithm>
#include <cstring>

namespace davo_worker_test
{
namespace
{

using davo_harness::Davo;
using davo_harness::recorded;

// The visits from the first one of `first` on.
std::vector<std::u16string> visitsFrom(const std::u16string &first)
{
    std::lock_guard hold(recorded().lock);
    auto &v = recorded().visits;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == first)
            return std::vector<std::u16string>(v.begin() + long(i), v.end());
    return {};
}

TEST_F(Davo, APassVisitsTheNewestResourceFirst)
{
    ASSERT_NE(Open(u"A"), nullptr);
    ASSERT_NE(Open(u"B"), nullptr);
    ASSERT_NE(Open(u"C"), nullptr);
    ASSERT_TRUE(Eventually([] { return visitsFrom(u"C").size() >= 3; }));
    auto v = visitsFrom(u"C");
    EXPECT_EQ(std::vector<std::u16string>(v.begin(), v.begin() + 3),
              (std::vector<std::u16string>{u"C", u"B", u"A"}));
}

TEST_F(Davo, AnUnreadableResourceIsSkippedAndTheOlderOnesAreStillVisited)
{
    {
        std::lock_guard hold(recorded().lock);
        recorded().unreadable.insert(u"B");
    }
    ASSERT_NE(Open(u"A"), nullptr);
    ASSERT_NE(Open(u"B"), nullptr);
    ASSERT_NE(Open(u"C"), nullptr);
    ASSERT_TRUE(Eventually([] { return visitsFrom(u"C").size() >= 3; }));
    auto v = visitsFrom(u"C");
    EXPECT_EQ(v[1], u"B");
    EXPECT_EQ(v[2], u"A");
}

TEST_F(Davo, AStateChangeIsHandledBeforeTheWalkGoesOn)
{
    DavoResourceEntry *a = Open(u"A");
    ASSERT_NE(Open(u"B"), nullptr);
    ASSERT_TRUE(Eventually([] { return visitsFrom(u"B").size() >= 2; }));
    // While this thread holds the mutex the worker cannot take the entry;
    // the control entry, on this thread too, takes it again.
    ASSERT_EQ(WaitForSingleObject(g_davo.priorityMutex, 1000), (DWORD)WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_EQ(DavoResourceControl(a, DAVO_STATE_CHANGED, nullptr, 0, nullptr, 0, &bytes), 0u);
    {
        std::lock_guard hold(recorded().lock);
        recorded().visits.clear();
    }
    ReleaseMutex(g_davo.priorityMutex);
    ASSERT_TRUE(Eventually([] { return visitsFrom(u"B").size() >= 1; }));
    std::lock_guard hold(recorded().lock);
    EXPECT_EQ(recorded().visits.front(), u"A");
}

TEST_F(Davo, CloseRemovesEveryQueuedOccurrenceOfItsEntry)
{
    DavoResourceEntry *a = Open(u"A");
    ASSERT_NE(Open(u"B"), nullptr);
    ASSERT_EQ(WaitForSingleObject(g_davo.priorityMutex, 1000), (DWORD)WAIT_OBJECT_0);
    DWORD bytes = 0;
    DavoResourceControl(a, DAVO_STATE_CHANGED, nullptr, 0, nullptr, 0, &bytes);
    DavoResourceControl(a, DAVO_STATE_CHANGED, nullptr, 0, nullptr, 0, &bytes);
    // The close request waits for the mutex; whatever the worker has not
    // taken by then goes with the entry.
    std::thread close([&] { Close(a); });
    ReleaseMutex(g_davo.priorityMutex);
    close.join();
    ASSERT_EQ(WaitForSingleObject(g_davo.priorityMutex, 1000), (DWORD)WAIT_OBJECT_0);
    for (DavoListNode *n = g_davo.priority.head.next; n != &g_davo.priority.head; n = n->next)
        EXPECT_NE(n->entry, a);
    ReleaseMutex(g_davo.priorityMutex);
    // Another pass runs over what is left without touching the freed entry.
    {
        std::lock_guard hold(recorded().lock);
        recorded().visits.clear();
    }
    SetEvent(g_davo.wake);
    ASSERT_TRUE(Eventually([] { return visitsFrom(u"B").size() >= 1; }));
    std::lock_guard hold(recorded().lock);
    for (const auto &v : recorded().visits)
        EXPECT_EQ(v, u"B");
}

TEST_F(Davo, ANodeWithoutAStatusWordTakesNoPartAndSaysSoOnce)
{
    DavoResourceEntry *e = Open(u"DAVO Big", 1);
    ASSERT_NE(e, nullptr);
    // The worker's own visit of the new resource, as this node, is let end
    // first: a visit in progress lets the library lock go around its
    // property reads and would log as this node after the lock below.
    const std::u16string detected =
        u"Detected migration state change: current node state %1!u!, migration state %2!u!.";
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard hold(recorded().lock);
        return std::count(recorded().lines.begin(), recorded().lines.end(), detected) >= 1;
    }));
    DavoLock();
    WCHAR saved[16];
    std::memcpy(saved, g_davo.nodeId, sizeof saved);
    std::memcpy(g_davo.nodeId, u"65", 6);
    g_davo.nodeStatusLogged = 0;
    {
        std::lock_guard hold(recorded().lock);
        recorded().lines.clear();
    }
    EXPECT_EQ(DavoResourceStep(e), 0u);
    EXPECT_EQ(DavoResourceStep(e), 0u);
    std::memcpy(g_davo.nodeId, saved, sizeof saved);
    DavoUnlock();
    std::lock_guard hold(recorded().lock);
    EXPECT_EQ(std::count(recorded().lines.begin(), recorded().lines.end(),
                         std::u16string(u"Unable to get current node status.\n")),
              1);
    EXPECT_EQ(std::count(recorded().lines.begin(), recorded().lines.end(), detected), 0);
}

} // namespace
} // namespace davo_worker_test
