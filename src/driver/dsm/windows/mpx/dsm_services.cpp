// Services of the multipath build that differ from the base driver's.
#include "dsm_services.h"

#include <cstring>

#include "nt/srb.h"
#include "qv/mpio/dsm.h"

#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_zarvodev.h"
#include "event_queue.h"
#include "extension.h"
#include "mpx_helpers.h"
#include "mpx_probe.h"
#include "pirp.h"
#include "platform_registry.h"
#include "scsi_status.h"
#include "zarvo_log.h"

// Reads and sets the outcome of pirps and IRPs, and on top of that issues inquiries, target port
// group queries and storage property queries. Commands through a record share one path: create a
// pirp, dispatch it to the record, read its outcome, then destroy it, in that order because the
// outcome lives in the pirp's IRP. The rest reads log masks from the registry and tears the shared
// services down. The two hook pointers are optional: one may take over the setting of a SCSI
// status, the other runs as the last step of the teardown.
DsmSetScsiStatusHook dsmSetScsiStatusHook;
void (*dsmPlatformTeardownHook)(void);

// Null means the request carries no SRB, and callers then leave SRB fields alone. The current
// stack location decides, so the answer holds only while the location with the SRB is the current
// one.
static SCSI_REQUEST_BLOCK *IrpSrb(IRP *irp)
{
    if (irp == nullptr)
        return nullptr;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_SCSI)
        return nullptr;
    return static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
}

// ---- pirp outcome ------------------------------------------------------------------------

int32_t DsmIrpSucceeded(IRP *irp)
{
    return irp != nullptr && NT_SUCCESS(irp->IoStatus.Status);
}

int32_t DsmPirpSucceeded(DsmPirp *pirp)
{
    return pirp != nullptr && DsmIrpSucceeded(pirp->irp);
}

int32_t DsmPirpIsSync(DsmPirp *pirp)
{
    return (pirp->flags & DSM_PIRP_SYNC) != 0;
}

// A pirp that is not synchronous counts as read/write without a look at its IRP; only synchronous
// ones are judged by their I/O type.
int32_t DsmPirpIsRw(DsmPirp *pirp)
{
    if (!DsmPirpIsSync(pirp))
        return 1;
    return (ZarvoPlatformIoType(pirp->irp) & 0x33u) != 0;
}

// An SRB alone is not enough: one with another function, such as a queue release, gives 0.
int32_t DsmPirpIsScsi(DsmPirp *pirp)
{
    SCSI_REQUEST_BLOCK *srb = IrpSrb(pirp->irp);
    return srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI;
}

// Sets the SRB as well as the IRP, because readers such as the retry rule judge a request by its
// SRB. The Information count is left as it was.
void DsmSucceedPirp(DsmPirp *pirp)
{
    pirp->irp->IoStatus.Status = STATUS_SUCCESS;
    if (SCSI_REQUEST_BLOCK *srb = IrpSrb(pirp->irp)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = 0;
    }
}

