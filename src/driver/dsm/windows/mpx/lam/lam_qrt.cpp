// The QRT array modules: claim rules, the vendor pages, identities and
// names, path refresh with the peer check, trespass by MODE SELECT page
// 0x22, nice names by vendor command 0xEF, and SCSI-2 reservations as the
// vendor reservation command.
#include "lam_qrt.h"

#include <cstdio>
#include <cstring>

#include "mpx_probe.h"
#include "zarvo_log.h"

// Serves the quend, vortagen and zep modules with one body of code; they differ in claim rule,
// reported array name and array type. A claim judges the INQUIRY bytes, and QrtReadVendorPages
// then condenses the vendor pages into fixed places of the same record. Identity, port key and
// storage information are decoded from those places, so a claim or refresh must have filled them.
// A refresh may first question the peer processor, a trespass is confirmed by a hook or by such a
// refresh, and nice names come from a vendor command whose tagged reply is parsed in two walks.
#define QRT_PAGE_ALLOCATION 255u
#define QRT_PAGE_RETRIES 3u
#define QRT_NICE_NAME_FIRST 4096u
#define QRT_ANSWER_NOT_SUPPORTED 0xAA01u
#define QRT_ANSWER_BAD_REPLY 0xAA02u
#define QRT_ANSWER_FAILED 0xAA06u

static const uint8_t *C0(const uint8_t *record)
{
    return record + QRT_C0_AT;
}

static bool VendorIs(const uint8_t *record, const char *vendor)
{
    return memcmp(record + 8, vendor, 8) == 0;
}

// Brings the family text to the fixed place where the claim rules compare it. If byte 160 holds 5,
// the text is taken from bytes 166 to 170. Zeros replace a text that would lie outside the record,
// so it cannot match "Quend". The move allows source and destination to overlap.
void QrtPrepareClaim(uint8_t *record)
{
    if (memcmp(record + 8, "QRT", 3) != 0)
        return;
    // The family text's place is the array's own byte: read it only when the
    // five characters lie inside the record.
    uint32_t at = 161u + record[160];
    if (at + 5 <= QRT_RECORD_BYTES)
        memmove(record + QRT_FAMILY_AT, record + at, 5);
    else
        memset(record + QRT_FAMILY_AT, 0, 5);
}

// Low byte first, the order in which QrtReadVendorPages stores it.
uint32_t QrtArrayLun(const uint8_t *record)
{
    return (uint32_t)record[QRT_LUN_AT] | (uint32_t)record[QRT_LUN_AT + 1] << 8;
}

static uint32_t HexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10u;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10u;
    // Any other character counts as 0, so damaged text gives a wrong number rather than an error.
    return 0;
}

// A designator number: two bytes big-endian, or two hexadecimal characters.
static uint32_t DesignatorNumber(const uint8_t *at, bool binary)
{
    // Binary bytes 01 2C give 300, while the characters "2C" give 44; the text form cannot exceed
    // 255.
    return binary ? ((uint32_t)at[0] << 8 | at[1]) : (HexDigit(at[0]) << 4 | HexDigit(at[1]));
}

