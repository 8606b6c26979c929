// Classification, dispatch and completion of multipath requests (see
// mpx_dispatch.h for the retry decision's invariants).
#include "mpx_dispatch.h"

#include <cstring>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "dsm_pirp.h"
#include "dsm_services.h"
#include "dsm_zarvodev.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_lam.h"
#include "mpx_nopath.h"
#include "mpx_objects.h"
#include "mpx_pmi.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "mpx_services.h"
#include "oxav_mpapi/iocmd.h"
#include "platform_services.h"

// Sorts multipath requests by what they may do, sends them down a path of their volume and decides
// after each attempt whether to finish or send again. MpxDispatch sets up the record, puts it on
// the in-flight list, classifies it and pairs MpxSelectPath with MpxDispatchToPath. MpxIodone
// judges the attempt: 1 means finished, 0 means another attempt, which MpxDispatch's loop starts
// for synchronous requests and the completion callback for others. MpxIodoneUp settles the final
// status, counters and registration. The volume's lock guards the shared state; MpxDispatchToPath
// and MpxIodoneUp are entered with it held and return with it released.
MpxDispatchOptions mpxDispatchOptions = {1, 1, 1, 10, 0, 7, 0};
// The hooks are optional, and the code here tests each one before calling it.
MpxDispatchHooks mpxDispatchHooks;

#define MPX_REQUEST_TAG ('M' - 'A') // "OxaM"

namespace
{

constexpr uint64_t kNsPerSecond = 1000000000ull;

IO_STACK_LOCATION *Location(MpPirp *request)
{
    return IoGetCurrentIrpStackLocation(request->pirp->irp);
}

// A null result also tells callers that the request is not a SCSI one, and several use it as that
// test. An SRB set in the pirp takes precedence over the one in the stack location.
SCSI_REQUEST_BLOCK *RequestSrb(MpPirp *request)
{
    IO_STACK_LOCATION *location = Location(request);
    if (location->MajorFunction != IRP_MJ_SCSI)
        return nullptr;
    if (request->pirp->srb != nullptr)
        return static_cast<SCSI_REQUEST_BLOCK *>(request->pirp->srb);
    return static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
}

// This decides who finishes a request. A synchronous one is completed by returning to the caller
// of MpxDispatch, any other by DsmPirpIodone.
bool IsSync(const MpPirp *request)
{
    return (request->pirp->flags & DSM_PIRP_SYNC) != 0;
}

// The multipath layer sends the IRP itself (its own commands and the
// requests MPIO left to the DSM); MPIO-balanced requests go down through MPIO.
bool IsOwnIrp(const MpPirp *request)
{
    return (request->pirp->flags & DSM_PIRP_MAY_SEND) != 0;
}

void Lock(MpxVol *volume)
{
    ZarvoPlatformLock(&volume->volLock);
}

void Unlock(MpxVol *volume)
{
    ZarvoPlatformUnlock(&volume->volLock);
}

// Marks a request that must run on each path. everyPath keeps MpxIodone from finishing at the
// first success, deadPathAllowed keeps it out of the no-path hold, and capture saves a successful
// status that is put back at the end.
void QueueMarks(MpPirp *request)
{
    request->everyPath = 1;
    request->deadPathAllowed = 1;
    request->capture = 1;
}

// True for PERSISTENT RESERVE OUT with service action 0 or 6 and a parameter list of 24 bytes
// (cdb[7] 00, cdb[8] 18). The mask drops the top three bits of byte 1. Null is accepted, because
// many requests keep no CDB.
bool IsRegistrationCdb(const uint8_t *cdb)
{
    if (cdb == nullptr || cdb[0] != 0x5F)
        return false;
    uint8_t action = cdb[1] & 0x1F;
    return (action == 0 || action == 6) && cdb[7] == 0 && cdb[8] == 24;
}

// The persistent-reservation parameter list of a request: up to 24 bytes
// into a pool copy. 0, or 1 when the data cannot be reached.
int32_t CopyParameters(MpPirp *request, const void *data, uint32_t length, bool user)
{
    if (request->paramCopy == nullptr)
        request->paramCopy = static_cast<uint8_t *>(ZarvoPlatformMalloc(
            MPX_PARAM_COPY_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, MPX_REQUEST_TAG));
    // Each failure frees the copy and clears the pointer, so later code can take a non-null
    // paramCopy as filled. A successful copy belongs to the request until MpxIodoneUp frees it.
    if (data == nullptr) {
        ZarvoPlatformFree(request->paramCopy);
        request->paramCopy = nullptr;
        return 1;
    }
    // Fresh pool memory is zeroed, so a shorter list is followed by zeros in the copy.
    uint32_t n = length < MPX_PARAM_COPY_BYTES ? length : MPX_PARAM_COPY_BYTES;
    if (user) {
        // A user-mode address may be invalid, so it goes through the copy-in service, which can
        // fail; kernel data is copied directly.
        if (OxsPlatformCopyIn(data, request->paramCopy, (int32_t)n) != 0) {
            ZarvoPlatformFree(request->paramCopy);
            request->paramCopy = nullptr;
            return 1;
        }
    } else {
        memcpy(request->paramCopy, data, n);
    }
    return 0;
}

// The marks a CDB gives. scsi2 says whether the SCSI-2 marks may be set.
int32_t ClassifyCdb(MpPirp *request, uint8_t *cdb, const void *data, uint32_t length, bool scsi2, bool user)
{
    int32_t answer = 0;
    uint8_t opcode = cdb[0];
    switch (opcode) {
    case 0x08:
    case 0x28:
    case 0x88:
    case 0xA8:
        // Reads take this mark and then share the writes' code. A request with rwOpcode but no
        // readMark is later counted as a write when it fails.
        request->readMark = 1;
        [[fallthrough]];
    case 0x0A:
    case 0x2A:
    case 0x7F:
    case 0x8A:
    case 0xAA:
        request->transferLength = length;
        request->rwOpcode = 1;
        break;
    case 0x16:
    case 0x56:
    case 0x17:
    case 0x57:
        // Without scsi2 the CDB is still kept, but the request is not treated as a reserve or
        // release when it completes.
        if (scsi2) {
            request->scsi2Mark = 1;
            request->releaseMark = (opcode == 0x17 || opcode == 0x57) ? 1 : 0;
        }
        request->cdb = cdb;
        break;
    case 0x3B:
    case 0x3C:
        request->cdb = cdb;
        break;
    case 0x5E:
    case 0x5F: {
        request->cdb = cdb;
        uint8_t action = cdb[1] & 0x1F;
        // For 0x5F the list is copied whatever the service action is; for 0x5E only with actions 0
        // and 6.
        if (opcode == 0x5F || action == 0 || action == 6)
            answer = CopyParameters(request, data, length, user);
        break;
    }
    case 0x12:
        // INQUIRY may go to a controller that does not own the volume and also to a dead path; the
        // capacity commands below get only the first permission.
        request->nonOwnerAllowed = 1;
        request->deadPathAllowed = 1;
        break;
    case 0x25:
    case 0x9E:
        request->nonOwnerAllowed = 1;
        break;
    default:
        break;
    }
    // A second switch, because its marks add to those above: 0x5E passes through both.
    switch (opcode) {
    case 0x41:
    case 0x42:
    case 0x5E:
    case 0x89:
    case 0x93:
    case 0xF1:
        request->cdb = cdb;
        request->specialCommand = 1;
        break;
    default:
        break;
    }
    return answer;
}

// Only writes the status into the IRP; completing the request stays with the caller.
void FailIrp(MpPirp *request, NTSTATUS status)
{
    request->pirp->irp->IoStatus.Status = status;
    request->pirp->irp->IoStatus.Information = 0;
}

int32_t ClassifyScsi(MpPirp *request, SCSI_REQUEST_BLOCK *srb)
{
    // Remembered so that WriteBackDataLength can put the full length back before another attempt,
    // in case the last one changed it.
    request->dataLength = srb->DataTransferLength;
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return ClassifyCdb(request, srb->Cdb, srb->DataBuffer, srb->DataTransferLength, true, false);
    case SRB_FUNCTION_IO_CONTROL:
        request->nonOwnerAllowed = 1;
        return 0;
    case SRB_FUNCTION_RECEIVE_EVENT:
        // A control mark without deadPathAllowed makes MpxDispatch finish the request without
        // sending it. Since completeInPlace is not set, it ends as a failure.
        request->controlMark = 1;
        return 0;
    case SRB_FUNCTION_RELEASE_QUEUE:
    case SRB_FUNCTION_FLUSH_QUEUE:
        // Also finished without being sent, but completeInPlace makes MpxIodoneUp report success.
        request->controlMark = 1;
        request->completeInPlace = 1;
        return 0;
    case SRB_FUNCTION_WMI:
        request->controlMark = 1;
        OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr,
                     "What the heck is SRB_FUNCTION_WMI function\n");
        [[fallthrough]];
    case SRB_FUNCTION_RESET_BUS:
        request->resetMark = 1;
        // WMI requests fall in here too, so the function is compared again to keep the bus mark
        // for real bus resets.
        request->busReset = srb->Function == SRB_FUNCTION_RESET_BUS;
        // QueueMarks also sets deadPathAllowed, which takes the request past the check for control
        // requests in MpxDispatch.
        if (mpxDispatchOptions.resetOnAllPaths) {
            request->nonOwnerAllowed = 1;
            QueueMarks(request);
        }
        return 0;
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_ABORT_COMMAND:
    case SRB_FUNCTION_RELEASE_RECOVERY:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_TERMINATE_IO:
    case SRB_FUNCTION_LOCK_QUEUE:
    case SRB_FUNCTION_UNLOCK_QUEUE:
        QueueMarks(request);
        return 0;
    default:
        return 0;
    }
}

