// Console connections, the socket handler and the socket thread (see
// mgmt_connection.h).
#include "mgmt_connection.h"

#include "agent_log.h"
#include "host_agent.h"
#include "host_data.h"
#include "serviceability.h"

#include "oxav_pthreads/oxav_exceptions.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"

#include <chrono>
#include <new>
#include <stdlib.h>
#include <thread>

namespace
{

// Serves remote consoles over TCP, with TLS unless it is switched off, from one socket thread that
// owns the listening socket and the connections. Each received line is checked as a
// length-prefixed frame, passed to HandleRequest and answered on the same connection. Other
// threads reach the consoles through for_each_console, which takes the listener mutex, then the
// gate, then the handler's lock. Starting creates the shared listener state before its thread;
// stopping marks the connections, raises the stop flag and waits for the finished flag before that
// state is freed.
constexpr int kMsgPortUnusable = 16002;
constexpr int kMsgMemory = 16009;
constexpr int kMsgStarted = 16012;
constexpr int kMsgCommandInvalid = 16014;
constexpr int kMsgAccepted = 16018;
constexpr int kMsgLimit = 16019;
constexpr int kMsgDeleted = 16020;
constexpr int kMsgAcceptFailed = 16021;
constexpr int kMsgYellow = 16022;
constexpr int kMsgException = 16024;
constexpr int kMsgUnrecoverable = 16035;
constexpr int kMsgThreadStop = 16036;

constexpr char kShutdown[] = "Shutting down the management component because of an exception";

// Read by the socket thread without a lock, so it has to be set before StartMgmtListener and left
// alone while the listener runs.
QVmgmtTlsSettings g_tls;

// The process's one listener and its thread.
std::mutex g_listenerMutex; // guards g_listener and g_thread
// Declared before g_thread so that at process exit the thread object goes first and the state it
// points to goes after it.
std::unique_ptr<QVmgmtListenerState> g_listener;
std::unique_ptr<qv::sockets::Thread> g_thread;

// While this is null, a rescan builds and sends its heartbeat directly on the socket thread.
void (*g_rescanHook)(void);

// Asks the service to destroy the agent (it keeps running), when the agent
// is registered.
void request_cleanup(void)
{
    if (!AgentPointer)
        return;
    // The event is reached by name: when it already exists, CreateEventA opens that one and keeps
    // its state, so closing this handle leaves any other holder's handle valid. It is manual-reset
    // and stays signalled until somebody resets it.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "HOSTAGENT_EVENT_CLEANUP");
    if (event) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// The 16024 entry of an exception that reached a guard in `file`.
void log_exception(std::exception_ptr error, const char *file, int line)
{
    try {
        // Rethrowing the stored exception lets the handlers pick by type. An OxavErrorException is
        // logged with the place recorded in its own report, the others with the guard's file and
        // line.
        std::rethrow_exception(error);
    } catch (const OxavErrorException &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgException, "%s, File:%s, Line:%d in %s\n", e.what(),
                      e.report().file.c_str(), e.report().line, e.report().function.c_str());
    } catch (const std::exception &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgException, "%s, File:%s, line:%d\n", e.what(), file, line);
    } catch (...) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgException, "File:%s, line:%d\n", file, line);
    }
}

} // namespace

void SetMgmtTlsSettings(const QVmgmtTlsSettings &settings)
{
    g_tls = settings;
}

const QVmgmtTlsSettings &MgmtTlsSettings(void)
{
    return g_tls;
}

QVmgmtCommandHandler::QVmgmtCommandHandler(qv::sockets::SocketHandler &handler) : TcpSocket(handler)
{
    SetLineProtocol();
}

QVmgmtCommandHandler::~QVmgmtCommandHandler() = default;

std::string QVmgmtCommandHandler::RemoteDetail() const
{
    return "Remote host info : ip = " + GetRemoteAddress() + ", hostname = " + GetRemoteHostname() + ".";
}

void QVmgmtCommandHandler::ConnectionInit()
{
    if (!g_tls.off)
        EnableSSL();
}

