// Private slot 4: one SCSI command down the path a device name selects, with
// an information event that records what was sent, and the path lookup it
// rests on.
#include "oxav_mpapi/mpapi_scsi.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdio.h>
#include <string.h>

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE

#define SCSI_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)

#define SCSI_LINE_BYTES 1024

void release(qvmp_Session_t *session, const void *object)
{
    qvmp_StatusMsg_t scratch;
    if (object)
        qvmp_SessionObjRelease(session, object, &scratch);
}

void bad_device(qvmp_StatusMsg_t *status, const char *name)
{
    char text[QVMP_STATUS_TEXT_BYTES];
    snprintf(text, sizeof text, "Bad dev value %s, or not under Quorvanel control.", name);
    MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, text);
}

// Appends to the line while it stays within its bytes; the caller checks the
// room each piece needs first.
void append(char *line, const char *format, unsigned value)
{
    size_t length = strlen(line);
    snprintf(line + length, SCSI_LINE_BYTES - length, format, value);
}

// "Succeeded sending SCSI CDB(h):12 00 ..., flag(h):1; status(h):0 to name",
// each piece only while the line keeps within 1023 characters.
void describe(char *line, int32_t result, const qvmp_pvtScsiInfo_t *request)
{
    snprintf(line, SCSI_LINE_BYTES, "%s", result == 0 ? "Succeeded " : "Failed ");
    append(line, "sending SCSI CDB(h):%02x", request->cdb.arCommandBytes[0]);
    for (int32_t i = 1; i < request->cdb.nCommandBytes; ++i)
        if (strlen(line) + 2 < SCSI_LINE_BYTES)
            append(line, " %02x", request->cdb.arCommandBytes[i]);
    if (strlen(line) + 14 < SCSI_LINE_BYTES)
        append(line, ", flag(h):%x", request->cdb.flags);
    if (request->status.cmdStatus == 0 && strlen(line) + 13 < SCSI_LINE_BYTES)
        append(line, "; status(h):%x", request->status.scsiStatus);
    size_t length = strlen(line);
    if (strlen(request->devName) + length + 4 < SCSI_LINE_BYTES)
        snprintf(line + length, SCSI_LINE_BYTES - length, " to %s", request->devName);
}

} // namespace

int qvmp_PvtScsiFindPath(qvmp_Session_t *session, qvmp_ConfigId_t *configId, const char *name, void *path,
                         qvmp_StatusMsg_t *status)
{
    SCSI_TRACE("Perform commands...\n");
    if (!status)
        return -1;
    if (!name || !path || !configId) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The check may rewrite a bare number into its pseudo name: it works on
    // a copy, and the caller's text is what the messages show.
    char pseudo[QVMP_SCSI_NAME_BYTES];
    snprintf(pseudo, sizeof pseudo, "%s", name);
    const bool byCtd = OxavIsCtdName(name) == 0;
    if (!byCtd && (strlen(name) >= sizeof pseudo || MpapiValidateDevName(pseudo, status) != 0)) {
        bad_device(status, name);
        return -1;
    }
    MpapiStatusReset(status);
    void **list = nullptr, **shows = nullptr;
    uint16_t count = 0, shown = 0;
    int result = qvmp_getVolList(session, 0, &list, &count, 0, 0, status);
    if (result != 0)
        return result;
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    uint32_t volumes = snapshot ? snapshot->volumeCount : 0;
    if (!snapshot) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        result = -1;
    } else if (volumes > 0) {
        result = qvmp_getVolShow(session, 0, 0, list[0], &shows, &shown, 0, nullptr, status);
    }
    const uint8_t *found = nullptr;
    for (uint32_t v = 0; result == 0 && !found && v < volumes; ++v) {
        auto *entry = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(list[v])->entry);
        const MpapiSnapVolume *volume = entry->volume;
        if (!volume || !volume->pathRecords || volume->nPaths == 0)
            continue;
        if (!byCtd) {
            if (strcmp(entry->list.pseudoDevName, pseudo) == 0)
                found = volume->pathRecords;
            continue;
        }
        for (uint32_t p = 0; !found && p < volume->nPaths; ++p) {
            const uint8_t *record = volume->pathRecords + static_cast<size_t>(p) * MPAPI_PATH_RECORD_BYTES;
            if (OxavCtdNameMatchesPath(name, record) == 0)
                found = record;
        }
    }
    if (result == 0 && found) {
        memcpy(path, found, MPAPI_PATH_RECORD_BYTES);
    } else if (result == 0) {
        bad_device(status, name);
        result = -1;
    }
    release(session, shows);
    release(session, list);
    return result;
}

int qvmp_PvtScsiMethod(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_pvtScsiInfo_t *request,
                       qvmp_StatusMsg_t *status)
{
    SCSI_TRACE("Call qvmp_PvtScsiMethod...\n");
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (qvmp_SessionValidate(session) != 0 || !configId || !request) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (MpapiState()->simulator) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Not support for simulator.");
        return -1;
    }
    // The command bytes are logged up to their count: a count the record's
    // 16 bytes cannot hold is refused before anything is sent or read.
    if (!request->devName || request->cdb.nCommandBytes < 0 ||
        request->cdb.nCommandBytes > ZARVO_CDB_MAX_BYTES) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpxPathInfo path;
    memset(&path, 0, sizeof path);
    if (qvmp_PvtScsiFindPath(session, configId, request->devName, &path, status) != 0)
        return -1;
    uint32_t errNo = 0;
    int32_t sent =
        MpxDirectedScsiCmd(static_cast<uint32_t>(path.userDevice), &request->cdb, &request->status, &errNo);
    status->errStatus = sent;
    status->errNo = sent == 0 ? 0 : errNo;
    char line[SCSI_LINE_BYTES];
    describe(line, sent, request);
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_INFO, MPAPI_EVENT_MODULE, 0, 0, "%s", line);
    if (sent != 0) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        return -1;
    }
    memset(configId, 0, sizeof *configId);
    return qvmp_getConfigId(configId, 0, 0, 0, status);
}
