// The TCP side of the object activator.
//
// Threads: one acceptor, and one for each connection (its opening, then its
// relay). m_lock guards the list of connections, whose sockets stop() shuts
// down so that each thread ends.
#include "remote_activator.h"

#include "object_activator.h"

#include "qv/ksock.h"
#include "qvcom/accounts.h"
#include "qvcom/activator_protocol.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace simhost
{

namespace
{

namespace ks = qv::ksock;
namespace act = qvcom::activator;

// Both values are negative once cast, which the hr >= 0 tests in serve() rely on.
constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kServerUnavailable = static_cast<int32_t>(0x800706BAu);
// How long a caller has for its hello and its answer.
constexpr time_t kOpeningSeconds = 10;

// Copies what either side sends to the other until one of them ends.
void relay(int a, int b)
{
    char buffer[64 * 1024];
    // The two sides sit at index 0 and 1, so 1 - i is the side to write to.
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error is also sent to read(), whose result of 0 or less then ends the
            // relay.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0 || !qv::write_all(p[1 - i].fd, buffer, static_cast<size_t>(n)))
                return;
        }
    }
}

} // namespace

// The state shared by the acceptor, the connection threads and stop(). It lives on the heap and
// does not move, so threads may keep pointers to it.
struct RemoteActivator::Impl {
    ObjectActivator &activator;
    std::string machine;
    int listenFd = -1;
    std::thread acceptor;
    // A secret of this boot: an unknown account is challenged with a salt
    // made from it and the name, as steady as a real account's.
    uint8_t secret[act::kKeyBytes] = {};
    std::mutex lock; // guards the members below
    bool stopping = false;
    // The thread in serve() opens and closes server itself, but leaves fd to whoever joins it:
    // accept_loop() or stop().
    struct Connection {
        int fd;
        int server = -1; // the server's socket once relayed
        std::thread thread;
        bool done = false; // its thread has finished with it
    };
    // A list, because each thread holds a reference to its own entry, which must stay valid while
    // others are added and erased.
    std::list<Connection> connections;

    Impl(ObjectActivator &a, std::string dir) : activator(a), machine(std::move(dir)) {}
    void accept_loop();
    void serve(Connection &c);
    int32_t open(int fd, pid_t &pid);
};

// Runs the opening: hello with an account name, challenge, answer with proof and class. The result
// is an HRESULT; pid is set by activate() alone, so it stays as the caller gave it on a refusal or
// when no class is asked for.
int32_t RemoteActivator::Impl::open(int fd, pid_t &pid)
{
    ks::FrameHeader h{};
    std::string payload;
    act::RemoteHello hello{};
    std::string_view view;
    if (!ks::recv_frame(fd, h, payload) || h.type != act::kRemoteHello)
        return kAccessDenied;
    view = payload;
    // take() moves view past the fixed part, so the name must be exactly what is left of the
    // payload.
    if (!ks::take(view, hello) || hello.nameLength != view.size() || hello.nameLength > act::kMaxAccountName)
        return kAccessDenied;
    std::string name(view);
    qvcom::accounts::Account account;
    // The name is checked before the lookup, so an invalid one does not reach the account store
    // and is treated as unknown.
    bool known = qvcom::accounts::valid_name(name) && qvcom::accounts::find(machine, name, account);
    act::Challenge challenge{};
    if (known) {
        std::memcpy(challenge.salt, account.salt, sizeof challenge.salt);
        challenge.iterations = account.iterations;
    } else {
        // The name is cut or zero-filled to the nonce's length, because prove() takes a block of
        // that size.
        uint8_t made[act::kKeyBytes];
        uint8_t nameBytes[act::kNonceBytes] = {};
        std::memcpy(nameBytes, name.data(), std::min(name.size(), sizeof nameBytes));
        qvcom::accounts::prove(secret, nameBytes, made);
        std::memcpy(challenge.salt, made, sizeof challenge.salt);
        challenge.iterations = qvcom::accounts::kIterations;
    }
    // A new nonce for each connection means that an answer recorded on an earlier one does not fit
    // this challenge.
    if (!qvcom::accounts::random_bytes(challenge.nonce, sizeof challenge.nonce) ||
        !ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &challenge, sizeof challenge))
        return kAccessDenied;
    act::RemoteAnswer answer{};
    if (!ks::recv_frame(fd, h, payload) || h.type != act::kRemoteAnswer || payload.size() != sizeof answer)
        return kAccessDenied;
    std::memcpy(&answer, payload.data(), sizeof answer);
    uint8_t expected[act::kKeyBytes];
    // An unknown account is refused here and not earlier, so the caller sees the same exchange and
    // the same result as for a wrong proof.
    if (!known || !qvcom::accounts::prove(account.key, challenge.nonce, expected) ||
        !qvcom::accounts::same_proof(expected, answer.proof))
        return kAccessDenied;
    // A class text that fills the whole field has no terminator, so the length is bounded by the
    // field.
    size_t length = strnlen(answer.clsid, sizeof answer.clsid);
    // No class: the caller only asks whether its identity is admitted.
    if (length == 0)
        return account.administrator ? 0 : kAccessDenied;
    // What a class admits of local users is not extended to other machines.
    if (!account.administrator)
        return kAccessDenied;
    // The administrator argument can be true, since every other account has been turned away
    // above.
    return activator.activate(std::string(answer.clsid, length), true, pid);
}