void QVmgmtCommandHandler::InitSSLServer()
{
    if (g_tls.off)
        return;
    // The phrase is read for every connection and kept only for its
    // handshake; it is never logged.
    char phrase[256] = "";
    // The buffer starts as an empty string, so without a reader the context is initialised with an
    // empty phrase.
    if (g_tls.readPassPhrase)
        g_tls.readPassPhrase(g_tls.passPhraseFile.c_str(), phrase, sizeof phrase);
    InitializeContext(QVMGMT_TLS_CONTEXT, g_tls.certificate, g_tls.privateKey, phrase);
    memset(phrase, 0, sizeof phrase);
    SetTcpNodelay(false);
}

void QVmgmtCommandHandler::ConnectionAccepted()
{
    // The others being served: not those still in their handshake, nor
    // those refused and closing.
    size_t others = 0;
    for (const auto &s : Handler().Sockets()) {
        auto *c = dynamic_cast<QVmgmtCommandHandler *>(s.get());
        // The cast drops sockets of other types, such as the listening one. Served is false for a
        // connection until the end of its own ConnectionAccepted.
        if (c && c != this && c->Served())
            ++others;
    }
    std::string detail = RemoteDetail();
    // With five others served this one becomes the sixth and is kept; with six it is refused. The
    // refused console still gets an error reply, under request id -1 because it has not sent a
    // request yet.
    if (others >= kMaxConsoles) {
        QVmgmtHeader header;
        header.request_id = -1;
        SendErrorReply(header, QVMGMT_ERR_MAX_CONNECTIONS, "Max connection exceeded",
                       "Connection will be dropped");
        LogAgentEvent(AGENT_LOG_WARNING, kMsgLimit, "%s", detail.c_str());
        // served_ stays false on this path, so the refused connection gets no alerts and takes no
        // place in the count while it closes.
        SetCloseAndDelete();
        return;
    }
    // Built before served_ is set, because SendMgmtYellowStateAlert sends the stored packet to
    // each served connection as it stands.
    BuildYellowPackets();
    LogAgentEvent(AGENT_LOG_INFO, kMsgAccepted, "%s", detail.c_str());
    FirstRequestPending = true;
    served_ = true;
}

void QVmgmtCommandHandler::ConnectionDeleted()
{
    LogAgentEvent(AGENT_LOG_INFO, kMsgDeleted, "%s", RemoteDetail().c_str());
}

void QVmgmtCommandHandler::ConnectFailed()
{
    LogAgentEvent(AGENT_LOG_ERROR, kMsgAcceptFailed, "%s", RemoteDetail().c_str());
    if (!CloseAndDelete())
        SetCloseAndDelete();
}

bool QVmgmtCommandHandler::BuildYellowPackets()
{
    // Both packets are prepared at accept time and framed in place under fixed ids, so that
    // reporting a failure later does not depend on building a document at that moment.
    YellowAlertPacket = BuildYellowDocument("Cannot generate alert or heartbeat.");
    YellowResponsePacket = BuildYellowDocument("Cannot generate response for user request.");
    bool ok = BuildErrorPacket(YellowAlertPacket, QVMGMT_YELLOW_ALERT_ID) &&
              BuildErrorPacket(YellowResponsePacket, QVMGMT_YELLOW_RESPONSE_ID);
    if (!ok)
        LogAgentEvent(AGENT_LOG_ERROR, kMsgYellow, "%s", "");
    return ok;
}

void QVmgmtCommandHandler::SendLocked(const std::string &text)
{
    // Replies from the socket thread and alerts from other threads can meet on one connection; the
    // lock keeps each text whole in the send queue.
    OxavMutexLock hold(sendLock);
    Send(text);
}

void QVmgmtCommandHandler::SendErrorReply(const QVmgmtHeader &header, int32_t code,
                                          const std::string &message, const std::string &detail)
{
    std::string packet = BuildErrorEnvelope(code, message, detail);
    // When the packet cannot be framed nothing is sent, and the console gets no reply to this
    // request.
    if (BuildErrorPacket(packet, header.request_id))
        SendLocked(packet);
}

