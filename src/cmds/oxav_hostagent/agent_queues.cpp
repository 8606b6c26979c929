// The agent's event and alert queues (see agent_queues.h).
#include "agent_queues.h"

#include <string.h>

// Holds events and alerts in arrival order, each list under a mutex that the queue only refers to,
// so the mutexes and the condition must outlive the queues. Pushing takes the mutex itself, while
// a reader of entries() must already hold it. Storing an event wakes nobody; a later push with the
// timeout marker does, if entries wait.
AgentEventQueue::AgentEventQueue(OxavMutex &eventMutex, OxavCondVar &monitorWakeUp)
    : eventMutex_(eventMutex), monitorWakeUp_(monitorWakeUp)
{
}

bool AgentEventQueue::PushAgentEvent(const AgentEventRecord &record, int32_t marker)
{
    if (marker == AGENT_MARKER_TIMEOUT) {
        bool waiting;
        {
            OxavMutexLock hold(eventMutex_);
            waiting = !entries_.empty();
        }
        // Signalled outside the event mutex: the monitor thread takes it
        // first thing in its round.
        if (waiting)
            monitorWakeUp_.Signal();
        return true;
    }
    AgentQueuedEvent entry;
    // Zeroing also clears seenBy and seenCount, so the entry starts as seen by no monitor.
    memset(&entry, 0, sizeof entry);
    entry.record = record;
    OxavMutexLock hold(eventMutex_);
    entries_.push_back(entry);
    return true;
}

size_t AgentEventQueue::Count()
{
    OxavMutexLock hold(eventMutex_);
    return entries_.size();
}

const char *AgentAlertName(int32_t kind)
{
    switch (kind) {
    case AGENT_ALERT_PATH_SUMMARY:
        return "path_summary_alert";
    case AGENT_ALERT_BUS:
        return "bus_alert";
    case AGENT_ALERT_PMI:
        return "pmi_alert";
    default:
        return nullptr;
    }
}

AgentAlertQueue::AgentAlertQueue(OxavMutex &alertMutex) : alertMutex_(alertMutex) {}

bool AgentAlertQueue::PushAgentAlert(const char *text, int32_t kind)
{
    // The text is copied before the lock is taken, which keeps the hold short.
    AgentQueuedAlert alert{text, kind};
    OxavMutexLock hold(alertMutex_);
    entries_.push_back(std::move(alert));
    return true;
}

void AgentAlertQueue::ClearAgentAlerts()
{
    OxavMutexLock hold(alertMutex_);
    entries_.clear();
}
