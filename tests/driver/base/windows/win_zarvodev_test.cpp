// Windows device records and user device numbers: the record list in index
// order, references, numbers from the bitmap and their return, persistent
// numbers, the reservation of recorded numbers, and hooks 12 to 16.
#include "win_fixture.h"

namespace win_zarvodev_test
{

using namespace winfix;

namespace
{

// Exercises the Windows device records and the bitmap that hands out user device numbers. Records
// are opened by number or by identity, shared through a reference count and given back by closing.
// Numbers come from the bitmap, or from a persistent store that the tests replace with the
// in-memory `store` through zarvoWinDevConf. The bitmap is shared by the whole process, so a test
// has to return each number it caused to be taken, and TearDown checks that the bitmap is empty
// again.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

// A persistent-number store in memory, keyed by the identity's first value
// byte and the type.
struct Store {
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> numbers;
    int writes = 0;
    bool failWrites = false;
};
Store store;
// Leaves *number untouched when there is no entry; the status alone tells the caller that nothing
// was found.
NTSTATUS StoreRead(const OxsDevIdUnion *id, uint32_t type, uint32_t *number)
{
    auto it = store.numbers.find({id->value[0], type});
    if (it == store.numbers.end())
        return STATUS_NOT_FOUND;
    *number = it->second;
    return STATUS_SUCCESS;
}
NTSTATUS StoreWrite(const OxsDevIdUnion *id, uint32_t type, uint32_t number)
{
    store.writes++;
    if (store.failWrites)
        return STATUS_UNSUCCESSFUL;
    store.numbers[{id->value[0], type}] = number;
    return STATUS_SUCCESS;
}

class WinZarvoDevTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        store = Store{};
        // With no read and write hooks set, identities get their numbers from the bitmap and are
        // not persistent.
        zarvoWinDevConf = ZarvoWinDevConfStore{};
    }
    void TearDown() override
    {
        zarvoWinDevConf = ZarvoWinDevConfStore{};
        // A number left behind by a leaked record or an unexpected reservation fails the test
        // here, and would otherwise shift the lowest free number in the next one.
        for (int i = 0; i < ZARVO_WIN_USER_DEV_BITMAP_BYTES; i++)
            EXPECT_EQ(zarvoWinUserDevBitmap[i], 0) << "byte " << i;
        WinTest::TearDown();
    }
    // Eight numbers share a byte, lowest bit first: number 31 is bit 7 of byte 3.
    static bool NumberUsed(int32_t n) { return zarvoWinUserDevBitmap[n / 8] & (1u << (n % 8)); }
    // Clears the bit directly, for numbers that no record's close will give back.
    static void FreeNumber(int32_t n) { zarvoWinUserDevBitmap[n / 8] &= (uint8_t) ~(1u << (n % 8)); }
};

TEST_F(WinZarvoDevTest, RecordsTakeTheSmallestFreeIndexAndStayInIndexOrder)
{
    ZarvoWinZarvoDev *r0 = ZarvoWinZarvoDevOpen(0);
    ZarvoWinZarvoDev *r2 = ZarvoWinZarvoDevOpen(2);
    ZarvoWinZarvoDev *r1 = ZarvoWinZarvoDevOpen(1);
    // The index follows the order of opening, not the user number: number 2 was opened second and
    // gets index 1.
    EXPECT_EQ(r0->index, 0);
    EXPECT_EQ(r2->index, 1);
    EXPECT_EQ(r1->index, 2);
    ZarvoWinZarvoDevClose(r2);
    ZarvoWinZarvoDev *r7 = ZarvoWinZarvoDevOpen(7);
    EXPECT_EQ(r7->index, 1); // the freed index, in its place
    EXPECT_EQ(r0->links.next, &r7->links);
    EXPECT_EQ(r7->links.next, &r1->links);
    // The tree key is the record's index, not its user number 7.
    EXPECT_EQ(ZarvoWinZarvoDevTreeKey(r7), 1u);
    for (ZarvoWinZarvoDev *r : {r0, r1, r7})
        ZarvoWinZarvoDevClose(r);
}

