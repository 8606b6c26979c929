// The service main, its control handler and the order in which the
// service's parts start and stop (see qvsvc_shell.h).
#include "qvsvc_shell.h"

#include "qvsvc_fingerprint.h"
#include "qvsvc_log.h"
#include "qvsvc_services.h"
#include "qvsvc_workers.h"

#include "mpapi_client.h"
#include "qvwin/crtio.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/windows.h"

#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>

namespace
{

// Process-wide state of the service. The handler runs on the dispatcher's
// thread and only sets events and reports status.
SERVICE_STATUS_HANDLE g_statusHandle;
volatile DWORD g_state = SERVICE_STOPPED;
volatile DWORD g_lastControl;
HANDLE g_pauseEvent, g_runEvent, g_stopEvent;
HANDLE g_hostRegThread, g_lunzThread, g_fingerprintThread;

// The wait hint of a stop stage that may wait out a driver event wait.
constexpr DWORD kDriverWaitHintMs = 10000;

const char kOpenSslText[] =
    "OpenSSL binaries are needed to start OXA Quorvanel Remote Management component service. Please refer "
    "\"Quorvanel Installation and Administration Guide\" for more details on downloading OpenSSL from third "
    "party vendor sites.";

void arm(HANDLE timer, int64_t dueMs, LONG periodMs)
{
    LARGE_INTEGER due;
    due.QuadPart = -dueMs * 10000;
    SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE);
}

// A thread's end: its timer (when it has one) fires once after 0.5 s, its
// flag ends the loop; then the timer is closed too.
void end_thread(HANDLE &thread, HANDLE *timer, volatile int32_t *stop)
{
    if (timer && *timer) {
        CancelWaitableTimer(*timer);
        arm(*timer, 500, 0);
    }
    if (thread) {
        *stop = 1;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        thread = nullptr;
    }
    if (timer && *timer) {
        CloseHandle(*timer);
        *timer = nullptr;
    }
}

// The named timer, first due after an hour and then hourly, and the thread
// that waits for it; false when either is missing.
bool start_hourly(const char *timerName, LPTHREAD_START_ROUTINE body, HANDLE &timer, HANDLE &thread)
{
    timer = CreateWaitableTimerA(nullptr, FALSE, timerName);
    if (timer) {
        arm(timer, 3600 * 1000LL, 3600000);
        thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    }
    return timer && thread;
}

void library_teardown(void)
{
    qvmp_StatusMsg_t status;
    MpapiLibraryClose(&status);
}

} // namespace

void QvsvcSetStatus(DWORD state, DWORD checkPoint, DWORD waitHint)
{
    SERVICE_STATUS status;
    memset(&status, 0, sizeof status);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = waitHint;
    g_state = state;
    SetServiceStatus(g_statusHandle, &status);
}

void QvsvcCtrlHandler(DWORD control)
{
    if (control == g_lastControl)
        return;
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        g_lastControl = control;
        SetEvent(g_stopEvent);
        break;
    case SERVICE_CONTROL_PAUSE:
        g_lastControl = control;
        SetEvent(g_pauseEvent);
        break;
    case SERVICE_CONTROL_CONTINUE:
        g_lastControl = control;
        SetEvent(g_runEvent);
        break;
    default:
        QvsvcSetStatus(g_state, 0, 0);
        break;
    }
}

void QvsvcCheckOpenSsl(void)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, QVSVC_MGMT_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
    RegCloseKey(key);
    char system[QVSVC_PATH_CHARS];
    UINT length = GetSystemDirectoryA(system, sizeof system);
    if (length == 0 || length >= sizeof system)
        return;
    for (const char *file : {"\\libeay32.dll", "\\ssleay32.dll"}) {
        char path[QVSVC_PATH_CHARS + 16];
        snprintf(path, sizeof path, "%s%s", system, file);
        struct _stat st;
        if (_stat(path, &st) == 0)
            continue;
        if (errno == ENOENT)
            QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_MGMT, "%s", kOpenSslText);
        else
            QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_MGMT,
                     "%s Unable to determine if the required binaries are present. errno: %d. Please ignore "
                     "this warning if OpenSSL is already installed in the desired location.",
                     kOpenSslText, errno);
        return;
    }
}