int32_t ClassifyPassThrough(MpPirp *request, IRP *irp, ULONG code, ULONG inLength)
{
    bool narrow = IoIs32bitProcess(irp) != FALSE;
    // The header's size in the caller's form: 44 bytes for a 32-bit process and 56 for a 64-bit
    // one. The test below makes sure the header fields read later lie inside the input.
    ULONG header = narrow ? 44u : 56u;
    auto *block = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    if (block == nullptr) {
        FailIrp(request, STATUS_INVALID_PARAMETER);
        return 1;
    }
    if (inLength < header) {
        FailIrp(request, STATUS_BUFFER_TOO_SMALL);
        return 1;
    }
    // The header's fields where the caller's form of it keeps them.
    uint32_t length;
    // This field comes before the members that depend on pointer size, so its offset is the same
    // in both forms. The CDB comes after them and needs a choice.
    memcpy(&length, block + offsetof(SCSI_PASS_THROUGH, DataTransferLength), sizeof length);
    request->dataLength = length;
    uint8_t *cdb = block + (narrow ? offsetof(SCSI_PASS_THROUGH32, Cdb) : offsetof(SCSI_PASS_THROUGH, Cdb));
    bool direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    const void *data = nullptr;
    bool user = false;
    if (direct) {
        if (narrow) {
            uint32_t address;
            memcpy(&address, block + offsetof(SCSI_PASS_THROUGH_DIRECT32, DataBuffer), sizeof address);
            // A 32-bit caller's address is widened with zeros.
            data = reinterpret_cast<const void *>((uintptr_t)address);
        } else {
            memcpy(&data, block + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), sizeof data);
        }
        // In the direct form the data stay at the caller's own address, so the requestor mode
        // decides how CopyParameters has to read them.
        user = irp->RequestorMode == UserMode;
    } else {
        uint64_t offset = 0;
        if (narrow) {
            uint32_t o;
            memcpy(&o, block + offsetof(SCSI_PASS_THROUGH32, DataBufferOffset), sizeof o);
            offset = o;
        } else {
            memcpy(&offset, block + offsetof(SCSI_PASS_THROUGH, DataBufferOffset), sizeof offset);
        }
        if (offset != 0 && offset + length <= inLength)
            data = block + offset;
    }
    // Reservation commands need their data, so one without any is refused here, before a copy is
    // allocated.
    if ((cdb[0] == 0x5E || cdb[0] == 0x5F) && data == nullptr) {
        FailIrp(request, STATUS_INVALID_PARAMETER);
        return 1;
    }
    // For a pass-through the SCSI-2 reserve and release marks depend on an option, while an SRB
    // gets them in any case.
    return ClassifyCdb(request, cdb, data, length, mpxDispatchOptions.supportSpt2Reserve != 0, user);
}

int32_t ClassifyControl(MpPirp *request, IRP *irp, IO_STACK_LOCATION *location)
{
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLength = location->Parameters.DeviceIoControl.InputBufferLength;
    switch (code) {
    case 0x4100C:  // IOCTL_SCSI_GET_INQUIRY_DATA
    case 0x41010:  // IOCTL_SCSI_GET_CAPABILITIES
    case 0x41018:  // IOCTL_SCSI_GET_ADDRESS
    case 0x2D1400: // IOCTL_STORAGE_QUERY_PROPERTY
        // These queries ask about the device or adapter, so neither the owning controller nor a
        // live path is needed.
        request->nonOwnerAllowed = 1;
        request->deadPathAllowed = 1;
        return 0;
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        return ClassifyPassThrough(request, irp, code, inLength);
    case 0x2D5000: // IOCTL_STORAGE_RESET_BUS
        // A nonzero answer makes MpxDispatch finish the request without sending it.
        if (inLength == 0 || irp->AssociatedIrp.SystemBuffer == nullptr)
            return 1;
        request->resetMark = 1;
        request->busReset = 1;
        if (mpxDispatchOptions.resetOnAllPaths) {
            request->nonOwnerAllowed = 1;
            QueueMarks(request);
        }
        return 0;
    case 0x4101C: // IOCTL_SCSI_RESCAN_BUS
    case 0x2DD000:
        QueueMarks(request);
        return 0;
    case 0x2D5014: // IOCTL_STORAGE_BREAK_RESERVATION
        if (inLength < 8)
            return 1;
        // Only resetMark is set, so success here marks just the path used as done, not the other
        // paths on its bus. MpxIodoneUp clears the held reservation for it as for any reset.
        request->resetMark = 1;
        return 0;
    // Other codes get no marks and are sent as ordinary requests.
    default:
        return 0;
    }
}

} // namespace

