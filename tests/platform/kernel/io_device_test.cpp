// Driver and device objects: creation and names, stacks, driver object
// extensions, I/O work items, remove locks, shutdown notification.
#include "iomgr_test_support.h"

namespace io_device_test
{

namespace
{

using namespace iotest;

// Filled in by entry when SetUp creates the driver, and used by Create, so it is valid only after
// SetUp has run.
PDRIVER_OBJECT testDriver = nullptr;
int shutdowns = 0;

NTSTATUS shutdown_dispatch(PDEVICE_OBJECT, PIRP irp)
{
    shutdowns++;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS succeed(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// The detach pass comes first because deleting a device that is still attached to another bug
// checks. IoDetachDevice takes the lower device of a pair, which is why a device is passed when
// something sits on top of it.
VOID unload(PDRIVER_OBJECT driver)
{
    // Detach from the bottom up, then delete.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != NULL; d = d->NextDevice)
        if (d->AttachedDevice != NULL)
            IoDetachDevice(d);
    // Each deletion unlinks the head of the list, so the head is read again instead of following
    // NextDevice out of a deleted device.
    while (driver->DeviceObject != NULL)
        IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING path)
{
    // Length counts bytes, so half of it is the number of UTF-16 units; the string need not be
    // terminated.
    EXPECT_EQ(std::u16string(path->Buffer, path->Length / 2),
              u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\DevTest");
    testDriver = driver;
    driver->DriverUnload = unload;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = shutdown_dispatch;
    driver->MajorFunction[IRP_MJ_CREATE] = succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = succeed;
    driver->MajorFunction[IRP_MJ_CLOSE] = succeed;
    return STATUS_SUCCESS;
}

class DeviceTest : public IoTest
{
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        shutdowns = 0;
        UNICODE_STRING name = ustr(u"\\Driver\\DevTest");
        ASSERT_EQ(IoCreateDriver(&name, entry), STATUS_SUCCESS);
    }
    // Without a name the call receives NULL and not an empty string, which is what makes the
    // device unnamed. The device is left with DO_DEVICE_INITIALIZING set.
    PDEVICE_OBJECT Create(const char16_t *name = nullptr, ULONG extension = 0)
    {
        UNICODE_STRING n = ustr(name ? name : u"");
        PDEVICE_OBJECT d = nullptr;
        EXPECT_EQ(IoCreateDevice(testDriver, extension, name ? &n : NULL, FILE_DEVICE_DISK,
                                 FILE_DEVICE_SECURE_OPEN, FALSE, &d),
                  STATUS_SUCCESS);
        return d;
    }
};

TEST_F(DeviceTest, CreatedDeviceHasItsExtensionFlagsAndName)
{
    PDEVICE_OBJECT d = Create(u"\\Device\\DevA", 40);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(d->DriverObject, testDriver);
    EXPECT_EQ(testDriver->DeviceObject, d);
    EXPECT_EQ(d->StackSize, 1);
    EXPECT_EQ(d->DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(d->Characteristics, (ULONG)FILE_DEVICE_SECURE_OPEN);
    EXPECT_TRUE(d->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_TRUE(d->Flags & DO_DEVICE_HAS_NAME);
    auto *ext = static_cast<UCHAR *>(d->DeviceExtension);
    // All 40 bytes of the extension must start as zero, as drivers rely on that.
    EXPECT_EQ(std::vector<UCHAR>(ext, ext + 40), std::vector<UCHAR>(40, 0));
    PDEVICE_OBJECT again;
    // Differs from the first name only in case, so the collision shows that device names compare
    // without regard to case.
    UNICODE_STRING same = ustr(u"\\device\\deva");
    EXPECT_EQ(IoCreateDevice(testDriver, 0, &same, FILE_DEVICE_DISK, 0, FALSE, &again),
              STATUS_OBJECT_NAME_COLLISION);
    // The variable was not initialised, so null here proves that the failing call writes its
    // output.
    EXPECT_EQ(again, nullptr);
    PDEVICE_OBJECT unnamed = Create();
    EXPECT_FALSE(unnamed->Flags & DO_DEVICE_HAS_NAME);
    EXPECT_EQ(unnamed->DeviceExtension, nullptr);
    EXPECT_EQ(testDriver->DeviceObject, unnamed); // newest first
    EXPECT_EQ(unnamed->NextDevice, d);
}

TEST_F(DeviceTest, AttachReturnsTheDeviceActuallyAttachedTo)
{
    PDEVICE_OBJECT pdo = Create(), fdo = Create(), filter = Create();
    // Attaching gives the upper device one stack location more than the device it lands on: 3 for
    // pdo makes 4 for fdo and then 5 for filter.
    pdo->StackSize = 3;
    EXPECT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    EXPECT_EQ(fdo->StackSize, 4);
    // Attaching to the bottom lands on the top.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(filter, pdo), fdo);
    EXPECT_EQ(filter->StackSize, 5);
    // This lookup and the two after it return a referenced device, so each result is dereferenced
    // once checked; a reference left behind would keep the device alive after its deletion.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    EXPECT_EQ(top, filter);
    ObDereferenceObject(top);
    PDEVICE_OBJECT base = IoGetDeviceAttachmentBaseRef(filter);
    EXPECT_EQ(base, pdo);
    ObDereferenceObject(base);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(filter);
    EXPECT_EQ(lower, fdo);
    ObDereferenceObject(lower);
    // Names the lower device, so this unhooks filter from fdo and leaves fdo on pdo. Only then may
    // filter be deleted.
    IoDetachDevice(fdo);
    EXPECT_EQ(fdo->AttachedDevice, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(pdo), fdo);
    IoDeleteDevice(filter);
}

TEST_F(DeviceTest, DriverObjectExtensionsAreKeptPerClient)
{
    // Only the addresses of these variables matter, as client identifiers; their values are never
    // read. Two distinct addresses give two independent extensions of the same driver.
    int clientA, clientB;
    PVOID a, b, dup;
    ASSERT_EQ(IoAllocateDriverObjectExtension(testDriver, &clientA, 48, &a), STATUS_SUCCESS);
    ASSERT_EQ(IoAllocateDriverObjectExtension(testDriver, &clientB, 8, &b), STATUS_SUCCESS);
    EXPECT_EQ(IoAllocateDriverObjectExtension(testDriver, &clientA, 48, &dup), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(IoGetDriverObjectExtension(testDriver, &clientA), a);
    EXPECT_EQ(IoGetDriverObjectExtension(testDriver, &clientB), b);
    // The address of dup was never registered as a client, so the lookup must find nothing.
    EXPECT_EQ(IoGetDriverObjectExtension(testDriver, &dup), nullptr);
    EXPECT_EQ(*static_cast<ULONG64 *>(a), 0u);
}

TEST_F(DeviceTest, UserOpenOfANamedDeviceNeedsEveryDeviceAboveItToAdmitTheCaller)
{
    // An open-to-all name at the bottom of a stack whose top admits
    // administrators only: the open would reach the top.
    PDEVICE_OBJECT pdo = Create(u"\\Device\\DevOpenBottom");
    UNICODE_STRING sddl = ustr(SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(IoCreateDeviceSecure(testDriver, 0, NULL, FILE_DEVICE_DISK, FILE_DEVICE_SECURE_OPEN, FALSE,
                                   &sddl, nullptr, &fdo),
              STATUS_SUCCESS);
    ASSERT_EQ(IoAttachDeviceToDeviceStack(fdo, pdo), pdo);
    // Creation sets this flag, and for devices made outside the driver's entry routine nobody else
    // clears it. It has to go from both devices before the opens below.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    FakeProcess user(3000, 1000), admin(3001, 0);
    QVK_USER_HANDLE h = 0;
    EXPECT_EQ(QvkUserCreateFile(user.process, u"\\Device\\DevOpenBottom", GENERIC_READ, 0, FILE_OPEN, 0, &h),
              STATUS_ACCESS_DENIED);
    // Asking for no access at all must not slip past the check on the top device.
    EXPECT_EQ(QvkUserCreateFile(user.process, u"\\Device\\DevOpenBottom", 0, 0, FILE_OPEN, 0, &h),
              STATUS_ACCESS_DENIED);
    ASSERT_EQ(QvkUserCreateFile(admin.process, u"\\Device\\DevOpenBottom", GENERIC_READ, 0, FILE_OPEN, 0, &h),
              STATUS_SUCCESS);
    EXPECT_EQ(QvkUserCloseHandle(admin.process, h), STATUS_SUCCESS);
}

TEST_F(DeviceTest, WorkItemKeepsItsDeviceAliveUntilItRan)
{
    PDEVICE_OBJECT d = Create();
    // Lives on the test's stack and is shared with the worker, so the test may not return before
    // Done is set.
    struct Run {
        KEVENT Go, Done;
        PDEVICE_OBJECT Seen;
        KIRQL Irql;
        LONG_PTR References;
    } run;
    KeInitializeEvent(&run.Go, NotificationEvent, FALSE);
    KeInitializeEvent(&run.Done, NotificationEvent, FALSE);
    PIO_WORKITEM item = IoAllocateWorkItem(d);
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT device, PVOID context) {
            auto *r = static_cast<Run *>(context);
            // Holds the callback back until the device has been deleted, so that the count below
            // is taken after the creator's reference is gone.
            KeWaitForSingleObject(&r->Go, Executive, KernelMode, FALSE, NULL);
            r->Seen = device;
            r->Irql = KeGetCurrentIrql();
            r->References = QvkObjectReferenceCount(device);
            KeSetEvent(&r->Done, IO_NO_INCREMENT, FALSE);
        },
        DelayedWorkQueue, &run);
    IoDeleteDevice(d); // the queued item still holds it
    KeSetEvent(&run.Go, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&run.Done, Executive, KernelMode, FALSE, NULL);
    EXPECT_EQ(run.Seen, d);
    EXPECT_EQ(run.Irql, PASSIVE_LEVEL);
    // With the creator's reference dropped by the deletion, the one left belongs to the work item.
    // A count of 2 would mean a leak, and without the item's own reference the device would be
    // gone.
    EXPECT_EQ(run.References, 1);
    IoFreeWorkItem(item);
}

TEST_F(DeviceTest, RemoveLockWaitsForHoldersAndThenRefusesAcquisitions)
{
    IO_REMOVE_LOCK lock;
    IoInitializeRemoveLock(&lock, 0x6b636f4c, 0, 0);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &lock), STATUS_SUCCESS);   // the remover's
    ASSERT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_SUCCESS); // a request in progress
    // Set by the holder before it releases the lock, so a wait that returned early would find it
    // still false.
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        released = true;
        IoReleaseRemoveLock(&lock, nullptr);
    });
    // Gives up the remover's own acquisition, made with the same tag, and blocks until the other
    // one is released. After that the lock stays closed to new acquisitions.
    IoReleaseRemoveLockAndWait(&lock, &lock);
    EXPECT_TRUE(released);
    holder.join();
    EXPECT_EQ(IoAcquireRemoveLock(&lock, nullptr), STATUS_DELETE_PENDING);
}

TEST_F(DeviceTest, ShutdownNotificationReachesRegisteredDevicesOnce)
{
    // Three devices register, b unregisters and c is deleted, so a alone gets the request and the
    // counter ends at 1.
    PDEVICE_OBJECT a = Create(), b = Create(), c = Create();
    EXPECT_EQ(IoRegisterShutdownNotification(a), STATUS_SUCCESS);
    EXPECT_EQ(IoRegisterShutdownNotification(b), STATUS_SUCCESS);
    EXPECT_EQ(IoRegisterShutdownNotification(c), STATUS_SUCCESS);
    IoUnregisterShutdownNotification(b);
    IoDeleteDevice(c); // a deleted device is no longer notified
    std::string report;
    EXPECT_EQ(QvkIoShutdown(&report), STATUS_SUCCESS) << report;
    EXPECT_EQ(shutdowns, 1);
}

using DeviceDeathTest = DeviceTest;

TEST_F(DeviceDeathTest, DeletingAnAttachedDeviceBugChecks)
{
    // This style runs the child by starting the test program afresh, which avoids forking a
    // process that already has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            PDEVICE_OBJECT pdo = Create();
            PDEVICE_OBJECT fdo = Create();
            IoAttachDeviceToDeviceStack(fdo, pdo);
            IoDeleteDevice(fdo);
        },
        "still attached");
}

TEST_F(DeviceDeathTest, OverReleasedRemoveLockBugChecks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lock is never acquired here, so neither release has a matching acquisition; the test
    // accepts the stop at either of them.
    EXPECT_DEATH(
        {
            IO_REMOVE_LOCK lock;
            IoInitializeRemoveLock(&lock, 0, 0, 0);
            IoReleaseRemoveLock(&lock, nullptr);
            IoReleaseRemoveLock(&lock, nullptr);
        },
        "released more often than acquired");
}

} // namespace
} // namespace io_device_test
