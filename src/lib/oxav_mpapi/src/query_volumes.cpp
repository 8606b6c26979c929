// Query slots 5 to 8: the volume and path lists of a session's snapshot and
// the show data of every volume and path. A list object is built on the
// first call in a snapshot; a show call refills the show records of all
// entries and hands back the caller's item with those after it.
#include "query_common.h"

#include "oxav_mpapi/dsm_access.h"

#include <stdio.h>

using namespace mpapiq;

namespace
{

// Null when the session holds no snapshot; the list calls then return -1 with the status as
// begin_call reset it.
MpapiSnapshot *snapshot_of(qvmp_Session_t *session)
{
    return static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
}

// A device name from the simulator (command 65536), or "???".
void simulator_name(int32_t number, char *name, size_t size)
{
    // One buffer serves both ways: the device number goes in as its first four bytes, and the
    // answer is read as text from the same start.
    uint8_t buffer[260];
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, &number, sizeof number);
    MpapiLibraryState *state = MpapiState();
    uint32_t driverStatus = 0;
    if (state->transport(&state->driver, MPAPI_MODULE_MPX, MPAPI_SIM_CMD_DEV_NAME, buffer, sizeof buffer,
                         &driverStatus) == 0) {
        copy_text(name, size, reinterpret_cast<char *>(buffer), sizeof buffer);
        return;
    }
    snprintf(name, size, "???");
}

void volume_id_text(const OxsDevIdUnion *id, char *text)
{
    char full[81];
    MpapiDevIdText(id, full);
    // The full text can take 80 characters, but at most its first 32 are kept, fewer if the target
    // is smaller.
    copy_text(text, MPAPI_VOL_ID_TEXT_BYTES, full, 32);
}

uint32_t class_index(const OxsDevIdUnion &id)
{
    // The comparison covers the whole owner field, so an owner that fills it without a terminator
    // still works. With no match the result is the class count, one past the last valid index, so
    // callers must not index the name table with it unchecked.
    for (uint32_t i = 0; i < MPAPI_ARRAY_CLASS_COUNT; ++i)
        if (strncmp(id.owner, MpapiArrayClassName[i], sizeof id.owner) == 0)
            return i;
    return MPAPI_ARRAY_CLASS_COUNT;
}

bool owner_is(const MpapiSnapVolume *v, const char *name)
{
    // Bounded by the field, not by the name: when the name is shorter than the field, the owner
    // must end where the name ends, so a longer owner that merely begins with it does not match.
    return strncmp(v->volumeId.owner, name, sizeof v->volumeId.owner) == 0;
}

// The array-module slot and display name of the module that claims the
// inquiry data; -1 when the call must end.
int lam_of(const Lams &lams, const uint8_t *inquiry, int32_t *slot, char *printable, const char *trace,
           const char *device, qvmp_StatusMsg_t *status)
{
    // Has to come before the first use of lams.ops, which stays null in simulator mode because
    // Lams::load returns early there.
    if (simulator()) {
        *slot = 7;
        snprintf(printable, QVMP_LAM_NAME_BYTES, "generic");
        return 0;
    }
    char key[MPAPI_LAM_KEY_BYTES];
    memset(key, 0, sizeof key);
    uint32_t st = 0;
    // A module table without this operation counts as a failure with code -2. The error number is
    // then still 0, which lam_failed turns into the internal error.
    int r = lams.ops->getLamName ? lams.ops->getLamName(lams.list, inquiry, key, &st) : -2;
    if (r != 0) {
        status->errNo = st;
        return lam_failed(trace, device, inquiry, r, status);
    }
    // "kald" is given slot 0 directly and does not go through the class lookup. For other keys, a
    // result at or above MPAPI_LAM_SLOT_ALL names no single slot and ends the call, so the slot
    // written below is in range.
    uint32_t s = strcmp(key, "kald") == 0 ? 0 : MpapiArrayClassToSlot(key);
    if (s >= MPAPI_LAM_SLOT_ALL) {
        MpapiStatusSet(status, -2, MPAPI_ERR_OUT_OF_RANGE);
        return -1;
    }
    *slot = static_cast<int32_t>(s);
    if (strcmp(key, "kald") == 0) {
        snprintf(printable, QVMP_LAM_NAME_BYTES, "Kalderion");
    } else {
        char name[64];
        memset(name, 0, sizeof name);
        if (lams.ops->displayName)
            lams.ops->displayName(key, name);
        else
            snprintf(name, sizeof name, "%s", key);
        // At most 25 bytes of the display name are taken, even where the 64-byte buffer holds
        // more.
        copy_text(printable, QVMP_LAM_NAME_BYTES, name, 25);
    }
    return 0;
}

