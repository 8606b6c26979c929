// The NetApp module: rule N, the VPD 0x83 read, identities, the target name,
// port names and the rewrite of a path's target-device designator.
#include "lam_netapp.h"

#include <cstdio>
#include <cstring>

#include "dsm_services.h"
#include "lam_vpd.h"
#include "mpx_probe.h"

// Recognizes an array by its INQUIRY text, condenses its VPD 0x83 page into a fixed area in the
// upper part of the INQUIRY record, and answers later questions from that record. The claim and
// the path refresh both fill the area through ReadVpd83 and NetappStoreVpd83. Volume id, port key,
// storage information and target name are then decoded from it, mostly through NetappStored, so a
// record must have been through a successful read before they yield real values.
// NetappKLam_fixupVpd83 can later put a learned name into the same area.
#define NETAPP_PAGE_ALLOCATION 255u

// Byte 0 must show a connected direct-access device and byte 1 must be zero. Vendor and product
// are compared as prefixes, so whatever follows "LUN" in the product field does not matter.
int32_t NetappIsNetapp(const uint8_t *r)
{
    return r[0] == 0 && r[1] == 0 && memcmp(r + 8, "NETAPP", 6) == 0 && memcmp(r + 16, "LUN", 3) == 0;
}

// A target-device header (association 2, type 8) with code set 0 and seven zero bytes.
// NetappTargetName accepts only code sets 2 and 3, so it answers "Unknown" for this entry, while
// NetappKLam_fixupVpd83 still finds it by its association.
static const uint8_t kPlaceholder[11] = {0x00, 0x28, 0x00, 7, 0, 0, 0, 0, 0, 0, 0};

int32_t NetappStoreVpd83(uint8_t *record, const uint8_t *page, uint32_t received, int32_t useTarget)
{
    uint8_t *area = record + NETAPP_AREA_AT;
    memset(area, 0, NETAPP_AREA_BYTES);
    uint32_t end = LamPageEnd(page, received);
    const uint8_t *first = ZarvoFindDesignator(page, end, 0);
    // The exact 32-byte length matters: 128 + 4 + 4 puts the text at record byte 136, so the
    // volume id at 149 is text byte 13 only for this form.
    if (first == nullptr || LAM_CODE_SET(first) != 2 || LAM_TYPE(first) != 1 || LAM_ASSOC(first) != 0 ||
        first[3] != 32)
        return 1;
    memcpy(area, page, 4);
    memcpy(area + 4, first, 36);
    uint32_t stored = 40;
    const uint8_t *fourth = ZarvoFindDesignator(page, end, 3);
    // With 40 bytes stored, the fourth designator may carry at most 79 bytes. It then ends at 123,
    // which leaves room for one more header.
    if (fourth == nullptr || stored + fourth[3] + 8 >= NETAPP_AREA_BYTES) {
        // Clearing also takes back the 0x83 copied above, which NetappStored and the fixup read as
        // the mark of a filled area.
        memset(area, 0, NETAPP_AREA_BYTES);
        return 1;
    }
    memcpy(area + stored, fourth, 4u + fourth[3]);
    stored += 4u + fourth[3];
    const uint8_t *target = useTarget ? LamFindDesignatorOf(page, end, 2, LAM_ANY, LAM_ANY) : nullptr;
    const uint8_t *chosen = target != nullptr ? target : kPlaceholder;
    // A target that does not fit is left out without failing the page; the zeroed bytes behind the
    // port then read as no designator.
    if (stored + 4u + chosen[3] <= NETAPP_AREA_BYTES)
        memcpy(area + stored, chosen, 4u + chosen[3]);
    return 0;
}

// Walks from header to header. With an 8-byte port identifier the entries start at 4, 40 and 52.
// Header and data are both checked against the area's end, so a length that runs past it gives
// null.
const uint8_t *NetappStored(const uint8_t *record, uint32_t index)
{
    if (record[NETAPP_AREA_AT + 1] != 0x83)
        return nullptr;
    // The stored designators lie back to back within the area.
    uint32_t at = 4;
    for (uint32_t i = 0;; i++) {
        if (at + 4 > NETAPP_AREA_BYTES)
            return nullptr;
        const uint8_t *d = record + NETAPP_AREA_AT + at;
        if (at + 4u + d[3] > NETAPP_AREA_BYTES)
            return nullptr;
        if (i == index)
            return d[1] == 0 && d[3] == 0 ? nullptr : d;
        at += 4u + d[3];
    }
}