TEST_F(WinZarvoDevTest, OpensOfANumberShareTheRecordUntilTheLastClose)
{
    // -1 is not a number a record can have, so the open is refused with null.
    EXPECT_EQ(ZarvoWinZarvoDevOpen(-1), nullptr);
    PlatformLogMask = PLATFORM_LOG_CONFIG_DEV;
    ZarvoWinZarvoDev *first = ZarvoWinZarvoDevOpen(0x80010203);
    ZarvoWinZarvoDev *second = ZarvoWinZarvoDevOpen(0x80010203);
    EXPECT_TRUE(LogHas("ZarvoWinZarvoDevOpen: Open ZarvoDev - 0x"));
    EXPECT_TRUE(LogHas(" with refCnt 2."));
    ASSERT_EQ(first, second);
    EXPECT_EQ(first->refCount, 2u);
    EXPECT_EQ(first->kind, ZARVO_WIN_RECORD_NONE);
    EXPECT_EQ(first->deviceObject, nullptr);
    EXPECT_EQ(ZarvoWinUserDevToZarvoDev(0x80010203), first);
    EXPECT_EQ(ZarvoWinZarvoDevUserDev(first), 0x80010203u);
    // Two opens returned the same pointer, so this drops one of two references and the record can
    // still be found by its number.
    ZarvoWinZarvoDevClose(first);
    EXPECT_TRUE(LogHas("ZarvoWinZarvoDevClose: Close ZarvoDev - 0x"));
    EXPECT_EQ(ZarvoWinUserDevToZarvoDev(0x80010203), first);
    ZarvoWinZarvoDevClose(second);
    EXPECT_EQ(ZarvoWinUserDevToZarvoDev(0x80010203), nullptr);
}

TEST_F(WinZarvoDevTest, AnIdentityGetsTheLowestFreeNumberWhichItsLastCloseGivesBack)
{
    OxsDevIdUnion a = MakeId("oxav", 2, 1), b = MakeId("oxav", 2, 2);
    ZarvoWinZarvoDev *ra = ZarvoWinZarvoDevOpenByIdEx(&a, ZARVO_WIN_ID_AT_TOP);
    ZarvoWinZarvoDev *rb = ZarvoWinZarvoDevOpenByIdEx(&b, ZARVO_WIN_ID_AT_TOP);
    EXPECT_EQ(ra->userDev, 0);
    EXPECT_EQ(rb->userDev, 1);
    EXPECT_EQ(ra->persistent, 0);
    EXPECT_TRUE(NumberUsed(0) && NumberUsed(1));
    ZarvoWinZarvoDevClose(ra);
    EXPECT_FALSE(NumberUsed(0));
    // `b` still has an open record with number 1, yet the lookup does not match it and takes
    // number 0, which `ra` has just freed.
    ZarvoWinZarvoDev *again = ZarvoWinZarvoDevOpenByIdEx(&b, ZARVO_WIN_ID_AT_TOP);
    // Without a use bit the identity is not on the record: a new number.
    EXPECT_EQ(again->userDev, 0);
    ZarvoWinZarvoDevClose(again);
    ZarvoWinZarvoDevClose(rb);
}

TEST_F(WinZarvoDevTest, AnIdentityInUseOnARecordFindsThatRecord)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 3);
    // Opened by number, so nothing is taken from the bitmap. The identity, its use bit and the
    // kind are then filled in by hand to make the record match.
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(0x80000001);
    record->identity = id;
    record->idUse = ZARVO_WIN_ID_AT_BOTTOM;
    record->kind = ZARVO_WIN_RECORD_LUN;
    record->persistent = 1;
    struct Case {
        uint32_t mask;
        bool found;
    };
    for (Case c : {Case{ZARVO_WIN_ID_AT_BOTTOM, true}, Case{ZARVO_WIN_ID_TYPE_ANY, true},
                   Case{ZARVO_WIN_ID_AT_TOP, false}}) {
        // Starts at a value the lookup does not report, so an output that was never written shows
        // up.
        int32_t persistent = -1;
        uint32_t number = ZarvoWinUserDevForIdentity(&id, c.mask, &persistent);
        if (c.found) {
            EXPECT_EQ(number, 0x80000001u);
            EXPECT_EQ(persistent, 1);
        } else {
            EXPECT_EQ(number, 0u); // from the bitmap
            EXPECT_EQ(persistent, 0);
            // The lookup took this number from the bitmap without making a record, so no close
            // will return it.
            FreeNumber((int32_t)number);
        }
    }
    EXPECT_EQ(ZarvoWinNativeRecordOfIdentity(&id), record);
    OxsDevIdUnion out{};
    EXPECT_EQ(ZarvoWinNativeIdentity(record, &out), 0);
    EXPECT_EQ(memcmp(&out, &id, sizeof id), 0);
    // The identity and its use bit stay as they were; the kind alone takes the record out of the
    // native lookups, which accept the LUN kind above.
    record->kind = ZARVO_WIN_RECORD_PSEUDO;
    EXPECT_EQ(ZarvoWinNativeRecordOfIdentity(&id), nullptr);
    EXPECT_NE(ZarvoWinNativeIdentity(record, &out), 0);
    EXPECT_NE(ZarvoWinNativeIdentity(nullptr, &out), 0);
    ZarvoWinZarvoDevClose(record);
}

