// The Brastovine module: rule B, the page reads, identities, port names,
// path refresh and nice names from VPD 0x82.
#include "lam_bv.h"

#include <cstdio>
#include <cstring>

#include "lam_vpd.h"
#include "mpx_helpers.h"
#include "mpx_probe.h"
#include "zarvo_log.h"

// Recognises a Brastovine disk by its INQUIRY data and serves its identity, port names and nice
// names to the driver through a descriptor of callbacks. The INQUIRY record is the shared state:
// the claim and the path refresh both go through ReadPages, which fills the record's upper part
// from VPD 0x83 and 0x82. The identity, port and storage callbacks then work from that record
// without touching the device, so the pages must have been stored first. Nice names are not kept
// there; each request reads page 0x82 again.
#define BV_PAGE_ALLOCATION 255u
// The page 0x82 read grows its buffer to the page at most this often.
#define BV_82_GROWTHS 2

// Byte 0 must be zero, which in INQUIRY data means a connected disk device. The product test
// covers 14 of the field's 16 bytes, so whatever follows "Vol" or "Alu" does not matter.
int32_t BvIsBrastovine(const uint8_t *r)
{
    return r[0] == 0 && memcmp(r + 8, "BRASTOVN", 8) == 0 &&
           (memcmp(r + 16, "Brastovine Vol", 14) == 0 || memcmp(r + 16, "Brastovine Alu", 14) == 0);
}

int32_t BvStoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received)
{
    // Clearing first means a rejected page leaves no identity of an earlier read behind, and
    // RecordHolds then fails. The range also covers the controller id, so BvStoreControllerId has
    // to run after this method.
    memset(record + BV_VOLUME_AT, 0, BV_AREA_END - BV_VOLUME_AT);
    uint32_t end = LamPageEnd(page, received);
    // The three numbers are association, code set and designator type: a binary NAA name of the
    // logical unit here, one of the target device next, then the relative port number of the
    // target port.
    const uint8_t *volume = LamFindDesignatorOf(page, end, 0, 1, 3);
    const uint8_t *target = LamFindDesignatorOf(page, end, 2, 1, 3);
    const uint8_t *port = LamFindDesignatorOf(page, end, 1, 1, 4);
    // All three designators must be present with the exact length, because the copies below use
    // fixed sizes: 16 bytes, 8 bytes turned into 16 digits, and a 4-byte port field.
    if (volume == nullptr || volume[3] != 16 || target == nullptr || target[3] != 8 || port == nullptr ||
        port[3] != 4)
        return 1;
    memcpy(record + BV_VOLUME_AT, volume + 4, 16);
    LamHexText(target + 4, 8, reinterpret_cast<char *>(record + BV_TARGET_AT));
    // The identifier starts at designator byte 4 and holds the port big-endian in its last two
    // bytes. Port 0x0102 has port[6] = 0x01 and port[7] = 0x02, so record byte 168 becomes 0x02
    // and byte 169 becomes 0x01.
    record[BV_PORT_AT] = port[7];
    record[BV_PORT_AT + 1] = port[6];
    return 0;
}

int32_t BvPageText(const uint8_t *page, uint32_t received, const char *key, const uint8_t **text)
{
    // The final zero byte is what keeps strstr, strchr and strlen inside the buffer, so this test
    // must come before them. Six bytes are the least that hold the header, the length at byte 4
    // and one byte of text.
    if (received < 6 || received < (uint32_t)page[3] + 4 || received < (uint32_t)page[4] + 6 ||
        page[received - 1] != 0)
        return -1;
    // The text runs from byte 5 to the zero byte the buffer ends with.
    const char *start = reinterpret_cast<const char *>(page + 5);
    const char *found = strstr(start, key);
    if (found == nullptr)
        return -1;
    // The value starts right behind the key: for "CID:A1|VolName:x" and the key "CID:" the result
    // is 2 and *text points at "A1". The value is not terminated, so callers must use the length.
    // A key with an empty value gives 0, not -1.
    found += strlen(key);
    const char *bar = strchr(found, '|');
    size_t length = bar != nullptr ? (size_t)(bar - found) : strlen(found);
    *text = reinterpret_cast<const uint8_t *>(found);
    return (int32_t)length;
}