// ---- request records --------------------------------------------------------------------------

MpPirp *MpxRequestOf(DsmPirp *pirp)
{
    return static_cast<MpPirp *>(DsmPirpPrivate(pirp));
}

void MpxInitRequest(MpPirp *request, DsmPirp *pirp, MpxVol *volume, MpxDevice *device)
{
    // Clears everything, including the paramCopy pointer, so this must run before classification
    // and not on a request that still owns a copy.
    memset(request, 0, sizeof *request);
    request->pirp = pirp;
    request->volume = volume;
    request->dispatchPath = device;
    request->currentPath = device;
    request->ioClass = MPX_IO_CLASS_UNSET;
    request->maxAttempts = MPX_MAX_ATTEMPTS;
    // Timing for performance monitoring and the array's statistics.
    if (volume != nullptr)
        MpxPmiTimeRequest(request, volume);
}

MpxVolControl *MpxVolControlOpen(MpxVol *volume)
{
    // Opening twice returns the same record. No lock is taken here, so callers must keep two first
    // openings from running at once.
    if (volume->control != nullptr)
        return volume->control;
    auto *control = static_cast<MpxVolControl *>(
        ZarvoPlatformMalloc(sizeof(MpxVolControl), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, MPX_REQUEST_TAG));
    ZarvoRWSemaInit(&control->platformSema, "Platform RWSema");
    ZarvoInitializeCondVar(&control->condition);
    control->followedOwner = -1;
    // Stored last, so whoever finds the pointer set also finds the lock and the condition ready.
    volume->control = control;
    return control;
}

void MpxVolControlClose(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    if (control == nullptr)
        return;
    // The pointer goes first, so code that tests it stops using the record before its parts are
    // freed. Nobody may still be sleeping on the condition at this point.
    volume->control = nullptr;
    ZarvoFreeCondVar(&control->condition);
    ZarvoFreeRWSema(&control->platformSema);
    ZarvoPlatformFree(control);
}

// ---- classification ---------------------------------------------------------------------------

int32_t MpxClassifyRequest(MpPirp *request)
{
    IRP *irp = request->pirp->irp;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    int32_t answer = 0;
    if (location->MajorFunction == IRP_MJ_SCSI) {
        // A request without an SRB gets no marks and is accepted.
        if (SCSI_REQUEST_BLOCK *srb = RequestSrb(request))
            answer = ClassifyScsi(request, srb);
    } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        answer = ClassifyControl(request, irp, location);
    }
    request->maxAttempts = MPX_MAX_ATTEMPTS;
    return answer;
}

// Nonzero means that the request must not be sent; MpxDispatch then ends it through MpxIodoneUp.
int32_t MpxPrepareRequest(MpPirp *request)
{
    if (MpxClassifyRequest(request) != 0)
        return 1;
    request->rwMark = DsmPirpIsRw(request->pirp) ? 1 : 0;
    LamDescriptor *lam = request->volume->lam;
    if (lam != nullptr && lam->preDispatch != nullptr) {
        // This is null for commands whose CDB the classification did not keep, such as plain reads
        // and writes.
        request->lamRequest.cdb = request->cdb;
        return lam->preDispatch(&request->lamRequest, request->volume);
    }
    return 0;
}

// ---- dispatch ---------------------------------------------------------------------------------

void MpxDispatch(MpxDevice *device, DsmPirp *pirp)
{
    MpxVol *volume = device->vol;
    MpPirp *request = MpxRequestOf(pirp);
    MpxInitRequest(request, pirp, volume, device);
    // 2: device controls the layer answers itself.
    if (mpxPlatformHooks.requestHook != nullptr && mpxPlatformHooks.requestHook(device, pirp)) {
        // Nothing has been queued or counted yet, so a request answered by the hook needs no
        // MpxIodoneUp.
        if (!IsSync(request))
            DsmPirpIodone(pirp);
        return;
    }
    // 3: the Mpx level's completion of an asynchronous request.
    if (!IsSync(request))
        DsmPirpSetCompletion(pirp, MpxDsmIodoneCallback, request);
    // 4: the volume's in-flight list.
    Lock(volume);
    // Counted on the path the request arrived on, not on the one chosen later. MpxIodoneUp undoes
    // both steps, and onInFlight tells it to.
    device->inFlight++;
    ZarvoEnqueue(&volume->inFlight, &request->inFlightLink);
    request->onInFlight = 1;
    Unlock(volume);
    // 5: requests that are not sent.
    if (MpxPrepareRequest(request) != 0 || (request->controlMark && !request->deadPathAllowed)) {
        // MpxIodoneUp releases the lock, which is why no unlock follows. It has to run here,
        // because the request is already on the in-flight list.
        Lock(volume);
        MpxIodoneUp(request);
        if (!IsSync(request))
            DsmPirpIodone(pirp);
        return;
    }
    // 6-10: reservations.
    if (mpxDispatchHooks.reservationDispatch != nullptr && mpxDispatchHooks.reservationDispatch(request)) {
        if (!IsSync(request))
            DsmPirpIodone(pirp);
        return;
    }
    // 11-12.
    Lock(volume);
    // Choosing the path and starting the I/O on it must happen under one hold of the lock;
    // MpxDispatchToPath releases it.
    MpxSelectPath(request);
    MpxDispatchToPath(request);
    if (!IsSync(request))
        return;
    // A synchronous request has ended its attempt when control gets here. MpxIodone returns 0 with
    // the lock released, so each further attempt takes it again.
    while (MpxIodone(pirp) == 0) {
        Lock(volume);
        MpxSelectPath(request);
        MpxDispatchToPath(request);
    }
}

// Ends an attempt that was not sent as a failure of the path.
static void FailUnsent(MpPirp *request)
{
    // The IRP and the SRB get the look of a device that did not answer, so MpxIodone judges this
    // attempt like one that was sent and failed.
    IRP *irp = request->pirp->irp;
    irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    irp->IoStatus.Information = 0;
    if (SCSI_REQUEST_BLOCK *srb = RequestSrb(request)) {
        srb->SrbStatus = SRB_STATUS_SELECTION_TIMEOUT;
        srb->ScsiStatus = 0;
    }
}

// Does for an attempt that never reached a driver what MpxDsmIodoneCallback does for one that did,
// and finishes the request itself, since no lower completion will come.
static void CompleteAsyncAttempt(MpPirp *request)
{
    DsmPirp *pirp = request->pirp;
    if (MpxIodone(pirp) == 0) {
        MpxVol *volume = request->volume;
        Lock(volume);
        MpxSelectPath(request);
        MpxDispatchToPath(request);
        return;
    }
    DsmPirpIodone(pirp);
}

