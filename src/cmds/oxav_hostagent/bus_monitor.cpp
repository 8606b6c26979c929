// The bus-down monitor (see bus_monitor.h).
#include "bus_monitor.h"

#include "agent_binding.h"
#include "agent_log.h"

#include <stdlib.h>
#include <string.h>

namespace
{

// The BusDownAlert document of one event, or null.
char *bus_document(const BusAlertFields &f)
{
    // Held until the document is closed and released on return, so EvaluateAlert pushes the alert
    // without it.
    AgentMutexHold xml(AgentXmlMutex);
    AgentUseDocumentVersion();
    MpapiXmlWriter *w = OpenAlertEnvelope("BusDownAlert");
    if (!w)
        return nullptr;
    // The chain stops at the first part that fails. The result still goes to
    // AgentCloseAlertEnvelope, which closes the writer in both cases.
    bool ok = QvXmlWriteComment(w, "Writing aggregate host info for Alert") &&
              QvXmlWriteText(w, "bus_id", f.busId, AGENT_BUS_FIELD_CHARS) &&
              QvXmlWriteText(w, "array_name", f.arrayName, AGENT_BUS_FIELD_CHARS) &&
              QvXmlWriteText(w, "array_port", f.arrayPort, AGENT_BUS_FIELD_CHARS) &&
              QvXmlWriteUint32(w, "bus_is_dead", f.busIsDead ? 1 : 0, QVXML_TYPE_BOOL);
    return AgentCloseAlertEnvelope(&w, "BusDownAlert", ok);
}

} // namespace

void CutBusAlertFields(const AgentEventRecord &record, BusAlertFields *fields)
{
    // The search needs a terminated string and the record is const, so it works on a copy whose
    // last byte is forced to zero.
    char detail[AGENT_EVENT_DETAIL_BYTES];
    memcpy(detail, record.detail, sizeof detail);
    detail[sizeof detail - 1] = '\0';
    AgentTextBetween(detail, "PORTID ", "'", fields->arrayPort, sizeof fields->arrayPort);
    AgentTextBetween(detail, "ARRAYID ", " PORTID", fields->arrayName, sizeof fields->arrayName);
    AgentTextBetween(detail, "BUSID ", " ARRAYID", fields->busId, sizeof fields->busId);
    // Taken from the event code, not from the detail text.
    fields->busIsDead = record.code == AGENT_EVENT_BUS_DEAD;
}

QVmgmtBusDownMonitor::QVmgmtBusDownMonitor(AgentAlertQueue &alerts) : QVmgmtMonitor(alerts)
{
    acceptedCodes.push_back(static_cast<int32_t>(AGENT_EVENT_BUS_DEAD));
    acceptedCodes.push_back(static_cast<int32_t>(AGENT_EVENT_BUS_ALIVE));
}

uint32_t QVmgmtBusDownMonitor::TakeEvent(const AgentEventRecord &record)
{
    // A dead event is stored without a search. Dead A, dead B, then alive A leaves only dead B,
    // and so one alert.
    if (record.code == AGENT_EVENT_BUS_DEAD || !MatchBusAliveEvent(record))
        pending.push_back(record);
    return record.code;
}

bool QVmgmtBusDownMonitor::MatchBusAliveEvent(const AgentEventRecord &record)
{
    BusAlertFields alive;
    CutBusAlertFields(record, &alive);
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        // Waiting alive events are no partners. An alive event followed by a dead one for the same
        // bus leaves both waiting, and both are reported.
        if (it->code != AGENT_EVENT_BUS_DEAD)
            continue;
        BusAlertFields dead;
        CutBusAlertFields(*it, &dead);
        if (strcmp(dead.busId, alive.busId) == 0 && strcmp(dead.arrayName, alive.arrayName) == 0 &&
            strcmp(dead.arrayPort, alive.arrayPort) == 0) {
            // One alive event cancels one dead event, so two dead events of the same bus need two.
            // The erase invalidates the iterator, hence the return at once.
            pending.erase(it);
            return true;
        }
    }
    return false;
}

bool QVmgmtBusDownMonitor::EvaluateAlert(bool)
{
    bool queued = false;
    // Drains the list, so pairing starts afresh with the next event taken.
    while (!pending.empty()) {
        BusAlertFields fields;
        CutBusAlertFields(pending.front(), &fields);
        char *text = bus_document(fields);
        if (!text) {
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_BUS_XML, "%s", "");
        } else {
            std::string alert = std::string(text) + "\n";
            free(text);
            // The push is the left operand so that it runs for every document, even after an
            // earlier one has set queued.
            queued = alerts_.PushAgentAlert(alert.c_str(), AGENT_ALERT_BUS) || queued;
        }
        // Also reached after a failed document, without which the loop would retry the same event
        // forever.
        pending.pop_front();
    }
    return queued;
}
