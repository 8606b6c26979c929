// zarvomt dump: one diagnostic XML document on standard error holding the
// version, the option settings, every volume with its paths and the
// persistent configuration, each section fetched with its command client.
//
// The clients write their requests in the negotiated interface version and
// leave it in the process-wide writer version; the dump is written in the
// tool's own, so that version is set again after every client call.
#include "zarvomt_dump.h"

#include "mpapi_client.h"
#include "qv_loadsave.h"
#include "zarvomt.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// Writes four sections through one XML writer and collects their failures in a bit mask. cmdDump
// opens the document, runs the sections in a fixed order and finishes the document even when some
// failed. A section returns 0 once its data was fetched and 7 if not, so one failed fetch costs
// only its own section, and a failure while writing is not reported. Between its last fetch and
// its first write each section must call this function, or it would be written in the version a
// client call left behind.
void own_version(void)
{
    QvXmlSetCurrentVersion(0, static_cast<uint32_t>(zarvomtOutputXmlMinor));
}

int dump_options(MpapiXmlWriter *w)
{
    qvmp_pvtOptionInfo_t options;
    memset(&options, 0, sizeof options);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    int r = MpapiGetPvtOptions(&options, &status);
    own_version();
    if (r != 0)
        return 7;
    // Each step runs only if the one before it succeeded, so the end tag is not written after a
    // failed start or body.
    if (QvXmlStartElement(w, "optionInfo"))
        if (qvmp_PvtOptionInfoStruct2Xml(w, &options))
            QvXmlEndElement(w, "optionInfo");
    return 0;
}

// Also works after a failed fetch, because the caller starts with zeroed structures and free
// accepts null. The extension list is cleared after it is freed, so no dangling pointer or old
// count is left.
void free_persist(qvmp_pvtVols_PersistData_t *vols, qvmp_pvtArrPorts_PersistData_t *arrays,
                  qvmp_pvtMp_ExtsPersistData_t *exts)
{
    qvmp_PvtVolsPersistDataFree(vols);
    qvmp_PvtArrPortsPersistDataFree(arrays);
    free(exts->exts);
    exts->exts = nullptr;
    exts->nExts = 0;
}

} // namespace

int dumpVersionInfo(MpapiXmlWriter *w)
{
    qvmp_pvtVersionInfo_t version;
    memset(&version, 0, sizeof version);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    int r = MpapiGetVersionInfo(&version, &status);
    own_version();
    if (r != 0)
        return 7;
    // A writing failure leaves the section incomplete; the fetch succeeded.
    (void)(QvXmlStartElement(w, "versionInfo") && QvXmlStartElement(w, "qvmp_pvtVersionInfo_t") &&
           QvXmlWriteVersionInfo(w, "versionInfo", &version.versionInfo) &&
           QvXmlWriteText(w, "versionStr", version.versionStr, sizeof version.versionStr - 1) &&
           QvXmlEndElement(w, "qvmp_pvtVersionInfo_t") && QvXmlEndElement(w, "versionInfo"));
    return 0;
}

int dumpDevAll(MpapiXmlWriter *w)
{
    qvmp_InBuf_t in;
    memset(&in, 0, sizeof in);
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    int r = MpapiGetPvtVolInfo(&in, &count, &volumes, &out, &status);
    own_version();
    int result = 7;
    if (r == 0) {
        result = 0;
        // Opens the section with its two section versions; stops at the
        // first writing failure.
        (void)(QvXmlWriteSubSectionVersion(w, "qvmp_pvtDisplayDevAll", 0, 0) &&
               QvXmlWriteUint32(w, "numVols", count, QVXML_TYPE_UINT32) &&
               MpapiWriteVolInfoList(w, volumes, count));
        // Stands outside the chain above, so the section is closed even if the volume list could
        // not be written completely.
        QvXmlEndElement(w, "qvmp_pvtDisplayDevAll");
    }
    // Runs whether or not the fetch worked. The count and the pointer start at 0 and null, so
    // there is always something defined to pass.
    MpapiFreeVolInfo(count, volumes);
    qvmp_OutBufFreeLists(&out);
    qvmp_InBufFreeLists(&in);
    return result;
}