int lam_strings(const Lams &lams, const uint8_t *inquiry, MpapiLamStrings *strings, const char *trace,
                const char *device, qvmp_StatusMsg_t *status)
{
    // Cleared before the simulator check, so in simulator mode callers get empty strings with a
    // success result and can copy them without a test of their own.
    memset(strings, 0, sizeof *strings);
    if (simulator())
        return 0;
    uint32_t st = 0;
    int r = lams.ops->getDeviceInfoStrings ? lams.ops->getDeviceInfoStrings(lams.list, inquiry, strings, &st)
                                           : -2;
    if (r != 0) {
        status->errNo = st;
        return lam_failed(trace, device, inquiry, r, status);
    }
    return 0;
}

// The selected entry: the caller's own list record, or the one whose key
// text equals its key text; UINT32_MAX for none.
template <typename Entry, typename Record>
uint32_t select_entry(MpapiListShow *show, uint32_t n, const void *caller, Record Entry::*list,
                      const char *(*key)(const Record *))
{
    auto *entries = reinterpret_cast<Entry *>(show->entries);
    auto *wanted = static_cast<const Record *>(caller);
    // Identity goes first because key texts need not be unique: several paths can carry the name
    // "unknown". A caller that passes the library's own record gets exactly that entry, while a
    // caller with a copied record gets the first entry with an equal key.
    for (uint32_t k = 0; k < n; ++k)
        if (&(entries[k].*list) == wanted)
            return k;
    for (uint32_t k = 0; k < n; ++k)
        if (strcmp(key(&(entries[k].*list)), key(wanted)) == 0)
            return k;
    return UINT32_MAX;
}

const char *vol_key(const MpapiVolListRecord *r)
{
    return r->volIdText;
}

const char *path_key(const MpapiPathListRecord *r)
{
    return r->nativeDevName;
}

// The show result: B's element for item k with the count cut to what is
// left, and the copy form.
int show_result(qvmp_Session_t *session, MpapiListShow *show, uint32_t n, uint32_t k, void ***out,
                uint16_t *count, uint64_t flags, uint64_t copySize, void *copy, uint32_t entrySize,
                size_t copyOffset, size_t copyBytes, qvmp_StatusMsg_t *status)
{
    // With 5 entries, item 3 selected and a count of 10, two entries are left and the count
    // becomes 2. Since k is below n, at least one is left.
    uint32_t left = n - k;
    uint32_t c = *count < left ? *count : left;
    if ((flags & MPAPI_SHOW_COPY_FLAG) && copy) {
        // The copy size must match the count after the cut, not the count asked for. In the
        // example above that is 2 * copyBytes; a buffer sized for 10 is refused, and count and out
        // stay as they were.
        if (copySize != static_cast<uint64_t>(c) * copyBytes) {
            MpapiStatusSet(status, -2, MPAPI_ERR_OUT_OF_RANGE);
            return -1;
        }
        // Takes copyBytes from each entry, starting at copyOffset, and packs the pieces without
        // gaps, so the step in the target differs from the entry size in the source.
        for (uint32_t i = 0; i < c; ++i)
            memcpy(static_cast<uint8_t *>(copy) + i * copyBytes,
                   show->entries + static_cast<size_t>(k + i) * entrySize + copyOffset, copyBytes);
    }
    *count = static_cast<uint16_t>(c);
    *out = &show->showRecords[k];
    // The reference is taken as the last step, so a call that fails earlier leaves none behind for
    // the caller to release.
    hold(session, show);
    return 0;
}

