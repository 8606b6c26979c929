// DmIocmd: the commands user mode sends to DM by device id.
//
// Called by OxavGpx with the block in kernel memory and the instance
// semaphore of level 9 held. Every block is checked whole first
// (DmCheckBlock); a command that names a device opens it for DM and closes it
// again before answering, so a device nobody set anything on is DM's only
// while a command looks at it.
#include <cstring>

#include "dm.h"
#include "platform_services.h"
#include "scsi_cmd.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace
{

// Distinct blocks of command 16389, kept until unload.
struct Queued16389 {
    // Must stay the first member: the list functions hand back a ZarvoLe pointer, and Queue16389
    // and DmFree16389List treat that address as the start of the whole entry.
    ZarvoLe links;
    uint8_t block[DM_WIN_16389_BYTES];
};

// The format must hold exactly one conversion for an unsigned value, because the status is the
// sole argument passed with it.
void LogStatus(uint32_t level, const char *format, OxsStatus status)
{
    OxavLogEvent(level, DM_MODULE_NAME, DM_EVENT_IOCMD, nullptr, format, (unsigned)status);
}

// Returns a pointer into the device's own state, not a copy. The status commands therefore copy
// the id into their local block while their open on the source is still in force.
const OxsDevIdUnion *IdOf(GpxDeviceContext *context)
{
    return &context->extensionDevice->idState->deviceId;
}

// Redirection and cloning: a source and a target; an absent source is
// looked for among the pending records.
OxsStatus TwoDevices(uint32_t command, void *data, uint32_t length, DmGutsFn guts, const char *failure)
{
    // Both command blocks handled here begin with the source id, so the routine can work without
    // knowing which of the two layouts it was given.
    auto *source = static_cast<const OxsDevIdUnion *>(data);
    uint32_t on = 0;
    // The source and target ids fill the first 128 bytes, and the 32-bit on/off switch follows
    // them in both the redirection and the cloning block.
    memcpy(&on, static_cast<const uint8_t *>(data) + 128, sizeof on);
    GpxDeviceContext *context = DmOpen(source);
    // With the source absent the answer comes from the pending records alone. Switching off
    // something that is not pending succeeds, while switching it on gives OXS_STATUS_NOT_FOUND;
    // unlike OneDevice, no new pending record is made here.
    if (context == nullptr)
        return IocmdInKmd(command, data, length, (int32_t)on);
    // The open covers just this call, so guts must take its own open for any setting that has to
    // outlive the command.
    OxsStatus status = guts(context, data);
    if (status != 0)
        LogStatus(DM_LOG_INFO, failure, status);
    GpxDeviceClose(context);
    return status;
}

// Answers from the device's area when the source can be opened, otherwise from a pending
// redirection that still waits for its devices. The caller's block is rewritten in one copy at the
// end.
OxsStatus RedirectIoStatus(void *data, uint32_t length)
{
    DmLogName("DM_IOCMD_REDIRECT_IO_STATUS.");
    auto b = DmBlock<DmRedirectIoBlock>(data);
    GpxDeviceContext *source = DmOpen(&b.source);
    if (source == nullptr)
        return DmPendingStatus(DM_IOCMD_REDIRECT_IO_STATUS, data, length);
    // Everything needed from the area is copied into the local block before the close, because the
    // last close takes the area away from the device.
    DmDeviceArea *area = DmAreaOf(source);
    b.on = area->redirectOn;
    b.key = area->key;
    // The target is cleared first, so a source without redirection answers with a zeroed id
    // instead of the one the caller happened to send.
    memset(&b.target, 0, sizeof b.target);
    if (area->redirectTarget != nullptr)
        b.target = *IdOf(area->redirectTarget);
    GpxDeviceClose(source);
    memcpy(data, &b, sizeof b);
    return 0;
}

// Limit access and funnelling: one device, a pending record when it is
// absent and the feature is switched on.
OxsStatus OneDevice(uint32_t command, void *data, uint32_t length, uint32_t on, DmGutsFn guts,
                    const char *failure, uint32_t failureLevel)
{
    // For limit access, `on` is the access mask, so any nonzero mask counts as switched on and
    // mask 0 switches the limit off.
    auto *id = static_cast<const OxsDevIdUnion *>(data);
    GpxDeviceContext *context = DmOpen(id);
    if (context == nullptr) {
        // An id whose owner text is empty is refused before the pending lists are touched, so it
        // can neither match a record nor create one.
        if (id->owner[0] == '\0')
            return OXS_STATUS_INVALID_ARGUMENT;
        // IocmdInKmd sees only a 0 or 1 here. It returns OXS_STATUS_NOT_FOUND just when no record
        // matches, which tells "nothing pending yet" apart from a conflict with a pending record
        // (OXS_STATUS_BUSY).
        OxsStatus status = IocmdInKmd(command, data, length, on != 0);
        // Example: mask 3 for an absent device finds no record, so one is queued and the caller
        // gets 0. Sending the identical block again matches that record and adds no second one;
        // mask 0 with the same key then removes it.
        if (status == OXS_STATUS_NOT_FOUND && on != 0) {
            DmAddPending(command, data, length);
            status = 0;
        }
        return status;
    }
    OxsStatus status = guts(context, data);
    if (status != 0)
        LogStatus(failureLevel, failure, status);
    GpxDeviceClose(context);
    return status;
}

// A device that cannot be opened may still have a limit waiting for it, and then DmPendingStatus
// returns the mask and key of that pending command.
OxsStatus LimitAccessStatus(void *data, uint32_t length)
{
    DmLogName("DM_IOCMD_LIMIT_ACCESS_STATUS.");
    auto b = DmBlock<DmLimitAccessBlock>(data);
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return DmPendingStatus(DM_IOCMD_LIMIT_ACCESS_STATUS, data, length);
    b.mask = DmAreaOf(context)->accessMask;
    b.key = DmAreaOf(context)->key;
    GpxDeviceClose(context);
    memcpy(data, &b, sizeof b);
    return 0;
}

// Reports the cloning state from the source's area, or the pending command when the source is
// absent.
OxsStatus CloneWritesStatus(void *data, uint32_t length)
{
    DmLogName("DM_IOCMD_CLONE_WRITES_STATUS.");
    auto b = DmBlock<DmCloneWritesBlock>(data);
    GpxDeviceContext *source = DmOpen(&b.source);
    if (source == nullptr)
        return DmPendingStatus(DM_IOCMD_CLONE_WRITES_STATUS, data, length);
    DmDeviceArea *area = DmAreaOf(source);
    b.on = area->cloneOn;
    // With cloning off, only the switch is updated; the key, target and error settings in the
    // answer stay as the caller sent them.
    if (area->cloneOn) {
        b.key = area->key;
        memset(&b.target, 0, sizeof b.target);
        // The target can be missing while cloning is on, and the answer then carries the zeroed id
        // set just above.
        if (area->cloneTarget != nullptr)
            b.target = *IdOf(area->cloneTarget);
        b.faultDevBehavior = area->faultDevBehavior;
        b.doNotFailIoOnXErr = area->doNotFailIoOnXErr;
        b.failIoOnYErr = area->failIoOnYErr;
        b.hostManagedCopy = area->hostManagedCopy;
        b.firstWriteError = area->firstWriteError;
    }
    GpxDeviceClose(source);
    memcpy(data, &b, sizeof b);
    return 0;
}

// The key is reported together with the switch, since a caller needs the matching key to change a
// setting that is still pending.
OxsStatus FunnelIoStatus(void *data, uint32_t length)
{
    DmLogName("DM_IOCMD_FUNNEL_IO_STATUS.");
    auto b = DmBlock<DmFunnelIoBlock>(data);
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return DmPendingStatus(DM_IOCMD_FUNNEL_IO_STATUS, data, length);
    b.on = (uint32_t)DmAreaOf(context)->funnel;
    b.key = DmAreaOf(context)->key;
    GpxDeviceClose(context);
    memcpy(data, &b, sizeof b);
    return 0;
}

// Suspends or resumes one device. A suspension must outlast the command, so it keeps an extra open
// on the device, and the matching resume gives that open back.
OxsStatus SuspendIo(void *data, uint32_t length)
{
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_SUSPEND, nullptr,
                 "DM_IOCMD_SUSPEND_IO pSuspendIo 0x%x size %d.", (unsigned)(uintptr_t)data, (int)length);
    auto b = DmBlock<DmSuspendIoBlock>(data);
    GpxDeviceContext *context = DmOpen(&b.device);
    // Resuming an absent device succeeds because there is nothing to undo; suspending it cannot be
    // done and is not kept as a pending record.
    if (context == nullptr)
        return b.suspend ? OXS_STATUS_NOT_FOUND : 0;
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_SUSPEND, nullptr,
                 "DM_IOCMD_SUSPEND_IO si_key 0x%lx si_bSuspend %d.", (unsigned long)b.key, (int)b.suspend);
    DmDeviceArea *area = DmAreaOf(context);
    OxsStatus status = 0;
    // A zero key in the area means nobody has claimed the device, so any caller may take it. Once
    // the key is, say, 0x10, a request with key 0x20 gets OXS_STATUS_BUSY for both suspend and
    // resume.
    if (area->key != 0 && area->key != b.key) {
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_SUSPEND, nullptr,
                     "SuspendIo: si_key 0x%lx dmd_key 0x%lx or?", (unsigned long)b.key,
                     (unsigned long)area->key);
        status = OXS_STATUS_BUSY;
    } else {
        area->key = b.key;
        // A repeated suspend with the same key falls through both branches and returns 0, so there
        // is at most one handle and one extra open for a device, and a single resume ends it.
        if (b.suspend && area->suspension == nullptr) {
            OxsSuspendHandle *handle = GpxDeviceSuspendX(context, (uint32_t)b.argument);
            if (handle == nullptr) {
                status = OXS_STATUS_NO_TIMER;
            } else {
                area->suspension = handle;
                // Taken only after the suspension succeeded. Without this open, the close at the
                // end of the command could be the last one and take away the area that remembers
                // the handle.
                DmHold(context);
            }
        } else if (!b.suspend && area->suspension != nullptr) {
            OxsSuspendHandle *handle = area->suspension;
            // The handle is cleared before the resume, so the area no longer points at it once
            // GpxDeviceResumeX has been given it.
            area->suspension = nullptr;
            GpxDeviceResumeX(handle);
            // Gives back the open that DmHold took at the suspend. The close below is a different
            // one and pairs with this command's own DmOpen, so a resume closes twice.
            GpxDeviceClose(context);
        }
    }
    GpxDeviceClose(context);
    return status;
}

