// Setters, messages, lookups and hand-offs of the object model over the test
// module.
#include "objects_fixture.h"

#include "daemon.h"
#include "mpx_objects_internal.h"
#include "mpx_services.h"

// Exercises small engine functions one at a time: each test builds paths with Add, calls the
// function directly and then reads the fields it changed or the lines it left in the debug log.
// Paths that share a frame name in Inq share a frame, which is what the lookup and reregistration
// tests rely on. The last two tests hand callbacks to the engine, which report back through the
// file-level variables switchAsked and workRan.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_services_test
{
namespace
{

using namespace objfix;

// The field counts the opposite way to its log text: 1 logs "is not ready" and 0 logs "is ready".
// Repeating the same value must neither log again nor move readyTime.
TEST_F(ObjectsTest, VolumeReadinessLogsEachChangeOnce)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxVol *volume = a->vol;
    std::strcpy(volume->deviceName, "MPIO-DISK-7");
    volume->ready = 0;
    MpxSetVolReady(volume, 1);
    uint64_t changed = volume->readyTime;
    EXPECT_NE(changed, 0u);
    MpxSetVolReady(volume, 1);
    EXPECT_EQ(LogCount("Volume MPIO-DISK-7 is not ready."), 1u);
    EXPECT_EQ(volume->readyTime, changed);
    MpxSetVolReady(volume, 0);
    EXPECT_EQ(LogCount("Volume MPIO-DISK-7 is ready."), 1u);
    // Other states are kept without a word.
    QvkDebugLogClear();
    MpxSetVolReady(volume, 7);
    EXPECT_EQ(volume->ready, 7u);
    EXPECT_FALSE(LogHas("MPIO-DISK-7"));
}

TEST_F(ObjectsTest, PathFlagSetters)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    a->deferred = 0;
    // Starting from 0, the first call is a real change and the second is not, so exactly one line
    // may appear.
    MpxSetPathDeferred(a, 1);
    MpxSetPathDeferred(a, 1);
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(a, name, sizeof name);
    EXPECT_STREQ(name, "mpio&0001&0001&1_0_0_0");
    std::string line = std::string("Path ") + name + " to " + a->vol->idName + " is deferred.";
    EXPECT_EQ(LogCount(line), 1u);
    MpxSetPathDeferred(a, 0);
    EXPECT_TRUE(LogHas(std::string("Path ") + name + " to " + a->vol->idName + " is not deferred."));
    EXPECT_EQ(a->deferred, 0u);

    MpxSetPathGone(a, a->vol, 1);
    EXPECT_EQ(a->gone, 1u);
    MpxSetPathGone(a, a->vol, 0);
    EXPECT_EQ(a->gone, 0u);

    // Both fields are seeded with non-zero values to show which switch clears which: going to
    // standby clears the reason and keeps the failure window, leaving standby clears the window.
    a->standbyReason = 2;
    a->iopfWindow = 9;
    MpxSetPathStandbyMode(1, a);
    EXPECT_EQ(a->standby, 1u);
    EXPECT_EQ(a->standbyReason, 0);
    EXPECT_EQ(a->iopfWindow, 9u);
    MpxSetPathStandbyMode(0, a);
    EXPECT_EQ(a->standby, 0u);
    EXPECT_EQ(a->iopfWindow, 0u);
}

TEST_F(ObjectsTest, PortFieldsTakeTheMaskedBytes)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    auto *block = reinterpret_cast<uint8_t *>(a->port->key.identity);
    std::memset(block, 0xAA, 16);
    MpxPortFieldUpdate update{};
    // Bits 0 and 15 are set, so only bytes 0 and 15 are taken from the update; their neighbours 1
    // and 14 must still hold 0xAA.
    update.mask = 0x8001;
    for (int i = 0; i < 16; i++)
        update.bytes[i] = (uint8_t)i;
    MpxUpdatePortFields(a, &update);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0xAA);
    EXPECT_EQ(block[14], 0xAA);
    EXPECT_EQ(block[15], 15);
}

TEST_F(ObjectsTest, BusStateMessagesNameTheFrameAndThePort)
{
    MpxDevice *a = Add(4, 0, Inq("FRAME1", 2), 1);
    MpxLogBusState(a, 1);
    MpxLogBusState(a, 0);
    EXPECT_TRUE(LogHas("Bus 4 to TESTFRAME FRAME1 port SP-2 is dead."));
    EXPECT_TRUE(LogHas("Bus 4 to TESTFRAME FRAME1 port SP-2 is alive."));
}

