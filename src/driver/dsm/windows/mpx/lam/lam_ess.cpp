// The IBM module: the model table, the claim with its VPD 0x83 step,
// identities, port names, path refresh and the 2810XIV nice names.
#include "lam_ess.h"

#include <cstdio>
#include <cstring>

#include "lam_vpd.h"
#include "mpx_helpers.h"
#include "mpx_probe.h"
#include "zarvo_log.h"

// Supports the IBM 2105, 2107 and 2810XIV disks, whose handling differs by the model that
// EssModelOf derives from the INQUIRY data. The claim and the path refresh read VPD 0x83 and let
// EssStoreVpd83 keep it in the upper part of the INQUIRY record. Volume ids and the 2810XIV port
// are later taken from that copy, while serials and the 2105 and 2107 ports come from the INQUIRY
// bytes below it. Callbacks that use the copy therefore depend on a successful store.
// EssKLam_register ties the callbacks to the driver.
#define ESS_PAGE_ALLOCATION 255u
#define ESS_LOG_EVENT 0x2000000ull

// The model table beside the LUN designator test: the designator's length,
// the array type and name.
struct EssRow {
    uint8_t length;
    int32_t arrayType;
    const char *arrayName;
};

// Indexed directly by the EssModel value, so the rows must stay in the order of that enumeration.
// The first row answers for ESS_MODEL_NONE with length 0, type -1 and an empty name, which lets
// callers index without a check.
static const EssRow kRows[4] = {
    {0, -1, ""},
    {32, 5, "IBM 2105"},
    {16, 9, "IBM 2107"},
    {8, 13, "IBM 2810XIV"},
};

EssModel EssModelOf(const uint8_t *r)
{
    // The vendor field is compared in full, with its trailing blanks. The null test lets callers
    // pass a missing record and get ESS_MODEL_NONE.
    if (r == nullptr || memcmp(r + 8, "IBM     ", 8) != 0)
        return ESS_MODEL_NONE;
    return EssKULam_model(r);
}

int32_t EssStoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received)
{
    // The model comes from the record's own INQUIRY bytes, so these must be in place before the
    // page is stored.
    EssModel model = EssModelOf(record);
    uint32_t end = LamPageEnd(page, received);
    const uint8_t *lun = ZarvoFindDesignator(page, end, 0);
    // Checked before the area is cleared, so a page refused here leaves the earlier copy
    // untouched.
    if (model == ESS_MODEL_NONE || !EssKULam_isLunIdDescriptor(record, lun))
        return 1;
    uint8_t *area = record + ESS_AREA_AT;
    if (model != ESS_MODEL_2810) {
        memset(area, 0, 128);
        // The page is copied from its header on, which puts its first designator at record byte
        // 132 and the identifier at 136. Bytes beyond a short page stay zero from the clearing
        // above.
        memcpy(area, page, received < 128 ? received : 128);
        return 0;
    }
    // Counts the 4 leading zero bytes, the 4-byte designator header and the identifier, which
    // together must stay below the area's 128 bytes.
    if (lun[3] + 8u >= 128)
        return 1;
    memset(area, 0, 128);
    // Placed behind 4 zero bytes so that the identifier lies at record byte 136, as in the copied
    // pages of the other models. EssKLam_getVolIdFromInq can then use one offset for all of them.
    memcpy(area + 4, lun, 4u + lun[3]);
    // The relative target port: only designators received whole are read.
    const uint8_t *port = LamFindDesignatorOf(page, end, 1, 1, 4);
    // A page without a port designator is still accepted, since the volume can be identified.
    // EssKLam_getPortName will fail for such a record, because StoredPort finds zeros there.
    if (port == nullptr)
        return 0;
    // The port designator goes directly behind the LUN designator, wherever it stood in the page.
    // With an 8-byte identifier at is 16, so it starts at record byte 144 and its 8 bytes end at
    // 151.
    uint32_t at = 8u + lun[3];
    if (at + 4u + port[3] > 128) {
        // The LUN designator was already written, so the area is cleared again to leave no
        // half-stored identity.
        memset(area, 0, 128);
        return 1;
    }
    memcpy(area + at, port, 4u + port[3]);
    return 0;
}