// The handle itself is the state: a device counts as suspended exactly while its area holds one.
OxsStatus SuspendIoStatus(void *data)
{
    DmLogName("DM_IOCMD_SUSPEND_IO_STATUS.");
    auto b = DmBlock<DmSuspendIoBlock>(data);
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return OXS_STATUS_NOT_FOUND;
    b.suspend = DmAreaOf(context)->suspension != nullptr;
    b.key = DmAreaOf(context)->key;
    GpxDeviceClose(context);
    memcpy(data, &b, sizeof b);
    return 0;
}

// Reports a running copy from the source's area. Outside a run just the key is updated, and the
// target and extent fields return as the caller sent them.
OxsStatus CopyStatus(void *data)
{
    DmLogName("DM_IOCMD_COPY_STATUS.");
    auto b = DmBlock<DmCopyExtentBlock>(data);
    // Only a device DM already holds: a status query makes no first open.
    GpxDeviceContext *context = GpxDeviceOpenFromDeviceIdX(&b.source, &DmManagerNode, 0);
    if (context == nullptr)
        return OXS_STATUS_NOT_FOUND;
    DmDeviceArea *area = DmAreaOf(context);
    b.key = area->key;
    // During a SAN-copy run: its devices, extent and progress.
    ZarvoPlatformLock(&area->lock);
    // A run length of 0 means no run is active. The lock keeps start, length and progress from the
    // same moment: with a start of 1000 and copiedUpTo at 1200, bytesCopied becomes 200.
    if (area->runLength != 0 && area->cloneTarget != nullptr) {
        b.target = *IdOf(area->cloneTarget);
        b.start = area->runStart;
        b.length = area->runLength;
        b.bytesCopied = area->copiedUpTo - area->runStart;
    }
    ZarvoPlatformUnlock(&area->lock);
    GpxDeviceClose(context);
    memcpy(data, &b, sizeof b);
    return 0;
}

