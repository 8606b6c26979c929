// Device-id states: indexes, the hash table with its full comparison, open,
// close, registration, overflow, and the walks over all states.
#include <gtest/gtest.h>

#include "devid_fixture.h"

namespace devid_test
{

using namespace devidfix;

namespace
{

// Gives each test the same closing check: the state list and the index table must be empty, and no
// pool block taken since SetUp may be left. A test therefore has to give back each reference it
// takes, those from OxsDeviceIdFind included.
class DevIdTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { StartCore(); }
    void SetUp() override
    {
        QvkDebugLogClear();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        EXPECT_EQ(oxsDeviceIdList, nullptr);
        EXPECT_EQ(oxsDeviceIdIndexRoot, nullptr);
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// Walks the states and returns their indexes in the order of the walk. The lambda captures
// nothing, so that it converts to a plain function pointer; the vector travels through the context
// pointer instead.
std::vector<int32_t> ListedIndexes()
{
    std::vector<int32_t> out;
    OxsForEachDeviceId(
        [](OxsDeviceIdState *s, void *c) { static_cast<std::vector<int32_t> *>(c)->push_back(s->index); },
        &out);
    return out;
}

TEST_F(DevIdTest, IndexesAreHandedOutFromZeroAndAFreedIndexIsReused)
{
    OxsDevIdUnion ids[4] = {MakeId("oxav", 2, 10), MakeId("oxav", 2, 11), MakeId("oxav", 2, 12),
                            MakeId("oxav", 2, 13)};
    OxsDeviceIdState *s[4];
    for (int i = 0; i < 3; i++) {
        s[i] = OxsDeviceIdOpen(&ids[i]);
        ASSERT_NE(s[i], nullptr);
        EXPECT_EQ(s[i]->index, i);
        EXPECT_EQ(OxsDeviceIdAtIndex(i), s[i]);
    }
    OxsDeviceIdClose(s[1]);
    EXPECT_EQ(OxsDeviceIdAtIndex(1), nullptr);
    EXPECT_EQ(ListedIndexes(), (std::vector<int32_t>{0, 2}));
    // With 0 and 2 taken, the new state gets the freed index 1 and not the next unused 3.
    s[3] = OxsDeviceIdOpen(&ids[3]);
    EXPECT_EQ(s[3]->index, 1);
    EXPECT_EQ(OxsDeviceIdAtIndex(1), s[3]);
    EXPECT_EQ(ListedIndexes(), (std::vector<int32_t>{0, 1, 2})); // kept in index order
    OxsDeviceIdClose(s[0]);
    OxsDeviceIdClose(s[2]);
    OxsDeviceIdClose(s[3]);
}

TEST_F(DevIdTest, OpeningTheSameIdentityTwiceSharesOneStateAndTwoClosesFreeIt)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 42);
    // Taken before the first open, so the comparison at the end leaves out blocks that were live
    // already.
    long long before = LiveOxaA();
    OxsDeviceIdState *first = OxsDeviceIdOpen(&id);
    OxsDeviceIdState *second = OxsDeviceIdOpen(&id);
    ASSERT_EQ(first, second);
    EXPECT_EQ(RefCount(first), 2);
    EXPECT_EQ(memcmp(&first->deviceId, &id, sizeof id), 0);
    OxsDeviceIdClose(first);
    // A find takes a reference of its own. The count goes from 2 to 1 with the close above and
    // back to 2 here, which is why two more closes are needed to free the state.
    EXPECT_EQ(OxsDeviceIdFind(&id), first); // still there
    OxsDeviceIdClose(first);
    OxsDeviceIdClose(second);
    EXPECT_EQ(OxsDeviceIdFind(&id), nullptr);
    EXPECT_EQ(LiveOxaA(), before);
}

TEST_F(DevIdTest, AnIdentityWithAnEmptyOwnerCannotBeOpened)
{
    OxsDevIdUnion id = MakeId("", 2, 1);
    EXPECT_EQ(OxsDeviceIdOpen(&id), nullptr);
    EXPECT_EQ(OxsDeviceIdOpen(nullptr), nullptr);
    EXPECT_EQ(OxsDeviceIdFind(&id), nullptr);
}

TEST_F(DevIdTest, FindDoesNotCreateAState)
{
    OxsDevIdUnion id = MakeId("oxav", 5, 7);
    EXPECT_EQ(OxsDeviceIdFind(&id), nullptr);
    EXPECT_EQ(oxsDeviceIdList, nullptr);
}

TEST_F(DevIdTest, IdentitiesThatDifferInAnyOneByteAreDistinctStates)
{
    OxsDevIdUnion base = MakeId("oxav", 5, 0x1122334455667788ull);
    OxsDeviceIdState *baseState = OxsDeviceIdOpen(&base);
    // Byte 63 is the last of the identity, so the comparison has to run to the very end and cannot
    // stop at the end of the owner string.
    for (size_t offset : {size_t{0}, size_t{4}, size_t{19}, size_t{20}, size_t{24}, size_t{28}, size_t{63}}) {
        OxsDevIdUnion other = base;
        reinterpret_cast<uint8_t *>(&other)[offset] ^= 0x01;
        // An identity with an empty owner cannot be opened. The null from such an open would also
        // differ from baseState, so the check below would pass without showing anything.
        if (other.owner[0] == '\0')
            continue;
        OxsDeviceIdState *state = OxsDeviceIdOpen(&other);
        EXPECT_NE(state, baseState) << "byte " << offset;
        OxsDeviceIdClose(state);
    }
    OxsDeviceIdClose(baseState);
}

TEST_F(DevIdTest, TwoIdentitiesInOneHashBucketAreToldApartByAllTheirBytes)
{
    // Find a second identity that lands in the first one's bucket.
    OxsDevIdUnion a = MakeId("oxav", 2, 1);
    OxsDevIdUnion b{};
    // Tries one value after another until the hashes agree. Hashes stay below 4096, so with an
    // even spread this takes a few thousand tries.
    for (uint64_t v = 2;; v++) {
        b = MakeId("oxav", 2, v);
        if (ZarvoDeviceIdHash(&b) == ZarvoDeviceIdHash(&a))
            break;
    }
    OxsDeviceIdState *sa = OxsDeviceIdOpen(&a);
    OxsDeviceIdState *sb = OxsDeviceIdOpen(&b);
    EXPECT_NE(sa, sb);
    // Takes the first state out of the bucket the two share. Finding a must now fail and not
    // settle for its neighbour, and b must still be reachable.
    OxsDeviceIdClose(sa);
    EXPECT_EQ(OxsDeviceIdFind(&a), nullptr);
    OxsDeviceIdState *again = OxsDeviceIdFind(&b);
    EXPECT_EQ(again, sb);
    OxsDeviceIdClose(again);
    OxsDeviceIdClose(sb);
}

TEST_F(DevIdTest, ARegistrationHoldsAReferenceUntilItIsUndone)
{
    OxsDevIdUnion id = MakeId("EXT", 2, 3);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    OxavRegisterDeviceId(state);
    EXPECT_EQ(state->registrations, 1);
    EXPECT_EQ(RefCount(state), 2);
    // Gives back the open's reference, 2 to 1, so only the registration keeps the state alive.
    OxsDeviceIdClose(state);
    EXPECT_EQ(OxsDeviceIdAtIndex(0), state); // the registration keeps it
    // Drops the last reference and frees the state, so the pointer must not be used after this;
    // the check below asks by index for that reason.
    OxavUnregisterDeviceId(state);
    EXPECT_EQ(OxsDeviceIdAtIndex(0), nullptr);
}

TEST_F(DevIdTest, ACountThatWouldOverflowFreezesTheStateOnce)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 99);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    // Sets the count to its limit directly, as reaching it by opens would take about two thousand
    // million calls.
    state->refCount = INT32_MAX;
    EXPECT_EQ(OxsDeviceIdOpen(&id), state);
    EXPECT_EQ(state->frozen, 1u);
    EXPECT_EQ(state->refCount, INT32_MAX);
    EXPECT_TRUE(LogHas("pDeviceIdState refCnt overflow; opens and closes will be ignored."));
    OxsDeviceIdClose(state);
    EXPECT_EQ(state->refCount, INT32_MAX); // closes are ignored
    // On a frozen state a find takes no reference either, so this one has no matching close.
    EXPECT_EQ(OxsDeviceIdFind(&id), state);
    // Thaw it so that the test leaves nothing behind.
    state->frozen = 0;
    state->refCount = 1;
    OxsDeviceIdClose(state);
}