TEST_F(WinZarvoDevTest, APersistentNumberIsUsedAndStaysReservedAfterTheLastClose)
{
    zarvoWinDevConf = {StoreRead, StoreWrite};
    OxsDevIdUnion id = MakeId("oxav", 5, 9);
    store.numbers[{9, ZARVO_WIN_ID_TYPE_TOP}] = 31;
    // Marks 0x1f, which is 31, as taken before the open, matching the stored number. The temporary
    // vectors live until the end of this full expression, long enough for the call.
    ASSERT_EQ(ZarvoWinReserveUserDevs("dev_conf", 1, std::vector<const char *>{"uid_attop"}.data(),
                                      std::vector<const char *>{"1f"}.data()),
              STATUS_SUCCESS);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpenByIdEx(&id, ZARVO_WIN_ID_AT_TOP);
    EXPECT_EQ(record->userDev, 31);
    EXPECT_EQ(record->persistent, 1);
    ZarvoWinZarvoDevClose(record);
    EXPECT_TRUE(NumberUsed(31));
    // The close keeps a persistent number reserved, so the test has to clear it for TearDown.
    FreeNumber(31);
}

TEST_F(WinZarvoDevTest, RecordedNumbersAreReservedUpTo7FFF)
{
    struct Case {
        const char *record;
        std::vector<const char *> names, values;
        NTSTATUS status;
        std::vector<int32_t> reserved;
    };
    // Values are hexadecimal and names starting with "uid" count: "did" is skipped, 7FFF gives
    // 32767 and "a" gives 10. 8000 is over the limit and ends the call before the 5 after it is
    // reserved. In "1G" the G counts as 16, so 1 * 16 + 16 is 32. The last record name is not
    // known, so nothing is reserved.
    const Case cases[] = {
        {"dev_conf", {"did", "uid", "uid_atbottom"}, {"00AB", "7FFF", "a"}, STATUS_SUCCESS, {32767, 10}},
        {"dev_conf", {"uid_attop", "uid"}, {"8000", "5"}, STATUS_UNSUCCESSFUL, {}},
        {"dev_conf", {"uid"}, {"1G"}, STATUS_SUCCESS, {32}}, // letters count 10 upwards
        {"kmd_gpx", {"uid"}, {"3"}, STATUS_NOT_FOUND, {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            ZarvoWinReserveUserDevs(c.record, (uint32_t)c.names.size(), c.names.data(), c.values.data()),
            c.status)
            << c.values[0];
        // Frees just the expected numbers, so that a reservation beyond them is caught by
        // TearDown.
        for (int32_t n : c.reserved) {
            EXPECT_TRUE(NumberUsed(n)) << n;
            FreeNumber(n);
        }
    }
}

TEST_F(WinZarvoDevTest, UserDeviceOpenAndCloseHooksReferenceExistingRecordsOnly)
{
    EXPECT_NE(ZarvoWinUserDevOpen(ZARVO_USER_DEV_NONE), 0);
    EXPECT_NE(ZarvoWinUserDevOpen(12), 0); // no record of that number
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(12);
    EXPECT_EQ(ZarvoWinUserDevOpen(12), 0);
    EXPECT_EQ(record->refCount, 2u);
    ZarvoWinUserDevClose(12);
    EXPECT_EQ(record->refCount, 1u);
    ZarvoWinUserDevClose(13); // none: nothing happens
    ZarvoWinZarvoDevClose(record);
}

TEST_F(WinZarvoDevTest, HoldingTheDeviceStateKeepsItAndTheRecord)
{
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(0x80000005);
    ZarvoWinHoldDevState(record);
    ZarvoWinHoldDevState(record);
    ASSERT_NE(record->devState, nullptr);
    EXPECT_EQ(record->holdCount, 2);
    // The find takes no reference of its own, as the count checked next shows.
    EXPECT_EQ(ZarvoDevStateFind(record), record->devState);
    EXPECT_EQ(record->devState->refCount, 3); // the tree's and one per hold
    ZarvoWinReleaseDevState(record);
    EXPECT_NE(record->devState, nullptr);
    ZarvoWinReleaseDevState(record);
    EXPECT_EQ(record->devState, nullptr);
    EXPECT_EQ(record->holdCount, 0);
    ZarvoDevState *state = ZarvoDevStateFind(record);
    ASSERT_NE(state, nullptr); // only the tree's reference is left
    // Drops the tree's reference, the last one, which also takes the state out of the tree.
    ZarvoDevStateClose(state);
    EXPECT_EQ(ZarvoDevStateFind(record), nullptr);
    // What remains is the reference from the open at the start; the holds have left none behind on
    // the record.
    EXPECT_EQ(record->refCount, 1u);
    ZarvoWinZarvoDevClose(record);
}

TEST_F(WinZarvoDevTest, ClosingARecordThatIsNotOpenStopsTheSystem)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(0x80000009);
    // The statement runs in a child process, so the zeroed count is not seen here and the close
    // after it still finds an open record.
    EXPECT_DEATH(
        {
            record->refCount = 0;
            ZarvoWinZarvoDevClose(record);
        },
        "not open");
    ZarvoWinZarvoDevClose(record);
}

} // namespace
} // namespace win_zarvodev_test
