#include "qv/socket_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace qv
{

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

SocketReader::SocketReader(int fd, size_t capacity) : fd_(fd), buffer_(capacity) {}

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
        ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        end_ += static_cast<size_t>(n);
    }
    return true;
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
    return read_all(fd_, at, length);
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
