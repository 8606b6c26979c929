// The device tree: device states by record key with their reference counts,
// the radix tables, the conversions between records, user device numbers and
// top devices, and the hash of a device identity.
#include <gtest/gtest.h>

#include <chrono>

#include "core_fixture.h"

namespace devtree_test
{

using namespace corefix;

namespace
{

int created;
int destroyed;
// User device numbers in the order the platform was asked to open them; a refused number is not
// added. The list below does the same for closes.
std::vector<uint32_t> opened;
std::vector<uint32_t> closed;
// The one number that UserDevOpen turns down; none means no refusal. SetUp does not reset it, so
// the test that sets it has to put it back.
uint32_t refuseUserDev = ZARVO_USER_DEV_NONE;
// The only record UserDevToWinDev can resolve, or null for no record. Like refuseUserDev it is put
// back by the test that sets it.
FakeWinDev *byNumber;

void Created(ZarvoDevState *state)
{
    created++;
    // Needs the user device number to be filled in before the hook runs. Tests recognise the
    // hook's work by this name, for example Zarvo7 for number 7.
    snprintf(state->displayName, sizeof state->displayName, "Zarvo%u", state->userDev);
}
void Destroyed(ZarvoDevState *)
{
    destroyed++;
}
int32_t UserDevOpen(uint32_t userDev)
{
    if (userDev == refuseUserDev)
        return 1;
    opened.push_back(userDev);
    return 0;
}
void UserDevClose(uint32_t userDev)
{
    closed.push_back(userDev);
}
ZarvoWinZarvoDev *UserDevToWinDev(uint32_t userDev)
{
    return byNumber && byNumber->userDev == userDev ? reinterpret_cast<ZarvoWinZarvoDev *>(byNumber)
                                                    : nullptr;
}

// Records what the platform hooks are asked to do and checks after each test that no pool block is
// left. The tree keeps a reference of its own on each state, so a test that opens a state once
// closes it twice to have it deleted.
class DevTreeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        StartCore();
        zarvoPlatformHooks.devStateCreated = Created;
        zarvoPlatformHooks.devStateDestroyed = Destroyed;
        zarvoPlatformHooks.userDevOpen = UserDevOpen;
        zarvoPlatformHooks.userDevClose = UserDevClose;
        zarvoPlatformHooks.userDevToWinDev = UserDevToWinDev;
    }
    void SetUp() override
    {
        created = destroyed = 0;
        opened.clear();
        closed.clear();
        mark = QvkPoolMark();
    }
    void TearDown() override { EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark); }
    // The driver only sees an opaque record type, so the fake is passed under that type.
    static ZarvoWinZarvoDev *Rec(FakeWinDev &win) { return reinterpret_cast<ZarvoWinZarvoDev *>(&win); }
    ULONGLONG mark = 0;
};

TEST_F(DevTreeTest, OpensShareOneStateAndTheThirdCloseDeletesIt)
{
    FakeWinDev win{0x31, 7};
    ZarvoDevState *first = ZarvoDevStateOpen(Rec(win));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->refCount, 2); // the tree's and the caller's
    EXPECT_STREQ(first->displayName, "Zarvo7");
    EXPECT_EQ(first->userDev, 7u);
    EXPECT_EQ(ZarvoDevStateOpen(Rec(win)), first);
    EXPECT_EQ(first->refCount, 3);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(opened, std::vector<uint32_t>{7});

    ZarvoDevStateClose(first);
    ZarvoDevStateClose(first);
    // Unlike OxsDeviceIdFind, this find takes no reference: the count on the next line is still
    // the tree's 1.
    EXPECT_EQ(ZarvoDevStateFind(Rec(win)), first);
    EXPECT_EQ(first->refCount, 1);
    EXPECT_EQ(destroyed, 0);

    // The counts run 2, 3, 2, 1, and this third close gives up the tree's own reference. The state
    // is gone afterwards, so the checks below go by the record and not by the pointer.
    ZarvoDevStateClose(first);
    EXPECT_EQ(ZarvoDevStateFind(Rec(win)), nullptr);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(closed, std::vector<uint32_t>{7});
    EXPECT_EQ(pZarvoDevTreeRoot, nullptr);
}

