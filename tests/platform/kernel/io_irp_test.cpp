// IRPs: completion routines and their conditions, pending, cancellation, the
// request builders, and the bug checks of misuse.
#include "iomgr_test_support.h"

namespace io_irp_test
{

namespace
{

using namespace iotest;

// The lower device completes what it gets as `lowerMode` says; the middle
// device passes requests down, with a probe completion routine when asked.
enum class Lower { Complete, Pend };
// Dispatch routines receive no test context, so the tests steer them and read their results
// through these variables. SetUp puts the modes and counters back before each test, and the entry
// routines set the device pointers.
Lower lowerMode = Lower::Complete;
NTSTATUS lowerStatus = STATUS_SUCCESS;
// The request the lower device is holding in Pend mode. Whoever completes it, be it a test or the
// cancel routine, does so through this request exactly once.
PIRP pendedIrp = nullptr;
int cancelRuns = 0;
bool probeCalled = false;
// In the order success, error, cancel, as IoSetCompletionRoutine takes them.
bool probeFlags[3];
bool usePendCancelRoutine = false;
PDEVICE_OBJECT lowerDevice = nullptr;
PDEVICE_OBJECT middleDevice = nullptr;

NTSTATUS probe(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    probeCalled = true;
    // A driver that sets a completion routine has to pass the pending mark up itself. Without this
    // the catcher would see PendingReturned as false although middle_dispatch returned
    // STATUS_PENDING.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

VOID lower_cancel(PDEVICE_OBJECT, PIRP irp)
{
    // The routine is entered with the cancel spin lock held. It has to be released, at the level
    // saved in the request, before the request is completed.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    cancelRuns++;
    pendedIrp = nullptr;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS lower_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
        stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
        ULONG method = METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode);
        if (method == METHOD_BUFFERED && in != 0) {
            // Answer with the input reversed.
            auto *b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
            // Buffered requests use one system buffer for input and output, so reversing in place
            // would read bytes already overwritten. With the copy, 1 2 3 4 becomes 4 3 2 1.
            std::vector<UCHAR> copy(b, b + in);
            for (ULONG i = 0; i < in && i < out; i++)
                b[i] = copy[in - 1 - i];
            // The smaller of the two lengths, because this is how many bytes are copied back to
            // the caller.
            irp->IoStatus.Information = in < out ? in : out;
        } else if (method == METHOD_OUT_DIRECT && irp->MdlAddress != NULL) {
            auto *p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            for (ULONG i = 0; i < out; i++)
                p[i] = static_cast<UCHAR>(0xA0 + i);
            irp->IoStatus.Information = out;
        }
    } else if (stack->MajorFunction == IRP_MJ_READ) {
        auto *b = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        // The data depends on the offset, so a read shows whether the offset arrived: 4 bytes at
        // offset 2 give 'C' to 'F'.
        for (ULONG i = 0; i < stack->Parameters.Read.Length; i++)
            b[i] = static_cast<UCHAR>('A' + i + stack->Parameters.Read.ByteOffset.QuadPart);
        irp->IoStatus.Information = stack->Parameters.Read.Length;
    }
    if (lowerMode == Lower::Pend) {
        // The mark and the STATUS_PENDING result belong together. Any output was already produced
        // above, so the later completer only sets the status.
        IoMarkIrpPending(irp);
        pendedIrp = irp;
        if (usePendCancelRoutine)
            IoSetCancelRoutine(irp, lower_cancel);
        return STATUS_PENDING;
    }
    irp->IoStatus.Status = lowerStatus;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the variable and not the status in the request, which may already be freed once it
    // has been completed.
    return lowerStatus;
}

NTSTATUS middle_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    // The request is copied to the next location and not merely skipped, because the completion
    // routine needs a location of its own. The lower device's status is returned unchanged.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, probe, NULL, probeFlags[0], probeFlags[1], probeFlags[2]);
    return IoCallDriver(lowerDevice, irp);
}

