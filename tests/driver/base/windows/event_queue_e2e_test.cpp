// Driver events through "\\.\Zarvo2" of a booted default machine: a wait
// that finds nothing, an event taken by the first reader only, a reader
// blocked until the event is posted, a reader whose handle is closed under
// it, and the full queue that drops its oldest event. simsan and simhost go
// down with the suite.
#include "machine_fixture.h"

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/base_iocmd.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace event_queue_e2e_test
{

namespace
{

// Exercises the driver's event queue from user mode: helpers post an event or wait for one by id,
// and each test checks the status, the argument bytes or the driver's debug log. A post and a wait
// each go out as a packet command whose packets carry the addresses of a header and an argument
// buffer. The tests share one machine, and so one queue, which is why each uses event ids of its
// own. Where a reader must block, a thread waits on a second handle while the test watches the log
// for its sleep message.
constexpr uint32_t kDebugLevel = 4;

// Packets carry pointers as 64-bit numbers and own nothing, so the buffer behind one must outlive
// the command that uses it.
uint64_t address(const void *p)
{
    return uint64_t(uintptr_t(p));
}

class EventMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot("EVTHOST"); }
    static void TearDownTestSuite() { Halt(); }

    // One packet command of module "oxav": the block's status word, or
    // 0xFFFFFFFF when the device control itself failed.
    static uint32_t Packets(HANDLE control, uint32_t command, std::vector<IocmdPacket> packets)
    {
        return machinefix::PacketIocmd(control, "oxav", command, packets);
    }

    uint32_t Post(uint64_t id, std::vector<uint8_t> args)
    {
        // The header and the by-value args live until the call returns. An empty args gives a
        // second packet of length 0.
        EventNotifyHeader header{id, int32_t(args.size()), 0};
        return Packets(control_, OXS_PKT_NOTIFY_EVENT,
                       {{IOCMD_PACKET_INPUT, 0, address(&header), sizeof header, 0},
                        {IOCMD_PACKET_INPUT, 0, address(args.data()), uint32_t(args.size()), 0}});
    }

    static uint32_t Wait(HANDLE control, EventWaitRequest &request, std::vector<uint8_t> &args)
    {
        // Going in, argumentLength is the room in args; on success it comes back as the event's
        // real size, for example 8 in and 4 out.
        request.argumentLength = int32_t(args.size());
        return Packets(control, OXS_PKT_WAIT_FOR_SPECIFIC_EVENT,
                       {{IOCMD_PACKET_INOUT, 0, address(&request), sizeof request, 0},
                        {IOCMD_PACKET_OUTPUT, 0, address(args.data()), uint32_t(args.size()), 0}});
    }

    // The base module's debug output level (command 16641, operation set).
    void SetLevel(uint32_t level)
    {
        LogLevelsRecord record{};
        record.operation = ZARVO_WIN_LOG_LEVELS_SET;
        record.level = level;
        IocmdRequest block{};
        strcpy(block.module, OXAV_BASE_MODULE);
        block.command = OXS_IOCMD_WIN_LOG_LEVELS;
        block.data = address(&record);
        block.length = sizeof record;
        DWORD returned = 0;
        // The same block is input and output, so the command's own status is read from it
        // afterwards; the call's result covers only the transport. A failed ASSERT here leaves
        // this helper, not the calling test.
        ASSERT_TRUE(DeviceIoControl(control_, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block,
                                    &returned, nullptr));
        ASSERT_EQ(block.status, OXS_STATUS_SUCCESS);
    }
};

TEST_F(EventMachine, WaitOfZeroOnAnEmptyQueueAnswersNoMore)
{
    EventWaitRequest request{};
    // The timeout stays zero from the initialisation, so the wait returns at once instead of
    // blocking.
    request.eventId = 0x300000000000001ull;
    std::vector<uint8_t> args(8);
    EXPECT_EQ(Wait(control_, request, args), OXS_STATUS_NO_MORE);
}