// The I/O status is copied in every case, the SRB fields only when both requests carry an SRB.
// Both pirps must have an IRP.
void DsmTransferStatus(DsmPirp *to, DsmPirp *from)
{
    to->irp->IoStatus.Status = from->irp->IoStatus.Status;
    to->irp->IoStatus.Information = from->irp->IoStatus.Information;
    SCSI_REQUEST_BLOCK *target = IrpSrb(to->irp);
    SCSI_REQUEST_BLOCK *source = IrpSrb(from->irp);
    if (target == nullptr || source == nullptr)
        return;
    target->SrbStatus = source->SrbStatus;
    target->ScsiStatus = source->ScsiStatus;
    target->DataTransferLength = source->DataTransferLength;
    if ((source->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && source->SenseInfoBuffer != nullptr &&
        target->SenseInfoBuffer != nullptr) {
        // Copies no more than the target's buffer holds and then shrinks the target's length to
        // what was copied: 32 bytes of sense into an 18-byte buffer leave 18.
        UCHAR length = source->SenseInfoBufferLength;
        if (length > target->SenseInfoBufferLength)
            length = target->SenseInfoBufferLength;
        memcpy(target->SenseInfoBuffer, source->SenseInfoBuffer, length);
        target->SenseInfoBufferLength = length;
    }
}

void DsmGetSCSIStatus(DsmPirp *pirp, ZarvoSCSIStatus_t *status)
{
    if (status == nullptr)
        return;
    // The core's reading of a finished request needs only the request; a
    // pirp view of it lends the core's rules to this driver's pirps.
    Pirp view;
    // Zeroed so that the core finds nothing set but the kind and the request. The view lives only
    // for this call.
    memset(&view, 0, sizeof view);
    view.kind = ZARVO_PIRP_KIND_REQUEST;
    view.request = pirp != nullptr ? pirp->irp : nullptr;
    ZarvoGetSCSIStatus(&view, status);
}

void DsmFailPirpNotReady(DsmPirp *pirp)
{
    if (pirp == nullptr || pirp->irp == nullptr)
        return;
    NTSTATUS set = DsmFailIrpNotReady(pirp->irp);
    if (DsmLogWanted(PLATFORM_LOG_PIRP_EVENTS)) {
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(pirp->irp);
        OxavLogEvent(ZX_LOG_DEBUG, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PIRP_EVENTS, nullptr,
                     "ZarvoWinFailIrpEx (): Failing Pirp (0x%x)status 0x%x Function 0x%x SubFunction (0x%x).",
                     (unsigned)(uintptr_t)pirp, (unsigned)set, location->MajorFunction,
                     location->MinorFunction);
    }
}

// The hook has first say, and a nonzero return means it has dealt with the pirp. Without that,
// only two outcomes remain: success for an all-zero status and a not-ready failure for everything
// else, so the original codes are not passed on.
void ZarvoSetSCSIStatus(DsmPirp *pirp, const ZarvoSCSIStatus_t *status)
{
    if (pirp == nullptr || pirp->irp == nullptr || status == nullptr)
        return;
    DsmSetScsiStatusHook hook = dsmSetScsiStatusHook;
    if (hook != nullptr && hook(pirp, status))
        return;
    // Just the first eight bytes of the status decide, copied out so that they can be compared as
    // two words.
    uint32_t words[2];
    memcpy(words, status, sizeof words);
    if (words[0] == 0 && words[1] == 0) {
        DsmSucceedPirp(pirp);
        return;
    }
    DsmFailPirpNotReady(pirp);
}

// Calls a failure retryable when it is likely to pass by itself. Requests without an execute-SCSI
// SRB, a null IRP included, are not retryable.
int32_t ZarvoWinScsiIoErrorIsRetryable(IRP *irp)
{
    int32_t retryable = 0;
    SCSI_REQUEST_BLOCK *srb = IrpSrb(irp);
    if (srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
        // SCSI status 0x08 is BUSY and 0x28 is TASK SET FULL; both pass once the target has worked
        // off its load, so no sense data is needed.
        if (srbStatus == 0x0E || srbStatus == SRB_STATUS_BUSY || srb->ScsiStatus == 0x08 ||
            srb->ScsiStatus == 0x28) {
            retryable = 1;
        } else if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer != nullptr) {
            // Read only with the autosense bit set, since without it the buffer's content says
            // nothing about this request.
            auto *sense = static_cast<const uint8_t *>(srb->SenseInfoBuffer);
            uint32_t length = srb->SenseInfoBufferLength;
            uint8_t code = sense[0] & 0x7F;
            uint8_t key = 0, asc = 0, ascq = 0;
            bool known = false;
            if ((code == 0x70 || code == 0x71) && length >= 3) {
                key = sense[2] & 0x0F;
                // Short fixed-format sense reads as 0 here, so a not-ready key without its
                // additional codes does not match the rule below.
                asc = length > 12 ? sense[12] : 0;
                ascq = length > 13 ? sense[13] : 0;
                known = true;
            } else if ((code == 0x72 || code == 0x73) && length >= 4) {
                key = sense[1] & 0x0F;
                asc = sense[2];
                ascq = sense[3];
                known = true;
            }
            // Key 6 is UNIT ATTENTION and 0x0B ABORTED COMMAND. NOT READY (2) counts only with
            // 04/01, becoming ready: 70 00 02 with bytes 12 and 13 at 04 01 is retryable, with 04
            // 03 it is not.
            if (known && (key == 0x06 || key == 0x0B || (key == 0x02 && asc == 0x04 && ascq == 0x01)))
                retryable = 1;
        }
    }
    if (DsmLogWanted(PLATFORM_LOG_IRP_EVENTS))
        OxavLogEvent(ZX_LOG_WARNING, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_IRP_EVENTS, nullptr,
                     "ZarvoWinScsiIoErrorIsRetryable: Irp 0x%x is%s retryable", (unsigned)(uintptr_t)irp,
                     retryable ? "" : " not");
    return retryable;
}

