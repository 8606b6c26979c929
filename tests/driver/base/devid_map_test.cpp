// Mapping device-id states to user devices: both sides, the references each
// mapping holds, busy and not-found answers that change nothing, failing
// platform hooks, the I/O held back while a side changes, the pirp cache of
// an exported column, and the unmap entry points.
#include <gtest/gtest.h>

#include "devid_fixture.h"

namespace devid_map_test
{

using namespace devidfix;

namespace
{

class DevIdMapTest : public DevIdPlatformTest
{
};

using Calls = std::vector<std::string>;

// Follows the counts through a whole round: mapping takes the state from 1 to 3 and the user
// device from 2 to 4, and unmapping brings both back. The platform is called for the top before
// the bottom in both directions.
TEST_F(DevIdMapTest, MappingAUserDeviceLinksBothSidesAndHoldsReferencesOnBoth)
{
    UserDevice user(5);
    OxsDevIdUnion id = MakeId("oxav", 2, 1);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxavMapDeviceId(state, 5), 0u);
    EXPECT_EQ(state->mappedTop, user.ds);
    EXPECT_EQ(state->mappedBottom, user.ds);
    EXPECT_EQ(user.ds->topIdState, state);
    EXPECT_EQ(user.ds->bottomIdState, state);
    EXPECT_EQ(RefCount(state), 3);   // the open's and one per side
    EXPECT_EQ(user.ds->refCount, 4); // the tree's, the fixture's and one per side
    EXPECT_EQ(platform.calls, (Calls{"mapTop:5", "mapBottom:5"}));
    // These flags are noted by the hooks while the mapping is under way. The two counters below
    // are back at 0 by then, so together they show that I/O was held back during the change and
    // let go after it.
    EXPECT_TRUE(platform.sawTopSuspended);
    EXPECT_TRUE(platform.sawBottomHeld);
    EXPECT_EQ(user.ds->suspendNesting, 0);
    EXPECT_EQ(user.ds->bottomBlocked, 0);

    ASSERT_EQ(OxavUnmapDeviceId(state), 0u);
    EXPECT_EQ(state->mappedTop, nullptr);
    EXPECT_EQ(state->mappedBottom, nullptr);
    EXPECT_EQ(user.ds->topIdState, nullptr);
    EXPECT_EQ(user.ds->bottomIdState, nullptr);
    EXPECT_EQ(RefCount(state), 1);
    EXPECT_EQ(user.ds->refCount, 2);
    EXPECT_EQ(platform.calls, (Calls{"mapTop:5", "mapBottom:5", "unmapTop:5", "unmapBottom:5"}));
    EXPECT_TRUE(platform.sawTopSuspended);
    EXPECT_TRUE(platform.sawBottomHeld);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdMapTest, ANumberWithoutAUserDeviceIsAnInvalidArgument)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 2);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    EXPECT_EQ(OxavMapDeviceId(state, 77), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(state->mappedTop, nullptr);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdMapTest, MappingWhatIsMappedAlreadyIsBusyAndChangesNothing)
{
    UserDevice a(6), b(7);
    OxsDevIdUnion ids[2] = {MakeId("oxav", 2, 3), MakeId("oxav", 2, 4)};
    OxsDeviceIdState *first = OxsDeviceIdOpen(&ids[0]);
    OxsDeviceIdState *second = OxsDeviceIdOpen(&ids[1]);
    ASSERT_EQ(OxavMapDeviceId(first, 6), 0u);
    // Forgets the calls of the good mapping, so that the empty list checked below proves the
    // refused attempts never reached a platform hook.
    platform.calls.clear();
    EXPECT_EQ(OxavMapDeviceId(first, 7), OXS_STATUS_BUSY);  // the state is mapped
    EXPECT_EQ(OxavMapDeviceId(second, 6), OXS_STATUS_BUSY); // the user device is
    // The one-sided calls are made with both semaphores held, the state's taken before the user
    // device's and given back in reverse. Keep this order in new callers; taking them the other
    // way round elsewhere could deadlock.
    ZarvoGetSema(&second->sema);
    ZarvoGetSema(&a.ds->sema);
    // The second state is free on both sides, so the busy answer can only come from the user
    // device, which the first state occupies.
    EXPECT_EQ(OxsMapAtTop(second, a.ds), OXS_STATUS_BUSY);
    EXPECT_EQ(OxsMapAtBottom(second, a.ds), OXS_STATUS_BUSY);
    ZarvoPutSema(&a.ds->sema);
    ZarvoPutSema(&second->sema);
    EXPECT_TRUE(platform.calls.empty());
    EXPECT_EQ(first->mappedTop, a.ds);
    EXPECT_EQ(second->mappedTop, nullptr);
    EXPECT_EQ(RefCount(second), 1);
    // Still just the tree's and the fixture's references: the refused mapping to user device 7
    // left none behind.
    EXPECT_EQ(b.ds->refCount, 2);
    EXPECT_EQ(OxavUnmapDeviceId(first), 0u);
    OxsDeviceIdClose(first);
    OxsDeviceIdClose(second);
}

