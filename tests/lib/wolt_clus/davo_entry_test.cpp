/*
 * Checks the entry points of the resource library from Startup through Open, Online, Offline and
 * Close, along with the helpers that read and write a node's status word. The tests run on the
 * Davo fixture, whose SetUp has already called Startup, and they judge results by return values,
 * by entry fields and by what the fake cluster calls recorded. Online and Offline only answer that
 * work is pending, so those tests poll until the reports arrive. The recorder's lock is not
 * recursive, so it must be free whenever a library call may reach a recording callback.
 */
#include "davo_harness.h"

#include "wolt_options.h"

namespace davo_entry_test
{
namespace
{

using davo_harness::Davo;
using davo_harness::recorded;

// The caller's version range must contain 0x100: 0x0 to 0x200 passes, while 0x101 to 0x200 and 0x0
// to 0xFF both give 1306. The type name matches without regard to case, and another name gives
// 126.
struct StartupCase {
    const char16_t *type;
    DWORD min, max;
    DWORD want;
};

TEST_F(Davo, StartupChecksTheVersionRangeAndTheTypeName)
{
    const StartupCase cases[] = {
        {u"davo", 0x100, 0x100, 0}, {u"DAVO", 0x100, 0x100, 0},   {u"davo", 0x101, 0x200, 1306},
        {u"davo", 0x0, 0xFF, 1306}, {u"disk", 0x100, 0x100, 126}, {u"davo", 0x0, 0x200, 0},
    };
    for (const StartupCase &c : cases) {
        // Reset for each case, so that a table left by an earlier success cannot hide a refusal
        // that hands none out.
        PCLRES_FUNCTION_TABLE table = nullptr;
        EXPECT_EQ(Startup(c.type, c.min, c.max, davo_harness::setStatus, davo_harness::logEvent, &table),
                  c.want);
        EXPECT_EQ(table != nullptr, c.want == 0);
    }
}

TEST_F(Davo, StartupSelectsTheEngineBuildOfTheLibrary)
{
    // SetUp has already run Startup once, so the selection is changed here first and the options
    // below speak for the Startup that follows.
    Wolt_SelectBuild(nullptr);
    PCLRES_FUNCTION_TABLE table = nullptr;
    ASSERT_EQ(Startup(u"davo", 0x100, 0x100, davo_harness::setStatus, davo_harness::logEvent, &table), 0u);
    EXPECT_EQ(g_woltBuildOptions.swapRecordsAlways, 1);
    EXPECT_EQ(g_woltBuildOptions.cleanupWithoutForce, 1);
    EXPECT_EQ(g_woltBuildOptions.scrubReadsKeptOnly, 1);
    EXPECT_EQ(g_woltBuildOptions.dbWritesReplace, 1);
}

DWORD otherStatus(RESOURCE_HANDLE, PRESOURCE_STATUS)
{
    return 0;
}
VOID otherLog(RESOURCE_HANDLE, LOG_LEVEL, LPCWSTR, ...) {}

TEST_F(Davo, ASecondStartupKeepsTheFirstCallbacksAndTheTableHoldsTheNineRoutines)
{
    PCLRES_FUNCTION_TABLE table = nullptr;
    // This is at least the second Startup in the process, after the one in SetUp. It still
    // succeeds and returns a table, but the callbacks it brings are not taken over.
    ASSERT_EQ(Startup(u"davo", 0x100, 0x100, otherStatus, otherLog, &table), 0u);
    EXPECT_EQ(g_davo.logEvent, &davo_harness::logEvent);
    EXPECT_EQ(g_davo.setResourceStatus, &davo_harness::setStatus);
    EXPECT_EQ(table->Version, 0x100u);
    EXPECT_EQ(table->TableSize, CLRES_V1_FUNCTION_SIZE);
    // Eleven pointers of 8 bytes make 88, which holds for a 64-bit build. Nine of them are set;
    // Arbitrate and Release stay null.
    EXPECT_EQ(sizeof(table->V1Functions), 88u);
    const CLRES_V1_FUNCTIONS &f = table->V1Functions;
    EXPECT_EQ(f.Open, &DavoOpen);
    EXPECT_EQ(f.Close, &DavoClose);
    EXPECT_EQ(f.Online, &DavoOnline);
    EXPECT_EQ(f.Offline, &DavoOffline);
    EXPECT_EQ(f.Terminate, &DavoTerminate);
    EXPECT_EQ(f.LooksAlive, &DavoLooksAlive);
    EXPECT_EQ(f.IsAlive, &DavoIsAlive);
    EXPECT_EQ(f.Arbitrate, nullptr);
    EXPECT_EQ(f.Release, nullptr);
    EXPECT_EQ(f.ResourceControl, &DavoResourceControl);
    EXPECT_EQ(f.ResourceTypeControl, &DavoResourceTypeControl);
}

TEST_F(Davo, TheStatusWordHoldsTheStateLowAndTheDetailHigh)
{
    // 0x00160001 splits into 0x0001 for the state and 0x0016, which is 22, for the detail.
    EXPECT_EQ(DavoStatusState(0x00160001), 1u);
    EXPECT_EQ(DavoStatusDetail(0x00160001), 22u);
    EXPECT_STREQ(WoltClusStateName(DavoStatusState(0x00160001)), "active");
    EXPECT_STREQ(WoltClusStateName(0), "inactive");
    EXPECT_STREQ(WoltClusStateName(4), "io_suspended_for_commit");
    EXPECT_STREQ(WoltClusStateName(0xFFFFFFFF), "invalid");
}

TEST_F(Davo, NodeStatusSlotsAreTheTextsOneToSixtyFour)
{
    DavoResourceEntry *e = Open(u"DAVO Slots");
    ASSERT_NE(e, nullptr);
    // The slot index is the number minus one, so "1" gives index 0 and "64" gives index 63.
    EXPECT_EQ(DavoNodeStatusSlot(e, u"1"), &e->props.mig_node_status[0]);
    EXPECT_EQ(DavoNodeStatusSlot(e, u"64"), &e->props.mig_node_status[63]);
    // Besides numbers out of range, a leading zero and a trailing letter are refused, so each slot
    // has exactly one spelling.
    for (const char16_t *bad : {u"0", u"65", u"01", u"1a", u"", u"100"})
        EXPECT_EQ(DavoNodeStatusSlot(e, bad), nullptr)
            << std::string(bad, bad + std::char_traits<char16_t>::length(bad));
}

// One call and its outcome. A zero result stores the new state and clears the detail; a nonzero
// result keeps the old state and stores the detail, or the result itself when the detail is 0, so
// 100 gives 0x0064 in the high half. State 0xFFFFFFFF leaves the state as it is.
struct StatusCase {
    uint32_t before, state, result, detail;
    DWORD answer;   // of the property write
    uint32_t after; // the word
    size_t writes;  // properties written
    int returned;
};

TEST_F(Davo, SetMigNodeStatusWritesOnlyAChangedWord)
{
    const StatusCase cases[] = {
        {0x00000000, 1, 0, 0, 5024, 0x00000001, 1, 0}, // new state, 5024 counts as written
        {0x00160001, 2, 0, 0, 0, 0x00000002, 1, 0},    // success clears the detail
        {0x00000001, 1, 0, 0, 0, 0x00000001, 0, 0},    // unchanged: nothing written
        {0x00000001, 0xFFFFFFFF, 0, 0, 0, 0x00000001, 0, 0},
        {0x00000001, 0xFFFFFFFF, 100, 22, 0, 0x00160001, 1, 0}, // detail into the high half
        {0x00160001, 1, 100, 22, 0, 0x00160001, 0, 0},          // same detail: nothing
        {0x00000001, 2, 100, 0, 0, 0x00640001, 1, 0},           // no detail given: 100
        {0x00000000, 1, 0, 0, 5, 0x00000001, 1, -1},            // failed write
    };
    DavoResourceEntry *e = Open(u"DAVO Status");
    ASSERT_NE(e, nullptr);
    for (const StatusCase &c : cases) {
        // The library lock is held while the word is set, passed through the call and compared, so
        // other holders of that lock cannot change it in between.
        DavoLock();
        e->props.mig_node_status[1] = c.before;
        {
            // This scope must end before the call below, because setDwordProp takes the same lock
            // to record the write.
            std::lock_guard hold(recorded().lock);
            recorded().writes.clear();
            recorded().writeAnswer = c.answer;
        }
        uint32_t detail = c.detail;
        EXPECT_EQ(DAVOSetMigNodeStatus(e, u"2", c.state, c.result, &detail), c.returned);
        // The word changes even when the property write fails: in the last case the answer is 5,
        // the call returns -1 and the word is still 1.
        EXPECT_EQ(e->props.mig_node_status[1], c.after);
        DavoUnlock();
        std::lock_guard hold(recorded().lock);
        // Stops the test on a wrong count, so that writes[0] below is read only when it exists.
        ASSERT_EQ(recorded().writes.size(), c.writes);
        if (c.writes) {
            EXPECT_EQ(recorded().writes[0],
                      std::make_pair(std::u16string(u"mig_node_2_status"), DWORD(c.after)));
        }
    }
    uint32_t detail = 0;
    // Node text without a slot gives -2, distinct from the -1 of a failed write.
    EXPECT_EQ(DAVOSetMigNodeStatus(e, u"65", 1, 0, &detail), -2);
    EXPECT_TRUE(Logged(u"Unable to get current node status.\n"));
}

TEST_F(Davo, TwoResourcesShareOneWorkerThatTheSecondCloseEnds)
{
    DavoResourceEntry *a = Open(u"DAVO A");
    DavoResourceEntry *b = Open(u"DAVO B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The handle is kept so that the check after the first Close can tell the same worker from a
    // newly started one.
    HANDLE worker = g_davo.worker;
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(g_davo.openCount, 2);
    Close(a);
    EXPECT_EQ(g_davo.worker, worker);
    EXPECT_TRUE(Logged(u"ClusClose resource completed for ResourceId = %1!u!.\n"));
    Close(b);
    EXPECT_EQ(g_davo.worker, nullptr);
    EXPECT_EQ(g_davo.openCount, 0);
}

TEST_F(Davo, OnlineAndOfflineOfAnInactiveResourceReportPendingThenTheirState)
{
    DavoResourceEntry *e = Open(u"DAVO Idle");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(DavoOnline(e, nullptr), (DWORD)ERROR_IO_PENDING);
    // Offline is called only once Online has finished, which fixes the order of the four reports
    // checked below.
    ASSERT_TRUE(Eventually([&] { return e->lastState == ClusterResourceOnline; }));
    EXPECT_EQ(DavoOffline(e), (DWORD)ERROR_IO_PENDING);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard hold(recorded().lock);
        return recorded().states.size() >= 4;
    }));
    EXPECT_EQ(e->lastState, ClusterResourceOffline);
    std::lock_guard hold(recorded().lock);
    ASSERT_EQ(recorded().states.size(), 4u);
    const CLUSTER_RESOURCE_STATE want[] = {ClusterResourceOnlinePending, ClusterResourceOnline,
                                           ClusterResourceOfflinePending, ClusterResourceOffline};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(recorded().states[i].ResourceState, want[i]);
        // Each pair of reports counts its checkpoints 1 then 2, and only the pending one carries a
        // wait hint, 30.
        EXPECT_EQ(recorded().states[i].CheckPoint, DWORD(i % 2 + 1));
        EXPECT_EQ(recorded().states[i].WaitHint, i % 2 ? 0u : 30u);
    }
}

