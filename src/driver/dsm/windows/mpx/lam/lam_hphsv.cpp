// The HP HSV module: the claim with its page reads, identities, the owner
// and transition state, port names, path refresh and trespass by START STOP
// UNIT with its confirmation and waits.
#include "lam_hphsv.h"

#include <cstdio>
#include <cstring>

#include "lam_vpd.h"
#include "mpx_probe.h"

// Recognises two controller models, keeps parts of two VPD pages in their INQUIRY record and
// derives identity, port and owner data from fixed offsets of it. A new claim reads the pages, and
// the path refresh reads them again into a path state. ReadState puts a new standard INQUIRY in
// front of that refresh, and the trespass repeats it until lunState is 1, a read fails or its
// waits run out.
#define HPHSV_PAGE_ALLOCATION 255u
#define HPHSV_START_RETRIES 3u

// Vendors are compared over all 8 bytes, padding included, and products over 6, so characters
// after the model number do not matter.
int32_t HphsvKLam_getArrayType(const uint8_t *r, MpxDevice *)
{
    if (r == nullptr)
        return -1;
    bool vendor = false;
    static const char *const vendors[4] = {"DEC     ", "COMPAQ  ", "HP      ", "HPQ     "};
    for (const char *v : vendors)
        vendor = vendor || memcmp(r + 8, v, 8) == 0;
    if (!vendor)
        return -1;
    if (memcmp(r + 16, "HSV100", 6) == 0)
        return 3;
    if (memcmp(r + 16, "HSV110", 6) == 0)
        return 4;
    return -1;
}

// Bytes 0 and 1 are read before HphsvKLam_getArrayType tests for null, so the record must not be
// null here.
static int32_t IsHsv(const uint8_t *r)
{
    return r[0] == 0 && r[1] == 0 && HphsvKLam_getArrayType(r, nullptr) != -1;
}

// VPD 0x80 and 0x83 into the record: 0, or 1 when a read failed.
static int32_t ReadPages(DsmZarvoDev *device, uint8_t *record)
{
    // One buffer serves both pages, so the serial is set aside before the second read overwrites
    // it. The record is written after both reads succeed, and a failure leaves it unchanged.
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(HPHSV_PAGE_ALLOCATION));
    uint32_t received = 0;
    int32_t failed = 1;
    uint8_t serial[10] = {}, identity[16] = {};
    if (LamReadVpdPage(device, 0x80, HPHSV_PAGE_ALLOCATION, page, &received)) {
        memcpy(serial, page + 4, sizeof serial);
        if (LamReadVpdPage(device, 0x83, HPHSV_PAGE_ALLOCATION, page, &received)) {
            memcpy(identity, page + 8, sizeof identity);
            memcpy(record + 150, serial, sizeof serial);
            memcpy(record + HPHSV_ID_AT, identity, sizeof identity);
            failed = 0;
        }
    }
    ZarvoPlatformFree(page);
    return failed;
}

int32_t HphsvKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    if (!IsHsv(inquiry))
        return 0;
    // An added path is accepted on its INQUIRY data alone, so this test must come before the one
    // that refuses a null device.
    if (addPathCall == 1)
        return 1;
    if (device == nullptr)
        return 0;
    // The caller's INQUIRY record: the claim keeps the pages in it.
    return ReadPages(device, const_cast<uint8_t *>(inquiry)) == 0;
}

static int32_t HphsvKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    volId->di_typeTag = 9;
    memcpy(volId->di_value, inquiry + HPHSV_ID_AT, 16);
    return 0;
}

int32_t HphsvKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    memcpy(port->vendor, inquiry + 8, 8);
    memcpy(port->family, inquiry + 16, 16);
    memcpy(port->serial, inquiry + 130, 8);
    // One byte carries both numbers: 0x05 gives port number 5 and, from bits 2 and 0, the text "B
    // 1".
    uint8_t b = inquiry[145];
    port->portNumber = b & 0x0F;
    snprintf(port->display, sizeof port->display, "%c %X", (b & 4) ? 'B' : 'A', b & 1);
    return 0;
}