// Returns 0 on success. The record is updated piece by piece, so a failure midway leaves some
// fields new and others old; callers must go by the return value.
int32_t QrtReadVendorPages(DsmZarvoDev *device, uint8_t *record)
{
    // 1. The model name, from where the array's bytes 99 and 159 place it.
    uint32_t modelLength = record[99];
    if (modelLength != 0) {
        // An offset of 78 or more counts as 0, which keeps the start between 160 and 237. With 5
        // in byte 159 and 4 in byte 99 the name is bytes 165 to 168. The rest of the field is
        // zeroed so that no longer earlier name shows through.
        uint32_t from = 160u + (record[159] < 78 ? record[159] : 0u);
        uint32_t n = modelLength < QRT_MODEL_MAX ? modelLength : QRT_MODEL_MAX;
        memmove(record + QRT_MODEL_AT, record + from, n);
        memset(record + QRT_MODEL_AT + n, 0, QRT_MODEL_MAX - n);
        record[QRT_MODEL_LENGTH_AT] = (uint8_t)n;
    } else {
        // One clear covers the "VALID" mark, the model name and what lies between, so it depends
        // on the order of these places in the record.
        memset(record + QRT_VALID_AT, 0, QRT_MODEL_AT + QRT_MODEL_MAX - QRT_VALID_AT);
    }

    uint8_t *page = static_cast<uint8_t *>(LamAllocate(QRT_PAGE_ALLOCATION));
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t failed = 1;
    // The loop runs once; it exists so that each break still reaches the two frees below.
    do {
        // 2. VPD 0xC0: state, ownership, identity and (long pages) the serial.
        if (!LamInquiryVpd(device, 0xC0, QRT_PAGE_ALLOCATION, page, QRT_PAGE_RETRIES, status))
            break;
        uint32_t received = LamBytesMoved(status, QRT_PAGE_ALLOCATION);
        memcpy(record + QRT_C0_AT, page, QRT_C0_KEPT);
        if (page[1] != 0xC0)
            break;
        // 3. The serial, at most 16 characters of what was received.
        memset(record + QRT_SERIAL_AT, 0, QRT_SERIAL_BYTES);
        uint32_t from, length;
        // A page length of 46 reaches byte 49, where the serial's own length stands. A shorter
        // page has no such byte, so page 0x80 is read instead, with its serial right after the
        // 4-byte header.
        if (page[3] < 46) {
            memset(page, 0, QRT_PAGE_ALLOCATION);
            if (!LamInquiryVpd(device, 0x80, QRT_PAGE_ALLOCATION, page, QRT_PAGE_RETRIES, status))
                break;
            received = LamBytesMoved(status, QRT_PAGE_ALLOCATION);
            from = 4;
            length = page[3];
        } else {
            from = 50;
            length = page[49];
        }
        // The length comes from the array and may exceed what arrived: from 50 with length 16 and
        // 60 bytes received, 10 remain. If nothing arrived beyond the start, the serial stays
        // zero.
        if (from + length > received)
            length = received > from ? received - from : 0;
        memcpy(record + QRT_SERIAL_AT, page + from, length < QRT_SERIAL_BYTES ? length : QRT_SERIAL_BYTES);
        // 4. VPD 0x83: the designator at page byte 24 carries the array LUN
        // number and the second number.
        memset(page, 0, QRT_PAGE_ALLOCATION);
        if (!LamInquiryVpd(device, 0x83, QRT_PAGE_ALLOCATION, page, QRT_PAGE_RETRIES, status))
            break;
        // The second number is read from bytes 36 and 37, hence at least 38 bytes. A designator
        // length of 16 means both numbers lie inside the designator.
        if (LamBytesMoved(status, QRT_PAGE_ALLOCATION) < 38 || page[27] != 16)
            break;
        // The low bit of the code set tells binary (1) from ASCII (2).
        bool binary = (page[24] & 0x01) != 0;
        uint32_t lun = DesignatorNumber(page + 28, binary);
        uint32_t second = DesignatorNumber(page + 36, binary);
        record[QRT_LUN_AT] = (uint8_t)lun;
        record[QRT_LUN_AT + 1] = (uint8_t)(lun >> 8);
        record[QRT_SECOND_AT] = (uint8_t)second;
        record[QRT_SECOND_AT + 1] = (uint8_t)(second >> 8);
        // 5. Done.
        memcpy(record + QRT_VALID_AT, "VALID", 5);
        failed = 0;
    } while (false);
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(page);
    return failed;
}

// What the three claims share: the record's form, and either the path-add
// call or a successful vendor page read.
static int32_t CommonClaim(DsmZarvoDev *device, uint8_t *record, int32_t addPathCall)
{
    // Byte 4 counts the bytes after itself, so a value above 90 means an INQUIRY answer of at
    // least 96 bytes.
    if (record[4] <= 90)
        return 0;
    // Accepts a connected disk, or qualifier 1 with a nonzero byte 1; other device types and
    // qualifiers are turned down.
    if (!(record[0] == 0 || (record[0] == 0x20 && record[1] != 0)))
        return 0;
    if (memcmp(record + 16, "LUNZ    ", 8) == 0)
        return 0;
    // On the path-add call the INQUIRY text alone decides: no command is sent and the device may
    // be null.
    if (addPathCall == 1)
        return 1;
    return device != nullptr && QrtReadVendorPages(device, record) == 0;
}

