// The Hitachi and HP XP modules: the model groups, claims with their page
// reads, identities, serials, port names, path refresh and the HP XP
// trespass by SET TARGET PORT GROUPS.
#include "lam_hitachi.h"

#include <cstdio>
#include <cstring>

#include "lam_vpd.h"
#include "mpx_probe.h"
#include "zarvo_log.h"

// Two array modules run the same steps and differ in the functions they pass in: a group test, a
// page store, a port name and an identity. Claim and Refresh both go through ReadPages, which
// fetches VPD pages 0x83 and 0x80 and has the store function keep chosen bytes in the INQUIRY
// record. The identity, serial and port functions send no commands and read fixed offsets of that
// record, so those that use page bytes need the store to have run first. The group is worked out
// from the record again wherever it is needed.
#define HITACHI_PAGE_ALLOCATION 255u
#define HITACHI_LOG_EVENT 0x2000000ull

// Group A has '4' at byte 37 and group B has '0' or '1' there, so no record matches both and the
// order of the two tests does not matter. Bytes 36 to 39 of "0450" give group A, and "5012" gives
// group B.
static HitachiGroup OpenGroup(const uint8_t *r)
{
    if (memcmp(r + 16, "OPEN-", 5) != 0)
        return HITACHI_NONE;
    static const char *const groupA[4] = {"400", "401", "450", "451"};
    for (const char *a : groupA)
        if (memcmp(r + 37, a, 3) == 0)
            return HITACHI_A;
    if (memcmp(r + 36, "50", 2) == 0 || memcmp(r + 36, "51", 2) == 0)
        return HITACHI_B;
    return HITACHI_NONE;
}

// Byte 0 must be zero as a whole, so a nonzero peripheral qualifier is refused as well as a device
// type other than direct access.
HitachiGroup HitachiGroupOf(const uint8_t *r)
{
    if (r == nullptr || r[0] != 0 || memcmp(r + 8, "HITACHI ", 8) != 0)
        return HITACHI_NONE;
    HitachiGroup g = OpenGroup(r);
    if (g != HITACHI_NONE)
        return g;
    // HitachiStorePages writes from byte 132 up, so the mark at 128 to 131 outlives the store and
    // the record still tests as group D afterwards.
    if (memcmp(r + 16, "DF600F", 6) == 0 && memcmp(r + 128, "DF00", 4) == 0)
        return HITACHI_D;
    return HITACHI_NONE;
}

// Byte 1 must be zero here too. The bytes compared lie below 40 and HpxpStorePages writes from 128
// up, so storing pages cannot change the group.
HitachiGroup HpxpGroupOf(const uint8_t *r)
{
    if (r == nullptr || r[0] != 0 || r[1] != 0 || memcmp(r + 8, "HP      ", 8) != 0)
        return HITACHI_NONE;
    HitachiGroup g = OpenGroup(r);
    if (g != HITACHI_NONE)
        return g;
    static const char *const groupH[3] = {"HSV210", "HSV450", "HSV360"};
    for (const char *h : groupH)
        if (memcmp(r + 16, h, 6) == 0)
            return HITACHI_H;
    return HITACHI_NONE;
}

// Both cases give the same value: 'd' and 'D' are 13.
uint32_t HitachiBase36(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10u;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10u;
    return 0;
}

// Copies page bytes [from, from + n) to the record, zero where the answer
// ended.
static void Keep(uint8_t *record, uint32_t at, const uint8_t *page, uint32_t received, uint32_t from,
                 uint32_t n)
{
    // The zero fill comes first so that a short answer leaves no old bytes behind. The test below
    // also keeps the unsigned subtraction from wrapping. With received 8, from 4 and n 14, 4 bytes
    // are copied and 10 stay zero.
    memset(record + at, 0, n);
    if (received > from)
        memcpy(record + at, page + from, received - from < n ? received - from : n);
}

// A matching designator later in the page does not count. The stores rely on this for their fixed
// offsets: a first designator of 20 bytes has its body at page byte 8 and puts the second
// designator at byte 28.
static int32_t FirstIs(const uint8_t *page83, uint32_t received83, uint8_t codeSet, uint8_t type,
                       uint8_t length)
{
    const uint8_t *d = ZarvoFindDesignator(page83, LamPageEnd(page83, received83), 0);
    return d != nullptr && LAM_CODE_SET(d) == codeSet && LAM_TYPE(d) == type && d[3] == length;
}

