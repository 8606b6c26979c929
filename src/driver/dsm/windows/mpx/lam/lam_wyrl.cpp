// The Malvine, DORVA and Fenquil modules: claim rules, the VPD 0xC0 and
// Fenquil page reads, identities, port names, the LU-state tables, path
// refresh, PERSISTENT RESERVE OUT bits and the volume nice names.
#include "lam_wyrl.h"

#include <cstdio>
#include <cstring>

#include "lam_vpd.h"
#include "lam_wyrl_id.h"
#include "mpx_helpers.h"
#include "mpx_probe.h"
#include "zarvo_log.h"

// Recognises three array families by their INQUIRY bytes and runs them from vendor data kept in
// the upper part of the 256-byte INQUIRY record. A claim for a new path or a refresh reads that
// data, through ReadC0 for Malvine and DORVA and ReadFenquil for Fenquil. Volume ids, port names
// and storage information are then built from the record alone, so the pages have to be stored
// before those functions are called. A refresh works on the record copy inside the path state and
// ends in LamRefreshed. The nice-name handlers do not use the record but read VPD 0x83 again for
// each request. The register functions at the end connect all this to the module descriptors.
#define FENQUIL_83_ALLOCATION 512u
#define FENQUIL_80_ALLOCATION 255u
#define DORVA_83_ALLOCATION 255u

// ---- identity tests ------------------------------------------------------------------------------

static int32_t IsMalvineProduct(const uint8_t *r)
{
    // Byte 4 is the INQUIRY additional length, which excludes the first five bytes, so 91 means a
    // reply of at least 96 bytes.
    return r[0] == 0 && memcmp(r + 8, "OXA     ", 8) == 0 && memcmp(r + 16, "Malvine", 7) == 0 && r[4] >= 91;
}

// Byte 32, the first revision character, separates the two families that share this product name:
// '3' can be Malvine, '4' is DORVA, and no record passes both tests. Malvine also needs 0x62 in
// byte 1, so a '3' with another value there belongs to neither.
int32_t WyrlIsMalvine(const uint8_t *r)
{
    return IsMalvineProduct(r) && r[1] == 0x62 && r[32] < '4';
}

int32_t WyrlIsDorva(const uint8_t *r)
{
    return IsMalvineProduct(r) && r[32] >= '4';
}

int32_t WyrlIsFenquil(const uint8_t *r)
{
    // The revision is compared as characters: "22" and "30" pass, "21" does not.
    bool revision = r[32] > '2' || (r[32] == '2' && r[33] >= '2');
    return r[0] == 0 && r[1] == 0 && (r[0] & 0x1F) != 0x0C && memcmp(r + 8, "Fenquil ", 8) == 0 &&
           memcmp(r + 16, "Garvonix", 8) == 0 && revision;
}

int32_t WyrlDorvaUsesCluster(const uint8_t *r)
{
    // Only a '5' followed by a character below '2' answers 0: "51" gives 0, while "40", "52" and
    // "60" give 1.
    return !(r[32] == '5' && r[33] < '2');
}

// ---- pages ---------------------------------------------------------------------------------------

int32_t WyrlStoreC0(uint8_t *record, const uint8_t *page, uint32_t received)
{
    // Clearing comes first so that a rejected or short page leaves zeros and not parts of an
    // earlier page. C0Fill depends on this when it tests the stored length byte.
    memset(record + WYRL_C0_AT, 0, 256 - WYRL_C0_AT);
    // The count is tested before page[3] is read, because with fewer than 4 bytes the length byte
    // did not arrive.
    if (received < 4 || page[3] <= WYRL_C0_MIN_LENGTH)
        return 1;
    memcpy(record + WYRL_C0_AT, page, received < WYRL_C0_ALLOCATION ? received : WYRL_C0_ALLOCATION);
    return 0;
}