void QVmgmtCommandHandler::LineReceived(const std::string &line)
{
    std::exception_ptr error;
    bool fatal = true;
    try {
        ProcessFrame(line);
        return;
    } catch (const std::bad_alloc &e) {
        LogAgentEvent(AGENT_LOG_DEBUG, kMsgMemory, "%s, File:%s, line:%d\n", e.what(), "qvmgmtcommandhandler",
                      __LINE__);
        // Running out of memory costs only this request: the console gets the error reply and the
        // agent goes on. Any other exception also asks for the agent's clean-up.
        fatal = false;
    } catch (...) {
        error = std::current_exception();
    }
    if (error)
        log_exception(error, "qvmgmtcommandhandler", __LINE__);
    QVmgmtHeader header;
    // The parsed header was lost with the exception, so the id is taken from the raw line again to
    // let the console match the reply to its request.
    header.request_id = ExtractRequestId(line);
    SendErrorReply(header, QVMGMT_ERR_EXCEPTION, "Exception Occured",
                   "Caught a C++ exception while processing");
    if (fatal) {
        LogAgentEvent(AGENT_LOG_ERROR, kMsgUnrecoverable, "%s\n", kShutdown);
        request_cleanup();
    }
}

void QVmgmtCommandHandler::ProcessFrame(const std::string &line)
{
    auto frame_error = [&](int32_t code, const std::string &text) {
        QVmgmtHeader header;
        // Callers pass the text that may still hold the id: the whole line when the frame is bad,
        // the packet after the frame when it is too short.
        header.request_id = ExtractRequestId(text);
        LogAgentEvent(AGENT_LOG_ERROR, kMsgCommandInvalid, "%s",
                      code == QVMGMT_ERR_UNDERRUN ? "Details: xml packet len underrun."
                                                  : "Details: xml packet len header missing or corrupt.");
        SendErrorReply(header, code, "Invalid Command", "XML len incorrect");
    };
    if (line.find(QVMGMT_FRAME_TAG) == std::string::npos)
        return frame_error(QVMGMT_ERR_FRAME, line);
    size_t close = line.size() > 1 ? line.find('>', 1) : std::string::npos;
    // The first '>' after the line's first character must close the frame at its fixed offset.
    // This also proves the line long enough for the substr calls below; a line that ends right
    // there gives an empty packet.
    if (close != QVMGMT_FRAME_SIZE - 1)
        return frame_error(QVMGMT_ERR_FRAME, line);
    // The frame is the tag at the line's start and nine decimal digits: a
    // tag further in, or a sign or blank among the digits, is no frame.
    if (line.compare(0, sizeof QVMGMT_FRAME_TAG - 1, QVMGMT_FRAME_TAG) != 0)
        return frame_error(QVMGMT_ERR_FRAME, line);
    std::string digits = line.substr(9, 9);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return frame_error(QVMGMT_ERR_FRAME, line);
    // Nine digits give at most 999999999, which fits an unsigned long even where that has 32 bits.
    size_t announced = strtoul(digits.c_str(), nullptr, 10);
    std::string packet = line.substr(QVMGMT_FRAME_SIZE);
    // The announced length decides. For 000000120, a packet of 130 bytes is cut to 120 with a
    // warning and still handled, while one of 100 bytes is refused as an underrun.
    if (packet.size() > announced) {
        packet.resize(announced);
        LogAgentEvent(AGENT_LOG_WARNING, kMsgCommandInvalid, "%s",
                      "Details: xml packet len overrun, extra bytes dropped.");
    } else if (packet.size() < announced) {
        return frame_error(QVMGMT_ERR_UNDERRUN, packet);
    }
    // Cleared before each request, so that a rescan answered earlier on this connection does not
    // send another heartbeat now.
    rescanDone_ = false;
    if (HandleRequest(packet))
        SendLocked(packet);
    // The heartbeat a rescan asks for follows its reply.
    if (rescanDone_)
        RunMgmtRescanHook(this);
}

void SetMgmtRescanHook(void (*hook)(void))
{
    g_rescanHook = hook;
}

void RunMgmtRescanHook(QVmgmtCommandHandler *connection)
{
    if (g_rescanHook) {
        g_rescanHook();
        return;
    }
    // A zeroed period gives an empty since text and event counters of 0.
    AgentPeriodCounts period{};
    char *alert = nullptr;
    if (BuildPathReports(&period, true, &alert) && alert) {
        // On the socket thread, whose handler lock is held: the consoles
        // are walked directly.
        std::string packet = std::string(alert) + "\n";
        if (BuildAlertPacket(packet, "path_summary_alert"))
            for (const auto &s : connection->Handler().Sockets()) {
                auto *c = dynamic_cast<QVmgmtCommandHandler *>(s.get());
                if (c && c->Served())
                    c->SendLocked(packet);
            }
    }
    // Reached whether or not the reports were built; alert starts as null, and free accepts that.
    free(alert);
}