TEST_F(DevIdTest, ClosingAStateThatIsNotOpenStopsTheSystem)
{
    // Makes the child process run the test again from the start instead of going on from a bare
    // fork, which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OxsDevIdUnion id = MakeId("oxav", 2, 5);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    // The statement runs in a child process. The count set to 0 there does not reach this process,
    // so the close after it is an ordinary one.
    EXPECT_DEATH(
        {
            state->refCount = 0;
            OxsDeviceIdClose(state);
        },
        "not open");
    OxsDeviceIdClose(state);
}

TEST_F(DevIdTest, ACollectionTakesIdentitiesWhileItHasRoom)
{
    OxsDevIdUnion ids[3] = {MakeId("oxav", 2, 1), MakeId("oxav", 2, 2), MakeId("oxav", 2, 3)};
    OxsDeviceIdState *s[3];
    for (int i = 0; i < 3; i++)
        s[i] = OxsDeviceIdOpen(&ids[i]);
    OxsDevIdUnion out[2]{};
    // Room for 2, none collected so far. Over three states the room goes 2, 1, 0, -1 and the count
    // 0, 1, 2, 2: the third identity is dropped and nothing is written past the end of out.
    OxsDeviceIdCollection collection{out, 2, 0};
    OxsForEachDeviceId([](OxsDeviceIdState *st,
                          void *c) { OxsCollectDeviceId(st, static_cast<OxsDeviceIdCollection *>(c)); },
                       &collection);
    EXPECT_EQ(collection.count, 2);
    EXPECT_EQ(collection.room, -1); // counted down on every call
    EXPECT_EQ(memcmp(&out[0], &ids[0], sizeof out[0]), 0);
    EXPECT_EQ(memcmp(&out[1], &ids[1], sizeof out[1]), 0);
    for (auto *state : s)
        OxsDeviceIdClose(state);
}

} // namespace
} // namespace devid_test
