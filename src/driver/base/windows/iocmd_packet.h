// A buffer descriptor of a packet command (24 bytes): the records by which
// packet commands carry their buffers to the module that answers them.
#pragma once

#include <cstdint>

#define IOCMD_PACKET_INPUT 1u  // caller to driver
#define IOCMD_PACKET_OUTPUT 2u // driver to caller
#define IOCMD_PACKET_INOUT 3u

struct IocmdPacket {
    uint32_t packetType;
    uint32_t reserved;
    uint64_t address;
    uint32_t length;
    uint32_t reserved2;
};
static_assert(sizeof(IocmdPacket) == 24, "IocmdPacket is 24 bytes");