void fill_volume(MpapiVolEntry *e)
{
    MpapiSnapVolume *v = e->volume;
    volume_id_text(&v->volumeId, e->list.volIdText);
    qvmp_StatusMsg_t scratch;
    MpapiStatusReset(&scratch);
    if (simulator()) {
        simulator_name(v->devNum, e->list.pseudoDevName, sizeof e->list.pseudoDevName);
    } else {
        uint32_t st = 0;
        if (v->devNum == -1 || OxavDevNumToName(v->devNum, e->list.pseudoDevName, &st) != 0)
            snprintf(e->list.pseudoDevName, sizeof e->list.pseudoDevName, "???");
    }
    // The array serial and the word after it are read from the volume's first path record and
    // stand for the whole volume.
    memcpy(e->list.arraySerial, v->pathRecords + kPathSerial, sizeof e->list.arraySerial);
    e->list.arrayWord = at<uint32_t>(v->pathRecords, kPathSerialWord);
}

} // namespace

// Builds the list object on the first call in a snapshot and fills one entry per volume; later
// calls find the object in the session and return the same records. The show call for volumes
// depends on this object, so this call has to come first.
int qvmp_getVolList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                    qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get volume list...\n");
    if (!begin_call(session, list && count, status))
        return -1;
    MpapiSnapshot *snapshot = snapshot_of(session);
    if (!snapshot)
        return -1;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST));
    if (!show) {
        if (MpapiVolListShowInit(session, &MpapiState()->configId, status) != 0)
            return -1;
        show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST));
        for (uint32_t k = 0; k < snapshot->volumeCount; ++k) {
            auto *e = reinterpret_cast<MpapiVolEntry *>(show->entries) + k;
            fill_volume(e);
            // An unnamed volume does not end the call: the list is still returned with result 0
            // and errNo tells of the gap. Just the call that builds the list sets it, since later
            // calls skip this loop.
            if (strcmp(e->list.pseudoDevName, "???") == 0)
                status->errNo = MPAPI_ERR_NO_SUCH_DEVICE;
        }
    }
    *list = show->listRecords;
    *count = static_cast<uint16_t>(snapshot->volumeCount);
    hold(session, show);
    return 0;
}