int32_t HitachiStorePages(uint8_t *record, const uint8_t *page83, uint32_t received83, const uint8_t *page80,
                          uint32_t received80)
{
    // The group is read from the record itself, so the standard INQUIRY data must already be in
    // it.
    if (HitachiGroupOf(record) == HITACHI_NONE || !FirstIs(page83, received83, 2, 1, 20))
        return 1;
    // The 34 bytes end with the second designator's first two identifier bytes: page bytes 31 to
    // 33 land at 163 to 165, where HitachiKLam_getPortName reads them.
    Keep(record, 132, page83, received83, 0, 34);
    Keep(record, 166, page80, received80, 0, 10);
    return 0;
}

int32_t HpxpStorePages(uint8_t *record, const uint8_t *page83, uint32_t received83, const uint8_t *page80,
                       uint32_t received80)
{
    HitachiGroup g = HpxpGroupOf(record);
    if (g == HITACHI_H) {
        if (!FirstIs(page83, received83, 1, 3, 16))
            return 1;
        // Bytes 128 to 185 stay as the caller supplied them, which matters because HpxpSerial and
        // HpxpKLam_getPortName read group H data at 154 to 169 and at 185.
        Keep(record, 186, page83, received83, 8, 16);
        Keep(record, 202, page80, received80, 4, 14);
        return 0;
    }
    if (g == HITACHI_NONE || !FirstIs(page83, received83, 2, 0, 20))
        return 1;
    // This copy starts four bytes lower than the one in HitachiStorePages, so the second
    // designator's length lands at 128 + 31 = 159.
    Keep(record, 128, page83, received83, 0, 58);
    Keep(record, 186, page80, received80, 0, 10);
    return 0;
}

typedef int32_t (*StoreFn)(uint8_t *, const uint8_t *, uint32_t, const uint8_t *, uint32_t);

// The store runs after both reads have succeeded, so a failed read leaves the record unchanged.
// Nothing returns early, so both buffers reach their frees.
static int32_t ReadPages(DsmZarvoDev *device, uint8_t *record, StoreFn store)
{
    uint8_t *page83 = static_cast<uint8_t *>(LamAllocate(HITACHI_PAGE_ALLOCATION));
    uint8_t *page80 = static_cast<uint8_t *>(LamAllocate(HITACHI_PAGE_ALLOCATION));
    uint32_t received83 = 0, received80 = 0;
    int32_t failed = 1;
    if (LamReadVpdPage(device, 0x83, HITACHI_PAGE_ALLOCATION, page83, &received83) &&
        LamReadVpdPage(device, 0x80, HITACHI_PAGE_ALLOCATION, page80, &received80))
        failed = store(record, page83, received83, page80, received80);
    ZarvoPlatformFree(page80);
    ZarvoPlatformFree(page83);
    return failed;
}

// Returns 1 for a claimed device, else 0. With addPathCall 0 or 1, two argument pairs get past the
// first checks: a device with 0, whose pages are read, and no device with 1, for an added path.
static int32_t Claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall, const char *newClaim,
                     const char *addPath, HitachiGroup (*group)(const uint8_t *), StoreFn store)
{
    if (device != nullptr && addPathCall == 1) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, HITACHI_LOG_EVENT, nullptr, "%s", newClaim);
        return 0;
    }
    if (device == nullptr && addPathCall == 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, HITACHI_LOG_EVENT, nullptr, "%s", addPath);
        return 0;
    }
    if (group(inquiry) == HITACHI_NONE)
        return 0;
    // There is no device to read from here, so an added path is accepted on its INQUIRY data alone
    // and its page bytes are not filled in.
    if (addPathCall == 1)
        return 1;
    // The caller's INQUIRY record: the claim keeps the pages in it.
    return ReadPages(device, const_cast<uint8_t *>(inquiry), store) == 0;
}

int32_t HitachiKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return Claim(device, inquiry, addPathCall, "HitachiKLam_claim failed new claim\n",
                 "HitachiKLam_claim failed MP_IOCMD_ADD_PATH\n", HitachiGroupOf, HitachiStorePages);
}

int32_t HpxpKLam_claim(DsmZarvoDev *device, const uint8_t *inquiry, int32_t addPathCall)
{
    return Claim(device, inquiry, addPathCall, "HpxpKLam_claim failed new claim\n",
                 "HpxpKLam_claim failed MP_IOCMD_ADD_PATH\n", HpxpGroupOf, HpxpStorePages);
}

// ---- identities and serials -----------------------------------------------------------------------

