// The Windows half of the request path: the path test of the platform
// (adapter transfer size, MPIO's identifier list), throttling and resuming a
// volume's I/O at MPIO, the suspend and resume commands, the device controls
// the layer answers itself, and the retry rule of the engine's own commands.
#include <cstddef>
#include <cstring>

#include "nt/kernel.h"
#include "nt/srb.h"
#include "qv/storport/ioctl.h"

#include "dsm_adapter.h"
#include "dsm_dispatch.h"
#include "dsm_entry.h"
#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_register.h"
#include "dsm_route.h"
#include "dsm_scsi_cmd.h"
#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_objects.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "mpx_services.h"
#include "mpx_start.h"
#include "oxav_mpapi/iocmd.h"

namespace
{

// Decides which path may carry a request, stops and restarts a volume's I/O at MPIO, and answers
// or marks device controls before they go down. MpxDsmWinInstallRequestPath connects these
// functions to the engine through its hook tables, so most control arrives by function pointer,
// while suspend and resume commands enter through MpxWinIocmd. The volume's control block carries
// the shared state: the hold state with its path, and the adapter limits, both changed under
// volLock. Where mpxGlobals.rwSema is needed too, it is taken before volLock and released after
// it.
unsigned Hex(const void *p)
{
    return (unsigned)(uintptr_t)p;
}

// Gives null when the path has no bus or no port, and also when the port has no adapter, so
// callers test the result before reading limits or capabilities.
DsmWinAdapter *AdapterOf(MpxDevice *path)
{
    if (path->bus == nullptr || path->bus->hbaPort == nullptr)
        return nullptr;
    return static_cast<DsmWinAdapter *>(path->bus->hbaPort->adapter);
}

// Compares device pointers, not contents; an empty list matches nothing.
bool InList(const MpxDsmIdList *list, const DsmZarvoDev *device)
{
    for (uint32_t i = 0; i < list->count; i++)
        if (list->ids[i] == device)
            return true;
    return false;
}

// Turns the engine's single throttle flag into the two separate MPIO calls; any nonzero value
// throttles.
void ThrottleHook(MpxDevice *path, int32_t throttle)
{
    if (throttle)
        MpxDsmWinTrottleIo(path);
    else
        MpxDsmWinResumeIo(path);
}

} // namespace

// The tests run from cheap to specific: a device must exist, the layer's own requests pass at
// once, then come the adapter's size limit and last MPIO's identifier list with the active mark.
int32_t MpxDsmWinConsiderPathForIo(MpxDevice *path, MpPirp *request)
{
    DsmZarvoDev *device = path->lower;
    if (device == nullptr)
        return 0;
    // A request may come without a pirp; it then gets the full set of tests, with its buffer
    // address taken as null.
    DsmPirp *pirp = request->pirp;
    if (pirp != nullptr && (pirp->flags & DSM_PIRP_MAY_SEND))
        return 1; // the layer's own requests may use any path with a device
    if (DsmWinAdapter *adapter = AdapterOf(path)) {
        uint32_t limit = adapter->maxTransfer;
        // A maxTransfer of 0 means no limit is applied. transferLength only decides whether the
        // closer look below is taken; the refusal itself rests on dataLength.
        if (limit != 0 && limit < request->transferLength) {
            // A buffer that does not start on a page boundary spans one more page.
            const void *data = nullptr;
            if (pirp != nullptr && pirp->srb != nullptr)
                data = static_cast<SCSI_REQUEST_BLOCK *>(pirp->srb)->DataBuffer;
            auto *caps = static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(adapter->capabilities);
            // Without a descriptor the ceiling equals the limit, so the page allowance below adds
            // nothing.
            uint32_t most = caps != nullptr ? caps->MaximumTransferLength : limit;
            // The allowance is capped by the descriptor's maximum but never lowers the limit:
            // 0x10000 becomes 0x11000 under a maximum of 0x20000, 0x10800 under 0x10800, and stays
            // 0x10000 under 0x8000. The bound 0xFFFFEFFF keeps limit + 4096 from wrapping past 32
            // bits.
            if (((uintptr_t)data & 0xFFF) != 0 && limit <= 0xFFFFEFFFu)
                limit = limit + 4096 < most ? limit + 4096 : (most > limit ? most : limit);
            if (request->dataLength > limit)
                return 0;
        }
    }
    // A missing list refuses the path only when the request was expected to bring one; otherwise
    // the active mark alone decides.
    if (request->dsmIds == nullptr && request->dsmIdsExpected) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 9, nullptr,
                     "MpxDsmWinConsiderPathForIo returned                     no valid path since no valid "
                     "DSM_IDs were found.");
        return 0;
    }
    if (request->dsmIds == nullptr)
        return device->active != 0;
    return InList(request->dsmIds, device) && device->active != 0;
}