// One routine serves both directions. The rate and count change together under the lock, so a
// reader cannot see the rate of one setting with the count of another.
OxsStatus HostThrottle(void *data, int32_t set)
{
    DmLogName(set ? "DM_IOCMD_SET_HOST_THROTTLE." : "DM_IOCMD_GET_HOST_THROTTLE.");
    auto b = DmBlock<DmHostThrottleBlock>(data);
    ZarvoPlatformLock(&dmDriver.throttleLock);
    if (set) {
        dmDriver.throttleRate = b.rate;
        dmDriver.throttleCount = b.count;
    } else {
        b.rate = dmDriver.throttleRate;
        b.count = dmDriver.throttleCount;
    }
    ZarvoPlatformUnlock(&dmDriver.throttleLock);
    // The local copy is written back after the lock is released, and only for a query; a set
    // leaves the caller's block as it was.
    if (!set)
        memcpy(data, &b, sizeof b);
    return 0;
}

// The caller's SCSI command record and its data live in the caller's
// process: both are copied through kernel buffers, and only the outcome and
// the data a command reads go back.
OxsStatus ScsiCmd(void *data)
{
    DmLogName("DM_IOCMD_SCSI_CMD.");
    auto b = DmBlock<DmScsiCmdBlock>(data);
    void *userRecord = reinterpret_cast<void *>((uintptr_t)b.record);
    DmScsiCmdRecord record;
    // The whole record is copied once, and all later decisions use that copy, so a change the
    // caller makes to its memory meanwhile cannot alter what was checked.
    if (OxsPlatformCopyIn(userRecord, &record, sizeof record) != 0)
        return OXS_STATUS_COPY_IN_FAILED;
    ZarvoSCSICdb_t cdb = record.cdb;
    int32_t bytes = cdb.nExtendedDataBytes;
    void *userData = reinterpret_cast<void *>((uintptr_t)cdb.pExtendedData);
    // The length must lie between 0 and DM_MAX_RW_BYTES. A length of 0 needs no data pointer and
    // leaves `buffer` null; a positive length without a pointer is refused before the device is
    // opened.
    if (bytes < 0 || (uint32_t)bytes > DM_MAX_RW_BYTES || (bytes > 0 && userData == nullptr))
        return OXS_STATUS_INVALID_ARGUMENT;
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return OXS_STATUS_NOT_FOUND;
    void *buffer = nullptr;
    OxsStatus status = 0;
    if (bytes > 0) {
        // The buffer starts zeroed, so any part the device did not fill goes back to the caller as
        // zeros and not as old kernel memory.
        buffer = ZarvoPlatformMalloc((size_t)bytes, ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
        if (buffer == nullptr)
            status = OXS_STATUS_COPY_IN_FAILED;
        else if ((cdb.flags & ZARVO_CDB_DATA_OUT) && OxsPlatformCopyIn(userData, buffer, bytes) != 0)
            status = OXS_STATUS_COPY_IN_FAILED;
    }
    if (status == 0) {
        // Only the local command is pointed at the kernel buffer; the caller's record keeps its
        // own data pointer, since nothing but its status part is written back.
        cdb.pExtendedData = (uint64_t)(uintptr_t)buffer;
        ZarvoSCSIStatus_t outcome = {};
        OxsStatus sent = GpxSendScsiCmd(context, &cdb, &outcome);
        // The outcome goes to the status member inside the caller's record, leaving the command in
        // front of or behind it alone.
        auto *userStatus = static_cast<uint8_t *>(userRecord) + offsetof(DmScsiCmdRecord, status);
        // The copy back is bounded by the buffer: if 4096 bytes are reported for a 512-byte
        // request, 512 are copied. The cast is sound because negative lengths were refused
        // earlier.
        uint32_t moved = outcome.nBytesXfered < (uint32_t)bytes ? outcome.nBytesXfered : (uint32_t)bytes;
        // The SCSI outcome is copied out even when the send failed, so the caller can see it. A
        // failed copy takes precedence over the send status, which reaches the caller as
        // OXS_STATUS_INVALID_ARGUMENT or else as OXS_STATUS_FAILED.
        if (OxsPlatformCopyOut(&outcome, userStatus, sizeof outcome) != 0)
            status = OXS_STATUS_COPY_OUT_FAILED;
        else if (buffer != nullptr && (cdb.flags & ZARVO_CDB_DATA_IN) && moved > 0 &&
                 OxsPlatformCopyOut(buffer, userData, (int32_t)moved) != 0)
            status = OXS_STATUS_COPY_OUT_FAILED;
        else if (sent != 0)
            status = sent == OXS_STATUS_INVALID_ARGUMENT ? sent : OXS_STATUS_FAILED;
    }
    // Every path after the open arrives here, so the buffer and the open are both released
    // whichever step failed.
    if (buffer != nullptr)
        ZarvoPlatformFree(buffer);
    GpxDeviceClose(context);
    return status;
}

OxsStatus EnableSplitPirp(void *data)
{
    DmLogName("DM_IOCMD_ENABLE_SPLIT_PIRP.");
    auto b = DmBlock<DmEnableSplitPirpBlock>(data);
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr) {
        OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_IOCMD, nullptr,
                     "DmDeviceOpenFromDeviceId returned null");
        return OXS_STATUS_NOT_FOUND;
    }
    DmAreaOf(context)->splitPirpEnable = b.enable;
    GpxDeviceClose(context);
    return 0;
}