int32_t HitachiKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    // The 20 bytes at 140 are page bytes 8 to 27, the body of the first designator. No group is
    // tested, so the result has meaning only once HitachiStorePages has accepted the record.
    memset(volId, 0, sizeof *volId);
    volId->di_typeTag = 7;
    memcpy(volId->di_value, inquiry + 140, 20);
    return 0;
}

int32_t HpxpKLam_getVolIdFromInq(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    // A record outside the groups also returns 0, with the identity left all zero, type tag
    // included.
    memset(volId, 0, sizeof *volId);
    switch (HpxpGroupOf(inquiry)) {
    case HITACHI_A:
    case HITACHI_B: {
        static const uint8_t prefix[4] = {0x00, 0x00, 0x30, 0x6E};
        volId->di_typeTag = 6;
        memcpy(volId->di_value, prefix, sizeof prefix);
        memcpy(volId->di_value + 4, inquiry + 136, 20);
        break;
    }
    case HITACHI_H:
        volId->di_typeTag = 9;
        memcpy(volId->di_value, inquiry + 186, 16);
        break;
    default:
        break;
    }
    return 0;
}

// The buffer must hold 21 bytes. Clearing it gives an empty text outside the groups and ends the
// six characters that group D copies without a terminator.
void HitachiSerial(const uint8_t *r, char *serial)
{
    memset(serial, 0, 21);
    switch (HitachiGroupOf(r)) {
    case HITACHI_A:
        snprintf(serial, 21, "%d", (int)LamHexValue(r + 40, 4));
        break;
    case HITACHI_B:
        // Byte 38 goes in front of the number unless it is a space, so arrays with equal digits
        // but different letters get different serials.
        if (r[38] != ' ')
            snprintf(serial, 21, "%c%d", r[38], (int)LamHexValue(r + 39, 5));
        else
            snprintf(serial, 21, "%d", (int)LamHexValue(r + 39, 5));
        break;
    case HITACHI_D:
        memcpy(serial, r + 38, 6);
        break;
    default:
        break;
    }
}

void HpxpSerial(const uint8_t *r, char *serial)
{
    memset(serial, 0, 21);
    switch (HpxpGroupOf(r)) {
    case HITACHI_A:
        snprintf(serial, 21, "%d", (int)LamHexValue(r + 40, 4));
        break;
    case HITACHI_B:
        // Byte 38 is left out here, unlike in HitachiSerial.
        snprintf(serial, 21, "%d", (int)LamHexValue(r + 39, 5));
        break;
    case HITACHI_H:
        memcpy(serial, r + 154, 16);
        break;
    default:
        break;
    }
}

// ---- ports -----------------------------------------------------------------------------------------

static void PortHead(LamPortRecord *port, const uint8_t *inquiry, HitachiGroup g, const char *serial)
{
    // The serial is copied without its terminator, and bytes past the copied ones keep what they
    // held.
    memcpy(port->vendor, inquiry + 8, 8);
    // Groups A and B keep "OPEN-" alone, the others the whole product.
    memcpy(port->family, inquiry + 16, g == HITACHI_A || g == HITACHI_B ? 5 : 16);
    memcpy(port->serial, serial, strnlen(serial, 20));
}

int32_t HitachiKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    HitachiGroup g = HitachiGroupOf(inquiry);
    char serial[21];
    HitachiSerial(inquiry, serial);
    // The head is filled before the group is checked, so a return of 1 leaves a partly filled
    // record.
    PortHead(port, inquiry, g, serial);
    // Group D needs no page data. With 0x02 at byte 49 and 'A' at byte 50 the display text is
    // "1A".
    if (g == HITACHI_D) {
        port->portNumber = inquiry[50];
        port->spare2[0] = inquiry[49];
        snprintf(port->display, sizeof port->display, "%c%c", (port->spare2[0] & 2) ? '1' : '0',
                 port->portNumber);
        return 0;
    }
    // Bytes 164 and 165 count as controller and port when the second designator is exactly 2 bytes
    // long.
    if (g == HITACHI_NONE || inquiry[163] != 2)
        return 1;
    port->portNumber = inquiry[165];
    port->controller = inquiry[164];
    uint32_t limit = g == HITACHI_A ? 21 : 63;
    // Numbers out of range still return 0 and stay in the record; the display text alone changes.
    if (port->portNumber > 3 || port->controller > limit) {
        snprintf(port->display, sizeof port->display, "N/A");
    } else {
        static const char first[] = "123456789ABCDEFG", second[] = "ABCDEFGHJKLMNPQR";
        snprintf(port->display, sizeof port->display, "%c%c", first[(port->controller >> 2) & 15],
                 second[(port->controller & 3) * 4 + (port->portNumber & 3)]);
    }
    return 0;
}

