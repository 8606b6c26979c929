// The Windows interpretation of a failed attempt (by IRP status, SRB status,
// SCSI status and sense), the offloaded-copy test and the status capture.
#include <cstring>

#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/srb.h"

#include "dsm_pirp.h"
#include "dsm_services.h"
#include "mpx_helpers.h"
#include "mpx_interpret.h"
#include "mpx_objects.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "platform_services.h"

// Sorts a failed attempt into one of three outcomes: not the path's fault (notPathError), action
// bits with a retry delay in microseconds, or a path error, which is simply what remains when
// neither is set. MpxDsmWinInterpretError clears those result fields, collects the command and
// array type in a Verdict and decides on the IRP status first. When that does not settle it,
// control passes inward to the SRB or pass-through status, then the SCSI status, then the sense
// key. The handlers return nothing and write through the Verdict into the request. The
// offloaded-copy test and the status capture read the same SRB or pass-through block.
uint32_t mpxManualInterventionOption = 1;

namespace
{

constexpr uint64_t kSecond = 1000000; // microseconds

// What one attempt's failure says.
struct Verdict {
    // Results go straight into this request; the Verdict itself keeps only the inputs of the
    // decision.
    MpPirp *request;
    IRP *irp;
    SCSI_REQUEST_BLOCK *srb; // an SRB request's block, else null
    const uint8_t *cdb;      // the command, from the SRB or the pass-through block
    int32_t arrayType;

    void NotPathError() { request->notPathError = 1; }
    // Leaves notPathError alone, so a handler can combine it with NotPathError, as inquiry data
    // changed (3F/03) does. With 0 seconds the delay stays at the 0 set on entry.
    void Act(uint32_t bits, uint64_t seconds = 0)
    {
        request->actionFlags |= bits;
        if (seconds != 0)
            request->retryDelay = seconds * kSecond;
    }
    // Sets no flag: a path error is notPathError 0 with no action bits, which is already the state
    // on entry. Calling it without seconds therefore changes nothing and only marks the decision.
    void PathError(uint64_t seconds = 0)
    {
        if (seconds != 0)
            request->retryDelay = seconds * kSecond;
    }
};

bool IsPassThroughCode(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT ||
           code == IOCTL_MPIO_PASS_THROUGH_PATH || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT;
}

// The pass-through block of a device control, its length and layout.
struct PassThrough {
    // The offsets below follow the two layouts of SCSI_PASS_THROUGH. The pointer-sized data buffer
    // field before the sense offset moves that offset from 24 to 32 and the CDB from 28 to 36 for
    // a 64-bit caller.
    uint8_t *block = nullptr;
    ULONG length = 0;
    bool narrow = false; // a 32-bit caller's layout
    UCHAR scsiStatus() const { return block[2]; }
    const uint8_t *cdb() const { return block + (narrow ? 28 : 36); }
    UCHAR senseLength() const { return block[7]; }
    ULONG senseOffset() const
    {
        ULONG offset;
        memcpy(&offset, block + (narrow ? 24 : 32), sizeof offset);
        return offset;
    }
};

// Fills pt and returns true only for a device control with a pass-through code and a buffer that
// holds the whole block. pt must not be used after false, since it may be half filled.
bool GetPassThrough(IRP *irp, PassThrough *pt)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        !IsPassThroughCode(location->Parameters.DeviceIoControl.IoControlCode))
        return false;
    pt->narrow = IoIs32bitProcess(irp) != FALSE;
    pt->block = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    pt->length = location->Parameters.DeviceIoControl.InputBufferLength;
    // These controls are buffered, so one system buffer serves input and output and is as large as
    // the longer of the two. With 56 bytes in and 88 out, sense data may lie anywhere below 88.
    ULONG output = location->Parameters.DeviceIoControl.OutputBufferLength;
    if (output > pt->length)
        pt->length = output;
    // The minimum covers the 16 CDB bytes: 28 + 16 = 44 narrow, and 36 + 16 = 52, padded to 56,
    // wide. The accessors above rely on this check and make none of their own.
    return pt->block != nullptr && pt->length >= (pt->narrow ? 44u : 56u);
}

