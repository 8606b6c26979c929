// The service main, its control handler, the console mode and the order in
// which the agent starts and stops (see agent_service.h).
#include "agent_service.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "host_agent.h"
#include "host_data.h"
#include "mgmt_connection.h"

#include "qvsvc_rpc.h"
#include "qvwin/consoleapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/windows.h"
#include "qvwin/winsvc.h"

#include <initializer_list>
#include <string.h>

namespace
{

// Process-wide state of the service. The handler runs on the dispatcher's
// thread and only signals events and sets flags.
SERVICE_STATUS_HANDLE g_statusHandle;
DWORD g_checkPoint;
HANDLE g_pauseEvent, g_runEvent, g_stopEvent, g_cleanupEvent;
ServicePipeBinding *g_binding;
HANDLE g_perfThread;

void report(DWORD state, DWORD waitHint)
{
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? ++g_checkPoint : 0;
    status.dwWaitHint = waitHint;
    SetServiceStatus(g_statusHandle, &status);
}

void close_events(void)
{
    for (HANDLE *h : {&g_pauseEvent, &g_runEvent, &g_stopEvent, &g_cleanupEvent})
        if (*h) {
            CloseHandle(*h);
            *h = nullptr;
        }
}

// S4 to S7; false when the service cannot go on (its entry written).
bool start_agent(void)
{
    g_binding = OpenServicePipeBinding();
    if (!g_binding) {
        AgentDirectEntry(1, nullptr, "%s", BindingErrorText(1));
        return false;
    }
    if (!WaitForProductService(g_binding)) {
        AgentDirectEntry(1, nullptr, "%s", BindingErrorText(0));
        FreeServicePipeBinding(g_binding);
        g_binding = nullptr;
        return false;
    }
    ReadAgentConfiguration();
    if (AgentExists())
        StartMgmtListener(AgentPointer->port());
    // The event wait and dispatch threads join with the monitors; until
    // then the performance thread runs alone, and only when the provider
    // was found.
    AgentPerfStop = 0;
    if (AgentPerfUpdate && AgentPerfCleanup)
        g_perfThread = CreateThread(nullptr, 0, PerfDataThread, nullptr, 0, nullptr);
    return true;
}

void stop_threads(void)
{
    if (g_binding) {
        RpcTryExcept
        {
            ReleaseEventWaiters(g_binding->handle);
        }
        RpcExcept(1) {}
        RpcEndExcept;
    }
    AgentPerfStop = 1;
    if (g_perfThread) {
        WaitForSingleObject(g_perfThread, 3000);
        CloseHandle(g_perfThread);
        g_perfThread = nullptr;
    }
}

void destroy_agent(void)
{
    AgentMutexHold hold(AgentLock);
    // The consoles go before the agent whose data they read.
    StopMgmtListener();
    if (AgentPointer)
        DestroyHostAgent();
}

} // namespace

void AgentServiceCtrlHandler(DWORD control)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        report(SERVICE_STOP_PENDING, 0);
        SetEvent(g_stopEvent);
        if (g_binding)
            g_binding->stopRequested = true;
        break;
    case SERVICE_CONTROL_PAUSE:
        SetEvent(g_pauseEvent);
        break;
    case SERVICE_CONTROL_CONTINUE:
        SetEvent(g_runEvent);
        break;
    default:
        break;
    }
}

void AgentServiceMain(DWORD, LPSTR *)
{
    g_statusHandle = RegisterServiceCtrlHandlerA(AGENT_SERVICE_NAME, AgentServiceCtrlHandler);
    if (!g_statusHandle)
        return;
    g_checkPoint = 0;
    report(SERVICE_START_PENDING, 3000);
    AgentServiceStart();
}

void AgentServiceStart(void)
{
    // S1: only the stop event is needed to go on.
    g_pauseEvent = CreateEventA(nullptr, TRUE, FALSE, "HA_SVC_EVENT_PAUSE");
    g_runEvent = CreateEventA(nullptr, TRUE, FALSE, "HA_SVC_EVENT_RUN");
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, "HA_SVC_EVENT_STOP");
    g_cleanupEvent = CreateEventA(nullptr, TRUE, FALSE, "HOSTAGENT_EVENT_CLEANUP");
    if (!g_stopEvent || !CheckOpenSslPresence()) {
        close_events();
        report(SERVICE_STOPPED, 0);
        return;
    }
    // S3: running before the product service is found.
    report(SERVICE_RUNNING, 0);
    if (!start_agent()) {
        close_events();
        report(SERVICE_STOPPED, 0);
        return;
    }

    // S8.
    HANDLE events[4] = {g_pauseEvent, g_runEvent, g_stopEvent, g_cleanupEvent};
    for (bool running = true; running;) {
        switch (WaitForMultipleObjects(4, events, FALSE, 250)) {
        case WAIT_OBJECT_0:
            ResetEvent(g_pauseEvent);
            report(SERVICE_PAUSED, 0);
            break;
        case WAIT_OBJECT_0 + 1:
            ResetEvent(g_runEvent);
            report(SERVICE_RUNNING, 0);
            break;
        case WAIT_OBJECT_0 + 2:
            running = false;
            break;
        case WAIT_OBJECT_0 + 3:
            // The service stays without an agent; none is made again.
            ResetEvent(g_cleanupEvent);
            destroy_agent();
            break;
        default:
            break;
        }
    }

    // S9.
    ResetEvent(g_stopEvent);
    report(SERVICE_STOP_PENDING, 15000);
    stop_threads();
    destroy_agent();
    FreeServicePipeBinding(g_binding);
    g_binding = nullptr;
    close_events();
    report(SERVICE_STOPPED, 0);
}

BOOL AgentConsoleCtrlHandler(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        AgentPerfStop = 1;
        Sleep(30000);
    }
    return FALSE;
}

void RunAsConsole(void)
{
    SetConsoleCtrlHandler(AgentConsoleCtrlHandler, TRUE);
    if (!start_agent())
        return;
    if (g_perfThread) {
        WaitForSingleObject(g_perfThread, INFINITE);
        CloseHandle(g_perfThread);
        g_perfThread = nullptr;
    }
}