// ---- commands through a record --------------------------------------------------------------

int32_t DsmSendScsiPirp(DsmZarvoDev *record, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status)
{
    DsmPirp *pirp = ZarvoCreateSCSIPirp(record, cdb);
    if (pirp == nullptr) {
        if (status != nullptr) {
            // No request was made, so the caller's status is filled by hand to tell an unsendable
            // command from one that a device failed.
            memset(status, 0, sizeof *status);
            status->cmdStatus = ZARVO_SCSI_CMD_INVALID;
            status->scsiStatus = 0xFF;
        }
        return 1;
    }
    DsmZarvoDevDispatch(record, pirp);
    // Outcome and status are both taken before the pirp is destroyed. The result is 1 for a
    // failure and 0 for a success.
    int32_t failed = !DsmPirpSucceeded(pirp);
    DsmGetSCSIStatus(pirp, status);
    ZarvoDestroySCSIPirp(pirp);
    return failed;
}

int32_t DsmInquiryCommand(DsmZarvoDev *record, int32_t evpd, uint8_t page, uint8_t *buffer, uint32_t size,
                          ZarvoSCSIStatus_t *status)
{
    ZarvoSCSICdb_t cdb;
    memset(&cdb, 0, sizeof cdb);
    cdb.arCommandBytes[0] = 0x12;
    // The page code is sent only together with the EVPD bit; for a standard inquiry the page
    // argument is ignored.
    if (evpd) {
        cdb.arCommandBytes[1] = 0x01;
        cdb.arCommandBytes[2] = page;
    }
    // The allocation length is big-endian: a size of 0x0124 gives bytes 01 and 24. The CDB has 16
    // bits for it, so size must not exceed 65535.
    cdb.arCommandBytes[3] = (uint8_t)(size >> 8);
    cdb.arCommandBytes[4] = (uint8_t)size;
    cdb.nCommandBytes = 6;
    cdb.pExtendedData = (uint64_t)(uintptr_t)buffer;
    cdb.nExtendedDataBytes = (int32_t)size;
    cdb.flags = ZARVO_CDB_DATA_IN;
    cdb.timeout = 30;
    return DsmSendScsiPirp(record, &cdb, status);
}

