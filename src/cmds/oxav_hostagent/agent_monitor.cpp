// The monitor base, the host path monitor and the PMI monitor (see
// agent_monitor.h).
#include "agent_monitor.h"

#include "agent_binding.h"
#include "agent_log.h"

#include <atomic>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

// Folds queued events into per-monitor state and later turns that state into alert text. TakeEvent
// changes only the monitor's own counts or index. EvaluateAlert renders them, appends a line end
// and pushes the result to the alert queue given at construction. The path monitor leaves the
// rendering to reportBuilder, while the PMI monitor writes its XML itself and ends it with
// AgentCloseAlertEnvelope. Times come from AgentClock, which the base constructor already reads,
// so another clock must be set before a monitor is built.
int64_t system_clock(void)
{
    return static_cast<int64_t>(time(nullptr));
}

std::atomic<int32_t> g_nextMonitorIndex{0};

void copy_since(AgentPeriodCounts *to, const std::string &since)
{
    // A longer text is cut to the fixed field and still ends with a zero byte.
    snprintf(to->since, sizeof to->since, "%s", since.c_str());
}

} // namespace

AgentClockFn AgentClock = system_clock;

std::string AgentSinceText(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    char text[64];
    if (!ctime_r(&t, text)) {
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_TIMESTAMP, "%s", "");
        return std::string();
    }
    return text;
}

// The counter is atomic and only grows, so no two monitors share an index. Seen bits do repeat:
// indexes 0 and 5 both give bit 0, because SeenBit takes the index modulo 5.
QVmgmtMonitor::QVmgmtMonitor(AgentAlertQueue &alerts) : index(g_nextMonitorIndex++), alerts_(alerts)
{
    int64_t now = AgentClock();
    lastRound = lastEventAlert = lastHeartbeat = now;
    since = AgentSinceText(now);
}

bool QVmgmtMonitor::Accepts(uint32_t code) const
{
    // Codes are stored signed and compared unsigned, so one with its top bit set still matches the
    // event's code.
    for (int32_t accepted : acceptedCodes)
        if (static_cast<uint32_t>(accepted) == code)
            return true;
    return false;
}

int64_t QVmgmtMonitor::LastHeartbeat()
{
    OxavMutexLock hold(mutex);
    return lastHeartbeat;
}

void SetLastHeartbeat(QVmgmtMonitor *monitor, int64_t seconds)
{
    OxavMutexLock hold(monitor->mutex);
    monitor->lastHeartbeat = seconds;
}

QVmgmtHostPathMonitor::QVmgmtHostPathMonitor(AgentAlertQueue &alerts, int32_t minutes) : QVmgmtMonitor(alerts)
{
    heartbeatMinutes = minutes;
    heartbeatsEnabled = true;
    for (uint32_t code : std::initializer_list<uint32_t>{
             AGENT_EVENT_PATH_DEAD, AGENT_EVENT_PATH_ALIVE, AGENT_EVENT_PATH_IOPF_STANDBY,
             AGENT_EVENT_PATH_IOPF_ACTIVE, AGENT_EVENT_ALL_PATHS_DEAD, AGENT_EVENT_NOT_ALL_PATHS_DEAD, 1024u,
             0x4000u, 4096u, 8u, 16u})
        acceptedCodes.push_back(static_cast<int32_t>(code));
    copy_since(&lastAlert, since);
}

uint32_t QVmgmtHostPathMonitor::TakeEvent(const AgentEventRecord &record)
{
    switch (record.code) {
    case AGENT_EVENT_PATH_DEAD:
        ++current.pathDeadEvents;
        break;
    case AGENT_EVENT_PATH_ALIVE:
        ++current.pathAliveEvents;
        break;
    case AGENT_EVENT_ALL_PATHS_DEAD:
        ++current.volDeadEvents;
        break;
    case AGENT_EVENT_NOT_ALL_PATHS_DEAD:
        ++current.volNotDeadEvents;
        break;
    case 1024:
    case 4096:
    case 0x4000:
    case AGENT_EVENT_PATH_IOPF_STANDBY:
    case AGENT_EVENT_PATH_IOPF_ACTIVE:
        current.freshDetails = true;
        break;
    // A code without a case changes no count, but is still returned.
    default:
        break;
    }
    return record.code;
}

