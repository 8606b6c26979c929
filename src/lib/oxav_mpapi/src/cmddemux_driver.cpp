// The methods that send their driver commands themselves: 18 (add or remove
// a generic array, command 62), 19 (list them, command 63 per index) and 20
// (the private command word, command 301).
#include "oxav_mpapi/cmddemux.h"

#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qvmp_records.h"

#include <string.h>

namespace
{

// Reads a request into a fixed record, turns it into a driver block and passes that block to one
// shared sender, which leaves the outcome in the caller's status record. The array methods then
// write a reply document from the record, while the command-word method answers through its return
// value and status alone. Reading comes before sending throughout, so a request whose frame is
// broken never reaches the driver. The status is reset between stages so that one stage's result
// is not taken for the next one's.
int g_traceCell; // OXAVMPAPI_TRACE

// One command to module "Mpx" through the library's transport: errStatus
// the transport's result, errNo the driver's status.
int send_mpx(uint32_t command, void *block, uint32_t length, qvmp_StatusMsg_t *status)
{
    // Callers branch on the transport's result alone; a driver status that arrives with result 0
    // is only recorded in errNo. Without a transport nothing is sent and the result stays -2.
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
    // The steps are joined with &= rather than &&, so a missing Cmd still lets Status be read and
    // both elements be popped, which keeps the reader's position right for the closing frame.
    int ok = QvXmlPushElement2(r, "pMpInCmdInfo", "qvmp_pvtMp_CmdStatus_t");
    ok &= QvXmlReadUint32(r, "Cmd", &word->Cmd);
    ok &= QvXmlReadUint32(r, "Status", &word->Status);
    ok &= QvXmlPopElement(r, "qvmp_pvtMp_CmdStatus_t");
    ok &= QvXmlPopElement(r, "pMpInCmdInfo");
    return ok;
}

int read_pair(MpapiXmlReader *r, void *record)
{
    return qvmp_PvtGenericArrayDataXml2Struct(r, "pArrayInfo",
                                              static_cast<qvmp_pvtGenericArrayData_t *>(record));
}

int write_pair(MpapiXmlWriter *w, const void *record)
{
    const auto *p = static_cast<const qvmp_pvtGenericArrayData_t *>(record);
    // Here && stops at the first failed write; the caller then discards the whole document.
    return QvXmlStartElement(w, "pArrayInfo") && QvXmlStartElement(w, "qvmp_pvtGenericArrayData_t") &&
           QvXmlWriteText(w, "vendorId", p->vendorId, sizeof p->vendorId) &&
           QvXmlWriteText(w, "productId", p->productId, sizeof p->productId) &&
           QvXmlWriteUint32(w, "bAddOperation", p->bAddOperation, QVXML_TYPE_BOOL) &&
           QvXmlEndElement(w, "qvmp_pvtGenericArrayData_t") && QvXmlEndElement(w, "pArrayInfo");
}

int write_pairs(MpapiXmlWriter *w, const void *record)
{
    return qvmp_PvtGenericArrayDisplayDataStruct2Xml(
        w, static_cast<const qvmp_pvtGenericArrayDisplayData_t_cmd *>(record));
}

} // namespace

int qvmp_PvtMpCmdStatusCmdXml2Struct(const char *request, qvmp_pvtMp_CmdStatus_t *record,
                                     qvmp_ConfigId_t *configId, int32_t *statusWord, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    // The failure is set before the arguments are checked, so the early return already carries it;
    // it is cleared once they pass.
    MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    if (!request || !record || !configId || !statusWord)
        return -1;
    MpapiStatusSet(status, 0, 0);
    memset(record, 0, sizeof *record);
    if (CmdDemuxReadRequest(request, "qvmp_pvtMp_CmdStatus_t", configId, statusWord, status, read_cmd_word,
                            record) != 0)
        return -1;
    // CmdDemuxReadRequest returns 0 even when leaves are missing and reports them as errStatus
    // -13. This turns that into -1, and the caller tells it from a broken frame by the -2.
    return status->errStatus == 0 ? 0 : -1;
}

