// The path summary alert, the summary and detail files and the option
// document (see host_data.h).
#include "agent_binding.h"
#include "agent_log.h"
#include "agent_private.h"
#include "host_data.h"

#include "oxav_mpapi/qvxml_cmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Gathers volume and path data through the private call table and turns it into XML: an alert
// text, the summary and detail report files, and the option document. BuildPathReports fetches the
// volumes and hands them to AgentWritePathReports, which counts them, writes the summary and then
// the detail file, and returns the alert only if both were written. BuildOptionInfo follows the
// same fetch-and-write pattern without files. Both hold AgentXmlMutex from start to end, and the
// texts they return belong to the caller, who releases them with free.
typedef int (*PvtVolInfoFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, uint32_t *,
                            qvmp_pvtVolInfo_t **, qvmp_OutBuf_t *, qvmp_StatusMsg_t *);
typedef int (*PvtOptionFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_pvtOptionInfo_t *, qvmp_StatusMsg_t *);

// The same name has to open and close a document, which is why each is kept as a constant.
constexpr const char kVolInfoCommand[] = "qvmp_pvtVolInfo_t_cmd";
constexpr const char kOptionCommand[] = "qvmp_pvtOptionInfo_t_cmd";

// Closes a writer left by a failed document and drops its text.
void abandon(MpapiXmlWriter **w)
{
    if (!*w)
        return;
    size_t size = 0;
    char *rest = nullptr;
    QvXmlWriterClose(w, &size, &rest);
    free(rest);
}

// AgentPrivateCall passes a single context pointer, so the arguments of the volume call travel in
// this bundle. Its pointers refer to locals of BuildPathReports, which outlive the call.
struct VolInfoCall {
    qvmp_InBuf_t *in;
    uint32_t *count;
    qvmp_pvtVolInfo_t **volumes;
    qvmp_OutBuf_t *out;
};

int vol_info(const qvmp_PvtExportedFuncs_t *pvt, qvmp_Session_t *session, void *context,
             qvmp_StatusMsg_t *status)
{
    auto *c = static_cast<VolInfoCall *>(context);
    auto volInfo = reinterpret_cast<PvtVolInfoFn>(pvt->qvmp_PvtVolInfo);
    // An empty table entry means the library lacks the function; that becomes a "not supported"
    // status instead of a call through null.
    if (!volInfo) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
        return -1;
    }
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    return volInfo(session, &configId, c->in, c->count, c->volumes, c->out, status);
}

int options(const qvmp_PvtExportedFuncs_t *pvt, qvmp_Session_t *session, void *context,
            qvmp_StatusMsg_t *status)
{
    auto option = reinterpret_cast<PvtOptionFn>(pvt->qvmp_PvtOption);
    if (!option) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NOT_SUPPORTED);
        return -1;
    }
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    return option(session, &configId, static_cast<qvmp_pvtOptionInfo_t *>(context), status);
}

// The "qvmp_pvtVolInfo_t_cmd" document of every volume and path.
char *detail_document(uint32_t count, const qvmp_pvtVolInfo_t *volumes, qvmp_InBuf_t *in,
                      const qvmp_OutBuf_t *out)
{
    // A count without an array would be dereferenced in the loop below. A count of 0 is fine and
    // gives a document with an empty array.
    if (count > 0 && !volumes)
        return nullptr;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    // Must come before the header is written and the version is read back, because the markup of
    // the array items depends on it.
    AgentUseDocumentVersion();
    uint32_t major = 0, minor = 0;
    AgentDocumentVersion(&major, &minor);
    MpapiXmlWriter *w = nullptr;
    // The chain stops at the first failed write, and every later step tests ok, so a failed writer
    // is not written to again.
    int ok = qvmp_XmlCmdWriteHeader(&w, kVolInfoCommand, 0, &status, &configId) &&
             QvXmlWriteComment(w, "Writing params for qvmp_pvtVolInfo") &&
             QvXmlWriteUint32(w, "numVols", count, QVXML_TYPE_UINT32) &&
             QvXmlWriteArrayInfo(w, "pVolInfo", count);
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = QvXmlStartArrayItem(w, "pVolInfo", i) && qvmp_PvtVolInfoStruct2Xml(w, &volumes[i]);
        // Items of version 0.1 are elements of their own.
        if (ok && major == 0 && minor == 1) {
            char item[32];
            // Item 3 gives "pVolInfo_3_". The longest name, with a ten-digit index, takes 20
            // characters and fits.
            snprintf(item, sizeof item, "pVolInfo_%u_", i);
            ok = QvXmlEndElement(w, item);
        }
    }
    ok = ok && qvmp_InBufStruct2Xml(w, in) && qvmp_OutBufStruct2Xml(w, out);
    char *text = nullptr;
    size_t size = 0;
    if (ok && w && qvmp_XmlCmdClose(&w, kVolInfoCommand, &text, &size))
        return text;
    abandon(&w);
    free(text);
    return nullptr;
}

