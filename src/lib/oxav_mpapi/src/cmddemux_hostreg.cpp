// The host registration (16), IO-tag (24 to 26) and audit (17) methods. The
// operations they run are the private ones of host_reg.cpp and
// iotag_audit.cpp; what is here is reading the request, choosing the
// operation and writing the reply.
#include "oxav_mpapi/cmddemux.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/oxav_util.h"
#include "oxav_mpapi/qvmp_records.h"

#include <stdlib.h>
#include <string.h>

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE

#define HOSTREG_DEMUX_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)

// ---- method 16 --------------------------------------------------------------------------------

struct HostRegRecords {
    qvmp_pvtHostRegInfo_t *info; // the request's record, then the reply's
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
};

int read_host_reg(MpapiXmlReader *r, void *context)
{
    auto *c = static_cast<HostRegRecords *>(context);
    int ok = qvmp_PvtHostRegInfoXml2Struct(r, c->info);
    ok &= qvmp_InBufXml2Struct(r, &c->in);
    ok &= qvmp_OutBufXml2Struct(r, &c->out);
    return ok;
}

int write_host_reg(MpapiXmlWriter *w, const void *context)
{
    auto *c = static_cast<const HostRegRecords *>(context);
    // The writer of the input buffer takes it writable but only reads it.
    return qvmp_PvtHostRegInfoStruct2Xml(w, c->info) &&
           qvmp_InBufStruct2Xml(w, const_cast<qvmp_InBuf_t *>(&c->in)) && qvmp_OutBufStruct2Xml(w, &c->out);
}

// ---- methods 24 to 26 -------------------------------------------------------------------------

int write_iotag_status(MpapiXmlWriter *w, const void *context)
{
    return qvmp_IoTagStatusStruct2Xml(w, static_cast<const qvmp_IoTagStatusIocmdData_t *>(context));
}

int write_volume_count(MpapiXmlWriter *w, const void *context)
{
    return QvXmlStartElement(w, "qvmp_SetIoTagVolumeData_t") &&
           QvXmlStartElement(w, "qvmp_SetIoTagVolumeData_t_cmd") &&
           QvXmlWriteUint32(w, "numofVols", *static_cast<const uint32_t *>(context), QVXML_TYPE_UINT32) &&
           QvXmlEndElement(w, "qvmp_SetIoTagVolumeData_t_cmd") &&
           QvXmlEndElement(w, "qvmp_SetIoTagVolumeData_t");
}

int write_clear_flag(MpapiXmlWriter *w, const void *context)
{
    return QvXmlStartElement(w, "qvmp_ClearIoTagonHost_t") &&
           QvXmlStartElement(w, "qvmp_ClearIoTagonHost_t_cmd") &&
           QvXmlWriteUint32(w, "bClearIoTag", *static_cast<const uint32_t *>(context), QVXML_TYPE_BOOL) &&
           QvXmlEndElement(w, "qvmp_ClearIoTagonHost_t_cmd") && QvXmlEndElement(w, "qvmp_ClearIoTagonHost_t");
}

// The reader's failure that ends a whole-document method: its status is the
// caller's and no reply is written. Missing leaves (-13) go on.
bool request_broken(int read, const qvmp_StatusMsg_t &reader, qvmp_StatusMsg_t *status)
{
    if (read == 0 || reader.errStatus != -2)
        return false;
    *status = reader;
    return true;
}

// Command 332 with the value 1, as a named-module block written on the
// library's own driver handle: 0, or -1 for a missing handle, a block not
// delivered, or a driver status other than 0.
int clear_host_tags()
{
    uint32_t value = 1;
    IocmdRequest block;
    memset(&block, 0, sizeof block);
    strcpy(block.module, MPAPI_MODULE_MPX);
    block.command = MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS;
    block.data = reinterpret_cast<uintptr_t>(&value);
    block.length = sizeof value;
    DWORD returned = 0;
    uint32_t driverStatus = 0;
    MpapiLibraryState *state = MpapiState();
    if (DsmDeviceIoControl(&state->driver, IOCTL_OXAV_IOCMD, &block, sizeof block, &block, sizeof block,
                           &returned, &driverStatus) != 0)
        return -1;
    return block.status == 0 ? 0 : -1;
}

static_assert(sizeof(IocmdRequest) == 56, "the named-module block is 56 bytes");

// ---- method 17 --------------------------------------------------------------------------------

int read_log_data(MpapiXmlReader *r, void *record)
{
    return qvmp_PvtLogDataXml2Struct(r, static_cast<qvmp_pvt_LogData_t *>(record));
}

int write_log_data(MpapiXmlWriter *w, const void *record)
{
    return qvmp_PvtLogDataStruct2Xml(w, static_cast<const qvmp_pvt_LogData_t *>(record));
}

} // namespace

int CmdDemuxPvtHostRegInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtHostRegInfo_t_cmd";
    HostRegRecords records;
    memset(&records, 0, sizeof records);
    // The record is the driver's whole 8522-byte buffer: one allocation of
    // its own rather than the stack.
    records.info = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    auto *result = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    int written = -1;
    if (!records.info || !result) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
    } else if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_host_reg, &records) ==
               0) {
        HOSTREG_DEMUX_TRACE("Call GetSetHostRegInfo\n");
        MpapiStatusReset(status);
        int operation = -1;
        if (qvmp_SessionValidate(session) != 0) {
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        } else if (configId && records.in.cmd == QVMP_HOSTREG_MODE_READ) {
            operation = qvmp_PvtGetHostRegInfo(result, status);
        } else if (configId && records.in.cmd == QVMP_HOSTREG_MODE_UPDATE) {
            operation = qvmp_PvtUpdateHostRegInfo(records.info, result, status);
        } else {
            MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        }
        // The reply carries the operation's record, zero where it read none.
        free(records.info);
        records.info = result;
        result = nullptr;
        written = CmdDemuxWriteReply(command, operation, status, configId, "params for qvmp_pvtHostRegInfo",
                                     write_host_reg, &records, reply);
    }
    free(records.info);
    free(result);
    qvmp_InBufFreeLists(&records.in);
    qvmp_OutBufFreeLists(&records.out);
    return written;
}

int qvmp_PvtHostIoTagStruct2Xml(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                                qvmp_StatusMsg_t *status, char **reply)
{
    qvmp_IoTagStatusIocmdData_t data;
    memset(&data, 0, sizeof data);
    qvmp_StatusMsg_t sent, reader;
    int32_t statusWord = 0;
    int read = qvmp_IoTagStatusCmdXml2Struct(request, &data, configId, &statusWord, &sent, &reader);
    if (request_broken(read, reader, status))
        return read;
    // What the request carried is not used: the driver's answer is the reply.
    memset(&data, 0, sizeof data);
    MpapiStatusReset(status);
    int result = qvmp_PvtGetIoTagStatus(session, configId, &data, status);
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_AUDIT_MODULE, 0, 0, "%s",
                       "In qvmp_PvtHostIoTagStruct2Xml");
    return CmdDemuxWriteReply("qvmp_IoTagStatusIocmdData_t_cmd", result, status, configId,
                              "params for qvmp_IoTagStatusIocmdData_t_cmd", write_iotag_status, &data, reply);
}

int CmdDemuxSetIoTagVolumeData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                               qvmp_StatusMsg_t *status, char **reply)
{
    uint32_t count = 0;
    qvmp_IoTagDevUsageInfo_t *entries = nullptr;
    qvmp_StatusMsg_t sent, reader;
    int32_t statusWord = 0;
    int read = qvmp_SetIoTagVolumeDataCmdXml2Struct(request, &count, &entries, configId, &statusWord, &sent,
                                                    &reader);
    if (request_broken(read, reader, status)) {
        free(entries);
        return read;
    }
    if (!entries)
        count = 0;
    MpapiStatusReset(status);
    int result = 0;
    if (count == 0) {
        // Nothing to send; the operation still checks the session.
        result = qvmp_PvtQvSetIoTagDataCmd(session, configId, 0, entries, status);
    }
    // One volume at a time: the operation clears the status record for each
    // volume it sets, and a later volume's success must not hide an earlier
    // one's failure from the caller.
    for (uint32_t i = 0; i < count; ++i) {
        qvmp_StatusMsg_t one;
        MpapiStatusReset(&one);
        if (qvmp_PvtQvSetIoTagDataCmd(session, configId, 1, &entries[i], &one) != 0) {
            result = -1;
            *status = one;
        }
    }
    free(entries);
    return CmdDemuxWriteReply("qvmp_SetIoTagVolumeData_t_cmd", result, status, configId,
                              "params for qvmp_SetIoTagVolumeData_t_cmd", write_volume_count, &count, reply);
}

int CmdDemuxClearIoTagonHost(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                             qvmp_StatusMsg_t *status, char **reply)
{
    uint32_t clear = 0;
    qvmp_StatusMsg_t sent, reader;
    int32_t statusWord = 0;
    int read = qvmp_ClearIoTagonHostCmdXml2Struct(request, &clear, configId, &statusWord, &sent, &reader);
    if (request_broken(read, reader, status))
        return read;
    HOSTREG_DEMUX_TRACE("In qvmp_PvtQvClearIoTagsCmd\n");
    MpapiStatusReset(status);
    int result = -1;
    if (!configId) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    } else if (qvmp_SessionValidate(session) != 0) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
    } else if (clear_host_tags() == 0) {
        // The tags are cleared whatever the request's flag says.
        result = 0;
    } else {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "Unable to Clear Io Tags on Host");
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
    }
    OxavUtil_log_event(MPAPI_EVENT_SOURCE, OXAV_EVENT_ERROR, MPAPI_AUDIT_MODULE, 0, 0, "%s",
                       "In qvmp_PvtHostClearIoTagStruct2Xml");
    return CmdDemuxWriteReply("qvmp_ClearIoTagonHost_t_cmd", result, status, configId,
                              "params for qvmp_ClearIoTagonHost_t_cmd", write_clear_flag, &clear, reply);
}

int CmdDemuxPvtLogData(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                       qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvt_LogData_t";
    qvmp_pvt_LogData_t record;
    memset(&record, 0, sizeof record);
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_log_data, &record) != 0)
        return -1;
    // Slot 8 traces, checks the session and the log type and writes the
    // entry; a bad log type leaves its failure in the status record and
    // answers 0.
    int result = qvmp_PvtLogData(session, sizeof record, &record, status);
    return CmdDemuxWriteReply(command, result, status, configId, nullptr, write_log_data, &record, reply);
}