// Refreshes the show data of all entries before it looks for the caller's item, because the result
// is a pointer into an array that also reaches the entries after it. A module failure midway ends
// the call, with the entries before it already refreshed.
int qvmp_getVolShow(qvmp_Session_t *session, uint64_t flags, uint64_t, void *listRecord, void ***out,
                    uint16_t *count, uint64_t copySize, void *copy, qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get volume data...\n");
    if (!begin_call(session, listRecord && out && count, status))
        return -1;
    MpapiListShow *show = show_object(session, QVMP_OBJ_VOL_LIST, status);
    if (!show)
        return -1;
    // The count comes from the object's own size, not from the snapshot, so it matches the entries
    // that were allocated.
    uint32_t n = entry_count(show, sizeof(MpapiVolEntry));
    Lams lams;
    if (!lams.load(status))
        return -1;
    for (uint32_t k = 0; k < n; ++k) {
        auto *e = reinterpret_cast<MpapiVolEntry *>(show->entries) + k;
        MpapiSnapVolume *v = e->volume;
        memset(e->pool, 0, sizeof e->pool);
        memset(&e->pvt, 0, sizeof e->pvt);
        // The public record carries a pointer that this refill does not compute, so it is saved
        // across the memset; without that, each show call would lose it.
        void *back = e->pub.entry;
        memset(&e->pub, 0, sizeof e->pub);
        e->pub.entry = back;
        const uint8_t *first = v->pathRecords;
        // Path records lie back to back, MPAPI_PATH_RECORD_BYTES apart. The module is asked about
        // the last path's inquiry data, while the vendor, product and revision further down come
        // from the first path's.
        const uint8_t *last = v->pathRecords + static_cast<size_t>(v->nPaths - 1) * MPAPI_PATH_RECORD_BYTES;
        const uint8_t *inquiry = last + kPathInquiry;
        qvmp_pvtVolShowData_t &d = e->pvt;
        const char *device = e->list.pseudoDevName;
        if (lam_of(lams, inquiry, &d.lamType, d.printableLamName,
                   "qvmp_getVolShow: OxavLamGetLamName failed for the device %s.\n", device, status) != 0)
            return -1;
        uint32_t cls = class_index(v->volumeId);
        d.arrayType = static_cast<int32_t>(cls);
        d.volArrayMode = static_cast<int32_t>(v->arraySpecific);
        MpapiLamStrings strings;
        if (lam_strings(lams, inquiry, &strings,
                        "qvmp_getVolShow: OxavLamGetDeviceInfoStringsFromInquiry failed for the device %s.\n",
                        device, status) != 0)
            return -1;
        // Class 0 reports the module's volume id as the device number, and its WWN as the device
        // id when inquiry byte 2 is at least 4. The other classes report the volume id as the
        // device id. Fields not set here keep their zeros.
        if (cls == 0) {
            copy_text(d.logicDeviceNum, sizeof d.logicDeviceNum, strings.volumeId, sizeof strings.volumeId);
            if (inquiry[2] >= 4)
                copy_text(d.logicDeviceId, sizeof d.logicDeviceId, strings.volumeWwn,
                          sizeof strings.volumeWwn);
        } else {
            copy_text(d.logicDeviceId, sizeof d.logicDeviceId, strings.volumeId, sizeof strings.volumeId);
        }
        // True for an "Mpap" owner unless arraySpecific is 1. It decides both whether the module
        // is asked for the extra line and, further down, whether the array information may be
        // used.
        bool mpapOwn = owner_is(v, "Mpap") && v->arraySpecific != 1;
        if (mpapOwn && !simulator()) {
            char line[256];
            memset(line, 0, sizeof line);
            uint32_t st = 0;
            int r = lams.ops->getArraySpecificLine
                        ? lams.ops->getArraySpecificLine(lams.list, inquiry, 1, line, &st)
                        : -2;
            if (r != 0) {
                status->errNo = st;
                return lam_failed(
                    "qvmp_getVolShow: OxavLamGetArraySpecificLineFromInquiry failed for the device %s.\n",
                    device, inquiry, r, status);
            }
            copy_text(d.mpapArrayLine, sizeof d.mpapArrayLine, line, sizeof line);
        }
        d.bThrottleWrites = at<uint32_t>(v->volumeFields, MPAPI_SNAP_VOL_THROTTLE);
        d.bDead = v->volumeDead;
        // Adds up the queued counts of the volume's paths. The sum relies on the memset above:
        // without it, each show call would add to the previous total.
        for (uint32_t p = 0; p < v->nPaths; ++p)
            d.numQios +=
                at<uint32_t>(v->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES, kPathQueued);
        d.policy = at<int32_t>(v->volumeFields, MPAPI_SNAP_VOL_POLICY);
        d.volStreamIoThreshold = at<uint32_t>(v->volumeFields, MPAPI_SNAP_VOL_STREAM);
        // The array information is optional, so the pointer is tested first. An "Mpc" owner uses
        // it for every module slot; an "Mpap" volume does not when the module slot is 2 or 8, and
        // then the mode and owner fields stay 0.
        if (v->arrayInfo && (owner_is(v, "Mpc") || (mpapOwn && d.lamType != 2 && d.lamType != 8))) {
            // Translates the array's mode number into the one reported: 4 becomes 1, 6 becomes 4,
            // 14 becomes 3, and other values become 0.
            switch (at<uint32_t>(v->arrayInfo, 72)) {
            case 4:
                d.vortagenVolArrayFailoverMode = 1;
                break;
            case 6:
                d.vortagenVolArrayFailoverMode = 4;
                break;
            case 14:
                d.vortagenVolArrayFailoverMode = 3;
                break;
            default:
                d.vortagenVolArrayFailoverMode = 0;
            }
            d.defaultOwner = at<int32_t>(v->arrayInfo, 64);
            d.currentOwner = at<int32_t>(v->arrayInfo, 68);
            d.groupMember = at<int32_t>(v->arrayInfo, 224);
        }
        if (v->names[1][0])
            copy_text(d.vortagenArrayNiceName, sizeof d.vortagenArrayNiceName, v->names[1],
                      sizeof v->names[1]);
        if (v->names[0][0])
            copy_text(d.vortagenLunNiceName, sizeof d.vortagenLunNiceName, v->names[0], sizeof v->names[0]);
        // Both must hold: the product text, which starts at byte 16 of the inquiry data, begins
        // with KALDERION, and bit 0x4 of byte 109 is set.
        d.bDevIsGateKeeper = memcmp(inquiry + 16, "KALDERION", 9) == 0 && (inquiry[109] & 0x4) != 0;
        d.bLunUnbound = v->lunUnbound;
        char calun[8];
        // The high byte is printed only when it is not zero: bytes 0x01 and 0x2A give "012A",
        // while 0x00 and 0x2A give "2A". Readers must therefore accept two or four digits.
        if (inquiry[173])
            snprintf(calun, sizeof calun, "%02X%02X", inquiry[173], inquiry[172]);
        else
            snprintf(calun, sizeof calun, "%02X", inquiry[172]);
        // Copied without its terminator; the bytes behind the digits keep the zeros from the
        // memset above.
        memcpy(d.cALUN, calun, strlen(calun));
        // The entry's string pool is filled from the start on each refill, in step with the memset
        // at the top of the loop, so text obtained from an earlier show call is overwritten.
        uint32_t used = 0;
        char *idText = nullptr;
        MpapiStrPoolAdd(e->pool, &used, &idText, e->list.volIdText, sizeof e->pool);
        e->pub.volIdText = idText;
        memcpy(e->pub.vendor, first + kPathInquiry + 8, sizeof e->pub.vendor);
        memcpy(e->pub.product, first + kPathInquiry + 16, sizeof e->pub.product);
        e->pub.revision = at<uint32_t>(first, kPathInquiry + 32);
    }
    // Searching after the refill works because the loop leaves the list records alone, and both
    // ways of matching depend on those.
    uint32_t k =
        select_entry<MpapiVolEntry, MpapiVolListRecord>(show, n, listRecord, &MpapiVolEntry::list, vol_key);
    if (k == UINT32_MAX) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The copy form starts at the entry's pool, so the list record is not what a caller receives
    // in the copy buffer.
    return show_result(session, show, n, k, out, count, flags, copySize, copy, sizeof(MpapiVolEntry),
                       offsetof(MpapiVolEntry, pool), MPAPI_VOL_COPY_BYTES, status);
}

