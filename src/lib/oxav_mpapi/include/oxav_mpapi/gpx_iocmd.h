// Commands of module "GPX", the generic extension on "\\.\Zarvo2": a
// manager's command travels as one of its packet commands, whose packet 0 is
// the manager's header.
//
// Shared by the extension and its managers (which decode them) and the
// user-mode programs (which build them); little-endian.
#pragma once

#include <stdint.h>

#define GPX_MODULE_NAME "GPX"

// Packet commands of module "GPX". Packet 0 is a GpxManagerCommand (input,
// 12 bytes).
#define GPX_PKT_MANAGER_IOCMD 1u        // packet 1: the manager's buffer (in-out); no other
#define GPX_PKT_MANAGER_PACKET_IOCMD 2u // packets 1 on: the manager's packets

#define GPX_MANAGER_NAME_LEN 8

struct GpxManagerCommand {
    char name[GPX_MANAGER_NAME_LEN]; // 0: compared over 8 characters, case-sensitive
    uint32_t command;                // 8: the manager's own command number
};
#ifdef __cplusplus
static_assert(sizeof(struct GpxManagerCommand) == 12, "GpxManagerCommand is 12 bytes");
#endif
