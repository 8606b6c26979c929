// The methods that send their driver commands themselves: 20 (the private
// command word, command 301).
#include "oxav_mpapi/cmddemux.h"

#include "oxav_mpapi/oxav_util.h"

#include <string.h>

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE

// One command to module "Mpx" through the library's transport: errStatus
// the transport's result, errNo the driver's status.
int send_mpx(uint32_t command, void *block, uint32_t length, qvmp_StatusMsg_t *status)
{
    MpapiLibraryState *state = MpapiState();
    uint32_t driverStatus = 0;
    int result = -2;
    if (state->transport)
        result = state->transport(&state->driver, MPAPI_MODULE_MPX, command, block, length, &driverStatus);
    else
        driverStatus = MPAPI_ERR_NOT_INITIALIZED;
    status->errStatus = result;
    status->errNo = driverStatus;
    return result;
}

int read_cmd_word(MpapiXmlReader *r, void *record)
{
    auto *word = static_cast<qvmp_pvtMp_CmdStatus_t *>(record);
    int ok = QvXmlPushElement2(r, "pMpInCmdInfo", "qvmp_pvtMp_CmdStatus_t");
    ok &= QvXmlReadUint32(r, "Cmd", &word->Cmd);
    ok &= QvXmlReadUint32(r, "Status", &word->Status);
    ok &= QvXmlPopElement(r, "qvmp_pvtMp_CmdStatus_t");
    ok &= QvXmlPopElement(r, "pMpInCmdInfo");
    return ok;
}

} // namespace

int qvmp_PvtMpCmdStatusCmdXml2Struct(const char *request, qvmp_pvtMp_CmdStatus_t *record,
                                     qvmp_ConfigId_t *configId, int32_t *statusWord, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    if (!request || !record || !configId || !statusWord)
        return -1;
    MpapiStatusSet(status, 0, 0);
    memset(record, 0, sizeof *record);
    if (CmdDemuxReadRequest(request, "qvmp_pvtMp_CmdStatus_t", configId, statusWord, status, read_cmd_word,
                            record) != 0)
        return -1;
    return status->errStatus == 0 ? 0 : -1;
}

int CmdDemuxPvtMpCmdStatus(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status)
{
    qvmp_pvtMp_CmdStatus_t word;
    qvmp_StatusMsg_t reader;
    qvmp_ConfigId_t id;
    memset(&id, 0, sizeof id);
    if (configId)
        id = *configId;
    int32_t statusWord = 0;
    // Missing leaves read as 0 and the word goes on; a broken frame ends it.
    if (qvmp_PvtMpCmdStatusCmdXml2Struct(request, &word, &id, &statusWord, &reader) != 0 &&
        reader.errStatus == -2) {
        *status = reader;
        return -1;
    }
    OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, "Calling DoPvtOxavCmd\n");
    MpapiStatusReset(status);
    if (!configId) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *configId = id;
    if (qvmp_SessionValidate(session) != 0 || word.Cmd != QVMP_PVT_CMD_CONFIG_LOAD) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (send_mpx(MP_IOCMD_SET_PVT_OPTION, &word, sizeof word, status) == 0)
        return 0;
    MpapiLogMessage(MPAPI_MSG_INTERNAL);
    return -1;
}
