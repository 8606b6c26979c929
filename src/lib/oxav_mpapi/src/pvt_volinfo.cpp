// Private slots 0 and 2 and the log settings of a driver module: the
// private version record, the volume information every client's volume
// display reads, and the module log block of "mpio" commands 130 and 131.
#include "query_common.h"

#include "oxav_mpapi/dsm_access.h"
#include "qvwin/windows.h"

#include <stdio.h>

using namespace mpapiq;

namespace
{

// Joins a session's volumes and paths into private volume records, reports the product version,
// and reads or writes a module's log settings. The volume call takes its lists from the session,
// chains the paths by volume id text, fills a work array and passes it to the selection step that
// produces the caller's output. The version call uses the session's version object when library
// state and session are valid, and otherwise falls back on built-in numbers and the registry. The
// log call always reads the module's block from the driver first, and changes and sends it back
// when the caller asked to set.
int g_traceCell; // OXAVMPAPI_TRACE

// Null is accepted and ignored, so callers need not track which objects they obtained.
void release(qvmp_Session_t *session, const void *object)
{
    // A separate status keeps the outcome of the release from overwriting the one the caller is
    // about to return.
    qvmp_StatusMsg_t scratch;
    if (object)
        qvmp_SessionObjRelease(session, object, &scratch);
}

// The objects of one call, released on the way out.
struct Held {
    qvmp_Session_t *session;
    const void *objects[4] = {nullptr, nullptr, nullptr, nullptr};
    // Slots are filled as the lists are obtained, so an early return releases just what had been
    // acquired by then.
    ~Held()
    {
        for (const void *o : objects)
            release(session, o);
    }
};

// Asks the claiming module for the LUN nice name of a pseudo device; the
// name stays as it was on any failure.
void lun_nice_name(const char *pseudoName, char *niceName, size_t size)
{
    // The binding's entries are function pointers that may be null, so the ones needed to get a
    // name are tested before any work is done.
    const MpapiLamOps *ops = MpapiLamBinding();
    if (!ops->stdInquiry || !ops->load || !ops->getLunNiceName)
        return;
    char device[QVMP_DEV_NAME_BYTES + 8];
    snprintf(device, sizeof device, "\\\\.\\%s", pseudoName);
    uint8_t inquiry[MPAPI_INQUIRY_BYTES];
    memset(inquiry, 0, sizeof inquiry);
    uint32_t st = 0;
    if (ops->stdInquiry(device, inquiry, &st) != 0)
        return;
    void *list = nullptr;
    if (ops->load(&list, &st) != 0)
        return;
    char text[260];
    memset(text, 0, sizeof text);
    // An empty answer counts as no answer, so the name already in the record survives it.
    if (ops->getLunNiceName(list, device, inquiry, text, &st) == 0 && text[0])
        copy_text(niceName, size, text, 255);
    // Reached whether or not a name was found, so a loaded list is unloaded on both outcomes.
    ops->unload(list);
}

} // namespace