void QvsvcServiceMain(DWORD, LPSTR *)
{
    QvsvcRegisterEventSource();
    g_lastControl = 0;
    // The control events exist before any control can arrive.
    g_pauseEvent = CreateEventA(nullptr, TRUE, FALSE, "QVSVC_EVENT_PAUSE");
    g_runEvent = CreateEventA(nullptr, TRUE, FALSE, "QVSVC_EVENT_RUN");
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, "QVSVC_EVENT_STOP");
    g_statusHandle = RegisterServiceCtrlHandlerA(QVSVC_SERVICE_NAME, QvsvcCtrlHandler);
    QvsvcSetStatus(SERVICE_START_PENDING, 1, 5000);
    QvsvcSetStatus(SERVICE_RUNNING, 0, 0);
    QvsvcCheckOpenSsl();
    qvmp_StatusMsg_t status;
    MpapiLibraryOpen(&status);
    QvsvcStartupConfig();
    bool eventServices = QvsvcStartEventServices();

    QvsvcWorker.hostRegStop = 0;
    if (!start_hourly("AutoHostRegistrationTimer", HostRegistrationThread, QvsvcWorker.hostRegTimer,
                      g_hostRegThread))
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_HOST_REG, "Failed to start periodic update.");

    QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_LUNZ, "Creating LUNZRescan Event Handling Thread");
    QvsvcWorker.lunzStop = 0;
    g_lunzThread = CreateThread(nullptr, 0, LunzRescanThread, nullptr, 0, nullptr);
    if (!g_lunzThread)
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_LUNZ, "Failed to start periodic update.");

    QvsvcFingerprint.stop = 0;
    if (!start_hourly("IoTagTimer", AppFingerprintThread, QvsvcFingerprint.timer, g_fingerprintThread))
        QvsvcLog(QVSVC_LOG_WARNING, QVSVC_CAT_APP_PRINT, "Failed to start periodic update");

    HANDLE events[3] = {g_pauseEvent, g_runEvent, g_stopEvent};
    for (bool running = g_stopEvent != nullptr; running;) {
        switch (WaitForMultipleObjects(3, events, FALSE, 250)) {
        case WAIT_OBJECT_0:
            ResetEvent(g_pauseEvent);
            QvsvcSetStatus(SERVICE_PAUSED, 0, 0);
            break;
        case WAIT_OBJECT_0 + 1:
            ResetEvent(g_runEvent);
            QvsvcSetStatus(SERVICE_RUNNING, 0, 0);
            break;
        case WAIT_OBJECT_0 + 2:
            running = false;
            break;
        default:
            break;
        }
    }

    ResetEvent(g_stopEvent);
    // The event services first: RPC clients are released before the
    // threads that feed them end.
    // Each stage that may wait out a driver event wait (the listener's and
    // the rescan thread's, 5 s each) reports its progress and asks for that
    // wait on top of the usual 5 s, so that a loaded machine's control
    // manager keeps waiting instead of killing the service.
    QvsvcSetStatus(SERVICE_STOP_PENDING, 1, eventServices ? kDriverWaitHintMs : 5000);
    if (eventServices)
        QvsvcStopEventServices();
    QvsvcSetStatus(SERVICE_STOP_PENDING, 2, kDriverWaitHintMs);
    end_thread(g_hostRegThread, &QvsvcWorker.hostRegTimer, &QvsvcWorker.hostRegStop);
    end_thread(g_lunzThread, nullptr, &QvsvcWorker.lunzStop);
    end_thread(g_fingerprintThread, &QvsvcFingerprint.timer, &QvsvcFingerprint.stop);
    QvsvcSetStatus(SERVICE_STOP_PENDING, 3, 5000);
    library_teardown();
    for (HANDLE *h : {&g_pauseEvent, &g_runEvent, &g_stopEvent})
        if (*h) {
            CloseHandle(*h);
            *h = nullptr;
        }
    QvsvcSetStatus(SERVICE_STOPPED, 0, 0);
}
