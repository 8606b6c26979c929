// The machine's named-pipe transport (see qvwin/pipe_transport.h).
#include "qvwin/pipe_transport.h"

#include "qv/ksock.h"
#include "qv/machine.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>

namespace qvwin
{

// Takes both `\\.\pipe\name` and `\pipe\name`, with the prefix in either letter case, and keeps
// the case of the rest: `\\.\PIPE\Spool` gives `Spool`. An empty result means that the text names
// no pipe; a bare prefix counts as that too.
std::string pipe_name(std::string_view name)
{
    for (std::string_view prefix : {std::string_view("\\\\.\\pipe\\"), std::string_view("\\pipe\\")}) {
        if (name.size() > prefix.size()) {
            bool match = true;
            for (size_t i = 0; i < prefix.size() && match; ++i)
                match = std::tolower(static_cast<unsigned char>(name[i])) == prefix[i];
            if (match) {
                std::string_view rest = name.substr(prefix.size());
                // The rest becomes a single file name under run/pipes, so a slash or a dot entry
                // would lead to some other place than an entry of that directory.
                if (rest.find_first_of("/\\") != std::string_view::npos || rest == "." || rest == "..")
                    return {};
                return std::string(rest);
            }
        }
    }
    return {};
}

// The listener and pipe_connect both get their path here, which is what makes one pipe name reach
// the same socket file from either side.
std::string pipe_socket_path(std::string_view text)
{
    std::string name = pipe_name(text);
    return name.empty() ? std::string() : qv::machine_path("run/pipes/" + name);
}

PipeListener::~PipeListener()
{
    close();
}

// Returns 0 or an errno value, not -1. fd_ and path_ are set only after the last step that can
// fail, so close() after a failed open has no socket file to remove.
int PipeListener::open(std::string_view name)
{
    close();
    if (pipe_name(name).empty())
        return EINVAL;
    std::string path = pipe_socket_path(name);
    if (path.empty())
        return ENOENT;
    std::string dir = path.substr(0, path.rfind('/'));
    ::mkdir(qv::machine_path("run").c_str(), 0755);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;
    // A live listener keeps its name; a file nobody listens on is stale.
    int probe = qv::ksock::connect_unix(path);
    if (probe >= 0) {
        ::close(probe);
        return EADDRINUSE;
    }
    ::unlink(path.c_str());
    sockaddr_un addr;
    int dirfd;
    if (!qv::ksock::unix_address(path, addr, dirfd))
        return ENAMETOOLONG;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // bind creates the file with the umask applied, and connecting needs write permission on it.
    // The mode is set before listen, so no client is admitted or turned away under the earlier
    // mode.
    if (rc == 0)
        rc = ::chmod(path.c_str(), 0666);
    if (rc == 0)
        rc = ::listen(fd, 128);
    int saved = errno;
    if (dirfd >= 0)
        ::close(dirfd);
    // The wake pipe is tried only once the socket listens. A failure with rc still 0 is therefore
    // pipe2's: its errno replaces the saved one, and the bound file is removed again.
    if (rc != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        saved = rc != 0 ? saved : errno;
        if (fd >= 0)
            ::close(fd);
        if (rc == 0)
            ::unlink(path.c_str());
        return saved;
    }
    fd_ = fd;
    path_ = path;
    return 0;
}

// Blocks until a client connects and returns its descriptor, which the caller must close; -1 means
// stopped or failed.
int PipeListener::accept(PipePeer &peer)
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (fd_ < 0 || ::poll(fds, 2, -1) < 0) {
            if (fd_ >= 0 && errno == EINTR)
                continue;
            return -1;
        }
        // The wake byte is never read, so after stop() further calls also return -1 until the pipe
        // is replaced. Tested first, it wins over a client already waiting.
        if (fds[1].revents)
            return -1;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            return -1;
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            ::close(conn);
            continue;
        }
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        return conn;
    }
}

void PipeListener::stop()
{
    if (wake_[1] >= 0) {
        char one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &one, 1);
    }
}

void PipeListener::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
        fd_ = -1;
    }
    for (int &w : wake_) {
        if (w >= 0)
            ::close(w);
        w = -1;
    }
    path_.clear();
}

int pipe_connect(std::string_view name)
{
    std::string path = pipe_socket_path(name);
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    return qv::ksock::connect_unix(path);
}

namespace
{

// Moves the whole buffer one way; false when the peer went or failed.
bool transfer(int fd, char *p, size_t length, bool sending)
{
    // A stream may move fewer bytes than asked: if 4 of 10 go, p advances by 4 and the loop asks
    // for the other 6. A length of 0 succeeds without a call.
    while (length > 0) {
        ssize_t n = sending ? ::send(fd, p, length, MSG_NOSIGNAL) : ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool pipe_write_all(int fd, const void *data, size_t length)
{
    return transfer(fd, const_cast<char *>(static_cast<const char *>(data)), length, true);
}

bool pipe_read_all(int fd, void *data, size_t length)
{
    return transfer(fd, static_cast<char *>(data), length, false);
}

} // namespace qvwin
