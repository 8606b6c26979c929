// Routing of requests to an MPIO disk: spreading, failover, throttle and
// resume, pass-through to a named path, DSM-executed requests, broadcast.
#include <chrono>
#include <thread>

#include "mpio_fixture.h"

namespace
{

using namespace mpiotest;

class RequestTest : public MpioTest
{
protected:
    void SetUp() override
    {
        MpioTest::SetUp();
        RegisterDsm();
        paths_ = AddVolume(volume_, 4);
        disk_ = Disk();
        ASSERT_NE(disk_, nullptr);
    }
    // A pass-through to the path MPIO knows by pathId; the request's status.
    NTSTATUS PassThroughPath(ULONGLONG pathId)
    {
        MPIO_PASS_THROUGH_PATH block{};
        block.PassThrough.Length = sizeof block.PassThrough;
        block.PassThrough.CdbLength = 6;
        block.Flags = MPIO_IOCTL_FLAG_USE_PATHID;
        block.MpioPathId = pathId;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK io{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_MPIO_PASS_THROUGH_PATH, disk_, &block, sizeof block,
                                                 &block, sizeof block, FALSE, &event, &io);
        if (irp == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        if (IoCallDriver(disk_, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return io.Status;
    }
    // The path whose device the DSM's record names.
    FakeLun *LunOf(const RrDevice *device)
    {
        for (FakeLun *l : paths_)
            if (IoGetAttachedDevice(l->device) == device->Target)
                return l;
        return nullptr;
    }

    FakeVolume volume_{"VOL-A"};
    std::vector<FakeLun *> paths_;
    PDEVICE_OBJECT disk_ = nullptr;
};

TEST_F(RequestTest, IoIsSpreadOverEveryPath)
{
    UCHAR buf[kBlock];
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(Scsi(disk_, 0x28, i % kBlocks, buf, sizeof buf), STATUS_SUCCESS);
    for (FakeLun *l : paths_)
        EXPECT_GE(l->ios.load(), 5);
    EXPECT_EQ(rrCounters.Completions, 40);
}

// MPIO's allocations of its own tag so far.
ULONGLONG MpioAllocations()
{
    for (const QVK_POOL_TAG_USAGE &u : QvkPoolSnapshot())
        if (u.Tag == QvkTag("MPio"))
            return u.Allocations;
    return 0;
}

TEST_F(RequestTest, SteadyReadsAllocateNothingOfMpios)
{
    UCHAR buf[kBlock];
    ASSERT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
    ULONGLONG before = MpioAllocations();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(Scsi(disk_, 0x28, i % kBlocks, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_EQ(MpioAllocations(), before);
}

// The paths a request may take follow the disk's paths: a departed one takes
// nothing more, one that joins takes its share.
TEST_F(RequestTest, ReadsFollowThePathsThatLeaveAndJoin)
{
    UCHAR buf[kBlock];
    ASSERT_EQ(MpioRemovePathDevice(paths_[1]->device), STATUS_SUCCESS);
    int departed = paths_[1]->ios;
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(Scsi(disk_, 0x28, i, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_EQ(paths_[1]->ios, departed);
    for (FakeLun *l : {paths_[0], paths_[2], paths_[3]})
        EXPECT_GE(l->ios.load(), 3);
    FakeLun *joined = AddLun(&volume_, 9, 0, 0);
    ASSERT_EQ(MpioClaimPath(joined->device, nullptr), STATUS_SUCCESS);
    for (int i = 0; i < 12; i++)
        ASSERT_EQ(Scsi(disk_, 0x28, i, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_GE(joined->ios.load(), 2);
    EXPECT_EQ(paths_[1]->ios, departed);
}

// Reads on several threads while paths leave and join: every read reaches a
// path of the disk and comes back with its block.
TEST_F(RequestTest, ReadsOnSeveralThreadsSurvivePathsLeavingAndJoining)
{
    for (ULONG lba = 0; lba < kBlocks; lba++)
        std::memset(volume_.data.data() + lba * kBlock, static_cast<int>(lba + 1), kBlock);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&, t] {
            UCHAR buf[kBlock];
            for (ULONG i = t; !stop; i++) {
                ULONG lba = i % kBlocks;
                if (Scsi(disk_, 0x28, lba, buf, sizeof buf) != STATUS_SUCCESS || buf[0] != lba + 1)
                    bad++;
                reads++;
            }
        });
    UCHAR port = 9;
    for (FakeLun *leaving : paths_) {
        int before = reads;
        EXPECT_EQ(MpioRemovePathDevice(leaving->device), STATUS_SUCCESS);
        FakeLun *joined = AddLun(&volume_, port++, 0, 0);
        EXPECT_EQ(MpioClaimPath(joined->device, nullptr), STATUS_SUCCESS);
        EXPECT_TRUE(eventually([&] { return reads > before + 200; }));
    }
    stop = true;
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(MpioDiskPathCount(disk_), 4u);
}

TEST_F(RequestTest, FailsOverWhenPathsDieAndEveryBlockVerifies)
{
    UCHAR buf[kBlock], check[kBlock];
    paths_[0]->down = true;
    paths_[2]->down = true;
    for (ULONG lba = 0; lba < 16; lba++) {
        std::memset(buf, static_cast<int>(lba + 1), sizeof buf);
        ScsiIo io;
        ASSERT_EQ(Scsi(disk_, 0x2A, lba, buf, sizeof buf, &io), STATUS_SUCCESS) << lba;
        EXPECT_EQ(SRB_STATUS(io.srb.SrbStatus), SRB_STATUS_SUCCESS);
        EXPECT_EQ(io.srb.DataTransferLength, kBlock);
        ASSERT_EQ(Scsi(disk_, 0x28, lba, check, sizeof check), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(buf, check, sizeof buf), 0);
    }
    EXPECT_GT(rrCounters.InterpretError, 0);
    EXPECT_EQ(paths_[0]->ios.load() + paths_[2]->ios.load(), 0);
}

TEST_F(RequestTest, FailedPathIsInvalidatedAndTakesIoAgainOnceItAnswers)
{
    UCHAR buf[kBlock];
    paths_[1]->down = true;
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(Scsi(disk_, 0x28, i, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_TRUE(eventually([] { return rrCounters.InvalidatePath == 1; }));
    int before = paths_[1]->ios.load();
    EXPECT_EQ(before, 0);
    paths_[1]->down = false;
    // Path verification brings it back into the rotation.
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
        return paths_[1]->ios.load() > 0;
    }));
    EXPECT_EQ(rrCounters.InvalidatePath, 1);
    EXPECT_EQ(rrCounters.ControllerChecks, 1); // its controller's state, once it is back
}

// A DSM that retries without counting is bounded by MPIO only above what a
// DSM sending a request 64 times, and 4 more for a hold, asks for: the
// request fails after 72 retries.
TEST_F(RequestTest, UncountedRetriesStopAbove64SendsAndAHold)
{
    UCHAR buf[kBlock];
    for (FakeLun *l : paths_)
        l->attentions = 1000;
    EXPECT_NE(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_EQ(rrCounters.InterpretError, 73);
    for (FakeLun *l : paths_)
        l->attentions = 0;
    EXPECT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
}

// With every path failed, requests wait for the PDO remove period: they fail
// when it ends with no path, and go on when a path answers within it.
TEST_F(RequestTest, AllPathsDownWaitsForTheRemovePeriod)
{
    struct Case {
        ULONG periodMs;
        bool pathReturns;
        NTSTATUS expected;
    } cases[] = {
        {300, false, STATUS_DEVICE_NOT_CONNECTED},
        {20000, true, STATUS_SUCCESS},
    };
    UCHAR buf[kBlock];
    for (const Case &c : cases) {
        MpioSetPdoRemovePeriod(c.periodMs);
        for (FakeLun *l : paths_)
            l->down = true;
        LONG completions = rrCounters.Completions, invalidated = rrCounters.InvalidatePath;
        ScsiIo io;
        auto started = std::chrono::steady_clock::now();
        StartScsi(disk_, io, 0x28, 1, buf, sizeof buf);
        EXPECT_TRUE(eventually([&] { return rrCounters.InvalidatePath == invalidated + 4; }));
        // Held until the remove period ends (a loaded machine may reach the
        // end of the short one before this looks).
        bool done = Done(io);
        EXPECT_TRUE(!done ||
                    std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(c.periodMs))
            << c.periodMs;
        if (c.pathReturns)
            paths_[2]->down = false;
        EXPECT_EQ(Wait(io), c.expected) << c.periodMs;
        EXPECT_EQ(rrCounters.Completions, completions + 1); // the DSM's context of the request is released
        if (!c.pathReturns) {
            // Until a path recovers, requests fail at once.
            EXPECT_EQ(Scsi(disk_, 0x28, 1, buf, sizeof buf), STATUS_DEVICE_NOT_CONNECTED);
        }
        for (FakeLun *l : paths_)
            l->down = false;
        EXPECT_TRUE(eventually([&] { return Scsi(disk_, 0x28, 1, buf, sizeof buf) == STATUS_SUCCESS; }));
        // Every path back in the rotation before the next case.
        EXPECT_TRUE(eventually([&] {
            for (ULONG i = 0; i < 4; i++)
                if (!RrDsmDevice(i)->Alive)
                    return false;
            return true;
        }));
    }
}

TEST_F(RequestTest, RequestWhosePathWentOutOfUseIsAskedForAgainWithItsContext)
{
    UCHAR buf[kBlock];
    paths_[1]->down = true;
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
        return rrCounters.InvalidatePath == 1;
    }));
    RrDevice *failed = nullptr;
    for (ULONG i = 0; RrDsmDevice(i) != nullptr; i++)
        if (LunOf(RrDsmDevice(i)) == paths_[1])
            failed = RrDsmDevice(i);
    ASSERT_NE(failed, nullptr);
    LONG completions = rrCounters.Completions, withContext = rrCounters.GetPathsWithContext;
    int before = paths_[1]->ios;
    rrNextPath = failed->PathId; // a choice MPIO no longer sends on
    EXPECT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_EQ(rrCounters.GetPathsWithContext - withContext, 1);
    EXPECT_EQ(rrCounters.Completions - completions, 1); // its one context, released once
    EXPECT_EQ(paths_[1]->ios, before);
    paths_[1]->down = false;
}

// A DSM may leave the choice to MPIO: the current path is a usable one from
// the first request on, and moves when it fails.
TEST_F(RequestTest, CurrentPathIsAUsablePathFromTheFirstRequestOn)
{
    rrUseCurrentPath = true;
    UCHAR buf[kBlock];
    EXPECT_EQ(Scsi(disk_, 0x00, 0, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
    FakeLun *current = nullptr;
    for (FakeLun *l : paths_)
        if (l->ios > 0)
            current = l;
    ASSERT_NE(current, nullptr);
    current->down = true;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Scsi(disk_, 0x28, 0, buf, sizeof buf), STATUS_SUCCESS) << i;
    int others = 0;
    for (FakeLun *l : paths_)
        if (l != current)
            others += l->ios;
    EXPECT_EQ(others, 4);
    current->down = false;
}

TEST_F(RequestTest, ThrottledRequestsResumeInOrder)
{
    RrDevice *id = RrDsmDevice(0);
    ASSERT_NE(id, nullptr);
    ASSERT_EQ(RrDsmNotify(id, FALSE), STATUS_SUCCESS);
    UCHAR bufs[5][kBlock];
    ScsiIo ios[5];
    for (ULONG i = 0; i < 5; i++)
        StartScsi(disk_, ios[i], 0x2A, 10 + i, bufs[i], kBlock);
    for (ScsiIo &io : ios)
        EXPECT_FALSE(Done(io));
    EXPECT_TRUE(arrivalOrder.empty());
    ASSERT_EQ(RrDsmNotify(id, TRUE), STATUS_SUCCESS);
    for (ScsiIo &io : ios)
        EXPECT_EQ(Wait(io), STATUS_SUCCESS);
    std::lock_guard<std::mutex> hold(orderMutex);
    EXPECT_EQ(arrivalOrder, (std::vector<ULONG>{10, 11, 12, 13, 14}));
}

TEST_F(RequestTest, PassThroughPathGoesToTheNamedPathOnly)
{
    RrDevice *target = RrDsmDevice(2);
    ASSERT_NE(target, nullptr);
    FakeLun *expected = LunOf(target);
    ASSERT_NE(expected, nullptr);
    struct Case {
        ULONGLONG pathId;
        NTSTATUS status;
        int hits;
    } cases[] = {{reinterpret_cast<ULONGLONG>(target->PathId), STATUS_SUCCESS, 1},
                 {0x1234, STATUS_INVALID_PARAMETER, 0}};
    for (const Case &c : cases) {
        int before = expected->passThroughs;
        EXPECT_EQ(PassThroughPath(c.pathId), c.status);
        EXPECT_EQ(expected->passThroughs - before, c.hits);
    }
}

TEST_F(RequestTest, ReservationIsExecutedByTheDsm)
{
    UCHAR buf[24] = {};
    ScsiIo io;
    EXPECT_EQ(Scsi(disk_, 0x5F, 0, buf, sizeof buf, &io), STATUS_SUCCESS);
    EXPECT_EQ(rrCounters.HandledByDsm, 1);
    EXPECT_EQ(rrCounters.Completions, 0); // never routed, no completion context
}

TEST_F(RequestTest, BusResetIsOfferedForBroadcastAndThenRouted)
{
    ScsiIo io;
    StartScsi(disk_, io, 0, 0, nullptr, 0);
    EXPECT_EQ(Wait(io), STATUS_SUCCESS);
    ScsiIo reset;
    KeInitializeEvent(&reset.done, NotificationEvent, FALSE);
    reset.srb.Length = sizeof reset.srb;
    reset.srb.Function = SRB_FUNCTION_RESET_BUS;
    reset.irp = IoAllocateIrp(disk_->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(reset.irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &reset.srb;
    IoSetCompletionRoutine(reset.irp, ScsiIoDone, &reset, TRUE, TRUE, TRUE);
    IoCallDriver(disk_, reset.irp);
    EXPECT_EQ(Wait(reset), STATUS_SUCCESS);
    EXPECT_EQ(rrCounters.Broadcasts, 1);
}

TEST_F(RequestTest, DiskReportsTheMpioAdapterPort)
{
    SCSI_ADDRESS address{};
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, disk_, nullptr, &address, 0, sizeof address,
                                      FALSE, &io);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(address.PortNumber, static_cast<UCHAR>(MPIO_ADAPTER_PORT_NUMBER));
}

TEST_F(RequestTest, ScsiAddressAndReleaseQueueReachThePath)
{
    PSCSI_ADDRESS address = nullptr;
    ASSERT_EQ(DsmGetScsiAddress(paths_[1]->device, &address), STATUS_SUCCESS);
    EXPECT_EQ(address->PortNumber, 3);
    ExFreePool(address);
    // A DSM releases a frozen queue from its completion routines.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = DsmReleaseQueue(paths_[1]->device);
    KeLowerIrql(old);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(eventually([&] { return paths_[1]->releases == 1; }));
}

TEST_F(RequestTest, ReadsAndWritesGetAPathAtOnceOtherCommandsAreCategorized)
{
    struct Case {
        UCHAR op;
        ULONG bytes;
        LONG categorized, getPaths;
    } cases[] = {{0x28, kBlock, 0, 1}, {0x2A, kBlock, 0, 1}, {0x00, 0, 1, 0}, {0x25, 0, 1, 0}};
    UCHAR buf[kBlock] = {};
    for (const Case &c : cases) {
        LONG categorized = rrCounters.Categorized, getPaths = rrCounters.GetPaths;
        EXPECT_EQ(Scsi(disk_, c.op, 0, c.bytes != 0 ? buf : nullptr, c.bytes), STATUS_SUCCESS) << int(c.op);
        EXPECT_EQ(rrCounters.Categorized - categorized, c.categorized) << int(c.op);
        EXPECT_EQ(rrCounters.GetPaths - getPaths, c.getPaths) << int(c.op);
    }
}

TEST_F(RequestTest, RequestTheDsmExecutesIsRunAtPassiveLevelWhenItArrivesAbove)
{
    UCHAR buf[24] = {};
    ScsiIo io;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    StartScsi(disk_, io, 0x5F, 0, buf, sizeof buf);
    KeLowerIrql(old);
    EXPECT_EQ(Wait(io), STATUS_SUCCESS);
    EXPECT_EQ(rrCounters.HandledByDsm, 1);
}

TEST_F(RequestTest, PassThroughPathThatFailsIsNeverRetriedOnAnotherPath)
{
    RrDevice *target = RrDsmDevice(2);
    ASSERT_NE(target, nullptr);
    FakeLun *named = LunOf(target);
    ASSERT_NE(named, nullptr);
    named->down = true;
    EXPECT_FALSE(NT_SUCCESS(PassThroughPath(reinterpret_cast<ULONGLONG>(target->PathId))));
    EXPECT_GE(named->passThroughs.load(), 1);
    for (FakeLun *l : paths_)
        EXPECT_EQ(l->passThroughs.load(), l == named ? named->passThroughs.load() : 0);
    // The retry was categorized again: get path has no SRB to name it by.
    EXPECT_EQ(rrCounters.GetPathsWithoutSrb, 0);
    EXPECT_GE(rrCounters.Categorized, 2);
    named->down = false;
}

} // namespace
