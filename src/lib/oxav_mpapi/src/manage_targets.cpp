// Target selection for the volume and path methods: the volumes and paths a
// request names by HBA, device, class or not at all, found in the session's
// snapshot, each handed to PerformCmd, with a status row per named item and
// a path warning per path that could not be acted on.
#include "manage_common.h"

#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/qvxml.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

using namespace mpapim;

namespace
{

// Byte offsets into a path record: dead() reads four bytes at the first, and build_index reads
// eight at each of the other two. The widths given to field() must agree with the record's layout.
constexpr size_t kPathDead = 432, kPathTarget = MPX_PATHINFO_TARGET_OFFSET,
                 kPathLun = MPX_PATHINFO_LUN_OFFSET;
// A path record begins with its identity, so a memcmp of this many bytes from the record's start
// decides whether an identity denotes the path.
constexpr size_t kIdentityBytes = sizeof(OxsDevIdUnion);

// The records of a volume lie end to end, so p must be below volume->nPaths; nothing is checked
// here. The result points into the snapshot and is not to be freed.
const uint8_t *path_of(const MpapiSnapVolume *volume, uint32_t p)
{
    return volume->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES;
}

// Copies the bytes out instead of casting the pointer, because a record is a plain byte array and
// an offset in it need not be aligned for T.
template <typename T> T field(const uint8_t *record, size_t offset)
{
    T value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}

bool dead(const uint8_t *path)
{
    return field<uint32_t>(path, kPathDead) != 0;
}

// Both values must agree: only this pair turns a failed removal into a path warning, and any other
// error ends the request.
bool busy(const qvmp_StatusMsg_t *status)
{
    return status->errStatus == -3 && status->errNo == OXS_STATUS_BUSY;
}

// The option bit alone is not enough. Callers go on to read devNames[0], which needs a count above
// zero and a non-null array as well.
bool names_devices(const qvmp_InBuf_t *in)
{
    return (in->optionMask & QVMP_OPT_BY_DEVICE) && in->numDevs > 0 && in->devNames;
}

bool names_classes(const qvmp_InBuf_t *in)
{
    return (in->optionMask & QVMP_OPT_BY_CLASS) && in->numArrays > 0;
}

// A request's device name, terminated within its field.
void device_name(const qvmp_InBuf_t *in, uint32_t d, char *name)
{
    memcpy(name, in->devNames[d], QVMP_NAME_BYTES);
    // A name that fills the whole field loses its last byte here, which keeps the later strcmp,
    // sscanf and "%s" uses within the buffer.
    name[QVMP_NAME_BYTES - 1] = '\0';
}

void set_name(qvmp_ManageSelection_t *selection, const char *name)
{
    snprintf(selection->currentName, sizeof selection->currentName, "%s", name);
}

// A path of the snapshot by the bus, target and LUN a "c%dt%dd%d" name
// gives, in snapshot order: a named device is then found without walking
// every path of every volume.
struct PathKey {
    uint32_t bus;
    uint64_t target, lun;
    uint32_t volume, path;
};

// Orders by bus, target and LUN, then by volume and path. Compares instead of subtracting, since a
// difference of unsigned or 64-bit values would not fit the int result.
int compare_keys(const void *a, const void *b)
{
    const auto *x = static_cast<const PathKey *>(a), *y = static_cast<const PathKey *>(b);
    if (x->bus != y->bus)
        return x->bus < y->bus ? -1 : 1;
    if (x->target != y->target)
        return x->target < y->target ? -1 : 1;
    if (x->lun != y->lun)
        return x->lun < y->lun ? -1 : 1;
    // qsort does not keep equal elements in their order, so snapshot order among paths at the same
    // place must come from these last two fields.
    if (x->volume != y->volume)
        return x->volume < y->volume ? -1 : 1;
    return x->path < y->path ? -1 : x->path > y->path;
}

// One call of MpapiPerformCommands: the request and reply, and the session's
// volumes (show entries in list order, each with its record and slot).
struct Walk {
    qvmp_ConfigId_t *configId;
    qvmp_InBuf_t *in;
    qvmp_ManageSelection_t *selection;
    qvmp_OutBuf_t *out;
    qvmp_StatusMsg_t *status;
    // Borrowed from the session's list object; of the pointers in Walk, MpapiPerformCommands frees
    // only the index directly.
    MpapiVolEntry *entries;
    uint32_t volumes;
    PathKey *index; // built on first use; null until then
    uint32_t indexed;
};

MpapiSnapVolume *volume_at(const Walk &w, uint32_t v)
{
    return w.entries[v].volume;
}

uint32_t slot_at(const Walk &w, uint32_t v)
{
    return static_cast<uint32_t>(w.entries[v].pvt.lamType);
}

const char *name_at(const Walk &w, uint32_t v)
{
    return w.entries[v].list.pseudoDevName;
}

// Writes the answer for request item r. Without a status array, or with r past the rows allocated,
// the message is dropped. A second call for the same row replaces the first, and text longer than
// the entry is cut by vsnprintf.
void row(Walk &w, uint32_t r, int32_t errStatus, uint32_t errNo, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void row(Walk &w, uint32_t r, int32_t errStatus, uint32_t errNo, const char *format, ...)
{
    if (!w.out->pStatus || r >= w.selection->rows)
        return;
    qvmp_pvtErrMsg_t &entry = w.out->pStatus[r];
    entry.errStatus = errStatus;
    entry.errNo = static_cast<int32_t>(errNo);
    va_list args;
    va_start(args, format);
    vsnprintf(entry.data, sizeof entry.data, format, args);
    va_end(args);
}

void bad_device(Walk &w, uint32_t r, const char *name, int32_t errStatus = -2,
                uint32_t errNo = MPAPI_ERR_NO_SUCH_DEVICE)
{
    row(w, r, errStatus, errNo, "Bad dev value %.70s, or not under Quorvanel control.", name);
}

// Names the class only when the request has exactly one and its slot is a valid index into
// MpapiLamSlotKey; with several classes no single one can be blamed, so the text stays general.
void class_not_found(Walk &w, uint32_t r)
{
    if (w.in->numArrays == 1 && w.in->arrayIdxs[0] < QVMP_LAM_SLOTS)
        row(w, r, -2, MPAPI_ERR_NO_SUCH_DEVICE, "%s device(s) not found.",
            MpapiLamSlotKey[w.in->arrayIdxs[0]]);
    else
        row(w, r, -2, MPAPI_ERR_NO_SUCH_DEVICE, "%s", "Device(s) not found.");
}

void unsupported_class(Walk &w, uint32_t r)
{
    row(w, r, -2, MPAPI_ERR_INVALID_ARG, "%s", "Unsupported class.");
}

// Removal, or reconfiguration by check with the reconfigure bit: 0 done, 1
// refused as busy and warned, -1 failed.
int remove_or_reconfigure(const qvmp_InBuf_t *in, const MpapiSnapVolume *volume, const uint8_t *path,
                          qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    // The reconfigure bit counts only together with the check command. A removal request that
    // carries it still goes to MpapiRemovePath below.
    bool reconfigure = in->cmd == QVMP_MANAGE_CHECK && (in->optionMask & QVMP_OPT_RECONFIGURE);
    // The permission test needs the volume. PerformCmd passes null for a single path, and then no
    // test is made here; by_hbas makes its own before it calls.
    if (!reconfigure && volume && MpapiRemoveAllowed(volume, path, status) != 0)
        return -1;
    int result = reconfigure ? MpapiCheckReconfigPath(path, selection, status)
                             : MpapiRemovePath(path, selection, status);
    if (result == 0)
        return 0;
    if (!busy(status))
        return -1;
    // The warning gets a status of its own, so the busy error stays in place until the warning is
    // known to be recorded; if recording fails, that failure replaces it.
    qvmp_StatusMsg_t local;
    if (MpapiAddPathWarning(in, selection, path, out, &local) != 0) {
        *status = local;
        return -1;
    }
    // The refusal now lives in the path warnings, so the busy error is cleared and does not reach
    // the caller as the result of the call.
    MpapiStatusReset(status);
    return 1;
}

} // namespace

// Tells whether the current name and slot in the selection satisfy the request. Besides the answer
// it sets nameMatched and classMatched, which by_hbas and by_devices read afterwards to choose a
// "not found" row. Device names are compared only in the HBA mode, since by_devices has already
// found its volume by name. With no class named, every slot passes.
int MpapiTargetMatches(int mode, const qvmp_InBuf_t *in, qvmp_ManageSelection_t *selection,
                       const qvmp_OutBuf_t *out)
{
    if (!in || !selection || !out)
        return 0;
    if (mode == MPAPI_MATCH_PATH_BY_HBA && names_devices(in)) {
        bool named = false;
        for (uint32_t d = 0; d < in->numDevs && !named; ++d) {
            char name[QVMP_NAME_BYTES];
            device_name(in, d, name);
            // The validation result is dropped: a bad name is no error at this point, and only the
            // string comparison below decides.
            qvmp_StatusMsg_t local;
            MpapiStatusReset(&local);
            MpapiValidateDevName(name, &local);
            named = strcmp(selection->currentName, name) == 0;
        }
        if (!named)
            return 0;
        selection->nameMatched = 1;
    }
    if (!names_classes(in))
        return 1;
    uint32_t classes = in->numArrays < QVMP_MAX_ARRAYS ? in->numArrays : QVMP_MAX_ARRAYS;
    for (uint32_t k = 0; k < classes; ++k)
        if (in->arrayIdxs[k] == selection->currentSlot) {
            selection->classMatched = 1;
            return 1;
        }
    return 0;
}

// Carries out the request's command on one target. With isPath zero, target must be a
// MpapiSnapVolume and path commands run over each of its paths; otherwise it must be a path record
// and the loops run once. The status is reset first, so after a run of calls it describes the last
// one.
int PerformCmd(const qvmp_InBuf_t *in, void *target, int isPath, qvmp_ManageSelection_t *selection,
               qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!out || !status)
        return -1;
    MpapiStatusReset(status);
    if (!in || !target || !selection) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MANAGE_TRACE("PerformCmd %d\n", static_cast<int>(in->cmd));
    auto *volume = isPath ? nullptr : static_cast<MpapiSnapVolume *>(target);
    auto *path = isPath ? static_cast<const uint8_t *>(target) : nullptr;
    uint32_t paths = volume ? volume->nPaths : 1;
    switch (in->cmd) {
    case QVMP_MANAGE_CHECK:
    case QVMP_MANAGE_REMOVE:
        // A busy path ends a volume's walk: its later paths stay, and the
        // volume is reported once.
        for (uint32_t p = 0; p < paths; ++p) {
            const uint8_t *one = volume ? path_of(volume, p) : path;
            // A check on a volume touches only its dead paths. A path passed on its own is not
            // tested here, so the caller must have filtered it, as by_hbas does.
            if (volume && in->cmd == QVMP_MANAGE_CHECK && !dead(one))
                continue;
            int result = remove_or_reconfigure(in, volume, one, selection, out, status);
            if (result < 0)
                return -1;
            if (result > 0)
                return 0;
        }
        return 0;
    case QVMP_MANAGE_RESTORE:
        for (uint32_t p = 0; p < paths; ++p)
            if (MpapiRestorePathWithWarning(volume ? path_of(volume, p) : path, in, selection, out, status) !=
                0)
                return -1;
        return 0;
    case QVMP_MANAGE_PATH_MODE:
        for (uint32_t p = 0; p < paths; ++p)
            if (MpapiSetPathModeWithWarning(in, volume ? path_of(volume, p) : path, selection, out, status) !=
                0)
                return -1;
        return 0;
    case QVMP_MANAGE_POLICY:
    case QVMP_MANAGE_STREAM_THRESHOLD:
        // Policy and stream threshold belong to a volume. For a path target the break leads to the
        // invalid argument error below, as does a command with no case here.
        if (!volume)
            break;
        return in->cmd == QVMP_MANAGE_POLICY ? MpapiSetPolicy(in, volume, selection, out, status)
                                             : MpapiSetStreamIoThreshold(in, volume, selection, out, status);
    default:
        break;
    }
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    return -1;
}

