// The persistent configuration: reading the volumes, arrays, array modules
// and driver-wide settings into persist records, and applying such records
// to the multipath driver again.
//
// Every driver command goes through the manage methods' sender, so that the
// status after a command is that command's: errStatus its result (-2 with
// 0x0EBAD007 without the driver handle, -3 with the driver's status for a
// refusal), errNo the driver's status.
#include "manage_common.h"

#include "mpx_helpers.h"
#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_persist.h"
#include "oxav_mpapi/mpapi_query.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

using namespace mpapim;

// Turns the session's snapshot volumes, their path records and the option values into persist
// records, and sends saved records back to the driver command by command. Raw ids travel as Base64
// text, so a read encodes what an apply decodes. Volumes are matched by id: a known one has its
// paths and mode adjusted, while an unknown one has its saved paths added first and is then looked
// up in the driver. The flag below links two applies: the global one sets it from the saved
// version and path additions send it, so the global record has to go first for it to count.
uint32_t qvmp_PersistOlderRelease;

namespace
{

int g_dbgCell; // OXAVMPAPI_DBG

#define PERSIST_DBG(...) OxavUtilTracePrint("OXAVMPAPI_DBG", &g_dbgCell, __VA_ARGS__)

// 24 + 40 = 64, so the union runs to the very end of the identity. The same 40 bytes are the
// decoded size of a saved volume id, which keeps both sides of ids_match alike.
constexpr size_t kIdUnionAt = 24, kIdUnionBytes = 40; // the id union inside a 64-byte identity
// The policy word is the first of the block, so a whole MpxVolModeBlock can be copied from this
// offset when a snapshot volume's mode is sent back.
constexpr size_t kModeAt = MPAPI_SNAP_VOL_POLICY;     // the volume's mode block in volumeFields
// A SET_PORT_MODE refused with this driver status raises no error event; other failures of that
// command do.
constexpr uint32_t kPortRefusedQuietly = 0x8151u;
constexpr uint32_t kPortQueueDepthOther = 256u;

// Extension-mode words the applies change.
constexpr size_t kWriteMark = 68, kPeriodicOff = 100, kReactiveOff = 108, kLatencyOn = 132, kLatencyMs = 136,
                 kPersistPathInfo = 140, kFederated = 148, kGlobalProx = 152, kProxOn = 156, kIopfOn = 160,
                 kIopfLimit = 164, kIopfAging = 168, kProxThreshold = 172, kHostRegOn = 184,
                 kAppFpSupported = 188, kAppFp = 192, kPerfSupported = 196, kPerf = 200,
                 kInUseSupported = 204, kInUse = 208;

// Copies through memcpy so that an offset into a byte record needs neither alignment nor a
// matching type. The offset is not checked: it must leave four bytes inside the record.
uint32_t word_at(const void *record, size_t offset)
{
    uint32_t word;
    memcpy(&word, static_cast<const uint8_t *>(record) + offset, sizeof word);
    return word;
}

void put_word(void *record, size_t offset, uint32_t word)
{
    memcpy(static_cast<uint8_t *>(record) + offset, &word, sizeof word);
}

// Base64 of `count` bytes into a text field: 1, or 0 when it does not fit.
int encode(const uint8_t *bytes, size_t count, char *text, size_t size)
{
    return OxavUtilUcharToBase64(bytes, count, text, size) != 0;
}

// A text field decoded into exactly `count` bytes (the rest zero): 1 or 0.
int decode(const char *text, uint8_t *bytes, size_t count)
{
    // Bounds both the scanned text and the decoded bytes, whatever count is asked for. The text
    // has to be NUL-terminated within its field, because the scan knows only this limit and not
    // the field's size.
    uint8_t scratch[1024];
    memset(bytes, 0, count);
    size_t length = strnlen(text, 1024);
    size_t n = length ? OxavUtilBase64ToUchar(text, length, scratch, sizeof scratch) : 0;
    // Empty text and text that decodes to nothing both count as failure, with the output already
    // zeroed. A shorter result still succeeds: 12 decoded bytes for a 20-byte key leave its last 8
    // bytes zero.
    if (n == 0)
        return 0;
    memcpy(bytes, scratch, n < count ? n : count);
    return 1;
}

// The array modules through the library's binding (one list per call).
struct Lams {
    const MpapiLamOps *ops;
    void *list;
};

int load(Lams *lams, uint32_t *st)
{
    // The operations are fetched before the load, and the list starts null, so unload works on the
    // result whether or not the load gave a list.
    lams->ops = MpapiLamBinding();
    lams->list = nullptr;
    return lams->ops->load(&lams->list, st);
}

void unload(Lams *lams)
{
    // Clearing the list after the unload makes a second call harmless, and a Lams that was never
    // loaded may be passed as well.
    if (lams->list)
        lams->ops->unload(lams->list);
    lams->list = nullptr;
}

// The claiming module's name of a path's inquiry data; 0 or the module's
// failure.
int lam_name(const Lams &lams, const uint8_t *path, char *name, uint32_t *st)
{
    memset(name, 0, LAM_NAME_BYTES);
    return lams.ops->getLamName(lams.list, path + kPathInquiry, name, st);
}

// The multipath extension's mode block ("Mpx" 12, sent zeroed).
int read_mpx_mode(MpxExtModeInfo *mode, qvmp_StatusMsg_t *status)
{
    memset(mode, 0, sizeof *mode);
    return send(MPAPI_MODULE_MPX, MP_IOCMD_GET_EXT_MODE, mode, sizeof *mode, status);
}

void release(qvmp_Session_t *session, void *object)
{
    // Takes its own status record, so that releasing an object during clean-up cannot overwrite
    // the status the caller is about to report. A null object is skipped, which lets callers
    // release a list they never got.
    qvmp_StatusMsg_t scratch;
    if (object)
        qvmp_SessionObjRelease(session, object, &scratch);
}

MpapiSnapVolume *listed_volume(void **list, uint16_t index)
{
    // Two steps lead from a list slot to the snapshot volume. The volume is not copied, so callers
    // finish reading it before they release the list.
    auto *record = static_cast<MpapiVolListRecord *>(list[index]);
    return static_cast<MpapiVolEntry *>(record->entry)->volume;
}

// The class table index of an array module's name: exactly "kald", or the
// class key in either case ("Kalderion" being class 0); -1 when none.
int class_of(const char *lamName)
{
    // Tested before the table so that the short module name, which need not equal a class key,
    // also finds class 0. The short form is case-sensitive, unlike the keys.
    if (strcmp(lamName, "kald") == 0 || strcasecmp(lamName, "Kalderion") == 0)
        return 0;
    for (int slot = 0; slot < QVMP_LAM_SLOTS; ++slot)
        if (strcasecmp(lamName, MpapiLamSlotKey[slot]) == 0)
            return slot;
    return -1;
}

// ---- method 9: reading ------------------------------------------------------------------------------

// One path record of a volume; 0, or -1 with the status set.
int read_path(const uint8_t *path, qvmp_pvtPath_PersistData_t *record, qvmp_StatusMsg_t *status)
{
    // The path's identity is the start of its record, so the record pointer itself is encoded. An
    // identity or inquiry text that does not fit its field fails the whole path rather than being
    // saved cut short.
    if (!encode(path, sizeof(OxsDevIdUnion), record->OxsDevIdUnion, sizeof record->OxsDevIdUnion) ||
        !encode(path + kPathInquiry, MPX_INFO_INQUIRY_BYTES, record->InqBlob, sizeof record->InqBlob)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The name lookup has its own status: a device that cannot be opened is tolerated and must not
    // leave its error in the caller's record, because the volume read treats a non-zero status
    // there as a failed save.
    qvmp_StatusMsg_t named;
    MpapiStatusReset(&named);
    char name[QVMP_NAME_BYTES];
    memset(name, 0, sizeof name);
    if (MpapiDevNumToName(name, path_device_number(path), &named) != 0 &&
        named.errNo != MPAPI_ERR_CANNOT_OPEN) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    snprintf(record->pathName, sizeof record->pathName, "%.254s", name);
    // Only a standby an administrator chose is the configuration's.
    uint32_t standby = word_at(path, kPathStandby);
    // A non-zero reason word marks a standby the driver set itself, which is saved as 0. With
    // standby 1 and reason 0 the record gets 1; with standby 1 and reason 2 it gets 0, so a later
    // apply does not make the driver's choice permanent.
    record->bStandby = standby && word_at(path, kPathReason) == 0 ? standby : 0;
    return 0;
}

int read_volume(const Lams &lams, const MpapiSnapVolume *volume, bool withPaths,
                qvmp_pvtVol_PersistData_t *record, qvmp_StatusMsg_t *status)
{
    const auto *identity = reinterpret_cast<const uint8_t *>(&volume->volumeId);
    if (!encode(identity + kIdUnionAt, kIdUnionBytes, record->OxsDiskIdUnion,
                sizeof record->OxsDiskIdUnion)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    record->policy = static_cast<int32_t>(word_at(volume->volumeFields, MPAPI_SNAP_VOL_POLICY));
    record->bThrottleWrites = word_at(volume->volumeFields, MPAPI_SNAP_VOL_THROTTLE);
    record->volStreamIOThreshold = word_at(volume->volumeFields, MPAPI_SNAP_VOL_STREAM);
    // As for the paths, a pseudo device that cannot be opened does not stop the read, while any
    // other failed lookup does.
    qvmp_StatusMsg_t named;
    MpapiStatusReset(&named);
    if (MpapiDevNumToName(record->pseudoDevName, volume->devNum, &named) != 0 &&
        named.errNo != MPAPI_ERR_CANNOT_OPEN) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    record->pseudoDevName[sizeof record->pseudoDevName - 1] = '\0';
    // The first path alone names the array module for the volume. Without paths lamName stays
    // empty from the zeroed allocation, and saved_threshold then falls back to its general
    // default.
    if (volume->nPaths > 0) {
        char name[LAM_NAME_BYTES];
        uint32_t st = 0;
        if (lam_name(lams, volume->pathRecords, name, &st) != 0) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
            return -1;
        }
        // The two names are rewritten to their lower-case saved forms because saved_threshold
        // compares case-sensitively with "kald" and "vortagen". Left capitalised, such a volume
        // with no saved threshold would get the other default.
        if (strcmp(name, "Kalderion") == 0)
            strcpy(name, "kald");
        else if (strcmp(name, "Vortagen") == 0)
            strcpy(name, "vortagen");
        snprintf(record->lamName, sizeof record->lamName, "%s", name);
    }
    // The volume part is complete at this point; nPaths stays 0 when the driver is not set to
    // persist path information.
    if (!withPaths)
        return 0;
    // The record has a fixed number of path slots, so paths beyond QVMP_PERSIST_MAX_PATHS are left
    // out without an error.
    uint32_t paths = volume->nPaths < QVMP_PERSIST_MAX_PATHS ? volume->nPaths : QVMP_PERSIST_MAX_PATHS;
    for (uint32_t p = 0; p < paths; ++p) {
        auto *path = static_cast<qvmp_pvtPath_PersistData_t *>(calloc(1, sizeof(qvmp_pvtPath_PersistData_t)));
        if (!path) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            return -1;
        }
        // The path is attached and counted before it is filled. If read_path then fails, the
        // record already owns the allocation and the caller's clean-up of the list reaches it.
        record->paths[record->nPaths++] = path;
        if (read_path(volume->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES, path, status) !=
            0)
            return -1;
    }
    return 0;
}

// ---- method 9: applying -----------------------------------------------------------------------------

const uint8_t *find_path(const MpapiSnapVolume *volume, const uint8_t *identity)
{
    // Compares the whole identity at the start of each path record, unlike the volume match, which
    // looks only at the bytes its id kind uses. Null tells apply_matched that the path must be
    // added.
    for (uint32_t p = 0; p < volume->nPaths; ++p) {
        const uint8_t *path = volume->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES;
        if (memcmp(path, identity, sizeof(OxsDevIdUnion)) == 0)
            return path;
    }
    return nullptr;
}

bool ids_match(const uint8_t *a, const uint8_t *b)
{
    uint32_t kind, other;
    memcpy(&kind, a, sizeof kind);
    memcpy(&other, b, sizeof other);
    if (kind != other)
        return false;
    // The id bytes follow the kind and a spare word.
    switch (kind) {
    case 2:
    case 3:
        return memcmp(a + 8, b + 8, 8) == 0;
    case 5:
        return memcmp(a + 8, b + 8, 16) == 0;
    case 1:
    case 6:
    case 7:
    case 8:
    case 9:
        return memcmp(a + 8, b + 8, 32) == 0;
    default:
        return false;
    }
}

uint32_t saved_threshold(const qvmp_pvtVol_PersistData_t *volume)
{
    // A saved 0 means that no threshold was recorded, so it is replaced by the default of the
    // volume's array module and 0 itself is never sent. A saved 512 goes out as 512.
    if (volume->volStreamIOThreshold != 0)
        return static_cast<uint32_t>(volume->volStreamIOThreshold);
    if (strncmp(volume->lamName, "kald", 4) == 0 || strncmp(volume->lamName, "vortagen", 8) == 0)
        return QVMP_PERSIST_THRESHOLD_KALD;
    return QVMP_PERSIST_THRESHOLD_OTHER;
}

// Command 5 with the volume's identity and mode block, the saved values in
// place of the three the configuration keeps.
void set_volume_mode(const OxsDevIdUnion &identity, const MpxVolModeBlock &current,
                     const qvmp_pvtVol_PersistData_t *saved, qvmp_StatusMsg_t *status)
{
    MpxVolMode block;
    memset(&block, 0, sizeof block);
    block.identity = identity;
    // The current block is copied first and three words are then overwritten, because the command
    // carries the complete block. Fields the configuration does not keep go back with the driver's
    // present values.
    block.mode = current;
    block.mode.policy = static_cast<uint32_t>(saved->policy);
    // The write throttle travels in the word called reservedFlag, despite that name.
    block.mode.reservedFlag = saved->bThrottleWrites;
    block.mode.streamThreshold = saved_threshold(saved);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_VOL_MODE, &block, sizeof block, status) != 0)
        PERSIST_DBG("IOCMD: set volume mode failed (errno=0x%x)\n", status->errNo);
}