// Returns 0 only when the command succeeded and the byte count agrees with the length the device
// states in its own answer. A mismatch returns 1 although the data is already in the caller's
// buffer.
int32_t OxsInquiry(DsmZarvoDev *record, unsigned char *inquiry, ZarvoSCSIStatus_t *status)
{
    if (record == nullptr || inquiry == nullptr)
        return 1;
    ZarvoSCSICdb_t cdb;
    memset(&cdb, 0, sizeof cdb);
    cdb.arCommandBytes[0] = 0x12;
    cdb.arCommandBytes[4] = (uint8_t)DSM_INQUIRY_BYTES;
    cdb.nCommandBytes = 6;
    cdb.pExtendedData = (uint64_t)(uintptr_t)inquiry;
    cdb.nExtendedDataBytes = (int32_t)DSM_INQUIRY_BYTES;
    cdb.flags = ZARVO_CDB_DATA_IN;
    cdb.timeout = 30;

    ZarvoSCSIStatus_t last;
    int32_t succeeded = 0;
    for (int attempt = 0; attempt < DSM_INQUIRY_ATTEMPTS; attempt++) {
        // Cleared on each attempt, so that data from a failed one cannot be mistaken for the
        // answer.
        memset(inquiry, 0, DSM_INQUIRY_BYTES);
        DsmPirp *pirp = ZarvoCreateSCSIPirp(record, &cdb);
        DsmZarvoDevDispatch(record, pirp);
        succeeded = DsmPirpSucceeded(pirp);
        DsmGetSCSIStatus(pirp, &last);
        // Needs the pirp's IRP, so it is worked out before the destroy.
        int32_t retry = !succeeded && ZarvoWinScsiIoErrorIsRetryable(pirp->irp);
        ZarvoDestroySCSIPirp(pirp);
        if (!retry)
            break;
    }
    // The caller gets the last attempt's status on failure too.
    if (status != nullptr)
        memcpy(status, &last, sizeof last);
    if (!succeeded)
        return 1;
    uint32_t additional = inquiry[4];
    // Byte 4 counts the bytes that follow it, so a full answer has five more: with 31 there, 36
    // bytes are expected. A count one lower, 35, is accepted as well.
    if (last.nBytesXfered == additional + 4 || last.nBytesXfered == additional + 5)
        return 0;
    if (DsmLogWanted(PLATFORM_LOG_IO_ERRORS)) {
        // The vendor and product fields of an inquiry have no terminator; the extra zeroed byte in
        // each array supplies it.
        char vid[9] = {}, pid[17] = {};
        memcpy(vid, inquiry + 8, 8);
        memcpy(pid, inquiry + 16, 16);
        OxavLogEvent(ZX_LOG_INFO, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_IO_ERRORS, nullptr,
                     "Inquiry Pirp succeeded (vid %s : pid %s), but mismatch between nBytesXfered (0x%X) and "
                     "addlen (0x%X)",
                     vid, pid, last.nBytesXfered, additional);
    }
    return 1;
}

// ---- target port groups --------------------------------------------------------------------

#define TPG_VPD_SCAN_BYTES 256u
#define RTPG_ANSWER_BYTES 1024u

// Walks the designators by index until one matches or none is left. On a return of 0 the two
// outputs are untouched, so callers must test the result first.
int32_t DsmFindTpgDesignator(const uint8_t *vpd83, uint32_t length, uint16_t *group, int32_t *reservedZero)
{
    if (vpd83 == nullptr)
        return 0;
    if (length > TPG_VPD_SCAN_BYTES)
        length = TPG_VPD_SCAN_BYTES;
    for (uint32_t index = 0;; index++) {
        const uint8_t *d = ZarvoFindDesignator(vpd83, length, index);
        if (d == nullptr)
            return 0;
        // Wants association 1 (target port), type 5 (target port group) and length 4. For 01 15 00
        // 04 00 00 00 02, byte 1 gives 1 and 5, the group is 2 and the reserved bytes are zero.
        if (((d[1] >> 4) & 0x3) == 1 && (d[1] & 0x0F) == 5 && d[3] == 4) {
            *group = (uint16_t)((d[6] << 8) | d[7]);
            *reservedZero = d[4] == 0 && d[5] == 0;
            return 1;
        }
    }
}

