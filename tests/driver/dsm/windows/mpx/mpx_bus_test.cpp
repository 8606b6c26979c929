// Buses take the lowest free instance number and keep the list sorted in
// descending order; HBA ports are shared by number.
#include "objects_fixture.h"

#include "mpx_objects_internal.h"

#include <algorithm>

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_bus_test
{
namespace
{

using namespace objfix;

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

// A module whose port key ignores the frame and the name (relaxed keys):
// INQUIRY byte 57 is the port, 58 nonzero leaves it unnamed, 60..67 the
// frame the port belongs to.
int32_t RelaxedPortId(const uint8_t *inquiry, MpxPortKey *key)
{
    key->word0 = inquiry[57];
    std::memcpy(&key->word1, inquiry + 60, 8);
    if (inquiry[58] != 0)
        std::memcpy(key->displayName, "Unknown", 7);
    else
        std::snprintf(key->displayName, sizeof key->displayName, "P%u", inquiry[57]);
    key->displayWord = inquiry[57];
    std::snprintf(key->portName, sizeof key->portName, "SP-%u", inquiry[57]);
    return 0;
}

std::vector<std::string> rewrites;
void RecordRewrite(uint8_t *, const char *portName)
{
    rewrites.push_back(portName);
}

// A path of the port `port` on the frame whose serial the module reports as
// `serial` ("Unknown": the module cannot tell the frame).
std::vector<uint8_t> PortInq(const std::string &serial, uint8_t port, bool named)
{
    std::vector<uint8_t> data = Inq(serial, port);
    data[58] = named ? 0 : 1;
    std::memcpy(data.data() + 60, "PORTFRAM", 8);
    return data;
}

uint32_t FrameCount()
{
    uint32_t count = 0;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links),
                              [&](MpxFederation *f) { count += f->frameCount; });
    return count;
}

TEST_F(ObjectsTest, AnUnnamedPortBorrowsTheIdentityOfANamedPathOfTheSamePort)
{
    lam->getPortId = RelaxedPortId;
    lam->relaxedPortKey = 1;
    lam->rewritePathIdent = RecordRewrite;
    rewrites.clear();
    MpxDevice *named = Add(1, 0, PortInq("FRAME1", 4, true), 1);
    MpxDevice *unnamed = Add(2, 1, PortInq(MPX_PLACEHOLDER_SERIAL, 4, false), 1);
    ASSERT_NE(unnamed, nullptr);
    // The newcomer leaves its placeholder frame for the named path's.
    EXPECT_EQ(unnamed->stsys, named->stsys);
    EXPECT_EQ(unnamed->port->stsys, named->stsys);
    EXPECT_STREQ(unnamed->port->key.displayName, "P4");
    EXPECT_EQ(mpxGlobals.stsysCount, 1u);
    EXPECT_EQ(FrameCount(), 1u);
    EXPECT_EQ(named->stsys->refCount, 2);
    EXPECT_EQ(rewrites, std::vector<std::string>{"P4"});
}

TEST_F(ObjectsTest, ANamedPortLendsItsIdentityToThePathsThatLackOne)
{
    lam->getPortId = RelaxedPortId;
    lam->relaxedPortKey = 1;
    lam->rewritePathIdent = RecordRewrite;
    rewrites.clear();
    MpxDevice *early = Add(2, 1, PortInq(MPX_PLACEHOLDER_SERIAL, 4, false), 1);
    ASSERT_NE(early, nullptr);
    EXPECT_TRUE(MpxIsPlaceholder(early->stsys));
    MpxDevice *named = Add(1, 0, PortInq("FRAME1", 4, true), 1);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(early->stsys, named->stsys);
    EXPECT_FALSE(MpxIsPlaceholder(early->stsys));
    EXPECT_EQ(early->port, named->port);
    EXPECT_STREQ(early->port->key.displayName, "P4");
    EXPECT_EQ(early->port->key.displayWord, 4u);
    EXPECT_EQ(mpxGlobals.stsysCount, 1u);
    EXPECT_EQ(named->stsys->refCount, 2);
    EXPECT_EQ(rewrites, std::vector<std::string>{"P4"});
    // Both leave the one frame cleanly.
    Delete(early);
    EXPECT_EQ(named->stsys->refCount, 1);
}

TEST_F(ObjectsTest, MovingAPathReconcilesTheSourceWithItsPort)
{
    lam->getPortId = RelaxedPortId;
    lam->relaxedPortKey = 1;
    MpxDevice *source = Add(1, 0, PortInq("FRAME1", 4, true), 1);
    MpxDevice *target = Add(2, 1, PortInq("FRAME2", 5, true), 2);
    ASSERT_NE(target, nullptr);
    MpxStsys *frame2 = target->stsys;
    // The source's port lost its frame: the move gives it back first.
    MpxStsys *frame1 = source->stsys;
    source->port->stsys = nullptr;
    MpxPortKey key = source->port->key;
    std::memcpy(key.displayName, "MOVED", 6);
    MpxMovePathToPort(&key, source, target);
    EXPECT_EQ(source->port->stsys, frame1);
    EXPECT_EQ(target->stsys, frame1);
    EXPECT_EQ(target->port->stsys, frame1);
    EXPECT_STREQ(target->port->key.displayName, "MOVED");
    EXPECT_EQ(frame1->refCount, 2);
    // The target's own frame had no other path: it is gone.
    EXPECT_EQ(mpxGlobals.stsysCount, 1u);
    (void)frame2;
}

} // namespace
} // namespace mpx_bus_test
