// Start and stop of a column's devices: the extension's entry or a start or
// stop pirp, the started count of exported devices, refusal of a stop with
// held requests, and the redirection to an alternate top.
#include <gtest/gtest.h>

#include "devid_fixture.h"

namespace devid_start_test
{

using namespace devidfix;

namespace
{

// What the extension's entry returns: 0 for success, anything else for a failure. SetUp resets it
// to 0.
int32_t entryAnswer;
// The start argument of each call in order, 1 for a start and 0 for a stop, so a test can tell
// which requests got as far as the entry.
std::vector<int32_t> entryCalls;
int32_t StartStopEntry(ZarvoDev *, int32_t start)
{
    entryCalls.push_back(start);
    return entryAnswer;
}
ExtensionDescriptor withEntry;

class DevIdStartTest : public DevIdPlatformTest
{
protected:
    static void SetUpTestSuite()
    {
        DevIdPlatformTest::SetUpTestSuite();
        strcpy(withEntry.name, "START");
        // A device created with this descriptor is started and stopped through the entry above, in
        // place of a start or stop pirp.
        withEntry.startStop = StartStopEntry;
    }
    void SetUp() override
    {
        entryAnswer = 0;
        entryCalls.clear();
        DevIdPlatformTest::SetUp();
    }
};

TEST_F(DevIdStartTest, AnExportedDeviceIsStartedOnceAndCountedPerUser)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 1);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ZarvoDev *top = state->top;
    struct Step {
        int32_t (*op)(ZarvoDev *);
        int32_t started, count;
    };
    // Over the four steps started goes 1, 1, 1, 0 while the count goes 1, 2, 1, 0. Only the first
    // start and the last stop change the device; the steps between them just move the count.
    const Step steps[] = {
        {OxsStartDevice, 1, 1}, // a start pirp through the column
        {OxsStartDevice, 1, 2}, // already started: only counted
        {OxsStopDevice, 1, 1},  // still used by another: only counted down
        {OxsStopDevice, 0, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.op(top), 0);
        EXPECT_EQ(top->started, s.started);
        EXPECT_EQ(state->startedCount, s.count);
    }
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdStartTest, TheExtensionsEntryDecidesAndAFailureChangesNothing)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 2);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZarvoDev *dev = ZarvoCreateDevice(state, &withEntry);
    // The entry's own value is not passed on: its 7 comes back from OxsStartDevice as 1.
    entryAnswer = 7;
    EXPECT_EQ(OxsStartDevice(dev), 1);
    EXPECT_EQ(dev->started, 0);
    entryAnswer = 0;
    EXPECT_EQ(OxsStartDevice(dev), 0);
    EXPECT_EQ(dev->started, 1);
    EXPECT_EQ(state->startedCount, 0); // not exported to the platform
    EXPECT_EQ(OxsStopDevice(dev), 0);
    // The failed start, the start that worked and the stop. The failed one is listed too, since
    // the entry records the call before it answers.
    EXPECT_EQ(entryCalls, (std::vector<int32_t>{1, 1, 0}));
    ZarvoDestroyDevice(dev);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdStartTest, AStopWithHeldOrWaitingRequestsFailsAtOnce)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 3);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZarvoDev *dev = ZarvoCreateDevice(state, &withEntry);
    ASSERT_EQ(OxsStartDevice(dev), 0);
    // Sets one field at a time through a pointer to member, so each is shown to block the stop
    // alone. Both counts must be 0 before a stop can go through.
    for (int32_t ZarvoDev::*field : {&ZarvoDev::queuedCount, &ZarvoDev::syncWaiters}) {
        dev->*field = 1;
        EXPECT_EQ(OxsStopDevice(dev), 1);
        EXPECT_EQ(dev->started, 1);
        dev->*field = 0;
    }
    // Still only the start from above: the refused stops were turned away before the entry was
    // called.
    EXPECT_EQ(entryCalls, (std::vector<int32_t>{1}));
    EXPECT_EQ(OxsStopDevice(dev), 0);
    ZarvoDestroyDevice(dev);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdStartTest, AGroupMemberIsStartedThroughItsAlternateTop)
{
    OxsDevIdUnion ids[2] = {MakeId("oxav", 2, 4), MakeId("oxav", 2, 5)};
    OxsDeviceIdState *member = OxsDeviceIdOpen(&ids[0]);
    OxsDeviceIdState *imported = OxsDeviceIdOpen(&ids[1]);
    ZarvoDev *memberDev = ZarvoCreateDevice(member, &withEntry);
    ZarvoDev *importedTop = ZarvoCreateDevice(imported, &withEntry);
    // Linked by hand, without taking a reference. It is cleared again below before importedTop is
    // destroyed, so the member does not point at a freed device.
    member->alternateTop = importedTop;
    ZarvoGetSema(&imported->sema); // held by the caller: not taken again
    EXPECT_EQ(OxsStartDevice(memberDev), 0);
    ZarvoPutSema(&imported->sema);
    // A start through the member marks both devices started, and the stop below clears both.
    EXPECT_EQ(importedTop->started, 1);
    EXPECT_EQ(memberDev->started, 1);
    // The semaphore has been put by now, so the redirection is run once with the caller holding it
    // and once without.
    EXPECT_EQ(OxsStopDevice(memberDev), 0);
    EXPECT_EQ(importedTop->started, 0);
    EXPECT_EQ(memberDev->started, 0);
    member->alternateTop = nullptr;
    ZarvoDestroyDevice(memberDev);
    ZarvoDestroyDevice(importedTop);
    OxsDeviceIdClose(member);
    OxsDeviceIdClose(imported);
}

} // namespace
} // namespace devid_start_test