// Must be entered with the volume's lock held and releases it on each way out. For a synchronous
// request it simply returns when nothing was sent, and MpxDispatch's loop makes the decision.
void MpxDispatchToPath(MpPirp *request)
{
    MpxVol *volume = request->volume;
    MpxDevice *path = request->selectedPath;
    // 1: no path.
    if (path == nullptr) {
        // No attempt is counted and no path accounting is started; MpxIodone sees the null path
        // and takes it as a failure.
        Unlock(volume);
        if (!IsSync(request))
            CompleteAsyncAttempt(request);
        return;
    }
    // 2: the path's accounting.
    MpxIoStart(request, path, volume);
    // Read before the counter goes up, so it is false for the first attempt.
    bool resend = request->attempts > 0;
    request->attempts++;
    request->currentPath = path;
    // Taken while the lock is still held, because the path's state may change once it is released.
    bool deadRegistration = path->dead && IsRegistrationCdb(request->cdb);
    Unlock(volume);

    DsmPirp *pirp = request->pirp;
    if (resend && IsOwnIrp(request))
        DsmReusePirp(pirp);
    // 5: a registration never goes to a dead path: the attempt fails as the
    // path's, and the decision tries another one.
    if (deadRegistration) {
        // The attempt has been counted already, so registrations turned away from dead paths also
        // use up the attempt limit.
        FailUnsent(request);
        if (!IsSync(request))
            CompleteAsyncAttempt(request);
        return;
    }
    // 4: reservations a module carries out itself.
    if (mpxDispatchHooks.moduleReservation != nullptr && mpxDispatchHooks.moduleReservation(request)) {
        if (!IsSync(request))
            CompleteAsyncAttempt(request);
        return;
    }
    // 3: down the path's device.
    pirp->flags |= DSM_PIRP_MAY_SEND;
    // This comes last because an asynchronous request may have completed, on another processor,
    // before the call returns.
    DsmZarvoDevDispatch(path->lower, pirp);
}

// MpxDispatch registers this for asynchronous requests. A return of 1 means the request is
// finished; 0 means it has been sent down again and must not be completed yet.
int32_t MpxDsmIodoneCallback(void *, DsmPirp *pirp, void *)
{
    MpPirp *request = MpxRequestOf(pirp);
    if (MpxIodone(pirp) != 0)
        return 1;
    MpxVol *volume = request->volume;
    Lock(volume);
    MpxSelectPath(request);
    MpxDispatchToPath(request);
    return 0;
}

// ---- completion decision ----------------------------------------------------------------------

namespace
{

void StoreErrorWord(MpPirp *request, MpxDevice *path)
{
    IRP *irp = request->pirp->irp;
    uint32_t status = (uint32_t)irp->IoStatus.Status;
    // Packs the IRP status and the SRB status into one word. Status 0xC000009D shifted by 8 leaves
    // 0x00009D00, the top byte puts 0xC0000000 back, and SRB status 0x0A gives 0xC0009D0A.
    uint32_t word = (status << 8) | (status & 0xFF000000u);
    if (SCSI_REQUEST_BLOCK *srb = RequestSrb(request)) {
        word |= srb->SrbStatus;
        uint8_t key = 0, asc = 0, ascq = 0;
        // Sense data count only when the SRB says they are valid; otherwise ASC and ASCQ are
        // stored as 0. The caller has already checked that the slot is a valid index.
        if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer != nullptr)
            OxavGetSenseKeyAscAscq(static_cast<const uint8_t *>(srb->SenseInfoBuffer), &key, &asc, &ascq,
                                   srb->SenseInfoBufferLength);
        request->errorAsc[path->slot] = asc;
        request->errorAscq[path->slot] = ascq;
    }
    request->errorWord[path->slot] = word;
}

// Null and dead paths are ignored, so callers may pass the selected path without testing it.
void DeferPath(MpxDevice *path)
{
    if (path != nullptr && !path->dead)
        MpxSetPathDeferred(path, 1);
}

// Whether the failure is NOT READY 04/03 or ILLEGAL REQUEST 25 (no such
// LUN): a volume that fails so on every path is not held for it.
bool IsTerminalFailure(const MpxStatusRecord *status)
{
    if (status->scsiStatus != SCSISTAT_CHECK_CONDITION)
        return false;
    uint8_t key = 0, asc = 0, ascq = 0;
    const uint8_t *sense = status->sense;
    uint32_t length = status->senseLength;
    // The mask removes the top bit, leaving the format. Codes 70 and 71 keep the key in byte 2 and
    // ASC and ASCQ in bytes 12 and 13; 72 and 73 keep them in bytes 1 to 3. So 72 05 25 00 is a
    // terminal failure. Fields beyond a short sense stay 0 and match neither case.
    uint8_t code = length > 0 ? (sense[0] & 0x7F) : 0;
    if (code == 0x70 || code == 0x71) {
        key = length >= 3 ? sense[2] & 0x0F : 0;
        asc = length >= 13 ? sense[12] : 0;
        ascq = length >= 14 ? sense[13] : 0;
    } else if ((code == 0x72 || code == 0x73) && length >= 4) {
        key = sense[1] & 0x0F;
        asc = sense[2];
        ascq = sense[3];
    }
    return (key == 2 && asc == 0x04 && ascq == 0x03) || (key == 5 && asc == 0x25);
}

void RaiseTrespassNeeded(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    // A trespass already on its way is enough, so no second one is asked for. The caller must have
    // checked that the volume has a control record.
    if (control->trespassScheduled)
        return;
    control->trespassNeeded = 1;
    if (volume->failoverMode == MPX_FAILOVER_ALUA)
        control->aluaTrespass = 1;
    // Runs the periodic pass at once instead of leaving the mark for the next regular one. The
    // hook is called with the volume's lock held.
    if (mpxDispatchOptions.immediateCallout && mpxDispatchHooks.extraPeriodicPass != nullptr)
        mpxDispatchHooks.extraPeriodicPass();
}

// A request whose volume has no live path (volLock held): 1 complete, 0
// send again. The decision is the no-path owner's; while it holds, a
// synchronous request waits here for a path or the verdict to fail, and an
// MPIO request is sent again, which meets the hold at path selection.
int32_t NoPathDecision(MpPirp *request)
{
    MpxVol *volume = request->volume;
    for (;;) {
        if (MpxNoPathVerdict(volume) == MPX_NOPATH_FAIL)
            return 1;
        if (!IsSync(request))
            return IsOwnIrp(request) ? 1 : 0;
        // Sleeping is allowed only at passive level, so at a higher level the request completes
        // with its failure.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            return 1;
        // The condition is also signalled for other reasons, such as a path becoming idle, so the
        // state is looked at again after each wake-up.
        ZarvoSleep(&volume->control->condition, &volume->volLock);
        if (volume->dead)
            return 1;
        if (!MpxNoPathAllDead(volume)) {
            // Forgets the paths that were tried without being done, so that a path that came back
            // can be chosen. With tried 0111 and done 0001 the result is 0001, and slots 1 and 2
            // are open again.
            request->triedPaths &= request->donePaths;
            return 0;
        }
    }
}

