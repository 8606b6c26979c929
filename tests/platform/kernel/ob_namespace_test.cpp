// The object namespace: directories, device names, symbolic links, and opens
// of devices by name with their CREATE, CLEANUP and CLOSE requests.
#include "iomgr_test_support.h"

namespace ob_namespace_test
{

namespace
{

using namespace iotest;

std::vector<UCHAR> seen; // major functions the test device received, in order
// The device that entry creates, set anew for each test. Tests compare opened devices with it and
// reach the driver object through it.
PDEVICE_OBJECT named = nullptr;

// The major function is read before the request is completed, because the IRP must not be touched
// after IoCompleteRequest.
NTSTATUS record(PDEVICE_OBJECT, PIRP irp)
{
    seen.push_back(IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT driver)
{
    // IoDeleteDevice takes the device off the driver's list, so the loop reads the head again each
    // time until the list is empty. This also covers devices that the tests added themselves.
    while (driver->DeviceObject != NULL)
        IoDeleteDevice(driver->DeviceObject);
}

// Only the three requests of an open and close are recorded. The status of IoCreateDevice becomes
// the result of the entry routine, so a failure there fails IoCreateDriver in SetUp.
NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = record;
    driver->MajorFunction[IRP_MJ_CLEANUP] = record;
    driver->MajorFunction[IRP_MJ_CLOSE] = record;
    driver->DriverUnload = unload;
    UNICODE_STRING name = ustr(u"\\Device\\ObTest");
    return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &named);
}

class NamespaceTest : public IoTest
{
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        // seen is a global and would otherwise carry over the requests of the test before.
        seen.clear();
        UNICODE_STRING driver = ustr(u"\\Driver\\ObTest");
        // IoCreateDriver calls entry as the driver's initialisation routine, so the tests can open
        // its device without clearing DO_DEVICE_INITIALIZING themselves.
        ASSERT_EQ(IoCreateDriver(&driver, entry), STATUS_SUCCESS);
    }
    // Opens by absolute path, ignoring case. On success the caller owns the handle and must close
    // it.
    NTSTATUS Open(const char16_t *path, HANDLE *handle)
    {
        UNICODE_STRING name = ustr(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
        IO_STATUS_BLOCK iosb;
        return ZwOpenFile(handle, FILE_READ_DATA, &attributes, &iosb, FILE_SHARE_READ, 0);
    }
};

TEST_F(NamespaceTest, DirectoriesOpenIfAndCollide)
{
    UNICODE_STRING name = ustr(u"\\Device\\OxaTest");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT | OBJ_OPENIF | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    HANDLE first, second;
    ASSERT_EQ(ZwCreateDirectoryObject(&first, DIRECTORY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    // STATUS_OBJECT_NAME_EXISTS is a success code: OBJ_OPENIF opened the existing directory, so
    // second is a real handle and is closed below.
    EXPECT_EQ(ZwCreateDirectoryObject(&second, DIRECTORY_ALL_ACCESS, &attributes), STATUS_OBJECT_NAME_EXISTS);
    // Without OBJ_OPENIF the same name is a collision. third never receives a handle, so it is not
    // closed.
    attributes.Attributes = OBJ_KERNEL_HANDLE;
    HANDLE third;
    EXPECT_EQ(ZwCreateDirectoryObject(&third, DIRECTORY_ALL_ACCESS, &attributes),
              STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING orphan = ustr(u"\\NoSuchDir\\Child");
    attributes.ObjectName = &orphan;
    EXPECT_EQ(ZwCreateDirectoryObject(&third, DIRECTORY_ALL_ACCESS, &attributes),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // The directory was created with OBJ_PERMANENT, so it outlives both handles and can hold the
    // device created next.
    ZwClose(first);
    ZwClose(second);

    // A device can be created in it and found case-insensitively.
    UNICODE_STRING device = ustr(u"\\Device\\OxaTest\\ZarvoBus");
    PDEVICE_OBJECT created;
    PDRIVER_OBJECT driver = named->DriverObject;
    ASSERT_EQ(IoCreateDevice(driver, 0, &device, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &created),
              STATUS_SUCCESS);
    // This device is made outside the entry routine, so the flag has to be cleared by hand before
    // an open can succeed.
    created->Flags &= ~DO_DEVICE_INITIALIZING;
    HANDLE h;
    EXPECT_EQ(Open(u"\\DEVICE\\oxatest\\zarvobus", &h), STATUS_SUCCESS);
    ZwClose(h);
    // A temporary directory goes with its last handle.
    UNICODE_STRING temp = ustr(u"\\Device\\Temp");
    // attributes no longer carries OBJ_PERMANENT or OBJ_OPENIF, so the second creation below would
    // collide if the name had outlived its handle.
    attributes.ObjectName = &temp;
    ASSERT_EQ(ZwCreateDirectoryObject(&first, DIRECTORY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    ZwClose(first);
    ASSERT_EQ(ZwCreateDirectoryObject(&first, DIRECTORY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    ZwClose(first);
}

TEST_F(NamespaceTest, SymbolicLinksResolveThroughBothDosDeviceNames)
{
    UNICODE_STRING link = ustr(u"\\DosDevices\\Zarvo9"), target = ustr(u"\\Device\\ObTest");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    // The link was created under \DosDevices; all three spellings of the directory, in differing
    // case, must lead to it.
    for (const char16_t *path : {u"\\??\\Zarvo9", u"\\DosDevices\\ZARVO9", u"\\GLOBAL??\\zarvo9"}) {
        HANDLE h;
        ASSERT_EQ(Open(path, &h), STATUS_SUCCESS);
        PVOID file;
        ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &file, NULL),
                  STATUS_SUCCESS);
        EXPECT_EQ(static_cast<PFILE_OBJECT>(file)->DeviceObject, named);
        // The reference and the handle are separate holds on the file object, and both have to be
        // released.
        ObDereferenceObject(file);
        ZwClose(h);
    }
    UNICODE_STRING viaAlias = ustr(u"\\??\\Zarvo9");
    EXPECT_EQ(IoDeleteSymbolicLink(&viaAlias), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE h;
    EXPECT_EQ(Open(u"\\??\\Zarvo9", &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(NamespaceTest, OpenAndCloseSendCreateCleanupClose)
{
    HANDLE h;
    // A device made outside DriverEntry cannot be opened until its driver
    // clears DO_DEVICE_INITIALIZING.
    UNICODE_STRING lateName = ustr(u"\\Device\\ObLate");
    PDEVICE_OBJECT late;
    ASSERT_EQ(IoCreateDevice(named->DriverObject, 0, &lateName, FILE_DEVICE_UNKNOWN, 0, FALSE, &late),
              STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\Device\\ObLate", &h), STATUS_NO_SUCH_DEVICE);
    // The refused open never reached the driver.
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(Open(u"\\Device\\ObTest", &h), STATUS_SUCCESS);
    PVOID file;
    // This extra reference keeps the file object alive past ZwClose, which lets the test see
    // CLEANUP and CLOSE apart.
    ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, &file, NULL), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // CLEANUP with the last handle, CLOSE with the last reference.
    EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    ObDereferenceObject(file);
    EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));

    seen.clear();
    UNICODE_STRING name = ustr(u"\\Device\\ObTest");
    PFILE_OBJECT fileObject;
    PDEVICE_OBJECT top;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &fileObject, &top), STATUS_SUCCESS);
    EXPECT_EQ(top, named);
    // IoGetDeviceObjectPointer closes its own handle and leaves the caller only a reference to the
    // file object, so CLEANUP has already been sent and CLOSE waits for the dereference.
    EXPECT_EQ(seen, (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP}));
    ObDereferenceObject(fileObject);
    EXPECT_EQ(seen.back(), IRP_MJ_CLOSE);

    // A missing last component and a missing directory on the way give different errors. A
    // directory is the wrong type to open as a file, and a path without a leading backslash or
    // with an empty component is invalid.
    struct Case {
        const char16_t *Path;
        NTSTATUS Status;
    } cases[] = {
        {u"\\Device\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Nowhere\\Missing", STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},
        {u"Device\\ObTest", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\\\ObTest", STATUS_OBJECT_NAME_INVALID},
    };
    for (auto &c : cases)
        EXPECT_EQ(Open(c.Path, &h), c.Status);
}

TEST_F(NamespaceTest, ExclusiveDeviceAdmitsOneOpenAtATime)
{
    UNICODE_STRING name = ustr(u"\\Device\\ObOnly");
    PDEVICE_OBJECT only;
    // The TRUE argument makes the device exclusive.
    ASSERT_EQ(IoCreateDevice(named->DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, TRUE, &only),
              STATUS_SUCCESS);
    only->Flags &= ~DO_DEVICE_INITIALIZING;
    HANDLE first, second;
    ASSERT_EQ(Open(u"\\Device\\ObOnly", &first), STATUS_SUCCESS);
    EXPECT_EQ(Open(u"\\Device\\ObOnly", &second), STATUS_ACCESS_DENIED);
    ZwClose(first);
    // Closing the first handle frees the device for the next open.
    ASSERT_EQ(Open(u"\\Device\\ObOnly", &second), STATUS_SUCCESS);
    ZwClose(second);
}

TEST_F(NamespaceTest, DeletedDeviceLosesItsNameAtOnce)
{
    PDEVICE_OBJECT device = named;
    // IoDeleteDevice would otherwise drop the last reference; this one keeps the old device valid,
    // so that its DriverObject can still be read for the new device below.
    ObReferenceObject(device);
    IoDeleteDevice(device);
    HANDLE h;
    EXPECT_EQ(Open(u"\\Device\\ObTest", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name is free for a new device while the old one is still referenced.
    PDEVICE_OBJECT again;
    UNICODE_STRING name = ustr(u"\\Device\\ObTest");
    EXPECT_EQ(IoCreateDevice(device->DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &again),
              STATUS_SUCCESS);
    ObDereferenceObject(device);
}

} // namespace
} // namespace ob_namespace_test