// Reading and clearing are one command: the value is taken before it is cleared. With the flag at
// 1 and `clear` at 1, this caller receives 1 and the next one 0.
OxsStatus ShutdownState(void *data)
{
    DmLogName("DM_IOCMD_WIN_SHUTDOWN_STATE.");
    auto b = DmBlock<DmShutdownStateBlock>(data);
    b.cleanShutdown = dmDriver.cleanShutdown;
    if (b.clear == 1)
        dmDriver.cleanShutdown = 0;
    // Just this one value is written, at the start of the caller's block; the rest of the block
    // stays untouched.
    memcpy(data, &b.cleanShutdown, sizeof b.cleanShutdown);
    return 0;
}

OxsStatus DiskSize(void *data)
{
    DmLogName("DM_IOCMD_WIN_GET_DISK_SIZE.");
    auto b = DmBlock<DmDiskSizeBlock>(data);
    GpxDeviceContext *context = DmOpen(&b.device);
    if (context == nullptr)
        return OXS_STATUS_NOT_FOUND;
    uint32_t blockLength = 0;
    int64_t capacity = ZxReadCap(context->extensionDevice, &blockLength);
    GpxDeviceClose(context);
    // A capacity below 1 or a block length of 0 means the capacity could not be read, and the
    // caller's block is then left unchanged.
    if (capacity < 1 || blockLength < 1)
        return OXS_STATUS_FAILED;
    b.capacity = capacity;
    b.blockLength = blockLength;
    memcpy(data, &b, sizeof b);
    return 0;
}