// Returns 0, or -1 with the status describing the failure. The option mask both validates the
// request and picks the optional work: refreshed nice names and the nonvirtual details.
int qvmp_PvtVolInfo(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in, uint32_t *count,
                    qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    // Selecting by array needs a nonzero array count, and selecting by device needs a nonzero
    // count and a name list. A refused request returns before the outputs are touched.
    if (!configId || !in || !count || !out || !volumes || (in->optionMask & QVMP_VOLINFO_REFUSED) ||
        ((in->optionMask & QVMP_VOLINFO_BY_ARRAY) && in->numArrays == 0) ||
        ((in->optionMask & QVMP_VOLINFO_BY_DEVICE) && (in->numDevs == 0 || !in->devNames))) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Cleared once the arguments are accepted, so a later failure in gathering the lists leaves
    // the caller with zero volumes and a null pointer.
    memset(out, 0, sizeof *out);
    *count = 0;
    *volumes = nullptr;
    // Declared before the first list call so that its destructor covers each return below.
    Held held{session};
    void **volList = nullptr, **volShow = nullptr, **pathList = nullptr, **pathShow = nullptr;
    uint16_t listed = 0;
    if (qvmp_getVolList(session, 0, &volList, &listed, 0, 0, status) != 0)
        return -1;
    // The lists' 16-bit counts cut a large snapshot short; the snapshot's
    // own counts take every volume and path.
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    uint32_t nVols = snapshot->volumeCount, nPaths = snapshot->pathCount;
    held.objects[0] = volList;
    // With no volumes the selection still runs on an empty set, so the caller's outputs and status
    // come from the same place as in the full case.
    if (nVols == 0)
        return MpapiSelectVolInfo(in, 0, nullptr, volumes, count, out, status);
    // One record is requested. The show pointers returned here and for the paths are held until
    // return but not read below; the loops reach the data through the list records' entries.
    uint16_t shown = 1;
    if (qvmp_getVolShow(session, 0, 0, volList[0], &volShow, &shown, 0, nullptr, status) != 0)
        return -1;
    held.objects[1] = volShow;
    if (qvmp_getPathList(session, 0, &pathList, &listed, 0, 0, status) != 0)
        return -1;
    held.objects[2] = pathList;
    if (!pathList) {
        OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell,
                           "qvmp_PvtVolInfo:pPathListShowData is not a valid pointer \n");
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (nPaths == 0)
        return MpapiSelectVolInfo(in, 0, nullptr, volumes, count, out, status);
    uint16_t pathsShown = 1;
    if (qvmp_getPathShow(session, in->optionMask, 0, pathList[0], &pathShow, &pathsShown, 0, nullptr,
                         status) != 0)
        return -1;
    held.objects[3] = pathShow;
    // Zeroed memory matters: the path count of each record must start at 0, because the fill loop
    // uses it as the next free index.
    auto *work = static_cast<qvmp_pvtVolInfo_t *>(calloc(nVols, sizeof(qvmp_pvtVolInfo_t)));
    // One block holds two arrays of nPaths each: the chain links first, then the tail of each
    // chain. Freeing next therefore frees both.
    auto *next = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * (2u * nPaths + 2)));
    uint32_t *last = next ? next + nPaths : nullptr;
    KeyIndex index;
    if (!work || !next || !index.init(nPaths, MPAPI_VOL_ID_TEXT_BYTES)) {
        free(work);
        free(next);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    // Paths by the id text of their volume, in snapshot order.
    for (uint32_t p = 0; p < nPaths; ++p) {
        auto *e = static_cast<MpapiPathEntry *>(static_cast<MpapiPathListRecord *>(pathList[p])->entry);
        const uint8_t *key = reinterpret_cast<const uint8_t *>(e->list.volIdText);
        // UINT32_MAX marks the end of a chain, and is also what the index returns for a key it did
        // not have yet.
        next[p] = UINT32_MAX;
        // The index maps an id text to the first path that carries it. If paths 0, 2 and 5 share
        // an id, path 0 becomes the head, then next[0] = 2 and next[2] = 5, with last[0] moving
        // from 0 to 2 to 5. Keeping the tail at the head's position appends without walking the
        // chain and preserves snapshot order.
        uint32_t head = index.find(key, true, p);
        if (head == UINT32_MAX) {
            last[p] = p;
        } else {
            next[last[head]] = p;
            last[head] = p;
        }
    }
    int result = 0;
    for (uint32_t v = 0; v < nVols && result == 0; ++v) {
        auto *e = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(volList[v])->entry);
        qvmp_pvtVolInfo_t &w = work[v];
        copy_text(w.pseudoDevName, sizeof w.pseudoDevName, e->list.pseudoDevName,
                  sizeof e->list.pseudoDevName);
        memcpy(&w.pvtVolData, &e->pvt, sizeof w.pvtVolData);
        // The module is asked only if the snapshot already carries a nice name and the caller set
        // the option, as the query opens the device and loads a list for each such volume.
        if (w.pvtVolData.vortagenLunNiceName[0] && (in->optionMask & QVMP_VOLINFO_LUN_NICE_NAME))
            lun_nice_name(w.pseudoDevName, w.pvtVolData.vortagenLunNiceName,
                          sizeof w.pvtVolData.vortagenLunNiceName);
        // The lookup does not insert here, so a volume without paths gets UINT32_MAX and skips the
        // loop. Paths beyond QVMP_MAX_PATHS are left out without an error.
        for (uint32_t p = index.find(reinterpret_cast<const uint8_t *>(e->list.volIdText), false, 0);
             p != UINT32_MAX && w.nPaths < QVMP_MAX_PATHS; p = next[p]) {
            auto *pe = static_cast<MpapiPathEntry *>(static_cast<MpapiPathListRecord *>(pathList[p])->entry);
            auto *info = static_cast<qvmp_pvtPathInfo_t *>(calloc(1, sizeof(qvmp_pvtPathInfo_t)));
            if (!info) {
                MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
                result = -1;
                break;
            }
            // Attached to the volume before it is filled, so that a failed conversion below still
            // leaves the record reachable from the work array for the cleanup at the end.
            w.pvtPathInfo[w.nPaths++] = info;
            if (OxavUtilUcharToBase64(pe->pathRecord, sizeof(OxsDevIdUnion), info->devIdUnion,
                                      sizeof info->devIdUnion) == 0) {
                MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
                result = -1;
                // Leaves the path loop; the nonzero result then ends the volume loop through its
                // condition.
                break;
            }
            copy_text(info->nativeDevName, sizeof info->nativeDevName, pe->list.nativeDevName, 255);
            memcpy(&info->pvtPathData, &pe->pvt, sizeof info->pvtPathData);
        }
    }
    free(next);
    // Must precede the selection, which works from the records as they stand at that point.
    if (result == 0 && (in->optionMask & QVMP_VOLINFO_NONVIRTUAL))
        MpapiFillNonvirtualInfo(nVols, work);
    if (result == 0)
        result = MpapiSelectVolInfo(in, nVols, work, volumes, count, out, status);
    // Runs after success and failure alike; the work array belongs to this call.
    qvmp_PvtVolInfoFree(work, nVols);
    return result;
}

