// The performance-data thread (see host_data.h): each performance-data-ready
// event of the multipath driver becomes a cooked sample, the Windows
// performance counters, the performance report file and (with the
// monitors) a PMI alert. Its first failure ends it for good.
#include "agent_binding.h"
#include "agent_log.h"
#include "host_agent.h"
#include "host_data.h"

#include "mpapi_client.h"
#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/host_info.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Each round runs from a bounded driver wait in PerfDataThread to cook(), which is handed just the
// index from the event reply. cook() opens its own session for that event, fills three structures
// through one private library call, and passes them to the update hook and then to
// perf_document(). The XML is built under AgentXmlMutex and the file written under PerfFileMutex,
// one after the other and never nested. AgentPerfStop is tested only between rounds, so a stop
// request takes effect once the current wait or cook() returns.
volatile int32_t AgentPerfStop;

namespace
{

// The cast to this type in cook() switches off the compiler's checking, so the parameters must
// match the library's function one for one.
typedef int (*PvtPerfGetCookedFn)(qvmp_Session_t *, qvmp_ConfigId_t *, qvmp_InBuf_t *, qvmp_OutBuf_t *,
                                  PMIConsolidatedPerfData *, qvmp_StatusMsg_t *);

constexpr uint64_t kPerfDataReady = 0x0200000000010000ull;
// Together with a return code of -3 this status means that the wait ended without an event, which
// is the one failure the loop survives.
constexpr uint32_t kDriverNoEvent = 0x81D0;
// With no events coming in, this timeout bounds how long a stop request goes unnoticed.
constexpr uint32_t kWaitSeconds = 3;
constexpr const char kCommand[] = "qvmp_pvtGetCooked_t_cmd";
constexpr const char kPerfModule[] = "QV ";

// The cooked-performance document; null when it cannot be written.
char *perf_document(qvmp_InBuf_t *in, const qvmp_OutBuf_t *out, const PMIConsolidatedPerfData *data,
                    bool *failed)
{
    // The document's header gets this fresh status and a zeroed config id, not the ones used in
    // the cooking call.
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    qvmp_ConfigId_t configId;
    memset(&configId, 0, sizeof configId);
    AgentUseDocumentVersion();
    // The && chain below stops at the first step that fails, so the steps must stay in document
    // order. The last argument for the data section is in->xtraSetVal[0], which cook() sets to 4.
    MpapiXmlWriter *w = nullptr;
    char *text = nullptr;
    size_t size = 0;
    *failed = !(qvmp_XmlCmdWriteHeader(&w, kCommand, 0, &status, &configId) &&
                QvXmlWriteComment(w, "Writing params for qvmp_pvtGetCooked") && qvmp_InBufStruct2Xml(w, in) &&
                qvmp_OutBufStruct2Xml(w, out) &&
                qvmp_PMIConsolidatedPerfDataStruct2Xml(w, data, in->xtraSetVal[0]) &&
                qvmp_XmlCmdClose(&w, kCommand, &text, &size));
    // A writer still open here is closed just to release it, and the text it yields is thrown
    // away.
    if (w) {
        char *rest = nullptr;
        QvXmlWriterClose(&w, &size, &rest);
        free(rest);
    }
    // free accepts null, so this works whether or not the closing step produced text. Null can
    // also come back with *failed false, which is why cook() tests the two cases apart.
    if (*failed) {
        free(text);
        return nullptr;
    }
    return text;
}

struct CookedCall {
    qvmp_InBuf_t *in;
    qvmp_OutBuf_t *out;
    PMIConsolidatedPerfData *data;
};

// One cycle after an event with `index`: false ends the thread.
bool cook(uint32_t index)
{
    if (!InitMpapiOnce())
        return false;
    uint64_t session = 0;
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    if (MpapiSessionOpen(&session, 0, &status) != 0) {
        AgentDirectEntry(1, kPerfModule, "perf data cook: qvmpStatus = %d Ext (%s) Str (%s)\n",
                         static_cast<int>(status.errNo), "Mpx", "mpapi session open error");
        return false;
    }
    qvmp_InBuf_t in;
    memset(&in, 0, sizeof in);
    // The event's index selects what is cooked, and the same structure is later written into the
    // document as the call's input.
    in.setVal = index;
    in.xtraSetVal[0] = 4;
    qvmp_OutBuf_t out;
    memset(&out, 0, sizeof out);
    PMIConsolidatedPerfData data;
    memset(&data, 0, sizeof data);
    bool keepGoing = true;
    const qvmp_PvtExportedFuncs_t *pvt = nullptr;
    qvmp_Session_t *object = nullptr;
    // Success here is paired with the MpapiUnlock below, and the table and session object are used
    // only between the two.
    int r = MpapiGetPvtFuncs(session, &pvt, &object, &status);
    if (r == 0) {
        auto cooked = reinterpret_cast<PvtPerfGetCookedFn>(pvt->qvmp_PvtPerfGetCooked);
        qvmp_ConfigId_t configId;
        memset(&configId, 0, sizeof configId);
        // A missing table entry becomes -1 and so takes the same error path as a failed call.
        r = cooked ? cooked(object, &configId, &in, &out, &data, &status) : -1;
        // The unlock has its own status so that the cooking call's errStatus and text survive for
        // the test and log entry below.
        qvmp_StatusMsg_t unlock;
        MpapiClientStatus(&unlock);
        MpapiUnlock(&unlock);
    }
    // Both results must be zero: a call that returns 0 but sets errStatus still ends the thread.
    if (r != 0 || status.errStatus != 0) {
        AgentDirectEntry(1, nullptr, "perf data cook: qvmpStatus = %d Ext (%s) Str (%s) Status (%s)\n", r,
                         "Mpx", "mpapi internal err", status.data);
        keepGoing = false;
    } else {
        // The hook runs before any report work, so it gets the sample even if the XML or the file
        // then fails.
        if (AgentPerfUpdate && data.bGotCookedData)
            AgentPerfUpdate(&data);
        char *text = nullptr;
        // Without an agent the report and the index hand-over are skipped, but the cycle still
        // counts as a success.
        if (AgentExists()) {
            bool failed = false;
            {
                // The inner braces release this mutex before the file is written, so slow disk
                // work does not hold up other XML users.
                AgentMutexHold xml(AgentXmlMutex);
                text = perf_document(&in, &out, &data, &failed);
            }
            if (failed) {
                AgentDirectEntry(1, nullptr,
                                 "perf data cook: qvmpStatus %d localStatusMsg.errNo %d Ext (%s) Str (%s)\n",
                                 -1, static_cast<int>(status.errNo), "Mpx", "perf info convert to XML error");
                keepGoing = false;
            } else if (!text || !*text) {
                AgentDirectEntry(1, nullptr, "perf data cook: qvmpStatus = %d Ext (%s) Str (%s)\n", 0, "Mpx",
                                 "perf XML file write error");
                keepGoing = false;
            } else {
                AgentMutexHold file(PerfFileMutex);
                if (!AgentWriteReportFile(AgentReportFiles.perf, text)) {
                    AgentDirectEntry(1, nullptr, "perf data cook: qvmpStatus = %d Ext (%s) Str (%s)\n", 0,
                                     "Mpx", "perf file open error");
                    keepGoing = false;
                }
            }
            free(text);
            // The index is handed over only after the file with its sample has been written.
            if (keepGoing)
                AgentHandOverPerfIndex(index);
        }
    }
    // Every path that opened the session ends here. The structures were zeroed before the call, so
    // their lists can be freed even if it never ran.
    qvmp_StatusMsg_t closing;
    MpapiClientStatus(&closing);
    MpapiSessionClose(session, &closing);
    qvmp_PMIConsolidatedPerfDataFree(&data);
    qvmp_OutBufFreeLists(&out);
    qvmp_InBufFreeLists(&in);
    return keepGoing;
}

} // namespace