OxsStatus Pseudo(void *data)
{
    DmLogName("DM_IOCMD_WIN_16388.");
    auto b = DmBlock<DmPseudoBlock>(data);
    // The final 0 asks for a device DM already has open, so the command does not make DM the owner
    // of a new one.
    GpxDeviceContext *context = GpxDeviceOpenFromDeviceIdX(&b.device, &DmManagerNode, 0);
    if (context == nullptr) {
        // The result travels inside the block; the command itself returns 0 even for an unknown
        // device, so callers must look at `status`.
        b.status = OXS_STATUS_NOT_FOUND;
    } else {
        b.status = DmWinDisablePseudoCallout(context, (int32_t)b.disable);
        GpxDeviceClose(context);
    }
    memcpy(data, &b, sizeof b);
    return 0;
}

// A block equal to one already queued is accepted without adding a second entry, so repeating the
// command does not grow the list.
OxsStatus Queue16389(const void *data)
{
    DmLogName("DM_IOCMD_WIN_16389.");
    ZarvoLe *head = dmDriver.queued16389;
    if (head != nullptr) {
        // The list is a ring whose head is itself an entry, hence the null test first and the loop
        // that ends on returning to the head.
        ZarvoLe *at = head;
        do {
            if (memcmp(reinterpret_cast<Queued16389 *>(at)->block, data, DM_WIN_16389_BYTES) == 0)
                return 0;
            at = at->next;
        } while (at != head);
    }
    auto *queued =
        static_cast<Queued16389 *>(ZarvoPlatformMalloc(sizeof(Queued16389), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    memcpy(queued->block, data, DM_WIN_16389_BYTES);
    ZarvoEnqueue(&dmDriver.queued16389, &queued->links);
    return 0;
}

// Null before the shutdown device is created and after it is deleted, so callers have to test the
// result.
DmDeviceExtension *Extension()
{
    return dmDriver.device != nullptr ? static_cast<DmDeviceExtension *>(dmDriver.device->DeviceExtension)
                                      : nullptr;
}

// The caller's event for the shutdown flush. A later event replaces the
// earlier one, whose reference goes.
OxsStatus SetEvent(void *data)
{
    DmLogName("DM_IOCMD_WIN_SET_EVENT.");
    auto b = DmBlock<DmSetEventBlock>(data);
    DmDeviceExtension *ext = Extension();
    PVOID object = nullptr;
    // The handle belongs to the calling process, so this must run in that process's context.
    // UserMode makes the system check the caller's access, and the type argument rejects handles
    // to other kinds of object. The reference keeps the event alive even if the program closes its
    // handle.
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(uintptr_t)b.handle, EVENT_MODIFY_STATE,
                                                *ExEventObjectType, UserMode, &object, nullptr);
    // The event may have been referenced although there is no extension to store it in; that
    // reference is dropped here so it does not leak.
    if (!NT_SUCCESS(status) || ext == nullptr) {
        if (object != nullptr)
            ObDereferenceObject(object);
        b.result = -1;
    } else {
        // The new event is stored before the old reference goes, so the extension does not hold a
        // pointer to an event DM no longer references.
        PKEVENT earlier = ext->userEvent;
        ext->userEvent = static_cast<PKEVENT>(object);
        if (earlier != nullptr)
            ObDereferenceObject(earlier);
        b.result = 0;
    }
    memcpy(data, &b, sizeof b);
    return 0;
}

} // namespace