void set_path_mode(const uint8_t *identity, uint32_t standby, qvmp_StatusMsg_t *status)
{
    MpxPathModeById block;
    memset(&block, 0, sizeof block);
    memcpy(&block.identity, identity, sizeof block.identity);
    block.mode = standby;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PATH_MODE_FROM_DEVICE_ID, &block, sizeof block, status) != 0)
        PERSIST_DBG("IOCMD: set path mode failed (errno=0x%x)\n", status->errNo);
}

// Adds a saved path the driver does not know, configures its device id and
// sets its mode; a path whose device id cannot be configured is deleted
// again. 1 when the driver took the path (even if deleted again after), 0
// when it was not added.
int add_path(const qvmp_pvtPath_PersistData_t *saved, const uint8_t *identity, qvmp_StatusMsg_t *status)
{
    MpxAddPathBlock block;
    memset(&block, 0, sizeof block);
    memcpy(&block.identity, identity, sizeof block.identity);
    // An addition needs the saved inquiry data as well as the identity. When it cannot be decoded
    // nothing has been sent yet, so the caller simply does not count the path.
    if (!decode(saved->InqBlob, block.inquiry, MPX_INFO_INQUIRY_BYTES)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return 0;
    }
    // Tells the driver whether the record comes from an older release than the running one. It
    // holds the result of the last global apply, or 0 if there was none in this process.
    block.flag = qvmp_PersistOlderRelease;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_ADD_PATH, &block, sizeof block, status) != 0) {
        PERSIST_DBG("IOCMD: add path failed (errno=0x%x)\n", status->errNo);
        return 0;
    }
    uint8_t id[sizeof(OxsDevIdUnion)];
    // Configures from a writable copy, since the identity parameter is const and the block is
    // still needed for a possible delete.
    memcpy(id, identity, sizeof id);
    if (send(MPAPI_MODULE_MPIO, MPAPI_MPIO_CONFIGURE, id, sizeof id, status) != 0) {
        MpxDeletePathBlock del;
        // The delete block is taken from the front of the add block. That holds only while the two
        // share their leading layout and the delete block is not the larger one.
        memcpy(&del, &block, sizeof del);
        if (send(MPAPI_MODULE_MPX, MP_IOCMD_DELETE_PATH, &del, sizeof del, status) != 0)
            PERSIST_DBG("IOCMD: delete path failed (errno=0x%x)\n", status->errNo);
        // The status now belongs to the delete command and no longer to the failed configuration,
        // so a caller may see success here although the path is gone.
        return 1;
    }
    // Sent even when the saved standby is 0, so a new path gets its mode explicitly.
    set_path_mode(identity, saved->bStandby, status);
    return 1;
}