void NetappTargetName(const uint8_t *record, char *name)
{
    const uint8_t *d = NetappStored(record, 2);
    uint32_t skip = 0;
    // The skipped lengths differ by format: 15 characters for T10 vendor text, 11 for a SCSI name
    // string.
    if (d != nullptr && LAM_ASSOC(d) == 2 && LAM_CODE_SET(d) == 2 && LAM_TYPE(d) == 1)
        skip = 15;
    else if (d != nullptr && LAM_ASSOC(d) == 2 && LAM_CODE_SET(d) == 3 && LAM_TYPE(d) == 8)
        skip = 11;
    // The name is what follows the skipped characters: none when the
    // designator is not longer, and one that does not fit is no name.
    if (skip != 0 && d[3] > skip) {
        const char *text = reinterpret_cast<const char *>(d + 4 + skip);
        // The text need not be terminated, so the designator's length bounds the search. An empty
        // name or one of 20 or more characters falls through to "Unknown".
        size_t n = strnlen(text, d[3] - skip);
        if (n > 0 && n <= NETAPP_TARGET_NAME_MAX) {
            memcpy(name, text, n);
            name[n] = '\0';
            return;
        }
    }
    strcpy(name, "Unknown");
}

// Returns 0 on success. A failed read leaves the record's earlier area as it was, whereas a page
// that lacks a needed designator clears it.
static int32_t ReadVpd83(DsmZarvoDev *device, uint8_t *record)
{
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(NETAPP_PAGE_ALLOCATION));
    uint32_t received = 0;
    int32_t failed = 1;
    if (LamReadVpdPage(device, 0x83, NETAPP_PAGE_ALLOCATION, page, &received)) {
        // The target name is the array's only on a path without port groups
        // or in an active/optimized group.
        int32_t useTarget = (record[5] & 0x30) == 0 || ZarvoTpgIsOptimized(device, page, received);
        failed = NetappStoreVpd83(record, page, received, useTarget);
    }
    ZarvoPlatformFree(page);
    return failed;
}

int32_t NetappKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    // A path-add call (1) must come without a device and an ordinary claim (0) with one.
    if ((device != nullptr && addPathCall == 1) || (device == nullptr && addPathCall == 0))
        return 0;
    if (!NetappIsNetapp(inquiry))
        return 0;
    if (addPathCall == 1)
        return 1;
    // The claim writes into the caller's record despite the const parameter, because the other
    // operations later decode what is stored here.
    return ReadVpd83(device, const_cast<uint8_t *>(inquiry)) == 0;
}

static int32_t NetappKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    const uint8_t *first = NetappStored(inquiry, 0);
    if (first == nullptr || LAM_TYPE(first) != 1 || first[3] != 32)
        return 1;
    volId->di_typeTag = 7;
    memcpy(volId->di_value, inquiry + NETAPP_VOLID_AT, NETAPP_VOLID_CHARS);
    return 0;
}

// The stored target port's NAA identifier and its length, or null.
static const uint8_t *PortIdentifier(const uint8_t *inquiry, uint32_t *length)
{
    const uint8_t *d = NetappStored(inquiry, 1);
    // Wants a binary NAA identifier of the target port. Its length is capped at 16 because both
    // callers copy it into a 16-byte buffer.
    if (d == nullptr || LAM_CODE_SET(d) != 1 || LAM_TYPE(d) != 3 || LAM_ASSOC(d) != 1)
        return nullptr;
    *length = d[3] < 16 ? d[3] : 16u;
    return d + 4;
}

