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
// from SO_PEERCRED, never from the payload. A call connection may carry its
// synchronous I/O calls through a call area that it shares with simhost
// instead of the socket (qv/ksock_shared.h).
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
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <utility>
#include <unistd.h>

#include "qv/socket_reader.h"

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
    kPnp = 8,     // PnpRequest + UTF-8 device instance id -> StatusReply (status: a CONFIGRET)
    kShare = 9,   // ShareRequest, the call area's descriptor attached -> StatusReply, with the lane's
                  // bell attached when asked for and the area has a lane (qv/ksock_shared.h)
    kEvent = 10,  // EventRequest -> StatusReply: a mirrored event of the process was set, reset or closed
    kTrace = 11,  // TraceRequest + name + file name + host path -> TraceReply + file name (nt/qvk_trace.h)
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
    kHelloShared = 8,  // a call connection that offers a call area (sent with kShare if the reply asks)
};

struct HelloRequest {
    uint32_t version;
    uint32_t flags;
};

// Sent after the HelloRequest of a main connection (optional): where the
// process keeps its EventDirectory.
struct HelloEvents {
    uint64_t directory; // address in the process, 0 for none
};

struct HelloReply {
    int32_t status;     // NTSTATUS; a refused connection is closed after it
    uint32_t serverPid; // simhost's pid (clients allow it to read their memory)
    uint32_t flags;     // kHelloShared: the call area the hello offered is awaited (kShare)
    uint32_t reserved;
};

enum ShareFlags : uint32_t {
    kShareLaneBell = 1, // the caller rings the area's lane through the lane's bell, sent with the reply
};

struct ShareRequest {
    uint32_t size;  // bytes of the call area (at least sizeof(SharedCall))
    uint32_t flags; // ShareFlags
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

enum TraceOp : uint32_t {
    kTraceStart = 1,  // a session by name, writing hostPath (administrators only)
    kTraceEnable = 2, // enable (flags != kTraceDisable) or disable a provider in the session `handle`
    kTraceQuery = 3,  // by handle, else by name
    kTraceStop = 4,   // by handle, else by name (administrators only)
};

inline constexpr uint32_t kTraceDisable = 0x80000000u;

struct TraceRequest {
    uint32_t op;
    uint32_t flags; // kTraceEnable: enable flags, or kTraceDisable
    uint32_t level;
    uint32_t reserved;
    uint64_t handle;
    uint8_t control[16]; // kTraceEnable: the provider's control GUID
    uint32_t nameLength; // UTF-8 bytes of the session's name that follow
    uint32_t fileLength; // then the file name as the session reports it
    uint32_t hostLength; // then where it is written
    uint32_t reserved2;
};

struct TraceReply {
    int32_t status;      // a Win32 code
    uint32_t fileLength; // bytes of the session's file name that follow
    uint64_t handle;
};

enum PnpOp : uint32_t {
    kPnpLocate = 1,      // is there a node of this instance id ("" is the root)?
    kPnpReenumerate = 2, // enumerate the node's bus again (administrators only)
    kPnpList = 3,        // the instance ids that begin with the name (case ignored), one a line
    kPnpParent = 4,      // the parent's instance id as text ("" for a child of the root)
    kPnpQueryRemove = 5, // query-remove the subtree (administrators only); a veto answers
                         // CR_REMOVE_VETOED with "<PNP_VETO_TYPE>\t<instance id>" as text
    kPnpPdoName = 6,     // the name of the node's physical device object as text
    kPnpInfo = 7,        // the node's state, parent and children, as "name=value" lines of text
    kPnpDisable = 8,     // disable the node (administrators only; a veto's status is returned)
    kPnpStart = 9,       // build and start the node's stack again (administrators only)
    kPnpWaitIdle = 10,   // reply once no Plug and Play work is pending
};

enum PnpFlags : uint32_t {
    kPnpSynchronous = 1, // reply once the PnP manager is idle again
};

struct PnpRequest {
    uint32_t op;
    uint32_t flags;
    uint32_t nameLength; // UTF-8 bytes that follow
};

// The events of a process, in its own memory, as the kernel finds them: a
// driver that references one of the process's event handles (UserMode)
// reads the handle's slot here, creates the kernel event that mirrors it
// and marks the slot mirrored; from then on the process reports every change
// of the event with kEvent. A slot whose handle is 0 is free. The process
// writes handle and state, the kernel writes only `mirrored`.
inline constexpr uint32_t kEventDirectoryMagic = 0x76457651; // "QvEv"
inline constexpr uint32_t kEventSlots = 256;

enum EventState : uint32_t {
    kEventSignaled = 1,
    kEventManualReset = 2,
};

struct EventSlot {
    uint64_t handle;   // the process's handle, 0 = free
    uint32_t state;    // EventState bits
    uint32_t mirrored; // 1 once the kernel mirrors the event
};

struct EventDirectory {
    uint32_t magic; // kEventDirectoryMagic
    uint32_t slots; // kEventSlots
    EventSlot slot[kEventSlots];
};

enum EventOp : uint32_t {
    kEventSet = 1,
    kEventReset = 2,
    kEventClose = 3, // the handle is closed: the kernel lets its mirror go
};

struct EventRequest {
    uint64_t handle;
    uint32_t op; // EventOp
    uint32_t reserved;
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
    return qv::write_all(fd, data, length);
}

inline bool recv_all(int fd, void *data, size_t length)
{
    return qv::read_all(fd, data, length);
}

// Sends one frame whose payload is the concatenation of up to three parts,
// in one system call where the socket takes it all (a reader woken by the
// header finds the payload there too).
inline bool send_frame(int fd, uint32_t type, uint64_t id, const void *a, size_t alen,
                       const void *b = nullptr, size_t blen = 0, const void *c = nullptr, size_t clen = 0)
{
    size_t total = alen + blen + clen;
    if (total > kMaxPayload)
        return false;
    FrameHeader h{static_cast<uint32_t>(total), type, id};
    iovec parts[4];
    int count = 0;
    parts[count++] = {&h, sizeof h};
    for (auto [data, length] : {std::pair{a, alen}, std::pair{b, blen}, std::pair{c, clen}})
        if (length)
            parts[count++] = {const_cast<void *>(data), length};
    iovec *at = parts;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Step over what went out; a part sent in part keeps its remainder.
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char *>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    return true;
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

// The same through a reader's buffer: a frame that arrived whole costs one
// system call at most.
inline bool recv_frame(SocketReader &in, FrameHeader &h, std::string &payload)
{
    if (!in.read(&h, sizeof h) || h.length > kMaxPayload)
        return false;
    payload.resize(h.length);
    return in.read(payload.data(), h.length);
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
