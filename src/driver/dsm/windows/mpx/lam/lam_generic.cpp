// The generic array module ("generic"): any disk whose vendor and product
// are on its supported-device list and that no family module took. Volume
// and storage-system identities come from the first suitable designator of
// VPD page 0x83, which the claim keeps in the INQUIRY record. The maker's
// Tobrask file server (5.6 and later) also carries its serial and network
// address in its INQUIRY data, which name its port.
#include "lam_generic.h"

#include <cstdio>
#include <cstring>

#include "zarvo_log.h"

// Where the VPD 0x83 copy lies in the INQUIRY record, and how many page bytes
// it holds (page bytes 0-116 for an ordinary device, 0-23 for Tobrask). A
// walk of the copy never reads past them, whatever the page length says.
#define GENERIC_VPD83_AT 128u
#define GENERIC_VPD83_KEPT 117u
#define TOBRASK_VPD83_AT 208u
#define TOBRASK_VPD83_KEPT 24u
#define GENERIC_VPD83_ALLOCATION 255u
#define GENERIC_VPD_RETRIES 3u

#define TOBRASK_SERIAL_LENGTH 120u
#define TOBRASK_SERIAL_AT 124u
#define TOBRASK_SERIAL_MAX 20u
#define TOBRASK_ADDRESS_BYTES 16u

static LamDescriptor *genericLam;

int32_t GenericIsTobrask(const uint8_t *inquiry)
{
    if (memcmp(inquiry + 8, "OXA     ", 8) != 0 || memcmp(inquiry + 16, "Tobrask", 7) != 0)
        return 0;
    return inquiry[45] > '5' || (inquiry[45] == '5' && inquiry[47] == '6');
}

const uint8_t *GenericSuitableDesignator(const uint8_t *page, uint32_t available)
{
    if (page == nullptr || available < 4)
        return nullptr;
    uint32_t limit = (((uint32_t)page[2] << 8) | page[3]) + 4;
    if (limit > available)
        limit = available;
    for (uint32_t i = 0;; i++) {
        const uint8_t *d = ZarvoFindDesignator(page, limit, i);
        if (d == nullptr)
            return nullptr;
        uint8_t type = (uint8_t)(((d[1] & 0x0F) - 1) & 0x0F);
        uint8_t codeSet = d[0] & 0x0F;
        if (type <= 2 && ((codeSet == 1 && d[3] < 22) || (codeSet == 2 && d[3] <= 32)))
            return d;
    }
}

// The designator as a device id: kind 9 binary, 7 ASCII.
static void DesignatorToId(const uint8_t *d, OxsDiskIdUnion *id)
{
    memset(id, 0, sizeof *id);
    id->di_typeTag = (d[0] & 0x0F) == 1 ? 9u : 7u;
    memcpy(id->di_value, d + 4, d[3]);
}

// The stored copy of VPD 0x83 and how many of its bytes the record holds.
static const uint8_t *StoredVpd83(const uint8_t *inquiry, uint32_t *kept)
{
    if (GenericIsTobrask(inquiry)) {
        *kept = TOBRASK_VPD83_KEPT;
        return inquiry + TOBRASK_VPD83_AT;
    }
    *kept = GENERIC_VPD83_KEPT;
    return inquiry + GENERIC_VPD83_AT;
}

// Keeps a page of `received` bytes in the record (bytes past them read as 0).
static void StoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received)
{
    uint32_t kept;
    uint8_t *copy = const_cast<uint8_t *>(StoredVpd83(record, &kept));
    memset(copy, 0, kept);
    memcpy(copy, page, received < kept ? received : kept);
}

// Reads VPD 0x83 on a device and keeps it in the record when a suitable
// designator exists (or, with `anyPage`, whenever the read succeeded).
static int32_t ReadVpd83(DsmZarvoDev *device, uint8_t *record, int32_t anyPage)
{
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(GENERIC_VPD83_ALLOCATION));
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t kept = 0;
    if (LamInquiryVpd(device, 0x83, GENERIC_VPD83_ALLOCATION, page, GENERIC_VPD_RETRIES, status)) {
        uint32_t received = LamBytesMoved(status, GENERIC_VPD83_ALLOCATION);
        if (anyPage || GenericSuitableDesignator(page, received) != nullptr) {
            StoreVpd83(record, page, received);
            kept = 1;
        }
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(page);
    return kept;
}

int32_t GenericKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    if (device != nullptr && addPathCall == 1) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "GenericKLam_claim failed new claim\n");
        return 0;
    }
    if (device == nullptr && addPathCall == 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "GenericKLam_claim failed MP_IOCMD_ADD_PATH\n");
        return 0;
    }
    if (inquiry[0] != 0 || genericLam == nullptr)
        return 0;
    for (MpxSupportedDevice *e = genericLam->supportedDevices; e != nullptr; e = e->next) {
        size_t vendor = strnlen(e->vendor, 8), product = strnlen(e->product, 16);
        if (memcmp(e->vendor, inquiry + 8, vendor) != 0 || memcmp(e->product, inquiry + 16, product) != 0)
            continue;
        if (addPathCall == 1)
            return 1;
        // The caller's INQUIRY record: the claim keeps the page in its upper part.
        return ReadVpd83(device, const_cast<uint8_t *>(inquiry), 0);
    }
    return 0;
}