TEST_F(EventMachine, PostedEventGoesToTheFirstReaderOnly)
{
    const uint64_t id = 0x300000000000002ull;
    ASSERT_EQ(Post(id, {0xDE, 0xAD, 0xBE, 0xEF}), OXS_STATUS_SUCCESS);
    EventWaitRequest request{};
    request.eventId = id;
    std::vector<uint8_t> args(8, 0);
    ASSERT_EQ(Wait(control_, request, args), OXS_STATUS_SUCCESS);
    EXPECT_EQ(request.argumentLength, 4);
    EXPECT_EQ(std::vector<uint8_t>(args.begin(), args.begin() + 4),
              (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_NE(request.time, 0u);

    EventWaitRequest again{};
    again.eventId = id;
    EXPECT_EQ(Wait(control_, again, args), OXS_STATUS_NO_MORE);
}

TEST_F(EventMachine, BlockedReaderWakesForThePostedEvent)
{
    SetLevel(kDebugLevel);
    const uint64_t id = 0x300000000000003ull;
    HANDLE reader =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EventWaitRequest request{};
    request.eventId = id;
    request.timeout = 30;
    std::vector<uint8_t> args(4, 0);
    // 0xFFFF means no answer yet; it differs from the 0xFFFFFFFF of a failed device control.
    std::atomic<uint32_t> status{0xFFFF};
    std::thread waiter([&] { status = Wait(reader, request, args); });
    // The sleep message, looked for at the raised debug level, shows that the reader was blocked
    // before the post. Without it the event could already be queued when the wait arrives, and no
    // wake-up would be tested.
    bool asleep = machinefix::Eventually(
        [] { return DebugLog().find("Sleeping for Event 0x300000000000003") != std::string::npos; });
    EXPECT_EQ(Post(id, {7}), OXS_STATUS_SUCCESS);
    waiter.join();
    CloseHandle(reader);
    SetLevel(3);
    // Checked only after the join: an ASSERT returning earlier would destroy a joinable thread,
    // which terminates the process.
    ASSERT_TRUE(asleep);
    EXPECT_EQ(status, OXS_STATUS_SUCCESS);
    EXPECT_EQ(args[0], 7);
}

TEST_F(EventMachine, AWaitEndsWhenItsHandleIsClosed)
{
    SetLevel(kDebugLevel);
    HANDLE reader =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EventWaitRequest request{};
    request.eventId = 0x300000000000004ull; // posted by nobody
    request.timeout = 60;
    std::vector<uint8_t> args(4, 0);
    std::atomic<uint32_t> status{0xFFFF};
    std::atomic<DWORD> error{0};
    std::thread waiter([&] {
        status = Wait(reader, request, args);
        // The last error is kept per thread, so it must be fetched here and not in the test's
        // thread.
        error = GetLastError();
    });
    bool asleep = machinefix::Eventually(
        [] { return DebugLog().find("Sleeping for Event 0x300000000000004") != std::string::npos; });
    CloseHandle(reader);
    bool ended = eventually([&] { return status != 0xFFFFu; }, std::chrono::seconds(15));
    waiter.join();
    SetLevel(3);
    ASSERT_TRUE(asleep);
    EXPECT_TRUE(ended);
    EXPECT_EQ(status, 0xFFFFFFFFu);
    // Safe to read only because of the join: the waiter stores error after status, so seeing a
    // changed status alone would not be enough.
    EXPECT_EQ(error, (DWORD)ERROR_OPERATION_ABORTED);
}

TEST_F(EventMachine, FullQueueDropsItsOldestEventAndLogsItsIdInHex)
{
    SetLevel(kDebugLevel);
    const uint64_t first = 0x400000000000000ull;
    // Ids first to first + 2048 make 2049 posts, one more than the queue holds, so just the first
    // is pushed out.
    for (uint64_t i = 0; i <= 2048; ++i)
        ASSERT_EQ(Post(first + i, {}), OXS_STATUS_SUCCESS);
    SetLevel(3);
    // The newline ends the match right after the id, so a longer hex number with the same
    // beginning cannot pass.
    EXPECT_NE(DebugLog().find("ZxNotifyEvent: Queue Full. Discarding Event 0x400000000000000\n"),
              std::string::npos);
    EventWaitRequest request{};
    std::vector<uint8_t> none;
    request.eventId = first;
    EXPECT_EQ(Wait(control_, request, none), OXS_STATUS_NO_MORE);
    // The second-oldest event is still there, so the overflow cost one event and not more. The
    // empty buffer suffices because these events were posted without arguments.
    request.eventId = first + 1;
    EXPECT_EQ(Wait(control_, request, none), OXS_STATUS_SUCCESS);
}

} // namespace
} // namespace event_queue_e2e_test
