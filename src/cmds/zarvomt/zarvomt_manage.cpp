// The changing commands over the manage method: set, restore and update send
// the dispatcher's request; remove and check first read the volumes, pick the
// paths, ask the administrator about a last live path or a dead one, and send
// one request naming the chosen paths; set port_mode widens a path to every
// path of its array port.
#include "mpapi_client.h"
#include "zarvomt_exec.h"

#include "oxav_mpapi/mpapi_scsi.h"

#include <stdlib.h>
#include <string.h>

FILE *zarvomtAnswerInput = nullptr;

namespace
{

const char kInternal[] = "ERROR: Internal error.\n\n";

void fail(OxavLibError_t *error, const char *message, uint32_t code, int line)
{
    ZarvomtFailWith(error, -2, code, message, "zarvomt", line);
}
#define FAIL(message) fail(error, message, MPAPI_ERR_INTERNAL, __LINE__)

// A library failure: its message when the status carries one. Never 0.
int report_failure(const qvmp_StatusMsg_t &status, int call, OxavLibError_t *error)
{
    int32_t code = status.data[0] ? 7 : status.errStatus ? status.errStatus : call ? call : -2;
    return ZarvomtReportError(code, status.errNo, status.data, error);
}

const char *class_name(int32_t lamType)
{
    return lamType >= 0 && lamType < ZARVOMT_CLASS_COUNT ? ZarvomtClassKeyword[lamType] : "unknown";
}

// One interactive command: the volumes it read, the paths it chose and the
// state of its questions.
struct PathWalk {
    qvmp_InBuf_t *in;
    uint32_t op;
    bool byHba;
    uint32_t hba;
    bool hbaFound;
    uint32_t count;
    qvmp_pvtVolInfo_t *volumes;
    qvmp_OutBuf_t out;
    qvmp_Name_t *names; // the chosen paths' names
    qvmp_Name_t *ids;   // and their identities; null once a request took them
    uint32_t capacity;
    uint32_t chosen;
    char answer;
    bool noMore; // force, or the answer 'a'
};

void walk_free(PathWalk &w)
{
    if (w.names)
        memset(w.names, 0, w.capacity * sizeof *w.names);
    if (w.ids)
        memset(w.ids, 0, w.capacity * sizeof *w.ids);
    free(w.names);
    free(w.ids);
    w.names = w.ids = nullptr;
    // The identities the volume query's request writer attached to the
    // caller's device list.
    if (w.in && w.in->devIds) {
        memset(w.in->devIds, 0, w.in->numDevs * sizeof *w.in->devIds);
        free(w.in->devIds);
        w.in->devIds = nullptr;
    }
    MpapiFreeVolInfo(w.count, w.volumes);
    w.volumes = nullptr;
    w.count = 0;
    qvmp_OutBufClearLists(&w.out);
}

// The common start of remove and check: 0 with the volumes read and the
// path lists allocated, else the command's result (everything freed).
int walk_start(PathWalk &w, qvmp_InBuf_t *in, OxavLibError_t *error)
{
    memset(&w, 0, sizeof w);
    w.in = in;
    w.op = in->cmd;
    in->cmd = 0;
    if (in->numHbas > 0) {
        in->optionMask &= ~ZMASK_HBA_LIST;
        w.byHba = true;
        w.hba = in->hbaNums[0];
    }
    if (in->optionMask & ZMASK_FORCE) {
        w.answer = 'y';
        w.noMore = true;
    }
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    int r = MpapiGetPvtVolInfo(in, &w.count, &w.volumes, &w.out, &status);
    if (r != 0) {
        walk_free(w);
        return report_failure(status, r, error);
    }
    char message[ZARVOMT_LIST_NAME_BYTES + 80];
    // A device list gets a volume slot per name, empty for a name that
    // found none: only slots with paths count as found.
    bool found = false;
    for (uint32_t v = 0; v < w.count; ++v)
        found = found || w.volumes[v].nPaths > 0;
    if (w.count == 1 && in->numDevs > 0 && w.out.numStatus > 0 && w.out.pStatus &&
        w.out.pStatus[0].errStatus != 0) {
        snprintf(message, sizeof message, "\nERROR: %s\n", w.out.pStatus[0].data);
        found = false;
    } else if (!found && in->numArrays == 1) {
        snprintf(message, sizeof message, "%s device(s) not found.\n", class_name(in->arrayIdxs[0]));
    } else if (!found && in->numDevs == 1 && in->devNames) {
        snprintf(message, sizeof message, "ERROR: Bad dev value %s, or not under Quorvanel control.\n",
                 in->devNames[0]);
    } else if (!found) {
        snprintf(message, sizeof message, "%s", "Device(s) not found.\n");
    }
    if (!found) {
        FAIL(message);
        walk_free(w);
        return 2;
    }
    for (uint32_t v = 0; v < w.count; ++v)
        w.capacity += static_cast<uint32_t>(w.volumes[v].nPaths);
    w.names = static_cast<qvmp_Name_t *>(calloc(w.capacity ? w.capacity : 1, sizeof(qvmp_Name_t)));
    w.ids = static_cast<qvmp_Name_t *>(calloc(w.capacity ? w.capacity : 1, sizeof(qvmp_Name_t)));
    if (!w.names || !w.ids) {
        fail(error, "ERROR: Insufficient memory.\n\n", MPAPI_ERR_NO_MEMORY, __LINE__);
        walk_free(w);
        return 2;
    }
    return 0;
}

// With a device list, the volume in slot v answers the device named v (the
// volume information keeps the list's order): a result row of its own that
// failed is reported and the volume passed over.
bool volume_failed(const PathWalk &w, uint32_t v, OxavLibError_t *error)
{
    if (w.in->numDevs == 0 || v >= w.out.numStatus || !w.out.pStatus || w.out.pStatus[v].errStatus == 0)
        return false;
    char message[160];
    snprintf(message, sizeof message, "\nERROR: %s\n", w.out.pStatus[v].data);
    FAIL(message);
    return true;
}

// Whether volume v answers a device of the list (always, without a list):
// a volume the list did not ask for is never acted on.
bool volume_asked(const PathWalk &w, uint32_t v)
{
    return w.in->numDevs == 0 || v < w.in->numDevs;
}

// The path of volume v that its device name names, or -1 when the volume
// was named by its pseudo name (or no list was given).
int32_t named_path(const PathWalk &w, uint32_t v)
{
    if (w.in->numDevs == 0 || !w.in->devNames || v >= w.in->numDevs)
        return -1;
    const qvmp_pvtVolInfo_t &vol = w.volumes[v];
    for (int32_t p = 0; p < vol.nPaths && p < QVMP_MAX_PATHS; ++p)
        if (vol.pvtPathInfo[p] &&
            strncmp(vol.pvtPathInfo[p]->nativeDevName, w.in->devNames[v], QVMP_NAME_BYTES) == 0)
            return p;
    return -1;
}

// Whether the HBA filter lets the path through (and notes a match).
bool hba_passes(PathWalk &w, const qvmp_pvtPathInfo_t &path)
{
    if (!w.byHba)
        return true;
    if (path.pvtPathData.busId != w.hba)
        return false;
    w.hbaFound = true;
    return true;
}

void choose(PathWalk &w, const qvmp_pvtPathInfo_t &path)
{
    if (w.chosen >= w.capacity)
        return;
    snprintf(w.names[w.chosen], QVMP_NAME_BYTES, "%s", path.nativeDevName);
    snprintf(w.ids[w.chosen], QVMP_NAME_BYTES, "%s", path.devIdUnion);
    w.chosen++;
}

// Prints the question and reads the answer into w.answer: 0, or the
// command's result when it must end. `strict` asks again until the line is
// one of y, n, a, q with at most two characters.
int ask(PathWalk &w, const char *question, bool strict, OxavLibError_t *error)
{
    for (;;) {
        ZarvomtPrint("%s", question);
        fflush(stdout);
        char first = '\0';
        uint32_t length = 0;
        int r = ZarvomtReadAnswer(zarvomtAnswerInput ? zarvomtAnswerInput : stdin, &first, &length, error);
        if (r == -1) {
            // Nobody is left to answer: nothing more is chosen.
            w.answer = 'q';
            return 0;
        }
        if (r != 0)
            return r;
        w.answer = first;
        if (!strict || (length <= 2 && first && strchr("ynaq", first)))
            return 0;
    }
}

void bad_hba(const PathWalk &w, OxavLibError_t *error)
{
    char message[ZARVOMT_LIST_NAME_BYTES + 80];
    if (w.in->numDevs == 1 && w.in->devNames)
        snprintf(message, sizeof message, "ERROR: Bad hba value %d or not associated with dev %s.\n",
                 static_cast<int>(w.hba), w.in->devNames[0]);
    else
        snprintf(message, sizeof message, "ERROR: Bad hba value %d, or not under Quorvanel control.\n",
                 static_cast<int>(w.hba));
    FAIL(message);
}

// Sends the chosen paths by their identities: the request takes the
// identity list (cmdManageMp frees it).
int send_chosen(PathWalk &w, qvmp_InBuf_t *request, OxavLibError_t *error)
{
    request->devNames = w.names;
    request->devIds = w.ids;
    w.ids = nullptr;
    request->numDevs = w.chosen;
    request->OxsDevIdMagic = ZARVOMT_DEV_ID_MAGIC;
    request->cmd = w.op;
    return cmdManageMp(request, error);
}

// The end of remove and check: the chosen paths sent in `request` (the
// executor's form of it), or the bad-HBA message when an HBA was given and
// no path used it; the request's operation back, everything freed.
int walk_finish(PathWalk &w, qvmp_InBuf_t *request, OxavLibError_t *error)
{
    int result = 0;
    if (w.chosen > 0) {
        result = send_chosen(w, request, error);
    } else if (w.byHba && !w.hbaFound) {
        bad_hba(w, error);
        result = 2;
    }
    w.in->cmd = w.op;
    walk_free(w);
    return result;
}

// Path p of volume v when the walk considers it: the named path only, when
// the volume's device names one, and only paths of the HBA given.
const qvmp_pvtPathInfo_t *considered(PathWalk &w, uint32_t v, int32_t named, int32_t p)
{
    const qvmp_pvtPathInfo_t *path = w.volumes[v].pvtPathInfo[p];
    if ((named >= 0 && p != named) || !path || !hba_passes(w, *path))
        return nullptr;
    return path;
}

int internal_error(OxavLibError_t *error)
{
    FAIL(kInternal);
    return 2;
}

} // namespace