static int32_t ReadC0(DsmZarvoDev *device, uint8_t *record)
{
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(WYRL_C0_ALLOCATION));
    uint32_t received = 0;
    int32_t failed = 1;
    // A failed command clears the area just as a rejected page does, so after any failure the
    // record holds no old page data.
    if (LamReadVpdPage(device, 0xC0, WYRL_C0_ALLOCATION, page, &received))
        failed = WyrlStoreC0(record, page, received);
    else
        memset(record + WYRL_C0_AT, 0, 256 - WYRL_C0_AT);
    ZarvoPlatformFree(page);
    return failed;
}

int32_t FenquilStorePages(uint8_t *record, const uint8_t *page83, uint32_t received83, const uint8_t *page80,
                          uint32_t received80)
{
    uint8_t *area = record + FENQUIL_AREA_AT;
    // The cleared area is also the sign of a failed store: FenquilPortDesignator then finds no
    // 0x83 in byte 1 and returns null.
    memset(area, 0, 256 - FENQUIL_AREA_AT);
    uint32_t end = LamPageEnd(page83, received83);
    // Association 0, binary code set, type 3 is the NAA name of the logical unit. The next search,
    // association 1 and type 4, finds the relative number of the target port that answered.
    const uint8_t *naa = LamFindDesignatorOf(page83, end, 0, 1, 3);
    const uint8_t *port = LamFindDesignatorOf(page83, end, 1, 1, 4);
    // The position is relative to the area, because the size checks below compare against the
    // area's length and not the record's.
    uint32_t at = FENQUIL_NAA_AT - FENQUIL_AREA_AT;
    // A copy fits when it ends before the area's last byte.
    if (naa == nullptr || naa[3] >= 100 || port == nullptr || naa[3] < 8 || received80 < 20 ||
        at + 4u + naa[3] >= FENQUIL_AREA_BYTES || at + 8u + naa[3] + port[3] >= FENQUIL_AREA_BYTES) {
        memset(area, 0, 256 - FENQUIL_AREA_AT);
        return 1;
    }
    // The page header is kept for its byte 1, the 0x83 that FenquilPortDesignator looks for before
    // it trusts the rest.
    memcpy(area, page83, 4);
    memcpy(area + at, naa, 4u + naa[3]);
    // The port designator directly follows the NAA one, so its place varies: an 8-byte name puts
    // it 12 bytes after the start of the NAA designator, a 16-byte name 20 bytes.
    // FenquilPortDesignator repeats this sum to find it again.
    memcpy(area + at + 4 + naa[3], port, 4u + port[3]);
    // Twenty bytes are the 4-byte page header and 16 bytes of serial number, which is why a
    // shorter reply was refused above.
    memcpy(record + FENQUIL_80_AT, page80, 20);
    return 0;
}

static int32_t ReadFenquil(DsmZarvoDev *device, uint8_t *record)
{
    uint8_t *page83 = static_cast<uint8_t *>(LamAllocate(FENQUIL_83_ALLOCATION));
    uint8_t *page80 = static_cast<uint8_t *>(LamAllocate(FENQUIL_80_ALLOCATION));
    uint32_t received83 = 0, received80 = 0;
    int32_t failed = 1;
    // Both pages are needed, and the second is not requested when the first fails. If either
    // command fails the record is left as it was, unlike in ReadC0.
    if (LamReadVpdPage(device, 0x83, FENQUIL_83_ALLOCATION, page83, &received83) &&
        LamReadVpdPage(device, 0x80, FENQUIL_80_ALLOCATION, page80, &received80))
        failed = FenquilStorePages(record, page83, received83, page80, received80);
    ZarvoPlatformFree(page80);
    ZarvoPlatformFree(page83);
    return failed;
}

// The stored relative-target-port designator, or null.
static const uint8_t *FenquilPortDesignator(const uint8_t *r)
{
    const uint8_t *naa = r + FENQUIL_NAA_AT;
    // A length below 8 is refused because the volume id takes 8 bytes of this name.
    if (r[FENQUIL_AREA_AT + 1] != 0x83 || LAM_TYPE(naa) != 3 || naa[3] < 8)
        return nullptr;
    const uint8_t *port = naa + 4 + naa[3];
    // The header and 4 data bytes must lie inside the area before the type and length are looked
    // at. The port number itself sits in bytes 6 and 7 of the designator.
    if (port + 8 > r + FENQUIL_AREA_AT + FENQUIL_AREA_BYTES || LAM_TYPE(port) != 4 || port[3] < 4)
        return nullptr;
    return port;
}

