// The wire format of <fabric>/san.sock, shared by the client library and
// simsan.
//
// A Unix stream socket. Every message is a frame: a 16-byte header (payload
// length, message type, id; little-endian) and the payload. A reply carries
// the request's id and type | kReplyBit. The first frame on a connection is
// kHello; commands are multiplexed by id (the client's tag) and their replies
// come in any order. kAbort has no reply of its own: the aborted command's
// reply says Aborted (or its real answer, when it had finished).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/uio.h>

#include "qv/socket_reader.h"

namespace qv::san::wire
{

inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kReplyBit = 0x80000000u;
inline constexpr uint32_t kMaxPayload = (8u << 20) + 4096;

enum MsgType : uint32_t {
    kHello = 1,     // HelloRequest + host name -> StatusReply + text
    kCommand = 2,   // CommandRequest + data out -> CommandReply + sense + data in
    kAbort = 3,     // AbortRequest (the tag is the command's frame id); no reply
    kTask = 4,      // TaskRequest -> StatusReply
    kHbas = 5,      // (empty) -> StatusReply + JSON array of the host's HBAs
    kTargets = 6,   // TargetsRequest -> StatusReply + JSON array of target ports
    kAdmin = 0x100, // JSON {"op": ...} -> StatusReply + JSON (admin connections only)
};

enum HelloFlags : uint32_t {
    kHelloAdmin = 1, // a control connection (simctl): admin requests only, no host
};

#pragma pack(push, 1)
struct FrameHeader {
    uint32_t length;
    uint32_t type;
    uint64_t id;
};

struct HelloRequest {
    uint32_t version;
    uint32_t flags;
};

// status 0: success; otherwise an error whose text follows.
struct StatusReply {
    int32_t status;
};

struct CommandRequest {
    uint64_t initiator;
    uint64_t target;
    uint32_t lun;
    uint8_t direction;
    uint8_t cdbLength;
    uint16_t reserved;
    uint32_t timeoutMs;
    uint32_t dataInLength;
    uint32_t dataOutLength; // bytes of data out after this record
    uint8_t cdb[16];
};

struct CommandReply {
    uint8_t transport;
    uint8_t scsiStatus;
    uint8_t overrun;
    uint8_t reserved;
    uint32_t senseLength;  // sense bytes after this record
    uint32_t dataInLength; // data bytes after the sense
    uint32_t residual;
};

struct AbortRequest {
    uint64_t tag;
};

struct TaskRequest {
    uint64_t initiator;
    uint64_t target;
    uint32_t lun;
    uint8_t function;
    uint8_t reserved[3];
};

struct TargetsRequest {
    uint64_t initiator;
};
#pragma pack(pop)

static_assert(sizeof(FrameHeader) == 16);
static_assert(sizeof(CommandRequest) == 52);
static_assert(sizeof(CommandReply) == 16);

// The header of a frame made of the pieces; false when they are too long
// for one.
bool frame_header(uint32_t type, uint64_t id, std::span<const iovec> pieces, FrameHeader &header);

// Writes one frame (header + the pieces) completely; false when the peer is
// gone. Not thread-safe per socket: callers serialise writers.
bool send_frame(int fd, uint32_t type, uint64_t id, std::span<const iovec> pieces);
bool send_frame(int fd, uint32_t type, uint64_t id, const void *payload, size_t length);

// Reads exactly `length` bytes; false on end of stream or error.
bool read_exact(int fd, void *buffer, size_t length);
// Writes all `length` bytes (bytes of whole frames); false when the peer is gone.
bool write_exact(int fd, const void *buffer, size_t length);

// Reads one header; false on end of stream, error or a payload above
// kMaxPayload.
bool read_header(int fd, FrameHeader &header);
bool read_header(SocketReader &in, FrameHeader &header);

// Connects to a Unix socket path; -1 with errno set on failure.
int connect_unix(const std::string &path);

} // namespace qv::san::wire
