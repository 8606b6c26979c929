// zarvomt scsi and version: the SCSI request builder, the command through
// the SCSI method with its printed outcome, and the version banner.
#include "mpapi_client.h"
#include "zarvomt_exec.h"
#include "zarvomt_keywords.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Builds a SCSI request from the command line, sends it and prints its outcome, and also prints
// the version banner. initScsiReq fills the record one selector at a time, first choosing between
// a named command and a list of hex bytes when it gets cdb values. cmdScsi then passes the record
// to MpapiScsiCmd, lets printScsiResult show the reply, and releases the buffers the reply
// brought. The pointer declared here is an optional hook: it starts as null, and cmdVersion calls
// it only when it has been set.
void (*zarvomtListInstalledUpdates)(void) = nullptr;

namespace
{

const char kInternal[] = "ERROR: Internal error.\n\n";

// The result is independent of the message. printScsiResult passes ZREQ_OK to report a device's
// failure without failing the command itself.
int fail(OxavLibError_t *error, const char *message, int result, int line)
{
    ZarvomtFailWith(error, -2, MPAPI_ERR_INTERNAL, message, "zarvomt", line);
    return result;
}
#define FAIL(message, result) fail(error, message, result, __LINE__)

// The commands cdb= names with one value, matched without regard to case.
struct NamedCdb {
    const char *name;
    int inquiry; // 1: an INQUIRY of `page` (evpd 0 for standard data)
    int evpd;
    uint8_t page;
};
// A row with inquiry 0 ignores evpd and page and gets the bytes of kRtpg. Another command that is
// not an INQUIRY would need a choice of its own in named_cdb.
const NamedCdb kNamed[] = {
    {"inq", 1, 0, 0x00},    {"evpd0", 1, 1, 0x00},  {"evpd80", 1, 1, 0x80},
    {"evpd83", 1, 1, 0x83}, {"evpdc0", 1, 1, 0xC0}, {"rtpg", 0, 0, 0x00},
};
const uint8_t kRtpg[12] = {0xA3, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00};
// The data length of every named command, which is why these need no buflen option.
const int32_t kNamedLength = 255;

// Looks the value up in kNamed and fills the command, its length and its data length. For example,
// "EVPD80" matches evpd80 and becomes an INQUIRY with evpd 1 and page 0x80.
int named_cdb(const char *value, ZarvoSCSICdb_t *cdb, OxavLibError_t *error)
{
    for (const NamedCdb &n : kNamed) {
        if (strcasecmp(value, n.name) != 0)
            continue;
        if (n.inquiry)
            return initInquiryCdb(cdb, n.evpd, n.page, error);
        memcpy(cdb->arCommandBytes, kRtpg, sizeof kRtpg);
        cdb->nCommandBytes = sizeof kRtpg;
        cdb->nExtendedDataBytes = kNamedLength;
        return ZREQ_OK;
    }
    char message[ZARVOMT_LIST_NAME_BYTES + 64];
    snprintf(message, sizeof message, "ERROR: Unsupported SCSI command (%s).\n\n", value);
    return FAIL(message, ZREQ_INTERNAL);
}

// Each value is one byte read as hex: "12" stores 0x12, while "100" is 256 and is refused. The
// caller has already limited count to ZARVO_CDB_MAX_BYTES, and the loop relies on that.
int hex_cdb(uint32_t count, char (*values)[ZARVOMT_LIST_NAME_BYTES], ZarvoSCSICdb_t *cdb,
            OxavLibError_t *error)
{
    for (uint32_t i = 0; i < count; ++i) {
        // The standard conversion: white space, a sign and 0x are taken, a
        // text without digits is 0, a negative value gives its low byte.
        long byte = strtol(values[i], nullptr, 16);
        if (byte > 0xFF)
            return FAIL("ERROR: Invalid input CDB.\n\n", ZREQ_INTERNAL);
        cdb->arCommandBytes[i] = static_cast<uint8_t>(byte & 0xFF);
    }
    cdb->nCommandBytes = static_cast<int32_t>(count);
    int32_t length = 0;
    const char *buflen = ZarvomtOptText(ZOPT_BUFLEN);
    // buflen is required with hex bytes, because the data length of an arbitrary command is not
    // known here. A missing, unreadable or out-of-range value gets the same refusal, and the null
    // test must come before the conversion.
    if (!ZarvomtOpt(ZOPT_BUFLEN) || !buflen || OxavUtilStrToInt(buflen, &length) != OXAV_STRTOINT_OK ||
        length < ZARVOMT_SCSI_MIN_BUFLEN || length > ZARVOMT_SCSI_MAX_BUFLEN) {
        char message[128];
        snprintf(message, sizeof message, "ERROR: buflen value should be an integer in range (%d - %d).\n\n",
                 ZARVOMT_SCSI_MIN_BUFLEN, ZARVOMT_SCSI_MAX_BUFLEN);
        return FAIL(message, ZREQ_REFUSED);
    }
    cdb->nExtendedDataBytes = length;
    return ZREQ_OK;
}

} // namespace

