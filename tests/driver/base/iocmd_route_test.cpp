// Routing of named-module and packet commands by module name, the stop of an
// extension, and the copy of user-mode packets.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "devid_fixture.h"
#include "iocmd.h"

namespace iocmd_route_test
{

using namespace devidfix;

namespace
{

std::atomic<int> commandCalls{0};
// The handshake of the stop test: while blockCommand is set, EchoCommand spins, and inCommand
// tells the test that the call is inside. Both are atomic because the command runs on another
// thread.
std::atomic<bool> blockCommand{false};
std::atomic<bool> inCommand{false};
std::atomic<int> uninstalls{0};
std::string lastMultipathModule;

// Each fake answers from its own range, 0x1000 for a command entry, 0x2000 for a packet entry,
// 0x3000 and 0x4000 for the two multipath callouts. The status alone then tells which one was
// reached.
OxsStatus EchoCommand(uint32_t command, void *buffer, uint32_t length)
{
    commandCalls++;
    // Set before the spin, so a test that sees it knows the extension has a command running.
    inCommand = true;
    while (blockCommand)
        std::this_thread::yield();
    inCommand = false;
    if (buffer && length >= 4)
        memcpy(buffer, &command, 4);
    return 0x1000u + command;
}

// The packet count is part of the answer, which shows that it came through: command 5 with 1
// packet gives 0x2006.
OxsStatus EchoPacket(uint32_t command, uint32_t count, IocmdPacket *)
{
    return 0x2000u + command + count;
}

// A nonzero result makes the start fail. The extension stays registered, and its commands are
// answered with "not started".
int32_t FailInit()
{
    return 1;
}

// Runs inside an uninstall entry when set.
std::function<void()> duringUninstall;

// All five descriptors share this entry, so the counter runs across extensions. The ECHO test
// expects it to go from 0 to 1 and therefore needs to be the first test that stops one
// successfully.
void Uninstall()
{
    uninstalls++;
    if (duringUninstall)
        duringUninstall();
}

ExtensionDescriptor Make(const char *name, int32_t level)
{
    // Starting from zeroes leaves the entries that are not set null, which the "no command entry"
    // and "no packet entry" cases depend on.
    ExtensionDescriptor d{};
    strncpy(d.name, name, sizeof d.name);
    d.level = level;
    d.uninstall = Uninstall;
    return d;
}

// One descriptor per role: a working one, one whose init fails, one without a command entry, one
// whose stop is refused, and one that is stopped during an uninstall. They are globals because
// registration links each to a record that later tests read through it.
ExtensionDescriptor echo = Make("ECHO", 2);
ExtensionDescriptor sleepy = Make("SLEEPY", 3);
ExtensionDescriptor mute = Make("MUTE", 4);
ExtensionDescriptor holder = Make("HOLDER", 4);
ExtensionDescriptor goner = Make("GONER", 5);

int32_t lastMultipathFromKernel = -1;

OxsStatus FakeMultipath(const char *module, uint32_t command, void *, int32_t, int32_t fromKernel)
{
    lastMultipathModule = module;
    lastMultipathFromKernel = fromKernel;
    return 0x3000u + command;
}

OxsStatus FakeMultipathPacket(const char *module, uint32_t command, uint32_t, IocmdPacket *)
{
    lastMultipathModule = module;
    return 0x4000u + command;
}

// Answers a platform packet command by doubling every input byte into its
// output packet (packet 0 in, packet 1 out).
OxsStatus DoublingPacket(const char *, uint32_t command, uint32_t count, IocmdPacket *packets)
{
    // The lengths have to be equal, since the loop below writes as many bytes to packet 1 as it
    // reads from packet 0.
    if (command != 0x4800 || count != 2 || packets[0].length != packets[1].length)
        return OXS_STATUS_UNKNOWN_COMMAND;
    auto *in = reinterpret_cast<uint8_t *>((uintptr_t)packets[0].address);
    auto *out = reinterpret_cast<uint8_t *>((uintptr_t)packets[1].address);
    for (uint32_t i = 0; i < packets[0].length; i++)
        out[i] = (uint8_t)(in[i] * 2);
    return 0;
}

class IocmdRouteTest : public ::testing::Test
{
protected:
    // The entries are filled in before registration, and the init pass runs after all five are
    // registered. The platform hooks then stay in place for the whole suite.
    static void SetUpTestSuite()
    {
        StartCore();
        echo.command = EchoCommand;
        echo.packetCommand = EchoPacket;
        sleepy.command = EchoCommand;
        sleepy.init = FailInit;
        holder.command = EchoCommand;
        goner.command = EchoCommand;
        for (ExtensionDescriptor *d : {&echo, &sleepy, &mute, &holder, &goner})
            ASSERT_EQ(ZarvoRegisterExtension(d), 0);
        ZarvoInitExtensions();
        zarvoPlatformHooks.multipathIocmd = FakeMultipath;
        zarvoPlatformHooks.multipathPacketIocmd = FakeMultipathPacket;
        zarvoPlatformHooks.platformPacketIocmd = DoublingPacket;
    }
    void SetUp() override { QvkDebugLogClear(); }
};

struct RouteCase {
    const char *module;
    OxsStatus answer;
};

TEST_F(IocmdRouteTest, NamesReachTheirModules)
{
    const RouteCase cases[] = {
        {"ECHO", 0x1000u + 7},                 // a started extension's command entry
        {"SLEEPY", OXS_STATUS_NOT_STARTED},    // registered, its init failed
        {"MUTE", OXS_STATUS_INVALID_ARGUMENT}, // no command entry
        {"Mpx", 0x3000u + 7},                  // no extension: the multipath callout
        {"oxavx", 0x3000u + 7},                // not the base module
    };
    for (const RouteCase &c : cases)
        EXPECT_EQ(OxavIocmd(c.module, 7, nullptr, 0), c.answer) << c.module;
    EXPECT_EQ(lastMultipathModule, "oxavx");

    uint32_t word = 0;
    EXPECT_EQ(OxavIocmd("ECHO", 9, &word, sizeof word), 0x1000u + 9);
    EXPECT_EQ(word, 9u);
    // Nothing may stay counted after the calls have returned. A leftover initBusy would keep a
    // later stop of ECHO waiting.
    EXPECT_EQ(ZxBaseDriver.commandCalls, 0);
    EXPECT_EQ(echo.registration->initBusy, 0);
}

TEST_F(IocmdRouteTest, PacketCommandsAreRoutedAndLogged)
{
    IocmdPacket packet{IOCMD_PACKET_INPUT, 0, 0, 0, 0};
    EXPECT_EQ(OxsPacketIocmd("ECHO", 5, 1, &packet), 0x2000u + 5 + 1);
    EXPECT_TRUE(LogHas("OxsPacketIocmd ECHO cmd 5"));
    EXPECT_EQ(OxsPacketIocmd("HOLDER", 5, 1, &packet), OXS_STATUS_INVALID_ARGUMENT); // no packet entry
    EXPECT_EQ(OxsPacketIocmd("mpio", 5, 1, &packet), 0x4000u + 5);
}

TEST_F(IocmdRouteTest, UserPacketsAreCopiedInAndOut)
{
    uint8_t in[3] = {1, 2, 3}, out[3] = {0, 0, 0};
    IocmdPacket packets[2] = {{IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)in, 3, 0},
                              {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)out, 3, 0}};
    // The count is taken before the call, so that an equal count afterwards shows that the kernel
    // copies of both packets were freed.
    long long live = LiveOxaA();
    EXPECT_EQ(OxsUserPacketIocmd("oxav", 0x4800, 2, packets), 0u);
    // The bytes 1, 2, 3 go in and come back doubled as 2, 4, 6, which takes both the copy in and
    // the copy out.
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 6);
    EXPECT_EQ(LiveOxaA(), live);
    EXPECT_TRUE(LogHas("OxsUserPacketIocmd cmd 0x4800 cmd 18432 nPackets 2."));
    EXPECT_TRUE(LogHas("i 1 packetType 2"));
}

