// The Windows side of device-id states with the real hooks: a configured
// "oxav" identity is shown as a pseudo disk with a user device number, a
// native disk below is claimed instead, other records decline, a LUN filter
// below keeps its column, and the identity on a record follows its maps.
#include "win_fixture.h"

#include <map>

#include "dispatch.h"
#include "win_devid.h"

namespace win_devid_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

std::map<std::pair<uint8_t, uint32_t>, uint32_t> written;
bool failWrites;
NTSTATUS StoreWrite(const OxsDevIdUnion *id, uint32_t type, uint32_t number)
{
    if (failWrites)
        return STATUS_UNSUCCESSFUL;
    written[{id->value[0], type}] = number;
    return STATUS_SUCCESS;
}

class WinDevIdTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        written.clear();
        failWrites = false;
        zarvoWinDevConf = ZarvoWinDevConfStore{nullptr, StoreWrite};
    }
    void TearDown() override
    {
        zarvoWinDevConf = ZarvoWinDevConfStore{};
        EXPECT_EQ(oxsDeviceIdList, nullptr);
        EXPECT_EQ(ZarvoWinUserDevToZarvoDev(0), nullptr);
        WinTest::TearDown();
    }
};

// The device state of a record is kept by the device tree after its last
// user has gone; the final close gives it (and its references on the
// record) back.
void FinalClose(ZarvoWinZarvoDev *record)
{
    ZarvoDevState *left = ZarvoDevStateFind(record);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->refCount, 1);
    ZarvoDevStateClose(left);
}

// A native-disk or LUN record of a number with its kind, opened.
ZarvoWinZarvoDev *NativeRecord(uint32_t number, int32_t kind)
{
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen((int32_t)number);
    record->kind = kind;
    return record;
}

TEST_F(WinDevIdTest, AConfiguredIdentityIsShownAsAPseudoDiskWithAUserDeviceNumber)
{
    OxsDevIdUnion id = MakeId("oxav", 5, 0x41);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_NE(state->top, nullptr);
    EXPECT_TRUE(ZarvoDevIsExportedToPlatform(state->top));
    EXPECT_EQ(state->top->started, 1);
    EXPECT_EQ(state->startedCount, 1);

    ZarvoDevState *ds = state->mappedTop;
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(state->mappedBottom, nullptr);
    EXPECT_EQ(ds->userDev, 0u); // the first free number
    EXPECT_STREQ(ds->displayName, "Zarvo0");
    ZarvoWinZarvoDev *record = ds->winDev;
    EXPECT_EQ(record->kind, ZARVO_WIN_RECORD_PSEUDO);
    EXPECT_EQ(record->claimed, 1);
    EXPECT_EQ(record->idUse, ZARVO_WIN_ID_AT_TOP);
    EXPECT_EQ(memcmp(&record->identity, &id, sizeof id), 0);
    EXPECT_EQ(record->holdCount, 1);
    EXPECT_EQ(record->persistent, 1);
    EXPECT_EQ(written[std::make_pair(uint8_t{0x41}, ZARVO_WIN_ID_TYPE_TOP)], 0u);
    EXPECT_GT(ZarvoIoStateCached(ds), 0);

    ASSERT_EQ(OxsUnconfigDeviceId(state), 0u);
    EXPECT_EQ(state->mappedTop, nullptr);
    EXPECT_EQ(state->top, nullptr);
    EXPECT_EQ(state->startedCount, 0);
    EXPECT_EQ(record->claimed, 0);
    EXPECT_EQ(record->holdCount, 0);
    OxsDeviceIdClose(state);
    FinalClose(record);
    // The persistent number stays reserved for the identity.
    EXPECT_TRUE(zarvoWinUserDevBitmap[0] & 1);
    zarvoWinUserDevBitmap[0] = 0;
}

TEST_F(WinDevIdTest, WithoutAPersistentStoreTheNumberGoesBackAtTheEnd)
{
    zarvoWinDevConf = ZarvoWinDevConfStore{};
    OxsDevIdUnion id = MakeId("oxav", 5, 0x42);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ZarvoWinZarvoDev *record = state->mappedTop->winDev;
    EXPECT_EQ(record->persistent, 0);
    ASSERT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
    FinalClose(record);
    EXPECT_EQ(zarvoWinUserDevBitmap[0], 0);
}

