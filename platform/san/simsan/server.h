// simsan's socket: <fabric>/san.sock. One thread per connection reads its
// frames; commands run on the San's workers and answer from there.
#pragma once

#include "san.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simsan
{

class Server
{
public:
    Server(San &san, std::string fabricDir);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds san.sock and writes simsan.pid; refuses when another simsan
    // answers there.
    bool listen(std::string &error);
    // Serves until stop() (an admin "stop" or a signal).
    void run();
    // Async-signal-safe.
    void stop();

private:
    struct Connection;
    void serve(std::shared_ptr<Connection> c);
    void serve_frames(const std::shared_ptr<Connection> &c);
    bool admin(Connection &c, uint64_t id, const std::string &body);

    San &san_;
    std::string dir_;
    std::string socketPath_;
    std::string pidPath_;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::atomic<uint64_t> nextConnection_{1};
    std::mutex connectionsMutex_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
};

} // namespace simsan