TEST_F(DevTreeTest, ReleasingIdleStatesFreesOnlyThoseNobodyHolds)
{
    FakeWinDev idle{0x35, 3}, held{0x36, 4};
    // An open followed by one close leaves just the tree's reference, which is what makes a state
    // idle.
    ZarvoDevStateClose(ZarvoDevStateOpen(Rec(idle)));
    ZarvoDevState *kept = ZarvoDevStateOpen(Rec(held));
    ZarvoDevTreeReleaseIdleStates();
    EXPECT_EQ(ZarvoDevStateFind(Rec(idle)), nullptr);
    EXPECT_EQ(ZarvoDevStateFind(Rec(held)), kept);
    EXPECT_EQ(closed, std::vector<uint32_t>{3});
    // Once its holder lets go, the second state is idle as well, and the next release takes it and
    // empties the tree.
    ZarvoDevStateClose(kept);
    ZarvoDevTreeReleaseIdleStates();
    EXPECT_EQ(pZarvoDevTreeRoot, nullptr);
    EXPECT_EQ(destroyed, 2);
}

TEST_F(DevTreeTest, APlatformThatRefusesTheUserDeviceGivesNullAndAnEmptyTree)
{
    FakeWinDev win{0x32, 9};
    refuseUserDev = 9;
    EXPECT_EQ(ZarvoDevStateOpen(Rec(win)), nullptr);
    // Put back before the checks so that later tests can open user device 9.
    refuseUserDev = ZARVO_USER_DEV_NONE;
    EXPECT_EQ(created, 0);
    EXPECT_EQ(pZarvoDevTreeRoot, nullptr);
}

