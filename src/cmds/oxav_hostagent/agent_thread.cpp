// The alert thread (see agent_thread.h).
#include "agent_thread.h"

#include "agent_log.h"
#include "agent_queues.h"
#include "console_agent.h"
#include "event_records.h"
#include "host_agent.h"

#include <stdexcept>

// Delivers alerts from a thread that sleeps on the host's wake-up condition. After each wake the
// loop sends the queued alerts to the agents and empties the queue, or, when it is empty, picks
// the first agent for a yellow state alert. The constructor starts the thread and the destructor
// stops and joins it.
uint32_t AgentAlertWaitOverrideMs;

QVmgmtAgentThread::QVmgmtAgentThread(QVmgmtHostAgent &host, int32_t interval)
    : host_(host), interval_(interval), waitMs_(WaitFor(interval))
{
    // Started last, once the members that Run reads are set. After the throw this class's
    // destructor does not run.
    if (!Start())
        throw std::runtime_error("The alert thread could not be started.");
}

uint32_t QVmgmtAgentThread::WaitFor(int32_t interval)
{
    if (AgentAlertWaitOverrideMs)
        return AgentAlertWaitOverrideMs;
    // An interval of 5 gives 300000 + 180000 = 480000 ms, or eight minutes.
    return static_cast<uint32_t>(interval) * 60000u + 180000u;
}

QVmgmtAgentThread::~QVmgmtAgentThread()
{
    // The flag is set before the signal, so the woken loop finds it and leaves.
    RequestStop();
    host_.agent_wake_up().Signal();
    Join();
}

void QVmgmtAgentThread::DeliverAlertsLoop()
{
    for (;;) {
        host_.agent_wake_up().TimedWait(waitMs_);
        if (flags_.StopRequested())
            break;
        QVmgmtAgent *yellow = nullptr;
        {
            OxavMutexLock alerts(host_.alert_mutex());
            std::list<AgentQueuedAlert> &queue = host_.alert_queue().entries();
            if (!queue.empty()) {
                // Alerts are not kept for consoles that connect later.
                for (QVmgmtAgent *agent : host_.agents())
                    for (const AgentQueuedAlert &alert : queue)
                        if (agent->TakesKind(alert.kind))
                            agent->SendAlert(alert);
                queue.clear();
            } else if (!host_.agents().empty()) {
                yellow = host_.agents().front();
            }
        }
        // Nothing, not even a heartbeat, within the period and its grace.
        if (yellow)
            yellow->SendYellowStateAlert();
    }
}

void QVmgmtAgentThread::Run()
{
    try {
        DeliverAlertsLoop();
        flags_.SetEnded();
        return;
    } catch (...) {
        if (!AgentReportThreadException("qvmgmtagentthread", __LINE__))
            return;
    }
    // Set before the cleanup event is signalled, so whoever that event wakes finds Ended() true.
    flags_.SetEnded();
    AgentSignalNamedEvent(AGENT_EVENT_CLEANUP_NAME);
}
