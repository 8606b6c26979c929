// The machine's named-pipe transport, shared by every pipe of the platform
// (RPC endpoints, service pipes): a pipe "\pipe\NAME" (also "\\.\pipe\NAME")
// is the Unix stream socket <machine>/run/pipes/NAME, in a directory owned by
// whoever made it first (root on a booted machine), the socket itself open to
// every local user (mode 0666) and removed when its listener closes. A
// connection's peer is known by its pid and uid (SO_PEERCRED).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace qvwin
{

// NAME of "\\pipe\\NAME" or "\\\\.\\pipe\\NAME" (prefix in any case); empty for a
// text that is no pipe name (NAME empty, ".", "..", or holding a slash).
std::string pipe_name(std::string_view text);
// The socket path of a pipe name; empty for no pipe name or no machine.
std::string pipe_socket_path(std::string_view text);

struct PipePeer {
    pid_t pid;
    uid_t uid;
};

// One listening pipe. accept() blocks until a connection comes or stop() is
// called (then -1); the socket file goes with the listener.
class PipeListener
{
public:
    PipeListener() = default;
    PipeListener(const PipeListener &) = delete;
    PipeListener &operator=(const PipeListener &) = delete;
    ~PipeListener();
    // 0, EADDRINUSE when a live listener holds the name, EINVAL for a bad
    // name, or the errno of the socket calls. A socket file nobody listens on
    // any more is replaced.
    int open(std::string_view name);
    // A connected descriptor with its peer, or -1 once stopped.
    int accept(PipePeer &peer);
    // Ends every accept() now and later; safe from any thread.
    void stop();
    void close();

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::string path_;
};

// A connected descriptor, or -1 with errno (ENOENT, ECONNREFUSED: nobody
// listens).
int pipe_connect(std::string_view name);

// Whole reads and writes on a stream; false when the peer went or failed.
bool pipe_write_all(int fd, const void *data, size_t length);
bool pipe_read_all(int fd, void *data, size_t length);

} // namespace qvwin
