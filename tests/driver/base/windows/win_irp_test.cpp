// Sending IRPs down (also for a caller who goes meanwhile) and to devices,
// classifying them, and freeing the requests the core builds.
#include "win_fixture.h"

#include <atomic>
#include <thread>

#include "requester.h"

namespace win_irp_test
{

using namespace winfix;

namespace
{

// Drives the driver's IRP helpers against a scripted driver below. A test sets what `lower`
// answers and whether it holds the request, calls one helper, then compares the outcome with what
// `lower` recorded. Calls that may block run on a second thread, so the test thread can finish the
// held IRP; that thread is joined before its results are read. This variable only serves to
// register the environment before the tests run; gtest owns the object.
const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class WinIrpTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        target = NewDevice(ZARVO_WIN_KIND_UNDEF, sizeof(ZarvoWinDeviceHeader));
    }
    void TearDown() override
    {
        DeleteDevice(target);
        WinTest::TearDown();
    }
    // An IRP of `stack` locations whose first location is current, as a
    // request builder leaves it.
    static IRP *NewIrp(UCHAR major, CCHAR stack = 2)
    {
        // A fresh IRP has its current location one past the last, outside the array. With stack =
        // 2 the step below moves the number from 3 to 2, which leaves location 1 for the driver
        // underneath.
        IRP *irp = IoAllocateIrp(stack, FALSE);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = major;
        // A fresh IRP's status is 0, which reads as success; this preset lets a test tell an
        // untouched status from one set below.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        return irp;
    }
    DEVICE_OBJECT *target = nullptr;
};

TEST_F(WinIrpTest, ForwardingWaitsForTheLowerDriverAndLeavesTheIrpWithTheCaller)
{
    for (bool pend : {false, true}) {
        lower = Lower{};
        lower.pend = pend;
        // Differs from both the preset in NewIrp and the initial `status`, so seeing it in either
        // place means it came from below.
        lower.status = STATUS_DEVICE_BUSY;
        IRP *irp = NewIrp(IRP_MJ_FLUSH_BUFFERS);
        NTSTATUS status = STATUS_SUCCESS;
        std::thread caller([&] { status = ZarvoWinForwardIrpSync(target, irp); });
        if (pend) {
            // The IRP must have arrived before it can be finished; finishing too early would leave
            // it held and the join waiting.
            ASSERT_TRUE(WaitPended(1));
            FinishPended();
        }
        caller.join();
        EXPECT_EQ(status, STATUS_DEVICE_BUSY) << pend;
        EXPECT_EQ(irp->IoStatus.Status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(lower.majors, std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS});
        IoFreeIrp(irp); // still ours
    }
}

// A caller's SCSI command held below: when the caller goes (its request is
// cancelled), the IRP is cancelled and its SRB aborted at the device, the
// wait goes on for the completion this brings, and the command is cut short.
TEST_F(WinIrpTest, ForwardingForACallerAbortsTheHeldSrbWhenTheCallerGoes)
{
    lower.pend = true;
    lower.status = STATUS_CANCELLED;
    IRP *irp = NewIrp(IRP_MJ_SCSI);
    SCSI_REQUEST_BLOCK srb{};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb = &srb;
    // Only the address counts: it ties the frame entered on the caller's thread to the
    // OxsRequestCancelled call on this one.
    int request = 0;
    std::atomic<int32_t> ended{-1};
    NTSTATUS status = STATUS_SUCCESS;
    std::thread caller([&] {
        OxsRequesterFrame frame;
        OxsRequesterEnterFor(&frame, nullptr, &request);
        status = ZarvoWinForwardIrpForCaller(target, irp);
        ended = OxsRequesterEnded(&frame);
        OxsRequesterLeave(&frame);
    });
    ASSERT_TRUE(WaitPended(1));
    OxsRequestCancelled(&request);
    // The second held IRP is the abort, which arrives while the first is still uncompleted. Its
    // NextSrb names the command to abort.
    ASSERT_TRUE(WaitPended(2));
    {
        std::lock_guard<std::mutex> guard(lower.lock);
        const SCSI_REQUEST_BLOCK *abort = IoGetCurrentIrpStackLocation(lower.pended[1])->Parameters.Scsi.Srb;
        EXPECT_EQ(abort->Function, SRB_FUNCTION_ABORT_COMMAND);
        EXPECT_EQ(abort->NextSrb, &srb);
    }
    EXPECT_TRUE(irp->Cancel);
    FinishPended();
    caller.join();
    EXPECT_EQ(status, STATUS_CANCELLED);
    EXPECT_EQ(ended, 1);
    IoFreeIrp(irp); // still ours
}