int apply_matched(const qvmp_pvtVol_PersistData_t *saved, const MpapiSnapVolume *volume,
                  qvmp_StatusMsg_t *status)
{
    uint32_t paths = saved->nPaths < QVMP_PERSIST_MAX_PATHS ? saved->nPaths : QVMP_PERSIST_MAX_PATHS;
    // Works from the saved paths only. A path that the driver has but the record lacks keeps its
    // state and is not removed. A damaged entry is noted in the status and the loop goes on, so
    // that one bad path does not hold back the others.
    for (uint32_t p = 0; p < paths; ++p) {
        const qvmp_pvtPath_PersistData_t *path = saved->paths[p];
        uint8_t identity[sizeof(OxsDevIdUnion)];
        if (!path || !decode(path->OxsDevIdUnion, identity, sizeof identity)) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            continue;
        }
        const uint8_t *current = find_path(volume, identity);
        if (!current) {
            add_path(path, identity, status);
            continue;
        }
        // A path the driver put in standby itself (auto-standby) stays so.
        if (word_at(current, kPathStandby) && word_at(current, kPathReason) != 0)
            continue;
        set_path_mode(identity, path->bStandby, status);
    }
    // The volume mode goes last, built from the snapshot's block and not from a new query. Its
    // result is the status left to the caller, whatever the path commands before it returned.
    MpxVolModeBlock mode;
    memcpy(&mode, volume->volumeFields + kModeAt, sizeof mode);
    set_volume_mode(volume->volumeId, mode, saved, status);
    return 0;
}

int apply_unmatched(const qvmp_pvtVol_PersistData_t *saved, int *matched, qvmp_StatusMsg_t *status)
{
    uint32_t paths = saved->nPaths < QVMP_PERSIST_MAX_PATHS ? saved->nPaths : QVMP_PERSIST_MAX_PATHS;
    uint8_t last[sizeof(OxsDevIdUnion)];
    uint32_t added = 0;
    for (uint32_t p = 0; p < paths; ++p) {
        const qvmp_pvtPath_PersistData_t *path = saved->paths[p];
        uint8_t identity[sizeof(OxsDevIdUnion)];
        if (!path || !decode(path->OxsDevIdUnion, identity, sizeof identity)) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            continue;
        }
        if (add_path(path, identity, status)) {
            // Remembers the most recent path the driver took, since one device id is enough to ask
            // for its volume afterwards. The buffer is filled only here and is not read while
            // added is 0.
            memcpy(last, identity, sizeof last);
            ++added;
        }
    }
    // When no path was taken there is no volume to configure, and matched stays 0, which tells the
    // caller that the saved volume was not found. With 4 saved paths of which 1 is taken, the
    // volume counts as matched.
    if (added == 0)
        return 0;
    *matched = 1;
    auto *answer = static_cast<MpxVolInfoById *>(calloc(1, sizeof(MpxVolInfoById)));
    if (!answer) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return 0;
    }
    // No snapshot volume exists for these paths, so the driver is asked for the volume's identity
    // and mode block. Without that answer there is no current block to put the saved values into,
    // and the mode is not set.
    memcpy(&answer->identity, last, sizeof last);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_VOL_INFO_FROM_DEVICE_ID, answer, sizeof *answer, status) != 0)
        PERSIST_DBG("IOCMD: get volume info failed (errno=0x%x)\n", status->errNo);
    else
        set_volume_mode(answer->info.identity, answer->info.mode, saved, status);
    free(answer);
    return 0;
}