int QVmgmtMgrCmdHandlerThread(QVmgmtListenerState *agent)
{
    // Declared in this order so that the handler, which uses the lock and the log, is destroyed
    // before them on every way out.
    std::unique_ptr<qv::sockets::Mutex> lock;
    std::unique_ptr<QVmgmtSockStdLog> log;
    std::unique_ptr<QVmgmtMgrCommandHandler> handler;
    qv::sockets::ListenSocket<QVmgmtCommandHandler> *listener = nullptr;
    bool locked = false;
    auto finish = [&] {
        // The handler's lock is given up before the gate is taken: a sender holding the gate may
        // be waiting for that lock, and the two threads would otherwise block each other.
        if (locked) {
            lock->Unlock();
            locked = false;
        }
        {
            std::lock_guard<std::mutex> gate(agent->gate);
            // Once this is null under the gate, no other thread can reach the handler, so it can
            // be destroyed below.
            agent->handler = nullptr;
        }
        // The handler deletes the listener and every connection still open.
        handler.reset();
        OxavMutexLock hold(agent->lock);
        // Set last, because StopMgmtListener frees the thread and the state after it sees this
        // flag.
        agent->finished = true;
    };
    try {
        lock = std::make_unique<qv::sockets::Mutex>();
        log = std::make_unique<QVmgmtSockStdLog>();
        handler = std::make_unique<QVmgmtMgrCommandHandler>(*lock, log.get());
        lock->Lock();
        locked = true;
        {
            // The handler's lock is already held here, but a thread that has the gate still finds
            // a null handler and so does not wait for that lock.
            std::lock_guard<std::mutex> gate(agent->gate);
            agent->handler = handler.get();
        }
        auto owned = std::make_unique<qv::sockets::ListenSocket<QVmgmtCommandHandler>>(*handler);
        listener = owned.get();
        if (listener->Bind(agent->port, "tcp", 10) != 0) {
            LogAgentEvent(AGENT_LOG_WARNING, kMsgPortUnusable, "port#=%d.", static_cast<int>(agent->port));
            request_cleanup();
            finish();
            return 0;
        }
        LogAgentEvent(AGENT_LOG_INFO, kMsgStarted, "%s", "");
        // Taken from the socket rather than from agent->port, since a requested port of 0 lets the
        // system choose one.
        agent->boundPort = listener->GetPort();
        handler->Add(std::move(owned));
        handler->Select(1, 0);
        for (;;) {
            if (handler->GetCount() == 0)
                break;
            {
                OxavMutexLock hold(agent->lock);
                if (agent->stop)
                    break;
            }
            // Waits at most a second, so the stop flag is noticed within about that time even when
            // no wake arrives.
            handler->Select(1, 0);
        }
    } catch (...) {
        log_exception(std::current_exception(), "qvmgmtconsoleagent", __LINE__);
        LogAgentEvent(AGENT_LOG_ERROR, kMsgUnrecoverable, "%s", kShutdown);
        request_cleanup();
    }
    finish();
    return 0;
}

bool StartMgmtListener(uint32_t port)
{
    std::lock_guard<std::mutex> hold(g_listenerMutex);
    // A listener whose thread has already ended, for instance because the port was unusable, still
    // counts as present until StopMgmtListener clears it.
    if (g_listener)
        return false;
    g_listener = std::make_unique<QVmgmtListenerState>();
    g_listener->port = port;
    QVmgmtListenerState *state = g_listener.get();
    // True tells only that the thread was created. Whether the port could be bound is found out
    // later on that thread, which logs a failure and asks for the clean-up.
    g_thread = std::make_unique<qv::sockets::Thread>([state] { QVmgmtMgrCmdHandlerThread(state); });
    return true;
}

namespace
{

void close_connections(QVmgmtListenerState *state)
{
    std::lock_guard<std::mutex> gate(state->gate);
    if (state->handler) {
        {
            qv::sockets::Lock handlerLock(state->handler->GetMutex());
            for (const auto &s : state->handler->Sockets())
                if (auto *c = dynamic_cast<QVmgmtCommandHandler *>(s.get()))
                    c->SetCloseAndDelete();
        }
        // The wake comes after the handler's lock is released, so the socket thread can take it
        // and close the marked connections.
        state->handler->Wake();
    }
}

} // namespace

