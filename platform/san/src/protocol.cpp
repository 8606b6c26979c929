/*
 * Moves framed messages over Unix stream sockets. A frame is a FrameHeader, sent as its raw bytes,
 * followed by as many payload bytes as its length field says, so both ends must agree on the
 * struct's layout. kMaxPayload is enforced on sending by frame_header and on receiving by
 * read_header, after which the caller reads the payload itself. Failures come back as false, or as
 * -1 from connect_unix.
 */
#include "qv/san/protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qv::san::wire
{

// The header is filled in even when the result is false, with the total cut to 32 bits, so use it
// only on true.
bool frame_header(uint32_t type, uint64_t id, std::span<const iovec> pieces, FrameHeader &header)
{
    size_t total = 0;
    for (const iovec &piece : pieces)
        total += piece.iov_len;
    header = FrameHeader{static_cast<uint32_t>(total), type, id};
    return total <= kMaxPayload;
}

bool send_frame(int fd, uint32_t type, uint64_t id, std::span<const iovec> pieces)
{
    FrameHeader header;
    if (!frame_header(type, id, pieces, header))
        return false;
    // A working copy, because the loop below changes addresses and lengths after a partial send.
    std::vector<iovec> all;
    all.reserve(pieces.size() + 1);
    all.push_back({&header, sizeof header});
    for (const iovec &piece : pieces)
        if (piece.iov_len)
            all.push_back(piece);
    size_t first = 0;
    while (first < all.size()) {
        msghdr msg{};
        msg.msg_iov = all.data() + first;
        msg.msg_iovlen = all.size() - first;
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Part of the frame may already be out, so after a failed send the stream may no
            // longer be at a frame boundary.
            return false;
        }
        // Step over what went out; a partial piece keeps its remainder.
        size_t left = static_cast<size_t>(n);
        // With pieces of 16 and 100 bytes and n = 50, the first is passed, leaving 34; the second
        // then resumes at offset 34 with 66 bytes to go.
        while (first < all.size() && left >= all[first].iov_len) {
            left -= all[first].iov_len;
            ++first;
        }
        if (first < all.size() && left) {
            all[first].iov_base = static_cast<char *>(all[first].iov_base) + left;
            all[first].iov_len -= left;
        }
    }
    return true;
}

bool send_frame(int fd, uint32_t type, uint64_t id, const void *payload, size_t length)
{
    iovec piece{const_cast<void *>(payload), length};
    // A null payload or zero length sends a header alone, with length 0.
    return send_frame(fd, type, id, std::span<const iovec>(&piece, payload && length ? 1 : 0));
}

bool read_exact(int fd, void *buffer, size_t length)
{
    return read_all(fd, buffer, length);
}

bool write_exact(int fd, const void *buffer, size_t length)
{
    return write_all(fd, buffer, length);
}

bool read_header(int fd, FrameHeader &header)
{
    // False covers both a failed read and an oversized length.
    return read_exact(fd, &header, sizeof header) && header.length <= kMaxPayload;
}

bool read_header(SocketReader &in, FrameHeader &header)
{
    return in.read(&header, sizeof header) && header.length <= kMaxPayload;
}

// On success the caller owns the descriptor; on failure errno tells why.
int connect_unix(const std::string &path)
{
    sockaddr_un addr{};
    // Equality is refused too, since the copy below includes the terminating null.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        if (errno != EINTR)
            break;
    }
    // close may overwrite errno, so connect's error is kept across it.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace qv::san::wire
