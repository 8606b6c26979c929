// The agent object QVmgmtHostAgent: one per process, made by
// CreateHostAgent once the settings are valid and destroyed by
// DestroyHostAgent, both under AgentLock, which also guards every hand-over
// of an event to the agent so that none reaches an agent being destroyed.
#pragma once

#include "oxav_pthreads/oxav_condvar.h"
#include "oxav_pthreads/oxav_mutex.h"

#include <pthread.h>
#include <stdint.h>

#define AGENT_DEFAULT_PORT 9083u
#define AGENT_DEFAULT_HEARTBEAT 10

class QVmgmtHostAgent
{
public:
    // Throws OxavErrorException ("HostAgent ctor") when a part cannot be
    // made; the parts made so far are freed.
    QVmgmtHostAgent(uint32_t port, int32_t heartbeatMinutes);
    ~QVmgmtHostAgent();
    QVmgmtHostAgent(const QVmgmtHostAgent &) = delete;
    QVmgmtHostAgent &operator=(const QVmgmtHostAgent &) = delete;

    uint32_t port() const { return port_; }
    int32_t heartbeat_minutes() const { return heartbeatMinutes_; }
    uint64_t monitor_count() const { return monitorCount_; }

private:
    uint64_t monitorCount_ = 0;
    uint32_t port_;
    int32_t heartbeatMinutes_;
    OxavMutex eventMutex_;
    OxavMutex alertMutex_;
    OxavMutex reportFileMutex_;
    OxavCondVar monitorWakeUp_;
    OxavCondVar agentWakeUp_;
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
// Whether an agent exists (takes AgentLock).
bool AgentExists(void);
// Hands the performance index of a finished cycle to the agent's monitors
// (takes AgentLock).
void AgentHandOverPerfIndex(uint32_t index);