int32_t HpxpKLam_getPortName(const uint8_t *inquiry, MpxPortKey *key)
{
    LamPortRecord *port = LamPortRecordOf(key);
    HitachiGroup g = HpxpGroupOf(inquiry);
    char serial[21];
    HpxpSerial(inquiry, serial);
    PortHead(port, inquiry, g, serial);
    if (g == HITACHI_H) {
        // One character carries both values: 'D' is 13, binary 1101, so the low two bits give port
        // 1 and bit 2 is set, shown as "B 1".
        uint32_t v = HitachiBase36(inquiry[185]);
        port->portNumber = (uint8_t)(v & 3);
        port->spare2[0] = (uint8_t)(v & 4);
        snprintf(port->display, sizeof port->display, "%s %X", port->spare2[0] ? "B" : "A", port->portNumber);
        return 0;
    }
    if (g == HITACHI_NONE || inquiry[159] != 2)
        return 1;
    port->portNumber = inquiry[161];
    port->controller = inquiry[160];
    snprintf(port->display, sizeof port->display, "%c%c", port->controller, port->portNumber);
    return 0;
}

// The numbers come from the record that HitachiKLam_getPortName filled, and the INQUIRY data picks
// the group. This letter is counted through the plain alphabet: controller 6 with port 1 gives 'A'
// + 9, "J", and "6". On a return of 1 both outputs are untouched.
int32_t HitachiPortDisplayNames(const uint8_t *inquiry, const LamPortRecord *port, char *first, char *second)
{
    char a[16], b[16];
    switch (HitachiGroupOf(inquiry)) {
    case HITACHI_A:
    case HITACHI_B:
        snprintf(a, sizeof a, "%c", 'A' + (port->controller & 3) * 4 + (port->portNumber & 3));
        snprintf(b, sizeof b, "%d", port->controller);
        break;
    case HITACHI_D:
        snprintf(a, sizeof a, "%c", port->portNumber);
        snprintf(b, sizeof b, "%c", (port->spare2[0] & 2) ? '1' : '0');
        break;
    default:
        return 1;
    }
    LamPutPortName(first, a);
    LamPutPortName(second, b);
    return 0;
}

int32_t HpxpPortDisplayNames(const uint8_t *inquiry, const LamPortRecord *port, char *first, char *second)
{
    char a[16], b[16];
    switch (HpxpGroupOf(inquiry)) {
    case HITACHI_A:
    case HITACHI_B:
        snprintf(a, sizeof a, "%c", port->portNumber);
        snprintf(b, sizeof b, "%c", port->controller);
        break;
    // spare2[0] holds 4 or 0 for this group, so it is tested for nonzero.
    case HITACHI_H:
        snprintf(a, sizeof a, "%x", port->portNumber);
        snprintf(b, sizeof b, "%c", port->spare2[0] ? 'B' : 'A');
        break;
    default:
        return 1;
    }
    LamPutPortName(first, a);
    LamPutPortName(second, b);
    return 0;
}

static int32_t HitachiKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    const LamPortRecord *port = LamPathPort(path);
    return port != nullptr ? HitachiPortDisplayNames(LamPathRecord(path), port, first, second) : 1;
}

static int32_t HpxpKLam_getPortDisplayNames(MpxDevice *path, char *first, char *second, MpxBusPort *bus)
{
    (void)bus;
    const LamPortRecord *port = LamPathPort(path);
    return port != nullptr ? HpxpPortDisplayNames(LamPathRecord(path), port, first, second) : 1;
}

// ---- storage information ---------------------------------------------------------------------------

static void Fill(const uint8_t *inquiry, MpxStsysInfo *info,
                 int32_t (*portName)(const uint8_t *, MpxPortKey *),
                 int32_t (*volId)(const uint8_t *, OxsDiskIdUnion *), const char *name)
{
    LamActiveFill(inquiry, info, portName);
    OxsDiskIdUnion id;
    volId(inquiry, &id);
    LamSetStsysId(info, &id);
    LamCopyText(info->name, name, sizeof info->name - 1);
}