// The retry decision (volLock held): 1 complete, 0 send again.
int32_t RetryDecision(MpPirp *request, MpxDevice *path)
{
    MpxVol *volume = request->volume;
    // 1.
    if (volume->dead || request->attempts >= request->maxAttempts)
        return 1;
    // Requests allowed on dead paths are not held here, since they can still be sent without a
    // live path.
    if (!request->deadPathAllowed && MpxNoPathAllDead(volume))
        return NoPathDecision(request);
    // 2: a retry after the delay keeps the path.
    if (request->actionFlags & MPX_ACTION_RETRY) {
        // Only whole seconds are waited for: a delay of 2500000 becomes 2, and the wait -20000000
        // in units of 100 ns, where negative means from now. Shorter delays, asynchronous requests
        // and higher interrupt levels go on without a wait. The lock is released for the sleep.
        if (IsSync(request) && KeGetCurrentIrql() == PASSIVE_LEVEL && request->retryDelay >= 1000000) {
            Unlock(volume);
            LARGE_INTEGER wait;
            wait.QuadPart = -(LONGLONG)(request->retryDelay / 1000000) * 10000000;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            Lock(volume);
        }
        return 0;
    }
    // 3: a request already held is not completed for it: sent again after
    // its hold, it goes on to the new owner's other paths (5) and, with none
    // left, is held again (8), within the attempts each hold allows. Only
    // the end of its attempts (1) or a verdict below completes it.
    // 4: the first failure of a volume that is ready and in AA or ALUA mode.
    if (!request->lastFailureTaken) {
        if (volume->ready == 0 &&
            (volume->failoverMode == MPX_FAILOVER_AA || volume->failoverMode == MPX_FAILOVER_ALUA)) {
            MpxCaptureStatus(request, &request->lastFailure);
            request->lastFailureTaken = 1;
            request->sameError = 1;
        }
    } else if (request->sameError) {
        // Stays set only while each failure equals the one before. Once it is 0 it is not compared
        // again, so step 7 applies only to a request that kept failing in the same way.
        request->sameError = (uint32_t)MpxCaptureStatus(request, &request->lastFailure);
    }
    // 5: another path?
    MpxDevice *selected = request->selectedPath;
    // Used only to ask whether a path is left. The call may replace selectedPath, so the old value
    // is put back; the real choice is made when the request is sent again.
    MpxDevice *other = MpxSelectPath(request);
    request->selectedPath = selected;
    if (other != nullptr)
        return 0;
    // 6: a volume not ready only since a moment completes.
    uint64_t now = OxsPlatformGetTime();
    // The option is in seconds and the clock in nanoseconds, so a setting of 5 becomes 5000000000.
    uint64_t recovery = (uint64_t)mpxDispatchOptions.volPeriodicRecoveryTime * kNsPerSecond;
    MpxVolControl *control = volume->control;
    if (volume->ready == 1 && now - volume->readyTime < recovery)
        return 1;
    // A time of 0 means that none has been recorded, and then this rule does not apply.
    if (control != nullptr && control->ownerUndefinedTime != 0 &&
        now - control->ownerUndefinedTime < recovery)
        return 1;
    // 7.
    if (request->sameError && IsTerminalFailure(&request->lastFailure))
        return 1;
    // 8: hold the volume's I/O, when someone will end the hold.
    if (control == nullptr || mpxDispatchHooks.extraPeriodicPass == nullptr)
        return 1;
    if (IsSync(request)) {
        // The waiter is counted before the trespass is asked for and until it has woken. The loop
        // guards against wake-ups meant for others: only a cleared trespassNeeded ends the wait.
        control->waiters++;
        RaiseTrespassNeeded(volume);
        while (control->trespassNeeded)
            ZarvoSleep(&control->condition, &volume->volLock);
        control->waiters--;
        request->held = 1;
    } else if (control->holdState == MPX_HOLD_NONE) {
        // The first asynchronous request to get here starts the hold. The path comes back with a
        // remove lock and a busy count, which have to be given back when the hold ends.
        MpxDevice *holder = MpxHoldPath(volume);
        if (holder == nullptr)
            return 1;
        // Set before the lock is dropped for the throttle call. A request arriving meanwhile finds
        // neither NONE nor HELD, so it starts no second hold and is simply sent again.
        control->holdState = MPX_HOLD_CHANGING;
        control->holdPath = holder;
        Unlock(volume);
        if (mpxDispatchHooks.throttleIo != nullptr)
            mpxDispatchHooks.throttleIo(holder, 1);
        Lock(volume);
        control->holdState = MPX_HOLD_HELD;
        request->held = 1;
        // The limit is moved on from the attempts already made, so the request that started the
        // hold has tries left after it.
        request->maxAttempts = request->attempts + MPX_HOLD_EXTRA_ATTEMPTS;
        RaiseTrespassNeeded(volume);
    } else if (control->holdState == MPX_HOLD_HELD) {
        // A later request joins the hold already in place and keeps its own attempt limit. The
        // held mark stops MpxIodone from deferring paths for its further failures.
        request->held = 1;
    }
    request->triedPaths &= request->donePaths;
    (void)path;
    return 0;
}

// Needed before another attempt, because the field may hold what the last attempt transferred. A
// request without an SRB is left alone.
void WriteBackDataLength(MpPirp *request)
{
    if (SCSI_REQUEST_BLOCK *srb = RequestSrb(request))
        srb->DataTransferLength = request->dataLength;
}

// Step 10: the end of the decision; a completing own request goes up.
int32_t EndDecision(MpPirp *request, MpxDevice *path, int32_t complete)
{
    MpxVol *volume = request->volume;
    // Gives back the busy count MpxIodone took for the decision, and wakes sleepers when the path
    // has become idle.
    if (path != nullptr && --path->busyCount == 0 && volume->control != nullptr)
        ZarvoWakeup(&volume->control->condition);
    if (complete && IsOwnIrp(request)) {
        // MpxIodoneUp releases the lock, so this way out must not reach the unlock below.
        MpxIodoneUp(request);
        return 1;
    }
    Unlock(volume);
    return complete;
}

} // namespace

// Returns the first usable path with its remove lock held and its busy count raised, or null. A
// path whose device is already being removed refuses the remove lock and is passed over. The
// volume's lock must be held.
MpxDevice *MpxHoldPath(MpxVol *volume)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        if (p->lower == nullptr || p->gone)
            continue;
        if (!NT_SUCCESS(IoAcquireRemoveLock(&p->lower->removeLock, nullptr)))
            continue;
        p->busyCount++;
        return p;
    }
    return nullptr;
}

