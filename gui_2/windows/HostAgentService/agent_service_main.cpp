// The service main, its control handler, the console mode and the order in
// which the agent starts and stops (see agent_service.h).
#include "agent_service.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "event_threads.h"
#include "host_agent.h"
#include "host_data.h"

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
HANDLE g_eventWaitThread, g_eventDispatchThread;

// The product service's event wait through the binding: a call that fails
// (the service went away) is told apart from a procedure's false.
int wait_for_service_event(void *context, char text[256], int32_t *code)
{
    auto *binding = static_cast<ServicePipeBinding *>(context);
    LONG value = 0;
    boolean result = 0;
    RpcTryExcept
    {
        result = WaitForEvent(binding->handle, text, &value);
    }
    RpcExcept(1)
    {
        // While the service stops, a call that fails ends the thread quietly:
        // it is no sign that the product service went away.
        return binding->stopRequested ? 0 : -1;
    }
    RpcEndExcept;
    *code = static_cast<int32_t>(value);
    return result ? 1 : 0;
}

AgentEventSource g_eventSource{wait_for_service_event, nullptr};

// True when the thread had ended (or none ran).
bool close_thread(HANDLE *thread, DWORD milliseconds)
{
    if (!*thread)
        return true;
    bool ended = WaitForSingleObject(*thread, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(*thread);
    *thread = nullptr;
    return ended;
}

// A wait thread that did not end in time may still be inside a call on the
// binding: the binding is then kept for the rest of the process.
bool g_bindingInUse;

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
    // S7: with an agent the two event threads and the performance thread;
    // without one the performance thread alone, when the provider was found.
    AgentPerfStop = 0;
    if (AgentExists()) {
        AgentResetEventThreads();
        g_eventSource.context = g_binding;
        g_eventWaitThread = CreateThread(nullptr, 0, EventWaitThread, &g_eventSource, 0, nullptr);
        g_eventDispatchThread = CreateThread(nullptr, 0, EventDispatchThread, nullptr, 0, nullptr);
        g_perfThread = CreateThread(nullptr, 0, PerfDataThread, nullptr, 0, nullptr);
    } else if (AgentPerfUpdate && AgentPerfCleanup) {
        g_perfThread = CreateThread(nullptr, 0, PerfDataThread, nullptr, 0, nullptr);
    }
    return true;
}

void stop_threads(void)
{
    AgentStopEventThreads();
    if (g_binding) {
        RpcTryExcept
        {
            ReleaseEventWaiters(g_binding->handle);
        }
        RpcExcept(1) {}
        RpcEndExcept;
    }
    g_bindingInUse = !close_thread(&g_eventWaitThread, 3000);
    close_thread(&g_eventDispatchThread, 3000);
    AgentPerfStop = 1;
    close_thread(&g_perfThread, 3000);
}

void destroy_agent(void)
{
    AgentMutexHold hold(AgentLock);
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
    if (!g_bindingInUse)
        FreeServicePipeBinding(g_binding);
    g_binding = nullptr;
    close_events();
    report(SERVICE_STOPPED, 0);
}

BOOL AgentConsoleCtrlHandler(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        AgentStopEventThreads();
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
    close_thread(&g_eventWaitThread, INFINITE);
    close_thread(&g_eventDispatchThread, INFINITE);
    close_thread(&g_perfThread, INFINITE);
}
