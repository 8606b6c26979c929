// The frame of a command document.
#include "oxav_mpapi/qvxml_cmd.h"

#include "oxav_mpapi/mpapi_frame.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Gives back a writer whose document went wrong.
int abandon(MpapiXmlWriter **writer)
{
    // Closing is how a writer is released, and it hands back text that must be freed. The fixed 0
    // lets callers return this call directly as their failure.
    size_t size;
    char *text = nullptr;
    QvXmlWriterClose(writer, &size, &text);
    free(text);
    return 0;
}

} // namespace

// Leaves two elements open, MpapiLibrary and the command inside it, both marked version 0.1. The
// caller writes its records and ends with qvmp_XmlCmdClose, given the same command.
int qvmp_XmlCmdOpen(MpapiXmlWriter **writer, const char *command)
{
    if (!writer || !command || !QvXmlWriterOpen(writer))
        return 0;
    if (QvXmlWriteSubSectionVersion(*writer, "MpapiLibrary", 0, 1) &&
        QvXmlWriteSubSectionVersion(*writer, command, 0, 1))
        return 1;
    return abandon(writer);
}

int qvmp_XmlCmdWriteHeader(MpapiXmlWriter **writer, const char *command, int32_t statusWord,
                           const qvmp_StatusMsg_t *status, const qvmp_ConfigId_t *configId)
{
    if (!status || !configId || !qvmp_XmlCmdOpen(writer, command))
        return 0;
    // If one record fails, the document is given up, so after a 0 the caller has nothing to close.
    if (qvmp_StatusMsgStruct2Xml(*writer, status) && qvmp_ConfigIdStruct2Xml(*writer, configId) &&
        QvXmlWriteInt32(*writer, "qvmp_Status_t", statusWord))
        return 1;
    return abandon(writer);
}

int qvmp_XmlCmdClose(MpapiXmlWriter **writer, const char *command, char **text, size_t *size)
{
    if (!writer || !*writer || !command || !text)
        return 0;
    // Elements end in the reverse of the order in which qvmp_XmlCmdOpen started them. The writer
    // is closed below even if this fails; text is set on success alone, and the caller then frees
    // it.
    int ok = QvXmlEndElement(*writer, command) && QvXmlEndElement(*writer, "MpapiLibrary");
    char *out = nullptr;
    if (!QvXmlWriterClose(writer, size, &out) || !ok) {
        free(out);
        return 0;
    }
    *text = out;
    return 1;
}

// Leaves the reader positioned inside the command element. When a version does not fit, the reader
// is not freed here and *reader still refers to it.
int qvmp_XmlCmdReadOpen(MpapiXmlReader **reader, const char *text, const char *command,
                        qvmp_StatusMsg_t *status)
{
    if (!reader || !text || !QvXmlReaderOpen(reader, text)) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INTERNAL, "XML Internal Parse Error");
        return 0;
    }
    MpapiXmlReader *r = *reader;
    uint32_t major = 0, minor = 0;
    QvXmlPushElement(r, "MpapiLibrary");
    QvXmlReadUint32(r, "SubSectionMajorVersion", &major);
    QvXmlReadUint32(r, "SubSectionMinorVersion", &minor);
    // Only the major version decides, so a document with version 0.2 is still read.
    if (major != 0) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INTERNAL, "XML Major Version Mismatch");
        return 0;
    }
    if (!command) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INTERNAL, "XML Structure Version Mismatch");
        return 0;
    }
    QvXmlPushElement(r, command);
    QvXmlReadUint32(r, "SubSectionMajorVersion", &major);
    QvXmlReadUint32(r, "SubSectionMinorVersion", &minor);
    if (major != 0) {
        MpapiStatusSetText(status, -2, MPAPI_ERR_INTERNAL, "XML Structure Version Mismatch");
        return 0;
    }
    return 1;
}

int qvmp_XmlCmdReadHeader(MpapiXmlReader **reader, const char *text, const char *command, int32_t *statusWord,
                          qvmp_StatusMsg_t *status, qvmp_ConfigId_t *configId, qvmp_StatusMsg_t *caller)
{
    // Set ahead of the null check, so that a missing argument already has its error in the
    // caller's record.
    if (caller)
        MpapiStatusSet(caller, -2, MPAPI_ERR_INVALID_ARG);
    if (!reader || !text || !command || !statusWord || !status || !configId || !caller)
        return 0;
    if (!qvmp_XmlCmdReadOpen(reader, text, command, caller))
        return 0;
    MpapiXmlReader *r = *reader;
    int ok = qvmp_StatusMsgXml2Struct(r, status);
    // The &= keeps reading after a failure, so whatever is present gets filled in before the
    // missing field is reported.
    ok &= QvXmlReadInt32(r, "qvmp_Status_t", statusWord);
    ok &= qvmp_ConfigIdXml2Struct(r, configId);
    if (!ok) {
        caller->errStatus = -13;
        caller->errNo = MPAPI_ERR_XML_FIELD_MISSING;
        return 0;
    }
    return 1;
}

// Frees the reader even when leaving the elements fails, so the caller must not use or close it
// again after either result.
int qvmp_XmlCmdReadClose(MpapiXmlReader **reader, const char *command)
{
    if (!reader || !*reader)
        return 0;
    int ok = QvXmlPopElement(*reader, command) && QvXmlPopElement(*reader, "MpapiLibrary");
    QvXmlReaderFree(reader);
    return ok;
}

// Like qvmp_XmlCmdReadClose, but a failed close is also reported in caller. An empty reader
// returns 0 without a message.
int qvmp_XmlCmdReaderClose(MpapiXmlReader **reader, const char *command, qvmp_StatusMsg_t *caller)
{
    if (!reader || !*reader)
        return 0;
    int ok = qvmp_XmlCmdReadClose(reader, command);
    if (!ok)
        MpapiStatusSetText(caller, -2, MPAPI_ERR_INVALID_ARG, "XML Reader Close Fail");
    return ok;
}