int32_t DsmRtpgGroupIsOptimized(const uint8_t *rtpg, uint32_t length, uint16_t group)
{
    if (rtpg == nullptr || length < 4)
        return 0;
    // The big-endian length field does not count its own four bytes, so they are added: 00 00 00
    // 0C puts the end at 16.
    uint64_t end =
        4 + (((uint32_t)rtpg[0] << 24) | ((uint32_t)rtpg[1] << 16) | ((uint32_t)rtpg[2] << 8) | rtpg[3]);
    uint64_t at = 4;
    if (length >= 5 && (rtpg[4] & 0x10))
        at = 8; // extended header
    if (end > length)
        end = length; // only what was received is read
    // Requires a whole 8-byte descriptor head before reading it, so a truncated one at the end is
    // skipped.
    while (at + 8 <= end) {
        const uint8_t *d = rtpg + at;
        uint16_t id = (uint16_t)((d[2] << 8) | d[3]);
        // The low four bits of byte 0 are the access state, and 0 is active/optimized. The mask
        // leaves out the preferred bit.
        if (id == group && (d[0] & 0x0F) == 0)
            return 1;
        // Each port adds four bytes to its group's descriptor. From offset 4, a group with one
        // port leads to 16; byte 7 being 0 still advances by 8, so the loop ends.
        at += 8 + 4 * (uint64_t)d[7];
    }
    return 0;
}

// Takes the group of the port that returned the page, then asks the device for the states of its
// groups. Every failure on the way gives FALSE, so a true result means the group was found in the
// optimized state.
int32_t ZarvoTpgIsOptimized(DsmZarvoDev *device, const uint8_t *vpd83, uint32_t length)
{
    uint16_t group;
    int32_t reservedZero;
    // The order matters: reservedZero is set only when the designator was found, and the short
    // circuit keeps it from being read otherwise.
    if (device == nullptr || !DsmFindTpgDesignator(vpd83, length, &group, &reservedZero) || !reservedZero)
        return FALSE;
    auto *answer = static_cast<uint8_t *>(
        ZarvoPlatformMalloc(RTPG_ANSWER_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, 'G' - 'A'));
    auto *status = static_cast<ZarvoSCSIStatus_t *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSCSIStatus_t), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, 'B' - 'A'));
    int32_t optimized = FALSE;
    if (MpxIssueTpgCmd(device, RTPG_ANSWER_BYTES, answer, MPX_TPG_REPORT, 0, status)) {
        // Capped at the buffer size, so the parser cannot be led past the allocation by a larger
        // count.
        uint32_t received =
            status->nBytesXfered < RTPG_ANSWER_BYTES ? status->nBytesXfered : RTPG_ANSWER_BYTES;
        optimized = DsmRtpgGroupIsOptimized(answer, received, group);
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(answer);
    return optimized;
}

// ---- device controls -------------------------------------------------------------------------

NTSTATUS DsmWinSendDeviceControl(ULONG code, DEVICE_OBJECT *device, void *input, ULONG inLength, void *output,
                                 ULONG outLength, IO_STATUS_BLOCK *ioStatus)
{
    // Stands in when the caller wants only the returned status and passes no block.
    IO_STATUS_BLOCK local;
    IO_STATUS_BLOCK *result = ioStatus != nullptr ? ioStatus : &local;
    memset(result, 0, sizeof *result);
    // This call takes both buffers first and then both lengths, unlike the parameter order of this
    // function.
    DsmSendDeviceIoControlSynchronous(code, device, input, output, inLength, outLength, FALSE, result);
    return result->Status;
}

#define STORAGE_QUERY_PROPERTY_CODE 0x2D1400u

// Asks twice: first with room for the header alone to learn the full size, then with a block of
// that size. On success the block belongs to the caller; on failure the output stays null.
NTSTATUS ZarvoWinQueryStorageDescriptor(DEVICE_OBJECT *device, ULONG property, void **descriptor)
{
    *descriptor = nullptr;
    if (property > 2)
        return STATUS_INVALID_PARAMETER;
    STORAGE_PROPERTY_QUERY query;
    memset(&query, 0, sizeof query);
    query.PropertyId = (STORAGE_PROPERTY_ID)property;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DESCRIPTOR_HEADER header;
    memset(&header, 0, sizeof header);
    NTSTATUS status = DsmWinSendDeviceControl(STORAGE_QUERY_PROPERTY_CODE, device, &query, sizeof query,
                                              &header, sizeof header, nullptr);
    void *block = nullptr;
    // A size below the header's own could not hold even what was just read, so it is not used for
    // an allocation.
    if (NT_SUCCESS(status) && header.Size >= sizeof header) {
        block = ZarvoPlatformMalloc(header.Size, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
        status = DsmWinSendDeviceControl(STORAGE_QUERY_PROPERTY_CODE, device, &query, sizeof query, block,
                                         header.Size, nullptr);
    } else if (NT_SUCCESS(status)) {
        // Turns a successful query with an unusable size into a failure, so success implies that a
        // descriptor is returned.
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        // The block exists only when the second query was the one that failed.
        if (block != nullptr)
            ZarvoPlatformFree(block);
        OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, 0, nullptr,
                     "ZarvoWinQueryStorageDescriptor failed, status 0x%x", (unsigned)status);
        return status;
    }
    *descriptor = block;
    return status;
}

