// A handler driven by a thread of its own over loopback, a sink that keeps
// every report, a connection that records its lines and hooks, and a
// blocking client with deadlines.
#pragma once

#include "qv/sockets/listen_socket.h"
#include "qv/sockets/thread.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace socketstest
{

// Runs an echo server on loopback for each test and gives the test body ways to watch it from
// outside. SetUp binds a listener to a free port and starts a thread that calls Select in a loop;
// accepted sockets become echo connections, which write to the shared record through a global
// pointer. The test thread connects blocking clients, polls that record or the sink, and takes the
// handler's mutex when it touches the handler's sockets. The record and the sink have mutexes of
// their own, since both threads use them.
struct Report {
    bool withSocket;
    std::string call;
    std::string message;
    qv::sockets::LogLevel level;
};

class RecordingSink : public qv::sockets::LogSink
{
public:
    void Error(qv::sockets::SocketHandler *, qv::sockets::Socket *socket, const std::string &call, int,
               const std::string &message, qv::sockets::LogLevel level) override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reports_.push_back({socket != nullptr, call, message, level});
    }
    // Returns a copy made under the lock, so a test can walk the reports while the handler's
    // thread adds more.
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return reports_;
    }
    // Matches any part of a message, so a test may give only the fixed words of a longer report.
    bool has(const std::string &message) const
    {
        for (const Report &r : reports())
            if (r.message.find(message) != std::string::npos)
                return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// What the connections of a test saw, shared by all of them.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
    int accepted = 0;
    int deleted = 0;
};
// The listener constructs connections from the handler alone, so they find the test's record here.
// It must be set before the first accept and stay set until the last connection is gone.
inline Seen *g_seen;
// Set by a test to make connections speak TLS.
inline std::function<void(qv::sockets::TcpSocket &)> g_tls;

// Echoes each line back with "echo:" and a line feed.
class EchoConnection : public qv::sockets::TcpSocket
{
public:
    explicit EchoConnection(qv::sockets::SocketHandler &h) : TcpSocket(h) { SetLineProtocol(); }
    void ConnectionInit() override
    {
        if (g_tls)
            EnableSSL();
    }
    // Calls g_tls without a check, because EnableSSL above is requested only when g_tls is set.
    void InitSSLServer() override { g_tls(*this); }
    void ConnectionAccepted() override
    {
        std::lock_guard<std::mutex> hold(g_seen->mutex);
        ++g_seen->accepted;
    }
    void ConnectionDeleted() override
    {
        std::lock_guard<std::mutex> hold(g_seen->mutex);
        ++g_seen->deleted;
    }
    void LineReceived(const std::string &line) override
    {
        {
            // The line is recorded before its echo is sent, so a client that has read the echo can
            // rely on finding the line in the record.
            std::lock_guard<std::mutex> hold(g_seen->mutex);
            g_seen->lines.push_back(line);
        }
        Send("echo:" + line + "\n");
    }
};

template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last try after the deadline catches a condition that came true during the final sleep.
    return pred();
}

// A handler with a listener on a free port, driven by its own thread in
// one-second rounds.
class HandlerFixture : public ::testing::Test
{
protected:
    // Port 0 lets the system choose, and GetPort gives the clients the result. The listener is
    // bound and added before the thread starts, so a client can connect as soon as SetUp returns.
    void SetUp() override
    {
        g_seen = &seen_;
        handler_ = std::make_unique<qv::sockets::SocketHandler>(mutex_, &sink_);
        auto listener = std::make_unique<qv::sockets::ListenSocket<EchoConnection>>(*handler_);
        ASSERT_EQ(listener->Bind(0, "tcp", 10), 0);
        port_ = listener->GetPort();
        mutex_.Lock();
        handler_->Add(std::move(listener));
        mutex_.Unlock();
        thread_ = std::make_unique<qv::sockets::Thread>([this] {
            // The thread owns the mutex for its whole life except where Select lets go of it to
            // wait; that gap is when a test can take it.
            qv::sockets::Lock hold(mutex_);
            while (!stop_)
                handler_->Select(1, 0);
        });
    }
    // The order matters: the flag is set before Wake so the woken loop sees it, the thread is
    // joined before its handler goes, and g_seen is cleared last because deleted connections still
    // count themselves there. The check on the handler serves tests that have already reset it.
    void TearDown() override
    {
        stop_ = true;
        if (handler_)
            handler_->Wake();
        thread_.reset();
        handler_.reset();
        g_tls = nullptr;
        g_seen = nullptr;
    }
    int count_lines(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(seen_.mutex);
        int n = 0;
        for (const auto &l : seen_.lines)
            n += l == line;
        return n;
    }

    // The handler is built on this mutex and sink, so they are declared before it and outlive it.
    qv::sockets::Mutex mutex_;
    RecordingSink sink_;
    Seen seen_;
    std::unique_ptr<qv::sockets::SocketHandler> handler_;
    std::unique_ptr<qv::sockets::Thread> thread_;
    std::atomic<bool> stop_{false};
    unsigned port_ = 0;
};

// A plain client.
class Client
{
public:
    explicit Client(unsigned port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connect succeeds once the kernel has queued the connection, which can be before the
        // handler accepts it; tests that need the accept wait for the counter.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string &text)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into a false result instead of a SIGPIPE
        // that would end the test program. A partial send counts as failure too.
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Reads until `want` bytes came, the peer closed or the deadline passed.
    std::string read(size_t want, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::string out;
        auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < want) {
            int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0)
                break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            // Takes no more than is still wanted, so later bytes stay in the socket for the next
            // read.
            ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, want - out.size()), 0);
            // An orderly close and a receive error such as a reset both count as closed; a passed
            // deadline does not.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            out.append(buf, size_t(n));
        }
        return out;
    }
    // True when the peer closes within the limit.
    bool closed(std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        // Discards up to 1 MiB while it waits for the end. The flag stays set once any read has
        // met the end.
        read(1 << 20, limit);
        return closed_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

} // namespace socketstest
