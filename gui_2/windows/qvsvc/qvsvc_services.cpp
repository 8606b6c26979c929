// Start and stop of the event services (see qvsvc_services.h).
#include "qvsvc_services.h"

#include "qvsvc_listener.h"
#include "qvsvc_log.h"
#include "qvsvc_rpc.h"
#include "qvsvc_state.h"
#include "qvsvc_workers.h"

#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"

namespace
{

HANDLE g_healthThread;
HANDLE g_rpcThread;
bool g_attached;

void arm(HANDLE timer, int64_t dueMs, LONG periodMs)
{
    LARGE_INTEGER due;
    due.QuadPart = -dueMs * 10000;
    SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE);
}

void close_handle(HANDLE &h)
{
    if (h)
        CloseHandle(h);
    h = nullptr;
}

// Ends the volume health thread: its timer fires at once and the flag ends
// the loop after the recount in progress.
void end_health_thread()
{
    if (!g_healthThread)
        return;
    QvsvcWorker.healthStop = 1;
    CancelWaitableTimer(QvsvcWorker.updateTimer);
    arm(QvsvcWorker.updateTimer, 500, 0);
    WaitForSingleObject(g_healthThread, INFINITE);
    close_handle(g_healthThread);
}

} // namespace

bool QvsvcStartEventServices(void)
{
    if (!QvsvcStateCreate())
        return false;
    bool registered = false;
    g_attached = QvsvcAttachListener() != nullptr;
    if (g_attached) {
        RegisterEventCallback(QvsvcPublishEventText, 0, QVSVC_PUBLISH_MASK, 1);
        registered = RegisterEventCallback(QvsvcOnPathEvent, 0, QVSVC_PATH_EVENT_MASK, 0);
    }
    QvsvcWorker.updateTimer = CreateWaitableTimerA(nullptr, FALSE, "UpdateTimer");
    if (QvsvcWorker.updateTimer)
        arm(QvsvcWorker.updateTimer, 5000, 5000);
    QvsvcWorker.healthStop = 0;
    if (registered && QvsvcWorker.updateTimer)
        g_healthThread = CreateThread(nullptr, 0, VolumeHealthThread, nullptr, 0, nullptr);
    if (g_healthThread)
        g_rpcThread = CreateThread(nullptr, 0, QvsvcRpcServerThread, nullptr, 0, nullptr);
    if (g_rpcThread) {
        QvsvcLog(QVSVC_LOG_DEBUG, QVSVC_CAT_SERVICE, "RPC server thread successfully created");
        return true;
    }
    QvsvcLog(QVSVC_LOG_ERROR, QVSVC_CAT_SERVICE, "RPC server thread could not be created");
    end_health_thread();
    if (g_attached) {
        UnregisterEventCallback(QvsvcOnPathEvent);
        UnregisterEventCallback(QvsvcPublishEventText);
        QvsvcDetachListener();
        g_attached = false;
    }
    close_handle(QvsvcWorker.updateTimer);
    QvsvcStateDestroy();
    return false;
}

void QvsvcStopEventServices(void)
{
    if (!g_rpcThread)
        return;
    // Blocked callers return first, and calls from now on return at once, so
    // that listening ends with the calls in progress.
    QvsvcStateStopping();
    // The server thread may not listen yet, or may have ended on a failure.
    while (WaitForSingleObject(g_rpcThread, 0) == WAIT_TIMEOUT) {
        if (RpcMgmtStopServerListening(nullptr) == RPC_S_OK) {
            RpcServerUnregisterIf(nullptr, nullptr, FALSE);
            WaitForSingleObject(g_rpcThread, INFINITE);
            break;
        }
        WaitForSingleObject(g_rpcThread, 20);
    }
    close_handle(g_rpcThread);
    end_health_thread();
    UnregisterEventCallback(QvsvcPublishEventText);
    UnregisterEventCallback(QvsvcOnPathEvent);
    if (g_attached)
        QvsvcDetachListener();
    g_attached = false;
    close_handle(QvsvcWorker.updateTimer);
    QvsvcStateDestroy();
}
