// The listening socket of a handler: IPv4, all local addresses; each round
// it is readable it accepts up to ten pending connections and makes one
// connection object per descriptor. A connection beyond the handler's
// limit is closed at once and reported at fatal level.
#pragma once

#include "qv/sockets/tcp_socket.h"

#include <stdexcept>
#include <string>

namespace qv::sockets
{

// The kit's error type: a failed call of a listener.
class Exception : public std::runtime_error
{
public:
    explicit Exception(const std::string &what) : std::runtime_error(what) {}
};

class ListenSocketBase : public Socket
{
public:
    static constexpr int kAcceptsPerRound = 10;

    explicit ListenSocketBase(SocketHandler &handler) : Socket(handler) {}

    // -1 when the socket cannot be made or set to non-blocking mode (nothing
    // reported); throws Exception after reporting a failed bind or listen;
    // 0 when listening. `protocol` is "tcp".
    int Bind(unsigned port, const std::string &protocol, int backlog);
    // The bound port (for port 0).
    unsigned GetPort() const;

protected:
    virtual std::unique_ptr<TcpSocket> Create() = 0;
    void OnRead() override;
};

template <class Connection> class ListenSocket : public ListenSocketBase
{
public:
    explicit ListenSocket(SocketHandler &handler) : ListenSocketBase(handler) {}

protected:
    std::unique_ptr<TcpSocket> Create() override { return std::make_unique<Connection>(Handler()); }
};

} // namespace qv::sockets