int32_t EssKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    // The two kinds of call are told apart by their arguments: an add-path call comes without a
    // device, and a new claim comes with one. Either mismatch is logged and refused, so the page
    // read further down has a device to work on.
    if (device != nullptr && addPathCall == 1) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, ESS_LOG_EVENT, nullptr, "EssKLam_claim failed new claim\n");
        return 0;
    }
    if (device == nullptr && addPathCall == 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, ESS_LOG_EVENT, nullptr,
                     "EssKLam_claim failed MP_IOCMD_ADD_PATH\n");
        return 0;
    }
    if (inquiry[0] != 0 || inquiry[1] != 0 || EssModelOf(inquiry) == ESS_MODEL_NONE)
        return 0;
    // Without a device no page can be read, so an add-path call is decided by the INQUIRY data
    // alone and the record stays unchanged.
    if (addPathCall == 1)
        return 1;
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(ESS_PAGE_ALLOCATION));
    uint32_t received = 0;
    int32_t claimed = 0;
    // The caller's INQUIRY record: the claim keeps the page in its upper part.
    if (LamReadVpdPage(device, 0x83, ESS_PAGE_ALLOCATION, page, &received))
        claimed = EssStoreVpd83(const_cast<uint8_t *>(inquiry), page, received) == 0;
    ZarvoPlatformFree(page);
    return claimed;
}

int32_t EssKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    EssModel model = EssModelOf(inquiry);
    if (model == ESS_MODEL_NONE)
        return 1;
    // Tag 7 marks an identifier that is text and 9 a binary one, which is why
    // EssKLam_formatDeviceId copies the former and converts the latter to hexadecimal.
    volId->di_typeTag = model == ESS_MODEL_2105 ? 7u : 9u;
    // The model alone sets the length: 32, 16 or 8 bytes. The rest of the value stays zero from
    // the clearing above, so ids of the same volume compare equal.
    memcpy(volId->di_value, inquiry + ESS_ID_AT, kRows[model].length);
    return 0;
}

int32_t EssKLam_formatDeviceId(const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *text)
{
    memset(text, 0, ZARVO_DISK_ID_TEXT_BYTES);
    EssModel model = EssModelOf(inquiry);
    if (model == ESS_MODEL_NONE)
        return 1;
    if (model == ESS_MODEL_2105)
        memcpy(text, volId->di_value, 32);
    else
        LamHexText(volId->di_value, kRows[model].length, text);
    return 0;
}

void EssSerial(const uint8_t *inquiry, char *serial)
{
    // Clearing all 21 bytes terminates the 5 and 7 characters copied below and leaves an empty
    // string for an unknown model.
    memset(serial, 0, 21);
    switch (EssModelOf(inquiry)) {
    case ESS_MODEL_2105:
        memcpy(serial, inquiry + 39, 5);
        break;
    case ESS_MODEL_2107:
        memcpy(serial, inquiry + 36, 7);
        break;
    case ESS_MODEL_2810:
        // This model's serial is shown as a decimal number, unlike the others, whose characters
        // are copied as they stand.
        snprintf(serial, 21, "%d", (int)LamHexValue(inquiry + 36, 4));
        break;
    case ESS_MODEL_NONE:
        break;
    }
}

// The stored 2810XIV relative-target-port designator, or null.
static const uint8_t *StoredPort(const uint8_t *inquiry)
{
    const uint8_t *lun = inquiry + ESS_LUN_AT;
    // Repeats the placement used by EssStoreVpd83, so the two must change together. The check that
    // follows makes sure a designator header and 4 identifier bytes fit before any of them is
    // read.
    uint32_t at = 8u + lun[3];
    if (at + 8 > 128)
        return nullptr;
    const uint8_t *port = inquiry + ESS_AREA_AT + at;
    // When no port was stored the bytes are zero and the type test fails. The length tests
    // guarantee that bytes 6 and 7, which EssKLam_getPortName reads, belong to the designator.
    if (LAM_TYPE(port) != 4 || LAM_ASSOC(port) != 1 || port[3] < 4 || at + 4u + port[3] > 128)
        return nullptr;
    return port;
}