TEST_F(IocmdRouteTest, MalformedUserPacketsCopyNothing)
{
    uint8_t out[4] = {9, 9, 9, 9};
    // The first pair has a packet type outside the accepted ones; the second has a length of
    // 65537, one byte above 64 KiB. In both pairs the other packet is well formed.
    IocmdPacket bad[][2] = {
        {{4, 0, (uint64_t)(uintptr_t)out, 4, 0}, {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)out, 4, 0}},
        {{IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)out, 65537, 0},
         {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)out, 4, 0}},
    };
    for (auto &packets : bad)
        EXPECT_EQ(OxsUserPacketIocmd("oxav", 0x4800, 2, packets), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(out[0], 9);
    IocmdPacket one{IOCMD_PACKET_INPUT, 0, 0, 0, 0};
    // 33 packets are claimed but just one exists, so the count has to be refused before the array
    // is walked.
    EXPECT_EQ(OxsUserPacketIocmd("oxav", 0x4800, 33, &one), OXS_STATUS_INVALID_ARGUMENT);
}

TEST_F(IocmdRouteTest, KernelBuffersForUserPacketsAreTriedOnlySixTimes)
{
    uint8_t in[4] = {1, 2, 3, 4}, out[4] = {};
    IocmdPacket packets[2] = {{IOCMD_PACKET_INPUT, 0, (uint64_t)(uintptr_t)in, 4, 0},
                              {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)out, 4, 0}};
    // Six refused allocations use up the attempts, and the call gives up with a copy-in failure.
    // The output stays zero because the platform command did not run.
    QvkPoolFailTag(QvkTag("OxaA"), 6);
    EXPECT_EQ(OxsUserPacketIocmd("oxav", 0x4800, 2, packets), OXS_STATUS_COPY_IN_FAILED);
    QvkPoolFailReset();
    EXPECT_EQ(out[0], 0);
}