static bool FamilyIsQuend(const uint8_t *record)
{
    return memcmp(record + QRT_FAMILY_AT, "Quend", 5) == 0;
}

// Byte 33 is the second character of the revision field: "0532" counts as newer, "0226" does not.
static bool NewerRevision(const uint8_t *record)
{
    return record[33] >= '5' && record[33] <= '9';
}

// The claim preparation, then the family's rule, then the common conditions.
typedef bool (*QrtRule)(const uint8_t *record);

static int32_t Claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall, QrtRule rule)
{
    // The caller's INQUIRY record: the claim writes the vendor pages into it.
    uint8_t *record = const_cast<uint8_t *>(inquiry);
    // The preparation must come before the rule, since the rules read the family text from its
    // fixed place. On a path-add call the record is judged as it stands.
    if (addPathCall != 1)
        QrtPrepareClaim(record);
    if (!rule(record))
        return 0;
    return CommonClaim(device, record, addPathCall);
}

// The three rules exclude each other. Family "Quend" is left to RuleQ; of the rest, a product
// starting with "ZEP" or a newer revision goes to RuleZ and the remainder to this one. The "FSC
// VG52" vendor is accepted only here.
static bool RuleV(const uint8_t *r)
{
    return (VendorIs(r, "QRT     ") || VendorIs(r, "FSC VG52")) && !FamilyIsQuend(r) &&
           memcmp(r + 16, "ZEP", 3) != 0 && !NewerRevision(r);
}

static bool RuleZ(const uint8_t *r)
{
    return VendorIs(r, "QRT     ") && !FamilyIsQuend(r) &&
           (memcmp(r + 16, "ZEP", 3) == 0 || NewerRevision(r));
}

// Both the product and the prepared family text must match; a "Quend" family with another product
// is claimed by none of the three.
static bool RuleQ(const uint8_t *r)
{
    return VendorIs(r, "QRT     ") && memcmp(r + 16, "VRAID", 5) == 0 && FamilyIsQuend(r);
}

int32_t VortagenKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return Claim(device, inquiry, addPathCall, RuleV);
}

int32_t ZepKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return Claim(device, inquiry, addPathCall, RuleZ);
}

int32_t QuendKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return Claim(device, inquiry, addPathCall, RuleQ);
}

// Takes the 16 bytes at byte 10 of the kept page 0xC0 without checking them, so the record must
// hold a page that was read successfully.
int32_t QrtKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    volId->di_typeTag = 5;
    memcpy(volId->di_value, C0(inquiry) + 10, 16);
    return 0;
}

int32_t QrtKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    memcpy(port->vendor, inquiry + 8, 8);
    // The same text for all three modules, so the port key does not depend on which of them
    // claimed the array.
    memcpy(port->family, "Vortagen", 8);
    memcpy(port->serial, inquiry + QRT_SERIAL_AT, QRT_SERIAL_BYTES);
    port->portNumber = C0(inquiry)[7];
    port->controller = C0(inquiry)[8];
    // Controller 1 with port 3 shows as "SP B3".
    snprintf(port->display, sizeof port->display, "SP %c%d", port->controller != 0 ? 'B' : 'A',
             port->portNumber);
    return 0;
}

