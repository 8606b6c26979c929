// The query methods of the demultiplexer: 0 (product version), 1 (options),
// 2 (volume and path information) and 5 (log masks), each reading its
// request, running the operation and writing the records it filled.
#include "oxav_mpapi/cmddemux.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/mpapi_scsi.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// ---- method 0 ---------------------------------------------------------------------------------

// The request's version record is read for its leaves and then dropped.
int read_version(MpapiXmlReader *r, void *)
{
    qvmp_pvtVersionInfo_t discard;
    memset(&discard, 0, sizeof discard);
    int ok = QvXmlPushElement2(r, "pVersionInfo", "qvmp_pvtVersionInfo_t");
    ok &= QvXmlReadVersionInfo(r, "versionInfo", &discard.versionInfo);
    ok &= QvXmlReadText(r, "versionStr", discard.versionStr, sizeof discard.versionStr, nullptr);
    ok &= QvXmlPopElement(r, "qvmp_pvtVersionInfo_t");
    ok &= QvXmlPopElement(r, "pVersionInfo");
    return ok;
}

int write_version(MpapiXmlWriter *w, const void *record)
{
    return qvmp_PvtVersionInfoStruct2Xml(w, static_cast<const qvmp_pvtVersionInfo_t *>(record));
}

// The product version and its text into `version`; 0, or the failing
// step's result in errStatus with its number in errNo.
int read_product_version(qvmp_ConfigId_t *configId, qvmp_pvtVersionInfo_t *version, qvmp_StatusMsg_t *status)
{
    // The version is the registry's, but this method answers only while the
    // library holds its driver handle.
    if (MpapiLibraryDriverHandle()->marker != DSM_HANDLE_MARKER) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_INITIALIZED);
        return -1;
    }
    uint32_t errNo = 0;
    int result = OxavGetFullVersion(&version->versionInfo, &errNo);
    status->errStatus = result;
    if (result != 0) {
        status->errNo = errNo;
        memset(&version->versionInfo, 0, sizeof version->versionInfo);
        return -1;
    }
    char *text = nullptr;
    result = OxavGetVersionString(&version->versionInfo, &text, &errNo);
    status->errStatus = result;
    if (result != 0) {
        status->errNo = errNo;
        free(text);
        return -1;
    }
    snprintf(version->versionStr, sizeof version->versionStr, "%.128s", text);
    free(text);
    *configId = MpapiState()->configId;
    return 0;
}

// ---- method 1 ---------------------------------------------------------------------------------

int read_options(MpapiXmlReader *r, void *record)
{
    return qvmp_PvtOptionInfoXml2Struct(r, static_cast<qvmp_pvtOptionInfo_t *>(record));
}

int write_options(MpapiXmlWriter *w, const void *record)
{
    return qvmp_PvtOptionInfoStruct2Xml(w, static_cast<const qvmp_pvtOptionInfo_t *>(record));
}

// ---- method 5 ---------------------------------------------------------------------------------

int read_log_mask(MpapiXmlReader *r, void *record)
{
    return qvmp_PvtLogMaskInfoXml2Struct(r, static_cast<qvmp_pvtLogMaskInfo_t *>(record));
}

int write_log_mask(MpapiXmlWriter *w, const void *record)
{
    return qvmp_PvtLogMaskInfoStruct2Xml(w, static_cast<const qvmp_pvtLogMaskInfo_t *>(record));
}

// ---- method 2 ---------------------------------------------------------------------------------

struct VolInfoReply {
    uint32_t numVols;
    const qvmp_pvtVolInfo_t *volumes;
    qvmp_InBuf_t *in;
    const qvmp_OutBuf_t *out;
};