TEST_F(IocmdRouteTest, ExtensionStopRefusesWhileDevicesAreHeld)
{
    ZarvoPlatformLock(&zarvoLock);
    // A held device is faked by setting the count directly, under the base lock that guards it. It
    // is put back below, since a later test uses HOLDER again.
    holder.registration->held = 1;
    ZarvoPlatformUnlock(&zarvoLock);
    char name[16] = "HOLDER";
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_EXT_STOP, name, sizeof name), OXS_STATUS_BUSY);
    ZarvoPlatformLock(&zarvoLock);
    holder.registration->held = 0;
    ZarvoPlatformUnlock(&zarvoLock);

    char none[16] = "NOSUCH";
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_EXT_STOP, none, sizeof none), OXS_STATUS_UNAVAILABLE);
    // The name buffer has to be exactly 16 bytes; 15 are refused although the name would fit.
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_EXT_STOP, name, 15), OXS_STATUS_BAD_SIZE);
}

TEST_F(IocmdRouteTest, ExtensionStopWaitsForItsRunningCommand)
{
    // Set before the thread starts, so the command is sure to get stuck.
    blockCommand = true;
    std::thread caller([] { OxavIocmd("ECHO", 1, nullptr, 0); });
    ASSERT_TRUE(Eventually([] { return inCommand.load(); }));
    // A value that means "not returned yet"; the stop replaces it with its status.
    std::atomic<OxsStatus> stopped{0xFFFFFFFFu};
    std::thread stopper([&] {
        char name[16] = "ECHO";
        stopped = ZarvoIocmd(OXS_IOCMD_EXT_STOP, name, sizeof name);
    });
    ASSERT_TRUE(Eventually([] {
        ZarvoPlatformLock(&zarvoLock);
        // The registration pointer is tested first because a finished stop clears it; the lock
        // keeps it from going away between the two reads.
        int32_t stopping = echo.registration && echo.registration->unregistering;
        ZarvoPlatformUnlock(&zarvoLock);
        return stopping != 0;
    }));
    EXPECT_EQ(stopped.load(), 0xFFFFFFFFu);
    EXPECT_EQ(uninstalls.load(), 0);
    // Had this call been let in, it would spin in EchoCommand too; the refusal comes back at once.
    EXPECT_EQ(OxavIocmd("ECHO", 2, nullptr, 0), OXS_STATUS_UNAVAILABLE); // stopping
    // Opened before the joins: the stop waits for the command, and the command waits for this
    // flag.
    blockCommand = false;
    caller.join();
    stopper.join();
    EXPECT_EQ(stopped.load(), 0u);
    EXPECT_EQ(uninstalls.load(), 1);
    EXPECT_EQ(echo.registration, nullptr);
    // Gone: the name now falls through to the multipath callout.
    EXPECT_EQ(OxavIocmd("ECHO", 2, nullptr, 0), 0x3000u + 2);
}