// Any non-zero evpd is stored as 1. The data length is fixed at kNamedLength, so a caller that
// wants another length must change it afterwards.
int initInquiryCdb(ZarvoSCSICdb_t *cdb, int evpd, uint8_t page, OxavLibError_t *error)
{
    if (!cdb)
        return FAIL(kInternal, ZREQ_INTERNAL);
    const uint8_t bytes[6] = {0x12, static_cast<uint8_t>(evpd ? 0x01 : 0x00), page, 0x00, 0xFF, 0x00};
    // Clears the whole array first, so that no bytes of a longer earlier command stay behind the
    // six written here.
    memset(cdb->arCommandBytes, 0, sizeof cdb->arCommandBytes);
    memcpy(cdb->arCommandBytes, bytes, sizeof bytes);
    cdb->nCommandBytes = sizeof bytes;
    cdb->nExtendedDataBytes = kNamedLength;
    return ZREQ_OK;
}

// Handles one selector per call, so the device name and the command reach the same record through
// separate calls in either order.
int initScsiReq(int kind, uint32_t count, char (*values)[ZARVOMT_LIST_NAME_BYTES], ZarvomtScsiReq *scsiReq,
                OxavLibError_t *error)
{
    if (kind != ZSEL_DEV && kind != ZSEL_CDB)
        return ZREQ_OK;
    if (!scsiReq || !values || count == 0)
        return FAIL(kInternal, ZREQ_INTERNAL);
    if (kind == ZSEL_DEV) {
        // Only the first name is used, and it is not copied: the list must stay alive until the
        // request is done.
        scsiReq->devName = values[0];
        return ZREQ_OK;
    }
    ZarvoSCSICdb_t *cdb = &scsiReq->cdb;
    // Keeps hex_cdb from writing past arCommandBytes, so it has to come before that call.
    if (count > ZARVO_CDB_MAX_BYTES)
        return FAIL("ERROR: Too many cdb inputs.\n\n", ZREQ_INTERNAL);
    // The number of values alone decides the form. A single value is always looked up as a name,
    // so one lone hex byte is refused as an unsupported command.
    int result = count == 1 ? named_cdb(values[0], cdb, error) : hex_cdb(count, values, cdb, error);
    if (result != ZREQ_OK)
        return result;
    // hex_cdb has already checked buflen; this test also covers the fixed length of the named
    // commands.
    if (cdb->nExtendedDataBytes > ZARVOMT_SCSI_MAX_BUFLEN) {
        char message[128];
        snprintf(message, sizeof message, "ERROR: max scsi bytes exceeded request: (0x%x) Max:(0x%x).\n\n",
                 static_cast<unsigned>(cdb->nExtendedDataBytes), ZARVOMT_SCSI_MAX_BUFLEN);
        return FAIL(message, ZREQ_INTERNAL);
    }
    // Zero means that no data buffer is attached yet. cmdScsi frees whatever address it finds here
    // after the call.
    cdb->pExtendedData = 0;
    cdb->flags = ZARVO_CDB_DATA_IN;
    cdb->timeout = ZARVOMT_SCSI_TIMEOUT;
    return ZREQ_OK;
}