TEST_F(ObjectsTest, ArrayNodeIsTheFirstPathOfTheFrameBeforeAGonePath)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(2, 0, Inq("FRAME2", 1), 1);
    MpxDevice *c = Add(3, 0, Inq("FRAME1", 2), 1);
    // Newest first: c, b, a.
    EXPECT_EQ(MpxVolFindArrayNode(a->vol, a->stsys), c);
    EXPECT_EQ(MpxVolFindArrayNode(a->vol, b->stsys), b);
    // The search reaches c before b, so a gone b does not matter. Once c at the head is gone the
    // search ends there with null, although a is on the frame and not gone.
    b->gone = 1;
    EXPECT_EQ(MpxVolFindArrayNode(a->vol, a->stsys), c);
    c->gone = 1;
    EXPECT_EQ(MpxVolFindArrayNode(a->vol, a->stsys), nullptr);
    MpxStsys copy = *a->stsys;
    c->gone = 0;
    EXPECT_EQ(MpxVolFindArrayNode(a->vol, &copy), c); // byte-for-byte equal
    b->gone = 0;
}

// The second argument is the identity byte at which the comparison starts: 0 compares all sixteen,
// 1 skips the first, and 16 leaves nothing to compare, so every port of the frame matches.
TEST_F(ObjectsTest, ReregistrationFlagsThePortsOfTheFrameByIdentityBytes)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *b = Add(1, 1, Inq("FRAME1", 2), 1);
    MpxDevice *other = Add(2, 0, Inq("FRAME2", 3), 2);
    auto *ia = reinterpret_cast<uint8_t *>(a->port->key.identity);
    auto *ib = reinterpret_cast<uint8_t *>(b->port->key.identity);
    auto *io = reinterpret_cast<uint8_t *>(other->port->key.identity);
    std::memset(ia, 1, 16);
    std::memset(ib, 1, 16);
    std::memset(io, 1, 16);
    ib[0] = 9; // differs only before byte 1
    MpxStorSysFlagReregistration(a, 0);
    EXPECT_EQ(a->port->rebooting, 1u);
    EXPECT_EQ(b->port->rebooting, 0u);
    EXPECT_EQ(other->port->rebooting, 0u); // another frame
    MpxStorSysFlagReregistration(a, 1);
    EXPECT_EQ(b->port->rebooting, 1u);
    // Cleared because the previous call set it; otherwise the check after the next call would pass
    // without that call doing anything.
    b->port->rebooting = 0;
    ib[15] = 9;
    MpxStorSysFlagReregistration(a, 16); // every port of the frame
    EXPECT_EQ(b->port->rebooting, 1u);
    EXPECT_EQ(other->port->rebooting, 0u);
}

// Starts at -1 so that the later check for 3 proves that the callback ran and which switch it was
// asked for.
int32_t switchAsked = -1;
int32_t MasterSwitch(MpxStsys *, int32_t sw)
{
    switchAsked = sw;
    return 1;
}
// Atomic because the daemon's thread adds to it while the test's thread polls it.
std::atomic<int> workRan{0};
void Work(void *data)
{
    workRan += *static_cast<int *>(data);
}

TEST_F(ObjectsTest, PerformanceSwitchComesFromTheFirstModuleThatHasIt)
{
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    ZarvoLe *frames = a->stsys->federation->stsysList;
    EXPECT_EQ(MpxQueryPerfReportSwitch(nullptr, frames), 0);
    lam->getMasterSwitch = MasterSwitch;
    EXPECT_EQ(MpxQueryPerfReportSwitch(nullptr, frames), 1);
    EXPECT_EQ(switchAsked, 3);
    EXPECT_EQ(MpxQueryPerfReportSwitch(nullptr, nullptr), 0);
}

TEST_F(ObjectsTest, EnqueuedWorkRunsOnItsDaemon)
{
    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("MpxTestReport", 1);
    int amount = 3;
    MpxWorkRecord record{};
    record.daemon = daemon;
    record.work = Work;
    record.data = &amount;
    workRan = 0;
    MpxEnqueueWork(&record);
    // The record and the amount live on this stack and the work reads them on another thread, so
    // the test waits for the result before they go out of scope.
    EXPECT_TRUE(Eventually([] { return workRan == 3; }));
    ZarvoDestroyDaemon(daemon);
}

} // namespace
} // namespace mpx_services_test