// Vendor, family and serial are filled in before the model is examined, so they are set even when
// the result is 1.
int32_t EssKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    memcpy(port->vendor, inquiry + 8, 8);
    memcpy(port->family, inquiry + 16, 16);
    EssModel model = EssModelOf(inquiry);
    char serial[21];
    EssSerial(inquiry, serial);
    memcpy(port->serial, serial, strnlen(serial, 20));
    switch (model) {
    case ESS_MODEL_2105:
        port->portNumber = inquiry[97];
        snprintf(port->display, sizeof port->display, "%02X", port->portNumber);
        return 0;
    case ESS_MODEL_2107:
        // One byte holds two values: the low half is the port and the high half the controller.
        // With byte 96 = 0x01 and byte 97 = 0x23 the port is 3, the controller 2 and the display
        // "0123".
        port->portNumber = inquiry[97] & 0x0F;
        port->controller = inquiry[97] >> 4;
        port->spare2[0] = inquiry[96];
        snprintf(port->display, sizeof port->display, "%02X%X%X", port->spare2[0], port->controller,
                 port->portNumber);
        return 0;
    case ESS_MODEL_2810: {
        const uint8_t *d = StoredPort(inquiry);
        if (d == nullptr)
            return 1;
        port->portNumber = d[7];
        port->controller = d[6];
        // The port is kept as the device reports it but shown one higher: d[6] = 1 and d[7] = 0
        // give "0101". EssPortDisplayNames adds the same 1, so both texts agree.
        snprintf(port->display, sizeof port->display, "%02X%02X", port->controller, port->portNumber + 1);
        return 0;
    }
    case ESS_MODEL_NONE:
        break;
    }
    return 1;
}

int32_t EssKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    LamActiveFill(inquiry, info, EssKLam_getPortName);
    OxsDiskIdUnion id;
    // The result can be ignored because the id is zeroed before the model is checked; an unknown
    // model then yields an empty id and, from the table, an empty name.
    EssKLam_getVolIdFromInq(inquiry, &id);
    LamSetStsysId(info, &id);
    EssSerial(inquiry, info->serial);
    LamCopyText(info->name, kRows[EssModelOf(inquiry)].arrayName, sizeof info->name - 1);
    return 0;
}

static int32_t EssKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    // The INQUIRY data is refreshed before the page is read, since EssStoreVpd83 picks the layout
    // by the model found in this record.
    int32_t failed = MpxInquiryTimed(path, state->inquiry, status) != 0;
    ZarvoPlatformFree(status);
    if (failed)
        return 1;
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(ESS_PAGE_ALLOCATION));
    uint32_t received = 0;
    // The page is stored only after a successful read. Either failure ends the refresh before the
    // info is rebuilt.
    failed = !LamReadVpdPage(path->lower, 0x83, ESS_PAGE_ALLOCATION, page, &received) ||
             EssStoreVpd83(state->inquiry, page, received) != 0;
    ZarvoPlatformFree(page);
    if (failed)
        return 1;
    EssKLam_getStorageInfoFromInq(state->inquiry, &state->info);
    LamRefreshed(state, 0, EssKLam_getVolIdFromInq);
    return 0;
}

// Uses the port record that EssKLam_getPortName filled, so the numbers there must belong to the
// same model. For a 2107 with port 3, controller 2 and spare byte 1 the names are "3" and "21". An
// unknown model leaves both outputs unwritten.
int32_t EssPortDisplayNames(const uint8_t *inquiry, const LamPortRecord *port, char *first, char *second)
{
    char a[16], b[16];
    switch (EssModelOf(inquiry)) {
    case ESS_MODEL_2105:
        snprintf(a, sizeof a, "%x", port->portNumber);
        snprintf(b, sizeof b, "N/A");
        break;
    case ESS_MODEL_2107:
        snprintf(a, sizeof a, "%x", port->portNumber);
        snprintf(b, sizeof b, "%x%x", port->controller, port->spare2[0]);
        break;
    case ESS_MODEL_2810:
        snprintf(a, sizeof a, "%x", port->portNumber + 1);
        snprintf(b, sizeof b, "%x", port->controller);
        break;
    case ESS_MODEL_NONE:
        return 1;
    }
    LamPutPortName(first, a);
    LamPutPortName(second, b);
    return 0;
}

static int32_t EssKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    const LamPortRecord *port = LamPathPort(path);
    if (port == nullptr)
        return 1;
    return EssPortDisplayNames(LamPathRecord(path), port, first, second);
}