namespace
{

// ---- by HBA ---------------------------------------------------------------------------------------

int by_hbas(Walk &w)
{
    const qvmp_InBuf_t *in = w.in;
    qvmp_ManageSelection_t *s = w.selection;
    char firstName[QVMP_NAME_BYTES] = "";
    bool firstIsCtd = false;
    if (names_devices(in)) {
        device_name(in, 0, firstName);
        // OxavIsCtdName returns 0 for a name of the "c%dt%dd%d" kind. The first device name alone
        // decides whether names are compared with paths or with volume names.
        firstIsCtd = OxavIsCtdName(firstName) == 0;
    }
    for (uint32_t j = 0; j < in->numHbas; ++j) {
        s->row = j;
        // Counted before the search, so a row with no message is part of the reply too; its zeroed
        // entry reads as success.
        w.out->numStatus++;
        bool found = false;
        for (uint32_t v = 0; v < w.volumes; ++v) {
            MpapiSnapVolume *volume = volume_at(w, v);
            for (uint32_t p = 0; p < volume->nPaths; ++p) {
                const uint8_t *path = path_of(volume, p);
                if (path_bus(path) != in->hbaNums[j])
                    continue;
                // Set before the filters run, so that "Bad hba value" is given only when no path
                // uses the bus, and not when a path was there but was filtered out.
                found = true;
                // MpapiTargetMatches compares currentName with the requested names. For a pseudo
                // device that is the volume's name; for a native one the requested name itself is
                // put there, but only while the walk stands on a path it denotes.
                if (!firstIsCtd)
                    set_name(s, name_at(w, v));
                else
                    set_name(s, OxavCtdNameMatchesPath(firstName, path) == 0 ? firstName : "");
                s->currentSlot = slot_at(w, v);
                if (!MpapiTargetMatches(MPAPI_MATCH_PATH_BY_HBA, in, s, w.out))
                    continue;
                if (in->cmd == QVMP_MANAGE_CHECK && !dead(path))
                    continue;
                // PerformCmd receives a bare path and so has no volume for the permission test in
                // remove_or_reconfigure. It is made here, where the volume is known, unless the
                // reconfigure bit is set.
                bool removal = in->cmd == QVMP_MANAGE_REMOVE || in->cmd == QVMP_MANAGE_CHECK;
                if (removal && !(in->optionMask & QVMP_OPT_RECONFIGURE) &&
                    MpapiRemoveAllowed(volume, path, w.status) != 0)
                    return -1;
                // These two commands need the volume as target, since PerformCmd rejects them for
                // a path; the others act on just the path that sits on this HBA.
                bool onVolume = in->cmd == QVMP_MANAGE_POLICY || in->cmd == QVMP_MANAGE_STREAM_THRESHOLD;
                int result = onVolume ? PerformCmd(in, volume, 0, s, w.out, w.status)
                                      : PerformCmd(in, const_cast<uint8_t *>(path), 1, s, w.out, w.status);
                if (result != 0)
                    return result;
            }
        }
        // The messages go from the widest miss to the narrowest: no path on the HBA, then no named
        // device on it, then no volume of the named classes. A row gets one of them at most.
        if (!found)
            row(w, j, -2, MPAPI_ERR_NO_SUCH_DEVICE, "Bad hba value %d, or not under Quorvanel control.",
                static_cast<int>(in->hbaNums[j]));
        else if (names_devices(in) && !s->nameMatched) {
            if (in->numDevs == 1)
                bad_device(w, j, firstName);
            else
                row(w, j, -2, MPAPI_ERR_NO_SUCH_DEVICE, "%s", "Device(s) not found.");
        } else if (names_classes(in) && !s->classMatched)
            class_not_found(w, j);
    }
    return 0;
}

// ---- by device --------------------------------------------------------------------------------------

bool build_index(Walk &w)
{
    uint32_t n = 0;
    for (uint32_t v = 0; v < w.volumes; ++v)
        n += volume_at(w, v)->nPaths;
    // At least one element is requested, because calloc of zero may return null, which would look
    // like a failure and also like an index not yet built.
    w.index = static_cast<PathKey *>(calloc(n ? n : 1, sizeof(PathKey)));
    if (!w.index)
        return false;
    uint32_t k = 0;
    for (uint32_t v = 0; v < w.volumes; ++v) {
        const MpapiSnapVolume *volume = volume_at(w, v);
        for (uint32_t p = 0; p < volume->nPaths; ++p) {
            const uint8_t *path = path_of(volume, p);
            w.index[k++] = {path_bus(path), field<uint64_t>(path, kPathTarget),
                            field<uint64_t>(path, kPathLun), v, p};
        }
    }
    qsort(w.index, n, sizeof(PathKey), compare_keys);
    w.indexed = n;
    return true;
}

// The first index entry at or after the paths a "c%dt%dd%d" name denotes.
uint32_t lower_bound(const Walk &w, const PathKey &key)
{
    uint32_t low = 0, high = w.indexed;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        PathKey probe = w.index[mid];
        // The key has volume and path 0 as well, so only bus, target and LUN decide the
        // comparison.
        probe.volume = probe.path = 0;
        if (compare_keys(&probe, &key) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

bool same_place(const PathKey &a, const PathKey &b)
{
    return a.bus == b.bus && a.target == b.target && a.lun == b.lun;
}

// One path the device form acts on when no class is named: 0 handled, 1
// refused as busy and warned (the search goes on), -1 failed.
int act_on_path(Walk &w, uint32_t j, uint32_t v, const uint8_t *path)
{
    const qvmp_InBuf_t *in = w.in;
    MpapiSnapVolume *volume = volume_at(w, v);
    qvmp_ManageSelection_t *s = w.selection;
    s->currentSlot = slot_at(w, v);
    switch (in->cmd) {
    case QVMP_MANAGE_CHECK:
    case QVMP_MANAGE_REMOVE:
        return remove_or_reconfigure(in, volume, path, s, w.out, w.status);
    case QVMP_MANAGE_RESTORE:
        return MpapiRestorePathWithWarning(path, in, s, w.out, w.status) == 0 ? 0 : -1;
    case QVMP_MANAGE_POLICY:
        return MpapiSetPolicy(in, volume, s, w.out, w.status) == 0 ? 0 : -1;
    case QVMP_MANAGE_PATH_MODE:
        if (MpapiSetPathMode(in, path, w.status) != 0)
            return -1;
        // A zero return with a non-zero errStatus is a refusal and no failure of the call. It is
        // copied to the row before the reset, so the remaining devices are still handled.
        if (w.status->errStatus != 0) {
            // Autostandby's refusal is this device's answer.
            row(w, j, w.status->errStatus, w.status->errNo, "%s", w.status->data);
            MpapiStatusReset(w.status);
        }
        return 0;
    // With the force bit the port mode is set directly, which needs the configuration id; without
    // it the request takes the path mode route that can record warnings.
    case QVMP_MANAGE_PORT_MODE:
        if (in->optionMask & QVMP_OPT_FORCE)
            return MpapiSetPortMode(w.configId, in, path, w.status) == 0 ? 0 : -1;
        return MpapiSetPathModeWithWarning(in, path, s, w.out, w.status) == 0 ? 0 : -1;
    default:
        return 0;
    }
}

// A path form without classes: the first path the name (or identity)
// denotes, passing over busy ones.
int device_path(Walk &w, uint32_t j, const char *name, const uint8_t *identity)
{
    bool found = false;
    if (identity) {
        for (uint32_t v = 0; v < w.volumes; ++v) {
            const MpapiSnapVolume *volume = volume_at(w, v);
            for (uint32_t p = 0; p < volume->nPaths; ++p) {
                const uint8_t *path = path_of(volume, p);
                if (memcmp(path, identity, kIdentityBytes) != 0)
                    continue;
                found = true;
                int result = act_on_path(w, j, v, path);
                // Zero means the device has been dealt with, so a second path with the same
                // identity is left alone.
                if (result <= 0)
                    return result;
            }
        }
    } else {
        int c = -1, t = -1, d = -1;
        // The signed values are checked before the casts below, since a negative number would
        // become a huge unsigned key. sscanf ignores what follows the third number, so "c2t5d10s2"
        // is looked up as bus 2, target 5, LUN 10.
        if (sscanf(name, "c%dt%dd%d", &c, &t, &d) == 3 && c >= 0 && t >= 0 && d >= 0) {
            // Built once for the request and kept in Walk, so later native names cost only a
            // binary search. MpapiPerformCommands frees it.
            if (!w.index && !build_index(w)) {
                MpapiStatusSetText(w.status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
                return -1;
            }
            PathKey key = {static_cast<uint32_t>(c), static_cast<uint64_t>(t), static_cast<uint64_t>(d), 0,
                           0};
            // Duplicates of a place stand next to each other after the sort, so the run ends at
            // the first entry that differs. The bound comes first because the search may return
            // one past the end.
            for (uint32_t k = lower_bound(w, key); k < w.indexed && same_place(w.index[k], key); ++k) {
                found = true;
                int result = act_on_path(w, j, w.index[k].volume,
                                         path_of(volume_at(w, w.index[k].volume), w.index[k].path));
                if (result <= 0)
                    return result;
            }
        }
    }
    if (!found)
        bad_device(w, j, name);
    return 0;
}

// A path form with classes: every path of the named classes' volumes the
// name (or identity) denotes, until a class yields one.
int device_path_in_classes(Walk &w, uint32_t j, const char *name, const uint8_t *identity)
{
    const qvmp_InBuf_t *in = w.in;
    bool found = false, anyVolume = false;
    // The found test stops the loop only between classes: all matching paths in the current class
    // are handled, but with slots 3 and 5 a match in 3 means that 5 is never searched.
    for (uint32_t k = 0; k < in->numArrays && !found; ++k) {
        uint32_t slot = in->arrayIdxs[k];
        if (slot >= QVMP_LAM_SLOTS) {
            unsupported_class(w, j);
            continue;
        }
        for (uint32_t v = 0; v < w.volumes; ++v) {
            if (slot_at(w, v) != slot)
                continue;
            anyVolume = true;
            MpapiSnapVolume *volume = volume_at(w, v);
            for (uint32_t p = 0; p < volume->nPaths; ++p) {
                const uint8_t *path = path_of(volume, p);
                bool denotes = identity ? memcmp(path, identity, kIdentityBytes) == 0
                                        : OxavCtdNameMatchesPath(name, path) == 0;
                if (!denotes)
                    continue;
                found = true;
                w.selection->currentSlot = slot;
                int result = 0;
                if (in->cmd == QVMP_MANAGE_REMOVE)
                    result = remove_or_reconfigure(in, volume, path, w.selection, w.out, w.status);
                else if (in->cmd == QVMP_MANAGE_RESTORE)
                    result = MpapiRestorePathWithWarning(path, in, w.selection, w.out, w.status);
                else if (in->cmd == QVMP_MANAGE_PATH_MODE)
                    result = MpapiSetPathModeWithWarning(in, path, w.selection, w.out, w.status);
                // A busy path returns 1 and is already recorded as a warning, so the walk goes on;
                // only a negative result ends it.
                if (result < 0)
                    return -1;
            }
        }
    }
    if (!anyVolume)
        class_not_found(w, j);
    return 0;
}

// 1 and the 64-byte identity of device j when the request carries one the
// library owns; 0 when the name is to be used; -1 when it does not decode.
int identity_of(Walk &w, uint32_t j, uint8_t *identity)
{
    const qvmp_InBuf_t *in = w.in;
    // The mark is the eight characters "OxsDevId", in memory or as the value
    // they read from the most significant byte.
    bool marked = memcmp(&in->OxsDevIdMagic, "OxsDevId", sizeof in->OxsDevIdMagic) == 0 ||
                  in->OxsDevIdMagic == 0x4F78734465764964ull;
    if (!marked || !in->devIds || in->devIds[j][0] == '\0')
        return 0;
    // Room past the identity, so that a longer text is seen as one.
    uint8_t decoded[2 * kIdentityBytes];
    // The text may fill its field without a terminator, so strnlen limits the length to the field
    // size.
    size_t length = OxavUtilBase64ToUchar(in->devIds[j], strnlen(in->devIds[j], QVMP_NAME_BYTES), decoded,
                                          sizeof decoded);
    // A marked identity of the wrong length fails the whole request instead of falling back to the
    // name, which might denote another device.
    if (length != kIdentityBytes) {
        MpapiStatusSet(w.status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    const char *owner = reinterpret_cast<const char *>(decoded + 4);
    // The lengths include the terminating zero, so the owner must match exactly: "oxav" passes,
    // while "oxavx" differs in the fifth byte. For another owner the name is used, and identity is
    // left unwritten.
    if (memcmp(owner, "oxav", 5) != 0 && memcmp(owner, "ZEV", 4) != 0)
        return 0;
    memcpy(identity, decoded, kIdentityBytes);
    return 1;
}

// Each device takes one of two ways. A name that is not native and has no usable identity is a
// pseudo device, looked up among the volumes. Anything else goes to device_path or, when classes
// are named too, to device_path_in_classes. A bad name fills its row and the loop continues; a
// failing command ends the request.
int by_devices(Walk &w)
{
    const qvmp_InBuf_t *in = w.in;
    qvmp_ManageSelection_t *s = w.selection;
    if (!names_devices(in)) {
        MpapiStatusSet(w.status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    for (uint32_t j = 0; j < in->numDevs; ++j) {
        s->row = j;
        char name[QVMP_NAME_BYTES];
        device_name(in, j, name);
        uint8_t identity[kIdentityBytes];
        int byIdentity = identity_of(w, j, identity);
        if (byIdentity < 0)
            return -1;
        // An identity takes precedence over the name: with one present, even a pseudo name is
        // handled as a path.
        if (byIdentity == 0 && OxavIsCtdName(name) != 0) {
            // A pseudo device: its volume is the target.
            w.out->numStatus++;
            // The validation error belongs to this device's row, so it is kept out of w.status,
            // which speaks for the whole request.
            qvmp_StatusMsg_t local;
            MpapiStatusReset(&local);
            if (MpapiValidateDevName(name, &local) != 0) {
                bad_device(w, j, name, local.errStatus, local.errNo);
                continue;
            }
            // A pseudo device has no single port, and this ends the whole request instead of
            // filling a row, so devices later in the list are not reached.
            if (in->cmd == QVMP_MANAGE_PORT_MODE) {
                MpapiStatusSetText(w.status, -2, MPAPI_ERR_INVALID_ARG,
                                   "Device specified must be a native device.");
                return -1;
            }
            uint32_t v = 0;
            while (v < w.volumes && strcmp(name_at(w, v), name) != 0)
                ++v;
            // The search ran past the last volume, so v must not be used as an index from here on.
            if (v == w.volumes) {
                bad_device(w, j, name);
                continue;
            }
            set_name(s, name_at(w, v));
            s->currentSlot = slot_at(w, v);
            if (MpapiTargetMatches(MPAPI_MATCH_VOLUME_BY_NAME, in, s, w.out)) {
                int result = PerformCmd(in, volume_at(w, v), 0, s, w.out, w.status);
                if (result != 0)
                    return result;
            }
            if (names_classes(in) && !s->classMatched)
                class_not_found(w, j);
            continue;
        }
        w.out->numStatus++;
        set_name(s, name);
        const uint8_t *id = byIdentity ? identity : nullptr;
        int result = names_classes(in) ? device_path_in_classes(w, j, name, id) : device_path(w, j, name, id);
        if (result != 0)
            return result;
    }
    return 0;
}

// ---- by class, and every volume ---------------------------------------------------------------------------

int by_classes(Walk &w)
{
    const qvmp_InBuf_t *in = w.in;
    qvmp_ManageSelection_t *s = w.selection;
    for (uint32_t j = 0; j < in->numArrays; ++j) {
        s->row = j;
        w.out->numStatus++;
        uint32_t slot = in->arrayIdxs[j];
        // This test must stay ahead of the rest of the loop, because slot later indexes
        // MpapiLamSlotKey.
        if (slot >= QVMP_LAM_SLOTS) {
            unsupported_class(w, j);
            continue;
        }
        bool any = false;
        for (uint32_t v = 0; v < w.volumes; ++v) {
            if (slot_at(w, v) != slot)
                continue;
            any = true;
            set_name(s, name_at(w, v));
            s->currentSlot = slot;
            int result = PerformCmd(in, volume_at(w, v), 0, s, w.out, w.status);
            if (result != 0)
                return result;
        }
        if (!any)
            row(w, j, -2, MPAPI_ERR_NO_SUCH_DEVICE, "%s device(s) not found.", MpapiLamSlotKey[slot]);
    }
    return 0;
}

// A volume that fails does not keep the later ones from being changed; the
// last volume's result is the call's.
int every_volume(Walk &w)
{
    int result = 0;
    for (uint32_t v = 0; v < w.volumes; ++v) {
        set_name(w.selection, name_at(w, v));
        w.selection->currentSlot = slot_at(w, v);
        // PerformCmd resets the status each time, so status and result stay in step: with three
        // volumes of which only the second fails, the call returns 0 with the third one's status.
        result = PerformCmd(w.in, volume_at(w, v), 0, w.selection, w.out, w.status);
    }
    return result;
}

// Step 4's refusal when the configuration has no volume or no path.
void nothing_managed(const qvmp_InBuf_t *in, qvmp_StatusMsg_t *status)
{
    char text[QVMP_STATUS_TEXT_BYTES];
    if ((in->optionMask & QVMP_OPT_BY_HBA) && in->numHbas == 1)
        snprintf(text, sizeof text, "Bad hba value %d, or not under Quorvanel control.",
                 static_cast<int>(in->hbaNums[0]));
    else if ((in->optionMask & QVMP_OPT_BY_CLASS) && in->numArrays == 1 && in->arrayIdxs[0] < QVMP_LAM_SLOTS)
        snprintf(text, sizeof text, "%s device(s) not found.", MpapiLamSlotKey[in->arrayIdxs[0]]);
    else if ((in->optionMask & QVMP_OPT_BY_DEVICE) && in->numDevs == 1 && in->devNames)
        snprintf(text, sizeof text, "Bad dev value %.*s, or not under Quorvanel control.", 20,
                 in->devNames[0]);
    else
        snprintf(text, sizeof text, "%s", "Device(s) not found.");
    MpapiStatusSetText(status, -2, MPAPI_ERR_NO_SUCH_DEVICE, text);
}

// Accepts null, so the cleanup can run however far the setup got. The outcome goes to a scratch
// status, which keeps the request's own result from being overwritten.
void release(qvmp_Session_t *session, const void *object)
{
    qvmp_StatusMsg_t scratch;
    if (object)
        qvmp_SessionObjRelease(session, object, &scratch);
}

} // namespace

// Runs one request from start to end: loads the volume and path lists into the session, allocates
// the reply arrays, picks one selection form and cleans up. On success the caller owns
// out->pStatus and out->pPathStatus; on failure after the setup both are freed and set to null.
int MpapiPerformCommands(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                         qvmp_ManageSelection_t *selection, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    MANAGE_TRACE("Perform commands...\n");
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!configId || !in || !selection || !out) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Written into the caller's own request, which therefore comes back with this bit set.
    in->optionMask |= QVMP_OPT_NO_AUDIT;
    // The module policy is not tied to a volume, so it is finished before any list is loaded and
    // leaves out untouched.
    if (in->cmd == QVMP_MANAGE_POLICY && (in->optionMask & QVMP_OPT_MODULE_POLICY))
        return MpapiSetModulePolicy(in, status);

    void **list = nullptr, **shows = nullptr, **paths = nullptr;
    uint16_t count = 0, shown = 0, pathCount = 0;
    int result = qvmp_getVolList(session, 0, &list, &count, 0, 0, status);
    if (result != 0)
        return result;
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    auto *show = static_cast<MpapiListShow *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST));
    Walk w = {configId, in, selection, out, status, nullptr, 0, nullptr, 0};
    uint32_t allPaths = snapshot ? snapshot->pathCount : 0;
    if (!show || !snapshot) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        result = -1;
    } else if (snapshot->volumeCount > 0 &&
               (result = qvmp_getVolShow(session, 0, 0, list[0], &shows, &shown, 0, nullptr, status)) == 0) {
        result = qvmp_getPathList(session, 0, &paths, &pathCount, 0, 0, status);
    }
    // Tested only after the loading steps succeeded, so an error from them is not replaced by "not
    // found". Past this point there is at least one volume and one path.
    if (result == 0 && (snapshot->volumeCount == 0 || allPaths == 0)) {
        nothing_managed(in, status);
        result = -1;
    }
    if (result == 0) {
        w.entries = reinterpret_cast<MpapiVolEntry *>(show->entries);
        w.volumes = snapshot->volumeCount;
        // Must follow the same precedence as the dispatch below: HBA, then device, then class. A
        // request with both the HBA and device bits, 2 HBAs and 5 devices gets 2 rows, one per
        // HBA. With no bit set there are no rows.
        uint32_t rows = (in->optionMask & QVMP_OPT_BY_HBA)      ? in->numHbas
                        : (in->optionMask & QVMP_OPT_BY_DEVICE) ? in->numDevs
                        : (in->optionMask & QVMP_OPT_BY_CLASS)  ? in->numArrays
                                                                : 0;
        // Room for the path warnings: one entry per volume for a policy request, otherwise one per
        // path in the snapshot.
        uint32_t entries = in->cmd == QVMP_MANAGE_POLICY ? w.volumes : allPaths;
        selection->rows = rows;
        selection->pathEntries = entries;
        // Zeroed memory matters: a row that row() never writes is returned as it is and must read
        // as success. With no rows the pointers stay null, which the check below accepts.
        out->pStatus =
            rows ? static_cast<qvmp_pvtErrMsg_t *>(calloc(rows, sizeof(qvmp_pvtErrMsg_t))) : nullptr;
        selection->rowMarks =
            rows ? static_cast<qvmp_RowMark_t *>(calloc(rows, sizeof(qvmp_RowMark_t))) : nullptr;
        out->pPathStatus =
            static_cast<qvmp_pvtErrMsg_t *>(calloc(entries ? entries : 1, sizeof(qvmp_pvtErrMsg_t)));
        out->numStatus = out->numPathStatus = 0;
        if ((rows && (!out->pStatus || !selection->rowMarks)) || !out->pPathStatus) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
            result = -1;
        } else if (in->optionMask & QVMP_OPT_BY_HBA) {
            result = by_hbas(w);
        } else if (in->optionMask & QVMP_OPT_BY_DEVICE) {
            result = by_devices(w);
        } else if (in->optionMask & QVMP_OPT_BY_CLASS) {
            result = by_classes(w);
        } else {
            result = every_volume(w);
        }
    }
    // Freed on every way through the setup; the index is null unless a native name was looked up,
    // and free accepts that.
    free(w.index);
    release(session, paths);
    release(session, shows);
    release(session, list);
    if (result != 0) {
        // A failure before the allocations also arrives here, with the pointers the caller passed
        // in. They must therefore be null or heap memory that may be freed.
        free(out->pStatus);
        free(out->pPathStatus);
        out->pStatus = out->pPathStatus = nullptr;
        out->numStatus = out->numPathStatus = 0;
    }
    return result;
}