TEST_F(Davo, AResourceIdThatFailsTheSanityCheckIsRefused)
{
    // A zeroed entry that never went through Open. Close and Terminate give no result to compare,
    // so their refusal is seen in the log lines.
    DavoResourceEntry fake{};
    EXPECT_EQ(DavoOnline(&fake, nullptr), (DWORD)ERROR_RESOURCE_NOT_FOUND);
    EXPECT_EQ(DavoOffline(&fake), (DWORD)ERROR_RESOURCE_NOT_FOUND);
    EXPECT_FALSE(DavoLooksAlive(&fake));
    EXPECT_FALSE(DavoIsAlive(&fake));
    EXPECT_FALSE(DavoIsAlive(nullptr));
    DavoClose(&fake);
    DavoTerminate(&fake);
    EXPECT_TRUE(Logged(u"Close resource sanity check failed! ResourceId = %1!u!.\n"));
    EXPECT_TRUE(Logged(u"Terminate resource sanity check failed! ResourceId = %1!u!.\n"));
    DavoResourceEntry *e = Open(u"DAVO Alive");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(DavoLooksAlive(e));
    EXPECT_TRUE(DavoIsAlive(e));
}

TEST_F(Davo, AnExcludedNodeIsTheBitOfItsIdMinusOne)
{
    DavoResourceEntry *e = Open(u"DAVO Excluded");
    ASSERT_NE(e, nullptr);
    // The fake cluster names this node 2, so bit 1 decides: mask 2 has it set, mask 1 does not,
    // and fffffffffffffffd has every bit but that one. Hex digits are accepted in both cases.
    const std::pair<const char16_t *, int> cases[] = {
        {u"2", 1}, {u"1", 0}, {u"FFFFFFFFFFFFFFFF", 1}, {u"fffffffffffffffd", 0}, {u"", 0}};
    for (const auto &[mask, excluded] : cases) {
        SetText(e, u"exclude_nodes", mask);
        DavoLock();
        EXPECT_EQ(DavoNodeExcluded(e), excluded);
        DavoUnlock();
    }
}

