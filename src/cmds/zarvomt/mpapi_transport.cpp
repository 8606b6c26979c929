// The XML command transport: connection and version negotiation, the
// encoded exchange through the library's demultiplexer, and the steps every
// command client shares.
#include "mpapi_client.h"

#include "oxav_mpapi/oxav_util.h"

#include <stdlib.h>
#include <string.h>

namespace
{

typedef int (*CmdDemuxFn)(qvmp_Session_t *session, qvmp_ConfigId_t *configId, int32_t method,
                          const char *request, char **reply, void *, void *, qvmp_StatusMsg_t *status);

uint32_t g_major = 0, g_minor = 4; // the negotiated interface version
QvXmlCapabilities g_capabilities;
int g_switchTraceCell; // QVPROT_SWITCH_DEBUG

void own_capabilities(QvXmlCapabilities *c, const char *appName)
{
    memset(c, 0, sizeof *c);
    c->versionInfo = OxavVersionInfo_t{
        MPAPI_VERSION_MAJOR, MPAPI_VERSION_MINOR, MPAPI_VERSION_PATCH, MPAPI_VERSION_BUILD, 0, 0};
    snprintf(c->operatingSystem, sizeof c->operatingSystem, "%.254s", "WINDOWS");
    if (appName)
        snprintf(c->appName, sizeof c->appName, "%.254s", appName);
}

// One locked call of the public table through `call`, after taking the lock
// and looking the tool's session up.
template <typename Call> int locked_session_call(qvmp_StatusMsg_t *status, Call call)
{
    const qvmp_ExportedFuncs_t *t = MpapiBoundTable();
    int r = t->qvmp_Lock(1, status);
    if (r != 0)
        return r;
    qvmp_Session_t *session = nullptr;
    r = t->qvmp_SessionLookup(1, static_cast<uint32_t>(MpapiToolSession()), nullptr, &session, status);
    if (r == 0)
        r = call(t, session);
    qvmp_StatusMsg_t unlockStatus;
    MpapiClientStatus(&unlockStatus);
    t->qvmp_Lock(2, &unlockStatus);
    if (r == 0 && unlockStatus.errStatus != 0) {
        *status = unlockStatus;
        return -1;
    }
    return r;
}

} // namespace

void MpapiNegotiatedVersion(uint32_t *major, uint32_t *minor)
{
    if (major)
        *major = g_major;
    if (minor)
        *minor = g_minor;
}

const QvXmlCapabilities *MpapiCapabilities(void)
{
    return &g_capabilities;
}

int MpapiConnect(void *context, qvmp_StatusMsg_t *status, const char *appName)
{
    own_capabilities(&g_capabilities, appName);
    if (!status)
        return -1;
    if (!context) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpapiClientStatus(status);
    int r = MpapiLibraryOpen(status);
    if (r != 0)
        return r;
    char build[32], version[96], text[384];
    snprintf(build, sizeof build, "(build %d%s)", MPAPI_VERSION_BUILD, "");
    snprintf(version, sizeof version, "%d.%d %s%s%s%s", MPAPI_VERSION_MAJOR, MPAPI_VERSION_MINOR, "", "", "",
             build);
    snprintf(text, sizeof text, "%s/%s/%s", version, "WINDOWS", appName ? appName : "");
    qvmp_StatusMsg_t own;
    char *reply = nullptr;
    r = MpapiXmlCall(-1, text, &reply, nullptr, &own);
    if (r != 0) {
        *status = own;
        free(reply);
        return r;
    }
    int negotiated = QvXmlNegotiateVersion(reply);
    free(reply);
    if (negotiated)
        QvXmlGetNegotiatedVersion(&g_major, &g_minor);
    OxavUtilTracePrint("QVPROT_SWITCH_DEBUG", &g_switchTraceCell, "XML Versions cl %d:%d ser %d:%d\n", 0, 4,
                       static_cast<int>(g_major), static_cast<int>(g_minor));
    if (!negotiated) {
        MpapiStatusSetText(
            status, -2, MPAPI_ERR_NOT_SUPPORTED,
            "Cannot communicate with host as vantrel version is                  incompatible.Please "
            "upgrade vantrel.\n");
        return -1;
    }
    if (g_major != 0 || g_minor >= 3) {
        QvXmlCapabilities mine;
        own_capabilities(&mine, appName);
        char *request = nullptr;
        if (!QvXmlWriteCapabilities(&request, &mine))
            return 0;
        reply = nullptr;
        r = MpapiXmlCall(7, request, &reply, nullptr, &own);
        free(request);
        memset(&g_capabilities, 0, sizeof g_capabilities);
        if (reply && !QvXmlReadCapabilities(reply, &g_capabilities))
            memset(&g_capabilities, 0, sizeof g_capabilities);
        free(reply);
        if (r != 0) {
            *status = own;
            return r;
        }
        status->version = g_capabilities.versionInfo;
        snprintf(status->operatingSystem, sizeof status->operatingSystem, "%.79s",
                 g_capabilities.operatingSystem);
        return 0;
    }
    g_capabilities.compressAllowed = 0;
    return 0;
}