// VPD 0x82, grown to the whole page: a pool block the caller frees (null on
// failure) and the bytes received.
static uint8_t *ReadPage82(DsmZarvoDev *device, uint32_t *received)
{
    // The first read uses the small buffer; its header then tells how large the page really is. A
    // length field of 0x0130 gives 304 + 4 = 308 bytes, so the block is freed and the page read
    // again into 308 bytes.
    uint32_t allocation = BV_PAGE_ALLOCATION;
    for (int growth = 0;; growth++) {
        uint8_t *page = static_cast<uint8_t *>(LamAllocate(allocation));
        if (!LamReadVpdPage(device, 0x82, allocation, page, received)) {
            ZarvoPlatformFree(page);
            return nullptr;
        }
        uint32_t whole = (((uint32_t)page[2] << 8) | page[3]) + 4;
        // Growth counts 0, 1 and 2 allow three reads at most, which ends the loop even if the
        // device reports a larger page each time. After the last one the page is returned though
        // it may be cut short.
        if (whole <= allocation || growth == BV_82_GROWTHS) {
            // Bytes behind the page's own end are dropped, because BvPageText expects the text's
            // zero byte to be the last one received.
            if (whole < *received)
                *received = whole;
            return page;
        }
        ZarvoPlatformFree(page);
        allocation = whole;
    }
}

void BvStoreControllerId(uint8_t *record, const uint8_t *page, uint32_t received)
{
    memset(record + BV_CID_AT, 0, BV_CID_MAX + 1);
    const uint8_t *text;
    int32_t length = BvPageText(page, received, "CID:", &text);
    // An id longer than 6 characters is left empty rather than cut. The seventh cleared byte stays
    // zero and terminates an id of full length.
    if (length >= 1 && length <= (int32_t)BV_CID_MAX)
        memcpy(record + BV_CID_AT, text, (size_t)length);
}

static int32_t ReadPages(DsmZarvoDev *device, uint8_t *record)
{
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(BV_PAGE_ALLOCATION));
    uint32_t received = 0;
    // Starts as failed so that an unsuccessful read of page 0x83 is reported in the same way as a
    // page without the needed designators.
    int32_t failed = 1;
    // Cleared before the read, so a device that no longer answers does not keep the identity from
    // an earlier refresh.
    memset(record + BV_VOLUME_AT, 0, BV_AREA_END - BV_VOLUME_AT);
    if (LamReadVpdPage(device, 0x83, BV_PAGE_ALLOCATION, page, &received))
        failed = BvStoreVpd83(record, page, received);
    ZarvoPlatformFree(page);
    if (failed)
        return 1;
    // A page 0x82 that cannot be read or used leaves the controller id empty.
    uint8_t *page82 = ReadPage82(device, &received);
    if (page82 != nullptr) {
        BvStoreControllerId(record, page82, received);
        ZarvoPlatformFree(page82);
    }
    return 0;
}

int32_t BvKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    if (!BvIsBrastovine(inquiry))
        return 0;
    // An add-path call is answered from the INQUIRY data alone, before the device is looked at. In
    // the other case the device is needed, and the claim holds only if ReadPages could store the
    // designators of page 0x83.
    if (addPathCall == 1)
        return 1;
    if (device == nullptr)
        return 0;
    // The caller's INQUIRY record: the claim keeps the pages in its upper part.
    return ReadPages(device, const_cast<uint8_t *>(inquiry)) == 0;
}

// Tells whether the record carries a stored identity: a volume identifier that is not all zero and
// a target text that is not empty. It relies on the area being cleared before each read.
static int32_t RecordHolds(const uint8_t *inquiry)
{
    static const uint8_t zero[16] = {};
    return memcmp(inquiry + BV_VOLUME_AT, zero, sizeof zero) != 0 && inquiry[BV_TARGET_AT] != 0;
}

static int32_t BvKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    // Zeroed before the check, so a caller that ignores the result, as
    // BvKLam_getStorageInfoFromInq does, works with an empty id and not with stack contents.
    memset(volId, 0, sizeof *volId);
    if (!RecordHolds(inquiry))
        return 1;
    volId->di_typeTag = 9;
    memcpy(volId->di_value, inquiry + BV_VOLUME_AT, 16);
    return 0;
}

// Fills the whole port record even when the INQUIRY record holds no identity; the return value of
// 1 is then the sole sign of it.
int32_t BvKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    memcpy(port->vendor, inquiry + 8, 8);
    memcpy(port->family, inquiry + 16, 16);
    port->portNumber = inquiry[BV_PORT_AT];
    port->controller = inquiry[BV_PORT_AT + 1];
    // The hexadecimal text and its terminator run into the spare bytes.
    memcpy(port->serial, inquiry + BV_TARGET_AT, 16);
    port->spare1[0] = 0;
    char cid[BV_CID_MAX + 1] = {};
    memcpy(cid, inquiry + BV_CID_AT, BV_CID_MAX);
    size_t n = strlen(cid);
    // An id of the full 6 characters loses its first one, so at most 5 remain for the display.
    // With "ABCDE1" and port byte 2 the display is "BCDE1-02"; an id of 5 characters or fewer is
    // shown whole.
    const char *name = n == BV_CID_MAX ? cid + 1 : cid;
    char controller[6] = {};
    memcpy(controller, name, strnlen(name, 5));
    snprintf(port->display, sizeof port->display, "%s-%02x", controller, port->portNumber);
    return RecordHolds(inquiry) ? 0 : 1;
}

