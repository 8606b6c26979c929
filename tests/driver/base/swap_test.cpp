// Swap of the top mappings of two device ids: the exchange with both user
// devices held at top, a busy id in the no-wait mode, one side unmapped, and
// the records refused before anything changes.
#include <gtest/gtest.h>

#include "devid_fixture.h"
#include "swap.h"

namespace swap_test
{

using namespace devidfix;

namespace
{

// Tests that map user devices all follow one path: InUse opens an id and builds its column,
// OxavMapDeviceId puts a user device at its top and bottom, Swap runs the command, then the
// mappings are undone and Done lets the id go.
class SwapTopTest : public DevIdPlatformTest
{
protected:
    // Fields other than the two ids and the mode stay zero.
    static OxsSwapTopRecord Record(const OxsDevIdUnion &a, const OxsDevIdUnion &b, uint32_t mode)
    {
        OxsSwapTopRecord record{};
        record.first = a;
        record.second = b;
        record.mode = mode;
        return record;
    }
    // Taken by value, so the command works on a copy and the const entries of a case table can be
    // passed.
    static OxsStatus Swap(OxsSwapTopRecord record) { return OxavIocmdSwapTop(&record, sizeof record); }
    // The state of an identity in use: opened, with its column built.
    static OxsDeviceIdState *InUse(const OxsDevIdUnion &id)
    {
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        EXPECT_EQ(OxsConfigDeviceId(state), 0u);
        return state;
    }
    // Undoes InUse in reverse: the column goes first, while the open still holds the state.
    static void Done(OxsDeviceIdState *state)
    {
        EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
        OxsDeviceIdClose(state);
    }
};

TEST_F(SwapTopTest, TheTwoIdsTradeTheirTopUserDevicesAndKeepTheirBottoms)
{
    UserDevice u5(5), u6(6);
    OxsDevIdUnion ida = MakeId("oxav", 2, 0x51), idb = MakeId("oxav", 2, 0x52);
    OxsDeviceIdState *a = InUse(ida), *b = InUse(idb);
    ASSERT_EQ(OxavMapDeviceId(a, 5), 0u);
    ASSERT_EQ(OxavMapDeviceId(b, 6), 0u);
    // Drops what the two maps recorded, so the count of 4 below is the swap's alone.
    platform.calls.clear();

    // Before the swap a has u5 at both ends and b has u6. Afterwards u5 leads into b, whose bottom
    // is still u6, and u6 leads into a, whose bottom is still u5.
    EXPECT_EQ(Swap(Record(ida, idb, OXS_SWAP_TOP_WAIT)), 0u);
    EXPECT_EQ(a->mappedTop, u6.ds);
    EXPECT_EQ(b->mappedTop, u5.ds);
    EXPECT_EQ(u5.ds->topIdState, b);
    EXPECT_EQ(u6.ds->topIdState, a);
    EXPECT_EQ(a->mappedBottom, u5.ds);
    EXPECT_EQ(b->mappedBottom, u6.ds);
    EXPECT_EQ(platform.calls.size(), 4u); // two top unmaps, then two top maps
    // A search with rfind from position 0 can match only at the start of the string, so a result
    // of 0 means the call begins with this name.
    EXPECT_EQ(platform.calls[0].rfind("unmapTop", 0), 0u);
    EXPECT_EQ(platform.calls[3].rfind("mapTop", 0), 0u);
    EXPECT_TRUE(platform.sawTopSuspended);
    // No suspension taken for the swap may outlast it, or a user device would stay held.
    EXPECT_EQ(u5.ds->suspendNesting + u6.ds->suspendNesting, 0);
    // The swap leaves the count as it was: a loses the mapping of u5 at top and gains that of u6.
    EXPECT_EQ(RefCount(a), 4); // the open, the column and both mappings
    EXPECT_EQ(RefCount(b), 4);

    // Swapping back restores the first picture.
    EXPECT_EQ(Swap(Record(idb, ida, OXS_SWAP_TOP_WAIT)), 0u);
    EXPECT_EQ(a->mappedTop, u5.ds);
    EXPECT_EQ(b->mappedTop, u6.ds);
    // The swap back put the same user device at both ends of each id again, so one
    // OxavUnmapDeviceId per id undoes both mappings.
    ASSERT_EQ(OxavUnmapDeviceId(a), 0u);
    ASSERT_EQ(OxavUnmapDeviceId(b), 0u);
    Done(a);
    Done(b);
}

TEST_F(SwapTopTest, InTheNoWaitModeABusyIdAnswersInProgressAndChangesNothing)
{
    UserDevice u7(7), u8(8);
    OxsDevIdUnion ida = MakeId("oxav", 2, 0x53), idb = MakeId("oxav", 2, 0x54);
    OxsDeviceIdState *a = InUse(ida), *b = InUse(idb);
    ASSERT_EQ(OxavMapDeviceId(a, 7), 0u);
    ASSERT_EQ(OxavMapDeviceId(b, 8), 0u);
    platform.calls.clear();
    // Holding a, then b, covers a busy id on either side of the record. The semaphore is held by
    // the thread that swaps, so the waiting mode would never return here.
    for (OxsDeviceIdState *busy : {a, b}) {
        ZarvoGetSema(&busy->sema);
        EXPECT_EQ(Swap(Record(ida, idb, OXS_SWAP_TOP_NO_WAIT)), OXS_STATUS_IN_PROGRESS);
        ZarvoPutSema(&busy->sema);
    }
    EXPECT_EQ(a->mappedTop, u7.ds);
    EXPECT_EQ(b->mappedTop, u8.ds);
    EXPECT_TRUE(platform.calls.empty());
    // Both semaphores were given back.
    EXPECT_EQ(Swap(Record(ida, idb, OXS_SWAP_TOP_NO_WAIT)), 0u);
    EXPECT_EQ(a->mappedTop, u8.ds);
    // The ids are still crossed, a with u8 at top and u7 at bottom, so each end is unmapped by
    // itself with its own user device.
    ASSERT_EQ(OxsUnmapAtTop(a, u8.ds), 0u);
    ASSERT_EQ(OxsUnmapAtTop(b, u7.ds), 0u);
    ASSERT_EQ(OxsUnmapAtBottom(a, u7.ds), 0u);
    ASSERT_EQ(OxsUnmapAtBottom(b, u8.ds), 0u);
    Done(a);
    Done(b);
}

TEST_F(SwapTopTest, TheOnlyMappedUserDeviceMovesToTheOtherId)
{
    UserDevice u9(9);
    OxsDevIdUnion ida = MakeId("oxav", 2, 0x55), idb = MakeId("oxav", 2, 0x56);
    OxsDeviceIdState *a = InUse(ida), *b = InUse(idb);
    ASSERT_EQ(OxavMapDeviceId(a, 9), 0u);
    // With nothing at b's top there is nothing to bring back to a: u9 goes over to b and a is left
    // without a top, while u9 stays at a's bottom.
    EXPECT_EQ(Swap(Record(ida, idb, OXS_SWAP_TOP_WAIT)), 0u);
    EXPECT_EQ(a->mappedTop, nullptr);
    EXPECT_EQ(b->mappedTop, u9.ds);
    EXPECT_EQ(u9.ds->topIdState, b);
    ASSERT_EQ(OxsUnmapAtTop(b, u9.ds), 0u);
    ASSERT_EQ(OxsUnmapAtBottom(a, u9.ds), 0u);
    Done(a);
    Done(b);
}

TEST_F(SwapTopTest, AMapThatFailsIsReportedAndAStuckPairLogged)
{
    UserDevice u10(10), u11(11);
    OxsDevIdUnion ida = MakeId("oxav", 2, 0x59), idb = MakeId("oxav", 2, 0x5A);
    OxsDeviceIdState *a = InUse(ida), *b = InUse(idb);
    ASSERT_EQ(OxavMapDeviceId(a, 10), 0u);
    ASSERT_EQ(OxavMapDeviceId(b, 11), 0u);
    QvkDebugLogClear();
    // Set only after both ids are mapped, since those maps have to succeed. The swap then gets its
    // unmaps through, fails to map crosswise and fails again when it tries to restore.
    platform.failTop = OXS_STATUS_FAILED; // no map at top succeeds, not even the way back
    EXPECT_EQ(Swap(Record(ida, idb, OXS_SWAP_TOP_WAIT)), OXS_STATUS_FAILED);
    EXPECT_TRUE(LogHas("SwapTop stuck userDev1"));
    EXPECT_EQ(a->mappedTop, nullptr);
    EXPECT_EQ(b->mappedTop, nullptr);
    // The failed path has to resume both user devices too.
    EXPECT_EQ(u10.ds->suspendNesting + u11.ds->suspendNesting, 0);
    platform.failTop = 0;
    // Neither top came back, so only the bottoms are left to unmap.
    ASSERT_EQ(OxsUnmapAtBottom(a, u10.ds), 0u);
    ASSERT_EQ(OxsUnmapAtBottom(b, u11.ds), 0u);
    Done(a);
    Done(b);
}

// A swap onto an identity no disk has would send the user device's requests
// into a column that is not there and to no bottom.
TEST_F(SwapTopTest, AnIdentityWithoutAStateOrAColumnIsNotFoundAndNothingIsCreated)
{
    UserDevice u12(12);
    OxsDevIdUnion ida = MakeId("oxav", 2, 0x5B), unknown = MakeId("oxav", 2, 0x5C),
                  bare = MakeId("oxav", 2, 0x5D);
    OxsDeviceIdState *a = InUse(ida);
    ASSERT_EQ(OxavMapDeviceId(a, 12), 0u);
    OxsDeviceIdState *b = OxsDeviceIdOpen(&bare); // a state without a column
    platform.calls.clear();
    // Each of the two ids is tried as the second of the record in the waiting mode and as the
    // first in the no-wait mode.
    for (const OxsDevIdUnion &other : {unknown, bare}) {
        EXPECT_EQ(Swap(Record(ida, other, OXS_SWAP_TOP_WAIT)), OXS_STATUS_NOT_FOUND);
        EXPECT_EQ(Swap(Record(other, ida, OXS_SWAP_TOP_NO_WAIT)), OXS_STATUS_NOT_FOUND);
    }
    // The refused swaps looked the identity up without creating a state for it.
    EXPECT_EQ(OxsDeviceIdFind(&unknown), nullptr);
    EXPECT_EQ(a->mappedTop, u12.ds);
    EXPECT_EQ(u12.ds->topIdState, a);
    EXPECT_TRUE(platform.calls.empty());
    // Only the open above still counts, so the two refused swaps that named this id kept no
    // reference to it.
    EXPECT_EQ(RefCount(b), 1);
    OxsDeviceIdClose(b);
    ASSERT_EQ(OxavUnmapDeviceId(a), 0u);
    Done(a);
}

TEST_F(SwapTopTest, RecordsThatCannotBeSwappedAreRefusedFirst)
{
    OxsDevIdUnion ida = MakeId("oxav", 2, 0x57), idb = MakeId("oxav", 2, 0x58), none{};
    OxsSwapTopRecord record = Record(ida, idb, OXS_SWAP_TOP_WAIT);
    // One byte short is refused by size; the null record next comes with the right size, so it is
    // the pointer that is refused.
    EXPECT_EQ(OxavIocmdSwapTop(&record, sizeof record - 1), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(OxavIocmdSwapTop(nullptr, sizeof record), OXS_STATUS_INVALID_ARGUMENT);
    // No id here was opened in this test. That mode 2 and the same id twice answer
    // INVALID_ARGUMENT, not NOT_FOUND, shows that both are checked before the ids are looked up.
    struct Case {
        OxsSwapTopRecord record;
        OxsStatus status;
    } cases[] = {
        {Record(ida, idb, 2), OXS_STATUS_INVALID_ARGUMENT},
        {Record(ida, none, 0), OXS_STATUS_NOT_FOUND},
        {Record(none, idb, 1), OXS_STATUS_NOT_FOUND},
        {Record(ida, ida, 0), OXS_STATUS_INVALID_ARGUMENT}, // would wait for itself
    };
    for (const Case &c : cases)
        EXPECT_EQ(Swap(c.record), c.status);
    EXPECT_TRUE(platform.calls.empty());
}

} // namespace
} // namespace swap_test