int ZarvomtReadAnswer(FILE *in, char *answer, uint32_t *length, OxavLibError_t *error)
{
    if (!in || !answer || !length)
        return -1;
    *answer = '\0';
    *length = 0;
    int c;
    bool any = false;
    while ((c = fgetc(in)) != EOF) {
        any = true;
        if (c == '\n')
            return 0;
        if (*length == 0)
            *answer = static_cast<char>(c);
        if (++*length >= ZARVOMT_ANSWER_LINE) {
            ZarvomtSetError(error, -11, MPAPI_ERR_INTERNAL, "", "zarvomt", __LINE__);
            return static_cast<int>(ZARVOMT_ANSWER_TOO_LONG);
        }
    }
    return any ? 0 : -1;
}

int reportManageStatus(const qvmp_InBuf_t *inBuf, const qvmp_OutBuf_t *outBuf, OxavLibError_t *error)
{
    if (!inBuf || !outBuf)
        return 0;
    int result = 0;
    for (uint32_t i = 0; i < outBuf->numStatus && outBuf->pStatus; ++i) {
        const qvmp_pvtErrMsg_t &e = outBuf->pStatus[i];
        if (e.errStatus != 0)
            result = ZarvomtReportError(e.data[0] ? 7 : e.errStatus, static_cast<uint32_t>(e.errNo), e.data,
                                        error);
    }
    const bool forced = zarvomtForce || (inBuf->optionMask & ZMASK_FORCE);
    for (uint32_t i = 0; i < outBuf->numPathStatus && outBuf->pPathStatus; ++i) {
        const qvmp_pvtErrMsg_t &e = outBuf->pPathStatus[i];
        if (e.errStatus == 0)
            continue;
        if (strncmp(e.data, "Warning", 7) != 0) {
            result = ZarvomtReportError(e.data[0] ? 7 : e.errStatus, static_cast<uint32_t>(e.errNo), e.data,
                                        error);
        } else if (!((inBuf->cmd == ZOP_RESTORE || inBuf->cmd == ZOP_PATH_MODE) && forced)) {
            char message[sizeof e.data + 2];
            snprintf(message, sizeof message, "%s\n", e.data);
            FAIL(message);
        }
    }
    return result;
}