// Takes the volume's lock and has released it on each return. A result of 1 means the request is
// finished, 0 that the caller must choose a path and send it again.
int32_t MpxIodone(DsmPirp *pirp)
{
    MpPirp *request = MpxRequestOf(pirp);
    MpxVol *volume = request->volume;
    Lock(volume);
    if (mpxDispatchOptions.requestTrace)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "MpxIodone pPirp %x pMpPirp %x.",
                     (unsigned)(uintptr_t)pirp, (unsigned)(uintptr_t)request);
    // 2.
    MpxDevice *path = request->selectedPath;
    // An attempt that found no path counts as a failure, whatever status the IRP carries.
    int32_t success = path != nullptr && DsmPirpSucceeded(pirp);
    if (path != nullptr) {
        if (success && IsRegistrationCdb(request->cdb)) {
            // The key being set sits at byte 8 of the parameter list. Zero removes the
            // registration, and a missing copy reads as zero. The path's own mark is updated at
            // each success; the volume's is set in MpxIodoneUp, when the whole request succeeded.
            uint64_t key = 0;
            if (request->paramCopy != nullptr)
                memcpy(&key, request->paramCopy + 8, sizeof key);
            auto *probe = static_cast<MpxProbeRecord *>(path->probeRecord);
            if (key != 0) {
                if (probe != nullptr)
                    probe->registered = 1;
            } else {
                volume->registered = 0;
                memset(volume->savedProParams, 0, sizeof volume->savedProParams);
                if (probe != nullptr)
                    probe->registered = 0;
            }
        }
        if (IsOwnIrp(request))
            MpxIoDone(request, path, volume, success);
        // The usual way out: a success that needs no other path skips the whole decision.
        if (success && !request->everyPath) {
            if (IsOwnIrp(request)) {
                MpxIodoneUp(request);
                return 1;
            }
            Unlock(volume);
            return 1;
        }
        // Keeps the path in use during the decision, which may drop the lock. EndDecision takes
        // the count back.
        path->busyCount++;
    }
    // 3.
    if (request->firstFailureTime == 0)
        request->firstFailureTime = OxsPlatformGetTime();
    if (path != nullptr)
        request->failedPath = path;
    // 4.
    request->notPathError = 0;
    // Cleared before interpretError fills them in; otherwise the marks of an earlier attempt would
    // steer this one.
    request->actionFlags = 0;
    request->retryDelay = 0;
    if (!success && path != nullptr && mpxPlatformHooks.interpretError != nullptr)
        mpxPlatformHooks.interpretError(request);
    uint32_t actions = request->actionFlags;
    // 5-7.
    if (path != nullptr && path->slot >= 0 && path->slot < MPX_MAX_PATHS_PER_VOL) {
        // The slot serves as a shift count and an array index, hence the range test above. Slot 3
        // gives the bit 0x8 in the path sets.
        uint64_t bit = 1ull << path->slot;
        // A path that is to be used again must not count as tried, or the selection could pass
        // over it.
        if (actions & (MPX_ACTION_RETRY | MPX_ACTION_RESET_COUNT))
            request->triedPaths &= ~bit;
        else
            request->triedPaths |= bit;
        request->sameRetry = (actions & MPX_ACTION_RESET_COUNT) != 0;
        if (actions & MPX_ACTION_RESET_COUNT) {
            request->specialCommand = 0;
            if (request->attempts == 1)
                request->attempts = 0;
        }
        if (actions & MPX_ACTION_RECORD) {
            request->errorSet |= bit;
            request->lastErrorTime = OxsPlatformGetTime();
            // The array is cleared first, so it marks just the path of the latest recorded error,
            // while errorSet gathers all of them.
            memset(request->lastRecorded, 0, sizeof request->lastRecorded);
            request->lastRecorded[path->slot] = 1;
            StoreErrorWord(request, path);
        }
        if (success || request->notPathError) {
            // One bus reset reaches everything on that bus, so each of the volume's paths there
            // counts as done and is not sent another. With slots 0 and 2 on the bus, donePaths
            // gains 0101.
            if (request->resetMark && request->busReset && path->bus != nullptr) {
                for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
                    if (p->bus == path->bus && p->slot >= 0 && p->slot < MPX_MAX_PATHS_PER_VOL)
                        request->donePaths |= 1ull << p->slot;
                path->bus->lastResetTime = OxsPlatformGetTime();
            } else {
                request->donePaths |= bit;
            }
        }
        if (actions & MPX_ACTION_DEFER)
            DeferPath(path);
    }
    // 8.
    if (success && request->capture)
        MpxSaveRequestStatus(request, 0);
    // 9.
    int32_t complete = 0;
    if (!success || !request->everyPath) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MpxIodone error path instance %x.",
                     path != nullptr ? (unsigned)path->slot : 0xFFFFFFFFu);
        // The error is not the path's doing, so no other path is tried for it.
        if (request->notPathError) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "bNotPathError, ZarvoPirpSucceeded(pPirp)==FALSE");
            complete = 1;
        } else {
            if (!request->held && path != nullptr) {
                if (!(actions & MPX_ACTION_RETRY))
                    DeferPath(path);
                // Only a failure on the owning controller gets here, and it defers one live path
                // of another controller, the first in the list.
                if ((actions & MPX_ACTION_PROBE_OTHER) && volume->ownerKnown &&
                    path->controller == volume->owner) {
                    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
                        if (p->controller != path->controller && !p->dead) {
                            DeferPath(p);
                            break;
                        }
                }
            }
            complete = RetryDecision(request, path);
        }
    } else {
        // 10: every-path requests go on while a path is left for them.
        MpxDevice *selected = request->selectedPath;
        // The selection is asked whether a path is left, and the null answer ends the request.
        // selectedPath is put back because the completion still refers to the path just used.
        complete = MpxSelectPath(request) == nullptr;
        request->selectedPath = selected;
    }
    if (!complete)
        WriteBackDataLength(request);
    return EndDecision(request, path, complete);
}

// ---- upward completion ------------------------------------------------------------------------

void MpxSaveRequestStatus(MpPirp *request, int32_t noRestore)
{
    // With noRestore set the status is only recorded; otherwise MpxIodoneUp writes it back into
    // the request at the end.
    MpxCaptureStatus(request, &request->savedStatus);
    if (!noRestore)
        request->restoreMark = 1;
}

void MpxRestoreRequestStatus(MpPirp *request)
{
    IRP *irp = request->pirp->irp;
    const MpxStatusRecord *saved = &request->savedStatus;
    if (SCSI_REQUEST_BLOCK *srb = RequestSrb(request)) {
        srb->SrbStatus = saved->srbStatus;
        srb->ScsiStatus = saved->scsiStatus;
        // SRB_STATUS strips the flag bits before the comparison. InternalStatus shares its place
        // with other fields of the SRB, so it is written only when the status gives it a meaning.
        if (SRB_STATUS(saved->srbStatus) == SRB_STATUS_INTERNAL_ERROR)
            srb->InternalStatus = saved->internalStatus;
        if (srb->SenseInfoBuffer != nullptr) {
            // The smaller of the two lengths is copied, and the SRB then states how much is valid:
            // 18 saved bytes in a 32-byte buffer leave a length of 18.
            uint32_t n = saved->senseLength < srb->SenseInfoBufferLength ? saved->senseLength
                                                                         : srb->SenseInfoBufferLength;
            memcpy(srb->SenseInfoBuffer, saved->sense, n);
            srb->SenseInfoBufferLength = (UCHAR)n;
        }
    } else if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        auto *block = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        if (block != nullptr && (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT)) {
            bool narrow = IoIs32bitProcess(irp) != FALSE;
            // Byte 2 is the SCSI status and byte 7 the sense length in both forms of the header.
            // The sense offset lies at 24 in the 32-bit form and at 32 in the 64-bit one.
            block[2] = saved->scsiStatus;
            uint32_t offset;
            memcpy(&offset, block + (narrow ? 24 : 32), sizeof offset);
            ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
            uint32_t n = saved->senseLength < block[7] ? saved->senseLength : block[7];
            // The offset is tested first so that the subtraction cannot wrap. With 64 output
            // bytes, offset 56 and 18 bytes of sense, 8 are copied and byte 7 becomes 8.
            if (offset != 0 && offset < length) {
                if (n > length - offset)
                    n = length - offset;
                memcpy(block + offset, saved->sense, n);
                block[7] = (uint8_t)n;
            }
        }
    }
    irp->IoStatus = saved->ioStatus;
}

