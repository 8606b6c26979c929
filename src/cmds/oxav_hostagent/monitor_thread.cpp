// The monitor thread and its round (see monitor_thread.h).
#include "monitor_thread.h"

#include "agent_log.h"
#include "agent_monitor.h"
#include "event_records.h"
#include "host_agent.h"

#include <algorithm>
#include <stdexcept>

// Runs monitor rounds on a thread of its own until it is told to stop. Run waits for the wake-up
// event or the time-out and then calls AgentMonitorRound, which shares the host's event queue with
// other code under the event mutex. Each queued entry records which monitors have dealt with it,
// so it can stay queued over several rounds.
QVmgmtMonitorThread::QVmgmtMonitorThread(QVmgmtHostAgent &host) : host_(host)
{
    if (!Start())
        throw std::runtime_error("The monitor thread could not be started.");
}

QVmgmtMonitorThread::~QVmgmtMonitorThread()
{
    // The stop request has to come before the signal; otherwise the thread could wake, see no
    // request and wait again for up to a minute.
    RequestStop();
    host_.monitor_wake_up().Signal();
    Join();
}

bool AgentMonitorRound(QVmgmtHostAgent &host)
{
    OxavMutexLock round(host.event_mutex());
    std::list<AgentQueuedEvent> &queue = host.event_queue().entries();
    bool eventsQueued = !queue.empty();
    int64_t now = AgentClock();
    bool alertQueued = false;
    for (QVmgmtMonitor *monitor : host.monitors()) {
        bool dirty = false;
        bool heartbeat = false;
        uint8_t bit = monitor->SeenBit();
        for (AgentQueuedEvent &entry : queue) {
            if (entry.seenBy & bit)
                continue;
            if (monitor->Accepts(entry.record.code)) {
                // A monitor with a minimum spacing leaves the event for a
                // later round.
                if (now - monitor->lastRound < monitor->minSecondsBetweenTakes)
                    continue;
                monitor->TakeEvent(entry.record);
                dirty = true;
            }
            // Events the monitor does not accept are marked too, since an entry leaves the queue
            // only once the count covers all monitors.
            entry.seenBy |= bit;
            ++entry.seenCount;
        }
        if (!dirty && monitor->heartbeatsEnabled) {
            int64_t lastHeartbeat = monitor->LastHeartbeat();
            // A recent event alert postpones the heartbeat just as a heartbeat does.
            int64_t elapsed = now - std::max(lastHeartbeat, monitor->lastEventAlert);
            int64_t period = static_cast<int64_t>(monitor->heartbeatMinutes) * 60;
            // With 10 minutes the period is 600 seconds: a heartbeat is due from 595, and above
            // 1195 it is also logged as missed. A last heartbeat of 0 means none yet, so one is
            // due at once.
            if (elapsed >= period - 5 || lastHeartbeat == 0) {
                heartbeat = dirty = true;
                if (elapsed > 2 * period - 5 && lastHeartbeat != 0)
                    LogAgentEvent(AGENT_LOG_WARNING, AGENT_MSG_MISSED_HEARTBEAT, "Lapsed seconds = %d.",
                                  static_cast<int>(elapsed));
            }
        }
        monitor->lastRound = now;
        if (dirty && monitor->EvaluateAlert(heartbeat))
            alertQueued = true;
    }
    if (alertQueued)
        host.agent_wake_up().Signal();
    if (eventsQueued) {
        int64_t all = static_cast<int64_t>(host.monitor_count());
        queue.remove_if([all](const AgentQueuedEvent &e) { return e.seenCount >= all; });
    }
    return alertQueued;
}

void QVmgmtMonitorThread::Run()
{
    try {
        for (;;) {
            host_.monitor_wake_up().TimedWait(AGENT_MONITOR_WAIT_MS);
            if (flags_.StopRequested())
                break;
            AgentMonitorRound(host_);
        }
        flags_.SetEnded();
        return;
    } catch (...) {
        if (!AgentReportThreadException("qvmgmtmonitorthread", __LINE__))
            return;
    }
    // Set before the signal, so that whoever the event wakes already finds Ended() true.
    flags_.SetEnded();
    AgentSignalNamedEvent(AGENT_EVENT_CLEANUP_NAME);
}
