// The network side of the host agent: one QVmgmtCommandHandler per console
// connection, the socket handler that drives them, and the socket thread
// QVmgmtMgrCmdHandlerThread with its listener on the agent's port.
//
// Locks, in the only order in which two are held: the handler's lock (held
// by the socket thread except while it waits for readiness; taken by an
// alert sender and by the stop path while they walk the connections), then
// a connection's send lock (held around every send on that connection). The
// listener state's gate keeps the handler alive while a sender uses it; the
// socket thread never takes the gate while it holds the handler's lock.
#pragma once

#include "mgmt_protocol.h"

#include "oxav_pthreads/oxav_mutex.h"
#include "qv/sockets/listen_socket.h"
#include "qv/sockets/thread.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stddef.h>
#include <stdint.h>
#include <string>

// A console connection.
class QVmgmtCommandHandler : public qv::sockets::TcpSocket
{
public:
    // At most this many connections are served at once.
    static constexpr size_t kMaxConsoles = 6;

    explicit QVmgmtCommandHandler(qv::sockets::SocketHandler &handler);
    ~QVmgmtCommandHandler() override;

    void ConnectionInit() override;
    void ConnectionDeleted() override;
    void ConnectionAccepted() override;
    void LineReceived(const std::string &line) override;
    void ConnectFailed() override;
    void InitSSLServer() override;

    // Checks one frame and answers it.
    void ProcessFrame(const std::string &line);
    void SendErrorReply(const QVmgmtHeader &header, int32_t code, const std::string &message,
                        const std::string &detail);
    // Fills both Yellow State Alert packets; false (after 16022) when one
    // cannot be built.
    bool BuildYellowPackets();
    // Hands the text to the connection's send queue under the send lock.
    void SendLocked(const std::string &text);
    // Accepted within the limit and not closing: a console that takes
    // alerts and counts against the limit.
    bool Served() const { return served_ && !CloseAndDelete(); }

    // Request handling (mgmt_requests.cpp): on true `packet` holds the
    // framed reply.
    bool HandleRequest(std::string &packet);
    bool ParseRequestHeader(const std::string &packet, QVmgmtHeader &reply, QVmgmtTarget &target);
    bool ProcessHACommand(std::string &packet, QVmgmtHeader &reply, QVmgmtTarget &target);
    // Rebuilds the summary and detail report files; with `wantText` the
    // summary document followed by LF goes to `out`.
    static bool RebuildSummary(std::string &out, bool wantText);

    std::string YellowAlertPacket;
    std::string YellowResponsePacket;
    OxavMutex sendLock;
    bool FirstRequestPending = false;

private:
    bool served_ = false;
    // Set by a PATH_SUMMARY_RESCAN that was answered.
    bool rescanDone_ = false;
    // "Remote host info : ip = %s, hostname = %s." for this peer.
    std::string RemoteDetail() const;
};

// The socket handler of the agent; it overrides nothing.
class QVmgmtMgrCommandHandler : public qv::sockets::SocketHandler
{
public:
    using qv::sockets::SocketHandler::SocketHandler;
};

// The TLS side of the listener, set by the service before the socket
// thread starts: the certificate and key files (one PEM file normally) and
// the pass-phrase file, read for every connection through `readPassPhrase`.
struct QVmgmtTlsSettings {
    bool off = false; // QVMGMT_SSL_OFF: the protocol in clear text
    std::string certificate;
    std::string privateKey;
    std::string passPhraseFile;
    bool (*readPassPhrase)(const char *path, char *phrase, size_t size) = nullptr;
};
void SetMgmtTlsSettings(const QVmgmtTlsSettings &settings);
const QVmgmtTlsSettings &MgmtTlsSettings(void);
#define QVMGMT_TLS_CONTEXT "Oxa Quorvanel Remote Mgmt Service"

// The socket thread's state, as the console agent keeps it: the port, the
// stop and finished flags (under `lock`) and the handler while the thread
// runs (under `gate`).
struct QVmgmtListenerState {
    uint32_t port = 0;
    OxavMutex lock;
    bool stop = false;
    bool finished = false;
    std::mutex gate;
    QVmgmtMgrCommandHandler *handler = nullptr;
    // The bound port once listening (for port 0), 0 before.
    std::atomic<uint32_t> boundPort{0};
};

// The socket thread body; 0.
int QVmgmtMgrCmdHandlerThread(QVmgmtListenerState *agent);

// The process's listener: started by the service once the agent exists,
// stopped before the agent is destroyed (every connection marked for
// closing, then the stop flag, then up to 60 s for the finished flag:
// 16036 when it never came).
bool StartMgmtListener(uint32_t port);
void StopMgmtListener(void);
// Marks every console connection closing and wakes the socket thread to
// close them (the host agent is being destroyed).
void CloseMgmtConnections(void);
// The console agent's socket thread: the listener on its port while it
// lives, its alerts sent to every console (registered with
// RegisterConsoleSocketThread before the agent is made).
class QVmgmtConsoleAgent;
void QVmgmtConsoleSocketThread(QVmgmtConsoleAgent *agent);
// The running listener's state, null when none (read without a lock: for
// the thread that starts and stops the listener).
QVmgmtListenerState *MgmtListener(void);

// Sends the alert document to every console: false when no console is
// connected (nothing built) or the packet cannot be built. Not for the
// socket thread (it holds the handler's lock), nor during a stop of the
// listener, which these wait for.
bool SendMgmtAlert(const std::string &text, const std::string &alertName);
// Every console receives its own YellowAlertPacket.
bool SendMgmtYellowStateAlert(void);
// The consoles connected now.
size_t MgmtConsoleCount(void);

// What PATH_SUMMARY_RESCAN asks of the host path monitor once its reply is
// queued: a heartbeat at once. The monitor's hook resets its last heartbeat
// and wakes it; until one is set, the heartbeat is built from the counts of
// the moment and sent to every console from the socket thread (which holds
// the handler's lock).
void SetMgmtRescanHook(void (*hook)(void));
void RunMgmtRescanHook(QVmgmtCommandHandler *connection);