void free_volumes(uint32_t count, qvmp_pvtVolInfo_t *volumes)
{
    if (volumes)
        MpapiFreeVolInfo(count, volumes);
}

} // namespace

// Sets only the path, volume and policy counts; the event counts and the start of the period are
// filled in by the caller.
void AgentCountVolumes(const qvmp_pvtVolInfo_t *volumes, uint32_t count, bool singlePathGkOk,
                       AgentPathCounts *counts)
{
    counts->totalPaths = counts->deadPaths = 0;
    counts->singlePathVols = counts->singlePathAliveVols = 0;
    counts->deadVols = counts->degradedVols = counts->nrPolicyVols = counts->bfPolicyVols = 0;
    counts->totalVols = count;
    for (uint32_t v = 0; v < count; ++v) {
        const qvmp_pvtVolInfo_t &volume = volumes[v];
        // A negative path count is taken as 0 and a large one is capped, which keeps the index
        // within pvtPathInfo.
        uint32_t paths = volume.nPaths > 0 ? static_cast<uint32_t>(volume.nPaths) : 0;
        if (paths > QVMP_MAX_PATHS)
            paths = QVMP_MAX_PATHS;
        uint32_t dead = 0;
        // A missing path entry counts towards the total but not as dead.
        for (uint32_t p = 0; p < paths; ++p)
            if (volume.pvtPathInfo[p] && volume.pvtPathInfo[p]->pvtPathData.bDead)
                ++dead;
        counts->totalPaths += paths;
        counts->deadPaths += dead;
        // With singlePathGkOk set, a gatekeeper with a single path is not counted, since that
        // setup is allowed.
        if (paths == 1 && (!volume.pvtVolData.bDevIsGateKeeper || !singlePathGkOk))
            ++counts->singlePathVols;
        // Of 4 paths, 4 dead make the volume dead, 1 to 3 make it degraded and 0 count in neither.
        // A volume without paths also meets the first test and counts as dead.
        if (dead == paths)
            ++counts->deadVols;
        else if (dead > 0)
            ++counts->degradedVols;
        if (volume.pvtVolData.policy == 6)
            ++counts->nrPolicyVols;
        else if (volume.pvtVolData.policy == 7)
            ++counts->bfPolicyVols;
    }
}

// Returns the writer with two elements still open; the caller has to end them innermost first and
// then close the writer. Null means nothing is left to release.
MpapiXmlWriter *OpenAlertEnvelope(const char *alertName)
{
    MpapiXmlWriter *w = nullptr;
    if (!QvXmlWriterOpen(&w))
        return nullptr;
    if (QvXmlWriteSubSectionVersion(w, "HostAlertEnvelope", 0, 1) &&
        QvXmlWriteSubSectionVersion(w, alertName, 0, 1))
        return w;
    abandon(&w);
    return nullptr;
}