// ---- method 10 ----------------------------------------------------------------------------------------

// The 68-byte port key: vendor, product by the key rule, array key, port id.
void port_key(const char *vendor, const char *product, const uint8_t *arrayKey, const uint8_t *portId,
              MpxPortMode *block)
{
    memset(block, 0, sizeof *block);
    // The vendor is padded with blanks to its full 8 bytes before the product is chosen, because
    // MpapiPortKeyProduct compares all 8 bytes and expects that padding.
    memset(block->key, ' ', 8);
    memcpy(block->key, vendor, strnlen(vendor, 8));
    MpapiPortKeyProduct(reinterpret_cast<const char *>(block->key), product,
                        reinterpret_cast<char *>(block->key + 8));
    // The key fills up without gaps: vendor 0 to 7, product 8 to 23, array key 24 to 43, port id
    // 44 to 59. A different order or padding would name a different port to the driver.
    memcpy(block->key + 24, arrayKey, 20);
    memcpy(block->key + 44, portId, 16);
}

// Working state of the array read: raw keys and port ids while the arrays
// are collected, turned into their texts at the end. The key and port id
// are the driver's own (the path record's port key bytes 24 to 43 and 44
// to 59), so that the saved port is the one commands 50 and 51 name.
struct ArrayRead {
    qvmp_pvtArrPort_PersistData_t *arrays;
    uint32_t capacity;
    uint32_t count;
    uint8_t (*keys)[20];
    uint8_t (**portIds)[16];
};

int read_port(ArrayRead &a, const Lams &lams, const uint8_t *path, qvmp_StatusMsg_t *status)
{
    const uint8_t *inquiry = path + kPathInquiry;
    const uint8_t *arrayKey = path + offsetof(MpxPathInfo, portDisplay);
    const uint8_t *portId = path + offsetof(MpxPathInfo, portIdentity);
    uint32_t st = 0;
    char name[LAM_NAME_BYTES];
    if (lam_name(lams, path, name, &st) != 0) {
        MpapiStatusSet(status, -2, st ? st : static_cast<uint32_t>(MPAPI_ERR_INTERNAL));
        return -1;
    }
    // Arrays are told apart by the raw 20-byte key. The linear search leaves index equal to count
    // when the key is new.
    uint32_t index = 0;
    while (index < a.count && memcmp(a.keys[index], arrayKey, 20) != 0)
        ++index;
    qvmp_pvtArrPort_PersistData_t *array;
    if (index == a.count) {
        // The capacity is the number of arrays in the session's snapshot. One more distinct key
        // than that ends the read with an error, since the arrays and keys were allocated for
        // exactly that many.
        if (a.count == a.capacity) {
            MpapiStatusSet(status, -2, MPAPI_ERR_OUT_OF_RANGE);
            return -1;
        }
        array = &a.arrays[a.count];
        memcpy(a.keys[a.count], arrayKey, 20);
        // Vendor and product come from the inquiry data at bytes 8 and 16, with lengths 8 and 16.
        // They are stored so that the apply can rebuild the same port key.
        memcpy(array->vendorId, inquiry + 8, 8);
        memcpy(array->productId, inquiry + 16, 16);
        int slot = class_of(name);
        snprintf(array->lamName, sizeof array->lamName, "%.25s", slot >= 0 ? MpapiLamSlotKey[slot] : name);
        ++a.count;
    } else {
        array = &a.arrays[index];
        // Several paths usually lead through one array port. A port already collected is skipped,
        // which also saves a second driver query for it.
        for (uint32_t k = 0; k < array->nPorts; ++k)
            if (memcmp(a.portIds[index][k], portId, 16) == 0)
                return 0;
    }
    uint32_t slot = static_cast<uint32_t>(array - a.arrays);
    // The ports and their raw ids grow in step, one entry at a time, so entry k of one belongs to
    // entry k of the other. Each successful realloc is stored before the check, because the old
    // block is gone by then even if the other realloc failed.
    auto *ports = static_cast<qvmp_pvtPort_PersistData_t *>(
        realloc(array->ports, (array->nPorts + 1) * sizeof(qvmp_pvtPort_PersistData_t)));
    auto *ids = static_cast<uint8_t(*)[16]>(realloc(a.portIds[slot], (array->nPorts + 1) * 16));
    if (ports)
        array->ports = ports;
    if (ids)
        a.portIds[slot] = ids;
    if (!ports || !ids) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    qvmp_pvtPort_PersistData_t &port = array->ports[array->nPorts];
    memset(&port, 0, sizeof port);
    memcpy(a.portIds[slot][array->nPorts], portId, 16);
    // The port is counted before the driver is asked for its queue depth. If that command fails,
    // the entry remains with depth 0 and its id, and the caller's clean-up still covers it.
    ++array->nPorts;
    MpxPortMode block;
    char vendor[9], product[17];
    // Inquiry fields carry no terminator, so they are copied into buffers one byte longer that end
    // in NUL, as port_key measures its strings.
    snprintf(vendor, sizeof vendor, "%.8s", reinterpret_cast<const char *>(inquiry + 8));
    snprintf(product, sizeof product, "%.16s", reinterpret_cast<const char *>(inquiry + 16));
    port_key(vendor, product, arrayKey, portId, &block);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_HOST_REG_STATUS, &block, sizeof block, status) != 0)
        return -1;
    port.wtQueueDepth = block.answer;
    return 0;
}

// ---- method 11 ----------------------------------------------------------------------------------------

int query_module(const char *module, const char *lamName, MpxExtModeInfo *mode, qvmp_StatusMsg_t *status)
{
    memset(mode, 0, sizeof *mode);
    snprintf(mode->moduleName, sizeof mode->moduleName, "%.25s", lamName);
    return send(module, MP_IOCMD_GET_EXT_MODE, mode, sizeof *mode, status);
}