int MpapiSendXml(int32_t method, const char *request, char **reply, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiClientStatus(status);
    if (!request || !reply || *reply || !MpapiBoundTable()) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    int r = MpapiGetConfigId(&configId, status);
    if (r != 0)
        return r;
    char *libraryReply = nullptr;
    r = locked_session_call(status, [&](const qvmp_ExportedFuncs_t *t, qvmp_Session_t *session) {
        auto demux = reinterpret_cast<CmdDemuxFn>(t->qvmp_CmdDemux);
        if (!demux) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
            return -1;
        }
        return demux(session, &configId, method, request, &libraryReply, nullptr, nullptr, status);
    });
    if (r != 0)
        return r;
    if (!libraryReply)
        return 0;
    if (*libraryReply) {
        size_t n = strlen(libraryReply) + 1;
        *reply = static_cast<char *>(malloc(n));
        if (*reply)
            memcpy(*reply, libraryReply, n);
    }
    qvmp_StatusMsg_t release;
    MpapiClientStatus(&release);
    r = locked_session_call(&release, [&](const qvmp_ExportedFuncs_t *t, qvmp_Session_t *session) {
        return t->qvmp_SessionObjRelease(session, libraryReply, &release);
    });
    if (r != 0) {
        free(*reply);
        *reply = nullptr;
        *status = release;
        return r;
    }
    if (!*reply) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

int MpapiXmlCall(int32_t method, const char *request, char **reply, void *, qvmp_StatusMsg_t *status)
{
    // The packed form has no encoder: while a peer allows it, the base64
    // form still keeps the exchange working.
    const int form = QVXML_FORM_BASE64;
    if (!status)
        return -1;
    MpapiClientStatus(status);
    if (!request || !reply || *reply) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    size_t size = QvXmlStreamEncodedSize(request, form);
    char *encoded = static_cast<char *>(calloc(1, size ? size : 1));
    if (!encoded) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    size_t length = strlen(request);
    if (length > 0 && size > QVXML_MARKER_LENGTH) {
        memcpy(encoded, QVXML_BASE64_MARKER, QVXML_MARKER_LENGTH);
        if (OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(request), length,
                                  encoded + QVXML_MARKER_LENGTH, size - QVXML_MARKER_LENGTH) == 0)
            encoded[0] = '\0';
    }
    char *raw = nullptr;
    int r = MpapiSendXml(method, encoded, &raw, status);
    free(encoded);
    if (!raw)
        return r;
    int replyForm = QVXML_FORM_PLAIN;
    size_t decodedSize = QvXmlStreamDecodedSize(raw, &replyForm);
    bool decoded = false;
    if (decodedSize > 0 && (*reply = static_cast<char *>(calloc(1, decodedSize + 1))) != nullptr) {
        size_t rawLength = strlen(raw);
        if (replyForm == QVXML_FORM_PLAIN && rawLength < decodedSize) {
            memcpy(*reply, raw, rawLength);
            decoded = true;
        } else if (replyForm == QVXML_FORM_BASE64) {
            size_t n = OxavUtilBase64ToUchar(raw + QVXML_MARKER_LENGTH, rawLength - QVXML_MARKER_LENGTH,
                                             reinterpret_cast<uint8_t *>(*reply), decodedSize);
            if (n > 0 && n <= decodedSize) {
                (*reply)[n] = '\0';
                decoded = true;
            }
        }
    }
    free(raw);
    MpapiXmlReader *reader = nullptr;
    uint32_t major = 0;
    if (!decoded || !**reply || !QvXmlReaderOpen(&reader, *reply) ||
        !(QvXmlPushElement(reader, "XMLInterfaceVersion") && QvXmlReadUint32(reader, "major", &major) &&
          QvXmlPopElement(reader, "XMLInterfaceVersion"))) {
        QvXmlReaderFree(&reader);
        if (*reply)
            (*reply)[0] = '\0';
        MpapiStatusSetText(status, -2, MPAPI_ERR_INTERNAL, "XML internal parse error.");
        return -1;
    }
    char unsupported[65] = {};
    if (QvXmlReadText(reader, "UnsupportedCmd", unsupported, sizeof unsupported, nullptr) &&
        strtoul(unsupported, nullptr, 10) == 1) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
        r = -1;
    }
    QvXmlReaderFree(&reader);
    return r;
}