// Works without a usable session as long as the driver handle is open. Otherwise the status
// reports that the library is not initialized.
int qvmp_PvtGetVersion(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_pvtVersionInfo_t *version,
                       qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (!configId || !version) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(version, 0, sizeof *version);
    MpapiLibraryState *state = MpapiState();
    if (state->stateMarker != MPAPI_STATE_MARKER || qvmp_SessionValidate(session) != 0) {
        OxavVersionInfo_t &v = version->versionInfo;
        int result = 0;
        if (MpapiLibraryDriverHandle() && MpapiLibraryDriverHandle()->marker == DSM_HANDLE_MARKER) {
            // The built-in numbers are only a starting point; the registry text replaces them
            // where it can be parsed.
            v = {MPAPI_VERSION_MAJOR, MPAPI_VERSION_MINOR, MPAPI_VERSION_PATCH, MPAPI_VERSION_BUILD, 0, 0};
            DWORD length = 0;
            if (char *full = OxavRegQueryProductValue("FullVersion", &length)) {
                // Fields are assigned from left to right until the text stops matching. A value of
                // "7.1" would replace major and minor and leave the built-in patch and build in
                // place.
                sscanf(full, "%d.%d.%d.%d", &v.major, &v.minor, &v.patch, &v.build);
                LocalFree(full);
            }
        } else {
            MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
            result = -1;
        }
        char *text = nullptr;
        uint32_t st = 0;
        // Also called when the driver handle is not open; the numbers are then all zero and the
        // call still returns -1.
        int r = OxavGetVersionString(&v, &text, &st);
        if (r == 0 && text)
            snprintf(version->versionStr, sizeof version->versionStr, "%.128s", text);
        else if (result == 0) {
            MpapiStatusSet(status, r, st);
            result = -1;
        }
        free(text);
        *configId = state->configId;
        return result == 0 ? 0 : -1;
    }
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "get version data...\n");
    auto *data = static_cast<MpapiVersionData *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VERSION));
    // The version object is created on first use and stays with the session, so it is looked up
    // again after the initialization.
    if (!data) {
        if (MpapiVersionDataInit(session, &state->configId, status) != 0)
            return -1;
        data = static_cast<MpapiVersionData *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_VERSION));
    }
    // Held while its fields and text are copied out, and matched by the release below.
    hold(session, data);
    const MpapiVersionProperties &p = data->propertiesRecord;
    version->versionInfo = {static_cast<int32_t>(p.major),       static_cast<int32_t>(p.minor),
                            static_cast<int32_t>(p.patch),       static_cast<int32_t>(p.build),
                            static_cast<int32_t>(p.servicePack), static_cast<int32_t>(p.hotfix)};
    // Without a product version text the string stays empty from the memset above. Longer texts
    // are cut at 128 characters.
    if (p.productVersion)
        snprintf(version->versionStr, sizeof version->versionStr, "%.128s", p.productVersion);
    release(session, data);
    *configId = state->configId;
    return 0;
}

