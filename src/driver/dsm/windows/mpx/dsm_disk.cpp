// MPIO disks by device interface, and process names.
#include "dsm_disk.h"

#include <cstring>

#include "qv/mpio/dsm.h"
#include "qv/storport/ioctl.h"

#include "dsm_log.h"
#include "dsm_zarvodev.h"
#include "extension.h"
#include "mpx_helpers.h"

// Ties disks announced by Plug and Play to their volume records, and looks up process image names.
// An interface arrival is copied and queued to a work item, which asks the disk for its volume id
// and number and stores the number, the interface name and a target-change notification in the
// record. Interface removal, target removal and ZxDsmDiskForgetAll take these back. The name and
// the notification each hold one reference, so whoever clears one of these fields must also
// release the record once.
PDRIVER_OBJECT dsmDriverObject;

// With 6 tries and a one-second wait between them, an arrival gives up after about five seconds;
// no wait follows the last try.
#define WORK_ITEM_TRIES 6
#define MPX_OWNER "Mpx"

void MpxMakeVolDeviceId(const OxsDiskIdUnion *volId, OxsDevIdUnion *identity)
{
    // Bytes not written below stay zero, so equal volume ids always give equal identities. The
    // 40-byte id at byte 24 ends exactly at byte 64, the end of the identity.
    memset(identity, 0, sizeof *identity);
    memcpy(reinterpret_cast<uint8_t *>(identity) + 4, MPX_OWNER, 3);
    identity->version = 1;
    memcpy(reinterpret_cast<uint8_t *>(identity) + 24, volId, sizeof *volId);
}

