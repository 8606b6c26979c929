// The agent object and its creation and destruction (see host_agent.h).
#include "host_agent.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "event_records.h"
#include "host_data.h"

#include "oxav_pthreads/oxav_exceptions.h"

#include <exception>
#include <memory>
#include <stdio.h>
#include <string.h>

// Creates and tears down the process's one agent, and gives other threads entry points that reach
// it. CreateHostAgent checks the settings, prepares the library and the host identity, then
// constructs the agent; it returns the agent without setting AgentPointer. The constructor makes
// the monitors before the threads, and Teardown stops the threads before it frees the monitors.
// DestroyHostAgent clears AgentPointer first, so hand-overs that test it under AgentLock drop
// their event.
pthread_mutex_t AgentLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t EventTextLock = PTHREAD_MUTEX_INITIALIZER;
QVmgmtHostAgent *AgentPointer;

namespace
{

// The process's one agent, filled by CreateHostAgent.
std::unique_ptr<QVmgmtHostAgent> g_singleton;

// Destruction of the monitor thread or the alert thread: asked to stop and
// woken, waited for up to 60 s (16036 with `name` after that), joined.
template <typename Thread>
void stop_thread(std::unique_ptr<Thread> &thread, OxavCondVar &wakeUp, const char *name)
{
    // Empty when the constructor failed before it made this thread.
    if (!thread)
        return;
    // The stop request comes before the signal; a thread woken first could find no request and go
    // back to waiting.
    thread->RequestStop();
    wakeUp.Signal();
    if (!AgentAwaitFlag([&] { return thread->Ended(); }, AgentThreadStopSeconds))
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_THREAD_STOP, "%s", name);
    thread.reset();
}

} // namespace

QVmgmtHostAgent::QVmgmtHostAgent(uint32_t port, int32_t heartbeatMinutes)
    : port_(port), heartbeatMinutes_(heartbeatMinutes), eventQueue_(eventMutex_, monitorWakeUp_),
      alertQueue_(alertMutex_)
{
    try {
        hostPathMonitor_ = std::make_unique<QVmgmtHostPathMonitor>(alertQueue_, heartbeatMinutes);
        // The list holds bare pointers to monitors that the unique_ptr members own, so it must be
        // emptied before they are freed.
        monitorList_.push_back(hostPathMonitor_.get());
        busDownMonitor_ = std::make_unique<QVmgmtBusDownMonitor>(alertQueue_);
        monitorList_.push_back(busDownMonitor_.get());
        pmiMonitor_ = std::make_unique<QVmgmtPMIMonitor>(alertQueue_);
        monitorList_.push_back(pmiMonitor_.get());
        monitorCount_ = monitorList_.size();
        // Both threads receive *this before the constructor has finished, so the monitors they
        // reach through it must exist by now.
        monitorThread_ = std::make_unique<QVmgmtMonitorThread>(*this);
        agentThread_ = std::make_unique<QVmgmtAgentThread>(*this, heartbeatMinutes);
        consoleAgent_ =
            std::make_unique<QVmgmtConsoleAgent>(static_cast<int32_t>(port), heartbeatMinutes, this);
        OxavMutexLock hold(alertMutex_);
        agentList_.push_back(consoleAgent_.get());
    } catch (const std::exception &e) {
        // The destructor does not run for an object whose constructor throws, so the parts made so
        // far are taken down here.
        Teardown();
        throw OxavErrorException(e.what(), "qvmgmthostagent", "HostAgent ctor", __LINE__);
    }
}

QVmgmtHostAgent::~QVmgmtHostAgent()
{
    Teardown();
}

void QVmgmtHostAgent::Teardown()
{
    // Each thread is asked to stop and woken; one that has not finished
    // within its bound is reported and still joined (its waits end with the
    // stop flag) before what it uses is freed.
    stop_thread(monitorThread_, monitorWakeUp_, "QVmgmtMonitorThread.");
    {
        OxavMutexLock hold(eventMutex_);
        eventQueue_.entries().clear();
    }
    // The alert thread goes after the monitor thread, since the monitors feed its queue; nothing
    // refills the queue from there once it is cleared.
    stop_thread(agentThread_, agentWakeUp_, "QVmgmtAgentThread.");
    alertQueue_.ClearAgentAlerts();
    if (consoleAgent_) {
        // This comes before the reset below, which ends the socket thread and with it the handler
        // that passes the request on.
        consoleAgent_->CloseConnections();
        {
            OxavMutexLock hold(alertMutex_);
            agentList_.clear();
        }
        consoleAgent_.reset();
    }
    monitorList_.clear();
    busDownMonitor_.reset();
    hostPathMonitor_.reset();
    pmiMonitor_.reset();
}