// ---- logging and tear-down -----------------------------------------------------------------

static uint32_t ReadMaskHalf(const WCHAR *parameters, const WCHAR *name)
{
    uint32_t value = 0;
    // A value that cannot be read counts as 0, so a missing name adds no bits to the mask.
    if (!NT_SUCCESS(OxavPlatformGetRegistryInteger(RTL_REGISTRY_ABSOLUTE, parameters, name, 1, &value)))
        return 0;
    return value;
}

static uint64_t ReadMask(const WCHAR *parameters, const char *low, const char *high)
{
    // The names arrive as narrow strings and are widened one character at a time, with at most 31
    // characters plus the terminator; longer names are cut.
    WCHAR lowName[32], highName[32];
    size_t i = 0;
    for (; low[i] != '\0' && i < 31; i++)
        lowName[i] = (WCHAR)low[i];
    lowName[i] = 0;
    for (i = 0; high[i] != '\0' && i < 31; i++)
        highName[i] = (WCHAR)high[i];
    highName[i] = 0;
    // The high half is widened before the shift, which would otherwise lose it: low 1 and high 2
    // give 0x0000000200000001.
    return (uint64_t)ReadMaskHalf(parameters, lowName) | ((uint64_t)ReadMaskHalf(parameters, highName) << 32);
}

void DsmReadLogMasks(const UNICODE_STRING *serviceKey, LogSettings *settings)
{
    if (serviceKey == nullptr || serviceKey->Buffer == nullptr || settings == nullptr)
        return;
    // "<service key>\Parameters", terminated.
    static const WCHAR suffix[] = u"\\Parameters";
    size_t chars = serviceKey->Length / sizeof(WCHAR);
    // The key's Length is in bytes and without a terminator, while the suffix array includes one.
    // A key of 10 characters needs (10 + 12) * 2 = 44 bytes.
    size_t bytes = (chars + sizeof suffix / sizeof(WCHAR)) * sizeof(WCHAR);
    auto *path = static_cast<WCHAR *>(ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    memcpy(path, serviceKey->Buffer, chars * sizeof(WCHAR));
    memcpy(path + chars, suffix, sizeof suffix);
    // The bits are ORed in, so the registry can switch logging on but cannot clear what is already
    // set.
    settings->logMask |= ReadMask(path, "SbLogMaskLow", "SbLogMaskHigh");
    char low[32], high[32];
    // Produces the value names MbLogMaskIndex0Low and MbLogMaskIndex0High.
    RtlStringCbPrintfA(low, sizeof low, "%s%dLow", "MbLogMaskIndex", 0);
    RtlStringCbPrintfA(high, sizeof high, "%s%dHigh", "MbLogMaskIndex", 0);
    settings->multiBitLogMask |= ReadMask(path, low, high);
    ZarvoPlatformFree(path);
}

void ZarvoPrimFini(void)
{
    // Events nobody took leave with the queue, not as a leak at unload.
    ZxEventQueueFini();
    ZarvoLogFini();
    ZxUnregisterModuleForLog(DSM_MPIO_LOG_MODULE);
    // Freed after the queue and the log have shut down. The hook below runs later still, so it can
    // rely on neither the log nor these two.
    ZarvoFreeSema(&zarvoSema);
    ZarvoFreeLock(&zarvoLock);
    if (dsmPlatformTeardownHook != nullptr)
        dsmPlatformTeardownHook();
}
