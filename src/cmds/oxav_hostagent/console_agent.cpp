// The agents and the console agent (see console_agent.h).
#include "console_agent.h"

#include "agent_log.h"

#include <atomic>

namespace
{

// Links the alert thread to one console through a table of handler functions. A socket thread body
// is registered for the whole process, and an agent built afterwards runs it on a thread of its
// own. Alerts reach the console through ops_ and handler_, both guarded by handlerLock_, and
// sending returns false while no handler is attached.
std::atomic<ConsoleSocketThreadFn> g_socketThread{nullptr};

} // namespace

bool QVmgmtAgent::TakesKind(int32_t kind) const
{
    for (int32_t k : AlertKinds)
        if (k == kind)
            return true;
    return false;
}

void RegisterConsoleSocketThread(ConsoleSocketThreadFn body)
{
    g_socketThread = body;
}

class QVmgmtConsoleAgent::SocketThread : public AgentKitThread
{
public:
    SocketThread(QVmgmtConsoleAgent &agent, ConsoleSocketThreadFn body) : agent_(agent), body_(body) {}
    // Joined here, while agent_ and body_ still exist for the running body.
    ~SocketThread() override { Join(); }

protected:
    void Run() override
    {
        body_(&agent_);
        // Set only after the body has returned; this is the flag the agent's destructor waits for.
        agent_.flags_.SetEnded();
    }

private:
    QVmgmtConsoleAgent &agent_;
    ConsoleSocketThreadFn body_;
};

QVmgmtConsoleAgent::QVmgmtConsoleAgent(int32_t port, int32_t interval, QVmgmtHostAgent *host)
    : host_(host), port_(port), interval_(interval)
{
    ConsoleSocketThreadFn body = g_socketThread;
    if (body) {
        thread_ = std::make_unique<SocketThread>(*this, body);
        // A thread that does not start is dropped, and the agent then counts as finished, as if no
        // body were registered.
        if (!thread_->Start())
            thread_.reset();
    }
    // Without a socket thread there is nothing to wait for at the end.
    if (!thread_)
        flags_.SetEnded();
    AlertKinds = {AGENT_ALERT_PATH_SUMMARY, AGENT_ALERT_BUS, AGENT_ALERT_PMI};
}

QVmgmtConsoleAgent::~QVmgmtConsoleAgent()
{
    flags_.RequestStop();
    // The limit bounds only this wait. When it passes, the entry is written and the reset below
    // still joins, so destruction can take longer.
    if (!AgentAwaitFlag([this] { return Finished(); }, AgentThreadStopSeconds))
        LogAgentEvent(AGENT_LOG_ERROR, AGENT_MSG_THREAD_STOP, "%s", "QVmgmtMgrCmdHandlerThread.");
    // Its waits end with the stop flag: the flags and the handler slot stay
    // until it has returned.
    thread_.reset();
}

bool QVmgmtConsoleAgent::StopRequested()
{
    return flags_.StopRequested();
}

bool QVmgmtConsoleAgent::Finished()
{
    return flags_.Ended();
}

void QVmgmtConsoleAgent::AttachSocketHandler(const ConsoleSocketHandlerOps *ops, void *handler)
{
    OxavMutexLock hold(handlerLock_);
    ops_ = ops;
    handler_ = handler;
}

void QVmgmtConsoleAgent::DetachSocketHandler()
{
    // Waits for a send in progress to finish. Once this returns, the agent makes no more calls to
    // the old handler.
    OxavMutexLock hold(handlerLock_);
    ops_ = nullptr;
    handler_ = nullptr;
}

bool QVmgmtConsoleAgent::SendAlert(const AgentQueuedAlert &alert)
{
    const char *name = AgentAlertName(alert.kind);
    if (!name)
        return false;
    // Held across the call so that the handler cannot be detached in the middle of a send.
    OxavMutexLock hold(handlerLock_);
    // Each slot of the table may be null, and a null one counts as not sent.
    if (!ops_ || !ops_->sendAlert)
        return false;
    return ops_->sendAlert(handler_, alert.text.c_str(), name);
}

bool QVmgmtConsoleAgent::SendYellowStateAlert()
{
    OxavMutexLock hold(handlerLock_);
    if (!ops_ || !ops_->sendYellowStateAlert)
        return false;
    return ops_->sendYellowStateAlert(handler_);
}

void QVmgmtConsoleAgent::CloseConnections()
{
    OxavMutexLock hold(handlerLock_);
    if (ops_ && ops_->closeConnections)
        ops_->closeConnections(handler_);
}
