// The kit's thread (see thread.h).
#include "qv/sockets/thread.h"

namespace qv::sockets
{

Thread::Thread(std::function<void()> body) : thread_(std::move(body)) {}

Thread::~Thread()
{
    Join();
}

void Thread::Join()
{
    if (thread_.joinable())
        thread_.join();
}

} // namespace qv::sockets