int apply_extension(qvmp_Session_t *session, uint32_t index, const qvmp_pvtMp_ExtPersistData_t &e,
                    uint32_t *changed, qvmp_StatusMsg_t *status)
{
    MpxExtModeInfo mode;
    if (query_module(e.arrayExtName, e.lamName, &mode, status) != 0)
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
    // The saved values are laid over the block just queried, so words that are not persisted
    // return to the module unchanged.
    put_word(&mode, kProxThreshold, e.ASBProxLatencyThreshold);
    put_word(&mode, kWriteMark, 1);
    // Has to be compared before the word is overwritten below. The flag belongs to the whole apply
    // and is not cleared here, so once one module's switch differs, later modules are
    // re-initialised too.
    if (word_at(&mode, kProxOn) != e.bFederationAutoStandbyEnable)
        *changed = 1;
    // The global proximity switch outranks the saved one: with the global word set, a saved 0
    // still sends 1.
    put_word(&mode, kProxOn, word_at(&mode, kGlobalProx) ? 1u : e.bFederationAutoStandbyEnable);
    put_word(&mode, kPeriodicOff, e.bDisablePeriodicAutoRestore);
    put_word(&mode, kReactiveOff, e.bDisableReactiveAutoRestore);
    // The three reporting switches are written only where the module says it supports them;
    // elsewhere the queried word stays as it was.
    if (word_at(&mode, kAppFpSupported))
        put_word(&mode, kAppFp, e.bAppFingerPrinting);
    if (word_at(&mode, kPerfSupported))
        put_word(&mode, kPerf, e.bdevToArrayPerfReport);
    if (word_at(&mode, kInUseSupported))
        put_word(&mode, kInUse, e.bdevInUseReport);
    put_word(&mode, kHostRegOn, e.bAutoHostRegistrationEnable);
    put_word(&mode, kLatencyOn, e.bMonitorPathLatency);
    put_word(&mode, kLatencyMs, static_cast<uint32_t>(e.pathLatencyThreshold));
    // Only the last slot clears the global word in the block, after it has been used above to
    // decide this module's switch.
    if (index == QVMP_LAM_SLOTS - 1)
        put_word(&mode, kGlobalProx, 0);
    if (send(e.arrayExtName, MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode, status) != 0)
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
    // The proximity step is for modules that report federation, and for indexes that are real
    // slots, because the index is passed on as the slot number. Others are finished once the mode
    // has been sent.
    if (!word_at(&mode, kFederated) || index >= QVMP_LAM_SLOTS)
        return 0;
    // The proximity calls report into a local status, so the caller keeps the status of the mode
    // command.
    qvmp_StatusMsg_t local;
    int result;
    if (word_at(&mode, kProxOn)) {
        // A changed switch first re-initialises the module's proximity part.
        result = 0;
        if (*changed)
            result = MpapiSetProximityAutostandby(QVMP_ASB_REINITIALIZE, index, e.ASBProxLatencyThreshold, 0,
                                                  nullptr, &local);
        // The re-apply runs only after a successful or unneeded re-initialisation.
        if (result == 0)
            result = MpapiReapplyFederatedAutostandby(session, index, &local);
    } else {
        result =
            MpapiSetProximityAutostandby(QVMP_ASB_OFF, index, e.ASBProxLatencyThreshold, 0, nullptr, &local);
    }
    if (result != 0)
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
    return result;
}

// ---- method 12 ----------------------------------------------------------------------------------------

void set_older_release(const OxavVersionInfo_t &saved)
{
    // Cleared first, so every early return below, be it without the driver handle or without a
    // running version, means "not older" and no stale value survives.
    qvmp_PersistOlderRelease = 0;
    if (MpapiLibraryDriverHandle()->marker != DSM_HANDLE_MARKER)
        return;
    OxavVersionInfo_t running;
    memset(&running, 0, sizeof running);
    uint32_t st = 0;
    if (OxavGetFullVersion(&running, &st) != 0)
        return;
    const int32_t a[] = {saved.major, saved.minor, saved.patch, saved.build, saved.servicePack, saved.hotfix};
    const int32_t b[] = {running.major, running.minor,       running.patch,
                         running.build, running.servicePack, running.hotfix};
    // The first differing field decides, from major down to hotfix. Saved 6.0.2 against running
    // 6.1.0 gives 1, since 0 is below 1 in the minor field and the patch is not looked at. Equal
    // or newer saved versions give 0.
    for (size_t i = 0; i < 6; ++i)
        if (a[i] != b[i]) {
            qvmp_PersistOlderRelease = a[i] < b[i] ? 1u : 0u;
            return;
        }
}

void perf_set(uint32_t enable, uint32_t interval, uint32_t samples, qvmp_StatusMsg_t *status)
{
    GetSetPerfSvc block;
    memset(&block, 0, sizeof block);
    block.ver = MPAPI_PERF_SVC_OPTIONS_READ;
    block.bEnable = enable;
    block.iMsecInt = interval;
    block.nSamples = samples;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_PERF_SVC, &block, sizeof block, status) != 0)
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
}

void apply_perfmon(const qvmp_pvtMp_GlobalPersistData_t *g, qvmp_StatusMsg_t *status)
{
    GetSetPerfSvc current;
    memset(&current, 0, sizeof current);
    current.ver = MPAPI_PERF_SVC_OPTIONS_READ;
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_PERF_SVC, &current, sizeof current, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        // After a failed query the block is cleared, so the service is taken as disabled and a
        // saved "enabled" is still sent.
        memset(&current, 0, sizeof current);
    }
    if (g->bPerfmonEnable) {
        // Whole seconds, rounded down: 5999 ms is checked as 5. The range check covers only the
        // enabling case, and saved values outside the limits leave the service as it is.
        uint32_t seconds = g->msecsPmiInterval / 1000u;
        if (seconds < MPAPI_PERF_INTERVAL_MIN_SECS || seconds > MPAPI_PERF_INTERVAL_MAX_SECS ||
            g->nSamples < MPAPI_PERF_SAMPLES_MIN || g->nSamples > MPAPI_PERF_SAMPLES_MAX) {
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            return;
        }
        if (current.bEnable == 1) {
            if (current.iMsecInt == g->msecsPmiInterval && current.nSamples == g->nSamples)
                return;
            // A running service is stopped before it is started with other values. When interval
            // and sample count already agree nothing is sent, so monitoring is not interrupted.
            perf_set(0, 0, 0, status);
            perf_set(1, g->msecsPmiInterval, g->nSamples, status);
        } else if (current.bEnable == 0) {
            perf_set(1, g->msecsPmiInterval, g->nSamples, status);
        }
        return;
    }
    // Disabling is sent only to a service that is running. Any state other than 1 needs no
    // command.
    if (current.bEnable == 1)
        perf_set(0, g->msecsPmiInterval, g->nSamples, status);
}

