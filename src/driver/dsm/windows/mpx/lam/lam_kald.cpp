// The Kalderion array module: claim, the identity read (VPD 0x83 and the
// constituents page 0x8B), the volume and array identities, port names,
// path refresh with the microcode check, SCSI-2 reservations, and the
// registration of the module.
#include "lam_kald.h"

#include <cstdio>
#include <cstring>

#include "kald_id.h"
#include "mpx_probe.h"
#include "zarvo_log.h"

// Claims an array from its INQUIRY data and then completes the record with identifiers read from
// two VPD pages. KaldReadIdentity does that reading for new claims and for path refreshes, and the
// identity, port and storage functions work on the finished record. The refresh also compares
// microcode levels, which can put the array's registration back to pending, and it fetches port
// data when the array has none yet. Version 6 in INQUIRY byte 2 is the point where the form of the
// volume identity changes.
#define KALD_PAGE_ALLOCATION 255u
#define KALD_PAGE_RETRIES 3u

// The copy lets the word sit at any offset, and it is kept in the machine's own byte order.
static void SetWord(uint8_t *record, uint32_t at, uint32_t v)
{
    memcpy(record + at, &v, sizeof v);
}

static uint32_t Be16(const uint8_t *at)
{
    return (uint32_t)at[0] << 8 | at[1];
}

int32_t KaldReadIdentity(DsmZarvoDev *device, uint8_t *record)
{
    // Identity data from an earlier read is cleared first, so it cannot survive a failure below.
    // The record must be 256 bytes long.
    memset(record + KALD_NAA_AT, 0, 256 - KALD_NAA_AT);
    uint8_t *vpd83 = static_cast<uint8_t *>(LamAllocate(KALD_PAGE_ALLOCATION));
    uint8_t *page = static_cast<uint8_t *>(LamAllocate(KALD_PAGE_ALLOCATION));
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    int32_t failed = 1;
    // The body runs once; a break leads to the frees at the end, with failed still 1 unless a step
    // has cleared it.
    do {
        // 1. The NAA identifier: the page's first designator.
        if (!LamInquiryVpd(device, 0x83, KALD_PAGE_ALLOCATION, vpd83, KALD_PAGE_RETRIES, status))
            break;
        uint32_t vpd83Bytes = LamBytesMoved(status, KALD_PAGE_ALLOCATION);
        const uint8_t *d = vpd83 + 4;
        // The 24 bytes are the page header, the designator header and the identifier. The
        // designator must be of type NAA (3), binary (1) and tied to the logical unit (association
        // 0).
        if (vpd83Bytes < 24 || (d[1] & 0x0F) != 3 || ((d[1] >> 4) & 3) != 0 || (d[0] & 0x0F) != 1 ||
            d[3] != 16)
            break;
        memcpy(record + KALD_NAA_AT, d + 4, 16);
        // 2. Older families without the constituents page are done.
        bool older = !KaldIsNewer(record);
        // This exit also passes over the VCM check in step 5.
        if (older && !(record[136] & 0x08)) {
            failed = 0;
            break;
        }
        // 3. and 4. The constituents page; older arrays may not know it.
        if (LamInquiryVpd(device, 0x8B, KALD_PAGE_ALLOCATION, page, KALD_PAGE_RETRIES, status)) {
            failed = KaldWalkConstituents(page, LamBytesMoved(status, KALD_PAGE_ALLOCATION), vpd83,
                                          vpd83Bytes, record);
            if (older)
                SetWord(record, KALD_PAGE_VALID_AT, failed ? 0u : 1u);
        } else {
            uint8_t key, asc, ascq;
            // Sense key 5 with ASC 0x24 is an illegal request with an invalid field in the
            // command. An older array passes with that answer, while a newer one fails on any
            // error.
            failed = !(older && LamDecodeSense(status, &key, &asc, &ascq) && key == 5 && asc == 0x24);
        }
        if (failed)
            break;
        // 5. The VCM database device.
        if (!mpxDriverSwitches.vcmSwitch && ZarvoIsKaldVcmDbDevice(record)) {
            if (KaldMicrocodeNumber(record) > KALD_MICROCODE_SPLIT)
                SetWord(record, KALD_VCM_AT, 1);
            else
                failed = 1;
        }
    } while (false);
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(page);
    ZarvoPlatformFree(vpd83);
    return failed;
}

int32_t KalderionKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    if ((inquiry[0] & 0x1F) != 0 || !KaldIsClaimable(inquiry))
        return 0;
    uint32_t level = 0;
    ZarvoGetKaldMicrocodeLevel(inquiry, &level);
    // A device is refused when all three tests fail: version 5, level 71 and '1' at byte 137 is
    // refused, but the same device at level 70 goes on.
    if (!(inquiry[2] > 5 || level <= 70 || inquiry[137] == '0'))
        return 0;
    if (addPathCall == 1)
        return 1;
    // The caller's INQUIRY record: the identity read fills its upper part.
    return device != nullptr && KaldReadIdentity(device, const_cast<uint8_t *>(inquiry)) == 0;
}