// All or nothing: the four parts are fetched first and written only if each fetch succeeded, so a
// failure in the last one leaves the whole section out.
int dumpPersistData(MpapiXmlWriter *w)
{
    own_version();
    qvmp_InBuf_t in;
    memset(&in, 0, sizeof in);
    in.cmd = 9; // read
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    // The "no" twins are the empty input side of each call, as this command only reads; the
    // results arrive in the others.
    qvmp_pvtVols_PersistData_t vols{}, noVols{};
    qvmp_pvtArrPorts_PersistData_t arrays{}, noArrays{};
    qvmp_pvtMp_ExtsPersistData_t exts{}, noExts{};
    qvmp_pvtMp_GlobalPersistData_t global{}, noGlobal{};
    // Run between two fetches. It releases the lists of the last reply before the buffer is
    // zeroed, as the pointers would otherwise be lost, and renews the status. The reply of the
    // last fetch is released after the chain.
    auto next = [&]() {
        qvmp_OutBufFreeLists(&out);
        memset(&out, 0, sizeof out);
        MpapiClientStatus(&status);
    };
    int r = ZarvomtVolsPersistCmd(&in, &noVols, &vols, &out, &status);
    if (r == 0) {
        next();
        r = ZarvomtArrPortsPersistCmd(&in, &noArrays, &arrays, &out, &status);
    }
    if (r == 0) {
        next();
        r = ZarvomtExtsPersistCmd(&in, &noExts, &exts, &out, &status);
    }
    if (r == 0) {
        next();
        r = ZarvomtGlobalPersistCmd(&in, &noGlobal, &global, &out, &status);
    }
    qvmp_OutBufFreeLists(&out);
    // One call is enough here, as nothing is written between the fetches.
    own_version();
    int result = 7;
    if (r == 0) {
        result = 0;
        (void)(qvmp_PvtVolsPersistDataStruct2Xml(w, "volumes_data", &vols) &&
               qvmp_PvtArrPortsPersistDataStruct2Xml(w, &arrays) &&
               qvmp_PvtMpExtsPersistDataStruct2Xml(w, "extensions_data", &exts) &&
               qvmp_PvtMpGlobalPersistDataStruct2Xml(w, "global_data", &global));
    }
    free_persist(&vols, &arrays, &exts);
    return result;
}

int cmdDump(void)
{
    own_version();
    MpapiXmlWriter *w = nullptr;
    if (!qvmp_XmlCmdOpen(&w, "qvmp_pvtDumpInfo_cmd")) {
        if (w) {
            // The outer elements failed: the document without sections.
            size_t size = 0;
            char *text = nullptr;
            if (QvXmlWriterClose(&w, &size, &text) && text)
                fprintf(stderr, "%s\n", text);
            free(text);
        }
        return 7;
    }
    // One bit for each section, so that several failures can be reported together: options and
    // volumes failing give 0x2 | 0x8 = 0xa. The trace lines below test the same bits and must be
    // kept in step.
    uint32_t mask = 0;
    if (dumpVersionInfo(w) != 0)
        mask |= 0x1;
    if (dump_options(w) != 0)
        mask |= 0x2;
    if (dumpDevAll(w) != 0)
        mask |= 0x8;
    if (dumpPersistData(w) != 0)
        mask |= 0x10;
    MpapiEchoFinish(&w, "qvmp_pvtDumpInfo_cmd", 1);
    if (mask) {
        ZarvomtPrint("%s", "Warning: Incomplete dump\n");
        ZarvomtTrace("QVMT dump error: 0x%x\n", mask);
        if (mask & 0x1)
            ZarvomtTrace("%s", "\tVersion dump error\n");
        if (mask & 0x2)
            ZarvomtTrace("%s", "\tOptions dump error\n");
        if (mask & 0x8)
            ZarvomtTrace("%s", "\tDevs dump error\n");
        if (mask & 0x10)
            ZarvomtTrace("%s", "\tPersistent Information dump error\n");
    }
    // An incomplete dump still counts as success; the printed warning is what tells the user. Only
    // a document that could not be opened gives 7.
    return 0;
}