// A terminated copy of a counted name (pool "OxaA"), so that it can be kept
// and printed with %S.
static UNICODE_STRING CopyName(const UNICODE_STRING *name)
{
    UNICODE_STRING copy;
    // Length counts bytes without a terminator: a Length of 20 gives 10 characters, a 22-byte
    // buffer and a MaximumLength of 22.
    size_t chars = name->Length / sizeof(WCHAR);
    copy.Buffer = static_cast<WCHAR *>(
        ZarvoPlatformMalloc((chars + 1) * sizeof(WCHAR), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    memcpy(copy.Buffer, name->Buffer, chars * sizeof(WCHAR));
    copy.Buffer[chars] = 0;
    copy.Length = (USHORT)(chars * sizeof(WCHAR));
    copy.MaximumLength = (USHORT)((chars + 1) * sizeof(WCHAR));
    return copy;
}

// Carries one arrival to the worker thread; the name's buffer belongs to it until RunArrivalWork
// hands it on.
struct ArrivalWork {
    WORK_QUEUE_ITEM item;
    UNICODE_STRING name;
};

static VOID RunArrivalWork(PVOID parameter)
{
    auto *work = static_cast<ArrivalWork *>(parameter);
    UNICODE_STRING name = work->name;
    // A work item may be freed once its routine runs, but the name must be copied out first. Only
    // the structure goes; ZxDsmDiskArrivalWork takes over the name's buffer.
    ZarvoPlatformFree(work);
    ZxDsmDiskArrivalWork(&name);
}

static void LogPnp(const char *format, ...)
{
    // Tested first so that no text is formatted when PnP logging is off.
    if (!DsmLogWanted(PLATFORM_LOG_PNP_EVENTS))
        return;
    char text[ZX_LOG_TEXT_LEN];
    va_list args;
    va_start(args, format);
    RtlStringCbVPrintfA(text, sizeof text, format, args);
    va_end(args);
    OxavLogEvent(ZX_LOG_DEBUG, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PNP_EVENTS, nullptr, "%s", text);
}

static NTSTATUS InterfaceArrived(const UNICODE_STRING *link)
{
    // The link belongs to the notification and may be gone when the work item runs, hence the
    // copy.
    UNICODE_STRING name = CopyName(link);
    LogPnp("DiskInterface %S arrives", name.Buffer);
    ArrivalWork *work = nullptr;
    for (int i = 0; i < WORK_ITEM_TRIES && work == nullptr; i++) {
        work = static_cast<ArrivalWork *>(
            ZarvoPlatformMalloc(sizeof(ArrivalWork), ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        if (work == nullptr && i + 1 < WORK_ITEM_TRIES)
            ZarvoDelayOneSecond();
    }
    // Nothing was queued, so the name is still owned here and has to be freed.
    if (work == nullptr) {
        ZarvoPlatformFree(name.Buffer);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->name = name;
    ExInitializeWorkItem(&work->item, RunArrivalWork, work);
    ExQueueWorkItem(&work->item, DelayedWorkQueue);
    return STATUS_SUCCESS;
}

// Lets go of the record's target-device-change notification (and with it
// the disk's open file) and of its disk number; the two hold one reference
// together (a number whose notification could not be registered holds
// none).
static void ForgetTarget(DsmZarvoDev *record)
{
    // The handle is taken out under the semaphore, so when an interface removal and a target
    // removal meet, only one of them sees it and releases the reference. The semaphore is given up
    // before the unregistration, because the notification callback takes it as well.
    ZarvoGetSema(&record->sema);
    void *handle = record->notificationHandle;
    record->notificationHandle = nullptr;
    record->deviceNumber = DSM_NO_DEVICE_NUMBER;
    ZarvoPutSema(&record->sema);
    if (handle == nullptr)
        return;
    IoUnregisterPlugPlayNotification(handle);
    DsmZarvoDevRelease(record);
}

// A disk's interface goes with its removal, also a surprise removal, which
// removes the disk only once no file of it is open: the record lets go of
// its notification's file here as well.
static void InterfaceRemoved(const UNICODE_STRING *link)
{
    UNICODE_STRING name = CopyName(link);
    LogPnp("DiskInterface %S is removed", name.Buffer);
    ZarvoPlatformLock(&zarvoLock);
    DsmZarvoDev *record = DsmZarvoDevFindByInterface(&name);
    UNICODE_STRING kept = {};
    if (record != nullptr) {
        // Moving the name out under the lock makes this call the one that owes the release of its
        // reference; freeing the buffer waits until the lock is dropped.
        kept = record->interfaceName;
        record->interfaceName = UNICODE_STRING{};
    }
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoPlatformFree(name.Buffer);
    if (record == nullptr)
        return;
    ZarvoPlatformFree(kept.Buffer);
    // The name's reference keeps the record until its target is let go.
    ForgetTarget(record);
    DsmZarvoDevRelease(record);
}

static void TargetRemoved(uint32_t number)
{
    DsmZarvoDev *record = DsmZarvoDevFindByNumber(number);
    // No record has this number when an earlier event already cleared it, for instance a
    // remove-complete after a query-remove.
    if (record == nullptr)
        return;
    LogPnp("Dev %p(harddisk%d) is removed ", record, (int)number);
    ForgetTarget(record);
}

// Serves both registrations and tells them apart by the event GUID. Removals are handled in the
// notification call itself, arrivals are left to a work item. Only an arrival can return a
// failure, when no work item could be allocated.
NTSTATUS ZxDsmDiskInterfaceNotify(PVOID notification, PVOID context)
{
    auto *header = static_cast<PLUGPLAY_NOTIFICATION_HEADER *>(notification);
    if (IsEqualGUID(header->Event, GUID_DEVICE_INTERFACE_ARRIVAL) ||
        IsEqualGUID(header->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
        auto *change = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION *>(notification);
        if (change->SymbolicLinkName == nullptr)
            return STATUS_SUCCESS;
        if (IsEqualGUID(header->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
            InterfaceRemoved(change->SymbolicLinkName);
            return STATUS_SUCCESS;
        }
        if (!IsEqualGUID(change->InterfaceClassGuid, GUID_DEVINTERFACE_DISK))
            return STATUS_SUCCESS;
        return InterfaceArrived(change->SymbolicLinkName);
    }
    // The registration holds the disk's file object open; a query-remove
    // lets go of it (and of the disk number with it), so that the
    // notification never keeps a disk from being removed.
    if (IsEqualGUID(header->Event, GUID_TARGET_DEVICE_QUERY_REMOVE) ||
        IsEqualGUID(header->Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE))
        TargetRemoved((uint32_t)(uintptr_t)context);
    return STATUS_SUCCESS;
}

void ZxDsmDiskArrivalWork(UNICODE_STRING *name)
{
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT disk = nullptr;
    // Tracks who owns the name's buffer: it is freed on every exit unless the record takes it,
    // which sets owned.Buffer to null.
    UNICODE_STRING owned = *name;
    // The call returns a referenced file object, and that reference is what keeps the disk pointer
    // usable; each exit below has to drop it.
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(name, STANDARD_RIGHTS_ALL, &file, &disk))) {
        ZarvoPlatformFree(owned.Buffer);
        return;
    }
    OxsDiskIdUnion volId;
    memset(&volId, 0, sizeof volId);
    STORAGE_DEVICE_NUMBER number;
    memset(&number, 0, sizeof number);
    IO_STATUS_BLOCK io;
    DsmSendDeviceIoControlSynchronous(DSM_IOCTL_GET_VOLUME_ID, disk, nullptr, &volId, 0, sizeof volId, FALSE,
                                      &io);
    // The result is saved because the next request reuses the same status block.
    bool haveId = NT_SUCCESS(io.Status);
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_GET_DEVICE_NUMBER, disk, nullptr, &number, 0,
                                      sizeof number, FALSE, &io);
    if (!haveId || !NT_SUCCESS(io.Status)) {
        ObDereferenceObject(file);
        ZarvoPlatformFree(owned.Buffer);
        return;
    }
    OxsDevIdUnion identity;
    MpxMakeVolDeviceId(&volId, &identity);
    // This reference covers the work below and is dropped at the end. On a first arrival the count
    // goes up by three, for this call, the name and the notification, and the final release leaves
    // two: the ones InterfaceRemoved gives back.
    DsmZarvoDev *record = DsmZarvoDevOpen(&identity);
    ZarvoGetSema(&record->sema);
    // A number already in the record is kept. The notification below gets the record's number as
    // context, not the one just read, so that TargetRemoved finds this record by it.
    if (record->deviceNumber == DSM_NO_DEVICE_NUMBER)
        record->deviceNumber = number.DeviceNumber;
    // On a repeated arrival the record keeps its first name, and the new copy is freed at the end.
    if (record->interfaceName.Buffer == nullptr) {
        DsmZarvoDevOpen(&identity); // held for the name
        record->interfaceName = owned;
        owned.Buffer = nullptr;
    }
    if (record->notificationHandle == nullptr && dsmDriverObject != nullptr) {
        void *handle = nullptr;
        if (NT_SUCCESS(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, file,
                                                      dsmDriverObject, ZxDsmDiskInterfaceNotify,
                                                      (PVOID)(uintptr_t)record->deviceNumber, &handle))) {
            DsmZarvoDevOpen(&identity); // held for the notification and the number
            record->notificationHandle = handle;
        }
    }
    ZarvoPutSema(&record->sema);
    // The registration has its own hold on the file, so this one can go; without a registration
    // the disk is closed here.
    ObDereferenceObject(file);
    if (owned.Buffer != nullptr)
        ZarvoPlatformFree(owned.Buffer);
    DsmZarvoDevRelease(record);
}

// Handles one record per pass, because freeing, unregistering and releasing are done outside the
// lock. Each pass clears both fields before unlocking and then searches afresh, until no record is
// found.
void ZxDsmDiskForgetAll(void)
{
    for (;;) {
        ZarvoPlatformLock(&zarvoLock);
        DsmZarvoDev *record = DsmZarvoDevFindDisk();
        UNICODE_STRING name = {};
        void *handle = nullptr;
        if (record != nullptr) {
            name = record->interfaceName;
            record->interfaceName = UNICODE_STRING{};
            handle = record->notificationHandle;
            record->notificationHandle = nullptr;
        }
        ZarvoPlatformUnlock(&zarvoLock);
        if (record == nullptr)
            return;
        if (name.Buffer != nullptr) {
            ZarvoPlatformFree(name.Buffer);
            // If the record also had a notification, that reference still keeps it alive for the
            // block below.
            DsmZarvoDevRelease(record);
        }
        if (handle != nullptr) {
            IoUnregisterPlugPlayNotification(handle);
            DsmZarvoDevRelease(record);
        }
    }
}

// ---- process names ------------------------------------------------------------------------

#define MPX_LOG_PROCESS_NAME 29ull

// Logs the failed step and returns FALSE, so that callers can report and leave in one statement.
static BOOLEAN ProcessNameFailed(const char *step, NTSTATUS status, ULONG processId)
{
    OxavLogEvent(ZX_LOG_DEBUG, "Mpx", MPX_LOG_PROCESS_NAME, nullptr,
                 "GetProcessName: %s status %d. procID %u\n", step, (int)status, (unsigned)processId);
    return FALSE;
}

BOOLEAN ZxDsmGetProcessName(ULONG processId, char *buffer, ULONG size)
{
    // Ruling out a zero size also keeps size - 1 below from wrapping around.
    if (buffer == nullptr || size == 0)
        return FALSE;
    memset(buffer, 0, size);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    CLIENT_ID client = {};
    client.UniqueProcess = (HANDLE)(uintptr_t)processId;
    HANDLE process = nullptr;
    NTSTATUS status = ZwOpenProcess(&process, READ_CONTROL, &attributes, &client);
    if (!NT_SUCCESS(status))
        return ProcessNameFailed(" Process open. ", status, processId);
    ULONG needed = 0;
    // The first query has no buffer and is expected to fail with a length mismatch that reports
    // the size needed; any other status, or a size too small for the string header, counts as
    // failure.
    status = ZwQueryInformationProcess(process, ProcessImageFileName, nullptr, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH || needed < sizeof(UNICODE_STRING)) {
        ZwClose(process);
        return ProcessNameFailed(" Query Information. ", status, processId);
    }
    auto *image = static_cast<UNICODE_STRING *>(ZarvoPlatformMalloc(needed, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    status = ZwQueryInformationProcess(process, ProcessImageFileName, image, needed, &needed);
    // Closed before the status is checked, so both outcomes leave no handle open.
    ZwClose(process);
    if (!NT_SUCCESS(status)) {
        ZarvoPlatformFree(image);
        return ProcessNameFailed(" Query Information. ", status, processId);
    }
    ANSI_STRING ansi = {};
    status = RtlUnicodeStringToAnsiString(&ansi, image, TRUE);
    // The string's characters lie in the same allocation as its header, so it can be freed only
    // after the conversion.
    ZarvoPlatformFree(image);
    if (!NT_SUCCESS(status))
        return ProcessNameFailed(" String Conversion. ", status, processId);
    // Ends up just past the last backslash, or at the start if there is none:
    // "\Windows\notepad.exe" gives "notepad.exe", 11 characters.
    const char *base = ansi.Buffer;
    for (USHORT i = 0; i < ansi.Length; i++)
        if (ansi.Buffer[i] == '\\')
            base = ansi.Buffer + i + 1;
    size_t length = (size_t)(ansi.Buffer + ansi.Length - base);
    BOOLEAN found = length >= 5;
    if (found) {
        // Leaves room for the terminator, which the memset at the top already put there: with size
        // 8, "notepad.exe" becomes "notepad" and a zero. The five-character test above applies to
        // the full name, before this cut.
        if (length > size - 1)
            length = size - 1;
        memcpy(buffer, base, length);
    }
    // The conversion allocated this buffer, so it is freed whether or not the name was accepted.
    RtlFreeAnsiString(&ansi);
    return found;
}