int32_t KalderionKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    memset(volId, 0, sizeof *volId);
    // Below version 6 the identity is a 64-bit id derived from the INQUIRY data. From 6 on it is
    // the 16-byte NAA identifier, which is in the record only after KaldReadIdentity.
    if (inquiry[2] < 6) {
        uint64_t id;
        if (ZarvoGetKaldVolId(inquiry, &id) != 1)
            return 1;
        volId->di_typeTag = OXS_DISK_ID_KALD;
        memcpy(volId->di_value, &id, sizeof id);
        return 0;
    }
    volId->di_typeTag = 5;
    memcpy(volId->di_value, inquiry + KALD_NAA_AT, 16);
    return 0;
}

// Whether the port bytes come from the kept port identification.
static bool PortFromIdentification(const uint8_t *record)
{
    // A newer array always uses the kept identification. An older one needs bit 3 of byte 136 and
    // a valid constituents page as well.
    bool older = !KaldIsNewer(record);
    return !(older && (!(record[136] & 0x08) || !KaldPageValid(record)));
}

int32_t KalderionKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(port);
    memcpy(bytes + offsetof(LamPortRecord, vendor), inquiry + 8, 8);
    memcpy(bytes + offsetof(LamPortRecord, family), inquiry + 16, 16);
    char serial[KALD_SERIAL_TEXT];
    if (KalderionKULam_getArraySerial(inquiry, serial) != 0)
        return 1;
    memcpy(bytes + offsetof(LamPortRecord, serial), serial, 20);
    // The port bytes run on past portNumber into the fields behind it, so they are addressed as
    // bytes of the whole record.
    uint8_t *p = bytes + offsetof(LamPortRecord, portNumber);
    const uint8_t *id = inquiry + KALD_PORT_AT;
    uint8_t value;
    if (PortFromIdentification(inquiry)) {
        // The order is reversed: p[0] is id[5] and p[5] is id[0]. The other branch sets three
        // bytes and leaves the remaining three as they were.
        for (int i = 0; i < 6; i++)
            p[i] = id[5 - i];
        value = id[3]; // designator byte 7
    } else {
        p[0] = inquiry[123];
        p[1] = inquiry[122] >> 4;
        p[2] = inquiry[122] & 0x0F;
        value = inquiry[123];
    }
    int n;
    if (KaldIsNewerKothlunz(inquiry)) {
        // The low nibble is counted from 1 and the high nibble becomes a letter: id[0] of 0x12
        // with value 7 gives " 3b:07".
        n = snprintf(port->display, sizeof port->display, "%2d%c:%02d", (id[0] & 0x0F) + 1,
                     'a' + (id[0] >> 4), value);
    } else {
        const char *prefix = (inquiry[136] & 0x20) ? "SE" : (inquiry[108] & 0x10) ? "FA" : "SA";
        n = snprintf(port->display, sizeof port->display, "%2s %2d%c:%02d", prefix, (inquiry[122] & 0x0F) + 1,
                     'a' + (inquiry[122] >> 4), value);
    }
    return n > 0 ? 0 : 1;
}

int32_t KalderionKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    memset(info, 0, sizeof *info);
    info->inquiryByte0 = inquiry[0];
    info->lunState = 1;
    info->moduleByte = inquiry[123];
    info->lunFlags[3] = 3;
    // These nine characters have no terminator; the memset above supplies it.
    memcpy(info->name, "Kalderion", 9);
    OxsDiskIdUnion id;
    if (KalderionKLam_getVolIdFromInq(inquiry, &id) != 0)
        return 1;
    LamSetStsysId(info, &id);
    return KalderionKULam_getArraySerial(inquiry, info->serial);
}

// Each nibble is one decimal digit: 0x59 0x77 becomes 59 * 100 + 77 = 5977.
static uint32_t Bcd(const uint8_t *at)
{
    uint32_t v = 0;
    for (int i = 0; i < 2; i++)
        v = v * 100 + (at[i] >> 4) * 10 + (at[i] & 0x0F);
    return v;
}

// The first call just records the level. After that a rise in either number counts as a change:
// 5977.50 to 5978.10 does, although the minor number fell. If neither is higher, the recorded pair
// stays.
void KaldCheckMicrocode(MpxStsys *stsys, const uint8_t *record)
{
    MpxStsysRegistration *r = &stsys->registration;
    uint32_t major = Bcd(record + 88), minor = Bcd(record + 90);
    if (!r->microcodeKnown) {
        r->microcodeKnown = 1;
        r->microcode[0] = major;
        r->microcode[1] = minor;
        return;
    }
    if (major <= r->microcode[0] && minor <= r->microcode[1])
        return;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                 "Detected change in microcode of %s-%s from %u.%u to %u.%u.", stsys->name, stsys->serial,
                 r->microcode[0], r->microcode[1], major, minor);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                 "Quorvanel Auto Host Registration will be attempted again on %s-%s.", stsys->name,
                 stsys->serial);
    // Clearing registered also keeps KalderionKLam_getPathStorageInfo from calling this check
    // again until the flag is set once more.
    r->registrationPending = 1;
    r->registered = 0;
    r->microcode[0] = major;
    r->microcode[1] = minor;
}

