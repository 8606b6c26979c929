// Methods 9 to 12 of the demultiplexer: the persistent configuration of the
// volumes, the arrays' ports, the array modules and the driver-wide
// settings. Input buffer code 9 reads it into the reply, code 6 applies the
// records the request carries (the reply's list then empty); any other code
// answers with the request's buffers and result 0.
#include "oxav_mpapi/cmddemux.h"

#include "oxav_mpapi/mpapi_persist.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/mpapi_scsi.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The four entry points differ only in the method number and names they pass to run(), which reads
// the request into one zeroed PersistDoc, chooses the operation by method and input buffer code,
// and writes the same PersistDoc back as the reply. read_doc and write_doc switch on the stored
// method to pick the matching list. A failed allocation or read ends with -1 and no reply, while a
// failed operation is still answered, with its result and status in the reply. Whatever the
// PersistDoc owns is released at the end of run().
int g_traceCell; // OXAVMPAPI_TRACE
int g_dbgCell;   // OXAVMPAPI_DBG

// What a request carries and a reply sends back: the list (one of the
// three, or the global record), the input and the output buffer.
struct PersistDoc {
    // Element name handed to the list's reader and writer; those of method 10 take none.
    const char *section;
    qvmp_pvtVols_PersistData_t vols;
    qvmp_pvtArrPorts_PersistData_t arrays;
    qvmp_pvtMp_ExtsPersistData_t exts;
    qvmp_pvtMp_GlobalPersistData_t global;
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
    // Must be set before the request is read, since read_doc selects the list by it.
    int method;
};

int read_buffers(MpapiXmlReader *r, PersistDoc *d)
{
    int ok = qvmp_InBufXml2Struct(r, &d->in);
    // &= rather than && so that the output buffer is read even after the input buffer failed; ok
    // stays 0 in that case. It relies on the readers returning 0 or 1.
    ok &= qvmp_OutBufXml2Struct(r, &d->out);
    return ok;
}

int read_doc(MpapiXmlReader *r, void *context)
{
    auto *d = static_cast<PersistDoc *>(context);
    int ok = 1;
    switch (d->method) {
    case 9:
        ok = qvmp_PvtVolsPersistDataXml2Struct(r, d->section, &d->vols);
        break;
    case 10:
        ok = qvmp_PvtArrPortsPersistDataXml2Struct(r, &d->arrays);
        break;
    case 11:
        ok = qvmp_PvtMpExtsPersistDataXml2Struct(r, d->section, &d->exts);
        break;
    // Method 12, the one number left among those the entry points pass.
    default:
        ok = qvmp_PvtMpGlobalPersistDataXml2Struct(r, d->section, &d->global);
        break;
    }
    // The buffers are read even when the list failed, but the failure still decides the return
    // value.
    return read_buffers(r, d) && ok;
}

int write_doc(MpapiXmlWriter *w, const void *context)
{
    const auto *d = static_cast<const PersistDoc *>(context);
    int ok;
    switch (d->method) {
    case 9:
        ok = qvmp_PvtVolsPersistDataStruct2Xml(w, d->section, &d->vols);
        break;
    case 10:
        ok = qvmp_PvtArrPortsPersistDataStruct2Xml(w, &d->arrays);
        break;
    case 11:
        ok = qvmp_PvtMpExtsPersistDataStruct2Xml(w, d->section, &d->exts);
        break;
    default:
        ok = qvmp_PvtMpGlobalPersistDataStruct2Xml(w, d->section, &d->global);
        break;
    }
    // Same order as read_doc: list, input buffer, output buffer. Unlike the reading side, the
    // first failure stops the rest.
    return ok && qvmp_InBufStruct2Xml(w, const_cast<qvmp_InBuf_t *>(&d->in)) &&
           qvmp_OutBufStruct2Xml(w, &d->out);
}

void free_lists(PersistDoc *d)
{
    // All lists are released whatever the method was: the ones it did not use are still zero from
    // calloc. The pointer and count resets let this run after run() has already freed a list.
    qvmp_PvtVolsPersistDataFree(&d->vols);
    qvmp_PvtArrPortsPersistDataFree(&d->arrays);
    free(d->exts.exts);
    d->exts.exts = nullptr;
    d->exts.nExts = 0;
    memset(&d->global, 0, sizeof d->global);
}

// The reply's output buffer replaces the request's.
void take_output(PersistDoc *d, qvmp_OutBuf_t *filled)
{
    // The old rows go first, then the struct copy moves the new pointers over, and zeroing the
    // source leaves `d->out` as their one owner.
    qvmp_OutBufClearLists(&d->out);
    d->out = *filled;
    memset(filled, 0, sizeof *filled);
}