// Runs on the connection's own thread: opening, connection to the server's socket, reply, relay,
// cleanup. The reply goes out for a refusal too, so the caller learns the HRESULT.
void RemoteActivator::Impl::serve(Connection &c)
{
    // A caller that opens a connection and says nothing gives up its turn:
    // the opening is bounded, the relay that follows is not.
    timeval bound{kOpeningSeconds, 0}, none{0, 0};
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // Zero with a successful hr means that only the identity was asked about: the reply is sent
    // and no relay follows.
    pid_t pid = 0;
    int32_t hr = open(c.fd, pid);
    ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    int server = -1;
    if (hr >= 0 && pid != 0) {
        // The socket is named after the process: pid 412 is reached at 412.sock in the com folder.
        server = ks::connect_unix(machine + "/" + act::kComDir + "/" + std::to_string(pid) + ".sock");
        if (server < 0)
            hr = kServerUnavailable;
    }
    act::ActivateReply reply{hr, 0};
    bool sent = ks::send_frame(c.fd, act::kRemoteAnswer | ks::kReplyBit, 2, &reply, sizeof reply);
    if (server >= 0) {
        {
            // Storing the socket and reading stopping go under one lock. Either stop() finds the
            // socket and shuts it down, or it came too early to see it and this thread does so,
            // which makes the relay end at once.
            std::lock_guard<std::mutex> hold(lock);
            c.server = server;
            if (stopping)
                ::shutdown(server, SHUT_RDWR);
        }
        if (sent && hr >= 0)
            relay(c.fd, server);
    }
    // Closing the server socket and setting it to -1 under the lock keeps stop() from shutting
    // down a number that has since been given to another file.
    std::lock_guard<std::mutex> hold(lock);
    if (c.server >= 0)
        ::close(c.server);
    c.server = -1;
    ::shutdown(c.fd, SHUT_RDWR);
    // Set last: from here on the acceptor may join this thread, close fd and erase the entry.
    c.done = true;
}

void RemoteActivator::Impl::accept_loop()
{
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // shut down
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) {
            ::close(fd);
            // Goes back to accept4(), which fails once stop() has shut the listening socket down.
            continue;
        }
        // Connections that have ended go as new ones come.
        for (auto it = connections.begin(); it != connections.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            // Joining with the lock held cannot deadlock: done is set under the lock, and the
            // thread takes it no more afterwards.
            it->thread.join();
            ::close(it->fd);
            it = connections.erase(it);
        }
        // The entry goes into the list before its thread starts, because the thread needs the
        // entry's final address. The lock is held until the thread is stored, so neither the
        // acceptor nor stop() sees it half made.
        connections.push_back(Connection{fd, -1, {}, false});
        Connection &c = connections.back();
        c.thread = std::thread([this, &c] { serve(c); });
    }
}

std::unique_ptr<RemoteActivator> RemoteActivator::start(ObjectActivator &activator,
                                                        const std::string &machineDir, std::string &error)
{
    // Until the thread is started, a failure just closes the socket and drops impl; no stop() is
    // needed.
    auto impl = std::make_unique<Impl>(activator, machineDir);
    if (!qvcom::accounts::random_bytes(impl->secret, sizeof impl->secret)) {
        error = "no random bytes for the remote activator";
        return nullptr;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free port, and getsockname() tells which. The chain stops at
    // the first failing call, so errno is that call's.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        error = std::string("cannot listen for remote activations: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    impl->listenFd = fd;
    {
        // The port is written to a second file and renamed into place, so a reader never finds a
        // half-written number. Closing before the test makes a failed flush count too.
        std::string path = machineDir + "/" + act::kPortPath;
        std::ofstream port(path + ".new");
        port << ntohs(address.sin_port) << "\n";
        port.close();
        if (!port || ::rename((path + ".new").c_str(), path.c_str()) != 0) {
            error = "cannot write " + path;
            ::close(fd);
            return nullptr;
        }
    }
    // The raw pointer stays good when the unique_ptr is moved into the RemoteActivator, as the
    // Impl itself does not move.
    Impl *raw = impl.get();
    raw->acceptor = std::thread([raw] { raw->accept_loop(); });
    return std::unique_ptr<RemoteActivator>(new RemoteActivator(std::move(impl)));
}

RemoteActivator::RemoteActivator(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

RemoteActivator::~RemoteActivator()
{
    stop();
}

// Must be called without the lock. It waits for every connection thread, including one still
// inside activate(), which the socket shutdown does not wake.
void RemoteActivator::stop()
{
    Impl &m = *m_impl;
    {
        std::lock_guard<std::mutex> hold(m.lock);
        if (m.stopping)
            return;
        m.stopping = true;
        for (Impl::Connection &c : m.connections) {
            ::shutdown(c.fd, SHUT_RDWR);
            if (c.server >= 0)
                ::shutdown(c.server, SHUT_RDWR);
        }
    }
    ::shutdown(m.listenFd, SHUT_RDWR);
    // Once the acceptor has ended, nothing adds or erases connections, so the list can be walked
    // below without the lock. Holding it there would deadlock with serve(), which takes it to
    // finish.
    m.acceptor.join();
    ::close(m.listenFd);
    ::unlink((m.machine + "/" + act::kPortPath).c_str());
    for (Impl::Connection &c : m.connections) {
        c.thread.join();
        ::close(c.fd);
    }
    m.connections.clear();
}

} // namespace simhost
