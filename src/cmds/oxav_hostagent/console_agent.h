// The agents that alerts are delivered to, and the console agent: it owns
// the socket thread of the remote side and sends each alert to every
// management connection of that thread's socket handler.
//
// The remote side plugs in here. It registers the socket thread's body
// (RegisterConsoleSocketThread); each console agent then runs that body on
// a thread of its own from construction until its stop flag is set. The
// body attaches its socket handler while it serves connections and detaches
// it before it deletes it. Without a registered body, or while no handler
// is attached, alerts are not sent at all: the alert thread empties its
// queue all the same.
//
// Locks: the alert thread holds the agent's alert mutex while it calls
// SendAlert, which holds the console agent's handler lock around the
// handler's operation; the operation takes the handler's own lock and each
// connection's send lock, and may take AgentXmlMutex to build the packet.
// The socket thread therefore attaches and detaches its handler without
// holding the handler's own lock.
#pragma once

#include "agent_queues.h"
#include "kit_thread.h"

#include "oxav_pthreads/oxav_mutex.h"

#include <stdint.h>
#include <memory>
#include <vector>

class QVmgmtAgent
{
public:
    QVmgmtAgent(const QVmgmtAgent &) = delete;
    QVmgmtAgent &operator=(const QVmgmtAgent &) = delete;

    // Sends one queued alert to the agent's peers: true when it went out.
    virtual bool SendAlert(const AgentQueuedAlert &alert) = 0;
    // Tells the peers that nothing could be reported for a whole period.
    virtual bool SendYellowStateAlert() = 0;
    bool TakesKind(int32_t kind) const;

    // The alert kinds the agent takes.
    std::vector<int32_t> AlertKinds;

protected:
    QVmgmtAgent() = default;
    // The host agent owns its agents; none is deleted through this base.
    ~QVmgmtAgent() = default;
};

// The socket handler's side of alert delivery, as the remote side gives it.
struct ConsoleSocketHandlerOps {
    // Builds one alert packet of `text` named `name` (path_summary_alert,
    // bus_alert, pmi_alert) and sends it to every connection: true when it
    // was sent, false when there was no connection or the packet could not
    // be built.
    bool (*sendAlert)(void *handler, const char *text, const char *name);
    // Sends every connection its Yellow State Alert.
    bool (*sendYellowStateAlert)(void *handler);
    // Marks every connection that is not yet closing as closing and asks it
    // to close (the host agent is being destroyed).
    void (*closeConnections)(void *handler);
};

class QVmgmtConsoleAgent;
class QVmgmtHostAgent;
// The socket thread's body: it returns once StopRequested() holds.
typedef void (*ConsoleSocketThreadFn)(QVmgmtConsoleAgent *agent);
// Sets the body that every console agent made from now on runs (null: none).
void RegisterConsoleSocketThread(ConsoleSocketThreadFn body);

class QVmgmtConsoleAgent : public QVmgmtAgent
{
public:
    // Starts the socket thread when a body is registered; takes kinds 0, 1, 2.
    // `host` is the host agent that owns it (none in some tests).
    QVmgmtConsoleAgent(int32_t port, int32_t interval, QVmgmtHostAgent *host = nullptr);
    // Asks the socket thread to stop and waits up to 60 s for it (16036
    // "QVmgmtMgrCmdHandlerThread." when it did not end), then joins it
    // before anything it uses goes.
    ~QVmgmtConsoleAgent();

    bool SendAlert(const AgentQueuedAlert &alert) override;
    bool SendYellowStateAlert() override;
    // Agent destruction: every connection is asked to close.
    void CloseConnections();

    // For the socket thread, which lives inside the host agent's lifetime
    // and reaches it here (AgentPointer is cleared before destruction).
    QVmgmtHostAgent *host() const { return host_; }
    int32_t port() const { return port_; }
    int32_t interval() const { return interval_; }
    bool StopRequested();
    void AttachSocketHandler(const ConsoleSocketHandlerOps *ops, void *handler);
    void DetachSocketHandler();
    bool Finished();

private:
    class SocketThread;
    QVmgmtHostAgent *host_;
    int32_t port_;
    int32_t interval_;
    AgentStopFlags flags_; // stop, and finished
    // The attached handler; under handlerLock_.
    const ConsoleSocketHandlerOps *ops_ = nullptr;
    void *handler_ = nullptr;
    OxavMutex handlerLock_;
    std::unique_ptr<SocketThread> thread_;
};
