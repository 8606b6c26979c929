// The generic extension's entries as the base calls them: commands routed to
// module "GPX" and on to managers, and pirps through a GPX device with and
// without a manager holding it.
#include "gpx_fixture.h"

#include "devid.h"
#include "iocmd.h"

namespace gpx_entries_test
{
namespace
{

using namespace gpxfix;

// Drives the extension's entries the way the base does and checks what a test manager sees of
// them. The environment registered here starts the core and installs OxavGpx once for the whole
// program, so the tests share one driver, one fake platform with its trace, and the static
// TestManager::current. Each test attaches its own manager, whose node lives inside the
// TestManager on the stack, so it has to be closed and detached before the test returns. Results
// are read from the manager's counters, the platform's trace and the debug log.
const auto *env = ::testing::AddGlobalTestEnvironment(new GpxEnv);

class GpxEntriesTest : public ::testing::Test
{
protected:
    // Log and trace outlive a test, so both are emptied here; otherwise LogHas or an exact trace
    // comparison could match what an earlier test left.
    void SetUp() override
    {
        QvkDebugLogClear();
        fake.trace.Take();
        fake.trace.enabled = true;
    }
    void TearDown() override { fake.trace.enabled = false; }
};

TEST_F(GpxEntriesTest, PacketCommandsReachManagersByName)
{
    TestManager manager("CMD");
    // The command entry is given no node or context, so it finds its manager through this static;
    // it must be set before the first command is sent.
    TestManager::current = &manager;
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);

    struct Case {
        const char *what;
        uint32_t command;
        const char *name;
        uint32_t headerLength;
        uint32_t count;
        uint32_t secondType;
        OxsStatus answer;
    };
    // The first row is the good request and each later row changes one thing in it. A good header
    // is 12 bytes, 8 for the manager's name and 4 for its command, followed by one in-out packet.
    // The answer 0x1234 comes from the test manager itself, which shows that a manager's own
    // status reaches the caller unchanged.
    const Case cases[] = {
        {"named command", GPX_PKT_MANAGER_IOCMD, "CMD", 12, 2, IOCMD_PACKET_INOUT, 0x1234},
        {"unknown manager", GPX_PKT_MANAGER_IOCMD, "XX", 12, 2, IOCMD_PACKET_INOUT, 0x8100},
        {"packet command 3", 3, "CMD", 12, 2, IOCMD_PACKET_INOUT, 0x8120},
        {"header of 16 bytes", GPX_PKT_MANAGER_IOCMD, "CMD", 16, 2, IOCMD_PACKET_INOUT, 0x8150},
        {"three packets", GPX_PKT_MANAGER_IOCMD, "CMD", 12, 3, IOCMD_PACKET_INOUT, 0x8150},
        {"an input buffer", GPX_PKT_MANAGER_IOCMD, "CMD", 12, 2, IOCMD_PACKET_INPUT, 0x8150},
        {"no packet entry", GPX_PKT_MANAGER_PACKET_IOCMD, "CMD", 12, 2, IOCMD_PACKET_INOUT, 0x8120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Sized for the 16-byte case, so the longer length still describes real memory. The zero
        // fill pads the short name to its 8 bytes.
        unsigned char header[16] = {};
        memcpy(header, c.name, strlen(c.name));
        uint32_t managerCommand = 77;
        memcpy(header + 8, &managerCommand, sizeof managerCommand);
        unsigned char buffer[8] = {};
        IocmdPacket packets[3] = {};
        packets[0] = {IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)header, c.headerLength, 0};
        for (uint32_t i = 1; i < 3; i++)
            packets[i] = {c.secondType, 0, (uint64_t)(uintptr_t)buffer, sizeof buffer, 0};
        // Cleared for each case, or the 77 from the first row would still stand when a refused
        // command is checked for 0.
        manager.lastCommand = 0;
        EXPECT_EQ(OxsPacketIocmd("GPX", c.command, c.count, packets), c.answer);
        EXPECT_EQ(manager.lastCommand, c.answer == 0x1234 ? 77u : 0u);
    }
    EXPECT_TRUE(LogHas("GpxPacketIocmd: cmd 1 nPackets 2")) << QvkDebugLogText();

