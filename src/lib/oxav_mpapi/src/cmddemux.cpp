// The XML command demultiplexer: decoding, version negotiation, the method
// table, the test and capability methods, and the reply objects.
//
// The only state kept between calls is the stream's current version, which
// every versioned request sets to its own; callers hold the client lock.
#include "oxav_mpapi/cmddemux.h"
#include "oxav_mpapi/mpapi_scsi.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE

#define DEMUX_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)

enum CmdDemuxKind {
    DEMUX_UNSUPPORTED = 0, // the unsupported-method document
    DEMUX_TEST,            // method -1: no version check, no refresh
    DEMUX_VERSION,         // a handler that runs without a refresh (method 0)
    DEMUX_CAPABILITIES,    // method 7: no refresh
    DEMUX_NOTHING,         // refresh only: result 0, no reply (method 6)
    DEMUX_HANDLER,         // refresh, then the handler
    DEMUX_NO_REPLY,        // refresh, then a handler that never replies (method 20)
};

struct CmdDemuxEntry {
    CmdDemuxKind kind;
    CmdDemuxHandler handler;
    CmdDemuxNoReplyHandler noReply;
};

// Indexed by method + 1. A method whose handler this build does not carry
// (or a reserved number) gets the unsupported-method document after the
// refresh, as every number outside the table does.
const CmdDemuxEntry kMethods[QVMP_CMD_LAST + 2] = {
    {DEMUX_TEST, nullptr, nullptr},                               // -1
    {DEMUX_VERSION, CmdDemuxPvtVersionInfo, nullptr},             // 0
    {DEMUX_HANDLER, CmdDemuxPvtOptionInfo, nullptr},              // 1
    {DEMUX_HANDLER, CmdDemuxPvtVolInfo, nullptr},                 // 2
    {DEMUX_HANDLER, CmdDemuxPvtManageMethodInfo, nullptr},        // 3
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 4: reserved
    {DEMUX_HANDLER, CmdDemuxPvtLogMaskInfo, nullptr},             // 5
    {DEMUX_NOTHING, nullptr, nullptr},                            // 6
    {DEMUX_CAPABILITIES, nullptr, nullptr},                       // 7
    {DEMUX_HANDLER, CmdDemuxPvtScsiInfo, nullptr},                // 8
    {DEMUX_HANDLER, CmdDemuxPvtVolsPersistData, nullptr},         // 9
    {DEMUX_HANDLER, CmdDemuxPvtArrPortsPersistData, nullptr},     // 10
    {DEMUX_HANDLER, CmdDemuxPvtMpExtsPersistData, nullptr},       // 11
    {DEMUX_HANDLER, CmdDemuxPvtMpGlobalPersistData, nullptr},     // 12
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 13
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 14
    {DEMUX_HANDLER, CmdDemuxPvtGetCooked, nullptr},               // 15
    {DEMUX_HANDLER, CmdDemuxPvtHostRegInfo, nullptr},             // 16
    {DEMUX_HANDLER, CmdDemuxPvtLogData, nullptr},                 // 17
    {DEMUX_HANDLER, CmdDemuxPvtGenericArrayData, nullptr},        // 18
    {DEMUX_HANDLER, CmdDemuxPvtGenericArrayDisplayData, nullptr}, // 19
    {DEMUX_NO_REPLY, nullptr, CmdDemuxPvtMpCmdStatus},            // 20
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 21
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 22
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 23
    {DEMUX_HANDLER, qvmp_PvtHostIoTagStruct2Xml, nullptr},        // 24
    {DEMUX_HANDLER, CmdDemuxSetIoTagVolumeData, nullptr},         // 25
    {DEMUX_HANDLER, CmdDemuxClearIoTagonHost, nullptr},           // 26
    {DEMUX_UNSUPPORTED, nullptr, nullptr},                        // 27: reserved
};

const CmdDemuxEntry kUnsupported = {DEMUX_UNSUPPORTED, nullptr, nullptr};

const CmdDemuxEntry &entry_of(int32_t method)
{
    if (method < QVMP_CMD_TEST || method > QVMP_CMD_LAST)
        return kUnsupported;
    return kMethods[method + 1];
}

// Frees a text that may hold a request's or reply's content.
void free_zeroed(char *text, size_t bytes)
{
    if (!text)
        return;
    memset(text, 0, bytes);
    free(text);
}