// The name in a designator of the page (index; the name runs from
// designator byte `from` to its end) when it is an ASCII designator of type
// 0 received whole and long enough: its length (*name set), else -1.
static int32_t DesignatorName(const uint8_t *page, uint32_t end, uint32_t index, uint32_t from,
                              const uint8_t **name)
{
    const uint8_t *d = ZarvoFindDesignator(page, end, index);
    // The walk stops when a designator would begin beyond page offset 128.
    if (d == nullptr || d - page > 128 || LAM_CODE_SET(d) != 2 || LAM_TYPE(d) != 0 || 4u + d[3] < from)
        return -1;
    *name = d + from;
    // Counts from the designator's start, including its 4-byte header: with d[3] = 12 and from = 8
    // the name has 4 + 12 - 8 = 8 characters. The test above keeps this from going negative; 0 is
    // possible. The name is not terminated.
    return (int32_t)(4u + d[3] - from);
}

void EssParseNiceNames(const uint8_t *page, uint32_t received, MpxNiceNameList *answer, const char *volume)
{
    MpxNiceNameEntry *entry = LamNiceNameEntry(answer);
    uint32_t end = LamPageEnd(page, received);
    const uint8_t *name;
    // Designators are counted from 0, so the volume name is taken from the third and the host name
    // from the fourth. They are handled independently: a failure of the first is logged and the
    // second is still tried.
    int32_t length = DesignatorName(page, end, 2, 8, &name);
    if (length < 0)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Unable to determine name for volume %s\n",
                     volume);
    else if (!LamTakeNiceName(entry->name, name, (uint32_t)length))
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for volume %s is too long\n",
                     volume);
    else
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for volume %s is %s\n", volume,
                     entry->name);
    length = DesignatorName(page, end, 3, 9, &name);
    if (length < 0)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "Unable to determine host name for volume %s\n", volume);
    else if (!LamTakeNiceName(answer->stsysName, name, (uint32_t)length))
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for host group %s is too long\n",
                     volume);
    else
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for host group %s is %s\n", volume,
                     answer->stsysName);
}

static uint32_t EssKLam_getNiceNames(uint32_t command, void *block, uint32_t size)
{
    MpxNiceNameRequest *request;
    uint32_t answer = LamVolumeNiceNameRequest(command, block, size, &request);
    if (answer != 0)
        return answer;
    uint32_t received = 0;
    uint8_t *page = LamReadNiceNamePage(request->path, ESS_PAGE_ALLOCATION, &received);
    if (page == nullptr)
        return 0x81A0;
    EssParseNiceNames(page, received, request->answer, LamVolumeName(request->path));
    ZarvoPlatformFree(page);
    return 0;
}

static int32_t EssKLam_supportsNiceNames(uint32_t *flag, const uint8_t *inquiry)
{
    *flag = inquiry != nullptr && EssModelOf(inquiry) == ESS_MODEL_2810 ? 1 : 0;
    return 0;
}

static int32_t EssKLam_getArrayType(const uint8_t *inquiry, MpxDevice *)
{
    // An unknown model, or a null record, selects the first row and gives -1.
    return kRows[EssModelOf(inquiry)].arrayType;
}

int32_t EssKLam_register(void)
{
    // Unlike the Brastovine module, this one also sets getVolName, because its ids are text for
    // one model and binary for the others.
    LamDescriptor *d = LamRegister("ess", 2, MPX_LAM_STATE_REGISTERED, 1);
    d->claim = EssKLam_claim;
    d->getVolIdFromInq = EssKLam_getVolIdFromInq;
    d->getPortId = EssKLam_getPortName;
    d->getVolName = EssKLam_formatDeviceId;
    d->preDispatch = LamGoOn;
    d->probePath = MpxMODESENSE;
    d->getPathState = EssKLam_getPathStorageInfo;
    d->getStsysInfo = EssKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = EssKLam_getArrayType;
    d->getStsysPolicy = LamPolicyNone;
    d->lamIocmd = EssKLam_getNiceNames;
    d->getPortNames = EssKLam_getPortDisplayNames;
    d->getStsysTextFlag = EssKLam_supportsNiceNames;
    d->probeOnRegister = 1;
    return 0;
}