void apply_global(qvmp_Session_t *session, const qvmp_pvtMp_GlobalPersistData_t *g, qvmp_StatusMsg_t *status)
{
    // Comes first and needs no driver mode block, so the release flag is set even when a later
    // step gives up.
    set_older_release(g->version);
    apply_perfmon(g, status);
    MpxExtModeInfo mode;
    if (read_mpx_mode(&mode, status) != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return;
    }
    put_word(&mode, kGlobalProx, g->bMpxFederationAutoStandbyEnable);
    qvmp_StatusMsg_t local;
    uint32_t on = g->bMpxFederationAutoStandbyEnable ? QVMP_ASB_ON : QVMP_ASB_OFF;
    // The proximity switch is changed for all slots at once, and turning it on also re-applies it.
    // A failure returns before the mode block is sent, so none of the words gathered here reaches
    // the driver.
    if (MpapiSetProximityAutostandby(on, MPAPI_LAM_SLOT_ALL, 0, 0, nullptr, &local) != 0 ||
        (on && MpapiReapplyFederatedAutostandby(session, MPAPI_LAM_SLOT_ALL, &local) != 0)) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return;
    }
    put_word(&mode, kIopfOn, g->bMpxIOsPerFailureAutostandbyEnable);
    // The driver's word holds three times the user's limit: a saved limit of 2 is sent as 6. The
    // global read stores the user value, so the factor is applied once.
    put_word(&mode, kIopfLimit, 3u * g->nIopfAutostandbyLimitForFlaky);
    put_word(&mode, kIopfAging, g->secsIopfAutostandbyAgingPeriod);
    put_word(&mode, kPersistPathInfo, g->bPersistPathInfo);
    if (send(MPAPI_MODULE_MPX, MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode, status) != 0)
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
}

// Every operation's start: the status reset; false (with -2 and 0x0EBAD001
// when there is a status record) for a missing argument.
bool begin(qvmp_StatusMsg_t *status, bool given)
{
    if (!status)
        return false;
    MpapiStatusReset(status);
    if (!given)
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    return given;
}

// The reads' one status entry with the final status; false when it cannot
// be allocated.
bool status_entry(qvmp_OutBuf_t *out, const qvmp_StatusMsg_t *status)
{
    out->pStatus = static_cast<qvmp_pvtErrMsg_t *>(calloc(1, sizeof(qvmp_pvtErrMsg_t)));
    if (!out->pStatus)
        return false;
    out->numStatus = 1;
    out->pStatus[0].errStatus = status->errStatus;
    out->pStatus[0].errNo = static_cast<int32_t>(status->errNo);
    return true;
}

} // namespace

void MpapiPortKeyProduct(const char *vendor, const char *product, char *field)
{
    // The vendor must have 8 readable bytes, blank-padded, and the field takes 16 without a
    // terminator. The default is the product padded with blanks.
    memset(field, ' ', 16);
    if ((memcmp(vendor, "HITACHI ", 8) == 0 || memcmp(vendor, "HP      ", 8) == 0) &&
        strncmp(product, "OPEN-", 5) == 0) {
        // For this case only the 5-byte prefix goes into the key and the rest is zero, not blank.
        // Products that differ after the prefix therefore share one product field.
        memset(field, 0, 16);
        memcpy(field, "OPEN-", 5);
    } else if (memcmp(vendor, "QRT     ", 8) == 0) {
        memset(field, 0, 16);
        memcpy(field, "Vortagen", 8);
    } else {
        memcpy(field, product, strnlen(product, 16));
    }
}

int qvmp_PersistVolumeIdText(const uint8_t *idUnion, char *text, size_t size)
{
    uint32_t kind;
    memcpy(&kind, idUnion, sizeof kind);
    const uint8_t *id = idUnion + 8;
    char buffer[80];
    memset(buffer, 0, sizeof buffer);
    // Raw ids are turned into hex digits, and kinds 6 and 7 are copied as text. A kind not listed
    // returns 0 and leaves the caller's text untouched; kinds 1 and 3 are among these, although
    // ids_match can compare them.
    switch (kind) {
    case 2:
        ZarvoBinToHex(id, buffer, 8);
        break;
    case 5:
    case 9:
        ZarvoBinToHex(id, buffer, 16);
        break;
    case 6:
        memcpy(buffer, id + 4, 28);
        break;
    case 7:
        memcpy(buffer, id, 32);
        break;
    case 8:
        ZarvoBinToHex(id + 4, buffer, 28);
        break;
    default:
        return 0;
    }
    // Cuts the id at 32 characters. The 32 text bytes of kind 7 just fit, while longer hex output,
    // as from the 28 bytes of kind 8, is shortened.
    buffer[32] = '\0';
    snprintf(text, size, "Volume %s not found.", buffer);
    return 1;
}

int qvmp_PvtVolsPersistRead(qvmp_Session_t *session, qvmp_ConfigId_t *, qvmp_InBuf_t *,
                            qvmp_pvtVols_PersistData_t *list, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!begin(status, list && out))
        return -1;
    list->nVols = 0;
    list->vols = nullptr;
    Lams lams;
    uint32_t st = 0;
    int loaded = load(&lams, &st);
    if (loaded != 0) {
        MpapiStatusSet(status, loaded, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    void **volumes = nullptr;
    uint16_t count = 0;
    int result = 0;
    qvmp_pvtVol_PersistData_t *records = nullptr;
    if (qvmp_getVolList(session, 0, &volumes, &count, 0, 0, status) != 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        result = -1;
    } else if (count > 0 && !qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        result = -1;
    } else if (count > 0 && !(records = static_cast<qvmp_pvtVol_PersistData_t *>(
                                  calloc(count, sizeof(qvmp_pvtVol_PersistData_t))))) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        result = -1;
    }
    uint32_t done = 0;
    if (result == 0 && count > 0) {
        MpxExtModeInfo mode;
        if (read_mpx_mode(&mode, status) != 0) {
            // Without the driver handle the status is replaced by "not initialized", which tells
            // that case from a refusal by the driver.
            if (MpapiLibraryDriverHandle()->marker != DSM_HANDLE_MARKER)
                MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
            MpapiLogMessage(MPAPI_MSG_INTERNAL);
            unload(&lams);
            release(session, volumes);
            // This return bypasses the common ending, so it gives back the module list, the volume
            // list and the records itself. The caller's list is still empty, as set at the start.
            free(records);
            return -1;
        }
        bool withPaths = mode.persistPathInfo != 0;
        for (; done < count; ++done) {
            if (read_volume(lams, listed_volume(volumes, static_cast<uint16_t>(done)), withPaths,
                            &records[done], status) != 0) {
                // The failing record is counted as well, because it may already own path
                // allocations that the free below has to reach.
                ++done;
                result = -1;
                break;
            }
        }
    }
    unload(&lams);
    // The records hold copies and no pointers into the snapshot, so the volume list can go before
    // they are handed over.
    release(session, volumes);
    list->vols = records;
    list->nVols = records ? done : 0;
    // Tests the status and not the result, so an error recorded along the way discards the list
    // even if the loop ran to its end.
    if (status->errStatus != 0) {
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0, "%s",
                           "Failed to save persistent Quorvanel volume information");
        qvmp_PvtVolsPersistDataFree(list);
        result = -1;
    }
    status_entry(out, status);
    return result;
}