int MpapiRequestWrite(MpapiXmlWriter **writer, const char *command, const char *comment,
                      MpapiRecordWriter records, void *context, qvmp_StatusMsg_t *status)
{
    MpapiClientStatus(status);
    QvXmlSetCurrentVersion(g_major, g_minor);
    qvmp_ConfigId_t zero;
    memset(&zero, 0, sizeof zero);
    *writer = nullptr;
    if (qvmp_XmlCmdWriteHeader(writer, command, 0, status, &zero) &&
        (!comment || QvXmlWriteComment(*writer, comment)) && (!records || records(*writer, context)))
        return 0;
    if (*writer) {
        size_t size = 0;
        char *text = nullptr;
        QvXmlWriterClose(writer, &size, &text);
        free(text);
    }
    MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
    return -1;
}

int MpapiRequestExchange(int32_t method, MpapiXmlWriter **writer, const char *command,
                         MpapiXmlReader **reader, char **reply, int32_t *statusWord, qvmp_StatusMsg_t *status)
{
    char *request = nullptr;
    size_t size = 0;
    *reader = nullptr;
    *reply = nullptr;
    *statusWord = 0;
    if (!qvmp_XmlCmdClose(writer, command, &request, &size)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    qvmp_StatusMsg_t transport;
    MpapiClientStatus(&transport);
    int r = MpapiXmlCall(method, request, reply, nullptr, &transport);
    free(request);
    if (r != 0) {
        free(*reply);
        *reply = nullptr;
        *status = transport;
        return -1;
    }
    if (!*reply) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    qvmp_ConfigId_t configId;
    int complete = qvmp_XmlCmdReadHeader(reader, *reply, command, statusWord, status, &configId, &transport);
    if ((!complete && transport.errStatus == -2) || !*reader) {
        QvXmlReaderFree(reader);
        free(*reply);
        *reply = nullptr;
        *status = transport;
        return -1;
    }
    return complete ? 1 : 0;
}

int MpapiRequestFinish(MpapiXmlReader **reader, const char *command, char **reply, int32_t statusWord,
                       int recordsRead, qvmp_StatusMsg_t *status)
{
    int closed = qvmp_XmlCmdReadClose(reader, command);
    QvXmlReaderFree(reader);
    free(*reply);
    *reply = nullptr;
    if (!closed) {
        MpapiClientStatus(status);
        MpapiStatusSetText(status, -2, MPAPI_ERR_INVALID_ARG, "XML Reader Close Fail");
        return statusWord != 0 ? statusWord : -1;
    }
    if (statusWord != 0)
        return statusWord;
    return recordsRead ? 0 : -1;
}

int MpapiGetVersionInfo(qvmp_pvtVersionInfo_t *version, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtVersionInfo_t_cmd";
    if (!status)
        return -1;
    if (!version) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(version, 0, sizeof *version);
    MpapiXmlWriter *w = nullptr;
    auto records = [](MpapiXmlWriter *writer, void *c) {
        return qvmp_PvtVersionInfoStruct2Xml(writer, static_cast<qvmp_pvtVersionInfo_t *>(c));
    };
    if (MpapiRequestWrite(&w, kCommand, "params for qvmp_pvtVersion", records, version, status) != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(0, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    int read = header && QvXmlPushElement2(r, "pVersionInfo", "qvmp_pvtVersionInfo_t") &&
               QvXmlReadVersionInfo(r, "versionInfo", &version->versionInfo) &&
               QvXmlReadText(r, "versionStr", version->versionStr, sizeof version->versionStr, nullptr) &&
               QvXmlPopElement(r, "qvmp_pvtVersionInfo_t") && QvXmlPopElement(r, "pVersionInfo");
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
}

int QvXmlWriteInt64Hex(MpapiXmlWriter *w, const char *name, uint64_t value)
{
    if (!w || !name || strlen(name) >= 1024)
        return 0;
    char text[24];
    snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
    uint32_t major = 0, minor = 0;
    QvXmlGetCurrentVersion(&major, &minor);
    if (!QvXmlStartElement(w, name))
        return 0;
    if (major == 0 && minor == 2 &&
        !(QvXmlStartElement(w, "xvl") && QvXmlWriteTypeAttr(w, QVXML_TYPE_INT64) &&
          QvXmlEndElement(w, "xvl")))
        return 0;
    return QvXmlWriteString(w, text, strlen(text), QVXML_TYPE_INT64) && QvXmlEndElement(w, name);
}
