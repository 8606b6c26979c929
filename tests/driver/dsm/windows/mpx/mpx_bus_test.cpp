// Buses take the lowest free instance number and keep the list sorted in
// descending order; HBA ports are shared by number.
#include "objects_fixture.h"

#include <algorithm>

using namespace objfix;

namespace
{

MpxPortKey Key(uint64_t n)
{
    MpxPortKey key{};
    key.word0 = n;
    return key;
}

std::vector<int32_t> Instances()
{
    std::vector<int32_t> out;
    for (MpxBusPort *b = mpxGlobals.buses; b != nullptr; b = b->next)
        out.push_back(b->instance);
    return out;
}

} // namespace

TEST_F(ObjectsTest, NewBusTakesTheLowestFreeInstance)
{
    struct Case {
        std::vector<int> release; // instances released after making 0..3
        int32_t expected;
    };
    const Case cases[] = {{{}, 4}, {{1}, 1}, {{3}, 3}, {{0}, 0}, {{0, 1, 2, 3}, 0}};
    for (const Case &c : cases) {
        std::vector<MpxBusPort *> buses;
        for (uint64_t n = 0; n < 4; n++) {
            MpxPortKey k = Key(n);
            buses.push_back(MpxBusPortGet(1, &k));
        }
        EXPECT_EQ(Instances(), (std::vector<int32_t>{3, 2, 1, 0}));
        for (int i : c.release) {
            MpxBusPortRelease(buses[(size_t)i]);
            buses[(size_t)i] = nullptr;
        }
        MpxPortKey other = Key(9);
        MpxBusPort *fresh = MpxBusPortGet(2, &other);
        EXPECT_EQ(fresh->instance, c.expected);
        std::vector<int32_t> sorted = Instances();
        EXPECT_TRUE(std::is_sorted(sorted.rbegin(), sorted.rend()));
        MpxBusPortRelease(fresh);
        for (MpxBusPort *b : buses)
            MpxBusPortRelease(b);
        EXPECT_EQ(mpxGlobals.buses, nullptr);
    }
}

TEST_F(ObjectsTest, BusKeyIsHbaPortAndArrayPort)
{
    MpxPortKey k = Key(1);
    MpxBusPort *a = MpxBusPortGet(1, &k);
    EXPECT_EQ(MpxBusPortGet(1, &k), a);
    EXPECT_EQ(a->refCount, 2);
    MpxBusPort *b = MpxBusPortGet(2, &k);
    EXPECT_NE(b, a);
    MpxBusPortRelease(a);
    MpxBusPortRelease(a);
    MpxBusPortRelease(b);
    EXPECT_TRUE(LogHas("Bus destroyed, hba port 1 array port ."));

    MpxHbaPort *h = MpxHbaPortGet(7);
    EXPECT_EQ(MpxHbaPortGet(7), h);
    EXPECT_STREQ(h->description, "UNKNOWN");
    MpxHbaPortRelease(h);
    MpxHbaPortRelease(h);
}