int qvmp_PvtVolPersistApply(const qvmp_pvtVol_PersistData_t *saved, void *snapshotVolumes, int *matched,
                            qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    int local = 0;
    // A caller not interested in the match may pass null; the local stands in, so the code below
    // can write without checking.
    if (!matched)
        matched = &local;
    *matched = 0;
    uint8_t id[kIdUnionBytes];
    // Besides a missing status record, this is the only failure returned. Once the id is decoded,
    // the result is 0 and errors of single steps show in the status alone.
    if (!saved || !decode(saved->OxsDiskIdUnion, id, sizeof id)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    auto *volumes = static_cast<OxavList *>(snapshotVolumes);
    // The list keeps the walk's position itself, so nothing inside the loop may start another walk
    // over it. A null snapshot behaves like an empty one: every saved path is then offered to the
    // driver as new.
    for (void *item = volumes ? OxavListWalkFirst(volumes) : nullptr; item;
         item = OxavListWalkNext(volumes)) {
        const auto *volume = static_cast<const MpapiSnapVolume *>(item);
        if (ids_match(reinterpret_cast<const uint8_t *>(&volume->volumeId) + kIdUnionAt, id)) {
            *matched = 1;
            // The first match ends the search, so a second volume with the same id would not be
            // touched.
            return apply_matched(saved, volume, status);
        }
    }
    return apply_unmatched(saved, matched, status);
}

int qvmp_PvtArrPortsPersistRead(qvmp_Session_t *session, qvmp_ConfigId_t *,
                                qvmp_pvtArrPorts_PersistData_t *list, qvmp_OutBuf_t *out,
                                qvmp_StatusMsg_t *status)
{
    if (!begin(status, list && out))
        return -1;
    list->nArrays = 0;
    list->arrays = nullptr;
    int result = 0;
    ArrayRead a = {nullptr, 0, 0, nullptr, nullptr};
    // Starts with a null list, so the common ending may unload even if the load was never reached.
    Lams lams = {MpapiLamBinding(), nullptr};
    void **volumes = nullptr;
    uint16_t count = 0;
    auto *holder = static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_ARRAYS));
    if (!holder) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        result = -1;
    } else if (holder->count > 0) {
        // Sizes the arrays, keys and port id lists alike. An empty snapshot skips all of this and
        // gives an empty list with success.
        a.capacity = static_cast<uint32_t>(holder->count);
        a.arrays = static_cast<qvmp_pvtArrPort_PersistData_t *>(calloc(a.capacity, sizeof *a.arrays));
        a.keys = static_cast<uint8_t(*)[20]>(calloc(a.capacity, 20));
        a.portIds = static_cast<uint8_t(**)[16]>(calloc(a.capacity, sizeof *a.portIds));
        uint32_t st = 0;
        if (!a.arrays || !a.keys || !a.portIds) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
            result = -1;
        } else if (load(&lams, &st) != 0) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
            result = -1;
        } else if (qvmp_getVolList(session, 0, &volumes, &count, 0, 0, status) != 0 ||
                   (count > 0 && !qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST))) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
            result = -1;
        }
        for (uint16_t v = 0; result == 0 && v < count; ++v) {
            const MpapiSnapVolume *volume = listed_volume(volumes, v);
            // The result is part of both loop conditions, so the first failing path stops the
            // whole read.
            for (uint32_t p = 0; result == 0 && p < volume->nPaths; ++p)
                result = read_port(
                    a, lams, volume->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES, status);
        }
    }
    // The raw keys become their texts, whatever the read reached.
    for (uint32_t i = 0; i < a.count; ++i) {
        // Done while the raw buffers still exist, as they are freed a few lines on. In padded
        // Base64 the 20-byte key becomes 28 characters and a 16-byte port id 24.
        encode(a.keys[i], 20, a.arrays[i].sssn, sizeof a.arrays[i].sssn);
        for (uint32_t k = 0; k < a.arrays[i].nPorts; ++k)
            encode(a.portIds[i][k], 16, a.arrays[i].ports[k].arrayPortId,
                   sizeof a.arrays[i].ports[k].arrayPortId);
    }
    list->arrays = a.arrays;
    // After a failure the count is the full capacity, so the free covers the whole allocation;
    // entries never reached are still zero from calloc. After a success it is the number of arrays
    // found.
    list->nArrays = a.arrays ? (result == 0 ? a.count : a.capacity) : 0;
    if (a.portIds)
        for (uint32_t i = 0; i < a.capacity; ++i)
            free(a.portIds[i]);
    free(a.portIds);
    free(a.keys);
    unload(&lams);
    release(session, volumes);
    if (result != 0) {
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0, "%s",
                           "Failed to save persistent Quorvanel array information");
        qvmp_PvtArrPortsPersistDataFree(list);
    } else {
        list->nArrays = a.count;
    }
    if (!status_entry(out, status)) {
        qvmp_PvtArrPortsPersistDataFree(list);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    return result;
}