int32_t HphsvKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    uint8_t b = inquiry[145];
    info->inquiryByte0 = inquiry[0] & 0x1F;
    // The qualifier bit wins over the transition bit. State 1 is the one HphsvKLam_trespass waits
    // for.
    if (inquiry[0] & 0x20)
        info->lunState = 3;
    else if (inquiry[96] & 0x01)
        info->lunState = 2;
    else
        info->lunState = 1;
    info->defaultOwner = (inquiry[96] & 0x40) == 0 ? 1 : 0;
    info->moduleByte = b & 1;
    info->controller = (b >> 2) & 1;
    OxsDiskIdUnion id;
    HphsvKLam_getVolIdFromInq(inquiry, &id);
    LamSetStsysId(info, &id);
    LamHexText(inquiry + 130, 8, info->serial);
    memcpy(info->name, inquiry + 8, 8);
    // Padding spaces become terminators, so "HP" followed by six spaces ends after two characters.
    for (int i = 0; i < 8; i++)
        if (info->name[i] == ' ')
            info->name[i] = '\0';
    info->name[8] = '\0';
    char own[11] = {}, other[11] = {};
    memcpy(own, inquiry + 36, 10);
    memcpy(other, inquiry + 46, 10);
    char letter = info->controller ? 'B' : 'A', otherLetter = info->controller ? 'A' : 'B';
    // The id at 36 belongs to the path's own controller, so its slot follows bit 2 of byte 145.
    // For controller 1 it goes to slot 1 as Controller B, and the id at 46 goes to slot 0 as
    // Controller A.
    snprintf(info->controllerName[info->controller], sizeof info->controllerName[0],
             "Controller %c [ID %10s]", letter, own);
    snprintf(info->controllerName[1 - info->controller], sizeof info->controllerName[0],
             "Controller %c [ID %10s]", otherLetter, other);
    memcpy(info->moduleFields, "0.0.0.0", 8);
    info->lunFlags[3] = 0;
    return 0;
}

// This reads the VPD pages but not the standard INQUIRY, so the owner and transition bits are as
// current as the bytes the caller put in the state.
int32_t HphsvKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    if (ReadPages(path->lower, state->inquiry) != 0)
        return 1;
    HphsvKLam_getStorageInfoFromInq(state->inquiry, &state->info);
    LamRefreshed(state, 0, HphsvKLam_getVolIdFromInq);
    return 0;
}

// The path's state as it is now: its standard INQUIRY read again (the owner
// and transition bits live there), then the module's refresh. 0 on success.
static int32_t ReadState(MpxDevice *path, MpxPathState *state)
{
    memset(state, 0, sizeof *state);
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t failed = MpxInquiryTimed(path, state->standard, status) != 0;
    ZarvoPlatformFree(status);
    if (failed)
        return 1;
    // The copy must come before the refresh, which adds the pages to this record and takes the
    // state bits from it.
    memcpy(state->inquiry, state->standard, sizeof state->inquiry);
    return HphsvKLam_getPathStorageInfo(path, state);
}

void HphsvKLam_trespass(MpxDevice *path, uint32_t *result)
{
    const uint8_t cdb[6] = {0x1B, 0, 0, 0, 1, 0};
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    if (!LamSendCdb(path->lower, cdb, sizeof cdb, nullptr, 0, LAM_DATA_NONE, HPHSV_START_RETRIES, status)) {
        // Sense key 2 with 04/03 means not ready, manual intervention required, and gives 3; other
        // failures give 1. The three values are looked at only after LamDecodeSense has succeeded.
        uint8_t key, asc, ascq;
        *result =
            LamDecodeSense(status, &key, &asc, &ascq) && key == 2 && asc == 0x04 && ascq == 0x03 ? 3 : 1;
        ZarvoPlatformFree(status);
        return;
    }
    ZarvoPlatformFree(status);
    // Stops at the first confirmation, and a null hook counts as one. After four refusals the code
    // still goes on to read the state.
    for (int i = 0; i < HPHSV_TRESPASS_CONFIRMS; i++)
        if (MpxTrespassConfirmHook == nullptr || MpxTrespassConfirmHook(path))
            break;
    MpxPathState *state = static_cast<MpxPathState *>(LamAllocate(sizeof(MpxPathState)));
    int32_t failed = ReadState(path, state);
    // One read before the loop and up to nine inside it make ten at most. A failed read ends the
    // wait at once and leads to result 3.
    for (int wait = 0; !failed && state->info.lunState != 1 && wait < HPHSV_TRESPASS_WAITS; wait++) {
        MpxDelay(1);
        failed = ReadState(path, state);
    }
    *result = !failed && state->info.lunState == 1 ? 0 : 3;
    ZarvoPlatformFree(state);
}

static int32_t HphsvKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    const uint8_t *r = LamPathRecord(path);
    LamPutPortHex(first, r[145] & 1);
    LamPutPortHex(second, (r[145] >> 2) & 1);
    return 0;
}

int32_t HphsvKLam_register(void)
{
    LamDescriptor *d = LamRegister("hphsx", 3, MPX_LAM_STATE_REGISTERED, 1);
    d->claim = HphsvKLam_claim;
    d->getVolIdFromInq = HphsvKLam_getVolIdFromInq;
    d->getPortId = HphsvKLam_getPortName;
    d->probePath = MpxZeroLengthWrite;
    d->getPathState = HphsvKLam_getPathStorageInfo;
    d->getStsysInfo = HphsvKLam_getStorageInfoFromInq;
    d->trespassPath = HphsvKLam_trespass;
    d->getArrayType = HphsvKLam_getArrayType;
    d->getStsysPolicy = LamPolicyNone;
    d->getPortNames = HphsvKLam_getPortDisplayNames;
    return 0;
}