int32_t KalderionKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    uint8_t *copy = state->inquiry;
    state->pathFailed = 0;
    MpxStsys *stsys = path->stsys;
    if (stsys != nullptr && stsys->registration.registered)
        KaldCheckMicrocode(stsys, copy);
    uint64_t id;
    // A volume id that cannot be formed ends the refresh before the page reads.
    if (copy[2] < 6 && ZarvoGetKaldVolId(copy, &id) != 1)
        return 1;
    if (KaldReadIdentity(path->lower, copy) != 0)
        return 1;
    state->notReady = (copy[109] & 0x20) ? 1 : 0;
    state->ready = !state->notReady;
    state->infoValid = 1;
    // A claim with addPathCall 1 skips the identity read, so for a path marked as added by command
    // the stored record takes over the completed copy here. A VCM database device must be above
    // the microcode split for that.
    uint8_t *stored = path->inquiry[0];
    if (path->addedByCommand && stored[2] < 6 &&
        (!ZarvoIsKaldVcmDbDevice(stored) || Be16(stored + 88) > KALD_MICROCODE_SPLIT))
        memcpy(stored, copy, sizeof path->inquiry);
    // The flag belongs to the array, not the path, so once one path has fetched the port data the
    // others skip it.
    if (KaldMicrocodeNumber(copy) > KALD_MICROCODE_SPLIT && stsys != nullptr && stsys->arrayData != nullptr &&
        !stsys->registration.portDataRead) {
        KalderionKULam_getPortData(path);
        stsys->registration.portDataRead = 1;
    }
    if (KalderionKLam_getStorageInfoFromInq(copy, &state->info) != 0)
        return 1;
    OxsDiskIdUnion volId;
    if (KalderionKLam_getVolIdFromInq(copy, &volId) != 0)
        return 1;
    LamReportPathState(state, &volId);
    return 0;
}

int32_t KalderionKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    if (path == nullptr || path->port == nullptr)
        return 1;
    // Reads the bytes that KalderionKLam_getPortName placed from portNumber on: p[1] 0, p[2] 1 and
    // p[3] 6 give "A" and "7b".
    const uint8_t *p = &reinterpret_cast<const LamPortRecord *>(&path->port->key)->portNumber;
    char text[16];
    snprintf(text, sizeof text, "%c", 'A' + p[1]);
    LamPutPortName(first, text);
    snprintf(text, sizeof text, "%d%c", p[3] + 1, 'a' + p[2]);
    LamPutPortName(second, text);
    return 0;
}

void KalderionKLam_getDeviceNumber(const uint8_t *inquiry, uint8_t *record, uint32_t size)
{
    // A null or too small buffer is left untouched, and the caller is not told.
    if (record != nullptr && size >= 8)
        memcpy(record, inquiry + KALD_DEVNUM_AT, 8);
}

int32_t KalderionKLam_handleScsi2Reservation(int32_t operation, MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    // While vcmSwitch is off, a VCM database device gets 1 and its reservation is not passed on.
    // The null test must come before the path's record is read.
    if (!mpxDriverSwitches.vcmSwitch && path != nullptr && ZarvoIsKaldVcmDbDevice(path->inquiry[0]))
        return 1;
    return LamVendorReservation(operation, path, status);
}

static int32_t KalderionKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 0;
}

int32_t KalderionKLam_register(void)
{
    LamDescriptor *d = LamRegister("kald", 0, MPX_LAM_STATE_REGISTERED, 1);
    d->claim = KalderionKLam_claim;
    d->getVolIdFromInq = KalderionKLam_getVolIdFromInq;
    d->getPortId = KalderionKLam_getPortName;
    d->preDispatch = KalderionKLam_trackBufferTag;
    // SCSI-2 reservations reach the module through this slot.
    d->registerPath = KalderionKLam_handleScsi2Reservation;
    d->adjustProCdb = LamAdjustProCdb;
    d->probePath = MpxZeroLengthWrite;
    d->getPathState = KalderionKLam_getPathStorageInfo;
    d->getStsysInfo = KalderionKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = KalderionKLam_getArrayType;
    d->proxCapable = 1;
    d->getStsysPolicy = LamPolicyNone;
    d->getPortNames = KalderionKLam_getPortDisplayNames;
    d->scsi2ByModule = 1;
    d->getArrayRecord = KalderionKLam_getDeviceNumber;
    d->sendHostDetails = KalderionKULam_sendHostDetailsToStorage;
    d->portDataTime = KalderionKLam_portDataTime;
    d->getPortData = KalderionKULam_getPortData;
    d->arraySpecificData = KalderionKLam_initArraySpecificData;
    d->getMasterSwitch = KalderionKLam_getArraySpecificMasterSwitches;
    d->hostRegSupported = 1;
    d->hostRegEnabled = 1;
    d->hostRegInterval = 86400;
    d->getMountStats = KalderionKLam_reportMountStats;
    d->getPNTData = KalderionKULam_getPNTData;
    d->appFpSupported = d->appFpEnabled = 1;
    d->devUsageSupported = d->devUsageEnabled = 1;
    d->perfRptSupported = d->perfRptEnabled = 1;
    return 0;
}