bool IsScsiRequest(IRP *irp)
{
    return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI;
}

struct Sense {
    uint8_t key = 0, asc = 0, ascq = 0;
};

// Fixed format: the key from byte 2 (3 bytes), ASC from 12 (13), ASCQ from
// 13 (14); descriptor format with 4 bytes: bytes 1, 2 and 3.
Sense DecodeSense(const uint8_t *data, uint32_t length)
{
    Sense s;
    if (data == nullptr || length == 0)
        return s;
    // Bit 7 is the "information valid" flag and not part of the response code, so 0xF0 is read as
    // 0x70.
    uint8_t code = data[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        // Each field has its own length test, so a short buffer still yields what it holds: 8
        // bytes give the key alone with ASC and ASCQ 0, 13 bytes add the ASC.
        if (length >= 3)
            s.key = data[2] & 0x0F;
        if (length >= 13)
            s.asc = data[12];
        if (length >= 14)
            s.ascq = data[13];
    } else if ((code == 0x72 || code == 0x73) && length >= 4) {
        s.key = data[1] & 0x0F;
        s.asc = data[2];
        s.ascq = data[3];
    }
    return s;
}

Sense SrbSense(const SCSI_REQUEST_BLOCK *srb)
{
    // Without the autosense bit the buffer may hold stale bytes, so the result is all zero, which
    // CheckCondition takes as no sense and not a path error.
    if (!(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || srb->SenseInfoBuffer == nullptr)
        return Sense{};
    return DecodeSense(static_cast<const uint8_t *>(srb->SenseInfoBuffer), srb->SenseInfoBufferLength);
}

Sense PassThroughSense(const PassThrough &pt)
{
    ULONG offset = pt.senseOffset();
    ULONG length = pt.senseLength();
    // Offset 0 means the caller gave no room for sense. The test against the block length must
    // come before the subtraction below, which would otherwise wrap around.
    if (offset == 0 || offset >= pt.length)
        return Sense{};
    // The length byte is the caller's claim and is cut to what the buffer holds: offset 60 and
    // length 32 in an 88-byte buffer leave 28.
    if (length > pt.length - offset)
        length = pt.length - offset;
    return DecodeSense(pt.block + offset, length);
}

// Whether the array type is one of the listed codes.
template <typename... T> bool ArrayIn(int32_t type, T... types)
{
    return ((type == types) || ...);
}

uint8_t Opcode(const Verdict &v)
{
    // 0 stands for an unknown command. It equals neither persistent reserve opcode, so the tests
    // for those simply fail.
    return v.cdb != nullptr ? v.cdb[0] : 0;
}

bool IsPrIn(const Verdict &v)
{
    return Opcode(v) == 0x5E;
}

// NOT READY 04/03: whether the array waits for an operator.
void ManualIntervention(Verdict &v)
{
    MpPirp *request = v.request;
    MpxVol *volume = request->volume;
    int32_t type = v.arrayType;
    // The option matters to array type 0 alone; the other types are judged by the lists below
    // whatever its value.
    if (type == 0 && !mpxManualInterventionOption) {
        v.NotPathError();
        return;
    }
    if (!ArrayIn(type, 0, 1, 3, 4, 8, 11, 12, 16)) {
        v.NotPathError();
        return;
    }
    if (volume->ready == 1) {
        v.NotPathError();
        return;
    }
    if (ArrayIn(type, 1, 3, 4, 12, 16)) {
        v.PathError(1);
        MpxDevice *path = request->selectedPath;
        // A held request is let go when the volume's owner is known and is not the controller of
        // the failed path.
        if (request->held && volume->ownerKnown && path->controller != volume->owner)
            request->held = 0;
        return;
    }
    v.PathError(); // types 0, 8 and 11
}

void NotReady(Verdict &v, const Sense &s)
{
    MpPirp *request = v.request;
    if (s.asc != 0x04) {
        v.NotPathError();
        return;
    }
    switch (s.ascq) {
    // For array types 3 and 4 these two codes count against the path, with a second's delay; for
    // the others they go back as the device's own answer.
    case 0x00:
    case 0x02:
        if (ArrayIn(v.arrayType, 3, 4))
            v.PathError(1);
        else
            v.NotPathError();
        return;
    case 0x01:
    case 0x05:
    case 0x06:
    case 0x07:
        v.Act(MPX_ACTION_RETRY, 2);
        return;
    case 0x03:
        ManualIntervention(v);
        return;
    case 0x0A: {
        // ALUA transition: retry at a sixtieth of the transition time until
        // that much time passed since the first failure.
        MpxDevice *path = request->selectedPath;
        // 15 is the ALUA "transitioning" state. It is recorded even when the transition time is
        // unknown and the attempt then counts as a path error.
        path->accessState = 15;
        uint64_t transition = 0;
        if (path->stsys != nullptr && path->stsys->federation != nullptr)
            transition = path->stsys->federation->implicitTransitionTime;
        uint64_t now = OxsPlatformGetTime();
        // The clock may read at or before the first failure; the guard keeps the unsigned
        // difference from wrapping to a huge value that would end the retries at once.
        uint64_t since = now > request->firstFailureTime ? now - request->firstFailureTime : 0;
        // The clock difference is compared at 1000000000 per second of transition time, while the
        // delay is in microseconds. A time of 120 retries every 2000000 microseconds until
        // 120000000000 has passed. A time of 0 makes the test false, so there is no retry.
        if (since < transition * 1000000000ull) {
            request->actionFlags |= MPX_ACTION_RETRY;
            request->retryDelay = transition * kSecond / 60;
        } else {
            v.PathError();
        }
        return;
    }
    case 0x0B:
        // ASCQ 0B reports a standby port and 0C an unavailable one, ALUA states 2 and 3. The state
        // is set for the path's whole target port group, so the other paths in that group are
        // affected too.
        MpxSetTpgAccessState(request->volume, request->selectedPath->tpg, 2);
        v.PathError();
        return;
    case 0x0C:
        MpxSetTpgAccessState(request->volume, request->selectedPath->tpg, 3);
        v.PathError();
        return;
    default: // 0x04, 0x08, 0x09, 0x0D and above
        v.NotPathError();
        return;
    }
}

void UnitAttention(Verdict &v, const Sense &s)
{
    // Reservation and registration changes (03 to 05) are retried, and an access state change (06)
    // sets only the reset-count bit. An ASCQ without a case leaves the inner switch and reaches
    // the plain retry at the end.
    if (s.asc == 0x2A) {
        switch (s.ascq) {
        case 0x03:
        case 0x04:
        case 0x05:
            v.Act(MPX_ACTION_RETRY);
            return;
        case 0x06:
            v.Act(MPX_ACTION_RESET_COUNT);
            return;
        case 0x09:
            if (IsPrIn(v))
                v.Act(MPX_ACTION_RETRY | MPX_ACTION_RESET_COUNT);
            else
                v.NotPathError();
            return;
        case 0x80:
        case 0x81:
            if (ArrayIn(v.arrayType, 1, 12, 16))
                v.PathError();
            else
                v.Act(MPX_ACTION_RETRY);
            return;
        default:
            break;
        }
    } else if (s.asc == 0x38 && s.ascq == 0x07) {
        if (IsPrIn(v))
            v.Act(MPX_ACTION_RETRY | MPX_ACTION_RESET_COUNT);
        else
            v.NotPathError();
        return;
    } else if (s.asc == 0x3F && s.ascq == 0x03) {
        // PERSISTENT RESERVE IN is repeated after changed inquiry data. Any other command gets
        // both the defer bit and notPathError, the one place where this file sets the two
        // together.
        if (IsPrIn(v)) {
            v.Act(MPX_ACTION_RETRY | MPX_ACTION_RESET_COUNT);
        } else {
            v.Act(MPX_ACTION_DEFER);
            v.NotPathError();
        }
        return;
    } else if (s.asc == 0x3F && s.ascq == 0x0E) {
        if (v.arrayType != 17)
            v.PathError();
        else if (IsPrIn(v))
            v.Act(MPX_ACTION_RETRY | MPX_ACTION_RESET_COUNT);
        else
            v.NotPathError();
        return;
    } else if (s.asc == 0xFE) {
        if (v.arrayType == 0)
            v.NotPathError();
        else
            v.Act(MPX_ACTION_RETRY);
        return;
    }
    v.Act(MPX_ACTION_RETRY);
}

void CheckCondition(Verdict &v, const Sense &s)
{
    switch (s.key) {
    case 0x02:
        NotReady(v, s);
        return;
    case 0x04:
        v.PathError();
        return;
    case 0x05:
        // LBA out of range normally belongs to the command. Array types 8 and 11 count it against
        // the path, unless the command is an offloaded copy.
        if (s.asc == 0x21) {
            if (!ArrayIn(v.arrayType, 8, 11) || MpxIsOdxCommand(v.request->pirp))
                v.NotPathError();
            else
                v.PathError();
        } else if (s.asc == 0x25) {
            v.PathError();
        } else {
            v.NotPathError();
        }
        return;
    case 0x06:
        UnitAttention(v, s);
        return;
    case 0x0B:
        // These two aborts, a copy target underrun and insufficient resources, are answers to the
        // offloaded copy itself, so it is not retried for them. Any other aborted command is.
        if (MpxIsOdxCommand(v.request->pirp) &&
            ((s.asc == 0x0D && s.ascq == 0x04) || (s.asc == 0x55 && s.ascq == 0x03)))
            v.NotPathError();
        else
            v.Act(MPX_ACTION_RETRY);
        return;
    default: // no row, or no sense at all
        v.NotPathError();
        return;
    }
}

void ByScsiStatus(Verdict &v, UCHAR status, const Sense &s)
{
    MpPirp *request = v.request;
    MpxVol *volume = request->volume;
    switch (status) {
    case SCSISTAT_GOOD:
        v.NotPathError();
        return;
    case SCSISTAT_BUSY:
    case 0x28: // TASK SET FULL
        v.Act(MPX_ACTION_RETRY, 4);
        return;
    case 0x18: { // RESERVATION CONFLICT
        // The order of the tests matters. A reservation held through volume->control makes the
        // conflict a path error, unless the request carries a SCSI-2 reserve mark with no release.
        // After that an unregistered volume gets the conflict back as it is, and so do the
        // persistent reserve commands 5E and 5F. A READ (0x28) on a registered volume is a path
        // error.
        bool scsi2Reserve = request->scsi2Mark && request->releaseMark == 0;
        if (volume->control != nullptr && volume->control->reservationHeld == 1 && !scsi2Reserve) {
            v.PathError();
        } else if (!volume->registered) {
            v.NotPathError();
        } else if (Opcode(v) == 0x5E || Opcode(v) == 0x5F) {
            v.NotPathError();
        } else {
            v.PathError();
        }
        return;
    }
    case 0x22: // COMMAND TERMINATED
        if (ArrayIn(v.arrayType, 8, 11))
            v.PathError();
        else
            v.NotPathError();
        return;
    case SCSISTAT_CHECK_CONDITION:
        CheckCondition(v, s);
        return;
    default:
        v.NotPathError();
        return;
    }
}

void BySrbStatus(Verdict &v)
{
    SCSI_REQUEST_BLOCK *srb = v.srb;
    // The macro strips the autosense and frozen-queue bits; comparing the raw byte would miss an
    // error reported as SRB_STATUS_ERROR with sense valid.
    switch (SRB_STATUS(srb->SrbStatus)) {
    case SRB_STATUS_ABORTED:
    case SRB_STATUS_BUS_RESET:
        v.Act(MPX_ACTION_RETRY);
        return;
    case SRB_STATUS_ERROR:
        // An error without a SCSI status gives nothing further to interpret, so only the record
        // bit is set and notPathError stays 0.
        if (srb->ScsiStatus == SCSISTAT_GOOD)
            v.Act(MPX_ACTION_RECORD);
        else
            ByScsiStatus(v, srb->ScsiStatus, SrbSense(srb));
        return;
    case SRB_STATUS_BUSY:
        v.Act(MPX_ACTION_RETRY | MPX_ACTION_RECORD, 2);
        return;
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_NO_HBA:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
        v.PathError(1);
        return;
    case SRB_STATUS_TIMEOUT:
        v.Act(MPX_ACTION_PROBE_OTHER, 1);
        return;
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        v.Act(MPX_ACTION_PROBE_OTHER | MPX_ACTION_RECORD, 1);
        return;
    case SRB_STATUS_MESSAGE_REJECTED:
    case SRB_STATUS_PARITY_ERROR:
    case SRB_STATUS_UNEXPECTED_BUS_FREE:
    case SRB_STATUS_PHASE_SEQUENCE_FAILURE:
        v.Act(MPX_ACTION_RECORD);
        return;
    case SRB_STATUS_DATA_OVERRUN:
        // An overrun on a read or write is retried; on other commands it is returned as the
        // command's own result.
        if (MpxIsRwOpcode(Opcode(v)))
            v.Act(MPX_ACTION_RETRY | MPX_ACTION_RECORD);
        else
            v.NotPathError();
        return;
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
        if (ArrayIn(v.arrayType, 8, 11))
            ByScsiStatus(v, srb->ScsiStatus, SrbSense(srb));
        else
            v.NotPathError();
        return;
    case SRB_STATUS_INTERNAL_ERROR:
        v.NotPathError();
        return;
    default:
        ByScsiStatus(v, srb->ScsiStatus, SrbSense(srb));
        return;
    }
}

void ByPassThrough(Verdict &v)
{
    PassThrough pt;
    if (!GetPassThrough(v.irp, &pt)) {
        v.PathError(); // another device control: the path is suspect
        return;
    }
    UCHAR status = pt.scsiStatus();
    if (status == SCSISTAT_GOOD) {
        // A good SCSI status in a failed IRP proves nothing about the device, so nothing is set
        // and the attempt counts as a path error.
        if (NT_SUCCESS(v.irp->IoStatus.Status))
            v.NotPathError();
        return;
    }
    ByScsiStatus(v, status, status == SCSISTAT_CHECK_CONDITION ? PassThroughSense(pt) : Sense{});
}

} // namespace

