// The frames of one call on its connection: the request header and body,
// then the reply header and body.
#pragma once

#include <stdint.h>

namespace qvrpc
{

inline constexpr uint32_t kRequestMagic = 0x43505251u; // "QRPC"
inline constexpr uint32_t kReplyMagic = 0x52505251u;   // "QRPR"
// The procedure number of the listening probe: names no interface.
inline constexpr uint32_t kProbeProcedure = 0xFFFFFFFFu;

struct RequestHeader {
    uint32_t magic;
    uint8_t uuid[16];
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint32_t procedure;
    uint32_t inLength;
    uint64_t clientId;
};

struct ReplyHeader {
    uint32_t magic;
    int32_t status;
    uint32_t outLength;
    uint32_t reserved;
};

} // namespace qvrpc
