// A thread that runs one body from its start; its owner joins it.
#pragma once

#include <functional>
#include <thread>

namespace qv::sockets
{

class Thread
{
public:
    explicit Thread(std::function<void()> body);
    // Joins when not joined yet.
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    void Join();
    bool Joinable() const { return thread_.joinable(); }

private:
    std::thread thread_;
};

} // namespace qv::sockets
