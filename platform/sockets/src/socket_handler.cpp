// The socket handler's rounds (see socket_handler.h).
#include "qv/sockets/socket_handler.h"

#include <algorithm>
#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace qv::sockets
{

namespace
{

// A closing socket whose peer reads nothing is dropped after this long.
constexpr double kDrainSeconds = 5.0;

} // namespace

// Steady time, good only for differences: setting the wall clock cannot stretch or cut the drain
// period.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Socket::Socket(SocketHandler &handler) : handler_(handler) {}

Socket::~Socket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Only marks the socket; DeleteClosed removes it at the end of a round, so callbacks may call this
// on their own socket. Repeated calls keep the first time, so they cannot extend the drain period.
void Socket::SetCloseAndDelete()
{
    if (closing_)
        return;
    closing_ = true;
    closingSince_ = Now();
    handler_.SetClosePending();
}

void Socket::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Keeps the destructor from closing the number again after the system may have given it to
    // another file.
    fd_ = -1;
}

SocketHandler::SocketHandler(Mutex &mutex, LogSink *log) : mutex_(mutex), log_(log)
{
    // A peer that goes away makes a write fail, as on Windows; it never
    // ends the process (TLS writes reach the socket without MSG_NOSIGNAL).
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { signal(SIGPIPE, SIG_IGN); });
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
        // With -1 here Wake does nothing and poll ignores the entry, so rounds still work but end
        // only on socket events or the timeout.
        wake_[0] = wake_[1] = -1;
        Log(nullptr, "pipe", errno, "cannot make the wake-up pipe", LogLevel::error);
    }
}

// Sockets not yet taken into a round are merged first, so they too get Close and
// ConnectionDeleted.
SocketHandler::~SocketHandler()
{
    for (auto &s : adding_)
        sockets_.push_back(std::move(s));
    adding_.clear();
    DeleteClosed(true);
    for (int fd : wake_)
        if (fd >= 0)
            ::close(fd);
}

// Takes ownership either way: a refused socket is destroyed with the argument, so the caller must
// not use it after false. An added one is first polled in the next Select.
bool SocketHandler::Add(std::unique_ptr<Socket> socket)
{
    if (Full()) {
        Log(socket.get(), "Add", 0, "ISocketHandler socket limit reached", LogLevel::fatal);
        return false;
    }
    adding_.push_back(std::move(socket));
    return true;
}

// Hands ownership back without Close or ConnectionDeleted; null when neither list holds the
// socket.
std::unique_ptr<Socket> SocketHandler::Release(Socket *socket)
{
    for (auto *list : {&sockets_, &adding_})
        for (auto it = list->begin(); it != list->end(); ++it)
            if (it->get() == socket) {
                std::unique_ptr<Socket> out = std::move(*it);
                list->erase(it);
                return out;
            }
    return nullptr;
}

void SocketHandler::Wake()
{
    if (wake_[1] >= 0) {
        char byte = 1;
        // A failed write on a full pipe loses nothing, since the unread bytes already make poll
        // return.
        ssize_t ignored = ::write(wake_[1], &byte, 1);
        (void)ignored;
    }
}

void SocketHandler::Log(Socket *socket, const std::string &call, int error, const std::string &message,
                        LogLevel level)
{
    if (log_)
        log_->Error(this, socket, call, error, message, level);
}

// The caller must hold mutex_; it is given up only around poll, so callbacks run with it held.
void SocketHandler::Select(long seconds, long microseconds)
{
    for (auto &s : adding_)
        sockets_.push_back(std::move(s));
    adding_.clear();

    std::vector<pollfd> fds;
    // The pipe takes slot 0, which is why polled[i] matches fds[i + 1] below.
    fds.push_back({wake_[0], POLLIN, 0});
    std::vector<Socket *> polled;
    for (auto &s : sockets_) {
        short events = 0;
        if (s->WantRead())
            events |= POLLIN;
        if (s->WantWrite())
            events |= POLLOUT;
        // A closing socket stays in the set even with no events wanted, because poll reports
        // hang-up and errors regardless.
        if (s->GetSocket() < 0 || (!events && !s->CloseAndDelete()))
            continue;
        fds.push_back({s->GetSocket(), events, 0});
        polled.push_back(s.get());
    }
    // Whole milliseconds, rounded down: 1 s and 500000 us give 1500, while 0 s and 900 us give 0,
    // a poll without waiting.
    int timeout = static_cast<int>(seconds * 1000 + microseconds / 1000);
    // A socket already closing and drained needs no wait.
    bool closing = std::any_of(sockets_.begin(), sockets_.end(),
                               [](const auto &s) { return s->CloseAndDelete() && s->Drained(); });
    if (closing)
        timeout = 0;

    mutex_.Unlock();
    int ready = ::poll(fds.data(), fds.size(), timeout);
    // Saved before Lock, which may change errno.
    int pollError = errno;
    mutex_.Lock();

    if (ready < 0 && pollError != EINTR)
        Log(nullptr, "select", pollError, "wait for readiness failed", LogLevel::error);
    if (ready > 0) {
        if (fds[0].revents) {
            char drain[64];
            // Empties the pipe, so many Wake calls cost one round and the next poll can wait
            // again.
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        for (size_t i = 0; i < polled.size(); ++i) {
            short revents = fds[i + 1].revents;
            Socket *s = polled[i];
            // Hang-up and errors go to OnRead too, since the read there finds the end or error and
            // starts the close.
            if (revents & (POLLIN | POLLHUP | POLLERR))
                s->OnRead();
            // OnRead may have closed the descriptor.
            if ((revents & POLLOUT) && s->GetSocket() >= 0)
                s->OnWrite();
        }
    }
    DeleteClosed(false);
}

void SocketHandler::DeleteClosed(bool all)
{
    double now = Now();
    for (size_t i = 0; i < sockets_.size();) {
        Socket *s = sockets_[i].get();
        // A socket marked at 100.0 with bytes still queued survives a round at 104.0 and goes in
        // one at 105.1; once drained or without a descriptor, it goes at once.
        bool done = all || (s->CloseAndDelete() &&
                            (s->Drained() || s->GetSocket() < 0 || now - s->closingSince_ > kDrainSeconds));
        if (!done) {
            ++i;
            continue;
        }
        // Taken out of the list before the callbacks, so they don't find it there; it is destroyed
        // at the end of this pass. The index stays, as the next socket moves into this slot.
        std::unique_ptr<Socket> gone = std::move(sockets_[i]);
        sockets_.erase(sockets_.begin() + static_cast<std::ptrdiff_t>(i));
        gone->Close();
        gone->ConnectionDeleted();
    }
}

} // namespace qv::sockets