int32_t QrtCommonFill(const uint8_t *record, MpxStsysInfo *info, const char *arrayName)
{
    const uint8_t *c0 = C0(record);
    memset(info, 0, sizeof *info);
    info->inquiryByte0 = c0[0];
    // Maps page byte 4 from 0, 1, 2 to LUN states 3, 2, 1. Larger values leave the 0 from the
    // clear above. The trespass relies on state 1 coming from byte value 2.
    static const uint32_t states[3] = {3, 2, 1};
    if (c0[4] < 3)
        info->lunState = states[c0[4]];
    info->defaultOwner = c0[8] != c0[5] ? 1 : 0;
    info->moduleByte = c0[7];
    info->controller = c0[8];
    OxsDiskIdUnion id;
    QrtKLam_getVolIdFromInq(record, &id);
    LamSetStsysId(info, &id);
    // Three characters are copied; the terminator comes from the clear at the top.
    memcpy(info->controllerName[0], "SPA", 3);
    memcpy(info->controllerName[1], "SPB", 3);
    // The serial field holds 16 characters; the LUN number follows it.
    memcpy(info->serial, record + QRT_SERIAL_AT, QRT_SERIAL_BYTES);
    LamCopyText(info->name, arrayName, sizeof info->name - 1);
    info->moduleFields[0] = c0[1];
    info->moduleFields[1] = c0[3];
    // The refresh tests the same four bits: 4 and 6 store 0 here and let it return 0, while 14
    // stores 1 and other values 4. LamReportPathState passes the stored value on as the interface
    // option, so both places must change together.
    uint8_t access = c0[28] & 0x0F;
    info->lunFlags[3] = access == 4 || access == 6 ? 0 : access == 14 ? 1 : 4;
    info->lunFlags[0] = c0[48];
    info->lunNumber = QrtArrayLun(record);
    return 0;
}

static int32_t VortagenKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    return QrtCommonFill(inquiry, info, "Vortagen");
}

static int32_t ZepKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    return QrtCommonFill(inquiry, info, "ZEP");
}

static int32_t QuendKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    return QrtCommonFill(inquiry, info, "QUEND");
}

// Gives back the busy count MpxGetAlivePathByGroup took.
static void PutBusy(MpxDevice *path, MpxVol *volume)
{
    // The device lock is taken before the volume lock and released after it; the count changes
    // with both held.
    ZarvoPlatformLock(&path->deviceLock);
    ZarvoPlatformLock(&volume->volLock);
    path->busyCount--;
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
}

// Returns 0 when reply bytes 20 to 23 are zero and 16 to 19 are not, 1 when bytes 20 to 23 hold
// something or the check is switched off, and 2 when nothing can be concluded: no path, a failed
// command or both fields zero. Only 0 makes the refresh mark its path failed.
int32_t QrtKLam_checkPeerProcessor(MpxDevice *path)
{
    if (mpxDriverSwitches.spCheckSwitch)
        return 1;
    MpxVol *volume = path->vol;
    MpxDevice *other = volume != nullptr ? MpxGetAlivePathByGroup(volume, path->controller, 1) : nullptr;
    if (other == nullptr)
        return 2;
    uint8_t reply[36];
    memset(reply, 0, sizeof reply);
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    uint8_t cdb[6] = {0x1A, 0x00, 0x25, 0x00, sizeof reply, 0x00};
    int32_t sent = LamSendCdb(other->lower, cdb, sizeof cdb, reply, sizeof reply, LAM_DATA_IN, 2, status);
    ZarvoPlatformFree(status);
    // The count is given back before the outcome is judged, so none of the returns below can leave
    // the other path busy.
    PutBusy(other, volume);
    if (!sent)
        return 2;
    static const uint8_t zero[4] = {0, 0, 0, 0};
    if (memcmp(reply + 20, zero, 4) != 0)
        return 1;
    if (memcmp(reply + 16, zero, 4) == 0)
        return 2;
    return 0;
}

int32_t QrtKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    state->notReady = 0;
    MpxVol *volume = path->vol;
    // The peer is questioned only for a path on the volume's owning controller or for a dead one;
    // other paths keep their pathFailed flag as it was.
    if ((volume != nullptr && path->controller == volume->owner) || path->dead) {
        // Answers 1 and 2 both let the refresh go on; an inconclusive check does not condemn the
        // path.
        if (QrtKLam_checkPeerProcessor(path) == 0) {
            state->pathFailed = 1;
            LamFlagReregistration(path);
            return 1;
        }
        state->pathFailed = 0;
    }
    if (QrtReadVendorPages(path->lower, state->inquiry) != 0)
        return 1;
    QrtCommonFill(state->inquiry, &state->info, "Vortagen");
    // These flags are set before the last two tests, which can still return 1. A caller may
    // therefore find valid information along with a failure, and the trespass uses exactly that
    // case.
    state->ready = 1;
    state->notReady = 0;
    state->infoValid = 1;
    OxsDiskIdUnion volId;
    QrtKLam_getVolIdFromInq(state->inquiry, &volId);
    // Has to follow QrtCommonFill, because the interface option is copied out of the information
    // record.
    LamReportPathState(state, &volId);
    // A value of 1 in page byte 48 asks for renewed registration and makes this refresh fail even
    // though the data was read.
    if (C0(state->inquiry)[48] == 1) {
        LamFlagReregistration(path);
        return 1;
    }
    uint8_t access = C0(state->inquiry)[28] & 0x0F;
    return access == 4 || access == 6 ? 0 : 1;
}

