// The listener (see listen_socket.h).
#include "qv/sockets/listen_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::sockets
{

// Returns 0 once listening and -1 when the protocol isn't "tcp" or the socket can't be set up, but
// throws when bind or listen fails. Callers must handle both kinds of failure.
int ListenSocketBase::Bind(unsigned port, const std::string &protocol, int backlog)
{
    if (protocol != "tcp")
        return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The listener must not block: OnRead accepts until EAGAIN, and a blocking accept would stall
    // the handler's round there.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    // From here the object owns the descriptor, so the throws below need no close of their own.
    Attach(fd);
    int on = 1;
    // Has to come before bind, which otherwise can refuse a port whose old connections are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int e = errno;
        Handler().Log(this, "bind", e, strerror(e), LogLevel::fatal);
        throw Exception("bind() failed for port " + std::to_string(port) + ": " + strerror(e));
    }
    if (::listen(fd, backlog) != 0) {
        int e = errno;
        Handler().Log(this, "listen", e, strerror(e), LogLevel::fatal);
        throw Exception(std::string("listen() failed: ") + strerror(e));
    }
    return 0;
}

// Asks the system, so after binding port 0 it gives the port actually chosen; 0 means the query
// failed.
unsigned ListenSocketBase::GetPort() const
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (getsockname(GetSocket(), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void ListenSocketBase::OnRead()
{
    // The bound keeps a flood of connections from holding up other sockets; those left over keep
    // the listener readable for the next round.
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int fd =
            ::accept4(GetSocket(), reinterpret_cast<sockaddr *>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                Handler().Log(this, "accept", errno, strerror(errno), LogLevel::error);
            return;
        }
        // The connection is accepted before it is refused, which takes it off the backlog; left
        // there, it would wake every poll.
        if (Handler().Full()) {
            Handler().Log(nullptr, "accept", -1, "ISocketHandler socket limit reached", LogLevel::fatal);
            ::close(fd);
            continue;
        }
        TcpSocket::Accepted(Create(), fd, peer);
    }
}

} // namespace qv::sockets