void free_text(char *text)
{
    if (text)
        free_zeroed(text, strlen(text));
}

// A document of the root and the interface version with what `body`
// writes after them; 1 and the text in *reply, or 0.
int write_document(char **reply, int (*body)(MpapiXmlWriter *w))
{
    MpapiXmlWriter *w = nullptr;
    if (!reply || !QvXmlWriterOpen(&w))
        return 0;
    int ok = body(w);
    size_t size = 0;
    char *text = nullptr;
    if (!QvXmlWriterClose(&w, &size, &text) || !ok) {
        free(text);
        return 0;
    }
    *reply = text;
    return 1;
}

// Method -1: the sample document, in version 1.0 for a "TEST" request (the
// version then stays 0.5), else in the current version.
int run_test(const char *decoded, qvmp_StatusMsg_t *status, char **text)
{
    int ok;
    if (strncmp(decoded, QVMP_CMD_TEST_PREFIX, strlen(QVMP_CMD_TEST_PREFIX)) == 0) {
        QvXmlSetCurrentVersion(1, 0);
        ok = CmdDemuxSampleCmd(text);
        QvXmlSetCurrentVersion(0, 5);
    } else {
        ok = CmdDemuxSampleCmd(text);
    }
    if (ok)
        return 0;
    MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
    return -1;
}

// Method 7: the library's capabilities. A peer that gives no version gets
// them in version 1.0 and result -1, and the version is 0.4 afterwards.
int run_capabilities(const char *decoded, qvmp_StatusMsg_t *status, char **text)
{
    QvXmlCapabilities peer;
    memset(&peer, 0, sizeof peer);
    // Whatever cannot be read counts as 0.
    QvXmlReadCapabilities(decoded, &peer);
    QvXmlCapabilities mine;
    memset(&mine, 0, sizeof mine);
    mine.compressAllowed = 0;
    mine.versionInfo.major = MPAPI_VERSION_MAJOR;
    mine.versionInfo.minor = MPAPI_VERSION_MINOR;
    mine.versionInfo.patch = MPAPI_VERSION_PATCH;
    mine.versionInfo.build = MPAPI_VERSION_BUILD;
    strcpy(mine.operatingSystem, MPAPI_OPERATING_SYSTEM);
    strcpy(mine.appName, "MPAPI");
    int result = 0, ok;
    if (peer.versionInfo.major == 0 && peer.versionInfo.minor == 0) {
        QvXmlSetCurrentVersion(1, 0);
        ok = QvXmlWriteCapabilities(text, &mine);
        QvXmlSetCurrentVersion(0, 4);
        result = -1;
    } else {
        ok = QvXmlWriteCapabilities(text, &mine);
    }
    // A document that cannot be written is a failure like any handler's,
    // not a silent success without a reply.
    if (!ok) {
        MpapiLogMessage(MPAPI_MSG_INTERNAL);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    return result;
}

// The request's document, zero-terminated, in a new buffer (freed with
// free_zeroed and *bytes), or null with the status set.
char *decode_request(const char *request, int *form, size_t *bytes, qvmp_StatusMsg_t *status)
{
    size_t size = QvXmlStreamDecodedSize(request, form);
    // The packed form is never decoded; its length field comes from the
    // peer, so nothing is allocated by it.
    if (size == 0 || *form == QVXML_FORM_PACKED) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return nullptr;
    }
    char *decoded = static_cast<char *>(calloc(1, size));
    if (!decoded) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return nullptr;
    }
    // The form and size are taken again from the text now in hand; a text
    // that changed meanwhile is refused.
    int again = QVXML_FORM_PLAIN;
    size_t length = strlen(request);
    bool ok = QvXmlStreamDecodedSize(request, &again) <= size && again == *form;
    if (ok && *form == QVXML_FORM_PLAIN) {
        ok = length < size;
        if (ok)
            memcpy(decoded, request, length);
    } else if (ok) {
        size_t n = OxavUtilBase64ToUchar(request + QVXML_MARKER_LENGTH, length - QVXML_MARKER_LENGTH,
                                         reinterpret_cast<uint8_t *>(decoded), size - 1);
        decoded[n] = '\0';
    }
    if (!ok) {
        free_zeroed(decoded, size);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return nullptr;
    }
    *bytes = size;
    return decoded;
}