int cmdManageMp(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    if (!inBuf)
        return internal_error(error);
    // Libraries of the ESX 5.0 to 5.7 family take the latency threshold in
    // seconds.
    if (zarvomtOsCode == 1 && zarvomtLibVersion.major == 5 && zarvomtLibVersion.minor >= 0 &&
        zarvomtLibVersion.minor <= 7 && inBuf->cmd == ZOP_LATENCY_THRESHOLD)
        inBuf->setVal = (inBuf->setVal + 500) / 1000;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    // The results are read against the request as it was sent: the reply's
    // copy of it replaces the request's values.
    const qvmp_InBuf_t sent = *inBuf;
    int r = MpapiManageMethod(inBuf, &out, &status);
    ZarvomtTrace("QVMT cmdManageMp ppmpStatus %d.%x %x\n", r, static_cast<unsigned>(status.errStatus),
                 status.errNo);
    int result;
    if (r != 0) {
        ZarvomtTrace("QVMT cmdManageMp errorstring %s\n", status.data);
        ZarvomtSetError(error, -2, MPAPI_ERR_INTERNAL, status.data, "zarvomt", __LINE__);
        result = report_failure(status, r, error);
    } else {
        result = reportManageStatus(&sent, &out, error);
    }
    if (inBuf->devIds) {
        memset(inBuf->devIds, 0, inBuf->numDevs * sizeof *inBuf->devIds);
        free(inBuf->devIds);
    }
    inBuf->devIds = nullptr;
    qvmp_OutBufClearLists(&out);
    return result;
}