TEST_F(WinDevIdTest, ANativeDiskBelowIsClaimedItselfAndOtherRecordsDecline)
{
    struct Case {
        int32_t kind;
        bool exported;
    };
    for (Case c : {Case{ZARVO_WIN_RECORD_NATIVE, true}, Case{ZARVO_WIN_RECORD_NONE, false}}) {
        ZarvoWinZarvoDev *record = NativeRecord(0x80000101, c.kind);
        OxsDevIdUnion id = MakeId("oxav", 2, 0x43);
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        ASSERT_EQ(OxavMapDeviceId(state, 0x80000101), 0u);
        ASSERT_EQ(OxsConfigDeviceId(state), 0u);
        EXPECT_EQ(ZarvoDevIsExportedToPlatform(state->top), c.exported) << c.kind;
        EXPECT_EQ(record->claimed, c.exported ? 1 : 0);
        EXPECT_EQ(state->top->started, 1); // started either way
        ASSERT_EQ(OxsUnconfigDeviceId(state), 0u);
        EXPECT_EQ(record->claimed, 0);
        EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
        OxsDeviceIdClose(state);
        FinalClose(record);
        ZarvoWinZarvoDevClose(record);
    }
    EXPECT_EQ(ZarvoWinUserDevToZarvoDev(0x80000101), nullptr);
}

TEST_F(WinDevIdTest, ALunFilterThatStillHasItsDeviceKeepsTheColumn)
{
    ZarvoWinZarvoDev *lun = NativeRecord(0x80000201, ZARVO_WIN_RECORD_LUN);
    OxsDevIdUnion id = MakeId("oxav", 2, 0x44);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZarvoGetSema(&state->sema);
    ZarvoDevState *lunState = ZarvoDevStateOpen(lun);
    ZarvoGetSema(&lunState->sema);
    ASSERT_EQ(OxsMapAtBottom(state, lunState), 0u);
    ZarvoPutSema(&lunState->sema);
    ZarvoPutSema(&state->sema);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    // A LUN below: the identity's pseudo disk is another user device.
    ASSERT_NE(state->mappedTop, nullptr);
    ZarvoWinZarvoDev *pseudo = state->mappedTop->winDev;
    EXPECT_EQ(state->mappedTop->winDev->kind, ZARVO_WIN_RECORD_PSEUDO);
    EXPECT_NE(state->mappedTop, lunState);

    lun->deviceObject = reinterpret_cast<DEVICE_OBJECT *>(lun); // any non-null device
    EXPECT_EQ(OxsUnconfigDeviceId(state), OXS_STATUS_BUSY);
    EXPECT_NE(state->top, nullptr);
    lun->deviceObject = nullptr;
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);

    ZarvoGetSema(&state->sema);
    ZarvoGetSema(&lunState->sema);
    EXPECT_EQ(OxsUnmapAtBottom(state, lunState), 0u);
    ZarvoPutSema(&lunState->sema);
    ZarvoPutSema(&state->sema);
    ZarvoDevStateClose(lunState);
    OxsDeviceIdClose(state);
    FinalClose(pseudo);
    FinalClose(lun);
    ZarvoWinZarvoDevClose(lun);
    zarvoWinUserDevBitmap[0] = 0; // the pseudo disk's persistent number
}

TEST_F(WinDevIdTest, AnotherOwnersDeviceIsStartedButNotShownToWindows)
{
    OxsDevIdUnion id = MakeId("EXTX", 2, 0x45);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZarvoDev *dev = ZarvoCreateDeviceX(state, nullptr, nullptr, 0);
    EXPECT_EQ(ZarvoWinExportDevice(dev), 0);
    EXPECT_EQ(dev->started, 1);
    EXPECT_EQ(ZarvoWinUnexportDevice(dev), nullptr);
    EXPECT_EQ(dev->started, 0);
    ZarvoDestroyDevice(dev);
    OxsDeviceIdClose(state);
}

// Sets or clears an identity on a record through the map hooks.
struct Mapper {
    ZarvoWinZarvoDev *record;
    ZarvoDevState *ds;
    explicit Mapper(uint32_t number, int32_t kind)
    {
        record = NativeRecord(number, kind);
        ds = ZarvoDevStateOpen(record);
    }
    ~Mapper()
    {
        ZarvoDevStateClose(ds);
        ZarvoDevStateClose(ds);
        ZarvoWinZarvoDevClose(record);
    }
};