// The final state the online or offline work reports for a resource of this
// node's migration (mig_node_id 2) of the given kind, or excluded.
struct OnOffCase {
    DWORD migType;
    const char16_t *exclude;
    bool online;
    CLUSTER_RESOURCE_STATE final;
};

TEST_F(Davo, AFailedMigrationStateHandlingFailsTheResource)
{
    const OnOffCase cases[] = {
        {7, u"0", true, ClusterResourceFailed},  // an invalid kind: 100 with detail 95
        {7, u"0", false, ClusterResourceFailed}, // offline runs the same handling
        {7, u"2", true, ClusterResourceOnline},  // this node excluded: no handling
    };
    DavoResourceEntry *e = Open(u"DAVO Fails");
    ASSERT_NE(e, nullptr);
    // Matches the id that localNodeId reports, so the migration belongs to this node and its state
    // is handled here.
    SetText(e, u"mig_node_id", u"2");
    SetDword(e, u"mig_state", 1);
    for (const OnOffCase &c : cases) {
        SetDword(e, u"mig_type", c.migType);
        SetText(e, u"exclude_nodes", c.exclude);
        {
            // Cleared before the call, since the pending report of this case must land at index 0.
            std::lock_guard hold(recorded().lock);
            recorded().states.clear();
        }
        EXPECT_EQ(c.online ? DavoOnline(e, nullptr) : DavoOffline(e), (DWORD)ERROR_IO_PENDING);
        ASSERT_TRUE(Eventually([&] {
            // The lock is taken anew for each poll and released between polls; holding it
            // throughout would block setStatus and the report would never arrive.
            std::lock_guard hold(recorded().lock);
            return recorded().states.size() >= 2;
        }));
        std::lock_guard hold(recorded().lock);
        EXPECT_EQ(recorded().states[0].ResourceState,
                  c.online ? ClusterResourceOnlinePending : ClusterResourceOfflinePending);
        EXPECT_EQ(recorded().states[1].ResourceState, c.final) << c.migType << " " << c.online;
    }
}

} // namespace
} // namespace davo_entry_test