TEST_F(IocmdRouteTest, ExtensionStopFreesTheRegistrationOnlyOnceNoCommandHoldsIt)
{
    ZarvoPlatformLock(&zarvoLock);
    // The address is kept here because the stop clears goner.registration.
    ExtensionRegistration *reg = goner.registration;
    ZarvoPlatformUnlock(&zarvoLock);
    ASSERT_NE(reg, nullptr);
    std::atomic<bool> stopped{false}, freedFirst{false};
    std::thread command;
    // A command finds the registration while the uninstall entry runs (the
    // base lock given up): it is counted on it until it takes the lock again.
    duringUninstall = [&] {
        ZarvoPlatformLock(&zarvoLock);
        reg->initBusy++;
        ZarvoPlatformUnlock(&zarvoLock);
        command = std::thread([&] {
            // Waits until the stop sleeps on the wait channel or has already finished. The list of
            // waiters is read under the channel's own queue lock.
            bool waiting = Eventually([&] {
                KLOCK_QUEUE_HANDLE h;
                KeAcquireInStackQueuedSpinLock(&zarvoWaitChannel.queueLock, &h);
                bool asleep = !IsListEmpty(&zarvoWaitChannel.waiters);
                KeReleaseInStackQueuedSpinLock(&h);
                return asleep || stopped;
            });
            // If the stop came back first, the registration may be freed memory, and the thread
            // leaves without touching it.
            freedFirst = !waiting || stopped;
            if (freedFirst)
                return; // the registration is gone
            ZarvoPlatformLock(&zarvoLock);
            reg->initBusy--;
            ZarvoPlatformUnlock(&zarvoLock);
            // The count drops under the lock and the wakeup follows, so the sleeping stop finds
            // zero when it looks again.
            ZarvoWakeup(&zarvoWaitChannel);
        });
    };
    char name[16] = "GONER";
    EXPECT_EQ(ZarvoIocmd(OXS_IOCMD_EXT_STOP, name, sizeof name), 0u);
    stopped = true;
    command.join();
    // The closure refers to locals of this test and may not outlive them.
    duringUninstall = nullptr;
    EXPECT_FALSE(freedFirst);
    EXPECT_EQ(goner.registration, nullptr);
}

TEST_F(IocmdRouteTest, ShuttingDownRefusesEveryModuleButTheBase)
{
    ZarvoPlatformLock(&zarvoLock);
    ZxBaseDriver.shuttingDown = 1;
    ZarvoPlatformUnlock(&zarvoLock);
    EXPECT_EQ(OxavIocmd("HOLDER", 1, nullptr, 0), OXS_STATUS_UNAVAILABLE);
    EXPECT_EQ(OxavIocmd("Mpx", 1, nullptr, 0), OXS_STATUS_UNAVAILABLE);
    // The base module still gets its command: the refusal comes from the command itself, not from
    // the shutdown, and so has another status.
    EXPECT_EQ(OxavIocmd("oxav", OXS_IOCMD_PLATFORM_191, nullptr, 0), OXS_STATUS_NOT_ALLOWED);
    ZarvoPlatformLock(&zarvoLock);
    // The flag belongs to the global driver state and would block the other modules for whatever
    // runs next.
    ZxBaseDriver.shuttingDown = 0;
    ZarvoPlatformUnlock(&zarvoLock);
}

} // namespace
} // namespace iocmd_route_test