int32_t HitachiKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    Fill(inquiry, info, HitachiKLam_getPortName, HitachiKLam_getVolIdFromInq,
         HitachiGroupOf(inquiry) == HITACHI_D ? "HITACHI AMS" : "HITACHI OPEN");
    HitachiSerial(inquiry, info->serial);
    return 0;
}

int32_t HpxpKLam_getStorageInfoFromInq(const uint8_t *inquiry, MpxStsysInfo *info)
{
    Fill(inquiry, info, HpxpKLam_getPortName, HpxpKLam_getVolIdFromInq,
         HpxpGroupOf(inquiry) == HITACHI_H ? "HP HSV" : "HP OPEN");
    HpxpSerial(inquiry, info->serial);
    return 0;
}

// The state's record must already hold the standard INQUIRY data, because the store finds the
// group in it. A failed read returns before the state's information is rewritten.
static int32_t Refresh(MpxDevice *path, void *testRecord, StoreFn store,
                       int32_t (*fill)(const uint8_t *, MpxStsysInfo *),
                       int32_t (*volId)(const uint8_t *, OxsDiskIdUnion *))
{
    MpxPathState *state = static_cast<MpxPathState *>(testRecord);
    if (ReadPages(path->lower, state->inquiry, store) != 0)
        return 1;
    fill(state->inquiry, &state->info);
    LamRefreshed(state, 0, volId);
    return 0;
}

static int32_t HitachiKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    return Refresh(path, testRecord, HitachiStorePages, HitachiKLam_getStorageInfoFromInq,
                   HitachiKLam_getVolIdFromInq);
}

static int32_t HpxpKLam_getPathStorageInfo(MpxDevice *path, void *testRecord)
{
    return Refresh(path, testRecord, HpxpStorePages, HpxpKLam_getStorageInfoFromInq,
                   HpxpKLam_getVolIdFromInq);
}

// The list is a 4-byte header and one descriptor, whose last two bytes are the target port group,
// high byte first. Controller 1 is group 2, written as 00 02.
void HpxpKLam_trespass(MpxDevice *path, uint32_t *result)
{
    uint8_t *list = static_cast<uint8_t *>(LamAllocate(8));
    uint32_t group = path->controller + 1;
    list[6] = (uint8_t)(group >> 8);
    list[7] = (uint8_t)group;
    ZarvoSCSIStatus_t *status = static_cast<ZarvoSCSIStatus_t *>(LamAllocate(sizeof(ZarvoSCSIStatus_t)));
    *result = MpxIssueTpgCmd(path->lower, 8, list, MPX_TPG_SET, 0, status) ? 0 : 2;
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(list);
}

static int32_t HitachiKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 7;
}

static int32_t HpxpKLam_getArrayType(const uint8_t *, MpxDevice *)
{
    return 6;
}

// What both registrations share.
static LamDescriptor *Register(const char *name)
{
    // Sets what does not depend on the module; the caller must still fill in the claim, identity,
    // port, state and trespass functions.
    LamDescriptor *d = LamRegister(name, 2, MPX_LAM_STATE_REGISTERED, 1);
    d->preDispatch = LamGoOn;
    d->probePath = MpxTUR;
    d->getStsysPolicy = LamPolicyNone;
    d->probeOnRegister = 1;
    return d;
}

int32_t HitachiKLam_register(void)
{
    LamDescriptor *d = Register("hitachi");
    d->claim = HitachiKLam_claim;
    d->getVolIdFromInq = HitachiKLam_getVolIdFromInq;
    d->getPortId = HitachiKLam_getPortName;
    d->getPathState = HitachiKLam_getPathStorageInfo;
    d->getStsysInfo = HitachiKLam_getStorageInfoFromInq;
    d->trespassPath = LamTrespassDone;
    d->getArrayType = HitachiKLam_getArrayType;
    d->getPortNames = HitachiKLam_getPortDisplayNames;
    return 0;
}

int32_t HpxpKLam_register(void)
{
    LamDescriptor *d = Register("hpxp");
    d->claim = HpxpKLam_claim;
    d->getVolIdFromInq = HpxpKLam_getVolIdFromInq;
    d->getPortId = HpxpKLam_getPortName;
    d->getPathState = HpxpKLam_getPathStorageInfo;
    d->getStsysInfo = HpxpKLam_getStorageInfoFromInq;
    d->trespassPath = HpxpKLam_trespass;
    d->getArrayType = HpxpKLam_getArrayType;
    d->getPortNames = HpxpKLam_getPortDisplayNames;
    return 0;
}