void DmLogName(const char *name)
{
    // The name is passed as an argument to "%s", so a percent sign in it would not be read as a
    // conversion.
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IOCMD, nullptr, "%s", name);
}

// The final 1 allows DM to make the first open of a device it does not hold yet. Each non-null
// result must be matched by one GpxDeviceClose.
GpxDeviceContext *DmOpen(const OxsDevIdUnion *id)
{
    return GpxDeviceOpenFromDeviceIdX(id, &DmManagerNode, 1);
}

// Adds an open to a device that is already open, for state that must survive the command's own
// close. Whoever ends that state closes the context once more.
void DmHold(GpxDeviceContext *context)
{
    GpxDeviceOpenX(context, &DmManagerNode, 1);
}

// Dequeues until the list is empty; the dequeued link is also the address of the allocation, so it
// can be freed directly.
void DmFree16389List(void)
{
    for (ZarvoLe *at; (at = ZarvoDequeue(&dmDriver.queued16389)) != nullptr;)
        ZarvoPlatformFree(at);
}

// Must run while the shutdown device still exists, because the pointer lives in its extension.
// Clearing the pointer makes a second call do nothing.
void DmReleaseUserEvent(void)
{
    DmDeviceExtension *ext = Extension();
    if (ext != nullptr && ext->userEvent != nullptr) {
        ObDereferenceObject(ext->userEvent);
        ext->userEvent = nullptr;
    }
}

