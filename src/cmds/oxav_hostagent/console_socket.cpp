// The console agent's socket thread: it serves the consoles on the agent's
// port for as long as the console agent lives, and hands the agent's alerts
// to every console it serves.
#include "console_agent.h"
#include "host_agent.h"
#include "mgmt_connection.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

// The host agent whose path monitor a console's rescan wakes; set while the
// listener runs (the socket thread calls the hook, and is joined before
// this is cleared).
std::atomic<QVmgmtHostAgent *> g_rescanHost{nullptr};

bool send_alert(void *, const char *text, const char *name)
{
    return SendMgmtAlert(text, name);
}

bool send_yellow_state_alert(void *)
{
    return SendMgmtYellowStateAlert();
}

void close_connections(void *)
{
    CloseMgmtConnections();
}

const ConsoleSocketHandlerOps kConsoleOps = {send_alert, send_yellow_state_alert, close_connections};

void rescan(void)
{
    if (QVmgmtHostAgent *host = g_rescanHost.load())
        AgentRequestHeartbeat(*host);
}

} // namespace

void QVmgmtConsoleSocketThread(QVmgmtConsoleAgent *agent)
{
    // One listener a process: a second console agent has none to serve.
    if (!StartMgmtListener(static_cast<uint32_t>(agent->port())))
        return;
    if (agent->host()) {
        g_rescanHost = agent->host();
        SetMgmtRescanHook(rescan);
    }
    agent->AttachSocketHandler(&kConsoleOps, nullptr);
    while (!agent->StopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // No alert reaches the listener once it begins to stop.
    agent->DetachSocketHandler();
    StopMgmtListener();
    SetMgmtRescanHook(nullptr);
    g_rescanHost = nullptr;
}