// Method 9, code 6: one status entry per saved volume. A volume that takes
// nothing gets "Volume %s not found."; one whose last command the driver
// refused gets that refusal; each volume starts from a fresh status, so one
// volume's failure never stands for the next's.
int apply_volumes(qvmp_Session_t *session, PersistDoc *d, qvmp_StatusMsg_t *status)
{
    // Looked up before the code is tested, so a session without a volume snapshot gets the
    // internal error whatever the code.
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    if (!snapshot) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    if (d->in.cmd != QVMP_PERSIST_APPLY)
        return 0;
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    // With no volumes the list stays null and numStatus 0, so a null from calloc here can only
    // mean lack of memory.
    if (d->vols.nVols) {
        out.pStatus = static_cast<qvmp_pvtErrMsg_t *>(calloc(d->vols.nVols, sizeof(qvmp_pvtErrMsg_t)));
        if (!out.pStatus) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            return -1;
        }
    }
    // Entry v belongs to volume v of the request. Volumes applied without complaint keep the zeros
    // from calloc, so the rows stay aligned.
    out.numStatus = d->vols.nVols;
    int result = 0;
    for (uint32_t v = 0; v < d->vols.nVols; ++v) {
        const qvmp_pvtVol_PersistData_t &saved = d->vols.vols[v];
        int matched = 0;
        if (qvmp_PvtVolPersistApply(&saved, snapshot->volumes, &matched, status) != 0) {
            // The failure is remembered for the return value, but the remaining volumes are still
            // tried.
            if (result == 0)
                result = -1;
            continue;
        }
        // Past this point the volume either matched nothing or matched and was refused.
        if (matched && status->errStatus == 0)
            continue;
        uint8_t id[40];
        memset(id, 0, sizeof id);
        // strnlen bounds the scan to the field, so an id that fills it without a terminator is not
        // read past its end.
        size_t length = strnlen(saved.OxsDiskIdUnion, sizeof saved.OxsDiskIdUnion);
        uint8_t decoded[64];
        size_t n = OxavUtilBase64ToUchar(saved.OxsDiskIdUnion, length, decoded, sizeof decoded);
        if (n == 0) {
            OxavUtilTracePrint("OXAVMPAPI_DBG", &g_dbgCell, "OxavUtilBase64ToUchar:failed (errno=0x%x)\n",
                               MPAPI_ERR_INVALID_ARG);
            continue;
        }
        // The decoder may yield up to 64 bytes and the id holds 40: a 20-byte result leaves 20
        // zero bytes behind it, a 64-byte one is cut to its first 40.
        memcpy(id, decoded, n < sizeof id ? n : sizeof id);
        qvmp_pvtErrMsg_t &entry = out.pStatus[v];
        char text[sizeof entry.data + 32];
        if (!qvmp_PersistVolumeIdText(id, text, sizeof text))
            continue;
        if (!matched) {
            // An error already in the status is kept together with its number; without one the
            // entry becomes -2 with MPAPI_ERR_NO_SUCH_DEVICE.
            entry.errStatus = status->errStatus ? status->errStatus : -2;
            entry.errNo = static_cast<int32_t>(
                status->errStatus ? status->errNo : static_cast<uint32_t>(MPAPI_ERR_NO_SUCH_DEVICE));
            snprintf(entry.data, sizeof entry.data, "%.120s", text);
        } else {
            entry.errStatus = status->errStatus;
            entry.errNo = static_cast<int32_t>(status->errNo);
            // "Volume <id> not found." names the volume; the refusal takes
            // its place.
            char *cut = strstr(text, " not found.");
            // For an id X and status 5, "Volume X not found." is cut to "Volume X" and the entry
            // reads "Volume X: settings refused (status 0x5)."
            if (cut)
                *cut = '\0';
            snprintf(entry.data, sizeof entry.data, "%.80s: settings refused (status 0x%x).", text,
                     status->errNo);
        }
    }
    take_output(d, &out);
    return result;
}