// ---- claims --------------------------------------------------------------------------------------

// The flag rules every claim here shares: 1 when the call may go on, else
// the case's line is logged.
static int32_t FlagsAgree(DsmZarvoDev *device, int32_t addPathCall, const char *newClaim, const char *addPath)
{
    // For the flag values 0 and 1 just two pairs pass: a device with 0, a new path to be read, and
    // no device with 1, an added path whose record is already complete.
    if (device != nullptr && addPathCall == 1) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "%s", newClaim);
        return 0;
    }
    if (device == nullptr && addPathCall == 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "%s", addPath);
        return 0;
    }
    return 1;
}

// A claim of one family: the path's flags agree, the INQUIRY names the
// family, and a new path's page is read into the caller's INQUIRY record
// (the claim keeps the page in its upper part).
static int32_t ClaimFamily(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall,
                           const char *newClaim, const char *addPath, int32_t (*isFamily)(const uint8_t *),
                           int32_t (*readPage)(DsmZarvoDev *, uint8_t *))
{
    // The flags are tested first, so a disagreeing call is logged even when the INQUIRY belongs to
    // another family.
    if (!FlagsAgree(device, addPathCall, newClaim, addPath) || !isFamily(inquiry))
        return 0;
    // An added path sends no command and is accepted on its INQUIRY alone. For a new path the page
    // is written through the const pointer, so the caller's buffer must be a writable record of
    // 256 bytes, and a failed read refuses the claim.
    return addPathCall == 1 || readPage(device, const_cast<uint8_t *>(inquiry)) == 0;
}

int32_t WyrlKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return ClaimFamily(device, inquiry, addPathCall, "WyrlKLam_claim failed new claim\n",
                       "WyrlKLam_claim failed MP_IOCMD_ADD_PATH\n", WyrlIsMalvine, ReadC0);
}

int32_t DorvaKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return ClaimFamily(device, inquiry, addPathCall, "DorvaKLam_claim failed new claim\n",
                       "DorvaKLam_claim failed MP_IOCMD_ADD_PATH\n", WyrlIsDorva, ReadC0);
}

int32_t FenquilKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return ClaimFamily(device, inquiry, addPathCall, "FenquilKLam_claim failed new claim\n",
                       "FenquilKLam_claim failed MP_IOCMD_ADD_PATH\n", WyrlIsFenquil, ReadFenquil);
}

// ---- identities and ports ------------------------------------------------------------------------

int32_t WyrlKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    volId->di_typeTag = 7;
    char text[WYRL_DEVICE_ID_TEXT_BYTES];
    int32_t failed = WyrlKULam_getDeviceIdFromVpdC0(inquiry, text);
    memcpy(volId->di_value, text, 32);
    return failed;
}

int32_t FenquilKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    // The port designator is not part of the id; finding it proves that the stored pages are
    // complete. On failure the id stays all zero, type tag included.
    if (FenquilPortDesignator(inquiry) == nullptr)
        return 1;
    volId->di_typeTag = 9;
    memcpy(volId->di_value, inquiry + FENQUIL_ID_AT, 8);
    return 0;
}

int32_t FenquilKLam_formatDeviceId(const uint8_t *inquiry, const OxsDiskIdUnion *volId, char *text)
{
    (void)inquiry;
    memset(text, 0, ZARVO_DISK_ID_TEXT_BYTES);
    // Eight bytes become 16 digits and a terminator. The caller's buffer must still have
    // ZARVO_DISK_ID_TEXT_BYTES, as all of it is cleared above.
    LamHexText(volId->di_value, 8, text);
    return 0;
}

static void VendorAndProduct(LamPortRecord *port, const uint8_t *inquiry)
{
    memcpy(port->vendor, inquiry + 8, 8);
    memcpy(port->family, inquiry + 16, 16); // the family word and the spare bytes after it
}