TEST_F(DevIdMapTest, UnmappingFromAUserDeviceThatIsNotTheMappedOneIsNotFound)
{
    UserDevice a(8), b(9);
    OxsDevIdUnion id = MakeId("oxav", 2, 5);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    // Nothing is mapped yet, so both entry points, the one that starts from the state and the one
    // that starts from the user device, have nothing to undo.
    EXPECT_EQ(OxavUnmapDeviceId(state), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(OxavUnmapUserDev(b.ds), OXS_STATUS_NOT_FOUND);
    ASSERT_EQ(OxavMapDeviceId(state, 8), 0u);
    ZarvoGetSema(&state->sema);
    ZarvoGetSema(&b.ds->sema);
    // The state is mapped, but to a and not to b. The pair has to match, so the calls must not
    // simply undo whatever mapping the state has.
    EXPECT_EQ(OxsUnmapAtTop(state, b.ds), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(OxsUnmapAtBottom(state, b.ds), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(OxsUnmapDeviceIdState(state, b.ds), OXS_STATUS_NOT_FOUND);
    ZarvoPutSema(&b.ds->sema);
    ZarvoPutSema(&state->sema);
    EXPECT_EQ(state->mappedTop, a.ds);
    // Starting from the user device is enough: its mapped state is found from there and both sides
    // are cleared, as OxavUnmapDeviceId does from the other end.
    EXPECT_EQ(OxavUnmapUserDev(a.ds), 0u);
    EXPECT_EQ(state->mappedTop, nullptr);
    EXPECT_EQ(state->mappedBottom, nullptr);
    EXPECT_EQ(RefCount(state), 1);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdMapTest, AFailingHookLeavesBothSidesUnmapped)
{
    struct Case {
        OxsStatus top, bottom;
        Calls calls;
    };
    // When the top fails, the bottom is never tried and there is nothing to undo. When the bottom
    // fails, the top is already mapped, so unmapTop has to follow; unmapBottom does not, as that
    // side never took hold.
    const Case cases[] = {
        {OXS_STATUS_BUSY, 0, {"mapTop:10"}},
        {0, OXS_STATUS_BUSY, {"mapTop:10", "mapBottom:10", "unmapTop:10"}},
    };
    UserDevice user(10);
    OxsDevIdUnion id = MakeId("oxav", 2, 6);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    for (const Case &c : cases) {
        // Clears the calls and the failures set by the previous case, so each expected list starts
        // from nothing.
        ResetPlatform();
        platform.failTop = c.top;
        platform.failBottom = c.bottom;
        EXPECT_EQ(OxavMapDeviceId(state, 10), OXS_STATUS_BUSY);
        EXPECT_EQ(platform.calls, c.calls);
        EXPECT_EQ(state->mappedTop, nullptr);
        EXPECT_EQ(state->mappedBottom, nullptr);
        EXPECT_EQ(user.ds->topIdState, nullptr);
        EXPECT_EQ(RefCount(state), 1);
        EXPECT_EQ(user.ds->refCount, 2);
        // The suspension and the hold must be lifted on the failing paths as well, or the user
        // device would stay blocked after a mapping that never happened.
        EXPECT_EQ(user.ds->suspendNesting, 0);
        EXPECT_EQ(user.ds->bottomBlocked, 0);
    }
    OxsDeviceIdClose(state);
}

TEST_F(DevIdMapTest, TopMappingOfAnExportedColumnKeepsAPirpCache)
{
    UserDevice user(11);
    OxsDevIdUnion id = MakeId("oxav", 2, 7);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    // Configuring has to come before the mapping: the cache is kept for a column that is already
    // exported when its top is mapped.
    ASSERT_EQ(OxsConfigDeviceId(state), 0u); // exported to the platform
    ASSERT_EQ(OxavMapDeviceId(state, 11), 0u);
    EXPECT_GT(ZarvoIoStateCached(user.ds), 0);
    EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
    // Unmapping empties the cache again, and it is done before the column is taken down.
    EXPECT_EQ(ZarvoIoStateCached(user.ds), 0);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

// Copied from the driver while a mapping is in progress. The count is back at 0 once the call
// returns, so it can only be seen from inside a hook.
int32_t registeringSeen;
OxsStatus WatchRegistering(OxsDeviceIdState *, ZarvoDevState *)
{
    registeringSeen = ZxBaseDriver.registering;
    return 0;
}

TEST_F(DevIdMapTest, AnExtensionsMappingCountsAsARegistrationAndIsRefusedAtShutdown)
{
    UserDevice user(12);
    // The owner EXTA, unlike the oxav of the other tests, makes this an extension's identity; its
    // mapping is counted as a registration and refused while the driver shuts down.
    OxsDevIdUnion id = MakeId("EXTA", 9, 8);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZxBaseDriver.shuttingDown = 1;
    EXPECT_EQ(OxavMapDeviceId(state, 12), OXS_STATUS_BUSY);
    ZxBaseDriver.shuttingDown = 0;
    // The refusal comes before the platform is asked for anything.
    EXPECT_TRUE(platform.calls.empty());

    zarvoPlatformHooks.mapAtTop = WatchRegistering;
    ASSERT_EQ(OxavMapDeviceId(state, 12), 0u);
    // The hook table is global and outlives this test, so the fixture's own hook goes back before
    // the unmapping and the tests that follow.
    zarvoPlatformHooks.mapAtTop = MapTop;
    EXPECT_EQ(registeringSeen, 1);
    EXPECT_EQ(ZxBaseDriver.registering, 0);
    EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdMapTest, WithoutPlatformHooksTheSidesAreLinkedDirectly)
{
    // Keeps the whole table, as four hooks are removed below. It is put back only after the
    // unmapping, which has to work without hooks too. The checks in between are EXPECTs, which do
    // not leave the function, so the restore is reached even when one of them fails.
    ZarvoPlatformHooks saved = zarvoPlatformHooks;
    zarvoPlatformHooks.mapAtTop = zarvoPlatformHooks.mapAtBottom = nullptr;
    zarvoPlatformHooks.unmapAtTop = zarvoPlatformHooks.unmapAtBottom = nullptr;
    UserDevice user(13);
    OxsDevIdUnion id = MakeId("oxav", 2, 9);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    EXPECT_EQ(OxavMapDeviceId(state, 13), 0u);
    EXPECT_EQ(state->mappedBottom, user.ds);
    EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
    OxsDeviceIdClose(state);
    zarvoPlatformHooks = saved;
}

} // namespace
} // namespace devid_map_test
