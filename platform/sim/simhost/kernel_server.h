// The kernel socket server: accepts user processes on <machine>/run/kernel.sock
// and serves their calls in the kernel, each call on its connection's thread in
// the caller's context (nt/qvk_user.h).
//
// Connections: a process's main connection attaches it to the kernel, and its
// end is the process's exit; call connections serve one call at a time; a
// control connection (simctl, root or simhost's own user only) asks for the
// status text or the shutdown. A call whose connection is closed while its
// request is pending in a driver is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>

namespace simhost
{

class KernelServer
{
public:
    // Answers a control request: fills the text, returns the status the
    // reply carries.
    using StatusFn = std::function<int32_t(std::string &text)>;
    // Called once when a control connection asks for the shutdown. `reply`
    // sends the answer (status, report) on that connection; the owner calls
    // it when the shutdown is done, from any thread.
    using ShutdownFn = std::function<void(std::function<void(int32_t, const std::string &)> reply)>;

    // Serves a frame of a connection whose hello asked for the object
    // activator (qvcom/activator_protocol.h's kHelloObjects): `connection` names it for its life,
    // `peer` is its SO_PEERCRED. The function answers on `fd` itself and
    // returns false to end the connection. `ended` runs once when a
    // connection that reached the activator ends.
    using ObjectsFn = std::function<bool(uint64_t connection, int fd, const struct ucred &peer, uint32_t type,
                                         uint64_t id, std::string_view payload)>;
    using ObjectsEndedFn = std::function<void(uint64_t connection)>;

    KernelServer(std::string socketPath, StatusFn status, ShutdownFn shutdown);
    ~KernelServer(); // stop()s
    KernelServer(const KernelServer &) = delete;
    KernelServer &operator=(const KernelServer &) = delete;

    // Binds the socket (replacing a stale one) and starts accepting. False
    // with `error` set when the socket cannot be bound.
    bool start(std::string &error);
    // Stops accepting, hangs up on every user connection, lets each process
    // exit in the kernel (pending requests cancelled, handles closed, exit
    // notified) and waits for all of it. The control connection waiting for
    // the shutdown reply is kept. Idempotent.
    void stop();

    // Takes each service control connection (qv/ksock_service.h) after its
    // hello: a descriptor of its own, the peer's pid and uid. Set before
    // start(); without it such connections are refused.
    using ServiceFn = std::function<void(int fd, pid_t pid, uid_t uid)>;
    void set_service_handler(ServiceFn service);

    // Where activator connections go; before start(). Without it they are
    // refused.
    void set_objects(ObjectsFn frame, ObjectsEndedFn ended);

    // User processes attached now.
    size_t processes() const;

    // One line per connection thread that is inside the kernel now: its
    // thread id, what it does there (a call and its control code, or the exit
    // of a process waiting for its calls), for which process and for how
    // long. Empty when no thread is. Safe to call at any time, also while
    // stop() waits for those threads.
    std::string busy_threads() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace simhost