QVmgmtHostAgent *CreateHostAgent(uint32_t port, uint32_t heartbeatMinutes, bool singlePathGkOk)
{
    if (port == 0 || port > 65535) {
        LogAgentEvent(AGENT_LOG_WARNING, AGENT_MSG_PORT_INVALID, "port#=%d.", static_cast<int>(port));
        return nullptr;
    }
    if (port < 1024) {
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_PORT_RESERVED, "port#=%d.", static_cast<int>(port));
        return nullptr;
    }
    // Together the checks accept 9083 and 49152 to 65535: port 80 is refused as reserved, 8080 as
    // registered.
    if (port < 49152 && port != AGENT_DEFAULT_PORT) {
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_PORT_REGISTERED, "port#=%d.", static_cast<int>(port));
        return nullptr;
    }
    int32_t interval = static_cast<int32_t>(heartbeatMinutes);
    // Unlike a bad port, a bad interval does not stop creation: 0 or 61 becomes 10.
    if (heartbeatMinutes < 1 || heartbeatMinutes > 60) {
        LogAgentEvent(AGENT_LOG_WARNING, AGENT_MSG_HEARTBEAT_INVALID,
                      "heartbeat interval=%d, set to default interval=%d.", interval,
                      AGENT_DEFAULT_HEARTBEAT);
        interval = AGENT_DEFAULT_HEARTBEAT;
    }
    // The identity is set before the agent is built, so its threads find AgentHost and the report
    // file names filled.
    if (!InitMpapiOnce() || !InitHostIdentity(interval, singlePathGkOk))
        return nullptr;
    // An agent that already exists is returned as it is, and keeps its own port and interval.
    if (!g_singleton) {
        try {
            g_singleton = std::make_unique<QVmgmtHostAgent>(port, interval);
            LogAgentEvent(AGENT_LOG_INFO, AGENT_MSG_CONFIG_VALID,
                          "Config: port#=%d, heartbeat interval=%d mins, singlePathGkOk=%d.",
                          static_cast<int>(port), interval, singlePathGkOk ? 1 : 0);
        } catch (const OxavErrorException &e) {
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_UNRECOVERABLE, "%s",
                          "Shutting down the management component because of an exception");
            LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_EXCEPTION, "%s, File:%s, Line:%d in %s.", e.what(),
                          e.report().file.c_str(), e.report().line, e.report().function.c_str());
        } catch (...) {
            LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_UNRECOVERABLE, "%s",
                          "Shutting down the management component because of an exception");
            LogAgentEvent(AGENT_LOG_DEBUG, AGENT_MSG_EXCEPTION, "File:%s, line:%d.", "qvmgmthostagent",
                          __LINE__);
        }
    }
    // Null when construction threw; g_singleton is then still empty, so a later call can try
    // again.
    return g_singleton.get();
}

void DestroyHostAgent(void)
{
    // No further events are handed over once the pointer is clear.
    AgentPointer = nullptr;
    if (!g_singleton)
        return;
    // g_singleton is already empty while the destructor waits for the threads.
    std::unique_ptr<QVmgmtHostAgent> agent = std::move(g_singleton);
    agent.reset();
    LogAgentEvent(AGENT_LOG_INFO, AGENT_MSG_TERMINATED, "%s", "");
}

void AgentRequestHeartbeat(QVmgmtHostAgent &host)
{
    // The time is cleared before the wake-up; in the other order the woken round could still see
    // the old time and send no heartbeat.
    SetLastHeartbeat(&host.host_path_monitor(), 0);
    host.monitor_wake_up().Signal();
}

bool AgentExists(void)
{
    AgentMutexHold hold(AgentLock);
    // The answer can be out of date once the lock is released; code that goes on to use the agent
    // must hold AgentLock throughout.
    return AgentPointer != nullptr;
}

void AgentHandOverPerfIndex(uint32_t index)
{
    AgentEventRecord record;
    // Clears the reserved bytes and the tail of the detail, which would otherwise carry stack
    // contents into the queue.
    memset(&record, 0, sizeof record);
    record.code = AGENT_EVENT_PERF_DATA_READY;
    snprintf(record.detail, sizeof record.detail, "INDEX %d exists", static_cast<int>(index));
    AgentMutexHold hold(AgentLock);
    if (AgentPointer)
        QueueAgentEvent(&record, AGENT_MARKER_EVENT);
}