// Returns ZREQ_OK even when the device or driver refused the command, since that was reported as
// the answer. Only a null request or an oversized sense length gives ZREQ_INTERNAL.
int printScsiResult(const ZarvomtScsiReq *scsiReq, OxavLibError_t *error)
{
    if (!scsiReq)
        return FAIL(kInternal, ZREQ_INTERNAL);
    const ZarvoSCSIStatus_t &s = scsiReq->status;
    char message[64];
    switch (s.cmdStatus) {
    case 0:
        ZarvomtPrint("SCSI status is valid.\n");
        snprintf(message, sizeof message, "SCSI status:0x%02x.\n", s.scsiStatus);
        // A device's refusal is its answer, not the tool's failure.
        if (s.scsiStatus == 0)
            ZarvomtPrint("%s", message);
        else
            FAIL(message, ZREQ_OK);
        break;
    case 1:
        FAIL("SCSI command timed out.\n", ZREQ_OK);
        break;
    case 2:
        FAIL("SCSI command was rejected by underlying driver.\n", ZREQ_OK);
        break;
    default:
        FAIL("SCSI command failed and no status was obtained.\n", ZREQ_OK);
        break;
    }
    // The buffer address is kept as an integer in the record, so it passes through uintptr_t to
    // become a pointer; 0 becomes null and skips the dump.
    const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(scsiReq->cdb.pExtendedData));
    if (s.nBytesXfered != 0 && data) {
        // The dump never runs past the buffer the reply attached.
        uint32_t bytes = s.nBytesXfered;
        // For example, 300 bytes reported against a length of 255 dump 255. The sign is tested
        // first because a negative length would turn into a huge unsigned limit.
        if (scsiReq->cdb.nExtendedDataBytes >= 0 &&
            bytes > static_cast<uint32_t>(scsiReq->cdb.nExtendedDataBytes))
            bytes = static_cast<uint32_t>(scsiReq->cdb.nExtendedDataBytes);
        if (!ZarvomtOpt(ZOPT_DATA))
            ZarvomtPrint("SCSI data:\n");
        ZarvomtHexDump(data, bytes);
    }
    // Sense data is shown only when the command completed with a status; after a timeout or a
    // driver's rejection it is skipped.
    if (s.cmdStatus == 0 && s.nSenseBytesXfered != 0) {
        // A longer sense length is treated as a broken reply and refused, not cut as the data
        // length is above.
        if (s.nSenseBytesXfered > 255)
            return FAIL(kInternal, ZREQ_INTERNAL);
        if (!ZarvomtOpt(ZOPT_STATUS))
            ZarvomtPrint("SCSI sense data:\n");
        ZarvomtHexDump(s.arSenseData, s.nSenseBytesXfered);
    }
    return ZREQ_OK;
}

// Sends the request and then owns what the reply attached: a replaced device name and the data
// buffer are both freed here. The caller gets its record back with its own name and no buffer.
int cmdScsi(ZarvomtScsiReq *scsiReq, OxavLibError_t *error)
{
    if (!scsiReq)
        return FAIL(kInternal, ZREQ_INTERNAL);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    // The reply brings a name buffer of its own; the request's name is the
    // command line's.
    char *given = scsiReq->devName;
    int r = MpapiScsiCmd(scsiReq, &status);
    ZarvomtTrace("QVMT cmdScsi ppmpStatus %d.%x %x\n", r, static_cast<unsigned>(status.errStatus),
                 status.errNo);
    int result;
    if (r != 0) {
        ZarvomtTrace("QVMT cmdScsi errorstring %s\n", status.data);
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, status.data, "zarvomt", __LINE__);
        // A reply whose operation failed without a status still fails.
        int32_t code = status.data[0] ? 7 : status.errStatus ? status.errStatus : -2;
        // The code is 7 when the reply has a text, otherwise its errStatus, and -2 when that is 0
        // too, so a failed call is not reported with code 0.
        result = ZarvomtReportError(code, status.errNo, status.data, error);
    } else {
        result = printScsiResult(scsiReq, error);
    }
    // Only a name the reply brought is freed. The given one belongs to the command line's list and
    // must not be.
    if (scsiReq->devName != given)
        free(scsiReq->devName);
    scsiReq->devName = given;
    auto *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(scsiReq->cdb.pExtendedData));
    // The length test keeps a negative length from becoming a huge size. Clearing and freeing come
    // after the result has been printed, because the dump reads this buffer.
    if (data && scsiReq->cdb.nExtendedDataBytes > 0)
        memset(data, 0, static_cast<size_t>(scsiReq->cdb.nExtendedDataBytes));
    free(data);
    // Resets the address so that a second use of the record cannot read or free the old buffer.
    scsiReq->cdb.pExtendedData = 0;
    return result;
}

int cmdVersion(void)
{
    char build[32], version[64];
    // The build text is made first because it is the last piece of the version text below.
    snprintf(build, sizeof build, "(build %d%s)", 220, "");
    snprintf(version, sizeof version, "%d.%d %s%s%s%s", 6, 4, "", "", "", build);
    ZarvomtPrint("zarvomt: Quorvanel administration tool Version %s\n", version);
    if (zarvomtListInstalledUpdates)
        zarvomtListInstalledUpdates();
    return 0;
}