// The volume's registration after a PERSISTENT RESERVE OUT completed.
static void RegistrationDone(MpPirp *request, int32_t success)
{
    MpxVol *volume = request->volume;
    uint8_t *cdb = request->cdb;
    if (cdb[0] != 0x5F)
        return;
    // Puts back the CDB as it was saved, if it was, so the requester does not get its command
    // returned altered.
    auto restoreCdb = [request, cdb] {
        if (request->savedCdbValid)
            memcpy(cdb, request->savedCdb, sizeof request->savedCdb);
    };
    if (!IsRegistrationCdb(cdb)) {
        // Service action 3 is CLEAR, which removes all registrations, so the saved one must not be
        // used again.
        if (success && (cdb[1] & 0x1F) == 3) {
            volume->registered = 0;
            memset(volume->savedProParams, 0, sizeof volume->savedProParams);
        }
        return;
    }
    if (!success) {
        restoreCdb();
        return;
    }
    const uint8_t *p = request->paramCopy;
    // Zeros stand in for a missing parameter list, which makes it read as key 0 and take the
    // unregister branch.
    uint8_t none[MPX_PARAM_COPY_BYTES] = {};
    const uint8_t *k = p != nullptr ? p : none;
    uint64_t key = 0;
    memcpy(&key, k + 8, sizeof key);
    if (key == 0) {
        volume->registered = 0;
        memset(volume->savedProParams, 0, sizeof volume->savedProParams);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxIodoneUp: PRO unregister resvkey:0x%02x%02x%02x%02x%02x%02x%02x%02x, "
                     "sarkey:0x%02x%02x%02x%02x%02x%02x%02x%02x from Vol:%s.\n",
                     k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11], k[12], k[13],
                     k[14], k[15], volume->idName);
        restoreCdb();
        return;
    }
    // The command and its parameters are kept together, and registered is set only after both are
    // in place. The module adjusts the saved copy, not the request's own CDB.
    memcpy(volume->savedProCdb, cdb, sizeof volume->savedProCdb);
    LamDescriptor *lam = volume->lam;
    if (lam != nullptr && lam->adjustProCdb != nullptr)
        lam->adjustProCdb(2, volume->savedProCdb, sizeof volume->savedProCdb);
    memcpy(volume->savedProParams, k, sizeof volume->savedProParams);
    volume->registered = 1;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                 "MpxIodoneUp: PRO register resvkey:0x%02x%02x%02x%02x%02x%02x%02x%02x, "
                 "sarkey:0x%02x%02x%02x%02x%02x%02x%02x%02x on Vol:%s\n",
                 k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7], k[8], k[9], k[10], k[11], k[12], k[13],
                 k[14], k[15], volume->idName);
}

// Entered with the volume's lock held and returns without it. Restoring the status comes first,
// since success is judged from it and the counters, the reservation state and the registration all
// follow from that.
void MpxIodoneUp(MpPirp *request)
{
    MpxVol *volume = request->volume;
    DsmPirp *pirp = request->pirp;
    // 1-2.
    if (request->restoreMark)
        MpxRestoreRequestStatus(request);
    int32_t success;
    if (request->restoreMark || request->attempts > 0) {
        // A pass-through whose command did not end GOOD failed, whatever its
        // IRP says: it must neither count as a reservation held nor be saved
        // as the host's registration.
        success = MpxPirpSucceeded(pirp);
    } else if (request->completeInPlace) {
        // Reached only by requests that were never sent and are answered here as done.
        DsmSucceedPirp(pirp);
        success = 1;
    } else {
        DsmFailIrpNotReady(pirp->irp); // this build's failure of a request with a driver status
        success = 0;
    }
    // 3.
    if (mpxDispatchOptions.requestTrace)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MpxIodoneUp pPirp %x pMpPirp %x bSuccess %d.",
                     (unsigned)(uintptr_t)pirp, (unsigned)(uintptr_t)request, success);
    // 4: adapter limits.
    if (request->adapterLimits && success && volume->control != nullptr) {
        auto *answer = static_cast<uint8_t *>(pirp->irp->AssociatedIrp.SystemBuffer);
        MpxVolControl *control = volume->control;
        if (answer != nullptr && pirp->irp->IoStatus.Information >= 32) {
            uint32_t maxTransfer, maxPages, alignment;
            memcpy(&maxTransfer, answer + 8, 4);
            memcpy(&maxPages, answer + 12, 4);
            memcpy(&alignment, answer + 16, 4);
            // The three limits are replaced together, and only when the answer is no stricter than
            // the volume's in any of them. If one value is already stricter, the answer is left as
            // it came.
            if (maxTransfer >= control->maxTransfer && maxPages >= control->maxPages &&
                alignment <= control->alignmentMask) {
                memcpy(answer + 8, &control->maxTransfer, 4);
                memcpy(answer + 12, &control->maxPages, 4);
                memcpy(answer + 16, &control->alignmentMask, 4);
            }
        }
    }
    // 5.
    uint32_t level = success ? ZX_LOG_INFO : ZX_LOG_ERROR;
    if (request->scsi2Mark) {
        // A reserve sets the mark to its own outcome; a release clears it whatever the outcome.
        if (volume->control != nullptr)
            volume->control->reservationHeld = request->releaseMark ? 0 : (uint32_t)success;
        OxavLogEvent(level, MPX_LOG_MODULE, 0, nullptr, "MpxIodoneUp: %s %s on Vol %s.\n",
                     request->releaseMark ? "MpRelase" : "MpReserve", success ? "succeeded" : "failed",
                     volume->idName);
    } else if (request->resetMark) {
        // A reset drops reservations, so the mark is cleared here whatever the outcome.
        if (volume->control != nullptr)
            volume->control->reservationHeld = 0;
        OxavLogEvent(level, MPX_LOG_MODULE, 0, nullptr, "MpxIodoneUp: Reset %s on Vol %s.\n",
                     success ? "succeeded" : "failed", volume->idName);
    } else if (request->cdb != nullptr && (request->cdb[0] == 0x5E || request->cdb[0] == 0x5F)) {
        const uint8_t *c = request->cdb;
        OxavLogEvent(level, MPX_LOG_MODULE, 0, nullptr,
                     "MpxIodoneUp: PR CDB(%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x) %s on Vol %s.\n", c[0],
                     c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], success ? "succeeded" : "failed",
                     volume->idName);
        RegistrationDone(request, success);
    }
    // 6.
    if (request->directedIo != nullptr && mpxDispatchHooks.directedIoDone != nullptr)
        mpxDispatchHooks.directedIoDone(request, success);
    // 7.
    MpxDevice *device = request->dispatchPath;
    if (!success) {
        device->failedRequests++;
        volume->failedRequests++;
        if (!IsSync(request)) {
            device->asyncFailures++;
            volume->asyncFailures++;
            // Counts asynchronous writes of at least one 512-byte block.
            if (!request->readMark && request->rwOpcode && request->transferLength >= 512) {
                device->failedWrites++;
                volume->failedWrites++;
            }
        }
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxIodoneUp: Pirp 0x%x, pIo 0x%x fails after nAttempts %d.", (unsigned)(uintptr_t)pirp,
                     (unsigned)(uintptr_t)pirp->irp, (int)request->attempts);
    } else if (request->rwMark && volume->ready == 1) {
        DeferPath(request->selectedPath); // the periodic test looks at the volume again
    }
    // 8.
    if (request->onInFlight) {
        // The guard lets a request that was never queued pass through without touching the list or
        // the counter.
        ZarvoDequeueLe(&volume->inFlight, &request->inFlightLink);
        request->onInFlight = 0;
        device->dispatched++;
        // Counted in 512-byte blocks, so a transfer of 4096 bytes adds 8; a request that is not a
        // read or write adds 0.
        device->blocksDispatched += (int32_t)(request->transferLength / 512);
        // The last request leaving a path wakes whoever waits for the path to become quiet.
        if (--device->inFlight == 0 && volume->control != nullptr)
            ZarvoWakeup(&volume->control->condition);
    }
    if (mpxDispatchHooks.countIo != nullptr)
        mpxDispatchHooks.countIo(request);
    // 9.
    if (request->startTime != 0 && mpxDispatchHooks.accountRequest != nullptr)
        mpxDispatchHooks.accountRequest(request, success);
    // 10.
    Unlock(volume);
    // Called after the unlock, so the module's callback runs without the volume's lock.
    if (request->lamRequest.done != nullptr)
        request->lamRequest.done(&request->lamRequest, volume);
    // Freed last, because the registration handling and the hooks above may still read it.
    if (request->paramCopy != nullptr) {
        ZarvoPlatformFree(request->paramCopy);
        request->paramCopy = nullptr;
    }
}

