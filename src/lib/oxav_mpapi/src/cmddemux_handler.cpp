// The steps every method handler shares: reading a request through the
// library's reader (which refuses a DTD and bounds every count by the items
// present) and writing its reply.
#include "oxav_mpapi/cmddemux.h"

#include <stdlib.h>

int CmdDemuxReadRequest(const char *request, const char *command, qvmp_ConfigId_t *configId,
                        int32_t *statusWord, qvmp_StatusMsg_t *status, CmdDemuxRecordReader records,
                        void *context)
{
    if (!status)
        return -1;
    MpapiXmlReader *r = nullptr;
    int32_t word = 0;
    if (!statusWord)
        statusWord = &word;
    // The request's status record lands in the caller's; a frame whose
    // leaves are missing still lets the records be read.
    int ok = qvmp_XmlCmdReadHeader(&r, request, command, statusWord, status, configId, status);
    if (!ok && status->errStatus == -2) {
        QvXmlReaderFree(&r);
        return -1;
    }
    if (records && !records(r, context))
        ok = 0;
    if (!qvmp_XmlCmdReaderClose(&r, command, status))
        return -1;
    if (ok) {
        status->errStatus = 0;
        status->errNo = 0;
        status->data[0] = '\0';
    } else {
        MpapiStatusSet(status, -13, MPAPI_ERR_XML_FIELD_MISSING);
    }
    return 0;
}

int CmdDemuxWriteReply(const char *command, int32_t statusWord, qvmp_StatusMsg_t *status,
                       const qvmp_ConfigId_t *configId, const char *comment, CmdDemuxRecordWriter records,
                       const void *context, char **reply)
{
    MpapiXmlWriter *w = nullptr;
    char *text = nullptr;
    size_t size = 0;
    // A slot that already holds a reply is not overwritten.
    int ok = reply && !*reply && qvmp_XmlCmdWriteHeader(&w, command, statusWord, status, configId);
    if (ok) {
        ok = (!comment || QvXmlWriteComment(w, comment)) && (!records || records(w, context));
        if (ok) {
            ok = qvmp_XmlCmdClose(&w, command, &text, &size);
        } else {
            QvXmlWriterClose(&w, &size, &text);
            free(text);
        }
    }
    if (!ok) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    *reply = text;
    return 0;
}

int CmdDemuxReplyUnsupported(qvmp_StatusMsg_t *status, char **reply)
{
    if (reply && !*reply && CmdDemuxUnsupportedCmd(reply))
        return 0;
    MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
    return -1;
}