TEST_F(WinDevIdTest, TheIdentityOnARecordFollowsItsMapsAndRefusesAnother)
{
    Mapper m(0x80000301, ZARVO_WIN_RECORD_LUN);
    OxsDevIdUnion a = MakeId("oxav", 2, 0x46), b = MakeId("oxav", 2, 0x47);
    OxsDeviceIdState *sa = OxsDeviceIdOpen(&a);
    OxsDeviceIdState *sb = OxsDeviceIdOpen(&b);
    EXPECT_EQ(ZarvoWinMapAtBottom(sa, m.ds), 0u);
    EXPECT_EQ(m.record->idUse, ZARVO_WIN_ID_AT_BOTTOM);
    EXPECT_EQ(m.record->holdCount, 1);
    EXPECT_EQ(ZarvoWinMapAtBottom(sa, m.ds), OXS_STATUS_BUSY); // the bit is in force
    EXPECT_EQ(ZarvoWinMapAtTop(sb, m.ds), OXS_STATUS_BUSY);    // another identity
    EXPECT_EQ(ZarvoWinMapAtTop(sa, m.ds), 0u);
    EXPECT_EQ(m.record->idUse, ZARVO_WIN_ID_AT_BOTTOM | ZARVO_WIN_ID_AT_TOP);
    EXPECT_EQ(m.record->holdCount, 2);
    EXPECT_EQ(ZarvoWinUnmapAtTop(sb, m.ds), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(ZarvoWinUnmapAtTop(sa, m.ds), 0u);
    EXPECT_EQ(ZarvoWinUnmapAtTop(sa, m.ds), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(ZarvoWinUnmapAtBottom(sa, m.ds), 0u);
    EXPECT_EQ(m.record->holdCount, 0);
    // A LUN keeps identity and bits, so that the identity still finds it,
    // and can be mapped again.
    EXPECT_EQ(m.record->idUse, ZARVO_WIN_ID_AT_BOTTOM | ZARVO_WIN_ID_AT_TOP);
    EXPECT_EQ(ZarvoWinNativeRecordOfIdentity(&a), m.record);
    EXPECT_EQ(ZarvoWinMapAtBottom(sb, m.ds), OXS_STATUS_BUSY);
    EXPECT_EQ(ZarvoWinMapAtBottom(sa, m.ds), 0u);
    EXPECT_EQ(ZarvoWinUnmapAtBottom(sa, m.ds), 0u);
    OxsDeviceIdClose(sa);
    OxsDeviceIdClose(sb);
}

TEST_F(WinDevIdTest, APseudoDiskRecordForgetsTheIdentityWithItsLastUse)
{
    Mapper m(40, ZARVO_WIN_RECORD_PSEUDO);
    OxsDevIdUnion a = MakeId("oxav", 2, 0x48), b = MakeId("oxav", 2, 0x49);
    OxsDeviceIdState *sa = OxsDeviceIdOpen(&a);
    OxsDeviceIdState *sb = OxsDeviceIdOpen(&b);
    failWrites = true;
    EXPECT_EQ(ZarvoWinMapAtTop(sa, m.ds), 0u);
    EXPECT_EQ(m.record->persistent, 0); // the write failed
    EXPECT_EQ(ZarvoWinUnmapAtTop(sa, m.ds), 0u);
    EXPECT_EQ(m.record->idUse, 0u);
    OxsDevIdUnion zero{};
    EXPECT_EQ(memcmp(&m.record->identity, &zero, sizeof zero), 0);
    failWrites = false;
    EXPECT_EQ(ZarvoWinMapAtTop(sb, m.ds), 0u); // free for another identity
    EXPECT_EQ(m.record->persistent, 1);
    EXPECT_EQ(written[std::make_pair(uint8_t{0x49}, ZARVO_WIN_ID_TYPE_TOP)], 40u);
    EXPECT_EQ(ZarvoWinUnmapAtTop(sb, m.ds), 0u);
    OxsDeviceIdClose(sa);
    OxsDeviceIdClose(sb);
}

} // namespace
} // namespace win_devid_test