static void LogSense(const ZarvoSCSIStatus_t *status)
{
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                 "ScsiStatus: 0x%x\n    SD[2]: 0x%x\n   SD[12]: 0x%x\n   SD[13]: 0x%x", status->scsiStatus,
                 status->arSenseData[2], status->arSenseData[12], status->arSenseData[13]);
}

void QrtKLam_trespassMode(MpxDevice *path, uint32_t *result, uint8_t mode)
{
    *result = 1;
    const uint8_t *record = path->inquiry[0];
    uint32_t lun = QrtArrayLun(record);
    uint8_t list[15];
    memset(list, 0, sizeof list);
    uint32_t length;
    // The short page has one byte for the LUN, so numbers from 255 up take the long one. LUN 300
    // is sent as 01 2C in bytes 7 and 8. The lengths are 4 header bytes, 2 page header bytes and
    // the page length: 4 + 2 + 2 = 8 and 4 + 2 + 9 = 15.
    if (lun < 255) {
        length = 8;
        list[4] = 0x22;
        list[5] = 2;
        list[6] = mode;
        list[7] = (uint8_t)lun;
    } else {
        length = 15;
        list[4] = 0x22;
        list[5] = 9;
        list[6] = mode;
        list[7] = (uint8_t)(lun >> 8);
        list[8] = (uint8_t)lun;
    }
    uint8_t cdb[6] = {0x15, 0x01, 0x00, 0x00, (uint8_t)length, 0x00};
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    if (LamSendCdb(path->lower, cdb, sizeof cdb, list, length, LAM_DATA_OUT, 2, status)) {
        // The hook gets up to three tries, one right after the other; the first confirmation ends
        // the trespass with result 0.
        for (int i = 0; i < 3; i++)
            if (MpxTrespassConfirmHook != nullptr && MpxTrespassConfirmHook(path)) {
                *result = 0;
                ZarvoPlatformFree(status);
                return;
            }
        // Without confirmation the array is read again into a scratch state, so the path's own
        // INQUIRY record is not altered. The result is 2 when no valid information came back and 3
        // when the LUN state is not 1.
        MpxPathState *state = static_cast<MpxPathState *>(LamAllocate(sizeof(MpxPathState)));
        memcpy(state->inquiry, path->inquiry, sizeof state->inquiry);
        // The refreshed state names the path's processor as the owner
        // (LUN state 1) once the LUN moved there.
        if (QrtKLam_getPathStorageInfo(path, state) != 0 && !state->infoValid)
            *result = 2;
        else
            *result = state->info.lunState == 1 ? 0 : 3;
        ZarvoPlatformFree(state);
        ZarvoPlatformFree(status);
        return;
    }
    uint8_t key, asc, ascq;
    // Sense 2/04/03 gives 3 and 5/26/02 gives 1; other decodable sense gives 2. Without sense, a
    // retry status or a reservation conflict (0x18) gives 2, and the remaining failures give 1.
    if (LamDecodeSense(status, &key, &asc, &ascq)) {
        LogSense(status);
        if (key == 2 && asc == 0x04 && ascq == 0x03)
            *result = 3;
        else if (key == 5 && asc == 0x26 && ascq == 0x02)
            *result = 1;
        else
            *result = 2;
    } else if (status->cmdStatus == ZARVO_SCSI_CMD_RETRY || status->scsiStatus == 0x18) {
        *result = 2;
    } else {
        *result = 1;
    }
    ZarvoPlatformFree(status);
}

void QrtKLam_trespass(MpxDevice *path, uint32_t *result)
{
    QrtKLam_trespassMode(path, result, 1);
}

void QrtKLam_trespassOnHang(MpxDevice *path, uint32_t *result)
{
    QrtKLam_trespassMode(path, result, 2);
}