void MpxDsmWinTrottleIo(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    if (DsmLogWanted(PLATFORM_LOG_SUSPEND_IO))
        OxavLogEvent(ZX_LOG_WARNING, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_SUSPEND_IO, nullptr,
                     "MpxDsmWinTrottleIo: Suspend Io on vol(0x%x) via zarvodev(0x%x)", Hex(volume),
                     Hex(path->lower));
    // The log mask governs the message only; MPIO is told in either case. The notification names
    // one device for the whole volume, which is why a suspend remembers its path in holdPath and
    // the resume goes through that same one.
    ZxDsmNotifyMpio(path->lower, 1);
}

void MpxDsmWinResumeIo(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    if (DsmLogWanted(PLATFORM_LOG_SUSPEND_IO))
        OxavLogEvent(ZX_LOG_WARNING, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_SUSPEND_IO, nullptr,
                     "MpxDsmWinResumeIo: Resume Io on vol(0x%x) via zarvodev(0x%x)", Hex(volume),
                     Hex(path->lower));
    ZxDsmNotifyMpio(path->lower, 0);
}

// Moves holdState from NONE through CHANGING to HELD on suspend, and back the same way on resume.
// A command that does not fit the current state, such as a second suspend, changes nothing and
// still returns 0.
uint32_t MpxWinSuspendVolIo(uint32_t command, void *buffer, uint32_t size)
{
    if (buffer == nullptr || size != 4)
        return OXS_STATUS_BAD_SIZE;
    uint32_t number;
    // Copied bytewise, since nothing here guarantees the caller's buffer is aligned for a 32-bit
    // read.
    memcpy(&number, buffer, sizeof number);
    DsmZarvoDev *record = DsmZarvoDevFindByNumber(number);
    if (record == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    auto *path = static_cast<MpxDevice *>(record->enginePath);
    // The number must belong to a path's device that the engine has taken up; other kinds of
    // record are answered as not found.
    if (path == nullptr || record->identity.kind != DSM_IDENTITY_KIND_PATH)
        return OXS_STATUS_NOT_FOUND;
    MpxVol *volume = path->vol;
    if (volume == nullptr || volume->control == nullptr)
        return 0x930;
    uint32_t answer = 0;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    ZarvoPlatformLock(&volume->volLock);
    MpxVolControl *control = volume->control;
    if (command == MPX_WIN_IOCMD_SUSPEND && control->holdState == MPX_HOLD_NONE) {
        MpxDevice *holder = MpxHoldPath(volume);
        if (holder == nullptr) {
            answer = OXS_STATUS_NOT_FOUND;
        } else {
            // CHANGING is set before volLock is dropped for the call to MPIO. Another suspend or
            // resume arriving in that gap matches neither branch, so it cannot start a second
            // transition.
            control->holdState = MPX_HOLD_CHANGING;
            control->holdPath = holder;
            ZarvoPlatformUnlock(&volume->volLock);
            MpxDsmWinTrottleIo(holder);
            ZarvoPlatformLock(&volume->volLock);
            control->holdState = MPX_HOLD_HELD;
        }
    } else if (command == MPX_WIN_IOCMD_RESUME && control->holdState == MPX_HOLD_HELD) {
        MpxDevice *holder = control->holdPath;
        control->holdState = MPX_HOLD_CHANGING;
        ZarvoPlatformUnlock(&volume->volLock);
        MpxDsmWinResumeIo(holder);
        // The remove lock is given back only after the resume call, which still uses the holder's
        // lower device.
        IoReleaseRemoveLock(&holder->lower->removeLock, nullptr);
        ZarvoPlatformLock(&volume->volLock);
        control->holdState = MPX_HOLD_NONE;
        control->holdPath = nullptr;
        // Dropping the last busy count wakes those waiting on the volume's condition; this happens
        // under volLock, after the hold has been cleared.
        if (--holder->busyCount == 0)
            ZarvoWakeup(&control->condition);
    }
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

uint32_t MpxWinIocmd(uint32_t command, void *buffer, uint32_t size)
{
    switch (command) {
    case MPX_WIN_IOCMD_SUSPEND:
    case MPX_WIN_IOCMD_RESUME:
        return MpxWinSuspendVolIo(command, buffer, size);
    // These commands are recognized but refused, and the separate status lets a caller tell them
    // from unknown ones.
    case 90:
    case 265:
    case 272:
        return OXS_STATUS_NOT_ALLOWED;
    default:
        return OXS_STATUS_UNKNOWN_COMMAND;
    }
}

// The volume-wide adapter limits over the adapter descriptors of the
// volume's paths: the smallest transfer and page count, the largest mask.
static void ComputeAdapterLimits(MpxVol *volume)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    ZarvoPlatformLock(&volume->volLock);
    MpxVolControl *control = volume->control;
    // The start values are neutral for a minimum and a maximum. Paths with 0x100000 bytes, 17
    // pages, mask 3 and 0x40000 bytes, 33 pages, mask 0 give 0x40000, 17 and 3. With no descriptor
    // at all, the start values themselves are stored.
    uint32_t transfer = 0xFFFFFFFFu, pages = 0xFFFFFFFFu, mask = 0;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        DsmWinAdapter *adapter = AdapterOf(p);
        auto *caps =
            adapter != nullptr ? static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(adapter->capabilities) : nullptr;
        if (caps == nullptr)
            continue;
        if (caps->MaximumTransferLength < transfer)
            transfer = caps->MaximumTransferLength;
        if (caps->MaximumPhysicalPages < pages)
            pages = caps->MaximumPhysicalPages;
        if (caps->AlignmentMask > mask)
            mask = caps->AlignmentMask;
    }
    control->maxTransfer = transfer;
    control->maxPages = pages;
    control->alignmentMask = mask;
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
}

