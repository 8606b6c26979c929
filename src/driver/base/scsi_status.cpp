// The outcome of a SCSI command, read from the finished request of a pirp: an
// SRB, or a SCSI pass-through device control whose header carries the
// target's status and whose buffer carries the sense data.
#include "scsi_status.h"

#include <cstring>

#include "nt/srb.h"
#include "pirp.h"

namespace
{

// Fixed-format unit attention "bus reset" made up for an SRB that ended with
// a bus reset: the target said nothing, but the caller must see a check
// condition it can retry.
constexpr uint32_t kBusResetSenseBytes = 18;

void FillBusResetSense(ZarvoSCSIStatus_t *status)
{
    uint8_t *sense = status->arSenseData;
    sense[0] = static_cast<uint8_t>((sense[0] & 0xF0) | SCSI_SENSE_ERRORCODE_FIXED_CURRENT);
    sense[2] = static_cast<uint8_t>((sense[2] & 0xF6) | SCSI_SENSE_UNIT_ATTENTION);
    sense[7] = 10;
    sense[12] = SCSI_ADSENSE_BUS_RESET;
    sense[13] = 0;
    status->nSenseBytesXfered = kBusResetSenseBytes;
}

// Copies up to `length` sense bytes, never more than the record holds.
void CopySense(ZarvoSCSIStatus_t *status, const uint8_t *sense, uint32_t length)
{
    if (length > ZARVO_SCSI_SENSE_BYTES)
        length = ZARVO_SCSI_SENSE_BYTES;
    std::memcpy(status->arSenseData, sense, length);
    status->nSenseBytesXfered = length;
}

uint32_t FoldStatusWord(NTSTATUS value)
{
    auto s = static_cast<uint32_t>(value);
    return ((((s >> 24) | (s >> 16)) & 0xFFu) << 24) | ((s & 0xFFFFu) << 8);
}

// The pass-through header, in the requester's layout, within the request's
// system buffer.
struct PassThroughView {
    const uint8_t *buffer;
    uint32_t bufferLength; // bytes of the system buffer
    bool is32;
};

uint32_t ReadU32(const uint8_t *p)
{
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

// cmdStatus 0 with the header's SCSI status and byte count; with a check
// condition, the sense bytes the header points at, as far as they lie inside
// the buffer.
void FillFromHeader(ZarvoSCSIStatus_t *status, const PassThroughView &view)
{
    status->cmdStatus = ZARVO_SCSI_CMD_DONE;
    status->scsiStatus = view.buffer[offsetof(SCSI_PASS_THROUGH, ScsiStatus)];
    status->nBytesXfered = ReadU32(view.buffer + offsetof(SCSI_PASS_THROUGH, DataTransferLength));
    if (status->scsiStatus != SCSISTAT_CHECK_CONDITION)
        return;
    status->nSenseBytesXfered = 0;
    uint32_t senseLength = view.buffer[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)];
    uint32_t senseOffset = ReadU32(view.buffer + (view.is32 ? offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset)
                                                            : offsetof(SCSI_PASS_THROUGH, SenseInfoOffset)));
    // The offset and length come from the requester: only bytes inside the
    // system buffer are taken.
    if (senseLength == 0 || senseOffset == 0 || senseOffset >= view.bufferLength)
        return;
    uint32_t available = view.bufferLength - senseOffset;
    CopySense(status, view.buffer + senseOffset, senseLength < available ? senseLength : available);
}