int WriteHostPathVolAlert(const AgentPathCounts *c, bool heartbeat, char **text)
{
    *text = nullptr;
    MpapiXmlWriter *w = OpenAlertEnvelope("HostPathVolAlert");
    if (!w)
        return -1;
    int ok = QvXmlWriteComment(w, "Writing aggregate host info for Alert") &&
             QvXmlWriteUint32(w, "host_hb_interval", static_cast<uint32_t>(AgentHost.heartbeatMinutes),
                              QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "allow_single_path_configured_gk", AgentHost.singlePathGkOk ? 1 : 0,
                              QVXML_TYPE_BOOL) &&
             QvXmlWriteUint32(w, "is_heartbeat", heartbeat ? 1 : 0, QVXML_TYPE_BOOL) &&
             QvXmlWriteUint32(w, "total_path_count", c->totalPaths, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "dead_path_count", c->deadPaths, QVXML_TYPE_UINT32) &&
             QvXmlWriteText(w, "event_count_since", c->since, AGENT_SINCE_CHARS) &&
             QvXmlWriteUint32(w, "path_dead_event_count", c->pathDeadEvents, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "path_alive_event_count", c->pathAliveEvents, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "vol_dead_event_count", c->volDeadEvents, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "vol_notdead_event_count", c->volNotDeadEvents, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "single_path_vol_count", c->singlePathVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "single_path_alive_vol_count", 0, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "total_vol_count", c->totalVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "dead_vol_count", c->deadVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "degraded_vol_count", c->degradedVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "nr_policy_count", c->nrPolicyVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "bf_policy_count", c->bfPolicyVols, QVXML_TYPE_UINT32) &&
             QvXmlWriteUint32(w, "get_fresh_details_override", c->freshDetails ? 1 : 0, QVXML_TYPE_BOOL) &&
             QvXmlEndElement(w, "HostPathVolAlert") && QvXmlEndElement(w, "HostAlertEnvelope");
    size_t size = 0;
    char *document = nullptr;
    if (!ok) {
        abandon(&w);
        return -1;
    }
    if (!QvXmlWriterClose(&w, &size, &document)) {
        free(document);
        return -1;
    }
    *text = document;
    return 0;
}

// Edits the text in place; one digit replaces another, so the length stays the same. Returns true
// only if a "1" was found and changed.
bool AgentClearHeartbeatFlag(char *text)
{
    // Whatever marks the element's type (an attribute or a marker element,
    // by interface version), its value is the text before its end tag.
    for (char *at = strstr(text, "<is_heartbeat"); at; at = strstr(at + 1, "<is_heartbeat")) {
        char after = at[strlen("<is_heartbeat")];
        // Skips longer element names that merely begin with the same letters.
        if (after != '>' && after != ' ')
            continue;
        char *end = strstr(at, "</is_heartbeat>");
        if (!end)
            return false;
        char *value = end;
        // Walks back from the end tag to the nearest ">". In "<is_heartbeat>1</is_heartbeat>"
        // value then points at the 1 and end - value is 1; an empty, longer or different value is
        // refused.
        while (value > at && value[-1] != '>')
            --value;
        if (end - value != 1 || *value != '1')
            return false;
        *value = '0';
        return true;
    }
    return false;
}

bool BuildPathReports(const AgentPeriodCounts *source, bool heartbeat, char **alertText)
{
    *alertText = nullptr;
    // This mutex is taken first and AgentReportFileMutex inside it, further down. Code that holds
    // the file mutex must not wait for this one, or the two could deadlock.
    AgentMutexHold xml(AgentXmlMutex);
    qvmp_InBuf_t in;
    memset(&in, 0, sizeof in);
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    uint32_t count = 0;
    qvmp_pvtVolInfo_t *volumes = nullptr;
    VolInfoCall call{&in, &count, &volumes, &out};
    qvmp_StatusMsg_t status;
    switch (AgentPrivateCall(vol_info, &call, &status)) {
    case AGENT_CALL_DONE:
        break;
    // Without a session the existing report files stay as they are, unlike after a failed call.
    case AGENT_CALL_NO_SESSION:
        return false;
    default:
        // A failed call may already have filled in part of its results, so they are released here
        // as well.
        free_volumes(count, volumes);
        qvmp_OutBufFreeLists(&out);
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_DEVICES, "error=%d.", static_cast<int>(status.errNo));
        // The next summary or detail request finds no file and answers
        // with its own error.
        AgentRemoveReportFile(AgentReportFiles.summary);
        AgentRemoveReportFile(AgentReportFiles.detail);
        return false;
    }
    bool ok = AgentWritePathReports(count, volumes, &in, &out, source, heartbeat, alertText);
    free_volumes(count, volumes);
    qvmp_OutBufFreeLists(&out);
    return ok;
}

