// The agent object and its creation and destruction (see host_agent.h).
#include "host_agent.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "host_data.h"

#include "oxav_pthreads/oxav_exceptions.h"

#include <exception>
#include <memory>

pthread_mutex_t AgentLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t EventTextLock = PTHREAD_MUTEX_INITIALIZER;
QVmgmtHostAgent *AgentPointer;

namespace
{

// The process's one agent, filled by CreateHostAgent.
std::unique_ptr<QVmgmtHostAgent> g_singleton;

} // namespace

QVmgmtHostAgent::QVmgmtHostAgent(uint32_t port, int32_t heartbeatMinutes)
    : port_(port), heartbeatMinutes_(heartbeatMinutes)
{
    try {
        // The monitors, queues, threads and the console agent join here in
        // the order host path monitor, bus-down monitor, PMI monitor; until
        // then the agent has none to count.
        monitorCount_ = 0;
    } catch (const std::exception &e) {
        throw OxavErrorException(e.what(), "qvmgmthostagent", "HostAgent ctor", __LINE__);
    }
}

QVmgmtHostAgent::~QVmgmtHostAgent() = default;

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
    if (port < 49152 && port != AGENT_DEFAULT_PORT) {
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_PORT_REGISTERED, "port#=%d.", static_cast<int>(port));
        return nullptr;
    }
    int32_t interval = static_cast<int32_t>(heartbeatMinutes);
    if (heartbeatMinutes < 1 || heartbeatMinutes > 60) {
        LogAgentEvent(AGENT_LOG_WARNING, AGENT_MSG_HEARTBEAT_INVALID,
                      "heartbeat interval=%d, set to default interval=%d.", interval,
                      AGENT_DEFAULT_HEARTBEAT);
        interval = AGENT_DEFAULT_HEARTBEAT;
    }
    if (!InitMpapiOnce() || !InitHostIdentity(interval, singlePathGkOk))
        return nullptr;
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
    return g_singleton.get();
}

void DestroyHostAgent(void)
{
    // No further events are handed over once the pointer is clear.
    AgentPointer = nullptr;
    if (!g_singleton)
        return;
    LogAgentEvent(AGENT_LOG_INFO, AGENT_MSG_TERMINATED, "%s", "");
    g_singleton.reset();
}

bool AgentExists(void)
{
    AgentMutexHold hold(AgentLock);
    return AgentPointer != nullptr;
}

void AgentHandOverPerfIndex(uint32_t index)
{
    AgentMutexHold hold(AgentLock);
    // The PMI monitor takes the event (code 0xbeefbad, "INDEX %d exists")
    // once the monitors are part of the agent.
    (void)index;
}
