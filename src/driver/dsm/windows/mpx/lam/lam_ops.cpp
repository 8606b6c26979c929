// Registration helpers, shared operations and record helpers of the array
// modules.
#include "lam_ops.h"

#include <cstring>

#include "mpx_helpers.h"
#include "mpx_services.h"
#include "zarvo_sync.h"

// Small building blocks that the array modules put into their descriptors or call while filling
// records and sending commands. LamRegister sets the common descriptor fields, and a few fixed
// answers serve families that have nothing to do for an operation. The copy helpers keep text
// within fixed fields, and the command helpers build CDBs and limit the lengths a status block
// reports.
#define LAM_TAG ('M' - 'A') // "OxaM"

LamDescriptor *LamRegister(const char *name, uint32_t extensionClass, uint32_t state, int32_t clearSwitches)
{
    LamDescriptor *d = MpxLamDescriptorLookup(name);
    d->lamVersion = 1;
    d->extensionClass = extensionClass;
    d->lamState = state;
    if (clearSwitches) {
        d->noAutoPathTests = 0;
        d->lamSetting408 = 0;
    }
    return d;
}

void LamTrespassDone(MpxDevice *path, uint32_t *result)
{
    (void)path;
    *result = 0;
}

int32_t LamPolicyNone(int32_t *policy, const uint8_t *inquiry)
{
    (void)inquiry;
    *policy = -1;
    return 0;
}

int32_t LamGoOn(MpxLamRequest *request, MpxVol *volume)
{
    (void)request;
    (void)volume;
    return 0;
}

uint32_t LamHostRegTypeOne(const uint8_t *inquiry)
{
    (void)inquiry;
    return 1;
}

// The zeroing supplies the padding and terminators that the modules' plain copies leave out, so it
// has to come before any field is filled.
LamPortRecord *LamPortRecordOf(MpxPortKey *key)
{
    memset(key, 0, sizeof(LamPortRecord));
    return reinterpret_cast<LamPortRecord *>(key);
}

void LamSetStsysId(MpxStsysInfo *info, const OxsDiskIdUnion *id)
{
    info->luIdType = id->di_typeTag;
    memcpy(info->luId, id->di_value, sizeof info->luId);
}

// The info part of the state must be filled first, because the interface option is taken from its
// lunFlags.
void LamReportPathState(MpxPathState *state, const OxsDiskIdUnion *volId)
{
    static_assert(sizeof state->volId == sizeof *volId, "the path reports a whole volume identity");
    memcpy(state->volId, volId, sizeof state->volId);
    state->ifopt = state->info.lunFlags[3];
}

void LamCopyText(char *field, const char *text, size_t max)
{
    size_t n = strnlen(text, max);
    memcpy(field, text, n);
    field[n] = '\0';
}

void LamPutPortName(char *field, const char *text)
{
    size_t n = strnlen(text, LAM_PORT_NAME_CHARS);
    memcpy(field, text, n);
    // Four characters fill the field without a terminator: "SP A" is stored bare, while "12" gets
    // one.
    if (n < LAM_PORT_NAME_CHARS)
        field[n] = '\0';
}

int32_t LamDecodeSense(const ZarvoSCSIStatus_t *status, uint8_t *key, uint8_t *asc, uint8_t *ascq)
{
    *key = *asc = *ascq = 0;
    if (status == nullptr || status->cmdStatus != ZARVO_SCSI_CMD_DONE || status->scsiStatus != 2)
        return 0;
    // The reported sense length is cut to the size of the array, so decoding cannot run past it.
    uint32_t length = status->nSenseBytesXfered;
    if (length > sizeof status->arSenseData)
        length = sizeof status->arSenseData;
    return OxavGetSenseKeyAscAscq(status->arSenseData, key, asc, ascq, length);
}

uint32_t LamBytesMoved(const ZarvoSCSIStatus_t *status, uint32_t length)
{
    return status->nBytesXfered < length ? status->nBytesXfered : length;
}

void *LamAllocate(size_t bytes)
{
    return ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, LAM_TAG);
}

int32_t LamVendorReservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    // Indexed by operation: 2 sends action 0x1F and 3 sends 0x02. The range check below must
    // therefore precede the lookup.
    static const uint8_t action[4] = {0x00, 0x01, 0x1F, 0x02};
    if (operation < 0 || operation > 3 || path == nullptr)
        return 1;
    // The host id goes out high byte first: 0x01020304 fills CDB bytes 3 to 6 with 01 02 03 04.
    uint32_t id = mpxDriverSwitches.hostId;
    uint8_t cdb[10] = {0x5F,
                       action[operation],
                       4,
                       (uint8_t)(id >> 24),
                       (uint8_t)(id >> 16),
                       (uint8_t)(id >> 8),
                       (uint8_t)id,
                       0,
                       0,
                       0};
    // Turns the sender's 1 for success into the 0 that callers of the reservation expect.
    return LamSendCdb(path->lower, cdb, sizeof cdb, nullptr, 0, LAM_DATA_NONE, 0, status) ? 0 : 1;
}

void LamAdjustProCdb(int32_t kind, uint8_t *cdb, uint32_t length)
{
    static const uint8_t action[3] = {0x20, 0x26, 0x46};
    // A CDB shorter than 10 bytes or an unknown kind is left unchanged, without an error to the
    // caller.
    if (cdb == nullptr || length < 10 || kind < 0 || kind > 2)
        return;
    cdb[1] = action[kind];
}

void LamFlagReregistration(MpxDevice *path)
{
    if (path != nullptr)
        MpxStorSysFlagReregistration(path, 1);
}