int qvmp_PvtArrPortsPersistApply(const qvmp_pvtArrPorts_PersistData_t *list, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    // A missing or empty list is not an error. A damaged array key skips that array, and a damaged
    // port id only that port.
    for (uint32_t i = 0; list && list->arrays && i < list->nArrays; ++i) {
        const qvmp_pvtArrPort_PersistData_t &array = list->arrays[i];
        uint8_t key[20];
        if (!decode(array.sssn, key, sizeof key)) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            continue;
        }
        const char *module = LamExtensionName(array.lamName);
        for (uint32_t k = 0; array.ports && k < array.nPorts; ++k) {
            uint8_t portId[16];
            if (!decode(array.ports[k].arrayPortId, portId, sizeof portId)) {
                MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
                continue;
            }
            MpxPortMode block;
            port_key(array.vendorId, array.productId, key, portId, &block);
            // The port is read first so that the block sent back holds the driver's own data apart
            // from the queue depth. A failed read is logged, and the change is still tried.
            if (send(MPAPI_MODULE_MPX, MP_IOCMD_GET_HOST_REG_STATUS, &block, sizeof block, status) != 0)
                MpapiLogMessage(MPAPI_MSG_INTERNAL);
            // Only arrays of the "kald" module get their saved depth back. For the others the
            // saved value is ignored and the fixed 256 is sent.
            block.answer =
                strncmp(array.lamName, "kald", 4) == 0 ? array.ports[k].wtQueueDepth : kPortQueueDepthOther;
            // Without an extension name there is no module to send the mode to, so each such port
            // logs an event and is passed over.
            if (!module) {
                MpapiLogMessage(MPAPI_MSG_INTERNAL);
                continue;
            }
            if (send(module, MP_IOCMD_SET_PORT_MODE, &block, sizeof block, status) != 0 &&
                status->errNo != kPortRefusedQuietly)
                MpapiLogMessage(MPAPI_MSG_INTERNAL);
        }
    }
    return 0;
}

int qvmp_PvtMpExtsPersistRead(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *,
                              qvmp_pvtMp_ExtsPersistData_t *list, qvmp_OutBuf_t *, qvmp_StatusMsg_t *status)
{
    if (!begin(status, list && configId))
        return -1;
    list->nExts = 0;
    list->exts = nullptr;
    auto *options = static_cast<qvmp_pvtOptionInfo_t *>(calloc(1, sizeof(qvmp_pvtOptionInfo_t)));
    if (!options) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The settings come from the option query and not from separate module queries, so one call
    // serves all slots.
    int result = qvmp_PvtOption(session, configId, options, status);
    if (result == 0) {
        list->exts = static_cast<qvmp_pvtMp_ExtPersistData_t *>(
            calloc(QVMP_LAM_SLOTS, sizeof(qvmp_pvtMp_ExtPersistData_t)));
        if (!list->exts) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
            result = -1;
        }
    }
    // One record is made for each slot, in slot order. The apply depends on this, since it uses a
    // record's position as the slot number.
    for (uint32_t slot = 0; result == 0 && slot < QVMP_LAM_SLOTS; ++slot) {
        qvmp_pvtMp_ExtPersistData_t &e = list->exts[slot];
        const char *key = MpapiLamSlotKey[slot];
        snprintf(e.arrayExtName, sizeof e.arrayExtName, "%s",
                 LamExtensionName(key) ? LamExtensionName(key) : "");
        snprintf(e.lamName, sizeof e.lamName, "%s", key);
        e.bDisablePeriodicAutoRestore = options->bPeriodicAutoRestore[slot];
        e.bDisableReactiveAutoRestore = options->bReactiveAutoRestore[slot];
        e.bFederationAutoStandbyEnable = options->bLamFederationAutoStandbyEnable[slot];
        e.ASBProxLatencyThreshold = options->ASBProxLatencyThreshold[slot];
        e.bAutoHostRegistrationEnable = options->bAutoHostRegistrationEnable[slot];
        e.bAppFingerPrinting = options->bStatusAppFingerPrinting[slot];
        e.bdevToArrayPerfReport = options->bStatusDevToArrayPerfReport[slot];
        e.bdevInUseReport = options->bStatusDevInUseReport[slot];
        // The path latency switch and threshold exist once in the options. Every module's record
        // gets the same pair, because the apply sends them module by module.
        e.bMonitorPathLatency = options->bPathLatencyMonitor;
        e.pathLatencyThreshold = options->pathLatencyThreshold;
        e.bIsBigEndian = 0;
    }
    // The count is set only after the records are filled; on failure it stays 0.
    if (result == 0)
        list->nExts = QVMP_LAM_SLOTS;
    free(options);
    return result;
}

int qvmp_PvtMpExtsPersistApply(qvmp_Session_t *session, qvmp_ConfigId_t *,
                               const qvmp_pvtMp_ExtsPersistData_t *list, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    // Shared by all modules of this apply and carried from one to the next.
    uint32_t changed = 0;
    // A module whose proximity part fails keeps its error event; the later
    // modules still take their settings.
    for (uint32_t i = 0; list && list->exts && i < list->nExts; ++i)
        apply_extension(session, i, list->exts[i], &changed, status);
    return 0;
}

int qvmp_PvtMpGlobalPersistReadApply(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *inBuf,
                                     const qvmp_pvtMp_GlobalPersistData_t *in,
                                     qvmp_pvtMp_GlobalPersistData_t *out, qvmp_OutBuf_t *,
                                     qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_dbgCell, "Call Global PersistData\n");
    MpapiStatusReset(status);
    // All four pointers are required for both commands, although the read fills only out and the
    // apply uses only in.
    if (!configId || !inBuf || !in || !out) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (inBuf->cmd == QVMP_PERSIST_READ) {
        auto *options = static_cast<qvmp_pvtOptionInfo_t *>(calloc(1, sizeof(qvmp_pvtOptionInfo_t)));
        int result = options ? qvmp_PvtOption(session, configId, options, status) : -1;
        if (result != 0) {
            OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0, "%s",
                               "Failed to save persistent Quorvanel global data");
            free(options);
            return result;
        }
        memset(out, 0, sizeof *out);
        uint32_t st = 0;
        // A version that cannot be read is saved as zeros. On a later apply it compares as older
        // than any running release whose major number is above 0.
        if (MpapiLibraryDriverHandle()->marker == DSM_HANDLE_MARKER &&
            OxavGetFullVersion(&out->version, &st) != 0)
            memset(&out->version, 0, sizeof out->version);
        out->bMpxIOsPerFailureAutostandbyEnable = options->bIopfAutoStandbyEnable;
        out->nIopfAutostandbyLimitForFlaky = options->nIopfAutostandbyLimitUser;
        out->secsIopfAutostandbyAgingPeriod = options->secsIopfAutostandbyAgingPeriod;
        out->bPerfmonEnable = options->perfSvcsInfo.bEnable;
        out->msecsPmiInterval = options->perfSvcsInfo.iMsecInt;
        out->nSamples = options->perfSvcsInfo.nSamples;
        out->bPersistPathInfo = options->PersistPathInfo;
        free(options);
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_EVENT_MODULE, 0, 0, "%s",
                           "Quorvanel persistence information saved successfully");
        return 0;
    }
    // An apply reports through the status and the event log; the return value is 0 either way. A
    // command that is neither read nor apply does nothing and also returns 0.
    if (inBuf->cmd == QVMP_PERSIST_APPLY)
        apply_global(session, in, status);
    return 0;
}