void CloseMgmtConnections(void)
{
    std::lock_guard<std::mutex> hold(g_listenerMutex);
    if (g_listener)
        close_connections(g_listener.get());
}

void StopMgmtListener(void)
{
    std::lock_guard<std::mutex> hold(g_listenerMutex);
    if (!g_listener)
        return;
    QVmgmtListenerState *state = g_listener.get();
    // This marks connections only; the thread goes on with its rounds until the stop flag below is
    // set.
    close_connections(state);
    {
        OxavMutexLock flags(state->lock);
        state->stop = true;
    }
    {
        std::lock_guard<std::mutex> gate(state->gate);
        // A second wake is needed because the thread may have used up the first one before the
        // stop flag was set.
        if (state->handler)
            state->handler->Wake();
    }
    bool finished = false;
    // 600 rounds of 100 ms make the 60 s bound. The flag's lock is dropped during each sleep so
    // that the thread can set it.
    for (int i = 0; i < 600 && !finished; ++i) {
        {
            OxavMutexLock flags(state->lock);
            finished = state->finished;
        }
        if (!finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!finished) {
        // The thread still uses its state: both are left to the process.
        LogAgentEvent(AGENT_LOG_ERROR, kMsgThreadStop, "%s", "QVmgmtMgrCmdHandlerThread.");
        (void)g_thread.release();
        (void)g_listener.release();
        return;
    }
    // The thread object goes before the state, since the thread may still be leaving its last lock
    // on that state.
    g_thread.reset();
    g_listener.reset();
}

QVmgmtListenerState *MgmtListener(void)
{
    return g_listener.get();
}

namespace
{

// A process that ends with its listener running (the console mode without
// a performance thread) stops it first: the thread would otherwise be
// joined in its rounds, which never end by themselves.
struct StopAtExit {
    // This object is defined after g_thread and g_listener, so its destructor runs before theirs.
    // Keep that order: the stop needs both of them alive.
    ~StopAtExit() { StopMgmtListener(); }
} g_stopAtExit;

} // namespace

namespace
{

// Runs `send` for every console connection, under the handler's lock and
// then each connection's send lock; the number of consoles.
template <class Fn> size_t for_each_console(Fn send)
{
    // The listener's lock keeps its state while it is walked; a stop waits.
    std::lock_guard<std::mutex> listener(g_listenerMutex);
    QVmgmtListenerState *state = g_listener.get();
    if (!state)
        return 0;
    std::lock_guard<std::mutex> gate(state->gate);
    if (!state->handler)
        return 0;
    qv::sockets::Lock handlerLock(state->handler->GetMutex());
    size_t count = 0;
    for (const auto &s : state->handler->Sockets()) {
        auto *c = dynamic_cast<QVmgmtCommandHandler *>(s.get());
        if (!c || !c->Served())
            continue;
        ++count;
        // The callback runs with three locks held, so it must not call anything that takes the
        // listener mutex again, such as MgmtConsoleCount.
        send(*c);
    }
    return count;
}

} // namespace

size_t MgmtConsoleCount(void)
{
    return for_each_console([](QVmgmtCommandHandler &) {});
}

bool SendMgmtAlert(const std::string &text, const std::string &alertName)
{
    if (MgmtConsoleCount() == 0)
        return false;
    // A copy, because the packet is framed in place; the same framed bytes then go to every
    // console.
    std::string packet = text;
    if (!BuildAlertPacket(packet, alertName))
        return false;
    // This second walk takes the locks anew, so consoles may have come or gone since the count.
    // True therefore means the packet was built and offered to those present, not that anyone
    // received it.
    for_each_console([&](QVmgmtCommandHandler &c) { c.SendLocked(packet); });
    return true;
}

bool SendMgmtYellowStateAlert(void)
{
    // Each connection sends the packet it stored when it was accepted. The result is true even
    // when no console is connected.
    for_each_console([](QVmgmtCommandHandler &c) { c.SendLocked(c.YellowAlertPacket); });
    return true;
}