int32_t NetappKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    memcpy(port->vendor, inquiry + 8, 8);
    // Sixteen bytes on purpose: the product text fills family and the eight spare bytes behind it.
    memcpy(port->family, inquiry + 16, 16);
    char name[NETAPP_TARGET_NAME_MAX + 1];
    NetappTargetName(inquiry, name);
    // The serial field and the spare bytes after it hold the name.
    memcpy(port->serial, name, strlen(name));
    uint32_t length = 0;
    const uint8_t *id = PortIdentifier(inquiry, &length);
    // The vendor, product and name are already in the key when this returns 1; just the port bytes
    // and the display text are missing.
    if (id == nullptr)
        return 1;
    uint8_t identifier[16] = {};
    memcpy(identifier, id, length);
    // The copy covers portNumber, controller and the 14 spare bytes, so ports differ by the whole
    // identifier.
    memcpy(&port->portNumber, identifier, sizeof identifier);
    // Bytes 0x0A and 0x01 at 11 and 12 give "0A01"; in the other form, 2 and 5 at 10 and 11 give
    // "2.5".
    if (identifier[7] == 1)
        snprintf(port->display, sizeof port->display, "%02X%02X", identifier[11], identifier[12]);
    else
        snprintf(port->display, sizeof port->display, "%d.%d", identifier[10], identifier[11]);
    return 0;
}

int32_t NetappKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    LamActiveFill(inquiry, info, NetappKLam_getPortName);
    uint32_t length = 0;
    const uint8_t *id = PortIdentifier(inquiry, &length);
    // Zeros stand in for a missing port identifier, which makes moduleByte 0.
    uint8_t identifier[16] = {};
    if (id != nullptr)
        memcpy(identifier, id, length);
    info->moduleByte = identifier[7] == 1 ? identifier[12] : identifier[11];
    OxsDiskIdUnion volId;
    NetappKLam_getVolIdFromInq(inquiry, &volId);
    LamSetStsysId(info, &volId);
    char name[NETAPP_TARGET_NAME_MAX + 1];
    NetappTargetName(inquiry, name);
    LamCopyText(info->serial, name, sizeof info->serial - 1);
    memcpy(info->name, inquiry + 96, 21);
    return 0;
}

static int32_t NetappKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    // Cleared before the read, so a failed read reports its error by the return value and not by
    // this flag.
    state->pathFailed = 0;
    if (ReadVpd83(path->lower, state->inquiry) != 0)
        return 1;
    NetappKLam_getStorageInfoFromInq(state->inquiry, &state->info);
    LamRefreshed(state, 0, NetappKLam_getVolIdFromInq);
    return 0;
}

void NetappKLam_fixupVpd83(uint8_t *record, const char *identity)
{
    if (record == nullptr || identity == nullptr || record[NETAPP_AREA_AT + 1] != 0x83)
        return;
    // Seek within the area; rewrite only where the 34 bytes fit in it.
    uint8_t *area = record + NETAPP_AREA_AT;
    for (uint32_t at = 4; at + 4 <= NETAPP_AREA_BYTES;) {
        uint8_t *d = area + at;
        if (d[1] == 0 && d[3] == 0)
            return;
        if (LAM_ASSOC(d) == 2) {
            // The rewritten entry takes 4 header bytes and 30 data bytes. The name goes to byte
            // 15, past the 11 characters NetappTargetName skips, and 11 + 19 makes 30. The caller
            // must supply 19 readable bytes, since the copy does not stop at a terminator.
            if (at + 34 > NETAPP_AREA_BYTES)
                return;
            d[0] = 0x03;
            d[1] = 0x28;
            d[3] = 30;
            memcpy(d + 15, identity, NETAPP_TARGET_NAME_MAX);
            return;
        }
        at += 4u + d[3];
    }
}

static int32_t NetappKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 14;
}

int32_t NetappKLam_register(void)
{
    LamDescriptor *d = LamRegister("netapp", 2, MPX_LAM_STATE_REGISTERED, 1);
    d->claim = NetappKLam_claim;
    d->getVolIdFromInq = NetappKLam_getVolIdFromInq;
    d->getPortId = NetappKLam_getPortName;
    d->preDispatch = LamGoOn;
    d->probePath = MpxTUR;
    d->getPathState = NetappKLam_getPathStorageInfo;
    d->getStsysInfo = NetappKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = NetappKLam_getArrayType;
    d->getStsysPolicy = LamPolicyNone;
    d->rewritePathIdent = NetappKLam_fixupVpd83;
    d->relaxedPortKey = 1;
    d->probeOnRegister = 1;
    return 0;
}
