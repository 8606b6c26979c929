// The service control API and a service program's dispatcher, against
// simhost's service control manager (qv/ksock_service.h).
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winsvc.h"

#include "qv/ksock.h"
#include "qv/ksock_service.h"
#include "qv/machine.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ks = qv::ksock;

namespace
{

// One connection to the manager; requests on it go one at a time.
class ScmConnection
{
public:
    // Runs when the last handle, lock or dispatcher sharing the connection lets go of it. It also
    // closes a socket whose greeting failed, which is why connect() leaves fd_ set on that path.
    ~ScmConnection()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Connects and introduces itself; a Win32 error, 0 on success.
    DWORD connect()
    {
        std::string dir = qv::machine_dir();
        if (dir.empty())
            return RPC_S_SERVER_UNAVAILABLE;
        fd_ = ks::connect_unix(dir + "/" + ks::kSocketPath);
        if (fd_ < 0)
            return RPC_S_SERVER_UNAVAILABLE;
        // The greeting carries frame number 1 and id_ starts at 1, so the first call() is sent as
        // number 2.
        ks::HelloRequest hello{ks::kVersion, ks::kHelloService};
        ks::FrameHeader h;
        std::string payload;
        std::string_view p;
        ks::HelloReply reply;
        if (!ks::send_frame(fd_, ks::kHello, 1, &hello, sizeof hello) || !ks::recv_frame(fd_, h, payload) ||
            !ks::take(p = payload, reply) || reply.status != 0)
            return RPC_S_SERVER_UNAVAILABLE;
        return 0;
    }