bool AgentWritePathReports(uint32_t count, const qvmp_pvtVolInfo_t *volumes, qvmp_InBuf_t *in,
                           const qvmp_OutBuf_t *out, const AgentPeriodCounts *source, bool heartbeat,
                           char **alertText)
{
    *alertText = nullptr;
    // No volumes is only a warning; both files are still written, with volume and path counts of
    // zero.
    if (count == 0)
        LogAgentEvent(AGENT_LOG_WARNING, AGENT_MSG_NO_DEVICES, "%s", "");

    AgentPathCounts counts;
    memset(&counts, 0, sizeof counts);
    AgentCountVolumes(volumes, count, AgentHost.singlePathGkOk, &counts);
    snprintf(counts.since, sizeof counts.since, "%s", source->since);
    counts.pathDeadEvents = source->pathDeadEvents;
    counts.pathAliveEvents = source->pathAliveEvents;
    counts.volDeadEvents = source->volDeadEvents;
    counts.volNotDeadEvents = source->volNotDeadEvents;
    counts.freshDetails = source->freshDetails;

    AgentUseDocumentVersion();
    char *alert = nullptr;
    bool ok = false;
    char *detail = nullptr;
    if (WriteHostPathVolAlert(&counts, heartbeat, &alert) != 0) {
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_SUMMARY_XML, "%s", "");
    } else {
        // The summary file always says it is no heartbeat.
        char *summary = strdup(alert);
        if (summary && heartbeat && !AgentClearHeartbeatFlag(summary))
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_HEARTBEAT_TAG, "%s", "");
        bool written = false;
        {
            // The file mutex covers just the write, so readers do not wait while the detail
            // document is built.
            AgentMutexHold files(AgentReportFileMutex);
            written = summary && AgentWriteReportFile(AgentReportFiles.summary, summary);
        }
        free(summary);
        if (!written) {
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_FILE_ACCESS, "File path :%s.", AgentReportFiles.summary);
        } else if (!(detail = detail_document(count, volumes, in, out))) {
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_DETAIL_XML, "%s", "");
        } else {
            AgentMutexHold files(AgentReportFileMutex);
            ok = AgentWriteReportFile(AgentReportFiles.detail, detail);
            if (!ok)
                LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_FILE_ACCESS, "File path :%s.",
                              AgentReportFiles.detail);
        }
    }
    free(detail);
    // Ownership of the alert passes to the caller only on full success; otherwise it is freed and
    // *alertText stays null.
    if (ok)
        *alertText = alert;
    else
        free(alert);
    return ok;
}

bool BuildOptionInfo(char **text)
{
    *text = nullptr;
    AgentMutexHold xml(AgentXmlMutex);
    qvmp_pvtOptionInfo_t record;
    // Zeroed so that fields the call leaves untouched do not reach the document as random memory.
    memset(&record, 0, sizeof record);
    qvmp_StatusMsg_t status;
    switch (AgentPrivateCall(options, &record, &status)) {
    case AGENT_CALL_DONE:
        break;
    case AGENT_CALL_NO_SESSION:
        return false;
    default:
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_OPTIONS, "error=%d.", static_cast<int>(status.errNo));
        return false;
    }
    AgentUseDocumentVersion();
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    MpapiXmlWriter *w = nullptr;
    char *document = nullptr;
    size_t size = 0;
    bool ok = qvmp_XmlCmdWriteHeader(&w, kOptionCommand, 0, &status, &configId) &&
              QvXmlWriteComment(w, "Writing params for qvmp_pvtOption") &&
              qvmp_PvtOptionInfoStruct2Xml(w, &record) &&
              qvmp_XmlCmdClose(&w, kOptionCommand, &document, &size);
    // Cleans up after a failed step in the chain and does nothing if the writer is already null.
    abandon(&w);
    if (!ok || !document) {
        free(document);
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_OPTION_XML, "error=%d.", static_cast<int>(status.errNo));
        return false;
    }
    // The document is copied to make room for a closing line feed: 100 characters need 102 bytes,
    // and copying 2 bytes of "\n" brings the terminating zero along.
    size_t length = strlen(document);
    *text = static_cast<char *>(malloc(length + 2));
    if (*text) {
        memcpy(*text, document, length);
        memcpy(*text + length, "\n", 2);
    }
    free(document);
    return *text != nullptr;
}