static int32_t WyrlKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    VendorAndProduct(port, inquiry);
    port->portNumber = inquiry[WYRL_C0_PORT_AT];
    memcpy(port->serial, inquiry + WYRL_C0_SERIAL_AT, 16);
    snprintf(port->display, sizeof port->display, "%02X", port->portNumber);
    return 0;
}

static int32_t DorvaKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    // The Malvine version fills the whole record first, including the port number the cluster text
    // below needs. Without a cluster its plain two-digit display stays.
    WyrlKLam_getPortName(inquiry, key);
    LamPortRecord *port = reinterpret_cast<LamPortRecord *>(key);
    if (WyrlDorvaUsesCluster(inquiry)) {
        port->controller = inquiry[WYRL_C0_CLUSTER_AT];
        // Cluster 1 with port 0x0A reads "CL1-0A".
        snprintf(port->display, sizeof port->display, "CL%d-%02X", port->controller, port->portNumber);
    }
    return 0;
}

void FenquilPortOf(uint32_t relativePort, uint8_t *port, uint8_t *controller, uint8_t *brick, char *display)
{
    *port = *controller = *brick = 0;
    // Relative ports count from 1, so 0 has no place in the scheme and would wrap in the
    // subtraction below.
    if (relativePort == 0) {
        snprintf(display, 40, "%02d", 0);
        return;
    }
    // Ten numbers belong to each controller and twenty to each brick. Port 25 gives d = 24 and e =
    // 4, thus port 5, controller 0, brick 1 and the text "X2-C1-i1". Port 12 gives d = 11 and e =
    // 1, thus "X1-C2-f2". The remaining places, e of 2, 3, 8 or 9, show the plain number, such as
    // "03" for port 3.
    uint32_t d = relativePort - 1, e = d % 10;
    *port = (uint8_t)(e + 1);
    *controller = (uint8_t)((d / 10) & 1);
    *brick = (uint8_t)(d / 20);
    if (e <= 1)
        snprintf(display, 40, "X%d-C%d-%s%d", *brick + 1, *controller + 1, "f", e + 1);
    else if (e >= 4 && e <= 7)
        snprintf(display, 40, "X%d-C%d-%s%d", *brick + 1, *controller + 1, "i", e - 3);
    else
        snprintf(display, 40, "%02d", relativePort);
}

static int32_t FenquilKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    VendorAndProduct(port, inquiry);
    memcpy(port->serial, inquiry + FENQUIL_SERIAL_AT, 16);
    const uint8_t *d = FenquilPortDesignator(inquiry);
    // Vendor, family and serial are already filled at this point, but the record has no port
    // number, so callers must heed the 1. LamActiveFill does and leaves its moduleByte at 0.
    if (d == nullptr)
        return 1;
    // The number is big-endian: bytes 00 19 are port 25.
    FenquilPortOf((uint32_t)d[6] << 8 | d[7], &port->portNumber, &port->controller, &port->spare2[0],
                  port->display);
    return 0;
}

// ---- storage information -------------------------------------------------------------------------

static uint32_t LogUnknownState(const char *format, uint8_t code)
{
    // The caller's format must take exactly one integer, the code. The 5 returned is a value
    // neither state table gives for a known code.
    OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr, format, code);
    return 5;
}

uint32_t WyrlLunState(uint8_t code)
{
    // Code 2 is the only one that gives 1; 0, 1, 3 and 4 give 3, and from 5 on the code is logged
    // as unknown.
    if (code == 2)
        return 1;
    if (code <= 4)
        return 3;
    return LogUnknownState("UNKNOWN WYRL LU State %x\n", code);
}

uint32_t DorvaLunState(uint8_t code)
{
    // Indexed by the state code: 2 gives 1 as for Malvine, but 1 gives 0 and 5 gives 4. The bound
    // below must match the six entries.
    static const uint32_t table[6] = {3, 0, 1, 3, 3, 4};
    if (code <= 5)
        return table[code];
    return LogUnknownState("UNKNOWN DORVA LU State %x\n", code);
}