    // One request; the reply's error, or RPC_S_CALL_FAILED when the manager
    // hung up. `text` receives what follows the reply.
    DWORD call(uint32_t type, ks::ScmRequest q, const std::string &name, const std::string &extra,
               ks::ScmStatus *status, std::string *text = nullptr)
    {
        // Held from the send until the reply is read. Replies are not matched by number, so a
        // second thread in between could take the wrong one.
        std::lock_guard<std::mutex> hold(lock_);
        // q is a copy, so the lengths that tell the receiver where name and text end can be filled
        // in here.
        q.nameLength = static_cast<uint32_t>(name.size());
        q.textLength = static_cast<uint32_t>(extra.size());
        ks::FrameHeader h;
        std::string payload;
        ks::ScmReply reply;
        std::string_view p;
        if (fd_ < 0 ||
            !ks::send_frame(fd_, type, ++id_, &q, sizeof q, name.data(), name.size(), extra.data(),
                            extra.size()) ||
            !ks::recv_frame(fd_, h, payload) || !ks::take(p = payload, reply))
            return RPC_S_CALL_FAILED;
        // Copied even when the reply carries an error. When the exchange itself fails, status and
        // text stay as the caller set them.
        if (status)
            *status = reply.status;
        if (text)
            text->assign(p.substr(0, reply.textLength));
        return static_cast<DWORD>(reply.error);
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint64_t id_ = 1;
    std::mutex lock_;
};

} // namespace

// A handle of the manager or of one service on it.
struct SC_HANDLE__ {
    // Shared, so a service handle goes on working after the manager handle it came from is closed.
    std::shared_ptr<ScmConnection> connection;
    std::string service; // empty for the manager's own handle
};

namespace
{

void to_status(const ks::ScmStatus &s, LPSERVICE_STATUS out)
{
    out->dwServiceType = s.serviceType;
    out->dwCurrentState = s.currentState;
    out->dwControlsAccepted = s.controlsAccepted;
    out->dwWin32ExitCode = s.win32ExitCode;
    out->dwServiceSpecificExitCode = s.serviceSpecificExitCode;
    out->dwCheckPoint = s.checkPoint;
    out->dwWaitHint = s.waitHint;
}

// Sets the last error on success too, so an older error does not linger after a call that returns
// TRUE.
BOOL result(DWORD error)
{
    SetLastError(error);
    return error == 0 ? TRUE : FALSE;
}

// The counterpart of the test for a manager handle: an empty service name is what tells the two
// kinds apart.
bool is_service(SC_HANDLE h)
{
    return h && h->connection && !h->service.empty();
}

// The dispatcher of this process: its channel, the handler and whether the
// service has reported itself stopped.
struct Dispatcher {
    std::mutex lock; // guards the channel's writes and the handler
    int channel = -1;
    LPHANDLER_FUNCTION handler = nullptr;
    // Atomic because the dispatcher loop reads it without taking the lock.
    std::atomic<bool> stopped{false};
    int wake = -1; // eventfd: the main returned or the service stopped
};

Dispatcher g_dispatcher;

// Adds one to the eventfd's counter, which makes poll() return. Rings before the next read add up
// to a single wake-up, so the flag that explains the ring has to be set first.
void ring(int fd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

} // namespace

extern "C" SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR, DWORD)
{
    // Just the local machine can be opened; null and an empty name both stand for it.
    if (machineName && *machineName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    auto connection = std::make_shared<ScmConnection>();
    if (DWORD error = connection->connect()) {
        SetLastError(error);
        return nullptr;
    }
    SetLastError(0);
    return new SC_HANDLE__{connection, {}};
}

extern "C" SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR serviceName, LPCSTR displayName, DWORD,
                                    DWORD serviceType, DWORD startType, DWORD errorControl,
                                    LPCSTR binaryPathName, LPCSTR, LPDWORD tagId, LPCSTR,
                                    LPCSTR serviceStartName, LPCSTR)
{
    if (!manager || !manager->connection || !manager->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!serviceName || !binaryPathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ks::ScmRequest q{};
    q.serviceType = serviceType;
    q.startType = startType;
    q.errorControl = errorControl;
    // Three strings in fixed order, display name, binary path and start name, with a null
    // character between them. Missing ones stay as empty strings so that the others keep their
    // places: with just a path "p" the text is "\0p\0".
    std::string text = std::string(displayName ? displayName : "") + '\0' + binaryPathName + '\0' +
                       (serviceStartName ? serviceStartName : "");
    if (DWORD error = manager->connection->call(ks::kScmCreate, q, serviceName, text, nullptr)) {
        SetLastError(error);
        return nullptr;
    }
    if (tagId)
        *tagId = 0;
    SetLastError(0);
    return new SC_HANDLE__{manager->connection, serviceName};
}

extern "C" SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR serviceName, DWORD)
{
    if (!manager || !manager->connection || !manager->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // An empty name must not get through, since a handle with an empty service counts as the
    // manager's own.
    if (!serviceName || !*serviceName) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The query serves as the existence test: its status is thrown away and its error becomes this
    // call's.
    if (DWORD error = manager->connection->call(ks::kScmQuery, {}, serviceName, {}, nullptr)) {
        SetLastError(error);
        return nullptr;
    }
    SetLastError(0);
    return new SC_HANDLE__{manager->connection, serviceName};
}

extern "C" BOOL DeleteService(SC_HANDLE service)
{
    // Deletes the service at the manager, not the handle, which the caller still has to close.
    if (!is_service(service))
        return result(ERROR_INVALID_HANDLE);
    return result(service->connection->call(ks::kScmDelete, {}, service->service, {}, nullptr));
}

extern "C" BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType,
                                     DWORD errorControl, LPCSTR binaryPathName, LPCSTR loadOrderGroup,
                                     LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                                     LPCSTR password, LPCSTR displayName)
{
    if (!is_service(service))
        return result(ERROR_INVALID_HANDLE);
    // The request carries just the three numbers, so a call that also wants to change a name,
    // path, group, tag, dependency or password is refused whole instead of being applied in part.
    if (binaryPathName || loadOrderGroup || tagId || dependencies || serviceStartName || password ||
        displayName)
        return result(ERROR_INVALID_PARAMETER);
    ks::ScmRequest q{};
    q.serviceType = serviceType;
    q.startType = startType;
    q.errorControl = errorControl;
    return result(service->connection->call(ks::kScmConfig, q, service->service, {}, nullptr));
}

// A held database lock: the manager's connection it was taken on and its
// number there.
struct ScLock {
    // Keeps the connection open even if the manager handle is closed while the lock is held, so
    // the unlock goes out on the connection that took it.
    std::shared_ptr<ScmConnection> connection;
    uint32_t number;
};

extern "C" SC_LOCK LockServiceDatabase(SC_HANDLE manager)
{
    if (!manager || !manager->connection || !manager->service.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    ks::ScmStatus s{};
    if (DWORD error = manager->connection->call(ks::kScmLock, {}, "ServicesActive", {}, &s)) {
        SetLastError(error);
        return nullptr;
    }
    SetLastError(0);
    // The reply to a lock request brings the lock's number in the checkPoint field;
    // UnlockServiceDatabase sends it back in control.
    return new ScLock{manager->connection, s.checkPoint};
}

extern "C" BOOL UnlockServiceDatabase(SC_LOCK lock)
{
    ScLock *held = static_cast<ScLock *>(lock);
    if (!held)
        return result(ERROR_INVALID_SERVICE_LOCK);
    ks::ScmRequest q{};
    q.control = held->number;
    DWORD error = held->connection->call(ks::kScmUnlock, q, "ServicesActive", {}, nullptr);
    // Freed whether or not the manager accepted the unlock, so the caller must not use the lock
    // again after a failure.
    delete held;
    return result(error);
}

extern "C" BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR *argv)
{
    if (!is_service(service))
        return result(ERROR_INVALID_HANDLE);
    std::string args;
    // Each argument ends in a null character, and a null pointer becomes an empty string so that
    // later arguments keep their positions: {"a", null} is sent as "a\0\0". A null argv sends
    // none, whatever argc says.
    for (DWORD i = 0; argv && i < argc; ++i)
        args += std::string(argv[i] ? argv[i] : "") + '\0';
    return result(service->connection->call(ks::kScmStart, {}, service->service, args, nullptr));
}

extern "C" BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    if (!is_service(service))
        return result(ERROR_INVALID_HANDLE);
    if (!status)
        return result(ERROR_INVALID_PARAMETER);
    ks::ScmRequest q{};
    q.control = control;
    ks::ScmStatus s{};
    DWORD error = service->connection->call(ks::kScmControl, q, service->service, {}, &s);
    // Filled in on failure as well, since the reply may bring a status along with its error. If
    // the manager hung up, s is still zeroed and the caller sees zeros.
    to_status(s, status);
    return result(error);
}