// Policy 0 is answered only for a QRT record whose stored model starts with "RQ"; a null record
// gives -1. The model is in place only after QrtReadVendorPages, and its length byte is tested
// before the text.
int32_t QrtKLam_getDefaultPolicy(int32_t *policy, const uint8_t *inquiry)
{
    *policy = -1;
    if (inquiry != nullptr && inquiry[QRT_MODEL_LENGTH_AT] >= 2 &&
        memcmp(inquiry + QRT_MODEL_AT, "RQ", 2) == 0 && memcmp(inquiry + 8, "QRT", 3) == 0)
        *policy = 0;
    return 0;
}

// ---- nice names -----------------------------------------------------------------------------------

static uint32_t BigEndian(const uint8_t *at, uint32_t n)
{
    // The bytes 00 01 2C give 300. Beyond four bytes only the last four remain in the result.
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; i++)
        v = v << 8 | at[i];
    return v;
}

// One walk over the items: counts the entries, and fills them when `entries`
// is given (at most `room`).
static uint32_t WalkNiceNames(const uint8_t *reply, uint32_t end, MpxNiceNameList *answer,
                              MpxNiceNameEntry *entries, uint32_t room)
{
    uint32_t count = 0;
    const uint8_t *identity = nullptr;
    uint32_t identityLength = 0;
    // The items start behind nine bytes: six of header and the three-byte length that
    // QrtParseNiceNames evaluates.
    for (uint32_t at = 9; at < end;) {
        uint8_t c = reply[at];
        if (c & 0x11)
            break;
        // The control byte holds both field sizes less one: 0x44 means two tag bytes and two
        // length bytes, a header of five bytes in all.
        uint32_t tagBytes = (c >> 6) + 1u, lengthBytes = ((c >> 2) & 7u) + 1u;
        if (at + 1 + tagBytes + lengthBytes > end)
            break;
        uint32_t tag = BigEndian(reply + at + 1, tagBytes);
        uint32_t length = BigEndian(reply + at + 1 + tagBytes, lengthBytes);
        at += 1 + tagBytes + lengthBytes;
        // Only the container's header is stepped over, so nested items are walked as one flat
        // list.
        if (c & 0x20)
            continue; // a container: its items follow
        // Compared with the remaining room instead of adding to the position, so a huge length
        // cannot wrap around.
        if (length > end - at)
            break;
        const uint8_t *value = reply + at;
        at += length;
        // An identity item is held until the next name item, and the two together make one entry.
        // It is cut to the 16 bytes copied into the volume identity.
        if (tag == 15 || tag == 69) {
            identity = value;
            identityLength = length < 16 ? length : 16;
        } else if (tag == 11 || tag == 68) {
            // A name with no identity before it is passed over and not counted, in both walks
            // alike.
            if (identity == nullptr)
                continue;
            if (entries != nullptr && count < room) {
                MpxNiceNameEntry *e = &entries[count];
                OxsDiskIdUnion id;
                memset(&id, 0, sizeof id);
                id.di_typeTag = 5;
                memcpy(id.di_value, identity, identityLength);
                memcpy(e->volId, &id, sizeof e->volId);
                // One byte is left free for the terminator, which the zeroed allocation of the
                // entries provides.
                uint32_t n = length < sizeof e->name - 1 ? length : (uint32_t)sizeof e->name - 1;
                memcpy(e->name, value, n);
            }
            // Counts even when nothing is stored; this is how the first walk finds the number of
            // entries to allocate.
            count++;
            // Each identity serves one name; a second name in a row would otherwise be filed under
            // the same volume.
            identity = nullptr;
        } else if (tag == 45 && answer != nullptr) {
            uint32_t n =
                length < sizeof answer->stsysName - 1 ? length : (uint32_t)sizeof answer->stsysName - 1;
            memset(answer->stsysName, 0, sizeof answer->stsysName);
            memcpy(answer->stsysName, value, n);
        }
    }
    return count;
}

