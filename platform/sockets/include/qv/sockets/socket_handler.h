// The event-driven socket handler: it owns up to kMaxSockets sockets (the
// listener included) and drives them in rounds. The handler's lock is held
// by the thread that runs the rounds at all times except while a round
// waits for readiness, so another thread that takes the lock (to walk the
// sockets or mark them for closing) acts between two rounds. A queued send
// wakes the wait at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::sockets
{

class Socket;
class SocketHandler;

// Severity of a report of the kit, lowest first.
enum class LogLevel { info = 0, warning = 1, error = 2, fatal = 3 };

// Receives every report the kit makes: the failing call, its error number
// (0 when none) and a message; `socket` is null for reports of the handler
// or of a socket not yet made.
class LogSink
{
public:
    virtual ~LogSink() = default;
    virtual void Error(SocketHandler *handler, Socket *socket, const std::string &call, int error,
                       const std::string &message, LogLevel level) = 0;
};

// The lock a handler is built with.
class Mutex
{
public:
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for a scope.
class Lock
{
public:
    explicit Lock(Mutex &mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~Lock() { mutex_.Unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    Mutex &mutex_;
};

// One descriptor in a handler. Hooks run on the handler's thread with the
// handler's lock held.
class Socket
{
public:
    explicit Socket(SocketHandler &handler);
    virtual ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    int GetSocket() const { return fd_; }
    SocketHandler &Handler() const { return handler_; }

    // Marks the socket for closing: it is closed and deleted by the handler
    // once its queued output is written (or cannot be).
    void SetCloseAndDelete();
    bool CloseAndDelete() const { return closing_; }

    // Called once, just before the handler deletes the socket.
    virtual void ConnectionDeleted() {}

protected:
    friend class SocketHandler;
    void Attach(int fd) { fd_ = fd; }
    // Readiness: the events to wait for, and what came.
    virtual bool WantRead() const { return !closing_; }
    virtual bool WantWrite() const { return false; }
    virtual void OnRead() {}
    virtual void OnWrite() {}
    // A socket that has nothing more to write once it is closing.
    virtual bool Drained() const { return true; }
    // Closes the descriptor (a TLS connection first says goodbye).
    virtual void Close();

private:
    SocketHandler &handler_;
    int fd_ = -1;
    bool closing_ = false;
    double closingSince_ = 0;
};

class SocketHandler
{
public:
    static constexpr size_t kMaxSockets = 64;

    SocketHandler(Mutex &mutex, LogSink *log);
    // Deletes every socket still held (each told through ConnectionDeleted).
    ~SocketHandler();
    SocketHandler(const SocketHandler &) = delete;
    SocketHandler &operator=(const SocketHandler &) = delete;

    Mutex &GetMutex() { return mutex_; }

    // Takes the socket; it joins the set at the start of the next round.
    // False (the socket deleted) when the handler is full.
    bool Add(std::unique_ptr<Socket> socket);
    // Sockets in the set plus those waiting to join.
    size_t GetCount() const { return sockets_.size() + adding_.size(); }
    bool Full() const { return GetCount() >= kMaxSockets; }
    // The set as of the current round (hold the lock).
    const std::vector<std::unique_ptr<Socket>> &Sockets() const { return sockets_; }
    // Takes a socket out of the set without deleting it.
    std::unique_ptr<Socket> Release(Socket *socket);

    // One round: waits up to the time given for readiness (the lock is free
    // only during the wait), serves what came and deletes the sockets marked
    // for closing. The caller holds the lock.
    void Select(long seconds, long microseconds);
    // Ends the current wait early; any thread, no lock needed.
    void Wake();
    // Tells the handler a socket was marked for closing.
    void SetClosePending() { Wake(); }

    // A report through the sink the handler was built with.
    void Log(Socket *socket, const std::string &call, int error, const std::string &message, LogLevel level);

private:
    void DeleteClosed(bool all);

    Mutex &mutex_;
    LogSink *log_;
    int wake_[2] = {-1, -1};
    std::vector<std::unique_ptr<Socket>> sockets_;
    std::vector<std::unique_ptr<Socket>> adding_;
};

// Seconds on a steady clock.
double Now();

} // namespace qv::sockets