void GetPassThroughStatus(IRP *request, ZarvoSCSIStatus_t *status)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    PassThroughView view;
    view.buffer = static_cast<const uint8_t *>(request->AssociatedIrp.SystemBuffer);
    ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    view.bufferLength = in > out ? in : out;
    view.is32 = ZarvoPlatformIs32BitRequest(request) != 0;
    uint32_t header = view.is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    bool haveHeader = view.buffer != nullptr && view.bufferLength >= header;

    switch (static_cast<uint32_t>(request->IoStatus.Status)) {
    case static_cast<uint32_t>(STATUS_SUCCESS):
    case static_cast<uint32_t>(STATUS_BUFFER_OVERFLOW):
        if (haveHeader)
            FillFromHeader(status, view);
        else
            status->cmdStatus = ZARVO_SCSI_CMD_ERROR;
        break;
    case static_cast<uint32_t>(STATUS_IO_TIMEOUT):
        status->cmdStatus = ZARVO_SCSI_CMD_RETRY;
        break;
    case static_cast<uint32_t>(STATUS_INVALID_PARAMETER):
    case static_cast<uint32_t>(STATUS_INVALID_DEVICE_REQUEST):
    case static_cast<uint32_t>(STATUS_BUFFER_TOO_SMALL):
    case 0xC0000059u: // STATUS_REVISION_MISMATCH
    case static_cast<uint32_t>(STATUS_INVALID_USER_BUFFER):
    case static_cast<uint32_t>(STATUS_INVALID_PARAMETER_1):
        status->cmdStatus = ZARVO_SCSI_CMD_INVALID;
        break;
    case static_cast<uint32_t>(STATUS_IO_DEVICE_ERROR):
        // The target answered with a status of its own: report it as done.
        if (haveHeader && view.buffer[offsetof(SCSI_PASS_THROUGH, ScsiStatus)] != SCSISTAT_GOOD) {
            uint32_t unknownCount = status->nBytesXfered;
            FillFromHeader(status, view);
            // The header's count is the request, not what moved.
            status->nBytesXfered = unknownCount;
        } else {
            status->cmdStatus = ZARVO_SCSI_CMD_ERROR;
        }
        break;
    default:
        status->cmdStatus = ZARVO_SCSI_CMD_ERROR;
        break;
    }
}

void GetSrbStatus(IRP *request, const SCSI_REQUEST_BLOCK *srb, ZarvoSCSIStatus_t *status)
{
    UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
    status->platformDetail += srbStatus;
    switch (srbStatus) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_ERROR:
    case SRB_STATUS_DATA_OVERRUN:
        status->cmdStatus = ZARVO_SCSI_CMD_DONE;
        status->scsiStatus = srb->ScsiStatus;
        if (srbStatus != SRB_STATUS_ERROR)
            status->nBytesXfered = static_cast<uint32_t>(request->IoStatus.Information);
        if (status->scsiStatus == SCSISTAT_CHECK_CONDITION) {
            status->nSenseBytesXfered = 0;
            if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBufferLength != 0 &&
                srb->SenseInfoBuffer != nullptr)
                CopySense(status, static_cast<const uint8_t *>(srb->SenseInfoBuffer),
                          srb->SenseInfoBufferLength);
        }
        break;
    case SRB_STATUS_BUSY:
        status->cmdStatus = ZARVO_SCSI_CMD_DONE;
        status->scsiStatus = SCSISTAT_BUSY;
        break;
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_BAD_FUNCTION:
        status->cmdStatus = ZARVO_SCSI_CMD_INVALID;
        break;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        status->cmdStatus = ZARVO_SCSI_CMD_RETRY;
        break;
    case SRB_STATUS_BUS_RESET:
        status->cmdStatus = ZARVO_SCSI_CMD_DONE;
        status->scsiStatus = SCSISTAT_CHECK_CONDITION;
        FillBusResetSense(status);
        break;
    default:
        status->cmdStatus = ZARVO_SCSI_CMD_ERROR;
        break;
    }
}

} // namespace

void ZarvoPlatformGetSCSIStatus(Pirp *pirp, ZarvoSCSIStatus_t *status)
{
    if (status == nullptr || pirp == nullptr || pirp->kind != ZARVO_PIRP_KIND_REQUEST ||
        pirp->request == nullptr)
        return;
    IRP *request = pirp->request;
    status->platformDetail = FoldStatusWord(request->IoStatus.Status);

    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        if (ZarvoPlatformIsPassThrough(request))
            GetPassThroughStatus(request, status);
        return;
    }
    if (const SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request))
        GetSrbStatus(request, srb, status);
}

void ZarvoGetSCSIStatus(Pirp *pirp, ZarvoSCSIStatus_t *status)
{
    if (status == nullptr)
        return;
    std::memset(status, 0, sizeof(*status));
    status->cmdStatus = ZARVO_SCSI_CMD_NOT_FILLED;
    status->scsiStatus = 0xFF;
    status->nBytesXfered = 0xFFFFFFFFu;
    status->nSenseBytesXfered = 0xFFFFFFFFu;

    ZarvoPlatformGetSCSIStatus(pirp, status);

    if (status->cmdStatus != ZARVO_SCSI_CMD_DONE) {
        status->scsiStatus = 0xFF;
        status->nBytesXfered = 0;
    }
    if (!(status->cmdStatus == ZARVO_SCSI_CMD_DONE && status->scsiStatus == SCSISTAT_CHECK_CONDITION)) {
        status->nSenseBytesXfered = 0;
        std::memset(status->arSenseData, 0, sizeof(status->arSenseData));
    }
}