// Works like the volume list: built once per snapshot, then handed out again. It also loads the
// array modules, but just when the list has to be built.
int qvmp_getPathList(qvmp_Session_t *session, uint64_t, void ***list, uint16_t *count, uint64_t, uint64_t,
                     qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get path list...\n");
    if (!begin_call(session, list && count, status))
        return -1;
    MpapiSnapshot *snapshot = snapshot_of(session);
    if (!snapshot)
        return -1;
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_PATH_LIST));
    if (!show) {
        // Loaded before the list object is created, so a failed load leaves no unfilled object in
        // the session for the next call to mistake for a finished list.
        Lams lams;
        if (!lams.load(status))
            return -1;
        if (MpapiPathListShowInit(session, &MpapiState()->configId, status) != 0)
            return -1;
        show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_PATH_LIST));
        for (uint32_t k = 0; k < snapshot->pathCount; ++k) {
            auto *e = reinterpret_cast<MpapiPathEntry *>(show->entries) + k;
            const uint8_t *p = e->pathRecord;
            MpapiPathListRecord &l = e->list;
            volume_id_text(reinterpret_cast<const OxsDevIdUnion *>(p + kPathVolumeId), l.volIdText);
            int32_t number = at<int32_t>(p, kPathDevNum);
            if (simulator()) {
                simulator_name(number, l.nativeDevName, sizeof l.nativeDevName);
            } else {
                uint32_t st = 0;
                if (number == -1 || OxavDevNumToName(number, l.nativeDevName, &st) != 0)
                    snprintf(l.nativeDevName, sizeof l.nativeDevName, "unknown");
                MpapiLamStrings strings;
                if (lam_strings(
                        lams, p + kPathInquiry, &strings,
                        "qvmp_getPathList: OxavLamGetDeviceInfoStringsFromInquiry failed for the device "
                        "%s.\n",
                        l.nativeDevName, status) != 0)
                    return -1;
            }
            memcpy(l.arraySerial, p + kPathSerial, sizeof l.arraySerial);
            l.arrayWord = at<uint32_t>(p, kPathSerialWord);
            // Splits the first 39 bytes of the port key: bytes 0 to 15, 16 to 31, 32 to 35, 36 to
            // 37, and byte 38. The texts are copied at full width and need not end in a
            // terminator.
            memcpy(l.vendor, p + kPathPortKey, 16);
            memcpy(l.product, p + kPathPortKey + 16, 16);
            l.revision1 = at<uint32_t>(p, kPathPortKey + 32);
            l.revision2 = at<uint16_t>(p, kPathPortKey + 36);
            l.revision3 = p[kPathPortKey + 38];
            l.bus = at<uint32_t>(p, kPathBus);
            // Each port name has 256 bytes in the path record (960 + 256 = 1216, where the next
            // one starts), so the read stops there even without a terminator.
            copy_text(l.hbaPortName, sizeof l.hbaPortName, reinterpret_cast<const char *>(p + kPathHbaPort),
                      256);
            copy_text(l.arrayPortName, sizeof l.arrayPortName,
                      reinterpret_cast<const char *>(p + kPathArrayPort), 256);
        }
    }
    *list = show->listRecords;
    *count = static_cast<uint16_t>(snapshot->pathCount);
    hold(session, show);
    return 0;
}