// The mask index chooses which of the block's two mask pairs the call works on. Level, queue size
// and performance log flag exist once and are shared by both pairs.
int qvmp_PvtLogMask(qvmp_ConfigId_t *configId, qvmp_pvtLogMaskInfo_t *info, qvmp_StatusMsg_t *status)
{
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (!configId || !info ||
        (info->em_u32MaskIndex != QVMP_LOG_MASK_FIRST && info->em_u32MaskIndex != QVMP_LOG_MASK_SECOND)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    bool first = info->em_u32MaskIndex == QVMP_LOG_MASK_FIRST;
    MpapiModuleLogBlock block;
    memset(&block, 0, sizeof block);
    memcpy(block.moduleName, info->strExtensionName, sizeof block.moduleName);
    MpapiLibraryState *state = MpapiState();
    uint32_t driverStatus = 0;
    // The read is needed for setting too: the set command sends the whole block, and the mask pair
    // that was not chosen must go back with the values the driver holds.
    int r = state->transport ? state->transport(&state->driver, MPAPI_MODULE_MPIO, MPAPI_MPIO_LOG_GET, &block,
                                                sizeof block, &driverStatus)
                             : -2;
    if (r != 0) {
        MpapiStatusSet(status, r, driverStatus);
        return -1;
    }
    if (info->bGetLogMask) {
        info->em_eventTypeLogLevel = block.level;
        info->gsem_eventQueueSize = block.eventQueueSize;
        info->em_u64EventIdLogMask = first ? block.logMask : block.logMask2;
        info->em_u64LogEventIdNotifyMask = first ? block.notifyMask : block.notifyMask2;
        info->bEnablePerfLog = block.perfLog;
    } else {
        // These shared fields are overwritten whichever pair was chosen, so a caller setting masks
        // must supply meaningful values here as well.
        block.level = info->em_eventTypeLogLevel;
        block.eventQueueSize = info->gsem_eventQueueSize;
        block.perfLog = info->bEnablePerfLog;
        uint64_t logMask = info->em_u64EventIdLogMask, notifyMask = info->em_u64LogEventIdNotifyMask;
        // Defaults replace the caller's masks. The level is replaced only with the first pair; the
        // queue size and performance flag remain the caller's.
        if (info->bSetDefaultLogMask) {
            char name[17];
            copy_text(name, sizeof name, info->strExtensionName, sizeof info->strExtensionName);
            if (strcmp(name, "Mpx") == 0) {
                if (first) {
                    block.level = 3;
                    logMask = 0x7F7187CFFull;
                    // Equal to the log mask above except that bit 0 is clear.
                    notifyMask = 0x7F7187CFEull;
                } else {
                    logMask = 0;
                    notifyMask = 0xFFE8000ull;
                }
            } else if (strcmp(name, "MpxEsx") == 0) {
                if (first)
                    block.level = 3;
                logMask = notifyMask = 0;
            } else {
                char text[QVMP_STATUS_TEXT_BYTES];
                snprintf(text, sizeof text, "Default settings is not supported for module %s", name);
                // Returns before the set command, so a module without defaults keeps its current
                // settings.
                MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_SUPPORTED, text);
                return -1;
            }
        }
        if (first) {
            block.logMask = logMask;
            block.notifyMask = notifyMask;
        } else {
            block.logMask2 = logMask;
            block.notifyMask2 = notifyMask;
        }
        // The transport cannot be null here, because the read above would have failed with -2.
        r = state->transport(&state->driver, MPAPI_MODULE_MPIO, MPAPI_MPIO_LOG_SET, &block, sizeof block,
                             &driverStatus);
        status->errStatus = r;
        if (r != 0) {
            status->errNo = driverStatus;
            return -1;
        }
    }
    *configId = state->configId;
    return 0;
}