int write_volumes(MpapiXmlWriter *w, const void *context)
{
    const auto *v = static_cast<const VolInfoReply *>(context);
    int ok = QvXmlWriteUint32(w, "numVols", v->numVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteArrayInfo(w, "pVolInfo", v->numVols);
    for (uint32_t i = 0; ok && i < v->numVols; ++i) {
        ok = QvXmlStartArrayItem(w, "pVolInfo", i) && qvmp_PvtVolInfoStruct2Xml(w, &v->volumes[i]);
        // Version 0.1 wraps each item in an element of its own.
        uint32_t major, minor;
        QvXmlGetCurrentVersion(&major, &minor);
        if (ok && major == 0 && minor == 1) {
            char wrapper[32];
            snprintf(wrapper, sizeof wrapper, "pVolInfo_%u_", i);
            ok = QvXmlEndElement(w, wrapper);
        }
    }
    return ok && qvmp_InBufStruct2Xml(w, v->in) && qvmp_OutBufStruct2Xml(w, v->out);
}

// The request's and the operation's records go with their contents zeroed
// first: names and results of the devices stay in no freed block.
void free_volumes(qvmp_pvtVolInfo_t **volumes, uint32_t *count)
{
    if (*volumes) {
        for (uint32_t v = 0; v < *count; ++v) {
            qvmp_pvtVolInfo_t &vol = (*volumes)[v];
            for (uint32_t p = 0; p < QVMP_MAX_PATHS; ++p)
                if (vol.pvtPathInfo[p])
                    memset(vol.pvtPathInfo[p], 0, sizeof *vol.pvtPathInfo[p]);
            memset(&vol, 0, offsetof(qvmp_pvtVolInfo_t, pvtPathInfo));
        }
        qvmp_PvtVolInfoFree(*volumes, *count);
    }
    *volumes = nullptr;
    *count = 0;
}

} // namespace

int CmdDemuxPvtVersionInfo(qvmp_Session_t *, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtVersionInfo_t_cmd";
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_version, nullptr) != 0)
        return -1;
    MpapiStatusReset(status);
    qvmp_pvtVersionInfo_t version;
    memset(&version, 0, sizeof version);
    int result = read_product_version(configId, &version, status);
    return CmdDemuxWriteReply(command, result, status, configId, "params for qvmp_pvtVersion", write_version,
                              &version, reply);
}

int CmdDemuxPvtOptionInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                          qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtOptionInfo_t_cmd";
    qvmp_pvtOptionInfo_t options;
    memset(&options, 0, sizeof options);
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_options, &options) != 0)
        return -1;
    // The operation fills the record from the drivers; what the request
    // carried is never applied.
    int result = qvmp_PvtOption(session, configId, &options, status);
    return CmdDemuxWriteReply(command, result, status, configId, "Writing params for qvmp_pvtOption",
                              write_options, &options, reply);
}

int CmdDemuxPvtVolInfo(qvmp_Session_t *session, const char *request, qvmp_ConfigId_t *configId,
                       qvmp_StatusMsg_t *status, char **reply)
{
    qvmp_InBuf_t in;
    qvmp_OutBuf_t out;
    memset(&in, 0, sizeof in);
    memset(&out, 0, sizeof out);
    uint32_t numVols = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    qvmp_StatusMsg_t sent, reader;
    int32_t statusWord = 0;
    int read = qvmp_PvtVolInfoCmdXml2Struct(request, &numVols, &volumes, &in, &out, configId, &statusWord,
                                            &sent, &reader);
    if (read != 0 && reader.errStatus == -2) {
        if (status)
            *status = reader;
        free_volumes(&volumes, &numVols);
        qvmp_InBufClearLists(&in);
        qvmp_OutBufClearLists(&out);
        return read;
    }
    // Only the input buffer asks anything of the operation; the volumes and
    // results a request carries would otherwise be lost under the
    // operation's own.
    free_volumes(&volumes, &numVols);
    qvmp_OutBufClearLists(&out);
    int result = qvmp_PvtVolInfo(session, configId, &in, &numVols, &volumes, &out, status);
    int written = -1;
    if (numVols == 0 || volumes) {
        VolInfoReply context = {numVols, volumes, &in, &out};
        written = CmdDemuxWriteReply("qvmp_pvtVolInfo_t_cmd", result, status, configId,
                                     "Writing params for qvmp_pvtVolInfo", write_volumes, &context, reply);
    } else {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
    }
    free_volumes(&volumes, &numVols);
    qvmp_InBufClearLists(&in);
    qvmp_OutBufClearLists(&out);
    return written;
}

int CmdDemuxPvtLogMaskInfo(qvmp_Session_t *, const char *request, qvmp_ConfigId_t *configId,
                           qvmp_StatusMsg_t *status, char **reply)
{
    const char *command = "qvmp_pvtLogMaskInfo_t_cmd";
    qvmp_pvtLogMaskInfo_t info;
    memset(&info, 0, sizeof info);
    if (CmdDemuxReadRequest(request, command, configId, nullptr, status, read_log_mask, &info) != 0)
        return -1;
    int result = -1;
    // A record with leaves missing would read as a request to set the
    // module's masks to zero: it is answered with its error, and the
    // driver's settings stay.
    if (status->errStatus == 0)
        result = qvmp_PvtLogMask(configId, &info, status);
    return CmdDemuxWriteReply(command, result, status, configId, "params for qvmp_pvtLogMask", write_log_mask,
                              &info, reply);
}