int run(qvmp_Session_t *session, int method, const char *command, const char *section, const char *request,
        qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *status, char **reply)
{
    // Zeroed memory matters: the cleanup after a failed read frees every list, including those the
    // reader never reached.
    PersistDoc *d = static_cast<PersistDoc *>(calloc(1, sizeof(PersistDoc)));
    if (!d) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    d->method = method;
    d->section = section;
    qvmp_ConfigId_t scratchId;
    memset(&scratchId, 0, sizeof scratchId);
    // Without a configId the reader still needs somewhere to store the request's, so the scratch
    // one stands in. The request can then be read and the missing argument answered in a reply.
    if (CmdDemuxReadRequest(request, command, configId ? configId : &scratchId, nullptr, status, read_doc,
                            d) != 0) {
        free_lists(d);
        qvmp_InBufFreeLists(&d->in);
        qvmp_OutBufClearLists(&d->out);
        free(d);
        return -1;
    }
    if (method == 11)
        OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "Call Extension PersistData\n");
    else if (method != 12)
        OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "Call PersistData...\n");
    // Drops whatever the reader left in the status, so the reply reports on the operation alone.
    MpapiStatusReset(status);
    int result = 0;
    if (qvmp_SessionValidate(session) != 0 || !configId) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        result = -1;
    } else if (method == 9 && d->in.cmd == QVMP_PERSIST_READ) {
        qvmp_OutBuf_t out;
        memset(&out, 0, sizeof out);
        // The list the request carried is released before the operation fills the same record, or
        // its memory would be lost.
        qvmp_PvtVolsPersistDataFree(&d->vols);
        result = qvmp_PvtVolsPersistRead(session, configId, &d->in, &d->vols, &out, status);
        take_output(d, &out);
    } else if (method == 9) {
        // Takes every code but read; apply_volumes itself returns 0 for those other than apply.
        result = apply_volumes(session, d, status);
        qvmp_PvtVolsPersistDataFree(&d->vols);
    } else if (method == 10 && d->in.cmd == QVMP_PERSIST_READ) {
        qvmp_OutBuf_t out;
        memset(&out, 0, sizeof out);
        qvmp_PvtArrPortsPersistDataFree(&d->arrays);
        result = qvmp_PvtArrPortsPersistRead(session, configId, &d->arrays, &out, status);
        take_output(d, &out);
    } else if (method == 10) {
        if (d->in.cmd == QVMP_PERSIST_APPLY)
            result = qvmp_PvtArrPortsPersistApply(&d->arrays, status);
        qvmp_PvtArrPortsPersistDataFree(&d->arrays);
    } else if (method == 11 && d->in.cmd == QVMP_PERSIST_READ) {
        free(d->exts.exts);
        d->exts.exts = nullptr;
        d->exts.nExts = 0;
        // Here the operation gets the request's output buffer directly, so no take_output follows
        // as it does for methods 9 and 10.
        result = qvmp_PvtMpExtsPersistRead(session, configId, &d->in, &d->exts, &d->out, status);
    } else if (method == 11) {
        if (d->in.cmd == QVMP_PERSIST_APPLY)
            result = qvmp_PvtMpExtsPersistApply(session, configId, &d->exts, status);
        free(d->exts.exts);
        d->exts.exts = nullptr;
        d->exts.nExts = 0;
    } else {
        // A copy separates the request's settings from the record the operation fills; zeroing the
        // latter keeps request values from showing up as results.
        qvmp_pvtMp_GlobalPersistData_t saved = d->global;
        memset(&d->global, 0, sizeof d->global);
        result =
            qvmp_PvtMpGlobalPersistReadApply(session, configId, &d->in, &saved, &d->global, &d->out, status);
        if (d->in.cmd != QVMP_PERSIST_READ)
            memset(&d->global, 0, sizeof d->global);
    }
    // With no configId from the caller, the reply carries the one read from the request.
    qvmp_ConfigId_t replyId = configId ? *configId : scratchId;
    int written = CmdDemuxWriteReply(command, result, status, &replyId, nullptr, write_doc, d, reply);
    // Only now, since write_doc reads these lists during the reply. The block holding the pointers
    // goes last.
    free_lists(d);
    qvmp_InBufFreeLists(&d->in);
    qvmp_OutBufClearLists(&d->out);
    free(d);
    return written;
}

} // namespace

int CmdDemuxPvtVolsPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                               qvmp_StatusMsg_t *status, char **reply)
{
    // The command name serves for both reading the request and writing the reply, so the two carry
    // the same one.
    return run(session, 9, "qvmp_pvtVols_PersistData", "pVolsPersistInfo", request, configId, status, reply);
}

int CmdDemuxPvtArrPortsPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                   qvmp_StatusMsg_t *status, char **reply)
{
    return run(session, 10, "qvmp_pvtArrPorts_PersistData_t", "arrayPorts_data", request, configId, status,
               reply);
}

int CmdDemuxPvtMpExtsPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                 qvmp_StatusMsg_t *status, char **reply)
{
    return run(session, 11, "qvmp_pvtMp_ExtsPersistData_t", "AllExtsData", request, configId, status, reply);
}

int CmdDemuxPvtMpGlobalPersistData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                   qvmp_StatusMsg_t *status, char **reply)
{
    return run(session, 12, "qvmp_pvtMp_GlobalPersistData_t", "pMpGlobalPersistData", request, configId,
               status, reply);
}