OxsStatus DmIocmd(uint32_t command, void *block, uint32_t length)
{
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IOCMD, nullptr, "DmIocmd 0x%x.", (unsigned)command);
    // The handlers copy whole structures out of the block without testing its length themselves,
    // so no command may be dispatched before this check passes.
    OxsStatus status = DmCheckBlock(command, block, length);
    if (status != 0)
        return status;
    switch (command) {
    case DM_IOCMD_REDIRECT_IO:
        DmLogName("DM_IOCMD_REDIRECT_IO.");
        return TwoDevices(command, block, length, DmRedirectIoGuts, "DmIocmdRedirectIo: status %x.");
    case DM_IOCMD_REDIRECT_IO_STATUS:
        return RedirectIoStatus(block, length);
    case DM_IOCMD_LIMIT_ACCESS:
        DmLogName("DM_IOCMD_LIMIT_ACCESS.");
        // The mask stands in for the on/off switch, which makes a nonzero mask eligible to wait as
        // a pending record.
        return OneDevice(command, block, length, DmBlock<DmLimitAccessBlock>(block).mask, DmLimitAccessGuts,
                         "DmIocmdLimitAccess: status %x.", DM_LOG_DEBUG);
    case DM_IOCMD_LIMIT_ACCESS_STATUS:
        return LimitAccessStatus(block, length);
    case DM_IOCMD_CLONE_WRITES:
        DmLogName("DM_IOCMD_CLONE_WRITES.");
        return TwoDevices(command, block, length, DmCloneWritesGuts, "DmIocmdCloneWrites: status %x.");
    case DM_IOCMD_CLONE_WRITES_STATUS:
        return CloneWritesStatus(block, length);
    case DM_IOCMD_CONTROL_IO_TO_CLONES: {
        DmLogName("DM_IOCMD_CONTROL_IO_TO_CLONES.");
        auto b = DmBlock<DmControlIoToClonesBlock>(block);
        // These two switches belong to the driver and not to a device, so nothing is opened and
        // they take effect at once.
        dmDriver.readsToClonesEnabled = b.enableReads;
        dmDriver.writesToClonesEnabled = b.enableWrites;
        return 0;
    }
    case DM_IOCMD_FUNNEL_IO:
        DmLogName("DM_IOCMD_FUNNEL_IO.");
        return OneDevice(command, block, length, DmBlock<DmFunnelIoBlock>(block).on, FunnelIoGuts,
                         "DmIocmdFunnelIo: status %x.", DM_LOG_INFO);
    case DM_IOCMD_FUNNEL_IO_STATUS:
        return FunnelIoStatus(block, length);
    case DM_IOCMD_SUSPEND_IO:
        return SuspendIo(block, length);
    case DM_IOCMD_SUSPEND_IO_STATUS:
        return SuspendIoStatus(block);
    case DM_IOCMD_COPY_STATUS:
        return CopyStatus(block);
    case DM_IOCMD_SET_HOST_THROTTLE:
        return HostThrottle(block, 1);
    case DM_IOCMD_GET_HOST_THROTTLE:
        return HostThrottle(block, 0);
    case DM_IOCMD_CONFIG_GHOSTS:
        DmLogName("DM_IOCMD_CONFIG_GHOSTS.");
        return DmConfigGhosts();
    case DM_IOCMD_SCSI_CMD:
        return ScsiCmd(block);
    case DM_IOCMD_ENABLE_SPLIT_PIRP:
        return EnableSplitPirp(block);
    case DM_IOCMD_WIN_SHUTDOWN_STATE:
        return ShutdownState(block);
    case DM_IOCMD_WIN_GET_DISK_SIZE:
        return DiskSize(block);
    case DM_IOCMD_WIN_16388:
        return Pseudo(block);
    case DM_IOCMD_WIN_16389:
        return Queue16389(block);
    case DM_IOCMD_WIN_SET_EVENT:
        return SetEvent(block);
    case DM_IOCMD_RW:
        return DmIocmdRw(block, length);
    case DM_IOCMD_COPY_EXTENT:
        return DmIocmdCopyExtent(block);
    case DM_IOCMD_SAN_COPY:
        return DmIocmdSanCopy(block);
    default:
        return OXS_STATUS_UNKNOWN_COMMAND;
    }
}