    // Named-module commands to "GPX" are not served.
    EXPECT_EQ(OxavIocmd("GPX", 5, nullptr, 0), OXS_STATUS_UNKNOWN_COMMAND);
    EXPECT_TRUE(LogHas("GpxIocmd: cmd 0x5."));
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

TEST_F(GpxEntriesTest, PirpsPassDownUntilAManagerHoldsTheDevice)
{
    Column column(0x401, 0);
    GpxDeviceContext *context = ContextOf(column);
    ASSERT_NE(context, nullptr);
    // The count runs on across tests, so completions are compared with this starting value: one
    // for the plain pirp and one for the held one give before + 2.
    int before = fake.completions;

    testreq::Request plain(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, plain.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom", "top"}));
    EXPECT_EQ(plain.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(context->ioSeen, 1u);

    TestManager manager("IO");
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);
    // Opening makes the manager the context's owner, and from here on pirps go through its
    // dispatch entry.
    ASSERT_TRUE(manager.Open(context));

    testreq::Request held(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, held.irp());
    // The same path as without a manager, because the manager's dispatch hands the pirp on with
    // GpxDispatchDown. A dispatch that kept it would leave the trace empty.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom", "top"}));
    EXPECT_EQ(held.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(manager.dispatches, 1);
    // The manager looks at its area before it sets its own completion there, so this shows the
    // area arrives cleared except for the context.
    EXPECT_TRUE(manager.areaZeroed);
    EXPECT_EQ(manager.completions, 1);
    EXPECT_EQ(fake.completions, before + 2);

    manager.Close(context);
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

TEST_F(GpxEntriesTest, ACapacityChangeGoesToTheHoldingManagerOpenForIt)
{
    Column column(0x402, 0);
    GpxDeviceContext *context = ContextOf(column);
    ASSERT_NE(context, nullptr);
    TestManager manager("SIZE");
    // Static because a lambda without captures, which a plain function pointer needs, cannot reach
    // ordinary locals. They are reset by assignment so that a repeated run starts from 0.
    static int calls;
    static int openDuringCall;
    calls = openDuringCall = 0;
    manager.node.sizeChanged = [](GpxDeviceContext *changed) {
        calls++;
        openDuringCall = changed->openCount;
    };
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);

    // Nobody holds it: the change goes up to the platform, not to the manager.
    GpxSizeChanged(column.bottom);
    EXPECT_EQ(calls, 0);

    ASSERT_TRUE(manager.Open(context));
    GpxSizeChanged(column.bottom);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(openDuringCall, 2); // opened once more for the callout
    EXPECT_EQ(context->openCount, 1);
    EXPECT_FALSE(GpxOwnsManagerSema(&manager.node));

    manager.Close(context);
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

TEST_F(GpxEntriesTest, AStartOfTheDeviceBelowTellsTheManagers)
{
    Column column(0x403, 0);
    GpxDeviceContext *context = ContextOf(column);
    ASSERT_NE(context, nullptr);
    // Recognition started the device below; a stop leaves it to the base.
    EXPECT_EQ(column.bottom->started, 1);
    EXPECT_EQ(GpxStartStop(context->exportedDevice, 0), 0);

    TestManager manager("START");
    TestManager::current = &manager;
    ASSERT_EQ(GpxAttach(&manager.node, 0), 0);
    EXPECT_EQ(GpxStartStop(context->exportedDevice, 1), 0); // already started: nobody is told
    EXPECT_TRUE(manager.recognized.empty());
    // Stops the device below so that the next start has something to do; the start before it found
    // the device running and told nobody.
    ASSERT_EQ(OxsStopDevice(column.bottom), 0);
    EXPECT_EQ(GpxStartStop(context->exportedDevice, 1), 0);
    EXPECT_EQ(column.bottom->started, 1);
    EXPECT_EQ(manager.recognized, (std::vector<GpxDeviceContext *>{context}));
    EXPECT_EQ(GpxDetach(&manager.node, 0), 0);
}

} // namespace
} // namespace gpx_entries_test