// Walks the reply once to count and once to fill. On return the answer holds the allocated
// entries, which are not freed here, or null with a count of 0.
void QrtParseNiceNames(const uint8_t *reply, uint32_t received, MpxNiceNameList *answer)
{
    answer->count = 0;
    answer->entries = nullptr;
    if (received < 9)
        return;
    // Bytes 6 to 8 are used as an end position from the start of the reply, and cut to what was
    // received.
    uint32_t end = BigEndian(reply + 6, 3);
    if (end > received)
        end = received;
    uint32_t count = WalkNiceNames(reply, end, nullptr, nullptr, 0);
    if (count == 0) {
        // Even without volume entries the second walk is needed, because it picks up the array's
        // own name.
        WalkNiceNames(reply, end, answer, nullptr, 0);
        return;
    }
    auto *entries = static_cast<MpxNiceNameEntry *>(LamAllocate(count * sizeof(MpxNiceNameEntry)));
    answer->count = WalkNiceNames(reply, end, answer, entries, count);
    answer->entries = entries;
}

// Sends vendor command 0xEF for a scope; *reply (a pool block the caller
// frees) and *received hold the answer. 0, or a nice-name answer code.
static uint32_t SendNiceNames(MpxDevice *path, uint8_t scope, uint8_t **reply, uint32_t *received)
{
    uint32_t length = QRT_NICE_NAME_FIRST;
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    uint32_t answer = 0;
    // Runs at most twice. If a reply is flagged incomplete and names 10000 bytes, more than the
    // first 4096, the second round allocates and asks for 10000; its answer is then taken even if
    // still flagged.
    for (int repeated = 0;; repeated++) {
        *reply = static_cast<uint8_t *>(LamAllocate(length));
        uint8_t cdb[10] = {
            0xEF, 0, 2, scope, 0, 0, (uint8_t)(length >> 16), (uint8_t)(length >> 8), (uint8_t)length, 0};
        if (!LamSendCdb(path->lower, cdb, sizeof cdb, *reply, length, LAM_DATA_IN, 0, status)) {
            uint8_t key, asc, ascq;
            // Without decodable sense the three values are 0, so the answer becomes the general
            // failure code.
            LamDecodeSense(status, &key, &asc, &ascq);
            answer = key == 5 && asc == 0x24 && ascq == 0 ? QRT_ANSWER_NOT_SUPPORTED : QRT_ANSWER_FAILED;
            break;
        }
        *received = LamBytesMoved(status, length);
        // The reply must carry this fixed head with the requested scope in byte 4, and be long
        // enough for the length field at bytes 6 to 8.
        const uint8_t head[5] = {0, 0x24, 6, 2, scope};
        if (*received < 9 || memcmp(*reply, head, sizeof head) != 0) {
            answer = QRT_ANSWER_BAD_REPLY;
            break;
        }
        uint32_t needed = BigEndian(*reply + 6, 3);
        if (!((*reply)[5] & 0x01) || repeated || needed <= length)
            break;
        // Incomplete: once more with the length the array asks for.
        ZarvoPlatformFree(*reply);
        length = needed;
    }
    ZarvoPlatformFree(status);
    // On failure the block is freed here and the pointer reset, so callers free the reply only
    // when the answer is 0.
    if (answer != 0) {
        ZarvoPlatformFree(*reply);
        *reply = nullptr;
        *received = 0;
    }
    return answer;
}

// Scope 1, then 0 when that fails; the answer parsed on success.
static uint32_t ArrayNames(MpxDevice *path, MpxNiceNameList *answer)
{
    uint8_t *reply = nullptr;
    uint32_t received = 0;
    uint32_t result = SendNiceNames(path, 1, &reply, &received);
    // Reusing the pointer loses nothing, because a failed send has already released its block.
    if (result != 0)
        result = SendNiceNames(path, 0, &reply, &received);
    if (result == 0) {
        QrtParseNiceNames(reply, received, answer);
        ZarvoPlatformFree(reply);
    }
    return result;
}

