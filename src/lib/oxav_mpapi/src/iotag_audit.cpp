// IO tags (driver commands 331 and 330) and the audit record (private slot
// 8), which becomes an event-log entry under the record's own source.
#include "oxav_mpapi/mpapi_hostreg.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_records.h"
#include "oxav_mpapi/oxav_util.h"

#include <stdio.h>
#include <string.h>

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE

#define HOSTREG_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)

static_assert(sizeof(MpxSetIoTagIndex) == 360, "command 330 takes 360 bytes");
static_assert(sizeof(MpxAppFpSupport) == sizeof(qvmp_IoTagStatusIocmdData_t), "command 331 takes 12 bytes");

// A command of module "Mpx": the transport's result, the driver's status in
// *driverStatus (0x0EBAD007 when the library has no driver handle).
int send_mpx(uint32_t command, void *data, uint32_t length, uint32_t *driverStatus)
{
    MpapiLibraryState *state = MpapiState();
    *driverStatus = MPAPI_ERR_NOT_INITIALIZED;
    if (!state->transport)
        return -2;
    return state->transport(&state->driver, MPAPI_MODULE_MPX, command, data, length, driverStatus);
}

// The checks both IO-tag operations make: a status record, the arguments
// (event 15005 when missing) and the session.
bool iotag_arguments(qvmp_Session_t *session, bool present, qvmp_StatusMsg_t *status)
{
    if (!status || !present) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    if (qvmp_SessionValidate(session) != 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return false;
    }
    return true;
}

// A field's text, cut one short of the field so that it is terminated.
void terminated(char *to, const char *from, size_t size)
{
    size_t n = strnlen(from, size - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

} // namespace

int qvmp_PvtGetIoTagStatus(qvmp_Session_t *session, qvmp_ConfigId_t *configId,
                           qvmp_IoTagStatusIocmdData_t *data, qvmp_StatusMsg_t *status)
{
    if (!iotag_arguments(session, configId && data, status))
        return -1;
    MpapiStatusReset(status);
    MpxAppFpSupport support;
    memset(&support, 0, sizeof support);
    uint32_t driverStatus = 0;
    if (send_mpx(MP_IOCMD_GET_APP_FP_SUPPORT, &support, sizeof support, &driverStatus) != 0) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG,
                           "Unable to get the Host And Array IO Tag Status");
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    data->bHostIoTagSupported = support.mghait_bQvEnabled;
    data->bArrayIoTagSupported = support.mghait_bArrayEnabled;
    data->numOfArrays = support.mghait_numOfArrays;
    return 0;
}

int qvmp_PvtQvSetIoTagDataCmd(qvmp_Session_t *session, qvmp_ConfigId_t *configId, uint32_t count,
                              const qvmp_IoTagDevUsageInfo_t *entries, qvmp_StatusMsg_t *status)
{
    HOSTREG_TRACE("In qvmp_PvtQvSetIoTagDataCmd\n");
    if (!iotag_arguments(session, configId && (entries || count == 0), status))
        return -1;
    int result = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const qvmp_IoTagDevUsageInfo_t &entry = entries[i];
        // The identity stays zero and the index 0: the driver finds the
        // volume by its name and the index by the usage name.
        MpxSetIoTagIndex block;
        memset(&block, 0, sizeof block);
        // "naa." and the identifier, at most 255 characters in all.
        char name[4 + sizeof entry.DevId + 1];
        memcpy(name, "naa.", 4);
        size_t n = strnlen(entry.DevId, sizeof entry.DevId);
        memcpy(name + 4, entry.DevId, n);
        name[4 + n] = '\0';
        memcpy(block.deviceName, name, strnlen(name, sizeof block.deviceName - 1));
        memcpy(block.procName, entry.KothUsageName, strnlen(entry.KothUsageName, sizeof entry.KothUsageName));
        OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_DEBUG, MPAPI_AUDIT_MODULE, 0, 0,
                           "Device is %s and Usage is %s \n", block.deviceName, block.procName);
        status->errNo = 0;
        uint32_t driverStatus = 0;
        status->errStatus = send_mpx(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, &block, sizeof block, &driverStatus);
        if (status->errStatus == 0)
            continue;
        result = -1;
        if (driverStatus == MPX_STATUS_IO_TAG_CONFLICT)
            MpapiStatusSetText(status, -2, MPAPI_ERR_IO_TAG_CONFLICT, "Conflicting IO tag Found for Volume");
        else
            MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Unable to Set IO Tag Index for Volume");
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
    }
    return result;
}

int qvmp_PvtLogData(qvmp_Session_t *session, uint32_t length, const qvmp_pvt_LogData_t *record,
                    qvmp_StatusMsg_t *status)
{
    HOSTREG_TRACE("Calling LogData\n");
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!record || length == 0) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (qvmp_SessionValidate(session) != 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (record->log_type != 1) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return 0;
    }
    // The record's texts may come unterminated from a client: each is read
    // no further than its field.
    qvmp_pvt_LogData_t texts;
    terminated(texts.message_source, record->message_source, sizeof texts.message_source);
    terminated(texts.command_name, record->command_name, sizeof texts.command_name);
    terminated(texts.msg, record->msg, sizeof texts.msg);
    terminated(texts.uid_real, record->uid_real, sizeof texts.uid_real);
    terminated(texts.uid_effective, record->uid_effective, sizeof texts.uid_effective);
    OxavUtil_log_event(texts.message_source, OXAV_EVENT_INFO, MPAPI_AUDIT_MODULE, 0, record->msgId,
                       "cmd=%s: %s Time Elapsed: %d.%03d seconds (user ID real=%s effective=%s)",
                       texts.command_name, texts.msg, record->intTimeElapsed, record->fracTimeElapsed / 1000,
                       texts.uid_real, texts.uid_effective);
    return 0;
}