static void C0Fill(const uint8_t *inquiry, MpxStsysInfo *info, const char *name, uint32_t (*table)(uint8_t))
{
    OxsDiskIdUnion id;
    WyrlKLam_getVolIdFromInq(inquiry, &id);
    LamSetStsysId(info, &id);
    memcpy(info->serial, inquiry + WYRL_C0_SERIAL_AT, 16);
    LamCopyText(info->name, name, sizeof info->name - 1);
    // The state byte counts only when a long enough page was stored. Otherwise lunState keeps the
    // 0 the callers set, and no unknown-state line is logged for a cleared area.
    if (inquiry[WYRL_C0_LENGTH_AT] > WYRL_C0_MIN_LENGTH)
        info->lunState = table(inquiry[WYRL_C0_STATE_AT]);
}

static int32_t WyrlKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    LamActiveFill(inquiry, info, WyrlKLam_getPortName);
    // LamActiveFill has just set 1, which would claim a state no page confirmed. It also clears
    // the whole record, so it has to run before C0Fill.
    info->lunState = 0;
    C0Fill(inquiry, info, "Malvine", WyrlLunState);
    return 0;
}

static int32_t DorvaKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    LamActiveFill(inquiry, info, DorvaKLam_getPortName);
    info->lunState = 0;
    C0Fill(inquiry, info, "DORVA", DorvaLunState);
    return 0;
}

static int32_t FenquilKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    // No state byte is read for this family, so the lunState of 1 set here stands.
    LamActiveFill(inquiry, info, FenquilKLam_getPortName);
    OxsDiskIdUnion id;
    memset(&id, 0, sizeof id);
    id.di_typeTag = 9;
    memcpy(id.di_value, inquiry + FENQUIL_ID_AT, 8);
    LamSetStsysId(info, &id);
    memcpy(info->serial, inquiry + FENQUIL_SERIAL_AT, 16);
    LamCopyText(info->name, "Fenquil", sizeof info->name - 1);
    return 0;
}

// ---- path refresh --------------------------------------------------------------------------------

// The not-ready flag by a state code: 1 set, 0 clear, -1 unknown.
typedef int32_t (*NotReadyRule)(uint8_t code);

static int32_t WyrlNotReady(uint8_t code)
{
    // Codes other than 2, 3 and 4 give -1, which makes PathLunStatus fail instead of guessing
    // readiness.
    return code == 3 || code == 4 ? 1 : code == 2 ? 0 : -1;
}

static int32_t DorvaNotReady(uint8_t code)
{
    // There is no unknown code here: whatever is not 3 clears the flag, so a DORVA status fails
    // only when the page cannot be read or is too short.
    return code == 3 ? 1 : 0;
}

static int32_t PathLunStatus(MpxDevice *path, uint32_t *flag, NotReadyRule rule, const char *format)
{
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(WYRL_C0_ALLOCATION));
    uint32_t received = 0;
    int32_t answer = 1;
    // Five bytes are required because the state code is byte 4.
    if (LamReadVpdPage(path->lower, 0xC0, WYRL_C0_ALLOCATION, page, &received) && received >= 5 &&
        page[3] > WYRL_C0_MIN_LENGTH) {
        int32_t notReady = rule(page[4]);
        // The format must take three integers: the 1 stands for the command that succeeded, then
        // come the state code and the page length with its header.
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, format, 1, page[4], page[3] + 4);
        // On an unknown code the caller's flag keeps its earlier value and the answer stays 1.
        if (notReady >= 0) {
            *flag = (uint32_t)notReady;
            answer = 0;
        }
    }
    ZarvoPlatformFree(page);
    return answer;
}

int32_t WyrlKLam_getPathLunStatus(MpxDevice *path, void *flag)
{
    return PathLunStatus(
        path, static_cast<uint32_t *>(flag), WyrlNotReady,
        "WyrlKLam_getPathLunStatus: MpxScsiVpdp returned 0x%x pC0data[4] = 0x%x, pC0data[3] + 4 = "
        "0x%x\n");
}

