// The volume-information client: by the library's private operation in a
// short session of its own, or by XML method 2.
#include "mpapi_client.h"
#include "zarvomt.h"

#include <stdlib.h>
#include <string.h>

// The volume records' document reader and writer belong to the library's
// marshalling; a build that does not carry them yet answers the XML road and
// the echo as unsupported.
int qvmp_PvtVolInfoCmdXml2Struct(const char *text, uint32_t *numVols, qvmp_pvtVolInfo_t **volumes,
                                 qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_ConfigId_t *configId,
                                 int32_t *statusWord, qvmp_StatusMsg_t *status, qvmp_StatusMsg_t *caller)
    __attribute__((weak));
// The address of a weak function is null when nothing defines it, so its callers in this file test
// the name first. A new call without that test would jump to address zero.
int qvmp_PvtVolInfoStruct2Xml(MpapiXmlWriter *w, const qvmp_pvtVolInfo_t *volume) __attribute__((weak));

namespace
{

// The exported table's entry is cast to this type before the call, so the parameter order and
// types here must match the library's function exactly.
typedef int (*PvtVolInfoFn)(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                            uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                            qvmp_StatusMsg_t *status);

// Fetches the records through the library's exported function table. MpapiPvtCallInSession takes a
// plain callback and one context pointer, so the four arguments travel packed in Args.
int private_operation(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                      qvmp_StatusMsg_t *status)
{
    // Lives on this stack frame, so the callback must have run by the time MpapiPvtCallInSession
    // returns.
    struct Args {
        qvmp_InBuf_t *in;
        uint32_t *count;
        qvmp_pvtVolInfo_t **volumes;
        qvmp_OutBuf_t *out;
    } args{in, count, volumes, out};
    auto call = [](const qvmp_PvtExportedFuncs_t *pvt, qvmp_Session_t *session, void *context,
                   qvmp_StatusMsg_t *st) {
        auto *a = static_cast<Args *>(context);
        auto volInfo = reinterpret_cast<PvtVolInfoFn>(pvt->qvmp_PvtVolInfo);
        // An empty table entry is reported as unsupported instead of being called through a null
        // pointer.
        if (!volInfo) {
            MpapiStatusSet(st, -2, MPAPI_ERR_NOT_SUPPORTED);
            return -1;
        }
        qvmp_ConfigId_t configId;
        memset(&configId, 0, sizeof configId);
        return volInfo(session, &configId, a->in, a->count, a->volumes, a->out, st);
    };
    return MpapiPvtCallInSession(call, &args, status);
}

// Builds a request document, sends it as method 2 and unpacks the reply into the caller's outputs.
// A nonzero status word from the reply is returned as it is; the other failures give -1.
int by_xml(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
           qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtVolInfo_t_cmd";
    if (!qvmp_PvtVolInfoCmdXml2Struct) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
        return -1;
    }
    struct Buffers {
        qvmp_InBuf_t *in;
        qvmp_OutBuf_t *out;
    } buffers{in, out};
    // The request goes out with a count of 0 and an empty pVolInfo array, followed by the two
    // buffers; the records themselves arrive in the reply. The chain stops at the first write that
    // fails.
    auto records = [](MpapiXmlWriter *writer, void *c) {
        auto *b = static_cast<Buffers *>(c);
        return QvXmlWriteInt32(writer, "numVols", 0) && QvXmlWriteArrayInfo(writer, "pVolInfo", 0) &&
                       qvmp_InBufStruct2Xml(writer, b->in) && qvmp_OutBufStruct2Xml(writer, b->out)
                   ? 1
                   : 0;
    };
    MpapiXmlWriter *w = nullptr;
    if (MpapiRequestWrite(&w, kCommand, "Writing params for qvmp_pvtVolInfo", records, &buffers, status) != 0)
        return -1;
    char *request = nullptr;
    size_t size = 0;
    if (!qvmp_XmlCmdClose(&w, kCommand, &request, &size)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    // Call errors are kept apart from the caller's status, so that the reply reader can fill both
    // and the choice between them is made at the end.
    qvmp_StatusMsg_t transport;
    MpapiClientStatus(&transport);
    char *reply = nullptr;
    int r = MpapiXmlCall(2, request, &reply, nullptr, &transport);
    free(request);
    if (r != 0 || !reply) {
        free(reply);
        *status = transport;
        // A call that succeeds but brings no reply has no error of its own in transport, so one is
        // set here over the copy just made.
        if (r == 0)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The reply's copy of the request is read and dropped; the caller keeps
    // its own.
    qvmp_InBuf_t echoed;
    memset(&echoed, 0, sizeof echoed);
    qvmp_ConfigId_t configId;
    int32_t statusWord = 0;
    r = qvmp_PvtVolInfoCmdXml2Struct(reply, count, volumes, &echoed, out, &configId, &statusWord, status,
                                     &transport);
    // Runs whether or not the reading succeeded. The memset above makes this possible, since lists
    // that were never filled are still null.
    qvmp_InBufFreeLists(&echoed);
    free(reply);
    // The status word wins over the reader's result: with a word of 5 and a reader result of -1,
    // the caller gets 5.
    if (statusWord != 0)
        return statusWord;
    if (r != 0) {
        // Only a transport status of -2 replaces what the reader left in the caller's status.
        if (transport.errStatus == -2)
            *status = transport;
        return -1;
    }
    return 0;
}

} // namespace

// Both outputs are reset before the arguments are checked, so a rejected call leaves a count of 0
// and a null list, which MpapiFreeVolInfo accepts. zarvomtDisableXml then picks the road.
int MpapiGetPvtVolInfo(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                       qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiClientStatus(status);
    if (count)
        *count = 0;
    if (volumes)
        *volumes = nullptr;
    if (!in || !out || !count || !volumes) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(out, 0, sizeof *out);
    if (zarvomtDisableXml)
        return private_operation(in, count, volumes, out, status);
    return by_xml(in, count, volumes, out, status);
}

// Takes the private operation whatever zarvomtDisableXml says. Unlike MpapiGetPvtVolInfo it does
// not clear the output buffer, so the caller's contents reach the library.
int MpapiPvtVolInfo(qvmp_InBuf_t *in, uint32_t *count, qvmp_pvtVolInfo_t **volumes, qvmp_OutBuf_t *out,
                    qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiClientStatus(status);
    if (count)
        *count = 0;
    if (!volumes || !count || !in || !out) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *volumes = nullptr;
    return private_operation(in, count, volumes, out, status);
}

// Releases the path records of each volume, then the array. The count must be the one that came
// with the array, because it bounds both the loop and the memset.
void MpapiFreeVolInfo(uint32_t count, qvmp_pvtVolInfo_t *volumes)
{
    if (!volumes)
        return;
    // The path loop is bounded by the table size as well as by nPaths: a larger nPaths stops at
    // QVMP_MAX_PATHS, and a zero or negative one frees nothing.
    for (uint32_t i = 0; i < count; ++i)
        for (int32_t p = 0; p < volumes[i].nPaths && p < QVMP_MAX_PATHS; ++p) {
            free(volumes[i].pvtPathInfo[p]);
            volumes[i].pvtPathInfo[p] = nullptr;
        }
    memset(volumes, 0, sizeof(qvmp_pvtVolInfo_t) * count);
    free(volumes);
}

void MpapiEchoVolInfo(qvmp_InBuf_t *in, const qvmp_OutBuf_t *out, const qvmp_StatusMsg_t *status,
                      const qvmp_pvtVolInfo_t *volumes, uint32_t count)
{
    if (!qvmp_PvtVolInfoStruct2Xml)
        return;
    QvXmlSetCurrentVersion(0, static_cast<uint32_t>(zarvomtOutputXmlMinor));
    MpapiXmlWriter *w = nullptr;
    qvmp_ConfigId_t zero;
    memset(&zero, 0, sizeof zero);
    int ok = qvmp_XmlCmdWriteHeader(&w, "qvmp_pvtVolInfo_t_cmd", 0, status, &zero) &&
             QvXmlWriteComment(w, "Writing params for qvmp_pvtVolInfo") &&
             QvXmlWriteInt32(w, "numVols", static_cast<int32_t>(count)) &&
             MpapiWriteVolInfoList(w, volumes, count);
    // The buffers follow the records in the document. After an earlier failure they are skipped,
    // and MpapiEchoFinish then prints nothing but still releases the writer.
    ok = ok && qvmp_InBufStruct2Xml(w, in) && qvmp_OutBufStruct2Xml(w, out);
    MpapiEchoFinish(&w, "qvmp_pvtVolInfo_t_cmd", ok);
}

// Writes the array header and one item for each record, stopping at the first failure. The result
// is 0 when the record writer is absent, so the caller's document counts as failed.
int MpapiWriteVolInfoList(MpapiXmlWriter *w, const qvmp_pvtVolInfo_t *volumes, uint32_t count)
{
    if (!qvmp_PvtVolInfoStruct2Xml)
        return 0;
    const bool items01 = zarvomtOutputXmlMinor == 1;
    int ok = QvXmlWriteArrayInfo(w, "pVolInfo", count);
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = QvXmlStartArrayItem(w, "pVolInfo", i) && qvmp_PvtVolInfoStruct2Xml(w, &volumes[i]);
        // With output minor version 1 each item is closed by an element carrying its index, so
        // item 3 ends with "pVolInfo_3_". The longest name, with ten digits, takes 21 bytes with
        // its terminator and fits the 32.
        if (ok && items01) {
            char wrapper[32];
            snprintf(wrapper, sizeof wrapper, "pVolInfo_%u_", i);
            ok = QvXmlEndElement(w, wrapper);
        }
    }
    return ok;
}

// Closes the command whatever ok says, but prints the text to the error stream only when both the
// writing and the closing succeeded.
void MpapiEchoFinish(MpapiXmlWriter **writer, const char *command, int ok)
{
    char *text = nullptr;
    size_t size = 0;
    if (*writer && qvmp_XmlCmdClose(writer, command, &text, &size) && ok)
        fprintf(stderr, "%s\n", text);
    // A writer pointer that is still set after the attempt is closed here. Its text goes to a
    // second pointer, so that neither text is lost before being freed.
    if (*writer) {
        char *rest = nullptr;
        QvXmlWriterClose(writer, &size, &rest);
        free(rest);
    }
    free(text);
}
