// CMPConnection: the monitor's link to the product service's counts. The
// wait thread blocks in WaitForDataChange and marks the data changed; the
// status thread queries the counts only then.
#include "qvsvc_rpc.h"
#include "zarmon.h"

LONG StateFromCounts(LONG working, LONG failed)
{
    if (failed == 0)
        return kStateOptimal;
    return working == 0 ? kStateAllFailed : kStateDegraded;
}

CMPConnection::CMPConnection(ServicePipeBinding *binding) : binding_(binding) {}

CMPConnection::~CMPConnection()
{
    running_ = 0;
    // A blocked wait returns once the service releases its waiters.
    endWaitForStateChange();
    if (waitThread_) {
        WaitForSingleObject(waitThread_, INFINITE);
        CloseHandle(waitThread_);
    }
}

bool CMPConnection::listening() const
{
    return binding_ && RpcMgmtIsServerListening(binding_->handle) == RPC_S_OK;
}

bool CMPConnection::connect()
{
    connected_ = 1;
    if (!waitThread_)
        waitThread_ = CreateThread(nullptr, 0, WaitThread, this, 0, &waitThreadId_);
    return waitThread_ != nullptr;
}

bool CMPConnection::waitForStateChange()
{
    if (!listening()) {
        Sleep(g_monitorTiming.idleWaitMs);
        return true;
    }
    boolean changed = 0;
    RpcTryExcept
    {
        changed = WaitForDataChange(binding_->handle);
    }
    RpcExcept(1)
    {
        // The service went during the wait: wait as for one that does not
        // listen; the state shown stays until it answers again.
        Sleep(g_monitorTiming.idleWaitMs);
        changed = 1;
    }
    RpcEndExcept;
    return changed != 0;
}

void CMPConnection::endWaitForStateChange()
{
    if (!listening())
        return;
    RpcTryExcept
    {
        ReleaseDataWaiters(binding_->handle);
    }
    RpcExcept(1) {}
    RpcEndExcept;
}

void CMPConnection::markChanged()
{
    std::lock_guard<std::mutex> hold(lock_);
    dataChanged_ = 1;
}

LONG CMPConnection::queryState(LONG previous)
{
    std::lock_guard<std::mutex> hold(lock_);
    if (!dataChanged_ || !listening())
        return previous;
    LONG working = 0, failed = 0;
    bool ok = true;
    RpcTryExcept
    {
        GetVolumeHealthCounts(binding_->handle, &working, &failed);
    }
    RpcExcept(1)
    {
        ok = false;
    }
    RpcEndExcept;
    if (!ok) {
        // The next tick shows "cannot query" and connects again.
        connected_ = 0;
        return previous;
    }
    // A call that worked: connected again.
    connected_ = 1;
    dataChanged_ = 0;
    return StateFromCounts(working, failed);
}

DWORD CMPConnection::WaitThread(LPVOID self)
{
    auto *c = static_cast<CMPConnection *>(self);
    while (c->running_) {
        bool answer = c->waitForStateChange();
        if (!c->running_)
            break;
        c->markChanged();
        // A false answer ends the waiting for the rest of the process.
        if (!answer)
            break;
    }
    return 0;
}