TEST_F(DevTreeTest, TheFinalCloseWaitsForOutstandingRequests)
{
    FakeWinDev win{0x33, 3};
    ZarvoDevState *state = ZarvoDevStateOpen(Rec(win));
    ZarvoDevStateClose(state);
    // The close above left only the tree's reference. A request still outstanding at the top now
    // makes the next close, the final one, wait.
    ZarvoDevStateSlotOf(state, 0)->topOutstanding = 1;
    std::atomic<bool> done{false};
    // On a thread of its own, as this close sleeps until the request count drops and would
    // otherwise block the test.
    std::thread closer([&] {
        ZarvoDevStateClose(state);
        done = true;
    });
    // The closer sleeps on the state's channel.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls for the sleeper under the state's lock. The deadline keeps a close that never sleeps
    // from hanging the loop; the checks that follow then report it.
    for (;;) {
        ZarvoPlatformLock(&state->lock);
        int sleepers = state->sleepers;
        ZarvoPlatformUnlock(&state->lock);
        if (sleepers == 1 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::yield();
    }
    EXPECT_FALSE(done);
    // The count is changed and the channel woken under one hold of the lock, so the closer cannot
    // check the old count and then fall asleep after the wakeup has passed.
    ZarvoPlatformLock(&state->lock);
    ZarvoDevStateSlotOf(state, 0)->topOutstanding = 0;
    ZarvoWakeup(&state->channel);
    ZarvoPlatformUnlock(&state->lock);
    closer.join();
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(ZarvoDevStateFind(Rec(win)), nullptr);
}

TEST_F(DevTreeTest, AnOpenDuringTheFinalCloseKeepsTheState)
{
    FakeWinDev win{0x34, 4};
    ZarvoDevState *state = ZarvoDevStateOpen(Rec(win));
    ZarvoDevStateClose(state);
    ZarvoDevStateSlotOf(state, 0)->completers = 1; // a bottom completion is still finishing on it
    std::thread closer([&] { ZarvoDevStateClose(state); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        ZarvoPlatformLock(&state->lock);
        int sleepers = state->sleepers;
        ZarvoPlatformUnlock(&state->lock);
        if (sleepers == 1 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::yield();
    }
    // The closer has already dropped the tree's reference, so this open takes the count from 0 to
    // 1. The completer count is still 1, so the closer gives up because of the new reference and
    // not because the wait was over.
    EXPECT_EQ(ZarvoDevStateOpen(Rec(win)), state); // wakes the closer
    closer.join();
    EXPECT_EQ(state->refCount, 1); // the new open's, given back below
    EXPECT_EQ(destroyed, 0);
    // Cleared before the last close, which would otherwise sleep with nobody left to wake it.
    ZarvoDevStateSlotOf(state, 0)->completers = 0;
    ZarvoDevStateClose(state);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(DevTreeTest, AnOverflowingCountFreezesTheState)
{
    FakeWinDev win{0x35, 5};
    QvkDebugLogClear();
    ZarvoDevState *state = ZarvoDevStateOpen(Rec(win));
    // Goes straight to the limit; the open below must then freeze the state and leave the count
    // alone instead of wrapping it.
    state->refCount = INT32_MAX;
    EXPECT_EQ(ZarvoDevStateOpen(Rec(win)), state);
    EXPECT_EQ(state->frozen, 1);
    EXPECT_EQ(state->refCount, INT32_MAX);
    EXPECT_TRUE(LogHas("ZX-oxav Error:pDevState refCnt overflow; opens and closes will be ignored."));
    ZarvoDevStateClose(state);
    EXPECT_EQ(state->refCount, INT32_MAX); // closes are ignored too
    EXPECT_EQ(ZarvoDevStateFind(Rec(win)), state);
    // Let it go for the leak check.
    state->frozen = 0;
    state->refCount = 1;
    ZarvoDevStateClose(state);
    EXPECT_EQ(ZarvoDevStateFind(Rec(win)), nullptr);
}

TEST_F(DevTreeTest, KeysAcrossTheWholeRangeFindTheirStates)
{
    // Both ends of the 20-bit range and close neighbours such as 0xF and 0x10, all in the tree
    // together so that a wrong slot would show up as another key's state.
    const uint32_t keys[] = {0, 1, 0xF, 0x10, 0x100, 0x12345, 0xFFFFF};
    FakeWinDev wins[std::size(keys)];
    ZarvoDevState *states[std::size(keys)];
    for (size_t i = 0; i < std::size(keys); i++) {
        wins[i] = FakeWinDev{keys[i], (uint32_t)i};
        states[i] = ZarvoDevStateOpen(Rec(wins[i]));
    }
    for (size_t i = 0; i < std::size(keys); i++)
        EXPECT_EQ(ZarvoDevStateFind(Rec(wins[i])), states[i]) << keys[i];
    // Only the low 20 bits key the tree.
    FakeWinDev alias{0x100000 | keys[5], 99};
    EXPECT_EQ(ZarvoDevStateFind(Rec(alias)), states[5]);
    for (size_t i = 0; i < std::size(keys); i++) {
        // One close for the open and one for the tree's reference, which empties the tree.
        ZarvoDevStateClose(states[i]);
        ZarvoDevStateClose(states[i]);
    }
    EXPECT_EQ(pZarvoDevTreeRoot, nullptr);
}

TEST_F(DevTreeTest, RadixRemoveFreesOnlyNodesThatEmpty)
{
    void *root = nullptr;
    const ZarvoRadixShape shape = {4, 5}; // the device-id index table's shape
    int a = 0, b = 0;
    ZarvoRadixInsert(&root, &shape, 3, &a, &zarvoDevTreeLock);
    // 7 << 15 is 0x38000, so this key is 0x38003: it agrees with 3 in the low 15 bits and differs
    // only above them. The two entries part near the root and have separate nodes below it.
    ZarvoRadixInsert(&root, &shape, 3 | (7u << 15), &b, &zarvoDevTreeLock);
    EXPECT_EQ(ZarvoRadixLookup(root, &shape, 3), &a);
    EXPECT_EQ(ZarvoRadixLookup(root, &shape, 3 | (7u << 15)), &b);
    EXPECT_EQ(ZarvoRadixLookup(root, &shape, 4), nullptr);
    // Frees the nodes that served key 3 alone. Those on the path to the other key must stay, the
    // root among them, until the second removal empties them.
    ZarvoRadixRemove(&root, &shape, 3, &zarvoDevTreeLock);
    EXPECT_EQ(ZarvoRadixLookup(root, &shape, 3), nullptr);
    EXPECT_EQ(ZarvoRadixLookup(root, &shape, 3 | (7u << 15)), &b);
    ZarvoRadixRemove(&root, &shape, 3 | (7u << 15), &zarvoDevTreeLock);
    EXPECT_EQ(root, nullptr);
}

TEST_F(DevTreeTest, InsertWaitsForANodeWhenPoolIsShort)
{
    void *root = nullptr;
    int value = 0;
    // Makes a node allocation fail. The insert reports no failure to its caller, so it has to wait
    // and try again; the lookup below shows that the entry still got in.
    QvkPoolFailTag(QvkTag("OxaA"), 1);
    ZarvoRadixInsert(&root, &zarvoDevTreeShape, 0x54321, &value, &zarvoDevTreeLock);
    QvkPoolFailReset();
    EXPECT_EQ(ZarvoRadixLookup(root, &zarvoDevTreeShape, 0x54321), &value);
    ZarvoRadixRemove(&root, &zarvoDevTreeShape, 0x54321, &zarvoDevTreeLock);
    EXPECT_EQ(root, nullptr);
}

TEST_F(DevTreeTest, RecordsUserDevicesAndTopDevicesConvert)
{
    // Null and the none number stand for each other in the two directions of the conversion.
    EXPECT_EQ(ZarvoDevToZarvoUserDev(nullptr), ZARVO_USER_DEV_NONE);
    EXPECT_EQ(ZarvoUserDevToZarvoDev(ZARVO_USER_DEV_NONE), nullptr);
    FakeWinDev win{0x36, 12};
    byNumber = &win;
    EXPECT_EQ(ZarvoDevToZarvoUserDev(Rec(win)), 12u);
    EXPECT_EQ(ZarvoUserDevToZarvoDev(12), Rec(win));
    EXPECT_EQ(ZarvoUserDevToZarvoDev(13), nullptr);
    byNumber = nullptr;

    // A top device takes three things, added one by one here: a state for the record, an identity
    // state at its top, and a device on that identity. Without one of the first two the answer is
    // null.
    EXPECT_EQ(ZarvoDevTopDevice(Rec(win)), nullptr); // no state
    ZarvoDevState *state = ZarvoDevStateOpen(Rec(win));
    EXPECT_EQ(ZarvoDevTopDevice(Rec(win)), nullptr); // no top id
    OxsDeviceIdState *id = NewIdState("oxav");
    ZarvoDev *dev = ZarvoCreateDeviceX(id, nullptr, nullptr, 0);
    // Linked by hand without a reference, so it has to be cleared again before the identity state
    // is freed.
    state->topIdState = id;
    EXPECT_EQ(ZarvoDevTopDevice(Rec(win)), dev);
    state->topIdState = nullptr;
    ZarvoDestroyDevice(dev);
    FreeIdState(id);
    ZarvoDevStateClose(state);
    ZarvoDevStateClose(state);
}

TEST_F(DevTreeTest, IdentityHashAndMatch)
{
    OxsDevIdUnion zero{};
    // Zero bytes add nothing to a sum that starts at 0, and shifting 0 leaves 0, so the empty
    // identity lands in bucket 0.
    EXPECT_EQ(ZarvoDeviceIdHash(&zero), 0u);
    OxsDevIdUnion id{};
    strcpy(id.owner, "oxav");
    id.version = 1;
    id.kind = 2;
    id.value[0] = 0x42;
    // One-at-a-time over the 64 bytes, without the final shift by 15.
    EXPECT_EQ(ZarvoDeviceIdHash(&id), 0x15Au);
    uint32_t bucket = ZarvoDeviceIdHash(&id);
    id.value[31] ^= 1;
    // Hashes serve as bucket numbers, so they must stay below 4096. Changing one bit of the value
    // has to move this identity to another bucket.
    EXPECT_LT(ZarvoDeviceIdHash(&id), 4096u);
    EXPECT_NE(ZarvoDeviceIdHash(&id), bucket);

    // Laid out like a table entry: the identity starts 32 bytes in, and the match compares from
    // there.
    unsigned char entry[32 + sizeof(OxsDevIdUnion)] = {};
    memcpy(entry + 32, &id, sizeof id);
    EXPECT_EQ(ZarvoDeviceIdMatch(&id, sizeof id, entry), 1);
    EXPECT_EQ(ZarvoDeviceIdMatch(&id, 20, entry), 1);
    // Spoils only the last of the 64 bytes. A comparison of the full length now fails, while one
    // of 63 bytes stops just short of it and still matches.
    entry[32 + 63] ^= 0xFF;
    EXPECT_EQ(ZarvoDeviceIdMatch(&id, sizeof id, entry), 0);
    EXPECT_EQ(ZarvoDeviceIdMatch(&id, 63, entry), 1);
    EXPECT_EQ(ZarvoDeviceIdMatch(&id, sizeof id + 1, entry), 0);
}

} // namespace
} // namespace devtree_test
