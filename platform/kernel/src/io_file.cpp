// File objects: one per open of a device. CREATE goes to the top of the
// device's stack when the file object is made; CLEANUP when its last handle is
// closed; CLOSE when its last reference goes. A failed CREATE leaves no file
// object behind and sends nothing else.
#include <new>

#include "iomgr_private.h"

namespace qv::io
{

namespace
{

// Object must stay the first member: the cast in body_of and the PFILE_OBJECT handed to drivers
// rely on both having the same address. Name is the storage behind Object.FileName, so it must not
// be changed once the file is set up. Handles counts open handles only and is separate from the
// object's references.
struct FileBody {
    FILE_OBJECT Object;
    std::u16string Name;
    std::atomic<LONG> Handles{0};
    bool Opened = false; // CREATE succeeded: CLOSE is owed
};

FileBody *body_of(PFILE_OBJECT file)
{
    return reinterpret_cast<FileBody *>(file);
}

// Sends a CLEANUP or CLOSE request for the file object and waits for it.
void send_file_request(PFILE_OBJECT file, UCHAR major)
{
    // The reference on the top device is held until the IRP has been freed, and the IRP is sized
    // from that same device, so it has a location for each driver on the way down.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = allocate_irp(top->StackSize, IrpOrigin::Kernel);
    // Closing cannot fail: wait for memory the way the real kernel's
    // must-succeed allocations do.
    for (int attempt = 0; irp == NULL; attempt++) {
        LARGE_INTEGER delay;
        // A negative due time is relative and counts units of 100 ns, so 100,000 of them make the
        // delay.
        delay.QuadPart = -10 * 1000 * 10; // 10 ms
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        irp = allocate_irp(top->StackSize, IrpOrigin::Kernel);
    }
    irp->RequestorMode = KernelMode;
    irp->Flags = major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API : IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    // The returned status is dropped on purpose: a driver cannot refuse a CLEANUP or a CLOSE.
    call_and_wait(top, irp);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
}

// Called through fileType when the object is deleted. CLOSE has to go out first, while the file's
// name and its reference on the device still exist; the device reference is given up last of all
// because the counters above it live in the device.
void delete_file(PVOID object)
{
    auto *body = static_cast<FileBody *>(object);
    PFILE_OBJECT file = &body->Object;
    PDEVICE_OBJECT device = file->DeviceObject;
    if (device != NULL) {
        if (body->Opened)
            send_file_request(file, IRP_MJ_CLOSE);
        // Lowered only after CLOSE has completed, so an exclusive device refuses a new open until
        // its driver has finished with the old one.
        InterlockedDecrement(&devobj(device)->OpenFiles);
        InterlockedDecrement(&device->ReferenceCount);
        pnp_file_closed(device);
        ObDereferenceObject(device);
    }
    // The body was built with placement new, so its destructor has to be called by hand; this is
    // what frees the name.
    body->~FileBody();
}

// The address of fileType is the identity that is_file compares. The pointer variable beside it
// exists because IoFileObjectType exports a pointer to a pointer.
OBJECT_TYPE fileType = {"File", delete_file};
POBJECT_TYPE fileTypePointer = &fileType;

// Gives up one handle and the reference that went with it. fetch_sub returns the old value, so 1
// means this was the last handle. CLEANUP must precede the dereference, which may send CLOSE and
// destroy the file.
void close_file_handle(PVOID object)
{
    auto *file = static_cast<PFILE_OBJECT>(object);
    if (body_of(file)->Handles.fetch_sub(1) == 1)
        file_cleanup(file);
    ObDereferenceObject(file);
}

} // namespace

bool is_file(PVOID object)
{
    return QvkObjectType(object) == &fileType;
}

// The flag is set after the request has completed, so drivers still see it clear while they handle
// CLEANUP.
void file_cleanup(PFILE_OBJECT file)
{
    send_file_request(file, IRP_MJ_CLEANUP);
    file->Flags |= FO_CLEANUP_COMPLETE;
}

void file_handle_opened(PFILE_OBJECT file)
{
    body_of(file)->Handles.fetch_add(1);
}

// Returns true to the one caller that takes the count to zero, and that caller then owes the
// file_cleanup call. Unlike close_file_handle, it does not drop a reference.
bool file_handle_closed(PFILE_OBJECT file)
{
    return body_of(file)->Handles.fetch_sub(1) == 1;
}

// On success the caller owns one reference on the file and no handle has been counted yet. The
// open is first reserved in OpenFiles, then the file object is built, then CREATE is sent; each
// failure gives the reservation back.
NTSTATUS open_device_file(PDEVICE_OBJECT device, std::u16string_view remainder, ACCESS_MASK access,
                          ULONG shareAccess, ULONG disposition, ULONG options, KPROCESSOR_MODE mode,
                          PFILE_OBJECT *out)
{
    *out = NULL;
    DEVOBJ_EXTENSION *ext = devobj(device);
    {
        // The tests and the increment share one hold of the lock. Otherwise two openers of an
        // exclusive device could both see OpenFiles at zero and both get in.
        KIRQL irql;
        KeAcquireSpinLock(&DeviceDatabaseLock, &irql);
        NTSTATUS status = STATUS_SUCCESS;
        if (ext->DeletePending || (device->Flags & DO_DEVICE_INITIALIZING))
            status = STATUS_NO_SUCH_DEVICE;
        else if ((device->Flags & DO_EXCLUSIVE) && ext->OpenFiles > 0)
            status = STATUS_ACCESS_DENIED;
        else
            ext->OpenFiles++;
        KeReleaseSpinLock(&DeviceDatabaseLock, irql);
        if (!NT_SUCCESS(status))
            return status;
    }
    PVOID object;
    NTSTATUS status = QvkObjectCreate(&fileType, sizeof(FileBody), &object);
    if (!NT_SUCCESS(status)) {
        // There is no file object yet whose deletion would undo the reservation, so it is undone
        // here.
        InterlockedDecrement(&ext->OpenFiles);
        return status;
    }
    auto *body = ::new (object) FileBody;
    PFILE_OBJECT file = &body->Object;
    body->Name = std::u16string(remainder);
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    // Once the device is recorded, delete_file becomes responsible for OpenFiles, ReferenceCount
    // and the device reference. That is why the failure paths below only dereference the file and
    // leave the counters alone.
    file->DeviceObject = device;
    ObReferenceObject(device);
    InterlockedIncrement(&device->ReferenceCount);
    // FileName borrows the characters of body->Name, and its lengths are in bytes: a remainder of
    // 4 characters gives a Length of 8.
    file->FileName.Buffer = body->Name.data();
    file->FileName.Length = file->FileName.MaximumLength =
        static_cast<USHORT>(body->Name.size() * sizeof(WCHAR));
    if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))
        file->Flags |= FO_SYNCHRONOUS_IO;
    // FILE_SYNCHRONOUS_IO_ALERT sets both flags, FILE_SYNCHRONOUS_IO_NONALERT only the synchronous
    // one.
    if (options & FILE_SYNCHRONOUS_IO_ALERT)
        file->Flags |= FO_ALERTABLE_IO;
    // Generic rights are mapped first because the tests below look at specific bits. Execute
    // access counts as reading, and append access as writing.
    ACCESS_MASK rights = map_generic_file_rights(access);
    file->ReadAccess = (rights & (FILE_READ_DATA | FILE_EXECUTE)) != 0;
    file->WriteAccess = (rights & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    file->DeleteAccess = (rights & DELETE) != 0;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    // The lock serialises the requests of a synchronous file object: signalled = free.
    KeInitializeEvent(&file->Lock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = allocate_irp(top->StackSize, IrpOrigin::Kernel);
    if (irp == NULL) {
        ObDereferenceObject(top);
        // Opened is still false, so deleting the file restores the counters without sending a
        // CLOSE.
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Lives on this stack frame although the IRP points to it; that holds because call_and_wait
    // returns only after the request has reached the top.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = rights;
    security.FullCreateOptions = options;
    irp->RequestorMode = mode;
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->IoStatus.Status = STATUS_SUCCESS;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_CREATE;
    stack->FileObject = file;
    stack->Parameters.Create.SecurityContext = &security;
    // The disposition takes the top byte and the options the low 24 bits: FILE_OPEN (1) with
    // FILE_NON_DIRECTORY_FILE (0x40) becomes 0x01000040.
    stack->Parameters.Create.Options = (disposition << 24) | (options & 0x00FFFFFF);
    stack->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
    status = call_and_wait(top, irp);
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(file);
        return status;
    }
    // Set only after a successful CREATE, since delete_file takes it as the order to send CLOSE.
    body->Opened = true;
    *out = file;
    return STATUS_SUCCESS;
}

// The open reaches the named device's whole stack from it upwards (its
// requests go to the top), so each device there must admit the caller: a
// PDO with an unsecured name does not open the secured disk above it.
static bool stack_admits(PDEVICE_OBJECT device, bool administrator, ACCESS_MASK access)
{
    KIRQL irql;
    KeAcquireSpinLock(&DeviceDatabaseLock, &irql);
    bool admitted = true;
    // The first refusal ends the walk. Devices below the named one are not asked.
    for (PDEVICE_OBJECT d = device; d != NULL && admitted; d = d->AttachedDevice)
        admitted = access_granted(devobj(d)->Access, administrator, access);
    KeReleaseSpinLock(&DeviceDatabaseLock, irql);
    return admitted;
}

// With checkAccess false the devices' access settings are not consulted and administrator has no
// effect. The reference from the lookup is dropped on each path, because an opened file holds its
// own reference on the device.
NTSTATUS open_by_name(std::u16string_view name, ACCESS_MASK access, ULONG shareAccess, ULONG disposition,
                      ULONG options, KPROCESSOR_MODE mode, bool checkAccess, bool administrator,
                      PFILE_OBJECT *file)
{
    *file = NULL;
    PVOID object;
    std::u16string remainder;
    NTSTATUS status = ob_lookup(name, false, &object, &remainder);
    if (!NT_SUCCESS(status))
        return status;
    if (!is_device(object)) {
        ObDereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto *device = static_cast<PDEVICE_OBJECT>(object);
    if (checkAccess && !stack_admits(device, administrator, access)) {
        ObDereferenceObject(device);
        return STATUS_ACCESS_DENIED;
    }
    status = open_device_file(device, remainder, access, shareAccess, disposition, options, mode, file);
    ObDereferenceObject(device);
    return status;
}

} // namespace qv::io

using namespace qv::io;

// Drivers dereference this once to get the type to compare with or to pass on.
POBJECT_TYPE *IoFileObjectType = &fileTypePointer;

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                      ULONG EaLength)
{
    UNREFERENCED_PARAMETER(AllocationSize);
    UNREFERENCED_PARAMETER(FileAttributes);
    UNREFERENCED_PARAMETER(EaBuffer);
    UNREFERENCED_PARAMETER(EaLength);
    if (FileHandle == NULL || IoStatusBlock == NULL || ObjectAttributes == NULL ||
        ObjectAttributes->ObjectName == NULL)
        return STATUS_INVALID_PARAMETER;
    *FileHandle = NULL;
    // Only full names are accepted; a name relative to a directory handle is refused before the
    // status block is written.
    if (ObjectAttributes->RootDirectory != NULL)
        return STATUS_INVALID_PARAMETER;
    // The check is made only when the caller forces it and a requesting process is known. The
    // rights judged are then those of that process, not of the driver making the call.
    bool check = false, administrator = true;
    if (ObjectAttributes->Attributes & OBJ_FORCE_ACCESS_CHECK) {
        PEPROCESS requester = current_requestor().Process;
        if (requester != NULL) {
            check = true;
            administrator = process_is_administrator(requester);
        }
    }
    PFILE_OBJECT file;
    NTSTATUS status = open_by_name(view(ObjectAttributes->ObjectName), DesiredAccess, ShareAccess,
                                   CreateDisposition, CreateOptions, KernelMode, check, administrator, &file);
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
    if (!NT_SUCCESS(status))
        return status;
    // The handle is counted before it is created, so the failure path can use close_file_handle as
    // an ordinary close would: the count goes from 1 to 0, CLEANUP is sent, and the dropped
    // reference leads to CLOSE. On success the new handle takes over the reference from the open.
    file_handle_opened(file);
    status = QvkHandleCreate(QVK_HANDLE_OBJECT, file, close_file_handle, FileHandle);
    if (!NT_SUCCESS(status)) {
        close_file_handle(file);
        IoStatusBlock->Status = status;
        IoStatusBlock->Information = 0;
    }
    return status;
}

NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions)
{
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, NULL, 0, ShareAccess,
                        FILE_OPEN, OpenOptions, NULL, 0);
}

// The caller receives one reference, on the file object. The device pointer carries none of its
// own, so the caller releases the file and must not dereference the device.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT *FileObject, PDEVICE_OBJECT *DeviceObject)
{
    if (ObjectName == NULL || FileObject == NULL || DeviceObject == NULL)
        return STATUS_INVALID_PARAMETER;
    *FileObject = NULL;
    *DeviceObject = NULL;
    PFILE_OBJECT file;
    NTSTATUS status = open_by_name(view(ObjectName), DesiredAccess, 0, FILE_OPEN, FILE_NON_DIRECTORY_FILE,
                                   KernelMode, false, true, &file);
    if (!NT_SUCCESS(status))
        return status;
    // Opened through a handle that is closed at once: the driver sees CLEANUP
    // now and CLOSE when the caller drops the file object.
    file_handle_opened(file);
    // The count goes 0, 1, 0 here, which makes this the last handle and triggers CLEANUP while the
    // file itself stays referenced.
    if (file_handle_closed(file))
        file_cleanup(file);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}

// Gives the top of the stack as it is now, which may be a device attached after the file was
// opened. No reference is taken for the caller.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    return IoGetAttachedDevice(FileObject->DeviceObject);
}
