// The agent's two queues: event records on their way to the monitors
// (guarded by the agent's event mutex, which a monitor round holds whole)
// and alert texts on their way to the consoles (guarded by the alert
// mutex, which the alert thread holds while it delivers).
#pragma once

#include "event_records.h"

#include "oxav_pthreads/oxav_condvar.h"
#include "oxav_pthreads/oxav_mutex.h"

#include <stddef.h>
#include <stdint.h>
#include <list>
#include <string>

// One seen-by bit per monitor index (taken modulo this count).
#define AGENT_SEEN_BITS 5

// An event until every monitor has seen it.
struct AgentQueuedEvent {
    AgentEventRecord record;
    uint8_t seenBy;    // bit (index % AGENT_SEEN_BITS) set once that monitor looked at it
    int32_t seenCount; // monitors that looked at it
};

class AgentEventQueue
{
public:
    // The agent's event mutex and its monitor wake-up condition.
    AgentEventQueue(OxavMutex &eventMutex, OxavCondVar &monitorWakeUp);
    AgentEventQueue(const AgentEventQueue &) = delete;
    AgentEventQueue &operator=(const AgentEventQueue &) = delete;

    // Marker 3: wakes the monitor thread when entries wait, else nothing.
    // Otherwise appends the record unseen, without waking anyone: queued
    // events are looked at in the next round. True.
    bool PushAgentEvent(const AgentEventRecord &record, int32_t marker);
    // The entries, oldest first. Hold the event mutex.
    std::list<AgentQueuedEvent> &entries() { return entries_; }
    // The number of entries (takes the event mutex).
    size_t Count();

private:
    OxavMutex &eventMutex_;
    OxavCondVar &monitorWakeUp_;
    std::list<AgentQueuedEvent> entries_;
};

// The alert kinds and their names on the wire.
enum AgentAlertKind : int32_t {
    AGENT_ALERT_PATH_SUMMARY = 0,
    AGENT_ALERT_BUS = 1,
    AGENT_ALERT_PMI = 2,
};
// "path_summary_alert", "bus_alert", "pmi_alert"; null for another kind.
const char *AgentAlertName(int32_t kind);

struct AgentQueuedAlert {
    std::string text;
    int32_t kind;
};

class AgentAlertQueue
{
public:
    // The agent's alert mutex.
    explicit AgentAlertQueue(OxavMutex &alertMutex);
    AgentAlertQueue(const AgentAlertQueue &) = delete;
    AgentAlertQueue &operator=(const AgentAlertQueue &) = delete;

    // Appends (text, kind) under the alert mutex. True. The caller holds
    // neither AgentXmlMutex nor the report-file mutex (see host_agent.h).
    bool PushAgentAlert(const char *text, int32_t kind);
    // Drops every queued alert (takes the alert mutex).
    void ClearAgentAlerts();
    // The entries, oldest first. Hold the alert mutex.
    std::list<AgentQueuedAlert> &entries() { return entries_; }

private:
    OxavMutex &alertMutex_;
    std::list<AgentQueuedAlert> entries_;
};