static int32_t BvKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    // The port name callback is handed over so that the common fill can use this module's port
    // record. The storage-system id set below is the volume's own identifier, while the serial is
    // the target's 16 hexadecimal digits.
    LamActiveFill(inquiry, info, BvKLam_getPortName);
    OxsDiskIdUnion id;
    BvKLam_getVolIdFromInq(inquiry, &id);
    LamSetStsysId(info, &id);
    memcpy(info->serial, inquiry + BV_TARGET_AT, 16);
    LamCopyText(info->name, "BV", sizeof info->name - 1);
    return RecordHolds(inquiry) ? 0 : 1;
}

static int32_t BvKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    state->pathFailed = 0;
    // Rewrites the record from byte 128 on; the standard INQUIRY bytes before it stay as the
    // caller supplied them. The info and the refresh report are derived from the record, so they
    // must follow this step.
    if (ReadPages(path->lower, state->inquiry) != 0)
        return 1;
    BvKLam_getStorageInfoFromInq(state->inquiry, &state->info);
    LamRefreshed(state, 0, BvKLam_getVolIdFromInq);
    return 0;
}

static int32_t BvKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    const LamPortRecord *port = LamPathPort(path);
    if (port == nullptr)
        return 1;
    LamPutPortHex(first, port->portNumber);
    LamPutPortName(second, "");
    return 0;
}

// One name of the page into a field, with its log lines.
static void TakeName(const uint8_t *page, uint32_t received, const char *key, char *field, const char *volume,
                     const char *tooLong, const char *unparsed)
{
    const uint8_t *text;
    int32_t length = BvPageText(page, received, key, &text);
    // A missing key and an empty value are treated alike: the field is not set and the event is
    // logged.
    if (length <= 0)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, unparsed, volume);
    else if (!LamTakeNiceName(field, text, (uint32_t)length))
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, tooLong, volume);
}

static uint32_t BvKLam_getNiceNames(uint32_t command, void *block, uint32_t size)
{
    MpxNiceNameRequest *request;
    uint32_t answer = LamVolumeNiceNameRequest(command, block, size, &request);
    if (answer != 0)
        return answer;
    uint32_t received = 0;
    uint8_t *page = ReadPage82(request->path->lower, &received);
    if (page == nullptr)
        return 0x81A0;
    MpxNiceNameList *list = request->answer;
    MpxNiceNameEntry *entry = LamNiceNameEntry(list);
    const char *volume = LamVolumeName(request->path);
    TakeName(page, received, "VolName:", entry->name, volume, "Nice name for volume %s is too long\n",
             "Unable to parse nice name for volume %s\n");
    TakeName(page, received, "SysName:", list->stsysName, volume, "Array nice name for vol %s is too long\n",
             "Unable to parse array nice name for vol %s\n");
    // The names found by TakeName point into this page, so it is freed after both are taken. A
    // name that is missing or too long is logged and does not fail the request.
    ZarvoPlatformFree(page);
    return 0;
}

static int32_t BvKLam_supportsNiceNames(uint32_t *flag, const uint8_t *inquiry)
{
    (void)inquiry;
    *flag = 1;
    return 0;
}

static int32_t BvKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 17;
}

int32_t BvKLam_register(void)
{
    // "bv" keeps the driver-wide periodic-test switch and setting 408.
    LamDescriptor *d = LamRegister("bv", 2, MPX_LAM_STATE_REGISTERED, 0);
    d->claim = BvKLam_claim;
    d->getVolIdFromInq = BvKLam_getVolIdFromInq;
    d->getPortId = BvKLam_getPortName;
    d->probePath = MpxTUR;
    d->getPathState = BvKLam_getPathStorageInfo;
    d->getStsysInfo = BvKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = BvKLam_getArrayType;
    d->getStsysPolicy = LamPolicyNone;
    d->lamIocmd = BvKLam_getNiceNames;
    d->getPortNames = BvKLam_getPortDisplayNames;
    d->getStsysTextFlag = BvKLam_supportsNiceNames;
    d->probeOnRegister = 1;
    return 0;
}