// Stores the handler's reply as the caller's reply object, in the request's
// form; frees the text. The call's result, or -1 when it cannot be stored.
int store_reply(qvmp_Session_t *session, const qvmp_ConfigId_t *configId, int form, char *text, char **reply,
                int result, qvmp_StatusMsg_t *status)
{
    if (!text || !*text) {
        free(text);
        return result;
    }
    if (!reply) {
        // Nowhere to hand the reply to: the object would only wait for the
        // next refresh.
        free_text(text);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    size_t length = strlen(text);
    size_t bytes = QvXmlStreamEncodedSize(text, form);
    char *data = static_cast<char *>(qvmp_SessionObjNew(
        session, bytes, QVMP_OBJ_XML_REPLY, qvmp_SessionObjDefaultDestructor, configId, __FILE__, __LINE__));
    if (!data) {
        *reply = nullptr;
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        free_text(text);
        return -1;
    }
    memset(data, 0, bytes);
    if (form == QVXML_FORM_BASE64) {
        memcpy(data, QVXML_BASE64_MARKER, QVXML_MARKER_LENGTH);
        OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(text), length, data + QVXML_MARKER_LENGTH,
                              bytes - QVXML_MARKER_LENGTH);
    } else {
        memcpy(data, text, length);
    }
    free_zeroed(text, length);
    *reply = data;
    return result;
}

} // namespace

int CmdDemuxSampleCmd(char **reply)
{
    return write_document(reply, [](MpapiXmlWriter *w) { return QvXmlWriteComment(w, "Sample Command"); });
}

int CmdDemuxUnsupportedCmd(char **reply)
{
    return write_document(
        reply, [](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "UnsupportedCmd", 1, QVXML_TYPE_UINT32); });
}

int qvmp_CmdDemux(qvmp_Session_t *session, qvmp_ConfigId_t *configId, int32_t method, const char *request,
                  char **reply, void *, void *, qvmp_StatusMsg_t *status)
{
    DEMUX_TRACE("call method number %d\n", method);
    if (!status) {
        MpapiLogMessage(MPAPI_MSG_INVALID_ARGS);
        return -1;
    }
    MpapiStatusReset(status);
    if (qvmp_SessionValidate(session) != 0 || !request) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    int form = QVXML_FORM_PLAIN;
    size_t bytes = 0;
    char *decoded = decode_request(request, &form, &bytes, status);
    if (!decoded)
        return -1;

    char *text = nullptr;
    int result;
    const CmdDemuxEntry &entry = entry_of(method);
    if (entry.kind == DEMUX_TEST) {
        result = run_test(decoded, status, &text);
    } else {
        uint32_t major = 0, minor = 0;
        int agreed = QvXmlNegotiateVersion(decoded);
        QvXmlGetNegotiatedVersion(&major, &minor);
        if (!agreed || minor == 1) {
            MpapiStatusSetText(status, -2, MPAPI_ERR_NOT_SUPPORTED,
                               "Cannot Communicate, XML version Mismatch");
            free_zeroed(decoded, bytes);
            return -1;
        }
        // The reply is written in the request's version.
        QvXmlSetCurrentVersion(major, minor);
        if (entry.kind == DEMUX_VERSION) {
            result = entry.handler(session, decoded, configId, status, &text);
        } else if (entry.kind == DEMUX_CAPABILITIES) {
            result = run_capabilities(decoded, status, &text);
        } else if (qvmp_SessionRefresh(session, status) != 0) {
            free_zeroed(decoded, bytes);
            return -1;
        } else if (entry.kind == DEMUX_NOTHING) {
            result = 0;
        } else if (entry.kind == DEMUX_NO_REPLY) {
            result = entry.noReply(session, decoded, configId, status);
            free_zeroed(decoded, bytes);
            return result;
        } else if (entry.kind == DEMUX_HANDLER && entry.handler) {
            result = entry.handler(session, decoded, configId, status, &text);
        } else if (CmdDemuxUnsupportedCmd(&text)) {
            result = 0;
        } else {
            MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
            result = -1;
        }
    }
    free_zeroed(decoded, bytes);
    return store_reply(session, configId, form, text, reply, result, status);
}
