// The kernel socket: how user processes reach simhost's kernel.
//
// <machine>/run/kernel.sock is a Unix stream socket. Every message is a frame:
// a 16-byte header (payload length, message type, request id; little-endian,
// as the machine) followed by the payload. A request's reply carries the same
// request id and the reply type (request type | KsockReplyBit).
//
// Connections: the first one a process opens is its main connection; its
// close means the process has exited (the kernel then cancels the process's
// pending requests, closes its handles and reports the exit). Further
// connections carry one call at a time each (a synchronous call from another
// thread, or an overlapped call that may wait for long); closing one of those
// while its call is pending cancels that call. The caller's pid and uid come
// from SO_PEERCRED, never from the payload.
//
// While the kernel serves a call it reads and writes the caller's memory in
// place (process_vm_readv / process_vm_writev on the caller's pid), which is
// why requests carry user addresses beside the bytes they copy.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/types.h>
#include <unistd.h>

namespace qv::ksock
{

inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kReplyBit = 0x80000000u;
// A frame larger than this is a protocol error (device requests carry at most
// a few buffers of 64 KiB; the device tree text stays far below this).
inline constexpr uint32_t kMaxPayload = 16u << 20;

// Relative paths inside a machine directory: the socket, and the pid of the
// simhost serving it (written once the socket accepts calls).
inline constexpr const char *kSocketPath = "run/kernel.sock";
inline constexpr const char *kPidPath = "run/simhost.pid";

enum MsgType : uint32_t {
    kHello = 1,   // HelloRequest -> HelloReply
    kOpen = 2,    // OpenRequest + UTF-8 name -> OpenReply
    kClose = 3,   // CloseRequest -> StatusReply
    kIoctl = 4,   // IoctlRequest + input bytes -> IoReply + output bytes
    kRead = 5,    // ReadWriteRequest -> IoReply + data
    kWrite = 6,   // ReadWriteRequest + data -> IoReply
    kPending = 7, // server -> client, before an IoReply: the driver pended an overlapped request
    // Control requests, on a control connection of the machine's owner (uid 0
    // or simhost's own uid) only.
    kStatus = 0x100,   // (empty) -> StatusReply + device tree text
    kShutdown = 0x101, // (empty) -> StatusReply + shutdown report text; simhost then exits;
                       // status 0 when the shutdown was clean
};

#pragma pack(push, 1)
struct FrameHeader {
    uint32_t length; // payload bytes after this header
    uint32_t type;
    uint64_t id;
};

enum HelloFlags : uint32_t {
    kHelloMain = 1,    // this is the process's main connection
    kHello32Bit = 2,   // the process presents itself as a 32-bit process
    kHelloControl = 4, // simctl's control connection: status and shutdown only, no process
};

struct HelloRequest {
    uint32_t version;
    uint32_t flags;
};

struct HelloReply {
    int32_t status;     // NTSTATUS; a refused connection is closed after it
    uint32_t serverPid; // simhost's pid (clients allow it to read their memory)
};

struct OpenRequest {
    uint32_t desiredAccess;
    uint32_t shareAccess;
    uint32_t disposition;
    uint32_t options;
    uint32_t nameLength; // UTF-8 bytes that follow
};

struct OpenReply {
    int32_t status;
    uint32_t reserved;
    uint64_t handle; // the process's kernel handle, valid on every connection of the process
};

struct CloseRequest {
    uint64_t handle;
};

struct StatusReply {
    int32_t status;
    uint32_t textLength; // bytes of text that follow (status and shutdown only)
};

enum IoFlags : uint32_t {
    kIo32Bit = 1,      // the request comes from a 32-bit process
    kIoHasOffset = 2,  // read/write at byteOffset instead of the file position
    kIoOverlapped = 4, // announce with kPending when the driver pends the request
};

struct IoctlRequest {
    uint64_t handle;
    uint32_t code;
    uint32_t flags;
    uint64_t inputAddress;  // caller's input buffer (its bytes follow the request)
    uint64_t outputAddress; // caller's output buffer
    uint32_t inputLength;
    uint32_t outputLength;
};

struct ReadWriteRequest {
    uint64_t handle;
    uint64_t bufferAddress;
    uint64_t byteOffset;
    uint32_t length; // write: the bytes that follow
    uint32_t flags;
};

struct IoReply {
    int32_t status;       // final NTSTATUS of the request
    uint32_t dataLength;  // output bytes that follow (copied to the caller's buffer)
    uint64_t information; // IoStatus.Information
};
#pragma pack(pop)

// Whole-buffer socket I/O. Both return false on error or end of stream;
// send never raises SIGPIPE.
inline bool send_all(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool recv_all(int fd, void *data, size_t length)
{
    char *p = static_cast<char *>(data);
    while (length > 0) {
        ssize_t n = ::recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Sends one frame whose payload is the concatenation of up to three parts.
inline bool send_frame(int fd, uint32_t type, uint64_t id, const void *a, size_t alen,
                       const void *b = nullptr, size_t blen = 0, const void *c = nullptr, size_t clen = 0)
{
    size_t total = alen + blen + clen;
    if (total > kMaxPayload)
        return false;
    FrameHeader h{static_cast<uint32_t>(total), type, id};
    // Small frames go out in one send so that a request and its header are
    // never split across two segments needlessly.
    if (total <= 4096) {
        char buf[sizeof h + 4096];
        std::memcpy(buf, &h, sizeof h);
        size_t off = sizeof h;
        if (alen)
            std::memcpy(buf + off, a, alen), off += alen;
        if (blen)
            std::memcpy(buf + off, b, blen), off += blen;
        if (clen)
            std::memcpy(buf + off, c, clen), off += clen;
        return send_all(fd, buf, off);
    }
    return send_all(fd, &h, sizeof h) && (!alen || send_all(fd, a, alen)) &&
           (!blen || send_all(fd, b, blen)) && (!clen || send_all(fd, c, clen));
}

// Receives one frame; the payload replaces `payload`. False on end of stream,
// error or an oversized frame.
inline bool recv_frame(int fd, FrameHeader &h, std::string &payload)
{
    if (!recv_all(fd, &h, sizeof h))
        return false;
    if (h.length > kMaxPayload)
        return false;
    payload.resize(h.length);
    return h.length == 0 || recv_all(fd, payload.data(), h.length);
}

// Reads a fixed record from the front of a payload; false when it is short.
template <typename T> inline bool take(std::string_view &payload, T &out)
{
    if (payload.size() < sizeof(T))
        return false;
    std::memcpy(&out, payload.data(), sizeof(T));
    payload.remove_prefix(sizeof(T));
    return true;
}

// Fills a Unix socket address for `path`. A path too long for sun_path is
// reached through its directory: `dirfd` receives an O_PATH descriptor of the
// directory (the caller closes it after connect/bind), else -1.
inline bool unix_address(const std::string &path, sockaddr_un &addr, int &dirfd)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    dirfd = -1;
    std::string target = path;
    if (target.size() >= sizeof addr.sun_path) {
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        dirfd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0)
            return false;
        target = "/proc/self/fd/" + std::to_string(dirfd) + path.substr(slash);
        if (target.size() >= sizeof addr.sun_path) {
            ::close(dirfd);
            dirfd = -1;
            return false;
        }
    }
    std::memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    return true;
}

// Connects to the socket at `path`; -1 with errno set on failure.
inline int connect_unix(const std::string &path)
{
    sockaddr_un addr;
    int dirfd;
    if (!unix_address(path, addr, dirfd)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int saved = errno;
    if (dirfd >= 0)
        ::close(dirfd);
    if (rc < 0) {
        if (fd >= 0)
            ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace qv::ksock