int CmdDemuxPvtMpCmdStatus(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status)
{
    // Left unset here because the reader zeroes it before parsing; a null request returns earlier,
    // but with -2, which ends the method before the word is used.
    qvmp_pvtMp_CmdStatus_t word;
    qvmp_StatusMsg_t reader;
    qvmp_ConfigId_t id;
    // The request is read into a local copy, so a null configId can be reported later and a broken
    // frame leaves the caller's record unchanged.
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
    // Just one command word is let through; any other value is refused before the driver is
    // called.
    if (qvmp_SessionValidate(session) != 0 || word.Cmd != QVMP_PVT_CMD_CONFIG_LOAD) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (send_mpx(MP_IOCMD_SET_PVT_OPTION, &word, sizeof word, status) == 0)
        return 0;
    MpapiLogMessage(MPAPI_MSG_INTERNAL);
    return -1;
}

int CmdDemuxPvtGenericArrayData(qvmp_Session_t *, const char *request, qvmp_ConfigId_t *configId,
                                qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtGenericArrayData_t";
    MpapiStatusReset(status);
    qvmp_pvtGenericArrayData_t pair;
    memset(&pair, 0, sizeof pair);
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_pair, &pair) != 0)
        return -1;
    // A pair with leaves missing would add or remove an empty vendor or
    // product: it changes nothing and is answered with its error alone.
    if (status->errStatus != 0)
        return -1;
    MpapiStatusReset(status);
    MpxSetLamDeviceBlock block;
    memset(&block, 0, sizeof block);
    block.addFlag = pair.bAddOperation;
    strcpy(block.lamName, QVMP_GENERIC_LAM_NAME);
    // The driver's fields are not terminated: the first 8 and 16 characters.
    memcpy(block.vendor, pair.vendorId, strnlen(pair.vendorId, sizeof block.vendor));
    // The bound is the driver's field and the rest stays zero from the memset: a 5-character
    // product fills 5 bytes and leaves 11 zero, while one of 16 or more fills the field with no
    // terminator.
    memcpy(block.product, pair.productId, strnlen(pair.productId, sizeof block.product));
    // On failure the status from the send stays for the caller and no reply is written.
    if (send_mpx(MP_IOCMD_SET_LAM_DEVICE, &block, sizeof block, status) != 0)
        return -1;
    MpapiStatusReset(status);
    // The reply echoes the pair as it was read from the request, not the shortened names sent to
    // the driver.
    return CmdDemuxWriteReply(command, 0, status, configId, "params for qvmp_pvtGenericArrayData_t",
                              write_pair, &pair, reply);
}

int CmdDemuxPvtGenericArrayDisplayData(qvmp_Session_t *, const char *request, qvmp_ConfigId_t *configId,
                                       qvmp_StatusMsg_t *status, char **reply)
{
    MpapiStatusReset(status);
    qvmp_pvtGenericArrayDisplayData_t_cmd list;
    memset(&list, 0, sizeof list);
    qvmp_StatusMsg_t sent;
    int32_t statusWord = 0;
    // Every element is required here, "numOfPairs" among them.
    if (qvmp_PvtGenericArrayDisplayDataCmdXml2Struct(request, &list, configId, &statusWord, &sent, status) !=
        0)
        return -1;
    MpapiStatusReset(status);
    // Parsing only checked the request. Clearing the list again keeps its pairs out of the reply
    // and starts numOfPairs at 0, which the loop relies on.
    memset(&list, 0, sizeof list);
    for (uint32_t index = 0; index < QVMP_GENERIC_ARRAY_PAIRS; ++index) {
        MpxGetLamDeviceBlock block;
        memset(&block, 0, sizeof block);
        block.index = index;
        strcpy(block.lamName, QVMP_GENERIC_LAM_NAME);
        // The end of the module's list, or a failure, ends the listing.
        if (send_mpx(MP_IOCMD_GET_LAM_DEVICE, &block, sizeof block, status) != 0)
            break;
        // The loop stops at the first failed index, so numOfPairs equals index here. If indexes 0
        // and 1 succeed and 2 fails, the list holds two pairs.
        qvmp_pvtGenericArrayData_t &pair = list.pairs[list.numOfPairs++];
        // Copied by fixed length, since the driver's names may lack a terminator.
        memcpy(pair.vendorId, block.vendor, 8);
        memcpy(pair.productId, block.product, 16);
        pair.bAddOperation = 0;
    }
    // Drops the status of the command that ended the loop, so a list that stops early, even an
    // empty one, is answered as a success.
    MpapiStatusReset(status);
    return CmdDemuxWriteReply("qvmp_pvtGenericArrayDisplayData_t", 0, status, configId,
                              "params for qvmp_pvtGenericArrayDisplayData_t", write_pairs, &list, reply);
}
