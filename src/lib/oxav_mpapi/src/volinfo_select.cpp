// Helpers of the private volume information: the selection of the volumes a
// request names, the deep copy of a volume, the non-virtual device lookup,
// array class names to array-module slots, the configuration-change check
// and a trace print of a device identity.
#include "oxav_mpapi/mpapi_query.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The position in this table is the slot number that paths carry in lamType and requests carry in
// arrayIdxs. MpapiArrayClassToSlot has its own table in the same order; change both together.
const char *const MpapiLamSlotKey[QVMP_LAM_SLOTS] = {"kald",   "vortagen", "malvine", "hitachi", "hpxp",
                                                     "ess",    "hphsx",    "generic", "dorva",   "zep",
                                                     "netapp", "fenquil",  "quend",   "bv"};

namespace
{

// Cached answer for OxavUtilTracePrint: 0 until the variable has been looked up, then 1 for on or
// -1 for off.
int g_dbgCell; // OXAVMPAPI_DBG

constexpr size_t kPathDeadOffset =
    offsetof(qvmp_pvtPathInfo_t, pvtPathData) + offsetof(qvmp_pvtPathShowData_t, bDead);
// Stops the build when a change to the structs moves the flag away from byte 636.
static_assert(kPathDeadOffset == 636, "dead flag of a path record");

// A volume's array class is that of its first path. Without a path, or with a null first entry, it
// is MPAPI_LAM_SLOT_ALL.
uint32_t first_slot(const qvmp_pvtVolInfo_t &v)
{
    return v.nPaths > 0 && v.pvtPathInfo[0] ? static_cast<uint32_t>(v.pvtPathInfo[0]->pvtPathData.lamType)
                                            : MPAPI_LAM_SLOT_ALL;
}

bool slot_named(const qvmp_InBuf_t *in, uint32_t slot)
{
    for (uint32_t i = 0; i < in->numArrays && i < QVMP_MAX_ARRAYS; ++i)
        if (in->arrayIdxs[i] == slot)
            return true;
    return false;
}

bool has_native(const qvmp_pvtVolInfo_t &v, const char *name)
{
    for (int32_t p = 0; p < v.nPaths && p < QVMP_MAX_PATHS; ++p)
        if (v.pvtPathInfo[p] && strncmp(v.pvtPathInfo[p]->nativeDevName, name, QVMP_DEV_NAME_BYTES) == 0)
            return true;
    return false;
}

// Fills one status row. The format must take exactly one string argument.
void row(qvmp_pvtErrMsg_t *r, uint32_t errNo, const char *format, const char *argument)
{
    r->errStatus = -2;
    r->errNo = static_cast<int32_t>(errNo);
    // A long device name is cut to the row's text field.
    if (snprintf(r->data, sizeof r->data, format, argument) < 0)
        r->data[0] = '\0';
}

// The class is named in the text when the request holds a single array with a known slot; with
// several arrays the text stays general.
void not_found_row(qvmp_pvtErrMsg_t *r, const qvmp_InBuf_t *in)
{
    if (in->numArrays == 1 && in->arrayIdxs[0] < QVMP_LAM_SLOTS)
        row(r, MPAPI_ERR_NO_SUCH_DEVICE, "%s device(s) not found.", MpapiLamSlotKey[in->arrayIdxs[0]]);
    else
        row(r, MPAPI_ERR_NO_SUCH_DEVICE, "%s", "Device(s) not found.");
}

} // namespace