// The loop ends on a stop request, a failed wait or a false cook(), and all three reach the
// cleanup hook and return 0. The logged rc belongs to the last wait, so it is 0 when cook() ended
// the loop.
DWORD PerfDataThread(LPVOID)
{
    OxavUtilSystemInfo *info = nullptr;
    uint32_t error = 0;
    // This stays 0 if the system information cannot be had, giving "0_perf.xml". An id of 0x1A2B
    // gives "1a2b_perf.xml", in lower case and without padding.
    uint32_t hostId = 0;
    if (OxavUtilGetSystemInfo(&info, &error) == 0 && info) {
        hostId = static_cast<uint32_t>(info->hostId);
        free(info);
    }
    ReadZarvoCommonDir();
    snprintf(AgentReportFiles.perf, sizeof AgentReportFiles.perf, "%s%llx_perf.xml", AgentCommonDir,
             static_cast<unsigned long long>(hostId));
    AgentDirectEntry(4, nullptr, "qv_perf_thread: In\n");

    int rc = 0;
    uint8_t reply[24];
    int32_t length = sizeof reply;
    while (!AgentPerfStop) {
        AgentDirectEntry(4, nullptr, "Waiting for MPX_NOTIFY_EVENT_PERF_DATA_READY");
        EventWaitRequest wait;
        // The request is built anew each round because its packet is also an output, so the driver
        // may have changed it.
        memset(&wait, 0, sizeof wait);
        wait.eventId = kPerfDataReady;
        wait.argumentLength = length;
        wait.timeout = kWaitSeconds;
        // Clearing the reply keeps the previous event's index from being read again if the driver
        // fills in less.
        memset(reply, 0, sizeof reply);
        IocmdPacket packets[2] = {
            {IOCMD_PACKET_INOUT, 0, reinterpret_cast<uintptr_t>(&wait), sizeof wait, 0},
            {IOCMD_PACKET_OUTPUT, 0, reinterpret_cast<uintptr_t>(reply), sizeof reply, 0}};
        uint32_t status = 0;
        rc = DsmWaitEvent(packets, &status);
        if (rc == -3 && status == kDriverNoEvent)
            continue;
        if (rc != 0) {
            AgentDirectEntry(1, nullptr, "perf data cook: rc = %d Err %d Ext (%s) Str (%s)\n", rc,
                             static_cast<int>(status), "Mpx", "event listener error");
            break;
        }
        // The driver reports the length it used; the next wait asks for it,
        // within the reply buffer.
        if (wait.argumentLength > 0 && wait.argumentLength <= static_cast<int32_t>(sizeof reply))
            length = wait.argumentLength;
        uint32_t index = 0;
        // The index sits in bytes 8 to 11 of the reply, and memcpy reads it without relying on the
        // buffer's alignment.
        memcpy(&index, reply + 8, sizeof index);
        AgentDirectEntry(4, nullptr, "perf data cook: MPX_NOTIFY_EVENT_PERF_DATA_READY inst %d",
                         static_cast<int>(index));
        if (!cook(index))
            break;
    }
    AgentDirectEntry(4, nullptr, "perf data cook:: Exiting rc %d", rc);
    if (AgentPerfCleanup)
        AgentPerfCleanup();
    return 0;
}