int32_t DorvaKLam_getPathLunStatus(MpxDevice *path, void *flag)
{
    return PathLunStatus(
        path, static_cast<uint32_t *>(flag), DorvaNotReady,
        "DorvaKLam_getPathLunStatus: MpxScsiVpdp returned 0x%x pC0data[4] = 0x%x, pC0data[3] + 4 = "
        "0x%x");
}

static int32_t C0Refresh(MpxDevice *path, MpxPathState *state, int32_t (*lunStatus)(MpxDevice *, void *),
                         int32_t (*fill)(const uint8_t *, MpxStsysInfo *))
{
    state->pathFailed = 0;
    uint32_t notReady = 0;
    // The status check sends its own 0xC0 read before the one that is stored. An unreadable page
    // or unknown code therefore ends the refresh while the INQUIRY copy is still untouched.
    if (lunStatus(path, &notReady) != 0)
        return 1;
    if (ReadC0(path->lower, state->inquiry) != 0)
        return 1;
    // The fill must precede LamRefreshed, which takes ifopt from the filled information and the
    // volume id from the new page.
    fill(state->inquiry, &state->info);
    LamRefreshed(state, notReady, WyrlKLam_getVolIdFromInq);
    return 0;
}

static int32_t WyrlKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    return C0Refresh(path, static_cast<MpxPathState *>(testRecord), WyrlKLam_getPathLunStatus,
                     WyrlKLam_getStorageInfoFromInq);
}

static int32_t DorvaKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    if (C0Refresh(path, state, DorvaKLam_getPathLunStatus, DorvaKLam_getStorageInfoFromInq) != 0)
        return 1;
    uint8_t cluster = state->inquiry[WYRL_C0_CLUSTER_AT];
    // The fresh page is compared with the record stored in the path: a stored 1 and a new 2 set
    // the change bit and hand over cluster 2. The path's own record is not updated here.
    if (cluster != LamPathRecord(path)[WYRL_C0_CLUSTER_AT]) {
        state->changes |= MPX_PATH_CHANGE_CLUSTER;
        state->cluster = cluster;
    }
    return 0;
}

static int32_t FenquilKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    state->pathFailed = 0;
    if (ReadFenquil(path->lower, state->inquiry) != 0)
        return 1;
    FenquilKLam_getStorageInfoFromInq(state->inquiry, &state->info);
    // The not-ready flag is a fixed 0, so a Fenquil path counts as ready once both pages were read
    // and stored.
    LamRefreshed(state, 0, FenquilKLam_getVolIdFromInq);
    return 0;
}

// ---- reservations --------------------------------------------------------------------------------

void WyrlKLam_adjustPrOutCdb(int32_t kind, uint8_t *cdb, uint32_t length)
{
    // Byte 9 is changed below, so a shorter CDB is left alone.
    if (cdb == nullptr || length < 10)
        return;
    // Byte 1 of PERSISTENT RESERVE OUT holds the service action: 0 is REGISTER, 6 is REGISTER AND
    // IGNORE EXISTING KEY. It is replaced outright, while the bits in the control byte 9 are added
    // to those already set. Other kinds leave the CDB unchanged.
    switch (kind) {
    case 0:
        cdb[9] |= 0x40;
        cdb[1] = 0;
        break;
    case 1:
        cdb[9] |= 0x40;
        cdb[1] = 6;
        break;
    case 2:
        cdb[9] |= 0x80;
        cdb[1] = 6;
        break;
    default:
        break;
    }
}

static int32_t WyrlKLam_handleScsi2Reservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    return LamVendorReservation(operation, path, status);
}

static int32_t WyrlKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    const LamPortRecord *port = LamPathPort(path);
    // Without a port both name fields stay unwritten, so the caller must not use them after a 1.
    if (port == nullptr)
        return 1;
    LamPutPortHex(first, port->portNumber);
    LamPutPortName(second, "N/A");
    return 0;
}