// Copies the volume and gives it path records of its own, which the caller frees. Whatever path
// pointers the target held are overwritten, so it must not own any. On failure no path record
// stays allocated.
int MpapiCopyVolInfo(qvmp_pvtVolInfo_t *to, const qvmp_pvtVolInfo_t *from, qvmp_StatusMsg_t *status)
{
    if (!to || !from)
        return -1;
    memcpy(to, from, offsetof(qvmp_pvtVolInfo_t, pvtPathInfo));
    // Clears the pointers just taken over or left behind, so null gaps in the source stay null and
    // the cleanup below never frees the source's records.
    memset(to->pvtPathInfo, 0, sizeof to->pvtPathInfo);
    // The loop count is limited to the array's bounds, but nPaths itself was copied unchanged, so
    // readers of the copy have to limit it as well.
    int32_t n = from->nPaths < 0 ? 0 : from->nPaths > QVMP_MAX_PATHS ? QVMP_MAX_PATHS : from->nPaths;
    for (int32_t p = 0; p < n; ++p) {
        if (!from->pvtPathInfo[p])
            continue;
        to->pvtPathInfo[p] = static_cast<qvmp_pvtPathInfo_t *>(malloc(sizeof(qvmp_pvtPathInfo_t)));
        if (!to->pvtPathInfo[p]) {
            for (int32_t q = 0; q < p; ++q) {
                free(to->pvtPathInfo[q]);
                to->pvtPathInfo[q] = nullptr;
            }
            MpapiStatusSetText(status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
            return -1;
        }
        memcpy(to->pvtPathInfo[p], from->pvtPathInfo[p], sizeof(qvmp_pvtPathInfo_t));
    }
    return 0;
}

// Builds a new array of deep copies for the volumes a request names, plus status rows for what was
// not found. With the device option the names decide and the array option acts as a filter; with
// the array option alone the classes decide; with neither, all volumes are copied. A name that is
// not found gives a row, not a failed call. On success the caller owns both the array and
// out->pStatus.
int MpapiSelectVolInfo(const qvmp_InBuf_t *in, uint32_t count, qvmp_pvtVolInfo_t *volumes,
                       qvmp_pvtVolInfo_t **selected, uint32_t *selectedCount, qvmp_OutBuf_t *out,
                       qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    // A null volume list is accepted with a count of 0, and null devNames when no devices are
    // named.
    if (!in || (!volumes && count) || !selected || !selectedCount || !out ||
        ((in->optionMask & QVMP_VOLINFO_BY_DEVICE) && in->numDevs && !in->devNames)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    bool byDevice = (in->optionMask & QVMP_VOLINFO_BY_DEVICE) != 0;
    bool byArray = (in->optionMask & QVMP_VOLINFO_BY_ARRAY) != 0;
    uint32_t rows = byDevice ? in->numDevs : byArray ? in->numArrays : 0;
    // By device, the result has one place per requested name, so result entry i and status row i
    // both belong to devNames[i].
    uint32_t slots = byDevice ? in->numDevs : count;
    *selected = nullptr;
    *selectedCount = 0;
    out->pStatus = rows ? static_cast<qvmp_pvtErrMsg_t *>(calloc(rows, sizeof(qvmp_pvtErrMsg_t))) : nullptr;
    qvmp_pvtVolInfo_t *chosen =
        slots ? static_cast<qvmp_pvtVolInfo_t *>(calloc(slots, sizeof(qvmp_pvtVolInfo_t))) : nullptr;
    // Either allocation may have failed, so both are given back; free accepts the null one.
    if ((rows && !out->pStatus) || (slots && !chosen)) {
        free(out->pStatus);
        out->pStatus = nullptr;
        free(chosen);
        MpapiStatusSetText(status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
        return -1;
    }
    out->numStatus = 0;
    uint32_t taken = 0;
    int result = 0;
    if (byDevice) {
        for (uint32_t i = 0; i < in->numDevs && result == 0; ++i) {
            qvmp_pvtErrMsg_t *r = &out->pStatus[i];
            out->numStatus++;
            char name[QVMP_DEV_NAME_BYTES];
            // Works on a local copy because MpapiValidateDevName may rewrite the name, and the
            // request is const.
            snprintf(name, sizeof name, "%.*s", QVMP_DEV_NAME_BYTES - 1, in->devNames[i]);
            const qvmp_pvtVolInfo_t *match = nullptr;
            bool classMiss = false;
            if (OxavIsCtdName(name) != 0) {
                // Failed validation is no error of the whole call, so its status goes to a scratch
                // record and the caller's stays as it was.
                qvmp_StatusMsg_t scratch;
                MpapiStatusReset(&scratch);
                bool valid = MpapiValidateDevName(name, &scratch) == 0;
                // Compares with the name as validation left it, so a request for "7" finds
                // "harddisk7". Native path names are tried only when validation failed.
                for (uint32_t v = 0; v < count && !match; ++v)
                    if (strncmp(volumes[v].pseudoDevName, name, QVMP_DEV_NAME_BYTES) == 0 ||
                        (!valid && has_native(volumes[v], name)))
                        match = &volumes[v];
                // The device exists but belongs to a class that was not asked for; the row then
                // reports the class instead of a bad device value.
                if (match && byArray && !slot_named(in, first_slot(*match))) {
                    match = nullptr;
                    classMiss = true;
                }
            } else {
                // For c-t-d names the class filter sits inside the search, so a volume of another
                // class with the same native name does not end it.
                for (uint32_t v = 0; v < count && !match; ++v)
                    if ((!byArray || slot_named(in, first_slot(volumes[v]))) && has_native(volumes[v], name))
                        match = &volumes[v];
                classMiss = !match && byArray;
            }
            if (match) {
                result = MpapiCopyVolInfo(&chosen[i], match, status);
            } else if (classMiss) {
                not_found_row(r, in);
            } else {
                row(r, MPAPI_ERR_NO_SUCH_DEVICE, "Bad dev value %s, or not under Quorvanel control.", name);
            }
        }
        // Names without a match are counted too; their result entries stay zeroed and their status
        // rows tell why.
        taken = in->numDevs;
    } else if (byArray) {
        // One row per requested class; the row stays zeroed when at least one volume matched.
        for (uint32_t i = 0; i < in->numArrays && i < QVMP_MAX_ARRAYS && result == 0; ++i) {
            out->numStatus++;
            bool any = false;
            for (uint32_t v = 0; v < count && result == 0; ++v)
                if (first_slot(volumes[v]) == in->arrayIdxs[i]) {
                    any = true;
                    result = MpapiCopyVolInfo(&chosen[taken++], &volumes[v], status);
                }
            if (!any) {
                if (in->arrayIdxs[i] < QVMP_LAM_SLOTS)
                    row(&out->pStatus[i], MPAPI_ERR_NO_SUCH_DEVICE, "%s device(s) not found.",
                        MpapiLamSlotKey[in->arrayIdxs[i]]);
                else
                    row(&out->pStatus[i], MPAPI_ERR_NO_SUCH_DEVICE, "%s", "Device(s) not found.");
            }
        }
    } else {
        for (uint32_t v = 0; v < count && result == 0; ++v)
            result = MpapiCopyVolInfo(&chosen[taken++], &volumes[v], status);
    }
    // A copy failed for lack of memory. Volumes copied so far are freed with their paths, and the
    // caller's selected pointer is still null from above.
    if (result != 0) {
        qvmp_PvtVolInfoFree(chosen, slots);
        free(out->pStatus);
        out->pStatus = nullptr;
        out->numStatus = 0;
        return result;
    }
    *selected = chosen;
    *selectedCount = taken;
    return 0;
}

// For volumes in slots 2 and 8, asks the device for its identity, turns it into text and looks
// through the same array for the volume with that logical id. What it finds is stored in the first
// volume's wyrlInfo. Volumes that cannot be resolved are skipped, and the result is 0 in each
// case.
int MpapiFillNonvirtualInfo(uint32_t count, qvmp_pvtVolInfo_t *volumes)
{
    const MpapiLamOps *ops = MpapiLamBinding();
    // A volume without paths marks the end of the array, here and in the inner loop; entries
    // behind it are not looked at.
    for (uint32_t i = 0; i < count && volumes[i].nPaths > 0; ++i) {
        qvmp_pvtVolInfo_t &v = volumes[i];
        uint32_t slot = first_slot(v);
        // In MpapiLamSlotKey these are "malvine" and "dorva".
        if (slot != 2 && slot != 8)
            continue;
        const qvmp_pvtPathInfo_t *alive = nullptr;
        for (int32_t p = 0; p < v.nPaths && p < QVMP_MAX_PATHS && !alive; ++p)
            if (v.pvtPathInfo[p] && !v.pvtPathInfo[p]->pvtPathData.bDead)
                alive = v.pvtPathInfo[p];
        if (!alive || !ops->getDevIdUnion)
            continue;
        OxsDevIdUnion id;
        memset(&id, 0, sizeof id);
        uint32_t type = 0, st = 0;
        // The pseudo name is preferred; the fallback is the native name of a path that is not
        // dead.
        const char *name = v.pseudoDevName[0] ? v.pseudoDevName : alive->nativeDevName;
        if (ops->getDevIdUnion(name, &type, &id, &st) != 0 || st != 0)
            continue;
        char hexText[40] = "", numberText[8] = "";
        if (id.kind == 5) {
            MpapiUpperHex(id.value, 16, hexText);
        } else if (id.kind == 2) {
            MpapiUpperHex(id.value, 8, hexText);
            uint64_t value;
            memcpy(&value, id.value, sizeof value);
            // Joins the low 12 bits with the top 4 bits: 0x6000000000000123 gives 0x123 | 0x6000,
            // printed as "6123".
            uint64_t number = (value & 0xFFF) | (((value >> 60) & 0xF) << 12);
            snprintf(numberText, sizeof numberText, "%04llX", static_cast<unsigned long long>(number));
        } else {
            continue;
        }
        for (uint32_t j = 0; j < count && volumes[j].nPaths > 0; ++j) {
            const qvmp_pvtVolInfo_t &m = volumes[j];
            const qvmp_pvtVolShowData_t &d = m.pvtVolData;
            // Type 1 arrays are matched by the full hex text and type 0 arrays by the four-digit
            // number. A kind 5 identity has no number text, so it cannot match type 0.
            bool byHex = d.arrayType == 1 && hexText[0] &&
                         strncmp(d.logicDeviceId, hexText, sizeof d.logicDeviceId) == 0;
            bool byNumber = d.arrayType == 0 && numberText[0] &&
                            strncmp(d.logicDeviceId, numberText, sizeof d.logicDeviceId) == 0;
            if (!byHex && !byNumber)
                continue;
            qvmp_WyrlInfo_t &w = v.pvtVolData.wyrlInfo;
            if (byNumber && m.pvtPathInfo[0])
                snprintf(w.nonvirtualFrameId, sizeof w.nonvirtualFrameId, "%.31s",
                         m.pvtPathInfo[0]->pvtPathData.frameId);
            w.bNotReady = 1;
            snprintf(w.nonvirtualDevId, sizeof w.nonvirtualDevId, "%.35s", d.logicDeviceId);
            // bNonvirtualPseudo records which sort of name was stored: 1 for a pseudo name, 0 for
            // the native name of the first path.
            if (m.pseudoDevName[0]) {
                snprintf(w.nonvirtualDevName, sizeof w.nonvirtualDevName, "%.255s", m.pseudoDevName);
                w.bNonvirtualPseudo = 1;
            } else if (m.pvtPathInfo[0]) {
                snprintf(w.nonvirtualDevName, sizeof w.nonvirtualDevName, "%.255s",
                         m.pvtPathInfo[0]->nativeDevName);
                w.bNonvirtualPseudo = 0;
            }
            break;
        }
    }
    return 0;
}

// Each slot has one or two accepted spellings, compared with case: "hpxp" and "HP xp" both give 4,
// "Hpxp" gives none. Null and unknown names both return MPAPI_LAM_SLOT_ALL, so the result does not
// tell them apart.
uint32_t MpapiArrayClassToSlot(const char *name)
{
    static const struct {
        const char *a;
        const char *b;
    } kNames[QVMP_LAM_SLOTS] = {{"Kalderion", "kald"},  {"vortagen", "Vortagen"}, {"malvine", "Malvine"},
                                {"hitachi", "Hitachi"}, {"hpxp", "HP xp"},        {"ess", "Ess"},
                                {"hphsx", "HP HSx"},    {"generic", nullptr},     {"dorva", "DORVA"},
                                {"zep", "ZEP"},         {"netapp", nullptr},      {"fenquil", nullptr},
                                {"quend", "QUEND"},     {"bv", nullptr}};
    if (!name)
        return MPAPI_LAM_SLOT_ALL;
    for (uint32_t i = 0; i < QVMP_LAM_SLOTS; ++i)
        if (strcmp(name, kNames[i].a) == 0 || (kNames[i].b && strcmp(name, kNames[i].b) == 0))
            return i;
    return MPAPI_LAM_SLOT_ALL;
}

// Replaces the three retained lists with new ones. The library state must already hold all three;
// if one is missing the call ends with an internal error. With a null status the complaint goes to
// the event log, there being no record to put it in.
int MpapiConfigChangeCheck(qvmp_StatusMsg_t *status)
{
    if (!status) {
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_EVENT_MODULE, 0,
                           MPAPI_MSGNUM_INVALID_ARGS, "Invalid arguments passed to API.");
        return -1;
    }
    MpapiStatusReset(status);
    MpapiLibraryState *state = MpapiState();
    if (!state->volumes || !state->arrays || !state->hbas || !state->volumes->volumes ||
        !state->arrays->list || !state->hbas->list) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    // All three new lists are made before an old one is touched, so a shortage of memory leaves
    // the retained state unchanged.
    OxavList *volumes = MpapiSnapVolumeListNew();
    OxavList *arrays = MpapiSnapArrayListNew();
    OxavList *hbas = MpapiSnapHbaListNew();
    if (!volumes || !arrays || !hbas) {
        OxavListDestroy(&volumes);
        OxavListDestroy(&arrays);
        OxavListDestroy(&hbas);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    // The retained lists are never filled: both sides are empty, so the
    // configuration id stays as it is.
    OxavListDestroy(&state->volumes->volumes);
    OxavListDestroy(&state->arrays->list);
    OxavListDestroy(&state->hbas->list);
    state->volumes->volumes = volumes;
    state->arrays->list = arrays;
    state->hbas->list = hbas;
    return 0;
}

void MpapiPrintDeviceId(const OxsDevIdUnion *id)
{
    if (!id)
        return;
    printf("Device Id:\n");
    // %.16s bounds the owner, which may fill its field without a terminator. This line appears
    // only when OXAVMPAPI_DBG is set; the rest is printed regardless.
    OxavUtilTracePrint("OXAVMPAPI_DBG", &g_dbgCell, "  Array class = %.16s\n", id->owner);
    printf("  Array LU identifier:\n");
    uint64_t length = 0;
    // The kind decides how many bytes of the value are meaningful. An unlisted kind leaves the
    // length at 0, and no dump is printed.
    switch (id->kind) {
    case 1:
    case 6:
    case 7:
    case 8:
    case 9:
        length = 32;
        break;
    case 2:
    case 3:
        length = 8;
        break;
    case 5:
        length = 16;
        break;
    default:
        break;
    }
    if (length) {
        OxavHexDumpOptions options = {sizeof(OxavHexDumpOptions), "    ", 0};
        OxavUtilHexDump(id->value, length, stdout, 1, &options);
    }
    char text[81];
    if (MpapiDevIdText(id, text) == 1)
        printf("LunWWN: %s\n", text);
    fflush(stdout);
}