uint32_t QrtKLam_getNiceNames(uint32_t command, void *block, uint32_t size)
{
    if (command != MPX_LAMCMD_ARRAY_NICE_NAMES && command != MPX_LAMCMD_VOLUME_NICE_NAME)
        return 0x8120;
    if (size != sizeof(MpxNiceNameRequest) || block == nullptr)
        return 0x8140;
    MpxNiceNameRequest *request = static_cast<MpxNiceNameRequest *>(block);
    if (request->path == nullptr || request->answer == nullptr)
        return 0x8150;
    if (command == MPX_LAMCMD_ARRAY_NICE_NAMES) {
        // The command answers 0 whatever the array said. If both scopes fail the answer block is
        // not written, so its earlier contents remain for the caller.
        ArrayNames(request->path, request->answer);
        return 0;
    }
    uint8_t *reply = nullptr;
    uint32_t received = 0;
    uint32_t result = SendNiceNames(request->path, 2, &reply, &received);
    if (result == 0) {
        QrtParseNiceNames(reply, received, request->answer);
        ZarvoPlatformFree(reply);
        return 0;
    }
    // Falls back to the array's full list only when the array rejects the single-volume scope;
    // other failures are reported at once.
    if (result == QRT_ANSWER_NOT_SUPPORTED && ArrayNames(request->path, request->answer) == 0)
        return 0;
    return 0x81A0;
}

int32_t QrtKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    if (path == nullptr || path->port == nullptr)
        return 1;
    // The stored key is read back through the layout QrtKLam_getPortName wrote, with a port number
    // of at most three digits and a controller name of exactly four characters.
    const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&path->port->key);
    char text[16];
    snprintf(text, sizeof text, "%d", port->portNumber);
    LamPutPortName(first, text);
    LamPutPortName(second, port->controller != 0 ? "SP B" : "SP A");
    return 0;
}

int32_t QrtKLam_handleScsi2Reservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    return LamVendorReservation(operation, path, status);
}

static int32_t QrtKLam_supportsNiceNames(uint32_t *flag, const uint8_t *inquiry)
{
    *flag = inquiry != nullptr ? 1 : 0;
    return 0;
}

static int32_t VortagenKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 1;
}

static int32_t ZepKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 12;
}

static int32_t QuendKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 16;
}

// What the three registrations share; `clearSwitches` as LamRegister.
static LamDescriptor *RegisterQrt(const char *name, int32_t clearSwitches)
{
    LamDescriptor *d = LamRegister(name, 1, MPX_LAM_STATE_REGISTERED, clearSwitches);
    d->getVolIdFromInq = QrtKLam_getVolIdFromInq;
    d->getPortId = QrtKLam_getPortName;
    d->registerPath = QrtKLam_handleScsi2Reservation;
    d->adjustProCdb = LamAdjustProCdb;
    d->probePath = MpxZeroLengthWrite;
    d->getPathState = QrtKLam_getPathStorageInfo;
    d->trespassPath = QrtKLam_trespass;
    // The same trespass as trespassPath, but sent with mode 2 instead of 1.
    d->assignVolumes = QrtKLam_trespassOnHang;
    d->getStsysPolicy = QrtKLam_getDefaultPolicy;
    d->lamIocmd = QrtKLam_getNiceNames;
    d->getPortNames = QrtKLam_getPortDisplayNames;
    d->scsi2ByModule = 1;
    d->getStsysTextFlag = QrtKLam_supportsNiceNames;
    d->getHostRegType = LamHostRegTypeOne;
    d->hostRegSupported = 1;
    d->hostRegEnabled = 0;
    return d;
}

int32_t QuendKLam_register(void)
{
    // With 0 the switches that the descriptor lookup supplied stay in force; the vortagen
    // registration passes 1 and clears them.
    LamDescriptor *d = RegisterQrt("quend", 0);
    d->claim = QuendKLam_claim;
    d->getStsysInfo = QuendKLam_getStorageInfoFromInq;
    d->getArrayType = QuendKLam_getArrayType;
    return 0;
}

int32_t VortagenKLam_register(void)
{
    LamDescriptor *d = RegisterQrt("vortagen", 1);
    d->claim = VortagenKLam_claim;
    d->getStsysInfo = VortagenKLam_getStorageInfoFromInq;
    d->getArrayType = VortagenKLam_getArrayType;
    return 0;
}

int32_t ZepKLam_register(void)
{
    LamDescriptor *d = RegisterQrt("zep", 0);
    d->claim = ZepKLam_claim;
    d->getStsysInfo = ZepKLam_getStorageInfoFromInq;
    d->getArrayType = ZepKLam_getArrayType;
    return 0;
}