extern "C" BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    if (!is_service(service))
        return result(ERROR_INVALID_HANDLE);
    if (!status)
        return result(ERROR_INVALID_PARAMETER);
    ks::ScmStatus s{};
    DWORD error = service->connection->call(ks::kScmQuery, {}, service->service, {}, &s);
    // Unlike ControlService, leaves the caller's structure untouched on failure.
    if (error == 0)
        to_status(s, status);
    return result(error);
}

extern "C" BOOL CloseServiceHandle(SC_HANDLE handle)
{
    if (!handle)
        return result(ERROR_INVALID_HANDLE);
    // Drops this handle's share of the connection; the socket closes with the last one.
    delete handle;
    return result(0);
}

// Blocks for the service's whole life. The service main gets a thread of its own while the calling
// thread receives controls and runs the handler. Just the first table entry is started.
extern "C" BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA *serviceTable)
{
    if (!serviceTable || !serviceTable[0].lpServiceProc)
        return result(ERROR_INVALID_PARAMETER);
    auto connection = std::make_shared<ScmConnection>();
    std::string args;
    if (connection->connect() != 0 || connection->call(ks::kScmDispatch, {}, {}, {}, nullptr, &args) != 0)
        return result(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    Dispatcher &d = g_dispatcher;
    d.wake = ::eventfd(0, EFD_CLOEXEC);
    {
        std::lock_guard<std::mutex> hold(d.lock);
        // The channel must be set before the main's thread starts, because
        // RegisterServiceCtrlHandlerA and SetServiceStatus fail while it is negative.
        d.channel = connection->fd();
        d.stopped = false;
    }
    // The main's arguments: the service's name, then its start arguments.
    std::vector<std::string> words;
    // A closing null character adds no word: "svc\0a\0" gives "svc" and "a". Two in a row give an
    // empty word, which keeps an empty start argument.
    for (size_t at = 0; at < args.size();) {
        size_t end = args.find('\0', at);
        words.push_back(args.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? args.size() : end + 1;
    }
    std::atomic<bool> returned{false};
    LPSERVICE_MAIN_FUNCTIONA main = serviceTable[0].lpServiceProc;
    std::thread mainThread([&] {
        std::vector<char *> argv;
        // The pointers lead into words, which lives in the dispatcher's frame and stays valid
        // because the thread is joined before it goes. argc leaves out the closing null pointer.
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        main(static_cast<DWORD>(words.size()), argv.data());
        // Set before the ring; the other way round, the loop could use up the wake-up, find the
        // flag still false and sleep on.
        returned = true;
        ring(d.wake);
    });
    bool lost = false;
    // Both conditions are needed: a main may return while its service goes on running through the
    // handler, and a service may report itself stopped before its main has returned.
    while (!(returned && d.stopped)) {
        pollfd p[2] = {{connection->fd(), POLLIN, 0}, {d.wake, POLLIN, 0}};
        // An interrupted wait, for one by a signal, starts over.
        if (::poll(p, 2, -1) < 0)
            continue;
        // Reading resets the counter so that the next poll can sleep, then the flags are tested
        // again. A control waiting on the socket is not lost, as poll reports it again.
        if (p[1].revents & POLLIN) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(d.wake, &count, sizeof count);
            continue;
        }
        ks::FrameHeader h;
        std::string payload;
        std::string_view view;
        ks::ScmRequest q;
        if (!ks::recv_frame(connection->fd(), h, payload) || h.type != ks::kScmCtrl ||
            !ks::take(view = payload, q)) {
            lost = true; // the manager is gone: so is the machine
            break;
        }
        LPHANDLER_FUNCTION handler;
        {
            // The handler is copied under the lock but called outside it: handlers commonly call
            // SetServiceStatus, which takes the same non-recursive mutex and would deadlock.
            std::lock_guard<std::mutex> hold(d.lock);
            handler = d.handler;
        }
        // A control that arrives before a handler is registered is dropped. The handler runs on
        // this thread, so the next control waits until it returns.
        if (handler)
            handler(q.control);
    }
    // The main's thread may still be running or blocked, so joining could hang, and destroying a
    // joinable std::thread would terminate the process. _exit leaves at once, without destructors
    // or exit handlers.
    if (lost)
        ::_exit(1);
    mainThread.join();
    {
        std::lock_guard<std::mutex> hold(d.lock);
        // Withdrawn before the connection closes at return, so a late SetServiceStatus fails
        // instead of writing to a closed descriptor. As it also rings under this lock, nobody is
        // using wake once the lock is released.
        d.channel = -1;
        d.handler = nullptr;
    }
    ::close(d.wake);
    d.wake = -1;
    return result(0);
}

extern "C" SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler)
{
    Dispatcher &d = g_dispatcher;
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.channel < 0 || !handler) {
        SetLastError(d.channel < 0 ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A later registration replaces the earlier handler.
    d.handler = handler;
    SetLastError(0);
    // There is one dispatcher per process, so its address serves as the status handle, and
    // SetServiceStatus accepts no other value.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_dispatcher);
}

extern "C" BOOL SetServiceStatus(SERVICE_STATUS_HANDLE status, LPSERVICE_STATUS serviceStatus)
{
    Dispatcher &d = g_dispatcher;
    if (status != reinterpret_cast<SERVICE_STATUS_HANDLE>(&g_dispatcher))
        return result(ERROR_INVALID_HANDLE);
    if (!serviceStatus)
        return result(ERROR_INVALID_PARAMETER);
    // Filled by position, so the order here has to follow the fields of ks::ScmStatus.
    ks::ScmStatus s{serviceStatus->dwServiceType,
                    serviceStatus->dwCurrentState,
                    serviceStatus->dwControlsAccepted,
                    serviceStatus->dwWin32ExitCode,
                    serviceStatus->dwServiceSpecificExitCode,
                    serviceStatus->dwCheckPoint,
                    serviceStatus->dwWaitHint};
    // Reports may come from the main's thread, the handler or a worker; the lock keeps their
    // frames from mixing on the channel. No reply is read here, since the dispatcher loop is the
    // channel's reader.
    std::lock_guard<std::mutex> hold(d.lock);
    if (d.channel < 0 || !ks::send_frame(d.channel, ks::kScmStatus, 0, &s, sizeof s))
        return result(ERROR_INVALID_HANDLE);
    // Marked after the frame has gone out, so the manager has been sent the final state before the
    // dispatcher can leave its loop and close the connection.
    if (s.currentState == SERVICE_STOPPED) {
        d.stopped = true;
        ring(d.wake);
    }
    return result(0);
}