// ---- nice names ----------------------------------------------------------------------------------

static uint32_t DorvaKLam_getNiceNames(uint32_t command, void *block, uint32_t size)
{
    if (command != MPX_LAMCMD_VOLUME_NICE_NAME)
        return 0x8120;
    // Testing this before the shared check gives a wrong size or missing block its own answer
    // 0x8140; LamVolumeNiceNameRequest would say 0x8120. After this only its 0x8150 for a null
    // path or answer can still come back.
    if (size != sizeof(MpxNiceNameRequest) || block == nullptr)
        return 0x8140;
    MpxNiceNameRequest *request;
    uint32_t answer = LamVolumeNiceNameRequest(command, block, size, &request);
    if (answer != 0)
        return answer;
    MpxNiceNameList *list = request->answer;
    const char *volume = LamVolumeName(request->path);
    uint32_t received = 0;
    uint8_t *page = LamReadNiceNamePage(request->path, DORVA_83_ALLOCATION, &received);
    // Returning here is possible without cleanup because the answer entry is allocated only after
    // the page was read.
    if (page == nullptr)
        return 0x81A0;
    MpxNiceNameEntry *entry = LamNiceNameEntry(list);
    uint32_t end = LamPageEnd(page, received);
    // Association 0, ASCII code set, type 0 is a vendor-specific text naming the logical unit.
    const uint8_t *d = LamFindDesignatorOf(page, end, 0, 2, 0);
    if (d == nullptr) {
        // No such designator: the list ended before one, or a designator
        // ran past the page and the walk could not go on.
        if (!LamDesignatorsWhole(page, end)) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Unable to determine name for volume %s\n",
                         volume);
            answer = 0x8191;
        } else {
            answer = 0x8171;
        }
    } else if (!LamTakeNiceName(entry->name, d + 4, d[3])) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for volume %s is too long\n",
                     volume);
        answer = 0x8181;
    } else {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for volume %s is %s\n", volume,
                     entry->name);
    }
    // An entry stays in the list only with answer 0, and then it belongs to the requester.
    if (answer != 0)
        LamDropNiceNames(list);
    ZarvoPlatformFree(page);
    return answer;
}

static uint32_t FenquilKLam_getNiceNames(uint32_t command, void *block, uint32_t size)
{
    MpxNiceNameRequest *request;
    uint32_t answer = LamVolumeNiceNameRequest(command, block, size, &request);
    if (answer != 0)
        return answer;
    MpxNiceNameList *list = request->answer;
    const char *volume = LamVolumeName(request->path);
    uint32_t received = 0;
    uint8_t *page = LamReadNiceNamePage(request->path, FENQUIL_83_ALLOCATION, &received);
    if (page == nullptr)
        return 0x81A0;
    uint32_t end = LamPageEnd(page, received);
    MpxNiceNameEntry *entry = LamNiceNameEntry(list);
    const uint8_t *name = LamFindDesignatorOf(page, end, 0, 2, 0);
    // Association 2 refers to the target device as a whole, so this text names the host group and
    // not the volume.
    const uint8_t *group = LamFindDesignatorOf(page, end, 2, 2, 0);
    // Failure is the starting point: the answer becomes 0 only at the end of the branch where both
    // a volume name and a fitting group name were stored.
    answer = 0x81A0;
    if (name == nullptr) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Unable to determine name for volume %s\n",
                     volume);
    } else {
        if (!LamTakeNiceName(entry->name, name + 4, name[3])) {
            // Too long: its first bytes, as many as the field holds.
            LamTakeNiceName(entry->name, name + 4, LAM_NICE_NAME_FIELD - 1);
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for volume %s is too long\n",
                         volume);
        } else {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Nice name for volume %s is %s\n", volume,
                         entry->name);
        }
        // A missing or overlong group name fails the whole request, even though the volume name
        // was already copied.
        if (group == nullptr) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "Unable to determine host name for volume %s\n", volume);
        } else if (!LamTakeNiceName(list->stsysName, group + 4, group[3])) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "Host group name for volume %s is too long\n", volume);
        } else {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Host group name for volume %s is %s\n",
                         volume, list->stsysName);
            answer = 0;
        }
    }
    if (answer != 0) {
        LamDropNiceNames(list);
        // The group name lies in the list itself and not in the entry, so dropping the entry does
        // not clear it.
        memset(list->stsysName, 0, sizeof list->stsysName);
    }
    ZarvoPlatformFree(page);
    return answer;
}

