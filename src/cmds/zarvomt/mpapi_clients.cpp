// Clients of the options, management and unmanaged-device methods.
#include "mpapi_client.h"

#include <stdlib.h>
#include <string.h>

namespace
{

struct Buffers {
    qvmp_InBuf_t *in;
    qvmp_OutBuf_t *out;
};

} // namespace

int MpapiGetPvtOptions(qvmp_pvtOptionInfo_t *options, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtOptionInfo_t_cmd";
    if (!status)
        return -1;
    if (!options) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    memset(options, 0, sizeof *options);
    MpapiXmlWriter *w = nullptr;
    auto records = [](MpapiXmlWriter *writer, void *c) {
        return qvmp_PvtOptionInfoStruct2Xml(writer, static_cast<qvmp_pvtOptionInfo_t *>(c));
    };
    if (MpapiRequestWrite(&w, kCommand, "Writing params for qvmp_pvtOption", records, options, status) != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(1, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    int read = qvmp_PvtOptionInfoXml2Struct(r, options) && header;
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
}

int MpapiManageMethod(qvmp_InBuf_t *in, qvmp_OutBuf_t *out, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtManageMethodInfo_t_cmd";
    if (!status)
        return -1;
    if (!in || !out) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    MpapiXmlWriter *w = nullptr;
    Buffers buffers{in, out};
    auto records = [](MpapiXmlWriter *writer, void *c) {
        auto *b = static_cast<Buffers *>(c);
        return qvmp_InBufStruct2Xml(writer, b->in) && qvmp_OutBufStruct2Xml(writer, b->out) ? 1 : 0;
    };
    if (MpapiRequestWrite(&w, kCommand, "Writing params for qvmp_pvtManageMethod", records, &buffers,
                          status) != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(3, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    // The reply's input buffer replaces the caller's only in its values: the
    // caller keeps its own name lists.
    qvmp_InBuf_t back;
    memset(&back, 0, sizeof back);
    qvmp_OutBuf_t results;
    memset(&results, 0, sizeof results);
    int read = qvmp_InBufXml2Struct(r, &back) && qvmp_OutBufXml2Struct(r, &results) && header;
    if (read) {
        qvmp_Name_t *names = in->devNames, *ids = in->devIds, *second = in->names2;
        uint32_t numNames2 = in->numNames2;
        qvmp_InBufFreeLists(&back);
        *in = back;
        in->devNames = names;
        in->devIds = ids;
        in->names2 = second;
        in->numNames2 = numNames2;
        *out = results;
    } else {
        qvmp_InBufFreeLists(&back);
        qvmp_OutBufFreeLists(&results);
    }
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
}

int MpapiSetPvtOption(const qvmp_pvtMp_CmdStatus_t *word, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtMp_CmdStatus_t";
    if (!status)
        return -1;
    MpapiClientStatus(status);
    if (!word) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    uint32_t major = 0, minor = 0;
    MpapiNegotiatedVersion(&major, &minor);
    QvXmlSetCurrentVersion(major, minor);
    qvmp_ConfigId_t zero;
    memset(&zero, 0, sizeof zero);
    MpapiXmlWriter *w = nullptr;
    char *request = nullptr;
    size_t size = 0;
    int ok = qvmp_XmlCmdWriteHeader(&w, kCommand, 0, status, &zero) && QvXmlStartElement(w, "pMpInCmdInfo") &&
             QvXmlStartElement(w, "qvmp_pvtMp_CmdStatus_t") &&
             QvXmlWriteUint32(w, "Cmd", word->Cmd, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "Status", word->Status, QVXML_TYPE_UINT32) &&
             QvXmlEndElement(w, "qvmp_pvtMp_CmdStatus_t") && QvXmlEndElement(w, "pMpInCmdInfo");
    if (ok) {
        ok = qvmp_XmlCmdClose(&w, kCommand, &request, &size);
    } else if (w) {
        QvXmlWriterClose(&w, &size, &request);
        free(request);
        request = nullptr;
    }
    if (!ok) {
        free(request);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    qvmp_StatusMsg_t sent;
    char *reply = nullptr;
    int r = MpapiXmlCall(20, request, &reply, nullptr, &sent);
    free(request);
    free(reply);
    if (r != 0) {
        *status = sent;
        return -1;
    }
    return 0;
}

int MpapiScsiCmd(qvmp_pvtScsiInfo_t *request, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtScsiInfo_t_cmd";
    if (!status)
        return -1;
    if (!request) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (!request->devName || strnlen(request->devName, QVMP_SCSI_NAME_MAX + 1) > QVMP_SCSI_NAME_MAX) {
        MpapiClientStatus(status);
        MpapiStatusSet(status, -2, MPAPI_ERR_INTERNAL);
        return -1;
    }
    MpapiXmlWriter *w = nullptr;
    auto records = [](MpapiXmlWriter *writer, void *c) {
        auto *q = static_cast<qvmp_pvtScsiInfo_t *>(c);
        return qvmp_StrNameStruct2Xml(writer, q->devName) && qvmp_ZarvoSCSICdbStruct2Xml(writer, &q->cdb) &&
                       qvmp_ZarvoSCSIStatusStruct2Xml(writer, &q->status)
                   ? 1
                   : 0;
    };
    if (MpapiRequestWrite(&w, kCommand, "Writing SCSI information", records, request, status) != 0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(8, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    char *name = static_cast<char *>(calloc(1, QVMP_SCSI_NAME_BYTES));
    if (!name) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        MpapiRequestFinish(&r, kCommand, &reply, 0, 0, status);
        return -1;
    }
    request->devName = name;
    int read = qvmp_StrNameXml2Struct(r, name);
    // A command without data carries no data leaves: its record reads as
    // incomplete, yet every field of it came back.
    int cdb = qvmp_ZarvoSCSICdbXml2Struct(r, &request->cdb) ||
              (request->cdb.nExtendedDataBytes == 0 && !request->cdb.pExtendedData);
    read = read && cdb && qvmp_ZarvoSCSIStatusXml2Struct(r, &request->status) && header;
    return MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
}

void MpapiFreeUnmanagedList(qvmp_UnmanagedDisplayList_t *entries, uint32_t count)
{
    if (!entries)
        return;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t p = 0; p < entries[i].numPaths; ++p) {
            if (entries[i].ppPaths)
                free(entries[i].ppPaths[p]);
            if (entries[i].ppHwPaths)
                free(entries[i].ppHwPaths[p]);
        }
        free(entries[i].ppPaths);
        free(entries[i].ppHwPaths);
    }
    free(entries);
}

int qvmp_UnmanagedDisplayListXml2Struct(MpapiXmlReader *r, qvmp_UnmanagedDisplayList_t *entry,
                                        qvmp_StatusMsg_t *status)
{
    if (!r || !entry || !status)
        return 0;
    int ok = QvXmlPushElement2(r, "volumeList", "qvmp_UnmanagedDisplayList_t");
    uint32_t paths = 0;
    QvXmlReadArrayCount(r, "numPaths", &paths);
    entry->numPaths = paths;
    if (paths) {
        entry->ppPaths = static_cast<char **>(calloc(paths, sizeof(char *)));
        entry->ppHwPaths = static_cast<char **>(calloc(paths, sizeof(char *)));
        if (!entry->ppPaths || !entry->ppHwPaths) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            return 0;
        }
    }
    for (uint32_t i = 0; i < paths; ++i) {
        ok &= QvXmlPushArrayItem(r, "numPaths", i) && QvXmlPushElement(r, "ppPathsHwPaths");
        entry->ppPaths[i] = static_cast<char *>(calloc(1, MPAPI_UNMANAGED_TEXT_BYTES));
        entry->ppHwPaths[i] = static_cast<char *>(calloc(1, MPAPI_UNMANAGED_TEXT_BYTES));
        if (!entry->ppPaths[i] || !entry->ppHwPaths[i]) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            return 0;
        }
        ok &= QvXmlReadText(r, "ppPaths", entry->ppPaths[i], MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
        ok &= QvXmlReadText(r, "ppHwPaths", entry->ppHwPaths[i], MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
        // The item step is the array's (text dialects) or the element's.
        ok &= QvXmlPopElement(r, "ppPathsHwPaths") &&
              (QvXmlPopArrayItem(r, "numPaths", i) || QvXmlPopArrayItem(r, "ppPathsHwPaths", i));
    }
    ok &= QvXmlReadText(r, "strSssn", entry->strSssn, MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
    ok &= QvXmlReadText(r, "strVid", entry->strVid, MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
    ok &= QvXmlReadText(r, "strVn", entry->strVn, MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
    ok &= QvXmlReadText(r, "strArray", entry->strArray, MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
    ok &= QvXmlReadText(r, "lamName", entry->lamName, MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
    ok &= QvXmlReadText(r, "lamPrintable", entry->lamPrintable, MPAPI_UNMANAGED_TEXT_BYTES, nullptr);
    ok &= QvXmlPopElement(r, "qvmp_UnmanagedDisplayList_t") && QvXmlPopElement(r, "volumeList");
    return ok ? 1 : 0;
}

int MpapiGetUnmanagedList(qvmp_UnmanagedDisplayList_t **entries, uint32_t *count, qvmp_StatusMsg_t *status)
{
    static const char kCommand[] = "qvmp_pvtUnmanagedInfo_t_cmd";
    if (!status)
        return -1;
    if (!entries || !count) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *entries = nullptr;
    *count = 0;
    MpapiXmlWriter *w = nullptr;
    auto records = [](MpapiXmlWriter *writer, void *) {
        return QvXmlStartElement(writer, "pUnmanagedInfo") &&
                       QvXmlStartElement(writer, "qvmp_pvtUnmanagedInfo_t") &&
                       QvXmlWriteArrayInfo(writer, "numEntries", 0) &&
                       QvXmlEndElement(writer, "qvmp_pvtUnmanagedInfo_t") &&
                       QvXmlEndElement(writer, "pUnmanagedInfo")
                   ? 1
                   : 0;
    };
    if (MpapiRequestWrite(&w, kCommand, "Writing params for qvmp_pvtUnmanaged", records, nullptr, status) !=
        0)
        return -1;
    MpapiXmlReader *r = nullptr;
    char *reply = nullptr;
    int32_t statusWord = 0;
    int header = MpapiRequestExchange(13, &w, kCommand, &r, &reply, &statusWord, status);
    if (header < 0)
        return -1;
    int read = QvXmlPushElement2(r, "pUnmanagedInfo", "qvmp_pvtUnmanagedInfo_t");
    uint32_t n = 0;
    QvXmlReadArrayCount(r, "numEntries", &n);
    qvmp_UnmanagedDisplayList_t *list = nullptr;
    if (read && n > 0) {
        list = static_cast<qvmp_UnmanagedDisplayList_t *>(calloc(n, sizeof *list));
        if (!list) {
            MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
            read = 0;
            n = 0;
        }
    }
    for (uint32_t i = 0; read && i < n; ++i)
        read = QvXmlPushArrayItem(r, "volumeList", i) &&
               qvmp_UnmanagedDisplayListXml2Struct(r, &list[i], status) &&
               QvXmlPopArrayItem(r, "volumeList", i);
    read = read && QvXmlPopElement(r, "qvmp_pvtUnmanagedInfo_t") && QvXmlPopElement(r, "pUnmanagedInfo") &&
           header;
    int result = MpapiRequestFinish(&r, kCommand, &reply, statusWord, read, status);
    if (statusWord != 0) {
        MpapiFreeUnmanagedList(list, n);
        return statusWord;
    }
    *entries = list;
    *count = n;
    return result;
}