// ---- tags and designated paths ----------------------------------------------------------------

void MpxTagCdb(MpPirp *request)
{
    MpxDevice *path = request->selectedPath;
    SCSI_REQUEST_BLOCK *srb = request->pirp != nullptr ? RequestSrb(request) : nullptr;
    // Only while the path's module has finger printing enabled; the array's
    // own switch is asked when the tag is set, not here: the module reads it
    // under a lock the request path cannot wait for.
    if (path == nullptr || path->ioTagIndex == 0 || srb == nullptr || path->lam == nullptr ||
        path->lam->appFpEnabled != 1)
        return;
    uint8_t *cdb = srb->Cdb;
    int32_t at = -1;
    // Picks the byte that holds the group number for each form of the command: 6 for 10-byte, 14
    // for 16-byte and 10 for 12-byte reads and writes. Other commands are not tagged.
    if (cdb[0] == 0x28 || cdb[0] == 0x2A)
        at = 6;
    else if (cdb[0] == 0x88 || cdb[0] == 0x8A)
        at = 14;
    else if (cdb[0] == 0xA8 || cdb[0] == 0xAA)
        at = 10;
    if (at < 0)
        return;
    // Only the low five bits are used, so index 33 would tag as 1. The bits are added with OR, so
    // those already set in the byte stay.
    cdb[at] |= path->ioTagIndex & 0x1F;
    if (mpxDispatchOptions.requestTrace) {
        char name[MPX_NAME_TEXT] = {};
        if (path->vol != nullptr)
            memcpy(name, path->vol->deviceName, sizeof path->vol->deviceName);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 31, nullptr,
                     "Tagging Index is %d and cmd is %x\n device is %s", path->ioTagIndex & 0x1F, cdb[0],
                     name);
    }
}

void MpxChooseDesignatedPaths(MpxVol *volume)
{
    // The port is chosen once and then kept, so later calls hold to the same one even if the path
    // that gave it is gone. Until some path with a bus has been alive, none is chosen.
    if (!volume->designatedHbaPortChosen) {
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
            if (p->everAlive && p->bus != nullptr) {
                volume->designatedHbaPort = p->bus->hbaPortNumber;
                volume->designatedHbaPortChosen = 1;
                break;
            }
    }
    bool basic = volume->policy == MPX_POLICY_BASIC_FAILOVER;
    bool restricted = basic || volume->policy == MPX_POLICY_NO_REDIRECT;
    // False for each path while no port is chosen, so until then there is no second path and,
    // under basic failover, no first one either.
    auto onChosenPort = [volume](MpxDevice *p) {
        return volume->designatedHbaPortChosen && p->everAlive && p->bus != nullptr &&
               p->bus->hbaPortNumber == volume->designatedHbaPort;
    };
    MpxDevice *first = nullptr;
    if (basic) {
        for (MpxDevice *p = volume->paths; p != nullptr && first == nullptr; p = p->nextInVol)
            if (onChosenPort(p))
                first = p;
    } else {
        // Under the other policies the first path in the list is taken as it is, without the port
        // test.
        first = volume->paths;
    }
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        p->designated = 0;
        // Under the restricted policies the paths start without I/O and only the ones designated
        // below get it back; otherwise they all carry it.
        p->carriesIo = restricted ? 0 : 1;
    }
    // Reached with an empty list or, under basic failover, with no path on the chosen port. The
    // marks have been reset by then, so no path is designated.
    if (first == nullptr)
        return;
    first->carriesIo = 1;
    first->designated = 1;
    // The second: another processor on another array port, then another
    // processor, then the same processor on another array port, then any.
    MpxDevice *second = nullptr;
    // Each pass goes through the whole list with a weaker demand. If the first path is on
    // controller A, port 0, and the others are A port 1 and B port 0, pass 0 finds nothing and
    // pass 1 takes B port 0.
    for (int pass = 0; pass < 4 && second == nullptr; pass++) {
        for (MpxDevice *p = volume->paths; p != nullptr && second == nullptr; p = p->nextInVol) {
            if (p == first || !onChosenPort(p))
                continue;
            bool otherSp = p->controller != first->controller;
            bool otherPort = p->port != first->port;
            if ((pass == 0 && otherSp && otherPort) || (pass == 1 && otherSp) || (pass == 2 && otherPort) ||
                pass == 3)
                second = p;
        }
    }
    // With only one suitable path there is no second, and the first stays the sole designated one.
    if (second != nullptr) {
        second->designated = 1;
        second->carriesIo = 1;
    }
}
