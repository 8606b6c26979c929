// The agent object QVmgmtHostAgent: one per process, made by
// CreateHostAgent once the settings are valid and destroyed by
// DestroyHostAgent, both under AgentLock, which also guards every hand-over
// of an event to the agent so that none reaches an agent being destroyed.
#pragma once

#include "agent_monitor.h"
#include "agent_queues.h"
#include "agent_thread.h"
#include "bus_monitor.h"
#include "console_agent.h"
#include "monitor_thread.h"

#include "oxav_pthreads/oxav_condvar.h"
#include "oxav_pthreads/oxav_mutex.h"

#include <pthread.h>
#include <stdint.h>
#include <memory>
#include <vector>

#define AGENT_DEFAULT_PORT 9083u
#define AGENT_DEFAULT_HEARTBEAT 10

// Lock order. A monitor round holds the event mutex throughout; inside it
// a monitor takes AgentXmlMutex (alert documents) and the report-file mutex
// (summary and detail files) and lets both go before it takes the alert
// mutex to queue its alert. The alert thread holds the alert mutex while it
// sends, which takes the console agent's handler lock, then the socket
// handler's lock and each connection's send lock; the socket thread holds
// its handler's lock while it takes AgentXmlMutex to build packets. So:
//
//   event mutex -> AgentXmlMutex -> report-file mutex      (all released)
//   alert mutex -> console agent's handler lock -> socket handler's lock
//               -> connection send lock -> AgentXmlMutex
//
// A monitor that queued an alert while still holding AgentXmlMutex would
// close a cycle with the alert thread and the socket thread. AgentLock is
// taken before any of these (hand-over of events, destruction), and the
// wake-up conditions' own mutexes are innermost.
class QVmgmtHostAgent
{
public:
    // Builds the monitors, the queues, the monitor and alert threads and
    // the console agent. Throws OxavErrorException ("HostAgent ctor") when a
    // part cannot be made; the parts made so far are stopped and freed.
    QVmgmtHostAgent(uint32_t port, int32_t heartbeatMinutes);
    // Stops the threads (each waited for up to 60 s, 16036 after that, and
    // joined), then frees the queues, the console agent and the monitors.
    ~QVmgmtHostAgent();
    QVmgmtHostAgent(const QVmgmtHostAgent &) = delete;
    QVmgmtHostAgent &operator=(const QVmgmtHostAgent &) = delete;

    uint32_t port() const { return port_; }
    int32_t heartbeat_minutes() const { return heartbeatMinutes_; }
    uint64_t monitor_count() const { return monitorCount_; }

    // Host path, bus-down, PMI; fixed once built.
    std::vector<QVmgmtMonitor *> &monitors() { return monitorList_; }
    // The agents alerts go to; changed only under the alert mutex.
    std::vector<QVmgmtAgent *> &agents() { return agentList_; }
    QVmgmtHostPathMonitor &host_path_monitor() { return *hostPathMonitor_; }
    QVmgmtBusDownMonitor &bus_down_monitor() { return *busDownMonitor_; }
    QVmgmtPMIMonitor &pmi_monitor() { return *pmiMonitor_; }
    QVmgmtConsoleAgent &console_agent() { return *consoleAgent_; }
    AgentEventQueue &event_queue() { return eventQueue_; }
    AgentAlertQueue &alert_queue() { return alertQueue_; }
    OxavMutex &event_mutex() { return eventMutex_; }
    OxavMutex &alert_mutex() { return alertMutex_; }
    OxavCondVar &monitor_wake_up() { return monitorWakeUp_; }
    OxavCondVar &agent_wake_up() { return agentWakeUp_; }

private:
    // Destruction steps 2 to 7, also for a partly built agent.
    void Teardown();

    std::vector<QVmgmtMonitor *> monitorList_;
    std::vector<QVmgmtAgent *> agentList_;
    uint64_t monitorCount_ = 0;
    uint32_t port_;
    int32_t heartbeatMinutes_;
    OxavMutex eventMutex_;
    OxavMutex alertMutex_;
    OxavMutex reportFileMutex_;
    OxavCondVar monitorWakeUp_;
    OxavCondVar agentWakeUp_;
    AgentEventQueue eventQueue_;
    AgentAlertQueue alertQueue_;
    std::unique_ptr<QVmgmtHostPathMonitor> hostPathMonitor_;
    std::unique_ptr<QVmgmtBusDownMonitor> busDownMonitor_;
    std::unique_ptr<QVmgmtPMIMonitor> pmiMonitor_;
    std::unique_ptr<QVmgmtMonitorThread> monitorThread_;
    std::unique_ptr<QVmgmtAgentThread> agentThread_;
    std::unique_ptr<QVmgmtConsoleAgent> consoleAgent_;
};

// Serialises agent creation, each event hand-over and agent destruction.
extern pthread_mutex_t AgentLock;
// Guards the event text the event threads share with its code.
extern pthread_mutex_t EventTextLock;
// The agent while one exists (guarded by AgentLock).
extern QVmgmtHostAgent *AgentPointer;

// Validates the port and interval, starts the management library, takes
// the host identity and makes the agent: the agent, or null after its
// numbered entries (16000, 16001, 16027, 16035, 16024). Hold AgentLock.
QVmgmtHostAgent *CreateHostAgent(uint32_t port, uint32_t heartbeatMinutes, bool singlePathGkOk);
// Destroys the agent and clears the pointer; 16037. Hold AgentLock.
void DestroyHostAgent(void);
// A summary rescan: the next monitor round, which this wakes, sends a
// heartbeat to every console. Takes only the monitor's own mutex and the
// wake-up condition's, so any thread of the agent may call it.
void AgentRequestHeartbeat(QVmgmtHostAgent &host);
// Whether an agent exists (takes AgentLock).
bool AgentExists(void);
// Hands the performance index of a finished cycle to the agent's monitors
// as event 0xbeefbad "INDEX %d exists" (takes AgentLock).
void AgentHandOverPerfIndex(uint32_t index);
