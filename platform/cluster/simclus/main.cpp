// simclus: the cluster service of a cluster directory.
//
//   simclus CLUSTER-DIR [--ready-fd N]
//
// Serves DIR/run/cluster.sock until SIGTERM or SIGINT, one thread a
// connection. With --ready-fd it writes "ready" or "failed: why" there once.
#include "service.h"

#include "qv/san/protocol.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace san = qv::san::wire;
namespace w = qv::cluster::wire;

// Set by the signal handler and read by the accept loop in main before each poll, so a stop
// request waits at most about 100 ms.
std::atomic<bool> stopping{false};

void on_signal(int)
{
    stopping = true;
}

// Writes one line to the readiness descriptor; a negative fd, which main holds without --ready-fd,
// makes it a no-op. A reader that has gone away only makes the write fail, because main ignores
// SIGPIPE before the first call.
void tell(int fd, const std::string &text)
{
    if (fd < 0)
        return;
    std::string line = text + "\n";
    [[maybe_unused]] ssize_t n = write(fd, line.data(), line.size());
}

// Runs one connection on its own thread, one request at a time, and answers under the request's id
// with the reply bit set. It owns fd and closes it on every way out except a successful monitor
// attach.
void serve(simclus::Service &service, int fd)
{
    simclus::Caller caller;
    // A zeroed uid would read as root, so it counts only when getsockopt has filled the structure
    // in.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        caller.admin = cred.uid == 0;
    for (;;) {
        san::FrameHeader header;
        if (!san::read_header(fd, header))
            break;
        std::vector<uint8_t> payload(header.length);
        if (!san::read_exact(fd, payload.data(), payload.size()))
            break;
        // While node is 0 only a hello gets through, and once it is set only other types do. A
        // hello that matched no node leaves it 0, so the client may try again.
        w::Reader in(payload);
        // A hello comes first and once.
        if ((header.type == w::kHello) == (caller.node != 0))
            break;
        if (header.type == w::kMonitorAttach) {
            std::string key = in.text();
            if (in.done() && caller.admin && service.attach(caller, key, fd, header.id))
                return; // the service's channel to the monitor now
            uint32_t refused = 5;
            san::send_frame(fd, header.type | san::kReplyBit, header.id, &refused, 4);
            break;
        }
        // An empty optional (malformed payload or unknown type) ends the connection without a
        // reply.
        auto reply = service.handle(caller, header.type, in);
        if (!reply ||
            !san::send_frame(fd, header.type | san::kReplyBit, header.id, reply->data(), reply->size()))
            break;
    }
    close(fd);
}

int usage()
{
    std::fprintf(stderr, "usage: simclus CLUSTER-DIR [--ready-fd N]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir;
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--ready-fd" && i + 1 < argc)
            readyFd = std::atoi(argv[++i]);
        else if (dir.empty() && !a.empty() && a[0] != '-')
            dir = a;
        else
            return usage();
    }
    if (dir.empty())
        return usage();
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto db = qv::cluster::ClusterDb::open(dir, error);
    std::string path = dir + "/" + w::kSocketPath;
    sockaddr_un addr{};
    int listener = -1;
    // The terminator has to fit as well: on Linux sun_path holds 108 bytes, so the longest path is
    // 107.
    if (db && path.size() < sizeof addr.sun_path) {
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A socket file left from an earlier run would make bind fail.
        unlink(path.c_str());
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Every user may connect: the service itself refuses changes to non-administrators.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            chmod(path.c_str(), 0666) != 0 || listen(listener, 64) != 0)
            error = "cannot listen on " + path + ": " + std::strerror(errno);
    } else if (db) {
        error = "socket path too long: " + path;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "simclus: %s\n", error.c_str());
        tell(readyFd, "failed: " + error);
        return 1;
    }
    std::ofstream(dir + "/" + w::kPidPath) << getpid() << "\n";
    struct sigaction sa {
    };
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The monitors beside this program.
    char self[4096] = {};
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string here = n > 0 ? std::string(self, n) : std::string(argv[0]);
    // "/opt/x/simclus" gives "/opt/x/simresmon". Without a slash rfind returns npos, npos + 1
    // wraps to 0 and the bare name remains.
    std::string monitor = here.substr(0, here.rfind('/') + 1) + "simresmon";
    if (const char *env = std::getenv("QV_SIMRESMON"); env && *env)
        monitor = env;
    simclus::Service service(std::move(db), monitor);
    std::thread([&service] { service.watch_nodes(); }).detach();
    // The socket is already listening, so a client that connects on reading this waits in the
    // backlog until the loop below accepts it.
    tell(readyFd, "ready");
    if (readyFd >= 0)
        close(readyFd);
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        // Close-on-exec keeps client connections out of the monitors the service starts; an
        // inherited copy would hold a connection open after serve closed it.
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(serve, std::ref(service), fd).detach();
    }
    close(listener);
    unlink(path.c_str());
    unlink((dir + "/" + w::kPidPath).c_str());
    // Connection threads still running end with the process.
    std::_Exit(0);
}