int32_t GenericKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    uint32_t kept;
    const uint8_t *page = StoredVpd83(inquiry, &kept);
    const uint8_t *d = GenericSuitableDesignator(page, kept);
    if (d == nullptr)
        return 1;
    DesignatorToId(d, volId);
    return 0;
}

// Where a Tobrask server's network address lies in its INQUIRY data, or
// null when its serial or the lengths place it beyond the data received.
const uint8_t *GenericTobraskAddress(const uint8_t *inquiry)
{
    uint32_t serialLength = inquiry[TOBRASK_SERIAL_LENGTH];
    if (serialLength > TOBRASK_SERIAL_MAX)
        return nullptr;
    uint32_t valid = (uint32_t)inquiry[4] + 5;
    if (valid > 255)
        valid = 255;
    uint32_t field = ((serialLength + TOBRASK_SERIAL_AT - 1) / 4 + 1) * 4;
    if (field >= valid)
        return nullptr;
    uint32_t after = ((field + inquiry[field] + 3) / 4 + 1) * 4;
    uint32_t address = after + 4;
    if (address + TOBRASK_ADDRESS_BYTES > valid)
        return nullptr;
    return inquiry + address;
}

void GenericFormatAddress(const uint8_t *inquiry, const uint8_t *a, char *text, size_t size)
{
    bool v56 = inquiry[45] == '5' && inquiry[47] == '6';
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (v56 || memcmp(a, mapped, sizeof mapped) == 0) {
        snprintf(text, size, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
        return;
    }
    snprintf(text, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
             a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15]);
}

int32_t GenericKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    if (!GenericIsTobrask(inquiry))
        return 0;
    // Product, serial and address each run on into the spare bytes after
    // their field.
    uint8_t *bytes = reinterpret_cast<uint8_t *>(port);
    memcpy(bytes + offsetof(LamPortRecord, vendor), inquiry + 8, 8);
    memcpy(bytes + offsetof(LamPortRecord, family), inquiry + 16, 16);
    uint32_t serialLength = inquiry[TOBRASK_SERIAL_LENGTH];
    if (serialLength <= TOBRASK_SERIAL_MAX)
        memcpy(bytes + offsetof(LamPortRecord, serial), inquiry + TOBRASK_SERIAL_AT, serialLength);
    const uint8_t *address = GenericTobraskAddress(inquiry);
    if (address != nullptr) {
        memcpy(bytes + offsetof(LamPortRecord, portNumber), address, TOBRASK_ADDRESS_BYTES);
        GenericFormatAddress(inquiry, address, port->display, sizeof port->display);
    }
    return 0;
}

int32_t GenericKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    memset(info, 0, sizeof *info);
    info->inquiryByte0 = inquiry[0];
    info->lunState = 1;
    MpxPortKey key;
    GenericKLam_getPortName(inquiry, &key);
    info->moduleByte = reinterpret_cast<LamPortRecord *>(&key)->portNumber;
    OxsDiskIdUnion id;
    if (GenericKLam_getVolIdFromInq(inquiry, &id) == 0)
        LamSetStsysId(info, &id);
    if (GenericIsTobrask(inquiry) && inquiry[TOBRASK_SERIAL_LENGTH] <= TOBRASK_SERIAL_MAX)
        memcpy(info->serial, inquiry + TOBRASK_SERIAL_AT, inquiry[TOBRASK_SERIAL_LENGTH]);
    memcpy(info->name, "generic", 7);
    info->lunFlags[3] = 3;
    return 0;
}

int32_t GenericKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    state->pathFailed = 0;
    if (path == nullptr || !ReadVpd83(path->lower, state->inquiry, 1))
        return 1;
    GenericKLam_getStorageInfoFromInq(state->inquiry, &state->info);
    state->ready = 1;
    state->notReady = 0;
    state->infoValid = 1;
    OxsDiskIdUnion volId;
    if (GenericKLam_getVolIdFromInq(state->inquiry, &volId) == 0)
        LamReportPathState(state, &volId);
    else
        state->ifopt = state->info.lunFlags[3];
    return 0;
}

static int32_t GenericKLam_getArrayType(const uint8_t *inquiry, MpxDevice *path)
{
    (void)inquiry;
    (void)path;
    return 10;
}

int32_t GenericKLam_register(void)
{
    LamDescriptor *d = LamRegister("generic", 2, MPX_LAM_STATE_ENABLED, 1);
    d->claim = GenericKLam_claim;
    d->getVolIdFromInq = GenericKLam_getVolIdFromInq;
    d->getPortId = GenericKLam_getPortName;
    d->getPathState = GenericKLam_getPathStorageInfo;
    d->getStsysInfo = GenericKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = GenericKLam_getArrayType;
    d->getStsysPolicy = LamPolicyNone;
    d->probeOnRegister = 1;
    genericLam = d;
    return 0;
}