VOID unload_devices(PDRIVER_OBJECT driver)
{
    while (driver->DeviceObject != NULL) {
        PDEVICE_OBJECT d = driver->DeviceObject;
        // Both drivers share this routine. Only the middle device sits on another one, and it has
        // to be detached before its deletion; the call names the device underneath.
        if (d->AttachedDevice == NULL && d->DeviceObjectExtension != NULL && d == middleDevice)
            IoDetachDevice(lowerDevice);
        IoDeleteDevice(d);
    }
}

NTSTATUS lower_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = lower_dispatch;
    driver->DriverUnload = unload_devices;
    NTSTATUS status = IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &lowerDevice);
    // Makes the builders supply a system buffer, which the read branch of lower_dispatch writes
    // to.
    if (NT_SUCCESS(status))
        lowerDevice->Flags |= DO_BUFFERED_IO;
    return status;
}

// Relies on lower_entry having run, since it attaches to the device created there.
NTSTATUS middle_entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = middle_dispatch;
    driver->DriverUnload = unload_devices;
    NTSTATUS status = IoCreateDevice(driver, 0, NULL, FILE_DEVICE_UNKNOWN, 0, FALSE, &middleDevice);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(IoAttachDeviceToDeviceStack(middleDevice, lowerDevice), lowerDevice);
        // Builders look at the flags of the device they are given. The middle device therefore has
        // to ask for the same kind of buffering as the one that handles the data.
        middleDevice->Flags |= lowerDevice->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
    }
    return status;
}

struct Caught {
    KEVENT Event;
    bool PendingReturned = false;
    NTSTATUS Status = 0;
    int Calls = 0;
};

NTSTATUS catcher(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *c = static_cast<Caught *>(context);
    EXPECT_EQ(device, nullptr); // the top of an allocated IRP has no device
    c->PendingReturned = irp->PendingReturned;
    c->Status = irp->IoStatus.Status;
    c->Calls++;
    KeSetEvent(&c->Event, IO_NO_INCREMENT, FALSE);
    // Stops completion here and leaves the request with the test, which may inspect it, send it
    // again or free it. Any other result would let the system go on with it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class IrpTest : public IoTest
{
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        lowerMode = Lower::Complete;
        lowerStatus = STATUS_SUCCESS;
        pendedIrp = nullptr;
        cancelRuns = 0;
        probeCalled = false;
        usePendCancelRoutine = false;
        probeFlags[0] = probeFlags[1] = probeFlags[2] = TRUE;
        UNICODE_STRING lower = ustr(u"\\Driver\\IrpLower"), middle = ustr(u"\\Driver\\IrpMiddle");
        ASSERT_EQ(IoCreateDriver(&lower, lower_entry), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDriver(&middle, middle_entry), STATUS_SUCCESS);
        // One location for the lower device plus one for the middle device; Send allocates this
        // many by default.
        ASSERT_EQ(middleDevice->StackSize, 2);
    }
    // Sends an allocated IRP down the middle device; the catcher at the top
    // takes it back.
    PIRP Send(Caught &caught, bool cancel = false, CCHAR stack = 0)
    {
        // Initialised before the request goes out, since the catcher may signal it before
        // IoCallDriver returns.
        KeInitializeEvent(&caught.Event, NotificationEvent, FALSE);
        PIRP irp = IoAllocateIrp(stack ? stack : middleDevice->StackSize, FALSE);
        EXPECT_NE(irp, nullptr);
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // Sets the flag alone, without calling IoCancelIrp, so no cancel routine runs and only the
        // cancel condition of completion routines is affected.
        irp->Cancel = cancel;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        IoSetCompletionRoutine(irp, catcher, &caught, TRUE, TRUE, TRUE);
        IoCallDriver(middleDevice, irp);
        return irp;
    }
};

// The status, the three conditions and the cancel flag go in; Called says whether the probe is
// expected to run.
struct ConditionCase {
    NTSTATUS Status;
    bool OnSuccess, OnError, OnCancel, Cancelled;
    bool Called;
};

