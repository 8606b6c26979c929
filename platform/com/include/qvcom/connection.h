// One connection between two COM processes, carrying calls both ways: each
// side serves the objects it exported to the other (an object passed as an
// argument, such as a client's event sink, is served back over the same
// connection) and calls the other's through proxies.
//
// A proxy is an IDispatch whose Invoke sends a call frame and waits for its
// reply; its last release tells the peer, which then releases the object.
// When the connection closes (the peer exited or sent a malformed frame) every
// object it held for the peer is released, calls waiting on it fail with
// RPC_S_CALL_FAILED and new calls with RPC_S_SERVER_UNAVAILABLE (both as
// HRESULTs). Calls arriving run on threads of their own, in the
// multi-threaded apartment, so a call may call back to its caller.
#pragma once

#include "qvcom/oaidl.h"

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvcom
{

class ComConnectionImpl;

class ComConnection
{
public:
    // Serves on the connected stream socket `fd` (owned from here on).
    // `root`, when given, is exported as object id 1: what the peer reaches
    // first.
    // `denyCalls` answers every call E_ACCESSDENIED (a peer the server's
    // access rule does not admit); `peerAdministrator` is what the calls
    // served here report of their caller (QvComCallerIsAdministrator).
    static std::shared_ptr<ComConnection> start(int fd, IUnknown *root = nullptr, bool denyCalls = false,
                                                bool peerAdministrator = true);
    // Connects to a listener's Unix socket; null with `hr` set to
    // RPC_S_SERVER_UNAVAILABLE when nobody listens there.
    static std::shared_ptr<ComConnection> connect(const std::string &path, HRESULT &hr);
    ~ComConnection();
    ComConnection(const ComConnection &) = delete;
    ComConnection &operator=(const ComConnection &) = delete;

    // A proxy (one reference, the caller's) for the peer's object `id`.
    IDispatch *proxy(uint64_t id);
    // Whether `object` (any interface of it) is one of this connection's
    // proxies.
    bool holds_proxy(IUnknown *object) const;
    // Objects this side holds for the peer.
    size_t exported() const;
    bool closed() const;
    // Closes the socket: waiting calls fail, held objects are released.
    void close();

private:
    explicit ComConnection(std::shared_ptr<ComConnectionImpl> impl);
    std::shared_ptr<ComConnectionImpl> m_impl;
};

// A server's socket: each connection accepted is served with `root` as its
// object 1. Administrators only are admitted (peer uid 0, from
// SO_PEERCRED): another peer's connection is kept but every call on it is
// answered E_ACCESSDENIED, so a client sees the refusal, not a missing
// server. A listener that admits users serves every peer's calls, each
// reporting whether its caller is an administrator; its root then decides.
class ComListener
{
public:
    // Listens at `path` (a stale socket there is replaced); null with `hr`
    // set when the socket cannot be made.
    static std::unique_ptr<ComListener> listen(const std::string &path, IUnknown *root, HRESULT &hr,
                                               bool admitUsers = false);
    ~ComListener();
    ComListener(const ComListener &) = delete;
    ComListener &operator=(const ComListener &) = delete;
    size_t connections() const;

private:
    ComListener(int fd, std::string path, IUnknown *root, bool admitUsers);
    void run();

    int m_fd;
    std::string m_path;
    IUnknown *m_root; // a reference the listener holds
    const bool m_admitUsers;
    mutable std::mutex m_lock; // guards m_connections
    std::vector<std::shared_ptr<ComConnection>> m_connections;
    std::thread m_acceptor;
};

} // namespace qvcom

// Whether the caller of the call this thread serves is an administrator; on
// a thread that serves no call from another process, whether this process
// runs as one. A server decides with it what a caller may change.
bool QvComCallerIsAdministrator();