TEST_F(WinIrpTest, PassThruSendsToTheTargetOrCompletesWithoutOne)
{
    DEVICE_OBJECT *filter = NewDevice(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDiskFilterExtension), target);
    lower.status = STATUS_SUCCESS;
    for (DEVICE_OBJECT *device : {filter, target}) {
        // Cleared for each device, or the flush recorded for the filter would still be there when
        // the target is expected to send nothing.
        lower.majors.clear();
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The I/O manager frees an IRP built this way when it completes, so there is no IoFreeIrp
        // here.
        IRP *irp =
            IoBuildSynchronousFsdRequest(IRP_MJ_FLUSH_BUFFERS, device, nullptr, 0, nullptr, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        // For the target this preset is the answer itself: the IRP's status is not replaced, so
        // STATUS_NOT_SUPPORTED comes back.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        IoSetNextIrpStackLocation(irp); // as the I/O manager does on the way in
        NTSTATUS status = ZarvoWinPassThru(device, irp);
        if (device == filter) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            EXPECT_EQ(lower.majors, std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS});
        } else {
            // A device that names itself as its target has nothing below.
            EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
            EXPECT_TRUE(lower.majors.empty());
        }
    }
    DeleteDevice(filter);
}

TEST_F(WinIrpTest, SendDeviceControlReportsTheInformationOfWhatWasAnswered)
{
    struct Case {
        bool pend;
        NTSTATUS status;
        uint32_t information;
    };
    // In the last case the lower driver still offers 12, yet 0 is expected: the byte count is not
    // passed on with this error.
    for (Case c : {Case{false, STATUS_SUCCESS, 12}, Case{true, STATUS_SUCCESS, 12},
                   Case{false, STATUS_INVALID_DEVICE_REQUEST, 0}}) {
        lower = Lower{};
        lower.pend = c.pend;
        lower.status = c.status;
        lower.information = 12;
        UCHAR in[4] = {1, 2, 3, 4}, out[16] = {};
        // 99 is neither 12 nor 0, so a call that left the variable alone would fail the check.
        uint32_t information = 99;
        NTSTATUS status = STATUS_PENDING;
        std::thread caller([&] {
            status =
                ZarvoWinSendDeviceControlEx(0x2DE680, target, in, sizeof in, out, sizeof out, &information);
        });
        if (c.pend) {
            ASSERT_TRUE(WaitPended(1));
            FinishPended();
        }
        caller.join();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(information, c.information);
        EXPECT_EQ(lower.majors, std::vector<UCHAR>{IRP_MJ_DEVICE_CONTROL});
    }
    lower = Lower{};
    EXPECT_EQ(ZarvoWinSendDeviceControl(0x2DE684, target, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
}

TEST_F(WinIrpTest, SynchronousHandlingDependsOnTheMajorFunctionAndTheCdb)
{
    struct Case {
        UCHAR major;
        UCHAR srbFunction;
        UCHAR opcode;
        int32_t sync;
    };
    // For SCSI the SRB function counts as well as the opcode: 0x28 gives 0 with EXECUTE_SCSI but 1
    // with CLAIM_DEVICE. Under EXECUTE_SCSI, 0x12 gives 1 where 0x28, 0x8A and 0x7F give 0.
    const Case cases[] = {
        {IRP_MJ_READ, 0, 0, 0},
        {IRP_MJ_WRITE, 0, 0, 0},
        {IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x28, 0},
        {IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x8A, 0},
        {IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x7F, 0},
        {IRP_MJ_SCSI, SRB_FUNCTION_EXECUTE_SCSI, 0x12, 1},
        {IRP_MJ_SCSI, SRB_FUNCTION_CLAIM_DEVICE, 0x28, 1},
        {IRP_MJ_FLUSH_BUFFERS, 0, 0, 1},
        {IRP_MJ_DEVICE_CONTROL, 0, 0, 1},
        {IRP_MJ_SHUTDOWN, 0, 0, 1},
        {IRP_MJ_SYSTEM_CONTROL, 0, 0, 1},
        {IRP_MJ_PNP, 0, 0, 1},
    };
    for (const Case &c : cases) {
        IRP *irp = NewIrp(c.major);
        SCSI_REQUEST_BLOCK srb{};
        srb.Function = c.srbFunction;
        srb.Cdb[0] = c.opcode;
        // Parameters is a union over the major functions, so the SRB pointer is stored only where
        // the Scsi member applies.
        if (c.major == IRP_MJ_SCSI)
            IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb = &srb;
        EXPECT_EQ(ZarvoWinIsIrpSync(irp), c.sync) << (int)c.major << " " << (int)c.opcode;
        IoFreeIrp(irp);
    }
    // Has to come before the create IRP, which brings this very message. IRP_MJ_CREATE has the
    // value 0, hence the 0 in the logged text; an unknown major is treated as synchronous.
    EXPECT_FALSE(LogHas("Unknown Major function"));
    IRP *create = NewIrp(IRP_MJ_CREATE);
    EXPECT_EQ(ZarvoWinIsIrpSync(create), 1);
    EXPECT_TRUE(LogHas("ZarvoWinIsIrpSync:Unknown Major function 0"));
    IoFreeIrp(create);
}

TEST_F(WinIrpTest, DestroyingAnIrpGivesItsSrbBackAndFreesItsBuffers)
{
    // One SRB in the lookaside before the pool mark: the destroy puts it back
    // there, and the next allocation gets the same block.
    ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside,
                                ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside));
    mark = QvkPoolMark();
    void *srb = ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside);
    IRP *scsi = NewIrp(IRP_MJ_SCSI);
    IoGetCurrentIrpStackLocation(scsi)->Parameters.Scsi.Srb = static_cast<SCSI_REQUEST_BLOCK *>(srb);
    static UCHAR data[512];
    // Passing the IRP hangs the MDL on its MdlAddress, where the destroy can find it. Its pages
    // are locked next, so they must be unlocked before the MDL is freed.
    MDL *mdl = IoAllocateMdl(data, sizeof data, FALSE, FALSE, scsi);
    ASSERT_EQ(MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess), STATUS_SUCCESS);
    ZarvoWinDestroyIrp(scsi);
    void *again = ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside);
    EXPECT_EQ(again, srb);
    ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, again);

    IRP *passThrough = NewIrp(IRP_MJ_DEVICE_CONTROL);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(passThrough);
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    passThrough->AssociatedIrp.SystemBuffer = ExAllocatePoolWithTag(NonPagedPool, 128, QvkTag("OxaA"));
    MDL *plain = IoAllocateMdl(data, sizeof data, FALSE, FALSE, passThrough);
    // An MDL built for nonpaged pool has no locked pages, so this one must be freed without an
    // unlock, unlike the first.
    MmBuildMdlForNonPagedPool(plain);
    ZarvoWinDestroyIrp(passThrough);
    ZarvoWinDestroyIrp(nullptr);
}

} // namespace
} // namespace win_irp_test