int cmdRemove(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    if (!inBuf)
        return internal_error(error);
    PathWalk w;
    int result = walk_start(w, inBuf, error);
    if (result != 0)
        return result;
    // A device named by its pseudo name goes whole.
    if (!w.byHba && (inBuf->numDevs == 0 || strcmp(inBuf->devNames[0], w.volumes[0].pseudoDevName) == 0)) {
        walk_free(w);
        inBuf->cmd = w.op;
        return cmdManageMp(inBuf, error);
    }
    bool quit = false;
    for (uint32_t v = 0; v < w.count && !quit; ++v) {
        if (!volume_asked(w, v) || volume_failed(w, v, error))
            continue;
        const qvmp_pvtVolInfo_t &vol = w.volumes[v];
        const int32_t named = named_path(w, v);
        // The paths that still carry I/O: the last of them draws the
        // question.
        int32_t live = 0;
        for (int32_t p = 0; p < vol.nPaths && p < QVMP_MAX_PATHS; ++p)
            live += vol.pvtPathInfo[p] && !vol.pvtPathInfo[p]->pvtPathData.bDead;
        for (int32_t p = 0; p < vol.nPaths && p < QVMP_MAX_PATHS && !quit; ++p) {
            const qvmp_pvtPathInfo_t *path = considered(w, v, named, p);
            if (!path)
                continue;
            // A volume named whole (no path of it named, no HBA given) has
            // every path chosen without a question.
            const bool checked = named >= 0 || w.byHba;
            bool warned = false;
            if (checked && live == 1 && !path->pvtPathData.bDead) {
                warned = true;
                ZarvomtPrint("Warning:Removing last active path to Volume %s of %s storage array %s\n",
                             vol.pseudoDevName, class_name(vol.pvtVolData.lamType),
                             vol.pvtVolData.mpapArrayLine);
                if (!w.noMore) {
                    result = ask(w, "Do you want to remove it (y/n/a/q)? ", false, error);
                    if (result != 0) {
                        walk_free(w);
                        return result;
                    }
                    if (w.answer == 'n' || w.answer == 'q') {
                        quit = w.answer == 'q';
                        break;
                    }
                    if (w.answer == 'a')
                        w.noMore = true;
                }
            }
            if (!warned || w.answer == 'y' || w.noMore) {
                choose(w, *path);
                live -= !path->pvtPathData.bDead;
                if (named >= 0)
                    break;
            }
        }
    }
    qvmp_InBuf_t request = *inBuf;
    request.optionMask |= ZMASK_DEV_LIST;
    return walk_finish(w, &request, error);
}

