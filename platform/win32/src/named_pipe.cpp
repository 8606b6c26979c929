// Named pipes over the machine's pipe transport (see qvwin/namedpipeapi.h).
//
// On the wire: a client's first byte asks for an instance ('C') or whether
// one is free ('W'). The serving process's acceptor answers 'K' and the
// pipe's mode (u32) and hands the connection to a free instance; or 'B'
// (every instance taken), 'F' (one is free, to 'W'), each with the pipe's
// default wait (u32); or 'D' (the caller may not use the pipe). From 'K' on,
// every message is its length (u32, little-endian) and its bytes, both ways.
//
// Locks: a server's `lock` guards its instances' connection state (fd,
// listening, closed); an end's readLock and writeLock are taken without it,
// and an end's descriptor is only closed by whoever holds both, so a reader
// or writer never sees its descriptor reused under it.
#include "named_pipe.h"

#include "handle_table.h"
#include "security_descriptor.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/namedpipeapi.h"
#include "qvwin/pipe_transport.h"
#include "qvwin/winerror.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvwin
{
namespace
{

// Serves and opens named pipes as handles of this process, carrying messages over stream
// connections. The first create of a name makes a shared server with a detached acceptor thread;
// each create adds an instance that the acceptor fills when a client's hello arrives. A client
// handle is the same kind of end without a server, so reading and writing share one path. A server
// lives in the table from its first instance to its last, and code needing both locks takes the
// table's before the server's.
constexpr uint32_t kMaxMessage = 64u << 20;
// How long a connection may take to say what it wants, and a caller to wait
// for the acceptor's answer (it serves one hello at a time).
constexpr int kHelloMs = 1000;
// The acceptor can lose up to 1000 ms on each silent caller, so with four of them ahead a client
// still gets its answer after about 4000 ms, inside this bound.
constexpr int kAnswerMs = 5000;
constexpr DWORD kDefaultWaitMs = 50;
constexpr DWORD kWaitPollMs = 20;

class PipeServer;

// One end of a connection: a server's instance, or a client's handle.
class PipeEnd : public HandleObject
{
public:
    ~PipeEnd() override
    {
        // The descriptor is closed here and not in on_close, because another thread may still hold
        // a reference to the end and be blocked on it.
        if (fd >= 0)
            ::close(fd);
    }
    void on_close() override;

    DWORD read(void *buffer, DWORD length, DWORD *done);
    DWORD write(const void *buffer, DWORD length, DWORD *done);
    DWORD unconnected_error() const;

    std::shared_ptr<PipeServer> server; // null for a client end
    // Atomic because reads and writes load it without the server's lock; -1 means no connection.
    std::atomic<int> fd{-1};
    DWORD pipeMode = 0;
    bool canRead = true;
    bool canWrite = true;
    // Atomic since SetNamedPipeHandleState may change it while another thread is in a read.
    std::atomic<bool> messageRead{false};
    // Server instances, under the server's lock.
    bool listening = true;
    bool closed = false;
    PipePeer peer{0, 0};
    // Client ends: the process that serves the name.
    pid_t serverPid = 0;

    // Two locks, so a read blocked waiting for a message does not hold up a write on the same end.
    std::mutex readLock, writeLock;
    std::string pending; // the message being read, under readLock
    size_t taken = 0;
};

class PipeServer : public std::enable_shared_from_this<PipeServer>
{
public:
    std::string name;
    DWORD pipeMode = 0;
    DWORD maxInstances = 1;
    DWORD defaultTimeout = kDefaultWaitMs;
    bool everyone = false;
    PipeListener listener;

    std::mutex lock;
    std::condition_variable changed;
    // Plain pointers that own nothing: on_close takes an end out under `lock`, before the end can
    // be destroyed.
    std::vector<PipeEnd *> instances;
    bool acceptorDone = false;

    void start()
    {
        // The thread keeps its own reference, so the server object outlives its place in the table
        // until run returns.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
    // Ends the acceptor and takes the name away; called once, with the
    // servers' table locked and no instance left.
    void shut()
    {
        listener.stop();
        std::unique_lock<std::mutex> hold(lock);
        // The acceptor may be inside a hello, which needs `lock`; waiting on the condition
        // releases it. The wait is bounded at 3000 ms so that closing a handle cannot hang on the
        // acceptor.
        changed.wait_for(hold, std::chrono::milliseconds(kHelloMs * 3), [&] { return acceptorDone; });
        hold.unlock();
        listener.close();
    }

private:
    void run()
    {
        for (;;) {
            PipePeer peer{};
            int conn = listener.accept(peer);
            if (conn < 0)
                break;
            hello(conn, peer);
        }
        std::lock_guard<std::mutex> hold(lock);
        acceptorDone = true;
        changed.notify_all();
    }

    static void answer(int conn, char what, uint32_t value)
    {
        // Five bytes whatever the answer: the letter, then the value. The client reads exactly
        // that many, so 'D' carries a 0 it has no use for.
        char reply[5] = {what};
        std::memcpy(reply + 1, &value, sizeof value);
        pipe_write_all(conn, reply, sizeof reply);
    }

    // Owns `conn` from here: each path either closes it or gives it to an instance.
    void hello(int conn, const PipePeer &peer)
    {
        pollfd p{conn, POLLIN, 0};
        char ask = 0;
        // The poll comes first so that a caller who connects and says nothing holds the acceptor
        // for at most kHelloMs.
        if (::poll(&p, 1, kHelloMs) != 1 || ::recv(conn, &ask, 1, 0) != 1 || (ask != 'C' && ask != 'W')) {
            ::close(conn);
            return;
        }
        // Without a descriptor that admits everyone, only callers with uid 0 get past this point;
        // the others are refused before they learn whether an instance is free.
        if (!everyone && peer.uid != 0) {
            answer(conn, 'D', 0);
            ::close(conn);
            return;
        }
        std::lock_guard<std::mutex> hold(lock);
        PipeEnd *free = nullptr;
        for (PipeEnd *end : instances) {
            // A disconnected instance has no descriptor either, but its `listening` is false until
            // ConnectNamedPipe is called again, so it is passed over.
            if (end->listening && end->fd < 0 && !end->closed) {
                free = end;
                break;
            }
        }
        // 'W' ends here even when an instance is free: asking takes nothing, so a later open may
        // still find every instance taken.
        if (ask == 'W' || !free) {
            answer(conn, free ? 'F' : 'B', defaultTimeout);
            ::close(conn);
            return;
        }
        // Connected before the client hears so: whatever it does once its
        // open returns finds the instance holding it.
        free->fd = conn;
        free->peer = peer;
        free->listening = false;
        // Wakes every waiter, as threads connecting different instances share the condition and
        // only one of them has its client.
        changed.notify_all();
        answer(conn, 'K', pipeMode);
    }
};

// The names this process serves.
std::mutex g_serversLock;
// Keyed by the result of pipe_name. The table's lock is held through a whole create or server-side
// close, so neither sees the other half done.
std::map<std::string, std::shared_ptr<PipeServer>> g_servers;

void PipeEnd::on_close()
{
    // A client end has no instance list to leave. Shutting the connection down wakes a blocked
    // read or write, while the descriptor number stays taken until the destructor.
    if (!server) {
        int f = fd;
        if (f >= 0)
            ::shutdown(f, SHUT_RDWR);
        return;
    }
    std::lock_guard<std::mutex> table(g_serversLock);
    bool last;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        // Set under the lock and followed by the notify below, so a ConnectNamedPipe waiting on
        // this end returns with an error and does not sleep on.
        closed = true;
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        auto &list = server->instances;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
        last = list.empty();
        server->changed.notify_all();
    }
    // The table is still locked while the listener shuts, so a create of the same name waits and
    // then opens a fresh listener, without colliding with the old one.
    if (last) {
        auto it = g_servers.find(server->name);
        if (it != g_servers.end() && it->second == server)
            g_servers.erase(it);
        server->shut();
    }
}

// Takes the server's lock, so it must not be called with that lock held; read and write call it
// holding their own end's lock.
DWORD PipeEnd::unconnected_error() const
{
    if (!server)
        return ERROR_BROKEN_PIPE;
    std::lock_guard<std::mutex> hold(server->lock);
    return listening ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED;
}

// Hands out one message at a time and keeps what did not fit. For a 10-byte message and a 4-byte
// buffer, `taken` goes 4, 8, 10: the first two reads return ERROR_MORE_DATA in message mode and 0
// in byte mode, and the third gives 2 bytes and 0. Bytes of two messages are not joined in one
// read, in byte mode either.
DWORD PipeEnd::read(void *buffer, DWORD length, DWORD *done)
{
    *done = 0;
    if (!canRead)
        return ERROR_ACCESS_DENIED;
    std::lock_guard<std::mutex> hold(readLock);
    // True at the start and whenever the last message is used up. A read of length 0 then still
    // waits for a message, and an empty message makes a successful read of 0 bytes.
    if (taken == pending.size()) {
        int f = fd;
        if (f < 0)
            return unconnected_error();
        uint32_t size = 0;
        if (!pipe_read_all(f, &size, sizeof size))
            return ERROR_BROKEN_PIPE;
        // Checked before the allocation, as the length comes from the other process. The
        // connection is shut because the unread body would otherwise be taken for the next length.
        if (size > kMaxMessage) {
            ::shutdown(f, SHUT_RDWR);
            return ERROR_BROKEN_PIPE;
        }
        pending.assign(size, '\0');
        taken = 0;
        if (size && !pipe_read_all(f, pending.data(), size)) {
            // Drops the half-filled buffer, so the next read does not hand out its zero bytes as a
            // message.
            pending.clear();
            return ERROR_BROKEN_PIPE;
        }
    }
    size_t n = std::min<size_t>(length, pending.size() - taken);
    if (n)
        std::memcpy(buffer, pending.data() + taken, n);
    taken += n;
    *done = static_cast<DWORD>(n);
    if (taken < pending.size())
        return messageRead ? ERROR_MORE_DATA : 0;
    pending.clear();
    taken = 0;
    return 0;
}

DWORD PipeEnd::write(const void *buffer, DWORD length, DWORD *done)
{
    *done = 0;
    if (!canWrite)
        return ERROR_ACCESS_DENIED;
    // The same bound the reader applies; a longer frame would make the other end drop the
    // connection.
    if (length > kMaxMessage)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(writeLock);
    int f = fd;
    if (f < 0)
        return unconnected_error();
    // Length and bytes go out as one buffer under writeLock, so messages from two threads cannot
    // interleave. A 3-byte message makes a 7-byte frame.
    std::string frame(sizeof(uint32_t) + length, '\0');
    uint32_t size = length;
    std::memcpy(frame.data(), &size, sizeof size);
    if (length)
        std::memcpy(frame.data() + sizeof size, buffer, length);
    if (!pipe_write_all(f, frame.data(), frame.size()))
        return ERROR_NO_DATA;
    *done = length;
    return 0;
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The returned reference keeps the end alive through the call even if another thread closes the
// handle meanwhile.
std::shared_ptr<PipeEnd> lookup_end(HANDLE handle)
{
    auto end = handle_lookup_as<PipeEnd>(handle);
    if (!end)
        SetLastError(ERROR_INVALID_HANDLE);
    return end;
}

// Refuses client ends, so callers may use end->server without a check.
std::shared_ptr<PipeEnd> lookup_instance(HANDLE handle)
{
    auto end = lookup_end(handle);
    if (end && !end->server) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return end;
}

// Whatever is not a bad name or a refusal counts as no such pipe, for example a socket on which
// nobody listens.
DWORD connect_error(int e)
{
    switch (e) {
    case EINVAL:
        return ERROR_INVALID_NAME;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_FILE_NOT_FOUND;
    }
}

// Sends the hello `ask` and reads the answer; false when the server
// answered nothing in time.
bool exchange_hello(int fd, char ask, char &what, uint32_t &value)
{
    if (!pipe_write_all(fd, &ask, 1))
        return false;
    pollfd p{fd, POLLIN, 0};
    char reply[5];
    // The caller keeps `fd` on every outcome, and `what` and `value` change only on success; both
    // callers rely on the defaults they set.
    if (::poll(&p, 1, kAnswerMs) != 1 || !pipe_read_all(fd, reply, sizeof reply))
        return false;
    what = reply[0];
    std::memcpy(&value, reply + 1, sizeof value);
    return true;
}

} // namespace

// Opens a client end. It starts in byte read mode whatever the pipe's type, until
// SetNamedPipeHandleState changes that.
HANDLE named_pipe_open(std::string_view name, DWORD access, DWORD flags)
{
    if (flags & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = pipe_connect(name);
    if (fd < 0) {
        SetLastError(connect_error(errno));
        return INVALID_HANDLE_VALUE;
    }
    char what = 0;
    uint32_t mode = 0;
    ucred cred{};
    socklen_t credLength = sizeof cred;
    if (!exchange_hello(fd, 'C', what, mode) || what != 'K' ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength) != 0) {
        ::close(fd);
        // `what` is still 0 when no answer came, so silence reports the same as 'B': busy, which a
        // caller can meet by waiting and trying again.
        SetLastError(what == 'D' ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    auto end = std::make_shared<PipeEnd>();
    end->fd = fd;
    end->pipeMode = mode;
    end->serverPid = cred.pid;
    // GENERIC_ALL grants both directions. With neither kind of bit the open succeeds, but reads
    // and writes on the handle are denied.
    end->canRead = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    end->canWrite = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    SetLastError(ERROR_SUCCESS);
    return handle_insert(end);
}

// For a handle that is no pipe end it sets only *handled, leaving the last error alone.
BOOL named_pipe_read_write(HANDLE handle, bool write, void *buffer, DWORD length, LPDWORD transferred,
                           bool *handled)
{
    auto end = handle_lookup_as<PipeEnd>(handle);
    *handled = end != nullptr;
    if (!end)
        return FALSE;
    if (!buffer && length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    DWORD error = write ? end->write(buffer, length, &done) : end->read(buffer, length, &done);
    // Filled in on failure too: ERROR_MORE_DATA returns FALSE although the buffer holds valid
    // bytes.
    if (transferred)
        *transferred = done;
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD,
                                   DWORD, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES security)
{
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    const DWORD knownPipeMode =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS;
    std::string key = name ? pipe_name(name) : std::string();
    if (key.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    // Message reading needs a message-type pipe; the other way round is allowed, and such a pipe
    // is read as bytes.
    if (access == 0 || (pipeMode & ~knownPipeMode) || maxInstances == 0 ||
        maxInstances > PIPE_UNLIMITED_INSTANCES ||
        ((pipeMode & PIPE_READMODE_MESSAGE) && !(pipeMode & PIPE_TYPE_MESSAGE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if ((pipeMode & PIPE_NOWAIT) || (openMode & FILE_FLAG_OVERLAPPED)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto end = std::make_shared<PipeEnd>();
    end->canRead = (access & PIPE_ACCESS_INBOUND) != 0;
    end->canWrite = (access & PIPE_ACCESS_OUTBOUND) != 0;
    end->messageRead = (pipeMode & PIPE_READMODE_MESSAGE) != 0;

    // Held to the end, so two creates of a new name cannot both open a listener, and the last
    // close cannot retire a server this create has just found.
    std::lock_guard<std::mutex> table(g_serversLock);
    std::shared_ptr<PipeServer> server;
    auto it = g_servers.find(key);
    if (it != g_servers.end()) {
        server = it->second;
        if (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    } else {
        // The first instance settles type, instance limit, default wait and who may connect. Later
        // creates of the name are checked for valid arguments, but their values for these are not
        // used.
        server = std::make_shared<PipeServer>();
        server->name = key;
        server->pipeMode = pipeMode & PIPE_TYPE_MESSAGE;
        server->maxInstances = maxInstances;
        server->defaultTimeout = defaultTimeOut ? defaultTimeOut : kDefaultWaitMs;
        const SecurityDescriptor *d =
            security ? security_descriptor_of(security->lpSecurityDescriptor) : nullptr;
        server->everyone = d && admits_everyone(d);
        int rc = server->listener.open(name);
        if (rc != 0) {
            SetLastError(rc == EADDRINUSE || rc == EACCES || rc == EPERM ? ERROR_ACCESS_DENIED
                         : rc == EINVAL                                  ? ERROR_INVALID_NAME
                         : rc == ENOENT                                  ? ERROR_PATH_NOT_FOUND
                                                                         : ERROR_GEN_FAILURE);
            return INVALID_HANDLE_VALUE;
        }
        // A client that gets in before the instance is added below finds none free and hears 'B'.
        server->start();
        g_servers.emplace(key, server);
    }
    std::lock_guard<std::mutex> hold(server->lock);
    // A server made just above passes, having no instance and a limit of at least 1, so this
    // return does not leave an empty server in the table.
    if (server->instances.size() >= server->maxInstances) {
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    end->pipeMode = server->pipeMode;
    end->server = server;
    server->instances.push_back(end.get());
    SetLastError(ERROR_SUCCESS);
    return handle_insert(end);
}

// Waits for a client. An instance listens from its creation, so a client may already be there;
// that returns FALSE with ERROR_PIPE_CONNECTED, and the pipe is usable.
extern "C" BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped)
{
    if (overlapped)
        return fail(ERROR_NOT_SUPPORTED);
    auto end = lookup_instance(pipe);
    if (!end)
        return FALSE;
    PipeServer &server = *end->server;
    std::unique_lock<std::mutex> hold(server.lock);
    if (end->fd >= 0) {
        // A client that came and went before the server looked has left
        // nothing but its end of data.
        char probe;
        // Peeks without blocking or consuming: 0 means the client has gone and left no data, while
        // a waiting byte or no data yet both count as connected.
        ssize_t n = ::recv(end->fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        return fail(n == 0 ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED);
    }
    end->listening = true;
    // The condition is also signalled for other instances' clients and closes, so the wait checks
    // this end's own state.
    server.changed.wait(hold, [&] { return end->fd >= 0 || end->closed; });
    if (end->closed)
        return fail(ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL DisconnectNamedPipe(HANDLE pipe)
{
    auto end = lookup_instance(pipe);
    if (!end)
        return FALSE;
    PipeServer &server = *end->server;
    {
        std::lock_guard<std::mutex> hold(server.lock);
        // Keeps the acceptor from giving this instance a new client until ConnectNamedPipe is
        // called.
        end->listening = false;
        if (end->fd < 0) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        ::shutdown(end->fd, SHUT_RDWR);
    }
    // The shutdown has made a blocked read or write return, so these locks come free. The server's
    // lock was let go first because a reader holding readLock may be waiting for it in
    // unconnected_error.
    std::scoped_lock ends(end->readLock, end->writeLock);
    std::lock_guard<std::mutex> hold(server.lock);
    ::close(end->fd);
    end->fd = -1;
    // The rest of a message from the old client must not reach the next one.
    end->pending.clear();
    end->taken = 0;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Polls with a new connection per question until an instance is free. It asks at least once,
// however short the timeout, and a pipe that does not exist fails at once.
extern "C" BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout)
{
    if (!name || pipe_name(name).empty())
        return fail(ERROR_INVALID_NAME);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    for (;;) {
        int fd = pipe_connect(name);
        if (fd < 0)
            return fail(connect_error(errno));
        char what = 0;
        uint32_t defaultWait = kDefaultWaitMs;
        bool answered = exchange_hello(fd, 'W', what, defaultWait);
        ::close(fd);
        if (answered && what == 'F') {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        if (answered && what == 'D')
            return fail(ERROR_ACCESS_DENIED);
        // The default comes with each answer; without one, kDefaultWaitMs stands in.
        DWORD bound = timeout == NMPWAIT_USE_DEFAULT_WAIT ? defaultWait : timeout;
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        if (bound != NMPWAIT_WAIT_FOREVER && spent >= static_cast<int64_t>(bound))
            return fail(ERROR_SEM_TIMEOUT);
        // The last sleep is cut to the time left: with a bound of 50 ms and 40 spent it is 10,
        // after which the pipe is asked once more before the timeout.
        DWORD step = kWaitPollMs;
        if (bound != NMPWAIT_WAIT_FOREVER)
            step = std::min<DWORD>(step, static_cast<DWORD>(bound - spent));
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
    }
}

extern "C" BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount,
                                        LPDWORD collectDataTimeout)
{
    auto end = lookup_end(pipe);
    if (!end)
        return FALSE;
    if (maxCollectionCount || collectDataTimeout)
        return fail(ERROR_INVALID_PARAMETER);
    // A null mode changes nothing and succeeds.
    if (mode) {
        if (*mode & PIPE_NOWAIT)
            return fail(ERROR_NOT_SUPPORTED);
        // The read mode belongs to this one handle, but message reading is still refused when the
        // pipe's type, which a client learnt from the 'K' answer, is byte.
        if ((*mode & ~PIPE_READMODE_MESSAGE) ||
            ((*mode & PIPE_READMODE_MESSAGE) && !(end->pipeMode & PIPE_TYPE_MESSAGE)))
            return fail(ERROR_INVALID_PARAMETER);
        end->messageRead = (*mode & PIPE_READMODE_MESSAGE) != 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace
{

// The serving process (`server`) or the client process of a pipe end: this
// process for its own side, the other end's as the kernel reported it.
BOOL pipe_process(HANDLE pipe, PULONG id, bool server)
{
    auto end = lookup_end(pipe);
    if (!end)
        return FALSE;
    if (!id)
        return fail(ERROR_INVALID_PARAMETER);
    // True when the side asked about is the side this handle is on: a server instance asked for
    // the server, or a client end asked for the client.
    if (server == (end->server != nullptr)) {
        *id = static_cast<ULONG>(::getpid());
    } else if (!end->server) {
        *id = static_cast<ULONG>(end->serverPid);
    } else {
        // `fd` and `peer` change together under this lock. After a disconnect `peer` still names
        // the old client, so the descriptor decides whether it counts.
        std::lock_guard<std::mutex> hold(end->server->lock);
        if (end->fd < 0)
            return fail(ERROR_PIPE_NOT_CONNECTED);
        *id = static_cast<ULONG>(end->peer.pid);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace

extern "C" BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG serverProcessId)
{
    return pipe_process(pipe, serverProcessId, true);
}

extern "C" BOOL GetNamedPipeClientProcessId(HANDLE pipe, PULONG clientProcessId)
{
    return pipe_process(pipe, clientProcessId, false);
}