static int32_t NiceNamesWithInquiry(uint32_t *flag, const uint8_t *inquiry)
{
    *flag = inquiry != nullptr ? 1 : 0;
    return 0;
}

static int32_t MalvineKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 8;
}

static int32_t DorvaKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 11;
}

static int32_t FenquilKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 15;
}

// ---- registrations -------------------------------------------------------------------------------

// What "malvine" and "dorva" share.
static LamDescriptor *RegisterC0(const char *name)
{
    // Claim, port id, path status, path state, storage information and array type are not set
    // here, as they differ by family; both callers fill them in after this returns.
    LamDescriptor *d = LamRegister(name, 3, MPX_LAM_STATE_REGISTERED, 1);
    d->getVolIdFromInq = WyrlKLam_getVolIdFromInq;
    d->preDispatch = LamGoOn;
    d->registerPath = WyrlKLam_handleScsi2Reservation;
    d->adjustProCdb = WyrlKLam_adjustPrOutCdb;
    d->trespassPath = LamTrespassDone;
    d->getStsysPolicy = LamPolicyNone;
    d->getPortNames = WyrlKLam_getPortDisplayNames;
    d->scsi2ByModule = 1;
    return d;
}

int32_t MalvineKLam_register(void)
{
    LamDescriptor *d = RegisterC0("malvine");
    d->claim = WyrlKLam_claim;
    d->getPortId = WyrlKLam_getPortName;
    d->getPathLunStatus = WyrlKLam_getPathLunStatus;
    d->getPathState = WyrlKLam_getPathStorageInfo;
    d->getStsysInfo = WyrlKLam_getStorageInfoFromInq;
    d->getArrayType = MalvineKLam_getArrayType;
    return 0;
}

int32_t DorvaKLam_register(void)
{
    LamDescriptor *d = RegisterC0("dorva");
    d->claim = DorvaKLam_claim;
    d->getPortId = DorvaKLam_getPortName;
    d->getPathLunStatus = DorvaKLam_getPathLunStatus;
    d->getPathState = DorvaKLam_getPathStorageInfo;
    d->getStsysInfo = DorvaKLam_getStorageInfoFromInq;
    d->getArrayType = DorvaKLam_getArrayType;
    d->lamIocmd = DorvaKLam_getNiceNames;
    d->getStsysTextFlag = NiceNamesWithInquiry;
    d->proxCapable = 1;
    d->proxEnabled = 1;
    return 0;
}

int32_t FenquilKLam_register(void)
{
    // This module does not go through RegisterC0: it sets no reservation or PERSISTENT RESERVE OUT
    // callbacks here and has no state page, so paths are probed with MpxTUR instead.
    LamDescriptor *d = LamRegister("fenquil", 2, MPX_LAM_STATE_REGISTERED, 1);
    d->claim = FenquilKLam_claim;
    d->getVolIdFromInq = FenquilKLam_getVolIdFromInq;
    d->getPortId = FenquilKLam_getPortName;
    // The volume id is eight raw bytes here, so it needs its own formatter to become readable
    // text.
    d->getVolName = FenquilKLam_formatDeviceId;
    d->preDispatch = LamGoOn;
    d->probePath = MpxTUR;
    d->getPathState = FenquilKLam_getPathStorageInfo;
    d->getStsysInfo = FenquilKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = FenquilKLam_getArrayType;
    d->getStsysPolicy = LamPolicyNone;
    d->lamIocmd = FenquilKLam_getNiceNames;
    d->getStsysTextFlag = NiceNamesWithInquiry;
    d->probeOnRegister = 1;
    return 0;
}