int cmdCheck(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    if (!inBuf)
        return internal_error(error);
    const bool reconfig = (inBuf->optionMask & ZMASK_RECONFIG) != 0;
    PathWalk w;
    int result = walk_start(w, inBuf, error);
    if (result != 0)
        return result;
    bool quit = false;
    char line[ZARVOMT_LIST_NAME_BYTES + 80];
    for (uint32_t v = 0; v < w.count && !quit; ++v) {
        if (!volume_asked(w, v) || volume_failed(w, v, error))
            continue;
        const qvmp_pvtVolInfo_t &vol = w.volumes[v];
        const int32_t named = named_path(w, v);
        for (int32_t p = 0; p < vol.nPaths && p < QVMP_MAX_PATHS && !quit; ++p) {
            const qvmp_pvtPathInfo_t *path = considered(w, v, named, p);
            if (!path)
                continue;
            if (!path->pvtPathData.bDead) {
                quit = named >= 0;
                continue;
            }
            const char *className = class_name(path->pvtPathData.lamType);
            const char *question = nullptr;
            if (!reconfig) {
                snprintf(line, sizeof line, "Warning: %s device path %s is currently dead.\n", className,
                         path->nativeDevName);
                question = "Do you want to remove it (y/n/a/q)? ";
            } else if (path->pvtPathData.bInquirySucceeds && !vol.pvtVolData.bLunUnbound) {
                snprintf(line, sizeof line, "Warning: %s device path %s is currently misconfigured.\n",
                         className, path->nativeDevName);
                question = "Do you want to reconfigure it (y/n/a/q)? ";
            }
            // Any other dead path is declined without a question.
            char answer = 'n';
            if (question) {
                ZarvomtPrint("%s", line);
                if (!w.noMore && (result = ask(w, question, true, error)) != 0) {
                    walk_free(w);
                    return result;
                }
                answer = w.answer;
            }
            if (answer == 'y' || answer == 'a') {
                choose(w, *path);
                w.noMore = w.noMore || answer == 'a';
                quit = named >= 0;
            } else {
                quit = answer == 'q' || named >= 0;
            }
        }
    }
    // The chosen paths go alone, not with the command line's lists.
    qvmp_InBuf_t request;
    memset(&request, 0, sizeof request);
    request.optionMask = ZMASK_DEV_LIST | (reconfig ? ZMASK_RECONFIG : 0u);
    return walk_finish(w, &request, error);
}

int cmdSetPortMode(qvmp_InBuf_t *inBuf, OxavLibError_t *error)
{
    if (!inBuf)
        return internal_error(error);
    if (zarvomtForce || (inBuf->optionMask & ZMASK_FORCE)) {
        inBuf->optionMask |= ZMASK_FORCE;
        return cmdManageMp(inBuf, error);
    }
    qvmp_InBuf_t all;
    memset(&all, 0, sizeof all);
    all.cmd = inBuf->cmd;
    PathWalk w;
    int result = walk_start(w, &all, error);
    if (result != 0)
        return result;
    const qvmp_pvtPathInfo_t *named = nullptr;
    for (uint32_t v = 0; v < w.count && !named && inBuf->numDevs > 0 && inBuf->devNames; ++v)
        for (int32_t p = 0; p < w.volumes[v].nPaths && p < QVMP_MAX_PATHS && !named; ++p)
            if (w.volumes[v].pvtPathInfo[p] &&
                strncmp(w.volumes[v].pvtPathInfo[p]->nativeDevName, inBuf->devNames[0], QVMP_NAME_BYTES) == 0)
                named = w.volumes[v].pvtPathInfo[p];
    // Every path of the named path's array port, and whether one of them
    // is in standby for a reason of its own (not the administrator's).
    bool reasonStandby = false;
    for (uint32_t v = 0; v < w.count && named; ++v)
        for (int32_t p = 0; p < w.volumes[v].nPaths && p < QVMP_MAX_PATHS; ++p) {
            const qvmp_pvtPathInfo_t *path = w.volumes[v].pvtPathInfo[p];
            if (!path ||
                strcmp(path->pvtPathData.storageInterface, named->pvtPathData.storageInterface) != 0 ||
                strcmp(path->pvtPathData.frameId, named->pvtPathData.frameId) != 0)
                continue;
            snprintf(w.names[w.chosen++], QVMP_NAME_BYTES, "%s", path->nativeDevName);
            reasonStandby =
                reasonStandby || (path->pvtPathData.bStandby && path->pvtPathData.pathModeReasonCode);
        }
    if (reasonStandby) {
        qvmp_InBuf_t request;
        memset(&request, 0, sizeof request);
        request.cmd = inBuf->cmd;
        request.setVal = inBuf->setVal;
        request.optionMask = ZMASK_DEV_LIST;
        request.numDevs = w.chosen;
        request.devNames = w.names;
        result = cmdManageMp(&request, error);
    } else {
        inBuf->optionMask |= ZMASK_FORCE;
        result = cmdManageMp(inBuf, error);
    }
    walk_free(w);
    return result;
}