namespace
{

// What command 50 answered for one array port, asked once per port and call.
struct PortAnswer {
    // Four parts that fill it exactly: vendor at 0 (8 bytes), product at 8 (16), array serial at
    // 24 (20) and port id at 44 (16). Unused bytes must be zero, because the index compares all
    // 60.
    uint8_t key[60];
    uint32_t wtQueue;
    uint32_t standby;
};

} // namespace

// Refills the show data of all paths, then selects the caller's item, as the volume show does. In
// addition it asks the driver about each distinct array port and shares that answer among the
// paths with the same port key.
int qvmp_getPathShow(qvmp_Session_t *session, uint64_t flags, uint64_t, void *listRecord, void ***out,
                     uint16_t *count, uint64_t copySize, void *copy, qvmp_StatusMsg_t *status)
{
    QUERY_TRACE("get path data...\n");
    if (!begin_call(session, listRecord && out && count, status))
        return -1;
    MpapiListShow *show = show_object(session, QVMP_OBJ_PATH_LIST, status);
    if (!show)
        return -1;
    uint32_t n = entry_count(show, sizeof(MpapiPathEntry));
    Lams lams;
    if (!lams.load(status))
        return -1;
    // There can be no more distinct ports than paths, so n entries are enough. Asking for at least
    // one keeps an empty list from looking like a failed allocation, since calloc may return null
    // for a size of zero.
    auto *ports = static_cast<PortAnswer *>(calloc(n ? n : 1, sizeof(PortAnswer)));
    KeyIndex portIndex;
    // The index stores addresses of keys inside ports, so that array must not be moved or freed
    // while lookups still happen.
    if (!ports || !portIndex.init(n, sizeof ports->key)) {
        free(ports);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    uint32_t portCount = 0;
    MpapiLibraryState *state = MpapiState();
    // Failures inside the loop set this and break instead of returning, because ports is a plain
    // allocation that has to be freed after the loop.
    int result = 0;
    for (uint32_t k = 0; k < n && result == 0; ++k) {
        auto *e = reinterpret_cast<MpapiPathEntry *>(show->entries) + k;
        const uint8_t *p = e->pathRecord;
        const uint8_t *inquiry = p + kPathInquiry;
        const char *device = e->list.nativeDevName;
        memset(e->pool, 0, sizeof e->pool);
        memset(&e->pvt, 0, sizeof e->pvt);
        void *back = e->pub.entry;
        memset(&e->pub, 0, sizeof e->pub);
        e->pub.entry = back;
        qvmp_pvtPathShowData_t &d = e->pvt;
        if (lam_of(lams, inquiry, &d.lamType, d.printableLamName,
                   "qvmp_getPathShow: OxavLamGetLamName failed for the device %s.\n", device, status) != 0) {
            result = -1;
            break;
        }
        d.busId = at<uint32_t>(p, kPathBus);
        MpapiLamStrings strings;
        const char *stringsTrace =
            "qvmp_getPathShow: OxavLamGetDeviceInfoStringsFromInquiry failed for the device %s.\n";
        if (lam_strings(lams, inquiry, &strings, stringsTrace, device, status) != 0) {
            result = -1;
            break;
        }
        d.bDead = at<uint32_t>(p, kPathDead);
        copy_text(d.storageInterface, sizeof d.storageInterface, strings.port, sizeof strings.port);
        // For module slot 13, a live path flagged as having a second inquiry block takes its
        // interface text from that block, replacing the one just stored. A dead path keeps the
        // first.
        if (d.lamType == 13 && !d.bDead && at<uint32_t>(p, kPathInquiry2Flag) == 1) {
            MpapiLamStrings second;
            if (lam_strings(lams, p + kPathInquiry2, &second, stringsTrace, device, status) != 0) {
                result = -1;
                break;
            }
            copy_text(d.storageInterface, sizeof d.storageInterface, second.port, sizeof second.port);
        }
        copy_text(d.frameId, sizeof d.frameId, strings.arraySerial, sizeof strings.arraySerial);
        copy_text(d.logicDeviceNum, sizeof d.logicDeviceNum, strings.volumeId, sizeof strings.volumeId);
        d.numQios = at<int32_t>(p, kPathOutstanding);
        d.numErrors = at<int32_t>(p, kPathErrors);
        d.bStandby = at<uint32_t>(p, kPathStandby);
        d.pathModeReasonCode = p[kPathReason];
        d.nIosDoneDown = at<int32_t>(p, kPathIos);
        d.nBlksDoneDown = at<int32_t>(p, kPathBlocks);
        d.resvInfo = at<int32_t>(p, kPathResv);
        d.currentLatency = at<uint32_t>(p, kPathLatency);
        d.maxLatency = at<uint32_t>(p, kPathMaxLatency);
        d.aluaState = p[kPathAlua];
        d.bInquirySucceeds = at<uint32_t>(p, kPathInquiryOk);
        d.bVelmar = memcmp(inquiry + 8, "QRT", 3) == 0 && memcmp(inquiry + 16, "RQ", 2) == 0;
        // The array port's key for command 50.
        PortAnswer &a = ports[portCount];
        // The key is built in the next free slot, which is in range because portCount never
        // exceeds k. If the port turns out to be known, portCount does not move and the next path
        // overwrites this slot, hence the clearing.
        memset(&a, 0, sizeof a);
        memcpy(a.key, inquiry + 8, 8);
        // For this vendor a fixed word replaces the product text, so ports that differ in nothing
        // but the product share one key. The eight bytes after the word stay zero.
        if (memcmp(inquiry + 8, "QRT     ", 8) == 0)
            memcpy(a.key + 8, "Vortagen", 8);
        else
            memcpy(a.key + 8, inquiry + 16, 16);
        memcpy(a.key + 24, p + kPathSerial, 20);
        if (simulator()) {
            // No module is loaded in simulator mode, so the port id comes from the first 16 bytes
            // of the path record's port key.
            memcpy(a.key + 44, p + kPathPortKey, 16);
        } else {
            char attributes[64];
            memset(attributes, 0, sizeof attributes);
            uint32_t st = 0;
            // A module table without this operation gives -2 with an error number of 0. That is
            // not the "unsupported" answer, so it ends the call.
            int r = lams.ops->getArraySpecificAttributes
                        ? lams.ops->getArraySpecificAttributes(lams.list, inquiry, attributes, &st)
                        : -2;
            // Most families have no attributes operation and answer
            // "unsupported": their ports are keyed without a port id. Any
            // other failure ends the call.
            if (r != 0 && st == MPAPI_ERR_NOT_SUPPORTED)
                memset(attributes, 0, sizeof attributes);
            else if (r != 0) {
                status->errNo = st;
                result = lam_failed("qvmp_getPathShow: OxavLamGetArraySpecificAttributesFromInquiry failed "
                                    "for the device %s.\n",
                                    device, inquiry, r, status);
                break;
            }
            memcpy(a.key + 44, attributes, 16);
        }
        // Looks without inserting: the key may enter the index only once the driver has answered,
        // so that a stored key always has an answer behind it.
        uint32_t known = portIndex.find(a.key, false, 0);
        if (known == UINT32_MAX) {
            uint8_t block[MPAPI_PORT_MODE_BYTES];
            memset(block, 0, sizeof block);
            // The request begins with the 60-byte key and the two answers are read directly behind
            // it, at bytes 60 and 64 of the same block.
            memcpy(block, a.key, sizeof a.key);
            uint32_t driverStatus = 0;
            int r = state->transport(&state->driver, MPAPI_MODULE_MPX, MPAPI_PORT_MODE_CMD, block,
                                     sizeof block, &driverStatus);
            if (r != 0) {
                MpapiStatusSet(status, r, driverStatus);
                result = -1;
                break;
            }
            a.wtQueue = at<uint32_t>(block, 60);
            a.standby = at<uint32_t>(block, 64);
            // Makes the candidate slot permanent by moving portCount past it, then indexes the key
            // at its address in ports, which stays valid until the loop is done.
            known = portCount++;
            portIndex.find(ports[known].key, true, known);
        }
        // Read through the index number and not through the candidate slot, whose answers are
        // still zero when the port was already known.
        d.wtQueue = ports[known].wtQueue;
        d.bPortStandby = ports[known].standby;
        uint32_t busWord = at<uint32_t>(p, kPathBusWord);
        // The low byte is the port and the next seven bits are the path: 0x0302 gives port 2 and
        // path 3. Bit 15 is masked off, so 0x8302 gives the same. The long form then reads like
        // port2\path3\tgt0\lun5.
        uint32_t port = busWord & 0xFF, path = (busWord >> 8) & 0x7F;
        if (flags & MPAPI_SHOW_FLAGS_SHORT_HW_PATH)
            snprintf(d.hwPath, sizeof d.hwPath, "port%u\\path%u", port, path);
        else
            snprintf(d.hwPath, sizeof d.hwPath, "port%u\\path%u\\tgt%llu\\lun%llu", port, path,
                     static_cast<unsigned long long>(at<uint64_t>(p, kPathTarget)),
                     static_cast<unsigned long long>(at<uint64_t>(p, kPathLun)));
        // Joins the two parts again, 3 and 2 giving 0x0302, so the bits masked off above do not
        // reach this call.
        MpapiIscsiPathAddress((path << 8) | port, at<uint64_t>(p, kPathTarget), d.hwPath, n);
        e->pub.state = d.bDead ? 9 : 0;
        e->pub.bus = at<uint32_t>(p, kPathBus);
        e->pub.word40 = at<uint64_t>(p, kPathWord40);
        e->pub.word48 = e->pub.word48b = at<uint64_t>(p, kPathWord48);
        char devicePath[300];
        // Up to 255 characters plus the four of the Windows device prefix and the terminator need
        // 260 bytes, which fits the buffer; a longer name is replaced, not cut, as a cut name
        // could denote another device.
        if (strlen(device) > 255)
            snprintf(devicePath, sizeof devicePath, "???");
        else
            snprintf(devicePath, sizeof devicePath, "\\\\.\\%s", device);
        uint32_t used = 0;
        char *text = nullptr;
        MpapiStrPoolAdd(e->pool, &used, &text, devicePath, sizeof e->pool);
        e->pub.devicePath = text;
    }
    // Reached after success and failure alike. The index still holds addresses into this array,
    // but its destructor frees just its own tables, and no lookup may follow this line.
    free(ports);
    if (result != 0)
        return -1;
    uint32_t k = select_entry<MpapiPathEntry, MpapiPathListRecord>(show, n, listRecord, &MpapiPathEntry::list,
                                                                   path_key);
    // An unmatched record is reported as a bad argument, though by now the show data of all paths
    // has been refreshed.
    if (k == UINT32_MAX) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    return show_result(session, show, n, k, out, count, flags, copySize, copy, sizeof(MpapiPathEntry),
                       offsetof(MpapiPathEntry, pool), MPAPI_PATH_COPY_BYTES, status);
}