// Returns 1 for POPULATE TOKEN (83/10), WRITE USING TOKEN (83/11) and RECEIVE ROD TOKEN
// INFORMATION (84/07), whether sent by SRB or pass-through. The service action is the low five
// bits of byte 1, so a set upper bit there does not hide a match.
int32_t MpxIsOdxCommand(DsmPirp *pirp)
{
    if (pirp == nullptr || pirp->irp == nullptr)
        return 0;
    const uint8_t *cdb = nullptr;
    PassThrough pt;
    if (IsScsiRequest(pirp->irp) && pirp->srb != nullptr)
        cdb = static_cast<SCSI_REQUEST_BLOCK *>(pirp->srb)->Cdb;
    else if (GetPassThrough(pirp->irp, &pt))
        cdb = pt.cdb();
    if (cdb == nullptr)
        return 0;
    uint8_t action = cdb[1] & 0x1F;
    if (cdb[0] == 0x83 && (action == 0x10 || action == 0x11))
        return 1;
    return cdb[0] == 0x84 && action == 0x07;
}

void MpxDsmWinInterpretError(MpPirp *request)
{
    // Cleared before the early return below, so a request without a path or IRP ends as a path
    // error with no delay and not with the previous attempt's result.
    request->notPathError = 0;
    request->actionFlags = 0;
    request->retryDelay = 0;
    if (request->selectedPath == nullptr || request->pirp == nullptr || request->pirp->irp == nullptr)
        return;
    Verdict v{};
    v.request = request;
    v.irp = request->pirp->irp;
    v.arrayType = request->volume->arrayType;
    bool scsi = IsScsiRequest(v.irp);
    PassThrough pt;
    if (scsi) {
        v.srb = static_cast<SCSI_REQUEST_BLOCK *>(request->pirp->srb);
        // The pirp may lack the SRB pointer; the stack location is the second source. If that is
        // null too, scsi is dropped so that BySrbStatus never sees a null SRB.
        if (v.srb == nullptr)
            v.srb =
                static_cast<SCSI_REQUEST_BLOCK *>(IoGetCurrentIrpStackLocation(v.irp)->Parameters.Scsi.Srb);
        if (v.srb != nullptr)
            v.cdb = v.srb->Cdb;
        else
            scsi = false;
    } else if (GetPassThrough(v.irp, &pt)) {
        v.cdb = pt.cdb();
    }
    bool control = IoGetCurrentIrpStackLocation(v.irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL;

    // The statuses up to the group ending in C00000EF decide alone, even for an SRB request whose
    // SRB says something else.
    switch ((uint32_t)v.irp->IoStatus.Status) {
    case 0xC00000B5u: // STATUS_IO_TIMEOUT
        v.Act(MPX_ACTION_PROBE_OTHER | MPX_ACTION_RECORD, 1);
        return;
    case 0xC0000017u: // STATUS_NO_MEMORY
    case 0xC000009Au: // STATUS_INSUFFICIENT_RESOURCES
        v.Act(MPX_ACTION_RETRY, 2);
        return;
    case 0xC000000Eu: // STATUS_NO_SUCH_DEVICE
    case 0xC0000056u: // STATUS_DELETE_PENDING
    case 0xC000009Du: // STATUS_DEVICE_NOT_CONNECTED
    case 0xC00000C0u: // STATUS_DEVICE_DOES_NOT_EXIST
        v.PathError(1);
        return;
    case 0xC000000Du:
    case 0xC0000023u:
    case 0xC0000059u:
    case 0xC00000E8u:
    case 0xC00000EFu:
        v.NotPathError();
        return;
    case 0xC0000010u: // STATUS_INVALID_DEVICE_REQUEST
    case 0xC00000BBu: // STATUS_NOT_SUPPORTED
    case 0x80000005u: // STATUS_BUFFER_OVERFLOW
        // DsmBuildScsiIrp and DsmReusePirp preset STATUS_NOT_SUPPORTED, so for an SRB request the
        // SRB's own status is asked instead. Other requests have no second source.
        if (scsi)
            BySrbStatus(v);
        else
            v.NotPathError();
        return;
    default:
        if (scsi)
            BySrbStatus(v);
        else if (control)
            ByPassThrough(v);
        return;
    }
}

// Replaces the record with the present status and returns 1 when it equals the previous one, 0
// when it changed. The record must be initialised before the first call, because its old content
// is compared.
int32_t MpxCaptureStatus(MpPirp *request, MpxStatusRecord *record)
{
    MpxStatusRecord before = *record;
    // Zeroing keeps the tail of a longer earlier sense from surviving, which would make equal
    // failures compare as different. Without an IRP the record stays all zero.
    memset(record, 0, sizeof *record);
    IRP *irp = request->pirp != nullptr ? request->pirp->irp : nullptr;
    if (irp != nullptr) {
        record->ioStatus = irp->IoStatus;
        PassThrough pt;
        if (IsScsiRequest(irp) && request->pirp->srb != nullptr) {
            auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(request->pirp->srb);
            record->srbStatus = srb->SrbStatus;
            record->scsiStatus = srb->ScsiStatus;
            record->internalStatus =
                SRB_STATUS(srb->SrbStatus) == SRB_STATUS_INTERNAL_ERROR ? srb->InternalStatus : 0;
            if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer != nullptr) {
                uint32_t n =
                    srb->SenseInfoBufferLength < MPX_SENSE_KEEP ? srb->SenseInfoBufferLength : MPX_SENSE_KEEP;
                memcpy(record->sense, srb->SenseInfoBuffer, n);
                record->senseLength = (uint8_t)n;
            }
        } else if (GetPassThrough(irp, &pt) && NT_SUCCESS(irp->IoStatus.Status)) {
            record->scsiStatus = pt.scsiStatus();
            if (record->scsiStatus == SCSISTAT_CHECK_CONDITION) {
                ULONG offset = pt.senseOffset();
                ULONG n = pt.senseLength() < MPX_SENSE_KEEP ? pt.senseLength() : MPX_SENSE_KEEP;
                if (offset != 0 && offset < pt.length) {
                    if (n > pt.length - offset)
                        n = pt.length - offset;
                    memcpy(record->sense, pt.block + offset, n);
                    record->senseLength = (uint8_t)n;
                }
            }
        }
    }
    return memcmp(&before, record, sizeof before) == 0 ? 1 : 0;
}