TEST_F(IrpTest, CompletionRoutineRunsOnlyWhenItsConditionHolds)
{
    // The cancel condition looks at the request's flag and not at its status. STATUS_CANCELLED
    // with the flag clear skips the probe, while STATUS_SUCCESS with the flag set runs it.
    const ConditionCase cases[] = {
        {STATUS_SUCCESS, true, false, false, false, true},
        {STATUS_SUCCESS, false, true, true, false, false},
        {STATUS_UNSUCCESSFUL, false, true, false, false, true},
        {STATUS_UNSUCCESSFUL, true, false, false, false, false},
        {STATUS_CANCELLED, false, false, true, true, true},
        {STATUS_CANCELLED, false, false, true, false, false},
        {STATUS_SUCCESS, false, false, true, true, true},
        {STATUS_BUFFER_OVERFLOW, true, false, false, false, false}, // a warning is not a success
        {STATUS_BUFFER_OVERFLOW, false, true, false, false, true},
    };
    for (const auto &c : cases) {
        probeFlags[0] = c.OnSuccess;
        probeFlags[1] = c.OnError;
        probeFlags[2] = c.OnCancel;
        probeCalled = false;
        lowerStatus = c.Status;
        Caught caught;
        PIRP irp = Send(caught, c.Cancelled);
        EXPECT_EQ(probeCalled, c.Called)
            << std::hex << c.Status << " " << c.OnSuccess << c.OnError << c.OnCancel;
        // The catcher asked for all conditions, so it runs once whether or not the probe was
        // skipped.
        EXPECT_EQ(caught.Calls, 1);
        EXPECT_EQ(caught.Status, c.Status);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, PendingIsReportedUpwardsAndCompletionMayComeFromAnotherThread)
{
    lowerMode = Lower::Pend;
    Caught caught;
    PIRP irp = Send(caught);
    ASSERT_NE(pendedIrp, nullptr);
    // Nothing has completed the request yet, so Send returned while it was still pending.
    EXPECT_EQ(caught.Calls, 0);
    std::thread([] {
        pendedIrp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(pendedIrp, IO_NO_INCREMENT);
    }).join();
    EXPECT_EQ(KeWaitForSingleObject(&caught.Event, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    EXPECT_TRUE(caught.PendingReturned);
    EXPECT_TRUE(probeCalled);
    // The completed IRP can be made new and sent again.
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    lowerMode = Lower::Complete;
    KeClearEvent(&caught.Event);
    // Reusing the request wipes its stack locations, so the function code and the catcher have to
    // be set again.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    IoSetCompletionRoutine(irp, catcher, &caught, TRUE, TRUE, TRUE);
    IoCallDriver(middleDevice, irp);
    EXPECT_EQ(caught.Calls, 2);
    EXPECT_FALSE(caught.PendingReturned);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CancelRunsTheRoutineOnceWhoeverTakesItFirst)
{
    lowerMode = Lower::Pend;
    usePendCancelRoutine = true;
    Caught caught;
    PIRP irp = Send(caught);
    // True means a cancel routine was found and called. It completes the request before returning,
    // so the results can be checked at once.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(cancelRuns, 1);
    EXPECT_EQ(caught.Status, STATUS_CANCELLED);
    EXPECT_FALSE(IoCancelIrp(irp)); // the routine is gone
    EXPECT_EQ(cancelRuns, 1);
    IoFreeIrp(irp);

    // A driver that takes its routine back first owns the completion.
    Caught second;
    irp = Send(second);
    // The exchange returns the old routine, which proves that cancellation had not taken it. From
    // here the test, acting as the driver, has to complete the request.
    ASSERT_EQ(IoSetCancelRoutine(pendedIrp, NULL), lower_cancel);
    EXPECT_FALSE(IoCancelIrp(irp));
    // The call reports false because there was no routine to run, yet the request is still marked
    // so that its owner can notice.
    EXPECT_TRUE(irp->Cancel);
    EXPECT_EQ(cancelRuns, 1);
    pendedIrp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(pendedIrp, IO_NO_INCREMENT);
    EXPECT_EQ(second.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, DeviceControlBuilderCopiesBufferedOutputAndFillsDirectOutput)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    UCHAR in[4] = {1, 2, 3, 4}, out[4] = {};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Requests from this builder are freed by the system on completion, so the test never frees
    // them and must not use irp after sending it.
    PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 1, METHOD_BUFFERED, 0), middleDevice, in,
                                             sizeof in, out, sizeof out, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(middleDevice, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    EXPECT_EQ(std::vector<UCHAR>(out, out + 4), (std::vector<UCHAR>{4, 3, 2, 1}));

    UCHAR direct[3] = {};
    KeClearEvent(&event);
    irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x22, 2, METHOD_OUT_DIRECT, 0), middleDevice, NULL, 0,
                                        direct, sizeof direct, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    // The TRUE passed to the builder selects the internal function code. It is checked before the
    // send because the request is gone afterwards.
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    IoCallDriver(middleDevice, irp);
    EXPECT_EQ(std::vector<UCHAR>(direct, direct + 3), (std::vector<UCHAR>{0xA0, 0xA1, 0xA2}));
    EXPECT_EQ(QvkPoolLiveBlocks(0), 0u); // both requests freed themselves
}

TEST_F(IrpTest, FsdBuildersUseTheDevicesBufferingAndAsynchronousOnesAreFreedByTheirOwner)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    // One byte more than the read asks for, so the last stays zero and ends the string for the
    // comparison.
    char data[5] = {};
    LARGE_INTEGER offset;
    offset.QuadPart = 2;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, middleDevice, data, 4, &offset, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    IoCallDriver(middleDevice, irp);
    EXPECT_STREQ(data, "CDEF");
    EXPECT_EQ(iosb.Information, 4u);

    struct Done {
        static NTSTATUS free_it(PDEVICE_OBJECT, PIRP irp, PVOID context)
        {
            *static_cast<NTSTATUS *>(context) = irp->IoStatus.Status;
            IoFreeIrp(irp);
            // The request no longer exists at this point, so completion has to stop here.
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    };
    // Starts as something other than success, so the check below also proves that the routine ran.
    NTSTATUS seen = STATUS_PENDING;
    irp = IoBuildAsynchronousFsdRequest(IRP_MJ_READ, middleDevice, data, 2, NULL, NULL);
    ASSERT_NE(irp, nullptr);
    IoSetCompletionRoutine(irp, Done::free_it, &seen, TRUE, TRUE, TRUE);
    IoCallDriver(middleDevice, irp);
    EXPECT_EQ(seen, STATUS_SUCCESS);
    EXPECT_EQ(QvkPoolLiveBlocks(0), 0u);
}

using IrpDeathTest = IrpTest;

TEST_F(IrpDeathTest, CompletingTwiceBugChecks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The catcher has already taken the request back when Send returns, so this completion is one
    // too many.
    EXPECT_DEATH(
        {
            Caught caught;
            PIRP irp = Send(caught);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "MULTIPLE_IRP_COMPLETE_REQUESTS");
}

TEST_F(IrpDeathTest, CompletingWithACancelRoutineSetBugChecks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lower device pends with lower_cancel set. Completing without first taking that routine
    // back, as the cancel test does, has to stop the system.
    EXPECT_DEATH(
        {
            lowerMode = Lower::Pend;
            usePendCancelRoutine = true;
            Caught caught;
            Send(caught);
            pendedIrp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(pendedIrp, IO_NO_INCREMENT);
        },
        "cancel routine still set");
}

TEST_F(IrpDeathTest, SendingWithNoStackLocationLeftBugChecks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With a single location the middle device uses the only one there is, and its call to the
    // lower device finds none left.
    EXPECT_DEATH(
        {
            Caught caught;
            Send(caught, false, 1);
        },
        "no stack location left");
}

} // namespace
} // namespace io_irp_test