// With two dead events and one alive event in a period, the event alert reports 2 and 1 and keeps
// them in lastAlert. The counts in current then go back to 0, and a later heartbeat reports 2 and
// 1 again.
bool QVmgmtHostPathMonitor::EvaluateAlert(bool heartbeatDue)
{
    char *text = nullptr;
    bool built;
    if (heartbeatDue) {
        // Stored before the build, so the time moves on even when the report then fails.
        SetLastHeartbeat(this, AgentClock());
        built = reportBuilder(&lastAlert, true, &text);
    } else {
        // The report needs the start of the period that is ending, so since is copied before the
        // new period's start replaces it.
        copy_since(&current, since);
        int64_t now = AgentClock();
        lastEventAlert = now;
        since = AgentSinceText(now);
        built = reportBuilder(&current, false, &text);
        lastAlert = current;
        // The copy kept for heartbeats drops the flag, so a repeated report does not claim fresh
        // details again.
        lastAlert.freshDetails = false;
    }
    // The builder has let AgentXmlMutex and the report-file mutex go: the
    // alert mutex comes after them (see host_agent.h).
    bool queued = false;
    if (built && text) {
        std::string alert = std::string(text) + "\n";
        queued = alerts_.PushAgentAlert(alert.c_str(), AGENT_ALERT_PATH_SUMMARY);
    }
    // The builder's text is on the heap and belongs to this method. It is freed on every path, and
    // null is fine here.
    free(text);
    current.pathDeadEvents = current.pathAliveEvents = 0;
    current.volDeadEvents = current.volNotDeadEvents = 0;
    return queued;
}

QVmgmtPMIMonitor::QVmgmtPMIMonitor(AgentAlertQueue &alerts) : QVmgmtMonitor(alerts)
{
    acceptedCodes.push_back(static_cast<int32_t>(AGENT_EVENT_PERF_DATA_READY));
}

uint32_t QVmgmtPMIMonitor::TakeEvent(const AgentEventRecord &record)
{
    // This local hides the member index, which is the monitor's own number. "INDEX 7 exists"
    // converts one value and stores 7, while a detail without a number leaves perfIndex as it was.
    // A second event before the alert overwrites the first.
    int index = 0;
    if (sscanf(record.detail, "INDEX %d exists", &index) == 1)
        perfIndex = index;
    return record.code;
}

char *AgentCloseAlertEnvelope(MpapiXmlWriter **w, const char *alertName, bool ok)
{
    ok = ok && QvXmlEndElement(*w, alertName) && QvXmlEndElement(*w, "HostAlertEnvelope");
    size_t size = 0;
    char *text = nullptr;
    // The close is the left operand so that it runs even when an earlier part failed. The writer
    // is then released either way, and a text from an incomplete document is freed instead of
    // returned.
    if (!QvXmlWriterClose(w, &size, &text) || !ok) {
        free(text);
        return nullptr;
    }
    return text;
}

bool QVmgmtPMIMonitor::EvaluateAlert(bool)
{
    char *text = nullptr;
    {
        // Covers the document version and the whole document. The block ends the hold before
        // PushAgentAlert, which must be called without this mutex.
        AgentMutexHold xml(AgentXmlMutex);
        AgentUseDocumentVersion();
        MpapiXmlWriter *w = OpenAlertEnvelope("PerfDataReadyAlert");
        if (w)
            text = AgentCloseAlertEnvelope(&w, "PerfDataReadyAlert", QvXmlWriteInt32(w, "Index", perfIndex));
    }
    if (!text) {
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_PMI_XML, "%s", "");
        return false;
    }
    std::string alert = std::string(text) + "\n";
    free(text);
    alerts_.PushAgentAlert(alert.c_str(), AGENT_ALERT_PMI);
    // Reached only after a successful document; a failed one returns earlier and leaves the index
    // in place.
    perfIndex = 0;
    return true;
}
