#include "qv/socket_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qv
{

namespace
{

// Reads what the descriptor has, waiting for it when there is nothing yet,
// as read() on a blocking descriptor does. A socket is waited for through
// poll() for input alone: a thread asleep in read() on a Unix stream socket
// is also woken each time the peer takes in what this end sent (the wake-up
// that says there is room to write), which on a request and its reply is
// one useless wake-up of each side per message. Without `viaPoll` (a
// descriptor its owner made non-blocking), and for a descriptor that is not
// a socket, it is read() itself.
ssize_t read_some(int fd, void *to, size_t length, bool viaPoll)
{
    for (;;) {
        ssize_t n = viaPoll ? ::recv(fd, to, length, MSG_DONTWAIT) : ::read(fd, to, length);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (viaPoll && errno == ENOTSOCK) {
            viaPoll = false;
            continue;
        }
        if (!viaPoll || (errno != EAGAIN && errno != EWOULDBLOCK))
            return -1;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return -1;
        // Readable, hung up or failed: the next recv() tells which.
    }
}

// read_all() through read_some().
bool read_exact(int fd, void *data, size_t length, bool viaPoll)
{
    auto *at = static_cast<char *>(data);
    while (length) {
        ssize_t n = read_some(fd, at, length, viaPoll);
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool read_all(int fd, void *data, size_t length)
{
    auto *at = static_cast<char *>(data);
    while (length) {
        ssize_t n = ::read(fd, at, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void *data, size_t length)
{
    auto *at = static_cast<const char *>(data);
    while (length) {
        ssize_t n = ::send(fd, at, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

SocketReader::SocketReader(int fd, size_t capacity)
    : fd_(fd), poll_((::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0), buffer_(capacity)
{
}

bool SocketReader::fill(size_t wanted)
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (buffer_.size() - begin_ < wanted) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    while (end_ - begin_ < wanted) {
        ssize_t n = read_some(fd_, buffer_.data() + end_, buffer_.size() - end_, poll_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        end_ += static_cast<size_t>(n);
    }
    return true;
}

bool SocketReader::wait()
{
    // A blocking descriptor that is not read through poll() waits in read().
    if (buffered() != 0 || !poll_)
        return true;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

bool SocketReader::look_for_input(std::chrono::nanoseconds look)
{
    if (buffered() != 0 || !poll_)
        return true;
    auto until = std::chrono::steady_clock::now() + look;
    do {
        bool drained;
        // An ended stream is for the read that follows to find.
        if (!take_available(&drained) || buffered() != 0)
            return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

bool SocketReader::take_available(bool *drained)
{
    if (begin_ == end_) {
        begin_ = end_ = 0;
    } else if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    *drained = false;
    const size_t room = buffer_.size() - end_;
    if (room == 0)
        return true;
    for (;;) {
        ssize_t n = ::recv(fd_, buffer_.data() + end_, room, MSG_DONTWAIT);
        if (n > 0) {
            end_ += static_cast<size_t>(n);
            // A stream socket gives what it holds, up to the room offered.
            *drained = static_cast<size_t>(n) < room;
            return true;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        *drained = true;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

bool SocketReader::read_split(size_t head, void *tail, size_t tailLength, size_t *inTail)
{
    *inTail = 0;
    if (buffered() != 0 || head == 0 || head > buffer_.size())
        return true;
    begin_ = end_ = 0;
    iovec parts[2] = {{buffer_.data(), head}, {tail, tailLength}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = tailLength ? 2 : 1;
    for (;;) {
        ssize_t n = ::recvmsg(fd_, &m, poll_ ? MSG_DONTWAIT : 0);
        if (n > 0) {
            size_t got = static_cast<size_t>(n);
            end_ = std::min(got, head);
            *inTail = got - end_;
            return true;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        // Nothing was taken: the reads that follow copy it as usual.
        if (errno == EFAULT)
            return true;
        if (!poll_ || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return false;
    }
}

void SocketReader::unread(const void *data, size_t length)
{
    if (length == 0)
        return;
    if (begin_ == end_)
        begin_ = end_ = 0;
    if (buffer_.size() - end_ < length) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (buffer_.size() - end_ < length)
            buffer_.resize(end_ + length);
    }
    std::memcpy(buffer_.data() + end_, data, length);
    end_ += length;
}

bool SocketReader::read(void *to, size_t length)
{
    auto *at = static_cast<uint8_t *>(to);
    size_t have = std::min(length, buffered());
    if (have)
        std::memcpy(at, buffer_.data() + begin_, have);
    begin_ += have;
    at += have;
    length -= have;
    if (length == 0)
        return true;
    // A large remainder is read in place; a small one through the buffer,
    // together with whatever follows it.
    if (length < buffer_.size() / 2) {
        if (!fill(length))
            return false;
        std::memcpy(at, buffer_.data() + begin_, length);
        begin_ += length;
        return true;
    }
    return read_exact(fd_, at, length, poll_);
}

bool SocketReader::skip(size_t length)
{
    uint8_t scratch[4096];
    while (length) {
        size_t n = std::min(length, sizeof scratch);
        if (!read(scratch, n))
            return false;
        length -= n;
    }
    return true;
}

} // namespace qv