// A return of 1 means the IRP's status is already set and it must not go down; 0 lets it continue
// to a path.
int32_t MpxDsmWinIoctlHook(MpxDevice *device, DsmPirp *pirp)
{
    IRP *irp = pirp->irp;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    // Parameters is a union, so the control code and lengths below mean something only for this
    // major function.
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return 0;
    MpxVol *volume = device->vol;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
    auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    switch (code) {
    case MPX_IOCTL_VOLUME_IDENTITY:
        if (buffer == nullptr || out < sizeof volume->volId) {
            DsmFailIrpNotReady(irp);
            return 1;
        }
        memcpy(buffer, &volume->volId, sizeof volume->volId);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = sizeof volume->volId;
        return 1;
    case MPX_IOCTL_BLOCK_SIZE_OR_LUNZ: {
        if (buffer == nullptr || out < 4) {
            DsmFailIrpNotReady(irp);
            return 1;
        }
        // The path list can change, so its head is read under volLock; a volume without paths
        // reports 0.
        ZarvoPlatformLock(&volume->volLock);
        uint32_t lunz = volume->paths != nullptr && volume->paths->lunz ? 1 : 0;
        ZarvoPlatformUnlock(&volume->volLock);
        memcpy(buffer, &lunz, sizeof lunz);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 4;
        return 1;
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
        // Every query goes down and a path's port answers it; a standard
        // query of the whole adapter descriptor is marked, so that its answer
        // gets the volume-wide adapter limits on the way back.
        if (buffer == nullptr || in < 12 || out < 32 || volume->control == nullptr)
            return 0;
        // The caller's words are numbers, not values of the enumerations.
        uint32_t id, type;
        memcpy(&id, buffer + offsetof(STORAGE_PROPERTY_QUERY, PropertyId), sizeof id);
        memcpy(&type, buffer + offsetof(STORAGE_PROPERTY_QUERY, QueryType), sizeof type);
        if (id == StorageAdapterProperty && type == PropertyStandardQuery) {
            // The limits are stored in the control block before the request is marked, so a marked
            // request finds them filled in.
            ComputeAdapterLimits(volume);
            MpxRequestOf(pirp)->adapterLimits = 1;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Run this after MpxWinReadParameters: the options are copied, not referenced, and later changes
// to mpxWinParams do not reach them. The built-in recovery time, for example, is 10, but a missing
// registry value makes it 0.
void MpxDsmWinInstallRequestPath(void)
{
    mpxPlatformHooks.considerPathForIo = MpxDsmWinConsiderPathForIo;
    mpxPlatformHooks.interpretError = MpxDsmWinInterpretError;
    mpxPlatformHooks.requestHook = MpxDsmWinIoctlHook;
    mpxPlatformHooks.scsiErrorIsRetryable = MpxDsmWinScsiErrorIsRetryable;
    mpxPlatformHooks.pathListChanged = MpxChooseDesignatedPaths;
    mpxDispatchHooks.throttleIo = ThrottleHook;
    mpxNotReadyGate = mpxEngine.refuseIoToUnreadyVolume;
    mpxDispatchOptions.volPeriodicRecoveryTime = mpxWinParams.volPeriodicRecoveryTime;
    mpxDispatchOptions.supportSpt2Reserve = mpxWinParams.supportSpt2ReserveTranslation;
}
